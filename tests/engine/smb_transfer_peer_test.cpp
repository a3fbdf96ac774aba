// The SMB backend's downloads and uploads against Samba's smbd on loopback: sizes around the
// chunk size and a large file with signed and unsigned sessions, resume after a cut
// connection, the refusals that leave local files alone, cancel during a speed limit, and the
// server's heap after a connection's first large download.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/smb/backend.hpp"
#include "engine/smb/pipeline.hpp"
#include "engine/speed_limiter.hpp"
#include "net_test_harness.hpp"
#include "support/smb_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::smb {
namespace {

namespace fs = std::filesystem;
using net_testing::NetHarness;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class SmbTransferPeer : public ::testing::Test {
 protected:
  void SetUp() override { h_.ctx.speed_limiter = std::make_shared<SpeedLimiter>(h_.options); }

  void start() {
    if (auto why = test::smbd_unavailable()) FAIL() << *why;
    peer_ = std::make_unique<test::SmbPeer>(test::SmbdOptions{});
  }
  // Signs in with the test user (signed) or as a guest (unsigned).
  void connect(bool signed_session = true) {
    core::Server server;
    server.protocol = core::kProtocolSmb;
    server.host = "127.0.0.1";
    server.port = peer_->port();
    core::Credentials credentials;
    credentials.logon_type =
        signed_session ? core::LogonType::Password : core::LogonType::Anonymous;
    credentials.user = signed_session ? test::kSmbTestUser : "";
    credentials.password = test::kSmbTestPassword;
    h_.new_command();
    ASSERT_EQ(h_.run(backend_.connect(h_.ctx, server, credentials)), CommandResult::Ok)
        << h_.log_text() << peer_->output();
    ASSERT_EQ(backend_.session()->signing.kind == SigningKind::None, !signed_session);
  }
  TransferRequest request(const fs::path& local, std::string_view name, bool upload,
                          bool resume = false, std::string_view dir = "/share") {
    TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = *core::server_path_parse(dir, core::ServerType::Unix);
    r.remote_name = std::string(name);
    r.settings.upload = upload;
    r.settings.resume = resume;
    r.settings.preserve_times = true;
    return r;
  }
  CommandResult transfer(const TransferRequest& r) {
    h_.new_command();
    return h_.run(backend_.transfer(h_.ctx, r), std::chrono::seconds(300));
  }
  fs::path share() const { return peer_->share_dir(); }

  NetHarness h_;
  SmbBackend backend_;
  std::unique_ptr<test::SmbPeer> peer_;
  test::TempDir local_;
};

TEST_F(SmbTransferPeer, MovesEverySizeBothWaysSignedAndUnsigned) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const bool signed_session : {true, false}) {
    SCOPED_TRACE(signed_session ? "signed" : "unsigned");
    ASSERT_NO_FATAL_FAILURE(connect(signed_session));
    const std::uint64_t chunk = backend_.session()->max_read_size;
    ASSERT_EQ(chunk, backend_.session()->max_write_size);
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, chunk - 1, chunk,
                                     chunk + 1, std::uint64_t{100} << 20}) {
      SCOPED_TRACE(size);
      const auto source = local_ / fmt::format("source {}", size);
      test::write_random_file(source, size, size + 11);
      fs::last_write_time(source, fs::file_time_type::clock::now() - std::chrono::hours(30));
      const std::string name = fmt::format("up {}", size);
      ASSERT_EQ(transfer(request(source, name, true)), CommandResult::Ok) << h_.log_text();
      EXPECT_EQ(test::sha256_of_file(share() / name), test::sha256_of_file(source));
      // The modification time travelled with the file (to the second at least).
      EXPECT_LT(std::chrono::abs(fs::last_write_time(share() / name) - fs::last_write_time(source)),
                std::chrono::seconds(1));

      const auto back = local_ / "back" / fmt::format("down {}", size);
      ASSERT_EQ(transfer(request(back, name, false)), CommandResult::Ok) << h_.log_text();
      EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
      EXPECT_EQ(fs::file_size(back), size);
      EXPECT_LT(std::chrono::abs(fs::last_write_time(back) - fs::last_write_time(source)),
                std::chrono::seconds(1));
      fs::remove(share() / name);
      fs::remove(back);
    }
  }
}

