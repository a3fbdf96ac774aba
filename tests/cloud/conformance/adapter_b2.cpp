// Backblaze B2 in the conformance suite: FakeB2, signed in with an application key for an
// account token; the rows work in one bucket, whose folders are the prefixes of its file names,
// listed page by page with "nextFileName", files fetched by name below "/file/".
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "conformance.hpp"
#include "engine/cloud/b2/backend.hpp"
#include "object_adapter.hpp"
#include "support/fake_b2.hpp"

namespace quillon::engine::cloud::conformance::b2_adapter {
namespace {

using nlohmann::json;
using test::FakeB2;

// Maps the suite's folders onto a fake B2 account: the first segment is the bucket, and the rest
// become a prefix of the file name. Files live in FakeB2, where the adapter adds and reads them
// directly while the backend goes through its HTTP service. start() must come first, as it creates
// the bucket and supplies the address and application key. serve_pages and refuse_every_token then
// replace what chosen API calls answer.
constexpr const char* kBucket = "b";
constexpr std::string_view kAuthorize = "/b2api/v4/b2_authorize_account";

// Starts at 1 to leave the bucket out: {"b", "a"} and "x" give "a/x", while {"b"} gives just "x".
std::string name_of(const Segments& folder, const std::string& name) {
  std::string key;
  for (std::size_t i = 1; i < folder.size(); ++i) key += folder[i] + "/";
  return key + name;
}

class B2Adapter final : public Adapter {
 public:
  void start(Lab&) override {
    fake_.add_bucket(kBucket);
    site.protocol = core::kProtocolB2;
    site.host = fake_.base_url();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeB2::kKeyId;
    credentials.password = FakeB2::kKey;
    servers = {&fake_.service()};
    secrets = {FakeB2::kKey, "MDHfQOU6VoJvPGBvVrOmGWAaNYElZWJeEQyHKERt"};
  }
  Backend& backend() override { return backend_; }
  // Starting in the bucket gives folders built from here a first segment, which the calls to
  // folder.at(0) need; on an empty folder at() throws.
  Segments home() const override { return {kBucket}; }

  // A folder stands as the prefix of the names added into it.
  void add_folder(const Segments& parent, const std::string&) override {
    // An empty parent would mean a new bucket, so it fails the test. Otherwise nothing is stored,
    // and the folder shows up once a file is added below it.
    EXPECT_FALSE(parent.empty()) << "the rows make no buckets";
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    fake_.add_file(folder.at(0), name_of(folder, name), std::move(bytes));
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::set<std::string> out;
    // An empty name turns the folder into its prefix: {"b", "a"} gives "a/". The files "a/d/x" and
    // "a/d/y" then both reduce to "d", which the set keeps once.
    const std::string lead = name_of(folder, "");
    for (const auto& name : fake_.names(folder.at(0))) {
      if (!name.starts_with(lead)) continue;
      const std::string rest = name.substr(lead.size());
      out.insert(rest.substr(0, rest.find('/')));
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    return fake_.file(folder.at(0), name_of(folder, name));
  }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route(
        "POST", "/b2api/v1/b2_list_file_names", [source](const test::RecordedRequest&) {
          const ScriptedPage page = source();
          json files = json::array();
          for (const auto& name : page.names) {
            // The id is built from the name, so files with different names get different ids.
            files.push_back({{"action", "upload"},
                             {"fileId", "4_z" + name},
                             {"fileName", name},
                             {"contentLength", 1},
                             {"contentType", "application/octet-stream"},
                             {"fileInfo", json::object()},
                             {"uploadTimestamp", 1700000000000}});
          }
          // B2 marks the end of a listing with a null nextFileName, so a missing next page is sent
          // as null and not as an empty string.
          return test::FakeResponse::json(
              json{{"files", files}, {"nextFileName", page.next ? json(*page.next) : json(nullptr)}}
                  .dump());
        });
  }
  void refuse_every_token() override {
    // Covers both a listing and the start of an upload, so reading and writing each meet the
    // refusal.
    for (const char* call : {"/b2api/v1/b2_list_file_names", "/b2api/v1/b2_get_upload_url"}) {
      // Eight refusals are scripted per call, so a request repeated with a newly issued token is
      // refused again.
      fake_.service().script(
          "POST", call,
          std::vector<test::FakeResponse>(
              8,
              test::FakeResponse::json(
                  R"({"code":"expired_auth_token","message":"Authorization token has expired","status":401})",
                  401)));
    }
  }
  // Counts sign-in requests at the authorize path, so the first sign-in is part of the number.
  std::size_t renewals() override { return requests_to(fake_.service(), "GET", kAuthorize); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/file/"};
  }

 private:
  // Outlives backend_, which is declared after it and so destroyed first.
  FakeB2 fake_;
  b2::B2Backend backend_;
};

// UnauthorizedTwice is not excluded: B2 tokens can be renewed, and refuse_every_token and renewals
// give that case what it needs.
const bool kB2 = register_adapter({
    .service = "B2",
    .protocol = core::kProtocolB2,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<B2Adapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kNoFolderToMake},
            {Case::OtherKindAtName, kKeysBesidePrefixes},
            {Case::BelowAFile, kKeysBesidePrefixes},
            {Case::RemoveOtherKind, kKeysBesidePrefixes},
            {Case::SlashInName,
             "a folder is the prefix of its files' names: \"a/b\" is the folder b in a"},
            {Case::CreateWithoutId, "folders are name prefixes: no id comes back"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::b2_adapter
