// The SMB backend's own rules, without a server: host, user and path forms, the NTSTATUS
// texts and result codes, which errors drop the session, and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/smb/backend.hpp"
#include "net_test_harness.hpp"
#include "support/peer_server.hpp"

namespace quillon::engine::smb {
namespace {

using net_testing::NetHarness;
using ::testing::Contains;
using ::testing::ElementsAre;

TEST(SmbBackendRules, CleansTheHostText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"smb://\\\\server\\", "server"}, {"  smb://smb://h  ", "h"}, {"[fe80::1]", "fe80::1"},
      {"\\server", "\\server"},         {"server/", "server"},      {"\\\\\\\\files\\/", "files"},
  };
  for (const auto& [typed, cleaned] : cases) EXPECT_EQ(smb_clean_host(typed), cleaned) << typed;
}

TEST(SmbBackendRules, SplitsTheUserNameIntoUserAndDomain) {
  core::Server server;
  server.protocol = core::kProtocolSmb;
  struct Case {
    std::string user;
    std::string domain_setting;  // "-": not set
    std::string want_user;
    std::string want_domain;
  };
  // A backslash is looked for before an at sign, so a\b@c gives the domain a and the user b@c. The
  // fallback WORKGROUP applies when the name carries no separator and the setting is unset or
  // empty; "backup@" does carry one, so its domain stays empty. A domain setting is trimmed.
  const Case cases[] = {
      {"CORP\\backup", "-", "backup", "CORP"}, {"backup@SALES", "-", "backup", "SALES"},
      {"backup", "-", "backup", "WORKGROUP"},  {"backup", "  HR  ", "backup", "HR"},
      {"backup", "", "backup", "WORKGROUP"},   {"CORP\\", "-", "", "CORP"},
      {"backup@", "-", "backup", ""},          {"a\\b@c", "-", "b@c", "a"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so the domain set for one does not carry over to the next.
    core::Server s = server;
    // The dash keeps "not set" apart from "set to an empty text", which are separate cases above.
    if (c.domain_setting != "-") core::server_set_extra_setting(s, "domain", c.domain_setting);
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = c.user;
    credentials.password = "pw";
    const auto identity = smb_sign_in_identity(s, credentials);
    ASSERT_TRUE(identity) << c.user;
    EXPECT_EQ(identity->user, c.want_user) << c.user;
    EXPECT_EQ(identity->domain, c.want_domain) << c.user;
    EXPECT_EQ(identity->password.view(), "pw");
  }
  core::Credentials anonymous;
  anonymous.logon_type = core::LogonType::Anonymous;
  anonymous.user = "anonymous";
  // The logon type decides: there is no identity although a user name is filled in.
  EXPECT_FALSE(smb_sign_in_identity(server, anonymous));
  core::Credentials blank;
  blank.logon_type = core::LogonType::Password;
  // A name of nothing but spaces counts as no name.
  blank.user = "   ";
  EXPECT_FALSE(smb_sign_in_identity(server, blank));
}

TEST(SmbBackendRules, SplitsPathsIntoShareAndInnerPath) {
  struct Case {
    std::vector<std::string> segments;
    std::optional<std::string_view> name;
    std::string share;
    std::string inner;
  };
  // The first segment is the share and the rest are joined with backslashes. The optional name
  // acts as one more segment at the end, so with no segments it becomes the share itself. Letter
  // case is kept.
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"docs"}, std::nullopt, "docs", ""},
      {{"docs", "a", "b"}, std::nullopt, "docs", "a\\b"},
      {{}, "docs", "docs", ""},
      {{"Docs", "a"}, "file.txt", "Docs", "a\\file.txt"},
  };
  for (const auto& c : cases) {
    const auto split = smb_split_share_path(c.segments, c.name);
    EXPECT_EQ(split.share, c.share);
    EXPECT_EQ(split.inner, c.inner);
  }
}

