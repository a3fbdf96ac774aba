// SFTP listing, file operations and transfers against OpenSSH's sshd on loopback: links of
// every kind, permissions and owners, the failure texts of refused requests (internal-sftp
// -P), pipelined transfers of binary files compared by SHA-256, and resume after a cut
// connection.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/options.hpp"
#include "core/server.hpp"
#include "core/size_format.hpp"
#include "engine/local_transfer.hpp"
#include "engine/sftp/backend.hpp"
#include "engine/speed_limiter.hpp"
#include "net_test_harness.hpp"
#include "storage/trust_store.hpp"
#include "support/small_tmpfs.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace quillon::engine::sftp {
namespace {

namespace fs = std::filesystem;
using net_testing::NetHarness;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using quillon::test::kTestHome;

class SftpOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_PEER(test::sshd_unavailable());
    h_.answer_prompts([](const PromptEvent& e) -> std::optional<PromptAnswer> {
      if (std::holds_alternative<HostKeyPrompt>(e.prompt)) return HostKeyAnswer{true, false};
      return std::nullopt;
    });
    h_.set(core::OptionId::Timeout, "20");
    h_.ctx.speed_limiter = std::make_shared<SpeedLimiter>(h_.options);
    // A folder of the test account's own for each test, removed afterwards.
    const auto* account = ::getpwnam(test::kSshTestUser);
    ASSERT_NE(account, nullptr);
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;
    remote_ = fs::path(kTestHome) /
              fmt::format("t-{}-{}", ::getpid(),
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(remote_);
    fs::create_directories(remote_);
    own(remote_);
  }
  void TearDown() override {
    if (!remote_.empty()) fs::remove_all(remote_);
  }

  void own(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), uid_, gid_), 0); }
  // A file in the remote folder, written as the test account's own.
  void remote_file(const std::string& name, const std::string& content) {
    test::write_file(remote_ / name, content);
    own(remote_ / name);
  }

  void connect(SftpBackend& backend, test::SshPeer& sshd) {
    core::Server server;
    server.host = "127.0.0.1";
    server.port = sshd.port();
    server.protocol = core::kProtocolSftp;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = test::kSshTestUser;
    credentials.password = test::kSshTestPassword;
    h_.new_command();
    ASSERT_EQ(h_.run(backend.connect(h_.ctx, server, credentials)), CommandResult::Ok)
        << h_.log_text() << sshd.output();
    h_.clear_events();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    h_.new_command();
    return h_.run(std::move(task), std::chrono::seconds(300));
  }

  core::ServerPath folder(const fs::path& path) const {
    return *core::server_path_parse(path.string(), core::ServerType::Unix);
  }
  TransferRequest request(const fs::path& local, const std::string& remote_name, bool upload,
                          bool resume = false) const {
    TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = folder(remote_);
    r.remote_name = remote_name;
    r.settings.transfer_type = TransferType::Binary;
    r.settings.upload = upload;
    r.settings.resume = resume;
    return r;
  }
  std::vector<std::string> logs() { return h_.log_lines(); }
  bool logged(const std::string& line) {
    const auto all = logs();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t count_logged(std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : logs()) n += line.find(part) != std::string::npos;
    return n;
  }
  const DirEntry* find(const DirListing& listing, std::string_view name) {
    for (const auto& e : listing.entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  NetHarness h_;
  fs::path remote_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  test::TempDir local_{"quillon-sftp-local"};
};

// --- listing -----------------------------------------------------------------------------

TEST_F(SftpOperations, ListingFollowsLinksOfEveryKind) {
  remote_file("file.txt", "hello");
  ASSERT_EQ(::chmod((remote_ / "file.txt").c_str(), 0640), 0);
  fs::create_directory(remote_ / "folder");
  own(remote_ / "folder");
  remote_file("folder/inner", std::string(1234, 'x'));
  fs::create_symlink("file.txt", remote_ / "to_file");
  fs::create_symlink(remote_ / "folder", remote_ / "to_folder");
  fs::create_symlink("nowhere", remote_ / "dangling");
  fs::create_symlink("loop_b", remote_ / "loop_a");
  fs::create_symlink("loop_a", remote_ / "loop_b");
  for (const char* link : {"to_file", "to_folder", "dangling", "loop_a", "loop_b"})
    own(remote_ / link);
  // Both legal on the server; a:b is an ordinary local name here, back\slash never one.
  remote_file("a:b", "");
  remote_file("back\\slash", "");

  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  // Resolved against the home folder, through "..", to the canonical folder.
  const auto text = "../quillontest/./" + remote_.filename().string();
  auto listing = run(backend.list(h_.ctx, core::ServerPath{}, text, true, false, false));
  ASSERT_TRUE(listing) << h_.log_text();
  EXPECT_EQ(core::server_path_display(listing->path), remote_.string());
  EXPECT_EQ(backend.home_path(), listing->path);
  EXPECT_TRUE(logged(fmt::format("0 Listing {}\u2026", remote_.string())));

  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("file.txt", "folder", "to_file", "to_folder",
                                                     "dangling", "loop_a", "loop_b", "a:b"));
  EXPECT_FALSE(logged("6 Skipping directory entry with invalid name \"a:b\""));
  EXPECT_TRUE(logged("6 Skipping directory entry with invalid name \"back\\\\slash\""));

  const auto* file = find(*listing, "file.txt");
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->permissions, "-rw-r----- (0640)");
  EXPECT_EQ(file->owner, "quillontest quillontest");
  EXPECT_FALSE(file->is_dir || file->is_link || file->link_target);
  ASSERT_TRUE(file->mtime);
  EXPECT_EQ(file->mtime_precision, 4);
  struct stat st {};
  ASSERT_EQ(::stat((remote_ / "file.txt").c_str(), &st), 0);
  EXPECT_EQ(file->mtime->time_since_epoch(), std::chrono::seconds(st.st_mtime));

  const auto* dir = find(*listing, "folder");
  EXPECT_TRUE(dir->is_dir);
  EXPECT_FALSE(dir->is_link);
  EXPECT_THAT(dir->permissions, StartsWith("drwx"));

  const auto* to_file = find(*listing, "to_file");
  EXPECT_TRUE(to_file->is_link);
  EXPECT_FALSE(to_file->is_dir);
  EXPECT_EQ(to_file->link_target, "file.txt");
  EXPECT_THAT(to_file->permissions, StartsWith("lrwxrwxrwx"));

  const auto* to_folder = find(*listing, "to_folder");
  EXPECT_TRUE(to_folder->is_link && to_folder->is_dir);
  EXPECT_EQ(to_folder->link_target, (remote_ / "folder").string());

  for (const char* broken : {"dangling", "loop_a", "loop_b"}) {
    const auto* e = find(*listing, broken);
    EXPECT_TRUE(e->is_link) << broken;
    EXPECT_FALSE(e->is_dir) << broken;
  }
  EXPECT_EQ(find(*listing, "dangling")->link_target, "nowhere");
  EXPECT_EQ(find(*listing, "loop_a")->link_target, "loop_b");
  EXPECT_EQ(count_logged("1 "), 0u) << h_.log_text();

  // The listing of the folder link itself lists the target folder's entries.
  auto inner = run(backend.list(h_.ctx, listing->path, "to_folder", true, false, false));
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->entries.size(), 1u);
  EXPECT_EQ(inner->entries[0].size, 1234u);
}

