// Saving and loading a sites.xml of 2,000 sites, and applying a pane's filter set to 100,000
// entries.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/filters.hpp"
#include "storage/login.hpp"
#include "storage/sites.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::storage;

// A private settings folder for the run, removed at exit.
class BenchConfigDir {
 public:
  // The folder reaches the storage code through the QUILLON_CONFIG_DIR variable, as the calls to
  // sites_save and sites_load below name no path. The object must therefore exist before either of
  // them runs.
  BenchConfigDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "quillon-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv("QUILLON_CONFIG_DIR", path_.c_str(), 1);
  }
  ~BenchConfigDir() {
    // With the error_code overload a failed removal doesn't throw; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

// The folder is made on the first call and shared by both site benchmarks. Each calls this before
// touching sites.xml, so either can run alone.
BenchConfigDir& config_dir() {
  static BenchConfigDir dir;
  return dir;
}

// 100 folders of 20 sites each, with the fields a real site carries.
SiteTrees make_trees() {
  SiteTrees trees;
  // n isn't reset between folders, which keeps hosts, users and names distinct: folder 3, site 5
  // gets n = 65, and the last site gets 1999.
  int n = 0;
  for (int f = 0; f < 100; ++f) {
    SiteFolder folder{"Customer " + std::to_string(f), f % 2 == 0, {}};
    for (int s = 0; s < 20; ++s, ++n) {
      core::Site site;
      site.server.host = "host" + std::to_string(n) + ".example.com";
      // Protocol and port use the same test and have to change together. n = 0, 3, 6 … give 667
      // SFTP sites on port 22, the other 1,333 are FTPES on port 21.
      site.server.protocol = n % 3 == 0 ? core::kProtocolSftp : core::kProtocolFtpes;
      site.server.port = n % 3 == 0 ? 22 : 21;
      site.server.post_login_commands = {"SITE UMASK 022"};
      site.server.extra_settings = {{"some_option", "value " + std::to_string(n)}};
      site.credentials.user = "user" + std::to_string(n);
      site.credentials.password = "password-" + std::to_string(n);
      site.credentials.logon_type = core::LogonType::Password;
      site.name = "Site " + std::to_string(n);
      site.comments = "Deployed by the build on every release.";
      site.bookmark.local_dir = "/home/me/projects/" + std::to_string(n);
      site.bookmark.remote_dir =
          core::server_path_parse("/var/www/site" + std::to_string(n), core::ServerType::Unix);
      folder.children.push_back(SiteNode{std::move(site)});
    }
    trees.own_sites.push_back(SiteNode{std::move(folder)});
  }
  // Runs last, once the folders have been moved into the tree with their children.
  sites_assign_paths(trees);
  return trees;
}

// The trees are built once before the loop, so the time covers sites_save alone, writing the same
// 2,000 sites over again.
void BM_SitesSave2000(benchmark::State& state) {
  config_dir();
  auto options = core::options_store_new();
  LoginStore lock(options);
  const SiteTrees trees = make_trees();
  for (auto _ : state) {
    auto saved = sites_save(trees, lock, *options);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}
BENCHMARK(BM_SitesSave2000)->Unit(benchmark::kMillisecond);

void BM_SitesLoad2000(benchmark::State& state) {
  config_dir();
  auto options = core::options_store_new();
  LoginStore lock(options);
  // The file is written once, untimed. An error reported here, before the loop starts, makes the
  // loop run zero times.
  if (!sites_save(make_trees(), lock, *options)) state.SkipWithError("could not write sites.xml");
  for (auto _ : state) {
    auto loaded = sites_load();
    // 100 folders of 20 sites must come back as exactly 2,000, so a partly read file counts as an
    // error and not as a fast load.
    if (loaded.error || sites_flatten(loaded.trees.own_sites).size() != 2000) {
      state.SkipWithError("sites.xml did not load whole");
    }
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SitesLoad2000)->Unit(benchmark::kMillisecond);

struct BenchEntry {
  std::string name;
  fs::path path;
  bool is_dir;
  std::int64_t size;
  std::chrono::system_clock::time_point modified;
};

// The generator has a fixed seed, so repeated runs of one build draw the same names, sizes and
// ages.
std::vector<BenchEntry> make_entries(std::size_t count) {
  static const char* const stems[] = {
      "IMG_",           "report-", "Backup ", "data", ".hidden", "Thumbs", "\xC3\xA9t\xC3\xA9_",
      "M\xC3\xBCller ", "README"};
  static const char* const exts[] = {".jpg", ".pdf", ".txt", ".bak", "~", ".png", "", ".cpp"};
  std::mt19937 rng(7);
  std::vector<BenchEntry> entries;
  entries.reserve(count);
  // Read once, so that all ages count back from the same instant, by up to 49,999 hours (about 5.7
  // years).
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = stems[rng() % std::size(stems)] + std::to_string(rng() % 100000) +
                       exts[rng() % std::size(exts)];
    // Built before the next statement moves name away.
    fs::path path = fs::path("/home/me/folder") / name;
    entries.push_back({std::move(name), std::move(path), rng() % 10 == 0,
                       static_cast<std::int64_t>(rng() % 10'000'000),
                       now - std::chrono::hours(rng() % 50000)});
  }
  return entries;
}

// The built-in filters, a regular expression, a size and a date filter, all switched on.
void BM_FilterSet100k(benchmark::State& state) {
  FilterData data = filter_builtin_sets();
  Filter regex;
  regex.name = "Numbered reports";
  regex.match_type = MatchType::Any;
  // The backslashes are doubled for C++; the filter receives ^report-\d+\.pdf$, which fits
  // "report-4711.pdf" but not "report-4711.txt".
  regex.conditions = {FilterCondition{FilterKind::Filename, text_code::kMatchesRegex,
                                      "^report-\\d+\\.pdf$", -1, std::nullopt}};
  data.filters.push_back(regex);
  Filter big_old;
  big_old.name = "Big and old";
  big_old.conditions = {FilterCondition{FilterKind::Filesize, 0, "9000000", -1, std::nullopt},
                        FilterCondition{FilterKind::Date, 0, "2020-01-01", -1, std::nullopt}};
  // The conditions above hold their values as text, with the last field empty. The loop goes by
  // reference so that parsing changes the conditions themselves, before the filter is copied into
  // the set.
  for (auto& c : big_old.conditions) filter_condition_parse_value(c);
  data.filters.push_back(big_old);
  filter_data_normalize(data);
  // One flag per filter, matched by index, so it is sized after the last filter is added and the
  // set normalized.
  const std::vector<bool> enabled(data.filters.size(), true);
  const auto entries = make_entries(100'000);
  for (auto _ : state) {
    std::size_t visible = 0;
    for (const auto& e : entries) {
      // Each result is added as 0 or 1. The sum gives the loop a result to keep, and as a counter
      // it shows when a change to the filters alters what they let through.
      visible += filter_apply_to_entry(data.filters, enabled, e.name, e.path, e.is_dir, true,
                                       e.size, e.modified);
    }
    benchmark::DoNotOptimize(visible);
    state.counters["visible"] = static_cast<double>(visible);
  }
}
BENCHMARK(BM_FilterSet100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
