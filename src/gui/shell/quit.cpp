#include "gui/shell/quit.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "gui/diag_log.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "queue/persist.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

bool transfers_running(const Workspace& workspace) {
  for (const queue::QueueServerGroup& group : queue::queue_groups(workspace.queue)) {
    for (const queue::QueueItem& item : group.items) {
      if (!item.folder && item.state == queue::QueueItemState::Transferring) return true;
    }
  }
  return false;
}

bool edited_files_pending(const Workspace& workspace) {
  for (const queue::EditEntry& entry : workspace.edits.entries) {
    // Its download or its send-back is still under way.
    if (entry.remote && entry.state != queue::kEditStateEditing) {
      return true;
    }
  }
  return false;
}

bool queue_groups_equal(const std::vector<storage::SavedQueueGroup>& a,
                        const std::vector<storage::SavedQueueGroup>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].site == b[i].site) || a[i].entries != b[i].entries) return false;
  }
  return true;
}

// Whether a file that could not be loaded at start-up still holds nothing new: then it is left
// on disk as it is, so that the user can repair it.
bool keep_unloaded(const AppServices& services, const UserDocuments& documents,
                   const Workspace& workspace, SettingsFile file) {
  if (!documents.load_failed.contains(file)) return false;
  switch (file) {
    case SettingsFile::Settings:
      return !core::options_is_dirty(*services.options);
    case SettingsFile::Sites:
      return documents.sites.own_sites.empty();
    case SettingsFile::Bookmarks:
      return documents.bookmarks.empty();
    case SettingsFile::Filters:
      return documents.filters == storage::filter_builtin_sets();
    case SettingsFile::RecentServers:
      return documents.recent_servers.empty();
    case SettingsFile::Queue:
      return queue_groups_equal(queue::queue_saved_groups(workspace.queue),
                                documents.restored_queue);
    case SettingsFile::TrustStore:
    case SettingsFile::Layout:
      return false;
  }
  return false;
}

template <class Save>
void save_step(std::vector<SaveStep>& steps, const AppServices& services,
               const UserDocuments& documents, const Workspace& workspace, std::string_view file,
               std::optional<SettingsFile> kind, Save&& save) {
  SaveStep step;
  step.file = file;
  if (kind && keep_unloaded(services, documents, workspace, *kind)) {
    step.outcome = SaveStep::Outcome::Kept;
  } else if (std::expected<void, std::string> saved = save(); !saved) {
    step.outcome = SaveStep::Outcome::Failed;
    step.error = std::move(saved.error());
    diag_log()->warn("Could not save {}: {}", file, step.error);
  }
  steps.push_back(std::move(step));
}

// The window is closing: edited copies of remote files are forgotten and their private folder
// goes with everything in it (only a folder that carries the edit prefix). Local files stay.
void forget_remote_edits(queue::EditedFiles& edits) {
  std::erase_if(edits.entries, [](const queue::EditEntry& entry) { return entry.remote; });
  const std::filesystem::path& dir = edits.temp_dir;
  if (dir.empty() || !dir.filename().string().starts_with(queue::kEditTempPrefix)) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

std::optional<std::string> gui_quit_question(const AppServices& services,
                                             const Workspace& workspace) {
  bool busy = transfers_running(workspace);
  for (const ConnectionTab& tab : workspace.tabs) busy = busy || tab.busy_or_connecting();
  const bool edits = edited_files_pending(workspace);
  const bool confirm = core::options_get_int(*services.options, core::OptionId::ConfirmExit) != 0;
  if (!edits && !busy && !confirm) return std::nullopt;
  std::string text = "Quit Quillon?";
  if (busy) text = "Transfers are still running.\n" + text;
  if (edits) text = "Some files are still open for editing or waiting to be uploaded.\n" + text;
  return text;
}

void gui_request_exit(const AppServices& services, const Workspace& workspace, DialogStack& dialogs,
                      WindowRequests& requests) {
  auto question = gui_quit_question(services, workspace);
  if (!question) {
    requests.quit_confirmed = true;
    return;
  }
  gui_ask(dialogs, kQuitTitle, std::move(*question), MessageBoxButtons::YesNo,
          with_parts<WindowRequests>([](WindowRequests& host, MessageBoxReply reply) {
            if (reply == MessageBoxReply::Yes) host.quit_confirmed = true;
          }));
}

std::vector<SaveStep> gui_save_state(AppServices& services, UserDocuments& documents,
                                     Workspace& workspace) {
  std::vector<SaveStep> steps;
  layout_to_store(documents.layout, documents.layout_store);
  const auto save_layout = [&] {
    return storage::layout_save(documents.layout_store, *services.options);
  };
  save_step(steps, services, documents, workspace, "layout.xml", std::nullopt, save_layout);
  save_step(steps, services, documents, workspace, "queue.xml", SettingsFile::Queue,
            [&] { return queue::queue_save_file(workspace.queue, *services.login); });
  save_step(steps, services, documents, workspace, "settings.xml", SettingsFile::Settings,
            [&] { return storage::settings_save(*services.options, services.login.get()); });
  save_step(steps, services, documents, workspace, "sites.xml", SettingsFile::Sites, [&] {
    return storage::sites_save(documents.sites, *services.login, *services.options);
  });
  save_step(steps, services, documents, workspace, "bookmarks.xml", SettingsFile::Bookmarks,
            [&] { return storage::bookmarks_save(documents.bookmarks, *services.options); });
  save_step(steps, services, documents, workspace, "filters.xml", SettingsFile::Filters,
            [&] { return storage::filters_save(documents.filters, *services.options); });
  save_step(steps, services, documents, workspace, "recentservers.xml", SettingsFile::RecentServers,
            [&] {
              return storage::recent_servers_save(documents.recent_servers, *services.login,
                                                  *services.options);
            });
  save_step(steps, services, documents, workspace, "layout.xml", std::nullopt, save_layout);
  forget_remote_edits(workspace.edits);
  return steps;
}

bool gui_save_queue_when_changed(const AppServices& services, const UserDocuments& documents,
                                 const Workspace& workspace, QueueFileMark& mark,
                                 std::chrono::steady_clock::time_point now) {
  const queue::QueueManager& queue = workspace.queue;
  const std::pair<std::uint64_t, std::size_t> members{queue.next_id, queue.index.items.size()};
  if (!mark.members) {
    mark.members = members;
    mark.written = now;
    return false;
  }
  if (auto ended = queue::queue_background_save_outcome(); ended && !*ended) {
    diag_log()->warn("Could not save queue.xml: {}", ended->error());
  }
  const bool busy = queue.processing && (queue.index.waiting > 0 || queue.index.transferring > 0);
  const auto gap = busy ? std::chrono::seconds(kQueueRewriteGapWhileBusy) : std::chrono::seconds(1);
  if (*mark.members == members || now - mark.written < gap) return false;
  if (keep_unloaded(services, documents, workspace, SettingsFile::Queue)) return false;
  // Written off the window's thread; while the previous write still runs, the next frame
  // tries again.
  if (!queue::queue_save_file_in_background(queue, *services.login)) return false;
  mark.members = members;
  mark.written = now;
  return true;
}

bool gui_app_on_exit(AppServices& services, UserDocuments& documents, Workspace& workspace,
                     const WindowRequests& requests) {
  if (requests.quit_confirmed) return false;
  gui_save_state(services, documents, workspace);
  return true;
}

}  // namespace quillon::gui
