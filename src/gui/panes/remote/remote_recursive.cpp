#include "gui/panes/remote/remote_recursive.hpp"

#include <memory>

#include "gui/filters/remote_filter.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/tab_walks.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

namespace {

RecursiveFilter pass_all() {
  return [](const core::ServerPath&, const engine::DirEntry&) { return true; };
}

}  // namespace

RecursiveFilter gui_remote_filter_closure(const AppState& app) {
  if (app.workspace.tabs.empty() || !app.active().filter) return pass_all();
  const storage::FilterData& data = app.documents.filters;
  auto filter = std::make_shared<RemoteFilterState>();
  filter->filters = data.filters;
  if (const auto* switches = storage::filter_current_switches(data, storage::FilterSide::Remote)) {
    filter->active = *switches;
  }
  return [filter](const core::ServerPath&, const engine::DirEntry& entry) {
    return remote_entry_passes_filters(*filter, entry);
  };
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
