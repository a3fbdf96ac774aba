// Uloz.to in the conformance suite: FakeUlozTo, a session opened with the user name and password
// under the application token; a folder's folders and files listed apart by slug in pages of
// "limit" from "offset" (a page short of full is the last), folders made with a reply that names
// the new slug, files fetched from the link "download-link/vipdata" names.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/ulozto/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_ulozto.hpp"

namespace quillon::engine::cloud::conformance::ulozto_adapter {
namespace {

using nlohmann::json;
using test::FakeUlozTo;

constexpr std::size_t kPage = 500;

class UlozToAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolUlozto;
    site.host = "http://127.0.0.1";
    site.port = fake_.service().port();
    core::server_set_extra_setting(site, "app_token", FakeUlozTo::kAppToken);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeUlozTo::kUser;
    credentials.password = FakeUlozTo::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeUlozTo::kPassword, FakeUlozTo::kAppToken, "session-"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = "http://" + address.host;
    site.port = address.port;
  }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/v8/user/anna/folder/root/file-list",
                          [source](const test::RecordedRequest&) {
                            json items = json::array();
                            for (const auto& name : full_page(source(), kPage)) {
                              items.push_back({{"name", name},
                                               {"slug", "s" + name},
                                               {"last_user_modified", "2024-01-01T00:00:00Z"},
                                               {"filesize", 1}});
                            }
                            return test::FakeResponse::json(json{{"items", items}}.dump());
                          });
  }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/v6/user/anna/folder", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"name":"made"})", 201);
    });
  }
  // The sessions end, and a new one is one the fake never takes.
  void refuse_every_token() override {
    fake_.expire_sessions();
    fake_.service().route("PUT", "/v6/session", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(json{
          {"token_id", "session-refused"},
          {"session", {{"user", {{"login", FakeUlozTo::kUser}, {"root_folder_slug", "root"}}}}}}
                                          .dump());
    });
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "PUT", "/v6/session"); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/dl/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeUlozTo fake_;
  ulozto::UlozToBackend backend_;
};

const bool kUlozTo = register_adapter({
    .service = "UlozTo",
    .protocol = core::kProtocolUlozto,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<UlozToAdapter>(); },
    .not_applicable = {},
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::ulozto_adapter
