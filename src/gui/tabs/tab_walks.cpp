#include "gui/tabs/tab_walks.hpp"

#include "gui/dialogs/message_box.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/browse.hpp"

namespace quillon::gui {

namespace {

// A download's files go to the queue as the walk lists their folders. The queue starts (when
// asked to) with the first of them, and holds its end until the walk is over.
void hand_over_downloads(Workspace& workspace, ConnectionTab& tab, RecursiveOperation& op) {
  if (op.kind != RecursiveKind::Download) return;
  RecursiveFound found = recursive_op_take_found(op);
  if (found.items.empty() || !tab.site) return;
  queue::queue_add_items(workspace.queue, tab.site_path, tab.site->server, tab.site->credentials,
                         std::move(found.items));
  queue::queue_add_listings(workspace.queue, tab.site_path, tab.site->server,
                            std::move(found.listings));
  if (op.handed_over) return;
  op.handed_over = queue::queue_hold_all_done(workspace.queue);
  if (op.download.start_processing) queue::queue_set_processing(workspace.queue, true);
}

}  // namespace

void gui_queue_pending_batch(AppServices& services, Workspace& workspace, std::size_t tab_index) {
  if (tab_index >= workspace.tabs.size()) return;
  ConnectionTab& tab = workspace.tabs[tab_index];
  if (!tab.recursive_op && !tab.waiting_ops.empty()) {
    tab.recursive_op = std::move(tab.waiting_ops.front());
    tab.waiting_ops.pop_front();
  }
  if (!tab.recursive_op) return;
  hand_over_downloads(workspace, tab, *tab.recursive_op);
  bool session_ended = false;
  if (auto commands = recursive_op_next_commands(*tab.recursive_op); !commands.empty()) {
    for (auto& command : commands) {
      if (!tab.handle.send(std::move(command))) {
        // Nothing more of the walk can be listed: it ends here, and what it had not listed
        // yet is said and, for a download, kept under Failed.
        recursive_op_session_ended(*tab.recursive_op);
        session_ended = true;
        break;
      }
    }
    if (!session_ended) return;
  }
  if (!recursive_op_done(*tab.recursive_op)) return;  // waiting for a listing
  RecursiveOperation op = std::move(*tab.recursive_op);
  tab.recursive_op.reset();
  for (const auto& line : recursive_op_walk_notes(op)) {
    gui_tab_log_now(services, tab, core::LogKind::Status, line);
  }
  if (session_ended && op.kind != RecursiveKind::Download) {
    gui_tab_log_now(services, tab, core::LogKind::Error, recursive_op_session_ended_text(op));
  }
  for (const auto& link : op.links_unchanged) {
    gui_tab_log_now(services, tab, core::LogKind::Status, recursive_op_link_unchanged_text(link));
  }
  switch (op.kind) {
    case RecursiveKind::Download: {
      hand_over_downloads(workspace, tab, op);
      // A folder the server would not list was not copied: it fails with that reason.
      for (auto& folder : op.unlisted) {
        if (!tab.site) break;
        queue::QueueItem item;
        item.download = true;
        item.local_path = folder.local.string();
        item.remote_path = folder.remote;
        gui_tab_log_now(services, tab, core::LogKind::Error, recursive_op_unlisted_text(folder));
        queue::queue_fail_folder(workspace.queue, tab.site_path, tab.site->server,
                                 tab.site->credentials, std::move(item),
                                 recursive_op_unlisted_text(folder));
      }
      break;
    }
    case RecursiveKind::Search:
      tab.search_results = std::move(op.search_results);
      break;
    case RecursiveKind::Delete:
    case RecursiveKind::Permissions:
      if (tab_index == workspace.active_tab)
        gui_reload_remote_folder(services, workspace, tab_index);
      break;
  }
  if (!tab.waiting_ops.empty()) gui_queue_pending_batch(services, workspace, tab_index);
}

}  // namespace quillon::gui
