// TLS upgrades and data-connection handshakes against `openssl s_server` with certificates
// made here: signed by the test CA that SSL_CERT_FILE names, self-signed, expired, for
// another name, and a server that speaks TLS 1.2 only.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/net/connect.hpp"
#include "engine/net/tls_upgrade.hpp"
#include "net_test_certs.hpp"
#include "net_test_harness.hpp"
#include "support/peer_server.hpp"

namespace quillon::engine {
namespace {

using core::OptionId;
using net_testing::NetHarness;
using net_testing::SilentListener;
using test::make_test_cert;
using test::PeerLaunch;
using test::PeerServer;
using test::process_test_ca;
using test::TestCert;
using test::TestCertRequest;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// `openssl s_server` presenting the certificate; it sends every line back reversed.
PeerLaunch s_server(const TestCert& cert, bool tls12_only = false) {
  // The certificate and key reach the server as two files in the directory given to configure, and
  // the server listens on loopback only.
  PeerLaunch peer_launch;
  peer_launch.name = "openssl s_server";
  peer_launch.program = test::find_program("openssl").value_or("");
  // This closure is returned to the caller, so it holds copies of the certificate and the flag.
  // References would point at parameters that are gone once s_server returns.
  peer_launch.configure = [cert, tls12_only](const std::filesystem::path& dir, std::uint16_t port) {
    test::write_file(dir / "cert.pem", cert.cert_pem);
    test::write_file(dir / "key.pem", cert.key_pem);
    std::vector<std::string> args = {"s_server",
                                     "-accept",
                                     fmt::format("127.0.0.1:{}", port),
                                     "-cert",
                                     (dir / "cert.pem").string(),
                                     "-key",
                                     (dir / "key.pem").string(),
                                     "-rev",
                                     "-quiet"};
    if (tls12_only) args.push_back("-tls1_2");
    return args;
  };
  return peer_launch;
}

// A leaf signed by the process's test CA. Both day counts are relative to now, so (-1, 30) is
// valid today, while (-10, -1) began ten days ago and expired yesterday.
TestCert ca_signed(std::vector<std::string> names = {"localhost"}, long from = -1,
                   long until = 30) {
  TestCertRequest peer_launch;
  // Read before the move on the next line, which empties names. The first name becomes the common
  // name, and all of them go into the subject alternative names.
  peer_launch.common_name = names.empty() ? "" : names.front();
  peer_launch.dns_names = std::move(names);
  // The request's default would add 127.0.0.1. Without it the certificate matches by DNS name
  // only.
  peer_launch.ip_addresses = {};
  peer_launch.valid_from_days = from;
  peer_launch.valid_until_days = until;
  return make_test_cert(peer_launch, &process_test_ca());
}

// A failed upgrade leaves echoed empty. A failed write after a good upgrade does too, but result
// then still reports success, so a test that cares about the traffic has to compare echoed.
struct Upgrade {
  std::expected<void, CommandResult> result;
  std::string echoed;  // the server's answer to "abc\n" over the upgraded connection
};

// Connects to the server, upgrades the connection for `host`, and talks over it.
asio::awaitable<Upgrade> connect_and_upgrade(NetHarness& h, ControlConnection& conn,
                                             std::string host, std::uint16_t port) {
  // The dialled address is fixed and host serves only as the name given to the upgrade. That lets
  // a test pass a name such as "bad host" without any name lookup getting in the way.
  std::string loopback = "127.0.0.1";  // a named argument: see connect.cpp on GCC 12
  auto socket = co_await connect_direct(h.ctx, std::move(loopback), port);
  if (!socket) co_return Upgrade{std::unexpected(CommandResult::Failed), {}};
  // The upgrade works on the stream held by the reader, so the stream goes in first. Afterwards
  // the tests ask the reader whether it holds a TLS stream, a plain one or none.
  conn.reader.put_stream(std::move(*socket));
  conn.host = std::move(host);
  conn.port = port;
  conn.options = h.options;
  conn.events = h.ctx.events;
  Upgrade out;
  out.result = co_await tls_upgrade_connection(conn, h.ctx);
  if (!out.result) co_return out;
  static const std::string line = "abc\n";
  // A true result from write_all means that the write failed.
  if (co_await conn.reader.write_all(
          {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()})) {
    co_return out;
  }
  // Four bytes is the length of the expected "cba\n", which may arrive in pieces. An error or a
  // read of zero bytes ends the loop with whatever came. In TLS 1.3 session tickets follow the
  // handshake and are processed during reads, so this exchange also matters to the tests that
  // resume the session later.
  while (out.echoed.size() < 4) {
    auto n = co_await conn.reader.fill();
    if (!n || *n == 0) break;
    auto bytes = conn.reader.buffered();
    out.echoed.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    conn.reader.consume(bytes.size());
  }
  co_return out;
}

// Ends the TLS session of the connection properly (a session whose connection is dropped
// without close_notify cannot be resumed) and closes it.
asio::awaitable<bool> close_tls(ControlConnection& conn) {
  // The reader gives up its stream here, so the connection has none afterwards, even when the
  // stream turns out not to be TLS and the result is false.
  auto stream = conn.reader.take_stream();
  auto* tls = std::get_if<TlsStream>(&stream);
  if (tls == nullptr) co_return false;
  auto [ec] = co_await tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
  // The peer may close the socket without sending its own close_notify. That shows up as end of
  // file or a truncated stream, and counts as a proper close here.
  co_return !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

struct DataHandshake {
  std::expected<void, CommandResult> result;
  bool resumed = false;
};

// A second connection secured with the control connection's set-up, as a data connection is.
asio::awaitable<DataHandshake> data_handshake(NetHarness& h, const TlsSetup& setup,
                                              std::uint16_t port) {
  std::string loopback = "127.0.0.1";  // a named argument: see connect.cpp on GCC 12
  auto socket = co_await connect_direct(h.ctx, std::move(loopback), port);
  if (!socket) co_return DataHandshake{std::unexpected(CommandResult::Failed)};
  // The setup is held by reference across this wait, so the control connection that owns it must
  // stay alive until the coroutine finishes. Calling it through NetHarness::run ensures that,
  // since run blocks for the result.
  auto tls = co_await tls_handshake_with_timeout(h.ctx, setup, std::move(*socket));
  if (!tls) co_return DataHandshake{std::unexpected(tls.error())};
  // The TLS stream is local and is dropped on return, which frees the one-at-a-time server for the
  // next connection.
  co_return DataHandshake{{}, SSL_session_reused(tls->native_handle()) == 1};
}

// With permanently false the acceptance lasts for this run only; with true the trust store also
// saves the certificate.
std::optional<PromptAnswer> accept(bool permanently = false) {
  return CertificateAnswer{true, permanently, false};
}
std::optional<PromptAnswer> refuse() { return CertificateAnswer{false, false, false}; }

class TlsPeer : public ::testing::Test {
 protected:
  // Runs before each test body, so SSL_CERT_FILE is set before a harness or a server exists. The
  // CA is a function-local static: later calls return the same one.
  void SetUp() override { process_test_ca(); }
};

TEST_F(TlsPeer, SystemTrustedCertificateIsAcceptedAndSessionsResume) {
  auto cert = ca_signed();
  PeerServer server(s_server(cert));
  NetHarness h;
  h.set(OptionId::TrustSystemTrustStore, "1");
  // Declared after the harness, so it is destroyed first and its stream does not outlive the
  // harness's runtime.
  ControlConnection conn;
  auto up = h.run(connect_and_upgrade(h, conn, "localhost", server.port()));
  ASSERT_TRUE(up.result) << h.log_text();
  EXPECT_EQ(up.echoed, "cba\n");
  EXPECT_TRUE(conn.reader.is_tls());
  EXPECT_TRUE(h.events_of<PromptEvent>().empty());

  auto sessions = h.events_of<TlsSession>();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& d = sessions[0].details;
  EXPECT_EQ(d.host, "localhost");
  EXPECT_EQ(d.port, server.port());
  EXPECT_EQ(d.protocol, "TLS 1.3");
  EXPECT_EQ(d.cipher, "TLS13_AES_256_GCM_SHA384");
  EXPECT_EQ(d.key_exchange, "X25519");
  EXPECT_EQ(d.mac, "AEAD");
  EXPECT_EQ(d.application_protocol, "");
  EXPECT_TRUE(d.system_trusted);
  EXPECT_FALSE(d.name_mismatch);
  // s_server sends the end-entity certificate and the CA it found on its own.
  ASSERT_EQ(d.certificates.size(), 2u);
  EXPECT_EQ(d.certificates[0].der, cert.der);
  EXPECT_EQ(d.certificates[1].der, process_test_ca().der);

  // Log order: the status lines of the upgrade, then the session event.
  auto lines = h.log_lines();
  ASSERT_GE(lines.size(), 2u);
  // Only the last two lines are compared, since connecting may log lines of its own before them.
  EXPECT_EQ(lines[lines.size() - 2], "0 Starting TLS\u2026");
  EXPECT_EQ(lines.back(), "0 Encrypted connection established");
  auto events = h.events();
  EXPECT_TRUE(std::holds_alternative<TlsSession>(events.back()));

  // The accepted certificate is pinned, and a second connection resumes the session
  // (s_server serves one connection at a time: the first one is closed before).
  ASSERT_TRUE(conn.tls_setup);
  conn.reader.take_stream();
  EXPECT_EQ(conn.tls_setup->verifier->pinned(), cert.der);
  // Resets the flag, so that the check below speaks of the data handshake alone. offered() tells
  // that the store handed out a session, while resumed tells that the server took it.
  conn.tls_setup->session_store->clear_offered();
  auto data = h.run(data_handshake(h, *conn.tls_setup, server.port()));
  ASSERT_TRUE(data.result) << h.log_text();
  EXPECT_TRUE(conn.tls_setup->session_store->offered());
  EXPECT_TRUE(data.resumed);

  // A second upgrade of the same connection is refused and drops the stream.
  ASSERT_TRUE(h.run(connect_and_upgrade(h, conn, "localhost", server.port())).result);
  h.clear_events();
  auto again = h.run(tls_upgrade_connection(conn, h.ctx));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), CommandResult::Failed);
  EXPECT_EQ(h.log_lines(), std::vector<std::string>{"1 The connection is already encrypted"});
  EXPECT_TRUE(conn.reader.is_absent());
}

TEST_F(TlsPeer, UntrustedCertificatesGoToTheUserWithTheirChain) {
  // system_trust_option is the setting given to the harness; the two fields after it are the flags
  // expected in the prompt.
  struct Case {
    const char* label;
    TestCert cert;
    bool system_trust_option;
    bool system_trusted;
    bool name_mismatch;
  };
  TestCertRequest self_request;
  self_request.ip_addresses.clear();
  std::vector<Case> cases;
  // The CA is among the system roots, but with the option off the prompt must still report the
  // chain as not system trusted.
  cases.push_back({"ca-signed, option off", ca_signed(), false, false, false});
  cases.push_back({"self-signed", make_test_cert(self_request), true, false, false});
  cases.push_back({"expired", ca_signed({"localhost"}, -10, -1), true, false, false});
  // The chain is trusted and only the name is wrong, so both flags are true: a trusted chain alone
  // does not spare the user the question.
  cases.push_back({"wrong name", ca_signed({"other.example"}), true, true, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    PeerServer server(s_server(c.cert));
    NetHarness h;
    h.set(OptionId::TrustSystemTrustStore, c.system_trust_option ? "1" : "0");
    // The harness calls the responder while holding its event mutex, so a responder must not call
    // events() or anything else that takes that mutex.
    h.answer_prompts([](const PromptEvent&) { return refuse(); });
    ControlConnection conn;
    auto up = h.run(connect_and_upgrade(h, conn, "localhost", server.port()));
    ASSERT_FALSE(up.result);
    // A refusal by the user ends in FailedFinal, unlike a failed handshake or a timeout, which the
    // other tests see as Failed.
    EXPECT_EQ(up.result.error(), CommandResult::FailedFinal);
    EXPECT_EQ(h.log_lines().back(), "1 Certificate not accepted, closing the connection");
    EXPECT_TRUE(conn.reader.is_absent());
    EXPECT_FALSE(conn.tls_setup);

    auto prompts = h.events_of<PromptEvent>();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_GT(prompts[0].request_id, 0u);
    auto* cert_prompt = std::get_if<CertificatePrompt>(&prompts[0].prompt);
    ASSERT_NE(cert_prompt, nullptr);
    const auto& d = cert_prompt->details;
    ASSERT_FALSE(d.certificates.empty());
    EXPECT_EQ(d.certificates[0].der, c.cert.der);
    EXPECT_EQ(d.system_trusted, c.system_trusted);
    EXPECT_EQ(d.name_mismatch, c.name_mismatch);
    EXPECT_EQ(d.protocol, "TLS 1.3");
    EXPECT_TRUE(h.events_of<TlsSession>().empty());
  }
}

TEST_F(TlsPeer, AcceptedCertificateIsRememberedByTheTrustStore) {
  auto cert = ca_signed({"localhost"}, -10, -1);  // expired
  PeerServer server(s_server(cert));
  NetHarness h;
  int prompts = 0;
  // Expiry forces the question whatever the system trust option says. Counting the calls shows
  // later whether the second connection asked again.
  h.answer_prompts([&](const PromptEvent&) {
    ++prompts;
    return accept(false);
  });
  ControlConnection first;
  ASSERT_TRUE(h.run(connect_and_upgrade(h, first, "localhost", server.port())).result);
  EXPECT_EQ(prompts, 1);
  // The certificate was accepted for "localhost"; the upper-case spelling checks that host names
  // are compared without regard to case.
  EXPECT_TRUE(h.trust_store->is_trusted("LOCALHOST", server.port(), cert.der, true));
  EXPECT_TRUE(storage::trust_store_list(*h.trust_store).empty());  // for this run only

  // The next connection in the same run is accepted without asking.
  first.reader.take_stream();
  ControlConnection second;
  // A new ControlConnection has no pinned certificate or set-up, so the acceptance can only come
  // from the trust store that the harness shares between connections.
  auto up = h.run(connect_and_upgrade(h, second, "localhost", server.port()));
  ASSERT_TRUE(up.result) << h.log_text();
  EXPECT_EQ(up.echoed, "cba\n");
  EXPECT_EQ(prompts, 1);
}

TEST_F(TlsPeer, PermanentAcceptanceIsSaved) {
  TestCertRequest peer_launch;
  auto cert = make_test_cert(peer_launch);  // self-signed
  PeerServer server(s_server(cert));
  NetHarness h;
  h.answer_prompts([](const PromptEvent&) { return accept(true); });
  ControlConnection conn;
  ASSERT_TRUE(h.run(connect_and_upgrade(h, conn, "localhost", server.port())).result);
  auto saved = storage::trust_store_list(*h.trust_store);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].data, cert.der);
  EXPECT_EQ(saved[0].port, server.port());
}

