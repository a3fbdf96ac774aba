#include "gui/transfers/folder_jobs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "gui/dialogs/message_box.hpp"
#include "gui/filters/upload_filter.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/session_registry.hpp"
#include "gui/state/workspace.hpp"
#include "queue/completion.hpp"
#include "storage/paths.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

constexpr std::string_view kUnreachable =
    "Could not reach the server, so the folder was not added to the transfers.";

std::optional<std::size_t> job_index_by_session(const Workspace& workspace, std::uint64_t id) {
  const auto& jobs = workspace.folder_jobs;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].handle.id() == id) return i;
  }
  return std::nullopt;
}

// What one frame takes from a walk, sorted: the files to queue, the folders to create, and
// whether the walk has finished.
struct ScanBatch {
  std::vector<queue::QueueItem> files;
  std::vector<core::ServerPath> empty_folders;
  std::vector<std::string> skipped;  // why something was left out
  bool done = false;
};

// `taken` is scratch space kept across walks.
ScanBatch take_scan_batch(FolderScan& walk, std::vector<FolderScanMessage>& taken) {
  taken.clear();
  walk.take(taken, kScanMessagesPerFrame);
  ScanBatch batch;
  for (FolderScanMessage& message : taken) {
    if (auto* file = std::get_if<ScanFile>(&message)) {
      batch.files.push_back(std::move(file->item));
    } else if (auto* empty = std::get_if<ScanEmptyFolder>(&message)) {
      batch.empty_folders.push_back(std::move(empty->folder));
    } else if (auto* skipped = std::get_if<ScanSkipped>(&message)) {
      batch.skipped.push_back(std::move(skipped->reason));
    } else {
      batch.done = true;
    }
  }
  return batch;
}

void send(FolderJob& job, engine::EngineCommand command) {
  (void)job.handle.send(std::move(command));
}

engine::ConnectCommand connect_command(const FolderJob& job) {
  return engine::ConnectCommand{job.key.server, job.credentials, true};
}

// The files a download walk has found go to the queue as it lists their folders, behind the
// folder item, which stays until the walk is over.
void hand_over_downloads(Workspace& workspace, std::size_t index, RecursiveOperation& op) {
  RecursiveFound found = recursive_op_take_found(op);
  if (found.items.empty()) return;
  folder_job_add_files(workspace, index, std::move(found.items));
  const FolderJob& job = workspace.folder_jobs[index];
  queue::queue_add_listings(workspace.queue, job.key.site_key, job.key.server,
                            std::move(found.listings));
}

// The download walk has nothing left to do: the last of its files are queued, and the folder
// item leaves the queue.
void finish_download(AppServices& services, Workspace& workspace, std::size_t index) {
  FolderJob& job = workspace.folder_jobs[index];
  RecursiveOperation op = std::move(*job.operation);
  job.operation.reset();
  for (const auto& line : recursive_op_walk_notes(op)) {
    gui_log(services, workspace, core::LogKind::Status, line);
  }
  hand_over_downloads(workspace, index, op);
  // A copy that lacks a folder the server would not list is not complete: the folder item
  // fails with the first such folder as its reason.
  bool failed = false;
  if (!op.unlisted.empty()) {
    for (const auto& folder : op.unlisted) {
      gui_log(services, workspace, core::LogKind::Error, recursive_op_unlisted_text(folder));
    }
    if (auto taken = queue::queue_take_item(workspace.queue, job.item_id)) {
      queue::queue_fail_folder(workspace.queue, taken->site_key, taken->server, job.credentials,
                               std::move(taken->item),
                               recursive_op_unlisted_text(op.unlisted.front()));
      failed = true;
    }
  }
  folder_job_finish(workspace, index, !failed);
}

