// premiumize.me in the conformance suite: FakePremiumize sharing its server with the OAuth token
// endpoint, signed in through OAuth; a folder listed whole in one reply, folders made with a
// reply that names the new folder's id, files fetched from "/dl/{id}".
#include "cloud/oauth_drive_fixture.hpp"
#include "conformance.hpp"
#include "engine/cloud/premiumize/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_premiumize.hpp"

namespace quillon::engine::cloud::conformance::premiumize_adapter {
namespace {

// Two fakes answer on one server: oauth_ owns it and grants tokens, and fake_ adds the drive's API
// to it. One base URL therefore reaches both, and content, folder and token requests are all
// recorded in the same place.
class PremiumizeAdapter final : public StoreAdapter {
 public:
  std::chrono::system_clock::time_point clock_start() const override {
    return testing::kDriveStart;
  }
  void start(Lab&) override {
    site.protocol = core::kProtocolPremiumize;
    site.host = oauth_.service().base_url();
    core::server_set_extra_setting(site, "client_id", "quillon-test-client");
    SignInSettings sign_in;
    sign_in.browser_timeout = std::chrono::seconds(1);
    // Opening the browser does nothing, so a sign-in that needs one ends after the one-second
    // timeout instead of holding up the run.
    sign_in.open_browser = [](const std::string&) {};
    sign_in.redirect_port = test::test_redirect_port();
    backend_.set_sign_in_settings(sign_in);
    credentials.logon_type = core::LogonType::Password;
    // The password field carries the stored OAuth token, not a password.
    credentials.password = testing::stored_token();
    servers = {&oauth_.service()};
    secrets = {"stored-access", "stored-refresh", "fresh-access", "fresh-refresh",
               "premiumize-key"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  // The status still says success, so the absent id is the one thing the client can stumble on.
  void answer_create_without_id() override {
    oauth_.service().route("POST", "/api/folder/create", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"status":"success"})");
    });
  }
  // The drive accepts no token from here on, while the token endpoint is left alone: a renewal can
  // still be granted, and its new token is refused as well.
  void refuse_every_token() override { fake_.accept_tokens({}); }
  std::size_t renewals() override { return oauth_.grants().size(); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&oauth_.service(), "GET", "/dl/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  // Must stay above fake_: members are initialized in the order of declaration, and fake_ takes
  // the address of this server's service.
  test::FakeOAuthServer oauth_;
  test::FakePremiumize fake_{&oauth_.service()};
  premiumize::PremiumizeBackend backend_;
};

const bool kPremiumize = register_adapter({
    .service = "Premiumize",
    .protocol = core::kProtocolPremiumize,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<PremiumizeAdapter>(); },
    .not_applicable =
        {
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::premiumize_adapter
