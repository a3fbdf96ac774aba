#pragma once
// A job on the runtime's blocking pool: the sign-in proof, key derivations, key unlocking and
// the encryption of content blocks never run on an engine worker. A cancelled wait (Asio
// cancellation of the awaiting command) gives none and leaves the job to finish unobserved, so
// a job owns copies of its inputs.
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/backend.hpp"
#include "engine/blocking.hpp"

namespace quillon::engine::cloud::protondrive {

template <class F, class R = std::invoke_result_t<F&>>
Task<std::optional<R>> run_job(const CommandContext& ctx, F job) {
  if (!ctx.blocking) co_return job();
  auto ran = co_await run_blocking(*ctx.blocking, std::move(job));
  if (!ran) co_return std::nullopt;
  co_return std::move(*ran);
}

}  // namespace quillon::engine::cloud::protondrive
