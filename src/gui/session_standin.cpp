/*
 * Starts, switches and ends the connections held by the window's tabs, and moves their local and
 * remote folders. A connect passes the password lock and the remembered sign-in before gui_connect
 * touches the tab; it then resets the tab's per-connection state and hands a command to the engine
 * session. The tab state and the queue's connection count per server move together: gui_connect
 * adds one, tab_connection_ended takes it back. Linked browsing rests on an anchor, a pair of
 * local and remote folders, which gui_change_local_dir uses to carry a local move over to the
 * server.
 */
#include "gui/session_standin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/local_path.hpp"
#include "engine/net/proxy.hpp"
#include "engine/protocol_registry.hpp"
#include "gui/app_state.hpp"
#include "gui/message_box.hpp"
#include "gui/prompts/insecure_prompt.hpp"
#include "gui/prompts/password_lock.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/prompts/sign_in_window.hpp"
#include "storage/login.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

// Opens what the connection needs from the password lock: the site's saved password and
// secret parameters (into `connecting`) and the password of the proxy it goes through. False,
// with the proxy's reason in the log, while the lock is closed on any of them.
bool open_locked_secrets(AppState& state, core::Site& connecting) {
  // The proxy is checked before the site's own secrets, so a refusal here returns with nothing
  // decrypted into `connecting`. Without an options store there is no proxy to ask about and the
  // check is skipped.
  if (state.services.options &&
      engine::proxy_password_locked_for(*state.services.options, connecting.server.protocol,
                                        connecting.server.bypass_proxy)) {
    gui_log(state, core::LogKind::Error, std::string(engine::kProxyPasswordLocked));
    return false;
  }
  core::Credentials& credentials = connecting.credentials;
  // Only an encrypted password or stored secret parameters need the key. A site with neither
  // passes at once, and so does a run with no login store; otherwise the result is that of the
  // decryption, which writes into `credentials`.
  const bool locked = credentials.encrypted_password || !credentials.secret_parameters.empty();
  return !locked || !state.services.login ||
         storage::login_decrypt_with_key(*state.services.login, connecting.server, credentials);
}

}  // namespace

void tab_connection_ended(AppState& state, ConnectionTab& tab) {
  // Makes the call safe to repeat: gui_connect, gui_disconnect_tab and gui_close_tab all come
  // through here, and a second call for the same connection must not lower the server's count
  // again.
  if (tab.state == TabConnectionState::NotConnected) return;
  tab.state = TabConnectionState::NotConnected;
  if (tab.site) queue::queue_tab_connections_change(state.workspace.queue, tab.site->server, -1);
}

void tab_send_list(const AppState& state, ConnectionTab& tab, core::ServerPath path, bool refresh,
                   std::string_view relative) {
  engine::ListCommand list;
  list.path = std::move(path);
  list.text = std::string(relative);
  list.refresh = refresh;
  // Read for each listing, so a change to the option takes effect with the next one sent.
  list.show_hidden = core::options_get_int(*state.services.options, OptionId::ViewHiddenFiles) != 0;
  (void)engine::engine_handle_send(tab.handle, std::move(list));
}

ConnectionTab gui_tab_new(engine::EngineHandle handle, std::string local_dir) {
  ConnectionTab tab;
  tab.handle = std::move(handle);
  tab.local_dir = std::move(local_dir);
  return tab;
}

// The new tab becomes the active one, which gui_connect_site and gui_tab_reuse_apply rely on: they
// call gui_connect next, and that works on the active tab. `local_dir` is taken by value because
// callers pass the active tab's own folder, and push_back may move the tabs in memory.
std::size_t gui_new_tab(AppState& state, std::string local_dir) {
  state.workspace.tabs.push_back(
      gui_tab_new(gui_spawn_engine_session(state), std::move(local_dir)));
  // Hiding rules start as the filter button was last left.
  state.workspace.tabs.back().filter =
      core::options_get_int(*state.services.options, core::OptionId::FilterToggleState) != 0;
  state.workspace.active_tab = state.workspace.tabs.size() - 1;
  return state.workspace.active_tab;
}

