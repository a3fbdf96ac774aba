// The SMB backend's connect against Samba's smbd on loopback: every dialect from 2.0.2 to
// 3.1.1 with signing offered and required (HMAC-SHA256 and both CMAC key derivations), a
// file written and read back on each signed session, the refused sign-ins, an anonymous
// sign-in, the connection through an HTTP CONNECT proxy, and a relay on the way that takes
// 3.1.1 out of the offer (caught by the signed check of the negotiation).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/options.hpp"
#include "core/protocol.hpp"
#include "engine/factory.hpp"
#include "engine/net/proxy.hpp"
#include "engine/smb/backend.hpp"
#include "engine/smb/commands.hpp"
#include "engine/smb/sign_in.hpp"
#include "net_test_harness.hpp"
#include "support/proxy_peers.hpp"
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
  EXPECT_THAT(h.log_lines(), Contains("0 " + std::string(kSmbContentsNotEncrypted)));
  ASSERT_TRUE(backend.is_connected());
  EXPECT_EQ(backend.session()->signing.kind, dialect_case.signing);
  // The signed check of the negotiation ran (and passed) exactly on 3.0 and 3.0.2.
  const bool checks = dialect_case.signing == SigningKind::AesCmac &&
                      std::string_view(dialect_case.protocol) != "SMB3_11";
  EXPECT_EQ(backend.session()->trees.contains("ipc$"), checks);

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

