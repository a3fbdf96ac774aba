/*
 * Queues recursive downloads and deletes on the active tab and starts them when their tab is free.
 * The push functions build an operation and pass it to gui_push_recursive_op, which appends it to
 * the tab's waiting_ops and tries to start it at once. What can't start yet waits for a later call
 * of gui_start_next_recursive_op, which the remote pane makes whenever it is drawn. A download
 * takes its filter along from the moment it is pushed.
 */
#include "gui/panes/remote/remote_recursive.hpp"

#include <memory>

#include "gui/filters/remote_filter.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/tab_walks.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

namespace {

RecursiveFilter pass_all() {
  return [](const core::ServerPath&, const engine::DirEntry&) { return true; };
}

}  // namespace

RecursiveFilter gui_remote_filter_closure(const UserDocuments& documents,
                                          const Workspace& workspace) {
  // The test for no tabs must come first, since gui_active_tab needs one to return.
  if (workspace.tabs.empty() || !gui_active_tab(workspace).filter) return pass_all();
  const storage::FilterData& data = documents.filters;
  // Held by shared pointer because the closure outlives this call; copies of the closure then
  // share one state. Filters edited later don't affect an operation already queued.
  auto filter = std::make_shared<RemoteFilterState>();
  filter->filters = data.filters;
  if (const auto* switches = storage::filter_current_switches(data, storage::FilterSide::Remote)) {
    filter->active = *switches;
  }
  return [filter](const core::ServerPath&, const engine::DirEntry& entry) {
    return remote_entry_passes_filters(*filter, entry);
  };
}

void remote_push_recursive_download(AppServices& services, const UserDocuments& documents,
                                    Workspace& workspace, const core::ServerPath& remote,
                                    const std::filesystem::path& local, bool start_processing,
                                    bool follow_links) {
  RecursiveDownload download;
  download.local_target = local;
  download.start_processing = start_processing;
  // The link flag is passed inverted: `follow_links` true arrives as false.
  gui_push_recursive_op(services, workspace,
                        recursive_op_new(RecursiveKind::Download, remote,
                                         gui_remote_filter_closure(documents, workspace),
                                         !follow_links, std::move(download)));
}

void remote_push_link_download(AppServices& services, const UserDocuments& documents,
                               Workspace& workspace, const core::ServerPath& folder,
                               const engine::DirEntry& link, const std::filesystem::path& local,
                               bool start_processing) {
  RecursiveOperation op = recursive_op_new_link_download(
      folder, link, gui_remote_filter_closure(documents, workspace), local, start_processing);
  // An operation with nothing pending has no work to do, so it isn't queued.
  if (op.pending.empty()) return;
  gui_push_recursive_op(services, workspace, std::move(op));
}

void remote_push_recursive_delete(AppServices& services, Workspace& workspace,
                                  const core::ServerPath& folder) {
  // The active filter is ignored on purpose: entries it left out would stay behind and keep their
  // folder from being empty.
  gui_push_recursive_op(services, workspace,
                        recursive_op_new(RecursiveKind::Delete, folder, pass_all(), false));
}

void gui_push_recursive_op(AppServices& services, Workspace& workspace, RecursiveOperation op) {
  if (workspace.tabs.empty()) return;
  gui_active_tab(workspace).waiting_ops.push_back(std::move(op));
  gui_start_next_recursive_op(services, workspace);
}

void gui_start_next_recursive_op(AppServices& services, Workspace& workspace) {
  // Goes through all tabs, not just the active one, so work waiting in background tabs moves on
  // too.
  for (std::size_t i = 0; i < workspace.tabs.size(); ++i) {
    ConnectionTab& tab = workspace.tabs[i];
    if (tab.recursive_op || tab.busy() || tab.state != TabConnectionState::Connected ||
        tab.waiting_ops.empty()) {
      continue;
    }
    gui_queue_pending_batch(services, workspace, i);
  }
}

}  // namespace quillon::gui