TEST_F(SftpOperations, ListingWithoutLinkFollowingAndFailures) {
  fs::create_directory(remote_ / "folder");
  own(remote_ / "folder");
  fs::create_symlink("folder", remote_ / "link");
  own(remote_ / "link");
  auto sshd = test::start_sshd();

  SftpBackend plain;
  core::Server server;
  server.host = "127.0.0.1";
  server.port = sshd->port();
  server.protocol = core::kProtocolSftp;
  server.extra_settings["sftp.no_readlink"] = "1";
  core::Credentials credentials;
  credentials.logon_type = core::LogonType::Password;
  credentials.user = test::kSshTestUser;
  credentials.password = test::kSshTestPassword;
  ASSERT_EQ(run(plain.connect(h_.ctx, server, credentials)), CommandResult::Ok) << h_.log_text();
  auto listing = run(plain.list(h_.ctx, folder(remote_), "", true, false, false));
  ASSERT_TRUE(listing);
  const auto* link = find(*listing, "link");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->is_link);
  EXPECT_FALSE(link->is_dir);
  EXPECT_FALSE(link->link_target);
  // The server's long names stay with the listing as it sent them.
  EXPECT_TRUE(std::any_of(
      listing->raw_lines.begin(), listing->raw_lines.end(),
      [](const std::string& line) { return line.starts_with("lrwx") && line.ends_with(" link"); }))
      << fmt::format("{}", fmt::join(listing->raw_lines, "\n"));

  // A folder that does not exist: REALPATH (OpenSSH resolves it) then OPENDIR fails.
  h_.clear_events();
  auto missing = run(plain.list(h_.ctx, folder(remote_), "nothing-here", true, false, false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CommandResult::Failed);
  EXPECT_EQ(count_logged((remote_ / "nothing-here").string() + ": No such file"), 1u)
      << h_.log_text();
  EXPECT_TRUE(plain.is_connected());
  // The current folder stays the last folder listed.
  EXPECT_EQ(plain.home_path(), listing->path);

  // Empty path without a home folder.
  SftpBackend never;
  h_.clear_events();
  auto invalid = run(never.list(h_.ctx, core::ServerPath{}, "x", true, false, false));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), CommandResult::NotConnected);
  EXPECT_EQ(logs(), std::vector<std::string>{"1 Not connected."});
}

