// Proxy settings from the options and the three proxy handshakes, driven over byte buffers.
#include <gtest/gtest.h>

#include "core/options.hpp"
#include "engine/net/proxy.hpp"

namespace quillon::engine {
namespace {

using core::OptionId;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- settings ------------------------------------------------------------------------------

struct SettingsFixture : ::testing::Test {
  core::OptionsPtr options = core::options_store_new();
  void set(OptionId id, std::string_view v) { core::options_set_string(*options, id, v); }
};

TEST_F(SettingsFixture, NoProxyWhenOffBypassedOrHostBlank) {
  EXPECT_FALSE(load_proxy_settings(*options, false));  // type 0
  set(OptionId::ProxyType, "2");
  set(OptionId::ProxyHost, "  \t ");
  EXPECT_FALSE(load_proxy_settings(*options, false));
  set(OptionId::ProxyHost, "\u3000proxy.example\u00a0");  // Unicode white space is trimmed
  ASSERT_TRUE(load_proxy_settings(*options, false));
  EXPECT_EQ(load_proxy_settings(*options, false)->host, "proxy.example");
  EXPECT_FALSE(load_proxy_settings(*options, true));
}

TEST_F(SettingsFixture, DefaultPortsAndCredentialsAsStored) {
  set(OptionId::ProxyHost, "p");
  set(OptionId::ProxyUser, " user ");
  set(OptionId::ProxyPassword, " pw ");
  struct {
    const char* type;
    const char* port;
    ProxyKind kind;
    std::uint16_t expected;
  } cases[] = {{"1", "0", ProxyKind::Http, 8080},
               {"2", "0", ProxyKind::Socks5, 1080},
               {"3", "0", ProxyKind::Socks4, 1080},
               {"1", "3128", ProxyKind::Http, 3128},
               {"3", "65535", ProxyKind::Socks4, 65535}};
  for (const auto& c : cases) {
    set(OptionId::ProxyType, c.type);
    set(OptionId::ProxyPort, c.port);
    auto s = load_proxy_settings(*options, false);
    ASSERT_TRUE(s) << c.type;
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->port, c.expected) << c.type << " " << c.port;
    EXPECT_EQ(s->user, " user ");
    EXPECT_EQ(s->password, " pw ");
  }
}

TEST(ProxyTarget, Ipv6InBrackets) {
  EXPECT_EQ(format_proxy_target("ftp.example.com", 21), "ftp.example.com:21");
  EXPECT_EQ(format_proxy_target("192.0.2.1", 990), "192.0.2.1:990");
  EXPECT_EQ(format_proxy_target("2001:db8::1", 21), "[2001:db8::1]:21");
}

// ---- request builders ----------------------------------------------------------------------

TEST(ProxyRequests, HttpConnect) {
  EXPECT_EQ(build_connect_request("ftp.example.com", 21, "", "secret"),
            bytes("CONNECT ftp.example.com:21 HTTP/1.1\r\nHost: ftp.example.com:21\r\n"
                  "User-Agent: Quillon\r\n\r\n"));
  // "a:" in Base64 is "YTo=".
  EXPECT_EQ(build_connect_request("::1", 2121, "a", ""),
            bytes("CONNECT [::1]:2121 HTTP/1.1\r\nHost: [::1]:2121\r\nUser-Agent: Quillon\r\n"
                  "Proxy-Authorization: Basic YTo=\r\n\r\n"));
  // "Aladdin:open sesame" from RFC 7617.
  auto req = build_connect_request("h", 1, "Aladdin", "open sesame");
  EXPECT_NE(std::string(req.begin(), req.end())
                .find("Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
            std::string::npos);
}

TEST(ProxyRequests, Socks5AddressForms) {
  EXPECT_EQ(build_socks5_connect_request("192.0.2.7", 21),
            bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 21}));
  EXPECT_EQ(build_socks5_connect_request("::1", 0x1234),
            bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34}));
  EXPECT_EQ(build_socks5_connect_request("ab.c", 443),
            concat(bytes({5, 1, 0, 3, 4}), concat(bytes("ab.c"), bytes({1, 0xbb}))));
  // Only part of it parses as an address: sent as a name.
  EXPECT_EQ(build_socks5_connect_request("1.2.3.4x", 1),
            concat(bytes({5, 1, 0, 3, 8}), concat(bytes("1.2.3.4x"), bytes({0, 1}))));
}