TEST_F(TlsPeer, DataConnectionMustPresentThePinnedCertificate) {
  auto control_cert = ca_signed();
  // Same names and same issuer as control_cert, but its own key and random serial number. Passing
  // the pin check thus takes the very same certificate, not merely an equally valid one.
  auto other_cert = ca_signed();  // valid too, but another certificate
  PeerServer control(s_server(control_cert));
  PeerServer other(s_server(other_cert));
  NetHarness h;
  h.set(OptionId::TrustSystemTrustStore, "1");
  ControlConnection conn;
  ASSERT_TRUE(h.run(connect_and_upgrade(h, conn, "localhost", control.port())).result);
  h.clear_events();
  auto data = h.run(data_handshake(h, *conn.tls_setup, other.port()));
  ASSERT_FALSE(data.result);
  EXPECT_EQ(data.result.error(), CommandResult::Failed);
  EXPECT_EQ(h.log_lines().back(),
            "1 The TLS handshake failed: unexpected error: Certificate differs from the control "
            "connection's certificate");
  EXPECT_EQ(conn.tls_setup->verifier->chain().front(), other_cert.der);  // recorded all the same
  // The control connection's own server still passes.
  conn.reader.take_stream();
  // The refused handshake replaced the recorded chain but not the pin, so the original certificate
  // still matches.
  EXPECT_TRUE(h.run(data_handshake(h, *conn.tls_setup, control.port())).result);
}

