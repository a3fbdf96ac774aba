/*
 * Turns the remote pane's commands into session commands, queue items and recursive walks for the
 * active tab. remote_pane_handle_command is the entry point for commands; it gathers the selected
 * entries and passes them to the download, delete, edit or prompt functions. Where a question is
 * needed, the work is split in two: the first call shows the question and returns, and the reply
 * callback continues with the state it is given then. Callbacks therefore capture folders and
 * entries by value, or read them again from the active tab.
 */
#include "gui/panes/remote/remote_commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "core/local_path.hpp"
#include "core/options.hpp"
#include "engine/session.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/editing/edited_files.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/pane_pieces.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/file_list/table_logic.hpp"
#include "gui/panes/remote/access_rights.hpp"
#include "gui/panes/remote/remote_pane.hpp"
#include "gui/panes/remote/remote_recursive.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/browse.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

namespace {

using K = AppCommandKind;
using core::OptionId;

bool tab_connected(const ConnectionTab& tab) { return tab.state == TabConnectionState::Connected; }

// Only 1 and 2 pass through; another stored value, such as 3 or -1, becomes 0 before the cast to
// unsigned.
std::uint32_t data_type_option(const PaneParts& app) {
  const auto mode = core::options_get_int(*app.services.options, OptionId::AsciiBinaryMode);
  return mode == 1 || mode == 2 ? static_cast<std::uint32_t>(mode) : 0;
}

// The folder is captured when the prompt opens, so the file goes there even if the pane shows
// another folder at the time of the answer. The queue item's id and the local file are kept with
// the tab so that remote_forget_finished_new_files can delete the file later.
void new_file(const PaneParts& app, const core::ServerPath& folder) {
  auto prompt = text_prompt_new(
      "New file", "Name for the new file:", "",
      pane_reply_for_active_tab(app.workspace, [folder](const PaneParts& state, std::string name) {
        if (auto made =
                remote_new_file_action(state.workspace, state.dialogs, folder, std::move(name))) {
          tab_panes(*state.services.options, state.active())
              .new_files.emplace_back(made->item_id, made->file);
        }
      }));
  prompt->set_validator([](const std::string& name) { return validate_file_name(name, false); });
  gui_push_tab_question(app.workspace, app.dialogs, std::move(prompt));
}

// The links of the selected names, in name order, one a line.
void copy_urls(const PaneParts& app, bool with_password) {
  ConnectionTab& tab = app.active();
  if (!tab.site || !tab.remote_path) return;
  std::string text;
  for (const std::string& name : tab.remote_selection) {
    if (!text.empty()) text += '\n';
    text += remote_file_url(*tab.site, *tab.remote_path, name, with_password);
  }
  if (text.empty()) return;
  // The text is left with the tab's panes as pending and is not put on the clipboard here. An
  // empty result has returned above, so it never replaces a pending text.
  tab_panes(*app.services.options, tab).pending_clipboard = std::move(text);
}

}  // namespace

// Returns copies, so callers can keep them in a callback while the listing changes. A selected
// name that is no longer in the listing drops out, which means the result can be empty although
// the selection is not.
std::vector<engine::DirEntry> remote_selected_entries(const ConnectionTab& tab) {
  std::vector<engine::DirEntry> out;
  if (!tab.remote_listing || tab.remote_selection.empty()) return out;
  for (const engine::DirEntry& entry : tab.remote_listing->entries) {
    if (tab.remote_selection.contains(entry.name)) out.push_back(entry);
  }
  return out;
}

