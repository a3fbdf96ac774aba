#pragma once
// The toolkit style of a palette. Included only by the window's drawing code: it brings in the
// toolkit's header.
#include <imgui.h>

#include "gui/widgets/theme.hpp"

namespace quillon::gui {

// The toolkit's default style with its stock dark or light colours, then the palette's
// widget looks, visuals and spacing, all at zoom 1.
ImGuiStyle build_theme_style(const ThemePalette& palette, bool dark);

inline ImU32 im_color(Color color) { return color_packed(color); }
inline ImVec4 im_color4(Color color) {
  return ImVec4(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f);
}

}  // namespace quillon::gui