TEST(SmbBackendRules, ReportsErrorsWithTheirTextsAndCodes) {
  NetHarness h;
  struct Case {
    SmbError error;
    CommandResult result;
    std::string line;  // empty: no line
    bool drops_session;
  };
  // The result does not tell whether the session survives: 0xC000035C and 0xC00000C9 both give
  // TimedOut, yet only the first drops it. A refused password is final but leaves the session
  // standing, and a cancelled or timed-out operation drops it without writing a line.
  const Case cases[] = {
      {SmbError::from_status(0xC0000034), CommandResult::Failed, "1 Do it: not found", false},
      {SmbError::from_status(0xC000006D), CommandResult::FailedFinal,
       "1 Do it: the server refused the user name or password", false},
      {SmbError::from_status(0xC0000072), CommandResult::FailedFinal,
       "1 Do it: the account can't sign in right now (disabled, expired or restricted)", false},
      {SmbError::from_status(0xC000006E), CommandResult::Failed, "1 Do it: error 0xC000006E",
       false},
      {SmbError::from_status(0xC000035C), CommandResult::TimedOut, "1 Do it: error 0xC000035C",
       true},
      {SmbError::from_status(0xC0000203), CommandResult::TimedOut, "1 Do it: error 0xC0000203",
       true},
      {SmbError::from_status(0xC00000C9), CommandResult::TimedOut, "1 Do it: error 0xC00000C9",
       false},
      {SmbError::fault("not connected"), CommandResult::TimedOut, "1 Do it: not connected", true},
      {SmbError::refused("no"), CommandResult::Failed, "1 Do it: no", false},
      {SmbError::cancelled(), CommandResult::Cancelled, "", true},
      {SmbError::timed_out(), CommandResult::TimedOut, "", true},
  };
  for (const auto& c : cases) {
    // The harness is shared by all cases, and ElementsAre demands exactly one line, so the lines
    // of the case before must go first.
    h.clear_events();
    EXPECT_EQ(smb_report_error(h.ctx, "Do it", c.error), c.result) << c.line;
    if (c.line.empty()) {
      EXPECT_TRUE(h.log_lines().empty());
    } else {
      EXPECT_THAT(h.log_lines(), ElementsAre(c.line));
    }
    EXPECT_EQ(smb_error_drops_session(c.error), c.drops_session) << c.line;
  }
}

TEST(SmbBackendRules, RefusalsAndAFailedConnect) {
  NetHarness h;
  SmbBackend backend;
  const auto root = core::server_path_root(core::ServerType::Unix);
  // Neither call needs a connection: the backend has not been connected yet, and both still answer
  // Unsupported and log their reason.
  EXPECT_EQ(h.run(backend.chmod(h.ctx, root, "x", "644")), CommandResult::Unsupported);
  EXPECT_EQ(h.run(backend.raw_command(h.ctx, "x")), CommandResult::Unsupported);
  EXPECT_THAT(h.log_lines(),
              ElementsAre("1 SMB shares use Windows permissions, which can't be changed here",
                          "1 This server type can't do that"));
  EXPECT_TRUE(backend.can_resume(false));
  EXPECT_FALSE(backend.can_resume(true));

  core::Server server;
  server.protocol = core::kProtocolSmb;
  server.host = "127.0.0.1";
  // This object stays in scope to the end of the test, past the connect that uses its port.
  const test::RefusingLoopbackPort closed;
  server.port = closed.port();
  core::Credentials credentials;
  // Drops the two refusal lines, so that the check below sees only what connect logs.
  h.clear_events();
  EXPECT_EQ(h.run(backend.connect(h.ctx, server, credentials)), CommandResult::Failed);
  // Contains, not ElementsAre: connect may log other lines around this one.
  EXPECT_THAT(h.log_lines(),
              Contains("1 Could not connect: Connection attempt failed: Connection refused"));
  EXPECT_FALSE(backend.is_connected());
  h.run(backend.disconnect(h.ctx));  // nothing to log off
  // A failed connect must leave no home path behind.
  EXPECT_FALSE(backend.home_path());
}

}  // namespace
}  // namespace quillon::engine::smb
