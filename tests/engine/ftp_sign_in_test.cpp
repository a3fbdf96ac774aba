// Building a signed-in session against a scripted server: greetings, the plain and FTP proxy
// sign-in sequences, refusals, prompts, explicit TLS refused, the steps after sign-in and the
// PWD fallback.
#include <gtest/gtest.h>

#include <map>

#include "engine/ftp/sign_in.hpp"
#include "engine/net/proxy.hpp"
#include "ftp_test_harness.hpp"
#include "storage/sealed_option.hpp"
#include "support/fake_ftp_server.hpp"
#include "support/peer_server.hpp"

namespace quillon::engine::ftp {
namespace {

using namespace std::chrono_literals;
using core::LogKind;
using test::FakeFtpConnection;
using test::FakeFtpServer;
using testing::FtpHarness;
using testing::loopback_site;
using testing::password_credentials;

using SessionResult = std::expected<std::unique_ptr<FtpSession>, CommandResult>;

// What a signed-in session looked like, taken before it is dropped.
struct Opened {
  // Empty means the session opened. When it is set, the other fields still hold their defaults and
  // say nothing about the server.
  std::optional<CommandResult> error;
  std::optional<core::ServerPath> current_dir;
  core::ServerType server_type = core::ServerType::Detect;
  FtpCharset charset;
  FtpFeatures features;
  bool data_protected = false;
};

Opened open_session(FtpHarness& h, const core::Server& server,
                    const core::Credentials& credentials) {
  // The coroutine reaches h, server and credentials through the closure's references, so the
  // closure must stay alive until the coroutine ends. Keeping it in a local variable and finishing
  // h.run before returning ensures that.
  auto body = [&]() -> Task<Opened> {
    auto session = co_await ftp_open_session(h.ctx, server, credentials);
    Opened out;
    if (!session) {
      out.error = session.error();
      co_return out;
    }
    // The session is owned by the coroutine and goes away with it, so the fields are copied out
    // while it still exists.
    auto& s = **session;
    out.current_dir = s.current_dir;
    out.server_type = s.server_type;
    out.charset = s.charset;
    out.features = s.features;
    out.data_protected = s.data_protected;
    co_return out;
  };
  h.new_command();
  return h.run(body());
}

// Answers by the command's text: the first entry whose key starts the command; "TYPE"
// ends the script. Unlisted commands get "200 OK".
void answer(FakeFtpConnection& c, std::string greeting,
            std::vector<std::pair<std::string, std::string>> table) {
  // An empty greeting sends nothing, for callers that have already sent their own.
  if (!greeting.empty()) c.reply(greeting);
  for (;;) {
    auto command = c.read_command();
    if (!command) return;
    std::string reply = "200 OK";
    // The first match wins, so a longer prefix must stand before a shorter one that also fits.
    // With USER listed ahead of USER gate, the second entry would never be reached.
    for (const auto& [prefix, answer] : table) {
      if (command->rfind(prefix, 0) == 0) {
        reply = answer;
        break;
      }
    }
    c.reply(reply);
    // TYPE is the last command of a successful sign-in here. The script then waits for the client
    // to close, so the server doesn't hang up on a session that is still being looked at.
    if (command->rfind("TYPE", 0) == 0) {
      c.wait_closed(30s);
      return;
    }
  }
}

// FEAT names no features, so these scripts lead to no CLNT or OPTS step. The PWD folder differs
// from the root, which lets a test tell a parsed reply from the assumed path.
const std::vector<std::pair<std::string, std::string>> kAfterSignIn = {
    {"FEAT", "211 No features"},
    {"SYST", "215 UNIX Type: L8"},
    {"PWD", "257 \"/home/user\" is the current directory"},
};

std::vector<std::pair<std::string, std::string>> with_after_sign_in(
    std::vector<std::pair<std::string, std::string>> table) {
  // The common replies go at the end, so an entry of the caller's with the same prefix takes
  // precedence.
  table.insert(table.end(), kAfterSignIn.begin(), kAfterSignIn.end());
  return table;
}

TEST(FtpOpenSession, PlainSignInSequence) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    // Each announced feature has a visible effect below: UTF8 and CLNT add commands after FEAT,
    // and the other three set feature flags.
    c.sign_in({"UTF8", "CLNT", "MLST type*;size*;", "REST STREAM", "SIZE"});
  });
  FtpHarness h;
  auto opened = open_session(h, loopback_site(server.port()), password_credentials("alice", "pw1"));
  ASSERT_FALSE(opened.error) << h.log_text();
  // The whole list is compared, so an added, missing or reordered command fails the test. It also
  // shows that loopback_site without a protocol sends no AUTH TLS.
  EXPECT_EQ(server.commands(),
            (std::vector<std::string>{"USER alice", "PASS pw1", "FEAT", "CLNT Quillon",
                                      "OPTS UTF8 ON", "SYST", "PWD", "TYPE I"}));
  EXPECT_EQ(opened.current_dir, core::server_path_parse("/", core::ServerType::Unix));
  EXPECT_EQ(opened.server_type, core::ServerType::Unix);
  EXPECT_EQ(opened.charset, FtpCharset::utf8());
  EXPECT_TRUE(opened.features.mlsd && opened.features.rest_stream && opened.features.size);
  EXPECT_TRUE(
      h.logged(LogKind::Status, "Connected, waiting for the server's greeting\xe2\x80\xa6"));
  EXPECT_TRUE(h.logged(LogKind::Status, "Signed in"));
  EXPECT_TRUE(h.logged(LogKind::Command, "PASS ****"));
  EXPECT_FALSE(h.any_log_contains("pw1"));
  // While the server weighs the password the last status line says so, not "waiting for the
  // server's greeting".
  const std::string log = h.log_text();
  const auto signing = log.find("Signing in\xe2\x80\xa6");
  ASSERT_NE(signing, std::string::npos) << log;
  // A missing greeting line fails here as well, since find then returns npos, the largest value,
  // which is not less than signing.
  EXPECT_LT(log.find("waiting for the server's greeting"), signing);
  EXPECT_LT(signing, log.find("USER alice"));
  auto flags = h.events_of<FtpSessionFlags>();
  // The flags are reported once per session, after FEAT is known. MFMT and MODE Z weren't
  // announced, so their flags must stay false.
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags[0].machine_listings);
  EXPECT_TRUE(flags[0].utf8);
  EXPECT_FALSE(flags[0].mfmt);
  EXPECT_TRUE(flags[0].rest_stream);
  EXPECT_FALSE(flags[0].mode_z);
}

