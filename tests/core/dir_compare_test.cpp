/*
 * Runs compare_directories and comparison_relative_key on small hand-made lists and paths and
 * checks the exact results. Each expected row holds a left index, a right index and a mark; the
 * indexes point into the lists as they were passed in, not into a sorted order. The three
 * arguments after the lists choose time or size, set the threshold in minutes and say whether
 * identical pairs are dropped.
 */
#include "core/dir_compare.hpp"

#include <gtest/gtest.h>

namespace quillon::core {
namespace {

using namespace std::chrono;
using Mark = CompareMark;
using Rows = std::vector<ComparisonRow>;
constexpr auto kNone = std::nullopt;

// Base time, 10:00 on 1 March 2024; cases add offsets to it, so the differences alone decide the
// marks.
const FileTime kTen = sys_days{2024y / 3 / 1} + 10h;

// Leaving out size or time gives an entry where that value is unknown, which is how the cases with
// a missing value are built.
ComparisonEntry file(std::string name, std::optional<std::uint64_t> size = std::nullopt,
                     std::optional<FileTime> time = std::nullopt) {
  return {size, std::move(name), time, false};
}
ComparisonEntry dir(std::string name, std::optional<FileTime> time = std::nullopt) {
  return {std::nullopt, std::move(name), time, true};
}

TEST(DirCompare, EmptyAndOneSidedLists) {
  EXPECT_TRUE(compare_directories({}, {}, true, 1, false).empty());
  // Folders come first and each group is ordered by name: c (3), z (1), then a (2), b (0). Hiding
  // identical entries is on here and still drops no one-sided row.
  const std::vector<ComparisonEntry> left = {file("b"), dir("z"), file("a"), dir("c")};
  EXPECT_EQ(compare_directories(left, {}, true, 1, true), (Rows{{3, kNone, Mark::OneSideOnly},
                                                                {1, kNone, Mark::OneSideOnly},
                                                                {2, kNone, Mark::OneSideOnly},
                                                                {0, kNone, Mark::OneSideOnly}}));
  EXPECT_EQ(compare_directories({}, left, false, 1, false), (Rows{{kNone, 3, Mark::OneSideOnly},
                                                                  {kNone, 1, Mark::OneSideOnly},
                                                                  {kNone, 2, Mark::OneSideOnly},
                                                                  {kNone, 0, Mark::OneSideOnly}}));
}

// The folder row precedes the file row whichever side holds it, so swapping the lists swaps the
// columns but not the order.
TEST(DirCompare, FolderAndFileOfOneNameAreNotPaired) {
  const std::vector<ComparisonEntry> left = {dir("a")};
  const std::vector<ComparisonEntry> right = {file("a", 1)};
  EXPECT_EQ(compare_directories(left, right, false, 1, false),
            (Rows{{0, kNone, Mark::OneSideOnly}, {kNone, 0, Mark::OneSideOnly}}));
  EXPECT_EQ(compare_directories(right, left, false, 1, false),
            (Rows{{kNone, 0, Mark::OneSideOnly}, {0, kNone, Mark::OneSideOnly}}));
}

// Names that differ only in case make two rows. The left one comes first because F (0x46) sorts
// before f (0x66).
TEST(DirCompare, NamesAreExact) {
  const std::vector<ComparisonEntry> left = {file("File.txt", 1)};
  const std::vector<ComparisonEntry> right = {file("file.txt", 1)};
  EXPECT_EQ(compare_directories(left, right, false, 1, false),
            (Rows{{0, kNone, Mark::OneSideOnly}, {kNone, 0, Mark::OneSideOnly}}));
}

TEST(DirCompare, PairMarks) {
  // By time, the difference is cut to whole minutes toward zero and must exceed the threshold: 119
  // s gives 1, which is not above 1, while 120 s gives 2 and marks the newer side. Rounding down
  // instead would turn -119 s into -2 and mark the left as newer. A missing time or size, or a
  // pair of folders, gives Same.
  const struct {
    const char* what;
    ComparisonEntry left;
    ComparisonEntry right;
    bool by_time;
    std::int64_t threshold;
    Mark mark;
  } cases[] = {
      {"119 s is one minute", file("f", 1, kTen), file("f", 1, kTen + 1min + 59s), true, 1,
       Mark::Same},
      {"two minutes, right newer", file("f", 1, kTen), file("f", 1, kTen + 2min), true, 1,
       Mark::RightNewer},
      {"two minutes, left newer", file("f", 1, kTen + 2min), file("f", 1, kTen), true, 1,
       Mark::LeftNewer},
      {"-119 s truncates to -1", file("f", 1, kTen + 1min + 59s), file("f", 1, kTen), true, 1,
       Mark::Same},
      {"threshold 0, whole minute", file("f", 1, kTen), file("f", 1, kTen + 1min), true, 0,
       Mark::RightNewer},
      {"threshold 0, under a minute", file("f", 1, kTen), file("f", 1, kTen + 59s), true, 0,
       Mark::Same},
      {"a day within a threshold of 1440", file("f", 1, kTen), file("f", 1, kTen + 24h), true, 1440,
       Mark::Same},
      {"one time missing", file("f", 1, kTen), file("f", 1), true, 0, Mark::Same},
      {"far apart times do not overflow", file("f", 1, FileTime::min()),
       file("f", 1, FileTime::max()), true, 1, Mark::RightNewer},
      {"by time ignores sizes", file("f", 1, kTen), file("f", 2, kTen), true, 1, Mark::Same},
      {"equal sizes", file("f", 100), file("f", 100), false, 1, Mark::Same},
      {"different sizes", file("f", 100), file("f", 101), false, 1, Mark::SizeDiffers},
      {"one size missing", file("f", 100), file("f"), false, 1, Mark::Same},
      {"by size ignores times", file("f", 5, kTen), file("f", 5, kTen + 1h), false, 1, Mark::Same},
      {"folders by time", dir("d", kTen), dir("d", kTen + 1h), true, 0, Mark::Same},
      {"folders by size", dir("d"), dir("d"), false, 0, Mark::Same},
  };
  for (const auto& c : cases) {
    const std::vector<ComparisonEntry> left = {c.left};
    const std::vector<ComparisonEntry> right = {c.right};
    EXPECT_EQ(compare_directories(left, right, c.by_time, c.threshold, false),
              (Rows{{0, 0, c.mark}}))
        << c.what;
  }
}

TEST(DirCompare, MergedOrderAndHideIdentical) {
  const std::vector<ComparisonEntry> left = {file("same", 1), dir("shared"), file("left-only", 3),
                                             file("changed", 1), dir("only-left-dir")};
  const std::vector<ComparisonEntry> right = {file("changed", 2), file("right-only", 4),
                                              dir("shared"), file("same", 1)};
  // After the folders, names merge across both lists: only-left-dir, shared, then changed,
  // left-only, right-only, same. The file called same is entry 0 on the left and entry 3 on the
  // right, hence its row 0, 3.
  EXPECT_EQ(compare_directories(left, right, false, 1, false), (Rows{{4, kNone, Mark::OneSideOnly},
                                                                     {1, 2, Mark::Same},
                                                                     {3, 0, Mark::SizeDiffers},
                                                                     {2, kNone, Mark::OneSideOnly},
                                                                     {kNone, 1, Mark::OneSideOnly},
                                                                     {0, 3, Mark::Same}}));
  // Only the Same rows go, the shared folder included; the remaining rows keep their order.
  EXPECT_EQ(compare_directories(left, right, false, 1, true),
            (Rows{{4, kNone, Mark::OneSideOnly},
                  {3, 0, Mark::SizeDiffers},
                  {2, kNone, Mark::OneSideOnly},
                  {kNone, 1, Mark::OneSideOnly}}));
}

// Equal names pair by position, not by best match: the first x on each side meet, and sizes 1 and
// 2 differ although left entry 1 has the equal size. Surplus left entries become one-sided rows in
// input order.
TEST(DirCompare, DuplicateNamesPairInStableOrder) {
  const std::vector<ComparisonEntry> left = {file("x", 1), file("x", 2), file("x", 3)};
  const std::vector<ComparisonEntry> right = {file("x", 2)};
  EXPECT_EQ(compare_directories(left, right, false, 1, false),
            (Rows{{0, 0, Mark::SizeDiffers},
                  {1, kNone, Mark::OneSideOnly},
                  {2, kNone, Mark::OneSideOnly}}));
}

// The key is the way from the base down to the result's folder, joined with / even for DOS paths,
// and ended by the name: /data/sub/deeper under /data gives sub/deeper/name. A folder equal to the
// base or outside it gives the bare name. Containment goes by whole path parts, so /home/mex is
// not inside /home/me.
TEST(DirCompare, SearchResultKeys) {
  const auto data = server_path_parse("/data", ServerType::Unix);
  const auto sub = server_path_parse("/data/sub/deeper", ServerType::Unix);
  const auto dos_base = server_path_parse("C:\\data", ServerType::Dos);
  const auto dos_sub = server_path_parse("C:\\data\\a\\b", ServerType::Dos);
  const struct {
    SearchResultLocation result;
    std::optional<ServerPath> server_base;
    std::optional<std::filesystem::path> local_base;
    const char* key;
  } cases[] = {
      {{"name", sub, {}}, data, {}, "sub/deeper/name"},
      {{"name", data, {}}, data, {}, "name"},
      {{"name", dos_sub, {}}, dos_base, {}, "a/b/name"},
      {{"name", server_path_parse("/other", ServerType::Unix), {}}, data, {}, "name"},
      // A server base without a server folder falls through to the local folders.
      {{"name", {}, "/home/me/x"}, data, "/home/me", "x/name"},
      {{"name", {}, "/home/me/x/y"}, {}, "/home/me/", "x/y/name"},
      {{"name", {}, "/home/me"}, {}, "/home/me", "name"},
      {{"name", {}, "/home/mex"}, {}, "/home/me", "name"},
      {{"name", {}, "/elsewhere/x"}, {}, "/home/me", "name"},
      {{"name", {}, {}}, {}, {}, "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comparison_relative_key(c.result, c.server_base, c.local_base), c.key) << c.key;
  }
}

}  // namespace
}  // namespace quillon::core
