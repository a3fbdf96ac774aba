// Cloud requests through real proxies on loopback: tinyproxy (HTTP, plain requests and
// CONNECT tunnels for TLS, Basic authentication) and microsocks (SOCKS 5 with a password,
// host names resolved by the proxy). A request that only works while the proxy runs, and
// fails with wrong proxy credentials, went through the proxy.
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "support/peer_server.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using test::find_program;
using test::PeerLaunch;
using test::PeerServer;

PeerLaunch require(PeerLaunch peer_launch, const char* program) {
  auto path = find_program(program);
  if (!path) throw std::runtime_error(std::string(program) + " is not installed");
  peer_launch.program = *path;
  return peer_launch;
}

PeerLaunch tinyproxy(std::string user, std::string password) {
  PeerLaunch peer_launch;
  peer_launch.name = "tinyproxy";
  peer_launch.configure = [user, password](const std::filesystem::path& dir, std::uint16_t port) {
    test::write_file(dir / "tinyproxy.conf",
                     fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n"
                                 "BasicAuth {} {}\n",
                                 port, user, password));
    return std::vector<std::string>{"-d", "-c", (dir / "tinyproxy.conf").string()};
  };
  return require(std::move(peer_launch), "tinyproxy");
}

PeerLaunch microsocks(std::string user, std::string password) {
  PeerLaunch peer_launch;
  peer_launch.name = "microsocks";
  peer_launch.configure = [user, password](const std::filesystem::path&, std::uint16_t port) {
    return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port),
                                    "-u", user,        "-P", password};
  };
  return require(std::move(peer_launch), "microsocks");
}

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
    return run(
        [](CommandContext ctx, HttpRequest request) -> asio::awaitable<CloudResult<std::string>> {
          auto reply = co_await cloud_send_checked(ctx, std::move(request));
          if (!reply) co_return std::unexpected(reply.error());
          auto body = co_await drain_body(*reply);
          if (!body) co_return "TimedOut";
          co_return *body;
        }(context(), http->get(url)));
  }
};

TEST_F(ProxyPeerTest, HttpProxyCarriesPlainRequestsAndTlsTunnels) {
  set_retry_wait_scale(0.0);
  FakeHttpService plain;
  FakeHttpService secure({.tls = true});
  for (auto* s : {&plain, &secure}) {
    s->fallback([](const RecordedRequest& r) { return FakeResponse::text(200, "via " + r.path); });
  }
  PeerServer proxy(tinyproxy("cloud", "s3cret"));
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
  auto proxy = std::make_unique<PeerServer>(microsocks("cloud", "s0cks"));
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
