// Listings that do not show everything a folder holds, on real FTP servers through an engine
// session: pure-ftpd's listing cap ("226 Output truncated to 100 matches"), folders a server
// leaves out of its listings while it serves them (vsftpd's hide_file, ProFTPD's HideFiles),
// times named only to the minute (vsftpd's LIST, and pyftpdlib's without MDTM), and a folder the
// server will not list at all (vsftpd's dirlist_enable=NO). What such a listing leaves out
// decides no name clash: a cut listing fails the transfer with the server's words, a folder
// handed over as absent that the session can enter is listed before its files' clashes are
// decided, where the minute cannot tell which file is the newer the server's MDTM decides, or,
// where there is none, neither file counts as the newer, and in a folder that cannot be listed
// the server is asked about the one name.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "engine/session.hpp"
#include "engine_fixture.hpp"
#include "ftp_test_harness.hpp"
#include "support/ftp_peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace quillon::engine::testing {
namespace {

namespace fs = std::filesystem;
using test::FtpServer;
using ::testing::HasSubstr;

struct FtpListingPeer : EngineTest {
  test::FtpPeer peer;
  test::TempDir local{"quillon-partial-listing"};
  EngineHandle handle;

  void start(FtpServer server, const test::FtpPeerOptions& options) {
    QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(server, options));
    peer = test::start_ftp_server(server, options);
    handle = spawn();
    ASSERT_TRUE(handle.send(
        ConnectCommand{ftp::testing::loopback_site(peer.port(), core::kProtocolInsecureFtp),
                       ftp::testing::password_credentials(peer.user, peer.password), false}));
    const auto events = wait_finished(1, 30s);
    ASSERT_THAT(kinds(events), ::testing::Contains("Finished connect Ok"))
        << fmt::format("{}", fmt::join(log_texts(events), "\n"));
  }

  // A folder below the writable one, as the server names it.
  core::ServerPath remote(std::string_view below) const {
    const std::string base = peer.writable_remote == "/" ? "" : peer.writable_remote;
    return path(fmt::format("{}/{}", base, below));
  }

  // Hands what the test wrote below the writable folder to the account the server writes as.
  void own_written() {
    struct stat owner {};
    ASSERT_EQ(::stat(peer.writable.c_str(), &owner), 0);
    for (const auto& entry : fs::recursive_directory_iterator(peer.writable)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), owner.st_uid, owner.st_gid), 0);
    }
  }

  // Uploads `local_file` as `name` into `folder` with the rule `action`; "Ask me" is answered
  // "Skip". The finished command's result, the log, and whether the question was asked.
  struct Upload {
    CommandResult result = CommandResult::Ok;
    std::string log;
    bool asked = false;
  };
  Upload upload(const fs::path& local_file, const core::ServerPath& folder, std::string name,
                FileExistsAction action) {
    TransferRequest request;
    request.local_path = local_file.string();
    request.remote_dir = folder;
    request.remote_name = std::move(name);
    request.settings.upload = true;
    request.settings.make_remote_dir = true;
    request.settings.exists_action = action;
    Upload out;
    EXPECT_TRUE(handle.send(TransferCommand{request}));
    std::vector<EngineEvent> events;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto pair = events_rx_.try_receive();
      if (!pair) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const EngineEvent& e = events.emplace_back(std::move(pair->second));
      if (const auto* prompt = std::get_if<PromptEvent>(&e)) {
        out.asked = std::holds_alternative<FileExistsPrompt>(prompt->prompt);
        EXPECT_TRUE(handle.send(ReplyCommand{FileExistsAnswer{std::nullopt, FileExistsAction::Skip},
                                             prompt->request_id}));
      }
      if (const auto* finished = std::get_if<CommandFinished>(&e)) {
        out.result = finished->result;
        break;
      }
    }
    out.log = fmt::format("{}", fmt::join(log_texts(events), "\n"));
    return out;
  }
};

