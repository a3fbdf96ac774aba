// Headless frames of the main window with long lists: the whole frame built (no window, no
// OpenGL) with 1,000, 10,000 and 100,000 queue items in 50 server groups, the frame with a full
// message log, and the one-step trim of a log of 5,500 lines to 5,000.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "gui/shell/headless_frames.hpp"
#include "gui/shell/startup.hpp"
#include "gui/state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;

// A fresh settings and home folder for the program's state.
std::unique_ptr<gui::AppState> fresh_state() {
  // mkdtemp writes the generated name over the X characters in place, so the pattern has to live
  // in a writable string.
  std::string pattern = (fs::temp_directory_path() / "quillon-bench-bars-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  ::setenv("QUILLON_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  // Both variables must be in the environment before this call, because the start-up can see only
  // what is already set.
  auto state = gui::gui_app_new(gui::CommandLine{}, {});
  return state ? std::move(*state) : nullptr;
}

// Deals the items round-robin over the groups: item i lands in group i % 50. With 1,000 items each
// group gets 20, and group 3 holds items 3, 53, 103 and so on up to 953. Each group's list is
// handed to the queue in one call.
void fill_queue(gui::AppState& app, std::size_t items) {
  constexpr std::size_t kGroups = 50;
  for (std::size_t g = 0; g < kGroups; ++g) {
    core::Server server;
    server.host = "host" + std::to_string(g) + ".example";
    server.port = 21;
    server.protocol = core::kProtocolFtp;
    std::vector<queue::QueueItem> list;
    for (std::size_t i = g; i < items; i += kGroups) {
      queue::QueueItem item;
      item.remote_name = "file-" + std::to_string(i) + ".bin";
      item.local_path = "/home/bench/in/" + item.remote_name;
      item.remote_path = *core::server_path_parse("/pub/data", core::ServerType::Unix);
      item.size = 1000 + i;
      list.push_back(std::move(item));
    }
    queue::queue_add_items(app.workspace.queue, "", server, core::credentials_default(),
                           std::move(list));
  }
}

void BM_FrameWithQueue(benchmark::State& state) {
  auto app = fresh_state();
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  fill_queue(*app, static_cast<std::size_t>(state.range(0)));
  gui::HeadlessFrames frames;
  const gui::FrameScene scene = gui::app_scene(*app);
  // These frames run before the timed loop, so work done only in the first frames stays out of the
  // result.
  frames.run(scene, 3);
  for (auto _ : state) frames.run(scene);
  // Counted from the queue itself, not copied from the argument, so the output shows how many
  // items the frames really had.
  state.counters["items"] = static_cast<double>(queue::queue_file_item_count(app->workspace.queue));
  state.counters["widgets"] = static_cast<double>(frames.probe().records().size());
}
// Each size starts from its own fresh state, so items of a smaller run never add to a larger one.
BENCHMARK(BM_FrameWithQueue)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_FrameWithFullLog(benchmark::State& state) {
  auto app = fresh_state();
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  core::options_set_int(*app->services.options, core::OptionId::MessagelogPosition, 0);
  // The lines go through message_log_push, so its trimming applies here too; the "lines" counter
  // reports what the log holds in the end.
  for (int i = 0; i < 5'500; ++i) {
    gui::message_log_push(app->active(),
                          gui::LogEntry{"200 line " + std::to_string(i),
                                        std::chrono::system_clock::now(), core::LogKind::Reply});
  }
  gui::HeadlessFrames frames;
  const gui::FrameScene scene = gui::app_scene(*app);
  frames.run(scene, 3);
  for (auto _ : state) frames.run(scene);
  state.counters["lines"] = static_cast<double>(app->active().message_log.size());
  state.counters["widgets"] = static_cast<double>(frames.probe().records().size());
}
BENCHMARK(BM_FrameWithFullLog)->Unit(benchmark::kMillisecond);

// The line that makes a log of 5,500 lines longer: the oldest go in one step, 5,000 stay.
void BM_LogTrim(benchmark::State& state) {
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    gui::ConnectionTab tab;
    // Filled with push_back directly, bypassing message_log_push, so nothing is trimmed early and
    // the timed call meets exactly 5,500 lines.
    for (int i = 0; i < 5'500; ++i) {
      tab.message_log.push_back(gui::LogEntry{"226 Transfer complete " + std::to_string(i),
                                              std::chrono::system_clock::now(),
                                              core::LogKind::Reply});
    }
    // Built while the clock is stopped, so that the timed part is only the push and the trim it
    // sets off.
    gui::LogEntry last{"226 one more", std::chrono::system_clock::now(), core::LogKind::Reply};
    state.ResumeTiming();
    gui::message_log_push(tab, std::move(last));
    kept = tab.message_log.size();
    // Freeing the remaining lines is kept out of the timing by emptying the tab here; its
    // destructor then has little left to do once the clock runs again.
    state.PauseTiming();
    tab = {};
    state.ResumeTiming();
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_LogTrim)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
