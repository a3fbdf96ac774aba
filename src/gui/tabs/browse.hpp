#pragma once
// Changing the folders the active tab shows: the remote folder (waiting while the session is
// busy), the local folder, linked browsing that keeps the two in step, and opening a place.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/server_path.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// Lists `path` (with a relative part such as ".." or a name, resolved by the engine) in the
// active tab; while the session is busy the folder waits as the pending one.
void gui_change_remote_dir(AppServices& services, Workspace& workspace,
                           const core::ServerPath& path, std::string_view relative = {});
// Opens a local folder in the active tab (the home folder for an empty path); with linked
// browsing on, the remote side follows or the user is asked first.
void gui_change_local_dir(AppServices& services, Workspace& workspace, DialogStack& dialogs,
                          const std::string& path);
// Linked browsing on pairs the current local and remote folders; off drops the pair.
void gui_set_sync_browsing(AppServices& services, Workspace& workspace, bool on);
// Opens global place `index` (site_places false) or place `index` of the active tab's site.
void gui_open_bookmark(const UserDocuments& documents, AppServices& services, Workspace& workspace,
                       DialogStack& dialogs, std::size_t index, bool site_places);

// Lists the tab's current remote folder again, past the listing cache.
void gui_reload_remote_folder(AppServices& services, Workspace& workspace, std::size_t tab_index);

// "Create it and open it?": Yes creates the folder with its parents and opens it in the active
// tab (linked browsing stays on); a failure or any other answer turns linked browsing off.
void follow_folders_create_answer(AppServices& services, Workspace& workspace,
                                  const std::string& folder, MessageBoxReply reply);
// "Turn off linked browsing and ...?": Yes turns it off, then opens the folder.
void linked_browsing_off_answer(AppServices& services, Workspace& workspace, DialogStack& dialogs,
                                const std::string& folder, MessageBoxReply reply);

}  // namespace quillon::gui
