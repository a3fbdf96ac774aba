#pragma once
// What a user starts on the local side of the active tab: opening and editing files, new
// folders and files, deleting (a link to a folder loses only the link), renames and moves that
// never replace an existing entry, and uploads into the tab's server, whose folders wait in the
// tab for their walks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/server_path.hpp"
#include "gui/app_command.hpp"
#include "gui/file_list/file_list.hpp"

namespace quillon::gui {

struct PaneParts;
struct ConnectionTab;

// One selected local entry as a command takes it.
struct LocalSelectionItem {
  std::filesystem::path path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
};

// The selected entries of the active tab's local listing, in listing order.
std::vector<LocalSelectionItem> local_selection(const PaneParts& app);
// Each path as it is on disk (a link counts as a file; what cannot be looked at is left out).
std::vector<LocalSelectionItem> local_items_of_paths(std::span<const std::filesystem::path> paths);

// Carries out LocalUpload .. LocalShowInFileManager; false for every other command.
bool local_pane_handle_command(const PaneParts& app, const AppCommand& command);

// The selection into the tab's current remote folder.
void local_upload_selection(const PaneParts& app, bool start);
// Files become upload items added in one call; folders wait in the tab for their walks.
void gui_upload_local_items(const PaneParts& app, std::span<const LocalSelectionItem> items,
                            const core::ServerPath& remote_folder, bool start);
// Every tab without a running walk starts the walk of its next waiting folder.
void start_pending_folder_scans(const PaneParts& app);

// Opens a path with the desktop's program for it. Files the desktop would run instead of show
// are never handed over.
std::expected<void, std::string> gui_open_with_desktop(const PaneParts& app,
                                                       const std::filesystem::path& path,
                                                       bool is_folder);
// Up to ten files open at once; more ask first.
void gui_confirm_open_many_local(const PaneParts& app, std::vector<std::string> files);
void gui_edit_local_files(const PaneParts& app, const std::vector<std::string>& files);
void gui_new_local_folder(const PaneParts& app, const std::filesystem::path& folder,
                          bool open_after);
void local_new_folder_reply(const PaneParts& app, const std::filesystem::path& folder,
                            const std::string& text, bool open_after);
void local_new_file_reply(const PaneParts& app, const std::filesystem::path& folder,
                          const std::string& text);
// Deletes the held items after a Yes; the failures in one "Could not delete" box.
void local_delete_confirm_reply(const PaneParts& app, const std::vector<LocalSelectionItem>& items,
                                bool yes);

// The in-place rename confirmed in the table: checked, then renamed without replacing anything.
void local_rename_confirmed(const PaneParts& app, const std::string& from, const std::string& to);
// Items dragged onto the local side at `target`: moved there (from this side) or downloaded
// there (from the server side).
void local_pane_drop(const PaneParts& app, const DragPayload& payload,
                     const std::filesystem::path& target);

// The validators of the name prompts.
std::optional<std::string> name_not_blank(const std::string& text);
std::optional<std::string> validate_local_name(const std::string& text);

}  // namespace quillon::gui
