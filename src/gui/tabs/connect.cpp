/*
 * Connects the active tab to a site, and decides which tab that is when the current one is in use.
 * gui_connect first settles what could stop it: an unsupported protocol, closed secrets, a
 * password still to be asked. Where the user must act, it opens a window that carries the site and
 * a callback leading back into gui_connect, which then starts from the top. Only after these
 * checks is the tab reset, filled from the site and sent the connect command.
 */
#include "gui/tabs/connect.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/local_path.hpp"
#include "engine/net/proxy.hpp"
#include "engine/protocol_registry.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/security/insecure_prompt.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/security/sign_in_window.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/local_folder.hpp"
#include "gui/tabs/tab_reuse_prompt.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "storage/login.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

// Opens what the connection needs from the password lock: the site's saved password and
// secret parameters (into `connecting`) and the password of the proxy it goes through. False,
// with the proxy's reason in the log, while the lock is closed on any of them.
bool open_locked_secrets(AppServices& services, Workspace& workspace, core::Site& connecting) {
  if (services.options &&
      engine::proxy_password_locked_for(*services.options, connecting.server.protocol,
                                        connecting.server.bypass_proxy)) {
    gui_log(services, workspace, core::LogKind::Error, std::string(engine::kProxyPasswordLocked));
    return false;
  }
  core::Credentials& credentials = connecting.credentials;
  // Either an encrypted password or secret parameters make the site need the key. With neither, or
  // without a login store, the result is true and nothing is decrypted.
  const bool locked = credentials.encrypted_password || !credentials.secret_parameters.empty();
  return !locked || !services.login ||
         storage::login_decrypt_with_key(*services.login, connecting.server, credentials);
}

}  // namespace

void gui_connect(AppServices& services, Workspace& workspace, DialogStack& dialogs,
                 const core::Site& site, std::optional<core::ServerPath> remote_path) {
  if (!engine::protocol_built(site.server.protocol)) {
    std::string text =
        fmt::format("{} isn't supported yet.", core::protocol_display_name(site.server.protocol));
    // An address typed as http:// or https:// is most often a WebDAV server's.
    if (site.server.protocol == core::kProtocolHttp ||
        site.server.protocol == core::kProtocolHttps) {
      text += " To open a WebDAV server, use dav:// (or davs:// for one over TLS).";
    }
    gui_message_box(dialogs, "Can't connect", std::move(text));
    return;
  }
  const std::size_t index = workspace.active_tab;
  // Decryption and remembered credentials go into this copy, so the windows opened below receive
  // the site as the caller gave it.
  core::Site connecting = site;
  if (!open_locked_secrets(services, workspace, connecting)) {
    // The lock is closed: the unlock window connects once it is open; the tab stays as it is.
    wipe_secret(connecting.credentials.password);
    gui_open_password_unlock_for_connect(dialogs, gui_active_session(workspace), site,
                                         std::move(remote_path), gui_connect_later());
    return;
  }
  // A password typed for this connection (asked each time) is used once: the tab's record
  // keeps none, so neither the run's memory nor the recent servers get it unless the user
  // asked the sign-in window to remember it.
  const bool asked_each_time = connecting.credentials.logon_type == core::LogonType::Ask;
  // A call that already brings a password passes by this block, which is how a retry with a typed
  // password gets through. Otherwise credentials remembered for this server and user replace the
  // whole set.
  if (asked_each_time && connecting.credentials.password.empty() && services.login) {
    if (auto remembered = storage::login_lookup_session(*services.login, connecting.server,
                                                        connecting.credentials.user)) {
      connecting.credentials = std::move(*remembered);
    } else {
      gui_open_sign_in_for_connect(workspace, dialogs, site, std::move(remote_path),
                                   gui_connect_later());
      return;
    }
  }
  ConnectionTab& tab = workspace.tabs.at(index);
  // Runs while the tab still describes the old connection; its site is replaced further down.
  tab_connection_ended(workspace.queue, tab);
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
  // A folder asked for by the caller wins over the site's own remote folder. With neither, no
  // folder is pending.
  tab.pending_remote_path = remote_path ? std::move(remote_path) : own.remote_dir;
  if (!own.local_dir.empty()) {
    const std::filesystem::path local = core::expand_local_path(own.local_dir);
    std::error_code ec;
    // A missing local folder is passed over without a message, and the tab stays where it was.
    if (std::filesystem::is_directory(local, ec)) tab.local_dir = local.string();
  }
  // Comes after local_dir is settled, so the anchor pairs the folder the tab will really show.
  // Without a remote folder there is nothing to pair, and linking stays off.
  if (own.sync_browsing && tab.pending_remote_path) {
    tab.sync_anchor.emplace(tab.local_dir, *tab.pending_remote_path);
    tab.sync_browsing = true;
  }
  tab.comparison = own.directory_comparison;
  tab.site = connecting;
  // Wipes the tab's copy only; `connecting` still needs the password for the command below.
  if (asked_each_time) wipe_secret(tab.site->credentials.password);
  tab.site_path = connecting.site_path;
  tab.places = connecting.bookmarks;
  gui_reload_local_folder(services, workspace, index);

  // Looked up again by index, so no reference is relied on across the reload, which is given the
  // whole workspace.
  ConnectionTab& now = workspace.tabs.at(index);
  queue::queue_tab_connections_change(workspace.queue, connecting.server, 1);
  (void)now.handle.send(
      engine::ConnectCommand{connecting.server, connecting.credentials, /*allow_reconnect=*/true});
  core::options_set_string(*services.options, OptionId::LastServerHost,
                           core::gui_tab_address_text(connecting.server, true));
  // Last, because the command above is built from this password.
  wipe_secret(connecting.credentials.password);
}

