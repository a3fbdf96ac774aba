/*
 * Carries out window commands that open a dialog or act on the queue, the saved sites or the
 * master password. The openers build a dialog from the current state and push it, so the work
 * itself happens in the dialog; the other functions send a command or apply a result to the queue
 * and the documents. Refusals and failed changes are told to the user in a message box and not
 * returned to the caller. Documents are changed in memory first and saved afterwards.
 */
#include "gui/shell_handlers.hpp"

#include <algorithm>

#include "gui/app_state.hpp"
#include "gui/dialogs/bookmarks.hpp"
#include "gui/dialogs/small_windows.hpp"
#include "gui/message_box.hpp"
#include "gui/panels.hpp"
#include "gui/prompts/file_exists_prompt.hpp"
#include "gui/prompts/password_lock.hpp"
#include "gui/secondary/clear_private_data.hpp"
#include "gui/secondary/custom_command.hpp"
#include "gui/secondary/edited_files.hpp"
#include "gui/secondary/netconf_wizard.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/small/about_window.hpp"
#include "gui/small/copy_by_path.hpp"
#include "gui/small/pin_place.hpp"
#include "gui/small/rule_toggles.hpp"
#include "queue/view_text.hpp"
#include "storage/login.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

}  // namespace

// The connection is checked before the capabilities, so a tab without a connection is told just
// that and not that its server is of the wrong kind.
void gui_open_custom_command_dialog(AppState& state) {
  const ConnectionTab& tab = state.active();
  if (tab.state != TabConnectionState::Connected) {
    gui_message_box(state, "Server command", "Not connected.");
  } else if (!tab_capabilities(tab).raw_commands) {
    gui_message_box(state, "Server command", "Only FTP servers accept typed commands.");
  } else {
    gui_push_dialog(state, std::make_unique<CustomCommandDialog>());
  }
}

// Whether the tab is busy is tested here and not when the dialog opens, as it can change in
// between. A busy tab drops the command with a message instead of keeping it for later.
void gui_run_custom_command(AppState& state, std::string command) {
  const ConnectionTab& tab = state.active();
  if (tab.busy_or_connecting()) {
    gui_message_box(state, "Server command", "The server is still busy. Try again in a moment.");
    return;
  }
  (void)tab.handle.send(engine::RawCommand{std::move(command)});
}

void gui_open_manual_transfer_dialog(AppState& state) {
  gui_push_dialog(state, std::make_unique<CopyByPathDialog>(copy_by_path_open(state)));
}

void gui_open_about_dialog(AppState& state) {
  gui_push_dialog(state, std::make_unique<AboutDialog>());
}

void gui_open_filters_dialog(AppState& state) {
  gui_push_dialog(state, std::make_unique<RuleTogglesDialog>(state.documents.filters));
}

void gui_open_bookmarks_dialog(AppState& state) { gui_open_places(state); }

void gui_open_add_bookmark_dialog(AppState& state) {
  gui_push_dialog(state, std::make_unique<PinPlaceDialog>(pin_place_open(state)));
}

void gui_apply_bookmarks(AppState& state, std::string_view site_path,
                         std::vector<core::Bookmark> places) {
  // The active tab gets a copy first, and keeps it even if the site turns out to be gone from the
  // tree. A tab on another site is left alone. The original is moved into the site further down,
  // so the copy has to come before that.
  if (state.active().site_path == site_path) state.active().places = places;
  const SiteSelection selection = site_manager_find(state.documents.sites, site_path);
  storage::SiteNode* node =
      site_tree_resolve(site_tree_of(state.documents.sites, selection.tree), selection.path);
  // A path that leads nowhere gives no node, and a node may hold no site; both are treated as the
  // site being gone.
  core::Site* site = node != nullptr ? node->site() : nullptr;
  if (site == nullptr) {
    gui_message_box(state, "Places", "That site isn't in Sites any more.");
    return;
  }
  site->bookmarks = std::move(places);
  // The site in memory is already changed by now. A failed save is reported, and the new places
  // stay in memory.
  if (auto saved = storage::sites_save(state.documents.sites, *state.services.login,
                                       *state.services.options);
      !saved) {
    gui_message_box(state, "Places", std::move(saved.error()));
  }
}

void gui_open_edited_files(AppState& state) {
  gui_push_dialog(state, std::make_unique<EditedFilesDialog>());
}

