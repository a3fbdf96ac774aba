// Google Cloud Storage in the conformance suite: FakeGcs, signed in with a service account key
// for a bearer token; the rows work in one bucket, whose folders are the prefixes of its object
// names, listed with a delimiter in pages with page tokens, objects read with "alt=media".
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "conformance.hpp"
#include "engine/cloud/gcs/backend.hpp"
#include "object_adapter.hpp"
#include "support/fake_gcs.hpp"
#include "support/fake_oauth.hpp"
#include "support/rsa_keys.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::conformance::gcs_adapter {
namespace {

using nlohmann::json;
using test::FakeGcs;

constexpr const char* kBucket = "b";

std::string name_of(const Segments& folder, const std::string& name) {
  std::string key;
  for (std::size_t i = 1; i < folder.size(); ++i) key += folder[i] + "/";
  return key + name;
}

class GcsAdapter final : public Adapter {
 public:
  ~GcsAdapter() override { gcs::set_gcs_hosts({}); }
  std::chrono::system_clock::time_point clock_start() const override {
    return std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  }
  void start(Lab& lab) override {
    gcs::set_gcs_hosts({.storage_host = "storage.invalid",
                        .auth_url = "https://accounts.invalid/o/oauth2/auth",
                        .token_url = fake_.token_url()});
    fake_.add_bucket(kBucket);
    const auto key = lab.scratch / "key.json";
    test::write_file(key, fake_.key_file(test::RsaPemForm::Pkcs8));
    site.protocol = core::kProtocolGcs;
    core::server_set_extra_setting(site, "endpoint", fake_.endpoint());
    core::server_set_extra_setting(site, "service_account_file", key.string());
    core::server_set_extra_setting(site, "project_number", FakeGcs::kProject);
    credentials.logon_type = core::LogonType::Password;
    SignInSettings quick;
    quick.browser_timeout = std::chrono::milliseconds(200);
    quick.read_timeout = std::chrono::milliseconds(200);
    quick.open_browser = [](const std::string&) {};
    quick.redirect_port = test::test_redirect_port();
    backend_.set_sign_in_settings(quick);
    servers = {&fake_.service()};
    secrets = {"-----BEGIN PRIVATE KEY-----"};
  }
  Backend& backend() override { return backend_; }

  bool spell_schemes_in_capitals() override {
    std::string address = core::server_get_extra_setting(site, "endpoint");
    const bool named = capitalise_scheme(address);
    core::server_set_extra_setting(site, "endpoint", address);
    return named;
  }
  Segments home() const override { return {kBucket}; }

  void add_folder(const Segments& parent, const std::string&) override {
    EXPECT_FALSE(parent.empty()) << "the rows make no buckets";
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    fake_.add_object(folder.at(0), name_of(folder, name), std::move(bytes));
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::set<std::string> out;
    const std::string lead = name_of(folder, "");
    for (const auto& name : fake_.objects(folder.at(0))) {
      if (!name.starts_with(lead)) continue;
      const std::string rest = name.substr(lead.size());
      out.insert(rest.substr(0, rest.find('/')));
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    return fake_.object(folder.at(0), name_of(folder, name));
  }

  void aim_at(const PlainAddress& address) override {
    core::server_set_extra_setting(site, "endpoint", address.url);
  }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/storage/v1/b/b/o", [source](const test::RecordedRequest&) {
      const ScriptedPage page = source();
      json items = json::array();
      for (const auto& name : page.names) {
        items.push_back({{"kind", "storage#object"},
                         {"name", name},
                         {"bucket", kBucket},
                         {"size", "1"},
                         {"updated", "2024-01-01T00:00:00.000Z"}});
      }
      json reply = json::object();
      if (!items.empty()) reply["items"] = items;
      if (page.next) reply["nextPageToken"] = *page.next;
      return test::FakeResponse::json(reply.dump());
    });
  }
  void refuse_every_token() override {
    const std::pair<const char*, const char*> routes[] = {{"GET", "/storage/v1/b/b/o"},
                                                          {"POST", "/upload/storage/v1/b/b/o"}};
    for (const auto& [method, path] : routes) {
      fake_.service().script(
          method, path,
          std::vector<test::FakeResponse>(
              8, test::FakeResponse::json(
                     R"({"error":{"code":401,"message":"Invalid Credentials"}})", 401)));
    }
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "POST", "/token"); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/storage/v1/b/b/o/"};
  }

 private:
  FakeGcs fake_;
  gcs::GcsBackend backend_;
};

const bool kGcs = register_adapter({
    .service = "Gcs",
    .protocol = core::kProtocolGcs,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<GcsAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kNoFolderToMake},
            {Case::OtherKindAtName, kKeysBesidePrefixes},
            {Case::BelowAFile, kKeysBesidePrefixes},
            {Case::RemoveOtherKind, kKeysBesidePrefixes},
            {Case::SlashInName,
             "a folder is the prefix of its objects' names: \"a/b\" is the folder b in a"},
            {Case::CreateWithoutId, "folders are name prefixes: no id comes back"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::gcs_adapter
