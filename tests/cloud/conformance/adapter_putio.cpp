// put.io in the conformance suite: FakePutIo sharing its server with the OAuth token endpoint
// below "/v2"; folders listed in pages joined by a cursor, made with a reply whose "file" names
// the new folder's id, files fetched from the link "/files/{id}/url" names.
#include <nlohmann/json.hpp>

#include "cloud/oauth_drive_fixture.hpp"
#include "conformance.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_putio.hpp"

namespace quillon::engine::cloud::conformance::putio_adapter {
namespace {

using nlohmann::json;

// Settings for the token server, in a function so that they are ready when the oauth_ member is
// constructed. The client id has to equal the one start stores in the site, and both paths sit
// below "/v2" like the API.
test::FakeOAuthServer::Settings putio_app() {
  test::FakeOAuthServer::Settings settings;
  settings.client_id = "putio-app";
  settings.authorize_path = "/v2/oauth2/authenticate";
  settings.token_path = "/v2/oauth2/access_token";
  return settings;
}

// One server plays API, upload host and OAuth endpoints, with oauth_ owning it and fake_ adding
// the drive's routes. start hands these addresses to the backend through set_hosts and leaves
// site.host alone; the rows that need another address set it through aim_at or
// spell_schemes_in_capitals.
class PutIoAdapter final : public StoreAdapter {
 public:
  std::chrono::system_clock::time_point clock_start() const override {
    return testing::kDriveStart;
  }
  void start(Lab&) override {
    site.protocol = core::kProtocolPutIo;
    core::server_set_extra_setting(site, "client_id", "putio-app");
    putio::PutIoHosts hosts;
    hosts.api = oauth_.service().url("/v2");
    hosts.upload = oauth_.service().url("/files/");
    hosts.token = oauth_.token_url();
    hosts.authorize = oauth_.auth_url();
    backend_.set_hosts(hosts);
    SignInSettings sign_in;
    sign_in.browser_timeout = std::chrono::seconds(1);
    // No browser is opened, so a sign-in that falls back to one fails after a second rather than
    // waiting for a user.
    sign_in.open_browser = [](const std::string&) {};
    sign_in.redirect_port = test::test_redirect_port();
    backend_.set_sign_in_settings(sign_in);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "alice";
    credentials.password = testing::stored_token();
    servers = {&oauth_.service()};
    secrets = {"stored-access", "stored-refresh", "fresh-access", "fresh-refresh"};
  }
  Backend& backend() override { return backend_; }

  // Gives the fake's address through the site with its scheme in capitals; returning true tells
  // the suite that the adapter has such a form.
  bool spell_schemes_in_capitals() override {
    site.host = "HTTP://127.0.0.1";
    site.port = oauth_.service().port();
    return true;
  }

  void aim_at(const PlainAddress& address) override {
    site.host = "http://" + address.host;
    site.port = address.port;
  }
  void serve_pages(PageSource source) override {
    // One handler serves both the first page and the continuations, so each request, whichever
    // route it takes, draws the next page from the source.
    const auto page = [source](const test::RecordedRequest&) {
      const ScriptedPage scripted = source();
      json files = json::array();
      // Ids are raised before use and start again with each page: the names a and b get 9001 and
      // 9002.
      int id = 9000;
      for (const auto& name : scripted.names) {
        files.push_back({{"id", ++id},
                         {"name", name},
                         {"parent_id", 0},
                         {"file_type", "FILE"},
                         {"size", 1},
                         {"created_at", "2024-01-01T00:00:00"},
                         {"updated_at", "2024-01-01T00:00:00"}});
      }
      json reply{{"status", "OK"},
                 {"files", files},
                 {"parent", {{"id", 0}, {"name", "Your Files"}, {"file_type", "FOLDER"}}}};
      // The cursor is present in each reply: the marker as a string when another page follows,
      // null on the last one.
      reply["cursor"] = scripted.next ? json(*scripted.next) : json(nullptr);
      return test::FakeResponse::json(reply.dump());
    };
    oauth_.service().route("GET", "/v2/files/list", page);
    oauth_.service().route("POST", "/v2/files/list/continue", page);
  }
  // The new folder comes back with a name and a parent but no id, whatever name was asked for.
  void answer_create_without_id() override {
    oauth_.service().route("POST", "/v2/files/create-folder", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(
          R"({"status":"OK","file":{"name":"made","parent_id":0,"file_type":"FOLDER"}})");
    });
  }
  // Only the drive's list of accepted tokens is emptied; grants go on, so a renewed token meets
  // the same refusal.
  void refuse_every_token() override { fake_.accept_tokens({}); }
  std::size_t renewals() override { return oauth_.grants().size(); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&oauth_.service(), "GET", "/download/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  // Declared before fake_, whose initializer needs this server's service to exist.
  test::FakeOAuthServer oauth_{putio_app()};
  test::FakePutIo fake_{&oauth_.service()};
  putio::PutIoBackend backend_;
};

const bool kPutIo = register_adapter({
    .service = "PutIo",
    .protocol = core::kProtocolPutIo,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<PutIoAdapter>(); },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::putio_adapter
