// FTP sign-in sequences: the step templates of every FTP proxy type, placeholder filling,
// masking of secrets in the log, and the FTP proxy's address.
#include <gtest/gtest.h>

#include "engine/ftp/sign_in.hpp"

namespace quillon::engine::ftp {
namespace {

// Every value is set except the account, so a step that needs %a drops out unless a test fills it
// in. Port 2121 rather than 21 makes the host text carry its port.
SignInValues values() {
  SignInValues v;
  v.user = "alice";
  v.password = "s3cret";
  v.proxy_user = "gate";
  v.proxy_password = "gatepw";
  v.host = ftp_sign_in_host_text("ftp.example.com", 2121);
  return v;
}

std::vector<std::string> commands(const std::vector<SignInStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.command);
  return out;
}
std::vector<std::string> log_texts(const std::vector<SignInStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.log_text);
  return out;
}

// The gate signs in first, then the user name goes out with the target host attached. The two PASS
// steps may be passed over when the USER before them was already accepted, while a USER step must
// always be sent.
TEST(FtpSignInSteps, ProxyTypeOneOnAnotherPort) {
  auto steps = ftp_build_sign_in_steps(ftp_sign_in_templates(1, ""), values());
  EXPECT_EQ(commands(steps),
            (std::vector<std::string>{"USER gate", "PASS gatepw", "USER alice@ftp.example.com:2121",
                                      "PASS s3cret"}));
  EXPECT_EQ(log_texts(steps),
            (std::vector<std::string>{"USER gate", "PASS ****", "USER alice@ftp.example.com:2121",
                                      "PASS ****"}));
  std::vector<bool> skip;
  for (const auto& s : steps) skip.push_back(s.skip_after_success);
  EXPECT_EQ(skip, (std::vector<bool>{false, true, false, true}));
}

TEST(FtpSignInSteps, HostText) {
  EXPECT_EQ(ftp_sign_in_host_text("ftp.example.com", 21), "ftp.example.com");
  EXPECT_EQ(ftp_sign_in_host_text("ftp.example.com", 2121), "ftp.example.com:2121");
  // An IPv6 address gets brackets when a port follows, because its own colons would otherwise run
  // into the port. With the default port 21 nothing is appended and the address stays bare.
  EXPECT_EQ(ftp_sign_in_host_text("2001:db8::1", 2121), "[2001:db8::1]:2121");
  EXPECT_EQ(ftp_sign_in_host_text("2001:db8::1", 21), "2001:db8::1");
}

TEST(FtpSignInSteps, StepsLeftOutWithoutTheirValues) {
  auto v = values();
  // The password "gatepw" is still set here, so a check on each step's own placeholder would
  // wrongly leave a lone PASS gatepw in the sequence.
  v.proxy_user.clear();  // the proxy user, not the proxy password, decides
  EXPECT_EQ(commands(ftp_build_sign_in_steps(ftp_sign_in_templates(2, ""), v)),
            (std::vector<std::string>{"SITE ftp.example.com:2121", "USER alice", "PASS s3cret"}));
  EXPECT_EQ(commands(ftp_build_sign_in_steps(ftp_sign_in_templates(3, ""), v)),
            (std::vector<std::string>{"OPEN ftp.example.com:2121", "USER alice", "PASS s3cret"}));

  v = values();
  v.account = "acc1";
  auto steps = ftp_build_sign_in_steps(ftp_sign_in_templates(0, ""), v);
  EXPECT_EQ(commands(steps), (std::vector<std::string>{"USER alice", "PASS s3cret", "ACCT acc1"}));
  // An account is a secret too.
  EXPECT_EQ(log_texts(steps), (std::vector<std::string>{"USER alice", "PASS ****", "ACCT ****"}));
  EXPECT_TRUE(steps[2].skip_after_success);
}

TEST(FtpSignInSteps, PlainSequenceForUnknownTypes) {
  // The custom text "USER x" must be ignored for these types; type 4 is the one that reads it.
  for (std::int64_t type : {0, 5, -1}) {
    EXPECT_EQ(ftp_sign_in_templates(type, "USER x"),
              (std::vector<std::string>{"USER %u", "PASS %p", "ACCT %a"}));
  }
}

TEST(FtpSignInSteps, CustomSequence) {
  auto v = values();
  // Lines are trimmed and blank ones dropped. In the third line %% becomes a single %, while the
  // unknown %x and the lone % at the end stay as written.
  auto steps = ftp_build_sign_in_steps(
      ftp_sign_in_templates(4, "  USER %u@%h  \r\n\n%% %x %\nPASS literal\nLOGIN %u %p\n"), v);
  EXPECT_EQ(commands(steps), (std::vector<std::string>{"USER alice@ftp.example.com:2121", "% %x %",
                                                       "PASS literal", "LOGIN alice s3cret"}));
  // A PASS or ACCT step is masked even without a placeholder.
  EXPECT_EQ(log_texts(steps), (std::vector<std::string>{"USER alice@ftp.example.com:2121", "% %x %",
                                                        "PASS ****", "LOGIN ****"}));
  // Blank lines alone give no steps at all, which the session code has to treat as an error of its
  // own.
  EXPECT_TRUE(ftp_build_sign_in_steps(ftp_sign_in_templates(4, "\n  \n\t\n"), v).empty());
}

TEST(FtpProxyTarget, HostAndPort) {
  // A numeric port out of range, as in proxy:99999, is cut off and replaced by 21. After a colon
  // with no digits or with other characters, as in proxy:21x, the whole text is kept as the host.
  struct {
    const char* text;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"proxy.example.com", "proxy.example.com", 21},
      {" proxy.example.com:2121 ", "proxy.example.com", 2121},
      {"[2001:db8::1]:990", "2001:db8::1", 990},
      {"proxy:99999", "proxy", 21},
      {"proxy:", "proxy:", 21},
      {"proxy:21x", "proxy:21x", 21},
  };
  for (const auto& c : cases) {
    auto target = ftp_proxy_target(c.text);
    EXPECT_EQ(target.host, c.host) << c.text;
    EXPECT_EQ(target.port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace quillon::engine::ftp
