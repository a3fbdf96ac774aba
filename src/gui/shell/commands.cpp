#include "gui/shell/commands.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <optional>

#include "gui/diag_log.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/editing/edited_files_window.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/filters/rule_toggles.hpp"
#include "gui/import_export/import_export.hpp"
#include "gui/network_wizard/netconf_wizard.hpp"
#include "gui/panes/local/local_commands.hpp"
#include "gui/panes/remote/custom_command.hpp"
#include "gui/panes/remote/raw_listing.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/places/pin_place.hpp"
#include "gui/places/places_window.hpp"
#include "gui/privacy/clear_private_data.hpp"
#include "gui/search/search_window.hpp"
#include "gui/security/certificate_window.hpp"
#include "gui/settings/settings_window.hpp"
#include "gui/shell/about_window.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/shell/quit.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/tabs/local_folder.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "gui/transfers/copy_by_path.hpp"
#include "gui/transfers/file_exists_prompt.hpp"
#include "gui/transfers/queue_view.hpp"
#include "gui/transfers/speed_limits.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;
using K = AppCommandKind;

void toggle(AppState& state, OptionId id) {
  core::options_toggle_bool(*state.services.options, id);
}

void set_option(AppState& state, OptionId id, std::int64_t value) {
  core::options_set_int(*state.services.options, id, value);
}

void close_tab_command(AppState& state) {
  if (state.active().busy_or_connecting()) {
    gui_push_dialog(state.dialogs,
                    gui_busy_tab_close_prompt(state.workspace, state.workspace.active_tab));
  } else {
    gui_close_tab(state.workspace, state.workspace.active_tab);
  }
}

// Closes every idle tab but `keep`; busy or connecting tabs stay. A tab closed before the
// kept one moves it one place to the left.
void close_other_tabs(AppState& state, std::size_t keep) {
  auto& tabs = state.workspace.tabs;
  if (keep >= tabs.size()) return;
  std::size_t i = 0;
  while (i < tabs.size()) {
    if (i != keep && tabs.size() >= 2 && !tabs[i].busy_or_connecting()) {
      gui_close_tab(state.workspace, i);
      if (i < keep) --keep;
      continue;  // the next tab has moved into this place
    }
    ++i;
  }
}

void reconnect(AppState& state) {
  ConnectionTab& tab = state.active();
  if (tab.site) {
    const core::Site site = *tab.site;
    gui_connect(state.services, state.workspace, state.dialogs, site, tab.remote_path);
    return;
  }
  std::string host = core::options_get_string(*state.services.options, OptionId::LastServerHost);
  if (host.empty()) {
    gui_message_box(state.dialogs, "Reconnect", "Nothing to reconnect to yet.");
    return;
  }
  state.views.get<QuickconnectFields>().host = std::move(host);
  gui_execute_command(state, AppCommand::plain(K::Quickconnect));
}

void cancel_operation(AppState& state) {
  ConnectionTab& tab = state.active();
  tab.recursive_op.reset();
  if (tab.upload_walk) {
    tab.upload_walk->stop();
    tab.upload_walk.reset();
  }
  tab.handle.cancel();
  if (tab.state == TabConnectionState::Connecting) {
    tab.state = TabConnectionState::NotConnected;
    if (tab.site) queue::queue_tab_connections_change(state.workspace.queue, tab.site->server, -1);
  }
}

void connect_site(AppState& state, const std::string& path) {
  const auto site = storage::site_lookup_by_path(state.documents.sites, path);
  if (!site) {
    gui_message_box(state.dialogs, "Sites", "That site no longer exists.");
    return;
  }
  gui_connect_site(state.services, state.sessions, state.workspace, state.dialogs, *site,
                   std::nullopt);
}

// The commands that flip a yes/no option, or choose one value of an option.
struct OptionCommand {
  K kind;
  OptionId id;
  std::optional<std::int64_t> value;  // none: the command flips the option
};