void gui_close_tab(AppState& state, std::size_t index) {
  auto& tabs = state.workspace.tabs;
  if (tabs.size() < 2) {
    // The window always keeps one tab: the last one is disconnected instead.
    gui_disconnect_tab(state);
    return;
  }
  if (index >= tabs.size()) return;
  // Moved out before the erase so that the session handle and site outlive the slot. Both are
  // still needed below, to lower the server's connection count and to send the disconnect.
  ConnectionTab closed = std::move(tabs[index]);
  tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(index));
  tab_connection_ended(state, closed);
  (void)engine::engine_handle_send(closed.handle, engine::DisconnectCommand{});
  std::size_t& active = state.workspace.active_tab;
  // Keeps the same tab active where possible. With three tabs and tab 2 active, closing tab 0
  // leaves two, so 2 is clamped to 1, the old tab's new place. With tab 1 active, closing tab 0
  // steps it down to 0. Closing a tab to the right changes nothing.
  if (active >= tabs.size()) {
    active = tabs.size() - 1;
  } else if (index < active) {
    --active;
  }
  // `closed` goes here: its handle closes the session's command channel, which ends it.
}

// A tab that isn't connected, has no site or uses a protocol without a backend gets
// default-constructed capabilities, so callers needn't test for those cases.
engine::BackendCapabilities tab_capabilities(const ConnectionTab& tab) {
  if (tab.state != TabConnectionState::Connected || !tab.site) return {};
  return engine::backend_capabilities(tab.site->server.protocol)
      .value_or(engine::BackendCapabilities{});
}

std::string gui_tab_title(const ConnectionTab& tab) {
  // The name is shown only when the site also has a site path; a named site without one is titled
  // by its address, like a connection with no name.
  if (tab.site && !tab.site->name.empty() && !tab.site_path.empty()) return tab.site->name;
  if (tab.site) return core::gui_tab_address_text(tab.site->server, false);
  return "Not connected";
}

// Looks the tab up by session id rather than by position, since positions shift when a tab closes.
// An id whose tab is gone gives nullopt.
std::optional<std::size_t> gui_tab_of_session(const AppState& state, std::uint64_t session_id) {
  const auto& tabs = state.workspace.tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].handle.id() == session_id) return i;
  }
  return std::nullopt;
}

void message_log_push(ConnectionTab& tab, LogEntry entry) {
  tab.status_from = std::min(tab.status_from, tab.message_log.size());  // the log was cleared
  tab.message_log.push_back(std::move(entry));
  if (tab.message_log.size() > kMessageLogTrimAbove) {
    // Trims in one go down to kMessageLogKeep once the higher limit is passed, so the erase at the
    // front doesn't run on each push. `status_from` slides with the entries: when 51 are dropped,
    // 120 becomes 69, while 30 becomes 0 because its entry went too.
    const std::size_t dropped = tab.message_log.size() - kMessageLogKeep;
    tab.message_log.erase(tab.message_log.begin(),
                          tab.message_log.begin() + static_cast<std::ptrdiff_t>(dropped));
    tab.status_from = tab.status_from > dropped ? tab.status_from - dropped : 0;
  }
}

// Marks the log so far as old by moving `status_from` to its end. With `keep_error`, the newest
// entries are walked back first: an error met before any status line leaves the mark alone, so
// that error stays current. A status line newer than the error ends the search and the mark moves.
void tab_status_moved_on(ConnectionTab& tab, bool keep_error) {
  if (keep_error) {
    const auto& log = tab.message_log;
    for (std::size_t i = log.size(); i > tab.status_from; --i) {
      const core::LogKind kind = log[i - 1].kind;
      if (kind == core::LogKind::Error) return;
      if (kind == core::LogKind::Status) break;
    }
  }
  tab.status_from = tab.message_log.size();
}