// The kernel's figures for this process, in KiB: "VmHWM" (the peak resident size since the
// last reset_peak_resident) and "VmRSS" (the resident size now).
std::uint64_t resident_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A transfer keeps about one large chunk's worth in memory: the pieces in flight together
// make up 8 MiB; a READ reply is written to the file straight from the memory it was read
// into, and a WRITE is signed and sent from its read buffer, never copied into a message.
TEST_F(SmbTransferPeer, ATransferHoldsAboutOneChunkInMemory) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::uint64_t chunk_kib = backend_.session()->max_read_size / 1024;
  ASSERT_GE(chunk_kib, 4096u) << "smbd should offer multi-credit READs of several MiB";
  const std::uint64_t size = std::uint64_t{64} << 20;
  test::write_random_file(share() / "large", size, 3);
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    reset_peak_resident();
    const std::uint64_t before = resident_kib("VmRSS");
    const auto r = upload ? request(local_ / "copy", "uploaded", true)
                          : request(local_ / "copy", "large", false);
    ASSERT_EQ(transfer(r), CommandResult::Ok) << h_.log_text();
    const std::uint64_t growth = resident_kib("VmHWM") - before;
    RecordProperty(upload ? "upload_peak_growth_kib" : "download_peak_growth_kib",
                   std::to_string(growth));
    EXPECT_EQ(fs::file_size(upload ? share() / "uploaded" : local_ / "copy"), size);
    EXPECT_LT(growth, chunk_kib + chunk_kib / 2) << "peak resident growth " << growth << " KiB";
  }
}

// The smbd processes serving connections now.
std::set<int> smbd_children(int smbd) {
  std::set<int> out;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", smbd))) {
    std::ifstream in(task.path() / "children");
    for (int pid = 0; in >> pid;) out.insert(pid);
  }
  return out;
}

// The minor page faults of a process so far (all its threads).
std::uint64_t minor_faults(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 8; ++i) fields >> field;  // state ... flags, then minflt
  return std::stoull(field);
}

// Reads the whole of `name` through the read pipeline, `depth` READs of 1 MiB in flight; gives
// the bytes read.
SmbTask<std::uint64_t> read_through(SmbSession& session, std::string_view name, std::uint64_t size,
                                    std::size_t depth) {
  auto tree = co_await smb_tree_connect(session, test::kSmbShare);
  if (!tree) co_return std::unexpected(tree.error());
  auto opened = co_await smb_create(session, *tree, name, create::kDownload);
  if (!opened) co_return std::unexpected(opened.error());
  SmbReadPipeline reads(session, *tree, opened->file_id, 0, size, depth);
  std::uint64_t got = 0;
  for (Bytes space;;) {
    auto data = co_await reads.next(kSmbPipelinedChunk, std::move(space));
    if (!data) co_return std::unexpected(data.error());
    if (data->empty()) break;
    got += data->size();
    space = std::move(data->message);
  }
  (void)co_await smb_close(session, *tree, opened->file_id);
  co_return got;
}

