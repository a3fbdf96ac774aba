#include "engine/prompt.hpp"

#include <atomic>

#include "engine/async.hpp"
#include "engine/deadline.hpp"
#include "engine/secret.hpp"
#include "storage/trust_store.hpp"

namespace quillon::engine {

namespace {

// Request ids are unique in the program, not only within a session, so that an answer names
// its question whichever way it is routed.
std::atomic<std::uint64_t> g_last_request_id{0};

}  // namespace

asio::awaitable<std::optional<PromptAnswer>> engine_ask_user(const CommandContext& ctx,
                                                             EnginePrompt prompt) {
  if (!ctx.prompt_lock) co_return std::nullopt;
  auto lock = co_await run_cancellable(ctx, async_lock(ctx.prompt_lock->mutex));
  if (!lock) co_return std::nullopt;
  auto& state = *ctx.prompt_lock;
  const std::uint64_t request_id = g_last_request_id.fetch_add(1) + 1;
  send_engine_event(ctx.events, PromptEvent{std::move(prompt), request_id});
  for (;;) {
    auto message = co_await run_cancellable(ctx, async_receive(state.answers));
    // Cancelled, or the window's end of the answer channel is gone.
    if (!message || !*message) co_return std::nullopt;
    auto& [id, answer] = **message;
    if (id == request_id) co_return std::move(answer);
    // A late answer to an earlier prompt.
  }
}

asio::awaitable<std::optional<PasswordAnswer>> ask_password(const CommandContext& ctx,
                                                            std::string host, std::string user,
                                                            std::string message, bool ask_user) {
  constexpr std::uint8_t kAskUserName = 1;
  PasswordPrompt prompt;
  prompt.flags = ask_user ? kAskUserName : 0;
  prompt.host = std::move(host);
  prompt.user = std::move(user);
  prompt.message = std::move(message);
  EnginePrompt question = std::move(prompt);  // named: see the note in engine/deadline.hpp
  auto answer = co_await engine_ask_user(ctx, std::move(question));
  auto* typed = answer ? std::get_if<PasswordAnswer>(&*answer) : nullptr;
  if (typed == nullptr) co_return std::nullopt;
  if (typed->declined) {
    secure_wipe(typed->password.data(), typed->password.size());
    co_return std::nullopt;
  }
  co_return std::move(*typed);
}

asio::awaitable<UnencryptedChoice> ask_unencrypted(const CommandContext& ctx, std::string host,
                                                   std::uint16_t port, std::uint8_t flags) {
  if (ctx.trust_store && ctx.trust_store->is_insecure_host(host, port)) {
    co_return UnencryptedChoice::Proceed;
  }
  InsecureConnectionPrompt prompt;
  prompt.port = port;
  prompt.host = host;
  prompt.flags = flags;
  EnginePrompt question = std::move(prompt);  // named: see the note in engine/deadline.hpp
  auto answer = co_await engine_ask_user(ctx, std::move(question));
  if (!answer) co_return UnencryptedChoice::Unanswered;
  const auto* decision = std::get_if<InsecureConnectionAnswer>(&*answer);
  if (decision == nullptr || !decision->proceed) co_return UnencryptedChoice::Declined;
  if (ctx.trust_store) ctx.trust_store->add_insecure_host(host, port, decision->permanently);
  co_return UnencryptedChoice::Proceed;
}

}  // namespace quillon::engine