void command_finished(AppServices& services, Workspace& workspace, std::size_t index,
                      const engine::CommandFinished& done) {
  FolderJob& job = workspace.folder_jobs[index];
  if (done.kind == engine::CommandKind::Connect) {
    if (done.result != engine::CommandResult::Ok && job.operation) {
      // Nothing of the folder was listed: it fails as a walk fails a folder it cannot list,
      // with the connect's reason, and stays under Failed to be tried again.
      while (!job.operation->outstanding.empty()) {
        (void)recursive_op_listing_failed(*job.operation,
                                          job.operation->outstanding.front().remote);
      }
      finish_download(services, workspace, index);
      return;
    }
    if (done.result != engine::CommandResult::Ok) {
      gui_log(services, workspace, core::LogKind::Error, std::string(kUnreachable));
      folder_job_finish(workspace, index, true);
      return;
    }
    job.connect_succeeded = true;
  }
  if (done.kind == engine::CommandKind::Mkdir) job.mkdir_outstanding = false;
  if (!job.operation) {
    folder_job_step(workspace, index);
    return;
  }
  if (job.operation->stopped || recursive_op_done(*job.operation)) {
    finish_download(services, workspace, index);
    return;
  }
  hand_over_downloads(workspace, index, *job.operation);
  // The walk itself bounds what it has asked for; a busy session queues the rest.
  for (auto& command : recursive_op_next_commands(*job.operation)) send(job, std::move(command));
}

}  // namespace

void folder_job_create(AppServices& services, SessionRegistry& sessions,
                       const UserDocuments& documents, Workspace& workspace,
                       const queue::QueueListFolder& notice) {
  auto& jobs = workspace.folder_jobs;
  if (std::any_of(jobs.begin(), jobs.end(),
                  [&](const FolderJob& job) { return job.item_id == notice.id; })) {
    return;  // already being expanded
  }
  FolderJob job;
  job.key = queue::QueueServerKey{notice.site_key, notice.server};
  job.credentials = queue::queue_group_credentials(workspace.queue, job.key);
  job.item_id = notice.id;
  job.priority = notice.item.priority;
  job.handle = gui_spawn_session(services, sessions, SessionOwner::FolderJob);
  if (notice.item.download) {
    job.operation = recursive_op_new(RecursiveKind::Download, notice.item.remote_path, nullptr,
                                     false, RecursiveDownload{false, notice.item.local_path});
    send(job, connect_command(job));
    job.connect_sent = true;
    for (auto& first : recursive_op_next_commands(*job.operation)) send(job, std::move(first));
  } else {
    job.walk = spawn_local_folder_scan(notice.item.local_path, notice.item.remote_path,
                                       gui_upload_scan_filter(workspace, documents.filters),
                                       services.wake);
    if (const auto& error = job.walk->start_error()) {
      gui_log(services, workspace, core::LogKind::Error,
              fmt::format("Could not read {}: {}", notice.item.local_path, *error));
      job.walk.reset();
      job.walk_finished = true;  // ends with its folder item at the next step
    }
  }
  jobs.push_back(std::move(job));
}

void folder_jobs_service(AppServices& services, Workspace& workspace) {
  auto& jobs = workspace.folder_jobs;
  std::vector<FolderScanMessage> taken;
  std::size_t i = 0;
  while (i < jobs.size()) {
    if (queue::queue_find_item(workspace.queue, jobs[i].item_id) == nullptr) {
      folder_job_finish(workspace, i, false);  // the folder item is gone: so is the job
      continue;
    }
    FolderJob& job = jobs[i];
    if (!job.walk && !job.walk_finished) {
      ++i;  // a download job moves on its session's events
      continue;
    }
    if (job.walk) {
      ScanBatch batch = take_scan_batch(*job.walk, taken);
      for (auto& reason : batch.skipped)
        gui_log(services, workspace, core::LogKind::Error, std::move(reason));
      for (auto& folder : batch.empty_folders) job.folders_to_create.push_back(std::move(folder));
      if (batch.done) {
        job.walk_finished = true;
        job.walk.reset();
      }
      folder_job_add_files(workspace, i, std::move(batch.files));
    }
    const std::size_t before = jobs.size();
    folder_job_step(workspace, i);
    if (jobs.size() == before) ++i;
  }
}

bool folder_job_route_event(AppServices& services, Workspace& workspace, std::uint64_t session_id,
                            engine::EngineEvent& event) {
  const auto index = job_index_by_session(workspace, session_id);
  if (!index) return false;
  FolderJob& job = workspace.folder_jobs[*index];
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, engine::LogMessage>) {
          if (job.operation) recursive_op_note_log(*job.operation, value);
          gui_log_session_line(services, workspace, std::move(value));
        } else if constexpr (std::is_same_v<T, engine::CommandFinished>) {
          command_finished(services, workspace, *index, value);
        } else if constexpr (std::is_same_v<T, engine::Listing>) {
          if (job.operation) {
            (void)recursive_op_take_listing(*job.operation, value.listing, value.requested);
          }
        } else if constexpr (std::is_same_v<T, engine::ListingFailed>) {
          if (job.operation) (void)recursive_op_listing_failed(*job.operation, value.path);
        }
      },
      event);
  return true;
}

