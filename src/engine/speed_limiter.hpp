#pragma once
// The speed limiter: two token buckets (inbound and outbound, in bytes) shared by every
// transfer of every session. Options "Enable speed limits", "Speedlimit inbound",
// "Speedlimit outbound" and "Speedlimit burst tolerance" are read at every call. A bucket
// saves up a thirtysecond of a second's traffic while idle (burst tolerance 0), or two or
// four seconds' worth (1 and 2) where the user allowed bursts.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/options.hpp"
#include "engine/speed_limiter_fwd.hpp"

namespace quillon::engine {

struct CommandContext;

enum class SpeedDirection : std::uint8_t { Inbound = 0, Outbound = 1 };

class SpeedLimiter {
 public:
  // What a bucket saves up while idle with "Speedlimit burst tolerance" 0, in seconds.
  static constexpr double kSmoothBurstSeconds = 1.0 / 32;

  // Both buckets start empty, refilled from the moment of creation.
  explicit SpeedLimiter(core::OptionsPtr options);

  struct Limits {
    double rate = 0;      // bytes per second
    double capacity = 0;  // bytes
  };
  // The limits that apply to one direction now; none when that direction is not limited.
  std::optional<Limits> current_limits(SpeedDirection direction) const;

  // A waiting block's place in the line of its direction. Blocks that have to wait are served
  // first come, first served, so that sessions sharing a budget get equal shares: only the
  // first in line may take tokens, and a block arriving while others wait lines up behind
  // them. A place leaves the line when it takes its tokens or is destroyed (an abandoned
  // wait), and must not outlive its limiter.
  class Place {
   public:
    Place(SpeedLimiter& limiter, SpeedDirection direction)
        : limiter_(&limiter), direction_(direction) {}
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class SpeedLimiter;
    SpeedLimiter* limiter_;
    SpeedDirection direction_;
    Place* prev_ = nullptr;
    Place* next_ = nullptr;
    bool in_line_ = false;
    double need_ = 0;
  };

  // One check of a bucket: refills it, then takes `amount` when the bucket holds
  // min(max(capacity, rate), amount) and `place` (when given) is first in line. Tokens saved
  // up while no block waits and the blocks taken are no longer due stop at the capacity. Returns
  // how long to sleep before the next check (zero: taken); a place not yet in line joins it.
  std::chrono::nanoseconds try_take(SpeedDirection direction, const Limits& limits,
                                    std::uint64_t amount, std::chrono::steady_clock::time_point now,
                                    Place* place = nullptr);

  // Token count of a bucket (for tests and diagnostics).
  double tokens(SpeedDirection direction) const;

 private:
  struct Bucket {
    mutable std::mutex mutex;
    double tokens = 0;
    std::chrono::steady_clock::time_point last_refill;
    std::chrono::steady_clock::time_point due;  // when the blocks taken so far are due at the rate
    double waiting = 0;      // what the first waiting block needs; 0 while none waits
    Place* first = nullptr;  // the line of waiting blocks
    Place* last = nullptr;
  };
  static void leave_line(Bucket& bucket, Place& place);
  core::OptionsPtr options_;
  Bucket buckets_[2];
};

// Waits until the direction's bucket allows a block of `amount` bytes (completes at once when
// no limit applies). Cancelling the wait takes nothing from the bucket.
boost::asio::awaitable<void> speed_limit_wait(SpeedLimiter& limiter, std::uint64_t amount,
                                              SpeedDirection direction);
// The same wait on the command's limiter, under its cancel signal: a wait for a low limit can
// last long, and a cancel (Pause all among them) must end it there. True once the block may go
// (at once without a limit), false when the command was cancelled first.
boost::asio::awaitable<bool> speed_limit_wait(const CommandContext& ctx, std::uint64_t amount,
                                              SpeedDirection direction);

}  // namespace quillon::engine