// With few READs in flight, glibc's heap under smbd gives its top back after nearly every
// READ's reply and takes it again for the next one, a page fault per 4 KiB read, unless a READ
// of the whole read limit has lifted its trim threshold first: after the first large download
// of a connection, which sends one, the server's heap stays in place for the connection's
// later READs, even two at a time. (Without that READ, the server faulted in 40-70 % of the
// pages read here.)
TEST_F(SmbTransferPeer, TheFirstLargeDownloadKeepsTheServersHeapInPlace) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto before = smbd_children(peer_->pid());
  ASSERT_NO_FATAL_FAILURE(connect());
  int server = 0;
  for (const int pid : smbd_children(peer_->pid())) {
    if (!before.contains(pid)) server = pid;
  }
  ASSERT_NE(server, 0) << "no smbd process for the connection";
  constexpr std::uint64_t kSize = std::uint64_t{32} << 20;
  test::write_random_file(share() / "large", kSize, 5);
  SmbSession& session = *backend_.session();
  ASSERT_GT(session.max_read_size, kSmbPipelinedChunk);
  // Just above the read limit: a download whose own eight READs in flight leave the server's
  // heap as they found it.
  const std::uint64_t first = session.max_read_size + kSmbPipelinedChunk;
  test::write_random_file(share() / "first", first, 6);
  ASSERT_EQ(transfer(request(local_ / "copy", "first", false)), CommandResult::Ok) << h_.log_text();
  ASSERT_EQ(fs::file_size(local_ / "copy"), first);
  const std::uint64_t faults = minor_faults(server);
  for (int i = 0; i < 3; ++i) {
    h_.new_command();
    const auto got = h_.run(read_through(session, "large", kSize, 2));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, kSize);
  }
  const std::uint64_t pages = 3 * kSize / 4096;
  EXPECT_LT(minor_faults(server) - faults, pages / 16)
      << "smbd faulted in memory for a large share of the " << pages << " pages read";
}

TEST_F(SmbTransferPeer, RefusalsTouchNothingLocal) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto missing = local_ / "missing copy";
  EXPECT_EQ(transfer(request(missing, "no such file", false)), CommandResult::Failed);
  EXPECT_THAT(h_.log_lines(), Contains("1 Could not open the file: not found"));
  EXPECT_FALSE(fs::exists(missing));  // the remote file is opened first

  EXPECT_EQ(transfer(request(missing, "share", false, false, "/")), CommandResult::Failed);
  EXPECT_THAT(h_.log_lines(), Contains("1 Files live inside a share; open a share first."));
  EXPECT_FALSE(fs::exists(missing));

  test::write_file(local_ / "small", "abc");
  EXPECT_EQ(transfer(request(local_ / "small", "a\\b", true)), CommandResult::Failed);
  EXPECT_THAT(h_.log_lines(),
              Contains("1 Could not create the file: names on SMB shares can't contain a "
                       "backslash or a NUL character"));
  EXPECT_TRUE(fs::is_empty(share()));

  EXPECT_EQ(transfer(request(local_ / "absent", "x", true)), CommandResult::FailedFinal);
  EXPECT_THAT(h_.log_lines(), Contains(HasSubstr("1 Could not open the local file ")));
  EXPECT_TRUE(backend_.is_connected());
}

// A queued upload (make_remote_dir) makes the folders it goes into when they are missing; any
// other upload into a missing folder fails and makes nothing.
TEST_F(SmbTransferPeer, AnUploadMakesItsMissingFolderOnlyWhenAskedTo) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect());
  test::write_file(local_ / "small", "abc");
  auto plain = request(local_ / "small", "f", true, false, "/share/a/b");
  EXPECT_EQ(transfer(plain), CommandResult::Failed);
  EXPECT_FALSE(fs::exists(share() / "a"));

  auto queued = plain;
  queued.settings.make_remote_dir = true;
  for (const std::string name : {"f", "g"}) {  // the folders missing, then there
    SCOPED_TRACE(name);
    queued.remote_name = name;
    ASSERT_EQ(transfer(queued), CommandResult::Ok) << h_.log_text();
    EXPECT_EQ(test::read_file(share() / "a/b" / name), "abc");
  }
  // Made once, for the first file.
  const auto lines = h_.log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "0 Creating folder /share/a/b"), 1)
      << h_.log_text();
}

