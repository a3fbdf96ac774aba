// Start-up of the application state to its ready state (before the first frame) over a settings
// folder holding 1,000 sites and a queue.xml of 10,000 transfers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/startup.hpp"
#include "queue/manager.hpp"
#include "storage/login.hpp"
#include "storage/queue_file.hpp"
#include "storage/sites.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;

// Builds a temporary settings folder through the program's own save functions, then times
// start-up, start-up with a first frame, and a single idle frame over it. The folder reaches the
// timed code only through the QUILLON_CONFIG_DIR variable, so it must exist before gui_app_new
// runs. Each benchmark keeps its own static folder; the one made last holds the variable, and they
// are all filled alike. Both start-up benchmarks stop the clock while the application is torn
// down.
class BenchConfigDir {
 public:
  BenchConfigDir() {
    std::string pattern = (fs::temp_directory_path() / "quillon-bench-app-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // that ends in them.
    path_ = ::mkdtemp(pattern.data());
    ::setenv("QUILLON_CONFIG_DIR", path_.c_str(), 1);
    // Must follow setenv: write_files takes no path, so the variable is what leads its saves into
    // this folder.
    write_files();
  }
  ~BenchConfigDir() {
    // With an error code passed in, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  // 50 folders of 20 sites; 100 servers of 100 queued downloads each.
  static void write_files() {
    auto options = core::options_store_new();
    storage::LoginStore lock(options);
    storage::SiteTrees trees;
    int n = 0;
    for (int f = 0; f < 50; ++f) {
      storage::SiteFolder folder{"Customer " + std::to_string(f), false, {}};
      // n runs on across the folders, which keeps names and hosts unique: folder 2, site 3 gives n
      // = 43, an odd number, hence FTPES on port 21.
      for (int s = 0; s < 20; ++s, ++n) {
        core::Site site;
        site.name = "Site " + std::to_string(n);
        site.server.host = "host" + std::to_string(n) + ".example.com";
        site.server.protocol = n % 2 == 0 ? core::kProtocolSftp : core::kProtocolFtpes;
        site.server.port = n % 2 == 0 ? 22 : 21;
        site.credentials.user = "user" + std::to_string(n);
        site.credentials.password = "password-" + std::to_string(n);
        site.credentials.logon_type = core::LogonType::Password;
        folder.children.push_back(storage::SiteNode{std::move(site)});
      }
      trees.own_sites.push_back(storage::SiteNode{std::move(folder)});
    }
    // A failed save ends the program, so no benchmark goes on to time a folder that was not
    // filled.
    if (!storage::sites_save(trees, lock, *options)) std::abort();

    std::vector<storage::SavedQueueGroup> groups;
    for (int g = 0; g < 100; ++g) {
      storage::SavedQueueGroup group;
      group.site.server.host = "files" + std::to_string(g) + ".example.com";
      group.site.server.protocol = core::kProtocolSftp;
      group.site.server.port = 22;
      group.site.credentials.user = "me";
      group.site.credentials.logon_type = core::LogonType::Ask;
      for (int i = 0; i < 100; ++i) {
        storage::SavedQueueEntry entry;
        // File names repeat from group to group; the group number in the local and remote
        // directories keeps the paths apart.
        entry.local_file = "/home/me/downloads/" + std::to_string(g) + "/file" + std::to_string(i);
        entry.remote_file = "file" + std::to_string(i);
        entry.remote_path =
            core::server_path_parse("/srv/data/" + std::to_string(g), core::ServerType::Unix);
        entry.size = 1'000'000 + i;
        group.entries.push_back(std::move(entry));
      }
      groups.push_back(std::move(group));
    }
    if (!storage::queue_save(groups, lock, *options)) std::abort();
  }

  fs::path path_;
};

void BM_StartupToReady(benchmark::State& state) {
  static BenchConfigDir dir;
  for (auto _ : state) {
    auto app = gui::gui_app_new(gui::CommandLine{}, {});
    // All 100 x 100 entries must be back and no dialog open, or a start-up that skipped work would
    // pass as a fast one. app is tested first because the other checks dereference it.
    if (!app || quillon::queue::queue_file_item_count((*app)->workspace.queue) != 10'000 ||
        !(*app)->dialogs.empty()) {
      state.SkipWithError("the start-up did not restore the settings");
      break;
    }
    state.PauseTiming();
    app->reset();  // stopping the runtime's threads is not part of the start-up
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToReady)->Unit(benchmark::kMillisecond)->Iterations(10);

// From the start to the first frame built: the fonts, the state over the same folder and one
// headless frame of the main window.
void BM_StartupToFirstFrame(benchmark::State& state) {
  static BenchConfigDir dir;
  for (auto _ : state) {
    gui::HeadlessFrames window;
    window.gui().make_current();
    auto app = gui::gui_app_new(gui::CommandLine{}, {});
    if (!app) {
      state.SkipWithError("the start-up failed");
      break;
    }
    window.run(gui::app_scene(**app));
    state.PauseTiming();
    app->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

// One frame of the idle main window, built without drawing.
void BM_IdleFrame(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static folder is still written only once.
  static BenchConfigDir dir;
  gui::HeadlessFrames window;
  window.gui().make_current();
  auto app = gui::gui_app_new(gui::CommandLine{}, {});
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  const gui::FrameScene frame = gui::app_scene(**app);
  // Run before the loop so that work done only for the first frames stays out of the figure.
  window.run(frame, 3);
  for (auto _ : state) window.run(frame);
}
BENCHMARK(BM_IdleFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