// The wizard starts from the options as they are now, and nothing is written back here. Switches
// stored as numbers count as on for any value but 0.
void gui_open_network_wizard(AppState& state) {
  const core::Options& options = *state.services.options;
  NetworkWizardState wizard;
  wizard.passive = core::options_get_int(options, OptionId::UsePasvMode) != 0;
  wizard.fallback = core::options_get_int(options, OptionId::AllowTransfermodeFallback) != 0;
  // Folds the mode into two states: 0 or less gives 0, while 1 and 2 both give 1.
  wizard.pasv_reply_fallback =
      core::options_get_int(options, OptionId::PasvReplyFallbackMode) > 0 ? 1 : 0;
  wizard.limit_ports = core::options_get_int(options, OptionId::LimitLocalPorts) != 0;
  wizard.ports_low = core::options_get_int(options, OptionId::LimitPortsLow);
  wizard.ports_high = core::options_get_int(options, OptionId::LimitPortsHigh);
  wizard.external_ip_mode = core::options_get_int(options, OptionId::ExternalIpMode);
  wizard.external_ip = core::options_get_string(options, OptionId::ExternalIp);
  wizard.external_resolver = core::options_get_string(options, OptionId::ExternalAddressResolver);
  wizard.test_host = std::string(kNetworkTestHost);
  gui_push_dialog(state, std::make_unique<NetworkWizardDialog>(std::move(wizard)));
}

void gui_open_file_exists_dialog(AppState& state, std::vector<std::uint64_t> items) {
  std::optional<std::vector<std::uint64_t>> selection;
  // An empty list becomes no selection, so conflict_rules_model is never given a selection of zero
  // items.
  if (!items.empty()) selection = std::move(items);
  gui_push_dialog(state, std::make_unique<ConflictRulesDialog>(
                             conflict_rules_model(*state.services.options, std::move(selection))));
}

void gui_open_clear_private_data(AppState& state) {
  gui_push_dialog(state, std::make_unique<ClearPrivateDataDialog>());
}

// When no confirmation is needed this returns at once, without asking or clearing. The queue hears
// of a No as well as a Yes, but only a Yes empties the selection. The lambda copies stop and uses
// the state handed to it, so it holds no reference into this call.
void queue_view_confirm_clear(AppState& state, bool stop) {
  if (!queue::queue_confirm_clear_needed(state.workspace.queue)) return;
  gui_ask(state, queue::kConfirmClearTitle, std::string(queue::kConfirmClearText),
          MessageBoxButtons::YesNo, [stop](AppState& app, MessageBoxReply reply) {
            queue::queue_confirm_clear_answer(app.workspace.queue, stop,
                                              reply == MessageBoxReply::Yes);
            if (reply == MessageBoxReply::Yes) app.views.get<QueueViewState>().selection.clear();
          });
}

// True when the command was one of the queue's. Another kind returns false before the selection is
// touched, so it changes nothing here.
bool gui_handle_queue_command(AppState& state, const AppCommand& command) {
  // The ids are copied into a vector for the queue functions; the selection itself stays as it is
  // until the command is done.
  const std::vector<std::uint64_t> selected(state.views.get<QueueViewState>().selection.begin(),
                                            state.views.get<QueueViewState>().selection.end());
  switch (command.kind) {
    case AppCommandKind::QueueRemoveSelected:
      queue::queue_remove_items(state.workspace.queue, selected);
      break;
    case AppCommandKind::QueueRemoveAll:
      // This only asks; the queue itself is dealt with when the reply comes.
      queue_view_confirm_clear(state, false);
      break;
    case AppCommandKind::QueueResetRequeueSelected:
      queue::queue_retry_failed(state.workspace.queue, selected);
      break;
    case AppCommandKind::QueueResetRequeueAll:
      queue::queue_retry_all_failed(state.workspace.queue);
      break;
    case AppCommandKind::QueueClearSuccessful:
      state.workspace.queue.done.clear();
      break;
    case AppCommandKind::QueueClearFailed:
      queue::queue_clear_failed(state.workspace.queue);
      break;
    default:
      return false;
  }
  // The items behind the selected ids may be gone or requeued by now, so none stays selected.
  state.views.get<QueueViewState>().selection.clear();
  return true;
}

void gui_master_password_change_reply(AppState& state, std::string_view entered,
                                      std::string_view new_password, std::int64_t save_passwords) {
  // The recent servers keep their passwords under the same key: open them too, so that none
  // is left encrypted under a key that no longer exists.
  std::vector<core::Site*> others;
  // These point into recent_servers, so that list must not grow or shrink until the password
  // change has returned.
  for (core::Site& site : state.documents.recent_servers) others.push_back(&site);
  auto changed = storage::login_change_master_password(*state.services.login, entered, new_password,
                                                       state.documents.sites.own_sites, others);
  // On failure the option keeps its value and neither file is written.
  if (!changed) {
    gui_message_box(state, "Settings", std::move(changed.error()));
    return;
  }
  // Set after the change has succeeded and before the save, so that the same settings write
  // carries it.
  core::options_set_int(*state.services.options, OptionId::SavePasswords, save_passwords);
  // The new salt and verifier reach settings.xml before the sites and recent servers
  // re-encrypted under them, so that a crash between the writes never leaves every saved
  // password locked behind a verifier that is not on disk; a failed settings write stops both.
  gui_save_settings_then_sites(state, true);
}

}  // namespace quillon::gui
