// S3 in the conformance suite: FakeS3 in path style, every request signed with the access key
// and secret (their signature is proven against s3rver and the signing front); the rows work in
// one bucket, whose objects are listed with a delimiter in ListObjectsV2 pages with continuation
// tokens. A plain-http endpoint is a form S3-compatible servers of the user's own have.
#include <fmt/format.h>

#include "conformance.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "object_adapter.hpp"
#include "support/fake_s3.hpp"

namespace quillon::engine::cloud::conformance::s3_adapter {
namespace {

constexpr const char* kBucket = "b";
constexpr const char* kAccess = "s3-access-7";
constexpr const char* kSecret = "s3-secret-7";

class S3Adapter final : public ObjectAdapter {
 public:
  void start(Lab&) override {
    fake_.add_bucket(kBucket);
    site.protocol = core::kProtocolS3;
    site.host = fake_.base_url();
    core::server_set_extra_setting(site, "provider", "Other");
    credentials.logon_type = core::LogonType::Password;
    credentials.user = kAccess;
    credentials.password = kSecret;
    servers = {&fake_.service()};
    secrets = {kSecret};
  }
  Backend& backend() override { return *backend_; }
  Segments home() const override { return {kBucket}; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route(
        "GET", std::string("/") + kBucket, [source](const test::RecordedRequest&) {
          const ScriptedPage page = source();
          std::string out =
              fmt::format("<ListBucketResult><Name>{}</Name><Prefix></Prefix>", kBucket);
          for (const auto& name : page.names) {
            out += fmt::format(
                "<Contents><Key>{}</Key><Size>1</Size><LastModified>2024-01-01T00:00:00.000Z"
                "</LastModified></Contents>",
                name);
          }
          out += fmt::format("<IsTruncated>{}</IsTruncated>", page.next ? "true" : "false");
          if (page.next) out += "<NextContinuationToken>" + *page.next + "</NextContinuationToken>";
          return test::FakeResponse::xml(out + "</ListBucketResult>");
        });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", std::string("/") + kBucket + "/"};
  }

 protected:
  void put_object(const std::string& bucket, const std::string& key, std::string bytes) override {
    fake_.put(bucket, key, std::move(bytes));
  }
  std::optional<std::string> object_bytes(const std::string& bucket,
                                          const std::string& key) override {
    return fake_.object(bucket, key);
  }

 private:
  test::FakeS3 fake_;
  BackendPtr backend_ = cloud_service(core::kProtocolS3).make_backend();
};

const bool kS3 = register_adapter({
    .service = "S3",
    .protocol = core::kProtocolS3,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<S3Adapter>(); },
    .plain_http_form = true,
    .not_applicable =
        {
            {Case::RefusedFolder, kNoFolderToMake},
            {Case::OtherKindAtName, kKeysBesidePrefixes},
            {Case::BelowAFile, kKeysBesidePrefixes},
            {Case::RemoveOtherKind, kKeysBesidePrefixes},
            {Case::SlashInName, kKeyPrefixFolders},
            {Case::CreateWithoutId, kKeyedCreate},
            {Case::UnauthorizedTwice, kKeysSign},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::s3_adapter
