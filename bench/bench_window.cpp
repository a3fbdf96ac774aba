// The real window's processor use while idle: the program's frame over a fresh settings
// folder for 10 seconds, with the processor time of the whole process (window thread and
// engine threads). Needs a display; `make bench` gives it one through xvfb-run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "gui/shell/frame.hpp"
#include "gui/shell/startup.hpp"
#include "gui/shell/window_host.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/gui_context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;

double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_IdleWindowCpu(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "quillon-bench-window-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  ::setenv("QUILLON_CONFIG_DIR", dir.c_str(), 1);
  for (auto _ : state) {
    auto host = gui::WindowHost::open(gui::WindowOptions{});
    if (!host) {
      state.SkipWithError(("no window: " + host.error()).c_str());
      break;
    }
    (*host)->gui().make_current();
    auto app = gui::gui_app_new(gui::CommandLine{}, (*host)->waker());
    if (!app) {
      state.SkipWithError("the start-up failed");
      break;
    }
    // Let the start settle, then measure 10 seconds of the idle loop.
    const auto begin = std::chrono::steady_clock::now();
    double cpu_start = 0;
    bool measuring = false;
    int frames = 0;
    (*host)->run([&](gui::FrameContext& frame) {
      gui::gui_app_update(**app, frame);
      const auto elapsed = std::chrono::steady_clock::now() - begin;
      if (!measuring && elapsed > std::chrono::seconds(2)) {
        measuring = true;
        cpu_start = process_seconds();
        frames = 0;
      }
      ++frames;
      if (elapsed > std::chrono::seconds(12)) frame.requests.close_window = true;
    });
    const double cpu = process_seconds() - cpu_start;
    state.counters["cpu_percent_of_one_core"] = cpu / 10.0 * 100.0;
    state.counters["frames_per_second"] = frames / 10.0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_IdleWindowCpu)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
