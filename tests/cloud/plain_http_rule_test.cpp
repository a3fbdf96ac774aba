// The one rule for credentials over plain HTTP: the HTTP client sends a request that carries a
// credential only over https or to this computer, the base refuses a site address that would
// send one elsewhere at connect, and a protocol with a plain-HTTP form for the user's own server
// asks the insecure-connection question first, wherever the server is. Requests to a host that is
// not this computer go through a recording proxy on loopback, so that whatever would leave is seen
// there and nothing reaches the network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cloud_fixture.hpp"
#include "engine/cloud/detail/url.hpp"
#include "prompt_pump.hpp"
#include "storage/trust_store.hpp"

namespace quillon::engine::cloud::testing {
namespace {

// An address of the documentation range: never this computer, and never reached (the
// recording proxy stands in for it).
constexpr std::string_view kElsewhere = "192.0.2.55";

std::optional<PlainHttpTarget> target(std::string host, std::uint16_t port) {
  return PlainHttpTarget{std::move(host), port};
}

class PlainHttpRuleTest : public CloudTest {
 protected:
  // Every request of the clients built from now on goes through the recording proxy.
  void through_proxy() {
    core::options_set_int(*options_, core::OptionId::ProxyType, 1);
    core::options_set_string(*options_, core::OptionId::ProxyHost, "127.0.0.1");
    core::options_set_int(*options_, core::OptionId::ProxyPort, proxy_.port());
  }
  std::expected<HttpReply, HttpError> send(HttpRequest request) {
    return run([](HttpRequest request) -> asio::awaitable<std::expected<HttpReply, HttpError>> {
      auto client = request.client();
      co_return co_await client->send(std::move(request));
    }(std::move(request)));
  }
  std::string elsewhere(std::string_view path) {
    return fmt::format("http://{}:8080{}", kElsewhere, path);
  }

