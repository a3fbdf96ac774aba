/*
 * Ends a guarded step early when its command is cancelled, its session stays silent too long or
 * the task awaiting it is abandoned. While a step is active these causes meet in end_step, which
 * keeps the first reason and emits a terminal cancellation into the hosted task; finish_step then
 * hands the reason to run_step_in_place. Cancels arrive through notify and on_cancel, while
 * deadlines go through arm to the WatchdogCore, whose timer leads back to on_deadline. A host
 * expects begin_task, then one step at a time, then end_task, and its step state has no lock but
 * relies on the strand.
 */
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

// The instant of a last-activity stamp; none for 0 (no traffic yet). Stamps start at 1.
std::optional<Clock::time_point> stamp_instant(std::uint64_t stamp) {
  if (stamp == 0) return std::nullopt;
  // Stamp 1 is the epoch itself, so stamp 1501 gives the epoch plus 1500 ms.
  return activity_epoch() + std::chrono::milliseconds(stamp - 1);
}

// The idle deadlines of every step host on one io_context, kept by one timer armed for the
// earliest. A host has at most one entry; an expired entry is handed back to its host, which
// decides on its own strand whether its running step has timed out.
class WatchdogCore : public std::enable_shared_from_this<WatchdogCore> {
 public:
  void set(const std::shared_ptr<StepHost>& host, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(plain_executor(host->executor()));
    // The host carries a heap copy of its own map iterator, so its entry is found without a
    // search, even among equal deadlines.
    if (auto* old = static_cast<Entries::iterator*>(host->watchdog_entry)) {
      entries_.erase(*old);
      *old = entries_.emplace(deadline, host);
    } else {
      host->watchdog_entry = new Entries::iterator(entries_.emplace(deadline, host));
    }
    // A later deadline leaves the timer alone. If it is armed for second 30 and the only entry
    // moves to 40, it still fires at 30, finds nothing expired and is armed again for 40.
    if (deadline < armed_) arm_locked(deadline);
  }

  void remove(StepHost& host) {
    std::shared_ptr<StepHost> entry;  // released after the lock
    std::lock_guard lock(mutex_);
    auto* it = static_cast<Entries::iterator*>(host.watchdog_entry);
    if (!it) return;
    host.watchdog_entry = nullptr;
    entry = std::move(entries_.extract(*it).mapped());
    delete it;
  }

  void shutdown() {
    // Declared outside the locked block, so that host references and the timer are released only
    // after the mutex is.
    Entries dropped;
    std::unique_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mutex_);
      for (auto& [deadline, host] : entries_) {
        delete static_cast<Entries::iterator*>(host->watchdog_entry);
        host->watchdog_entry = nullptr;
      }
      dropped.swap(entries_);
      timer = std::move(timer_);
      closed_ = true;
    }
  }

 private:
  using Entries = std::multimap<Clock::time_point, std::shared_ptr<StepHost>>;

  // The timer runs on the io_context itself, not on the strand of whichever host came first.
  static asio::any_io_executor plain_executor(const asio::any_io_executor& executor) {
    using IoStrand = asio::strand<asio::io_context::executor_type>;
    if (const auto* strand = executor.target<IoStrand>()) return strand->get_inner_executor();
    return executor;
  }

  void arm_locked(Clock::time_point deadline) {
    armed_ = deadline;
    // Changing the expiry cancels the pending wait, whose handler then sees operation_aborted. A
    // handler already queued as successful still runs on_timer, which merely checks the entries
    // again. The handler holds a weak reference because the core owns the timer.
    timer_->expires_at(deadline);
    timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->on_timer();
    });
  }

  void on_timer() {
    std::vector<std::shared_ptr<StepHost>> expired;
    {
      std::lock_guard lock(mutex_);
      // After shutdown the timer is gone, and arm_locked would dereference null.
      if (!timer_) return;
      const auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first <= now) {
        auto node = entries_.extract(entries_.begin());
        auto host = std::move(node.mapped());
        delete static_cast<Entries::iterator*>(host->watchdog_entry);
        host->watchdog_entry = nullptr;
        expired.push_back(std::move(host));
      }
      if (entries_.empty()) {
        // Left at the past instant, armed_ would make set take every new deadline for a later one
        // and never start the timer.
        armed_ = Clock::time_point::max();
      } else {
        arm_locked(entries_.begin()->first);
      }
    }
    // These entries are already out of the map, so a host whose step may still go on has to call
    // arm again from on_deadline.
    for (auto& host : expired) {
      asio::post(host->executor(), [host] { host->on_deadline(); });
    }
  }

  std::mutex mutex_;
  std::unique_ptr<asio::steady_timer> timer_;
  Entries entries_;
  bool closed_ = false;
  Clock::time_point armed_ = Clock::time_point::max();
};