TEST_F(SftpOperations, ListingStopsAtItsBound) {
  for (int i = 0; i < 30; ++i) remote_file(fmt::format("f{:02}", i), "");
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  backend.set_max_listing_entries(12);
  auto listing = run(backend.list(h_.ctx, folder(remote_), "", true, false, false));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 12u);
  EXPECT_TRUE(
      logged(fmt::format("1 The folder {} holds more than 12 entries; only the first 12 "
                         "are listed",
                         remote_.string())))
      << h_.log_text();
  // The folder handle was closed: the session goes on.
  backend.set_max_listing_entries(SftpBackend::kMaxListingEntries);
  auto all = run(backend.list(h_.ctx, folder(remote_), "", true, false, false));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->entries.size(), 30u);
}

// --- folders, permissions, removal, renaming -----------------------------------------------

TEST_F(SftpOperations, FileOperationsSucceed) {
  remote_file("a", "1");
  remote_file("b", "2");
  remote_file("c", "3");
  remote_file("target", "old");
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  const auto base = folder(remote_);

  // Missing parents are made top-down; an existing folder costs nothing.
  EXPECT_EQ(run(backend.mkdir(h_.ctx, folder(remote_ / "x/y/z"))), CommandResult::Ok);
  EXPECT_TRUE(fs::is_directory(remote_ / "x/y/z"));
  const auto x = (remote_ / "x").string();
  EXPECT_THAT(logs(), ElementsAre(fmt::format("0 Creating folder {}\u2026", x),
                                  fmt::format("0 Creating folder {}/y\u2026", x),
                                  fmt::format("0 Creating folder {}/y/z\u2026", x)));
  h_.clear_events();
  EXPECT_EQ(run(backend.mkdir(h_.ctx, folder(remote_ / "x/y"))), CommandResult::Ok);
  EXPECT_EQ(run(backend.mkdir(h_.ctx, folder(remote_ / "a"))), CommandResult::Ok);  // a file
  EXPECT_TRUE(logs().empty());

  for (const auto& [text, mode] : std::vector<std::pair<std::string, fs::perms>>{
           {" 0751 ", fs::perms(0751)}, {"+100600", fs::perms(0600)}}) {
    EXPECT_EQ(run(backend.chmod(h_.ctx, base, "a", text)), CommandResult::Ok);
    EXPECT_EQ(fs::status(remote_ / "a").permissions(), mode) << text;
  }
  EXPECT_EQ(run(backend.chmod(h_.ctx, folder(remote_ / "x"), "", "700")), CommandResult::Ok);
  EXPECT_EQ(fs::status(remote_ / "x").permissions(), fs::perms(0700));
  EXPECT_EQ(run(backend.chmod(h_.ctx, base, "a", "rwxr-xr-x")), CommandResult::Failed);
  EXPECT_TRUE(logged("1 Invalid permissions rwxr-xr-x"));

  // The server offers posix-rename: an existing target is replaced.
  EXPECT_EQ(run(backend.rename(h_.ctx, base, "b", folder(remote_ / "x"), "b2")), CommandResult::Ok);
  EXPECT_EQ(test::read_file(remote_ / "x/b2"), "2");
  EXPECT_EQ(run(backend.rename(h_.ctx, base, "c", base, "target")), CommandResult::Ok);
  EXPECT_EQ(test::read_file(remote_ / "target"), "3");

  EXPECT_EQ(run(backend.delete_files(h_.ctx, base, {"a", "target"})), CommandResult::Ok);
  EXPECT_FALSE(fs::exists(remote_ / "a") || fs::exists(remote_ / "target"));
  EXPECT_EQ(run(backend.delete_files(h_.ctx, base, {})), CommandResult::Ok);
  EXPECT_EQ(run(backend.rmdir(h_.ctx, folder(remote_ / "x/y"), "z")), CommandResult::Ok);
  EXPECT_FALSE(fs::exists(remote_ / "x/y/z"));

  EXPECT_EQ(run(backend.raw_command(h_.ctx, "SITE CHMOD 777 x")), CommandResult::Unsupported);
  EXPECT_EQ(logs().back(), "1 This server type can't do that");
  EXPECT_TRUE(backend.is_connected());
}