TEST(FtpOpenSession, Greetings) {
  // A 120 reply is waited out until the 220 that follows, and a 220- line is read on to its
  // closing 220. A refused greeting gives Failed for 530 as well as 421, unlike a 530 during
  // sign-in, which is final.
  struct {
    std::string greeting;
    std::optional<CommandResult> error;
  } cases[] = {
      {"120 Ready in a moment\r\n220 Ready\r\n", std::nullopt},
      {"220-Welcome\r\n220 Ready\r\n", std::nullopt},
      {"421 Too many users\r\n", CommandResult::Failed},
      {"530 Go away\r\n", CommandResult::Failed},
  };
  for (const auto& c : cases) {
    FakeFtpServer server([&](FakeFtpConnection& conn) {
      // These greetings carry their own line ends and may hold two replies, so they are sent raw
      // and answer gets an empty greeting.
      conn.send(c.greeting);
      answer(conn, "", {{"USER", "331 pw"}, {"PASS", "230 ok"}, {"PWD", "257 \"/\""}});
    });
    FtpHarness h;
    auto opened = open_session(h, loopback_site(server.port()), password_credentials("u", "p"));
    EXPECT_EQ(opened.error, c.error) << c.greeting << h.log_text();
    if (c.error) {
      EXPECT_TRUE(h.logged(LogKind::Error, "Could not reach the server"));
      // After a refusal the client must not send anything, least of all the user name.
      EXPECT_TRUE(server.commands().empty());
    }
  }
}

