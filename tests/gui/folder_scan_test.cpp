// The local folder walk of uploads on real temporary trees: files, links, empty folders,
// unreadable folders, names the server can't take, the filter, the stop flag, a dropped
// receiver and the per-frame cap.
#include "gui/walks/folder_scan.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "support/server_paths.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;

// What one walk reported, keyed by remote path text. The maps swallow duplicates, since a second
// report of the same file overwrites the first, while the vectors keep every report, so a test
// that cares about repeats has to check a vector's size.
struct Collected {
  std::map<std::string, std::uint64_t> files;  // remote file text -> size
  std::map<std::string, std::string> sources;  // remote file text -> local path
  std::vector<std::string> empty_folders;
  std::vector<std::string> skipped;
  std::size_t done = 0;
  // Cleared at every message and set again only by the end message, so it stays true only when
  // nothing arrived after the end.
  bool done_last = false;
  std::size_t messages = 0;
};

// Files one message under its kind and checks what an upload item has to look like whatever the
// tree: not a download, not a folder, normal priority.
void collect(Collected& out, FolderScanMessage& message) {
  ++out.messages;
  out.done_last = false;
  if (auto* file = std::get_if<ScanFile>(&message)) {
    const auto& item = file->item;
    EXPECT_FALSE(item.download);
    EXPECT_FALSE(item.folder);
    EXPECT_EQ(item.data_type, 0u);
    EXPECT_EQ(item.priority, queue::kPriorityNormal);
    const auto key = core::server_path_format_file(item.remote_path, item.remote_name);
    // A missing size becomes the largest 64-bit value, so a file reported without a size can't
    // pass for one of the small sizes the tests expect.
    out.files[key] = item.size.value_or(~0ull);
    out.sources[key] = item.local_path;
  } else if (auto* empty = std::get_if<ScanEmptyFolder>(&message)) {
    out.empty_folders.push_back(core::server_path_display(empty->folder));
  } else if (auto* skipped = std::get_if<ScanSkipped>(&message)) {
    out.skipped.push_back(skipped->reason);
  } else {
    // Whatever is not a file, an empty folder or a skipped entry counts as the end of the walk.
    ++out.done;
    out.done_last = true;
  }
}

