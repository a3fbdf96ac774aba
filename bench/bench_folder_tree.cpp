// The local folder tree over a folder with 10,000 subfolders: reading its subfolder list (on
// the calling thread, and the round trip through the tree's reader thread that the window
// waits for), and the main window's frame in headless frames while the tree shows the
// folder open with all its rows, against the same frame without the tree; the same frame for
// the remote tree showing an open server folder of 10,000 subfolders.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_folder.hpp"
#include "core/options.hpp"
#include "core/server_path.hpp"
#include "engine/listing.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/trees/folder_tree.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/startup.hpp"
#include "gui/state/app_state.hpp"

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

// The main window's state, its settings in the named folder beside the big folder.
auto start_window(const char* settings_name) {
  const fs::path settings = big_folder().parent_path() / settings_name;
  fs::create_directories(settings);
  ::setenv("QUILLON_CONFIG_DIR", settings.c_str(), 1);
  ::setenv("HOME", big_folder().parent_path().c_str(), 1);
  return gui::gui_app_new(gui::CommandLine{}, {});
}

// Arg 1: the tree shown with the big folder open; 0: the same window without the tree.
void BM_LocalTreeFrame(benchmark::State& state) {
  auto started = start_window("settings");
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
  gui::LocalTreeState& tree = gui::tab_trees(pane_parts(window_parts(app)), app.active()).local;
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

// Arg 1: the remote tree shown with a server folder of `kSubfolders` subfolders open (its
// listing in the tab's cache, as after the session reported it); 0: the window without the tree.
void BM_RemoteTreeFrame(benchmark::State& state) {
  auto started = start_window("settings-remote");
  if (!started) {
    state.SkipWithError("the start-up failed");
    return;
  }
  gui::AppState& app = **started;
  core::options_set_int(*app.services.options, core::OptionId::ShowTreeRemote, state.range(0));
  gui::ConnectionTab& tab = app.active();
  tab.local_dir = big_folder().parent_path().string();
  const core::ServerPath folder = *core::server_path_parse("/srv", core::ServerType::Unix);
  engine::DirListing listing;
  listing.path = folder;
  for (int i = 0; i < kSubfolders; ++i) {
    engine::DirEntry entry;
    entry.name = "dir-" + std::to_string(i);
    entry.is_dir = true;
    listing.entries.push_back(std::move(entry));
  }
  engine::DirListing root;
  root.path = core::server_path_root(core::ServerType::Unix);
  engine::DirEntry srv;
  srv.name = "srv";
  srv.is_dir = true;
  root.entries.push_back(srv);
  tab.listing_cache.insert_or_assign(root.path, root);
  tab.listing_cache.insert_or_assign(folder, listing);
  tab.remote_path = folder;
  tab.remote_listing = listing;
  ++tab.remote_generation;
  tab.state = gui::TabConnectionState::Connected;
  gui::HeadlessFrames frames({1280, 820});
  const gui::FrameScene scene = gui::app_scene(app);
  gui::RemoteTreeState& tree = gui::tab_trees(pane_parts(window_parts(app)), tab).remote;
  if (state.range(0) != 0) tree.expanded.insert(folder);
  frames.run(scene, 3);
  for (auto _ : state) frames.run(scene);
  state.counters["tree_rows"] = state.range(0) != 0 ? kSubfolders : 0;
}
BENCHMARK(BM_RemoteTreeFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