// 150 files behind a cap of 100: the listing says it was cut, with the server's words; an
// upload onto a name the cut left out fails with them under every rule that weighs the
// server's file, and the file stays; one onto a name the listing shows is decided on it.
TEST_F(FtpListingPeer, ACutListingSaysSoAndDecidesNoClashInWhatItLeftOut) {
  start(FtpServer::PureFtpd, {.listing_cap = 100});
  if (HasFatalFailure() || IsSkipped()) return;
  for (int i = 0; i < 150; ++i) {
    test::write_file(peer.writable / "many" / fmt::format("f{:03}", i), "server\n");
  }
  own_written();
  const fs::path mine = local.path() / "mine";
  test::write_file(mine, "local, and longer\n");
  fs::last_write_time(mine, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

  ASSERT_TRUE(handle.send(ListCommand{remote("many"), "", true, false, true}));
  const auto listed = events_of<Listing>(wait_finished(1, 30s));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].listing.cut_short, "Output truncated to 100 matches");
  EXPECT_LT(listed[0].listing.entries.size(), 150u);

  // The server lists in the order it reads the folder: one name it showed, one it left out.
  std::set<std::string> shown_names;
  for (const auto& entry : listed[0].listing.entries) shown_names.insert(entry.name);
  std::string left_out;
  for (int i = 0; i < 150 && left_out.empty(); ++i) {
    if (!shown_names.contains(fmt::format("f{:03}", i))) left_out = fmt::format("f{:03}", i);
  }
  ASSERT_FALSE(left_out.empty());
  for (const FileExistsAction action :
       {FileExistsAction::Ask, FileExistsAction::Skip, FileExistsAction::OverwriteIfNewer,
        FileExistsAction::OverwriteIfSizeDiffers}) {
    SCOPED_TRACE(static_cast<int>(action));
    const Upload beyond = upload(mine, remote("many"), left_out, action);
    EXPECT_EQ(beyond.result, CommandResult::FailedFinal) << beyond.log;
    EXPECT_THAT(beyond.log,
                HasSubstr(fmt::format("Could not compare with {}/{}: the server listed {} only "
                                      "in part (\"Output truncated to 100 matches\").",
                                      core::server_path_display(remote("many")), left_out,
                                      core::server_path_display(remote("many")))));
    EXPECT_FALSE(beyond.asked);
    EXPECT_EQ(test::read_file(peer.writable / "many" / left_out), "server\n");
  }
  const std::string shown = *shown_names.begin();
  const Upload decided = upload(mine, remote("many"), shown, FileExistsAction::Skip);
  EXPECT_EQ(decided.result, CommandResult::Skipped) << decided.log;
  EXPECT_EQ(test::read_file(peer.writable / "many" / shown), "server\n");
}

// A drop folder, which the server lets the account write and never list: "Ask me" still asks
// about a name the server says it holds (its SIZE), and a name it cannot tell of goes ahead,
// said in one line.
TEST_F(FtpListingPeer, AFolderTheServerWillNotListIsAskedAboutTheOneName) {
  start(FtpServer::Vsftpd, {.listings_refused = true});
  if (HasFatalFailure() || IsSkipped()) return;
  test::write_file(peer.writable / "drop" / "there.txt", "server\n");
  own_written();
  const fs::path mine = local.path() / "mine";
  test::write_file(mine, "local, and longer\n");

  const Upload onto = upload(mine, remote("drop"), "there.txt", FileExistsAction::Ask);
  EXPECT_TRUE(onto.asked) << onto.log;
  EXPECT_EQ(onto.result, CommandResult::Skipped) << onto.log;
  EXPECT_EQ(test::read_file(peer.writable / "drop" / "there.txt"), "server\n");

  const Upload fresh = upload(mine, remote("drop"), "new.txt", FileExistsAction::Ask);
  EXPECT_FALSE(fresh.asked) << fresh.log;
  EXPECT_EQ(fresh.result, CommandResult::Ok) << fresh.log;
  EXPECT_EQ(test::read_file(peer.writable / "drop" / "new.txt"), "local, and longer\n");
  const std::string unchecked = fmt::format(
      "Could not check {} for a file named new.txt: the server does not list the "
      "folder.",
      core::server_path_display(remote("drop")));
  EXPECT_THAT(fresh.log, HasSubstr(unchecked));
  EXPECT_EQ(fresh.log.find(unchecked), fresh.log.rfind(unchecked)) << "said more than once";
}

