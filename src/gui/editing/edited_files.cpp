/*
 * Keeps server files in step with their local working copies while other programs edit them. An
 * open request adds an edit entry and queues its download, and the entry's id travels with the
 * queue item so the finish handlers can find the entry again. The entry's state steers everything:
 * only entries in the editing state are polled for saves, and a send back moves the entry out of
 * that state until its upload ends. Changed ids wait in workspace.edits_changed, which
 * edit_watch_tick fills and the send-back window empties. The flag send_back_window_open keeps
 * that window single.
 */
#include "gui/editing/edited_files.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/local_path.hpp"
#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/editing/edited_files_window.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/edit.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;
// Shared title of the failure message boxes raised here.
constexpr std::string_view kEditingFailed = "Editing failed";
// The question in gui_confirm_open_many spells this number out in its text, so the two have to
// change together.
constexpr std::size_t kOpenWithoutAsking = 10;

// The pair edit_watch_tick compares to notice a save; the contents of the file are not read.
struct FileState {
  std::uint64_t size = 0;
  core::FileTime modified;
};

// Gives nullopt whenever stat fails, for instance while the file does not exist. Callers treat
// that as "not known now" and not as a change.
std::optional<FileState> file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are added so that two saves within one second can still differ: 100 s
  // and 500000000 ns become 100.5 s.
  return FileState{static_cast<std::uint64_t>(st.st_size),
                   core::FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

// The pointer leads into the entries container itself, so it must not be kept across anything that
// adds or removes entries. An unknown id gives null, which happens when an entry ended while its
// id was still waiting somewhere.
queue::EditEntry* find_entry(Workspace& workspace, std::uint64_t id) {
  auto& entries = workspace.edits.entries;
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const queue::EditEntry& e) { return e.id == id; });
  return it == entries.end() ? nullptr : &*it;
}

// An entry without a program of its own passes an empty string, which is how the system default is
// requested. A failed launch is only reported; the entry stays tracked, so the user can reopen it.
void open_or_say(Workspace& workspace, DialogStack& dialogs, const queue::EditEntry& entry) {
  if (auto opened = queue::open_with_program(gui_launcher(workspace), entry.program.value_or(""),
                                             entry.local_path);
      !opened) {
    gui_message_box(dialogs, kEditingFailed, std::move(opened.error()));
  }
}

// Runs once per frame and returns None until a button is pressed. The check boxes write straight
// into the model, so their ticks outlast the current file and apply to the next one shown too.
SendBackChoice send_back_draw(Ui& ui, SendBackModel& model, bool others_pending) {
  const ThemePalette& p = ui.palette();
  constexpr float kWidth = 420;
  // An invisible item that keeps the window at least as wide as the wrapped texts below, however
  // short the file name is.
  ImGui::Dummy(ImVec2(Ui::pt(kWidth), 0));
  gui_sized_text(ui, model.name, 14, p.text, TextStyle::Strong13, kWidth);
  gui_sized_text(ui,
                 fmt::format("You saved changes to {}. Send them back to the server?", model.path),
                 13, p.text_muted, TextStyle::Body, kWidth);
  ui.space(6);
  gui_check_box(ui, "Then stop tracking it and delete the working copy", model.stop_tracking);
  if (others_pending) gui_check_box(ui, "Same for the other changed files", model.same_for_others);
  constexpr std::array<std::string_view, 2> kButtons = {"Send back", "Not now"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  if (!pressed) return SendBackChoice::None;
  // The index follows the order of kButtons, so reordering the labels would swap the meanings.
  return *pressed == 0 ? SendBackChoice::SendBack : SendBackChoice::NotNow;
}

}  // namespace

