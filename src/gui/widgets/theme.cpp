/*
 * Turns the user's options and the desktop's preference into the look stored in the current
 * toolkit context. `gui_apply_appearance` reads theme and zoom from the options, builds a dark and
 * a light style and marks the style as changed; the `ui_` functions then read the result back. The
 * desktop is consulted only for the system choice, first through the environment and then through
 * the GTK settings files.
 */
#include "gui/widgets/theme.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"

namespace quillon::gui {

namespace {

// Adding 0.5 rounds to nearest, and the clamp comes before the cast because converting an
// out-of-range float to a byte is undefined. 200 at 0.7 gives 140; 200 at 1.5 gives 255.
std::uint8_t scale_channel(std::uint8_t value, float f) {
  const float scaled = std::clamp(static_cast<float>(value) * f + 0.5f, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(scaled);
}

// The GNOME colour-scheme setting kept by dconf is binary; the text keyfile that some
// desktops write beside it is read instead when present.
std::optional<bool> desktop_setting_dark() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CONFIG_HOME counts as unset and falls back to .config under HOME.
  std::string base = config != nullptr && *config != '\0'
                         ? std::string(config)
                         : (home != nullptr ? std::string(home) + "/.config" : std::string());
  if (base.empty()) return std::nullopt;
  for (const char* file : {"/gtk-4.0/settings.ini", "/gtk-3.0/settings.ini"}) {
    // A file that cannot be opened yields no lines, so the search simply moves on. The GTK 4 file
    // goes first, and the first line with the key and an equals sign settles the answer.
    std::ifstream in(base + file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("gtk-application-prefer-dark-theme") == std::string::npos) continue;
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string value = line.substr(eq + 1);
      return value.find('1') != std::string::npos || value.find("true") != std::string::npos;
    }
  }
  return std::nullopt;
}

ImVec4 v4(Color c) { return im_color4(c); }

}  // namespace

// Alpha is scaled along with the colour channels: at 0.3, a channel or alpha of 255 becomes 77.
Color color_at(Color color, float f) {
  return Color{scale_channel(color.r, f), scale_channel(color.g, f), scale_channel(color.b, f),
               scale_channel(color.a, f)};
}

// Red goes in the lowest byte and alpha in the highest: 11, 22, 33, FF in hex packs to FF332211.
// The casts come before the shifts because a byte would otherwise widen to a signed int, which an
// alpha of 128 or more would overflow.
std::uint32_t color_packed(Color color) {
  return static_cast<std::uint32_t>(color.r) | static_cast<std::uint32_t>(color.g) << 8 |
         static_cast<std::uint32_t>(color.b) << 16 | static_cast<std::uint32_t>(color.a) << 24;
}

// Matching is exact and case-sensitive. Empty text means dark, but an unknown word follows the
// desktop.
ThemeChoice theme_choice_from_text(std::string_view text) {
  if (text == "dark" || text == "default" || text.empty()) return ThemeChoice::Dark;
  if (text == "light") return ThemeChoice::Light;
  return ThemeChoice::System;
}

Appearance appearance_from_options(const core::Options& options) {
  Appearance appearance;
  appearance.theme =
      theme_choice_from_text(core::options_get_string(options, core::OptionId::Theme));
  const auto scale = core::options_get_int(options, core::OptionId::IconScale);
  // An icon scale of 125 is zoom 1 and 250 is zoom 2. The clamp keeps the zoom positive even for
  // zero or negative values: 50 would give 0.4 and becomes 0.5.
  appearance.zoom = std::clamp(static_cast<float>(scale) / 125.0f, 0.5f, 3.0f);
  return appearance;
}

bool desktop_prefers_dark() {
  // A non-empty GTK_THEME decides alone, without a look at the settings files: "Adwaita:dark" is
  // dark, "Adwaita" is light. With neither source the answer is dark.
  if (const char* gtk = std::getenv("GTK_THEME"); gtk != nullptr && *gtk != '\0') {
    return std::string_view(gtk).ends_with(":dark");
  }
  return desktop_setting_dark().value_or(true);
}

bool theme_is_dark(ThemeChoice choice) {
  switch (choice) {
    case ThemeChoice::Dark:
      return true;
    case ThemeChoice::Light:
      return false;
    case ThemeChoice::System:
      break;
  }
  // Worked out at the first system choice and kept for the life of the process, so a later change
  // of the desktop's theme is not noticed.
  static const bool dark = desktop_prefers_dark();
  return dark;
}

