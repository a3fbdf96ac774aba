// FTP sessions against real servers (vsftpd, proftpd, pure-ftpd and pyftpdlib on loopback):
// sign-in, PWD, a raw
// listing through passive and active data connections, keep-alive, every TLS mode with
// session reuse on the data connections, the fallback between the modes, a wrong password and
// a cancelled download, and a download broken off before its first byte.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/ftp/backend.hpp"
#include "engine/ftp/data_connection.hpp"
#include "ftp_test_harness.hpp"
#include "support/ftp_peers.hpp"
#include "support/test_account.hpp"

namespace quillon::engine::ftp {
namespace {

using namespace std::chrono_literals;
using core::LogKind;
using test::FtpPeer;
using test::FtpPeerOptions;
using test::FtpPeerTls;
using testing::FtpHarness;

using Server = test::FtpServer;

core::Server site_of(const FtpPeer& peer, core::Protocol protocol) {
  core::Server site;
  site.host = peer.host();
  site.port = peer.port();
  site.protocol = protocol;
  return site;
}

core::Credentials credentials_of(const FtpPeer& peer, std::string password = {}) {
  core::Credentials credentials;
  credentials.logon_type = core::LogonType::Password;
  credentials.user = peer.user;
  credentials.password = password.empty() ? peer.password : password;
  return credentials;
}

// Reads a whole listing through a data connection in the given mode.
struct Listed {
  std::string error;
  std::string data;
  std::uint16_t final_code = 0;
  DataTlsResumption resumption = DataTlsResumption::Unknown;
  bool protected_stream = false;
  CommandResult code = CommandResult::Ok;
};

Task<Listed> raw_listing(FtpSession& s, const CommandContext& ctx, core::PasvMode mode) {
  Listed out;
  s.site.pasv_mode = mode;
  auto stream = co_await open_data_connection(s, ctx, "LIST", 0);
  if (!stream) {
    out.error = "could not open the data connection";
    out.code = ftp_report_error(s, stream.error());
    co_return out;
  }
  out.protected_stream = std::holds_alternative<TlsStream>(*stream);
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    auto read = co_await ftp_data_read(ctx, *stream, buffer);
    if (read.kind == DataRead::Kind::Data) {
      out.data.append(reinterpret_cast<const char*>(buffer.data()), read.bytes);
    } else if (read.kind == DataRead::Kind::End) {
      break;
    } else {
      out.error = "read failed: " + read.error;
      out.code = CommandResult::Failed;
      co_await ftp_abort_data_command(s, ctx, *stream);
      co_return out;
    }
  }
  auto reply = co_await ftp_finish_data_command(s, ctx, *stream, false);
  if (reply) out.final_code = reply->code;
  out.resumption = s.data_tls_resumption;
  co_return out;
}

Listed list_in_mode(FtpHarness& h, FtpBackend& backend, core::PasvMode mode) {
  Listed listed;
  h.new_command();
  auto result = h.run(backend.run_operation(h.ctx, [&](FtpSession& s) -> Task<CommandResult> {
    listed = co_await raw_listing(s, h.ctx, mode);
    co_return listed.error.empty() ? CommandResult::Ok : CommandResult::Failed;
  }));
  EXPECT_EQ(result, CommandResult::Ok) << h.log_text();
  return listed;
}

struct PeerCase {
  Server server;
  FtpPeerTls tls;
  core::Protocol protocol;
  bool tls12_only = false;
};

std::string case_name(const ::testing::TestParamInfo<PeerCase>& info) {
  const auto& c = info.param;
  std::string name = test::ftp_server_name(c.server);
  switch (c.protocol) {
    case core::kProtocolInsecureFtp:
      name += "_plain";
      break;
    case core::kProtocolFtp:
      name += "_tls_when_available";
      break;
    case core::kProtocolFtps:
      name += "_implicit_tls";
      break;
    case core::kProtocolFtpes:
      name += "_explicit_tls";
      break;
  }
  if (c.tls12_only) name += "_tls12";
  return name;
}

class FtpPeerSession : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(GetParam().server));
    FtpPeerOptions options;
    options.tls = GetParam().tls;
    options.tls12_only = GetParam().tls12_only;
    peer_ = test::start_ftp_server(GetParam().server, options);
    h_.answer_prompts(testing::accept_certificates);
  }

  FtpPeer peer_;
  FtpHarness h_;
};

