// ShareFile in the conformance suite: FakeShareFile, which answers on its OAuth server's service
// (the account address); items by id ("/sf/v3/Items({id})"), folders made with a reply that
// names the new folder's "Id", downloads from the transfer address a download request answers with.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloud/oauth_drive_fixture.hpp"
#include "conformance.hpp"
#include "engine/cloud/sharefile/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_sharefile.hpp"

namespace quillon::engine::cloud::conformance::sharefile_adapter {
namespace {

using nlohmann::json;

// Sets the ShareFile backend against two fakes that share one HTTP service: the OAuth server
// answers token requests there and the ShareFile fake adds its item routes. start() hands the
// backend an already stored token, and later hooks change only what the fakes answer or where the
// site points. A renewal yields the fixed token "fresh-access", which start() also lists among the
// secrets, so the two strings must change together.
test::FakeOAuthServer::Settings renewing() {
  auto settings = test::FakeShareFile::oauth_settings();
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"bearer","expires_in":3600})";
  return settings;
}

class ShareFileAdapter final : public StoreAdapter {
 public:
  std::chrono::system_clock::time_point clock_start() const override {
    return testing::kDriveStart;
  }
  void start(Lab&) override {
    site.protocol = core::kProtocolShareFile;
    site.host = oauth_.service().base_url();
    core::server_set_extra_setting(site, "client_id", "quillon-test-client");
    SignInSettings sign_in;
    // A sign-in that falls through to the browser opens nothing, and the one-second limit keeps it
    // from holding up the run.
    sign_in.browser_timeout = std::chrono::seconds(1);
    sign_in.open_browser = [](const std::string&) {};
    sign_in.redirect_port = test::test_redirect_port();
    backend_.set_sign_in_settings(sign_in);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "alice";
    credentials.password = testing::stored_token();
    servers = {&oauth_.service()};
    secrets = {"stored-access", "stored-refresh", "fresh-access", "sig=abc"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  // Takes over the POST that creates a folder. Parsing runs with exceptions off, so a malformed
  // body gives a discarded value and an empty name instead of a throw inside the handler; the
  // reply echoes the name but has no "Id".
  void answer_create_without_id() override {
    oauth_.service().route_prefix("POST", "/sf/v3/Items(", [](const test::RecordedRequest& r) {
      const json body = json::parse(r.body, nullptr, false);
      const std::string name = body.is_object() ? body.value("Name", std::string()) : "";
      return test::FakeResponse::json(json{
          {"odata.type", "ShareFile.Api.Models.Folder"},
          {"Name", name},
          {"FileName", name}}.dump());
    });
  }
  // With an empty list of accepted tokens, the stored token and a renewed one are refused alike,
  // while the OAuth server goes on granting; renewals() counts those grants.
  void refuse_every_token() override { fake_.accept_tokens({}); }
  std::size_t renewals() override { return oauth_.grants().size(); }
  // The transfer path ends in the item's id, so the file must already be in the store: value()
  // throws when the path has no id.
  ContentRoute content_route(const Segments& folder, const std::string& name) override {
    Segments path = folder;
    path.push_back(name);
    return {&oauth_.service(), "GET", "/xfer/download/" + id_of(path).value()};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  // Order matters: fake_ is built on oauth_, and backend_, declared last, is destroyed before the
  // servers it talks to.
  test::FakeOAuthServer oauth_{renewing()};
  test::FakeShareFile fake_{oauth_};
  sharefile::ShareFileBackend backend_;
};

const bool kShareFile = register_adapter({
    .service = "ShareFile",
    .protocol = core::kProtocolShareFile,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<ShareFileAdapter>(); },
    .not_applicable =
        {
            {Case::CyclingMarkers, "a folder's children come in one reply: nothing pages"},
            {Case::EndlessListing, "a folder's children come in one reply: nothing pages"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::sharefile_adapter
