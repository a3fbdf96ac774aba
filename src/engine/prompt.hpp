#pragma once
// Asking the user: send a prompt event and wait for the window's answer.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/context.hpp"
#include "engine/events.hpp"

namespace quillon::engine {

// Under the session's prompt lock (one prompt per session at a time, first come first served)
// takes the next request id, sends the Prompt event and waits for the answer carrying that id.
// None when the command is cancelled first or the session's handle is gone. Answers to earlier
// prompts are discarded.
boost::asio::awaitable<std::optional<PromptAnswer>> engine_ask_user(const CommandContext& ctx,
                                                                    EnginePrompt prompt);

// The password question (PasswordPrompt for `host`, the user name `user` shown, and asked too
// when `ask_user`), with `message` saying why when it is not empty. The typed answer, or none
// when the user declines, the command is cancelled or nothing answers.
boost::asio::awaitable<std::optional<PasswordAnswer>> ask_password(const CommandContext& ctx,
                                                                   std::string host,
                                                                   std::string user,
                                                                   std::string message,
                                                                   bool ask_user);

// What the user said to a connection without encryption.
enum class UnencryptedChoice : std::uint8_t {
  Proceed,
  Declined,
  Unanswered,  // cancelled, or the window went away
};

// The insecure-connection question (InsecureConnectionPrompt with the host, the port and
// `flags`) before a connection goes on without encryption. A host and port the trust store
// allows already are not asked about; a yes is kept there, for this run or for good when the
// user ticked "Don't ask again".
boost::asio::awaitable<UnencryptedChoice> ask_unencrypted(const CommandContext& ctx,
                                                          std::string host, std::uint16_t port,
                                                          std::uint8_t flags);

}  // namespace quillon::engine
