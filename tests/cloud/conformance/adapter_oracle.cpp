// Oracle Object Storage in the conformance suite: FakeOracle, every request signed with the
// test RSA key; the rows work in one bucket, whose objects are listed with a delimiter in pages
// with "nextStartWith" and read by name.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "object_adapter.hpp"
#include "support/fake_oracle.hpp"
#include "support/rsa_keys.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::conformance::oracle_adapter {
namespace {

using nlohmann::json;
using test::FakeOracle;

constexpr const char* kBucket = "bucket";

class OracleAdapter final : public ObjectAdapter {
 public:
  void start(Lab& lab) override {
    fake_.add_bucket(kBucket);
    const auto key = lab.scratch / "key.pem";
    test::write_file(key, test::rsa_test_key_pem(test::RsaPemForm::Pkcs8));
    site.protocol = core::kProtocolOracle;
    site.host = fake_.endpoint();
    core::server_set_extra_setting(site, "tenancy", FakeOracle::kTenancy);
    core::server_set_extra_setting(site, "fingerprint", FakeOracle::kFingerprint);
    core::server_set_extra_setting(site, "key_file", key.string());
    credentials.user = FakeOracle::kUser;
    servers = {&fake_.service()};
    secrets = {"-----BEGIN PRIVATE KEY-----"};
  }
  Backend& backend() override { return backend_; }
  Segments home() const override { return {kBucket}; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route(
        "GET", std::string("/n/") + FakeOracle::kNamespace + "/b/" + kBucket + "/o",
        [source](const test::RecordedRequest&) {
          const ScriptedPage page = source();
          json objects = json::array();
          for (const auto& name : page.names) {
            objects.push_back(
                {{"name", name}, {"size", 1}, {"timeModified", "2024-01-01T00:00:00.000Z"}});
          }
          json reply{{"objects", objects}, {"prefixes", json::array()}};
          if (page.next) reply["nextStartWith"] = *page.next;
          return test::FakeResponse::json(reply.dump());
        });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET",
            std::string("/n/") + FakeOracle::kNamespace + "/b/" + kBucket + "/o/"};
  }

 protected:
  void put_object(const std::string& bucket, const std::string& key, std::string bytes) override {
    fake_.add_object(bucket, key, std::move(bytes));
  }
  std::optional<std::string> object_bytes(const std::string& bucket,
                                          const std::string& key) override {
    return fake_.object(bucket, key);
  }

 private:
  FakeOracle fake_;
  oracle::OracleBackend backend_;
};

const bool kOracle = register_adapter({
    .service = "Oracle",
    .protocol = core::kProtocolOracle,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<OracleAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kNoFolderToMake},
            {Case::OtherKindAtName, kKeysBesidePrefixes},
            {Case::BelowAFile, kKeysBesidePrefixes},
            {Case::RemoveOtherKind, kKeysBesidePrefixes},
            {Case::SlashInName, kKeyPrefixFolders},
            {Case::CreateWithoutId, kKeyedCreate},
            {Case::UnauthorizedTwice,
             "the API key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::oracle_adapter
