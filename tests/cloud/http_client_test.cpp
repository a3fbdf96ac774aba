// The HTTP client itself against the fake HTTP service: what every request carries, bodies
// in memory and streamed, reply bodies read slowly (back-pressure), transfers stopped when
// their reply is dropped, connection reuse, TLS on the shared root store, the environment's
// proxies ignored, redirects by the client's own rules, and the settings the builder takes
// from the options.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "cloud_fixture.hpp"
#include "support/env_guard.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class HttpClientTest : public CloudTest {
 protected:
  std::expected<HttpReply, HttpError> send(HttpRequest request) {
    return run([](HttpRequest request) -> asio::awaitable<std::expected<HttpReply, HttpError>> {
      auto client = request.client();
      co_return co_await client->send(std::move(request));
    }(std::move(request)));
  }
  std::expected<std::string, std::string> body_of(HttpReply& reply) {
    return run(drain_body(reply));
  }
  // The request as the service saw it (the service answers 200 "ok").
  RecordedRequest seen(HttpRequest request) {
    FakeHttpService& service = *echo_;
    const std::size_t before = service.request_count();
    auto reply = send(std::move(request));
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : error_chain_text(reply.error()));
    if (reply) {
      EXPECT_EQ(body_of(*reply), "ok");
    }
    auto requests = service.requests();
    EXPECT_EQ(requests.size(), before + 1);
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  void SetUp() override {
    echo_ = std::make_unique<FakeHttpService>();
    echo_->fallback([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
  }
  void TearDown() override { echo_.reset(); }

  std::unique_ptr<FakeHttpService> echo_;
};

// Pieces produced with a pause before each, optionally failing after some.
class SlowPieces final : public RequestBodyStream {
 public:
  SlowPieces(std::vector<std::string> pieces, std::optional<std::size_t> fail_at = {})
      : pieces_(std::move(pieces)), fail_at_(fail_at) {}
  asio::awaitable<BodyPiece> next() override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await timer.async_wait(asio::use_awaitable);
    if (fail_at_ && next_ == *fail_at_) co_return std::unexpected(HttpError("disk gone"));
    if (next_ == pieces_.size()) co_return std::optional<Bytes>();
    const auto& p = pieces_[next_++];
    co_return Bytes(p.begin(), p.end());
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::size_t> fail_at_;
  std::size_t next_ = 0;
};

TEST_F(HttpClientTest, EveryRequestCarriesTheFixedHeadersAndItsBodyLength) {
  auto http = client();
  const std::string base = echo_->base_url();
  struct Case {
    std::string name;
    HttpRequest request;
    std::string method;
    std::string target;
    std::optional<std::string> content_length;
    std::optional<std::string> content_type;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"get", http->get(base + "/g"), "GET", "/g", std::nullopt, std::nullopt, ""});
  cases.push_back({"post without type", http->post(base + "/p").body("a=1&b"), "POST", "/p", "5",
                   std::nullopt, "a=1&b"});
  cases.push_back({"post with type",
                   http->post(base + "/p").body(std::string_view("{}"), "application/json"), "POST",
                   "/p", "2", "application/json", "{}"});
  cases.push_back(
      {"post without body", http->post(base + "/p"), "POST", "/p", "0", std::nullopt, ""});
  cases.push_back({"put without body", http->put(base + "/u"), "PUT", "/u", "0", std::nullopt, ""});
  cases.push_back({"put bytes", http->put(base + "/u").body(Bytes{0, 1, 2, 255}), "PUT", "/u", "4",
                   std::nullopt, std::string("\0\1\2\xff", 4)});
  cases.push_back({"patch", http->patch(base + "/m").body("x", "text/plain"), "PATCH", "/m", "1",
                   "text/plain", "x"});
  cases.push_back(
      {"delete", http->delete_(base + "/d"), "DELETE", "/d", std::nullopt, std::nullopt, ""});
  cases.push_back({"custom method", http->request("PROPFIND", base + "/dav"), "PROPFIND", "/dav",
                   std::nullopt, std::nullopt, ""});
  cases.push_back({"query pairs", http->get(base + "/q").query("a b", "x/y").query("n", "\xC3\xA9"),
                   "GET", "/q?a%20b=x%2Fy&n=%C3%A9", std::nullopt, std::nullopt, ""});
  cases.push_back({"query appended", http->get(base + "/q?k=v").query("z", "1"), "GET",
                   "/q?k=v&z=1", std::nullopt, std::nullopt, ""});
  cases.push_back({"raw characters encoded", http->get(base + "/a b/\xC3\xA9"), "GET",
                   "/a%20b/%C3%A9", std::nullopt, std::nullopt, ""});
  cases.push_back({"dot segments kept", http->get(base + "/a/../b/./c"), "GET", "/a/../b/./c",
                   std::nullopt, std::nullopt, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = seen(std::move(c.request));
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("User-Agent"), "Quillon/0.2.0");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_FALSE(r.has_header("Expect"));
    EXPECT_FALSE(r.has_header("Transfer-Encoding"));
    EXPECT_EQ(r.header("Content-Length"), c.content_length);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(HttpClientTest, CallerHeadersAreSentAsGiven) {
  auto http = client();
  auto r = seen(http->get(echo_->url("/h"))
                    .header("X-Empty", "")
                    .header("X-Twice", "1")
                    .header("X-Twice", "2")
                    .header("Accept", "application/xml")
                    .bearer_auth("tok")
                    .header("Content-Length", "999"));  // not sent for a body-less GET
  EXPECT_EQ(r.header("X-Empty"), "");
  std::vector<std::string> twice;
  for (const auto& [name, value] : r.headers) {
    if (name == "X-Twice") twice.push_back(value);
  }
  EXPECT_EQ(twice, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.header("Accept"), "application/xml");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_FALSE(r.has_header("Content-Length"));

  auto basic = seen(http->get(echo_->url("/b")).basic_auth("user", "p\xC3\xA4ss:word"));
  EXPECT_EQ(basic.header("Authorization"), "Basic dXNlcjpww6Rzczp3b3Jk");
}

TEST_F(HttpClientTest, StreamedBodiesAreSentPieceByPiece) {
  auto http = client();
  auto put = seen(http->put(echo_->url("/s"))
                      .header("Content-Length", "9")
                      .body_stream(std::make_unique<SlowPieces>(
                          std::vector<std::string>{"abc", "", "def", "ghi"})));
  EXPECT_EQ(put.body, "abcdefghi");
  EXPECT_EQ(put.header("Content-Length"), "9");
  EXPECT_FALSE(put.has_header("Transfer-Encoding"));
  EXPECT_FALSE(put.has_header("Content-Type"));

  auto post = seen(http->post(echo_->url("/s"))
                       .header("Content-Type", "multipart/form-data; boundary=x")
                       .body_stream(std::make_unique<SlowPieces>(
                           std::vector<std::string>{"head", std::string(200000, 'f'), "tail"})));
  EXPECT_EQ(post.body.size(), 200008u);
  EXPECT_TRUE(post.body == "head" + std::string(200000, 'f') + "tail");
  EXPECT_EQ(post.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(post.header("Content-Type"), "multipart/form-data; boundary=x");

  auto put_unknown =
      seen(http->put(echo_->url("/s"))
               .body_stream(std::make_unique<SlowPieces>(std::vector<std::string>{"x", "y"})));
  EXPECT_EQ(put_unknown.body, "xy");
  EXPECT_EQ(put_unknown.header("Transfer-Encoding"), "chunked");
}

TEST_F(HttpClientTest, AFailingStreamFailsTheRequestWithItsCause) {
  auto http = client();
  auto reply = send(
      http->put(echo_->url("/s"))
          .body_stream(std::make_unique<SlowPieces>(std::vector<std::string>{"abc", "def"}, 1), 6));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(error_chain_text(reply.error()),
            "error sending request to http://127.0.0.1/s: the request body failed: disk gone");
}

TEST_F(HttpClientTest, ASlowReaderGetsEveryByteInOrder) {
  static constexpr std::uint64_t kSize = 40u << 20;
  FakeHttpService service;
  service.route("GET", "/big", [](const RecordedRequest&) {
    FakeResponse r;
    r.generated_size = kSize;
    return r;
  });
  auto http = client();
  auto reply = send(http->get(service.url("/big")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->content_length(), kSize);
  struct Summary {
    std::uint64_t total = 0;
    std::size_t largest = 0;
    bool pattern_ok = true;
  };
  auto summary = run([](HttpReply& reply) -> asio::awaitable<Summary> {
    Summary s;
    int pieces = 0;
    for (;;) {
      auto piece = co_await reply.next_chunk();
      if (!piece || !*piece) break;
      const Bytes& bytes = **piece;
      for (std::size_t i = 0; i < bytes.size(); i += 4093) {
        if (bytes[i] != (s.total + i) % 251) s.pattern_ok = false;
      }
      s.total += bytes.size();
      s.largest = std::max(s.largest, bytes.size());
      // Lag behind for a while so that the transfer pauses and resumes.
      if (++pieces < 40) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(25));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return s;
  }(*reply));
  EXPECT_EQ(summary.total, kSize);
  EXPECT_TRUE(summary.pattern_ok);
  EXPECT_LE(summary.largest, 256u << 10);
}

TEST_F(HttpClientTest, DroppingAReplyStopsItsTransfer) {
  FakeHttpService service;
  service.route("GET", "/big", [](const RecordedRequest&) {
    FakeResponse r;
    r.generated_size = 1ull << 32;
    return r;
  });
  auto http = client();
  {
    auto reply = send(http->get(service.url("/big")));
    ASSERT_TRUE(reply.has_value());
    auto first = run(reply->next_chunk());
    ASSERT_TRUE(first && *first);
  }
  EXPECT_TRUE(service.wait_closed(1, 2s));
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  auto http = client();
  for (int i = 0; i < 20; ++i) {
    auto reply = send(http->get(echo_->url("/n")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(body_of(*reply), "ok");
  }
  EXPECT_EQ(echo_->connections(), 1u);
  auto requests = echo_->requests();
  EXPECT_EQ(requests.front().connection, requests.back().connection);
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheSharedRootStore) {
  FakeHttpService trusted({.tls = true});
  FakeHttpService untrusted({.tls = true, .self_signed = true});
  for (auto* service : {&trusted, &untrusted}) {
    service->route("GET", "/t",
                   [](const RecordedRequest&) { return FakeResponse::text(200, "secure"); });
  }
  auto http = client();
  auto good = send(http->get(trusted.url("/t")));
  ASSERT_TRUE(good.has_value()) << error_chain_text(good.error());
  EXPECT_EQ(body_of(*good), "secure");
  EXPECT_TRUE(trusted.requests().at(0).tls);

  // By name too: the certificate names localhost.
  auto by_name = send(http->get(fmt::format("https://localhost:{}/t", trusted.port())));
  ASSERT_TRUE(by_name.has_value()) << error_chain_text(by_name.error());

  auto bad = send(http->get(untrusted.url("/t")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(error_chain_text(bad.error()).find("certificate"), std::string::npos)
      << error_chain_text(bad.error());
  EXPECT_EQ(untrusted.request_count(), 0u);
}

TEST_F(HttpClientTest, TheEnvironmentsProxiesNeverApply) {
  test::EnvGuard a("http_proxy", "http://127.0.0.1:1");
  test::EnvGuard b("HTTPS_PROXY", "http://127.0.0.1:1");
  test::EnvGuard c("ALL_PROXY", "socks5://127.0.0.1:1");
  test::EnvGuard d("all_proxy", "socks5://127.0.0.1:1");
  test::EnvGuard e("NO_PROXY", nullptr);
  auto http = client();
  auto r = seen(http->get(echo_->url("/direct")));
  EXPECT_EQ(r.path, "/direct");
}

// ---- redirects ---------------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectsAreFollowedByTheClientsOwnRules) {
  FakeHttpService first;
  FakeHttpService second;  // another origin (another port)
  FakeHttpService secure({.tls = true});
  for (auto* s : {&first, &second, &secure}) {
    s->fallback([](const RecordedRequest& r) { return FakeResponse::text(200, "at " + r.path); });
  }
  first.route("*", "/same",
              [](const RecordedRequest&) { return FakeResponse::redirect(302, "/landed"); });
  first.route("*", "/cross", [&](const RecordedRequest&) {
    return FakeResponse::redirect(302, second.url("/landed"));
  });
  first.route("*", "/see-other",
              [](const RecordedRequest&) { return FakeResponse::redirect(303, "/landed"); });
  first.route("*", "/temporary",
              [](const RecordedRequest&) { return FakeResponse::redirect(307, "/landed"); });
  first.route("*", "/loop",
              [](const RecordedRequest&) { return FakeResponse::redirect(302, "/loop"); });
  secure.route("*", "/down", [&](const RecordedRequest&) {
    return FakeResponse::redirect(301, first.url("/landed"));
  });
  first.route("*", "/up", [&](const RecordedRequest&) {
    return FakeResponse::redirect(301, secure.url("/landed"));
  });

  auto http = client();
  auto with_credentials = [&](HttpRequest request) {
    return std::move(request)
        .bearer_auth("secret-token")
        .header("X-Api-Key", "k")
        .sensitive_header("X-Custom", "c")
        .header("X-Plain", "p");
  };

  // Same origin: the credentials stay.
  auto same = send(with_credentials(http->get(first.url("/same"))));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->status(), 200);
  EXPECT_EQ(body_of(*same), "at /landed");
  auto landed = first.requests().back();
  EXPECT_EQ(landed.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(landed.header("X-Api-Key"), "k");

  // Another origin: every credential header is dropped, the others stay.
  auto cross = send(with_credentials(http->get(first.url("/cross"))));
  ASSERT_TRUE(cross.has_value());
  EXPECT_EQ(cross->status(), 200);
  EXPECT_EQ(cross->url(), second.url("/landed"));
  auto there = second.requests().back();
  EXPECT_FALSE(there.has_header("Authorization"));
  EXPECT_FALSE(there.has_header("X-Api-Key"));
  EXPECT_FALSE(there.has_header("X-Custom"));
  EXPECT_EQ(there.header("X-Plain"), "p");

  // 303 turns a POST into a GET without its body; 307 keeps both.
  auto see_other = send(http->post(first.url("/see-other")).body("data", "text/plain"));
  ASSERT_TRUE(see_other.has_value());
  auto after_303 = first.requests().back();
  EXPECT_EQ(after_303.method, "GET");
  EXPECT_EQ(after_303.body, "");
  EXPECT_FALSE(after_303.has_header("Content-Type"));
  auto temporary = send(http->post(first.url("/temporary")).body("data", "text/plain"));
  ASSERT_TRUE(temporary.has_value());
  auto after_307 = first.requests().back();
  EXPECT_EQ(after_307.method, "POST");
  EXPECT_EQ(after_307.body, "data");

  // A 307 whose body is a stream cannot be sent again: the redirect reply comes back.
  auto streamed =
      send(http->put(first.url("/temporary"))
               .body_stream(std::make_unique<SlowPieces>(std::vector<std::string>{"z"}), 1));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->status(), 307);

  // https never goes down to http; http may go up to https.
  const std::size_t before = first.request_count();
  auto down = send(http->get(secure.url("/down")).bearer_auth("t"));
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->status(), 301);
  EXPECT_TRUE(down->redirect_refused());
  EXPECT_EQ(first.request_count(), before);
  auto up = send(http->get(first.url("/up")));
  ASSERT_TRUE(up.has_value()) << error_chain_text(up.error());
  EXPECT_EQ(up->status(), 200);
  EXPECT_EQ(body_of(*up), "at /landed");

  // Ten redirects in a row at most.
  const std::size_t loop_before = first.request_count();
  auto loop = send(http->get(first.url("/loop")));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(error_chain_text(loop.error()),
            "error following redirect for http://127.0.0.1/loop: too many redirects");
  EXPECT_EQ(first.request_count() - loop_before, 11u);
}

TEST_F(HttpClientTest, ARedirectPolicyOfTheBackendDecidesEachHop) {
  FakeHttpService service;
  service.route("GET", "/a",
                [](const RecordedRequest&) { return FakeResponse::redirect(302, "/b"); });
  service.route("GET", "/b",
                [](const RecordedRequest&) { return FakeResponse::redirect(302, "/c"); });
  service.fallback([](const RecordedRequest& r) { return FakeResponse::text(200, r.path); });
  core::Server site;
  auto none =
      cloud_http_client_builder(*options_, site)->redirect_policy(RedirectPolicy::none()).build();
  ASSERT_TRUE(none.has_value());
  auto kept = send((*none)->get(service.url("/a")));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status(), 302);
  EXPECT_EQ(kept->header("Location"), "/b");

  std::vector<std::string> hops;
  auto rule = RedirectPolicy::custom([&hops](const RedirectHop& hop) {
    hops.push_back(fmt::format("{} {} -> {} after {}", hop.status, hop.from_url, hop.to_url,
                               hop.previous_hops));
    return hop.to_url.ends_with("/c") ? RedirectDecision::stop() : RedirectDecision::follow();
  });
  auto custom = cloud_http_client_builder(*options_, site)->redirect_policy(rule).build();
  auto stopped = send((*custom)->get(service.url("/a")));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status(), 302);
  EXPECT_EQ(stopped->header("Location"), "/c");
  EXPECT_EQ(hops,
            (std::vector<std::string>{"302 http://127.0.0.1/a -> http://127.0.0.1/b after 0",
                                      "302 http://127.0.0.1/b -> http://127.0.0.1/c after 1"}));
}

// ---- settings from the options -----------------------------------------------------------

TEST_F(HttpClientTest, ConnectTimeoutIsTheTimeoutButNeverBelowFiveSeconds) {
  core::Server site;
  for (auto [timeout, expected] :
       std::vector<std::pair<int, int>>{{0, 5}, {1, 5}, {5, 5}, {6, 6}, {20, 20}, {9999, 9999}}) {
    set_timeout(timeout);
    auto builder = cloud_http_client_builder(*options_, site);
    ASSERT_TRUE(builder.has_value());
    EXPECT_EQ(builder->settings().connect_timeout, std::chrono::seconds(expected)) << timeout;
    EXPECT_EQ(builder->settings().user_agent, "Quillon/0.2.0");
  }
}

TEST_F(HttpClientTest, ProxyComesFromTheOptionsUnlessTheSiteBypassesIt) {
  struct Case {
    int type;
    std::string host;
    int port;
    std::string user;
    std::string password;
    bool bypass;
    std::optional<std::string> url;  // none: no proxy
    std::optional<std::pair<std::string, std::string>> credentials;
  };
  const std::vector<Case> cases = {
      {0, "proxy.example", 3128, "", "", false, std::nullopt, std::nullopt},
      {1, "proxy.example", 3128, "", "", false, "http://proxy.example:3128", std::nullopt},
      {1, "proxy.example", 0, "", "", false, "http://proxy.example:8080", std::nullopt},
      {2, "proxy.example", 0, "", "", false, "socks5h://proxy.example:1080", std::nullopt},
      {3, "proxy.example", 0, "", "", false, "socks4a://proxy.example:1080", std::nullopt},
      {2, "10.0.0.9", 1081, "u", "", false, "socks5h://10.0.0.9:1081",
       std::make_pair(std::string("u"), std::string(""))},
      {1, "proxy.example", 3128, "", "pw", false, "http://proxy.example:3128", std::nullopt},
      {1, "proxy.example", 3128, "u", "pw", true, std::nullopt, std::nullopt},
      {1, "  ", 3128, "", "", false, std::nullopt, std::nullopt},
      {1, "[::1]", 3128, "", "", false, "http://[::1]:3128", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("type {} host {} bypass {}", c.type, c.host, c.bypass));
    core::options_set_int(*options_, core::OptionId::ProxyType, c.type);
    core::options_set_string(*options_, core::OptionId::ProxyHost, c.host);
    core::options_set_int(*options_, core::OptionId::ProxyPort, c.port);
    core::options_set_string(*options_, core::OptionId::ProxyUser, c.user);
    core::options_set_string(*options_, core::OptionId::ProxyPassword, c.password);
    core::Server site;
    site.bypass_proxy = c.bypass;
    auto builder = cloud_http_client_builder(*options_, site);
    ASSERT_TRUE(builder.has_value()) << builder.error();
    const auto& proxy = builder->settings().proxy;
    if (!c.url) {
      EXPECT_FALSE(proxy.has_value());
      continue;
    }
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->url, *c.url);
    EXPECT_EQ(proxy->credentials, c.credentials);
  }

  // An IPv6 address without brackets cannot stand in the proxy URL.
  core::options_set_int(*options_, core::OptionId::ProxyType, 1);
  core::options_set_string(*options_, core::OptionId::ProxyHost, "::1");
  core::Server site;
  auto refused = cloud_build_http_client(*options_, site);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("invalid proxy URL")) << refused.error();
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
