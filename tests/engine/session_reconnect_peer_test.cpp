// An engine session whose server was restarted under it, against Samba's smbd on loopback: the
// next folder it opens is read over a new connection, as the server has it now, and the one
// line about it says what happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/session.hpp"
#include "engine_fixture.hpp"
#include "support/smb_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

class SessionReconnectPeer : public EngineTest {};

std::vector<std::string> names_in(const std::vector<EngineEvent>& events) {
  std::vector<std::string> names;
  for (const auto& listing : events_of<Listing>(events)) {
    for (const auto& entry : listing.listing.entries) names.push_back(entry.name);
  }
  return names;
}

TEST_F(SessionReconnectPeer, AFolderOpenedAfterSmbdRestartedIsReadOverANewConnection) {
  if (auto why = test::smbd_unavailable()) FAIL() << *why;
  test::SmbPeer peer({});
  const fs::path sub = peer.share_dir() / "sub";
  fs::create_directories(sub);
  fs::permissions(sub, fs::perms::all);
  test::write_file(sub / "before.txt", "1");

  core::Server server;
  server.protocol = core::kProtocolSmb;
  server.host = peer.host();
  server.port = peer.port();
  core::Credentials credentials;
  credentials.logon_type = core::LogonType::Password;
  credentials.user = test::kSmbTestUser;
  credentials.password = test::kSmbTestPassword;

  auto handle = spawn();
  ASSERT_TRUE(handle.send(ConnectCommand{server, credentials, false}));
  ASSERT_THAT(kinds(wait_finished()), Contains("Connected")) << peer.output();
  ASSERT_TRUE(handle.send(ListCommand{path("/share"), "", false, false, false}));
  ASSERT_THAT(names_in(wait_finished()), Contains("sub"));

  peer.restart();  // every session smbd held ends with it
  test::write_file(sub / "after.txt", "2");

  ASSERT_TRUE(handle.send(ListCommand{path("/share/sub"), "", false, false, false}));
  const auto events = wait_finished(1, 60s);
  EXPECT_THAT(names_in(events), Contains("after.txt"))
      << fmt::format("{}", fmt::join(kinds(events), "\n"));
  const auto trace = kinds(events);
  EXPECT_THAT(trace, Contains("Log " + std::string(kClosedWhileIdleLine)));
  EXPECT_THAT(trace, Not(Contains(::testing::StartsWith("Log Could not"))));
  // The owner was never told the connection had gone, nor that it came back.
  EXPECT_THAT(trace, Not(Contains("Disconnected")));
  EXPECT_THAT(trace, Not(Contains("Connected")));
  EXPECT_EQ(trace.back(), "Finished list Ok");
  EXPECT_TRUE(handle.is_connected());
}

}  // namespace
}  // namespace quillon::engine::testing
