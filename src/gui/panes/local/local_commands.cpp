/*
 * Carries out the local pane's commands and drops on the active tab. local_pane_handle_command
 * picks the action, and local_selection turns the selected names into full paths for it. Where the
 * user must answer first, a prompt is pushed with the folder or items captured, and a reply
 * function does the work later, by which time the tabs may be gone. Actions that change the disk
 * end in reload_active. Uploads split in two: files go straight into the queue, while folders wait
 * on their tab until start_pending_folder_scans can walk them, one at a time per tab.
 */
#include "gui/panes/local/local_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/local_path.hpp"
#include "core/options.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/editing/edited_files_window.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/pane_pieces.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/file_list/table_logic.hpp"
#include "gui/filters/upload_filter.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/panes/trees/folder_tree.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/dialog.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/local_folder.hpp"
#include "platform/desktop.hpp"
#include "platform/local_files.hpp"
#include "queue/edit.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

namespace {

using K = AppCommandKind;
using core::OptionId;
namespace fs = std::filesystem;

// Ten files open at once, eleven bring up the question. The number is also written out in the
// question's text in gui_confirm_open_many_local, so change both together.
constexpr std::size_t kLocalFilesOpenedWithoutAsking = 10;
constexpr std::string_view kLocalEditingFailed = "Editing failed";
constexpr std::string_view kDragTitle = "Drag and drop";

std::string error_text(int error) { return std::generic_category().message(error); }

std::string current_folder(const PaneParts& app) { return app.active().local_dir; }

// The active tab's folder tree goes stale with every change made here; the list is read again.
void reload_active(const PaneParts& app) {
  local_tree_forget_active(app);
  gui_reload_local_folder(app.services, app.workspace, app.workspace.active_tab);
}

// Passes on 1 and 2 and turns every other stored value into 0, so a negative number never reaches
// the unsigned cast.
std::uint32_t data_type_option(const PaneParts& app) {
  const auto mode = core::options_get_int(*app.services.options, OptionId::AsciiBinaryMode);
  return mode == 1 || mode == 2 ? static_cast<std::uint32_t>(mode) : 0;
}

void open_or_say(const PaneParts& app, const fs::path& path, bool is_folder) {
  if (auto opened = gui_open_with_desktop(app, path, is_folder); !opened) {
    gui_message_box(app.dialogs, "Error",
                    fmt::format("Could not open '{}': {}", path.string(), opened.error()));
  }
}

// A single selected folder is entered. In any larger selection the folders are skipped and only
// the files open, so two selected folders do nothing.
void local_open(const PaneParts& app) {
  const auto items = local_selection(app);
  if (items.size() == 1 && items.front().is_dir) {
    gui_change_local_dir(app.services, app.workspace, app.dialogs, items.front().path.string());
    return;
  }
  for (const LocalSelectionItem& item : items) {
    if (!item.is_dir) open_or_say(app, item.path, false);
  }
}

void open_for_edit(const PaneParts& app, const std::string& file,
                   std::optional<std::string> program) {
  auto opened = queue::edit_open_file(app.workspace.edits, file, std::move(program));
  if (!opened) gui_message_box(app.dialogs, kLocalEditingFailed, std::move(opened.error()));
}

void new_file_prompt(const PaneParts& app) {
  // The folder is captured when the question is asked, so the file is created there even if the
  // pane has moved on before the answer.
  auto prompt = text_prompt_new("New file", "Name for the new file:", "",
                                with_pane_parts([folder = fs::path(current_folder(app))](
                                                    const PaneParts& state, std::string text) {
                                  local_new_file_reply(state, folder, text);
                                }));
  prompt->set_validator(validate_local_name);
  gui_push_tab_question(app.workspace, app.dialogs, std::move(prompt));
}

// The items are captured along with the question: a "Yes" deletes what the question was asked
// about, whatever is selected by then.
void delete_prompt(const PaneParts& app) {
  auto items = local_selection(app);
  if (items.empty()) return;
  // Collected before the items are moved into the reply below.
  std::vector<std::string> names;
  for (const LocalSelectionItem& item : items) names.push_back(item.path.filename().string());
  gui_ask_about_tab(
      app.workspace, app.dialogs, "Delete?",
      delete_question_naming("Delete the selected items from this computer? This can't be undone.",
                             names),
      MessageBoxButtons::YesNo,
      with_pane_parts([items = std::move(items)](const PaneParts& state, MessageBoxReply reply) {
        local_delete_confirm_reply(state, items, reply == MessageBoxReply::Yes);
      }));
}

// Whether `inner` is `outer` or lies inside it, component by component.
bool same_or_inside(const fs::path& outer, const fs::path& inner) {
  // Normalising first removes "." and "..", so "/a/x/../b" counts as "/a/b".
  const fs::path a = outer.lexically_normal();
  const fs::path b = inner.lexically_normal();
  auto i = a.begin();
  auto j = b.begin();
  // Both paths advance in step. A trailing separator shows up as an empty last component, and is
  // tested before the inner path so that "/a/b/" still contains "/a/b".
  for (; i != a.end(); ++i, ++j) {
    if (i->empty() && std::next(i) == a.end()) return true;  // a trailing separator
    if (j == b.end() || *i != *j) return false;
  }
  // The outer path ran out without a mismatch; whatever is left of the inner one lies below it.
  return true;
}

// Containment both ways means equal, and unlike == on the paths it ignores a trailing separator.
bool same_folder(const fs::path& a, const fs::path& b) {
  return same_or_inside(a, b) && same_or_inside(b, a);
}

}  // namespace