TEST_F(SftpOperations, RefusedRequestsGiveTheirTexts) {
  remote_file("one", "1");
  remote_file("two", "2");
  remote_file("three", "3");
  fs::create_directory(remote_ / "full");
  own(remote_ / "full");
  remote_file("full/inside", "");
  // A folder of root's own, where the test account may not delete.
  fs::create_directory(remote_ / "locked");
  test::write_file(remote_ / "locked/kept", "");
  auto sshd =
      test::start_sshd({.sftp_subsystem = "internal-sftp -P mkdir,setstat,rename,posix-rename"});
  SftpBackend backend;
  connect(backend, *sshd);
  const auto base = folder(remote_);
  const auto r = remote_.string();

  // The second of three names is refused; the others go.
  fs::rename(remote_ / "two", remote_ / "locked/two");
  EXPECT_EQ(run(backend.delete_files(h_.ctx, base, {"one", "locked/two", "three"})),
            CommandResult::Failed);
  EXPECT_FALSE(fs::exists(remote_ / "one") || fs::exists(remote_ / "three"));
  EXPECT_THAT(logs(), ElementsAre(StartsWith(
                          fmt::format("1 Could not delete {}/locked/two: Permission denied", r))));

  h_.clear_events();
  EXPECT_EQ(run(backend.rmdir(h_.ctx, base, "full")), CommandResult::Failed);
  EXPECT_THAT(logs(),
              ElementsAre(StartsWith(fmt::format("1 Could not remove folder {}/full: ", r))));

  h_.clear_events();
  EXPECT_EQ(run(backend.mkdir(h_.ctx, folder(remote_ / "new"))), CommandResult::Failed);
  EXPECT_THAT(logs(), ElementsAre(fmt::format("0 Creating folder {}/new\u2026", r),
                                  StartsWith(fmt::format("1 Could not create folder {}/new: "
                                                         "Permission denied",
                                                         r))));

  h_.clear_events();
  EXPECT_EQ(run(backend.chmod(h_.ctx, base, "full", "755")), CommandResult::Failed);
  EXPECT_THAT(
      logs(),
      ElementsAre(StartsWith(fmt::format("1 Could not set the permissions of {}/full: Permission "
                                         "denied",
                                         r))));

  h_.clear_events();
  EXPECT_EQ(run(backend.rename(h_.ctx, base, "full", base, "renamed")), CommandResult::Failed);
  EXPECT_THAT(logs(), ElementsAre(StartsWith(fmt::format(
                          "1 Could not rename {0}/full to {0}/renamed: Permission denied", r))));
  EXPECT_TRUE(backend.is_connected());
}

// A drop folder the account may write and pass through but not read: its listing is refused,
// and the one name is told apart by STAT, there or not, with nothing logged.
TEST_F(SftpOperations, ANameInAFolderThatCannotBeListedIsLookedAtAlone) {
  fs::create_directory(remote_ / "drop");
  own(remote_ / "drop");
  remote_file("drop/there.txt", "there");
  fs::permissions(remote_ / "drop", fs::perms::owner_write | fs::perms::owner_exec);
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  const auto drop = folder(remote_ / "drop");
  h_.new_command();
  EXPECT_FALSE(h_.run(backend.list(h_.ctx, drop, "", true, false, false))) << "it was listed";

  h_.clear_events();
  const auto there = run(backend.look_at_name(h_.ctx, drop, "there.txt"));
  ASSERT_TRUE(there);
  ASSERT_TRUE(*there);
  EXPECT_EQ((*there)->name, "there.txt");
  EXPECT_EQ((*there)->size, 5u);
  EXPECT_FALSE((*there)->is_dir);
  const auto missing = run(backend.look_at_name(h_.ctx, drop, "new.txt"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_THAT(logs(), ElementsAre());
  EXPECT_TRUE(backend.is_connected());
}

TEST_F(SftpOperations, PlainRenameRefusesAnExistingTarget) {
  remote_file("from", "new");
  remote_file("to", "old");
  // Without the extension in the server's list, the plain RENAME is sent.
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  const_cast<SftpConnection&>(*backend.connection()).posix_rename = false;
  EXPECT_EQ(run(backend.rename(h_.ctx, folder(remote_), "from", folder(remote_), "to")),
            CommandResult::Failed);
  EXPECT_THAT(logs(), ElementsAre(StartsWith(fmt::format(
                          "1 Could not rename {0}/from to {0}/to: Failure", remote_.string()))));
  EXPECT_EQ(test::read_file(remote_ / "to"), "old");
}

TEST_F(SftpOperations, LostConnectionDropsTheBackend) {
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  sshd->end_sessions();
  for (int i = 0; i < 250 && backend.connection()->ssh->is_closed() == false; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run(backend.mkdir(h_.ctx, folder(remote_ / "n"))), CommandResult::TimedOut);
  EXPECT_EQ(logs(), std::vector<std::string>{"1 The server closed the connection"});
  EXPECT_FALSE(backend.connection());
  EXPECT_FALSE(backend.home_path());
  h_.clear_events();
  EXPECT_EQ(run(backend.delete_files(h_.ctx, folder(remote_), {"x"})), CommandResult::NotConnected);
  EXPECT_EQ(logs(), std::vector<std::string>{"1 Not connected."});
}

// --- transfers ---------------------------------------------------------------------------

TEST_F(SftpOperations, BinaryFilesBothWays) {
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  const auto chunk = backend.connection()->write_chunk;
  const std::vector<std::uint64_t> sizes = {0,     1,         32767,     32768,
                                            32769, chunk - 1, chunk + 1, 100ull << 20};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    h_.clear_events();
    const auto source = local_.path() / fmt::format("source{}", i);
    test::write_random_file(source, sizes[i], static_cast<unsigned>(i));
    const auto name = fmt::format("file{}", i);
    ASSERT_EQ(run(backend.transfer(h_.ctx, request(source, name, true))), CommandResult::Ok)
        << h_.log_text();
    ASSERT_EQ(test::sha256_of_file(remote_ / name), test::sha256_of_file(source));
    EXPECT_THAT(logs().back(), StartsWith("0 Transfer complete, "));

    const auto back = local_.path() / "back" / fmt::format("copy{}", i);  // its folder is made
    ASSERT_EQ(run(backend.transfer(h_.ctx, request(back, name, false))), CommandResult::Ok)
        << h_.log_text();
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
    const auto statuses = h_.events_of<TransferStatusEvent>();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().status->transferred, sizes[i]);
    EXPECT_EQ(statuses.back().status->total_size, sizes[i]);
  }
  // Traffic went through the events, once per block.
  std::uint64_t received = 0;
  for (const auto& t : h_.events_of<Traffic>()) received += t.received;
  EXPECT_EQ(received, sizes.back());
  EXPECT_TRUE(logged("0 Downloading " + (remote_ / "file7").string()));
}

