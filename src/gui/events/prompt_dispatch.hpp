#pragma once
// Questions of engine sessions (file exists, certificate, host key, unencrypted connection,
// sign-in) turned into dialogs; each answer goes back through gui/prompts/prompt_reply.hpp.
#include "engine/events.hpp"
#include "gui/prompts/prompt_reply.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// Pushes the dialog for the question; every question is shown, none answered unseen.
void gui_show_engine_prompt(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                            DialogStack& dialogs, const PromptReplyRoute& route,
                            const engine::EnginePrompt& prompt);
// Pushes the host-key dialog for a question of that kind; drops any other question.
void gui_open_host_key_prompt(DialogStack& dialogs, const PromptReplyRoute& route,
                              const engine::EnginePrompt& prompt);
}  // namespace quillon::gui
