// STAND-IN for the file panes' command handlers until the panes are built: they take no
// command yet, so the pane variants end as "unhandled action" in the diagnostic log.
#include "gui/commands.hpp"

namespace quillon::gui {

bool local_pane_handle_command(AppState& state, const AppCommand& command) {
  (void)state;
  (void)command;
  return false;
}

bool remote_pane_handle_command(AppState& state, const AppCommand& command) {
  (void)state;
  (void)command;
  return false;
}

}  // namespace quillon::gui
