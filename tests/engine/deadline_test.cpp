// The engine's primitives and the two step guards: cancellation, idle time-outs, and the
// abandoning of the losing operation.
#include "engine/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/async.hpp"
#include "engine_fixture.hpp"

namespace quillon::engine::testing {
namespace {

using Clock = std::chrono::steady_clock;

class DeadlineTest : public EngineTest {
 protected:
  CommandContext context() {
    CommandContext ctx;
    ctx.options = options_;
    ctx.events.channel = events_tx_;
    ctx.events.session_id = 5;
    ctx.cancel = std::make_shared<CancelSignal>();
    ctx.cancel_mark = ctx.cancel->count();
    ctx.prompt_lock = std::make_shared<PromptLock>();
    return ctx;
  }
  std::vector<LogMessage> drained_logs() {
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    std::vector<LogMessage> logs;
    for (auto& [id, e] : pairs) {
      if (auto* log = std::get_if<LogMessage>(&e)) logs.push_back(*log);
    }
    return logs;
  }
};

// Where a guarded step runs: in place, inside a command that runs as an engine session runs
// it (the context has a step host), or in a task of its own (no host, or another task).
enum class StepPlace { InPlace, OwnTask };

class StepGuardTest : public DeadlineTest, public ::testing::WithParamInterface<StepPlace> {
 protected:
  // A context for the command; with InPlace it gets a step host on `strand_`.
  CommandContext command_context() {
    auto ctx = context();
    if (GetParam() == StepPlace::InPlace) ctx.step_host = make_step_host(strand_);
    return ctx;
  }
  // Runs `command` (made with ctx) to its end, as run_sync does.
  template <class T>
  T run_command(const CommandContext& ctx, asio::awaitable<T> command) {
    auto future =
        asio::co_spawn(strand_, run_hosted_command(ctx, std::move(command)), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "command did not finish";
      std::abort();
    }
    return future.get();
  }

