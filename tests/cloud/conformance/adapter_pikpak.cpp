// PikPak in the conformance suite: FakePikPak (account host, drive API, content and upload
// bucket on one service), signed in with the account's password after the request check; folders
// listed in pages with page tokens, made with a reply whose "file" names the new folder's id,
// files fetched from the link their details name.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/pikpak/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_pikpak.hpp"

namespace quillon::engine::cloud::conformance::pikpak_adapter {
namespace {

using nlohmann::json;
using test::FakePikPak;

const std::vector<std::string> kSalts = {"a",      "bb",     "",      "q!~",      "Z9",
                                         "salt-5", "6",      "seven", "8 8",      "nine",
                                         "10",     "eleven", "12",    "thirteen", "14"};

class PikPakAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolPikPak;
    site.host = fake_.service().base_url() + "/";
    core::server_set_extra_setting(site, "signing_salts", json(kSalts).dump());
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakePikPak::kUser;
    credentials.password = FakePikPak::kPassword;
    pikpak::PikPakHosts hosts;
    hosts.web = "pikpak.example";
    backend_.set_hosts(hosts);
    servers = {&fake_.service()};
    secrets = {FakePikPak::kPassword, "access-", "refresh-", "sts-secret", "sts-token"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url + "/"; }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/drive/v1/files", [source](const test::RecordedRequest&) {
      const ScriptedPage page = source();
      json files = json::array();
      for (const auto& name : page.names) {
        files.push_back({{"id", "id-" + name},
                         {"name", name},
                         {"parent_id", ""},
                         {"kind", "drive#file"},
                         {"modified_time", "2024-01-01T00:00:00Z"},
                         {"size", "1"}});
      }
      json reply{{"files", files}};
      if (page.next) reply["next_page_token"] = *page.next;
      return test::FakeResponse::json(reply.dump());
    });
  }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/drive/v1/files", [](const test::RecordedRequest& request) {
      const json body = json::parse(request.body, nullptr, false);
      const std::string name = body.is_object() ? body.value("name", std::string()) : "";
      return test::FakeResponse::json(
          json{{"file", {{"name", name}, {"kind", "drive#folder"}, {"parent_id", ""}}}}.dump());
    });
  }
  // The access tokens the fake gave are refused, and a renewal hands out one it never takes.
  void refuse_every_token() override {
    fake_.expire_tokens();
    fake_.service().route("POST", "/v1/auth/token", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"access_token":"access-refused","token_type":"Bearer"})");
    });
  }
  // A renewal of the token, or a sign-in with the password again.
  std::size_t renewals() override {
    return requests_to(fake_.service(), "POST", "/v1/auth/token") +
           requests_to(fake_.service(), "POST", "/v1/auth/signin");
  }
  ContentRoute content_route(const Segments& folder, const std::string& name) override {
    Segments path = folder;
    path.push_back(name);
    return {&fake_.service(), "GET", "/content/" + id_of(path).value()};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakePikPak fake_{kSalts};
  pikpak::PikPakBackend backend_;
};

const bool kPikPak = register_adapter({
    .service = "PikPak",
    .protocol = core::kProtocolPikPak,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<PikPakAdapter>(); },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::pikpak_adapter
