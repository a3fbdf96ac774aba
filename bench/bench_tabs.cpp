// The window's event handling under a flood and the cost of sending a command: 100,000 log
// lines for one tab handled frame by frame (the first and the longest frame, the total), with
// the first frame starting while the bridge still forwards and once it has forwarded all; and
// engine_handle_send of a "list" command into a session's channel.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "gui/events/engine_events.hpp"
#include "gui/shell/startup.hpp"
#include "gui/state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;

std::unique_ptr<gui::AppState> fresh_app() {
  std::string pattern = (fs::temp_directory_path() / "quillon-bench-tabs-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  ::setenv("QUILLON_CONFIG_DIR", dir.c_str(), 1);
  auto app = gui::gui_app_new(gui::CommandLine{}, {});
  return app ? std::move(*app) : nullptr;
}

// Sends 100,000 log lines through the engine's channel and runs frames until the window has
// handled them all. `settle`: the first frame starts once the bridge has forwarded everything
// (the frames' own work); otherwise it starts at once, while the bridge is still forwarding.
void drain_flood(benchmark::State& state, bool settle) {
  auto app = fresh_app();
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  const std::uint64_t id = app->active().handle.id();
  double longest_ms = 0;
  double first_ms = 0;
  double frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100000; ++i) {
      (void)app->services.event_sender.send(
          {id, engine::LogMessage{"line " + std::to_string(i), {}, core::LogKind::Status}});
    }
    if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    app->active().message_log.clear();
    state.ResumeTiming();
    bool first = true;
    bool done = false;
    do {
      const auto start = std::chrono::steady_clock::now();
      gui::gui_handle_engine_events(*app);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      if (first) first_ms = std::max(first_ms, took.count());
      first = false;
      longest_ms = std::max(longest_ms, took.count());
      ++frames;
      const auto& log = app->active().message_log;
      done = !log.empty() && log.back().text == "line 99999";
    } while (!done);
  }
  state.counters["longest_frame_ms"] = longest_ms;
  state.counters["first_frame_ms"] = first_ms;
  state.counters["frames_per_drain"] = frames / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_Drain100kEvents(benchmark::State& state) { drain_flood(state, false); }
BENCHMARK(BM_Drain100kEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Drain100kEventsForwarded(benchmark::State& state) { drain_flood(state, true); }
BENCHMARK(BM_Drain100kEventsForwarded)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SendListCommand(benchmark::State& state) {
  auto [tx, rx] = engine::make_channel<engine::EngineCommand>();
  engine::EngineHandle handle;
  handle.commands = std::move(tx);
  engine::ListCommand list;
  list.path = *core::server_path_parse("/home/user/some/folder", core::ServerType::Unix);
  std::vector<engine::EngineCommand> taken;
  std::size_t sent = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::engine_handle_send(handle, list));
    if (++sent % 4096 == 0) {
      state.PauseTiming();
      taken.clear();
      rx.drain(taken);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SendListCommand);

}  // namespace

BENCHMARK_MAIN();
