#pragma once
// Callbacks and row pieces of the file panes: a new empty file on the server, the answer to
// "Delete links?", one folder-tree row, the drag hint, the "Recent folders" list and the
// entries of the file lists' context menus.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server_path.hpp"
#include "gui/app_command.hpp"
#include "gui/dialogs/message_box.hpp"

namespace quillon::gui {

class Ui;

// The private folder (mode 0700, made once per run under the system's temporary folder) that
// holds the empty files "New file" uploads.
std::expected<std::filesystem::path, std::string> new_file_private_folder();
// Creates the empty file `name` in `folder` (never following a link, never reusing a file it
// did not make: an older file of that name is removed first). The user-facing error text.
std::expected<std::filesystem::path, std::string> new_file_create(
    const std::filesystem::path& folder, std::string_view name);
// The action of the "Name for the new file:" prompt: an empty file uploaded into `folder` of
// the active tab's server, with queue processing switched on. The queue item's id and the
// empty file, which its owner removes once the item has left the queue.
struct NewFileUpload {
  std::uint64_t item_id = 0;
  std::filesystem::path file;
};
std::optional<NewFileUpload> remote_new_file_action(Workspace& workspace, DialogStack& dialogs,
                                                    const core::ServerPath& folder,
                                                    std::string name);

// A delete question followed by the names it deletes, one a line (control characters left
// out), the first eight and then how many more.
std::string delete_question_naming(std::string question, std::span<const std::string> names);

// The type-to-find field: "Find:" and the list's find text; the first time it is shown it
// takes the keyboard focus (`focused` remembers that), and Escape empties the text.
bool file_list_find_field(Ui& ui, std::string& find_text, bool& focused);
// The text under the pointer while rows are dragged.
std::string file_list_drag_hint(std::span<const std::string> dragged);
// The "Recent folders" drop-down's content: a click stores a copy of the folder in `chosen`.
void file_pane_recent_folders_list(Ui& ui, std::span<const std::string> folders,
                                   std::optional<std::string>& chosen);
// One context-menu entry: a click moves the command into the slot and closes the menu.
void ui_close_enclosing_popup(Ui& ui, std::string_view label, bool enabled, AppCommand command,
                              std::optional<AppCommand>& slot);

}  // namespace quillon::gui
