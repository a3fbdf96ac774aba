#pragma once
// Questions of engine sessions (file exists, certificate, host key, unencrypted connection,
// sign-in) turned into dialogs, and the way each answer goes back to the session that asked.
#include <cstdint>

#include "engine/events.hpp"

namespace quillon::gui {

struct AppState;

// Where the answer to one question goes: the session that asked, by its id (a tab's, a
// queue slot's or a listing job's; never a tab's position, which changes as tabs close), and
// the question's request id, unique in the program.
struct PromptReplyRoute {
  std::uint64_t session_id = 0;
  std::uint64_t request_id = 0;

  friend bool operator==(const PromptReplyRoute&, const PromptReplyRoute&) = default;
};

// Pushes the dialog for the question; every question is shown, none answered unseen.
void gui_show_engine_prompt(AppState& state, const PromptReplyRoute& route,
                            const engine::EnginePrompt& prompt);
// Pushes the host-key dialog for a question of that kind; drops any other question.
void gui_open_host_key_prompt(AppState& state, const PromptReplyRoute& route,
                              const engine::EnginePrompt& prompt);
// Sends the answer to the session the route names through the session registry, whoever holds
// it now (a tab's pending question with that request id is cleared); false when that session
// is gone.
bool gui_send_prompt_reply(AppState& state, const PromptReplyRoute& route,
                           engine::PromptAnswer answer);
// Whether the session the route names is still held by a tab, a queue slot or a folder job,
// as the session registry knows it.
bool gui_prompt_session_alive(const AppState& state, const PromptReplyRoute& route);

}  // namespace quillon::gui
