#include "engine/prompt.hpp"

#include <atomic>

#include "engine/async.hpp"
#include "engine/deadline.hpp"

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

}  // namespace quillon::engine
