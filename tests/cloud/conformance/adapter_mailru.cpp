// Mail.ru Cloud in the conformance suite: FakeMailru, every server below the site's address;
// signed in by a password grant and renewed by refresh grants, items addressed by path, a folder
// listed whole, files fetched from the download server the dispatcher names.
#include "conformance.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_mailru.hpp"

namespace quillon::engine::cloud::conformance::mailru_adapter {
namespace {

using test::FakeMailru;

class MailruAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolMailru;
    site.host = fake_.base_url() + "/";
    core::server_set_extra_setting(site, "client_id", FakeMailru::kClientId);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeMailru::kEmail;
    credentials.password = FakeMailru::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeMailru::kPassword, "access_token=", "token="};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url + "/"; }
  // The access tokens issued answer 403, and a renewal hands out one never taken.
  void refuse_every_token() override {
    fake_.expire_access_tokens();
    fake_.service().route("POST", "/token", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(
          R"({"access_token":"never-taken","refresh_token":"never-taken-either","expires_in":3600})");
    });
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "POST", "/token"); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/get/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeMailru fake_;
  mailru::MailruBackend backend_;
};

const bool kMailru = register_adapter({
    .service = "Mailru",
    .protocol = core::kProtocolMailru,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<MailruAdapter>(); },
    .not_applicable =
        {
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::mailru_adapter