TEST_F(TlsPeer, MinimumTlsVersionOption) {
  auto cert = ca_signed();
  PeerServer server(s_server(cert, true));
  NetHarness h;
  h.set(OptionId::TrustSystemTrustStore, "1");
  // Both values allow TLS 1.2, the only version this server speaks. The value "2" further down
  // rules it out, and the handshake fails.
  for (const char* value : {"0", "1"}) {
    h.set(OptionId::MinimumTlsVersion, value);
    h.clear_events();
    ControlConnection conn;
    auto up = h.run(connect_and_upgrade(h, conn, "localhost", server.port()));
    ASSERT_TRUE(up.result) << h.log_text();
    EXPECT_EQ(up.echoed, "cba\n");
    auto sessions = h.events_of<TlsSession>();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].details.protocol, "TLS 1.2");
    // ECDSA in the suite name follows from the P-256 key that make_test_cert uses by default.
    EXPECT_EQ(sessions[0].details.cipher, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
    EXPECT_EQ(sessions[0].details.key_exchange, "X25519");
    EXPECT_EQ(sessions[0].details.mac, "AEAD");

    // TLS 1.2 sessions resume on the data connections too.
    ASSERT_TRUE(h.run(close_tls(conn)));
    conn.tls_setup->session_store->clear_offered();
    auto data = h.run(data_handshake(h, *conn.tls_setup, server.port()));
    ASSERT_TRUE(data.result);
    EXPECT_TRUE(conn.tls_setup->session_store->offered());
    EXPECT_TRUE(data.resumed);
  }

  h.set(OptionId::MinimumTlsVersion, "2");
  h.clear_events();
  ControlConnection conn;
  auto up = h.run(connect_and_upgrade(h, conn, "localhost", server.port()));
  ASSERT_FALSE(up.result);
  EXPECT_EQ(up.result.error(), CommandResult::Failed);
  EXPECT_TRUE(h.log_lines().back().starts_with("1 The TLS handshake failed: ")) << h.log_text();
  EXPECT_TRUE(conn.reader.is_absent());
}

