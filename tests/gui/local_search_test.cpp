// The search of this computer on real temporary trees: the order and content of the rows, the
// filter's switches and conditions, links, the stop flag, a receiver that is gone, a folder
// that cannot be read, and the owned thread that streams the rows to the window.
#include "gui/search/local_search.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;

// root/a/, root/a/docs/, root/a/docs/readme.txt (5 bytes, 0600), root/a/loop -> root,
// root/b.txt (1000 bytes)
struct Tree {
  test::TempDir dir{"quillon-search"};
  fs::path root = dir / "root";
  Tree() {
    test::write_file(root / "a" / "docs" / "readme.txt", "hello");
    ::chmod((root / "a" / "docs" / "readme.txt").c_str(), 0600);
    test::write_file(root / "b.txt", std::string(1000, 'x'));
    fs::create_directory_symlink(root, root / "a" / "loop");
  }
  // Each row as its path below the root, folders with a trailing "/".
  std::string rel(const SearchRow& row) const {
    EXPECT_TRUE(row.local_folder.has_value());
    std::string text = (*row.local_folder / row.name).lexically_relative(root).string();
    return row.is_dir ? text + "/" : text;
  }
};

std::vector<SearchRow> walk(const fs::path& folder, const storage::Filter& criteria) {
  std::vector<SearchRow> rows;
  std::atomic<bool> stop{false};
  local_search_walk(
      folder, criteria,
      [&](SearchRow&& row) {
        rows.push_back(std::move(row));
        return true;
      },
      stop);
  return rows;
}

storage::Filter with_condition(storage::FilterKind kind, std::int32_t code, std::string value) {
  storage::Filter filter;
  storage::FilterCondition condition;
  condition.kind = kind;
  condition.condition = code;
  condition.value = std::move(value);
  storage::filter_condition_parse_value(condition);
  filter.conditions.push_back(condition);
  return filter;
}

TEST(LocalSearchWalk, ListsEveryEntryDepthFirstAndNeverEntersLinks) {
  Tree tree;
  const auto rows = walk(tree.root, storage::Filter{});
  std::vector<std::string> found;
  for (const auto& row : rows) found.push_back(tree.rel(row));
  // Each folder comes before its content and its content before the next sibling; the link
  // to the root is a row (a folder) but is not walked again.
  const auto at = [&](const std::string& p) {
    return std::find(found.begin(), found.end(), p) - found.begin();
  };
  ASSERT_EQ(found.size(), 5u) << ::testing::PrintToString(found);
  EXPECT_LT(at("a/"), at("a/docs/"));
  EXPECT_EQ(at("a/docs/") + 1, at("a/docs/readme.txt"));
  EXPECT_LT(at("a/loop/"), 5);
  EXPECT_LT(at("b.txt"), 5);
  if (at("b.txt") > at("a/")) {
    EXPECT_GT(at("b.txt"), at("a/docs/readme.txt"));
  }

  const SearchRow& readme = rows[static_cast<std::size_t>(at("a/docs/readme.txt"))];
  EXPECT_EQ(readme.size, 5u);
  EXPECT_EQ(readme.permissions, "-rw-------");
  EXPECT_EQ(readme.precision, 4);
  EXPECT_FALSE(readme.server_folder);
  ASSERT_TRUE(readme.modified);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *readme.modified),
            std::chrono::minutes(5));
  EXPECT_FALSE(rows[static_cast<std::size_t>(at("a/"))].size);
  EXPECT_EQ(rows[static_cast<std::size_t>(at("a/"))].permissions[0], 'd');
}

TEST(LocalSearchWalk, AppliesTheSwitchesAndConditions) {
  using storage::FilterKind;
  Tree tree;
  struct Case {
    const char* what;
    storage::Filter filter;
    std::vector<std::string> expected;  // sorted
  };
  storage::Filter folders_only;
  folders_only.filter_files = false;
  storage::Filter files_only;
  files_only.filter_dirs = false;
  storage::Filter path_docs =
      with_condition(FilterKind::Path, storage::text_code::kContains, "docs");
  storage::Filter big = with_condition(FilterKind::Filesize, 0, "100");
  storage::Filter owner_write_unset = with_condition(FilterKind::Permission, 1, "128");
  storage::Filter name_case = with_condition(FilterKind::Filename, 1, "README.TXT");
  storage::Filter name_exact_case = name_case;
  name_exact_case.match_case = true;
  const std::vector<Case> cases{
      {"folders only", folders_only, {"a/", "a/docs/", "a/loop/"}},
      {"files only", files_only, {"a/docs/readme.txt", "b.txt"}},
      {"path contains docs (the full local path)", path_docs, {"a/docs/", "a/docs/readme.txt"}},
      {"size above 100 (folders have none)", big, {"b.txt"}},
      {"owner write unset", owner_write_unset, {}},
      {"name equals, any case", name_case, {"a/docs/readme.txt"}},
      {"name equals, case-sensitive", name_exact_case, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const auto& row : walk(tree.root, c.filter)) found.push_back(tree.rel(row));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << c.what;
  }
}

