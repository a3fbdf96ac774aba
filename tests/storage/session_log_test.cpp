/*
 * Writes entries to a session log and inspects the files, the path held open and the messages
 * returned. There is no explicit open call: the log reads its path and size limit from the option
 * store, and a changed path takes effect at the next write. That write may open, switch, rotate or
 * close the file, or return a sentence saying why it can't be written. The tests therefore
 * alternate between setting an option and writing an entry. Line formatting and the check of a
 * typed path are tested without a log object.
 */
#include "storage/session_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "test_util.hpp"

namespace quillon::storage {
namespace {

namespace fs = std::filesystem;
using core::OptionId;
using test::read_file;

using testutil::CapturedLog;

// log is built from options, so options must be declared first. Members are destroyed in reverse
// order, so the log goes before the temporary directory that holds its file.
struct SessionLogFixture : ::testing::Test {
  test::TempDir dir;
  core::OptionsPtr options = core::options_store_new();
  SessionLogFile log{options};

  // Changes the option only. Nothing is opened or closed until the next write.
  void set_file(const fs::path& path) {
    core::options_set_string(*options, OptionId::LoggingFile, path.string());
  }
  // Discards the returned message. Tests that care about it call session_log_write themselves.
  void write(const std::string& text, core::LogKind kind = core::LogKind::Status) {
    session_log_write(log, SessionLogEntry{text, std::chrono::system_clock::now(), kind});
  }
};

TEST(SessionLogLine, Format) {
  // The stamp is printed in local time, so the zone is pinned to make the expected text the same
  // on every machine.
  testutil::TimeZoneGuard tz("UTC");
  const auto when = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(7) +
                    std::chrono::minutes(8) + std::chrono::seconds(9);
  // A line break inside the text is written as it is. The second line gets no stamp or label of
  // its own.
  EXPECT_EQ(session_log_format_line({"first\nsecond", when, core::LogKind::Reply}),
            "2024-03-05 07:08:09 Response:\tfirst\nsecond\n");
  // The label drops the trace level: Trace4 is printed as plain "Trace:".
  EXPECT_EQ(session_log_format_line({"t", when, core::LogKind::Trace4}),
            "2024-03-05 07:08:09 Trace:\tt\n");
}

TEST_F(SessionLogFixture, AppendsAcrossRunsAndSwitchesFiles) {
  const fs::path a = dir / "a.log";
  const fs::path b = dir / "b.log";
  // Content from before the log was opened, to prove that opening appends and doesn't truncate.
  test::write_file(a, "earlier run\n");
  write("dropped: no file set");
  EXPECT_FALSE(log.open_path());

  set_file(a);
  write("one", core::LogKind::Error);
  write("two");
  EXPECT_EQ(log.open_path(), a.string());
  std::string text = read_file(a);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find(" Error:\tone\n"), std::string::npos);
  EXPECT_NE(text.find(" Status:\ttwo\n"), std::string::npos);

  set_file(b);
  write("three");
  EXPECT_EQ(log.open_path(), b.string());
  EXPECT_EQ(read_file(a).find("three"), std::string::npos);
  EXPECT_NE(read_file(b).find("three"), std::string::npos);
  // Switching to another file must not rotate the one left behind.
  EXPECT_FALSE(fs::exists(dir / "a.log.1"));

