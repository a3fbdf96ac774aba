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
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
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

// Where the guarded steps of one task run. The task is started bound to the host's Asio
// cancellation signal (run_hosted), and a step that the task awaits itself runs in place:
// ending the step early emits a terminal cancellation into the task, which reaches whatever
// the step's operation awaits. The host watches the session's cancel signal once per task,
// and keeps one entry with the runtime's idle watchdog that is moved only when it expires, so
// a step costs neither a task, nor a timer, nor a lock.
//
// Everything except the cancel signal's notify() runs on `executor()`, a strand.
class StepHost final : public Waiter, public std::enable_shared_from_this<StepHost> {
 public:
  explicit StepHost(asio::any_io_executor executor);
  ~StepHost() override;
  StepHost(const StepHost&) = delete;
  StepHost& operator=(const StepHost&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  asio::cancellation_slot slot() { return signal_.slot(); }

  // A task of the host begins (watching ctx's cancel signal from its mark on) or ends.
  void begin_task(const CommandContext& ctx);
  void end_task();
  bool task_running() const { return task_running_; }

  // Whether a step may run in place in the task whose cancellation slot is `current`: the
  // host's own task, with no step of it running.
  bool runs_here(const asio::cancellation_slot& current) const {
    return task_running_ && !step_active_ && task_slot_.is_connected() && current == task_slot_;
  }
  void set_task_slot(asio::cancellation_slot slot) { task_slot_ = slot; }

  void begin_step(const CommandContext& ctx, std::int64_t timeout_seconds);
  // The step's operation has finished (or thrown): how the step ended.
  StepEnd finish_step();
  // The task awaiting run_hosted was itself cancelled: the hosted task must unwind.
  bool abandoned() const { return abandoned_; }

  // Ends the hosted task for an enclosing cancellation (posted: callable from any thread).
  void post_abandon();

  // Called by the idle watchdog (posted to the strand) when the entry has expired.
  void on_deadline();

  // Bookkeeping of the idle watchdog, guarded by the watchdog's own lock.
  void* watchdog_entry = nullptr;

 private:
  void notify() override;  // the cancel signal was raised
  void on_cancel(std::uint64_t task);
  void end_step(StepEnd why);
  void arm(std::chrono::steady_clock::time_point deadline);

  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;
  asio::cancellation_slot task_slot_;
  bool task_running_ = false;
  bool abandoned_ = false;
  std::atomic<std::uint64_t> task_{0};
  CancelSignalPtr cancel_;

  bool step_active_ = false;
  StepEnd end_ = StepEnd::None;
  std::chrono::seconds timeout_{0};
  std::chrono::steady_clock::time_point started_{};
  const std::atomic<std::uint64_t>* last_activity_ = nullptr;

  std::shared_ptr<void> watchdog_;
  std::chrono::steady_clock::time_point armed_until_ = std::chrono::steady_clock::time_point::max();
};

// Sends the time-out line.
void log_step_timeout(const CommandContext& ctx, std::int64_t timeout_seconds);
// Option "Timeout" as read for one step.
std::int64_t idle_timeout_seconds(const CommandContext& ctx);
// The strand a step's operation runs on: the caller's own when it is a strand.
asio::any_io_executor step_executor(const asio::any_io_executor& caller);

template <class T>
using StepValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `op` as a step of the host's task, inside that task.
template <class T>
asio::awaitable<std::optional<StepValue<T>>> run_step_in_place(StepHost& host,
                                                               const CommandContext& ctx,
                                                               asio::awaitable<T> op,
                                                               std::int64_t timeout_seconds) {
  host.begin_step(ctx, timeout_seconds);
  std::optional<StepValue<T>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      value.emplace();
    } else {
      value.emplace(co_await std::move(op));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const StepEnd end = host.finish_step();
  if (end == StepEnd::None) {
    if (error) std::rethrow_exception(error);
    co_return value;
  }
  if (!host.abandoned()) {
    // The task goes on: clear the cancellation that ended the step.
    co_await asio::this_coro::reset_cancellation_state();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    host.set_task_slot(state.slot());
  }
  if (end == StepEnd::TimedOut) log_step_timeout(ctx, timeout_seconds);
  co_return std::nullopt;
}

template <class T>
asio::awaitable<T> hosted_entry(std::shared_ptr<StepHost> host, asio::awaitable<T> body) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  host->set_task_slot(state.slot());
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    co_return co_await std::move(body);
  }
}