void gui_connect(AppState& state, const core::Site& site,
                 std::optional<core::ServerPath> remote_path) {
  if (!engine::protocol_built(site.server.protocol)) {
    gui_message_box(
        state, "Can't connect",
        fmt::format("{} isn't supported yet.", core::protocol_display_name(site.server.protocol)));
    return;
  }
  const std::size_t index = state.workspace.active_tab;
  // Secrets are opened into this copy. The unlock and sign-in windows get the untouched `site`
  // instead, so they start again from the locked form.
  core::Site connecting = site;
  if (!open_locked_secrets(state, connecting)) {
    // The lock is closed: the unlock window connects once it is open; the tab stays as it is.
    wipe_secret(connecting.credentials.password);
    gui_open_password_unlock_for_connect(state, site, std::move(remote_path));
    return;
  }
  // A password typed for this connection (asked each time) is used once: the tab's record
  // keeps none, so neither the run's memory nor the recent servers get it unless the user
  // asked the sign-in window to remember it.
  const bool asked_each_time = connecting.credentials.logon_type == core::LogonType::Ask;
  // Runs only when no password came with the site. One remembered for this server and user
  // replaces the credentials as a whole; otherwise the sign-in window takes over and the tab isn't
  // touched, so a connection it already has goes on.
  if (asked_each_time && connecting.credentials.password.empty() && state.services.login) {
    if (auto remembered = storage::login_lookup_session(*state.services.login, connecting.server,
                                                        connecting.credentials.user)) {
      connecting.credentials = std::move(*remembered);
    } else {
      gui_open_sign_in_for_connect(state, site, std::move(remote_path));
      return;
    }
  }
  ConnectionTab& tab = state.workspace.tabs.at(index);
  // Has to come before tab.site is replaced further down: the old site tells whose connection
  // count goes down when this tab was still connected or connecting.
  tab_connection_ended(state, tab);
  tab.state = TabConnectionState::Connecting;
  tab.remote_listing.reset();
  ++tab.remote_generation;
  tab.remote_path.reset();
  tab.listing_cache.clear();
  tab.remote_selection.clear();
  tab.tls.reset();
  tab.sync_browsing = false;
  tab.comparison = false;
  tab.sync_anchor.reset();
  tab.connect_pending = true;

  const core::Bookmark& own = connecting.bookmark;
  // A folder asked for by the caller wins over the site's own starting folder. With neither, the
  // tab has no pending remote path and linked browsing can't start below.
  tab.pending_remote_path = remote_path ? std::move(remote_path) : own.remote_dir;
  if (!own.local_dir.empty()) {
    const std::filesystem::path local = core::expand_local_path(own.local_dir);
    std::error_code ec;
    // The error_code overload reports an unreadable or missing folder as false instead of
    // throwing, and the tab then keeps the local folder it had.
    if (std::filesystem::is_directory(local, ec)) tab.local_dir = local.string();
  }
  if (own.sync_browsing && tab.pending_remote_path) {
    // Placed after the local folder is settled, because the anchor must pair the folder the tab
    // really shows with the remote one.
    tab.sync_anchor.emplace(tab.local_dir, *tab.pending_remote_path);
    tab.sync_browsing = true;
  }
  tab.comparison = own.directory_comparison;
  tab.site = connecting;
  if (asked_each_time) wipe_secret(tab.site->credentials.password);
  tab.site_path = connecting.site_path;
  tab.places = connecting.bookmarks;
  gui_reload_local_folder(state, index);

  // The tab is looked up again by index after the reload instead of trusting the earlier
  // reference.
  ConnectionTab& now = state.workspace.tabs.at(index);
  // Counted from the moment of connecting, not of success, to match tab_connection_ended, which
  // lowers the count from any state other than NotConnected.
  queue::queue_tab_connections_change(state.workspace.queue, connecting.server, 1);
  (void)engine::engine_handle_send(
      now.handle,
      engine::ConnectCommand{connecting.server, connecting.credentials, /*allow_reconnect=*/true});
  core::options_set_string(*state.services.options, OptionId::LastServerHost,
                           core::gui_tab_address_text(connecting.server, true));
  wipe_secret(connecting.credentials.password);
}

