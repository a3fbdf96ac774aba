#include "gui/session_standin.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "gui/app_state.hpp"
#include "gui/diag_log.hpp"
#include "gui/dialogs_standin.hpp"
#include "gui/message_box.hpp"
#include "gui/prompt_dispatch.hpp"
#include "queue/completion.hpp"
#include "storage/login.hpp"
#include "storage/recent_bookmarks.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

// A question asking whether to reuse the busy active tab (the tab-reuse prompt, stand-in).
struct TabReuseState {
  core::Site site;
  std::optional<core::ServerPath> remote_path;
};

// The tab is no longer connected: lower the queue's count and remember the server.
void tab_connection_ended(AppState& state, ConnectionTab& tab) {
  if (tab.state == TabConnectionState::NotConnected) return;
  tab.state = TabConnectionState::NotConnected;
  if (tab.site) queue::queue_tab_connections_change(state.workspace.queue, tab.site->server, -1);
}


}  // namespace

void tab_send_list(ConnectionTab& tab, core::ServerPath path, bool refresh, bool show_hidden) {
  engine::ListCommand list;
  list.path = std::move(path);
  list.refresh = refresh;
  list.show_hidden = show_hidden;
  (void)engine::engine_handle_send(tab.handle, std::move(list));
}

ConnectionTab gui_tab_new(engine::EngineHandle handle, std::string local_dir) {
  ConnectionTab tab;
  tab.handle = std::move(handle);
  tab.local_dir = std::move(local_dir);
  return tab;
}

std::size_t gui_new_tab(AppState& state, std::string local_dir) {
  const std::uint64_t id = gui_next_session_id(state);
  engine::EngineHandle handle = engine::spawn_engine_session(
      id, state.services.options, state.services.runtime->handle(), state.services.event_sender,
      state.services.speed_limiter, state.services.trust_store);
  state.workspace.tabs.push_back(gui_tab_new(std::move(handle), std::move(local_dir)));
  state.workspace.active_tab = state.workspace.tabs.size() - 1;
  return state.workspace.active_tab;
}

void gui_close_tab(AppState& state, std::size_t index) {
  if (index >= state.workspace.tabs.size() || state.workspace.tabs.size() <= 1) return;
  tab_connection_ended(state, state.workspace.tabs[index]);
  state.workspace.tabs.erase(state.workspace.tabs.begin() + static_cast<std::ptrdiff_t>(index));
  if (state.workspace.active_tab > index ||
      state.workspace.active_tab >= state.workspace.tabs.size()) {
    state.workspace.active_tab =
        state.workspace.active_tab > 0 ? state.workspace.active_tab - 1 : 0;
  }
}

std::string gui_tab_title(const ConnectionTab& tab) {
  if (tab.site && !tab.site->name.empty() && !tab.site_path.empty()) return tab.site->name;
  if (tab.site) return core::gui_tab_address_text(tab.site->server, false);
  return "Not connected";
}

void message_log_push(ConnectionTab& tab, LogEntry entry) {
  tab.message_log.push_back(std::move(entry));
  if (tab.message_log.size() > kMessageLogTrimAbove) {
    tab.message_log.erase(tab.message_log.begin(),
                          tab.message_log.end() - static_cast<std::ptrdiff_t>(kMessageLogKeep));
  }
}

void gui_connect(AppState& state, const core::Site& site,
                 std::optional<core::ServerPath> remote_path) {
  ConnectionTab& tab = state.active();
  core::Site connecting = site;
  if (connecting.credentials.encrypted_password) {
    (void)storage::login_decrypt_with_key(*state.services.login, connecting.server,
                                          connecting.credentials);
  }
  tab_connection_ended(state, tab);
  tab.site = connecting;
  tab.site_path = connecting.site_path;
  tab.places = connecting.bookmarks;
  tab.remote_path.reset();
  tab.pending_remote_path = std::move(remote_path);
  tab.tls.reset();
  tab.state = TabConnectionState::Connecting;
  tab.connect_pending = true;
  queue::queue_tab_connections_change(state.workspace.queue, connecting.server, 1);
  (void)engine::engine_handle_send(
      tab.handle,
      engine::ConnectCommand{connecting.server, connecting.credentials, /*allow_reconnect=*/false});
}

void gui_connect_site(AppState& state, const core::Site& site,
                      std::optional<core::ServerPath> remote_path) {
  if (state.active().state == TabConnectionState::NotConnected) {
    gui_connect(state, site, std::move(remote_path));
    return;
  }
  switch (core::options_get_int(*state.services.options, OptionId::AlreadyConnectedChoice)) {
    case 1:
      gui_new_tab(state, state.active().local_dir);
      gui_connect(state, site, std::move(remote_path));
      break;
    case 2:
      gui_connect(state, site, std::move(remote_path));
      break;
    default:
      gui_push_dialog(state, std::make_unique<StandinDialog<TabReuseState>>(
                                 "Already connected", TabReuseState{site, std::move(remote_path)}));
      break;
  }
}

void gui_disconnect_tab(AppState& state) {
  ConnectionTab& tab = state.active();
  if (tab.state == TabConnectionState::NotConnected) return;
  (void)engine::engine_handle_send(tab.handle, engine::DisconnectCommand{});
  tab_connection_ended(state, tab);
}

void gui_change_remote_dir(AppState& state, const core::ServerPath& path) {
  ConnectionTab& tab = state.active();
  if (tab.state != TabConnectionState::Connected) return;
  if (tab.busy()) {
    tab.pending_remote_path = path;  // listed once the session is idle
    return;
  }
  tab_send_list(tab, path, false,
              core::options_get_int(*state.services.options, OptionId::ViewHiddenFiles) != 0);
}

void gui_change_local_dir(AppState& state, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    gui_message_box(state, "Error",
                    fmt::format("{} can't be opened: {}", path,
                                ec ? ec.message() : std::string("it is not a folder")));
    return;
  }
  state.active().local_dir = path;
  gui_reload_local_folder(state, state.workspace.active_tab);
}

void gui_set_sync_browsing(AppState& state, bool on) {
  ConnectionTab& tab = state.active();
  const bool was_on = tab.sync_browsing;
  tab.sync_browsing = on;
  if (!on && was_on)
    gui_log_str(state, core::LogKind::Status, "Stopped following folders on both sides.");
}

void gui_reload_local_folder(AppState& state, std::size_t tab_index) {
  // The local listing belongs to the file panes; nothing is listed yet.
  (void)state;
  (void)tab_index;
}

void gui_open_bookmark(AppState& state, std::size_t index, bool site_places) {
  const std::vector<core::Bookmark>& list =
      site_places ? state.active().places : state.documents.bookmarks;
  if (site_places && !state.active().site) return;
  if (index >= list.size()) return;
  const core::Bookmark place = list[index];
  if (!place.local_dir.empty()) gui_change_local_dir(state, place.local_dir);
  if (place.remote_dir) gui_change_remote_dir(state, *place.remote_dir);
  state.active().sync_browsing = place.sync_browsing;
  state.active().comparison = place.directory_comparison;
}

}  // namespace quillon::gui
