#include "gui/shell/quit.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "gui/diag_log.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/state/app_state.hpp"
#include "queue/persist.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

bool transfers_running(const AppState& state) {
  for (const queue::QueueServerGroup& group : queue::queue_groups(state.workspace.queue)) {
    for (const queue::QueueItem& item : group.items) {
      if (!item.folder && item.state == queue::QueueItemState::Transferring) return true;
    }
  }
  return false;
}

bool edited_files_pending(const AppState& state) {
  for (const queue::EditEntry& entry : state.workspace.edits.entries) {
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
bool keep_unloaded(const AppState& state, SettingsFile file) {
  if (!state.documents.load_failed.contains(file)) return false;
  switch (file) {
    case SettingsFile::Settings:
      return !core::options_is_dirty(*state.services.options);
    case SettingsFile::Sites:
      return state.documents.sites.own_sites.empty();
    case SettingsFile::Bookmarks:
      return state.documents.bookmarks.empty();
    case SettingsFile::Filters:
      return state.documents.filters == storage::filter_builtin_sets();
    case SettingsFile::RecentServers:
      return state.documents.recent_servers.empty();
    case SettingsFile::Queue:
      return queue_groups_equal(queue::queue_saved_groups(state.workspace.queue),
                                state.documents.restored_queue);
    case SettingsFile::TrustStore:
    case SettingsFile::Layout:
      return false;
  }
  return false;
}

template <class Save>
void save_step(std::vector<SaveStep>& steps, AppState& state, std::string_view file,
               std::optional<SettingsFile> kind, Save&& save) {
  SaveStep step;
  step.file = file;
  if (kind && keep_unloaded(state, *kind)) {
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

std::optional<std::string> gui_quit_question(const AppState& state) {
  bool busy = transfers_running(state);
  for (const ConnectionTab& tab : state.workspace.tabs) busy = busy || tab.busy_or_connecting();
  const bool edits = edited_files_pending(state);
  const bool confirm =
      core::options_get_int(*state.services.options, core::OptionId::ConfirmExit) != 0;
  if (!edits && !busy && !confirm) return std::nullopt;
  std::string text = "Quit Quillon?";
  if (busy) text = "Transfers are still running.\n" + text;
  if (edits) text = "Some files are still open for editing or waiting to be uploaded.\n" + text;
  return text;
}

void gui_request_exit(AppState& state) {
  auto question = gui_quit_question(state);
  if (!question) {
    state.quit_confirmed = true;
    return;
  }
  gui_ask(state.dialogs, kQuitTitle, std::move(*question), MessageBoxButtons::YesNo,
          [](AppState& app, MessageBoxReply reply) {
            if (reply == MessageBoxReply::Yes) app.quit_confirmed = true;
          });
}

std::vector<SaveStep> gui_save_state(AppState& state) {
  std::vector<SaveStep> steps;
  layout_to_store(state.documents.layout, state.documents.layout_store);
  const auto save_layout = [&] {
    return storage::layout_save(state.documents.layout_store, *state.services.options);
  };
  save_step(steps, state, "layout.xml", std::nullopt, save_layout);
  save_step(steps, state, "queue.xml", SettingsFile::Queue,
            [&] { return queue::queue_save_file(state.workspace.queue, *state.services.login); });
  save_step(steps, state, "settings.xml", SettingsFile::Settings, [&] {
    return storage::settings_save(*state.services.options, state.services.login.get());
  });
  save_step(steps, state, "sites.xml", SettingsFile::Sites, [&] {
    return storage::sites_save(state.documents.sites, *state.services.login,
                               *state.services.options);
  });
  save_step(steps, state, "bookmarks.xml", SettingsFile::Bookmarks, [&] {
    return storage::bookmarks_save(state.documents.bookmarks, *state.services.options);
  });
  save_step(steps, state, "filters.xml", SettingsFile::Filters, [&] {
    return storage::filters_save(state.documents.filters, *state.services.options);
  });
  save_step(steps, state, "recentservers.xml", SettingsFile::RecentServers, [&] {
    return storage::recent_servers_save(state.documents.recent_servers, *state.services.login,
                                        *state.services.options);
  });
  save_step(steps, state, "layout.xml", std::nullopt, save_layout);
  forget_remote_edits(state.workspace.edits);
  return steps;
}

bool gui_save_queue_when_changed(AppState& state, QueueFileMark& mark,
                                 std::chrono::steady_clock::time_point now) {
  const queue::QueueManager& queue = state.workspace.queue;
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
  if (keep_unloaded(state, SettingsFile::Queue)) return false;
  // Written off the window's thread; while the previous write still runs, the next frame
  // tries again.
  if (!queue::queue_save_file_in_background(queue, *state.services.login)) return false;
  mark.members = members;
  mark.written = now;
  return true;
}

bool gui_app_on_exit(AppState& state) {
  if (state.quit_confirmed) return false;
  gui_save_state(state);
  return true;
}

}  // namespace quillon::gui