// Preliminary replies that never end: stopped after a few, or once "Timeout" has passed.
TEST(FtpOpenSession, EndlessPreliminaryRepliesEndTheConnect) {
  // Each case can be ended by one limit alone. The flood has a timeout of 20 seconds, so finishing
  // within 5 proves the count stopped it. The drip sends a reply every 300 ms against a timeout of
  // 1 second, so about four arrive (at 0, 300, 600 and 900 ms), and 6 leaves some slack.
  struct {
    const char* what;
    std::chrono::milliseconds interval;
    std::int64_t timeout;
    std::size_t max_replies;
  } cases[] = {
      {"a flood", 0ms, 20, 10},
      {"a slow drip", 300ms, 1, 6},
  };
  for (const auto& c : cases) {
    FakeFtpServer server([&](FakeFtpConnection& conn) {
      for (int i = 0; i < 100000; ++i) {
        conn.send("120 Ready in a moment\r\n");
        // The slow case ends as soon as the client closes. The flood doesn't look for that between
        // sends, and the loop's upper bound ends it.
        if (c.interval > 0ms && conn.wait_closed(c.interval)) return;
      }
      conn.wait_closed(30s);
    });
    FtpHarness h;
    core::options_set_int(*h.options, core::OptionId::Timeout, c.timeout);
    const auto start = std::chrono::steady_clock::now();
    auto opened = open_session(h, loopback_site(server.port()), password_credentials("u", "p"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    EXPECT_EQ(opened.error, CommandResult::Failed) << c.what;
    EXPECT_TRUE(h.logged(LogKind::Error,
                         "The server kept sending preliminary replies instead of its greeting"))
        << c.what << h.log_text();
    std::size_t replies = 0;
    for (const auto& log : h.logs()) replies += log.kind == LogKind::Reply ? 1 : 0;
    EXPECT_LE(replies, c.max_replies) << c.what;
    // At least two replies must have been read: a single 120 is a normal delay and must not end
    // the connection.
    EXPECT_GE(replies, 2u) << c.what;
    EXPECT_TRUE(server.commands().empty()) << c.what;
  }
}

TEST(FtpOpenSession, ProxySignInSequence) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    answer(c, "220 Proxy ready",
           with_after_sign_in({{"USER gate", "331 Proxy password"},
                               {"PASS gatepw", "230 Proxy accepted"},
                               {"USER alice@ftp.example.com:2121", "331 Password"},
                               {"PASS s3cret", "230 Logged in"}}));
  });
  FtpHarness h;
  // Type 1 signs in to the gateway first and then sends user@host, so the script needs two USER
  // and two PASS entries, told apart by their full text.
  h.set(core::OptionId::FtpProxyType, "1");
  h.set(core::OptionId::FtpProxyHost, fmt::format("127.0.0.1:{}", server.port()));
  h.set(core::OptionId::FtpProxyUser, "gate");
  h.set(core::OptionId::FtpProxyPassword, "gatepw");
  std::vector<InsecureConnectionPrompt> asked;
  std::atomic<bool> agree = false;
  // The handler reads agree at the moment of the question, so changing it between the two runs
  // changes the answer without a new handler.
  h.answer_prompts([&](const EnginePrompt& prompt) -> std::optional<PromptAnswer> {
    if (auto* p = std::get_if<InsecureConnectionPrompt>(&prompt)) asked.push_back(*p);
    // The second value is false, so a yes isn't meant to be kept. The TLS test further down passes
    // true and then finds the host in the trust store.
    return PromptAnswer{InsecureConnectionAnswer{agree.load(), false}};
  });
  core::Server site = loopback_site(2121);
  site.host = "ftp.example.com";

  // The gateway's password would go in the clear on this connection: asked about first, for
  // the gateway's host and port. A no sends nothing at all.
  auto declined = open_session(h, site, password_credentials("alice", "s3cret"));
  EXPECT_EQ(declined.error, CommandResult::FailedFinal);
  ASSERT_EQ(asked.size(), 1u) << h.log_text();
  EXPECT_EQ(asked[0].host, "127.0.0.1");
  EXPECT_EQ(asked[0].port, server.port());
  EXPECT_TRUE(server.commands().empty());
  EXPECT_TRUE(h.logged(LogKind::Error, proxy_password_declined_text("127.0.0.1", server.port())));

  agree = true;
  auto opened = open_session(h, site, password_credentials("alice", "s3cret"));
  ASSERT_FALSE(opened.error) << h.log_text();
  // The earlier no isn't remembered either, so the second run asks again.
  EXPECT_EQ(asked.size(), 2u);
  auto commands = server.commands();
  // The declined run sent nothing, so the first four commands belong to the second run. Cutting
  // the list there leaves out FEAT and what follows it.
  commands.resize(4);
  EXPECT_EQ(commands, (std::vector<std::string>{"USER gate", "PASS gatepw",
                                                "USER alice@ftp.example.com:2121", "PASS s3cret"}));
  EXPECT_FALSE(h.any_log_contains("s3cret"));
  EXPECT_FALSE(h.any_log_contains("gatepw"));
  // The folder comes from the PWD reply in kAfterSignIn, which shows that the steps after sign-in
  // also run through a gateway.
  EXPECT_EQ(opened.current_dir, core::server_path_parse("/home/user", core::ServerType::Unix));
}