// Ends the host's task when destroyed (also when the awaiting frame is dropped).
class HostedTask {
 public:
  HostedTask(std::shared_ptr<StepHost> host, const CommandContext& ctx) : host_(std::move(host)) {
    host_->begin_task(ctx);
  }
  ~HostedTask() { host_->end_task(); }
  HostedTask(const HostedTask&) = delete;
  HostedTask& operator=(const HostedTask&) = delete;

 private:
  std::shared_ptr<StepHost> host_;
};

// Runs `body` as the host's task: a task of its own, on the host's strand, bound to the
// host's cancellation signal. A cancellation of the awaiting task abandons it.
template <class T>
asio::awaitable<T> run_hosted(std::shared_ptr<StepHost> host, const CommandContext& ctx,
                              asio::awaitable<T> body) {
  HostedTask task(host, ctx);
  asio::cancellation_state outer_state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = outer_state.slot();
  if (outer.is_connected()) {
    outer.assign([host](asio::cancellation_type) { host->post_abandon(); });
  }
  auto executor = host->executor();
  auto slot = host->slot();
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(executor, hosted_entry(host, std::move(body)),
                            asio::bind_cancellation_slot(slot, asio::use_awaitable));
    if (outer.is_connected()) outer.clear();
  } else {
    T value = co_await asio::co_spawn(executor, hosted_entry(host, std::move(body)),
                                      asio::bind_cancellation_slot(slot, asio::use_awaitable));
    if (outer.is_connected()) outer.clear();
    co_return value;
  }
}

// Runs `op` as a guarded step; none when it was cancelled, timed out or abandoned.
template <class T>
asio::awaitable<std::optional<StepValue<T>>> run_guarded(const CommandContext& ctx,
                                                         asio::awaitable<T> op,
                                                         std::int64_t timeout_seconds) {
  if (cancel_requested(ctx)) co_return std::nullopt;
  if (StepHost* host = ctx.step_host.get()) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (host->runs_here(state.slot())) {
      co_return co_await run_step_in_place<T>(*host, ctx, std::move(op), timeout_seconds);
    }
  }
  // Awaited from another task (or a step inside a step): the step gets a task of its own.
  auto host = std::make_shared<StepHost>(step_executor(co_await asio::this_coro::executor));
  co_return co_await run_hosted(host, ctx,
                                run_step_in_place<T>(*host, ctx, std::move(op), timeout_seconds));
}

}  // namespace detail

// A step host for the commands of one session, on the session's strand (see
// run_hosted_command).
std::shared_ptr<detail::StepHost> make_step_host(asio::any_io_executor strand);

// Runs `task` (a command made with `ctx`) as a task of its own on the strand of
// ctx.step_host, so that the guarded steps it awaits itself run in place. Set ctx.step_host
// before `task` is made; one task per host at a time. Without a host the task simply runs.
template <class T>
asio::awaitable<T> run_hosted_command(const CommandContext& ctx, asio::awaitable<T> task) {
  if (!ctx.step_host || ctx.step_host->task_running()) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return;
    } else {
      co_return co_await std::move(task);
    }
  }
  if constexpr (std::is_void_v<T>) {
    co_await detail::run_hosted(ctx.step_host, ctx, std::move(task));
  } else {
    co_return co_await detail::run_hosted(ctx.step_host, ctx, std::move(task));
  }
}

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
