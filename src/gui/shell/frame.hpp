#pragma once
// The frame: once per drawn frame, between the toolkit's NewFrame and Render, bring the state
// up to date with the engines, turn key presses into commands, handle quitting, lay out the
// panels and the central area, draw the dialog stack, and say when the next frame is due.
// Everything shown is drawn again from the state in every frame.
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "gui/widgets/geometry.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/widget_probe.hpp"

namespace quillon::gui {

struct AppState;
class Ui;

// The pixels of a drawn frame: RGBA, rows top to bottom, as the renderer left them
// (colours premultiplied by alpha).
struct CapturedImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

// What a frame asks of the window system.
struct FrameRequests {
  bool close_window = false;  // close the main window after this frame
  bool attention = false;     // an informational attention request
  std::chrono::milliseconds repaint_within{1000};
  // Called with this frame's pixels once it is drawn.
  std::function<void(CapturedImage)> screenshot;
};

// One frame's exchange with the window system.
struct FrameContext {
  FrameInput input;
  bool close_request = false;    // the window system asked to close the main window
  WidgetProbe* probe = nullptr;  // set by tests
  FrameRequests requests;
};

void gui_app_update(AppState& state, FrameContext& frame);

// A frame function: the main window's frame, or a test's scene.
using FrameScene = std::function<void(FrameContext&)>;
// The main window's frame over the state, as a scene of headless frames.
FrameScene app_scene(AppState& state);
// The dialog stack drawn against the state (gui/dialogs/dialog_stack.hpp), as the frame draws it.
void gui_draw_dialog_stack(AppState& state, FrameInput& input, WidgetProbe* probe);

// Panel sizes in points. The two resizable panels are clamped to 80 .. limit, the limit never
// below 80, so a window too short for them still gives each at least 80 points.
struct PanelLayoutInput {
  Vec2 window;         // the window's content size
  float menu_bar = 0;  // natural heights of the bars (0 for a bar not shown)
  float toolbar = 0;
  float status_bar = 0;
  bool log_panel = false;  // the message log has its own panel
  bool queue_panel = false;
  bool queue_on = false;  // option "Show queue"
  float log_height = 120;
  float queue_height = 160;
};
struct PanelLayout {
  Rect menu_bar;
  std::optional<Rect> toolbar;
  Rect status_bar;
  std::optional<Rect> message_log;  // the panel's frame, inside its outer margins
  std::optional<Rect> queue_panel;
  Rect central;
  float log_height = 120;  // the heights clamped and stored back
  float queue_height = 160;
  float log_limit = 80;
  float queue_limit = 80;
};
PanelLayout frame_panel_layout(const PanelLayoutInput& in);

// Senses a drag on a strip 4 points above and below a horizontal panel edge from x0 to x1
// (toolkit units); the vertical drag distance of this frame in points, or 0.
float gui_panel_resize_handle(Ui& ui, const char* id, float x0, float x1, float edge_y);

}  // namespace quillon::gui