  asio::any_io_executor strand_ = *runtime_.handle()->make_strand();
};

INSTANTIATE_TEST_SUITE_P(Places, StepGuardTest,
                         ::testing::Values(StepPlace::InPlace, StepPlace::OwnTask),
                         [](const auto& info) {
                           return info.param == StepPlace::InPlace ? "InPlace" : "OwnTask";
                         });

asio::awaitable<int> sleep_then(Clock::duration d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> ready(int value) { co_return value; }

// Raises the signal after a delay, from another thread (as the window does).
std::jthread raise_after(CancelSignalPtr signal, Clock::duration d) {
  return std::jthread([signal, d] {
    std::this_thread::sleep_for(d);
    signal->raise();
  });
}

TEST_F(DeadlineTest, ChannelDeliversInOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = make_channel<int>();
  auto rx_ptr = std::make_shared<Receiver<int>>(std::move(rx));
  std::jthread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  auto received = run_sync(runtime_.handle(), [](auto rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    while (auto v = co_await async_receive(*rx)) values.push_back(*v);
    co_return values;
  }(rx_ptr));
  ASSERT_EQ(received.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(received[i], i);

  // A dropped receiving end makes sends fail and hands the value back.
  auto [tx2, rx2] = make_channel<std::string>();
  { auto gone = std::move(rx2); }
  auto sent = tx2.send("back");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "back");
}

// A wait that holds back wake-ups: values that can wait pile up without ending it; a value
// sent to wake at once, a released hold or the last sender's end ends it, and every value is
// still there in order.
TEST_F(DeadlineTest, AWaitHoldingWakeUpsEndsOnlyForWhatCannotWait) {
  enum class End { Urgent, Released, Closed };
  for (const End end : {End::Urgent, End::Released, End::Closed}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto [tx, rx] = make_channel<int>();
    auto rx_ptr = std::make_shared<Receiver<int>>(std::move(rx));
    auto strand = runtime_.handle()->make_strand();
    auto waited = asio::co_spawn(
        *strand, [](auto rx) -> asio::awaitable<void> { co_await async_wait_urgent(*rx); }(rx_ptr),
        asio::use_future);
    // The wait is parked once a value that can wait finds the hold on.
    const auto parked = [&] {
      std::lock_guard lock(rx_ptr->core()->mutex);
      return !rx_ptr->core()->waiters.empty();
    };
    const auto until = Clock::now() + 10s;
    while (!parked() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(parked());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i, SendWake::CanWait));
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    switch (end) {
      case End::Urgent:
        ASSERT_TRUE(tx.send(100));
        break;
      case End::Released:
        rx_ptr->core()->release_hold();
        break;
      case End::Closed:
        tx = Sender<int>{};
        break;
    }
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    waited.get();
    std::vector<int> values;
    rx_ptr->drain(values);
    ASSERT_EQ(values.size(), end == End::Urgent ? 101u : 100u);
    for (int i = 0; i < static_cast<int>(values.size()); ++i) EXPECT_EQ(values[i], i);
    // The hold ended with the wait: a value that can wait wakes an ordinary wait again.
    if (end == End::Closed) continue;
    auto woken = asio::co_spawn(
        *strand,
        [](auto rx) -> asio::awaitable<void> { co_await async_wait_readable(*rx); }(rx_ptr),
        asio::use_future);
    ASSERT_TRUE(tx.send(7, SendWake::CanWait));
    EXPECT_EQ(woken.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(DeadlineTest, AsyncMutexServesWaitersInArrivalOrder) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto order = std::make_shared<std::vector<int>>();
  auto result = run_sync(runtime_.handle(), [](auto mutex, auto order) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await async_lock(mutex);
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.push_back(asio::co_spawn(
          ex,
          [](auto mutex, auto order, int i) -> asio::awaitable<void> {
            auto guard = co_await async_lock(mutex);
            order->push_back(i);
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);
          }(mutex, order, i),
          asio::use_future));
      asio::steady_timer t(ex, 2ms);  // let each waiter queue up before the next
      co_await t.async_wait(asio::use_awaitable);
    }
    first.release();
    for (auto& w : waiters) {
      while (w.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(ex, 1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return static_cast<int>(order->size());
  }(mutex, order));
  EXPECT_EQ(result, 5);
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex->try_lock());
}

TEST_P(StepGuardTest, CancelEndsTheStepAtOnceAndEveryLaterStepOfTheCommand) {
  auto ctx = command_context();
  auto raiser = raise_after(ctx.cancel, 50ms);
  const auto start = Clock::now();
  auto outcome = run_command(ctx, [](CommandContext ctx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> outcomes;
    auto first = co_await run_cancellable(ctx, sleep_then(60s, 1));
    outcomes.push_back(first.value_or(-1));
    auto second = co_await run_with_idle_timeout(ctx, sleep_then(60s, 2));
    outcomes.push_back(second.value_or(-1));
    outcomes.push_back(cancel_requested(ctx) ? 1 : 0);
    co_return outcomes;
  }(ctx));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(outcome, (std::vector<int>{-1, -1, 1}));
  EXPECT_TRUE(drained_logs().empty());  // a cancel logs nothing

  // A later command takes a new mark and runs normally.
  auto next = context();
  next.cancel = ctx.cancel;
  next.cancel_mark = ctx.cancel->count();
  next.step_host = ctx.step_host;
  EXPECT_EQ(run_command(next, run_cancellable(next, ready(7))), std::optional<int>(7));
}

TEST_P(StepGuardTest, IdleTimeoutMeasuresSilenceFromTheStepStart) {
  core::options_set_int(*options_, core::OptionId::Timeout, 1);
  auto ctx = command_context();
  // Traffic before the step does not extend it.
  record_traffic(ctx.events, 1, 0);
  const auto start = Clock::now();
  auto outcome = run_command(ctx, run_with_idle_timeout(ctx, sleep_then(60s, 1)));
  const auto elapsed = Clock::now() - start;
  EXPECT_FALSE(outcome);
  EXPECT_FALSE(cancel_requested(ctx));
  EXPECT_GE(elapsed, 990ms);
  EXPECT_LT(elapsed, 1500ms);
  auto logs = drained_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "The connection timed out after 1 seconds without activity");
  EXPECT_EQ(logs[0].kind, core::LogKind::Error);
}

TEST_P(StepGuardTest, TrafficKeepsTheStepAliveAndMovesTheDeadline) {
  core::options_set_int(*options_, core::OptionId::Timeout, 1);
  auto ctx = command_context();
  // Traffic every 400 ms for 2.2 s: a step of 2.5 s completes.
  std::jthread traffic([events = ctx.events] {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(400ms);
      record_traffic(events, 100, 0);
    }
  });
  auto outcome = run_command(ctx, run_with_idle_timeout(ctx, sleep_then(2500ms, 9)));
  EXPECT_EQ(outcome, std::optional<int>(9));
  traffic.join();

