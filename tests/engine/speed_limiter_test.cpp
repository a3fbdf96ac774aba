// The speed limiter: bucket arithmetic at given instants, and measured rates.
#include "engine/speed_limiter.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace quillon::engine::testing {
namespace {

using Clock = std::chrono::steady_clock;

class SpeedLimiterTest : public EngineTest {
 protected:
  void limit(std::int64_t inbound_kib, std::int64_t outbound_kib, std::int64_t burst = 0) {
    core::options_set_int(*options_, core::OptionId::EnableSpeedLimits, 1);
    core::options_set_int(*options_, core::OptionId::SpeedlimitInbound, inbound_kib);
    core::options_set_int(*options_, core::OptionId::SpeedlimitOutbound, outbound_kib);
    core::options_set_int(*options_, core::OptionId::SpeedlimitBurstTolerance, burst);
  }
};

TEST_F(SpeedLimiterTest, NoLimitLeavesTheBucketsAlone) {
  SpeedLimiter limiter(options_);
  EXPECT_FALSE(limiter.current_limits(SpeedDirection::Inbound));  // option 20 off
  limit(0, 50);
  EXPECT_FALSE(limiter.current_limits(SpeedDirection::Inbound));  // direction limit 0
  ASSERT_TRUE(limiter.current_limits(SpeedDirection::Outbound));
  run_sync(runtime_.handle(), [](SpeedLimiter& l) -> asio::awaitable<int> {
    co_await speed_limit_wait(l, 1 << 30, SpeedDirection::Inbound);
    co_return 0;
  }(limiter));
  EXPECT_EQ(limiter.tokens(SpeedDirection::Inbound), 0.0);
}

TEST_F(SpeedLimiterTest, BucketArithmetic) {
  limit(100, 100);
  SpeedLimiter limiter(options_);
  const auto t0 = Clock::now();
  const auto limits = *limiter.current_limits(SpeedDirection::Inbound);
  EXPECT_EQ(limits.rate, 102400.0);
  EXPECT_EQ(limits.capacity, 3200.0);  // a thirtysecond of a second
  // Empty at creation: the first 32 KiB block waits about 0.32 s.
  const auto wait = limiter.try_take(SpeedDirection::Inbound, limits, 32768, t0);
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), 0.32, 0.01);
  EXPECT_EQ(limiter.try_take(SpeedDirection::Inbound, limits, 32768, t0 + 330ms).count(), 0);

  // A 10 MiB block goes through once the bucket holds a second's worth and leaves a debt;
  // the half second idle before it was asked for saved up only the capacity.
  SpeedLimiter big(options_);
  const auto b0 = Clock::now();
  EXPECT_GT(big.try_take(SpeedDirection::Inbound, limits, 10 << 20, b0 + 500ms).count(), 0);
  EXPECT_GT(big.try_take(SpeedDirection::Inbound, limits, 10 << 20, b0 + 1100ms).count(), 0);
  EXPECT_EQ(big.try_take(SpeedDirection::Inbound, limits, 10 << 20, b0 + 1500ms).count(), 0);
  EXPECT_NEAR(big.tokens(SpeedDirection::Inbound), 102400.0 - (10 << 20), 1.0);
  // The next block waits, in sleeps of at most one second.
  const auto next = big.try_take(SpeedDirection::Inbound, limits, 1024, b0 + 1600ms);
  EXPECT_EQ(next, std::chrono::nanoseconds(std::chrono::seconds(1)));
  // Directions are independent.
  EXPECT_EQ(big.tokens(SpeedDirection::Outbound), 0.0);
}

TEST_F(SpeedLimiterTest, BurstToleranceSavesUpToFourSeconds) {
  limit(100, 100, 2);
  SpeedLimiter limiter(options_);
  const auto t0 = Clock::now();
  const auto limits = *limiter.current_limits(SpeedDirection::Outbound);
  EXPECT_EQ(limits.capacity, 409600.0);
  EXPECT_EQ(limiter.try_take(SpeedDirection::Outbound, limits, 409600, t0 + 10s).count(), 0);
  EXPECT_GT(limiter.try_take(SpeedDirection::Outbound, limits, 1024, t0 + 10s).count(), 0);
}