void gui_connect_site(AppState& state, const core::Site& site,
                      std::optional<core::ServerPath> remote_path) {
  if (state.active().state == TabConnectionState::NotConnected) {
    gui_connect(state, site, std::move(remote_path));
    return;
  }
  // Choice 1 opens a tab and connects there, 2 connects over the current one, and any other value
  // asks. These numbers are what gui_tab_reuse_apply stores when the user doesn't want to be asked
  // again.
  switch (core::options_get_int(*state.services.options, OptionId::AlreadyConnectedChoice)) {
    case 1:
      gui_new_tab(state, state.active().local_dir);
      gui_connect(state, site, std::move(remote_path));
      break;
    case 2:
      gui_connect(state, site, std::move(remote_path));
      break;
    default:
      gui_open_tab_reuse_prompt(state, site, std::move(remote_path));
      break;
  }
}

void gui_tab_reuse_apply(AppState& state, core::Site site,
                         std::optional<core::ServerPath> remote_path, TabReuseChoice choice,
                         bool dont_ask_again) {
  if (dont_ask_again) {
    core::options_set_int(*state.services.options, OptionId::AlreadyConnectedChoice,
                          choice == TabReuseChoice::NewTab ? 1 : 2);
  }
  if (choice == TabReuseChoice::NewTab) {
    gui_new_tab(state, state.active().local_dir);
  } else {
    gui_disconnect_tab(state);
  }
  gui_connect(state, site, std::move(remote_path));
}

// Acts on the active tab. The count is released and old status lines are retired before the
// command goes out, so the tab reads as disconnected without waiting for the engine.
void gui_disconnect_tab(AppState& state) {
  ConnectionTab& tab = state.active();
  tab_connection_ended(state, tab);
  tab_status_moved_on(tab, false);
  tab.handle.cancel();  // a running operation stops
  (void)engine::engine_handle_send(tab.handle, engine::DisconnectCommand{});
  tab.recursive_op.reset();
  tab.sync_browsing = false;  // the anchor stays until the next connect or switch
}

void gui_change_remote_dir(AppState& state, const core::ServerPath& path,
                           std::string_view relative) {
  ConnectionTab& tab = state.active();
  if (tab.state != TabConnectionState::Connected) {
    gui_log_str(state, core::LogKind::Error, "Not connected.");
    return;
  }
  // An idle session lists at once. A busy one either refuses, while a recursive operation runs, or
  // keeps the path as pending.
  if (!tab.busy()) {
    tab_send_list(state, tab, path, false, relative);
    return;
  }
  if (tab.recursive_op) {
    gui_log_str(state, core::LogKind::Error,
                "The server is busy with something else; try changing folder again in a moment.");
    return;
  }
  // Listed once the session is idle; a later request replaces this one.
  tab.pending_remote_path = relative.empty() ? std::optional<core::ServerPath>(path)
                                             : core::server_path_change(path, relative);
}

namespace {

// The remote folder linked browsing pairs with `local` below the anchor: each normal
// component appended to the remote base, up to the first one the remote style refuses.
std::optional<core::ServerPath> linked_remote_folder(
    const std::pair<std::string, core::ServerPath>& anchor, const std::filesystem::path& local) {
  const std::filesystem::path base = std::filesystem::path(anchor.first).lexically_normal();
  const std::filesystem::path relative = local.lexically_normal().lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  core::ServerPath remote = anchor.second;
  for (const std::filesystem::path& part : relative) {
    const std::string name = part.string();
    // A trailing separator leaves an empty last component, which must not become a remote folder
    // name.
    if (name.empty() || name == "." || name == "..") continue;
    if (!core::server_path_add_segment(remote, name)) break;
  }
  return remote;
}

void ask_to_unlink_and_open(AppState& state, std::string question, std::string path) {
  gui_ask(state, "Follow folders", std::move(question), MessageBoxButtons::YesNo,
          [path = std::move(path)](AppState& app, MessageBoxReply reply) {
            if (reply != MessageBoxReply::Yes) return;
            // Unlinking comes first: gui_change_local_dir would otherwise take the linked branch
            // and ask the same question again. Both calls act on the tab that is active when the
            // answer arrives.
            gui_set_sync_browsing(app, false);
            gui_change_local_dir(app, path);
          });
}

}  // namespace

