/*
 * Ties each dialog to the session of the tab it was asked in, and runs its answer with that tab
 * made active for the moment. Session id 0 stands for no tab and matches no question.
 */
#include "gui/prompts/tab_reply.hpp"

#include <algorithm>

#include "gui/state/workspace.hpp"

namespace quillon::gui {

std::uint64_t gui_active_session(const Workspace& workspace) {
  if (workspace.active_tab >= workspace.tabs.size()) return 0;
  return gui_active_tab(workspace).handle.id();
}

void gui_push_tab_question(const Workspace& workspace, DialogStack& dialogs, AppDialogPtr dialog) {
  // Stamped before the push, which gives the dialog away.
  dialog->set_asked_for_session(gui_active_session(workspace));
  gui_push_dialog(dialogs, std::move(dialog));
}

bool gui_tab_question_open(const DialogStack& dialogs, std::uint64_t session) {
  return session != 0 && std::any_of(dialogs.begin(), dialogs.end(), [&](const auto& d) {
           return d->asked_for_session() == session;
         });
}

bool gui_question_waits_for_active_tab(const Workspace& workspace, const DialogStack& dialogs) {
  const std::uint64_t active = gui_active_session(workspace);
  // With session 5 active, a question for 5 counts, and so does one for 9 if no tab has 9; one for
  // another tab's session doesn't.
  return std::any_of(dialogs.begin(), dialogs.end(), [&](const auto& d) {
    const std::uint64_t session = d->asked_for_session();
    return session != 0 && (session == active || !gui_tab_of_session(workspace, session));
  });
}

bool gui_run_for_session(Workspace& workspace, std::uint64_t session,
                         const std::function<void()>& action) {
  const std::optional<std::size_t> index = gui_tab_of_session(workspace, session);
  if (session == 0 || !index) return false;
  const std::uint64_t users_tab = gui_active_session(workspace);
  workspace.active_tab = *index;
  action();
  // The action may have opened or closed tabs: the user's tab is found again by its session.
  if (const auto back = gui_tab_of_session(workspace, users_tab)) {
    workspace.active_tab = *back;
  } else if (workspace.active_tab >= workspace.tabs.size() && !workspace.tabs.empty()) {
    // If the user's own tab is gone and three tabs shrank to two with index 2 active, the index
    // drops to 1; an index still in range stays where the action left it.
    workspace.active_tab = workspace.tabs.size() - 1;
  }
  return true;
}

}  // namespace quillon::gui
