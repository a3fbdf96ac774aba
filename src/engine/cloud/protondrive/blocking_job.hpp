#pragma once
// A job on the runtime's blocking pool: the sign-in proof, key derivations, key unlocking and
// the encryption of content blocks never run on an engine worker. A cancelled wait (Asio
// cancellation of the awaiting command) gives none and leaves the job to finish unobserved, so
// a job owns copies of its inputs.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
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

// A job already running on the pool while its starter goes on, taken when its value is needed:
// a download opens several blocks side by side while the next one arrives.
template <class R>
class StartedJob {
 public:
  // Whether the value is there, so that taking it does not wait.
  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  // The job's value (its exception rethrown); none when the wait was cancelled, and the job
  // then finishes unobserved.
  Task<std::optional<R>> take() {
    const std::shared_ptr<State> state = state_;
    auto [error] =
        co_await state->finished.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return std::nullopt;
    std::lock_guard lock(state->mutex);
    if (state->error) std::rethrow_exception(state->error);
    co_return std::move(state->value);
  }

  // Starts `job` on the pool (in place without one); the job owns its inputs.
  template <class F>
  static Task<StartedJob> start(const CommandContext& ctx, F job) {
    StartedJob started;
    started.state_ = std::make_shared<State>(co_await boost::asio::this_coro::executor);
    if (!ctx.blocking) {
      started.state_->run(job);
    } else {
      boost::asio::post(
          ctx.blocking->executor(),
          [state = started.state_, job = std::move(job)]() mutable { state->run(job); });
    }
    co_return started;
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : finished(executor, 1) {}
    mutable std::mutex mutex;
    bool done = false;
    std::optional<R> value;
    std::exception_ptr error;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> finished;

    template <class F>
    void run(F& job) {
      std::optional<R> made;
      std::exception_ptr thrown;
      try {
        made.emplace(job());
      } catch (...) {
        thrown = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        value = std::move(made);
        error = thrown;
        done = true;
      }
      finished.try_send(boost::system::error_code{});
    }
  };
  std::shared_ptr<State> state_;
};

template <class F, class R = std::invoke_result_t<F&>>
Task<StartedJob<R>> start_job(const CommandContext& ctx, F job) {
  return StartedJob<R>::start(ctx, std::move(job));
}

}  // namespace quillon::engine::cloud::protondrive