// Each check that can refuse the request comes before the folder is created, the entry is added or
// the download is queued, so a refusal leaves no half-made entry behind. Success means only that
// the download is queued; the program starts later, in edit_download_finished.
std::expected<void, std::string> gui_open_remote_for_edit(
    Workspace& workspace, const core::Options& options, const core::ServerPath& folder,
    std::string_view name, std::optional<std::uint64_t> size, std::optional<std::string> program) {
  // The empty test must come first, because the active tab can only be asked for when there is
  // one.
  if (workspace.tabs.empty() || !gui_active_tab(workspace).site) {
    return std::unexpected(std::string("Not connected."));
  }
  const ConnectionTab& tab = gui_active_tab(workspace);
  queue::EditRemote origin{tab.site_path, tab.site->server, folder, std::string(name)};
  const core::Credentials credentials = tab.site->credentials;
  queue::EditedFiles& edits = workspace.edits;
  // The same remote file means the same site, server, folder and name. A second entry would give
  // two working copies that overwrite each other on the server.
  for (const queue::EditEntry& entry : edits.entries) {
    if (entry.remote && entry.remote->site_key == origin.site_key &&
        entry.remote->server == origin.server && entry.remote->remote_path == folder &&
        entry.remote->remote_name == name) {
      return std::unexpected(std::string("This file is already open for editing"));
    }
  }
  // The server's name is only ever used as one file name inside the working folder.
  auto local = core::local_child_path(edits.temp_dir, name);
  if (!local) {
    return std::unexpected(fmt::format("The file name \"{}\" can't be used on this computer.",
                                       core::utf8_repair(name)));
  }
  // Working copies share one folder and are named after the remote file alone. If notes.txt from
  // one server is being edited, notes.txt from another folder or server would land on the same
  // path, so it is turned away here.
  if (queue::edit_path_matches(edits.entries, local->string())) {
    return std::unexpected(
        std::string("A file with that name is still being edited. Please close it and try "
                    "again."));
  }
  // No value lets the options decide, while an empty string is already a decision for the system
  // default. That difference lets the "Open with" answer come back through here without being
  // asked about again.
  if (!program) {
    auto chosen = queue::choose_open_program(options, local->string());
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    program = chosen->value_or(std::string());
  }
  // The refusal check concerns only the system default; a program named by the user or by a rule
  // skips it.
  if (queue::is_blank_program(*program)) {
    if (auto refused = queue::default_program_refusal(local->string())) {
      return std::unexpected(std::move(*refused));
    }
  }
  auto dir = queue::edit_temp_dir_ensure(edits);
  if (!dir) return std::unexpected("Could not create the temporary folder: " + dir.error());
  local = *dir / local->filename();  // the folder is a new one when the old name was taken

  queue::EditEntry entry;
  entry.local_path = local->string();
  // A blank program is stored as no value, which open_or_say later turns back into the system
  // default.
  if (!queue::is_blank_program(*program)) entry.program = *program;
  entry.remote = origin;
  entry.id = edits.next_id++;
  entry.state = queue::kEditStateDownloading;
  // The id is copied out first because the entry is moved away on the next line.
  const std::uint64_t id = entry.id;
  edits.entries.push_back(std::move(entry));

  queue::QueueItem item;
  item.download = true;
  item.local_path = local->string();
  item.remote_path = folder;
  item.remote_name = std::string(name);
  item.size = size;
  // Links the transfer to its entry; edit_download_finished looks the entry up by this id.
  item.edit_id = id;
  // The working folder is this run's own and private, and no entry holds this path: whatever
  // stands there is left over from a transfer of ours that was cancelled as it wrote it, never
  // the user's file to ask about.
  item.file_exists_action = static_cast<std::uint32_t>(engine::FileExistsAction::Overwrite);
  queue::queue_add_item(workspace.queue, origin.site_key, origin.server, credentials,
                        std::move(item));
  queue::queue_set_processing(workspace.queue, true);
  return {};
}