// Hands the error text back instead of showing it, so the caller chooses the wording; open_or_say
// puts it in a message box.
std::expected<void, std::string> gui_open_with_desktop(const PaneParts& app, const fs::path& path,
                                                       bool is_folder) {
  if (!is_folder) {
    // Only files can be refused here; folders go straight to the launcher.
    if (auto refused = queue::default_program_refusal(path.string())) {
      return std::unexpected(std::move(*refused));
    }
  }
  return gui_launcher(app.workspace)
      .start(platform::open_with_default_program_command(path.string()));
}

// The selection is kept as names, so it is matched against the entries currently listed. The
// result follows the order of the list, and a selected name that is no longer listed drops out.
std::vector<LocalSelectionItem> local_selection(const PaneParts& app) {
  std::vector<LocalSelectionItem> out;
  ConnectionTab& tab = app.active();
  const TabPanes& panes = tab_panes(*app.services.options, tab);
  if (!panes.local_entries || tab.local_selection.empty()) return out;
  for (const LocalEntry& entry : *panes.local_entries) {
    if (!tab.local_selection.contains(entry.name)) continue;
    const auto path = core::local_child_path(tab.local_dir, entry.name);
    // A name that gives no child path is left out without a message.
    if (!path) continue;
    out.push_back(LocalSelectionItem{*path, entry.is_dir, entry.size});
  }
  return out;
}

// Builds the same items as local_selection, but from plain paths and by asking the disk instead of
// the pane's list.
std::vector<LocalSelectionItem> local_items_of_paths(std::span<const fs::path> paths) {
  std::vector<LocalSelectionItem> out;
  for (const fs::path& path : paths) {
    struct stat info {};
    // A path that can't be examined, such as one deleted in the meantime, is skipped silently.
    if (::lstat(path.c_str(), &info) != 0) continue;
    // A link to a folder goes up as that folder, as the links inside an uploaded folder do;
    // a broken link stays a file, whose upload then says so.
    struct stat target {};
    if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &target) == 0) info = target;
    LocalSelectionItem item;
    item.path = path;
    item.is_dir = S_ISDIR(info.st_mode);
    // Folders keep the item's default size; the figure stat gives for a directory says nothing
    // about its contents.
    if (!item.is_dir) item.size = static_cast<std::uint64_t>(info.st_size);
    out.push_back(std::move(item));
  }
  return out;
}

// Uploads into the remote folder the tab shows. With start false the files are only queued.
void local_upload_selection(const PaneParts& app, bool start) {
  ConnectionTab& tab = app.active();
  if (tab.state != TabConnectionState::Connected) {
    gui_message_box(app.dialogs, "Upload", "Not connected.");
    return;
  }
  if (!tab.remote_path || tab.remote_path->empty) {
    gui_message_box(app.dialogs, "Upload", "Files can't be uploaded to the root of this server.");
    return;
  }
  // A copy, so the target stays the same whatever happens to the tab's own path during the upload
  // call.
  const core::ServerPath folder = *tab.remote_path;
  gui_upload_local_items(app, local_selection(app), folder, start);
}

