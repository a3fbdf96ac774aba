// The filter of an upload's walk over local folders: the current set's switches for local
// files (never the remote ones), the first set when the index is out of range, nothing hidden
// without sets, copies that later edits leave alone, and the walk keeping only what it lets
// through.
#include "gui/filters/upload_filter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;

storage::Filter rule(storage::FilterKind kind, std::int32_t code, std::string value) {
  storage::Filter filter;
  const std::vector<std::string> values{std::move(value)};
  filter.conditions = storage::filter_conditions_from_values(values, kind, code);
  return filter;
}

// Rule 0 hides names ending in ".log", rule 1 files over 1000 bytes. Set "logs" switches rule 0
// on for local files (rule 1 for remote ones only), set "big" rule 1 for local files.
storage::FilterData two_sets(std::size_t current) {
  storage::FilterData data;
  data.filters = {rule(storage::FilterKind::Filename, storage::text_code::kEndsWith, ".log"),
                  rule(storage::FilterKind::Filesize, 0, "1000")};
  data.filters[1].filter_dirs = false;
  data.sets = {storage::FilterSet{"logs", {true, false}, {false, true}},
               storage::FilterSet{"big", {false, true}, {true, false}}};
  data.current_set = current;
  return data;
}

TEST(UploadFilter, KeepsWhatTheCurrentSetsLocalSwitchesLetThrough) {
  const fs::path path = "/home/me/up/x";
  struct Case {
    std::optional<std::size_t> current;  // none: no sets at all
    std::string_view name;
    bool is_folder;
    std::optional<std::uint64_t> size;
    bool kept;
  } cases[] = {
      {0, "server.log", false, 10, false},  // the local switch of rule 0
      {0, "big.bin", false, 5000, true},    // rule 1 is on for remote files only
      {0, "logs.log", true, std::nullopt, false},
      {1, "server.log", false, 10, true},
      {1, "big.bin", false, 5000, false},
      {1, "folder", true, std::nullopt, true},  // rule 1 leaves folders alone
      {7, "server.log", false, 10, false},      // out of range: the first set
      {7, "big.bin", false, 5000, true},
      {std::nullopt, "server.log", false, 10, true},
      {std::nullopt, "big.bin", false, 5000, true},
  };
  for (const Case& c : cases) {
    storage::FilterData data = two_sets(c.current.value_or(0));
    if (!c.current) data.sets.clear();
    const UploadFilter filter = upload_filter_new(data);
    const UploadFilterEntry entry{c.name, path, c.is_folder, c.size, core::FileTime{}};
    EXPECT_EQ(filter(entry), c.kept) << c.name << " with set " << c.current.value_or(99);
    EXPECT_EQ(upload_filter_call_once(filter, entry), c.kept) << c.name;
  }
}

using UploadWalk = testing::AppFixture;

TEST_F(UploadWalk, FiltersOnlyWhileTheTabFilters) {
  auto app = start();
  ASSERT_TRUE(app);
  app->documents.filters = two_sets(0);
  test::TempDir tree{"quillon-upload-filter"};
  test::write_file(tree.path() / "keep.txt", "k");
  test::write_file(tree.path() / "server.log", "l");
  fs::create_directories(tree.path() / "logs.log");
  test::write_file(tree.path() / "logs.log" / "inside.txt", "i");

  const auto walk = [&](const ScanFilter& filter) {
    std::set<std::string> names;
    const std::atomic<bool> stop{false};
    walk_local_folder(tree.path(), *core::server_path_parse("/up", core::ServerType::Unix), stop,
                      filter, [&](FolderScanMessage&& message) {
                        if (const auto* file = std::get_if<ScanFile>(&message)) {
                          names.insert(file->item.remote_name);
                        }
                        return true;
                      });
    return names;
  };
  app->active().filter = false;
  EXPECT_EQ(walk(gui_upload_scan_filter(app->workspace, app->documents.filters)),
            (std::set<std::string>{"keep.txt", "server.log", "inside.txt"}));
  app->active().filter = true;
  const ScanFilter filtered = gui_upload_scan_filter(app->workspace, app->documents.filters);
  app->documents.filters = storage::FilterData{};  // later edits leave a made filter alone
  EXPECT_EQ(walk(filtered), (std::set<std::string>{"keep.txt"}));
}

}  // namespace
}  // namespace quillon::gui
