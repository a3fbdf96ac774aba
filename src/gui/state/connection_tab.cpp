/*
 * Holds what a tab does to its own record: naming itself, keeping a bounded message log, leaving
 * the connected state and asking its session for a listing. The log and `status_from` move
 * together: pushing a line trims both, and a change of state moves the mark past lines that no
 * longer hold.
 */
#include "gui/state/connection_tab.hpp"

#include <algorithm>

#include "engine/protocol_registry.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

ConnectionTab gui_tab_new(SessionHandle handle, std::string local_dir) {
  ConnectionTab tab;
  tab.handle = std::move(handle);
  tab.local_dir = std::move(local_dir);
  return tab;
}

std::string gui_tab_title(const ConnectionTab& tab) {
  if (tab.site && !tab.site->name.empty() && !tab.site_path.empty()) return tab.site->name;
  if (tab.site) return core::gui_tab_address_text(tab.site->server, false);
  return "Not connected";
}

engine::BackendCapabilities tab_capabilities(const ConnectionTab& tab) {
  // The site alone proves nothing, as it stays set after a connection ends. A protocol the
  // registry has no entry for also gives the empty capabilities.
  if (tab.state != TabConnectionState::Connected || !tab.site) return {};
  return engine::backend_capabilities(tab.site->server.protocol)
      .value_or(engine::BackendCapabilities{});
}

void message_log_push(ConnectionTab& tab, LogEntry entry) {
  // Clamping before the push keeps the new line at or after the mark, so it can be shown.
  tab.status_from = std::min(tab.status_from, tab.message_log.size());  // the log was cleared
  tab.message_log.push_back(std::move(entry));
  if (tab.message_log.size() > kMessageLogTrimAbove) {
    // With 5501 lines, 501 go and 5000 stay; a mark at 5200 becomes 4699 to keep pointing at the
    // same line, and one inside the dropped part becomes 0.
    const std::size_t dropped = tab.message_log.size() - kMessageLogKeep;
    tab.message_log.erase(tab.message_log.begin(),
                          tab.message_log.begin() + static_cast<std::ptrdiff_t>(dropped));
    tab.status_from = tab.status_from > dropped ? tab.status_from - dropped : 0;
  }
}

void tab_status_moved_on(ConnectionTab& tab, bool keep_error) {
  if (keep_error) {
    const auto& log = tab.message_log;
    // Searches from the newest line back to the mark. An error met first leaves the mark alone, a
    // status line ends the search, and other kinds are passed over.
    for (std::size_t i = log.size(); i > tab.status_from; --i) {
      const core::LogKind kind = log[i - 1].kind;
      if (kind == core::LogKind::Error) return;
      if (kind == core::LogKind::Status) break;
    }
  }
  tab.status_from = tab.message_log.size();
}

void tab_connection_ended(queue::QueueManager& queue, ConnectionTab& tab) {
  // A second call returns here, so the queue's count for the server drops once per connection.
  if (tab.state == TabConnectionState::NotConnected) return;
  tab.state = TabConnectionState::NotConnected;
  if (tab.site) queue::queue_tab_connections_change(queue, tab.site->server, -1);
}

void tab_send_list(const core::Options& options, ConnectionTab& tab, core::ServerPath path,
                   bool refresh, std::string_view relative) {
  engine::ListCommand list;
  list.path = std::move(path);
  list.text = std::string(relative);
  list.refresh = refresh;
  list.show_hidden = core::options_get_int(options, core::OptionId::ViewHiddenFiles) != 0;
  (void)tab.handle.send(std::move(list));
}

}  // namespace quillon::gui
