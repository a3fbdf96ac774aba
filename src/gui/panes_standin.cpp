// STAND-IN for the local pane's command handler until that pane is built: it takes no command
// yet, so the local variants end as "unhandled action" in the diagnostic log.
#include "gui/commands.hpp"

namespace quillon::gui {

bool local_pane_handle_command(AppState& state, const AppCommand& command) {
  (void)state;
  (void)command;
  return false;
}

}  // namespace quillon::gui
