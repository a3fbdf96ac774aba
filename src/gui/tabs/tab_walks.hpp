#pragma once
// The walks of remote trees a tab runs over its own session (downloads, deletions, access
// rights, searches), one at a time: the next command of the running walk once the session is
// idle, and what a finished walk leaves behind.
#include <cstddef>

#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// Sends the next command of the tab's recursive operation, or finishes it when it is done.
void gui_queue_pending_batch(AppServices& services, Workspace& workspace, std::size_t tab_index);

}  // namespace quillon::gui
