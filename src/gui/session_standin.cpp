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

void remember_recent(AppState& state, const core::Site& site) {
  std::erase_if(state.documents.recent_servers, [&](const core::Site& recent) {
    return recent.server == site.server && recent.credentials.user == site.credentials.user;
  });
  core::Site entry;
  entry.server = site.server;
  entry.credentials = site.credentials;
  state.documents.recent_servers.insert(state.documents.recent_servers.begin(), std::move(entry));
  if (state.documents.recent_servers.size() > storage::kMaxRecentServers) {
    state.documents.recent_servers.resize(storage::kMaxRecentServers);
  }
}

// The tab is no longer connected: lower the queue's count and remember the server.
void tab_connection_ended(AppState& state, ConnectionTab& tab) {
  if (tab.state == TabConnectionState::NotConnected) return;
  tab.state = TabConnectionState::NotConnected;
  if (tab.site) {
    queue::queue_tab_connections_change(state.workspace.queue, tab.site->server, -1);
    remember_recent(state, *tab.site);
  }
}

void list_remote(ConnectionTab& tab, core::ServerPath path, bool refresh, bool show_hidden) {
  engine::ListCommand list;
  list.path = std::move(path);
  list.refresh = refresh;
  list.show_hidden = show_hidden;
  (void)engine::engine_handle_send(tab.handle, std::move(list));
}

void handle_tab_event(AppState& state, std::size_t index, engine::EngineEvent& event) {
  ConnectionTab& tab = state.workspace.tabs[index];
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, engine::LogMessage>) {
          LogEntry entry{
              std::move(value.text),
              std::chrono::time_point_cast<std::chrono::system_clock::duration>(value.time.utc),
              value.kind};
          if (state.services.session_log)
            storage::session_log_write(*state.services.session_log, entry);
          message_log_push(tab, std::move(entry));
        } else if constexpr (std::is_same_v<T, engine::CommandFinished>) {
          if (value.kind == engine::CommandKind::Connect &&
              value.result != engine::CommandResult::Ok && !tab.handle.is_connected()) {
            tab_connection_ended(state, tab);
          }
        } else if constexpr (std::is_same_v<T, engine::Listing>) {
          tab.remote_path = value.listing.path;
        } else if constexpr (std::is_same_v<T, engine::ListingFailed>) {
          tab.remote_path = value.path;
        } else if constexpr (std::is_same_v<T, engine::PromptEvent>) {
          gui_show_engine_prompt(state, PromptReplyRoute{tab.handle.id(), value.request_id},
                                 value.prompt);
        } else if constexpr (std::is_same_v<T, engine::Connected>) {
          tab.state = TabConnectionState::Connected;
          list_remote(
              tab, tab.pending_remote_path.value_or(core::ServerPath{}), false,
              core::options_get_int(*state.services.options, OptionId::ViewHiddenFiles) != 0);
          tab.pending_remote_path.reset();
        } else if constexpr (std::is_same_v<T, engine::Disconnected>) {
          tab_connection_ended(state, tab);
        } else if constexpr (std::is_same_v<T, engine::TlsSession>) {
          tab.tls = value.details;
        }
      },
      event);
}

void handle_queue_notices(AppState& state) {
  std::vector<queue::QueueNotice> notices = std::move(state.workspace.queue.notices);
  state.workspace.queue.notices.clear();
  for (queue::QueueNotice& notice : notices) {
    if (const auto* done = std::get_if<queue::QueueAllDone>(&notice)) {
      const queue::QueueAllDoneActions actions =
          queue::queue_all_done_actions(*state.services.options, done->failed);
      gui_log(state, actions.log_as_error ? core::LogKind::Error : core::LogKind::Status,
              actions.log_text);
      if (actions.request_attention) state.attention_requested = true;
      if (actions.quit) state.quit_confirmed = true;
      if (actions.run_command) {
        const auto command =
            core::options_get_string(*state.services.options, OptionId::QueueCompletionCommand);
        if (auto run = queue::run_after_queue_command(platform::system_process_launcher(), command);
            !run) {
          gui_log(state, core::LogKind::Error, std::move(run.error()));
        }
      }
    } else if (const auto* edit = std::get_if<queue::QueueEditTransferFinished>(&notice)) {
      auto entry =
          std::find_if(state.workspace.edits.entries.begin(), state.workspace.edits.entries.end(),
                       [&](const queue::EditEntry& e) { return e.id == edit->edit_id; });
      if (entry == state.workspace.edits.entries.end()) {
        gui_message_box(state, "Editing failed", "Unknown edit entry");
      } else if (edit->download && edit->success) {
        const auto program = entry->program.value_or(std::string());
        if (auto opened = queue::open_with_program(platform::system_process_launcher(), program,
                                                   entry->local_path);
            !opened) {
          gui_message_box(state, "Editing failed", std::move(opened.error()));
        }
      } else if (edit->download) {
        (void)queue::edit_entry_remove(state.workspace.edits, edit->edit_id);
      } else if (edit->success && entry->state == queue::kEditStateSendingLast) {
        (void)queue::edit_entry_remove(state.workspace.edits, edit->edit_id);
      } else {
        entry->state = queue::kEditStateEditing;
      }
    } else {
      // Folder items wait until folder-listing jobs exist.
      diag_log()->debug("folder item left waiting: folder-listing jobs are not available");
    }
  }
}

}  // namespace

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
  list_remote(tab, path, false,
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

void gui_handle_engine_events(AppState& state) {
  std::vector<engine::EngineEventPair> events;
  state.services.event_receiver.drain(events);
  for (auto& [session_id, event] : events) {
    if (std::holds_alternative<engine::SignInRenewed>(event)) continue;
    if (std::holds_alternative<engine::Traffic>(event)) {
      const auto& traffic = std::get<engine::Traffic>(event);
      state.workspace.traffic_received += traffic.received;
      state.workspace.traffic_sent += traffic.sent;
      state.workspace.last_traffic = std::chrono::steady_clock::now();
    }
    if (queue::queue_handle_transfer_result(state.workspace.queue, session_id, event)) continue;
    for (std::size_t i = 0; i < state.workspace.tabs.size(); ++i) {
      if (state.workspace.tabs[i].handle.id() == session_id) {
        handle_tab_event(state, i, event);
        break;
      }
    }
  }
  queue::queue_tick(state.workspace.queue);
  std::vector<queue::QueuePrompt> prompts = std::move(state.workspace.queue.prompts);
  state.workspace.queue.prompts.clear();
  for (const queue::QueuePrompt& prompt : prompts) {
    gui_show_engine_prompt(state, PromptReplyRoute{prompt.session_id, prompt.request_id},
                           prompt.prompt);
  }
  handle_queue_notices(state);
}

}  // namespace quillon::gui
