// Cloud requests through real proxies on loopback: tinyproxy (HTTP, plain requests and
// CONNECT tunnels for TLS, Basic authentication) and microsocks (SOCKS 5 with a password,
// host names resolved by the proxy). A request that only works while the proxy runs, and
// fails with wrong proxy credentials, went through the proxy. Both take their password in the
// clear, which the user is asked about before the proxy is contacted.
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "engine/net/proxy.hpp"
#include "prompt_pump.hpp"
#include "support/peer_server.hpp"
#include "support/proxy_peers.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using test::microsocks_launch;
using test::PeerServer;
using test::tinyproxy_launch;

class ProxyPeerTest : public CloudTest {
 protected:
  void use_proxy(int type, std::uint16_t port, const std::string& user,
                 const std::string& password) {
    core::options_set_int(*options_, core::OptionId::ProxyType, type);
    core::options_set_string(*options_, core::OptionId::ProxyHost, "127.0.0.1");
    core::options_set_int(*options_, core::OptionId::ProxyPort, port);
    core::options_set_string(*options_, core::OptionId::ProxyUser, user);
    core::options_set_string(*options_, core::OptionId::ProxyPassword, password);
  }
  // The body, or the failure's name.
  std::string fetch(const std::string& url) {
    auto result = fetch_result(url);
    return result ? *result : command_result_name(result.error());
  }
  CloudResult<std::string> fetch_result(const std::string& url) {
    auto http = client();
    CommandContext ctx = context();
    ctx.prompt_lock = pump_.lock();
    return run(
        [](CommandContext ctx, HttpRequest request) -> asio::awaitable<CloudResult<std::string>> {
          auto reply = co_await cloud_send_checked(ctx, std::move(request));
          if (!reply) co_return std::unexpected(reply.error());
          auto body = co_await drain_body(*reply);
          if (!body) co_return "TimedOut";
          co_return *body;
        }(ctx, http->get(url)));
  }
  // The user's earlier yes to sending the password of the proxy on this port in the clear.
  void agreed_before(std::uint16_t proxy_port) {
    trust_store()->add_insecure_host("127.0.0.1", proxy_port, false);
  }

  // A no to the question about the proxy sends nothing to it (a fake that counts who comes
  // stands at its address); a yes goes through the real proxy and holds for the run, for the
  // clients made after it too.
  void expect_asked_before_the_password(int type, test::PeerLaunch real_proxy) {
    (void)trust_store();  // where a yes is kept, as in the program
    FakeHttpService secure({.tls = true});
    secure.fallback(
        [](const RecordedRequest& r) { return FakeResponse::text(200, "via " + r.path); });
    FakeHttpService stand_in;
    use_proxy(type, stand_in.port(), "cloud", "s3cret");
    pump_.answer_insecure_with({InsecureConnectionAnswer{false, false}});
    EXPECT_EQ(fetch(secure.url("/asked")), "FailedFinal");
    EXPECT_EQ(stand_in.connections(), 0u) << "the proxy was reached after a no";
    auto asked = pump_.insecure_prompts();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].host, "127.0.0.1");
    EXPECT_EQ(asked[0].port, stand_in.port());
    EXPECT_TRUE(pump_.logged(proxy_password_declined_text("127.0.0.1", stand_in.port())));

    PeerServer proxy(std::move(real_proxy));
    use_proxy(type, proxy.port(), "cloud", "s3cret");
    pump_.answer_insecure_with({InsecureConnectionAnswer{true, false}});
    EXPECT_EQ(fetch(secure.url("/asked")), "via /asked");
    asked = pump_.insecure_prompts();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].port, proxy.port());
    EXPECT_EQ(fetch(secure.url("/again")), "via /again");
    EXPECT_EQ(pump_.insecure_prompts().size(), 2u) << "asked again after a yes";
    EXPECT_EQ(secure.request_count(), 2u);
  }

  PromptPump pump_{events_rx_};
};

TEST_F(ProxyPeerTest, HttpProxyPasswordIsAskedAboutFirst) {
  expect_asked_before_the_password(1, tinyproxy_launch("cloud", "s3cret"));
}

TEST_F(ProxyPeerTest, Socks5ProxyPasswordIsAskedAboutFirst) {
  expect_asked_before_the_password(2, microsocks_launch("cloud", "s3cret"));
}

TEST_F(ProxyPeerTest, HttpProxyCarriesPlainRequestsAndTlsTunnels) {
  set_retry_wait_scale(0.0);
  FakeHttpService plain;
  FakeHttpService secure({.tls = true});
  for (auto* s : {&plain, &secure}) {
    s->fallback([](const RecordedRequest& r) { return FakeResponse::text(200, "via " + r.path); });
  }
  PeerServer proxy(tinyproxy_launch("cloud", "s3cret"));
  agreed_before(proxy.port());
  use_proxy(1, proxy.port(), "cloud", "s3cret");

  EXPECT_EQ(fetch(plain.url("/plain")), "via /plain");
  auto seen = plain.requests().at(0);
  ASSERT_TRUE(seen.header("Via").has_value());  // tinyproxy forwarded it
  EXPECT_NE(seen.header("Via")->find("tinyproxy"), std::string::npos);
  EXPECT_FALSE(seen.has_header("Proxy-Authorization"));

  EXPECT_EQ(fetch(fmt::format("https://localhost:{}/tunnel", secure.port())), "via /tunnel");

  // Wrong credentials: the proxy refuses, so nothing reached the services directly.
  const std::size_t plain_before = plain.request_count();
  const std::size_t secure_before = secure.request_count();
  use_proxy(1, proxy.port(), "cloud", "wrong");
  EXPECT_EQ(fetch(plain.url("/plain")), "FailedFinal");  // tinyproxy answers 401 itself
  EXPECT_EQ(fetch(secure.url("/tunnel")), "TimedOut");
  EXPECT_EQ(plain.request_count(), plain_before);
  EXPECT_EQ(secure.request_count(), secure_before);
}

TEST_F(ProxyPeerTest, Socks5ProxyResolvesNamesAndNeedsItsPassword) {
  set_retry_wait_scale(0.0);
  FakeHttpService secure({.tls = true});
  secure.fallback(
      [](const RecordedRequest& r) { return FakeResponse::text(200, "via " + r.path); });
  auto proxy = std::make_unique<PeerServer>(microsocks_launch("cloud", "s0cks"));
  agreed_before(proxy->port());
  use_proxy(2, proxy->port(), "cloud", "s0cks");

  EXPECT_EQ(fetch(fmt::format("https://localhost:{}/socks", secure.port())), "via /socks");
  EXPECT_EQ(secure.request_count(), 1u);

  use_proxy(2, proxy->port(), "cloud", "wrong");
  EXPECT_EQ(fetch(secure.url("/socks")), "TimedOut");

  // Without the proxy running the request cannot go out at all.
  use_proxy(2, proxy->port(), "cloud", "s0cks");
  proxy.reset();
  EXPECT_EQ(fetch(secure.url("/socks")), "TimedOut");
  EXPECT_EQ(secure.request_count(), 1u);

  // A site that bypasses the proxy goes direct.
  core::Server site;
  site.bypass_proxy = true;
  auto direct = cloud_build_http_client(*options_, site);
  ASSERT_TRUE(direct.has_value());
  auto reply =
      run([](CommandContext ctx, HttpRequest request) -> asio::awaitable<CloudResult<HttpReply>> {
        co_return co_await cloud_send_checked(ctx, std::move(request));
      }(context(), (*direct)->get(secure.url("/direct"))));
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(secure.request_count(), 2u);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
