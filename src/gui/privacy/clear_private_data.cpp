#include "gui/privacy/clear_private_data.hpp"

#include <imgui.h>

#include <filesystem>

#include "core/options.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"
#include "storage/login.hpp"
#include "storage/paths.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"
#include "storage/trust_store.hpp"
#include "storage/xml.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;
namespace fs = std::filesystem;

constexpr std::string_view kEraseFailed = "Couldn't erase";

struct Choice {
  std::string_view title;
  std::string_view note;
  void (*action)(AppState&);
};

constexpr std::array<Choice, kPrivateDataKinds> kChoices = {{
    {"Recent connections", "Addresses remembered by the connect bar.", erase_recent_connections},
    {"Last session", "The last server, its sign-in and the tabs to reopen.", erase_last_session},
    {"Every site", "All saved sites, with their passwords and places.", erase_every_site},
    {"Waiting transfers", "Everything in Up next.", erase_waiting_transfers},
    {"Trusted identities", "Certificates and host keys you've accepted.", erase_trusted_identities},
}};

// After a settings file was written without the erased data: its older copies go too. A
// failure to write or to remove shows "Couldn't erase"; the in-memory erase stays.
void finish_file(AppState& app, const std::expected<void, std::string>& written,
                 std::string_view file) {
  if (!written) {
    gui_message_box(app, kEraseFailed, written.error());
    return;
  }
  if (auto dropped = storage::settings_file_drop_copies(storage::resolve_config_dir() / file);
      !dropped) {
    gui_message_box(app, kEraseFailed, std::move(dropped.error()));
  }
}

// settings.xml holds the connect bar's history and the last session.
void save_settings_without(AppState& app) {
  finish_file(app, storage::settings_save(*app.services.options, app.services.login.get()),
              "settings.xml");
}

bool some_tab_online(const AppState& app) {
  for (const ConnectionTab& tab : app.workspace.tabs) {
    if (tab.state != TabConnectionState::NotConnected) return true;
  }
  return false;
}

}  // namespace

void erase_recent_connections(AppState& app) {
  app.documents.recent_servers.clear();
  core::options_set_string(*app.services.options, OptionId::QuickconnectHistory, "");
  finish_file(app,
              storage::recent_servers_save(app.documents.recent_servers, *app.services.login,
                                           *app.services.options),
              "recentservers.xml");
  save_settings_without(app);
}

void erase_last_session(AppState& app) {
  const std::size_t active = app.workspace.active_tab;
  for (std::size_t i = 0; i < app.workspace.tabs.size(); ++i) {
    app.workspace.active_tab = i;
    gui_disconnect_tab(app);
    ConnectionTab& tab = app.workspace.tabs[i];
    tab.site.reset();
    tab.site_path.clear();
  }
  app.workspace.active_tab = active;
  storage::login_clear_session(*app.services.login);
  core::Options& options = *app.services.options;
  core::options_set_string(options, OptionId::LastServerHost, "");
  core::options_set_string(options, OptionId::LastServerPath, "");
  core::options_set_string(options, OptionId::TabData, "");
  save_settings_without(app);
}

void erase_every_site(AppState& app) {
  app.documents.sites.own_sites.clear();
  finish_file(app,
              storage::sites_save(app.documents.sites, *app.services.login, *app.services.options),
              "sites.xml");
}

void erase_waiting_transfers(AppState& app) {
  queue::queue_clear_all(app.workspace.queue);
  finish_file(app, queue::queue_save_file(app.workspace.queue, *app.services.login), "queue.xml");
}

void erase_trusted_identities(AppState& app) {
  storage::TrustStore& trust = *app.services.trust_store;
  const auto cleared = storage::trust_store_clear(trust);
  finish_file(app, cleared, trust.trusted_certs_path().filename().string());
  if (cleared) finish_file(app, cleared, trust.known_hosts_path().filename().string());
}

std::vector<EraseStep> clear_private_data_steps(const AppState& app,
                                                const std::array<bool, kPrivateDataKinds>& ticked) {
  std::vector<EraseStep> steps;
  for (std::size_t i = 0; i < kPrivateDataKinds; ++i) {
    if (!ticked[i]) continue;
    std::string question;
    switch (static_cast<PrivateDataKind>(i)) {
      case PrivateDataKind::LastSession:
        if (some_tab_online(app)) {
          question = "Forgetting the last session also closes every open connection.\n\nCarry on?";
        }
        break;
      case PrivateDataKind::EverySite:
        question = "Erase every saved site? There's no way to get them back.";
        break;
      case PrivateDataKind::WaitingTransfers:
        question = "Erase everything waiting in Up next?";
        break;
      default:
        break;
    }
    steps.push_back(EraseStep{std::move(question), kChoices[i].action});
  }
  return steps;
}

bool ClearPrivateDataDialog::show(Ui& ui, AppState& app) {
  const float width = Ui::pt(400);
  ImGui::Dummy(ImVec2(width, 0));
  gui_sized_text(ui,
                 "Pick what Quillon should forget. You'll be asked again before anything that "
                 "can't be undone.",
                 12, ui.palette().text_muted, TextStyle{}, width);
  ui.space(8);
  for (std::size_t i = 0; i < kPrivateDataKinds; ++i) {
    gui_export_item_list(ui, ticked_[i], kChoices[i].title, kChoices[i].note);
  }
  constexpr std::array<std::string_view, 2> kButtons = {"Erase", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  if (!pressed) return false;
  if (*pressed == 0) erase_steps_run(app, clear_private_data_steps(app, ticked_));
  return true;
}

void gui_open_clear_private_data(AppState& state) {
  gui_push_dialog(state, std::make_unique<ClearPrivateDataDialog>());
}

void erase_steps_run(AppState& app, std::vector<EraseStep> steps) {
  // Steps without a question run at once, up to the first that asks.
  while (!steps.empty() && steps.front().question.empty()) {
    EraseStep step = std::move(steps.front());
    steps.erase(steps.begin());
    if (step.action) step.action(app);
  }
  if (steps.empty()) return;
  EraseStep step = std::move(steps.front());
  steps.erase(steps.begin());
  gui_ask(app, "Are you sure?", step.question, MessageBoxButtons::YesNo,
          [action = std::move(step.action), rest = std::move(steps)](
              AppState& state, MessageBoxReply reply) mutable {
            if (reply == MessageBoxReply::Yes && action) action(state);
            erase_steps_run(state, std::move(rest));
          });
}

}  // namespace quillon::gui