void gui_change_local_dir(AppState& state, const std::string& typed) {
  const std::string path = typed.empty() ? core::local_home_dir().string() : typed;
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    gui_message_box(state, "Error", fmt::format("{} isn't a folder.", path));
    return;
  }
  ConnectionTab& tab = state.active();
  if (!tab.sync_browsing || !tab.sync_anchor) {
    tab.local_dir = path;
    tab.local_selection.clear();
    tab.local_find.clear();
    gui_reload_local_folder(state, state.workspace.active_tab);
    core::options_set_string(*state.services.options, OptionId::LastLocalDirectory, path);
    return;
  }
  const auto remote = linked_remote_folder(*tab.sync_anchor, path);
  if (!remote) {
    ask_to_unlink_and_open(
        state,
        fmt::format("{} is outside the linked folder {}.\nTurn off linked browsing and open it "
                    "anyway?",
                    path, tab.sync_anchor->first),
        path);
    return;
  }
  // Tested before anything changes, so that the local side doesn't move while the remote side
  // can't follow.
  if (tab.busy_or_connecting()) {
    ask_to_unlink_and_open(state,
                           "The server is still busy and linked browsing is on.\nTurn off linked "
                           "browsing and change the folder anyway?",
                           path);
    return;
  }
  tab.local_dir = path;
  tab.local_selection.clear();
  gui_reload_local_folder(state, state.workspace.active_tab);
  gui_change_remote_dir(state, *remote);
}

// Turning it on needs a live connection with a known remote folder, since both sides make up the
// anchor; without them the request ends as off. Turning it off logs a line only if it had been on.
void gui_set_sync_browsing(AppState& state, bool on) {
  ConnectionTab& tab = state.active();
  const bool was_on = tab.sync_browsing;
  if (on) {
    if (tab.remote_path && tab.state == TabConnectionState::Connected) {
      tab.sync_anchor.emplace(tab.local_dir, *tab.remote_path);
      tab.sync_browsing = true;
    } else {
      tab.sync_browsing = false;
      tab.sync_anchor.reset();
    }
    return;
  }
  tab.sync_browsing = false;
  tab.sync_anchor.reset();
  if (was_on) gui_log_str(state, core::LogKind::Status, "Stopped following folders on both sides.");
}

void gui_open_bookmark(AppState& state, std::size_t index, bool site_places) {
  if (site_places && !state.active().site) return;
  const std::vector<core::Bookmark>& list =
      site_places ? state.active().places : state.documents.bookmarks;
  if (index >= list.size()) return;
  // A copy, so the bookmark stays valid whatever the calls below do to the tab or the list it came
  // from.
  const core::Bookmark place = list[index];
  if (!place.local_dir.empty()) {
    const std::filesystem::path local = core::expand_local_path(place.local_dir);
    std::error_code ec;
    if (std::filesystem::is_directory(local, ec)) {
      state.active().local_dir = local.string();
      state.active().local_selection.clear();
      gui_reload_local_folder(state, state.workspace.active_tab);
    } else {
      gui_message_box(
          state, "Bookmark",
          fmt::format("The folder {} doesn't exist on this computer.", place.local_dir));
    }
  }
  ConnectionTab& tab = state.active();
  // The remote half is skipped unless the tab is connected, while the local half above works
  // either way.
  if (place.remote_dir && tab.state == TabConnectionState::Connected) {
    if (!place.local_dir.empty() && place.sync_browsing) {
      tab.sync_anchor.emplace(tab.local_dir, *place.remote_dir);
      tab.sync_browsing = true;
    }
    gui_change_remote_dir(state, *place.remote_dir);
  }
  if (place.directory_comparison) state.active().comparison = true;
}

}  // namespace quillon::gui
