#pragma once
// STAND-IN for the window's frame until the window exists: one pass of the frame's steps that
// need no drawing (engine events, keyboard shortcuts, confirmed quit, close request, the
// dialog stack's keyboard handling). The window's frame replaces it.
#include "gui/input.hpp"

namespace quillon::gui {

struct AppState;

// One frame. `close_request`: the window system asked to close the main window in this frame.
// Sets state.close_requested when the window is to close after this frame.
void gui_app_update_headless(AppState& state, FrameInput& input, bool close_request);

}  // namespace quillon::gui
