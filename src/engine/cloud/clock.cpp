/*
 * Gives the cloud code one replaceable source of time and waits. cloud_now and cloud_wait fetch
 * the shared g_clock under its mutex, or the system clock when none is set, and call it with that
 * mutex released. cloud_poll waits through cloud_wait, so with a ManualCloudClock set beforehand a
 * whole poll passes without real waiting.
 */
#include "engine/cloud/clock.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/cloud/retry.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;

namespace {

class SystemClock final : public CloudClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  asio::awaitable<bool> wait(const CommandContext& ctx,
                             std::chrono::nanoseconds duration) override {
    // With a scale of 0.01, a wait of 10 seconds sleeps for 100 milliseconds.
    const auto scaled = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(duration.count()) * retry_wait_scale()));
    co_return co_await sleep_cancellable(ctx, scaled);
  }
};

std::mutex g_clock_mutex;
std::shared_ptr<CloudClock> g_clock;

// The clock in use, held for the length of one call even when a test swaps it meanwhile.
std::shared_ptr<CloudClock> current_clock() {
  static const auto system = std::make_shared<SystemClock>();
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock : system;
}

}  // namespace

void set_cloud_clock(std::shared_ptr<CloudClock> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

std::chrono::system_clock::time_point cloud_now() { return current_clock()->now(); }

asio::awaitable<bool> cloud_wait(const CommandContext& ctx, std::chrono::nanoseconds duration) {
  const auto clock = current_clock();
  co_return co_await clock->wait(ctx, duration);
}

ManualCloudClock::ManualCloudClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point ManualCloudClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<bool> ManualCloudClock::wait(const CommandContext& ctx,
                                             std::chrono::nanoseconds duration) {
  // A wait cancelled beforehand is not recorded and doesn't move the time on.
  if (cancel_requested(ctx)) co_return false;
  {
    // The block releases the lock before the co_await below: a mutex held across a suspension
    // would block other callers, and the coroutine might resume on another thread.
    std::lock_guard lock(mutex_);
    waits_.push_back(duration);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  }
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return !cancel_requested(ctx);
}

// Moves the time without adding to waits_, so waits() still shows only what the code under test
// asked for.
void ManualCloudClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

std::vector<std::chrono::nanoseconds> ManualCloudClock::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

asio::awaitable<CloudResult<void>> cloud_poll(
    const CommandContext& ctx, const PollPlan& plan, std::string_view what,
    const std::function<asio::awaitable<CloudResult<PollStep>>()>& probe) {
  // Adds up the planned waits only; the time the probes take isn't counted.
  std::chrono::nanoseconds waited{0};
  std::chrono::nanoseconds wait = plan.first_wait;
  for (;;) {
    auto step = co_await probe();
    if (!step) co_return std::unexpected(step.error());
    if (*step == PollStep::Done) co_return CloudResult<void>{};
    // Tested before the wait, so no wait is begun that would end past the limit. With PollPlan's
    // defaults the waits are 1, 2, 4, 8 and then 10 seconds each; after 295 seconds the next would
    // reach 305, past 300, so the poll gives up after 33 probes.
    if (waited + wait > plan.limit) {
      cloud_log_error(
          ctx, fmt::format("{} did not finish within {} seconds.", what,
                           std::chrono::duration_cast<std::chrono::seconds>(plan.limit).count()));
      co_return std::unexpected(CommandResult::TimedOut);
    }
    if (!co_await cloud_wait(ctx, wait)) co_return std::unexpected(CommandResult::Cancelled);
    waited += wait;
    wait = std::min(plan.longest_wait, std::chrono::nanoseconds(static_cast<std::int64_t>(
                                           static_cast<double>(wait.count()) * plan.growth)));
  }
}

}  // namespace quillon::engine::cloud
