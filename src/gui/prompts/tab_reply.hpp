#pragma once
// Questions whose answer acts on a server belong to the tab they were asked in. Dialogs are
// not modal, so the user may switch tabs (or close the one asked for) before answering: the
// answer then still goes to the tab it was asked for, and is dropped when that tab is gone.
// Until it is answered, the panes of that tab take no actions: a folder opened or a file
// dropped behind the question would change what the answer acts on.
#include <cstdint>
#include <functional>
#include <utility>

#include "gui/state/dialog.hpp"

namespace quillon::gui {

struct AppState;

// The session of the active tab; 0 when there is no tab.
std::uint64_t gui_active_session(const AppState& app);

// Runs `action` with the tab of `session` made the active one for its length; the tab the user
// had active is active again afterwards. Nothing runs (false) when no tab has that session.
bool gui_run_for_session(AppState& app, std::uint64_t session, const std::function<void()>& action);

// Pushes a dialog that asks about the active tab.
void gui_push_tab_question(AppState& app, AppDialogPtr dialog);
// Whether a question about the tab of `session` is open (never for session 0).
bool gui_tab_question_open(const AppState& app, std::uint64_t session);

// Wraps the reply handler of a question asked now (any handler taking the AppState first) so
// that it runs for the tab active now, whichever tab is active when the reply comes.
template <typename Handler>
auto gui_reply_for_active_tab(const AppState& app, Handler handler) {
  return [session = gui_active_session(app), handler = std::move(handler)](AppState& state,
                                                                           auto&&... args) mutable {
    (void)gui_run_for_session(state, session,
                              [&] { handler(state, std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace quillon::gui