constexpr OptionCommand kOptionCommands[] = {
    {K::CompareSize, OptionId::ComparisonMode, 0},
    {K::CompareDate, OptionId::ComparisonMode, 1},
    {K::ToggleHideIdentical, OptionId::ComparisonHideIdentical, std::nullopt},
    {K::ToggleFilelistStatusBars, OptionId::FilelistStatusBar, std::nullopt},
    {K::ToggleToolbar, OptionId::ToolbarHidden, std::nullopt},
    {K::ToggleQuickconnect, OptionId::ShowQuickconnectBar, std::nullopt},
    {K::ToggleMessageLog, OptionId::ShowMessageLog, std::nullopt},
    {K::ToggleLocalTree, OptionId::ShowTreeLocal, std::nullopt},
    {K::ToggleRemoteTree, OptionId::ShowTreeRemote, std::nullopt},
    {K::ToggleQueue, OptionId::ShowQueue, std::nullopt},
    {K::TransferTypeAuto, OptionId::AsciiBinaryMode, 0},
    {K::TransferTypeAscii, OptionId::AsciiBinaryMode, 1},
    {K::TransferTypeBinary, OptionId::AsciiBinaryMode, 2},
    {K::TogglePreserveTimestamps, OptionId::PreserveTimestamps, std::nullopt},
    {K::ToggleSpeedLimits, OptionId::EnableSpeedLimits, std::nullopt},
};

bool run_option_command(AppState& state, K kind) {
  for (const OptionCommand& c : kOptionCommands) {
    if (c.kind != kind) continue;
    if (c.value) {
      set_option(state, c.id, *c.value);
    } else {
      toggle(state, c.id);
    }
    return true;
  }
  return false;
}

// The commands that open a window of their own.
bool open_window_command(AppState& state, const AppCommand& command) {
  switch (command.kind) {
    case K::SiteManager:
      gui_open_site_manager(state.documents, *state.services.options, state.dialogs, std::nullopt);
      return true;
    case K::ShowEditedFiles:
      gui_open_edited_files(state.dialogs);
      return true;
    case K::NetworkWizard:
      gui_open_network_wizard(*state.services.options, state.dialogs);
      return true;
    case K::ClearPrivateData:
      gui_open_clear_private_data(state.dialogs);
      return true;
    case K::Settings:
      settings_dialog_new(state.services.options, state.dialogs, std::string());
      return true;
    case K::Filters:
      gui_open_filters_dialog(state.documents.filters, state.dialogs);
      return true;
    case K::DefaultFileExistsAction:
      gui_open_file_exists_dialog(state.workspace.queue, state.dialogs, {});
      return true;
    case K::ManualTransfer:
      gui_open_manual_transfer_dialog(state.workspace, state.dialogs);
      return true;
    case K::ConfigureSpeedLimits:
      gui_open_speed_limits(*state.services.options, state.dialogs);
      return true;
    case K::Export:
      gui_open_export_dialog(state.dialogs);
      return true;
    case K::SearchRemote:
      gui_open_remote_search(state.services, state.workspace, state.dialogs);
      return true;
    case K::CustomCommand:
      gui_open_custom_command_dialog(pane_parts(window_parts(state)));
      return true;
    case K::AddBookmark:
      gui_open_add_bookmark_dialog(state.workspace, state.dialogs);
      return true;
    case K::ManageBookmarks:
      gui_open_bookmarks_dialog(state.documents, state.workspace, state.dialogs);
      return true;
    case K::About:
      gui_open_about_dialog(state.dialogs);
      return true;
    case K::ShowTlsCiphers:
      gui_open_tls_ciphers_dialog(state.dialogs);
      return true;
    default:
      return false;
  }
}