// A TCP relay between the client and smbd for one connection that can take the dialects from
// `strip_from` up out of the client's NEGOTIATE offer, as a party on the path would to force an
// older dialect (0: nothing taken out); everything else passes unchanged.
class NegotiateRelay {
 public:
  NegotiateRelay(std::uint16_t target, std::uint16_t strip_from)
      : target_(target), strip_from_(strip_from) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the relay cannot listen";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~NegotiateRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static bool read_all(int fd, std::uint8_t* at, std::size_t count) {
    while (count > 0) {
      const ssize_t got = ::read(fd, at, count);
      if (got <= 0) return false;
      at += got;
      count -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_all(int fd, const std::uint8_t* at, std::size_t count) {
    while (count > 0) {
      const ssize_t put = ::write(fd, at, count);
      if (put <= 0) return false;
      at += put;
      count -= static_cast<std::size_t>(put);
    }
    return true;
  }
  bool wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void run() {
    if (!wait(listener_)) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_);
    if (client >= 0 &&
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      relay(client, server);
    }
    if (client >= 0) ::close(client);
    ::close(server);
  }
  void relay(int client, int server) {
    // The first frame is the client's NEGOTIATE: a 4-byte length, the 64-byte header, then
    // DialectCount at 2, the negotiate contexts' offset and count at 28 and 32, the dialects
    // at 36.
    std::uint8_t prefix[4];
    if (!wait(client) || !read_all(client, prefix, 4)) return;
    Bytes message((std::size_t(prefix[1]) << 16) | (std::size_t(prefix[2]) << 8) | prefix[3]);
    if (!read_all(client, message.data(), message.size())) return;
    if (strip_from_ != 0) {
      std::uint8_t* body = message.data() + 64;
      std::vector<std::uint16_t> kept;
      for (std::size_t i = 0; i < std::size_t(body[2] | (body[3] << 8)); ++i) {
        const auto d = static_cast<std::uint16_t>(body[36 + 2 * i] | (body[37 + 2 * i] << 8));
        if (d < strip_from_) kept.push_back(d);
      }
      body[2] = static_cast<std::uint8_t>(kept.size());
      body[3] = 0;
      std::fill(body + 28, body + 36, 0);
      for (std::size_t i = 0; i < kept.size(); ++i) {
        body[36 + 2 * i] = static_cast<std::uint8_t>(kept[i]);
        body[37 + 2 * i] = static_cast<std::uint8_t>(kept[i] >> 8);
      }
      message.resize(64 + 36 + 2 * kept.size());
      prefix[1] = 0;
      prefix[2] = static_cast<std::uint8_t>(message.size() >> 8);
      prefix[3] = static_cast<std::uint8_t>(message.size());
    }
    if (!write_all(server, prefix, 4) || !write_all(server, message.data(), message.size())) {
      return;
    }
    std::uint8_t buffer[65536];
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop_) {
      if (::poll(ends, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (ends[i].revents == 0) continue;
        const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
        if (got <= 0 || !write_all(ends[1 - i].fd, buffer, static_cast<std::size_t>(got))) return;
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t strip_from_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SmbSignInPeerDowngrade, AnOfferRobbedOf311EndsTheConnectOnceSigned) {
  auto peer = start_smbd();
  ASSERT_TRUE(peer);
  for (const bool strip : {false, true}) {
    NegotiateRelay relay(peer->port(), strip ? dialect::kSmb311 : 0);
    NetHarness h;
    SmbBackend backend;
    const CommandResult result = connect(h, backend, site(relay.port()), login(test::kSmbTestUser));
    if (!strip) {
      // The relay alone changes nothing.
      EXPECT_EQ(result, CommandResult::Ok) << h.log_text() << peer->output();
      EXPECT_THAT(h.log_lines(), Contains("0 Connected, SMB 3.1.1"));
      continue;
    }
    EXPECT_THAT(h.log_lines(), Contains("0 Connected, SMB 3.0.2")) << h.log_text();
    EXPECT_EQ(result, CommandResult::Failed) << h.log_text();
    EXPECT_THAT(h.log_text(), HasSubstr("Could not connect: the server")) << h.log_text();
    EXPECT_THAT(h.log_text(), HasSubstr("someone on the way may have changed it"));
    EXPECT_THAT(h.log_lines(), ::testing::Not(Contains("0 Signed in, messages are signed")));
    EXPECT_FALSE(backend.is_connected());
  }
}

// Robbed of every SMB 3 dialect, the offer gets 2.1, which has nothing to confirm the
// negotiation with: the connection goes on, and the log says the dialect could not be checked.
TEST(SmbSignInPeerDowngrade, AnOfferRobbedOfEverySmb3DialectSaysItCouldNotBeChecked) {
  auto peer = start_smbd();
  ASSERT_TRUE(peer);
  NegotiateRelay relay(peer->port(), dialect::kSmb300);
  NetHarness h;
  SmbBackend backend;
  const CommandResult result = connect(h, backend, site(relay.port()), login(test::kSmbTestUser));
  EXPECT_EQ(result, CommandResult::Ok) << h.log_text() << peer->output();
  EXPECT_THAT(h.log_lines(), Contains("0 Connected, SMB 2.1.0")) << h.log_text();
  EXPECT_THAT(h.log_lines(),
              Contains("1 Warning: SMB 2.1.0 can't confirm the dialect the server chose, so "
                       "someone on the way may have taken the newer dialects out of the offer"));
}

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
    h.answer_prompts([](const PromptEvent&) { return PromptAnswer{PasswordAnswer{{}, {}, true}}; });
    SmbBackend backend;
    EXPECT_EQ(connect(h, backend, site(peer->port()), c.credentials), CommandResult::FailedFinal)
        << h.log_text();
    EXPECT_THAT(h.log_lines(), Contains(c.line)) << h.log_text();
    EXPECT_FALSE(backend.is_connected());
  }
}

// A refused user name or password is asked for again with the reason, twice at most: what the
// user types then signs in, and a declined question leaves the refusal as it stood.
TEST(SmbSignInPeerRefusals, ARefusedPasswordIsAskedForAgain) {
  auto peer = start_smbd();
  ASSERT_TRUE(peer);
  const struct Case {
    const char* what;
    std::vector<std::optional<std::string>> typed;  // none declines
    CommandResult result;
  } cases[] = {
      {"the right one", {test::kSmbTestPassword}, CommandResult::Ok},
      {"wrong, then right", {"still wrong", test::kSmbTestPassword}, CommandResult::Ok},
      {"declined", {std::nullopt}, CommandResult::FailedFinal},
      {"wrong twice", {"still wrong", "wrong again"}, CommandResult::FailedFinal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetHarness h;
    std::vector<PasswordPrompt> asked;
    std::mutex mutex;
    h.answer_prompts([&](const PromptEvent& event) -> std::optional<PromptAnswer> {
      std::lock_guard lock(mutex);
      const auto* prompt = std::get_if<PasswordPrompt>(&event.prompt);
      if (prompt == nullptr || asked.size() >= c.typed.size()) return std::nullopt;
      asked.push_back(*prompt);
      const auto& typed = c.typed[asked.size() - 1];
      return PromptAnswer{PasswordAnswer{typed.value_or(""), {}, !typed}};
    });
    SmbBackend backend;
    EXPECT_EQ(connect(h, backend, site(peer->port()), login(test::kSmbTestUser, "wrong")), c.result)
        << h.log_text();
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), c.typed.size()) << h.log_text();
    for (const auto& prompt : asked) {
      EXPECT_EQ(prompt.message,
                "The server refused the user name or password. Check them and try again.");
      EXPECT_EQ(prompt.user, test::kSmbTestUser);
    }
    EXPECT_EQ(backend.is_connected(), c.result == CommandResult::Ok);
  }
}

TEST(SmbSignInPeerRefusals, AServerThatRequiresEncryptionSaysSo) {
  auto peer = start_smbd(SmbdOptions{.extra_global = {"server smb encrypt = required"}});
  ASSERT_TRUE(peer);
  NetHarness h;
  SmbBackend backend;
  EXPECT_EQ(connect(h, backend, site(peer->port()), login(test::kSmbTestUser)),
            CommandResult::FailedFinal)
      << h.log_text();
  EXPECT_THAT(h.log_lines(),
              Contains("1 Could not sign in: the server turned the session away (access denied). "
                       "Servers that require SMB encryption do so, and Quillon doesn't support "
                       "SMB encryption yet"))
      << h.log_text() << peer->output();
  EXPECT_FALSE(backend.is_connected());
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
  test::PeerServer proxy(test::tinyproxy_launch());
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