// The callback picks its parts from the state when it runs, so the retry connects whichever tab is
// active at that moment, not the one that was active when the window opened.
PartsCallback<const core::Site&, std::optional<core::ServerPath>> gui_connect_later() {
  return with_parts<AppServices, Workspace, DialogStack>(&gui_connect);
}

void gui_connect_site(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                      DialogStack& dialogs, const core::Site& site,
                      std::optional<core::ServerPath> remote_path) {
  // A tab without a connection is used directly, and the stored choice isn't consulted.
  if (gui_active_tab(workspace).state == TabConnectionState::NotConnected) {
    gui_connect(services, workspace, dialogs, site, std::move(remote_path));
    return;
  }
  // 1 opens a new tab, 2 reuses the current one, and any other value asks the user.
  switch (core::options_get_int(*services.options, OptionId::AlreadyConnectedChoice)) {
    case 1:
      // gui_connect works on the active tab, so this relies on gui_new_tab making the new tab the
      // active one. The new tab starts in the current tab's local folder.
      gui_new_tab(services, sessions, workspace, gui_active_tab(workspace).local_dir);
      gui_connect(services, workspace, dialogs, site, std::move(remote_path));
      break;
    case 2:
      // No disconnect is needed first, as gui_connect ends the old connection itself.
      gui_connect(services, workspace, dialogs, site, std::move(remote_path));
      break;
    default:
      gui_open_tab_reuse_prompt(workspace, dialogs, site, std::move(remote_path));
      break;
  }
}

void gui_tab_reuse_apply(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                         DialogStack& dialogs, core::Site site,
                         std::optional<core::ServerPath> remote_path, TabReuseChoice choice,
                         bool dont_ask_again) {
  // Stores the numbers gui_connect_site reads: NewTab becomes 1, so the next connect from a tab in
  // use opens a new tab without asking. It is kept even if this connect then stops at a prompt.
  if (dont_ask_again) {
    core::options_set_int(*services.options, OptionId::AlreadyConnectedChoice,
                          choice == TabReuseChoice::NewTab ? 1 : 2);
  }
  if (choice == TabReuseChoice::NewTab) {
    gui_new_tab(services, sessions, workspace, gui_active_tab(workspace).local_dir);
  } else {
    // The old session is told to disconnect before gui_connect runs, so the tab is left
    // disconnected if that call stops early, for instance at a closed password lock.
    gui_disconnect_tab(workspace);
  }
  gui_connect(services, workspace, dialogs, site, std::move(remote_path));
}

void gui_disconnect_tab(Workspace& workspace) {
  ConnectionTab& tab = gui_active_tab(workspace);
  tab_connection_ended(workspace.queue, tab);
  tab_status_moved_on(tab, false);
  tab.handle.cancel();  // a running operation stops
  (void)tab.handle.send(engine::DisconnectCommand{});
  tab.recursive_op.reset();
  tab.sync_browsing = false;  // the anchor stays until the next connect or switch
}

}  // namespace quillon::gui