TEST(ProxyRequests, Socks5Auth) {
  EXPECT_EQ(build_socks5_auth_request("", ""), bytes({1, 0, 0}));
  EXPECT_EQ(build_socks5_auth_request("us", "pwd"),
            concat(bytes({1, 2}), concat(bytes("us"), concat(bytes({3}), bytes("pwd")))));
  EXPECT_FALSE(socks5_credentials_error(std::string(255, 'u'), std::string(255, 'p')));
  auto long_user = socks5_credentials_error(std::string(256, 'u'), "");
  ASSERT_TRUE(long_user);
  EXPECT_NE(long_user->find("user name"), std::string::npos);
  auto long_password = socks5_credentials_error("u", std::string(300, 'p'));
  ASSERT_TRUE(long_password);
  EXPECT_NE(long_password->find("password"), std::string::npos);
  EXPECT_TRUE(socks5_target_error(std::string(256, 'h')));
  EXPECT_FALSE(socks5_target_error(std::string(255, 'h')));
}

TEST(ProxyRequests, Socks4And4a) {
  EXPECT_EQ(build_socks4_request("10.0.0.2", 21, "bob"),
            concat(bytes({4, 1, 0, 21, 10, 0, 0, 2}), concat(bytes("bob"), bytes({0}))));
  EXPECT_EQ(build_socks4_request("ftp.example", 21, ""),
            concat(bytes({4, 1, 0, 21, 0, 0, 0, 1, 0}), concat(bytes("ftp.example"), bytes({0}))));
  EXPECT_EQ(
      build_socks4_request("::1", 80, "u"),
      concat(bytes({4, 1, 0, 80, 0, 0, 0, 1}), concat(bytes("u"), bytes({0, ':', ':', '1', 0}))));
}

TEST(ProxyRequests, Socks5ReplyTexts) {
  EXPECT_EQ(socks5_reply_text(1), "General SOCKS server failure");
  EXPECT_EQ(socks5_reply_text(5), "Connection refused");
  EXPECT_EQ(socks5_reply_text(8), "The proxy doesn't support this address type");
  EXPECT_EQ(socks5_reply_text(9), "Unknown SOCKS error");
  EXPECT_EQ(socks5_reply_text(255), "Unknown SOCKS error");
}

// ---- handshakes ----------------------------------------------------------------------------

// Runs a handshake against a scripted proxy: `reply` is everything the proxy sends, in order.
struct ScriptResult {
  std::vector<Bytes> sent;
  std::optional<std::string> error;  // none: success
  std::size_t unread = 0;            // bytes of the reply left on the stream
};

ScriptResult run_script(ProxySettings settings, std::string target, std::uint16_t port,
                        const Bytes& reply) {
  ProxyHandshake hs(std::move(settings), std::move(target), port);
  ScriptResult r;
  std::size_t pos = 0;
  auto step = hs.start();
  for (int guard = 0; guard < 200000; ++guard) {
    if (auto* send = std::get_if<ProxyHandshake::Send>(&step)) {
      r.sent.push_back(send->bytes);
      step = hs.sent();
    } else if (auto* recv = std::get_if<ProxyHandshake::Receive>(&step)) {
      if (reply.size() - pos < recv->count) {
        r.error = recv->eof_text.value_or("early eof");
        break;
      }
      std::span<const std::uint8_t> chunk(reply.data() + pos, recv->count);
      pos += recv->count;
      step = hs.received(chunk);
    } else if (auto* fail = std::get_if<ProxyHandshake::Fail>(&step)) {
      r.error = fail->text;
      break;
    } else {
      break;  // Done
    }
  }
  r.unread = reply.size() - pos;
  return r;
}

ProxySettings proxy(ProxyKind kind, std::string user = "", std::string password = "") {
  return ProxySettings{"proxy", std::move(user), std::move(password), 1080, kind};
}

struct HttpCase {
  const char* reply;
  std::optional<std::string> error;
};