TEST_F(TlsPeer, CancelWhileThePromptWaits) {
  TestCertRequest peer_launch;
  PeerServer server(s_server(make_test_cert(peer_launch)));
  NetHarness h;
  // Marks the current cancel count, so that only a cancel raised from here on applies to this
  // command.
  h.new_command();
  ControlConnection conn;
  // No responder is set, so the prompt stays open. start is used instead of run because this
  // thread has to stay free to raise the cancel.
  auto future = h.start(connect_and_upgrade(h, conn, "localhost", server.port()));
  // Polls for up to 500 times 20 ms, about ten seconds, until the prompt has arrived.
  for (int i = 0; i < 500 && h.events_of<PromptEvent>().empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(h.events_of<PromptEvent>().size(), 1u);
  h.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto up = future.get();
  ASSERT_FALSE(up.result);
  EXPECT_EQ(up.result.error(), CommandResult::Cancelled);
  EXPECT_EQ(h.log_lines().back(), "0 Starting TLS\u2026");  // nothing logged after it
}

TEST_F(TlsPeer, SilentServerTimesOutOrIsCancelled) {
  // The kernel completes the TCP connection, so connecting succeeds and it is the TLS handshake
  // that waits for an answer.
  SilentListener server;
  NetHarness h;
  h.set(OptionId::Timeout, "1");
  ControlConnection conn;
  auto up = h.run(connect_and_upgrade(h, conn, "localhost", server.port()));
  ASSERT_FALSE(up.result);
  EXPECT_EQ(up.result.error(), CommandResult::Failed);
  EXPECT_EQ(h.log_lines().back(), "1 The connection timed out after 1 seconds without activity");

  h.set(OptionId::Timeout, "0");
  // Without this, wait_for_log below would match the "Starting TLS" line of the first attempt and
  // the cancel could come before the second handshake began.
  h.clear_events();
  h.new_command();
  ControlConnection second;
  auto future = h.start(connect_and_upgrade(h, second, "localhost", server.port()));
  ASSERT_TRUE(h.wait_for_log("Starting TLS"));
  // The attempt must still be waiting at this point, so that the cancel is what ends it.
  EXPECT_EQ(future.wait_for(500ms), std::future_status::timeout);
  h.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto cancelled = future.get();
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(cancelled.result.error(), CommandResult::Cancelled);
  EXPECT_EQ(h.log_lines().back(), "0 Starting TLS\u2026");
}

TEST_F(TlsPeer, InvalidHostNameLeavesTheConnectionPlain) {
  SilentListener server;
  NetHarness h;
  ControlConnection conn;
  auto up = h.run(connect_and_upgrade(h, conn, "bad host", server.port()));
  ASSERT_FALSE(up.result);
  EXPECT_EQ(up.result.error(), CommandResult::FailedFinal);
  EXPECT_EQ(h.log_lines().back(), "1 Invalid host name bad host");
  // The name is rejected before any handshake, so the plain stream is still in the reader, whereas
  // the failed upgrades in the other tests leave it absent.
  EXPECT_TRUE(conn.reader.is_plain());
}

}  // namespace
}  // namespace quillon::engine