// libssh lets the server send only as far as the channel's window, which it opens no further
// than a read asks for: a download that asked for less than its READs' replies would get about
// a megabyte per round trip however many READs it keeps in flight. libssh's own log says each
// window it opens.
TEST_F(SftpOperations, ADownloadOpensTheWindowForEveryReadInFlight) {
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  const auto read_chunk = backend.connection()->read_chunk;
  ASSERT_GT(read_chunk, 32768u);  // the server's limits allow longer reads
  const auto source = local_.path() / "source";
  test::write_random_file(source, 32ull << 20, 7);
  ASSERT_EQ(run(backend.transfer(h_.ctx, request(source, "big", true))), CommandResult::Ok);

  // A logger of its own in place of the default one while the download runs (the engine's
  // threads may be logging: the default logger's sinks are not changed under them).
  std::ostringstream captured;
  const auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  capture->set_level(spdlog::level::trace);
  spdlog::set_default_logger(capture);
  const auto back = local_.path() / "back";
  const auto result = run(backend.transfer(h_.ctx, request(back, "big", false)));
  spdlog::set_default_logger(previous);
  ASSERT_EQ(result, CommandResult::Ok) << h_.log_text();
  EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));

  std::uint64_t widest = 0;
  const std::string log = captured.str();
  const std::string_view marker = "growing window (channel ";
  for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const auto to = log.find(") to ", at);
    if (to == std::string::npos) break;
    widest = std::max<std::uint64_t>(widest, std::stoull(log.substr(to + 5)));
  }
  // Each DATA reply carries 13 bytes before its data.
  EXPECT_GE(widest, kRequestsInFlight * (read_chunk + 13)) << log.substr(0, 4000);
}

// A download whose size is known from a listing sends its first reads before the server has
// said the file's size: a size that no longer holds (the file changed since it was listed)
// still gives the server's bytes, neither cut short nor padded.
TEST_F(SftpOperations, AListedSizeThatNoLongerHoldsStillGivesTheServersBytes) {
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  const std::uint64_t chunk = backend.connection()->read_chunk;
  struct Case {
    std::uint64_t size;    // on the server
    std::uint64_t listed;  // as the request knows it
  };
  const Case cases[] = {{4096, 4096},
                        {4096, 4095},
                        {4096, 4097},
                        {4096, 0},
                        {0, 4096},
                        {chunk + 1, chunk},
                        {chunk, chunk + 1},
                        {3 * chunk, chunk / 2},
                        {chunk / 2, 3 * chunk}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("{} listed as {}", c.size, c.listed));
    const auto name = fmt::format("listed{}", i);
    test::write_random_file(remote_ / name, c.size, static_cast<unsigned>(i + 100));
    own(remote_ / name);
    const auto back = local_.path() / name;
    auto down = request(back, name, false);
    down.size = c.listed;
    ASSERT_EQ(run(backend.transfer(h_.ctx, down)), CommandResult::Ok) << h_.log_text();
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(remote_ / name));
  }
  EXPECT_TRUE(backend.is_connected());
}