TEST(HttpHandshake, StatusLines) {
  const HttpCase cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200\n\n", std::nullopt},
      {"HTTP/1.1 +200 OK\r\nVia: x\r\n\r\n", std::nullopt},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "The proxy answered: HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/1.1 201 Created\r\n\r\n", "The proxy answered: HTTP/1.1 201 Created"},
      {"HTTP/1.1 204\r\n\r\n", "The proxy answered: HTTP/1.1 204"},
      {"  HTTP/1.1   502  Bad Gateway \r\n\r\n", "The proxy answered: HTTP/1.1   502  Bad Gateway"},
      {"HTTP/1.1\r\n\r\n", "The proxy answered: HTTP/1.1"},
      {"HTTP/1.1 -200\r\n\r\n", "The proxy answered: HTTP/1.1 -200"},
      {"HTTP/1.1 70000\r\n\r\n", "The proxy answered: HTTP/1.1 70000"},
      {"HTTP/1.1 200 OK\r\n", "The proxy closed the connection"},
      {"", "The proxy closed the connection"},
  };
  for (const auto& c : cases) {
    auto r = run_script(proxy(ProxyKind::Http), "ftp.example", 21, bytes(c.reply));
    EXPECT_EQ(r.error, c.error) << c.reply;
  }
}

TEST(HttpHandshake, BytesAfterTheHeaderStayUnread) {
  auto r =
      run_script(proxy(ProxyKind::Http), "t", 21, bytes("HTTP/1.1 200 OK\r\n\r\n220 Welcome\r\n"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.unread, std::string_view("220 Welcome\r\n").size());
  ASSERT_EQ(r.sent.size(), 1u);
}

TEST(HttpHandshake, ReplyWithoutEndIsCutAt64KiB) {
  std::string reply = "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x');
  auto r = run_script(proxy(ProxyKind::Http), "t", 21, bytes(reply));
  EXPECT_EQ(r.error, "The proxy's reply is too long");
  EXPECT_EQ(r.unread, reply.size() - 65536);
}

TEST(HttpHandshake, InvalidUtf8InStatusIsReplaced) {
  auto r = run_script(proxy(ProxyKind::Http), "t", 21, bytes("HTTP/1.1 403 \xff\r\n\r\n"));
  EXPECT_EQ(r.error, "The proxy answered: HTTP/1.1 403 \xEF\xBF\xBD");
}

TEST(HttpHandshake, LineBreaksInTheTargetAreRefused) {
  auto r = run_script(proxy(ProxyKind::Http), "evil\r\nX-Injected: 1", 21, {});
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.sent.empty());
}

const Bytes kSocks5Ok = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

TEST(Socks5Handshake, NoAuthentication) {
  auto r = run_script(proxy(ProxyKind::Socks5), "192.0.2.9", 21,
                      concat(bytes({5, 0}), concat(kSocks5Ok, bytes("220"))));
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0], bytes({5, 1, 0}));
  EXPECT_EQ(r.sent[1], build_socks5_connect_request("192.0.2.9", 21));
  EXPECT_EQ(r.unread, 3u);
}

TEST(Socks5Handshake, UserAndPassword) {
  auto r = run_script(proxy(ProxyKind::Socks5, "u", "p"), "host", 21,
                      concat(bytes({5, 2, 1, 0}), kSocks5Ok));
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(r.sent[0], bytes({5, 2, 0, 2}));
  EXPECT_EQ(r.sent[1], bytes({1, 1, 'u', 1, 'p'}));
}

TEST(Socks5Handshake, MethodTwoWithoutUserSendsEmptyCredentials) {
  // A password without a user name is never sent: the user was not asked about it.
  for (const char* password : {"", "p"}) {
    auto r = run_script(proxy(ProxyKind::Socks5, "", password), "host", 21,
                        concat(bytes({5, 2, 1, 0}), kSocks5Ok));
    EXPECT_FALSE(r.error);
    ASSERT_EQ(r.sent.size(), 3u);
    EXPECT_EQ(r.sent[1], bytes({1, 0, 0})) << password;
  }
}

// The proxies whose handshake sends a password, which the user is asked about first.
TEST(ProxyPassword, SentByHttpAndSocks5WithUserAndPassword) {
  const struct {
    ProxyKind kind;
    const char* user;
    const char* password;
    bool sent;
  } cases[] = {
      {ProxyKind::Http, "u", "p", true},    {ProxyKind::Socks5, "u", "p", true},
      {ProxyKind::Http, "", "p", false},    {ProxyKind::Socks5, "", "p", false},
      {ProxyKind::Http, "u", "", false},    {ProxyKind::Socks5, "u", "", false},
      {ProxyKind::Socks4, "u", "p", false},  // only the user id goes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_sends_password(proxy(c.kind, c.user, c.password)), c.sent)
        << proxy_kind_log_name(c.kind) << " '" << c.user << "' '" << c.password << "'";
  }
}