void gui_edit_remote_files(Workspace& workspace, const core::Options& options, DialogStack& dialogs,
                           const core::ServerPath& folder,
                           const std::vector<RemoteFileToEdit>& files) {
  // Compared with the returned error text character by character. If the wording differs by even
  // one letter, such files get a message box in place of the picker.
  static constexpr std::string_view kNoProgram = "No program is set up to open files of this type.";
  // Collected over the whole loop so that five files without a program lead to one picker and not
  // five.
  std::vector<RemoteFileToEdit> aside;
  for (const auto& file : files) {
    auto opened =
        gui_open_remote_for_edit(workspace, options, folder, file.name, file.size, std::nullopt);
    if (opened) continue;
    if (opened.error() == kNoProgram) {
      aside.push_back(file);
    } else {
      gui_message_box(dialogs, kEditingFailed, std::move(opened.error()));
    }
  }
  if (aside.empty()) return;
  std::vector<std::string> names;
  for (const auto& file : aside) names.push_back(file.name);
  gui_open_open_with(dialogs, options, std::move(names),
                     with_parts<Workspace, AppServices, DialogStack>(
                         [folder, aside](Workspace& later, AppServices& services,
                                         DialogStack& stack, std::string program) {
                           // Runs in a later frame, once the picker is answered. That is why
                           // folder and files are captured by value, and the workspace and options
                           // are taken from the callback's arguments. The chosen program is passed
                           // on even when empty, so the options are not consulted a second time.
                           for (const auto& file : aside) {
                             auto opened = gui_open_remote_for_edit(
                                 later, *services.options, folder, file.name, file.size, program);
                             if (!opened)
                               gui_message_box(stack, kEditingFailed, std::move(opened.error()));
                           }
                         }));
}

void gui_confirm_open_many(Workspace& workspace, const core::Options& options, DialogStack& dialogs,
                           const core::ServerPath& folder, std::vector<RemoteFileToEdit> files) {
  if (files.empty()) return;
  // Exactly 10 files open at once; 11 bring up the question.
  if (files.size() <= kOpenWithoutAsking) {
    gui_edit_remote_files(workspace, options, dialogs, folder, files);
    return;
  }
  gui_ask(
      dialogs, "Open many files?", "You've selected more than 10 files to edit. Open them all?",
      MessageBoxButtons::YesNo,
      gui_reply_for_active_tab<Workspace, AppServices, DialogStack>(
          workspace, [folder, files = std::move(files)](Workspace& tabs, AppServices& services,
                                                        DialogStack& stack, MessageBoxReply reply) {
            // Any other reply opens none of the files, not just the first ten.
            if (reply != MessageBoxReply::Yes) return;
            gui_edit_remote_files(tabs, *services.options, stack, folder, files);
          }));
}

// Queues an upload and returns at once; the result arrives in edit_upload_finished. An id with no
// entry is ignored silently, as the entry may have ended while its id waited in the changed list.
void gui_upload_edited_file(Workspace& workspace, DialogStack& dialogs, std::uint64_t id,
                            bool stop_tracking_after) {
  queue::EditEntry* entry = find_entry(workspace, id);
  if (entry == nullptr) return;
  if (!entry->remote) {
    gui_message_box(dialogs, kEditingFailed, "This is a local file, so there's nothing to upload.");
    return;
  }
  // The state carries the wish to stop tracking until the upload ends. It also takes the entry out
  // of the watching done by edit_watch_tick, so saves made during the upload are noticed
  // afterwards.
  entry->state = stop_tracking_after ? queue::kEditStateSendingLast : queue::kEditStateSending;
  const queue::EditRemote& origin = *entry->remote;
  const queue::QueueServerKey key{origin.site_key, origin.server};
  std::optional<core::Credentials> credentials;
  // An open tab for the same site and server supplies the credentials first. The ones the queue
  // holds for that server are the fallback, which matters when the tab was closed while the file
  // was still being edited.
  for (const ConnectionTab& tab : workspace.tabs) {
    if (tab.site && queue::QueueServerKey{tab.site_path, tab.site->server} == key) {
      credentials = tab.site->credentials;
      break;
    }
  }
  if (!credentials) credentials = queue::queue_group_credentials(workspace.queue, key);
  queue::QueueItem item;
  item.download = false;
  item.local_path = entry->local_path;
  item.remote_path = origin.remote_path;
  item.remote_name = origin.remote_name;
  // Sending back is the user's own request to replace the server's copy: no file-exists question.
  item.file_exists_action = static_cast<std::uint32_t>(engine::FileExistsAction::Overwrite);
  // The size is read afresh because the file may have grown since the last tick. If it can't be
  // read, the item goes out without one.
  if (const auto now = file_state(entry->local_path)) item.size = now->size;
  item.edit_id = id;
  queue::queue_add_item(workspace.queue, key.site_key, key.server, *credentials, std::move(item));
  queue::queue_set_processing(workspace.queue, true);
}