  FakeHttpService proxy_;
};

TEST_F(PlainHttpRuleTest, ACredentialGoesOverTlsOrToThisComputerOnly) {
  auto http = client();
  const std::pair<std::string, std::optional<PlainHttpTarget>> addresses[] = {
      {"https://oauth2.example/token", std::nullopt},
      {"HTTPS://10.1.2.3:8443/x", std::nullopt},
      {"http://127.0.0.1:4443/token", std::nullopt},
      {"http://127.9.9.9/x", std::nullopt},
      {"http://localhost:8080/x", std::nullopt},
      {"http://bucket.s3.localhost:9000/x", std::nullopt},
      {"http://[::1]:81/x", std::nullopt},
      {"http://[0:0:0:0:0:0:0:1]/x", std::nullopt},
      {"http://10.1.2.3/token", target("10.1.2.3", 80)},
      {"http://OAuth2.Example:8080/token", target("oauth2.example", 8080)},
      {"http://localhost.example/x", target("localhost.example", 80)},
      {"http://mylocalhost/x", target("mylocalhost", 80)},
      {"http://126.0.0.1/x", target("126.0.0.1", 80)},
      {"http://[::2]/x", target("[::2]", 80)},
      {"http://[::10]/x", target("[::10]", 80)},
      {"http://[::100]/x", target("[::100]", 80)},
      {"http://[::1000]/x", target("[::1000]", 80)},
      {"http://[1::]/x", target("[1::]", 80)},
      {"http://[0:0::0:1]/x", std::nullopt},
  };
  for (const auto& [url, expected] : addresses) {
    EXPECT_EQ(http->plain_http_target(http->get(url).bearer_auth("t")), expected) << url;
  }
  // A client that asks before plain http asks about this computer too.
  auto asking = client();
  asking->ask_before_plain_http();
  EXPECT_EQ(asking->plain_http_target(asking->get("http://127.0.0.1:4443/x").bearer_auth("t")),
            target("127.0.0.1", 4443));
  EXPECT_EQ(asking->plain_http_target(asking->get("http://[::1]:81/x").bearer_auth("t")),
            target("[::1]", 81));
  EXPECT_EQ(asking->plain_http_target(asking->get("https://127.0.0.1/x").bearer_auth("t")),
            std::nullopt);
  // A host name that begins like a loopback address is a name, and no URL the client sends.
  EXPECT_FALSE(detail::parse_http_url("http://127.0.0.1.example/x").has_value());
  EXPECT_TRUE(http->get("http://127.0.0.1.example/x").bearer_auth("t").build_error());

  // What counts as a credential: credential headers by name or by mark, a cookie, and a query or
  // body the request marks secret; nothing else.
  const std::string url = elsewhere("/x");
  const std::pair<std::string, HttpRequest> requests[] = {
      {"bearer", http->get(url).bearer_auth("t")},
      {"basic", http->get(url).basic_auth("u", "p")},
      {"cookie", http->get(url).header("Cookie", "session=1")},
      {"key header", http->get(url).header("X-Api-Key", "k")},
      {"marked header", http->get(url).sensitive_header("x-pm-uid", "u")},
      {"secret query", http->get(url).secret_query("access_token", "t")},
      {"secret body", http->post(url).body("password=p").mark_secret()},
  };
  for (const auto& [what, request] : requests) {
    EXPECT_TRUE(request.carries_credential()) << what;
    EXPECT_EQ(http->plain_http_target(request), target(std::string(kElsewhere), 8080)) << what;
  }
  const HttpRequest plain = http->post(url).header("X-Plain", "p").query("page", "2").body("x");
  EXPECT_FALSE(plain.carries_credential());
  EXPECT_EQ(http->plain_http_target(plain), std::nullopt);
}

TEST_F(PlainHttpRuleTest, ThisComputerIsOnlyThisComputerWhileNoProxyElsewhereCarriesTheRequest) {
  const std::pair<std::string, bool> proxies[] = {
      {"http://192.0.2.1:3128", true},
      {"socks5h://proxy.example:1080", true},
      {"http://127.0.0.1:3128", false},
      {"socks5h://[::1]:1080", false},
  };
  for (const auto& [proxy, elsewhere] : proxies) {
    HttpClientSettings settings;
    settings.proxy = HttpProxy{proxy, std::nullopt, std::nullopt};
    auto http = HttpClientBuilder(settings).build();
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ((*http)->plain_http_target((*http)->get("http://127.0.0.1:9/x").bearer_auth("t")),
              elsewhere ? target("127.0.0.1", 9) : std::nullopt)
        << proxy;
    EXPECT_EQ((*http)->plain_http_target((*http)->get("https://10.0.0.1/x").bearer_auth("t")),
              std::nullopt);
  }
}

TEST_F(PlainHttpRuleTest, ARequestThatWouldExposeACredentialSendsNothing) {
  proxy_.fallback([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
  through_proxy();
  auto http = client();

  // The proxy sees what would leave: a request without a credential reaches it.
  auto open = send(http->get(elsewhere("/open")));
  ASSERT_TRUE(open.has_value()) << error_chain_text(open.error());
  EXPECT_EQ(proxy_.request_count(), 1u);

  const std::string sentence = plain_http_refusal_text(kElsewhere);
  auto refused = send(http->post(elsewhere("/login")).body("password=p").mark_secret());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_chain_text(refused.error()), sentence);
  EXPECT_TRUE(refused.error().plain_http);

  // Through the request layer: the one sentence, no request line, no retry.
  CommandContext ctx = context();
  logs();
  auto layered =
      run(cloud_send_request(ctx, http->get(elsewhere("/files")).bearer_auth("token-1")));
  EXPECT_EQ(outcome_text(layered), "FailedFinal");
  EXPECT_EQ(log_texts(), std::vector<std::string>{sentence});
  EXPECT_EQ(proxy_.connections(), 1u);
  EXPECT_EQ(proxy_.request_count(), 1u);
  EXPECT_EQ(sentence,
            fmt::format("The connection to {} is plain HTTP, which would send the sign-in in the "
                        "clear: use an https:// address (plain HTTP is only used for a server on "
                        "this computer).",
                        kElsewhere));
}

TEST_F(PlainHttpRuleTest, ASecretBodyNeverFollowsARedirectToAnotherOrigin) {
  FakeHttpService first;
  FakeHttpService second;
  second.fallback([](const RecordedRequest& r) { return FakeResponse::text(200, r.method); });
  first.fallback([](const RecordedRequest& r) { return FakeResponse::text(200, r.body); });
  first.route("POST", "/away", [&](const RecordedRequest&) {
    return FakeResponse::redirect(307, second.url("/landed"));
  });
  first.route("POST", "/see-other", [&](const RecordedRequest&) {
    return FakeResponse::redirect(303, second.url("/landed"));
  });
  first.route("POST", "/here",
              [](const RecordedRequest&) { return FakeResponse::redirect(307, "/landed"); });
  auto http = client();

  auto away = send(http->post(first.url("/away")).body("password=p").mark_secret());
  ASSERT_TRUE(away.has_value());
  EXPECT_EQ(away->status(), 307);
  EXPECT_EQ(second.request_count(), 0u);

  // Within the origin the body is sent again; a 303 drops it, and the GET may go anywhere.
  auto here = send(http->post(first.url("/here")).body("password=p").mark_secret());
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->status(), 200);
  EXPECT_EQ(first.requests().back().body, "password=p");
  auto other = send(http->post(first.url("/see-other")).body("password=p").mark_secret());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status(), 200);
  ASSERT_EQ(second.request_count(), 1u);
  EXPECT_EQ(second.requests()[0].method, "GET");
  EXPECT_EQ(second.requests()[0].body, "");
}

// ---- the base's connect and the insecure-connection question -----------------------------

const CloudService kFixedService{.protocol = core::kProtocolBox,
                                 .make_backend = nullptr,
                                 .capabilities = {},
                                 .no_permissions = {},
                                 .no_raw_commands = {}};
const CloudService kOwnServerService{.protocol = core::kProtocolWebDav,
                                     .make_backend = nullptr,
                                     .capabilities = {.plain_http_form = true},
                                     .no_permissions = {},
                                     .no_raw_commands = {}};

// A service whose sign-in posts the password to "{site host}/login", or to the address of the
// site's "login_url" setting when it has one.
class PasswordBackend : public QuietCloudBackend {
 public:
  using QuietCloudBackend::QuietCloudBackend;
  int sign_ins = 0;