// Puts files into one batch for the queue and folders on the tab's waiting list, since what a
// folder holds is known only after a scan.
void gui_upload_local_items(const PaneParts& app, std::span<const LocalSelectionItem> items,
                            const core::ServerPath& remote_folder, bool start) {
  ConnectionTab& tab = app.active();
  // The server and credentials for the queue are read from the site, so it must be there before
  // anything is built.
  if (!tab.site) {
    gui_message_box(app.dialogs, "Upload", "Not connected.");
    return;
  }
  const std::uint32_t data_type = data_type_option(app);
  std::vector<queue::QueueItem> files;
  bool folders = false;
  for (const LocalSelectionItem& local : items) {
    const std::string name = local.path.filename().string();
    if (local.is_dir) {
      auto target = core::server_path_child(remote_folder, name);
      // A folder whose name gives no valid remote path is left out, and the rest still go up.
      if (!target) continue;
      // Whether the folder is missing on the server can be judged only from a cached listing of
      // its parent. Without one, absent stays empty and nothing is claimed about it.
      const auto parent = tab.listing_cache.find(remote_folder);
      const auto absent =
          parent == tab.listing_cache.end()
              ? std::nullopt
              : queue::queue_absent_since(app.workspace.queue, parent->second, name);
      tab.pending_folder_uploads.push_back(
          PendingFolderUpload{local.path, std::move(*target), absent});
      folders = true;
      continue;
    }
    queue::QueueItem item;
    item.local_path = local.path.string();
    item.remote_path = remote_folder;
    item.remote_name = name;
    item.size = local.size;
    item.download = false;
    item.data_type = data_type;
    item.priority = queue::kPriorityNormal;
    files.push_back(std::move(item));
  }
  if (!files.empty()) {
    queue::queue_add_items(app.workspace.queue, tab.site_path, tab.site->server,
                           tab.site->credentials, std::move(files));
    // With start false the queue's processing is left as it is, not switched off.
    if (start) queue::queue_set_processing(app.workspace.queue, true);
  }
  if (folders) {
    // The scan finishes later, so the wish to start is kept on the tab. There is one flag per tab,
    // and the latest folder upload sets it for those still waiting.
    tab.start_after_scan = start;
    start_pending_folder_scans(app);
  }
}

// Starts at most one scan for each tab, on all tabs and not just the active one. With three
// folders waiting, one starts now and the other two need further calls once upload_walk is empty
// again.
void start_pending_folder_scans(const PaneParts& app) {
  if (app.workspace.tabs.empty()) return;
  // The filter is built only when a scan is about to start, and then shared by all scans of this
  // call.
  bool filter_made = false;
  ScanFilter filter;
  for (ConnectionTab& tab : app.workspace.tabs) {
    if (tab.upload_walk || tab.pending_folder_uploads.empty()) continue;
    if (!filter_made) {
      filter = gui_upload_scan_filter(app.workspace, app.documents.filters);
      filter_made = true;
    }
    // Moved out before pop_front, which destroys the element.
    PendingFolderUpload next = std::move(tab.pending_folder_uploads.front());
    tab.pending_folder_uploads.pop_front();
    // Has to be set before the scan is spawned, because next.remote is moved away there.
    tab.upload_walk_absent_folder =
        next.absent_since ? std::optional<core::ServerPath>(next.remote) : std::nullopt;
    tab.upload_walk = spawn_local_folder_scan(std::move(next.local), std::move(next.remote), filter,
                                              app.services.wake);
    tab.upload_walk_mode = tab.start_after_scan ? 1 : 0;
  }
}

// An empty list returns at once, so choosing edit with only folders selected shows nothing.
void gui_confirm_open_many_local(const PaneParts& app, std::vector<std::string> files) {
  if (files.empty()) return;
  if (files.size() <= kLocalFilesOpenedWithoutAsking) {
    gui_edit_local_files(app, files);
    return;
  }
  gui_ask(
      app.dialogs, "Open many files?", "You've selected more than 10 files to edit. Open them all?",
      MessageBoxButtons::YesNo,
      with_pane_parts([files = std::move(files)](const PaneParts& state, MessageBoxReply reply) {
        if (reply == MessageBoxReply::Yes) gui_edit_local_files(state, files);
      }));
}

// Files with a program already settled open straight away. The others are gathered so that the
// user is asked once for all of them, not once per file.
void gui_edit_local_files(const PaneParts& app, const std::vector<std::string>& files) {
  std::vector<std::string> aside;
  for (const std::string& file : files) {
    auto chosen = queue::choose_open_program(*app.services.options, file);
    if (!chosen) {
      aside.push_back(file);
      continue;
    }
    // Two levels of optional: the outer one says a choice exists, the inner one may still name no
    // program, which is passed on as an empty string.
    open_for_edit(app, file, chosen->value_or(std::string()));
  }
  if (aside.empty()) return;
  std::vector<std::string> names;
  for (const std::string& file : aside) names.push_back(fs::path(file).filename().string());
  gui_open_open_with(app.dialogs, *app.services.options, std::move(names),
                     with_pane_parts([aside](const PaneParts& state, std::string program) {
                       for (const std::string& file : aside) open_for_edit(state, file, program);
                     }));
}