  core::options_set_string(*options, OptionId::LoggingFile, "");
  // An empty path closes the current file, and the entry goes nowhere.
  write("four");
  EXPECT_FALSE(log.open_path());
  EXPECT_EQ(read_file(b).find("four"), std::string::npos);
}

TEST_F(SessionLogFixture, SamePathWrittenDifferentlyKeepsTheFile) {
  set_file(dir / "a.log");
  write("one");
  // The doubled slash names the same file. open_path still gives the first spelling, so the log
  // didn't switch.
  core::options_set_string(*options, OptionId::LoggingFile, dir.path().string() + "//a.log");
  write("two");
  EXPECT_EQ(log.open_path(), (dir / "a.log").string());
}

TEST_F(SessionLogFixture, RotatesAtTheSizeLimit) {
  const fs::path path = dir / "s.log";
  set_file(path);
  // The limit counts in units of 1048576 bytes, so 1 means the exact size used below.
  core::options_set_int(*options, OptionId::LoggingFilesizeLimit, 1);
  write("opens the file");
  // Grows the file to exactly the limit while the log has it open. The next write must notice this
  // and rotate before writing: s.log.1 keeps exactly 1048576 bytes and the new line starts a fresh
  // file.
  fs::resize_file(path, 1048576);
  write("after rotation");
  EXPECT_EQ(fs::file_size(dir / "s.log.1"), 1048576u);
  const std::string fresh = read_file(path);
  EXPECT_NE(fresh.find("after rotation"), std::string::npos);
  EXPECT_EQ(fresh.find("opens the file"), std::string::npos);

  // Below the limit nothing moves; at it again the older ".1" is replaced.
  write("still small");
  EXPECT_EQ(fs::file_size(dir / "s.log.1"), 1048576u);
  // Ten bytes more than last time, so the size tells the new s.log.1 from the one it replaces.
  fs::resize_file(path, 1048576 + 10);
  write("second rotation");
  EXPECT_EQ(fs::file_size(dir / "s.log.1"), 1048576u + 10);
  EXPECT_NE(read_file(path).find("second rotation"), std::string::npos);
}

// A log file that can't be written is said once, for the caller to show, and once in the
// diagnostic log: not on every entry. Another path, or the same one after it was written, is
// said again.
TEST_F(SessionLogFixture, AFileThatCantBeWrittenIsSaidOnce) {
  const fs::path fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody reads it
  // The link's target doesn't exist. The expected error is still about the link, not about a
  // missing file, because links aren't followed.
  fs::create_symlink(dir / "elsewhere", dir / "link.log");
  struct Case {
    fs::path path;
    std::string why;
  };
  // The reasons are the system's own error texts: a missing folder, a FIFO opened for writing with
  // no reader, and a link refused at the last path component.
  const Case cases[] = {
      {dir / "no-such-folder" / "x.log", "No such file or directory"},
      {fifo, "No such device or address"},
      {dir / "link.log", "Too many levels of symbolic links"},
  };
  // Like the fixture's write, but hands back the message so that a repeated one can be told from
  // silence.
  const auto said = [&](const std::string& text) {
    return session_log_write(
        log, SessionLogEntry{text, std::chrono::system_clock::now(), core::LogKind::Status});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturedLog captured("quillon::storage::logfile");
    set_file(c.path);
    const std::string sentence = "The log file " + c.path.string() + " can't be written (" + c.why +
                                 "), so nothing is logged to it.";
    EXPECT_EQ(said("a"), sentence);
    EXPECT_EQ(said("b"), std::nullopt);
    // Checked before the path is switched, so the one line covers both failed writes, "a" and "b".
    EXPECT_EQ(captured.lines(), std::vector<std::string>{sentence + "\n"});
    EXPECT_NE(log.open_path(), c.path.string());
    // Written meanwhile to another file, the same path is said again.
    set_file(dir / "own.log");
    // A successful write elsewhere returns nothing and ends the silence, which is why "d" is
    // reported again for the same path.
    EXPECT_EQ(said("c"), std::nullopt);
    set_file(c.path);
    EXPECT_EQ(said("d"), sentence);
  }
  // The log doesn't create missing parent folders.
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

// Here the link points to an existing file, so following it would append to that file unnoticed.
// The content must stay as it was, with one diagnostic line to say so.
TEST_F(SessionLogFixture, ALinkInTheFilesPlaceIsNotFollowed) {
  CapturedLog captured("quillon::storage::logfile");
  const fs::path target = dir / "profile";
  test::write_file(target, "kept\n");
  fs::create_symlink(target, dir / "link.log");
  set_file(dir / "link.log");
  write("server text");
  EXPECT_EQ(read_file(target), "kept\n");
  EXPECT_FALSE(log.open_path());
  ASSERT_EQ(captured.lines().size(), 1u);
}

TEST_F(SessionLogFixture, OnlyARegularFileOfThisUserIsWritten) {
  // A FIFO that someone reads: the line must not reach the reader.
  const fs::path fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Non-blocking, because a plain open for reading would wait for a writer. With a reader present,
  // opening the FIFO for writing can succeed, so the refusal has to come from the file's type.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  set_file(fifo);
  write("server text");
  char buffer[64];
  // 0 means that no writer is connected and -1 that nothing is there to read. Either proves that
  // no text arrived.
  EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
  EXPECT_FALSE(log.open_path());
  ::close(reader);

  // A FIFO nobody reads: the entry returns at once (a child, so that a wait cannot hang the
  // test; the alarm ends it).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it doesn't run the fixture's cleanup on the directory it
  // shares with the parent. If the write hangs, the alarm kills the child by signal and WIFEXITED
  // is false.
  if (child == 0) {
    ::alarm(10);
    write("server text");
    ::_exit(log.open_path() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Another user's file (the tests run as root, who can hand one over).
  const fs::path foreign = dir / "foreign.log";
  test::write_file(foreign, "theirs\n");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  set_file(foreign);
  write("server text");
  EXPECT_EQ(read_file(foreign), "theirs\n");
  EXPECT_FALSE(log.open_path());

  // The user's own file still is.
  set_file(dir / "own.log");
  // The same log object recovers once the path is usable again.
  write("server text");
  EXPECT_EQ(log.open_path(), (dir / "own.log").string());
}

TEST(SessionLogPath, Check) {
  test::TempDir dir;
  const std::string good_folder = dir.path().string();
  // The file itself needn't exist, as q.log shows, but its folder must. Spaces around the text are
  // ignored, and a path that ends in no file name, such as "/" or one ending in "..", is refused.
  const std::pair<std::string, bool> cases[] = {
      {"quillon.log", true},
      {"  quillon.log  ", true},
      {good_folder + "/q.log", true},
      {"/q.log", true},
      {"", false},
      {"   ", false},
      {"/", false},
      {good_folder + "/..", false},
      {good_folder + "/missing/q.log", false},
      {good_folder + "/q.log/", true},  // trailing separators are ignored
  };
  for (const auto& [text, ok] : cases) {
    auto r = log_file_path_check(text);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (!r) {
      EXPECT_EQ(r.error(), "The log file's folder doesn't exist, or the file name isn't valid.");
    }
  }
}

}  // namespace
}  // namespace quillon::storage
