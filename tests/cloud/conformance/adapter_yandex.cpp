// Yandex Disk in the conformance suite: FakeYandex with its token endpoint and content service;
// items addressed by path, folders listed by offset against the "total" of "_embedded", files
// fetched from the link the download call names.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/yandex/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_yandex.hpp"

namespace quillon::engine::cloud::conformance::yandex_adapter {
namespace {

using nlohmann::json;
using test::FakeYandex;

// Pairs the Yandex backend with a fake that has two servers, one for the API and tokens and one
// for file contents. start() has the fake issue a token pair and stores it as the password, so the
// run begins signed in. Renewals go to the token path below, which refuse_every_token() reroutes
// and renewals() counts; both must name the same path.
constexpr std::string_view kTokenPath = "/token";

// Finds a whole parameter name: in "xoffset=7&offset=40" the first match for "offset" follows an
// "x" and is passed over, so the result is 40. A missing key gives 0, which serves as the first
// page's offset.
std::size_t query_number(const test::RecordedRequest& request, std::string_view key) {
  const std::string wanted = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = request.query.find(wanted, at)) != std::string::npos) {
    if (at == 0 || request.query[at - 1] == '&')
      return std::stoul(request.query.substr(at + wanted.size()));
    // Moves past the rejected match; without this the loop would find it again forever.
    at += wanted.size();
  }
  return 0;
}

class YandexAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolYandex;
    site.host = fake_.base_url();
    core::server_set_extra_setting(site, "client_id", FakeYandex::kClientId);
    const auto [access, refresh] = fake_.issue_tokens();
    credentials.logon_type = core::LogonType::Password;
    // The password field carries the whole token as JSON, refresh token included, which is what
    // makes a renewal possible.
    credentials.password = oauth_token_to_json(Token{access, "bearer", refresh, ""});
    servers = {&fake_.service(), &fake_.content()};
    secrets = {access, refresh};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/v1/disk/resources", [source](const test::RecordedRequest& r) {
      const ScriptedPage page = source();
      const std::size_t offset = query_number(r, "offset");
      json items = json::array();
      for (const auto& name : page.names) {
        items.push_back({{"name", name},
                         {"type", "file"},
                         {"size", 1},
                         {"modified", "2024-01-01T00:00:00+00:00"}});
      }
      // Adding 1000 puts the total beyond the page whenever more follows: two names from offset 0
      // give 1002. On the last page the total is exactly the end, so one name from offset 2 gives
      // 3 and the listing stops.
      const std::size_t total = offset + page.names.size() + (page.next ? 1000 : 0);
      json reply{{"name", "disk"},
                 {"type", "dir"},
                 {"_embedded",
                  {{"items", items},
                   {"limit", query_number(r, "limit")},
                   {"offset", offset},
                   {"total", total}}}};
      return test::FakeResponse::json(reply.dump());
    });
  }
  // Ends the issued access tokens, then lets renewal succeed with a token the fake did not issue,
  // so the request repeated after it is refused too.
  void refuse_every_token() override {
    fake_.expire_access_tokens();
    fake_.service().route("POST", std::string(kTokenPath), [](const test::RecordedRequest&) {
      return test::FakeResponse::json(
          R"({"access_token":"never-taken","token_type":"bearer","expires_in":3600})");
    });
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "POST", kTokenPath); }
  // Contents come from the second server, not the one that answers the API.
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.content(), "GET", "/dl/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  // Declared before backend_, so the servers outlive the backend that talks to them.
  FakeYandex fake_;
  yandex::YandexBackend backend_;
};

// The initializer registers the adapter as a side effect; make builds a new one, with its own
// fake, on each call.
const bool kYandex = register_adapter({
    .service = "Yandex",
    .protocol = core::kProtocolYandex,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<YandexAdapter>(); },
    .not_applicable =
        {
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::yandex_adapter
