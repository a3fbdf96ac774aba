// Box in the conformance suite: FakeBox with its OAuth token endpoint; folders listed in pages
// with markers, created with a JSON reply that names the new folder's id.
#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "cloud/oauth_drive_fixture.hpp"
#include "conformance.hpp"
#include "engine/cloud/box/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_box.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::engine::cloud::conformance::box_adapter {
namespace {

using nlohmann::json;

test::FakeOAuthServer::Settings box_app() {
  // An app of its own per row: Box's renewals are shared by every backend of one app.
  static std::atomic<int> apps{0};
  test::FakeOAuthServer::Settings settings;
  settings.client_id = fmt::format("conformance-box-{}", ++apps);
  return settings;
}

class BoxAdapter final : public StoreAdapter {
 public:
  std::chrono::system_clock::time_point clock_start() const override {
    return testing::kDriveStart;
  }
  void start(Lab&) override {
    SignInSettings sign_in;
    sign_in.open_browser = [](const std::string&) {};
    sign_in.redirect_port = test::test_redirect_port();
    sign_in.browser_timeout = std::chrono::seconds(1);
    backend_.set_sign_in_settings(sign_in);
    site.protocol = core::kProtocolBox;
    site.host = fake_.service().base_url();
    core::server_set_extra_setting(site, "client_id", app_.client_id);
    core::server_set_extra_setting(site, "token_url", oauth_.token_url());
    core::server_set_extra_setting(site, "auth_url", oauth_.auth_url());
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "alice";
    credentials.password = testing::stored_token();
    servers = {&fake_.service(), &oauth_.service()};
    secrets = {"stored-access", "stored-refresh", "fresh-access", "fresh-refresh"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = address.url;
    core::server_set_extra_setting(site, "token_url", address.url + "/oauth2/token");
    core::server_set_extra_setting(site, "auth_url", address.url + "/oauth2/authorize");
  }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/2.0/folders/0/items", [source](const test::RecordedRequest&) {
      const ScriptedPage page = source();
      json entries = json::array();
      for (const auto& name : page.names) {
        entries.push_back({{"type", "file"},
                           {"id", "id-" + name},
                           {"name", name},
                           {"size", 1},
                           {"item_status", "active"}});
      }
      json reply{{"entries", entries}, {"limit", 1000}};
      if (page.next) reply["next_marker"] = *page.next;
      return test::FakeResponse::json(reply.dump());
    });
  }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/2.0/folders", [](const test::RecordedRequest& request) {
      const json body = json::parse(request.body, nullptr, false);
      const std::string name = body.is_object() ? body.value("name", std::string()) : "";
      return test::FakeResponse::json(json{{"type", "folder"}, {"name", name}}.dump(), 201);
    });
  }
  void refuse_every_token() override { fake_.accept_tokens({}); }
  std::size_t renewals() override { return oauth_.grants().size(); }
  ContentRoute content_route(const Segments& folder, const std::string& name) override {
    Segments path = folder;
    path.push_back(name);
    return {&fake_.service(), "GET", fmt::format("/2.0/files/{}/content", id_of(path).value())};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  test::FakeOAuthServer::Settings app_ = box_app();
  test::FakeOAuthServer oauth_{app_};
  test::FakeBox fake_;
  box::BoxBackend backend_;
};

const bool kBox = register_adapter({
    .service = "Box",
    .protocol = core::kProtocolBox,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<BoxAdapter>(); },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::box_adapter
