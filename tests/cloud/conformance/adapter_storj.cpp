// Storj in the conformance suite: the site's access grant registered with a fake auth service,
// whose answer names S3 credentials and a FakeS3 gateway on the same server; from there on the
// rows are S3's, in one bucket.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/storj/storj.hpp"
#include "object_adapter.hpp"
#include "support/fake_s3.hpp"

namespace quillon::engine::cloud::conformance::storj_adapter {
namespace {

using nlohmann::json;

// Lets a single fake S3 server play both the auth service and the gateway. start() creates the
// bucket and adds a POST route for the grant, whose reply gives an endpoint leading back to the
// same server, so the S3 requests that follow arrive there too. The base class works on objects
// through put_object() and object_bytes(), which reach the fake directly and not through the
// backend. Bucket "b" is the first path segment of the rows, as home() says.
constexpr const char* kBucket = "b";
constexpr const char* kGrant = "storj-grant-7";

class StorjAdapter final : public ObjectAdapter {
 public:
  void start(Lab&) override {
    fake_.add_bucket(kBucket);
    fake_.service().route("POST", "/v1/access",
                          [base = fake_.base_url()](const test::RecordedRequest&) {
                            return test::FakeResponse::json(json{
                                {"access_key_id", "storj-access-7"},
                                {"secret_key", "storj-secret-7"},
                                {"endpoint", base}}.dump());
                          });
    site.protocol = core::kProtocolStorj;
    // The site address ends with a slash here and in aim_at(); the endpoint in the auth reply has
    // none added.
    site.host = fake_.base_url() + "/";
    core::server_set_extra_setting(site, "provider", "Minio");
    credentials.logon_type = core::LogonType::Password;
    credentials.password = kGrant;
    servers = {&fake_.service()};
    // Lists the grant and the secret key, but not the access key id. "storj-secret-7" must match
    // the value the auth route returns.
    secrets = {kGrant, "storj-secret-7"};
  }
  Backend& backend() override { return *backend_; }
  Segments home() const override { return {kBucket}; }

  void aim_at(const PlainAddress& address) override { site.host = address.url + "/"; }
  // Replaces the bucket listing with scripted pages, one drawn per request. A page with names "x"
  // and "y" and next "m" gives two Contents entries, IsTruncated true and the token "m"; a page
  // without next gives false and no token.
  void serve_pages(PageSource source) override {
    fake_.service().route(
        "GET", std::string("/") + kBucket, [source](const test::RecordedRequest&) {
          const ScriptedPage page = source();
          std::string out =
              fmt::format("<ListBucketResult><Name>{}</Name><Prefix></Prefix>", kBucket);
          // Names are written into the XML as they are, so scripted names must not contain markup
          // characters such as "&" or "<".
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
  // The object path stops at "/b/", before any key, so the arguments go unused.
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", std::string("/") + kBucket + "/"};
  }

 protected:
  void put_object(const std::string& bucket, const std::string& key, std::string bytes) override {
    fake_.put(bucket, key, std::move(bytes));
  }
  // Reads the fake's own store, so a row can check what was really written; an empty optional
  // means there is no such object.
  std::optional<std::string> object_bytes(const std::string& bucket,
                                          const std::string& key) override {
    return fake_.object(bucket, key);
  }

 private:
  test::FakeS3 fake_;
  // Made through the service table entry for the protocol, not by naming a class; declared after
  // fake_, it is destroyed before the server.
  BackendPtr backend_ = cloud_service(core::kProtocolStorj).make_backend();
};

const bool kStorj = register_adapter({
    .service = "Storj",
    .protocol = core::kProtocolStorj,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<StorjAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kNoFolderToMake},
            {Case::OtherKindAtName, kKeysBesidePrefixes},
            {Case::BelowAFile, kKeysBesidePrefixes},
            {Case::RemoveOtherKind, kKeysBesidePrefixes},
            {Case::SlashInName, kKeyPrefixFolders},
            {Case::CreateWithoutId, kKeyedCreate},
            {Case::UnauthorizedTwice,
             "the gateway's credentials sign every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::storj_adapter