// A gateway password still locked under the master password: the connection stops before the
// gateway is reached, and the log says why.
TEST(FtpOpenSession, LockedGatewayPasswordStopsBeforeConnecting) {
  FakeFtpServer server([](FakeFtpConnection& c) { answer(c, "220 Proxy ready", {}); });
  FtpHarness h;
  h.set(core::OptionId::FtpProxyType, "1");
  h.set(core::OptionId::FtpProxyHost, fmt::format("127.0.0.1:{}", server.port()));
  h.set(core::OptionId::FtpProxyUser, "gate");
  // The option holds the text form of a sealed value instead of a password. Sent as it stands, it
  // would reach the gateway as a wrong password, so it has to be recognised before connecting.
  h.set(core::OptionId::FtpProxyPassword,
        storage::sealed_value_text(storage::SealedValue{"c2FsdA==", "ZGF0YQ=="}));
  // The lock matters just for protocols that use the FTP proxy. An SFTP connection with the same
  // options must not be held up by it.
  EXPECT_TRUE(proxy_password_locked_for(*h.options, core::kProtocolFtp, false));
  EXPECT_FALSE(proxy_password_locked_for(*h.options, core::kProtocolSftp, false));
  auto opened = open_session(h, loopback_site(2121), password_credentials("alice", "s3cret"));
  EXPECT_EQ(opened.error, CommandResult::Failed);
  EXPECT_TRUE(server.commands().empty());
  EXPECT_TRUE(h.any_log_contains(std::string(kProxyPasswordLocked))) << h.log_text();
}

TEST(FtpOpenSession, SignInReplies) {
  // A 230 to USER skips PASS. A 332 asks for one more step, and with no account set none is left,
  // so the sequence runs out and gives Failed. Refusals from 500 up are final, while 421 gives
  // plain Failed. A 532 also logs the hint about an account name.
  struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> table;
    core::Credentials credentials;
    std::optional<CommandResult> error;
    std::string logged;
    std::vector<std::string> sign_in_commands;
  } cases[] = {
      {"user accepted without password",
       {{"USER", "230 Welcome"}},
       password_credentials("u", "p"),
       std::nullopt,
       "Signed in",
       {"USER u", "FEAT"}},
      {"account asked for but none set",
       {{"USER", "331 pw"}, {"PASS", "332 Need account"}},
       password_credentials("u", "p"),
       CommandResult::Failed,
       "The sign-in sequence finished without signing in.",
       {"USER u", "PASS p"}},
      {"wrong password",
       {{"USER", "331 pw"}, {"PASS", "530 Login incorrect."}},
       password_credentials("u", "p"),
       CommandResult::FailedFinal,
       "Could not sign in to the server: 530 Login incorrect.",
       {"USER u", "PASS p"}},
      {"account needed",
       {{"USER", "532 Need account"}},
       password_credentials("u", "p"),
       CommandResult::FailedFinal,
       "The server may need an account name (532 Need account).",
       {"USER u"}},
      {"temporary refusal",
       {{"USER", "331 pw"}, {"PASS", "421 Later"}},
       password_credentials("u", "p"),
       CommandResult::Failed,
       "Could not sign in to the server: 421 Later",
       {"USER u", "PASS p"}},
  };
  for (auto& c : cases) {
    FakeFtpServer server(
        [&](FakeFtpConnection& conn) { answer(conn, "220 Ready", with_after_sign_in(c.table)); });
    FtpHarness h;
    // A refused password is asked for again; cancelling that leaves the refusal.
    h.answer_prompts([](const EnginePrompt&) -> std::optional<PromptAnswer> {
      return PromptAnswer{PasswordAnswer{"", std::nullopt, true}};
    });
    auto opened = open_session(h, loopback_site(server.port()), c.credentials);
    EXPECT_EQ(opened.error, c.error) << c.name << "\n" << h.log_text();
    // Success is reported as a status line and a refusal as an error, so the expected kind follows
    // from the case.
    EXPECT_TRUE(h.logged(c.error ? LogKind::Error : LogKind::Status, c.logged)) << c.name;
    auto commands = server.commands();
    // Later commands are cut off so that the sign-in part alone is compared. The min matters
    // because resize would otherwise pad a short list with empty strings.
    commands.resize(std::min(commands.size(), c.sign_in_commands.size()));
    EXPECT_EQ(commands, c.sign_in_commands) << c.name;
  }
}