ImGuiStyle build_theme_style(const ThemePalette& p, bool dark) {
  ImGuiStyle style;
  // The toolkit's own colours come first so that entries not set below still suit the theme.
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  const Color hovered_fill = dark ? rgb(0x232832) : rgb(0xECEEF2);
  const Color hovered_border = dark ? rgb(0x363D49) : rgb(0xC8CCD4);
  const Color active_fill = dark ? rgb(0x1D3F3C) : rgb(0xD7EFEB);
  const Color faint = dark ? rgb(0x171A20) : rgb(0xF8F9FA);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = v4(p.text);
  c[ImGuiCol_TextDisabled] = v4(p.text_muted);
  c[ImGuiCol_WindowBg] = v4(p.window_bg);
  // Transparent, so that a child area shows the background of the window around it.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = v4(p.window_bg);
  c[ImGuiCol_Border] = v4(p.border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = v4(p.input_bg);
  c[ImGuiCol_FrameBgHovered] = v4(hovered_fill);
  c[ImGuiCol_FrameBgActive] = v4(active_fill);
  c[ImGuiCol_TitleBg] = v4(p.window_bg);
  c[ImGuiCol_TitleBgActive] = v4(p.window_bg);
  c[ImGuiCol_TitleBgCollapsed] = v4(p.window_bg);
  c[ImGuiCol_MenuBarBg] = v4(p.window_bg);
  c[ImGuiCol_ScrollbarBg] = v4(p.panel_bg);
  c[ImGuiCol_ScrollbarGrab] = v4(p.control_bg);
  c[ImGuiCol_ScrollbarGrabHovered] = v4(hovered_fill);
  c[ImGuiCol_ScrollbarGrabActive] = v4(active_fill);
  c[ImGuiCol_CheckMark] = v4(p.accent);
  c[ImGuiCol_SliderGrab] = v4(p.accent);
  c[ImGuiCol_SliderGrabActive] = v4(p.accent);
  c[ImGuiCol_Button] = v4(p.control_bg);
  c[ImGuiCol_ButtonHovered] = v4(hovered_fill);
  c[ImGuiCol_ButtonActive] = v4(active_fill);
  c[ImGuiCol_Header] = v4(color_at(p.accent, dark ? 0.3f : 0.22f));
  c[ImGuiCol_HeaderHovered] = v4(hovered_fill);
  c[ImGuiCol_HeaderActive] = v4(active_fill);
  c[ImGuiCol_Separator] = v4(p.border);
  c[ImGuiCol_SeparatorHovered] = v4(hovered_border);
  c[ImGuiCol_SeparatorActive] = v4(p.accent);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = v4(hovered_border);
  c[ImGuiCol_ResizeGripActive] = v4(p.accent);
  c[ImGuiCol_Tab] = v4(p.control_bg);
  c[ImGuiCol_TabHovered] = v4(hovered_fill);
  // The selected tab takes the window's background and so blends into its page, while the others
  // keep the control colour.
  c[ImGuiCol_TabActive] = v4(p.window_bg);
  c[ImGuiCol_TabUnfocused] = v4(p.control_bg);
  c[ImGuiCol_TabUnfocusedActive] = v4(p.window_bg);
  c[ImGuiCol_TableHeaderBg] = v4(p.control_bg);
  c[ImGuiCol_TableBorderStrong] = v4(p.border);
  c[ImGuiCol_TableBorderLight] = v4(color_at(p.border, 0.7f));
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = v4(faint);
  c[ImGuiCol_TextSelectedBg] = v4(color_at(p.accent, dark ? 0.3f : 0.22f));
  c[ImGuiCol_NavHighlight] = v4(p.accent);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, dark ? 0.35f : 0.15f);

  // Sizes are in units at zoom 1; the zoom is not applied in this function.
  style.WindowRounding = 10;
  style.ChildRounding = 0;
  style.PopupRounding = 7;
  style.FrameRounding = 5;
  style.GrabRounding = 5;
  style.TabRounding = 5;
  style.ScrollbarRounding = 5;
  style.WindowBorderSize = 1;
  style.FrameBorderSize = 1;
  style.PopupBorderSize = 1;
  style.ItemSpacing = ImVec2(8, 4);
  style.FramePadding = ImVec2(10, 3);
  // The toolkit takes a window's margin from here when the window starts. Every panel and
  // dialog of the window sets its own (their margin is 0 unless they say otherwise), so what
  // is left here is the menu margin: context menus, drop-downs, menus and tooltips.
  style.WindowPadding = ImVec2(5, 5);
  style.IndentSpacing = 16;
  style.ItemInnerSpacing = ImVec2(6, 4);
  style.WindowMinSize = ImVec2(36, 20);
  return style;
}

// Does nothing without a toolkit context, because the look lives in it. Both styles are rebuilt on
// each call, and the styles are only stored here: `style_dirty` records that they still have to be
// put to use.
void gui_apply_appearance(const core::Options& options) {
  if (ImGui::GetCurrentContext() == nullptr) return;
  detail::Look& look = detail::look();
  const Appearance appearance = appearance_from_options(options);
  look.dark_style = build_theme_style(kDarkPalette, true);
  look.light_style = build_theme_style(kLightPalette, false);
  look.choice = appearance.theme;
  look.dark = theme_is_dark(appearance.theme);
  look.zoom = appearance.zoom;
  look.style_dirty = true;
}

const ThemePalette& ui_themed_palette() { return ui_dark_mode() ? kDarkPalette : kLightPalette; }

// Without a context the answers are dark and, below, zoom 1, so palette and sizes can be asked for
// before a context exists.
bool ui_dark_mode() { return ImGui::GetCurrentContext() == nullptr || detail::look().dark; }

float ui_zoom() { return ImGui::GetCurrentContext() == nullptr ? 1.0f : detail::look().zoom; }

}  // namespace quillon::gui
