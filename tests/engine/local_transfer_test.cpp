// The local end of every download: the failed-download rule (an old file is never lost, what
// arrived in place stays resumable), links never followed, preallocation that never looks like
// a complete file and is given back, bytes past the known size refused; and the rules that
// decide how a resumed download starts and what an HTTP reply to a ranged request means.
#include "engine/local_transfer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ResumeRules, HowAResumedDownloadStarts) {
  EXPECT_EQ(resume_start(5, 10), ResumeStart::Continue);
  EXPECT_EQ(resume_start(5, std::nullopt), ResumeStart::Continue);
  EXPECT_EQ(resume_start(10, 10), ResumeStart::Complete);
  EXPECT_EQ(resume_start(11, 10), ResumeStart::Restart);

  struct Case {
    std::uint16_t status;
    std::optional<std::string_view> range;
    std::uint64_t offset;
    std::optional<std::uint64_t> known;
    RangedReply outcome;
  };
  const Case cases[] = {
      {206, "bytes 100-199/200", 100, std::nullopt, RangedReply::Body},
      {206, "bytes 0-199/200", 100, std::nullopt, RangedReply::Resend},
      {206, std::nullopt, 100, std::nullopt, RangedReply::Resend},
      {200, std::nullopt, 100, std::nullopt, RangedReply::WholeBody},
      {200, std::nullopt, 0, std::nullopt, RangedReply::WholeBody},
      {416, "bytes */100", 100, std::nullopt, RangedReply::Complete},
      {416, " bytes */100 ", 100, 999, RangedReply::Complete},
      {416, "bytes */80", 100, std::nullopt, RangedReply::Resend},  // local file longer
      {416, "bytes */120", 100, std::nullopt, RangedReply::Resend},
      {416, std::nullopt, 100, 100, RangedReply::Complete},
      {416, std::nullopt, 100, std::nullopt, RangedReply::Resend},
      {416, "bytes */0", 0, std::nullopt, RangedReply::Failed},
      {404, std::nullopt, 100, std::nullopt, RangedReply::Failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ranged_reply(c.status, c.range, c.offset, c.known), c.outcome)
        << c.status << " " << c.range.value_or("-") << " at " << c.offset;
  }
}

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
    if (c.before) test::write_file(path, *c.before);
    const Run r =
        download({.path = path.string(), .resume = c.resume, .size = c.size, .preallocate = false},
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
  const std::string big(600'000, 'p');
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
  EXPECT_LT(after.st_blocks * 512, 4 << 20);
}

// A reservation the disk cannot hold (1 TiB onto a file system of 8 MiB) is given back at
// once: the download goes on, and the disk is as free afterwards as before. Needs root for the
// loop mount.
TEST_F(LocalSinkTest, AReservationTheDiskCannotHoldIsGivenBack) {
  auto& launcher = platform::system_process_launcher();
  const fs::path image = dir_ / "disk.img";
  const fs::path mount = dir_ / "disk";
  std::ofstream(image).close();
  fs::resize_file(image, 8 << 20);
  fs::create_directory(mount);
  const std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F", image.string()};
  const auto made = launcher.run(mkfs);
  ASSERT_TRUE(made && made->success()) << "mkfs.ext4 (e2fsprogs) could not make the image";
  const std::vector<std::string> attach = {"mount", "-o", "loop", image.string(), mount.string()};
  const auto mounted = launcher.run(attach);
  ASSERT_TRUE(mounted && mounted->success()) << "the loop mount failed (it needs root)";
  struct Unmount {
    platform::ProcessLauncher& launcher;
    std::vector<std::string> argv;
    ~Unmount() { (void)launcher.run(argv); }
  } unmount{launcher, {"umount", mount.string()}};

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
    // Sizes around the smallest block taken over and the sink's buffer.
    const std::size_t sizes[] = {100, 16 * 1024, 16 * 1024 - 1, 300'000, 7, 70'000, 262'144, 1};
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

// A local disk that stops taking bytes holds up only its own download: the writes wait on the
// blocking pool, so another download on the same single worker thread runs to its end. The
// slow disk is a named pipe that nobody reads until the other download has finished.
TEST(LocalSinkWorkerTest, ASlowDiskDoesNotStallAnotherDownloadOnTheSameWorker) {
  EngineRuntime runtime(1, 2);
  test::TempDir dir;
  const fs::path pipe = dir.path() / "slow";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  CommandContext ctx;
  ctx.blocking = runtime.handle()->blocking;
  const std::string block(1 << 20, 'b');
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
  // Writes 8 MiB into the path and commits.
  auto download = [](CommandContext ctx, std::string path, std::span<const std::uint8_t> bytes,
                     bool resume) -> asio::awaitable<bool> {
    const SinkPlan plan{.path = path, .resume = resume, .size = std::nullopt, .preallocate = false};
    auto sink = co_await LocalSink::open(ctx, plan);
    if (!sink) co_return false;
    for (int i = 0; i < 8; ++i) {
      if (!co_await sink->write(bytes)) co_return false;
    }
    co_return (co_await sink->commit()).has_value();
  };
  auto slow = asio::co_spawn(*runtime.handle()->make_strand(),
                             download(ctx, pipe.string(), bytes, true), asio::use_future);
  // The bytes it reads, from the moment the reader opens the pipe.
  std::uint64_t drained = 0;
  auto drain = [&] {
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buffer(1 << 16);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) drained += n;
    ::close(fd);
  };
  std::this_thread::sleep_for(200ms);
  const fs::path file = dir.path() / "fast";
  auto fast = asio::co_spawn(*runtime.handle()->make_strand(),
                             download(ctx, file.string(), bytes, false), asio::use_future);
  const bool fast_ended = fast.wait_for(20s) == std::future_status::ready;
  const bool slow_waited = slow.wait_for(0s) == std::future_status::timeout;
  ASSERT_TRUE(slow_waited) << "the download into the pipe ended before anyone read it";
  drain();
  EXPECT_TRUE(fast_ended);
  ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(drained, 8u * block.size());
  ASSERT_TRUE(fast_ended);
  EXPECT_TRUE(fast.get());
  EXPECT_EQ(fs::file_size(file), 8u * block.size());
}

}  // namespace
}  // namespace quillon::engine
