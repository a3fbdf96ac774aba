#pragma once
// Running window commands against the application state.
#include "gui/app_command.hpp"

namespace quillon::gui {

struct AppState;

// Runs one command on the window thread; failures are reported inside (message boxes, log
// lines). Pane and queue variants go to their handlers; a command nothing takes is written to
// the diagnostic log as "unhandled action " and its text form.
void gui_execute_command(AppState& state, AppCommand command);

}  // namespace quillon::gui
