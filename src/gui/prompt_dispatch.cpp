/*
 * Turns each question an engine session asks into a dialog and carries the answer back.
 * gui_show_engine_prompt picks the title and dialog by the question's type, and push_prompt stores
 * the route beside the question. Closing a dialog sends that question's form of no through
 * gui_send_prompt_reply, which finds the asking session by its id among the tabs and queue slots.
 */
#include "gui/prompt_dispatch.hpp"

#include "gui/app_state.hpp"
#include "gui/dialogs_standin.hpp"

namespace quillon::gui {

namespace {

// What dismissing a prompt answers: "no" in the form of each question's answer.
engine::PromptAnswer declined_answer(const engine::FileExistsPrompt&) {
  return engine::FileExistsAnswer{std::nullopt, engine::FileExistsAction::Skip};
}
engine::PromptAnswer declined_answer(const engine::CertificatePrompt&) {
  return engine::CertificateAnswer{};
}
engine::PromptAnswer declined_answer(const engine::HostKeyPrompt&) {
  return engine::HostKeyAnswer{};
}
engine::PromptAnswer declined_answer(const engine::InsecureConnectionPrompt&) {
  return engine::InsecureConnectionAnswer{};
}
// Resumption is answered in the same type as an unencrypted connection, matching the branch the
// two share in gui_show_engine_prompt.
engine::PromptAnswer declined_answer(const engine::SessionResumptionPrompt&) {
  return engine::InsecureConnectionAnswer{};
}
engine::PromptAnswer declined_answer(const engine::QuestionsPrompt&) {
  return engine::QuestionsAnswer{{}, true};
}
// An empty password could also be a typed answer, so the trailing true is what marks this one as
// declined.
engine::PromptAnswer declined_answer(const engine::PasswordPrompt&) {
  return engine::PasswordAnswer{{}, std::nullopt, true};
}

template <class Question>
void push_prompt(AppState& state, std::string title, const PromptReplyRoute& route,
                 const Question& question) {
  gui_push_dialog(state,
                  std::make_unique<PromptDialog<Question>>(std::move(title), route, question));
}

}  // namespace

template <class Question>
void PromptDialog<Question>::on_close(AppState& app) {
  gui_send_prompt_reply(app, state.route, declined_answer(state.question));
}

bool gui_send_prompt_reply(AppState& state, const PromptReplyRoute& route,
                           engine::PromptAnswer answer) {
  engine::ReplyCommand reply{std::move(answer), route.request_id};
  // The reply is moved only in a branch that returns, so no later send sees a moved-from reply. A
  // false result means either that nobody holds the session or that the send failed.
  for (const ConnectionTab& tab : state.workspace.tabs) {
    if (tab.handle.id() == route.session_id) {
      return engine::engine_handle_send(tab.handle, std::move(reply)).has_value();
    }
  }
  // A queue slot may hold no session, so its handle is tested before its id is read.
  for (const queue::QueueWorkerSlot& slot : state.workspace.queue.slots) {
    if (slot.handle && slot.handle->id() == route.session_id) {
      return slot.handle->send(std::move(reply)).has_value();
    }
  }
  return false;
}

void gui_open_host_key_prompt(AppState& state, const PromptReplyRoute& route,
                              const engine::EnginePrompt& prompt) {
  const auto* question = std::get_if<engine::HostKeyPrompt>(&prompt);
  if (question == nullptr) return;
  push_prompt(state, question->changed ? "Host key changed" : "Unknown host key", route, *question);
}

void gui_show_engine_prompt(AppState& state, const PromptReplyRoute& route,
                            const engine::EnginePrompt& prompt) {
  std::visit(
      [&](const auto& question) {
        using T = std::decay_t<decltype(question)>;
        if constexpr (std::is_same_v<T, engine::FileExistsPrompt>) {
          push_prompt(state, "The file already exists", route, question);
        } else if constexpr (std::is_same_v<T, engine::CertificatePrompt>) {
          push_prompt(state, "Connection security", route, question);
        } else if constexpr (std::is_same_v<T, engine::HostKeyPrompt>) {
          gui_open_host_key_prompt(state, route, prompt);
        } else if constexpr (std::is_same_v<T, engine::InsecureConnectionPrompt> ||
                             std::is_same_v<T, engine::SessionResumptionPrompt>) {
          // A host and port already on record as insecure is answered yes at once with no dialog;
          // without a trust store the question is shown.
          if (state.services.trust_store &&
              state.services.trust_store->is_insecure_host(question.host, question.port)) {
            gui_send_prompt_reply(state, route, engine::InsecureConnectionAnswer{true, false});
          } else {
            push_prompt(state, "Insecure connection", route, question);
          }
        } else if constexpr (std::is_same_v<T, engine::QuestionsPrompt>) {
          push_prompt(state, "Sign-in", route, question);
        } else {
          push_prompt(state, "Sign-in", route, question);
        }
      },
      prompt);
}

// on_close is defined in this .cpp, so each question type needs its instantiation here for other
// files to link against it.
template class PromptDialog<engine::FileExistsPrompt>;
template class PromptDialog<engine::CertificatePrompt>;
template class PromptDialog<engine::HostKeyPrompt>;
template class PromptDialog<engine::InsecureConnectionPrompt>;
template class PromptDialog<engine::SessionResumptionPrompt>;
template class PromptDialog<engine::QuestionsPrompt>;
template class PromptDialog<engine::PasswordPrompt>;

}  // namespace quillon::gui