// After a long pause, a transfer that takes blocks as fast as the bucket allows moves no more
// than a few percent over the rate in any second, the first one included.
TEST_F(SpeedLimiterTest, HoldsTheRateOverAnySecondAfterAPause) {
  for (const std::int64_t kib : {100, 20000}) {
    limit(kib, kib);
    SpeedLimiter limiter(options_);
    const auto limits = *limiter.current_limits(SpeedDirection::Inbound);
    // The clock is stepped by the waits the limiter asks for.
    auto now = Clock::now() + 10s;
    std::vector<std::pair<Clock::time_point, std::uint64_t>> taken;
    const std::uint64_t block = kib >= 1000 ? 65536 : 1024;
    const auto end = now + 5s;
    while (now < end) {
      const auto wait = limiter.try_take(SpeedDirection::Inbound, limits, block, now);
      if (wait.count() == 0) {
        taken.emplace_back(now, block);
      } else {
        now += wait;
      }
    }
    double worst = 0;
    for (std::size_t from = 0; from < taken.size(); ++from) {
      std::uint64_t bytes = 0;
      for (std::size_t i = from; i < taken.size() && taken[i].first < taken[from].first + 1s; ++i) {
        bytes += taken[i].second;
      }
      worst = std::max(worst, static_cast<double>(bytes) / limits.rate);
    }
    EXPECT_LE(worst, 1.05) << kib << " KiB/s";
    EXPECT_GE(worst, 0.95) << kib << " KiB/s";
  }
}