struct HiddenFolder {
  FtpServer server;
  test::FtpPeerOptions options;
};

struct FtpHiddenFolderPeer : FtpListingPeer, ::testing::WithParamInterface<HiddenFolder> {};

// A folder "up" on the server that its parent's listing leaves out (hidden by name), handed to the
// session as absent with an empty listing, as a folder upload does: the session enters it, lists
// it, and "Ask me", "Skip" and "Overwrite if newer" keep the server's newer file. A folder that is
// not there is made for its upload as before.
TEST_P(FtpHiddenFolderPeer, AFolderHandedOverAsAbsentThatTheServerEntersIsListedFirst) {
  const HiddenFolder& c = GetParam();
  start(c.server, c.options);
  if (HasFatalFailure() || IsSkipped()) return;
  test::write_file(peer.writable / "up" / "f", "server\n");
  own_written();
  const fs::path mine = local.path() / "f";
  test::write_file(mine, "local, and longer\n");
  fs::last_write_time(mine, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

  // The parent's listing shows no "up": what the window goes by when it hands it over.
  ASSERT_TRUE(handle.send(ListCommand{path(peer.writable_remote), "", true, false, true}));
  const auto listed = events_of<Listing>(wait_finished(1, 30s));
  ASSERT_EQ(listed.size(), 1u);
  for (const auto& entry : listed[0].listing.entries) EXPECT_NE(entry.name, "up");

  for (const FileExistsAction action :
       {FileExistsAction::Ask, FileExistsAction::Skip, FileExistsAction::OverwriteIfNewer}) {
    SCOPED_TRACE(static_cast<int>(action));
    ASSERT_TRUE(
        handle.send(CacheCommand{dir_listing_new(remote("up")), std::nullopt, remote("up")}));
    const Upload done = upload(mine, remote("up"), "f", action);
    EXPECT_EQ(done.result, CommandResult::Skipped) << done.log;
    EXPECT_EQ(done.asked, action == FileExistsAction::Ask) << done.log;
    EXPECT_EQ(test::read_file(peer.writable / "up" / "f"), "server\n") << done.log;
  }
  ASSERT_TRUE(handle.send(
      CacheCommand{dir_listing_new(remote("new/deeper")), std::nullopt, remote("new")}));
  const Upload made = upload(mine, remote("new/deeper"), "f", FileExistsAction::Skip);
  EXPECT_EQ(made.result, CommandResult::Ok) << made.log;
  EXPECT_EQ(test::read_file(peer.writable / "new" / "deeper" / "f"), "local, and longer\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpHiddenFolderPeer,
                         ::testing::Values(HiddenFolder{FtpServer::Vsftpd, {.hidden_name = "up"}},
                                           HiddenFolder{FtpServer::Proftpd, {.hidden_name = "up"}}),
                         [](const ::testing::TestParamInfo<HiddenFolder>& info) {
                           return test::ftp_server_name(info.param.server);
                         });

struct TimedPeer {
  const char* name;
  FtpServer server;
  test::FtpPeerOptions options;
  bool exact;  // the server tells a file's time to the second (MDTM)
};

struct FtpCoarseTimePeer : FtpListingPeer, ::testing::WithParamInterface<TimedPeer> {
  CommandResult transfer(TransferRequest request, std::string& log) {
    EXPECT_TRUE(handle.send(TransferCommand{std::move(request)}));
    const auto events = wait_finished(1, 30s);
    log = fmt::format("{}", fmt::join(log_texts(events), "\n"));
    for (const auto& finished : events_of<CommandFinished>(events)) return finished.result;
    ADD_FAILURE() << "the transfer did not finish\n" << log;
    return CommandResult::Failed;
  }
};

// Each file's server copy and local copy hold as many bytes and were written within one minute
// (at the seconds given), or the server's in the minute after; the rule replaces the target only
// where the source is surely the newer.
TEST_P(FtpCoarseTimePeer, ReplaceIfNewerTakesTheNewerFileWithinTheMinute) {
  start(GetParam().server, GetParam().options);
  if (HasFatalFailure() || IsSkipped()) return;
  const bool exact = GetParam().exact;
  using A = FileExistsAction;
  const struct Case {
    const char* name;
    bool upload;
    A action;
    int server_second;  // after the start of the minute
    int local_second;
    bool replaced;  // where the server tells the second; where it cannot, only when the
                    // listing's minute decides
  } cases[] = {
      {"up-server-newer", true, A::OverwriteIfNewer, 40, 20, false},
      {"up-local-newer", true, A::OverwriteIfNewer, 20, 40, exact},
      {"up-same-size-server-newer", true, A::OverwriteIfSizeDiffersOrNewer, 40, 20, false},
      {"up-server-a-minute-older", true, A::OverwriteIfNewer, -30, 20, true},
      {"down-server-newer", false, A::OverwriteIfNewer, 40, 20, exact},
      {"down-local-newer", false, A::OverwriteIfNewer, 20, 40, false},
      {"down-same-size-server-newer", false, A::OverwriteIfSizeDiffersOrNewer, 40, 20, exact},
      {"down-server-a-minute-newer", false, A::OverwriteIfNewer, 70, 20, true},
  };
  // A whole minute some hours ago: the listing names its hour and minute.
  const auto minute = std::chrono::floor<std::chrono::minutes>(fs::file_time_type::clock::now()) -
                      std::chrono::hours(3);
  struct stat owner {};
  ASSERT_EQ(::stat(peer.writable.c_str(), &owner), 0);
  for (const Case& c : cases) {
    const fs::path on_server = peer.writable / c.name;
    test::write_file(on_server, "server\n");
    ASSERT_EQ(::chown(on_server.c_str(), owner.st_uid, owner.st_gid), 0);
    fs::last_write_time(on_server, minute + std::chrono::seconds(c.server_second));
    test::write_file(local.path() / c.name, "local!\n");
    fs::last_write_time(local.path() / c.name, minute + std::chrono::seconds(c.local_second));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRequest request;
    request.local_path = (local.path() / c.name).string();
    request.remote_dir = path(peer.writable_remote);
    request.remote_name = c.name;
    request.settings.upload = c.upload;
    request.settings.transfer_type = TransferType::Binary;
    request.settings.exists_action = c.action;
    request.listed_since = std::chrono::steady_clock::now();
    std::string log;
    const CommandResult result = transfer(request, log);
    EXPECT_EQ(result, c.replaced ? CommandResult::Ok : CommandResult::Skipped) << log;
    const std::string target =
        test::read_file(c.upload ? peer.writable / c.name : local.path() / c.name);
    EXPECT_EQ(target, c.replaced == c.upload ? "local!\n" : "server\n") << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpCoarseTimePeer,
                         ::testing::Values(TimedPeer{"Vsftpd", FtpServer::Vsftpd, {}, true},
                                           TimedPeer{"PyftpdlibWithoutMdtm",
                                                     FtpServer::Pyftpdlib,
                                                     {.machine_listings = false, .mdtm = false},
                                                     false}),
                         [](const ::testing::TestParamInfo<TimedPeer>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quillon::engine::testing
