// Zoho WorkDrive in the conformance suite: FakeZoho, every server below its OAuth server's
// address; folders listed in cursor pages whose next link names the cursor, folders made with a
// reply that names the new folder's id, downloads below "/v1/workdrive/download/".
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloud/oauth_drive_fixture.hpp"
#include "conformance.hpp"
#include "engine/cloud/zoho/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_zoho.hpp"

namespace quillon::engine::cloud::conformance::zoho_adapter {
namespace {

using nlohmann::json;

// The renewed token differs from the stored one, so a test's traffic and log lines tell the two
// apart.
test::FakeOAuthServer::Settings renewing() {
  auto settings = test::FakeZoho::oauth_settings();
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"Zoho-oauthtoken","expires_in":3600})";
  return settings;
}

class ZohoAdapter final : public StoreAdapter {
 public:
  std::chrono::system_clock::time_point clock_start() const override {
    return testing::kDriveStart;
  }
  // Runs from the row's SetUp, after the manual clock is in place and before any connect.
  void start(Lab&) override {
    site.protocol = core::kProtocolZoho;
    site.host = oauth_.service().base_url();
    core::server_set_extra_setting(site, "client_id", "quillon-test-client");
    SignInSettings sign_in;
    sign_in.browser_timeout = std::chrono::seconds(1);
    // The opener does nothing, so no browser starts during a test.
    sign_in.open_browser = [](const std::string&) {};
    sign_in.redirect_port = test::test_redirect_port();
    backend_.set_sign_in_settings(sign_in);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "alice";
    credentials.password = testing::stored_token();
    // The rows count requests and edit replies through this list, so a server left out of it would
    // go unnoticed.
    servers = {&oauth_.service()};
    // TearDown searches every log line for these, the renewed token included.
    secrets = {"stored-access", "stored-refresh", "fresh-access"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    const std::string path = fmt::format("/api/v1/files/{}/files", fake_.my_space());
    oauth_.service().route(
        "GET", path,
        [source, path, base = oauth_.service().base_url()](const test::RecordedRequest&) {
          // One call per request, so the row's own counter tells how many pages the client asked
          // for.
          const ScriptedPage page = source();
          json data = json::array();
          for (const auto& name : page.names) {
            // The id follows from the name, so a page served again repeats its ids too: "a-first"
            // is "id-a-first" each time.
            data.push_back({{"id", "id-" + name},
                            {"type", "files"},
                            {"attributes",
                             {{"name", name},
                              {"is_folder", false},
                              {"modified_time_in_millisecond", "1700000000000"},
                              {"storage_info", {{"size_in_bytes", 1}}}}}});
          }
          json reply{{"data", data}, {"links", {{"cursor", {{"has_next", false}}}}}};
          if (page.next) {
            // Replaces the closing cursor set above. The marker goes into the link unescaped, so
            // "marker-B" gives page[next]=marker-B once decoded.
            reply["links"]["cursor"] = {
                {"has_next", true},
                {"next", base + path + "?page%5Blimit%5D=1000&page%5Bnext%5D=" + *page.next}};
          }
          return test::FakeResponse::json(reply.dump());
        });
  }
  void answer_create_without_id() override {
    oauth_.service().route("POST", "/api/v1/files", [](const test::RecordedRequest& request) {
      // With exceptions off, a malformed body parses to a discarded value, which is no object, and
      // the name stays empty.
      const json body = json::parse(request.body, nullptr, false);
      std::string name;
      if (body.is_object() && body.contains("data") && body["data"].is_object()) {
        name = body["data"].value("attributes", json::object()).value("name", "");
      }
      // A 201 that is complete but for the id, so a mkdir that fails here fails for the missing id
      // alone.
      return test::FakeResponse::json(
          json{{"data", {{"type", "files"}, {"attributes", {{"name", name}, {"is_folder", true}}}}}}
              .dump(),
          201);
    });
  }
  void refuse_every_token() override { fake_.accept_tokens({}); }
  // A running total: the row compares it before and after its listing.
  std::size_t renewals() override { return oauth_.grants().size(); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&oauth_.service(), "GET", "/v1/workdrive/download/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  // Declared before the fake built on it and the backend; destruction runs in reverse, so the
  // backend goes while both still stand.
  test::FakeOAuthServer oauth_{renewing()};
  test::FakeZoho fake_{oauth_};
  zoho::ZohoBackend backend_;
};

// Initialising this constant registers the rows before main runs; each row then makes its own
// adapter.
const bool kZoho = register_adapter({
    .service = "Zoho",
    .protocol = core::kProtocolZoho,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<ZohoAdapter>(); },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::zoho_adapter
