#pragma once
// Running window commands against the application state.
#include <utility>

#include "gui/app_command.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// Runs one command on the window thread; failures are reported inside (message boxes, log
// lines). Pane and queue variants go to their handlers; a command nothing takes is written to
// the diagnostic log as "unhandled action " and its text form.
void gui_execute_command(AppState& state, AppCommand command);

// A dialog's answer that is a window command: the executor runs `command` when `runs` holds for
// the answer (e.g. a question answered "Yes").
template <class... Args, class Runs>
PartsCallback<Args...> gui_command_if(AppCommand command, Runs runs) {
  return [command = std::move(command), runs = std::move(runs)](AppState& state, Args... args) {
    if (runs(args...)) gui_execute_command(state, command);
  };
}

}  // namespace quillon::gui
