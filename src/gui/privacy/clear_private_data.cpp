#include "gui/privacy/clear_private_data.hpp"

#include <imgui.h>

#include <filesystem>

#include "core/options.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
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
};

constexpr std::array<Choice, kPrivateDataKinds> kChoices = {{
    {"Recent connections", "Addresses remembered by the connect bar."},
    {"Last session", "The last server, its sign-in and the tabs to reopen."},
    {"Every site", "All saved sites, with their passwords and places."},
    {"Waiting transfers", "Everything in Up next."},
    {"Trusted identities", "Certificates and host keys you've accepted."},
}};

std::function<void(EraseParts)> erase_action(PrivateDataKind kind) {
  switch (kind) {
    case PrivateDataKind::RecentConnections:
      return [](EraseParts p) { erase_recent_connections(p.documents, p.services, p.dialogs); };
    case PrivateDataKind::LastSession:
      return [](EraseParts p) { erase_last_session(p.workspace, p.services, p.dialogs); };
    case PrivateDataKind::EverySite:
      return [](EraseParts p) { erase_every_site(p.documents, p.services, p.dialogs); };
    case PrivateDataKind::WaitingTransfers:
      return [](EraseParts p) { erase_waiting_transfers(p.workspace, p.services, p.dialogs); };
    case PrivateDataKind::TrustedIdentities:
      return [](EraseParts p) { erase_trusted_identities(p.services, p.dialogs); };
  }
  return {};
}

// After a settings file was written without the erased data: its older copies go too. A
// failure to write or to remove shows "Couldn't erase"; the in-memory erase stays.
void finish_file(DialogStack& dialogs, const std::expected<void, std::string>& written,
                 std::string_view file) {
  if (!written) {
    gui_message_box(dialogs, kEraseFailed, written.error());
    return;
  }
  if (auto dropped = storage::settings_file_drop_copies(storage::resolve_config_dir() / file);
      !dropped) {
    gui_message_box(dialogs, kEraseFailed, std::move(dropped.error()));
  }
}

// settings.xml holds the connect bar's history and the last session.
void save_settings_without(AppServices& services, DialogStack& dialogs) {
  finish_file(dialogs, storage::settings_save(*services.options, services.login.get()),
              "settings.xml");
}

bool some_tab_online(const Workspace& workspace) {
  for (const ConnectionTab& tab : workspace.tabs) {
    if (tab.state != TabConnectionState::NotConnected) return true;
  }
  return false;
}

}  // namespace

void erase_recent_connections(UserDocuments& documents, AppServices& services,
                              DialogStack& dialogs) {
  documents.recent_servers.clear();
  core::options_set_string(*services.options, OptionId::QuickconnectHistory, "");
  finish_file(
      dialogs,
      storage::recent_servers_save(documents.recent_servers, *services.login, *services.options),
      "recentservers.xml");
  save_settings_without(services, dialogs);
}

void erase_last_session(Workspace& workspace, AppServices& services, DialogStack& dialogs) {
  const std::size_t active = workspace.active_tab;
  for (std::size_t i = 0; i < workspace.tabs.size(); ++i) {
    workspace.active_tab = i;
    gui_disconnect_tab(workspace);
    ConnectionTab& tab = workspace.tabs[i];
    tab.site.reset();
    tab.site_path.clear();
  }
  workspace.active_tab = active;
  storage::login_clear_session(*services.login);
  core::Options& options = *services.options;
  core::options_set_string(options, OptionId::LastServerHost, "");
  core::options_set_string(options, OptionId::LastServerPath, "");
  core::options_set_string(options, OptionId::TabData, "");
  save_settings_without(services, dialogs);
}

void erase_every_site(UserDocuments& documents, AppServices& services, DialogStack& dialogs) {
  documents.sites.own_sites.clear();
  finish_file(dialogs, storage::sites_save(documents.sites, *services.login, *services.options),
              "sites.xml");
}

void erase_waiting_transfers(Workspace& workspace, AppServices& services, DialogStack& dialogs) {
  queue::queue_clear_all(workspace.queue);
  finish_file(dialogs, queue::queue_save_file(workspace.queue, *services.login), "queue.xml");
}

void erase_trusted_identities(AppServices& services, DialogStack& dialogs) {
  storage::TrustStore& trust = *services.trust_store;
  const auto cleared = storage::trust_store_clear(trust);
  finish_file(dialogs, cleared, trust.trusted_certs_path().filename().string());
  if (cleared) finish_file(dialogs, cleared, trust.known_hosts_path().filename().string());
}

std::vector<EraseStep> clear_private_data_steps(const Workspace& workspace,
                                                const std::array<bool, kPrivateDataKinds>& ticked) {
  std::vector<EraseStep> steps;
  for (std::size_t i = 0; i < kPrivateDataKinds; ++i) {
    if (!ticked[i]) continue;
    std::string question;
    switch (static_cast<PrivateDataKind>(i)) {
      case PrivateDataKind::LastSession:
        if (some_tab_online(workspace)) {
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
    steps.push_back(EraseStep{std::move(question), erase_action(static_cast<PrivateDataKind>(i))});
  }
  return steps;
}

bool ClearPrivateDataDialog::draw(Ui& ui, UserDocuments& documents, AppServices& services,
                                  Workspace& workspace, DialogStack& dialogs) {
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
  if (*pressed == 0) {
    erase_steps_run(EraseParts{documents, services, workspace, dialogs},
                    clear_private_data_steps(workspace, ticked_));
  }
  return true;
}

void gui_open_clear_private_data(DialogStack& dialogs) {
  gui_push_dialog(dialogs, std::make_unique<ClearPrivateDataDialog>());
}

void erase_steps_run(EraseParts parts, std::vector<EraseStep> steps) {
  // Steps without a question run at once, up to the first that asks.
  while (!steps.empty() && steps.front().question.empty()) {
    EraseStep step = std::move(steps.front());
    steps.erase(steps.begin());
    if (step.action) step.action(parts);
  }
  if (steps.empty()) return;
  EraseStep step = std::move(steps.front());
  steps.erase(steps.begin());
  gui_ask(parts.dialogs, "Are you sure?", step.question, MessageBoxButtons::YesNo,
          with_parts<UserDocuments, AppServices, Workspace, DialogStack>(
              [action = std::move(step.action), rest = std::move(steps)](
                  UserDocuments& documents, AppServices& services, Workspace& workspace,
                  DialogStack& dialogs, MessageBoxReply reply) mutable {
                const EraseParts now{documents, services, workspace, dialogs};
                if (reply == MessageBoxReply::Yes && action) action(now);
                erase_steps_run(now, std::move(rest));
              }));
}

}  // namespace quillon::gui
