#pragma once
// What a user starts on the server side of the active tab: downloads through the queue and
// recursive walks, new folders and files, deletion with its questions, renames, and links
// copied to the clipboard.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/server_path.hpp"
#include "engine/listing.hpp"
#include "gui/app_command.hpp"

namespace quillon::gui {

struct PaneParts;
struct ConnectionTab;

// Carries out RemoteDownload .. RemoteCopyUrl and RemoteChmod; false for every other command.
bool remote_pane_handle_command(const PaneParts& app, const AppCommand& command);

enum class LinkChoice : std::uint8_t { No, Yes, Ask };

// The entries of the tab's remote listing whose names are selected, in listing order.
std::vector<engine::DirEntry> remote_selected_entries(const ConnectionTab& tab);

void remote_download_selection(const PaneParts& app, bool start_processing, LinkChoice links);
// Remote entries dropped onto a local folder, downloaded with processing started; a link among
// them asks "Follow links?" as the Download command does.
void remote_download_dropped(const PaneParts& app, const core::ServerPath& folder,
                             std::vector<engine::DirEntry> entries,
                             const std::filesystem::path& local_folder);
// Files (and links not followed) become download items added in one call; folders become
// recursive downloads. A name that cannot be a local file name is left out with an error line.
void remote_queue_download(const PaneParts& app, const core::ServerPath& folder,
                           std::span<const engine::DirEntry> entries,
                           const std::filesystem::path& local_folder, bool start_processing,
                           bool follow_links);

void gui_ask_new_remote_folder(const PaneParts& app, const core::ServerPath& folder, bool enter);

// (name, treated as a folder) pairs for deletion.
using NameKinds = std::vector<std::pair<std::string, bool>>;
NameKinds remote_selection_names(std::span<const engine::DirEntry> entries, bool links_as_folders);
// "Delete 1 file and 2 folders and their contents from the server?"
std::string remote_delete_question(std::size_t files, std::size_t folders);
void gui_delete_remote_entries(const PaneParts& app, const core::ServerPath& folder,
                               NameKinds items, bool confirmed);

// The in-place rename confirmed in the table: checked, then one "rename" to the session.
void remote_rename_confirmed(const PaneParts& app, const std::string& from, const std::string& to);

// Removes the empty files of "New file" whose uploads have left the queue.
void remote_forget_finished_new_files(const PaneParts& app);

}  // namespace quillon::gui
