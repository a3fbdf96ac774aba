// A folder watched on a real temporary folder: what a shell does to its entries is named, a
// burst of writes wakes the reader a few times a second, and what only a whole read can tell
// (the folder itself gone) says so.
#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace quillon::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the watch names for one change, taken once it is there (an event, not a sleep).
FolderChanges change(FolderWatch& watch, const std::function<void()>& act) {
  (void)watch.take();
  act();
  EXPECT_TRUE(watch.wait(5s)) << "no change came";
  return watch.take();
}

TEST(FolderWatch, NamesWhatIsMadeGrownRemovedAndRenamed) {
  test::TempDir dir("quillon-watch");
  test::write_file(dir / "old.txt", "old");
  fs::create_directories(dir / "inner");
  auto watch = FolderWatch::start(dir.path(), {});
  ASSERT_TRUE(watch) << watch.error();
  struct Case {
    const char* what;
    std::function<void()> act;
    std::set<std::string> names;
  };
  const std::vector<Case> cases = {
      {"made", [&] { test::write_file(dir / "new.bin", "x"); }, {"new.bin"}},
      {"grown",
       [&] { std::ofstream(dir / "new.bin", std::ios::app) << std::string(4096, 'y'); },
       {"new.bin"}},
      {"removed", [&] { fs::remove(dir / "old.txt"); }, {"old.txt"}},
      {"renamed",
       [&] { fs::rename(dir / "new.bin", dir / "renamed.bin"); },
       {"new.bin", "renamed.bin"}},
      {"a folder made", [&] { fs::create_directories(dir / "made"); }, {"made"}},
  };
  std::set<std::string> before;  // the case before's names, whose last events may come late
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderChanges got = change(**watch, c.act);
    // The kernel may hand a rename's two halves to two reads: wait for the second.
    while (!std::includes(got.names.begin(), got.names.end(), c.names.begin(), c.names.end()) &&
           (*watch)->wait(2s)) {
      got.names.merge((*watch)->take().names);
    }
    EXPECT_FALSE(got.everything);
    for (const std::string& name : c.names) EXPECT_TRUE(got.names.contains(name)) << name;
    for (const std::string& name : got.names) {
      EXPECT_TRUE(c.names.contains(name) || before.contains(name)) << name << " did not change";
    }
    before = c.names;
  }
  // What happens below the folder is not its change; events come in order, so what was done
  // before the marker has come by the time it does.
  (void)(*watch)->take();
  test::write_file(dir / "inner" / "deep.txt", "deep");
  test::write_file(dir / "marker", "m");
  std::set<std::string> seen;
  while (!seen.contains("marker") && (*watch)->wait(5s)) seen.merge((*watch)->take().names);
  EXPECT_EQ(seen, (std::set<std::string>{"marker"}));
}

// A file written a thousand times over most of a second, read by a reader that takes what
// changed each time it is woken, as the window does once a frame: it is woken about once per
// gap, not once per write, and the last write is among what it took.
TEST(FolderWatch, ABurstOfWritesWakesTheReaderAFewTimesASecond) {
  test::TempDir dir("quillon-watch");
  std::atomic<int> wakes{0};
  auto watch = FolderWatch::start(dir.path(), [&] { ++wakes; });
  ASSERT_TRUE(watch) << watch.error();
  const auto started = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::ofstream out(dir / "growing.bin");
    for (int i = 0; i < 1000; ++i) {
      out << std::string(1000, 'z') << std::flush;
      std::this_thread::sleep_for(600us);
    }
    out.close();
    test::write_file(dir / "last.bin", "l");
  });
  std::set<std::string> taken;
  int takes = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!taken.contains("last.bin") && std::chrono::steady_clock::now() < end) {
    if (!(*watch)->wait(5s)) break;
    taken.merge((*watch)->take().names);
    ++takes;
  }
  writer.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(taken, (std::set<std::string>{"growing.bin", "last.bin"}));
  EXPECT_GE(wakes.load(), 1);
  EXPECT_LE(wakes.load(), elapsed / FolderWatch::kWakeGap + 2)
      << "woken " << wakes.load() << " times for " << takes << " takes";
}

TEST(FolderWatch, WhatOnlyAWholeReadTellsAsksForOne) {
  test::TempDir dir("quillon-watch");
  {
    SCOPED_TRACE("the folder itself removed");
    const fs::path gone = dir / "gone";
    fs::create_directories(gone);
    auto watch = FolderWatch::start(gone, {});
    ASSERT_TRUE(watch) << watch.error();
    FolderChanges got = change(**watch, [&] { fs::remove(gone); });
    EXPECT_TRUE(got.everything);
  }
  {
    SCOPED_TRACE("no such folder");
    auto watch = FolderWatch::start(dir / "missing", {});
    ASSERT_FALSE(watch);
    EXPECT_NE(watch.error().find("No such file or directory"), std::string::npos) << watch.error();
  }
}

}  // namespace
}  // namespace quillon::platform