TEST_F(SftpOperations, TransferDetailsAndFailures) {
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  const auto r = remote_.string();

  // ASCII both ways, with times carried over: nothing is converted, as both ends use LF.
  const auto text = local_.path() / "text.txt";
  test::write_file(text, "a\r\nb\rc\r");
  fs::last_write_time(text, fs::file_time_type::clock::now() - std::chrono::hours(48));
  auto up = request(text, "text.txt", true);
  up.settings.transfer_type = TransferType::Ascii;
  up.settings.preserve_times = true;
  up.settings.make_remote_dir = true;
  up.remote_dir = folder(remote_ / "made");
  ASSERT_EQ(run(backend.transfer(h_.ctx, up)), CommandResult::Ok) << h_.log_text();
  EXPECT_EQ(test::read_file(remote_ / "made/text.txt"), "a\r\nb\rc\r");
  EXPECT_EQ(
      std::chrono::floor<std::chrono::seconds>(fs::last_write_time(remote_ / "made/text.txt")),
      std::chrono::floor<std::chrono::seconds>(fs::last_write_time(text)));
  remote_file("made/unix.txt", "x\ny\r\n");
  fs::last_write_time(remote_ / "made/unix.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  auto down = request(local_.path() / "unix.txt", "unix.txt", false);
  down.remote_dir = folder(remote_ / "made");
  down.settings.transfer_type = TransferType::Ascii;
  down.settings.preserve_times = true;
  ASSERT_EQ(run(backend.transfer(h_.ctx, down)), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_.path() / "unix.txt"), "x\ny\r\n");
  EXPECT_EQ(
      std::chrono::floor<std::chrono::seconds>(fs::last_write_time(local_.path() / "unix.txt")),
      std::chrono::floor<std::chrono::seconds>(fs::last_write_time(remote_ / "made/unix.txt")));

  // A remote file that is missing, and a resumed upload of one that does not exist.
  h_.clear_events();
  EXPECT_EQ(run(backend.transfer(h_.ctx, request(local_.path() / "x", "missing", false))),
            CommandResult::Failed);
  EXPECT_THAT(logs(), ElementsAre("0 Downloading " + r + "/missing",
                                  StartsWith("1 Could not open the remote file " + r +
                                             "/missing: No such file"),
                                  "1 Transfer failed after 0 in 0 seconds"));
  h_.clear_events();
  EXPECT_EQ(run(backend.transfer(h_.ctx, request(text, "missing", true, true))),
            CommandResult::Failed);
  EXPECT_THAT(logs()[1], StartsWith("1 Could not open the remote file " + r + "/missing: "));

  // Local failures give FailedFinal with the local path.
  h_.clear_events();
  EXPECT_EQ(run(backend.transfer(h_.ctx, request(local_.path() / "none", "x", true))),
            CommandResult::FailedFinal);
  EXPECT_EQ(logs()[1], "1 Could not open the local file " + (local_.path() / "none").string() +
                           ": No such file or directory");
  test::write_file(local_.path() / "plain", "");
  h_.clear_events();
  EXPECT_EQ(run(backend.transfer(
                h_.ctx, request(local_.path() / "plain" / "sub" / "f", "made/unix.txt", false))),
            CommandResult::FailedFinal);
  EXPECT_THAT(logs()[1], StartsWith("1 Could not create the local folder for " +
                                    (local_.path() / "plain/sub/f").string() + ": "));
  EXPECT_TRUE(backend.is_connected());
}

TEST_F(SftpOperations, RefusedWritesLeaveNoHole) {
  const auto source = local_.path() / "source";
  test::write_random_file(source, 3 << 20, 7);
  // The start of the source, which the resumed upload continues.
  remote_file("partial", test::read_file(source).substr(0, 40000));
  auto sshd = test::start_sshd({.sftp_subsystem = "internal-sftp -P write"});
  SftpBackend backend;
  connect(backend, *sshd);
  EXPECT_EQ(run(backend.transfer(h_.ctx, request(source, "partial", true, true))),
            CommandResult::Failed);
  EXPECT_EQ(count_logged("1 Could not write the remote file " + (remote_ / "partial").string() +
                         ": Permission denied"),
            1u)
      << h_.log_text();
  EXPECT_THAT(logs().back(), StartsWith("1 Transfer failed after "));
  // Nothing was acknowledged past the resume point, so nothing is kept past it.
  EXPECT_EQ(fs::file_size(remote_ / "partial"), 40000u);
  EXPECT_TRUE(backend.is_connected());
}