void folder_job_add_files(Workspace& workspace, std::size_t index,
                          std::vector<queue::QueueItem> items) {
  if (items.empty()) return;
  const FolderJob& job = workspace.folder_jobs[index];
  for (auto& item : items) item.priority = job.priority;
  queue::queue_add_items(workspace.queue, job.key.site_key, job.key.server, job.credentials,
                         std::move(items));
}

void folder_job_step(Workspace& workspace, std::size_t index) {
  FolderJob& job = workspace.folder_jobs[index];
  if (!job.walk_finished || job.mkdir_outstanding) return;
  if (job.folders_to_create.empty()) {
    folder_job_finish(workspace, index, true);  // after the last "mkdir" has finished
    return;
  }
  if (job.handle.is_busy()) return;
  // Once the connect succeeded the folders go out even if the link dropped since: the session
  // reconnects for them or fails each, so the job always comes to an end.
  if (job.handle.is_connected() || job.connect_succeeded) {
    core::ServerPath folder = std::move(job.folders_to_create.front());
    job.folders_to_create.pop_front();
    job.mkdir_outstanding = true;
    send(job, engine::MkdirCommand{std::move(folder)});
    return;
  }
  if (!job.connect_sent) {
    job.connect_sent = true;
    send(job, connect_command(job));
  }
}

void folder_job_finish(Workspace& workspace, std::size_t index, bool remove_folder_item) {
  auto& jobs = workspace.folder_jobs;
  FolderJob job = std::move(jobs[index]);
  jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(index));
  if (remove_folder_item) {
    const std::uint64_t ids[] = {job.item_id};
    queue::queue_remove_items(workspace.queue, ids);
  }
  job.handle.cancel();
  send(job, engine::DisconnectCommand{});
  // `job` goes here: its walk is stopped and joined, its session's channel closes.
}

void tab_upload_walks_drain(AppServices& services, Workspace& workspace) {
  std::vector<FolderScanMessage> taken;
  for (ConnectionTab& tab : workspace.tabs) {
    if (!tab.upload_walk) continue;
    ScanBatch batch = take_scan_batch(*tab.upload_walk, taken);
    for (auto& reason : batch.skipped)
      gui_log(services, workspace, core::LogKind::Error, std::move(reason));
    if (!batch.files.empty() && tab.site) {
      std::vector<queue::QueueFolderListing> absent;
      if (tab.upload_walk_absent_folder) {
        // The files' folders are as that listing showed them: absent, so empty. A session
        // believes it once it finds the walk's server folder absent still: the listing may be
        // older than the folder.
        const auto now = queue::queue_now(workspace.queue);
        for (auto& file : batch.files) file.listed_since = now;
        for (const auto& file : batch.files) {
          if (!absent.empty() && absent.back().listing.path == file.remote_path) continue;
          queue::QueueFolderListing none;
          none.listing.path = file.remote_path;
          none.listing.hidden_included = true;  // nothing at all is in it
          none.listed_at = now;
          none.absent_from = tab.upload_walk_absent_folder;
          absent.push_back(std::move(none));
        }
      }
      queue::queue_add_items(workspace.queue, tab.site_path, tab.site->server,
                             tab.site->credentials, std::move(batch.files));
      queue::queue_add_listings(workspace.queue, tab.site_path, tab.site->server,
                                std::move(absent));
      if (tab.upload_walk_mode == 1) queue::queue_set_processing(workspace.queue, true);
    }
    if (tab.state == TabConnectionState::Connected) {
      for (auto& folder : batch.empty_folders) {
        (void)tab.handle.send(engine::MkdirCommand{std::move(folder)});
      }
    }
    if (batch.done) tab.upload_walk.reset();
  }
}

void play_completion_sound_or_log(AppServices& services, Workspace& workspace) {
  auto path = queue::completion_sound_path(storage::resolve_cache_dir());
  if (!path) {
    gui_log(services, workspace, core::LogKind::Error, std::move(path.error()));
    return;
  }
  if (auto played = queue::play_completion_sound(gui_launcher(workspace), *path); !played) {
    gui_log(services, workspace, core::LogKind::Error, std::move(played.error()));
  }
}

}  // namespace quillon::gui
