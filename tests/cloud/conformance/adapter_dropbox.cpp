// Dropbox in the conformance suite: FakeDropbox, which answers on its OAuth server's service as a
// custom Dropbox endpoint does; folders listed by path with a cursor and "has_more", files fetched
// from "files/download".
#include <nlohmann/json.hpp>

#include "cloud/oauth_drive_fixture.hpp"
#include "conformance.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_dropbox.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::engine::cloud::conformance::dropbox_adapter {
namespace {

using nlohmann::json;

test::FakeOAuthServer::Settings renewing() {
  auto settings = test::FakeDropbox::oauth_settings();
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"bearer","expires_in":3600})";
  return settings;
}

class DropboxAdapter final : public StoreAdapter {
 public:
  std::chrono::system_clock::time_point clock_start() const override {
    return testing::kDriveStart;
  }
  void start(Lab&) override {
    site.protocol = core::kProtocolDropbox;
    site.host = "http://127.0.0.1";
    site.port = oauth_.service().port();
    core::server_set_extra_setting(site, "client_id", "quillon-test-client");
    dropbox::DropboxHosts hosts;
    hosts.authorize = oauth_.auth_url();
    backend_.set_hosts(hosts);
    SignInSettings sign_in;
    sign_in.browser_timeout = std::chrono::seconds(1);
    sign_in.open_browser = [](const std::string&) {};
    sign_in.redirect_port = test::test_redirect_port();
    backend_.set_sign_in_settings(sign_in);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "alice";
    credentials.password = testing::stored_token();
    servers = {&oauth_.service()};
    secrets = {"stored-access", "stored-refresh", "fresh-access"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = "http://" + address.host;
    site.port = address.port;
  }
  void serve_pages(PageSource source) override {
    const auto page = [source](const test::RecordedRequest&) {
      const ScriptedPage scripted = source();
      json entries = json::array();
      for (const auto& name : scripted.names) {
        entries.push_back({{".tag", "file"}, {"name", name}, {"id", "id:" + name}, {"size", 1}});
      }
      json reply{{"entries", entries},
                 {"cursor", scripted.next.value_or("done")},
                 {"has_more", scripted.next.has_value()}};
      return test::FakeResponse::json(reply.dump());
    };
    oauth_.service().route("POST", "/2/files/list_folder", page);
    oauth_.service().route("POST", "/2/files/list_folder/continue", page);
  }
  void refuse_every_token() override { fake_.accept_tokens({}); }
  std::size_t renewals() override { return oauth_.grants().size(); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&oauth_.service(), "POST", "/2/files/download"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  test::FakeOAuthServer oauth_{renewing()};
  test::FakeDropbox fake_{oauth_};
  dropbox::DropboxBackend backend_;
};

const bool kDropbox = register_adapter({
    .service = "Dropbox",
    .protocol = core::kProtocolDropbox,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<DropboxAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::dropbox_adapter
