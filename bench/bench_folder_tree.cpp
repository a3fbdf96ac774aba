// The local folder tree over a folder with 10,000 subfolders: reading its subfolder list (on
// the calling thread, and the round trip through the tree's reader thread that the window
// waits for), and the main window's frame in headless frames while the tree shows the
// folder open with all its rows, against the same frame without the tree.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_folder.hpp"
#include "core/options.hpp"
#include "gui/app_state.hpp"
#include "gui/dir_tree/folder_tree.hpp"
#include "gui/headless_frames.hpp"
#include "gui/startup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;

constexpr int kSubfolders = 10'000;

// A private folder holding `kSubfolders` empty folders, made once for the whole run.
const fs::path& big_folder() {
  static bench::FolderRemover remover;
  static const fs::path folder = [] {
    const fs::path dir = bench::bench_private_folder("quillon-bench-tree", remover);
    const fs::path top = dir / "folders";
    fs::create_directory(top);
    for (int i = 0; i < kSubfolders; ++i) fs::create_directory(top / ("dir-" + std::to_string(i)));
    return top;
  }();
  return folder;
}

void BM_LocalSubfoldersRead(benchmark::State& state) {
  const fs::path& folder = big_folder();  // made before the timing
  std::size_t n = 0;
  for (auto _ : state) n = gui::local_tree_read_folder(folder).size();
  state.counters["subfolders"] = static_cast<double>(n);
}
BENCHMARK(BM_LocalSubfoldersRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// From a forgotten cache to the names in it: asked, read on the reader's thread, taken.
void BM_LocalSubfoldersThroughReader(benchmark::State& state) {
  gui::LocalTreeState tree;
  std::size_t n = 0;
  for (auto _ : state) {
    gui::local_tree_forget(tree);
    const auto now = gui::TreeClock::now();
    (void)gui::local_subfolders(tree, big_folder(), false, now);
    while (gui::local_tree_reading(tree)) {
      gui::local_tree_take_reads(tree, now);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    n = gui::local_subfolders(tree, big_folder(), false, now).size();
  }
  state.counters["subfolders"] = static_cast<double>(n);
}
BENCHMARK(BM_LocalSubfoldersThroughReader)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 1: the tree shown with the big folder open; 0: the same window without the tree.
void BM_LocalTreeFrame(benchmark::State& state) {
  const fs::path settings = big_folder().parent_path() / "settings";
  fs::create_directories(settings);
  ::setenv("QUILLON_CONFIG_DIR", settings.c_str(), 1);
  ::setenv("HOME", big_folder().parent_path().c_str(), 1);
  auto started = gui::gui_app_new(gui::CommandLine{}, {});
  if (!started) {
    state.SkipWithError("the start-up failed");
    return;
  }
  gui::AppState& app = **started;
  core::options_set_int(*app.services.options, core::OptionId::ShowTreeLocal, state.range(0));
  app.active().local_dir = big_folder().string();
  gui::HeadlessFrames frames({1280, 820});
  const gui::FrameScene scene = gui::app_scene(app);
  frames.run(scene, 2);
  gui::LocalTreeState& tree = gui::tab_trees(app, app.active()).local;
  if (state.range(0) != 0) {
    tree.expanded.insert(big_folder());
    for (int i = 0; i < 2000 && (tree.cache.size() < 2 || gui::local_tree_reading(tree)); ++i) {
      frames.run(scene);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!tree.cache.contains(big_folder()) ||
        tree.cache.at(big_folder()).names.size() != kSubfolders) {
      state.SkipWithError("the tree did not read the folder");
      return;
    }
  }
  frames.run(scene, 2);
  for (auto _ : state) frames.run(scene);
  state.counters["tree_rows"] =
      state.range(0) != 0 ? static_cast<double>(tree.cache.at(big_folder()).names.size()) : 0;
}
BENCHMARK(BM_LocalTreeFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