// Ties one WatchdogCore to each execution context that uses it. The context calls shutdown before
// it destroys its services, and hosts share ownership of the core, so an end_task that runs later
// can still call remove: it finds no entry and returns.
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

StepHost::StepHost(asio::any_io_executor executor) : executor_(std::move(executor)) {}

StepHost::~StepHost() {
  if (cancel_) cancel_->unwatch(*this);
}

void StepHost::begin_task(const CommandContext& ctx) {
  // The new number must be in place before watch, which may post a notification at once. It also
  // voids leftovers: a cancel posted for task 4 that runs during task 5 is dropped by on_cancel.
  task_.fetch_add(1, std::memory_order_relaxed);
  task_running_ = true;
  abandoned_ = false;
  cancel_ = ctx.cancel;
  // Notifies at once (posted) when the command is already cancelled.
  if (cancel_) cancel_->watch(*this, ctx.cancel_mark);
}

void StepHost::end_task() {
  task_running_ = false;
  step_active_ = false;
  task_slot_ = asio::cancellation_slot();
  if (cancel_) {
    cancel_->unwatch(*this);
    cancel_.reset();
  }
  if (watchdog_) {
    // The entry owns a reference to the host and would keep it alive until the deadline. Resetting
    // armed_until_ lets the next task's first step arm a new one.
    static_cast<WatchdogCore*>(watchdog_.get())->remove(*this);
    armed_until_ = Clock::time_point::max();
  }
  // The finished task's cancellation handler stays in the slot until the next task replaces
  // it (it may still be unwinding); nothing is emitted between tasks.
}

void StepHost::notify() {
  // Under the cancel signal's lock: only post.
  auto self = weak_from_this().lock();
  if (!self) return;
  asio::post(executor_, [self = std::move(self), task = task_.load(std::memory_order_relaxed)] {
    self->on_cancel(task);
  });
}

void StepHost::on_cancel(std::uint64_t task) {
  if (task != task_.load(std::memory_order_relaxed) || !task_running_) return;
  // Between steps this does nothing; run_guarded checks cancel_requested before it starts the next
  // step.
  end_step(StepEnd::Cancelled);
}

void StepHost::post_abandon() {
  asio::post(executor_, [self = shared_from_this(), task = task_.load(std::memory_order_relaxed)] {
    if (task != self->task_.load(std::memory_order_relaxed) || !self->task_running_) {
      return;
    }
    // Set before the step ends, so that run_step_in_place leaves the task's cancellation state
    // uncleared and the task unwinds instead of going on.
    self->abandoned_ = true;
    if (self->step_active_) {
      self->end_step(StepEnd::Abandoned);
    } else {
      // Between steps: the task's next await throws.
      self->signal_.emit(asio::cancellation_type::terminal);
    }
  });
}