 protected:
  Task<CommandResult> sign_in(const CommandContext& ctx) override {
    ++sign_ins;
    auto client = connected_client(ctx);
    if (!client) co_return client.error();
    std::string url = setting("login_url");
    if (url.empty()) url = site().host + "/login";
    auto reply = co_await cloud_send_checked(
        ctx, (*client)->post(url).basic_auth(credentials().user, credentials().password));
    co_return reply ? CommandResult::Ok : reply.error();
  }
};

class PlainHttpConnectTest : public PlainHttpRuleTest {
 protected:
  PlainHttpConnectTest() {
    proxy_.fallback([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    credentials_.logon_type = core::LogonType::Password;
    credentials_.user = "anna";
    credentials_.password = "pass-1";
    std::filesystem::create_directories(settings_dir_);
    trust_ = std::make_shared<storage::TrustStore>(options_, settings_dir_);
  }
  ~PlainHttpConnectTest() override { std::filesystem::remove_all(settings_dir_); }

  CommandResult connect(PasswordBackend& backend, std::string host) {
    core::Server site;
    site.protocol = backend.service().protocol;
    site.host = std::move(host);
    for (const auto& [key, value] : settings_) core::server_set_extra_setting(site, key, value);
    CommandContext ctx = context();
    ctx.prompt_lock = pump_.lock();
    ctx.trust_store = trust_;
    return run([](PasswordBackend& backend, CommandContext ctx, core::Server site,
                  core::Credentials credentials) -> Task<CommandResult> {
      co_return co_await backend.connect(ctx, site, credentials);
    }(backend, ctx, site, credentials_));
  }
  bool logged(std::string_view line) { return pump_.logged(line); }

  core::Credentials credentials_;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::filesystem::path settings_dir_ =
      std::filesystem::temp_directory_path() /
      fmt::format("quillon-plain-http-{}-{}", ::getpid(), reinterpret_cast<std::uintptr_t>(this));
  std::shared_ptr<storage::TrustStore> trust_;
  PromptPump pump_{events_rx_};
};

TEST_F(PlainHttpConnectTest, ASiteAddressInTheClearElsewhereIsRefusedBeforeAnythingIsSent) {
  const std::pair<std::string, std::optional<std::string>> hosts[] = {
      {"HTTP://Files.Example.com/x", "files.example.com"},
      {" http://10.0.0.7:8080/dav ", "10.0.0.7"},
      {"http://127.0.0.1:9", std::nullopt},
      {"http://localhost", std::nullopt},
      {"https://files.example.com", std::nullopt},
      {"files.example.com", std::nullopt},
  };
  for (const auto& [host, refused_host] : hosts) {
    PasswordBackend backend(kFixedService);
    settings_ = {{"login_url", "https://127.0.0.1:9/unused"}};
    pump_.clear();
    const CommandResult result = connect(backend, host);
    if (refused_host) {
      EXPECT_EQ(result, CommandResult::FailedFinal) << host;
      EXPECT_EQ(backend.sign_ins, 0) << host;
      EXPECT_TRUE(logged(plain_http_refusal_text(*refused_host))) << host;
    } else {
      EXPECT_EQ(backend.sign_ins, 1) << host;
    }
  }
  // An anonymous sign-in carries no credential: the address stands; a password kept with it
  // would go out, so it does not.
  credentials_.logon_type = core::LogonType::Anonymous;
  PasswordBackend with_password(kFixedService);
  EXPECT_EQ(connect(with_password, "http://10.0.0.7"), CommandResult::FailedFinal);
  EXPECT_EQ(with_password.sign_ins, 0);
  credentials_.password.clear();
  PasswordBackend anonymous(kFixedService);
  connect(anonymous, "http://10.0.0.7");
  EXPECT_EQ(anonymous.sign_ins, 1);
}

TEST_F(PlainHttpConnectTest, AnAddressASettingNamesIsRefusedAtTheFirstCredential) {
  through_proxy();
  PasswordBackend backend(kFixedService);
  settings_ = {{"login_url", elsewhere("/token")}};
  EXPECT_EQ(connect(backend, "https://files.example.com"), CommandResult::FailedFinal);
  EXPECT_TRUE(logged(plain_http_refusal_text(kElsewhere)));
  EXPECT_EQ(proxy_.connections(), 0u);
  EXPECT_TRUE(pump_.insecure_prompts().empty());
  EXPECT_FALSE(backend.is_connected());
}

TEST_F(PlainHttpConnectTest, AProtocolWithAPlainFormAsksBeforeTheFirstCredentialGoesOut) {
  through_proxy();
  const std::string site = fmt::format("http://{}:8080", kElsewhere);
  const InsecureConnectionPrompt asked{8080, std::string(kElsewhere), 1};

  // Declined: nothing leaves.
  PasswordBackend declined(kOwnServerService);
  pump_.answer_insecure_with({InsecureConnectionAnswer{false, false}});
  EXPECT_EQ(connect(declined, site), CommandResult::FailedFinal);
  EXPECT_EQ(pump_.insecure_prompts(), std::vector<InsecureConnectionPrompt>{asked});
  EXPECT_TRUE(logged("Unencrypted connection declined, so the connection was closed."));
  EXPECT_EQ(proxy_.connections(), 0u);

  // Agreed: the sign-in goes out, and the host stays allowed for the run.
  PasswordBackend agreed(kOwnServerService);
  pump_.answer_insecure_with({InsecureConnectionAnswer{true, false}});
  EXPECT_EQ(connect(agreed, site), CommandResult::Ok);
  EXPECT_EQ(pump_.insecure_prompts().size(), 2u);
  ASSERT_EQ(proxy_.request_count(), 1u);
  EXPECT_TRUE(proxy_.requests()[0].has_header("Authorization"));
  EXPECT_TRUE(trust_->is_insecure_host(kElsewhere, 8080));
  PasswordBackend again(kOwnServerService);
  EXPECT_EQ(connect(again, site), CommandResult::Ok);
  EXPECT_EQ(pump_.insecure_prompts().size(), 2u);
  EXPECT_EQ(proxy_.request_count(), 2u);

  // Another port of the host is another server: asked again.
  PasswordBackend other_port(kOwnServerService);
  pump_.answer_insecure_with({});
  EXPECT_EQ(connect(other_port, fmt::format("http://{}:8081", kElsewhere)),
            CommandResult::FailedFinal);
  EXPECT_EQ(pump_.insecure_prompts().size(), 3u);
  EXPECT_EQ(proxy_.request_count(), 2u);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