TEST_F(SmbTransferPeer, ResumesAfterACutConnectionAndRestartsALongerCopy) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::uint64_t size = 6 << 20;
  test::write_random_file(share() / "big", size, 5);
  const auto copy = local_ / "copy";

  // Slow enough to cut the connection in the middle.
  h_.set(core::OptionId::EnableSpeedLimits, "1");
  h_.set(core::OptionId::SpeedlimitInbound, "2048");  // KiB/s
  auto download = request(copy, "big", false);
  // The partial file carries this mark, so the resume continues it at once.
  download.partial_mark = "big of this test";
  h_.new_command();
  auto running = h_.start(backend_.transfer(h_.ctx, download));
  for (int i = 0; i < 2000 && (!fs::exists(copy) || fs::file_size(copy) < (1u << 20)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::shutdown(backend_.session()->stream.native_handle(), SHUT_RDWR);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(running.get(), CommandResult::TimedOut);
  EXPECT_FALSE(backend_.is_connected());
  const auto kept = fs::file_size(copy);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, size);
  EXPECT_TRUE(test::read_file(copy) == test::read_file(share() / "big").substr(0, kept));

  h_.set(core::OptionId::EnableSpeedLimits, "0");
  ASSERT_NO_FATAL_FAILURE(connect());
  auto resumed = request(copy, "big", false, true);
  resumed.partial_mark = download.partial_mark;
  EXPECT_EQ(transfer(resumed), CommandResult::Ok) << h_.log_text();
  EXPECT_THAT(h_.log_lines(), Contains(fmt::format("0 Resuming from byte {}", kept)));
  EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(share() / "big"));

  EXPECT_EQ(transfer(request(copy, "big", false, true)), CommandResult::Ok);
  EXPECT_THAT(h_.log_lines(), Contains("0 The local copy is already complete"));

  // A local copy longer than the remote file is fetched again, not kept.
  test::write_file(share() / "short", "the remote file");
  const auto longer = local_ / "longer";
  test::write_file(longer, "a local file that is much longer than the remote one");
  EXPECT_EQ(transfer(request(longer, "short", false, true)), CommandResult::Ok) << h_.log_text();
  EXPECT_EQ(test::read_file(longer), "the remote file");
}

// An upload under a speed limit keeps to it: the local end paces what it reads.
TEST_F(SmbTransferPeer, AnUploadKeepsTheSpeedLimit) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect());
  test::write_random_file(local_ / "limited", std::uint64_t{3} << 20, 3);
  h_.set(core::OptionId::EnableSpeedLimits, "1");
  h_.set(core::OptionId::SpeedlimitOutbound, "2048");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(transfer(request(local_ / "limited", "limited", true)), CommandResult::Ok)
      << h_.log_text();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(3.0 * 1024 / seconds, 2048 * 1.05) << seconds << " s";
  EXPECT_GE(3.0 * 1024 / seconds, 2048 * 0.6) << seconds << " s";
  EXPECT_EQ(test::sha256_of_file(share() / "limited"), test::sha256_of_file(local_ / "limited"));
}

TEST_F(SmbTransferPeer, CancelDuringASpeedLimitReturnsPromptly) {
  ASSERT_NO_FATAL_FAILURE(start());
  h_.set(core::OptionId::EnableSpeedLimits, "1");
  h_.set(core::OptionId::SpeedlimitInbound, "64");  // KiB/s
  h_.set(core::OptionId::SpeedlimitOutbound, "64");
  test::write_random_file(local_ / "source", 8 << 20, 9);
  test::write_random_file(share() / "remote", 8 << 20, 9);
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    ASSERT_NO_FATAL_FAILURE(connect());
    const auto r = upload ? request(local_ / "source", "target", true)
                          : request(local_ / "partial", "remote", false);
    h_.clear_events();
    h_.new_command();
    auto running = h_.start(backend_.transfer(h_.ctx, r));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto cancelled_at = std::chrono::steady_clock::now();
    h_.cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(2));
    EXPECT_EQ(running.get(), CommandResult::Cancelled);
  }
  // What the download kept is a correct start of the file, for a later resume.
  const auto kept = test::read_file(local_ / "partial");
  EXPECT_GT(kept.size(), 0u);
  EXPECT_TRUE(kept == test::read_file(share() / "remote").substr(0, kept.size()));
}

}  // namespace
}  // namespace quillon::engine::smb
