#pragma once
// Deadlines and cancellation of single steps of a command.
//
// run_cancellable(ctx, op): the operation's value, or none once the command is cancelled.
// run_with_idle_timeout(ctx, op): the same, and also none (after logging "The connection timed
// out after {} seconds without activity") once the session has moved no data for option
// "Timeout" seconds since the step began.
//
// A losing operation is abandoned at once through Asio cancellation: whatever it awaits is
// cancelled and its result, if any comes, is ignored. Operations therefore only need to honour
// Asio cancellation, as every Asio I/O object and the engine's own primitives do.
// The caller tells a cancel from a time-out with cancel_requested(ctx).
//
// Beware of g++ 12: inside a coroutine, a braced temporary (an aggregate such as
// `Prompt{...}`) or a lambda with captures written directly in a co_await expression is
// destroyed twice. Give such values a name first, then co_await with std::move(name).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/context.hpp"
#include "engine/detail/waiter.hpp"

namespace quillon::engine {

namespace asio = boost::asio;

// The instant of the session's last recorded traffic; none when there was none yet.
std::optional<std::chrono::steady_clock::time_point> last_activity_instant(
    const CommandContext& ctx);

// Completes once the running command has been cancelled (at once when it already has).
asio::awaitable<void> wait_for_cancel(const CommandContext& ctx);

namespace detail {

enum class StepEnd : std::uint8_t { None, Cancelled, TimedOut, Abandoned };

// The shared state of one guarded step. Its strand runs the operation and every decision
// about how the step ends.
class StepState : public Waiter, public std::enable_shared_from_this<StepState> {
 public:
  explicit StepState(asio::any_io_executor executor) : executor(std::move(executor)) {}

  // Ends the step for `why` unless the operation has already finished. Runs on `executor`.
  void end_for(StepEnd why) {
    if (done || end != StepEnd::None) return;
    end = why;
    signal.emit(asio::cancellation_type::terminal);
  }
  // Posts end_for to the step's executor (from any thread).
  void post_end(StepEnd why);

  // The cancel signal was raised (the step watches it as a Waiter).
  void notify() override { post_end(StepEnd::Cancelled); }

  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool done = false;
  StepEnd end = StepEnd::None;

  // Deadline bookkeeping, owned by the idle watchdog.
  std::chrono::steady_clock::time_point started{};
  std::chrono::seconds timeout{0};
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity;
  void* watchdog_entry = nullptr;
};

template <class T>
class StepResult final : public StepState {
 public:
  using StepState::StepState;
  std::optional<T> value;
  std::exception_ptr error;
};

// The strand a step's operation runs on: the caller's own when it is a strand.
asio::any_io_executor step_executor(const asio::any_io_executor& caller);

// Registers a step with the cancel signal and, when timeout > 0, with the idle watchdog of
// the step's runtime; deregisters both when destroyed.
class StepGuard {
 public:
  StepGuard(const CommandContext& ctx, const std::shared_ptr<StepState>& step,
            std::int64_t timeout_seconds);
  ~StepGuard();
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;

 private:
  std::shared_ptr<StepState> step_;
  CancelSignal* cancel_;
  std::shared_ptr<void> watchdog_;
  bool watched_ = false;
};

// Sends the time-out line.
void log_step_timeout(const CommandContext& ctx, std::int64_t timeout_seconds);
// Option "Timeout" as read for one step.
std::int64_t idle_timeout_seconds(const CommandContext& ctx);

template <class T>
using StepValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<void> run_step_child(std::shared_ptr<StepResult<StepValue<T>>> step,
                                     asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      step->value.emplace();
    } else {
      step->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    step->error = std::current_exception();
  }
  step->done = true;
}

// Runs `op` as a guarded step; none when it was cancelled, timed out or abandoned.
template <class T>
asio::awaitable<std::optional<StepValue<T>>> run_guarded(const CommandContext& ctx,
                                                         asio::awaitable<T> op,
                                                         std::int64_t timeout_seconds) {
  using V = StepValue<T>;
  if (cancel_requested(ctx)) co_return std::nullopt;
  auto caller = co_await asio::this_coro::executor;
  auto step = std::make_shared<StepResult<V>>(step_executor(caller));
  StepGuard guard(ctx, step, timeout_seconds);

  // Our own cancellation (an enclosing race gave up on us) abandons the operation too.
  asio::cancellation_state outer_state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = outer_state.slot();
  if (outer.is_connected()) {
    outer.assign([step](asio::cancellation_type) { step->post_end(StepEnd::Abandoned); });
  }

  co_await asio::co_spawn(step->executor, run_step_child<T>(step, std::move(op)),
                          asio::bind_cancellation_slot(step->signal.slot(), asio::use_awaitable));
  if (outer.is_connected()) outer.clear();

  if (step->end != StepEnd::None) {
    if (step->end == StepEnd::TimedOut) log_step_timeout(ctx, timeout_seconds);
    co_return std::nullopt;
  }
  if (step->error) std::rethrow_exception(step->error);
  co_return std::move(step->value);
}

}  // namespace detail

// The operation's value, or none when the command was cancelled first.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> run_cancellable(
    const CommandContext& ctx, asio::awaitable<T> op) {
  co_return co_await detail::run_guarded<T>(ctx, std::move(op), 0);
}
// For an operation without a value: true when it completed, false when cancelled.
inline asio::awaitable<bool> run_cancellable(const CommandContext& ctx, asio::awaitable<void> op) {
  auto outcome = co_await detail::run_guarded<void>(ctx, std::move(op), 0);
  co_return outcome.has_value();
}

// The operation's value, or none when the command was cancelled or the step timed out (the
// time-out line has then been logged).
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> run_with_idle_timeout(
    const CommandContext& ctx, asio::awaitable<T> op) {
  co_return co_await detail::run_guarded<T>(ctx, std::move(op), detail::idle_timeout_seconds(ctx));
}
inline asio::awaitable<bool> run_with_idle_timeout(const CommandContext& ctx,
                                                   asio::awaitable<void> op) {
  auto outcome =
      co_await detail::run_guarded<void>(ctx, std::move(op), detail::idle_timeout_seconds(ctx));
  co_return outcome.has_value();
}

// A cancellable pause: true when it ran its full length, false when cancelled.
asio::awaitable<bool> sleep_cancellable(const CommandContext& ctx,
                                        std::chrono::steady_clock::duration duration);

}  // namespace quillon::engine
