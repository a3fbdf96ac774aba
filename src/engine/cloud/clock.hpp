#pragma once
// The clock of the cloud layer: the time of day that token expiries are measured against,
// and every wait of a retry, a back-off or a poll. One clock serves the process; a test puts
// a ManualCloudClock in its place, whose waits pass at once and move its time on, so that no
// test sleeps through a real wait.
//
//   if (!co_await cloud_wait(ctx, std::chrono::seconds(2))) co_return Cancelled;
//   auto done = co_await cloud_poll(ctx, {.limit = std::chrono::minutes(10)},
//                                   "The copy", [&]() -> Task<CloudResult<PollStep>> {...});
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

class CloudClock {
 public:
  virtual ~CloudClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Waits `duration`; false when the command is cancelled before or during the wait.
  virtual boost::asio::awaitable<bool> wait(const CommandContext& ctx,
                                            std::chrono::nanoseconds duration) = 0;
};

// The clock in use is the system's, whose waits are multiplied by the wait scale
// (set_retry_wait_scale), unless a test put another in place with set_cloud_clock
// (none: the system's again).
void set_cloud_clock(std::shared_ptr<CloudClock> clock);

// The time of day and a wait on the clock in use.
std::chrono::system_clock::time_point cloud_now();
boost::asio::awaitable<bool> cloud_wait(const CommandContext& ctx,
                                        std::chrono::nanoseconds duration);

// A clock for tests: starts at `start`, moves on only by the waits, which end at once (after
// letting other tasks run) and are recorded in order.
class ManualCloudClock final : public CloudClock {
 public:
  explicit ManualCloudClock(std::chrono::system_clock::time_point start);
  std::chrono::system_clock::time_point now() const override;
  boost::asio::awaitable<bool> wait(const CommandContext& ctx,
                                    std::chrono::nanoseconds duration) override;
  void advance(std::chrono::nanoseconds duration);
  std::vector<std::chrono::nanoseconds> waits() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::nanoseconds> waits_;
};

// Sets a clock for the life of a scope, then puts the system's back.
class ScopedCloudClock {
 public:
  explicit ScopedCloudClock(std::shared_ptr<CloudClock> clock) {
    set_cloud_clock(std::move(clock));
  }
  ~ScopedCloudClock() { set_cloud_clock(nullptr); }
  ScopedCloudClock(const ScopedCloudClock&) = delete;
  ScopedCloudClock& operator=(const ScopedCloudClock&) = delete;
};

// How a poll waits: the first wait, each next one `growth` times the last up to
// `longest_wait`, and the whole poll bounded by `limit` on the cloud clock.
struct PollPlan {
  std::chrono::nanoseconds first_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds longest_wait = std::chrono::seconds(10);
  double growth = 2.0;
  std::chrono::nanoseconds limit = std::chrono::minutes(5);
};

enum class PollStep : std::uint8_t { Done, Again };

// Asks `probe` until it answers Done, waiting between the questions by the plan. A probe's
// failure ends the poll with it; a cancel during a wait gives Cancelled; when the next wait
// would end past the limit, "{what} did not finish within {n} seconds." is logged and the
// poll gives TimedOut.
boost::asio::awaitable<CloudResult<void>> cloud_poll(
    const CommandContext& ctx, const PollPlan& plan, std::string_view what,
    const std::function<boost::asio::awaitable<CloudResult<PollStep>>()>& probe);

}  // namespace quillon::engine::cloud