TEST(FtpOpenSession, AccountStepIsMasked) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    // The 332 after PASS means that sign-in isn't complete, so the sequence has to go on to ACCT,
    // whose 230 finishes it.
    answer(c, "220 Ready",
           with_after_sign_in({{"USER", "331 pw"}, {"PASS", "332 account"}, {"ACCT", "230 ok"}}));
  });
  FtpHarness h;
  auto credentials = password_credentials("u", "p");
  credentials.logon_type = core::LogonType::Account;
  credentials.account = "acct-7";
  auto opened = open_session(h, loopback_site(server.port()), credentials);
  ASSERT_FALSE(opened.error) << h.log_text();
  // The server receives the real account as its third command, after USER and PASS, while the log
  // shows the mask.
  EXPECT_EQ(server.commands()[2], "ACCT acct-7");
  EXPECT_TRUE(h.logged(LogKind::Command, "ACCT ****"));
  EXPECT_FALSE(h.any_log_contains("acct-7"));
}

TEST(FtpOpenSession, AnonymousPasswords) {
  // With nothing stored, the built-in anonymous password is sent; a stored one is used as it is.
  // The stored user name is replaced by anonymous in both runs.
  for (std::string stored : {"", "me@example.org"}) {
    FakeFtpServer server([](FakeFtpConnection& c) { c.sign_in(); });
    FtpHarness h;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Anonymous;
    credentials.user = "ignored";
    credentials.password = stored;
    auto opened = open_session(h, loopback_site(server.port()), credentials);
    ASSERT_FALSE(opened.error) << h.log_text();
    auto commands = server.commands();
    EXPECT_EQ(commands[0], "USER anonymous");
    EXPECT_EQ(commands[1],
              "PASS " + (stored.empty() ? std::string(core::kAnonymousPassword) : stored));
  }
}

TEST(FtpOpenSession, AskedPassword) {
  // A user name in the answer fills in for an empty one, so the second case signs in as bob. A
  // cancelled prompt and an answer of the wrong kind, such as a certificate answer, both end as
  // Cancelled.
  struct {
    std::string user;
    std::optional<PromptAnswer> answer;
    std::optional<CommandResult> error;
    std::vector<std::string> commands;
  } cases[] = {
      {"alice",
       PromptAnswer{PasswordAnswer{"typed", std::nullopt, false}},
       std::nullopt,
       {"USER alice", "PASS typed"}},
      {"",
       PromptAnswer{PasswordAnswer{"typed", "bob", false}},
       std::nullopt,
       {"USER bob", "PASS typed"}},
      {"alice", PromptAnswer{PasswordAnswer{"", std::nullopt, true}}, CommandResult::Cancelled, {}},
      {"alice", PromptAnswer{CertificateAnswer{true, false, false}}, CommandResult::Cancelled, {}},
  };
  for (const auto& c : cases) {
    FakeFtpServer server([](FakeFtpConnection& conn) { conn.sign_in(); });
    FtpHarness h;
    std::vector<PasswordPrompt> asked;
    h.answer_prompts([&](const EnginePrompt& prompt) -> std::optional<PromptAnswer> {
      if (auto* p = std::get_if<PasswordPrompt>(&prompt)) asked.push_back(*p);
      return c.answer;
    });
    auto credentials = password_credentials(c.user, "");
    // The stored password is empty and the logon type is Ask, so the password has to come from the
    // prompt before USER is sent.
    credentials.logon_type = core::LogonType::Ask;
    auto opened = open_session(h, loopback_site(server.port()), credentials);
    EXPECT_EQ(opened.error, c.error) << h.log_text();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].host, "127.0.0.1");
    EXPECT_EQ(asked[0].user, c.user);
    // The flag is 1 when no user name is stored, which tells the prompt to ask for the name as
    // well as the password.
    EXPECT_EQ(asked[0].flags, c.user.empty() ? 1 : 0);
    EXPECT_TRUE(asked[0].message.empty());
    auto commands = server.commands();
    commands.resize(std::min(commands.size(), c.commands.size()));
    EXPECT_EQ(commands, c.commands);
  }
}

