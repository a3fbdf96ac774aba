#pragma once
// Soft shadows under the floating windows and popups. The toolkit draws none of its own, so
// after it has built a frame's draw data a mesh is slipped in just before each such window's
// draw list: it lies above whatever is behind the window and under the window itself.
#include <cstdint>
#include <memory>
#include <vector>

#include "gui/widgets/geometry.hpp"

struct ImDrawData;
struct ImDrawList;

namespace quillon::gui {

// A shadow as the look describes it (points at zoom 1): the window's rectangle moved by the
// offset and grown by the spread, opaque up to half the blur inside its edge and fading to
// nothing half the blur outside it, black at the alpha.
struct ShadowLook {
  Vec2 offset;
  float blur = 0;
  float spread = 0;
  std::uint8_t alpha = 0;
};

// Every dialog and other movable window.
ShadowLook window_shadow_look(bool dark);
// Menus, drop-downs, context menus and tooltips.
ShadowLook popup_shadow_look(bool dark);

// The shadow meshes of one toolkit context, kept from frame to frame so that the draw data
// can point at them until the frame is drawn.
class WindowShadows {
 public:
  WindowShadows();
  ~WindowShadows();
  WindowShadows(const WindowShadows&) = delete;
  WindowShadows& operator=(const WindowShadows&) = delete;

  // Adds the shadows of the current context's visible windows to its rendered draw data, in
  // the active theme and zoom.
  void add_to(ImDrawData& data);

 private:
  std::vector<std::unique_ptr<ImDrawList>> meshes_;
  std::vector<ImDrawList*> lists_;
};

}  // namespace quillon::gui