namespace {

// "Follow links?" for entries about to be downloaded; the answer goes to `then`. Closed
// without an answer, it calls the download off.
template <class Then>
void ask_follow_links(const PaneParts& app, Then then) {
  gui_ask_about_tab(app.workspace, app.dialogs, "Follow links?",
                    "Your selection includes a symbolic link.\nIf a link points to a folder, "
                    "download its contents too?",
                    MessageBoxButtons::YesNo,
                    pane_reply_for_active_tab(
                        app.workspace,
                        [then = std::move(then)](const PaneParts& state, MessageBoxReply reply) {
                          // Passes on Yes or No and never Ask, so the continuation cannot raise
                          // the same question again.
                          then(state,
                               reply == MessageBoxReply::Yes ? LinkChoice::Yes : LinkChoice::No);
                        }),
                    true);
}

bool any_link(std::span<const engine::DirEntry> entries) {
  return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.is_link; });
}

}  // namespace

// With Ask and a link in the selection this only shows the question; the callback calls the
// function again with the answer. That second call reads the connection state, folder, selection
// and local folder anew.
void remote_download_selection(const PaneParts& app, bool start_processing, LinkChoice links) {
  ConnectionTab& tab = app.active();
  if (!tab_connected(tab)) {
    gui_message_box(app.dialogs, "Download", "Not connected.");
    return;
  }
  if (!tab.remote_path) return;
  const std::vector<engine::DirEntry> entries = remote_selected_entries(tab);
  if (links == LinkChoice::Ask && any_link(entries)) {
    ask_follow_links(app, [start_processing](const PaneParts& state, LinkChoice answer) {
      remote_download_selection(state, start_processing, answer);
    });
    return;
  }
  remote_queue_download(app, *tab.remote_path, entries, tab.local_dir, start_processing,
                        links == LinkChoice::Yes);
}

// Unlike the Download command, a drop has no selection to read again later, so the folder, the
// entries and the target are all captured by value for the time until the answer.
void remote_download_dropped(const PaneParts& app, const core::ServerPath& folder,
                             std::vector<engine::DirEntry> entries,
                             const std::filesystem::path& local_folder) {
  if (!any_link(entries)) {
    remote_queue_download(app, folder, entries, local_folder, true, false);
    return;
  }
  ask_follow_links(app, [folder, entries = std::move(entries), local_folder](const PaneParts& state,
                                                                             LinkChoice answer) {
    remote_queue_download(state, folder, entries, local_folder, true, answer == LinkChoice::Yes);
  });
}

// The order of the tests decides what an entry becomes. With links not followed, a link to a
// folder is left out and a link to a file is queued like a file. With links followed, a link to a
// folder is walked like a folder, and a link whose target kind is unknown goes to
// remote_push_link_download. Whatever is left is a plain file item.
void remote_queue_download(const PaneParts& app, const core::ServerPath& folder,
                           std::span<const engine::DirEntry> entries,
                           const std::filesystem::path& local_folder, bool start_processing,
                           bool follow_links) {
  ConnectionTab& tab = app.active();
  if (!tab.site) return;
  const std::uint32_t data_type = data_type_option(app);
  std::vector<queue::QueueItem> items;
  for (const engine::DirEntry& entry : entries) {
    const auto local = core::local_child_path(local_folder, entry.name);
    if (!local) {
      // Shown in the list, but never turned into a local file.
      gui_log(app.services, app.workspace, core::LogKind::Error,
              fmt::format("Skipped \"{}\": that name can't be used for a local file.", entry.name));
      continue;
    }
    if (entry.is_dir && entry.is_link && !follow_links) {
      // Taken for a file, the link would fail as one; its folder is not wanted.
      gui_log(app.services, app.workspace, core::LogKind::Status,
              fmt::format("Left out \"{}\": it is a link to a folder, and links are not followed.",
                          entry.name));
      continue;
    }
    if (entry.is_dir && (follow_links || !entry.is_link)) {
      if (const auto child = core::server_path_child(folder, entry.name)) {
        remote_push_recursive_download(app.services, app.documents, app.workspace, *child, *local,
                                       start_processing, follow_links);
      }
      continue;
    }
    if (follow_links && entry.is_link && entry.link_unresolved) {
      remote_push_link_download(app.services, app.documents, app.workspace, folder, entry, *local,
                                start_processing);
      continue;
    }
    queue::QueueItem item;
    item.local_path = local->string();
    item.remote_path = folder;
    item.remote_name = entry.name;
    item.size = entry.size;
    item.data_type = data_type;
    item.priority = queue::kPriorityNormal;
    item.download = true;
    items.push_back(std::move(item));
  }
  // Folders and unresolved links have already been handed over with their own start_processing, so
  // a selection of folders alone ends here with nothing lost.
  if (items.empty()) return;
  ConnectionTab& now = app.active();
  queue::queue_add_items(app.workspace.queue, now.site_path, now.site->server,
                         now.site->credentials, std::move(items));
  // Processing is switched on only after the items are in the queue. A false start_processing
  // leaves the queue as it is and does not stop one that is running.
  if (start_processing) queue::queue_set_processing(app.workspace.queue, true);
}