TEST(FtpOpenSession, ExplicitTlsRefused) {
  // No features are passed, so the server announces no TLS and refuses AUTH.
  FakeFtpServer server([](FakeFtpConnection& c) { c.sign_in(); });
  FtpHarness h;
  auto opened = open_session(h, loopback_site(server.port(), core::kProtocolFtpes),
                             password_credentials("u", "p"));
  EXPECT_EQ(opened.error, CommandResult::FailedFinal);
  EXPECT_TRUE(h.logged(LogKind::Error,
                       "The server doesn't support explicit TLS, so the connection was closed."));
  // With explicit TLS required there is no falling back: after the refused AUTH TLS neither the
  // user name nor the password may go out, and the failure is final.
  EXPECT_EQ(server.commands(), std::vector<std::string>{"AUTH TLS"});
}

TEST(FtpOpenSession, TlsWhenAvailableAsksBeforeGoingOnUnencrypted) {
  // FEAT lists AUTH TLS, yet the AUTH command itself is refused. The prompt has to pass on that
  // contradiction, because a server that claims TLS but won't start it deserves a closer look from
  // the user.
  FakeFtpServer server([](FakeFtpConnection& c) { c.sign_in({"AUTH TLS"}); });
  const auto port = server.port();
  FtpHarness h;
  std::vector<InsecureConnectionPrompt> asked;
  bool accept = false;
  h.answer_prompts([&](const EnginePrompt& prompt) -> std::optional<PromptAnswer> {
    if (auto* p = std::get_if<InsecureConnectionPrompt>(&prompt)) asked.push_back(*p);
    // The second value asks for the answer to be remembered. It is true in both runs, so the check
    // after the declined one shows that a no is never stored as an exception.
    return PromptAnswer{InsecureConnectionAnswer{accept, true}};
  });
  // With this protocol the client tries TLS first and may go on without it, but solely after the
  // user agrees.
  auto site = loopback_site(port, core::kProtocolFtp);

  auto declined = open_session(h, site, password_credentials("u", "p"));
  EXPECT_EQ(declined.error, CommandResult::FailedFinal);
  EXPECT_TRUE(
      h.logged(LogKind::Error, "Unencrypted connection declined, so the connection was closed."));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].host, "127.0.0.1");
  EXPECT_EQ(asked[0].port, port);
  EXPECT_EQ(asked[0].flags, 1);  // FEAT announced AUTH TLS
  EXPECT_FALSE(h.trust_store->is_insecure_host("127.0.0.1", port));
  // Declined on this computer too: no user name or password went out.
  for (const auto& command : server.commands()) {
    EXPECT_FALSE(command.starts_with("USER") || command.starts_with("PASS")) << command;
  }

  accept = true;
  auto accepted = open_session(h, site, password_credentials("u", "p"));
  EXPECT_FALSE(accepted.error) << h.log_text();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(h.trust_store->is_insecure_host("127.0.0.1", port));

  // The exception stands: no third question.
  auto again = open_session(h, site, password_credentials("u", "p"));
  EXPECT_FALSE(again.error);
  EXPECT_EQ(asked.size(), 2u);
  auto commands = server.commands();
  // Each of the three sessions tried TLS before anything else. The stored exception silences the
  // question and doesn't stop the attempt, so a server that later offers TLS would still get it.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AUTH TLS"), 3);
}

