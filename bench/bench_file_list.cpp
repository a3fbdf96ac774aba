// The file list: building the rows of 100,000 and 1,000,000 entries sorted by name
// (case-insensitive and natural), size and time, with 20 filter rules switched on; and the
// table's frame time over 1,000 and 1,000,000 rows in headless frames (the rows already built,
// as in every frame after a listing; the target is under 4 ms at 1,000,000).
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "engine/listing.hpp"
#include "gui/file_list/rows.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/file_list/table.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/filters.hpp"

namespace {

using namespace quillon;
using namespace quillon::gui;

// Times the two stages of showing a directory: turning a listing into filtered, sorted rows, and
// drawing frames from rows built beforehand. Both benchmarks start from this generated listing,
// whose fixed seed gives the same entries for the same n. The row input holds pointers to the
// listing, folder and filters, so these must outlive the build. One random number decides all
// varying fields of an entry: 12 gives the file "Photo 12.txt" of 12 bytes, 34 the directory
// "report_34" without a size. Names can repeat.
engine::DirListing make_listing(std::size_t n) {
  engine::DirListing listing;
  listing.path = *core::server_path_parse("/data", core::ServerType::Unix);
  listing.entries.reserve(n);
  std::mt19937_64 random(42);
  const char* extensions[] = {".txt", ".jpg", ".tar.gz", ".log", "", ".PDF"};
  for (std::size_t i = 0; i < n; ++i) {
    engine::DirEntry e;
    const auto r = random();
    e.name = (r % 3 == 0   ? "Photo "
              : r % 3 == 1 ? "report_"
                           : "data-") +
             std::to_string(r % 1'000'000) + extensions[r % 6];
    e.is_dir = r % 17 == 0;
    if (!e.is_dir) e.size = r % 50'000'000;
    e.mtime =
        core::FileTime(std::chrono::seconds(1'600'000'000 + static_cast<long>(r % 90'000'000)));
    e.mtime_precision = 4;
    e.permissions = "-rw-r--r--";
    e.owner = "ann ann";
    listing.entries.push_back(std::move(e));
  }
  return listing;
}

// 20 rules that hide little: names, sizes, dates and permissions.
storage::FilterData twenty_rules() {
  storage::FilterData data;
  for (int i = 0; i < 20; ++i) {
    storage::Filter f;
    f.name = "rule " + std::to_string(i);
    storage::FilterCondition c;
    c.condition = 0;  // ends with / contains; sizes above; dates before
    // Gives five rules of each of the four forms. No generated name contains "~$" or ends in .tmp
    // and a number, and the sizes stay below 50,000,000, so an entry has to be tested against the
    // rules rather than dropped by an early match.
    switch (i % 4) {
      case 0:
        c.kind = storage::FilterKind::Filename;
        c.condition = storage::text_code::kEndsWith;
        c.value = ".tmp" + std::to_string(i);
        break;
      case 1:
        c.kind = storage::FilterKind::Filename;
        c.condition = storage::text_code::kContains;
        c.value = "~$" + std::to_string(i);
        break;
      case 2:
        c.kind = storage::FilterKind::Filesize;
        c.value = std::to_string(4'000'000'000LL + i);
        break;
      default:
        c.kind = storage::FilterKind::Date;
        // 1 + i % 9 stays between 1 and 9, so the day keeps two digits: rules 3, 7 and 11 get the
        // 4th, 8th and 3rd.
        c.value = "1990-01-0" + std::to_string(1 + i % 9);
        break;
    }
    // Has to follow the choice of kind and value, and to precede the copy into the filter.
    storage::filter_condition_parse_value(c);
    f.conditions.push_back(c);
    data.filters.push_back(std::move(f));
  }
  // Both lists need one flag for each of the 20 rules.
  data.sets.push_back(
      storage::FilterSet{"all", std::vector<bool>(20, true), std::vector<bool>(20, true)});
  return data;
}

void BM_BuildRows(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto column = static_cast<FileColumn>(state.range(1));
  const auto name_sort = static_cast<std::int32_t>(state.range(2));
  // Kept between calls, so a million entries are generated once and not again for every sort order
  // or repeated run.
  static std::map<std::size_t, engine::DirListing> listings;
  if (!listings.contains(n)) listings[n] = make_listing(n);
  const storage::FilterData filters = twenty_rules();
  std::optional<core::ServerPath> folder = listings[n].path;
  std::vector<LocalEntry> local;
  RowsInput in;
  in.remote = &listings[n];
  in.remote_folder = &folder;
  // Left empty, so the work measured is that of the remote side.
  in.local = &local;
  in.local_folder = "/home/ann";
  in.remote_sort = SortOrder{column, true};
  in.filter = true;
  in.filters = &filters;
  in.options.name_sort = name_sort;
  std::uint64_t hidden = 0;
  for (auto _ : state) {
    // Declared inside the loop, so freeing the rows is part of the measured time too.
    const BuiltRows built = file_list_build_rows(in);
    hidden = built.remote.hidden;
    benchmark::DoNotOptimize(built.remote.rows->rows.data());
  }
  state.counters["hidden"] = static_cast<double>(hidden);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
// (entries, column: 0 name / 1 size / 3 time, name sort: 0 case-insensitive / 2 natural)
BENCHMARK(BM_BuildRows)
    ->ArgsProduct({{100'000, 1'000'000}, {0}, {0, 2}})
    ->ArgsProduct({{100'000, 1'000'000}, {1, 3}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TableFrame(benchmark::State& state) {
  // Must be at least 1, since a row is picked at n / 2 and the scroll position is taken modulo n.
  const auto n = static_cast<std::size_t>(state.range(0));
  const engine::DirListing listing = make_listing(n);
  std::optional<core::ServerPath> folder = listing.path;
  std::vector<LocalEntry> local;
  RowsInput in;
  in.remote = &listing;
  in.remote_folder = &folder;
  in.local = &local;
  // Built once outside the loop, and must live as long as the scene, which refers to these rows.
  const BuiltRows built = file_list_build_rows(in);
  FileListColumns columns;
  columns.order = {FileColumn::Name,     FileColumn::Size,        FileColumn::Type,
                   FileColumn::Modified, FileColumn::Permissions, FileColumn::Owner};
  FileListConfig config;
  config.id = "remote_list";
  config.columns = &columns;
  FileListSelection selection{std::string(built.remote.rows->rows[n / 2].name)};
  PaneState pane;
  pane.view.keyboard_focus = true;
  FileListDrag drag;
  std::string find;
  float scroll = 0;
  HeadlessFrames frames({1280, 820});
  // Selection, pane state and scroll position are captured by reference and so carry over from one
  // frame to the next.
  const FrameScene scene = ui_scene([&](Ui& ui) {
    auto actions =
        file_list_table(ui, config, *built.remote.rows, selection, pane, drag, find, scroll, {});
    benchmark::DoNotOptimize(actions.data());
  });
  // Three untimed frames keep first-time work out of the figure.
  frames.run(scene, 3);
  // The stride of 7919 is prime and shares no factor with either row count, so every row is
  // scrolled to before one repeats: with 1,000 rows the targets are 0, 919, 838 and so on.
  std::size_t i = 0;
  for (auto _ : state) {
    // Scroll somewhere new every frame, so that each frame lays out different rows.
    pane.view.scroll_to = (i++ * 7919) % n;
    frames.run(scene);
  }
}
BENCHMARK(BM_TableFrame)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