// A file of a few WRITEs sends them all before the first reply, with the CLOSE behind them.
// The remote folder is a file system of 300 KiB (mounting it needs root) and the file is twice
// that: the first WRITE lands, the next lands in part and is refused, the one behind it fails.
// What landed past the last WRITE acknowledged in order is cut off, though the handle was
// closed by then; what was acknowledged stays.
TEST_F(SftpOperations, AWriteRefusedBehindTheCloseLeavesNoHole) {
  const fs::path small = remote_ / "small";
  fs::create_directory(small);
  const test::SmallTmpfs disk(small, fmt::format("size=300k,uid={},gid={},mode=0755", uid_, gid_));
  ASSERT_TRUE(disk.mounted()) << "mounting a small tmpfs needs root";
  auto sshd = test::start_sshd();
  SftpBackend backend;
  connect(backend, *sshd);
  const auto source = local_.path() / "source";
  test::write_random_file(source, 600 << 10, 11);
  TransferRequest r = request(source, "f", true);
  r.remote_dir = folder(small);
  EXPECT_EQ(run(backend.transfer(h_.ctx, r)), CommandResult::Failed);
  // The bare "Failure" a full disk gives says what it likely means, once.
  EXPECT_EQ(count_logged("1 Could not write the remote file " + (small / "f").string() +
                         ": Failure: the server could not store the data; its disk may be full "
                         "or a quota reached"),
            1u)
      << h_.log_text();
  const auto kept = fs::file_size(small / "f");
  // What the end counts is what the server kept, not what was sent ahead of its refusal.
  EXPECT_THAT(logs().back(),
              StartsWith(fmt::format("1 Transfer failed after {} in ",
                                     core::format_size_with_options(*h_.options, kept))));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 300u << 10);
  EXPECT_EQ(test::read_file(small / "f"), test::read_file(source).substr(0, kept));
  EXPECT_TRUE(backend.is_connected());
  // The connection goes on: the next file's upload is whole.
  const auto next = local_.path() / "next";
  test::write_random_file(next, 4096, 12);
  h_.clear_events();
  ASSERT_EQ(run(backend.transfer(h_.ctx, request(next, "next", true))), CommandResult::Ok)
      << h_.log_text();
  EXPECT_EQ(test::sha256_of_file(remote_ / "next"), test::sha256_of_file(next));
}

// Cuts the connection once a transfer has moved `after` bytes.
void cut_after(NetHarness& h, test::SshPeer& sshd, std::uint64_t after) {
  for (int i = 0; i < 3000; ++i) {
    for (const auto& e : h.events_of<TransferStatusEvent>()) {
      if (e.status && e.status->transferred - e.status->start_offset >= after) {
        sshd.end_sessions();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the transfer did not get going:\n" << h.log_text();
}

// An upload under a speed limit keeps to it: the local end paces what it reads.
TEST_F(SftpOperations, AnUploadKeepsTheSpeedLimit) {
  auto sshd = test::start_sshd();
  h_.ctx.speed_limiter = std::make_shared<SpeedLimiter>(h_.options);
  SftpBackend backend;
  connect(backend, *sshd);
  const auto source = local_.path() / "limited";
  test::write_random_file(source, std::uint64_t{3} << 20, 3);
  h_.set(core::OptionId::EnableSpeedLimits, "1");
  h_.set(core::OptionId::SpeedlimitOutbound, "2048");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run(backend.transfer(h_.ctx, request(source, "limited", true))), CommandResult::Ok)
      << h_.log_text();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(3.0 * 1024 / seconds, 2048 * 1.05) << seconds << " s";
  EXPECT_GE(3.0 * 1024 / seconds, 2048 * 0.6) << seconds << " s";
  EXPECT_EQ(test::sha256_of_file(remote_ / "limited"), test::sha256_of_file(source));
}

TEST_F(SftpOperations, ResumeAfterACutConnection) {
  auto sshd = test::start_sshd();
  h_.set(core::OptionId::EnableSpeedLimits, "1");
  h_.set(core::OptionId::SpeedlimitInbound, "4096");  // KiB/s
  h_.set(core::OptionId::SpeedlimitOutbound, "4096");
  const auto source = local_.path() / "source";
  test::write_random_file(source, 12 << 20, 11);
  const auto hash = test::sha256_of_file(source);

  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    SftpBackend backend;
    connect(backend, *sshd);
    const auto local = upload ? source : local_.path() / "copy";
    if (!upload) fs::copy_file(source, remote_ / "download", fs::copy_options::overwrite_existing);
    const auto name = upload ? "upload" : "download";
    auto cut_request = request(local, name, upload);  // lives while the transfer runs
    // The download's partial file carries this mark, so its resume continues it at once.
    cut_request.partial_mark = "download of this test";
    h_.new_command();
    auto first = h_.start(backend.transfer(h_.ctx, cut_request));
    cut_after(h_, *sshd, 3 << 20);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first.get(), CommandResult::TimedOut) << h_.log_text();
    EXPECT_FALSE(backend.is_connected());
    EXPECT_FALSE(backend.connection());
    EXPECT_THAT(logs().back(), StartsWith("1 Transfer failed after "));
    const auto partial = fs::file_size(upload ? remote_ / name : local);
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, 12u << 20);

    connect(backend, *sshd);
    auto resumed = request(local, name, upload, true);
    resumed.partial_mark = cut_request.partial_mark;
    ASSERT_EQ(run(backend.transfer(h_.ctx, resumed)), CommandResult::Ok) << h_.log_text();
    EXPECT_EQ(test::sha256_of_file(upload ? remote_ / name : local), hash);
    const auto statuses = h_.events_of<TransferStatusEvent>();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().status->start_offset, partial);
  }
}