void gui_ask_new_remote_folder(const PaneParts& app, const core::ServerPath& folder, bool enter) {
  auto prompt = text_prompt_new(
      "New folder", "Name for the new folder:", "New folder",
      pane_reply_for_active_tab(
          app.workspace, [folder, enter](const PaneParts& state, std::string text) {
            // The typed text is resolved against the folder the prompt was opened for, not the one
            // on show when the answer comes. An empty result means no path could be made from it,
            // and nothing is sent.
            const auto path = core::server_path_change(folder, text);
            if (!path) {
              gui_message_box(state.dialogs, "New folder", "That isn't a valid folder name.");
              return;
            }
            ConnectionTab& tab = state.active();
            (void)tab.handle.send(engine::MkdirCommand{*path});
            // Recorded right after the command is sent, without waiting for the server's answer.
            if (enter) tab.pending_remote_path = *path;
          }));
  // Looser than the check for new files: apart from blank text, "." and "..", everything passes
  // here and is left to server_path_change in the reply.
  prompt->set_validator([](const std::string& text) -> std::optional<std::string> {
    const std::string_view bare = trim_blanks(text);
    if (bare.empty()) return "Enter a name.";
    // "." and ".." would name the folder itself or its parent, never a new one.
    if (bare == "." || bare == "..") return validate_file_name(bare, false);
    return std::nullopt;
  });
  gui_push_tab_question(app.workspace, app.dialogs, std::move(prompt));
}

// The flag matters only for links to folders: with links_as_folders false such a link gets false
// and is later deleted by name like a file, with true its contents are deleted as well. Real
// folders always get true, and links that are not folders always false.
NameKinds remote_selection_names(std::span<const engine::DirEntry> entries, bool links_as_folders) {
  NameKinds out;
  out.reserve(entries.size());
  for (const engine::DirEntry& entry : entries) {
    out.emplace_back(entry.name, entry.is_dir && (!entry.is_link || links_as_folders));
  }
  return out;
}

// Leaves out the part whose count is zero: (3, 0) gives "Delete 3 files from the server?" and (0,
// 1) gives "Delete 1 folder and its contents from the server?". Both zero would read "Delete 0
// files", which the caller prevents by returning early on an empty list.
std::string remote_delete_question(std::size_t files, std::size_t folders) {
  const std::string a = fmt::format("{} {}", files, files == 1 ? "file" : "files");
  const std::string b = fmt::format(
      "{} {}", folders, folders == 1 ? "folder and its contents" : "folders and their contents");
  if (folders == 0) return "Delete " + a + " from the server?";
  if (files == 0) return "Delete " + b + " from the server?";
  return "Delete " + a + " and " + b + " from the server?";
}

