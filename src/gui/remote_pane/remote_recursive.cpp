/*
 * Builds recursive downloads and deletes for a remote folder and queues them on the active tab. A
 * download carries a snapshot of the remote filters, while a delete carries a predicate that
 * accepts everything. A pushed operation goes to the back of the tab's waiting list; the starter
 * then scans the tabs and hands those that are connected, idle and have work waiting to
 * gui_queue_pending_batch.
 */
#include "gui/remote_pane/remote_recursive.hpp"

#include <memory>

#include "gui/app/engine_events.hpp"
#include "gui/app_state.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

namespace {

struct RemoteFilter {
  std::vector<storage::Filter> filters;
  std::vector<bool> switches;

  bool keeps(const engine::DirEntry& entry) const {
    std::optional<storage::FilterDate> date;
    if (entry.mtime) {
      date = storage::filter_local_date(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(*entry.mtime));
    }
    // Filters and switches pair up by index, and a filter without a switch counts as off: with
    // three filters and switches {true, false}, only the first is tested.
    for (std::size_t i = 0; i < filters.size() && i < switches.size(); ++i) {
      if (!switches[i]) continue;
      if (storage::filter_matches(filters[i], entry.name, "", entry.is_dir, entry.size.has_value(),
                                  static_cast<std::int64_t>(entry.size.value_or(0)), 0, date,
                                  entry.permissions)) {
        return false;
      }
    }
    return true;
  }
};

RecursiveFilter pass_all() {
  return [](const engine::DirEntry&) { return true; };
}

}  // namespace

RecursiveFilter gui_remote_filter_closure(const AppState& app) {
  if (app.workspace.tabs.empty() || !app.active().filter) return pass_all();
  const storage::FilterData& data = app.documents.filters;
  // Copies of the returned function share this one snapshot, so later edits to the filters don't
  // reach an operation already built.
  auto filter = std::make_shared<RemoteFilter>();
  filter->filters = data.filters;
  // Without sets the switches stay empty and the filter keeps every entry.
  if (!data.sets.empty()) {
    const auto& set =
        data.current_set < data.sets.size() ? data.sets[data.current_set] : data.sets.front();
    filter->switches = set.remote;
  }
  return [filter](const engine::DirEntry& entry) { return filter->keeps(entry); };
}

void remote_push_recursive_download(AppState& app, const core::ServerPath& remote,
                                    const std::filesystem::path& local, bool start_processing,
                                    bool follow_links) {
  RecursiveDownload download;
  download.local_target = local;
  download.start_processing = start_processing;
  gui_push_recursive_op(
      app, recursive_op_new(RecursiveKind::Download, remote, gui_remote_filter_closure(app),
                            !follow_links, std::move(download)));
}

void remote_push_recursive_delete(AppState& app, const core::ServerPath& folder) {
  gui_push_recursive_op(app, recursive_op_new(RecursiveKind::Delete, folder, pass_all(), false));
}

void gui_push_recursive_op(AppState& app, RecursiveOperation op) {
  // active() needs a tab, so with none open the operation is dropped.
  if (app.workspace.tabs.empty()) return;
  app.active().waiting_ops.push_back(std::move(op));
  gui_start_next_recursive_op(app);
}

void gui_start_next_recursive_op(AppState& app) {
  for (std::size_t i = 0; i < app.workspace.tabs.size(); ++i) {
    ConnectionTab& tab = app.workspace.tabs[i];
    if (tab.recursive_op || tab.busy() || tab.state != TabConnectionState::Connected ||
        tab.waiting_ops.empty()) {
      continue;
    }
    gui_queue_pending_batch(app, i);
  }
}

}  // namespace quillon::gui
