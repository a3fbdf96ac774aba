#pragma once
// Heavy computations of a sign-in or a transfer (a key derivation, a proof of work, a hash over
// much data) run on the runtime's blocking pool, so that the session's worker goes on serving
// the other sessions meanwhile; the wait ends at once when the command is cancelled (the job
// then runs to its end unobserved, so it must own what it touches).
//
//   auto keys = co_await cloud_run_heavy(ctx, [password, salt] { return derive(password, salt);
//   }); if (!keys) co_return keys.error();  // Cancelled
#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "engine/blocking.hpp"
#include "engine/cloud/request.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud {

// The job's value, or Cancelled. Without a pool in the context the job runs here.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) boost::asio::awaitable<CloudResult<R>> cloud_run_heavy(
    const CommandContext& ctx, F job) {
  if (cancel_requested(ctx)) co_return std::unexpected(CommandResult::Cancelled);
  if (!ctx.blocking) co_return job();
  // Named before the co_await: see the note on temporaries in engine/deadline.hpp.
  auto ran = run_blocking(*ctx.blocking, std::move(job));
  auto waited = co_await run_cancellable(ctx, std::move(ran));
  if (!waited || !*waited) co_return std::unexpected(CommandResult::Cancelled);
  co_return std::move(**waited);
}

}  // namespace quillon::engine::cloud