// A sender whose every block takes part of its own time to send (a loaded machine, a slow
// socket) still moves at the rate, and no faster over any second.
TEST_F(SpeedLimiterTest, TimeSpentSendingABlockIsNotLostToTheRate) {
  limit(2048, 2048);
  const std::uint64_t block = 256 * 1024;  // due in 125 ms at 2 MiB/s
  for (const auto sending : {40ms, 75ms, 120ms}) {
    SpeedLimiter limiter(options_);
    const auto limits = *limiter.current_limits(SpeedDirection::Outbound);
    auto now = Clock::now() + 10s;
    const auto start = now;
    std::vector<Clock::time_point> taken;
    while (now < start + 3s) {
      SpeedLimiter::Place place(limiter, SpeedDirection::Outbound);
      for (;;) {
        const auto wait = limiter.try_take(SpeedDirection::Outbound, limits, block, now, &place);
        if (wait.count() == 0) break;
        now += wait;
      }
      taken.push_back(now);
      now += sending;
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = static_cast<double>(block * taken.size()) / seconds;
    EXPECT_GE(rate / limits.rate, 0.95) << sending.count() << " ms a block";
    double worst = 0;
    for (std::size_t from = 0; from < taken.size(); ++from) {
      std::size_t blocks = 0;
      while (from + blocks < taken.size() && taken[from + blocks] < taken[from] + 1s) ++blocks;
      worst = std::max(worst, static_cast<double>(block * blocks) / limits.rate);
    }
    EXPECT_LE(worst, 1.15) << sending.count() << " ms a block";
    // Idle afterwards: the bucket saves up no more than the last block it was still due for.
    now += 5s;
    limiter.try_take(SpeedDirection::Outbound, limits, 0, now);
    EXPECT_LE(limiter.tokens(SpeedDirection::Outbound), static_cast<double>(block) + 1.0);
  }
}

TEST_F(SpeedLimiterTest, WaitingBlocksAreServedInArrivalOrder) {
  limit(100, 100);
  SpeedLimiter limiter(options_);
  const auto t0 = Clock::now();
  const auto limits = *limiter.current_limits(SpeedDirection::Inbound);
  const auto in = SpeedDirection::Inbound;
  SpeedLimiter::Place first(limiter, in);
  auto second = std::make_unique<SpeedLimiter::Place>(limiter, in);
  auto seconds = [](std::chrono::nanoseconds wait) {
    return std::chrono::duration<double>(wait).count();
  };
  // Both find the bucket short and line up; the second waits for both blocks' tokens.
  EXPECT_NEAR(seconds(limiter.try_take(in, limits, 10240, t0, &first)), 0.1, 0.01);
  EXPECT_NEAR(seconds(limiter.try_take(in, limits, 10240, t0, second.get())), 0.2, 0.01);
  // Enough for one block: only the first in line may take it, not a newcomer either.
  SpeedLimiter::Place newcomer(limiter, in);
  EXPECT_GT(limiter.try_take(in, limits, 10240, t0 + 150ms, second.get()).count(), 0);
  EXPECT_GT(limiter.try_take(in, limits, 10240, t0 + 150ms, &newcomer).count(), 0);
  EXPECT_EQ(limiter.try_take(in, limits, 10240, t0 + 150ms, &first).count(), 0);
  // An abandoned wait leaves the line: the one behind it moves up.
  second.reset();
  EXPECT_EQ(limiter.try_take(in, limits, 10240, t0 + 260ms, &newcomer).count(), 0);
  // Uploads have their own line.
  SpeedLimiter::Place up(limiter, SpeedDirection::Outbound);
  EXPECT_EQ(limiter.try_take(SpeedDirection::Outbound, limits, 1024, t0 + 360ms, &up).count(), 0);
}

// Moves `blocks` blocks through the limiter and gives the seconds from creation to the end.
double timed_run(const RuntimeHandle& runtime, SpeedLimiter& limiter, Clock::time_point created,
                 std::uint64_t block, int blocks, SpeedDirection direction) {
  run_sync(runtime,
           [](SpeedLimiter& l, std::uint64_t block, int blocks,
              SpeedDirection d) -> asio::awaitable<int> {
             for (int i = 0; i < blocks; ++i) co_await speed_limit_wait(l, block, d);
             co_return 0;
           }(limiter, block, blocks, direction));
  return std::chrono::duration<double>(Clock::now() - created).count();
}

TEST_F(SpeedLimiterTest, SustainsTheConfiguredRate) {
  struct Case {
    std::int64_t kib;
    std::uint64_t block;
    int blocks;
  };
  for (auto c : {Case{100, 4096, 75}, Case{2048, 32768, 192}}) {
    limit(c.kib, c.kib);
    const auto created = Clock::now();
    SpeedLimiter limiter(options_);
    const double seconds =
        timed_run(runtime_.handle(), limiter, created, c.block, c.blocks, SpeedDirection::Inbound);
    const double rate = static_cast<double>(c.block) * c.blocks / seconds;
    const double target = static_cast<double>(c.kib) * 1024;
    EXPECT_NEAR(rate / target, 1.0, 0.05) << c.kib << " KiB/s measured " << rate;
  }
}

TEST_F(SpeedLimiterTest, TwoSessionsShareOneBudgetFairly) {
  limit(2048, 2048);
  auto limiter = std::make_shared<SpeedLimiter>(options_);
  const auto created = Clock::now();
  const auto end = created + 3s;
  auto pump = [](std::shared_ptr<SpeedLimiter> l, Clock::time_point end,
                 SpeedDirection d) -> asio::awaitable<std::uint64_t> {
    std::uint64_t moved = 0;
    while (Clock::now() < end) {
      co_await speed_limit_wait(*l, 16384, d);
      moved += 16384;
    }
    co_return moved;
  };
  auto a = asio::co_spawn(*runtime_.handle()->make_strand(),
                          pump(limiter, end, SpeedDirection::Inbound), asio::use_future);
  auto b = asio::co_spawn(*runtime_.handle()->make_strand(),
                          pump(limiter, end, SpeedDirection::Inbound), asio::use_future);
  // An upload at the same time has its own full budget.
  auto up = asio::co_spawn(*runtime_.handle()->make_strand(),
                           pump(limiter, end, SpeedDirection::Outbound), asio::use_future);
  const double moved_a = static_cast<double>(a.get());
  const double moved_b = static_cast<double>(b.get());
  const double moved_up = static_cast<double>(up.get());
  const double seconds = std::chrono::duration<double>(Clock::now() - created).count();
  const double target = 2048.0 * 1024;
  EXPECT_NEAR((moved_a + moved_b) / seconds / target, 1.0, 0.05);
  EXPECT_NEAR(moved_a / (moved_a + moved_b), 0.5, 0.05);
  EXPECT_NEAR(moved_up / seconds / target, 1.0, 0.05);
}

}  // namespace
}  // namespace quillon::engine::testing