// The quick-connect action: parses the bar's fields and connects, or shows the refusal in a
// message box and connects nothing.
void parse_quickconnect_address(AppState& state) {
  quickconnect_hide_address_password(state.views.get<QuickconnectFields>());
  auto target = quickconnect_parse(state.views.get<QuickconnectFields>());
  if (!target) {
    gui_message_box(state.dialogs, target.error().title, std::move(target.error().text));
    return;
  }
  core::Site site;
  site.server = std::move(target->server);
  site.credentials = std::move(target->credentials);
  gui_connect_site(state.services, state.sessions, state.workspace, state.dialogs, site,
                   std::move(target->path));
}

}  // namespace

void gui_execute_command(AppState& state, AppCommand command) {
  if (run_option_command(state, command.kind) || open_window_command(state, command)) return;
  switch (command.kind) {
    case K::CopyConnectionToSiteManager:
      if (!state.active().site) {
        gui_message_box(state.dialogs, "Sites", "Not connected.");
      } else {
        gui_open_site_manager(state.documents, *state.services.options, state.dialogs,
                              *state.active().site);
      }
      return;
    case K::NewTab:
      gui_new_tab(state.services, state.sessions, state.workspace, state.active().local_dir);
      return;
    case K::CloseTab:
      close_tab_command(state);
      return;
    case K::Exit:
      gui_request_exit(state.services, state.workspace, state.dialogs, state.requests);
      return;
    case K::Refresh:
      gui_reload_local_folder(state.services, state.workspace, state.workspace.active_tab);
      gui_reload_remote_folder(state.services, state.workspace, state.workspace.active_tab);
      return;
    case K::ToggleComparison:
      state.active().comparison = !state.active().comparison;
      return;
    case K::ToggleSyncBrowsing:
      gui_set_sync_browsing(state.services, state.workspace, !state.active().sync_browsing);
      return;
    case K::Import:
      gui_import_settings(state.dialogs);
      return;
    case K::ShowRawListing:
      gui_show_raw_listing(state.workspace, state.dialogs);
      return;
    case K::CancelOperation:
      cancel_operation(state);
      return;
    case K::Reconnect:
      reconnect(state);
      return;
    case K::Disconnect:
      gui_disconnect_tab(state.workspace);
      return;
    case K::ToggleShowHidden:
      toggle(state, OptionId::ViewHiddenFiles);
      gui_reload_remote_folder(state.services, state.workspace, state.workspace.active_tab);
      return;
    case K::ClearLayoutCache:
      if (!state.documents.layout_store.items.empty()) {
        state.documents.layout_store.items.clear();
        state.documents.layout_store.dirty = true;
      }
      state.documents.layout = layout_from_store(state.documents.layout_store);
      return;
    case K::ToggleDebugLog:
      set_option(
          state, OptionId::LoggingDebugLevel,
          core::options_get_int(*state.services.options, OptionId::LoggingDebugLevel) < 4 ? 4 : 0);
      return;
    case K::Quickconnect:
      parse_quickconnect_address(state);
      return;
    case K::ConnectSite:
      connect_site(state, command.text());
      return;
    case K::OpenBookmark:
      gui_open_bookmark(state.documents, state.services, state.workspace, state.dialogs,
                        command.index(), false);
      return;
    case K::OpenSiteBookmark:
      gui_open_bookmark(state.documents, state.services, state.workspace, state.dialogs,
                        command.index(), true);
      return;
    case K::SelectTab:
      if (command.index() < state.workspace.tabs.size())
        state.workspace.active_tab = command.index();
      return;
    case K::CloseOtherTabs:
      close_other_tabs(state, command.index());
      return;
    default:
      break;
  }
  if (local_pane_handle_command(pane_parts(window_parts(state)), command) ||
      remote_pane_handle_command(pane_parts(window_parts(state)), command) ||
      gui_handle_queue_command(state.workspace, state.views, state.dialogs, command)) {
    return;
  }
  diag_log()->warn("unhandled action {}", app_command_text(command));
}

}  // namespace quillon::gui
