#include "engine/deadline.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "engine/async.hpp"

namespace quillon::engine {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// The idle time-outs of every guarded step on one io_context, kept by one timer armed for the
// earliest deadline. A step's deadline is corrected lazily, from its session's last-activity
// stamp, only when it expires; traffic never touches a timer.
class WatchdogCore : public std::enable_shared_from_this<WatchdogCore> {
 public:
  void add(const std::shared_ptr<StepState>& step, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(step->executor);
    auto it = entries_.emplace(deadline, step);
    step->watchdog_entry = new Entries::iterator(it);
    if (deadline < armed_) arm_locked(deadline);
  }

  void remove(StepState& step) {
    std::lock_guard lock(mutex_);
    if (!step.watchdog_entry) return;
    auto* it = static_cast<Entries::iterator*>(step.watchdog_entry);
    entries_.erase(*it);
    delete it;
    step.watchdog_entry = nullptr;
  }

  void shutdown() {
    Entries dropped;
    std::unique_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mutex_);
      for (auto& [deadline, step] : entries_) {
        delete static_cast<Entries::iterator*>(step->watchdog_entry);
        step->watchdog_entry = nullptr;
      }
      dropped.swap(entries_);
      timer = std::move(timer_);
      closed_ = true;
    }
  }

 private:
  using Entries = std::multimap<Clock::time_point, std::shared_ptr<StepState>>;

  void arm_locked(Clock::time_point deadline) {
    armed_ = deadline;
    timer_->expires_at(deadline);
    timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->on_timer();
    });
  }

  void on_timer() {
    std::vector<std::shared_ptr<StepState>> expired;
    {
      std::lock_guard lock(mutex_);
      if (!timer_) return;
      const auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first <= now) {
        auto node = entries_.extract(entries_.begin());
        auto step = std::move(node.mapped());
        auto* slot = static_cast<Entries::iterator*>(step->watchdog_entry);
        // Moved only when traffic came after the step began and silence has not yet lasted a
        // whole time-out.
        std::optional<Clock::time_point> last;
        if (step->last_activity) {
          const auto stamp = step->last_activity->load(std::memory_order_acquire);
          if (stamp != 0) last = activity_epoch() + std::chrono::milliseconds(stamp - 1);
        }
        if (last && *last > step->started && *last + step->timeout > now) {
          *slot = entries_.emplace(*last + step->timeout, step);
        } else {
          delete slot;
          step->watchdog_entry = nullptr;
          expired.push_back(std::move(step));
        }
      }
      if (entries_.empty()) {
        armed_ = Clock::time_point::max();
      } else {
        arm_locked(entries_.begin()->first);
      }
    }
    for (auto& step : expired) step->post_end(StepEnd::TimedOut);
  }

  std::mutex mutex_;
  std::unique_ptr<asio::steady_timer> timer_;
  Entries entries_;
  bool closed_ = false;
  Clock::time_point armed_ = Clock::time_point::max();
};

class IdleWatchdog final : public asio::execution_context::service {
 public:
  using key_type = IdleWatchdog;
  static inline asio::execution_context::id id;

  explicit IdleWatchdog(asio::execution_context& context)
      : asio::execution_context::service(context), core_(std::make_shared<WatchdogCore>()) {}

  const std::shared_ptr<WatchdogCore>& core() const { return core_; }

 private:
  void shutdown() override { core_->shutdown(); }

  std::shared_ptr<WatchdogCore> core_;
};

}  // namespace

void StepState::post_end(StepEnd why) {
  asio::post(executor, [self = shared_from_this(), why] { self->end_for(why); });
}

asio::any_io_executor step_executor(const asio::any_io_executor& caller) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (caller.target<IoStrand>() || caller.target<asio::strand<asio::any_io_executor>>()) {
    return caller;
  }
  return asio::make_strand(caller);
}

StepGuard::StepGuard(const CommandContext& ctx, const std::shared_ptr<StepState>& step,
                     std::int64_t timeout_seconds)
    : step_(step), cancel_(ctx.cancel.get()) {
  if (timeout_seconds > 0) {
    step->started = Clock::now();
    step->timeout = std::chrono::seconds(timeout_seconds);
    step->last_activity = ctx.events.last_activity;
    auto& context = asio::query(step->executor, asio::execution::context);
    auto core = asio::use_service<IdleWatchdog>(context).core();
    core->add(step, step->started + step->timeout);
    watchdog_ = core;
  }
  if (cancel_) {
    cancel_->watch(*step, ctx.cancel_mark);
    watched_ = true;
  }
}

StepGuard::~StepGuard() {
  if (watched_) cancel_->unwatch(*step_);
  if (watchdog_) static_cast<WatchdogCore*>(watchdog_.get())->remove(*step_);
}

void log_step_timeout(const CommandContext& ctx, std::int64_t timeout_seconds) {
  send_log(
      ctx.events, core::LogKind::Error,
      fmt::format("The connection timed out after {} seconds without activity", timeout_seconds));
}

std::int64_t idle_timeout_seconds(const CommandContext& ctx) {
  if (!ctx.options) return 0;
  return core::options_get_int(*ctx.options, core::OptionId::Timeout);
}

}  // namespace detail

std::optional<std::chrono::steady_clock::time_point> last_activity_instant(
    const CommandContext& ctx) {
  if (!ctx.events.last_activity) return std::nullopt;
  const auto stamp = ctx.events.last_activity->load(std::memory_order_acquire);
  if (stamp == 0) return std::nullopt;
  return activity_epoch() + std::chrono::milliseconds(stamp - 1);  // stamps start at 1
}

asio::awaitable<void> wait_for_cancel(const CommandContext& ctx) {
  if (!ctx.cancel) {
    // Nobody can cancel: stay pending until our own cancellation.
    auto never = std::make_shared<CancelSignal>();
    co_await async_wait_cancel(never, never->count());
    co_return;
  }
  co_await async_wait_cancel(ctx.cancel, ctx.cancel_mark);
}

asio::awaitable<bool> sleep_cancellable(const CommandContext& ctx,
                                        std::chrono::steady_clock::duration duration) {
  auto sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  co_return co_await run_cancellable(ctx, sleep(duration));
}

}  // namespace quillon::engine
