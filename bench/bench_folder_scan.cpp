// The local folder walk of uploads over 100,000 files in 10,000 folders: the whole walk and the
// time until its first file reaches the window; then the window's frames while a folder job
// drains the same walk into the queue (each frame's share is capped), longest and mean frame.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "gui/events/engine_events.hpp"
#include "gui/shell/startup.hpp"
#include "gui/state/app_state.hpp"
#include "gui/transfers/folder_jobs.hpp"
#include "gui/walks/folder_scan.hpp"
#include "local_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

// The default end is evaluated anew at each call, so leaving it out measures up to now.
double ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

const fs::path& bench_tree() {
  return bench::bench_tree("quillon-bench-scan", [](int f) { return fmt::format("f{}.dat", f); });
}

core::ServerPath remote_root() {
  return *core::server_path_parse("/bench", core::ServerType::Unix);
}

void BM_ScanHundredThousandFiles(benchmark::State& state) {
  const fs::path& root = bench_tree();
  double first_ms = 0;
  double total_ms = 0;
  std::size_t files = 0;
  for (auto _ : state) {
    // Set back in each round, so the counters show the last of the three rounds and not a sum.
    files = 0;
    std::vector<gui::FolderScanMessage> taken;
    const auto start = Clock::now();
    gui::FolderScan scan =
        gui::spawn_local_folder_scan(root, remote_root(), gui::scan_filter_keep_all());
    bool done = false;
    while (!done) {
      taken.clear();
      // A 0 means that nothing is waiting yet, not that the walk is over. Only a ScanDone message
      // ends the loop.
      if (scan.take(taken, 100000) == 0) {
        std::this_thread::yield();
        continue;
      }
      for (const auto& message : taken) {
        // The increment is reached only for a ScanFile, so other messages do not count as files
        // and first_ms is set once per round.
        if (std::holds_alternative<gui::ScanFile>(message) && files++ == 0) {
          first_ms = ms_since(start);
        }
        done = done || std::holds_alternative<gui::ScanDone>(message);
      }
    }
    total_ms = ms_since(start);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["first_file_ms"] = first_ms;
  state.counters["total_ms"] = total_ms;
}
BENCHMARK(BM_ScanHundredThousandFiles)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FramesWhileAFolderJobDrainsTheWalk(benchmark::State& state) {
  const fs::path& root = bench_tree();
  std::string pattern = (fs::temp_directory_path() / "quillon-bench-scanapp-XXXXXX").string();
  // mkdtemp writes the finished name into the pattern, which is why that is a std::string of its
  // own and not a constant.
  const fs::path config = ::mkdtemp(pattern.data());
  ::setenv("QUILLON_CONFIG_DIR", config.c_str(), 1);
  double longest = 0;
  double mean = 0;
  std::size_t frames = 0;
  std::uint64_t queued = 0;
  for (auto _ : state) {
    auto made = gui::gui_app_new(gui::CommandLine{}, {});
    if (!made) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    gui::AppState& app = **made;
    queue::QueueItem folder;
    folder.folder = true;
    folder.download = false;
    folder.local_path = root.string();
    folder.remote_path = remote_root();
    core::Server server;
    server.host = "127.0.0.1";
    const auto id = queue::queue_add_item(app.workspace.queue, "", server, {}, folder);
    // The job below is given this copy of the item, so the id that the queue assigned has to be
    // written into it for the job to name the queued item.
    folder.id = id;
    gui::folder_job_create(app.services, app.sessions, app.documents, app.workspace,
                           queue::QueueListFolder{"", server, folder, id});
    longest = 0;
    frames = 0;
    const auto start = Clock::now();
    while (!app.workspace.folder_jobs.empty()) {
      const auto frame = Clock::now();
      gui::gui_handle_engine_events(app);
      // Taken before the sleep, so it holds only the time spent handling events.
      longest = std::max(longest, ms_since(frame));
      ++frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the rest of a frame
    }
    // The mean frame less its planned 1 ms of sleep: 500 frames in 700 ms give 1.4 - 1.0 = 0.4 ms.
    // Whatever a sleep runs over is still in it, so the mean is an upper estimate and can even
    // exceed the longest frame.
    mean = ms_since(start) / static_cast<double>(frames) - 1.0;
    queued = queue::queue_file_item_count(app.workspace.queue);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["longest_frame_ms"] = longest;
  state.counters["mean_frame_ms_without_sleep"] = mean;
  state.counters["queued_files"] = static_cast<double>(queued);
  fs::remove_all(config);
}
BENCHMARK(BM_FramesWhileAFolderJobDrainsTheWalk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN because the tree, which both benchmarks walk, has to
// be removed after the last of them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::bench_tree_remove();
  return 0;
}