void StepHost::begin_step(const CommandContext& ctx, std::int64_t timeout_seconds) {
  step_active_ = true;
  end_ = StepEnd::None;
  if (timeout_seconds <= 0) {
    timeout_ = std::chrono::seconds(0);
    return;
  }
  timeout_ = std::chrono::seconds(timeout_seconds);
  started_ = Clock::now();
  last_activity_ = ctx.events.last_activity.get();
  // The watchdog's entry only ever moves earlier here; a later deadline is found when the
  // entry expires (on_deadline).
  if (const auto deadline = started_ + timeout_; deadline < armed_until_) arm(deadline);
}

StepEnd StepHost::finish_step() {
  step_active_ = false;
  last_activity_ = nullptr;
  // Resetting the reason keeps it from leaking into the next step.
  return std::exchange(end_, StepEnd::None);
}

void StepHost::end_step(StepEnd why) {
  // The first reason wins: a cancel that comes after a time-out changes nothing and emits no
  // second signal.
  if (!step_active_ || end_ != StepEnd::None) return;
  end_ = why;
  signal_.emit(asio::cancellation_type::terminal);
}

void StepHost::arm(Clock::time_point deadline) {
  if (!watchdog_) {
    auto& context = asio::query(executor_, asio::execution::context);
    // The first arm creates the context's service if needed; later ones use the cached pointer.
    watchdog_ = asio::use_service<IdleWatchdog>(context).core();
  }
  armed_until_ = deadline;
  static_cast<WatchdogCore*>(watchdog_.get())->set(shared_from_this(), deadline);
}

// Decides whether an expired entry means a time-out. With a 30 s limit, a step begun at second 10
// may inherit an entry for 30 from an earlier step. If traffic was last seen at 25, the deadline
// becomes 55 and the entry is armed again; without any traffic since 10 it becomes 40.
void StepHost::on_deadline() {
  // The watchdog has dropped the entry, so even when no step is active the next one must see that
  // nothing is armed.
  armed_until_ = Clock::time_point::max();
  if (!step_active_ || end_ != StepEnd::None || timeout_.count() <= 0) return;
  const auto now = Clock::now();
  // Silence is measured from the step's start, or from traffic recorded after it.
  auto deadline = started_ + timeout_;
  if (last_activity_) {
    const auto last = stamp_instant(last_activity_->load(std::memory_order_acquire));
    if (last && *last > started_) deadline = *last + timeout_;
  }
  if (deadline > now) {
    arm(deadline);
  } else {
    end_step(StepEnd::TimedOut);
  }
}

asio::any_io_executor step_executor(const asio::any_io_executor& caller) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  // An existing strand is reused, so the step stays serialized with its caller's other work.
  if (caller.target<IoStrand>() || caller.target<asio::strand<asio::any_io_executor>>()) {
    return caller;
  }
  return asio::make_strand(caller);
}

void log_step_timeout(const CommandContext& ctx, std::int64_t timeout_seconds) {
  send_log(
      ctx.events, core::LogKind::Error,
      fmt::format("The connection timed out after {} seconds without activity", timeout_seconds));
}

std::int64_t idle_timeout_seconds(const CommandContext& ctx) {
  // Zero makes begin_step set no deadline.
  if (!ctx.options) return 0;
  return core::options_get_int(*ctx.options, core::OptionId::Timeout);
}

}  // namespace detail

std::shared_ptr<detail::StepHost> make_step_host(asio::any_io_executor strand) {
  return std::make_shared<detail::StepHost>(detail::step_executor(strand));
}

std::optional<std::chrono::steady_clock::time_point> last_activity_instant(
    const CommandContext& ctx) {
  if (!ctx.events.last_activity) return std::nullopt;
  return detail::stamp_instant(ctx.events.last_activity->load(std::memory_order_acquire));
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
  // The duration is a parameter, not a capture, so it lives in the coroutine's frame. On a cancel
  // the wait throws, and run_step_in_place turns that into an empty result, hence false.
  auto sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  co_return co_await run_cancellable(ctx, sleep(duration));
}

}  // namespace quillon::engine
