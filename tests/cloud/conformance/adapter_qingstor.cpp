// QingStor in the conformance suite: FakeQingStor, every request signed with the access key and
// secret; the rows work in one bucket, whose objects are listed with a delimiter in pages with
// markers and read by key.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/qingstor/qingstor.hpp"
#include "object_adapter.hpp"
#include "support/fake_qingstor.hpp"

namespace quillon::engine::cloud::conformance::qingstor_adapter {
namespace {

using nlohmann::json;
using test::FakeQingStor;

// The bucket that start creates, home returns and both routes name; they have to agree, or rows
// would work in one bucket while the scripted listing answers for another.
constexpr const char* kBucket = "bucket";

// Connects the suite's object rows to a fake that holds buckets and keys. put_object and
// object_bytes reach the fake directly, so a row can prepare an object or check its stored bytes
// without relying on the backend under test.
class QingStorAdapter final : public ObjectAdapter {
 public:
  void start(Lab&) override {
    fake_.add_bucket(kBucket);
    site.protocol = core::kProtocolQingStor;
    site.host = fake_.endpoint();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeQingStor::kAccessKey;
    credentials.password = FakeQingStor::kSecret;
    servers = {&fake_.service()};
    // Only the secret is listed here; the access key serves as the user name.
    secrets = {FakeQingStor::kSecret};
  }
  Backend& backend() override { return backend_; }
  Segments home() const override { return {kBucket}; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  // Takes over GET on the bucket's own path, which is the listing. Objects lie one level lower, at
  // "/bucket/" and their key.
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", std::string("/") + kBucket,
                          [source](const test::RecordedRequest&) {
                            const ScriptedPage page = source();
                            // Names become plain keys and the common prefixes stay empty, so a
                            // scripted page holds files and no folders.
                            json keys = json::array();
                            for (const auto& name : page.names) {
                              keys.push_back({{"key", name},
                                              {"size", 1},
                                              {"modified", 1700000000},
                                              {"mime_type", "application/octet-stream"}});
                            }
                            // has_more and next_marker both follow page.next and so cannot
                            // disagree: with a next marker "m2" the reply has true and "m2",
                            // without one it has false and no marker field. The limit stays 1000
                            // however many keys the page holds.
                            json reply{{"keys", keys},
                                       {"common_prefixes", json::array()},
                                       {"has_more", page.next.has_value()},
                                       {"limit", 1000},
                                       {"prefix", ""}};
                            if (page.next) reply["next_marker"] = *page.next;
                            return test::FakeResponse::json(reply.dump());
                          });
  }
  // The closing slash sets object reads apart from the listing at "/bucket".
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", std::string("/") + kBucket + "/"};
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
  FakeQingStor fake_;
  qingstor::QingStorBackend backend_;
};

// The cases left out rest on real folders, ids or a renewable sign-in, which keys in a bucket do
// not have. The paging cases stay in, and serve_pages supplies their listings.
const bool kQingStor = register_adapter({
    .service = "QingStor",
    .protocol = core::kProtocolQingStor,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<QingStorAdapter>(); },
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
}  // namespace quillon::engine::cloud::conformance::qingstor_adapter
