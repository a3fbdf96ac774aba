// pCloud in the conformance suite: FakePCloud's US region with its token endpoint; items
// addressed by path, a folder listed whole by "listfolder", files fetched from the host and path
// "getfilelink" names.
#include <vector>

#include "conformance.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/pcloud/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_pcloud.hpp"

namespace quillon::engine::cloud::conformance::pcloud_adapter {
namespace {

using test::FakePCloud;

constexpr std::string_view kTokenPath = "/oauth2_token";

class PCloudAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolPCloud;
    site.host = "http://127.0.0.1";
    site.port = fake_.us().port();
    core::server_set_extra_setting(site, "client_id", FakePCloud::kClientId);
    core::server_set_extra_setting(site, "client_secret", FakePCloud::kClientSecret);
    const auto [access, refresh] = fake_.issue_tokens();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = oauth_token_to_json(Token{access, "bearer", refresh, ""});
    servers = {&fake_.us(), &fake_.eu()};
    secrets = {access, refresh, FakePCloud::kClientSecret};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = "http://" + address.host;
    site.port = address.port;
  }
  // An expired sign-in is answered 401 (a token pCloud never issued is result 2094, which no
  // renewal mends).
  void refuse_every_token() override {
    for (const char* method : {"GET", "PUT"}) {
      fake_.us().script(
          method, method == std::string_view("GET") ? "/listfolder" : "/uploadfile",
          std::vector<test::FakeResponse>(8, test::FakeResponse::text(401, "expired")));
    }
  }
  std::size_t renewals() override { return requests_to(fake_.us(), "POST", kTokenPath); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.us(), "GET", "/dl/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakePCloud fake_;
  pcloud::PCloudBackend backend_;
};

const bool kPCloud = register_adapter({
    .service = "PCloud",
    .protocol = core::kProtocolPCloud,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<PCloudAdapter>(); },
    .not_applicable =
        {
            {Case::CyclingMarkers,
             "\"listfolder\" gives a folder whole in one reply: nothing pages"},
            {Case::EndlessListing,
             "\"listfolder\" gives a folder whole in one reply: nothing pages"},
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::pcloud_adapter