  // Traffic once, 0.5 s into the step: the step ends about 1.5 s after it began.
  std::jthread once([events = ctx.events] {
    std::this_thread::sleep_for(500ms);
    record_traffic(events, 1, 0);
  });
  const auto start = Clock::now();
  auto timed_out = run_command(ctx, run_with_idle_timeout(ctx, sleep_then(60s, 1)));
  const auto elapsed = Clock::now() - start;
  EXPECT_FALSE(timed_out);
  EXPECT_GE(elapsed, 1450ms);
  EXPECT_LT(elapsed, 2100ms);
}

TEST_P(StepGuardTest, CommandGoesOnAfterATimedOutStep) {
  core::options_set_int(*options_, core::OptionId::Timeout, 1);
  auto ctx = command_context();
  auto outcome = run_command(ctx, [](CommandContext ctx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> outcomes;
    outcomes.push_back((co_await run_with_idle_timeout(ctx, sleep_then(60s, 1))).value_or(-1));
    // Plain awaits and later steps of the same command are not affected.
    outcomes.push_back(co_await sleep_then(5ms, 2));
    auto nested = [](CommandContext ctx) -> asio::awaitable<int> {
      auto inner = co_await run_cancellable(ctx, sleep_then(5ms, 3));
      co_return inner.value_or(-3);
    };
    outcomes.push_back((co_await run_with_idle_timeout(ctx, nested(ctx))).value_or(-1));
    co_return outcomes;
  }(ctx));
  EXPECT_EQ(outcome, (std::vector<int>{-1, 2, 3}));
  EXPECT_EQ(drained_logs().size(), 1u);
}

TEST_P(StepGuardTest, CancelEndsAStepInsideAStep) {
  auto ctx = command_context();
  auto raiser = raise_after(ctx.cancel, 50ms);
  const auto start = Clock::now();
  auto outcome = run_command(ctx, [](CommandContext ctx) -> asio::awaitable<int> {
    auto nested = [](CommandContext ctx) -> asio::awaitable<int> {
      auto inner = co_await run_with_idle_timeout(ctx, sleep_then(60s, 3));
      co_return inner.value_or(-3);
    };
    auto outer = co_await run_cancellable(ctx, nested(ctx));
    co_return outer.value_or(-1);
  }(ctx));
  EXPECT_LT(Clock::now() - start, 2s);
  // The inner step ends cancelled; the outer one may still see its operation's value.
  EXPECT_TRUE(outcome == -1 || outcome == -3) << outcome;
}

TEST_P(StepGuardTest, ZeroTimeoutNeverTimesOutAndOnlyCancelEndsTheStep) {
  core::options_set_int(*options_, core::OptionId::Timeout, 0);
  auto ctx = command_context();
  // The clock starts before the raiser's thread does, so a slow thread start cannot shorten
  // the measured wait below the raiser's own sleep.
  const auto start = Clock::now();
  auto raiser = raise_after(ctx.cancel, 1300ms);
  auto outcome = run_command(ctx, run_with_idle_timeout(ctx, sleep_then(60s, 1)));
  EXPECT_FALSE(outcome);
  EXPECT_GE(Clock::now() - start, 1250ms);
  EXPECT_TRUE(cancel_requested(ctx));
  EXPECT_TRUE(drained_logs().empty());
}

TEST_P(StepGuardTest, ValueReadyBeforeTheDeadlineWins) {
  core::options_set_int(*options_, core::OptionId::Timeout, 1);
  auto ctx = command_context();
  EXPECT_EQ(run_command(ctx, run_with_idle_timeout(ctx, ready(3))), std::optional<int>(3));
  EXPECT_TRUE(run_command(
      ctx, run_with_idle_timeout(ctx, [](int) -> asio::awaitable<void> { co_return; }(0))));
  EXPECT_TRUE(drained_logs().empty());
}

TEST_P(StepGuardTest, AbandonedOperationResultIsIgnored) {
  // An operation that swallows its cancellation and returns a value anyway: the guard still
  // reports the cancel.
  auto ctx = command_context();
  auto raiser = raise_after(ctx.cancel, 30ms);
  auto stubborn = []() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec ? 100 : 1;
  };
  EXPECT_FALSE(run_command(ctx, run_cancellable(ctx, stubborn())));
}

TEST_P(StepGuardTest, EnclosingCancellationAbandonsTheGuardedStep) {
  auto ctx = command_context();
  const auto start = Clock::now();
  auto outcome = run_command(ctx, [](CommandContext ctx) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto race = co_await (run_with_idle_timeout(ctx, sleep_then(60s, 1)) || sleep_then(20ms, 2));
    co_return race.index() == 1 ? std::get<1>(race) : -1;
  }(ctx));
  EXPECT_EQ(outcome, 2);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(DeadlineTest, WaitForCancelCompletesOnRaiseOrAtOnce) {
  auto ctx = context();
  auto raiser = raise_after(ctx.cancel, 30ms);
  run_sync(runtime_.handle(), [](CommandContext ctx) -> asio::awaitable<int> {
    co_await wait_for_cancel(ctx);
    co_await wait_for_cancel(ctx);  // already cancelled: at once
    co_return 0;
  }(ctx));
  EXPECT_TRUE(cancel_requested(ctx));
}

TEST_P(StepGuardTest, BlockingJobIsAbandonedOnCancel) {
  auto ctx = command_context();
  ctx.blocking = runtime_.handle()->blocking;
  auto raiser = raise_after(ctx.cancel, 30ms);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  auto outcome = run_command(ctx, [](CommandContext ctx, auto finished) -> asio::awaitable<int> {
    auto job = [finished] {
      std::this_thread::sleep_for(500ms);
      finished->store(true);
      return 5;
    };
    auto value = co_await run_cancellable(ctx, run_blocking(*ctx.blocking, std::move(job)));
    co_return value ? value->value_or(-2) : -1;
  }(ctx, finished));
  EXPECT_EQ(outcome, -1);
  EXPECT_LT(Clock::now() - start, 400ms);
  EXPECT_FALSE(finished->load());
  // Without a cancel the job's value comes back.
  auto plain = context();
  plain.blocking = runtime_.handle()->blocking;
  auto value = run_sync(runtime_.handle(), run_blocking(*plain.blocking, [] { return 11; }));
  EXPECT_EQ(value, std::optional<int>(11));
}

}  // namespace
}  // namespace quillon::engine::testing
