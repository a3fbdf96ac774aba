// The local end of every download: the failed-download rule (an old file is never lost, what
// arrived in place stays resumable), links never followed, preallocation that never looks like
// a complete file and is given back, bytes past the known size refused. The resume decision
// has its own test (resume_decision_test.cpp).
#include "engine/local_transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "engine/local_io.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "platform/process.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class LocalSinkTest : public ::testing::Test {
 protected:
  CommandContext context() {
    CommandContext ctx;
    ctx.blocking = runtime_.handle()->blocking;
    return ctx;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto strand = runtime_.handle()->make_strand();
    return asio::co_spawn(*strand, std::move(task), asio::use_future).get();
  }

  // Opens a sink on the path, writes the pieces, then commits or abandons; the fault that
  // ended it, if any.
  struct Run {
    std::optional<LocalFault> fault;
    std::uint64_t offset = 0;
  };
  Run download(SinkPlan plan, std::vector<std::string> pieces, bool complete) {
    return run([](CommandContext ctx, SinkPlan plan, std::vector<std::string> pieces,
                  bool complete) -> asio::awaitable<Run> {
      auto sink = co_await LocalSink::open(ctx, plan);
      if (!sink) co_return Run{sink.error(), 0};
      Run out{std::nullopt, sink->offset()};
      for (const auto& piece : pieces) {
        auto written = co_await sink->write(
            std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        if (!written) {
          out.fault = written.error();
          co_await sink->abandon();
          co_return out;
        }
      }
      if (!complete) {
        co_await sink->abandon();
        co_return out;
      }
      if (auto done = co_await sink->commit(); !done) out.fault = done.error();
      co_return out;
    }(context(), std::move(plan), std::move(pieces), complete));
  }
  // What a cut download of this item leaves: `content` at `path`, marked as its partial file.
  void leave_partial(const fs::path& path, const std::string& content, const std::string& mark) {
    ASSERT_FALSE(fs::exists(fs::symlink_status(path)));
    ASSERT_FALSE(download({.path = path.string(), .mark = mark}, {content}, false).fault);
    ASSERT_EQ(local_partial_mark(path.string()), mark);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  EngineRuntime runtime_{2};
  test::TempDir dir_;
};

TEST_F(LocalSinkTest, AFailedDownloadNeverLeavesNeitherTheOldFileNorAResumableOne) {
  const std::string big(300'000, 'n');  // more than the sink gathers before it writes
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool resume;
    std::optional<std::uint64_t> size;
    std::vector<std::string> pieces;
    bool complete;
    std::optional<std::string> after;  // none: no file
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"new, complete", std::nullopt, false, std::nullopt, {"ab", "cd"}, true, "abcd", 0},
      {"new, empty file", std::nullopt, false, 0, {}, true, "", 0},
      {"new, cut", std::nullopt, false, std::nullopt, {big, "xy"}, false, big + "xy", 0},
      {"new, nothing came", std::nullopt, false, std::nullopt, {}, false, std::nullopt, 0},
      {"overwrite, complete", "old", false, std::nullopt, {"new"}, true, "new", 0},
      {"overwrite, cut", "old", false, std::nullopt, {big}, false, "old", 0},
      {"overwrite, nothing came", "old", false, std::nullopt, {}, false, "old", 0},
      {"resume, complete", "abc", true, 6, {"def"}, true, "abcdef", 3},
      {"resume, cut", "abc", true, 9, {"de"}, false, "abcde", 3},
      {"resume of a longer file starts over", "abcdefgh", true, 3, {"xyz"}, true, "xyz", 0},
      {"resume of a longer file, cut", "abcdefgh", true, 3, {"xy"}, false, "abcdefgh", 0},
      // The server ignored the resume and sent from byte 0: nothing of this run stays.
      {"resume overrun", "abc", true, 6, {"abcdef"}, false, "abc", 3},
      {"new overrun", std::nullopt, false, 2, {"abc"}, false, std::nullopt, 0},
      {"resume overrun after writes", "abc", true, 300'003, {big, "and more"}, false, "abc", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "f";
    fs::remove(path);
    // A file to resume is this download's own partial file.
    if (c.before && c.resume) {
      ASSERT_NO_FATAL_FAILURE(leave_partial(path, *c.before, "item"));
    } else if (c.before) {
      test::write_file(path, *c.before);
    }
    const Run r = download({.path = path.string(),
                            .resume = c.resume,
                            .size = c.size,
                            .preallocate = false,
                            .mark = "item"},
                           c.pieces, c.complete);
    EXPECT_EQ(r.offset, c.offset);
    if (c.after) {
      EXPECT_EQ(test::read_file(path), *c.after);
      EXPECT_EQ(names(), std::vector<std::string>{"f"});
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      EXPECT_TRUE(names().empty());
    }
  }
}

// A download's file carries its mark while it is incomplete, so a later run can tell it from
// another file of that name; a replaced file (written beside) and a committed one carry none.
TEST_F(LocalSinkTest, AnIncompleteDownloadIsMarkedUntilItIsCommitted) {
  const fs::path path = dir_ / "f";
  const auto plan = [&](bool resume) {
    return SinkPlan{.path = path.string(), .resume = resume, .size = 6, .mark = "item 1"};
  };
  ASSERT_FALSE(download(plan(false), {"abc"}, false).fault);
  ASSERT_EQ(test::read_file(path), "abc");
  EXPECT_EQ(local_partial_mark(path.string()), "item 1");
  ASSERT_FALSE(download(plan(true), {"def"}, true).fault);
  EXPECT_EQ(test::read_file(path), "abcdef");
  EXPECT_EQ(local_partial_mark(path.string()), std::nullopt);
  // An old file replaced by a cut download stays as it was, unmarked.
  ASSERT_FALSE(download(plan(false), {"xy"}, false).fault);
  EXPECT_EQ(test::read_file(path), "abcdef");
  EXPECT_EQ(local_partial_mark(path.string()), std::nullopt);
}

// A resumed download continues blindly only a file carrying this download's own mark, on that
// file as the download left it. A file carrying another download's mark (another version of
// the server's file) is fetched again beside itself unchecked. Any other file of the name is
// continued only once the reply from byte 0 repeats its first bytes and the reply asked for
// from kResumeCheckBytes before its end repeats its last ones (a short file is compared whole);
// otherwise the file is asked for again from byte 0 and written beside the old one, which stays
// until the new one is whole (a reply that began at byte 0 just goes on beside it). Without a
// way to check, such a file is fetched again, and so is one whose last bytes carry no
// information (a run of zeros matches any other run), or a copy of a partial file that took its
// mark along.
TEST_F(LocalSinkTest, AResumeContinuesOnlyAPartialCopyOfTheFile) {
  std::string remote(20'000, '\0');
  for (std::size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>(i * 37 % 251);
  // A run of zeros inside the file, as images and preallocated files end.
  std::fill(remote.begin() + 12'000, remote.begin() + 12'000 + kResumeCheckBytes, '\0');
  const std::uint64_t tail_from = 10'000 - kResumeCheckBytes;
  std::string unrelated(10'000, '\0');
  for (std::size_t i = 0; i < unrelated.size(); ++i) unrelated[i] = static_cast<char>(i * 13 % 239);
  std::string zero_tail = unrelated.substr(0, 8000);
  zero_tail.append(kResumeCheckBytes, '\0');
  // The server's first block, then other bytes; and the server's bytes but for its first ones.
  const std::string same_start = remote.substr(0, kResumeCheckBytes) + unrelated.substr(4096);
  std::string other_start = remote.substr(0, 10'000);
  other_start[100] ^= 0x5a;
  enum class Mark { None, Own, Copied, OtherVersion, WrittenOver };
  const struct Case {
    const char* name;
    std::string before;
    Mark marked;
    bool can_check;
    std::optional<std::uint64_t> size;
    std::string served;                               // the server's file
    std::vector<std::uint64_t> asks;                  // where the reply is asked from, in turn
    std::optional<std::string> after = std::nullopt;  // none: the server's file
  } cases[] = {
      {"own partial file",
       remote.substr(0, 10'000),
       Mark::Own,
       true,
       remote.size(),
       remote,
       {10'000}},
      {"a copy without the mark",
       remote.substr(0, 10'000),
       Mark::None,
       true,
       remote.size(),
       remote,
       {0, tail_from}},
      {"a short copy without the mark, compared whole",
       remote.substr(0, 6000),
       Mark::None,
       true,
       remote.size(),
       remote,
       {0}},
      {"a complete copy without the mark",
       remote,
       Mark::None,
       true,
       remote.size(),
       remote,
       {0, remote.size() - kResumeCheckBytes}},
      {"another file", unrelated, Mark::None, true, remote.size(), remote, {0}},
      {"another file that starts as the server's",
       same_start,
       Mark::None,
       true,
       remote.size(),
       remote,
       {0, tail_from, 0}},
      {"a file that ends as the server's but starts otherwise",
       other_start,
       Mark::None,
       true,
       remote.size(),
       remote,
       {0}},
      {"another file, shorter than the check",
       "unrelated 12",
       Mark::None,
       true,
       remote.size(),
       remote,
       {0}},
      {"nothing to check with",
       remote.substr(0, 10'000),
       Mark::None,
       false,
       remote.size(),
       remote,
       {0}},
      {"a copy of a partial file, its mark taken along",
       remote.substr(0, 10'000),
       Mark::Copied,
       true,
       remote.size(),
       remote,
       {0, tail_from}},
      {"a partial file of another version of the server's file",
       remote.substr(0, 10'000),
       Mark::OtherVersion,
       true,
       remote.size(),
       remote,
       {0}},
      {"a partial file written over since",
       unrelated,
       Mark::WrittenOver,
       true,
       remote.size(),
       remote,
       {0}},
      {"a partial copy without the mark, ending in zeros",
       remote.substr(0, 12'000 + kResumeCheckBytes),
       Mark::None,
       true,
       remote.size(),
       remote,
       {0}},
      {"another file ending in the zeros the server has there",
       zero_tail,
       Mark::None,
       true,
       remote.size(),
       remote,
       {0}},
      {"a server file that ends within the check",
       remote.substr(0, 6000),
       Mark::None,
       true,
       std::nullopt,
       remote.substr(0, 3000),
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "r";
    fs::remove(path);
    fs::remove(dir_ / "elsewhere");
    switch (c.marked) {
      case Mark::Own:
        ASSERT_NO_FATAL_FAILURE(leave_partial(path, c.before, "item 7"));
        break;
      case Mark::Copied:
        ASSERT_NO_FATAL_FAILURE(leave_partial(dir_ / "elsewhere", c.before, "item 7"));
        ASSERT_NO_FATAL_FAILURE(test::copy_with_attributes(dir_ / "elsewhere", path));
        fs::remove(dir_ / "elsewhere");
        break;
      case Mark::OtherVersion:
        ASSERT_NO_FATAL_FAILURE(leave_partial(path, c.before, "item 7, as it was"));
        break;
      case Mark::WrittenOver: {
        // Other bytes of the same length over the partial file, in place, its time set back
        // (`cp -p other part`): the file keeps its inode and the attribute.
        ASSERT_NO_FATAL_FAILURE(leave_partial(path, remote.substr(0, c.before.size()), "item 7"));
        const auto time = fs::last_write_time(path);
        std::FILE* f = std::fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(c.before.data(), 1, c.before.size(), f), c.before.size());
        std::fclose(f);
        fs::last_write_time(path, time - std::chrono::hours(1));
        break;
      }
      case Mark::None:
        test::write_file(path, c.before);
        break;
    }
    struct Seen {
      std::vector<std::uint64_t> asks;
      std::string before_commit;
      std::optional<LocalFault> fault;
    };
    const SinkPlan plan{.path = path.string(),
                        .resume = true,
                        .size = c.size,
                        .mark = "item 7",
                        .can_check_resume = c.can_check};
    // The server as a protocol meets it: the reply from where the sink asks, in pieces; asked
    // again from where it says after a Mismatch, and after a reply that ended within a check.
    const Seen seen = run([](CommandContext ctx, SinkPlan plan, std::string served,
                             fs::path path) -> asio::awaitable<Seen> {
      Seen out;
      auto sink = co_await LocalSink::open(ctx, plan);
      if (!sink) {
        out.fault = sink.error();
        co_return out;
      }
      out.asks.push_back(sink->offset());
      for (int reply = 0; reply < 4; ++reply) {
        bool again = false;
        for (std::size_t at = sink->offset(); at < served.size() && !again; at += 1000) {
          const std::size_t n = std::min<std::size_t>(1000, served.size() - at);
          auto written = co_await sink->write(
              std::span(reinterpret_cast<const std::uint8_t*>(served.data() + at), n));
          if (!written && written.error().step == LocalFault::Step::Mismatch) {
            again = true;
          } else if (!written) {
            out.fault = written.error();
            co_return out;
          }
        }
        if (!again && !sink->restart_if_unchecked()) break;
        out.asks.push_back(sink->offset());
      }
      out.before_commit = test::read_file(path);
      if (auto done = co_await sink->commit(); !done) out.fault = done.error();
      co_return out;
    }(context(), plan, c.served, path));
    EXPECT_EQ(seen.asks, c.asks);
    // Until the commit, the old file is what it was.
    EXPECT_TRUE(seen.before_commit == c.before);
    EXPECT_FALSE(seen.fault) << seen.fault->text();
    EXPECT_TRUE(test::read_file(path) == c.after.value_or(c.served));
    EXPECT_EQ(names(), std::vector<std::string>{"r"});
  }
}

TEST_F(LocalSinkTest, ALinkIsReplacedNeverWrittenThrough) {
  const fs::path elsewhere = dir_ / "elsewhere";
  const fs::path link = dir_ / "link";
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    fs::remove(link);
    test::write_file(elsewhere, "keep me");
    fs::create_symlink(elsewhere, link);
    auto cut = download(
        {.path = link.string(), .resume = resume, .size = std::nullopt, .preallocate = false},
        {"new"}, false);
    EXPECT_FALSE(cut.fault);
    EXPECT_TRUE(fs::is_symlink(link));
    auto done = download(
        {.path = link.string(), .resume = resume, .size = std::nullopt, .preallocate = false},
        {"new"}, true);
    EXPECT_FALSE(done.fault);
    EXPECT_EQ(done.offset, 0u);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(link), "new");
    EXPECT_EQ(test::read_file(elsewhere), "keep me");
  }
}

TEST_F(LocalSinkTest, PreallocatedSpaceNeverLengthensThePartialFile) {
  const fs::path path = dir_ / "f";
  // Each piece is more than a sink gathers before it hands bytes to the pool.
  const std::string big(3'000'000, 'p');
  // While the download runs (here: after a write that went to disk) the file is as long as
  // what arrived, so a later resume never takes a reserved tail for data.
  struct stat during {};
  run([](CommandContext ctx, fs::path path, std::string big,
         struct stat* during) -> asio::awaitable<void> {
    const SinkPlan plan{.path = path.string(),
                        .resume = false,
                        .size = std::uint64_t{50} << 20,
                        .preallocate = true};
    auto sink = co_await LocalSink::open(ctx, plan);
    EXPECT_TRUE(sink.has_value());
    // The second write waits for the first on the pool.
    for (int i = 0; i < 2; ++i) {
      auto written = co_await sink->write(
          std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
      EXPECT_TRUE(written.has_value());
    }
    ::stat(path.c_str(), during);
    co_await sink->abandon();
  }(context(), path, big, &during));
  // The first write is on disk, the second may be on its way; the reserved 50 MiB is not.
  EXPECT_GE(static_cast<std::uint64_t>(during.st_size), big.size());
  EXPECT_LE(static_cast<std::uint64_t>(during.st_size), 2 * big.size());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, static_cast<off_t>(2 * big.size()));
  // The reserved blocks were given back.
  EXPECT_LT(static_cast<std::uint64_t>(after.st_blocks) * 512, 2 * big.size() + (4 << 20));
}

// Mounts an ext4 image of `megabytes` at `mount` for the test's lifetime (needs root).
class LoopDisk {
 public:
  LoopDisk(const fs::path& image, const fs::path& mount, int megabytes) : mount_(mount) {
    std::ofstream(image).close();
    fs::resize_file(image, static_cast<std::uintmax_t>(megabytes) << 20);
    fs::create_directory(mount);
    if (!run({"mkfs.ext4", "-q", "-F", image.string()})) {
      error_ = "mkfs.ext4 (e2fsprogs) could not make the image";
      return;
    }
    if (!run({"mount", "-o", "loop", image.string(), mount.string()})) {
      error_ = "the loop mount failed (it needs root)";
      return;
    }
    mounted_ = true;
  }
  ~LoopDisk() {
    thaw();
    if (mounted_) (void)run({"umount", mount_.string()});
  }
  const std::string& error() const { return error_; }
  bool freeze() {
    frozen_ = run({"fsfreeze", "-f", mount_.string()});
    return frozen_;
  }
  void thaw() {
    if (frozen_) (void)run({"fsfreeze", "-u", mount_.string()});
    frozen_ = false;
  }

 private:
  static bool run(const std::vector<std::string>& argv) {
    const auto ran = platform::system_process_launcher().run(argv);
    return ran && ran->success();
  }
  fs::path mount_;
  std::string error_;
  bool mounted_ = false;
  bool frozen_ = false;
};

// A reservation the disk cannot hold (1 TiB onto a file system of 8 MiB) is given back at
// once: the download goes on, and the disk is as free afterwards as before. Needs root for the
// loop mount.
TEST_F(LocalSinkTest, AReservationTheDiskCannotHoldIsGivenBack) {
  const fs::path mount = dir_ / "disk";
  LoopDisk disk(dir_ / "disk.img", mount, 8);
  ASSERT_TRUE(disk.error().empty()) << disk.error();

  struct statvfs before {};
  ASSERT_EQ(::statvfs(mount.c_str(), &before), 0);
  const Run r = download({.path = (mount / "f").string(),
                          .resume = false,
                          .size = std::uint64_t{1} << 40,
                          .preallocate = true},
                         {"what came"}, true);
  EXPECT_FALSE(r.fault);
  EXPECT_EQ(test::read_file(mount / "f"), "what came");
  struct statvfs after {};
  ASSERT_EQ(::statvfs(mount.c_str(), &after), 0);
  EXPECT_GE(after.f_bfree + 16, before.f_bfree);
}

// Received blocks handed over whole and pieces copied in, small and large, reach the file in
// the order they were written, across several of the sink's writes.
TEST_F(LocalSinkTest, BlocksTakenOverAndPiecesCopiedKeepTheirOrder) {
  const fs::path target = dir_.path() / "mixed.bin";
  std::string expected;
  auto task = [](CommandContext ctx, std::string path,
                 std::string* expected) -> asio::awaitable<std::optional<LocalFault>> {
    const SinkPlan plan{.path = path, .resume = false, .size = std::nullopt, .preallocate = false};
    auto sink = co_await LocalSink::open(ctx, plan);
    if (!sink) co_return sink.error();
    // Sizes around the smallest block taken over, the sink's buffer and the most one write
    // call takes, and blocks written in several calls.
    const std::size_t sizes[] = {100,    16 * 1024, 16 * 1024 - 1, 300'000, 7,
                                 70'000, 65'536,    262'144,       1,       (4u << 20) + 5};
    for (int round = 0; round < 6; ++round) {
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::vector<std::uint8_t> block(sizes[i]);
        for (std::size_t k = 0; k < block.size(); ++k) {
          block[k] = static_cast<std::uint8_t>((k * 31 + i * 7 + round) & 0xff);
        }
        expected->append(block.begin(), block.end());
        std::expected<void, LocalFault> written;
        if ((i + round) % 2 == 0) {
          written = co_await sink->write(std::move(block));
        } else {
          const std::span<const std::uint8_t> piece(block);
          written = co_await sink->write(piece);
        }
        if (!written) co_return written.error();
      }
    }
    if (auto done = co_await sink->commit(); !done) co_return done.error();
    co_return std::nullopt;
  };
  const auto fault = run(task(context(), target.string(), &expected));
  ASSERT_FALSE(fault) << fault->text();
  std::ifstream in(target, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes are out of order";
}

// A download hands its chunks to the sink and receives into the blocks the sink has written:
// a spare block is handed out only once its bytes are in the file, so filling it at once with
// the next chunk never changes what was written, and the same few blocks go round. A chunk
// may also be a received message whose data sits behind a header: only the data reaches the
// file, small ones included.
TEST_F(LocalSinkTest, SpareBlocksComeBackOnlyOnceWritten) {
  enum class Form { WholeBlock, BehindAHeader };
  for (const Form form : {Form::WholeBlock, Form::BehindAHeader}) {
    SCOPED_TRACE(form == Form::WholeBlock ? "whole blocks" : "data behind a header");
    const fs::path target =
        dir_.path() / (form == Form::WholeBlock ? "recycled.bin" : "messages.bin");
    struct Outcome {
      std::optional<LocalFault> fault;
      std::string expected;
      std::size_t reused = 0;
      std::set<const std::uint8_t*> buffers;
    };
    auto task = [](CommandContext ctx, std::string path, Form form) -> asio::awaitable<Outcome> {
      Outcome out;
      const SinkPlan plan{
          .path = path, .resume = false, .size = std::nullopt, .preallocate = false};
      auto sink = co_await LocalSink::open(ctx, plan);
      if (!sink) {
        out.fault = sink.error();
        co_return out;
      }
      std::vector<std::uint8_t> spare;
      constexpr std::size_t kBlock = 256 * 1024;
      constexpr std::size_t kHeader = 80;
      for (int i = 0; i < 96; ++i) {
        std::vector<std::uint8_t> block = std::move(spare);
        if (block.capacity() > 0) {
          ++out.reused;
          // A block handed back by a write of data behind a header keeps the size it was
          // written with, so that sizing it to the next message zeroes nothing.
          EXPECT_EQ(block.empty(), form == Form::WholeBlock);
        }
        const std::size_t from = form == Form::WholeBlock ? 0 : kHeader;
        // Every tenth message is a small one, which is copied rather than taken over.
        const std::size_t length =
            form == Form::BehindAHeader && i % 10 == 9 ? 1000 : kBlock - (i % 3) * 1000;
        block.assign(from, 0xEE);
        block.resize(from + length + (form == Form::WholeBlock ? 0 : 7), 0xEE);
        for (std::size_t k = 0; k < length; ++k) {
          block[from + k] = static_cast<std::uint8_t>((k * 13 + i * 5) & 0xff);
        }
        out.buffers.insert(block.data());
        out.expected.append(block.begin() + static_cast<std::ptrdiff_t>(from),
                            block.begin() + static_cast<std::ptrdiff_t>(from + length));
        if (form == Form::WholeBlock) {
          if (auto written = co_await sink->write(std::move(block)); !written) {
            out.fault = written.error();
            co_return out;
          }
          spare = sink->spare_block();
        } else {
          auto written = co_await sink->write(std::move(block), from, length);
          if (!written) {
            out.fault = written.error();
            co_return out;
          }
          spare = std::move(*written);
        }
      }
      if (auto done = co_await sink->commit(); !done) out.fault = done.error();
      co_return out;
    };
    const auto out = run(task(context(), target.string(), form));
    ASSERT_FALSE(out.fault) << out.fault->text();
    std::ifstream in(target, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), out.expected.size());
    EXPECT_TRUE(got == out.expected) << "a block was refilled before it was written";
    EXPECT_GT(out.reused, 48u);
    EXPECT_LT(out.buffers.size(), 48u);
  }
}

// A download that receives into the blocks it is handed back (FTP's 64 KiB reads) fills a batch
// with many of them and needs all of them again for the next: once the first batches are
// written, every write hands a written block back and none has to be allocated (and zeroed)
// anew. Received into a file system that fills up in the middle of a batch, the download stops
// with the disk's own error and the file keeps exactly the bytes that fit.
TEST_F(LocalSinkTest, SmallBlocksGoRoundAndAFullDiskKeepsWhatFit) {
  struct Outcome {
    std::optional<LocalFault> fault;
    std::string sent;
    std::size_t fresh_after_warm_up = 0;  // writes that handed back no block
  };
  auto task = [](CommandContext ctx, std::string path,
                 std::size_t blocks) -> asio::awaitable<Outcome> {
    Outcome out;
    const SinkPlan plan{.path = path, .resume = false, .size = std::nullopt, .preallocate = false};
    auto sink = co_await LocalSink::open(ctx, plan);
    if (!sink) {
      out.fault = sink.error();
      co_return out;
    }
    constexpr std::size_t kBlock = 64 * 1024;
    std::vector<std::uint8_t> block(kBlock);
    for (std::size_t i = 0; i < blocks; ++i) {
      // Some reads come short of the block, as a socket that ran dry gives them.
      const std::size_t length = i % 5 == 4 ? kBlock - 20'000 : kBlock;
      block.resize(kBlock);
      for (std::size_t k = 0; k < length; ++k) {
        block[k] = static_cast<std::uint8_t>((k * 7 + i * 3) & 0xff);
      }
      out.sent.append(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
      auto written = co_await sink->write(std::move(block), 0, length);
      if (!written) {
        out.fault = written.error();
        co_await sink->abandon();
        co_return out;
      }
      block = std::move(*written);
      if (block.capacity() == 0 && i >= 128) ++out.fresh_after_warm_up;
    }
    if (auto done = co_await sink->commit(); !done) out.fault = done.error();
    co_return out;
  };

  const fs::path target = dir_.path() / "blocks.bin";
  const auto round = run(task(context(), target.string(), 640));
  ASSERT_FALSE(round.fault) << round.fault->text();
  EXPECT_EQ(round.fresh_after_warm_up, 0u);
  const std::string got = test::read_file(target);
  ASSERT_EQ(got.size(), round.sent.size());
  EXPECT_TRUE(got == round.sent) << "the bytes are out of order";

  const fs::path mount = dir_ / "disk";
  LoopDisk disk(dir_ / "disk.img", mount, 8);
  ASSERT_TRUE(disk.error().empty()) << disk.error();
  const auto full = run(task(context(), (mount / "f").string(), 200));
  ASSERT_TRUE(full.fault);
  EXPECT_EQ(full.fault->step, LocalFault::Step::Write);
  EXPECT_EQ(full.fault->error, ENOSPC) << full.fault->text();
  const std::string kept = test::read_file(mount / "f");
  EXPECT_GT(kept.size(), 1u << 20);
  EXPECT_LT(kept.size(), full.sent.size());
  EXPECT_TRUE(full.sent.compare(0, kept.size(), kept) == 0) << "the kept bytes differ";
}

// A write that blocks (here: onto a frozen file system) holds up only its own download: every
// file operation waits on the blocking pool, so another session on the same single worker
// thread keeps its pace meanwhile. Needs root for the loop mount and the freeze.
// The source of an upload hands out the file's bytes in order, whole, in pieces of any size,
// from any start; sizes either side of those read whole as the file opens.
TEST_F(LocalSinkTest, ASourceHandsOutTheFileWholeInAnyPieceSize) {
  const std::uint64_t sizes[] = {0, 1, 4096, 65535, 65536, 300000};
  const std::size_t pieces[] = {1000, 32768, std::size_t{1} << 20};
  for (const auto size : sizes) {
    const fs::path file = dir_.path() / fmt::format("source{}", size);
    test::write_random_file(file, size, static_cast<unsigned>(size));
    const std::string want = test::read_file(file);
    for (const auto most : pieces) {
      for (const std::uint64_t start : {std::uint64_t{0}, std::min<std::uint64_t>(size, 10)}) {
        SCOPED_TRACE(fmt::format("{} bytes in pieces of {} from {}", size, most, start));
        const auto got = run([](CommandContext ctx, std::string path, std::size_t most,
                                std::uint64_t start) -> asio::awaitable<std::string> {
          auto source = co_await LocalSource::open(ctx, path, {.count_traffic = false});
          if (!source) co_return "open failed";
          source->start_at(start);
          std::string out;
          for (;;) {
            auto piece = co_await source->read(most);
            if (!piece) co_return "read failed";
            if (piece->empty()) co_return out;
            if (piece->size() > most) co_return "a piece larger than asked for";
            out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
          }
        }(context(), file.string(), most, start));
        EXPECT_EQ(got, want.substr(start));
      }
    }
  }
}

// The ways a protocol reads an upload's source: pieces, whole buffers, reads straight from
// the page cache (falling back to whole buffers where those cannot be made).
enum class SourceRoad { Pieces, Over, Now };
constexpr SourceRoad kSourceRoads[] = {SourceRoad::Pieces, SourceRoad::Over, SourceRoad::Now};
// How the source is opened: by its path, or from the file an upload's look opened ahead of it.
enum class Opening { ByPath, Ahead };
constexpr Opening kOpenings[] = {Opening::ByPath, Opening::Ahead};

struct SourceRead {
  std::string bytes;
  std::optional<LocalFault> fault;
};

// Reads the file at `path` to its end, or to the first fault, along `road`; `after_first` runs
// once the first bytes are in.
asio::awaitable<SourceRead> read_source(CommandContext ctx, std::string path, SourceRoad road,
                                        std::function<void()> after_first,
                                        Opening opening = Opening::ByPath) {
  SourceRead out;
  if (opening == Opening::Ahead) {
    auto opened = OpenedSourceFile::open(path, OpenedSourceFile::first_buffer());
    if (!opened) co_return SourceRead{"", opened.error()};
    ctx.opened_source = std::move(*opened);
  }
  auto source = co_await LocalSource::open(ctx, path, {.count_traffic = false});
  if (!source) co_return SourceRead{"", source.error()};
  std::vector<std::uint8_t> buffer;
  for (bool first = true;; first = false) {
    std::optional<std::expected<std::size_t, LocalFault>> now;
    if (road == SourceRoad::Now) {
      buffer.resize(65536);
      now = source->read_now(buffer);
    }
    std::size_t n = 0;
    if (now) {
      if (!*now) co_return SourceRead{out.bytes, now->error()};
      n = **now;
    } else if (road == SourceRoad::Pieces) {
      auto piece = co_await source->read(100'000);
      if (!piece) co_return SourceRead{out.bytes, piece.error()};
      buffer.assign(piece->begin(), piece->end());
      n = buffer.size();
    } else {
      auto piece = co_await source->read_over(std::move(buffer), 100'000);
      if (!piece) co_return SourceRead{out.bytes, piece.error()};
      buffer = std::move(*piece);
      n = buffer.size();
    }
    if (n == 0) co_return out;
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
    if (first && after_first) after_first();
  }
}

// A source written to while it is read fails with Step::Changed, whichever way the protocol
// reads it, and is never read to its end as if whole: rewritten in place with the same size,
// cut, or grown. Left alone, the same file reads whole on every road.
TEST_F(LocalSinkTest, ASourceWrittenToWhileItIsReadFailsAsChanged) {
  enum class Change { None, Rewritten, Cut, Grown };
  constexpr std::uint64_t kSize = std::uint64_t{1} << 20;
  std::vector<std::pair<Opening, Change>> openings_by_changes;
  for (const Opening opening : kOpenings) {
    for (const Change change : {Change::None, Change::Rewritten, Change::Cut, Change::Grown}) {
      openings_by_changes.emplace_back(opening, change);
    }
  }
  for (const SourceRoad road : kSourceRoads) {
    for (const auto& [opening, change] : openings_by_changes) {
      SCOPED_TRACE(fmt::format("road {} opening {} change {}", static_cast<int>(road),
                               static_cast<int>(opening), static_cast<int>(change)));
      const fs::path file = dir_.path() / "changing";
      test::write_random_file(file, kSize, 7);
      // Written long ago: a write in the same clock tick as the file's own would keep its times.
      const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
      const std::string want = test::read_file(file);
      const auto change_file = [change, path = file.string()] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string other(4096, 'x');
        switch (change) {
          case Change::None:
            break;
          case Change::Rewritten:  // the same size, other bytes near the start
            (void)::pwrite(fd, other.data(), other.size(), 100);
            break;
          case Change::Cut:
            (void)::ftruncate(fd, static_cast<off_t>(kSize / 2));
            break;
          case Change::Grown:
            (void)::pwrite(fd, other.data(), other.size(), static_cast<off_t>(kSize));
            break;
        }
        ::close(fd);
      };
      const SourceRead got = run(read_source(context(), file.string(), road, change_file, opening));
      if (change == Change::None) {
        EXPECT_FALSE(got.fault) << got.fault->text();
        EXPECT_TRUE(got.bytes == want) << "the file did not read whole";
        continue;
      }
      ASSERT_TRUE(got.fault) << "a changed file read to its end, " << got.bytes.size();
      EXPECT_EQ(got.fault->step, LocalFault::Step::Changed);
      EXPECT_EQ(got.fault->text(), "it changed while it was being read");
      EXPECT_LT(got.bytes.size(), kSize);
    }
  }
}

// The end of a source is found by reading there, not taken from its size: a file whose size
// says 0 and that cannot be read fails with the read's error on every road rather than pass
// for an empty file, and an empty file or one that ends where its size says reads whole.
TEST_F(LocalSinkTest, ASourceEndsWhereAReadFindsItsEnd) {
  const fs::path empty = dir_.path() / "empty";
  const fs::path small = dir_.path() / "small";
  test::write_random_file(empty, 0, 1);
  test::write_random_file(small, 70'000, 2);
  for (const SourceRoad road : kSourceRoads) {
    for (const Opening opening : kOpenings) {
      SCOPED_TRACE(
          fmt::format("road {} opening {}", static_cast<int>(road), static_cast<int>(opening)));
      const SourceRead unreadable =
          run(read_source(context(), "/proc/self/mem", road, {}, opening));
      ASSERT_TRUE(unreadable.fault) << "an unreadable file read as " << unreadable.bytes.size();
      EXPECT_EQ(unreadable.fault->step, LocalFault::Step::Read);
      EXPECT_EQ(unreadable.fault->error, EIO);
      for (const fs::path& file : {empty, small}) {
        const SourceRead whole = run(read_source(context(), file.string(), road, {}, opening));
        EXPECT_FALSE(whole.fault) << whole.fault->text();
        EXPECT_TRUE(whole.bytes == test::read_file(file));
      }
    }
  }
}

// A file whose size says less than it reads (a kernel's file: /proc/cpuinfo says 0 bytes and
// reads thousands) has no size to send ahead of its bytes: refused as it is opened, on every
// road, and by the look a service takes before it opens it.
TEST_F(LocalSinkTest, ASourceThatReadsMoreThanItsSizeIsRefused) {
  for (const SourceRoad road : kSourceRoads) {
    for (const Opening opening : kOpenings) {
      SCOPED_TRACE(
          fmt::format("road {} opening {}", static_cast<int>(road), static_cast<int>(opening)));
      const SourceRead got = run(read_source(context(), "/proc/cpuinfo", road, {}, opening));
      ASSERT_TRUE(got.fault) << "read as " << got.bytes.size() << " bytes";
      EXPECT_EQ(got.fault->step, LocalFault::Step::UnknownSize);
      EXPECT_EQ(got.fault->text(), "its size isn't known before it is read");
    }
  }
}

// A large read is split only where the memory lies 1 to 31 bytes further into its page than
// the file's offset into its own; the first part then brings the two level.
TEST(PageLevelReadLength, OnlyAReadThatWouldCopySlowlyIsSplit) {
  struct Case {
    std::uintptr_t memory;  // where the memory starts
    std::uint64_t offset;   // where in the file the read starts
    std::size_t want;
    std::size_t read;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const Case cases[] = {
      {0x10000010, 0, kMiB, 16},                // a block glibc mapped, read from the start
      {0x10000010, 16, kMiB, kMiB},             // level after that first read
      {0x10000010, 4096 * 7 + 16, kMiB, kMiB},  // level a few pages on
      {0x10000000, 0, kMiB, kMiB},              // both on a page
      {0x1000001f, 0, kMiB, 31},
      {0x10000020, 0, kMiB, kMiB},             // 32 bytes ahead copies at full speed
      {0x10000000, 16, kMiB, kMiB},            // the memory behind the file's place
      {0x10000005, 4096 * 3 + 4095, kMiB, 6},  // ahead across the page's end
      {0x10000010, 0, 65536, 65536},           // small reads are never split
      {0x10000010, 0, 65537, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_level_read_length(reinterpret_cast<const void*>(c.memory), c.offset, c.want),
              c.read)
        << std::hex << c.memory << " from " << c.offset << " for " << std::dec << c.want;
  }
}

// A small file is read as it is opened: its bytes and its end come without another trip to
// the blocking pool (here held up by other work), one less per file of a folder of them.
TEST(LocalSourcePoolTest, ASmallFileNeedsNoTripToThePoolAfterItsOpen) {
  test::TempDir dir;
  const fs::path file = dir.path() / "small";
  test::write_file(file, std::string(4096, 's'));
  EngineRuntime runtime(1, 1);
  CommandContext ctx;
  ctx.blocking = runtime.handle()->blocking;
  auto strand = runtime.handle()->make_strand();
  auto opened =
      asio::co_spawn(
          *strand,
          [](CommandContext ctx, std::string path) -> asio::awaitable<std::optional<LocalSource>> {
            auto source = co_await LocalSource::open(ctx, path, {.count_traffic = false});
            if (!source) co_return std::nullopt;
            co_return std::move(*source);
          }(ctx, file.string()),
          asio::use_future)
          .get();
  ASSERT_TRUE(opened.has_value());
  std::promise<void> release;
  std::promise<void> holding;
  asio::post(ctx.blocking->executor(), [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  auto read = asio::co_spawn(
      *strand,
      [](LocalSource& source) -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        for (;;) {
          auto piece = co_await source.read(32768);
          if (!piece) co_return 0;
          if (piece->empty()) co_return total;
          total += piece->size();
        }
      }(*opened),
      asio::use_future);
  const bool without_pool = read.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(without_pool) << "the read waited for the pool";
  EXPECT_EQ(read.get(), 4096u);
}

TEST(LocalSinkWorkerTest, AFrozenDiskDoesNotStallAnotherSessionOnTheSameWorker) {
  test::TempDir dir;
  LoopDisk disk(dir / "disk.img", dir / "disk", 16);
  ASSERT_TRUE(disk.error().empty()) << disk.error();
  EngineRuntime runtime(1, 2);
  CommandContext ctx;
  ctx.blocking = runtime.handle()->blocking;
  const std::string block(1 << 20, 'b');
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
  auto download = [](CommandContext ctx, std::string path,
                     std::span<const std::uint8_t> bytes) -> asio::awaitable<bool> {
    const SinkPlan plan{.path = path, .resume = false, .size = std::nullopt, .preallocate = false};
    auto sink = co_await LocalSink::open(ctx, plan);
    if (!sink) co_return false;
    for (int i = 0; i < 4; ++i) {
      if (!co_await sink->write(bytes)) co_return false;
    }
    co_return (co_await sink->commit()).has_value();
  };
  // Another session's work: 50 steps of 10 ms on the same worker.
  auto steps = [](asio::any_io_executor executor) -> asio::awaitable<void> {
    asio::steady_timer timer(executor);
    for (int i = 0; i < 50; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  ASSERT_TRUE(disk.freeze()) << "fsfreeze could not freeze the loop mount";
  auto frozen =
      asio::co_spawn(*runtime.handle()->make_strand(),
                     download(ctx, (dir / "disk" / "f").string(), bytes), asio::use_future);
  std::this_thread::sleep_for(200ms);
  auto strand = runtime.handle()->make_strand();
  const auto started = std::chrono::steady_clock::now();
  auto other = asio::co_spawn(*strand, steps(*strand), asio::use_future);
  const bool kept_pace = other.wait_for(3s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(frozen.wait_for(0s), std::future_status::timeout) << "the write did not block";
  disk.thaw();
  EXPECT_TRUE(kept_pace) << "the other session stood still while the disk was frozen";
  EXPECT_LT(took, 2s);
  ASSERT_EQ(frozen.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(frozen.get());
  EXPECT_EQ(fs::file_size(dir / "disk" / "f"), 4u * block.size());
  if (!kept_pace) other.wait();
}

// A pipe or a device as the target is refused with a sentence, whether the download would
// resume or replace it, at once (an open never waits for a pipe's reader) and without
// touching it.
TEST_F(LocalSinkTest, APipeOrADeviceIsRefusedAndLeftAlone) {
  const fs::path pipe = dir_ / "pipe";
  const fs::path device = dir_ / "null";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0)
      << "making a device node needs root";
  for (const auto& path : {pipe, device}) {
    for (const bool resume : {true, false}) {
      SCOPED_TRACE(path.filename().string() + (resume ? " resumed" : " replaced"));
      auto strand = runtime_.handle()->make_strand();
      auto ended = asio::co_spawn(
          *strand,
          [](CommandContext ctx, std::string path, bool resume) -> asio::awaitable<Run> {
            const SinkPlan plan{.path = path, .resume = resume, .size = 3, .preallocate = false};
            auto sink = co_await LocalSink::open(ctx, plan);
            if (!sink) co_return Run{sink.error(), 0};
            const std::uint8_t bytes[] = {'a', 'b', 'c'};
            if (auto w = co_await sink->write(std::span(bytes)); !w) co_return Run{w.error(), 0};
            if (auto done = co_await sink->commit(); !done) co_return Run{done.error(), 0};
            co_return Run{};
          }(context(), path.string(), resume),
          asio::use_future);
      if (ended.wait_for(5s) != std::future_status::ready) {
        // The open waits for a reader: give it one so that the test can end.
        const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ended.wait();
        if (reader >= 0) ::close(reader);
        ADD_FAILURE() << "opening the target blocked";
        continue;
      }
      const Run r = ended.get();
      ASSERT_TRUE(r.fault);
      EXPECT_EQ(r.fault->step, LocalFault::Step::NotRegular);
      EXPECT_EQ(r.fault->text(), "it is not a regular file");
    }
  }
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_EQ(names(), (std::vector<std::string>{"null", "pipe"}));
}

// A replaced file keeps its owner, group and permissions without the set-user-ID and
// set-group-ID bits; a new file and a replaced link follow the umask. Needs root to give files
// to another owner.
TEST_F(LocalSinkTest, AReplacementKeepsOwnerAndGroupAndDropsSetIdBits) {
  struct Case {
    const char* name;
    bool link;  // the target is a link rather than a file
    bool exists;
    mode_t before;
    mode_t umask;
    mode_t after;
  };
  const Case cases[] = {
      {"set-user-ID program of another user", false, true, 04755, 022, 0755},
      {"set-group-ID file", false, true, 02775, 022, 0775},
      {"group-writable file of another user", false, true, 0664, 077, 0664},
      {"a link", true, true, 0, 077, 0600},
      {"a new file", false, false, 0, 027, 0640},
  };
  ASSERT_EQ(::geteuid(), 0u) << "giving a file to another owner needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "f";
    fs::remove(path);
    if (c.link) {
      fs::create_symlink("elsewhere", path);
    } else if (c.exists) {
      test::write_file(path, "old");
      ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
      ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    }
    const mode_t previous = ::umask(c.umask);
    const Run r = download({.path = path.string()}, {"new"}, true);
    ::umask(previous);
    ASSERT_FALSE(r.fault) << r.fault->text();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << (st.st_mode & 07777);
    if (c.exists && !c.link) {
      EXPECT_EQ(st.st_uid, 4242u);
      EXPECT_EQ(st.st_gid, 4343u);
    } else {
      EXPECT_EQ(st.st_uid, 0u);
    }
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
  }
}

// Part files that killed runs left beside a target are removed when it is next written, in
// place or beside it; one that a running download holds is not taken from it. Names too long
// for the part file's usual name fall back to a short one.
TEST_F(LocalSinkTest, PartFilesOfKilledRunsGoAndLongNamesStillReplace) {
  const std::string long_ascii(250, 'n');
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\xe5\xad\x97";  // 240 bytes
  struct Case {
    std::string name;
    bool resume;
  };
  const Case cases[] = {{"f", false}, {"f", true}, {long_ascii, false}, {cjk, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    const fs::path path = dir_ / c.name;
    test::write_file(path, "old");
    // A resume continues this download's own partial file.
    if (c.resume) test::mark_partial_download(path, "item");
    // What a killed overwrite leaves: the usual part name (for short names) and the names
    // older runs gave.
    if (c.name.size() < 200) {
      test::write_file(dir_ / ("." + c.name + ".quillon-part"), std::string(1 << 20, 'k'));
    }
    const Run r =
        download({.path = path.string(), .resume = c.resume, .size = std::nullopt, .mark = "item"},
                 {"new"}, true);
    ASSERT_FALSE(r.fault) << r.fault->text();
    EXPECT_EQ(test::read_file(path), c.resume ? "oldnew" : "new");
    EXPECT_EQ(names(), std::vector<std::string>{c.name});
  }

  // Two overwrites of one target at once: neither removes the other's part file.
  for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
  const fs::path path = dir_ / "f";
  test::write_file(path, "old");
  const std::string big(300'000, 'a');
  const std::string other(300'000, 'b');
  const auto outcome = run([](CommandContext ctx, std::string path, std::string big,
                              std::string other) -> asio::awaitable<bool> {
    const SinkPlan plan{.path = path};
    auto first = co_await LocalSink::open(ctx, plan);
    auto second = co_await LocalSink::open(ctx, plan);
    if (!first || !second) co_return false;
    auto as_bytes = [](const std::string& s) {
      return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    if (!co_await first->write(as_bytes(big))) co_return false;
    if (!co_await second->write(as_bytes(other))) co_return false;
    if (!co_await first->commit()) co_return false;
    co_return (co_await second->commit()).has_value();
  }(context(), path.string(), big, other));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(test::read_file(path), other);
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

// The folder is held from the first write: a folder moved while the download runs receives
// the finished file, and a failed download cleans up in it.
TEST_F(LocalSinkTest, AFolderMovedDuringTheDownloadStillGetsTheFile) {
  const std::string big(300'000, 'm');
  for (const bool existed : {false, true}) {
    for (const bool complete : {true, false}) {
      SCOPED_TRACE(std::string(existed ? "overwrite" : "new") + (complete ? "" : ", cut"));
      fs::remove_all(dir_ / "a");
      fs::remove_all(dir_ / "b");
      fs::create_directory(dir_ / "a");
      if (existed) test::write_file(dir_ / "a" / "f", "old");
      const auto fault = run([](CommandContext ctx, fs::path dir, std::string big,
                                bool complete) -> asio::awaitable<std::optional<LocalFault>> {
        const SinkPlan plan{.path = (dir / "a" / "f").string()};
        auto sink = co_await LocalSink::open(ctx, plan);
        if (!sink) co_return sink.error();
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(big.data()), 200'000);
        if (auto w = co_await sink->write(bytes); !w) co_return w.error();
        if (auto w = co_await sink->write(bytes); !w) co_return w.error();
        fs::rename(dir / "a", dir / "b");
        if (!complete) {
          co_await sink->abandon();
          co_return std::nullopt;
        }
        if (auto done = co_await sink->commit(); !done) co_return done.error();
        co_return std::nullopt;
      }(context(), dir_.path(), big, complete));
      ASSERT_FALSE(fault) << fault->text();
      EXPECT_FALSE(fs::exists(dir_ / "a"));
      std::vector<std::string> in_b;
      for (const auto& e : fs::directory_iterator(dir_ / "b")) in_b.push_back(e.path().filename());
      EXPECT_EQ(in_b, std::vector<std::string>{"f"});
      if (complete) {
        EXPECT_EQ(fs::file_size(dir_ / "b" / "f"), 400'000u);
      } else {
        EXPECT_EQ(test::read_file(dir_ / "b" / "f").size(), existed ? 3u : 400'000u);
      }
    }
  }
}

// A new file written in place that is removed while it is written, or replaced by another file
// of its name, is not where the user looks: the download fails and the other file is left as
// it is. One moved with its folder still arrives (above).
TEST_F(LocalSinkTest, ATargetRemovedOrReplacedWhileItIsWrittenDoesNotArrive) {
  // Past what a sink gathers before its first write, so that the file is there when it goes.
  const std::string big(3'000'000, 'g');
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    const fs::path target = dir_ / "f";
    fs::remove(target);
    const auto fault = run([](CommandContext ctx, fs::path target, std::string big,
                              bool replaced) -> asio::awaitable<std::optional<LocalFault>> {
      const SinkPlan plan{.path = target.string()};  // named: g++ 12 and co_await temporaries
      auto sink = co_await LocalSink::open(ctx, plan);
      if (!sink) co_return sink.error();
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
      if (auto w = co_await sink->write(bytes); !w) co_return w.error();
      // The first batch is written on the pool: the file is there once it has begun.
      const auto begun = [&] {
        std::error_code ec;
        return fs::file_size(target, ec) > 0 && !ec;
      };
      for (int i = 0; i < 2500 && !begun(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      fs::remove(target);
      if (replaced) {
        test::write_file(target.string() + ".other", "someone else's");
        fs::rename(target.string() + ".other", target);
      }
      if (auto w = co_await sink->write(bytes); !w) co_return w.error();
      if (auto done = co_await sink->commit(); !done) co_return done.error();
      co_return std::nullopt;
    }(context(), target, big, replaced));
    ASSERT_TRUE(fault) << "reported complete";
    EXPECT_EQ(fault->step, LocalFault::Step::Gone) << fault->text();
    if (replaced) {
      EXPECT_EQ(test::read_file(target), "someone else's");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
  }
}

// The folders above a target are made only once bytes arrive: a download that never gets any
// leaves none behind, and an empty file that completes gets its folders.
TEST_F(LocalSinkTest, FoldersAreMadeOnlyOnceBytesArrive) {
  const fs::path deep = dir_ / "new" / "sub" / "deeper" / "f";
  const Run refused = download({.path = deep.string()}, {}, false);
  EXPECT_FALSE(refused.fault);
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  const Run empty = download({.path = deep.string(), .resume = false, .size = 0}, {}, true);
  EXPECT_FALSE(empty.fault);
  EXPECT_TRUE(fs::is_regular_file(deep));
  EXPECT_EQ(fs::file_size(deep), 0u);
}

// Runs `task` in a thread of its own that has given up root for `uid`/`gid` (only that thread:
// the raw system calls change one thread's credentials), with no blocking pool, so that every
// file operation runs with those credentials.
template <class T>
T as_user(uid_t uid, gid_t gid, asio::awaitable<T> task) {
  std::optional<T> out;
  std::string failed;
  std::thread worker([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      failed = "could not give up root (the test needs root)";
      return;
    }
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    out = result.get();
  });
  worker.join();
  if (!failed.empty()) throw std::runtime_error(failed);
  return std::move(*out);
}

// As an ordinary user: the file's own permissions decide, not the folder's; a folder that
// allows no file beside the target gets the target written in place; a file of another owner
// keeps its owner by being written in place; an unwritable parent is reported as such.
TEST_F(LocalSinkTest, AnOrdinaryUserWritesWhatTheFilesOwnPermissionsAllow) {
  constexpr uid_t kUser = 4242;
  ASSERT_EQ(::geteuid(), 0u) << "the test needs root to act as another user";
  fs::permissions(dir_.path(), fs::perms(0755));
  const fs::path closed = dir_ / "closed";  // root's folder: the user may not add files
  const fs::path open = dir_ / "open";      // the user's folder
  fs::create_directory(closed);
  fs::create_directory(open);
  ASSERT_EQ(::chown(open.c_str(), kUser, kUser), 0);
  auto own = [](const fs::path& p, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    fs::path path;
    std::optional<uid_t> owner;  // an existing file's
    mode_t mode;
    std::optional<int> error;  // the refusal's errno
    LocalFault::Step step;
    std::string after;  // the file afterwards ("" for none)
    uid_t owner_after;
  };
  const Case cases[] = {
      {"own writable file in a closed folder", closed / "mine", kUser, 0644, std::nullopt,
       LocalFault::Step::Open, "new", kUser},
      {"own read-only file in an open folder", open / "readonly", kUser, 0444, EACCES,
       LocalFault::Step::Open, "old", kUser},
      {"another owner's writable file", open / "theirs", 0u, 0666, std::nullopt,
       LocalFault::Step::Open, "new", 0u},
      {"a new folder in a closed folder", closed / "new" / "f", std::nullopt, 0, EACCES,
       LocalFault::Step::Folder, "", 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner) {
      test::write_file(c.path, "old");
      own(c.path, *c.owner, c.mode);
      // Left by an earlier download that did not finish: a file replaced in place loses it.
      test::mark_partial_download(c.path, "item 0");
    }
    const auto fault =
        as_user(kUser, kUser, [](fs::path path) -> asio::awaitable<std::optional<LocalFault>> {
          CommandContext ctx;
          const SinkPlan plan{.path = path.string()};
          auto sink = co_await LocalSink::open(ctx, plan);
          if (!sink) co_return sink.error();
          const std::uint8_t bytes[] = {'n', 'e', 'w'};
          if (auto w = co_await sink->write(std::span(bytes)); !w) co_return w.error();
          if (auto done = co_await sink->commit(); !done) co_return done.error();
          co_return std::nullopt;
        }(c.path));
    if (c.error) {
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->error, *c.error) << fault->text();
      EXPECT_EQ(fault->step, c.step);
    } else {
      EXPECT_FALSE(fault) << fault->text();
    }
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(c.path.parent_path()));
      continue;
    }
    EXPECT_EQ(test::read_file(c.path), c.after);
    EXPECT_EQ(local_partial_mark(c.path.string()),
              c.error ? std::optional<std::string>("item 0") : std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner_after);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    for (const auto& e : fs::directory_iterator(c.path.parent_path())) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".quillon-part")) << e.path();
    }
  }
}

}  // namespace
}  // namespace quillon::engine
