#include "gui/widgets/gui_context.hpp"

#include <imgui.h>
#include <imgui_freetype.h>

#include <filesystem>

#include "gui/widgets/look.hpp"
#include "gui/widgets/shadows.hpp"
#include "gui/widgets/theme_style.hpp"

namespace quillon::gui {

namespace {

constexpr const char* kSansFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kSansBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kMonoFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

struct FontFace {
  TextStyle style;
  const char* file;
  float size;
};

constexpr FontFace kFaces[] = {
    {TextStyle::Body, kSansFont, 13},         {TextStyle::Small, kSansFont, 11},
    {TextStyle::Label12, kSansFont, 12},      {TextStyle::Strong12, kSansBoldFont, 12},
    {TextStyle::Strong13, kSansBoldFont, 13}, {TextStyle::Brand, kSansBoldFont, 13.5f},
    {TextStyle::Caption, kSansBoldFont, 10},  {TextStyle::Heading, kSansBoldFont, 15},
    {TextStyle::Mono, kMonoFont, 12},
};

// Latin, Greek and Cyrillic letters, punctuation, arrows and the replacement character.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                                    0x2190, 0x21FF, 0x2026, 0x2026, 0xFFFD, 0xFFFD, 0};

void build_fonts(detail::Look& look) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  for (const FontFace& face : kFaces) {
    const float size = face.size * look.zoom;
    ImFont* font = nullptr;
    std::error_code ec;
    if (std::filesystem::exists(face.file, ec)) {
      ImFontConfig config;
      config.OversampleH = 1;
      config.OversampleV = 1;
      font = atlas->AddFontFromFileTTF(face.file, size, &config, kGlyphRanges);
    }
    if (font == nullptr) {
      // The toolkit's built-in font when the font package is missing.
      ImFontConfig config;
      config.SizePixels = size;
      font = atlas->AddFontDefault(&config);
    }
    // The zero-width mark that keeps "##" in shown text from reading as an id (exact_label).
    atlas->AddCustomRectFontGlyph(font, 0x200B, 1, 1, 0.0f);
    look.fonts[static_cast<std::size_t>(face.style)] = font;
  }
  atlas->Build();
  look.fonts_zoom = look.zoom;
}

}  // namespace

namespace detail {

Look& look() { return *static_cast<Look*>(ImGui::GetIO().UserData); }

ImFont* font(TextStyle style) {
  ImFont* f = look().fonts[static_cast<std::size_t>(style)];
  return f != nullptr ? f : ImGui::GetFont();
}

}  // namespace detail

GuiContext::GuiContext() : shadows_(std::make_unique<WindowShadows>()) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  auto* look = new detail::Look();
  look->dark_style = build_theme_style(kDarkPalette, true);
  look->light_style = build_theme_style(kLightPalette, false);
  io.UserData = look;
  if (previous != nullptr) ImGui::SetCurrentContext(previous);
}

GuiContext::~GuiContext() {
  shadows_.reset();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  delete static_cast<detail::Look*>(ImGui::GetIO().UserData);
  ImGui::GetIO().UserData = nullptr;
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous == context_ ? nullptr : previous);
}

void GuiContext::make_current() const { ImGui::SetCurrentContext(context_); }

bool GuiContext::prepare_frame() {
  detail::Look& look = detail::look();
  bool rebuilt = false;
  if (look.fonts_zoom != look.zoom) {
    build_fonts(look);
    rebuilt = true;
    look.style_dirty = true;
  }
  if (look.style_dirty) {
    ImGuiStyle style = look.dark ? look.dark_style : look.light_style;
    style.ScaleAllSizes(look.zoom);
    ImGui::GetStyle() = style;
    ImGui::GetIO().FontDefault = detail::font(TextStyle::Body);
    look.style_dirty = false;
  }
  return rebuilt;
}

void GuiContext::render() {
  ImGui::Render();
  shadows_->add_to(*ImGui::GetDrawData());
}

}  // namespace quillon::gui
