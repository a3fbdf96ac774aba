#pragma once
// Reading a local folder for the local pane: one entry per name, links looked at without being
// followed (a link to a folder is listed as a folder that is a link), sizes of files only.
// gui_reload_local_folder reads the tab's folder on a thread the pane
// owns: a small folder is there by the end of the call, a large one is taken in a later frame
// by gui_take_local_folder_read. Until then the pane keeps the entries it had when the folder
// is the same, and shows none when it changed.
// Between reads the pane follows its folder: the folder is watched (platform/folder_watch.hpp),
// and what the watch or a transfer writing into the folder names is looked at again, entry by
// entry, by gui_follow_local_folder once a frame; the rows keep their selection and the list
// its scroll offset.
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gui/file_list/file_list.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// The folder's entries, unsorted, or "{} doesn't exist or can't be opened ({})". A raised
// `stop` ends the read before its next entry (what was read is returned).
std::expected<std::vector<LocalEntry>, std::string> read_local_folder(
    const std::filesystem::path& folder, const std::atomic<bool>* stop = nullptr);

// A folder read running on its own thread; dropping it stops and joins the thread.
struct LocalFolderRead;

// Reads the tab's local folder again for its pane.
void gui_reload_local_folder(AppServices& services, Workspace& workspace, std::size_t tab_index);
// Puts the tab's finished folder read into its pane; true while a read is still running.
bool gui_take_local_folder_read(AppServices& services, Workspace& workspace, std::size_t tab_index);

struct TabPanes;
// Looks again at the named entries of the tab's shown folder: one still there is read anew (and
// added when the pane lacked it), one gone leaves the pane and the selection. Whether the pane
// changed.
bool gui_patch_local_entries(ConnectionTab& tab, TabPanes& panes,
                             const std::set<std::string>& names);
// An entry of the tab's shown folder this program has written: the next follow looks at it.
void gui_note_local_change(TabPanes& panes, std::string name);
// Brings the tab's local pane up to date with what its folder's watch and this program's own
// writes reported; reads the whole folder again (at most once a second) where only that tells.
void gui_follow_local_folder(AppServices& services, Workspace& workspace, std::size_t tab_index);

}  // namespace quillon::gui