TEST_P(FtpPeerSession, SignInListKeepAliveAndQuit) {
  const auto& param = GetParam();
  const bool tls = param.protocol != core::kProtocolInsecureFtp;
  FtpBackend backend;
  backend.set_keep_alive_timing(100ms, 400ms);
  h_.new_command();
  auto connected =
      h_.run(backend.connect(h_.ctx, site_of(peer_, param.protocol), credentials_of(peer_)));
  ASSERT_EQ(connected, CommandResult::Ok) << h_.log_text() << peer_.server->output();
  EXPECT_TRUE(backend.is_connected());
  EXPECT_EQ(backend.home_path(), core::server_path_root(core::ServerType::Unix));
  EXPECT_TRUE(h_.logged(LogKind::Status, "Signed in"));
  EXPECT_EQ(h_.events_of<FtpSessionFlags>().size(), 1u);
  EXPECT_EQ(h_.events_of<TlsSession>().size(), tls ? 1u : 0u);
  if (param.server != Server::Vsftpd) {
    auto flags = h_.events_of<FtpSessionFlags>().front();
    EXPECT_TRUE(flags.machine_listings);
    EXPECT_TRUE(flags.mfmt);
    EXPECT_TRUE(flags.utf8);
  }
  if (tls) {
    auto details = h_.events_of<TlsSession>().front().details;
    EXPECT_EQ(details.protocol, param.tls12_only ? "TLS 1.2" : "TLS 1.3");
  }
  EXPECT_FALSE(h_.any_log_contains(peer_.password)) << h_.log_text();

  const bool resumes = test::ftp_server_resumes_tls_sessions(param.server);
  for (auto mode : {core::PasvMode::Passive, core::PasvMode::Active, core::PasvMode::Passive}) {
    auto listed = list_in_mode(h_, backend, mode);
    EXPECT_NE(listed.data.find("hello.txt"), std::string::npos) << listed.data << h_.log_text();
    EXPECT_NE(listed.data.find("sub"), std::string::npos);
    EXPECT_EQ(listed.final_code, 226);
    EXPECT_EQ(listed.protected_stream, tls);
    if (tls) {
      EXPECT_EQ(listed.resumption,
                resumes ? DataTlsResumption::Resumed : DataTlsResumption::NotResumed)
          << h_.log_text();
    }
  }
  EXPECT_FALSE(h_.any_log_contains("Falling back"));
  EXPECT_EQ(h_.any_log_contains("resumption failed"), tls && !resumes);
  EXPECT_FALSE(h_.any_log_contains("downgrade"));
  if (tls) {
    // The first protected data connection recorded that this server resumes sessions; one that
    // never resumed is no sign of anything to remember.
    EXPECT_EQ(h_.trust_store->ftp_resumption(peer_.host(), peer_.port()),
              resumes ? std::optional<bool>(true) : std::nullopt);
  }

  h_.set(core::OptionId::FtpKeepAliveCommands, "1");
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(h_.logged(LogKind::Status, "Sending a keep-alive command"));
  EXPECT_TRUE(h_.logged(LogKind::Command, "NOOP"));
  EXPECT_TRUE(backend.is_connected()) << h_.log_text();

  h_.run(backend.disconnect(h_.ctx));
  EXPECT_FALSE(backend.is_connected());
  EXPECT_EQ(h_.sent_commands().back(), "QUIT");
  EXPECT_TRUE(h_.any_log_contains("221"));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpPeerSession,
    ::testing::Values(PeerCase{Server::Vsftpd, FtpPeerTls::Off, core::kProtocolInsecureFtp},
                      PeerCase{Server::Vsftpd, FtpPeerTls::Explicit, core::kProtocolFtpes},
                      PeerCase{Server::Vsftpd, FtpPeerTls::Explicit, core::kProtocolFtp},
                      PeerCase{Server::Vsftpd, FtpPeerTls::Implicit, core::kProtocolFtps},
                      PeerCase{Server::Vsftpd, FtpPeerTls::Explicit, core::kProtocolFtpes, true},
                      PeerCase{Server::Proftpd, FtpPeerTls::Off, core::kProtocolInsecureFtp},
                      PeerCase{Server::Proftpd, FtpPeerTls::Explicit, core::kProtocolFtpes},
                      PeerCase{Server::Proftpd, FtpPeerTls::Explicit, core::kProtocolFtp},
                      PeerCase{Server::Proftpd, FtpPeerTls::Implicit, core::kProtocolFtps},
                      PeerCase{Server::Proftpd, FtpPeerTls::Implicit, core::kProtocolFtps, true},
                      PeerCase{Server::PureFtpd, FtpPeerTls::Off, core::kProtocolInsecureFtp},
                      PeerCase{Server::PureFtpd, FtpPeerTls::Explicit, core::kProtocolFtpes},
                      PeerCase{Server::PureFtpd, FtpPeerTls::Explicit, core::kProtocolFtp},
                      PeerCase{Server::Pyftpdlib, FtpPeerTls::Off, core::kProtocolInsecureFtp},
                      PeerCase{Server::Pyftpdlib, FtpPeerTls::Explicit, core::kProtocolFtpes},
                      PeerCase{Server::Pyftpdlib, FtpPeerTls::Explicit, core::kProtocolFtp}),
    case_name);

