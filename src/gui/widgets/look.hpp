#pragma once
// The window's look held per toolkit context: the two styles, the active theme, the zoom and
// the fonts built for that zoom. Reached through the context, so that headless contexts of
// tests and the real window each have their own.
#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "gui/widgets/theme.hpp"

namespace quillon::gui {

// The text styles of the window (sizes in points at zoom 1).
enum class TextStyle : std::uint8_t {
  Body,     // 13, the default
  Small,    // 11
  Label12,  // 12
  Strong12,
  Strong13,
  Brand,    // 13.5, strong
  Caption,  // 10, strong: section captions
  Heading,  // 15
  Mono,     // 12, monospace
};
inline constexpr std::size_t kTextStyleCount = 9;

namespace detail {

struct Look {
  ThemeChoice choice = ThemeChoice::Dark;
  bool dark = true;
  float zoom = 1.0f;
  ImGuiStyle dark_style;
  ImGuiStyle light_style;
  bool style_dirty = true;
  // The zoom the fonts were built for; 0 when they are not built.
  float fonts_zoom = 0;
  // How many noted characters of other scripts the fonts were built with (gui_note_glyphs).
  std::size_t fonts_glyphs = 0;
  // The ranges handed to the atlas for them: it reads them until it is built.
  ImVector<ImWchar> glyph_ranges;
  std::array<ImFont*, kTextStyleCount> fonts{};
};

// The look of the current context (created with the context, gui/widgets/gui_context.hpp).
Look& look();

ImFont* font(TextStyle style);

}  // namespace detail
}  // namespace quillon::gui