TEST(Socks5Handshake, BoundAddressForms) {
  // Name form: length 10, then 10 + 2 bytes; exactly those are consumed.
  Bytes name_reply = concat(bytes({5, 0, 5, 0, 0, 3, 10}), Bytes(12, 'n'));
  auto r = run_script(proxy(ProxyKind::Socks5), "host", 21, concat(name_reply, bytes("X")));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.unread, 1u);
  Bytes v6_reply = concat(bytes({5, 0, 5, 0, 0, 4}), Bytes(18, 0));
  r = run_script(proxy(ProxyKind::Socks5), "host", 21, concat(v6_reply, bytes("XY")));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.unread, 2u);
  r = run_script(proxy(ProxyKind::Socks5), "host", 21, bytes({5, 0, 5, 0, 0, 9, 0, 0}));
  EXPECT_EQ(r.error, "The proxy doesn't support this address type");
}

TEST(Socks5Handshake, Failures) {
  struct {
    ProxySettings settings;
    Bytes reply;
    std::string error;
  } cases[] = {
      {proxy(ProxyKind::Socks5), bytes({4, 0}), "Unknown SOCKS protocol version"},
      {proxy(ProxyKind::Socks5), bytes({5, 0xff}),
       "The proxy offers no sign-in method Quillon supports"},
      {proxy(ProxyKind::Socks5), bytes({5, 1}),
       "The proxy offers no sign-in method Quillon supports"},
      {proxy(ProxyKind::Socks5, "u", "bad"), bytes({5, 2, 1, 1}),
       "The proxy rejected the user name or password"},
      {proxy(ProxyKind::Socks5), bytes({5, 0, 5, 5, 0, 1}), "Connection refused"},
      {proxy(ProxyKind::Socks5), bytes({5, 0, 5, 2, 0, 1}), "Connection not allowed by ruleset"},
      {proxy(ProxyKind::Socks5), bytes({5, 0, 5, 42, 0, 1}), "Unknown SOCKS error"},
      {proxy(ProxyKind::Socks5), bytes({5, 0, 5, 0, 0, 1, 1}), "early eof"},
      {proxy(ProxyKind::Socks5), bytes({5}), "early eof"},
  };
  for (auto& c : cases) {
    auto r = run_script(c.settings, "host", 21, c.reply);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Socks5Handshake, OverlongCredentialsAreRefusedNotCut) {
  auto r = run_script(proxy(ProxyKind::Socks5, std::string(256, 'u'), "p"), "host", 21,
                      bytes({5, 2, 1, 0}));
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("255"), std::string::npos);
  EXPECT_EQ(r.sent.size(), 1u);  // nothing but the greeting went out
  // A proxy that needs no sign-in never sees them, so they do no harm.
  r = run_script(proxy(ProxyKind::Socks5, std::string(256, 'u'), "p"), "host", 21,
                 concat(bytes({5, 0}), kSocks5Ok));
  EXPECT_FALSE(r.error);
}

TEST(Socks5Handshake, OverlongTargetNameIsRefused) {
  auto r = run_script(proxy(ProxyKind::Socks5), std::string(300, 'h'), 21, {});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.sent.empty());
}

TEST(Socks4Handshake, Replies) {
  struct {
    Bytes reply;
    std::optional<std::string> error;
  } cases[] = {
      {bytes({0, 90, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {bytes({4, 90, 1, 2, 3, 4, 5, 6}), std::nullopt},  // first byte ignored
      {bytes({0, 91, 0, 0, 0, 0, 0, 0}), "The proxy rejected the request"},
      {bytes({0, 92, 0, 0, 0, 0, 0, 0}),
       "The proxy requires identd, which isn't running on this computer"},
      {bytes({0, 93, 0, 0, 0, 0, 0, 0}), "The proxy's identd check couldn't confirm the user ID"},
      {bytes({0, 94, 0, 0, 0, 0, 0, 0}), "Unknown SOCKS4 reply"},
      {bytes({0, 90, 0}), "early eof"},
  };
  for (auto& c : cases) {
    auto r =
        run_script(proxy(ProxyKind::Socks4, "bob"), "10.1.2.3", 21, concat(c.reply, bytes("+")));
    if (c.reply.size() < 8)
      r = run_script(proxy(ProxyKind::Socks4, "bob"), "10.1.2.3", 21, c.reply);
    EXPECT_EQ(r.error, c.error);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], build_socks4_request("10.1.2.3", 21, "bob"));
  }
}

}  // namespace
}  // namespace quillon::engine
