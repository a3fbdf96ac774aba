#pragma once
// The window's look: the palette of thirteen colours in a dark and a light variant, the choice
// between them and the zoom factor taken from the options. Every widget takes its colours from
// `ui_themed_palette()`, so a theme switch shows on the next frame everywhere. The toolkit
// style built from a palette is in gui/widgets/theme_style.hpp (it needs the toolkit's header).
#include <cstdint>
#include <string_view>

#include "core/options.hpp"

namespace quillon::gui {

// An opaque RGBA colour, premultiplied where it is made translucent.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  friend bool operator==(const Color&, const Color&) = default;
};

// #RRGGBB, opaque.
constexpr Color rgb(std::uint32_t hex) {
  return Color{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
               static_cast<std::uint8_t>(hex), 255};
}

// The colour "at f": every channel, alpha included, times f, rounded and clamped.
Color color_at(Color color, float f);
// Packed as the toolkit stores colours (red in the low byte).
std::uint32_t color_packed(Color color);

struct ThemePalette {
  Color panel_bg;
  Color window_bg;
  Color control_bg;
  Color input_bg;
  Color border;
  Color text;
  Color text_muted;
  Color accent;
  Color accent_alt;
  Color on_accent;
  Color success;
  Color warning;
  Color danger;
};

inline constexpr ThemePalette kDarkPalette{
    rgb(0x0E1013), rgb(0x14171C), rgb(0x1B1F26), rgb(0x0B0D10), rgb(0x252A33),
    rgb(0xE4E7EC), rgb(0x878E9A), rgb(0x2DD4BF), rgb(0x818CF8), rgb(0x052620),
    rgb(0x34D399), rgb(0xFBBF24), rgb(0xF87171)};
inline constexpr ThemePalette kLightPalette{
    rgb(0xF3F4F6), rgb(0xFFFFFF), rgb(0xF4F5F7), rgb(0xFFFFFF), rgb(0xDFE2E7),
    rgb(0x0F172A), rgb(0x475569), rgb(0x0F766E), rgb(0x6366F1), rgb(0xFFFFFF),
    rgb(0x059669), rgb(0xB45309), rgb(0xDC2626)};

// Option "Theme": "dark", "default" and "" are dark, "light" light, anything else follows the
// desktop (exact, case-sensitive match).
enum class ThemeChoice : std::uint8_t { Dark, Light, System };
ThemeChoice theme_choice_from_text(std::string_view text);

// What option "Theme" and option "Icon scale" ask of the window.
struct Appearance {
  ThemeChoice theme = ThemeChoice::Dark;
  float zoom = 1.0f;  // "Icon scale" / 125, clamped to 0.5 .. 3.0

  friend bool operator==(const Appearance&, const Appearance&) = default;
};
Appearance appearance_from_options(const core::Options& options);

// Whether the desktop prefers a dark look: GTK_THEME naming a ":dark" variant, or the
// colour-scheme setting of the desktop when it can be read without waiting; dark when unknown.
bool desktop_prefers_dark();
// Dark or light for a choice; System asks the desktop once per process.
bool theme_is_dark(ThemeChoice choice);

// Installs the appearance into the current toolkit context: both styles, the theme and the
// zoom (fonts are rebuilt before the next frame when the zoom changed).
void gui_apply_appearance(const core::Options& options);
// The palette of the visuals active in the current toolkit context (dark without a context).
const ThemePalette& ui_themed_palette();
// Whether the current context shows the dark visuals, and its zoom factor.
bool ui_dark_mode();
float ui_zoom();

}  // namespace quillon::gui
