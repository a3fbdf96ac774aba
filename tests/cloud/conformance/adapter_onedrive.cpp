// OneDrive in the conformance suite: FakeOneDrive (Microsoft Graph and its content host) with the
// identity platform's token endpoint; folders listed in pages with "@odata.nextLink", downloads
// redirected to the content host.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/onedrive/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_onedrive.hpp"

namespace quillon::engine::cloud::conformance::onedrive_adapter {
namespace {

using nlohmann::json;
using test::FakeOneDrive;

test::FakeOAuthServer::Settings identity_platform() {
  test::FakeOAuthServer::Settings settings;
  settings.path_prefix = "/common/oauth2/v2.0";
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"Bearer","expires_in":3600})";
  return settings;
}

class OneDriveAdapter final : public StoreAdapter {
 public:
  std::chrono::system_clock::time_point clock_start() const override {
    return std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  }
  void start(Lab&) override {
    const onedrive::NationalCloud cloud{"", oauth_.service().base_url(), fake_.origin()};
    SignInSettings sign_in;
    sign_in.browser_timeout = std::chrono::seconds(1);
    sign_in.open_browser = [](const std::string&) {};
    sign_in.redirect_port = test::test_redirect_port();
    backend_ = std::make_unique<onedrive::OneDriveBackend>(
        onedrive::NationalClouds{cloud, cloud, cloud, cloud}, sign_in);
    site.protocol = core::kProtocolOneDrive;
    core::server_set_extra_setting(site, "client_id", "quillon-test-client");
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "alice";
    credentials.password =
        R"({"access_token":"fresh-access","token_type":"Bearer","refresh_token":"stored-refresh"})";
    servers = {&fake_.graph(), &fake_.content(), &oauth_.service()};
    secrets = {"fresh-access", "stored-refresh", "t0k3n"};
  }
  Backend& backend() override { return *backend_; }

  bool spell_schemes_in_capitals() override {
    site.host = fake_.graph().base_url();
    return capitalise_scheme(site.host);
  }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    const std::string path = children_path();
    fake_.graph().route(
        "GET", path, [source, path, origin = fake_.origin()](const test::RecordedRequest&) {
          const ScriptedPage page = source();
          json values = json::array();
          for (const auto& name : page.names) {
            values.push_back(
                {{"id", "id-" + name}, {"name", name}, {"size", 1}, {"file", json::object()}});
          }
          json reply{{"value", values}};
          if (page.next) reply["@odata.nextLink"] = origin + path + "?$skiptoken=" + *page.next;
          return test::FakeResponse::json(reply.dump());
        });
  }
  void answer_create_without_id() override {
    fake_.graph().route("POST", children_path(), [](const test::RecordedRequest& request) {
      const json body = json::parse(request.body, nullptr, false);
      const std::string name = body.is_object() ? body.value("name", std::string()) : "";
      return test::FakeResponse::json(json{{"name", name}, {"folder", {{"childCount", 0}}}}.dump(),
                                      201);
    });
  }
  void refuse_every_token() override { fake_.revoke_tokens(); }
  std::size_t renewals() override { return oauth_.grants().size(); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.content(), "GET", "/download/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.drive(); }
  static std::string children_path() {
    return fmt::format("/v1.0/drives/{}/root/children", FakeOneDrive::kDriveId);
  }

  test::FakeOAuthServer oauth_{identity_platform()};
  FakeOneDrive fake_;
  std::unique_ptr<onedrive::OneDriveBackend> backend_;
};

const bool kOneDrive = register_adapter({
    .service = "OneDrive",
    .protocol = core::kProtocolOneDrive,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<OneDriveAdapter>(); },
    .not_applicable =
        {
            {Case::NamesDifferingInCase,
             "OneDrive matches names without case, so a folder never holds two names that "
             "differ only in case, and items are addressed by path"},
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::onedrive_adapter