void gui_stop_tracking_edited_file(Workspace& workspace, DialogStack& dialogs, std::uint64_t id) {
  if (auto removed = queue::edit_entry_remove(workspace.edits, id); !removed) {
    gui_message_box(dialogs, kEditingFailed, std::move(removed.error()));
  }
}

void gui_reopen_edited_file(Workspace& workspace, DialogStack& dialogs, std::uint64_t id) {
  if (const queue::EditEntry* entry = find_entry(workspace, id)) {
    open_or_say(workspace, dialogs, *entry);
  }
}

// Meant to be called often, such as once per frame; the time check keeps the file system calls
// down to one round a second.
void edit_watch_tick(Workspace& workspace, const core::Options& options, DialogStack& dialogs) {
  const auto now = std::chrono::system_clock::now();
  if (now - workspace.edit_check_time < std::chrono::seconds(1)) return;
  workspace.edit_check_time = now;
  if (core::options_get_int(options, OptionId::EditTrackLocal) == 0) return;
  bool changed = false;
  for (queue::EditEntry& entry : workspace.edits.entries) {
    // Copies still downloading would look changed with every block written, and copies being sent
    // are already on their way.
    if (entry.state != queue::kEditStateEditing) continue;
    const auto current = file_state(entry.local_path);
    // Some programs save by deleting and recreating the file. A missing file keeps its old record,
    // so the new one is compared on a later tick.
    if (!current) continue;
    // Either value differing counts as a save: 120 bytes rewritten as 120 other bytes still has a
    // newer time. An entry with no recorded size or time counts as changed too.
    if (entry.size && entry.modified && *entry.size == current->size &&
        *entry.modified == current->modified) {
      continue;
    }
    // Recording the new state at once means one save is offered once, even if the user answers
    // "Not now".
    entry.size = current->size;
    entry.modified = current->modified;
    workspace.edits_changed.push_back(entry.id);
    changed = true;
  }
  // A window that is already open finds the new ids in edits_changed by itself, so only the first
  // change pushes one.
  if (changed && !workspace.send_back_window_open) {
    workspace.send_back_window_open = true;
    gui_push_dialog(dialogs, std::make_unique<SendBackWindow>());
  }
}

void edit_download_finished(Workspace& workspace, DialogStack& dialogs, std::uint64_t id,
                            bool succeeded) {
  queue::EditEntry* entry = find_entry(workspace, id);
  if (entry == nullptr) {
    gui_message_box(dialogs, kEditingFailed, "Unknown edit entry");
    return;
  }
  if (!succeeded) {
    // A failed download leaves nothing worth editing. The entry pointer must not be used after
    // this call, hence the return.
    gui_stop_tracking_edited_file(workspace, dialogs, id);
    return;
  }
  // The size and time after the download become the baseline. Without them the first tick would
  // take the freshly downloaded file for a user's save. They are read before the program starts,
  // so anything it writes counts as a change.
  if (const auto now = file_state(entry->local_path)) {
    entry->size = now->size;
    entry->modified = now->modified;
  }
  entry->state = queue::kEditStateEditing;
  open_or_say(workspace, dialogs, *entry);
}

