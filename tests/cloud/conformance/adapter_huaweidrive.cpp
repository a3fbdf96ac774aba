// Huawei Drive in the conformance suite: FakeHuaweiDrive, its token endpoint on the site's own
// address; folders listed by "'{id}' in parentFolder" in pages with page tokens, folders made by
// a POST whose reply names the new folder's id, bytes fetched with "form=content".
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "store_adapter.hpp"
#include "support/fake_huawei.hpp"

namespace quillon::engine::cloud::conformance::huaweidrive_adapter {
namespace {

using nlohmann::json;
using test::FakeHuaweiDrive;

// Runs HuaweiDriveBackend against FakeHuaweiDrive, with API and token endpoint on one address.
// start() sets up the site and a signed-in token pair; the scripted overrides then replace single
// routes of the same fake, so the requests they leave alone still reach its normal handlers. Items
// are known by id here, so a route to a file's bytes has to be looked up in the store by its path
// first.
constexpr std::string_view kTokenPath = "/oauth2/v3/token";

class HuaweiDriveAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolHuaweiDrive;
    site.host = fake_.service().base_url() + "/";
    core::server_set_extra_setting(site, "client_id", FakeHuaweiDrive::kClientId);
    core::server_set_extra_setting(site, "client_secret", FakeHuaweiDrive::kClientSecret);
    const auto [access, refresh] = fake_.issue_tokens();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = oauth_token_to_json(Token{access, "Bearer", refresh, ""});
    servers = {&fake_.service(), &fake_.sessions()};
    // Token prefixes, not the issued values: the token that refuse_every_token() hands out,
    // "hw-access-refused", begins with the first of them too.
    secrets = {"hw-access-", "hw-refresh-", FakeHuaweiDrive::kClientSecret};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/drive/v1/files", [source](const test::RecordedRequest&) {
      const ScriptedPage page = source();
      // Starts as an array so that a page without names is sent as [] and not as null.
      json files = json::array();
      for (const auto& name : page.names) {
        files.push_back({{"id", "id-" + name},
                         {"fileName", name},
                         {"mimeType", "application/octet-stream"},
                         {"editedTime", "2024-01-01T00:00:00.000Z"},
                         {"parentFolder", {"root"}},
                         {"size", 1}});
      }
      json reply{{"files", files}};
      // The key is left out on the last page. A following page is announced by this token alone,
      // so the names go out as scripted, without filling the page up to a full size.
      if (page.next) reply["nextPageToken"] = *page.next;
      return test::FakeResponse::json(reply.dump());
    });
  }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/drive/v1/files", [](const test::RecordedRequest& request) {
      // Parsing with exceptions off turns a malformed body into a value that is no object; that,
      // like a missing fileName, gives an empty name. The reply has no "id", and the handler puts
      // nothing in the store.
      const json body = json::parse(request.body, nullptr, false);
      const std::string name = body.is_object() ? body.value("fileName", std::string()) : "";
      return test::FakeResponse::json(
          json{{"fileName", name}, {"mimeType", "application/vnd.huawei-apps.folder"}}.dump());
    });
  }
  // The access tokens the fake took are dropped, and a renewal hands out one it never takes.
  void refuse_every_token() override {
    fake_.expire_access_tokens();
    fake_.service().route("POST", std::string(kTokenPath), [](const test::RecordedRequest&) {
      return test::FakeResponse::json(
          R"({"access_token":"hw-access-refused","token_type":"Bearer","expires_in":3600})");
    });
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "POST", kTokenPath); }
  ContentRoute content_route(const Segments& folder, const std::string& name) override {
    Segments path = folder;
    path.push_back(name);
    // The file must already be in the store under this path ({"a"} and "x" look up {"a", "x"}),
    // because value() throws when there is no id.
    return {&fake_.service(), "GET", "/drive/v1/files/" + id_of(path).value()};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  // The fake is declared first and so outlives the backend that talks to it.
  FakeHuaweiDrive fake_;
  huaweidrive::HuaweiDriveBackend backend_;
};

const bool kHuaweiDrive = register_adapter({
    .service = "HuaweiDrive",
    .protocol = core::kProtocolHuaweiDrive,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<HuaweiDriveAdapter>(); },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::huaweidrive_adapter