TEST(FtpOpenSession, StepsAfterSignIn) {
  // One server handles both cases in turn. SYST isn't listed and gets 200 OK, which names no
  // system, so the server type is still open when PWD is answered.
  FakeFtpServer server([](FakeFtpConnection& c) {
    answer(c, "220 Ready",
           {{"FEAT", "211 No features"}, {"SITE FAIL", "500 Unknown"}, {"PWD", "257"}});
  });
  struct {
    std::vector<std::string> post;
    std::optional<CommandResult> error;
  } cases[] = {
      {{"  SITE UMASK 022  ", "   "}, std::nullopt},
      {{"SITE OK", "SITE FAIL", "SITE NEVER"}, CommandResult::Failed},
  };
  for (const auto& c : cases) {
    FtpHarness h;
    auto site = loopback_site(server.port());
    site.post_login_commands = c.post;
    // An unknown encoding name is reported and replaced by UTF-8. It must not fail the connection,
    // so the first case still succeeds with it.
    site.encoding = {core::EncodingKind::Custom, "klingon"};
    auto opened = open_session(h, site, password_credentials("u", "p"));
    EXPECT_EQ(opened.error, c.error) << h.log_text();
    EXPECT_TRUE(h.logged(LogKind::Error, "Unknown character encoding klingon, using UTF-8"));
    if (c.error) {
      EXPECT_TRUE(h.logged(LogKind::Error, "Post-sign-in command SITE FAIL failed"));
      // Commands that are sent appear in the log, so the absence of this one shows that it was
      // never tried.
      EXPECT_FALSE(h.any_log_contains("SITE NEVER"));
    } else {
      EXPECT_TRUE(h.logged(LogKind::Command, "SITE UMASK 022"));
      // A PWD reply without a folder: the root is assumed and settles the server type.
      EXPECT_TRUE(h.logged(LogKind::Status, "PWD failed, assuming the path is /"));
      EXPECT_EQ(opened.server_type, core::ServerType::Unix);
      EXPECT_EQ(opened.current_dir, core::server_path_root(core::ServerType::Unix));
      EXPECT_EQ(opened.charset, FtpCharset::utf8());
    }
  }
}

TEST(FtpOpenSession, SequencesThatCannotStart) {
  // The first user name starts with U+0100, one past the end of Latin-1 at U+00FF, so USER can't
  // be written. The hex escape ends at the letter l because that is no hex digit; a letter from a
  // to f there would be taken into the escape.
  struct {
    std::string name;
    std::string user;
    std::string custom;
    CommandResult error;
    std::string logged;
  } cases[] = {
      {"user name outside Latin-1", "\xc4\x80lice", "", CommandResult::Failed,
       "The command can't be written in the server's character set"},
      {"custom sequence of blank lines", "u", "\n  \n", CommandResult::FailedFinal,
       "The sign-in sequence is empty"},
  };
  for (const auto& c : cases) {
    FakeFtpServer server([](FakeFtpConnection& conn) { conn.sign_in(); });
    FtpHarness h;
    // The custom text isn't empty, so the proxy options are set, but it holds nothing except blank
    // lines and yields no steps.
    if (!c.custom.empty()) {
      h.set(core::OptionId::FtpProxyType, "4");
      h.set(core::OptionId::FtpProxyHost, fmt::format("127.0.0.1:{}", server.port()));
      h.set(core::OptionId::FtpProxyLoginSequence, c.custom);
    }
    auto opened = open_session(h, loopback_site(server.port()), password_credentials(c.user, "p"));
    EXPECT_EQ(opened.error, c.error) << c.name << "\n" << h.log_text();
    EXPECT_TRUE(h.logged(LogKind::Error, c.logged)) << c.name;
    // Both failures are found before the first command, so the server never sees half a sign-in.
    EXPECT_TRUE(server.commands().empty()) << c.name;
  }
}

TEST(FtpOpenSession, HostNameIsLookedUp) {
  FakeFtpServer server([](FakeFtpConnection& c) { c.sign_in(); });
  FtpHarness h;
  auto site = loopback_site(server.port());
  site.host = "localhost";
  auto opened = open_session(h, site, password_credentials("u", "p"));
  EXPECT_FALSE(opened.error) << h.log_text();
  // A name may resolve to more than one address. However many are tried, exactly one connection
  // may reach the server.
  EXPECT_EQ(server.connections(), 1);
}

TEST(FtpOpenSession, NoServerListening) {
  FtpHarness h;
  // The object is kept alive until the attempt is over, since the test depends on its port
  // refusing connections throughout.
  const test::RefusingLoopbackPort closed;
  auto opened = open_session(h, loopback_site(closed.port()), password_credentials("u", "p"));
  // A refused connection gives Failed rather than FailedFinal, the same result as a refused
  // greeting.
  EXPECT_EQ(opened.error, CommandResult::Failed);
  EXPECT_TRUE(h.any_log_contains("Connection attempt failed"));
}

}  // namespace
}  // namespace quillon::engine::ftp
