// The SMB backend's connect against Samba's smbd on loopback: every dialect from 2.0.2 to
// 3.1.1 with signing offered and required (HMAC-SHA256 and both CMAC key derivations), a
// file written and read back on each signed session, the refused sign-ins, an anonymous
// sign-in, and the connection through an HTTP CONNECT proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/options.hpp"
#include "core/protocol.hpp"
#include "engine/factory.hpp"
#include "engine/net/proxy.hpp"
#include "engine/smb/backend.hpp"
#include "engine/smb/commands.hpp"
#include "net_test_harness.hpp"
#include "support/smb_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::smb {
namespace {

using net_testing::NetHarness;
using test::SmbdOptions;
using test::SmbPeer;
using ::testing::Contains;
using ::testing::HasSubstr;

core::Server site(std::uint16_t port) {
  core::Server server;
  server.protocol = core::kProtocolSmb;
  server.host = "127.0.0.1";
  server.port = port;
  return server;
}

core::Credentials login(std::string user, std::string password = test::kSmbTestPassword) {
  core::Credentials credentials;
  credentials.logon_type = core::LogonType::Password;
  credentials.user = std::move(user);
  credentials.password = std::move(password);
  return credentials;
}

std::unique_ptr<SmbPeer> start_smbd(SmbdOptions options = {}) {
  // A missing Samba fails the test with the reason.
  if (auto why = test::smbd_unavailable()) {
    ADD_FAILURE() << *why;
    return nullptr;
  }
  return std::make_unique<SmbPeer>(std::move(options));
}

CommandResult connect(NetHarness& h, SmbBackend& backend, const core::Server& server,
                      const core::Credentials& credentials) {
  h.new_command();
  return h.run(backend.connect(h.ctx, server, credentials));
}

// Writes a file into the share through the signed session and reads it back.
asio::awaitable<SmbResult<Bytes>> round_trip(SmbSession& session, Bytes data) {
  auto tree = co_await smb_tree_connect(session, "SHARE");
  if (!tree) co_return std::unexpected(tree.error());
  auto created = co_await smb_create(session, *tree, "round trip.bin", create::kUpload);
  if (!created) co_return std::unexpected(created.error());
  const std::uint32_t chunk = smb_credit_limited_length(session, session.max_write_size);
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const ByteSpan piece =
        ByteSpan(data).subspan(at, std::min<std::size_t>(chunk, data.size() - at));
    auto written = co_await smb_write(session, *tree, created->file_id, at, piece);
    if (!written) co_return std::unexpected(written.error());
    if (*written != piece.size()) co_return std::unexpected(SmbError::fault("short write"));
  }
  if (auto closed = co_await smb_close(session, *tree, created->file_id); !closed) {
    co_return std::unexpected(closed.error());
  }
  auto opened = co_await smb_create(session, *tree, "round trip.bin", create::kDownload);
  if (!opened) co_return std::unexpected(opened.error());
  Bytes back;
  for (;;) {
    auto read =
        co_await smb_read(session, *tree, opened->file_id, back.size(), session.max_read_size);
    if (!read) co_return std::unexpected(read.error());
    if (read->empty()) break;
    const ByteSpan data = read->bytes();
    back.insert(back.end(), data.begin(), data.end());
  }
  (void)co_await smb_close(session, *tree, opened->file_id);
  co_return back;
}

struct DialectCase {
  const char* protocol;  // "server min protocol" and "server max protocol"
  const char* shown;     // the dialect in the log line
  SigningKind signing;
};

class SmbSignInPeer : public ::testing::TestWithParam<std::tuple<DialectCase, const char*>> {};

