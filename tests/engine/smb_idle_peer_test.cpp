// An SMB connection that sits idle, against Samba's smbd on loopback: the keep-alive asks the
// server with ECHO whether it still stands, and where the server has closed it meanwhile (its
// idle time-out, a restart) the next command connects again quietly and does its work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/server.hpp"
#include "engine/smb/backend.hpp"
#include "net_test_harness.hpp"
#include "support/smb_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::smb::idle_testing {
namespace {

namespace fs = std::filesystem;
using net_testing::NetHarness;
using ::testing::Contains;

// Dereferences the parse result unchecked, so the text must be a valid absolute Unix path, as the
// literals here are.
core::ServerPath path_of(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

class SmbIdlePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable smbd the test fails instead of being skipped. A fatal failure in SetUp
    // keeps the test body from running, so peer_ isn't used while it is null.
    if (auto why = test::smbd_unavailable()) FAIL() << *why;
    peer_ = std::make_unique<test::SmbPeer>(test::SmbdOptions{});
    fs::create_directories(share() / "sub");
    // Opened to everyone so that the account smbd works under can create, rename and delete in it.
    fs::permissions(share() / "sub", fs::perms::all);
    test::write_file(share() / "sub" / "there.txt", "already there");
    test::write_file(local_.path() / "up.txt", "going up");
  }
  void connect() {
    h_.new_command();
    ASSERT_EQ(h_.run(backend_.connect(h_.ctx, peer_->site(), test::SmbPeer::test_login())),
              CommandResult::Ok)
        << h_.log_text() << peer_->output();
  }
  // What the session shows, read on the strand its keep-alive runs on.
  template <class T>
  T on_strand(std::function<T(SmbSession&)> look) {
    // Needs a connected backend, since the session is dereferenced. The coroutine refers to its
    // closure and to look; both last until run() has returned the result.
    return h_.run([&]() -> Task<T> { co_return look(*backend_.session()); }());
  }
  // The client notices a closed connection some time after the server closed it, so this polls up
  // to 500 times, 20 ms apart, about 10 seconds. The sleep is on the test's thread, which leaves
  // the strand free to see the close.
  bool wait_until_closed() {
    for (int i = 0; i < 500; ++i) {
      if (on_strand<bool>([](SmbSession& s) { return smb_connection_closed(s); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The local path is the source of an upload and the target of a download; the remote folder is
  // /share/sub in either case.
  TransferRequest request(const fs::path& local, std::string_view remote, bool upload) {
    TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = path_of("/share/sub");
    r.remote_name = std::string(remote);
    r.settings.upload = upload;
    return r;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& line : h_.log_lines()) {
      if (line.starts_with("1 ")) out.push_back(line);
    }
    return out;
  }
  fs::path share() const { return peer_->share_dir(); }

  NetHarness h_;
  SmbBackend backend_;
  // Held by pointer because the server is started in SetUp, after the check that smbd is
  // available.
  std::unique_ptr<test::SmbPeer> peer_;
  test::TempDir local_{"quillon-smb-idle"};
};

TEST_F(SmbIdlePeer, AnIdleConnectionIsAskedWhetherItStillStands) {
  // Set before connecting, so that the session is under these short times from its start.
  backend_.set_keep_alive_timing(std::chrono::milliseconds(50), std::chrono::milliseconds(100));
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto replies = [](SmbSession& s) { return s.replies; };
  const std::uint64_t before = on_strand<std::uint64_t>(replies);
  // Nothing asked meanwhile: every reply that came is an ECHO's.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // A second leaves room for well over three ECHOs at these times; asking for three leaves a
  // margin for a slow machine.
  EXPECT_GE(on_strand<std::uint64_t>(replies), before + 3);
  h_.new_command();
  EXPECT_TRUE(h_.run(backend_.list(h_.ctx, path_of("/share/sub"), "", false, false, false)));
  EXPECT_THAT(errors(), ::testing::IsEmpty()) << h_.log_text();
}

// Each command, on a connection the server closed while it was idle: it connects again, says so
// in one status line, and does its work without an error line.
TEST_F(SmbIdlePeer, EveryCommandConnectsAgainQuietlyAfterTheServerClosedAnIdleConnection) {
  // The order matters, as later cases use what earlier ones left: rename needs the uploaded file,
  // delete the renamed one, and rmdir the folder from mkdir. Each done() looks at the share or the
  // local folder directly, not through the client.
  const struct Case {
    const char* what;
    std::function<Task<CommandResult>(SmbBackend&, const CommandContext&)> run;
    std::function<bool()> done;
  } cases[] = {
      {"list",
       [](SmbBackend& b, const CommandContext& ctx) -> Task<CommandResult> {
         auto listed = co_await b.list(ctx, path_of("/share/sub"), "", false, false, false);
         co_return listed ? CommandResult::Ok : listed.error();
       },
       [] { return true; }},
      {"mkdir",
       [](SmbBackend& b, const CommandContext& ctx) -> Task<CommandResult> {
         co_return co_await b.mkdir(ctx, path_of("/share/sub/made"));
       },
       [this] { return fs::is_directory(share() / "sub" / "made"); }},
      {"upload",
       [this](SmbBackend& b, const CommandContext& ctx) -> Task<CommandResult> {
         co_return co_await b.transfer(ctx, request(local_.path() / "up.txt", "up.txt", true));
       },
       [this] { return test::read_file(share() / "sub" / "up.txt") == "going up"; }},
      {"download",
       [this](SmbBackend& b, const CommandContext& ctx) -> Task<CommandResult> {
         co_return co_await b.transfer(ctx,
                                       request(local_.path() / "down.txt", "there.txt", false));
       },
       [this] { return test::read_file(local_.path() / "down.txt") == "already there"; }},
      {"rename",
       [](SmbBackend& b, const CommandContext& ctx) -> Task<CommandResult> {
         co_return co_await b.rename(ctx, path_of("/share/sub"), "up.txt", path_of("/share/sub"),
                                     "moved.txt");
       },
       [this] { return fs::exists(share() / "sub" / "moved.txt"); }},
      {"delete",
       [](SmbBackend& b, const CommandContext& ctx) -> Task<CommandResult> {
         // A local variable lives in the coroutine's frame, so the names last until the deletion
         // has finished.
         const std::vector<std::string> names{"moved.txt"};
         co_return co_await b.delete_files(ctx, path_of("/share/sub"), names);
       },
       [this] { return !fs::exists(share() / "sub" / "moved.txt"); }},
      {"rmdir",
       [](SmbBackend& b, const CommandContext& ctx) -> Task<CommandResult> {
         co_return co_await b.rmdir(ctx, path_of("/share/sub"), "made");
       },
       [this] { return !fs::exists(share() / "sub" / "made"); }},
  };
  ASSERT_NO_FATAL_FAILURE(connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The command of the round before has connected again, so there is a new connection to close
    // each time.
    peer_->close_client_connections();
    // Without this wait the command could start before the client has seen the close, and would
    // then test a connection lost in the middle of a command.
    ASSERT_TRUE(wait_until_closed()) << peer_->output();
    h_.clear_events();
    h_.new_command();
    // The coroutines use the closures stored in cases, which outlive each run.
    EXPECT_EQ(h_.run(c.run(backend_, h_.ctx)), CommandResult::Ok) << h_.log_text();
    EXPECT_TRUE(c.done()) << h_.log_text();
    // The prefix 0 marks a status line: the new connection is mentioned, but not as an error, as
    // the next check confirms.
    EXPECT_THAT(h_.log_lines(), Contains("0 " + std::string(kClosedWhileIdleLine)));
    EXPECT_THAT(errors(), ::testing::IsEmpty()) << h_.log_text();
    EXPECT_TRUE(backend_.is_connected());
  }
  // A disconnect from a closed connection sends nothing and ends at once.
  peer_->close_client_connections();
  ASSERT_TRUE(wait_until_closed());
  // The limit of 5 seconds is there for a disconnect that would wait for an answer on the closed
  // connection.
  h_.run(backend_.disconnect(h_.ctx), std::chrono::seconds(5));
  EXPECT_FALSE(backend_.is_connected());
}

}  // namespace
}  // namespace quillon::engine::smb::idle_testing
