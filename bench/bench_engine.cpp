// Engine core throughput: events through the event channel and the bridge with 50 sessions
// sending at once, and the cost of a guarded step against a bare await.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/options.hpp"
#include "engine/bridge.hpp"
#include "engine/deadline.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillon;
using namespace quillon::engine;

// 50 sessions on the runtime each send `per_session` Traffic events; the window side drains
// the window channel on this thread until every event has arrived. A session sends a burst of
// 64 events at a time and then lets the runtime's other tasks run, as a real session does
// whenever it waits for the network: without that, 50 senders would hold all four workers
// until they had queued every event, and the figure would be the cost of a backlog of a
// million queued events instead of the throughput of the channel and the bridge.
void BM_EventsThroughBridge(benchmark::State& state) {
  constexpr int kSessions = 50;
  const auto per_session = static_cast<std::uint64_t>(state.range(0));
  EngineRuntime runtime(4);
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto [engine_tx, engine_rx] = make_engine_event_channel();
    auto [window_tx, window_rx] = make_window_event_channel();
    std::atomic<int> wakes{0};
    spawn_gui_bridge_task(runtime.handle(), std::move(engine_rx), std::move(window_tx),
                          [&wakes] { wakes.fetch_add(1, std::memory_order_relaxed); });
    for (int s = 0; s < kSessions; ++s) {
      auto strand = *runtime.handle()->make_strand();
      asio::co_spawn(
          strand,
          [](EngineEventSender tx, std::uint64_t id, std::uint64_t n) -> asio::awaitable<void> {
            EventSender sender{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0), id};
            for (std::uint64_t i = 0; i < n; ++i) {
              send_engine_event(sender, Traffic{i, 0});
              if (i % 64 == 63) co_await asio::post(asio::use_awaitable);
            }
            co_return;
          }(engine_tx, static_cast<std::uint64_t>(s + 1), per_session),
          asio::detached);
    }
    engine_tx = EngineEventSender{};
    std::vector<EngineEventPair> batch;
    std::uint64_t received = 0;
    const std::uint64_t expected = per_session * kSessions;
    while (received < expected) {
      batch.clear();
      received += window_rx.drain(batch);
      if (batch.empty()) std::this_thread::yield();
    }
    total += received;
    state.counters["wakes"] = wakes.load();
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsThroughBridge)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<int> step_value(int v) { co_return v; }

enum class Guard { None, Cancellable, IdleTimeout, IdleTimeoutOwnTask };

asio::awaitable<long> guarded_steps(const CommandContext& ctx, Guard guard, int steps) {
  long sum = 0;
  for (int i = 0; i < steps; ++i) {
    switch (guard) {
      case Guard::None:
        sum += co_await step_value(i);
        break;
      case Guard::Cancellable:
        sum += *co_await run_cancellable(ctx, step_value(i));
        break;
      case Guard::IdleTimeout:
      case Guard::IdleTimeoutOwnTask:
        sum += *co_await run_with_idle_timeout(ctx, step_value(i));
        break;
    }
  }
  co_return sum;
}

// A command awaits `steps` steps in a row: bare, under run_cancellable, or under
// run_with_idle_timeout (option "Timeout" 20). The command runs as an engine session runs it
// (run_hosted_command with the session's step host). IdleTimeoutOwnTask is the same step
// awaited from a task without a step host, as a task that a backend starts itself would.
void BM_GuardedStep(benchmark::State& state) {
  const auto guard = static_cast<Guard>(state.range(0));
  constexpr int kSteps = 100000;
  EngineRuntime runtime(4);
  auto options = core::options_store_new();
  auto [tx, rx] = make_engine_event_channel();
  for (auto _ : state) {
    auto strand = *runtime.handle()->make_strand();
    CommandContext ctx;
    ctx.options = options;
    ctx.events.channel = tx;
    ctx.cancel = std::make_shared<CancelSignal>();
    if (guard != Guard::IdleTimeoutOwnTask) ctx.step_host = make_step_host(strand);
    auto done = asio::co_spawn(strand, run_hosted_command(ctx, guarded_steps(ctx, guard, kSteps)),
                               asio::use_future);
    benchmark::DoNotOptimize(done.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSteps);
  state.counters["ns/step"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSteps,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GuardedStep)
    ->Arg(static_cast<int>(Guard::None))
    ->Arg(static_cast<int>(Guard::Cancellable))
    ->Arg(static_cast<int>(Guard::IdleTimeout))
    ->Arg(static_cast<int>(Guard::IdleTimeoutOwnTask))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