// Runs a real scan on its thread and takes its messages, a few at a time, until it has ended.
Collected scan(const fs::path& local, const core::ServerPath& remote,
               ScanFilter filter = scan_filter_keep_all()) {
  FolderScan running = spawn_local_folder_scan(local, remote, std::move(filter));
  EXPECT_FALSE(running.start_error());
  Collected out;
  std::vector<FolderScanMessage> taken;
  // The deadline keeps a stuck walk from looping here forever: the function then returns what it
  // has, and the callers' checks on the end message fail.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    // Read before taking, not after. If it were read after an empty take, the thread could post
    // its last messages and end in between, and the loop would leave without them. Finished first
    // and then an empty take means nothing is left.
    const bool finished = running.finished();
    taken.clear();
    // The small cap makes even modest trees need several rounds: the first test's 4 files, 3 empty
    // folders and end message are 8, one more than a single take may return.
    running.take(taken, 7);
    for (auto& message : taken) collect(out, message);
    if (finished && taken.empty()) break;
    if (taken.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

using quillon::test::unix_path;

TEST(FolderScan, ReportsFilesAndEmptyFoldersOfATreeAndEndsWithDone) {
  test::TempDir dir("quillon-scan");
  const fs::path root = dir / "up";
  test::write_file(root / "top.txt", "12345");
  test::write_file(root / "a" / "b" / "deep.bin", std::string(1000, 'x'));
  fs::create_directories(root / "a" / "empty");
  // Only "inner" is expected in the result: creating it on the server creates "only" as well, so
  // the parent needs no report of its own.
  fs::create_directories(root / "only" / "inner");  // holds nothing but an empty folder
  test::write_file(dir / "outside.dat", std::string(77, 'o'));
  fs::create_symlink(dir / "outside.dat", root / "to-file");     // counted with 77 bytes
  fs::create_directory_symlink(root / "a", root / "to-folder");  // walked as a folder
  fs::create_symlink(dir / "missing", root / "broken");          // left out
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);         // not a file to send

  const Collected got = scan(root, unix_path("/srv/up"));
  EXPECT_EQ(got.files, (std::map<std::string, std::uint64_t>{{"/srv/up/top.txt", 5},
                                                             {"/srv/up/a/b/deep.bin", 1000},
                                                             {"/srv/up/to-folder/b/deep.bin", 1000},
                                                             {"/srv/up/to-file", 77}}));
  // The local path stays that of the link, not of its target, although the size is the target's 77
  // bytes.
  EXPECT_EQ(got.sources.at("/srv/up/to-file"), (root / "to-file").string());
  EXPECT_EQ(got.sources.at("/srv/up/to-folder/b/deep.bin"),
            (root / "to-folder" / "b" / "deep.bin").string());
  // Compared as a set because the order in which a directory lists its entries is not fixed. The
  // size check after it catches a folder reported twice, which the set would hide.
  EXPECT_EQ(
      std::set<std::string>(got.empty_folders.begin(), got.empty_folders.end()),
      (std::set<std::string>{"/srv/up/a/empty", "/srv/up/to-folder/empty", "/srv/up/only/inner"}));
  EXPECT_EQ(got.empty_folders.size(), 3u);
  // The broken link and the pipe are left out without a report, unlike the looping links in the
  // next test.
  EXPECT_TRUE(got.skipped.empty());
  EXPECT_EQ(got.done, 1u);
  EXPECT_TRUE(got.done_last);
}

TEST(FolderScan, EdgeTrees) {
  // One small tree per case: `make` fills an existing empty root, and the other fields say what
  // its scan must report.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    core::ServerPath remote;
    std::vector<std::string> files;
    std::vector<std::string> empty;
    std::size_t skipped = 0;  // links left out and reported
  };
  // With this server type the backslash separates folders, which the last case depends on.
  const auto dos = *core::server_path_parse("C:\\up", core::ServerType::Dos);
  const std::vector<Case> cases = {
      {"an empty folder is one empty folder", [](const fs::path&) {}, unix_path("/r"), {}, {"/r"}},
      {"a folder holding only an empty folder speaks through it",
       [](const fs::path& p) { fs::create_directories(p / "sub"); },
       unix_path("/r"),
       {},
       {"/r/sub"}},
      {"a link to a folder above is left out, and reported",
       [](const fs::path& p) {
         // An absolute link to the root itself, from directly inside it.
         fs::create_directory_symlink(p, p / "loop");
         test::write_file(p / "in" / "x.txt", "x");
         // A relative target is resolved from the link's own folder, so ".." in "in" is the root
         // again. Together with "loop" that makes the 2 skipped entries.
         fs::create_directory_symlink("..", p / "in" / "up");
       },
       unix_path("/r"),
       {"/r/in/x.txt"},
       {},
       2},
      {"a folder name holding the server's separator is left out with its content",
       [](const fs::path& p) {
         // Locally the backslash is an ordinary character, so this is one folder named "a\b". On
         // the server the same text would mean "b" inside "a". The case expects no skipped entry
         // for it.
         test::write_file(p / "a\\b" / "hidden.txt", "x");
         test::write_file(p / "ok.txt", "y");
       },
       dos,
       {"C:\\up\\ok.txt"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("quillon-scan");
    const fs::path root = dir / "t";
    fs::create_directories(root);
    c.make(root);
    const Collected got = scan(root, c.remote);
    std::vector<std::string> files;
    // The map hands out its keys in sorted order, so a case with several files has to list them
    // sorted.
    for (const auto& [path, size] : got.files) files.push_back(path);
    EXPECT_EQ(files, c.files);
    // Compared in walk order, which is safe only while a case expects at most one empty folder.
    EXPECT_EQ(got.empty_folders, c.empty);
    EXPECT_EQ(got.skipped.size(), c.skipped);
    EXPECT_EQ(got.done, 1u);
    EXPECT_TRUE(got.done_last);
  }
}

// Rejecting a folder and rejecting all its files differ: "drop" is neither entered nor reported,
// while "logs" is entered, loses both files and is reported as empty.
TEST(FolderScan, FilterSeesEachEntryAndAFolderWhoseFilesAreAllRejectedIsEmpty) {
  test::TempDir dir("quillon-scan");
  const fs::path root = dir / "f";
  test::write_file(root / "keep.txt", "abc");
  test::write_file(root / "skip.log", "abcd");
  test::write_file(root / "logs" / "one.log", "1");
  test::write_file(root / "logs" / "two.log", "22");
  fs::create_directories(root / "drop");
  test::write_file(root / "drop" / "keep.txt", "never seen");

  // Full local path to the folder flag and size the filter was given. Paths are needed as keys
  // because "keep.txt" exists twice.
  std::map<std::string, std::pair<bool, std::optional<std::uint64_t>>> seen;
  auto filter = [&seen](std::string_view name, const fs::path& path, bool folder,
                        std::optional<std::uint64_t> size, std::optional<core::FileTime> time) {
    EXPECT_EQ(path.filename().string(), name);
    EXPECT_TRUE(time.has_value());
    seen[path.string()] = {folder, size};
    return !(name.ends_with(".log") || name == "drop");
  };
  // A filter runs on the walk's thread: the map is read only after the walk has ended.
  const Collected got = scan(root, unix_path("/f"), filter);
  EXPECT_EQ(got.files, (std::map<std::string, std::uint64_t>{{"/f/keep.txt", 3}}));
  EXPECT_EQ(got.empty_folders, (std::vector<std::string>{"/f/logs"}));
  // Folders reach the filter without a size, files with their byte count.
  EXPECT_EQ(seen.at((root / "logs").string()),
            std::make_pair(true, std::optional<std::uint64_t>()));
  EXPECT_EQ(seen.at((root / "skip.log").string()),
            std::make_pair(false, std::optional<std::uint64_t>(4)));
  EXPECT_FALSE(seen.contains((root / "drop" / "keep.txt").string()));
}

// As root every folder is readable; the walk's thread takes the file-system identity of the
// thread that starts it, so the scan is started under an unprivileged one.
TEST(FolderScan, UnreadableFolderIsSkippedSilentlyAndTheRestIsWalked) {
  test::TempDir dir("quillon-scan");
  // The unprivileged identity must be able to pass through the temporary folder, or the scan could
  // not even list its root.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path root = dir / "r";
  test::write_file(root / "a.txt", "a");
  test::write_file(root / "locked" / "secret.txt", "s");
  test::write_file(root / "z" / "z.txt", "zz");
  fs::permissions(root / "locked", fs::perms::none);

  Collected got;
  if (::geteuid() == 0) {
    // Changes only the calling thread's file access and returns the previous identity, which is
    // put back once the scan is over. The tree is built before this, with the full rights.
    const uid_t before = ::setfsuid(65534);
    got = scan(root, unix_path("/r"));
    ::setfsuid(before);
  } else {
    got = scan(root, unix_path("/r"));
  }
  // Gives the owner access again, without which an ordinary user could not delete what is inside.
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_EQ(got.files, (std::map<std::string, std::uint64_t>{{"/r/a.txt", 1}, {"/r/z/z.txt", 2}}));
  // A folder that can't be read must not pass for an empty one. The message calls front() only
  // when the check fails, so never on an empty list.
  EXPECT_TRUE(got.empty_folders.empty()) << got.empty_folders.front();
  EXPECT_EQ(got.done, 1u);
  EXPECT_TRUE(got.done_last);
}

TEST(FolderScan, StopFlagEndsTheWalkBeforeTheNextEntryWithoutDone) {
  test::TempDir dir("quillon-scan");
  const fs::path root = dir / "s";
  for (int f = 0; f < 20; ++f) {
    for (int i = 0; i < 10; ++i) {
      test::write_file(root / ("d" + std::to_string(f)) / ("f" + std::to_string(i)), "x");
    }
  }
  std::atomic<bool> stop{false};
  std::vector<FolderScanMessage> got;
  // Called directly, the walk runs on the test's own thread, so the flag is set between two
  // messages and the count can be exact.
  walk_local_folder(root, unix_path("/s"), stop, scan_filter_keep_all(),
                    [&](FolderScanMessage&& message) {
                      got.push_back(std::move(message));
                      // With 10 files per folder, 15 is not a folder boundary, so the walk has to
                      // notice the flag inside a folder.
                      if (got.size() == 15) stop = true;
                      return true;
                    });
  EXPECT_EQ(got.size(), 15u);
  for (const auto& message : got) EXPECT_FALSE(std::holds_alternative<ScanDone>(message));

  // A receiver that goes away ends the walk at its next message.
  stop = false;
  std::size_t sent = 0;
  // The callback returns true for messages 1 to 4 and false for the fifth, which is still counted.
  // A walk that ignored the result would go on through all 200 files.
  walk_local_folder(root, unix_path("/s"), stop, scan_filter_keep_all(),
                    [&](FolderScanMessage&&) { return ++sent < 5; });
  EXPECT_EQ(sent, 5u);
}

// The window sleeps between frames: a walk that hands messages over wakes it, and by then the
// messages are there to take.
TEST(FolderScan, WakesTheWindowOnceItsMessagesAreThere) {
  test::TempDir dir("quillon-scan");
  const fs::path root = dir / "w";
  for (const char* name : {"a/1", "a/2", "b/3"}) test::write_file(root / name, "x");
  // Shared with the callback, so the counter lives as long as either side holds it.
  auto wakes = std::make_shared<std::atomic<int>>(0);
  FolderScan running = spawn_local_folder_scan(root, unix_path("/w"), scan_filter_keep_all(),
                                               [wakes] { wakes->fetch_add(1); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (wakes->load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<FolderScanMessage> taken;
  // Taken right after the first wake-up, with no further wait: a wake-up sent before its messages
  // were queued could find nothing here.
  EXPECT_GT(running.take(taken, 100), 0u);
  while (!running.finished() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read only after the walk has finished, so the count no longer changes.
  const int woken = wakes->load();
  running.take(taken, 100);
  EXPECT_TRUE(std::holds_alternative<ScanDone>(taken.back()));
  // A folder, another and the end: a few wake-ups, not one per file.
  EXPECT_GE(woken, 1);
  EXPECT_LE(woken, 4);
}

TEST(FolderScan, TakesAtMostTheCapAndDroppingARunningScanEndsItsThread) {
  test::TempDir dir("quillon-scan");
  const fs::path root = dir / "c";
  for (int i = 0; i < 300; ++i) test::write_file(root / ("f" + std::to_string(i)), "");
  {
    FolderScan running = spawn_local_folder_scan(root, unix_path("/c"), scan_filter_keep_all());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the whole walk first, which makes the counts below exact instead of dependent on
    // the thread's speed.
    while (!running.finished() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<FolderScanMessage> taken;
    EXPECT_EQ(running.take(taken, 100), 100u);
    // 301 messages less the 100 already taken: the cap delays messages but loses none.
    EXPECT_EQ(running.take(taken, 1000), 201u);  // 300 files and Done
    EXPECT_TRUE(std::holds_alternative<ScanDone>(taken.back()));
    EXPECT_EQ(running.take(taken, 1000), 0u);
  }
  // A deep tree dropped at once: the destructor stops and joins the thread without waiting
  // for the walk to end.
  fs::path deep = root;
  // Each round goes one level deeper and puts a file there, giving 200 nested folders beside the
  // 300 files.
  for (int i = 0; i < 200; ++i) {
    deep /= "d";
    test::write_file(deep / "x", "x");
  }
  // The measured time covers both the start of the scan and its destruction at the closing brace.
  const auto started = std::chrono::steady_clock::now();
  { FolderScan dropped = spawn_local_folder_scan(root, unix_path("/c"), scan_filter_keep_all()); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quillon::gui
