// Jottacloud in the conformance suite: FakeJottacloud, signed in with a personal login token's
// one-time secret and then by refresh grants at the realm's token endpoint; items addressed by
// path below the device and mount point, folders given whole as XML documents, content fetched
// with "mode=bin".
#include "conformance.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_jottacloud.hpp"

namespace quillon::engine::cloud::conformance::jottacloud_adapter {
namespace {

using test::FakeJottacloud;

constexpr std::string_view kTokenPath = "/auth/realms/jottacloud/protocol/openid-connect/token";

class JottacloudAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolJottacloud;
    site.host = fake_.base_url();
    login_ = fake_.login_token();
    core::server_set_extra_setting(site, "login_token", login_);
    credentials.logon_type = core::LogonType::Password;
    servers = {&fake_.service(), &fake_.upload_service()};
    secrets = {login_};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  // The access tokens issued stop being taken, and a renewal hands out one never taken.
  void refuse_every_token() override {
    fake_.expire_access_tokens();
    fake_.service().route("POST", std::string(kTokenPath), [](const test::RecordedRequest&) {
      return test::FakeResponse::json(
          R"({"access_token":"never-taken","token_type":"bearer","refresh_token":"never-taken-either","expires_in":3600})");
    });
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "POST", kTokenPath); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/jfs/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeJottacloud fake_;
  jottacloud::JottacloudBackend backend_;
  std::string login_;
};

const bool kJottacloud = register_adapter({
    .service = "Jottacloud",
    .protocol = core::kProtocolJottacloud,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<JottacloudAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::CyclingMarkers, "a folder comes whole in one XML document: nothing pages"},
            {Case::EndlessListing, "a folder comes whole in one XML document: nothing pages"},
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::jottacloud_adapter