class FtpPeerFaults : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override { QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(GetParam())); }
};

// The servers that can refuse one of the two modes.
class FtpPeerModeFallback : public FtpPeerFaults {};

TEST_P(FtpPeerModeFallback, FallbackBetweenModes) {
  struct {
    bool passive_allowed;
    core::PasvMode first;
    std::string fallback;
  } cases[] = {
      {false, core::PasvMode::Passive, "Falling back to active mode"},
      {true, core::PasvMode::Active, "Falling back to passive mode"},
  };
  for (const auto& c : cases) {
    FtpPeerOptions options;
    options.passive = c.passive_allowed;
    options.active = !c.passive_allowed;
    auto peer = test::start_ftp_server(GetParam(), options);
    FtpHarness h;
    FtpBackend backend;
    h.new_command();
    ASSERT_EQ(h.run(backend.connect(h.ctx, site_of(peer, core::kProtocolInsecureFtp),
                                    credentials_of(peer))),
              CommandResult::Ok)
        << h.log_text();
    auto listed = list_in_mode(h, backend, c.first);
    EXPECT_NE(listed.data.find("hello.txt"), std::string::npos) << h.log_text();
    EXPECT_TRUE(h.logged(LogKind::Status, c.fallback)) << h.log_text();
    // Nothing of the fallback is remembered: the next listing tries the first mode again.
    h.clear_events();
    listed = list_in_mode(h, backend, c.first);
    EXPECT_TRUE(h.logged(LogKind::Status, c.fallback));
    EXPECT_EQ(listed.final_code, 226);
  }
}

