#include "gui/events/prompt_dispatch.hpp"

#include "gui/prompts/prompt_window.hpp"
#include "gui/security/certificate_window.hpp"
#include "gui/security/host_key_prompt.hpp"
#include "gui/security/insecure_prompt.hpp"
#include "gui/security/interactive_login.hpp"
#include "gui/security/sign_in_window.hpp"
#include "gui/state/services.hpp"
#include "gui/state/session_registry.hpp"
#include "gui/state/workspace.hpp"
#include "gui/transfers/file_exists_prompt.hpp"
#include "storage/login.hpp"

namespace quillon::gui {

namespace {

const queue::QueueWorkerSlot* queue_slot_of_session(const Workspace& workspace,
                                                    std::uint64_t session_id) {
  for (const queue::QueueWorkerSlot& slot : workspace.queue.slots) {
    if (slot.handle && slot.handle->id() == session_id) return &slot;
  }
  return nullptr;
}

// The server a session of the window was asked to connect to: a tab's site, a queue slot's
// group, a folder job's group.
const core::Server* session_server(const SessionRegistry& sessions, const Workspace& workspace,
                                   std::uint64_t session_id) {
  const auto owner = sessions.owner_of(session_id);
  if (!owner) return nullptr;
  switch (*owner) {
    case SessionOwner::Tab:
      if (const auto index = gui_tab_of_session(workspace, session_id)) {
        const ConnectionTab& tab = workspace.tabs[*index];
        return tab.site ? &tab.site->server : nullptr;
      }
      return nullptr;
    case SessionOwner::QueueSlot:
      if (const auto* slot = queue_slot_of_session(workspace, session_id)) {
        return slot->server ? &slot->server->server : nullptr;
      }
      return nullptr;
    case SessionOwner::FolderJob:
      for (const FolderJob& job : workspace.folder_jobs) {
        if (job.handle.id() == session_id) return &job.key.server;
      }
      return nullptr;
  }
  return nullptr;
}

// A first request for the password of a sign-in the user asked to remember until Quillon quits
// is answered with it, so that every further connection to that server (the queue's, a listing
// job's, a reconnect) does not ask again. A request that follows a refusal is shown.
bool answer_from_remembered_sign_in(AppServices& services, SessionRegistry& sessions,
                                    Workspace& workspace, const PromptReplyRoute& route,
                                    const engine::PasswordPrompt& question) {
  if (!question.message.empty() || question.user.empty() || !services.login) return false;
  const core::Server* server = session_server(sessions, workspace, route.session_id);
  if (server == nullptr) return false;
  auto remembered = storage::login_lookup_session(*services.login, *server, question.user);
  if (!remembered || remembered->password.empty()) return false;
  engine::PasswordAnswer answer;
  answer.password = std::move(remembered->password);
  wipe_secret(remembered->password);
  return gui_send_prompt_reply(sessions, workspace, route, std::move(answer));
}

}  // namespace

void gui_open_host_key_prompt(DialogStack& dialogs, const PromptReplyRoute& route,
                              const engine::EnginePrompt& prompt) {
  const auto* question = std::get_if<engine::HostKeyPrompt>(&prompt);
  if (question == nullptr) return;
  gui_push_dialog(dialogs,
                  std::make_unique<HostKeyPromptWindow>(route, host_key_prompt_model(*question)));
}

// Every question is shown and none is answered without the user, but for a password the user
// asked the window to remember for this run: the engine asks only what no stored decision
// answers (an allowed unencrypted host is the engine's to honour before it asks).
void gui_show_engine_prompt(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                            DialogStack& dialogs, const PromptReplyRoute& route,
                            const engine::EnginePrompt& prompt) {
  // A question of a tab's session holds that tab's panes until it is answered.
  const std::size_t pushed_from = dialogs.size();
  std::visit(
      [&](const auto& question) {
        using T = std::decay_t<decltype(question)>;
        if constexpr (std::is_same_v<T, engine::FileExistsPrompt>) {
          gui_open_file_exists_prompt(dialogs, route, prompt);
        } else if constexpr (std::is_same_v<T, engine::CertificatePrompt>) {
          std::vector<storage::TrustedCert> trusted;
          if (services.trust_store) trusted = storage::trust_store_list(*services.trust_store);
          gui_open_certificate_prompt(dialogs, route, question.details, trusted);
        } else if constexpr (std::is_same_v<T, engine::HostKeyPrompt>) {
          gui_open_host_key_prompt(dialogs, route, prompt);
        } else if constexpr (std::is_same_v<T, engine::InsecureConnectionPrompt> ||
                             std::is_same_v<T, engine::SessionResumptionPrompt>) {
          gui_insecure_connection_prompt(services, dialogs, route, prompt);
        } else if constexpr (std::is_same_v<T, engine::PasswordPrompt>) {
          if (!answer_from_remembered_sign_in(services, sessions, workspace, route, question)) {
            gui_open_sign_in_window(dialogs, route, prompt);
          }
        } else if constexpr (std::is_same_v<T, engine::QuestionsPrompt>) {
          gui_push_dialog(dialogs, std::make_unique<InteractiveLoginDialog>(
                                       route, interactive_login_model(question)));
        } else {
          gui_open_sign_in_window(dialogs, route, prompt);
        }
      },
      prompt);
  for (std::size_t i = pushed_from; i < dialogs.size(); ++i) {
    dialogs[i]->set_asked_for_session(route.session_id);
  }
}

}  // namespace quillon::gui