// A resume onto a local file that is not this download's own partial file: continued only once
// the bytes the server has at its start and before its end match it, fetched again from byte 0
// otherwise, the log saying why; each ends with the server's file byte for byte.
TEST_F(SftpOperations, AResumeContinuesOnlyAPartialCopyOfTheFile) {
  auto sshd = test::start_sshd();
  test::write_random_file(remote_ / "r.bin", 200'000, 17);
  own(remote_ / "r.bin");
  const std::string remote = test::read_file(remote_ / "r.bin");
  const fs::path local = local_.path() / "r.bin";
  const struct Case {
    const char* what;
    std::string first;
    std::uint64_t start;  // where the download began
    std::string line;
  } cases[] = {
      {"a partial copy", remote.substr(0, 50'000), 0,
       "The start and the end of " + local.string() +
           " match the file on the server, so the download continues from byte 50000"},
      {"an unrelated file", remote.substr(100'000, 50'000), 0,
       local.string() +
           " doesn't start with the bytes the server has: it is not a partial copy of this "
           "file, so the whole file is downloaded again beside it"},
      {"a file that starts as the server's and ends otherwise",
       remote.substr(0, kResumeCheckBytes) + remote.substr(100'000, 50'000 - kResumeCheckBytes), 0,
       local.string() +
           " doesn't end with the bytes the server has before byte 50000: it is not a partial "
           "copy of this file, so the whole file is downloaded again beside it"},
  };
  SftpBackend backend;
  connect(backend, *sshd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(local, c.first);
    auto r = request(local, "r.bin", false, true);
    r.partial_mark = "r.bin of this test";
    h_.clear_events();
    ASSERT_EQ(run(backend.transfer(h_.ctx, r)), CommandResult::Ok) << h_.log_text();
    EXPECT_TRUE(test::read_file(local) == remote);
    EXPECT_EQ(count_logged(c.line), 1u) << h_.log_text();
    const auto statuses = h_.events_of<TransferStatusEvent>();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().status->start_offset, c.start);
  }
}

// A cancelled download into a new file keeps exactly what came, for a later resume; one over
// an existing file leaves that file as it was.
TEST_F(SftpOperations, CancelKeepsThePartialFileExactOrTheOldFile) {
  auto sshd = test::start_sshd();
  h_.set(core::OptionId::EnableSpeedLimits, "1");
  h_.set(core::OptionId::SpeedlimitInbound, "2048");
  h_.set(core::OptionId::PreallocateSpace, "1");
  const auto source = remote_ / "big";
  test::write_random_file(source, 8 << 20, 3);
  own(source);
  SftpBackend backend;
  connect(backend, *sshd);
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "over an old file" : "new file");
    const auto copy = local_.path() / (overwrite ? "old" : "copy");
    if (overwrite) test::write_file(copy, "the old copy");
    const auto download = request(copy, "big", false);  // lives while the transfer runs
    h_.clear_events();
    h_.new_command();
    auto transfer = h_.start(backend.transfer(h_.ctx, download));
    for (int i = 0; i < 2000 && h_.events_of<Traffic>().size() < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    h_.cancel();
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(transfer.get(), CommandResult::Cancelled);
    EXPECT_THAT(logs().back(), StartsWith("1 Transfer cancelled after "));
    EXPECT_TRUE(backend.is_connected());
    if (overwrite) {
      EXPECT_EQ(test::read_file(copy), "the old copy");
      continue;
    }
    // Never longer than the bytes written, all of them right.
    const auto kept = fs::file_size(copy);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 8u << 20);
    const auto local = test::read_file(copy);
    const auto remote = test::read_file(source);
    EXPECT_TRUE(local == remote.substr(0, kept));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(local_.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"copy", "old"}));
}

}  // namespace
}  // namespace quillon::engine::sftp