// A named account (vsftpd: the system's test account) whose right password signs in, so the
// refusal is the password's. The refusal names the server's reason and asks again on the same
// connection: the right password then signs in; cancelling the question leaves the refusal.
TEST_P(FtpPeerFaults, WrongPasswordSaysWhyAndOffersASecondTry) {
  FtpPeerOptions options;
  options.local_account = true;
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(GetParam(), options));
  auto peer = test::start_ftp_server(GetParam(), options);
  ASSERT_NE(peer.user, "anonymous");
  for (const bool second_try : {true, false}) {
    SCOPED_TRACE(second_try ? "right password the second time" : "question cancelled");
    FtpHarness h;
    std::vector<PasswordPrompt> asked;
    h.answer_prompts([&](const EnginePrompt& prompt) -> std::optional<PromptAnswer> {
      if (const auto* question = std::get_if<PasswordPrompt>(&prompt)) asked.push_back(*question);
      if (!second_try) return PromptAnswer{PasswordAnswer{"", std::nullopt, true}};
      return PromptAnswer{PasswordAnswer{peer.password, peer.user, false}};
    });
    FtpBackend backend;
    h.new_command();
    auto result = h.run(backend.connect(h.ctx, site_of(peer, core::kProtocolInsecureFtp),
                                        credentials_of(peer, "wrong-password")));
    ASSERT_EQ(asked.size(), 1u) << h.log_text();
    EXPECT_EQ(asked[0].user, peer.user);
    EXPECT_EQ(asked[0].flags, 1);
    // The server's own words, as its 530 reply gave them, in the question and the error.
    std::string said;
    for (const auto& log : h.logs()) {
      if (log.kind == LogKind::Reply && log.text.starts_with("530 ")) said = log.text.substr(4);
    }
    ASSERT_FALSE(said.empty()) << h.log_text();
    EXPECT_EQ(asked[0].message.rfind("The server refused the sign-in: " + said, 0), 0u)
        << asked[0].message;
    EXPECT_TRUE(h.logged(LogKind::Error, "Could not sign in to the server: 530 " + said))
        << h.log_text();
    EXPECT_FALSE(h.any_log_contains("wrong-password"));
    EXPECT_FALSE(h.any_log_contains(peer.password));
    if (second_try) {
      EXPECT_EQ(result, CommandResult::Ok) << h.log_text() << peer.server->output();
      EXPECT_TRUE(backend.is_connected());
    } else {
      EXPECT_EQ(result, CommandResult::FailedFinal);
      EXPECT_FALSE(backend.is_connected());
    }
  }
}

TEST_P(FtpPeerFaults, CancelDuringADownload) {
  FtpPeerOptions options;
  options.tls = FtpPeerTls::Explicit;
  auto peer = test::start_ftp_server(GetParam(), options);
  test::write_file(peer.root / "big.bin", std::string(8 << 20, 'b'));
  FtpHarness h;
  h.answer_prompts(testing::accept_certificates);
  h.set(core::OptionId::EnableSpeedLimits, "1");
  h.set(core::OptionId::SpeedlimitInbound, "256");
  FtpBackend backend;
  h.new_command();
  ASSERT_EQ(
      h.run(backend.connect(h.ctx, site_of(peer, core::kProtocolFtpes), credentials_of(peer))),
      CommandResult::Ok)
      << h.log_text();

  h.new_command();
  std::atomic<std::size_t> received = 0;
  auto running = h.start(backend.run_operation(h.ctx, [&](FtpSession& s) -> Task<CommandResult> {
    auto stream = co_await open_data_connection(s, h.ctx, "RETR big.bin", 0);
    if (!stream) co_return ftp_report_error(s, stream.error());
    std::array<std::uint8_t, 65536> buffer;
    for (;;) {
      auto read = co_await ftp_data_read(h.ctx, *stream, buffer);
      if (read.kind != DataRead::Kind::Data) {
        co_await ftp_abort_data_command(s, h.ctx, *stream);
        co_return read.kind == DataRead::Kind::Interrupted&& cancel_requested(h.ctx)
            ? CommandResult::Cancelled
            : CommandResult::Failed;
      }
      received += read.bytes;
    }
  }));
  // Cancel once data flows (a busy machine can take long over the TLS data connection).
  const auto started = std::chrono::steady_clock::now();
  while (received.load() == 0 && std::chrono::steady_clock::now() - started < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  h.cancel();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), CommandResult::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_GT(received.load(), 0u);
  EXPECT_LT(received.load(), std::size_t{8} << 20);
  // The cancelled command left the control connection out of step: the backend reports it
  // lost, and a new connect works.
  EXPECT_FALSE(backend.is_connected());
  h.new_command();
  EXPECT_EQ(
      h.run(backend.connect(h.ctx, site_of(peer, core::kProtocolFtpes), credentials_of(peer))),
      CommandResult::Ok)
      << h.log_text();
}

