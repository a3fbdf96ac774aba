#pragma once
// The window's list of tabs: opening one with a session of its own and closing one (asking
// first while it is busy).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "gui/dialogs/message_box.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// Starts a session with the next id, appends the tab, makes it active; its index.
std::size_t gui_new_tab(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                        std::string local_dir);
// Ends the tab's session, removes it and keeps the active index valid. The last tab is not
// removed.
void gui_close_tab(Workspace& workspace, std::size_t index);

// The "Close tab" question for a busy tab; the caller pushes it. Its answer goes to that tab's
// session wherever the tab stands by then (nothing when it is gone).
AppDialogPtr gui_busy_tab_close_prompt(const Workspace& workspace, std::size_t tab_index);

// Its reply: on Yes, when the index still names a tab, cancel what it runs and close it.
void gui_busy_tab_close_answer(Workspace& workspace, std::size_t tab_index, MessageBoxReply reply);

}  // namespace quillon::gui
