// A queued upload's look at its folder (is the name taken?) on a scripted FTP server that holds
// its answer to that look until the test lets it go: a cancel that comes meanwhile stops the
// upload at the look. (A real server held still by a signal went on answering now and then, so
// the moment cannot be held there.)
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/session.hpp"
#include "engine_fixture.hpp"
#include "ftp_test_harness.hpp"
#include "support/fake_ftp_server.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::testing {
namespace {

using test::FakeFtpConnection;
using test::FakeFtpServer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

struct FtpUploadLook : EngineTest {};

TEST_F(FtpUploadLook, ACancelWhileTheLookWaitsSendsNothing) {
  std::atomic<bool> let_go{false};
  FakeFtpServer server([&](FakeFtpConnection& c) {
    c.sign_in();
    for (;;) {
      auto command = c.read_command();
      if (!command || *command == "QUIT") return;
      if (*command == "CWD /later") {
        // The look's: held until the test lets it go, or the client closes.
        while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.reply("250 OK");
      } else if (command->starts_with("CWD")) {
        c.reply("250 OK");
      } else if (command->starts_with("PWD")) {
        c.reply("257 \"/\"");
      } else {
        c.reply("502 Not here");
      }
    }
  });
  test::TempDir local("quillon-look");
  test::write_file(local / "a.txt", "a");
  auto handle = spawn();
  ASSERT_TRUE(handle.send(
      ConnectCommand{ftp::testing::loopback_site(server.port(), core::kProtocolInsecureFtp),
                     ftp::testing::password_credentials("u", "p"), false}));
  ASSERT_THAT(kinds(wait_finished()), Contains("Finished connect Ok"));

  TransferRequest request;
  request.local_path = (local / "a.txt").string();
  request.remote_dir = path("/later");
  request.remote_name = "a.txt";
  request.size = 1;
  request.settings.upload = true;
  request.settings.make_remote_dir = true;
  request.settings.exists_action = FileExistsAction::Ask;
  ASSERT_TRUE(handle.send(TransferCommand{request}));
  const auto asked = [&] {
    const auto commands = server.commands();
    return std::find(commands.begin(), commands.end(), "CWD /later") != commands.end();
  };
  for (int i = 0; i < 2000 && !asked(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(asked()) << fmt::format("{}", fmt::join(server.commands(), "\n"));
  handle.cancel();
  const auto events = wait_finished(1, 10s);
  let_go = true;
  const auto trace = kinds(events);
  EXPECT_THAT(trace, Contains("Finished transfer Cancelled"))
      << fmt::format("{}", fmt::join(trace, "\n"));
  EXPECT_THAT(trace, Not(Contains(HasSubstr("Not connected"))));
  EXPECT_THAT(trace, Not(Contains(HasSubstr("Uploading"))));
  for (const std::string& command : server.commands()) {
    EXPECT_FALSE(command.starts_with("STOR") || command.starts_with("MKD")) << command;
  }
}

}  // namespace
}  // namespace quillon::engine::testing
