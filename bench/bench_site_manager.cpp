// The site manager with 10,000 sites in 500 folders: a whole headless frame of the main window
// with the window open, without a filter and with a narrow and a broad one (every matching
// folder opens), and writing the 10,000 sites to sites.xml.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "gui/shell/headless_frames.hpp"
#include "gui/shell/startup.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/state/app_state.hpp"
#include "storage/sites.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;

// 500 folders of 20 sites make the 10,000 that the benchmarks are about.
constexpr std::size_t kFolders = 500;
constexpr std::size_t kSitesPerFolder = 20;

// Starts the application on a new, empty folder and returns null when start-up fails, which
// callers must check. mkdtemp writes the chosen name over the six X's, so the pattern has to be a
// modifiable string.
std::unique_ptr<gui::AppState> fresh_state() {
  std::string pattern = (fs::temp_directory_path() / "quillon-bench-sites-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  ::setenv("QUILLON_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  // The environment must be set before this call, so that start-up finds the temporary folder
  // instead of the user's own settings and sites.
  auto state = gui::gui_app_new(gui::CommandLine{}, {});
  return state ? std::move(*state) : nullptr;
}

storage::SiteTrees many_sites() {
  storage::SiteTrees trees;
  for (std::size_t f = 0; f < kFolders; ++f) {
    storage::SiteFolder folder{"folder-" + std::to_string(f), false, {}};
    for (std::size_t s = 0; s < kSitesPerFolder; ++s) {
      // Numbers run on across folders, so names are unique from site-0 to site-9999: folder 3,
      // site 7 gives 3 * 20 + 7, site-67.
      core::Site site = gui::site_new_record("site-" + std::to_string(f * kSitesPerFolder + s));
      // Protocol and port alternate together: even sites get protocol value 0 with port 21, odd
      // ones value 1 with port 22.
      site.server.protocol = static_cast<core::Protocol>(s % 2);
      site.server.host = "host" + std::to_string(s) + ".example.org";
      site.server.port = s % 2 == 0 ? 21 : 22;
      site.credentials.logon_type = core::LogonType::Password;
      site.credentials.user = "user";
      site.credentials.password = "secret";
      folder.children.push_back(storage::SiteNode{std::move(site)});
    }
    trees.own_sites.push_back(storage::SiteNode{std::move(folder)});
  }
  return trees;
}

// range(0): 0 no filter, 1 "site-12" (111 sites), 2 "1" (every site with a 1 in its number).
void BM_SiteManagerFrame(benchmark::State& state) {
  auto app = fresh_state();
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  app->documents.sites = many_sites();
  gui::gui_open_site_manager(app->documents, *app->services.options, app->dialogs, std::nullopt);
  // The dialog just opened is the last in the list, which keeps ownership; the pointer is good
  // while the dialog stays there.
  auto* manager = dynamic_cast<gui::SiteManagerDialog*>(app->dialogs.back().get());
  // Indexed by range(0), so the Arg values below must stay within 0 to 2. "site-12" matches 12,
  // 120 to 129 and 1200 to 1299, which is 1 + 10 + 100 sites.
  const char* filters[] = {"", "site-12", "1"};
  manager->model().filter = filters[state.range(0)];
  manager->model().filter_focused = true;
  gui::HeadlessFrames frames;
  const gui::FrameScene scene = gui::app_scene(*app);
  // Three untimed frames come first, to keep the work of the window's first appearance out of the
  // measurement.
  frames.run(scene, 3);
  for (auto _ : state) frames.run(scene);
  // Reported beside the time, so that a slower frame can be told from one that merely recorded
  // more navigation items.
  std::size_t rows = 0;
  for (const auto& record : frames.probe().records()) {
    rows += record.role == gui::WidgetRole::NavItem ? 1 : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SiteManagerFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SaveTenThousandSites(benchmark::State& state) {
  auto app = fresh_state();
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  // Built once outside the timed loop and never modified, so each iteration saves the same trees
  // and building them is not measured.
  const storage::SiteTrees trees = many_sites();
  for (auto _ : state) {
    auto saved = storage::sites_save(trees, *app->services.login, *app->services.options);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}
BENCHMARK(BM_SaveTenThousandSites)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