// A download broken off by the client before it reads a byte (as a resume over a file that is
// no partial copy of the server's breaks off its first reply) leaves the session in step: the
// next command gets its own reply, unless the server ended the session (proftpd's TLS may),
// which the client then knows; never a time-out. pure-ftpd over TLS answers many such cuts with
// nothing at all, so a few rounds run (the scripted server's test shows each case on cue).
TEST_P(FtpPeerFaults, ADownloadBrokenOffLeavesTheSessionInStep) {
  FtpPeerOptions options;
  options.tls = FtpPeerTls::Explicit;
  auto peer = test::start_ftp_server(GetParam(), options);
  test::write_file(peer.root / "big.bin", std::string(8 << 20, 'b'));
  FtpHarness h;
  h.answer_prompts(testing::accept_certificates);
  FtpBackend backend;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    if (!backend.is_connected()) {
      h.new_command();
      ASSERT_EQ(
          h.run(backend.connect(h.ctx, site_of(peer, core::kProtocolFtpes), credentials_of(peer))),
          CommandResult::Ok)
          << h.log_text();
    }
    bool in_session = false;
    bool ended_by_server = false;
    std::uint16_t next_code = 0;
    h.new_command();
    auto result = h.run(backend.run_operation(h.ctx, [&](FtpSession& s) -> Task<CommandResult> {
      auto stream = co_await open_data_connection(s, h.ctx, "RETR big.bin", 0);
      if (!stream) co_return ftp_report_error(s, stream.error());
      co_await ftp_abort_data_command(s, h.ctx, *stream);
      in_session = s.connected;
      ended_by_server = !s.connected && s.closed_by_server;
      if (!in_session) co_return CommandResult::Ok;
      auto pwd = co_await ftp_command(s, "PWD", &h.ctx);
      if (!pwd) co_return pwd.error();
      next_code = pwd->code;
      co_return CommandResult::Ok;
    }));
    ASSERT_EQ(result, CommandResult::Ok) << h.log_text();
    EXPECT_TRUE(in_session || ended_by_server) << h.log_text();
    if (in_session) {
      EXPECT_EQ(next_code, 257) << h.log_text();
    }
  }
}

// A server that keeps no TLS sessions gives the client none to offer: the data connection is
// not resumed, which is no sign of a downgrade, and nothing is stored about the server.
TEST(FtpPeerTlsResumption, ServerWithoutSessions) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(Server::Proftpd));
  FtpPeerOptions options;
  options.tls = FtpPeerTls::Explicit;
  options.tls12_only = true;
  options.resume_sessions = false;
  auto peer = test::start_ftp_server(Server::Proftpd, options);
  for (std::optional<bool> stored : {std::optional<bool>(), std::optional<bool>(true)}) {
    FtpHarness h;
    int asked = 0;
    h.answer_prompts([&](const EnginePrompt& prompt) -> std::optional<PromptAnswer> {
      if (std::holds_alternative<SessionResumptionPrompt>(prompt)) ++asked;
      return testing::accept_certificates(prompt);
    });
    if (stored) h.trust_store->set_ftp_resumption(peer.host(), peer.port(), *stored);
    FtpBackend backend;
    h.new_command();
    ASSERT_EQ(
        h.run(backend.connect(h.ctx, site_of(peer, core::kProtocolFtpes), credentials_of(peer))),
        CommandResult::Ok)
        << h.log_text();
    auto listed = list_in_mode(h, backend, core::PasvMode::Passive);
    EXPECT_NE(listed.data.find("hello.txt"), std::string::npos) << h.log_text();
    EXPECT_EQ(listed.resumption, DataTlsResumption::NotResumed);
    EXPECT_TRUE(h.logged(LogKind::Status, "TLS session resumption failed on the data connection"));
    EXPECT_FALSE(h.any_log_contains("downgrade"));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(h.trust_store->ftp_resumption(peer.host(), peer.port()), stored);
  }
}

