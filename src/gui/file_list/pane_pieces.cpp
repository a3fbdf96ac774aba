/*
 * Helpers for uploading a new empty file and for drawing small pieces of the panes. The upload
 * reuses a private temporary folder, creates the file there, queues it and returns the item's id
 * with the file's path, so the caller can remove it later. The drawing helpers keep no state of
 * their own: the find text, focus flag, chosen folder and command slot belong to the caller.
 */
#include "gui/file_list/pane_pieces.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <imgui.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/local_path.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> new_file_private_folder() {
  static std::mutex lock;
  static std::optional<fs::path> folder;
  std::lock_guard guard(lock);
  std::error_code ec;
  // The remembered folder is reused only while it is still a real directory. symlink_status does
  // not follow links, so a link in its place, or nothing at all, leads to a new folder.
  if (folder && fs::is_directory(fs::symlink_status(*folder, ec))) return *folder;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quillon-new-XXXXXX").string();
  // mkdtemp makes the folder 0700 under a name nobody else can have chosen.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("Could not create a private folder in " + base.string() + ": " +
                           std::strerror(errno));
  }
  folder = fs::path(pattern);
  // The folder holds only this run's empty new files, already handed to the queue: it goes
  // when the program ends.
  std::atexit([] {
    // `folder` was initialised before this handler was registered, so the handler runs before that
    // static is destroyed and can still read it.
    std::error_code ignored;
    if (folder) fs::remove_all(*folder, ignored);
  });
  return *folder;
}

std::expected<fs::path, std::string> new_file_create(const fs::path& folder,
                                                     std::string_view name) {
  const auto path = core::local_child_path(folder, name);
  if (!path) {
    return std::unexpected("Could not create " + (folder / std::string(name)).string() +
                           ": that is not a usable file name");
  }
  // The folder is ours alone: a file of that name is one of this run's earlier new files.
  ::unlink(path->c_str());
  // O_EXCL makes the open fail if the name still exists, for instance as a directory that unlink
  // could not remove. The unlink result ignored above thus shows up here as an error.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("Could not create " + path->string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  return *path;
}

std::optional<NewFileUpload> remote_new_file_action(Workspace& workspace, DialogStack& dialogs,
                                                    const core::ServerPath& folder,
                                                    std::string name) {
  auto folder_made = new_file_private_folder();
  // A failure to get the folder is passed on as the creation's error, so the one check below
  // reports both.
  auto created = folder_made ? new_file_create(*folder_made, name)
                             : std::expected<fs::path, std::string>(std::unexpect,
                                                                    std::move(folder_made.error()));
  if (!created) {
    gui_message_box(dialogs, "Error", std::move(created.error()));
    return std::nullopt;
  }
  const ConnectionTab& tab = gui_active_tab(workspace);
  // Without a site there is no server to queue for. The file is removed at once because no
  // NewFileUpload will hand it to an owner.
  if (!tab.site) {
    ::unlink(created->c_str());
    return std::nullopt;
  }
  queue::QueueItem item;
  item.local_path = created->string();
  item.remote_path = folder;
  item.remote_name = std::move(name);
  item.download = false;
  item.size = 0;
  item.priority = queue::kPriorityHighest;
  const std::uint64_t id = queue::queue_add_item(workspace.queue, tab.site_path, tab.site->server,
                                                 tab.site->credentials, std::move(item));
  queue::queue_set_processing(workspace.queue, true);
  return NewFileUpload{id, *created};
}

bool file_list_find_field(Ui& ui, std::string& find_text, bool& focused) {
  ImGui::AlignTextToFramePadding();
  ui.text("Find:");
  ui.same_line();
  // While the UI is disabled the focus request is held back and `focused` stays false, so it is
  // made on the first enabled frame.
  const bool focus = !focused && ui.enabled();
  if (focus) focused = true;
  bool changed = ui.text_field("find", find_text, focus, nullptr);
  if (ui.presses(Key::Escape) > 0 && !find_text.empty()) {
    find_text.clear();
    changed = true;
  }
  return changed;
}

std::string file_list_drag_hint(std::span<const std::string> dragged) {
  if (dragged.size() == 1) return dragged.front();
  return std::to_string(dragged.size()) + " items";
}

void file_pane_recent_folders_list(Ui& ui, std::span<const std::string> folders,
                                   std::optional<std::string>& chosen) {
  for (const std::string& folder : folders) {
    if (ImGui::Selectable(gui_exact_label(folder).c_str()) && ui.enabled()) {
      chosen = folder;
      ImGui::CloseCurrentPopup();
    }
    ui.record_last(folder, WidgetRole::MenuItem);
  }
}

// `slot` is written only on a click; otherwise a command already in it stays.
void ui_close_enclosing_popup(Ui& ui, std::string_view label, bool enabled, AppCommand command,
                              std::optional<AppCommand>& slot) {
  const std::string text(label);
  if (ImGui::MenuItem(text.c_str(), nullptr, false, enabled) && enabled && ui.enabled()) {
    slot = std::move(command);
    ImGui::CloseCurrentPopup();
  }
  ui.record_last(label, WidgetRole::MenuItem, false, enabled);
}

// For ten names the question is followed by a blank line, eight names, another blank line's worth
// of break and "and 2 more". Stripping control characters keeps a name that holds a line break
// from looking like two.
std::string delete_question_naming(std::string question, std::span<const std::string> names) {
  constexpr std::size_t kShown = 8;
  question += "\n";
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    question += "\n" + strip_control_chars(names[i]);
  }
  if (names.size() > kShown) question += fmt::format("\n\u2026and {} more", names.size() - kShown);
  return question;
}

}  // namespace quillon::gui
