#pragma once
// Asking the user: send a prompt event and wait for the window's answer.
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "engine/context.hpp"
#include "engine/events.hpp"

namespace quillon::engine {

// Under the session's prompt lock (one prompt per session at a time, first come first served)
// takes the next request id, sends the Prompt event and waits for the answer carrying that id.
// None when the command is cancelled first or the session's handle is gone. Answers to earlier
// prompts are discarded.
boost::asio::awaitable<std::optional<PromptAnswer>> engine_ask_user(const CommandContext& ctx,
                                                                    EnginePrompt prompt);

}  // namespace quillon::engine