TEST_P(SmbSignInPeer, SignsInSignsAndMovesData) {
  const auto& [dialect_case, signing] = GetParam();
  auto peer = start_smbd(SmbdOptions{.min_protocol = dialect_case.protocol,
                                     .max_protocol = dialect_case.protocol,
                                     .signing = signing});
  ASSERT_TRUE(peer);
  NetHarness h;
  SmbBackend backend;
  ASSERT_EQ(connect(h, backend, site(peer->port()), login(test::kSmbTestUser)), CommandResult::Ok)
      << h.log_text() << peer->output();
  EXPECT_THAT(h.log_lines(), Contains(std::string("0 Connected, SMB ") + dialect_case.shown));
  EXPECT_THAT(h.log_lines(), Contains("0 Signed in, messages are signed"));
  ASSERT_TRUE(backend.is_connected());
  EXPECT_EQ(backend.session()->signing.kind, dialect_case.signing);

  // Every reply of these requests has its signature checked.
  Bytes data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  h.new_command();
  const auto back = h.run(backend.guarded(h.ctx, round_trip(*backend.session(), data)));
  ASSERT_TRUE(back) << back.error().text << " " << std::hex << back.error().status;
  EXPECT_EQ(*back, data);
  std::ifstream stored(peer->share_dir() / "round trip.bin", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(stored), {}), data);

  h.new_command();
  h.run(backend.disconnect(h.ctx));
  EXPECT_FALSE(backend.is_connected());
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, SmbSignInPeer,
    ::testing::Combine(::testing::Values(DialectCase{"SMB2_02", "2.0.2", SigningKind::HmacSha256},
                                         DialectCase{"SMB2_10", "2.1.0", SigningKind::HmacSha256},
                                         DialectCase{"SMB3_00", "3.0.0", SigningKind::AesCmac},
                                         DialectCase{"SMB3_02", "3.0.2", SigningKind::AesCmac},
                                         DialectCase{"SMB3_11", "3.1.1", SigningKind::AesCmac}),
                       ::testing::Values("auto", "mandatory")),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).protocol) + "_" + std::get<1>(info.param);
    });

TEST(SmbSignInPeerRefusals, WrongPasswordAndUnknownUserAreFinal) {
  auto peer = start_smbd();
  ASSERT_TRUE(peer);
  struct Case {
    core::Credentials credentials;
    std::string line;
  };
  const Case cases[] = {
      {login(test::kSmbTestUser, "wrong"),
       "1 Could not sign in: the server refused the user name or password"},
      // Samba maps an unknown user to its guest account ("map to guest = Bad User").
      {login("nosuchuser"),
       "1 Could not sign in: the server let the user in only as a guest, which usually means "
       "it doesn't know the user name"},
  };
  for (const auto& c : cases) {
    NetHarness h;
    SmbBackend backend;
    EXPECT_EQ(connect(h, backend, site(peer->port()), c.credentials), CommandResult::FailedFinal)
        << h.log_text();
    EXPECT_THAT(h.log_lines(), Contains(c.line)) << h.log_text();
    EXPECT_FALSE(backend.is_connected());
  }
}

TEST(SmbSignInPeerForms, DomainFormsAnonymousAndTheFactory) {
  auto peer = start_smbd();
  ASSERT_TRUE(peer);
  for (const std::string user : {"WORKGROUP\\quillon", "quillon@WORKGROUP", "  quillon  "}) {
    NetHarness h;
    SmbBackend backend;
    EXPECT_EQ(connect(h, backend, site(peer->port()), login(user)), CommandResult::Ok)
        << user << "\n"
        << h.log_text();
  }
  {
    NetHarness h;
    auto backend = make_backend(core::kProtocolSmb);
    ASSERT_NE(dynamic_cast<SmbBackend*>(backend.get()), nullptr);
    core::Credentials anonymous;
    anonymous.logon_type = core::LogonType::Anonymous;
    core::Server server = site(peer->port());
    server.host = " smb://\\\\127.0.0.1\\ ";
    h.new_command();
    EXPECT_EQ(h.run(backend->connect(h.ctx, server, anonymous)), CommandResult::Ok) << h.log_text();
    EXPECT_THAT(h.log_lines(), Contains("0 Signed in as a guest, messages aren't signed"));
  }
}

TEST(SmbSignInPeerProxy, ConnectsThroughHttpConnect) {
  auto peer = start_smbd();
  ASSERT_TRUE(peer);
  test::PeerSpec peer_spec;
  peer_spec.name = "tinyproxy";
  const auto program = test::find_program("tinyproxy");
  ASSERT_TRUE(program) << "tinyproxy is not installed";
  peer_spec.program = *program;
  peer_spec.configure = [](const std::filesystem::path& dir, std::uint16_t port) {
    test::write_file(dir / "tinyproxy.conf",
                     fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n", port));
    return std::vector<std::string>{"-d", "-c", (dir / "tinyproxy.conf").string()};
  };
  test::PeerServer proxy(peer_spec);
  NetHarness h;
  h.set(core::OptionId::ProxyType, std::to_string(static_cast<int>(ProxyKind::Http)));
  h.set(core::OptionId::ProxyHost, "127.0.0.1");
  h.set(core::OptionId::ProxyPort, std::to_string(proxy.port()));
  SmbBackend backend;
  EXPECT_EQ(connect(h, backend, site(peer->port()), login(test::kSmbTestUser)), CommandResult::Ok)
      << h.log_text();
  EXPECT_TRUE(h.wait_for_log("through the HTTP proxy")) << h.log_text();
  EXPECT_THAT(h.log_lines(), Contains("0 Signed in, messages are signed"));
}

}  // namespace
}  // namespace quillon::engine::smb