// Runs twice for one deletion: unconfirmed it only asks, and a Yes calls it again with confirmed
// set and the same folder and items. Passing true directly skips the question, so a caller must
// have asked already.
void gui_delete_remote_entries(const PaneParts& app, const core::ServerPath& folder,
                               NameKinds items, bool confirmed) {
  if (items.empty()) return;
  if (!confirmed) {
    const auto folders = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const auto& i) { return i.second; }));
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.first);
    gui_ask_about_tab(
        app.workspace, app.dialogs, "Delete from server?",
        delete_question_naming(remote_delete_question(items.size() - folders, folders), names),
        MessageBoxButtons::YesNo,
        pane_reply_for_active_tab(
            app.workspace, [folder, items](const PaneParts& state, MessageBoxReply reply) mutable {
              if (reply == MessageBoxReply::Yes) {
                gui_delete_remote_entries(state, folder, std::move(items), true);
              }
            }));
    return;
  }
  ConnectionTab& tab = app.active();
  // All names that are not folders travel in one command, sent only if there are some; each folder
  // then gets a recursive walk of its own.
  engine::DeleteCommand files{folder, {}};
  for (const auto& [name, is_folder] : items) {
    if (!is_folder) files.names.push_back(name);
  }
  if (!files.names.empty()) (void)tab.handle.send(std::move(files));
  for (const auto& [name, is_folder] : items) {
    if (!is_folder) continue;
    if (const auto child = core::server_path_child(folder, name)) {
      remote_push_recursive_delete(app.services, app.workspace, *child);
    }
  }
}

// The new name is checked before anything is sent, and a refusal is shown as a message. Old and
// new path use the same folder, so this renames in place and never moves an entry.
void remote_rename_confirmed(const PaneParts& app, const std::string& from, const std::string& to) {
  if (const auto refusal = validate_file_name(to, false)) {
    gui_message_box(app.dialogs, "Rename", *refusal);
    return;
  }
  ConnectionTab& tab = app.active();
  if (!tab.remote_path) return;
  (void)tab.handle.send(engine::RenameCommand{*tab.remote_path, from, *tab.remote_path, to});
}

// Goes through every tab, not just the active one, since an upload can finish while its tab is in
// the background. Tabs without panes have no such files and are skipped.
void remote_forget_finished_new_files(const PaneParts& app) {
  for (ConnectionTab& tab : app.workspace.tabs) {
    if (!tab.panes || tab.panes->new_files.empty()) continue;
    std::erase_if(tab.panes->new_files, [&app](const auto& made) {
      // While the item is still in the queue its upload may yet have to read the file, so the file
      // stays. Once the item is gone the record is dropped, whether or not unlink succeeds.
      if (queue::queue_find_item(app.workspace.queue, made.first) != nullptr) return false;
      ::unlink(made.second.c_str());
      return true;
    });
  }
}