// An FTP proxy signs in on the control connection, where TLS keeps its password from the
// network: nothing is asked about it then. The server stands in for the proxy, with a sign-in
// sequence whose last step carries the proxy's password (left out once the server has signed
// the user in).
TEST(FtpPeerGateway, PasswordOverTlsIsNotAskedAbout) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(Server::Proftpd));
  FtpPeerOptions options;
  options.tls = FtpPeerTls::Explicit;
  auto peer = test::start_ftp_server(Server::Proftpd, options);
  FtpHarness h;
  std::atomic<int> asked = 0;
  h.answer_prompts([&](const EnginePrompt& prompt) -> std::optional<PromptAnswer> {
    if (!std::holds_alternative<InsecureConnectionPrompt>(prompt)) {
      return testing::accept_certificates(prompt);
    }
    ++asked;
    return PromptAnswer{InsecureConnectionAnswer{true, false}};
  });
  h.set(core::OptionId::FtpProxyType, "4");
  h.set(core::OptionId::FtpProxyHost, fmt::format("{}:{}", peer.host(), peer.port()));
  h.set(core::OptionId::FtpProxyUser, "gate");
  h.set(core::OptionId::FtpProxyPassword, "gatepw");
  h.set(core::OptionId::FtpProxyLoginSequence, "USER %u\nPASS %p\nACCT %w");
  FtpBackend backend;
  h.new_command();
  ASSERT_EQ(
      h.run(backend.connect(h.ctx, site_of(peer, core::kProtocolFtpes), credentials_of(peer))),
      CommandResult::Ok)
      << h.log_text();
  EXPECT_EQ(asked.load(), 0) << h.log_text();
}

// A session left idle past the server's idle time-out, which the server ended: our end is
// closed as soon as the server's is, rather than left half-closed, and the next operation
// connects again once, without a word of error, and lists the folder it was asked for.
class FtpPeerIdleTimeout : public FtpPeerFaults {};

TEST_P(FtpPeerIdleTimeout, AnIdleSessionTheServerClosedIsClosedAndConnectsAgainQuietly) {
  FtpPeerOptions options;
  // proftpd's timers count whole seconds from its clock's last tick: a time-out of 1 s may end
  // the session before the sign-in is through. 3 s leave it at least 2.
  options.idle_timeout_seconds = 3;
  auto peer = test::start_ftp_server(GetParam(), options);
  FtpHarness h;
  FtpBackend backend;
  h.new_command();
  ASSERT_EQ(h.run(backend.connect(h.ctx, site_of(peer, core::kProtocolInsecureFtp),
                                  credentials_of(peer))),
            CommandResult::Ok)
      << h.log_text();
  ASSERT_TRUE(test::connected_to(peer.port()));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (test::connected_to(peer.port()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(test::connected_to(peer.port()))
      << (test::server_closed_connection(peer.port()) ? "left in CLOSE_WAIT"
                                                      : "the server kept the session");
  EXPECT_TRUE(backend.is_connected());  // the next operation connects again

  h.clear_events();
  h.new_command();
  auto listed = h.run(backend.list(h.ctx, *core::server_path_parse("/sub", core::ServerType::Unix),
                                   "", true, false, false));
  ASSERT_TRUE(listed) << h.log_text();
  EXPECT_EQ(core::server_path_display(listed->path), "/sub");
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].name, "inner.txt");
  EXPECT_TRUE(
      h.logged(LogKind::Status,
               "The server closed the connection while it was idle, connecting again\u2026"))
      << h.log_text();
  for (const auto& line : h.logs()) {
    EXPECT_NE(line.kind, LogKind::Error) << line.text;
  }
  EXPECT_TRUE(backend.is_connected());
}

std::string server_name(const ::testing::TestParamInfo<Server>& info) {
  return test::ftp_server_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpPeerFaults,
                         ::testing::Values(Server::Vsftpd, Server::Proftpd, Server::PureFtpd,
                                           Server::Pyftpdlib),
                         server_name);
// pure-ftpd's idle time-out counts in whole minutes.
INSTANTIATE_TEST_SUITE_P(Servers, FtpPeerIdleTimeout,
                         ::testing::Values(Server::Vsftpd, Server::Proftpd, Server::Pyftpdlib),
                         server_name);
INSTANTIATE_TEST_SUITE_P(Servers, FtpPeerModeFallback,
                         ::testing::Values(Server::Vsftpd, Server::Proftpd, Server::Pyftpdlib),
                         server_name);

}  // namespace
}  // namespace quillon::engine::ftp
