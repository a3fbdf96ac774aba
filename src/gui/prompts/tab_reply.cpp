#include "gui/prompts/tab_reply.hpp"

#include <algorithm>

#include "gui/state/app_state.hpp"

namespace quillon::gui {

std::uint64_t gui_active_session(const AppState& app) {
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return 0;
  return app.active().handle.id();
}

void gui_push_tab_question(AppState& app, AppDialogPtr dialog) {
  dialog->set_asked_for_session(gui_active_session(app));
  gui_push_dialog(app, std::move(dialog));
}

bool gui_tab_question_open(const AppState& app, std::uint64_t session) {
  return session != 0 && std::any_of(app.dialogs.begin(), app.dialogs.end(), [&](const auto& d) {
           return d->asked_for_session() == session;
         });
}

bool gui_run_for_session(AppState& app, std::uint64_t session,
                         const std::function<void()>& action) {
  const std::optional<std::size_t> index = gui_tab_of_session(app, session);
  if (session == 0 || !index) return false;
  const std::uint64_t users_tab = gui_active_session(app);
  app.workspace.active_tab = *index;
  action();
  // The action may have opened or closed tabs: the user's tab is found again by its session.
  if (const auto back = gui_tab_of_session(app, users_tab)) {
    app.workspace.active_tab = *back;
  } else if (app.workspace.active_tab >= app.workspace.tabs.size() && !app.workspace.tabs.empty()) {
    app.workspace.active_tab = app.workspace.tabs.size() - 1;
  }
  return true;
}

}  // namespace quillon::gui
