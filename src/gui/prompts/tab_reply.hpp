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
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// The session of the active tab; 0 when there is no tab.
std::uint64_t gui_active_session(const Workspace& workspace);

// Runs `action` with the tab of `session` made the active one for its length; the tab the user
// had active is active again afterwards. Nothing runs (false) when no tab has that session.
bool gui_run_for_session(Workspace& workspace, std::uint64_t session,
                         const std::function<void()>& action);

// Pushes a dialog that asks about the active tab.
void gui_push_tab_question(const Workspace& workspace, DialogStack& dialogs, AppDialogPtr dialog);
// Whether a question about the tab of `session` is open (never for session 0).
bool gui_tab_question_open(const DialogStack& dialogs, std::uint64_t session);
// Whether a question waits that the active tab's status bar speaks for: one of the active tab's
// session, or of a session that is no tab's (a queue slot's, a folder job's), whose log lines
// the active tab shows.
bool gui_question_waits_for_active_tab(const Workspace& workspace, const DialogStack& dialogs);

// A reply handler for a question asked now about the active tab, which runs for that tab
// whichever tab is active when the reply comes: `handler` takes the parts named, then the
// reply's own arguments (as with_parts).
template <class... Parts, class Handler>
auto gui_reply_for_active_tab(const Workspace& workspace, Handler handler) {
  return with_parts<Workspace, Parts...>(
      [session = gui_active_session(workspace), handler = std::move(handler)](
          Workspace& tabs, Parts&... parts, auto&&... args) mutable {
        (void)gui_run_for_session(
            tabs, session, [&] { handler(parts..., std::forward<decltype(args)>(args)...); });
      });
}

}  // namespace quillon::gui