void edit_upload_finished(Workspace& workspace, DialogStack& dialogs, std::uint64_t id,
                          bool succeeded) {
  queue::EditEntry* entry = find_entry(workspace, id);
  if (entry == nullptr) {
    gui_message_box(dialogs, kEditingFailed, "Unknown edit entry");
    return;
  }
  // The working copy is given up only after a successful last send. A failed one falls through to
  // the editing state, so the user's changes are kept and can be sent again.
  if (succeeded && entry->state == queue::kEditStateSendingLast) {
    gui_stop_tracking_edited_file(workspace, dialogs, id);
    return;
  }
  // Saves made during the upload differ from the recorded size or time, so the next tick offers
  // them.
  entry->state = queue::kEditStateEditing;
}

bool edit_has_pending_transfers(const Workspace& workspace) {
  const auto& entries = workspace.edits.entries;
  return std::any_of(entries.begin(), entries.end(), [](const queue::EditEntry& entry) {
    // Entries for local files have no transfer, so they don't count whatever their state is.
    return entry.remote && entry.state != queue::kEditStateEditing;
  });
}

// Ids can be out of date by the time they are reached: the entry may have ended or be on its way
// already. Those are dropped. With 4, 7, 9 waiting and 4 already being sent, 7 becomes current and
// 9 stays in the list.
bool send_back_next(Workspace& workspace, SendBackModel& model) {
  auto& changed = workspace.edits_changed;
  while (!changed.empty()) {
    const std::uint64_t id = changed.front();
    changed.pop_front();
    const queue::EditEntry* entry = find_entry(workspace, id);
    if (entry == nullptr || entry->state != queue::kEditStateEditing) continue;
    model.current = id;
    model.path = entry->local_path;
    model.name = std::filesystem::path(entry->local_path).filename().string();
    return true;
  }
  return false;
}

void send_back_apply(Workspace& workspace, DialogStack& dialogs, SendBackModel& model,
                     SendBackChoice choice) {
  if (choice == SendBackChoice::None || !model.current) return;
  std::vector<std::uint64_t> ids{*model.current};
  // The waiting ids are taken over and the list emptied, so the window finds nothing left on its
  // next draw and closes.
  if (model.same_for_others) {
    auto& changed = workspace.edits_changed;
    ids.insert(ids.end(), changed.begin(), changed.end());
    changed.clear();
  }
  for (const std::uint64_t id : ids) {
    if (choice == SendBackChoice::SendBack) {
      gui_upload_edited_file(workspace, dialogs, id, model.stop_tracking);
    } else if (model.stop_tracking && find_entry(workspace, id) != nullptr) {
      gui_stop_tracking_edited_file(workspace, dialogs, id);
    }
  }
  // Tells the next draw to fetch another file.
  model.current.reset();
}

// Returning true closes the window. The flag is cleared on that path and in dismiss; if it stayed
// set, edit_watch_tick would never open the window again.
bool SendBackWindow::draw(Ui& ui, Workspace& workspace, DialogStack& dialogs) {
  if (!model_.current && !send_back_next(workspace, model_)) {
    workspace.send_back_window_open = false;
    return true;
  }
  // The current id has already left the list, so a list that isn't empty means other files are
  // waiting.
  const SendBackChoice choice = send_back_draw(ui, model_, !workspace.edits_changed.empty());
  send_back_apply(workspace, dialogs, model_, choice);
  return false;
}

void SendBackWindow::dismiss(Workspace& workspace, DialogStack&) {
  // The dropped changes are already recorded in their entries, so these files come up again only
  // after another save.
  workspace.edits_changed.clear();
  workspace.send_back_window_open = false;
}

}  // namespace quillon::gui