// Returning true means the command belonged here, not that something happened: without a folder or
// a selection most cases do nothing and still return true. With no tabs it returns false before
// active() is asked for one.
bool remote_pane_handle_command(const PaneParts& app, const AppCommand& command) {
  if (app.workspace.tabs.empty()) return false;
  ConnectionTab& tab = app.active();
  switch (command.kind) {
    case K::RemoteRefresh:
      gui_reload_remote_folder(app.services, app.workspace, app.workspace.active_tab);
      return true;
    case K::RemoteGoUp:
      // Works on a copy of the path, so the argument stays intact if the tab's own path is
      // replaced during the call.
      if (const auto current = app.active().remote_path) {
        gui_change_remote_dir(app.services, app.workspace, *current, "..");
      }
      return true;
    case K::RemoteChangeDir:
      gui_change_remote_dir(app.services, app.workspace, command.server_path());
      return true;
    case K::RemoteDownload:
      // The flag is inverted: set, it queues the files without starting the queue.
      remote_download_selection(app, !command.flag(), LinkChoice::Ask);
      return true;
    // Exactly one selected folder is entered. A single file, or several entries of whatever kind,
    // goes on as RemoteViewEdit, which skips folders, so two selected folders open nothing.
    case K::RemoteEnter: {
      const auto entries = remote_selected_entries(tab);
      if (tab.remote_listing && entries.size() == 1 && entries.front().is_dir) {
        remote_enter_folder(app, entries.front().name, entries.front().is_link);
        return true;
      }
      return remote_pane_handle_command(app, AppCommand::plain(K::RemoteViewEdit));
    }
    case K::RemoteViewEdit: {
      if (!tab.remote_path) return true;
      std::vector<RemoteFileToEdit> files;
      for (const engine::DirEntry& entry : remote_selected_entries(tab)) {
        if (!entry.is_dir) files.push_back({entry.name, entry.size});
      }
      gui_confirm_open_many(app.workspace, *app.services.options, app.dialogs, *tab.remote_path,
                            std::move(files));
      return true;
    }
    case K::RemoteMkdir:
    case K::RemoteMkdirEnter:
      if (tab.remote_path) {
        gui_ask_new_remote_folder(app, *tab.remote_path, command.kind == K::RemoteMkdirEnter);
      }
      return true;
    case K::RemoteNewFile:
      if (tab.remote_path) new_file(app, *tab.remote_path);
      return true;
    case K::RemoteRename:
      // Only starts the edit in the table, and only for a single name; the command to the server
      // comes from remote_rename_confirmed.
      if (tab.remote_selection.size() == 1) {
        file_list_start_rename(tab_panes(*app.services.options, tab).remote.view,
                               *tab.remote_selection.begin());
      }
      return true;
    case K::RemoteDelete: {
      if (!tab.remote_path) return true;
      const auto entries = remote_selected_entries(tab);
      if (entries.empty()) return true;
      // Without links the kinds are clear and only the usual confirmation follows. With a link
      // among the entries two questions come in turn: first how to treat links, then the
      // confirmation, because the reply also passes false for confirmed.
      if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.is_link; })) {
        gui_delete_remote_entries(app, *tab.remote_path, remote_selection_names(entries, false),
                                  false);
        return true;
      }
      gui_ask_about_tab(
          app.workspace, app.dialogs, "Delete links?",
          "Your selection includes a symbolic link.\nIf a link points to a folder, delete "
          "just the link (Yes) or the folder's contents too (No)?",
          MessageBoxButtons::YesNoCancel,
          pane_reply_for_active_tab(
              app.workspace,
              [folder = *tab.remote_path, entries](const PaneParts& state, MessageBoxReply reply) {
                // Cancel ends the deletion here. Yes keeps links as plain names; No turns links to
                // folders into folders, so the next question counts them as such: one file and one
                // linked folder read as "2 files" after Yes, but as "1 file and 1 folder and its
                // contents" after No.
                if (reply != MessageBoxReply::Yes && reply != MessageBoxReply::No) return;
                gui_delete_remote_entries(
                    state, folder, remote_selection_names(entries, reply == MessageBoxReply::No),
                    false);
              }));
      return true;
    }
    case K::RemoteChmod:
      gui_open_access_rights(app);
      return true;
    case K::RemoteCopyUrl:
      // Checked before the question so that the user is not warned about a copy that would yield
      // nothing. copy_urls checks again, as the tab may have changed by the time of the answer.
      if (!tab.site || !tab.remote_path || tab.remote_selection.empty()) return true;
      if (!command.flag()) {
        copy_urls(app, false);
        return true;
      }
      // The password would lie on the desktop's clipboard in clear: only when the user says so.
      gui_ask_about_tab(
          app.workspace, app.dialogs, "Copy link with password",
          "The copied links will contain your password in plain text, readable by every "
          "program that reads the clipboard.\nCopy them anyway?",
          MessageBoxButtons::YesNo,
          pane_reply_for_active_tab(app.workspace,
                                    [](const PaneParts& state, MessageBoxReply reply) {
                                      if (reply == MessageBoxReply::Yes) copy_urls(state, true);
                                    }));
      return true;
    default:
      return false;
  }
}

}  // namespace quillon::gui
