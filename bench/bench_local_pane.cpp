// The local pane over a folder of 100,000 files: reading the folder (the list the pane shows
// after each change), the frames while it is read off the window thread, and the frame time of the
// main window's frame with the pane showing it in headless frames once the rows are built (the
// folder read and the rows cached, as in every frame after a change), scrolled somewhere new each
// frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "bench_folder.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/startup.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/local_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;

constexpr std::size_t kFiles = 100'000;

// A private folder holding `kFiles` small files, made once for the whole run.
const fs::path& big_folder() {
  static bench::FolderRemover remover;
  static const fs::path folder = [] {
    const fs::path dir = bench::bench_private_folder("quillon-bench-local", remover);
    const fs::path files = dir / "files";
    fs::create_directory(files);
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::string name = (files / ("file-" + std::to_string(i) + ".dat")).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)::write(fd, name.data(), i % 64);
        ::close(fd);
      }
    }
    return files;
  }();
  return folder;
}

std::unique_ptr<gui::AppState> app_over(const fs::path& folder) {
  const fs::path settings = folder.parent_path() / "settings";
  fs::create_directories(settings);
  ::setenv("QUILLON_CONFIG_DIR", settings.c_str(), 1);
  ::setenv("HOME", folder.parent_path().c_str(), 1);
  auto app = gui::gui_app_new(gui::CommandLine{}, {});
  if (!app) return nullptr;
  (*app)->active().local_dir = folder.string();
  return std::move(*app);
}

void BM_LocalFolderRead(benchmark::State& state) {
  auto app = app_over(big_folder());
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  app->workspace.local_read_wait = std::chrono::seconds(60);  // the whole read, start to end
  for (auto _ : state) gui::gui_reload_local_folder(app->services, app->workspace, 0);
  state.counters["entries"] = static_cast<double>(
      gui::tab_panes(*app->services.options, app->active()).local_entries->size());
}
BENCHMARK(BM_LocalFolderRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The window's frames while the folder is read again: the reload happens inside a frame (as a
// command or a folder change would start it) and frames go on until the entries are in. The
// time is the whole read; "reading_frame_ms" is the longest frame while the read ran (the
// reload's frame included), "landing_frame_ms" the longest frame that took the entries in and
// built their rows.
void BM_LocalPaneFramesWhileReading(benchmark::State& state) {
  auto app = app_over(big_folder());
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  gui::HeadlessFrames frames({1280, 820});
  const gui::FrameScene scene = gui::app_scene(*app);
  frames.run(scene, 3);
  gui::TabPanes& panes = gui::tab_panes(*app->services.options, app->active());
  double reading = 0, landing = 0;
  std::size_t frame_count = 0;
  using Ms = std::chrono::duration<double, std::milli>;
  for (auto _ : state) {
    panes.local_entries.reset();
    panes.local_entries_folder.clear();
    auto start = std::chrono::steady_clock::now();
    gui::gui_reload_local_folder(app->services, app->workspace, 0);
    for (;;) {
      frames.run(scene);
      const double took = Ms(std::chrono::steady_clock::now() - start).count();
      ++frame_count;
      if (panes.local_entries) {
        landing = std::max(landing, took);
        break;
      }
      reading = std::max(reading, took);
      start = std::chrono::steady_clock::now();
    }
  }
  state.counters["reading_frame_ms"] = reading;
  state.counters["landing_frame_ms"] = landing;
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(frame_count), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LocalPaneFramesWhileReading)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalPaneFrame(benchmark::State& state) {
  auto app = app_over(big_folder());
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  gui::HeadlessFrames frames({1280, 820});
  const gui::FrameScene scene = gui::app_scene(*app);
  frames.run(scene, 3);  // reads the folder and builds the rows
  gui::TabPanes& panes = gui::tab_panes(*app->services.options, app->active());
  std::size_t i = 0;
  for (auto _ : state) {
    panes.local.view.scroll_to = (i++ * 7919) % kFiles;
    frames.run(scene);
  }
  state.counters["rows"] = static_cast<double>(panes.local_entries->size());
}
BENCHMARK(BM_LocalPaneFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
