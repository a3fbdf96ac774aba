// Google Drive in the conformance suite: FakeGoogleDrive with its OAuth token endpoint; folders
// listed by "'{id}' in parents" in pages with page tokens, created by a POST whose reply names
// the new folder's id, bytes fetched with "alt=media".
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/googledrive/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "store_adapter.hpp"
#include "support/fake_google_drive.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::engine::cloud::conformance::googledrive_adapter {
namespace {

using nlohmann::json;

const auto kStart = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

test::FakeOAuthServer::Settings renewing() {
  test::FakeOAuthServer::Settings settings;
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"Bearer","expires_in":3600})";
  return settings;
}

class GoogleDriveAdapter final : public StoreAdapter {
 public:
  std::chrono::system_clock::time_point clock_start() const override { return kStart; }
  void start(Lab&) override {
    make_backend({"unused.invalid", oauth_.auth_url(), oauth_.token_url(),
                  "https://www.googleapis.com/auth/"});
    site.protocol = core::kProtocolGoogleDrive;
    site.host = "127.0.0.1";
    site.port = fake_.port();
    core::server_set_extra_setting(site, "client_id", "quillon-test-client");
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "someone";
    credentials.password = token(3600);
    servers = {&fake_.service(), &oauth_.service()};
    secrets = {"old-access", "stored-refresh", "fresh-access"};
  }
  Backend& backend() override { return *backend_; }

  bool spell_schemes_in_capitals() override {
    site.host = "HTTP://" + site.host;
    return true;
  }

  // Drive's own address is always https (plain http only on this computer): the service's
  // table of addresses is what a fault would send in the clear, here the token endpoint that a
  // token run out must be renewed at.
  void aim_at(const PlainAddress& address) override {
    make_backend({address.host, address.url + "/o/oauth2/auth", address.url + "/token",
                  "https://www.googleapis.com/auth/"});
    site.host = "";
    site.port = 0;
    credentials.password = token(-60);
  }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/drive/v3/files", [source](const test::RecordedRequest&) {
      const ScriptedPage page = source();
      json files = json::array();
      for (const auto& name : page.names) {
        files.push_back({{"id", "id-" + name},
                         {"name", name},
                         {"mimeType", "application/octet-stream"},
                         {"parents", {"root"}},
                         {"size", "1"}});
      }
      json reply{{"files", files}};
      if (page.next) reply["nextPageToken"] = *page.next;
      return test::FakeResponse::json(reply.dump());
    });
  }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/drive/v3/files", [](const test::RecordedRequest& request) {
      const json body = json::parse(request.body, nullptr, false);
      const std::string name = body.is_object() ? body.value("name", std::string()) : "";
      return test::FakeResponse::json(
          json{{"name", name}, {"mimeType", "application/vnd.google-apps.folder"}}.dump());
    });
  }
  void refuse_every_token() override { fake_.accept_tokens({}); }
  std::size_t renewals() override { return oauth_.grants().size(); }
  ContentRoute content_route(const Segments& folder, const std::string& name) override {
    Segments path = folder;
    path.push_back(name);
    return {&fake_.service(), "GET", "/drive/v3/files/" + id_of(path).value()};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }
  void make_backend(googledrive::DriveEndpoints endpoints) {
    backend_ = std::make_unique<googledrive::GoogleDriveBackend>(std::move(endpoints));
    backend_->set_sign_in_settings({.browser_timeout = std::chrono::milliseconds(200),
                                    .read_timeout = std::chrono::milliseconds(200),
                                    .open_browser = [](const std::string&) {},
                                    .redirect_port = test::test_redirect_port()});
  }
  static std::string token(std::int64_t seconds) {
    return oauth_token_to_json(
        {"old-access", "Bearer", "stored-refresh", *oauth_expiry_text(kStart, seconds)});
  }

  test::FakeOAuthServer oauth_{renewing()};
  test::FakeGoogleDrive fake_;
  std::unique_ptr<googledrive::GoogleDriveBackend> backend_;
};

const bool kGoogleDrive = register_adapter({
    .service = "GoogleDrive",
    .protocol = core::kProtocolGoogleDrive,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<GoogleDriveAdapter>(); },
    .not_applicable = {{Case::OtherKindAtName,
                        "Drive keeps any number of items of one name: an upload onto a folder's "
                        "name or a mkdir onto a file's stands beside it, nothing replaced"},
                       {Case::BelowAFile,
                        "Drive keeps any number of items of one name: a folder asked for below a "
                        "file's name is made beside the file, nothing replaced"}},
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::googledrive_adapter