TEST(LocalSearchWalk, EndsAtTheStopFlagAtAFailedSendAndOnAnUnreadableFolder) {
  Tree tree;
  std::atomic<bool> stop{false};
  std::size_t sends = 0;
  // Stopped after the first match: nothing more is sent.
  local_search_walk(
      tree.root, storage::Filter{},
      [&](SearchRow&&) {
        ++sends;
        stop = true;
        return true;
      },
      stop);
  EXPECT_EQ(sends, 1u);
  // Raised before the start: nothing at all.
  sends = 0;
  local_search_walk(
      tree.root, storage::Filter{}, [&](SearchRow&&) { return ++sends, true; }, stop);
  EXPECT_EQ(sends, 0u);
  // The receiver is gone: the first failed send ends the walk.
  stop = false;
  local_search_walk(
      tree.root, storage::Filter{}, [&](SearchRow&&) { return ++sends, false; }, stop);
  EXPECT_EQ(sends, 1u);
  // A folder that cannot be read gives nothing.
  sends = 0;
  local_search_walk(
      tree.dir / "missing", storage::Filter{}, [&](SearchRow&&) { return ++sends, true; }, stop);
  EXPECT_EQ(sends, 0u);
}

// Takes rows a few at a time until the search has ended and everything is taken.
std::vector<SearchRow> drain(LocalSearch& search) {
  std::vector<SearchRow> rows;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!search.drained() && std::chrono::steady_clock::now() < end) {
    if (search.take(rows, 3) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(search.drained());
  return rows;
}

TEST(LocalSearch, StreamsTheWalksRowsFromItsThreadAndEnds) {
  Tree tree;
  for (int i = 0; i < 600; ++i) test::write_file(tree.root / "many" / std::to_string(i), "");
  const auto expected = walk(tree.root, storage::Filter{});
  LocalSearch search = local_search_start(tree.root, storage::Filter{});
  EXPECT_FALSE(search.start_error());
  const auto rows = drain(search);
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].local_folder, expected[i].local_folder);
  }

  LocalSearch missing = local_search_start(tree.dir / "missing", storage::Filter{});
  EXPECT_TRUE(drain(missing).empty());
}

TEST(LocalSearch, AStoppedSearchKeepsAPrefixOfTheWalkAndADroppedOneIsJoined) {
  test::TempDir dir("quillon-search-big");
  for (int f = 0; f < 40; ++f) {
    for (int i = 0; i < 250; ++i) {
      test::write_file(dir / ("d" + std::to_string(f)) / std::to_string(i), "");
    }
  }
  const auto full = walk(dir.path(), storage::Filter{});
  // Stopped once the first row arrived: the thread ends, and what it sent before the stop is
  // the start of the walk, in order.
  LocalSearch search = local_search_start(dir.path(), storage::Filter{});
  std::vector<SearchRow> rows;
  while (rows.empty() && !search.drained()) search.take(rows, 1);
  search.stop();
  for (auto& row : drain(search)) rows.push_back(std::move(row));
  ASSERT_LE(rows.size(), full.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].local_folder, full[i].local_folder) << i;
    ASSERT_EQ(rows[i].name, full[i].name) << i;
  }
  // Dropped while running: the window's end closes the channel and joins the thread.
  for (int i = 0; i < 20; ++i) {
    LocalSearch dropped = local_search_start(dir.path(), storage::Filter{});
    std::vector<SearchRow> some;
    dropped.take(some, 10);
  }
}

// A folder on a mount that never answers: a FUSE mount whose server reads no request, so
// anything that looks inside waits until the mount goes.
struct HungMount {
  fs::path point;
  int fd = -1;
  bool mounted = false;
  std::string error;

  explicit HungMount(fs::path at) : point(std::move(at)) {
    fs::create_directories(point);
    fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error = std::strerror(errno);
      return;
    }
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    mounted = ::mount("quillon-test", point.c_str(), "fuse.quillon-test", MS_NOSUID | MS_NODEV,
                      options.c_str()) == 0;
    if (!mounted) error = std::strerror(errno);
  }
  // Whatever waits on the mount gets an error and goes on.
  void release() {
    if (mounted) ::umount2(point.c_str(), MNT_DETACH);
    mounted = false;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HungMount() { release(); }
};

TEST(LocalSearch, DroppingASearchStuckOnAHungMountNeverWaits) {
  using namespace std::chrono_literals;
  test::TempDir dir("quillon-search-hung");
  test::write_file(dir / "a.txt", "");
  HungMount mount(dir / "stuck");
  ASSERT_TRUE(mount.mounted) << "this test needs a FUSE mount: " << mount.error;
  // Whatever the outcome, the mount goes after 10 s so that a waiting walk (and the test) ends.
  std::atomic<bool> over{false};
  std::thread safety([&] {
    for (int i = 0; i < 1000 && !over; ++i) std::this_thread::sleep_for(10ms);
    mount.release();
  });
  for (int round = 0; round < 2; ++round) {
    LocalSearch search = local_search_start(dir.path(), storage::Filter{});
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(search.drained());  // still waiting on the mount
    const auto before = std::chrono::steady_clock::now();
    search = LocalSearch{};  // a second search started, or the window closed
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "round " << round;
  }
  over = true;
  safety.join();
}

}  // namespace
}  // namespace quillon::gui