void gui_new_local_folder(const PaneParts& app, const fs::path& folder, bool open_after) {
  auto prompt = text_prompt_new(
      "New folder", "Name for the new folder:", "New folder",
      with_pane_parts([folder, open_after](const PaneParts& state, std::string text) {
        local_new_folder_reply(state, folder, text, open_after);
      }));
  // Looser than the check for new files: it refuses only blank text, so "a/b" is accepted and the
  // reply creates both levels.
  prompt->set_validator(name_not_blank);
  gui_push_tab_question(app.workspace, app.dialogs, std::move(prompt));
}

void local_new_folder_reply(const PaneParts& app, const fs::path& folder, const std::string& text,
                            bool open_after) {
  // The last tab may have been closed while the prompt was open, and the reload below needs an
  // active one.
  if (app.workspace.tabs.empty()) return;
  const fs::path path = folder / text;
  std::error_code error;
  // A folder that already exists is no error here, so with open_after the pane simply enters it.
  fs::create_directories(path, error);
  if (error) {
    gui_message_box(app.dialogs, "Error",
                    fmt::format("Could not create {}: {}", path.string(), error.message()));
    return;
  }
  // Reloads the folder shown now, which need not be the one the prompt was opened for.
  reload_active(app);
  if (open_after) gui_change_local_dir(app.services, app.workspace, app.dialogs, path.string());
}

void local_new_file_reply(const PaneParts& app, const fs::path& folder, const std::string& text) {
  if (app.workspace.tabs.empty()) return;
  const fs::path path = folder / text;
  // O_EXCL: an entry of that name is an error, never overwritten (nor followed, for a link).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    gui_message_box(app.dialogs, "Error",
                    fmt::format("Could not create {}: {}", path.string(), error_text(errno)));
  } else {
    ::close(fd);
  }
  // Runs after a failure too, so an entry that stood in the way but wasn't listed yet comes into
  // view.
  reload_active(app);
}

void local_delete_confirm_reply(const PaneParts& app, const std::vector<LocalSelectionItem>& items,
                                bool yes) {
  if (!yes || app.workspace.tabs.empty()) return;
  // One failure doesn't stop the rest: the errors are gathered, one per line, and shown in a
  // single box at the end.
  std::string failures;
  for (const LocalSelectionItem& item : items) {
    // A link, also one to a folder, goes by itself; a folder goes with everything in it.
    if (auto removed = platform::delete_local_path(item.path); !removed) {
      if (!failures.empty()) failures += '\n';
      failures += fmt::format("{}: {}", item.path.string(), removed.error());
    }
  }
  if (!failures.empty()) gui_message_box(app.dialogs, "Could not delete", std::move(failures));
  // Needed even when something failed, since other items may already be gone.
  reload_active(app);
}

void local_rename_confirmed(const PaneParts& app, const std::string& from, const std::string& to) {
  // Checked before any path is built, so a refused name leaves the disk and the list untouched.
  if (const auto refusal = validate_file_name(to, true)) {
    gui_message_box(app.dialogs, "Rename", *refusal);
    return;
  }
  ConnectionTab& tab = app.active();
  // Both names are taken within the same folder, so this renames in place and doesn't move
  // anything.
  const auto source = core::local_child_path(tab.local_dir, from);
  const auto target = core::local_child_path(tab.local_dir, to);
  if (source && target) {
    // Never onto an existing entry: the user would lose it without being asked.
    if (auto renamed = platform::rename_no_replace(*source, *target); !renamed) {
      gui_message_box(app.dialogs, "Rename",
                      fmt::format("Could not rename {}: {}", from, renamed.error()));
    } else if (tab.local_selection.erase(from) != 0) {
      // The selection is kept by name, so it has to follow the new one. An entry that wasn't
      // selected erases nothing and stays unselected.
      tab.local_selection.insert(to);
      ++tab_panes(*app.services.options, tab).local.selection_version;
    }
  }
  reload_active(app);
}

// Entries dragged from the remote side are downloaded into target; local ones are moved there.
// Names in the payload are relative to the folder shown in the tab they came from, which is why a
// drop from another tab is turned away first.
void local_pane_drop(const PaneParts& app, const DragPayload& payload, const fs::path& target) {
  if (payload.tab_index != app.workspace.active_tab) {
    gui_message_box(app.dialogs, kDragTitle,
                    "Dragging between two different servers isn't supported yet.");
    return;
  }
  ConnectionTab& tab = app.active();
  if (!payload.from_local) {
    if (!tab.remote_path) return;
    std::vector<engine::DirEntry> entries;
    if (tab.remote_listing) {
      for (const engine::DirEntry& entry : tab.remote_listing->entries) {
        // The payload carries names only, while the download takes whole entries, so they are
        // looked up in the current listing. Names no longer in it are dropped.
        if (std::find(payload.names.begin(), payload.names.end(), entry.name) !=
            payload.names.end()) {
          entries.push_back(entry);
        }
      }
    }
    const core::ServerPath folder = *tab.remote_path;
    remote_download_dropped(app, folder, std::move(entries), target);
    return;
  }
  const fs::path folder(tab.local_dir);
  if (same_folder(folder, target)) {
    gui_message_box(app.dialogs, kDragTitle, "That's already where these items are.");
    return;
  }
  // All moves are checked and collected before the first one is made, so a refusal below leaves
  // everything where it was.
  std::vector<std::pair<fs::path, std::string>> moves;
  for (const std::string& name : payload.names) {
    const auto from = core::local_child_path(folder, name);
    if (!from) continue;
    // Dragging "/a/b" onto "/a/b/c" is refused, and so is dropping a folder onto itself.
    if (same_or_inside(*from, target)) {
      gui_message_box(app.dialogs, kDragTitle,
                      "A folder can't be moved into one of its own subfolders.");
      return;
    }
    moves.emplace_back(*from, name);
  }
  std::string failures;
  // From here on each item stands alone: those that fail are reported together, and the others
  // stay moved.
  for (const auto& [from, name] : moves) {
    if (auto moved = platform::rename_no_replace(from, target / name); !moved) {
      if (!failures.empty()) failures += '\n';
      failures += fmt::format("{}: {}", name, moved.error());
    }
  }
  if (!failures.empty()) gui_message_box(app.dialogs, "Could not move", std::move(failures));
  reload_active(app);
}

// Returns the message to show, or nothing when the text will do. Spaces, tabs and line breaks
// alone count as blank.
std::optional<std::string> name_not_blank(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "Enter a name.";
  return std::nullopt;
}

std::optional<std::string> validate_local_name(const std::string& text) {
  return validate_file_name(text, true);
}

// Returns whether the command belongs to this pane, not whether it succeeded: a command that finds
// nothing to do still counts as handled. Without tabs nothing is, because each action needs the
// active one.
bool local_pane_handle_command(const PaneParts& app, const AppCommand& command) {
  if (app.workspace.tabs.empty()) return false;
  ConnectionTab& tab = app.active();
  switch (command.kind) {
    case K::LocalRefresh:
      gui_reload_local_folder(app.services, app.workspace, app.workspace.active_tab);
      return true;
    case K::LocalGoUp: {
      const std::filesystem::path current(app.active().local_dir);
      // "/" has no relative part, so going up stops there; "/home" still goes to "/".
      if (current.has_relative_path()) {
        const std::filesystem::path parent = current.parent_path();
        if (parent != current)
          gui_change_local_dir(app.services, app.workspace, app.dialogs, parent.string());
      }
      return true;
    }
    case K::LocalChangeDir:
      gui_change_local_dir(app.services, app.workspace, app.dialogs, command.text());
      return true;
    case K::LocalUpload:
      // The flag is the reverse of start: when set, the files are queued without starting the
      // queue.
      local_upload_selection(app, !command.flag());
      return true;
    case K::LocalEnter:
    case K::LocalOpen:
      local_open(app);
      return true;
    case K::LocalEdit: {
      std::vector<std::string> files;
      for (const LocalSelectionItem& item : local_selection(app)) {
        // Folders are left out, as only files can be edited.
        if (!item.is_dir) files.push_back(item.path.string());
      }
      gui_confirm_open_many_local(app, std::move(files));
      return true;
    }
    case K::LocalMkdir:
    case K::LocalMkdirEnter:
      // Both commands share the prompt and differ only in whether the new folder is entered
      // afterwards.
      gui_new_local_folder(app, tab.local_dir, command.kind == K::LocalMkdirEnter);
      return true;
    case K::LocalNewFile:
      new_file_prompt(app);
      return true;
    case K::LocalRename:
      // Renaming takes exactly one name; with none or several selected nothing happens.
      if (tab.local_selection.size() == 1) {
        file_list_start_rename(tab_panes(*app.services.options, tab).local.view,
                               *tab.local_selection.begin());
      }
      return true;
    case K::LocalDelete:
      delete_prompt(app);
      return true;
    case K::LocalShowInFileManager:
      // Opens the folder the pane shows, not the selected entries.
      open_or_say(app, tab.local_dir, true);
      return true;
    default:
      return false;
  }
}

}  // namespace quillon::gui
