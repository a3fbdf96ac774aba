// A DOI-addressed dataset in the conformance suite: FakeDoi's resolver, landing page and an
// InvenioRDM (Zenodo) record whose file entries name their keys; read only and without any
// credential. The dataset's tree is made of its files' keys.
#include <nlohmann/json.hpp>
#include <set>

#include "conformance.hpp"
#include "engine/cloud/doi/backend.hpp"
#include "support/fake_doi.hpp"

namespace quillon::engine::cloud::conformance::doi_adapter {
namespace {

using nlohmann::json;

constexpr const char* kDoi = "10.5281/zenodo.1234567";
constexpr const char* kRecord = "1234567";

std::string key_of(const Segments& folder, const std::string& name) {
  std::string key;
  for (const auto& segment : folder) key += segment + "/";
  return key + name;
}

class DoiAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolDoi;
    core::server_set_extra_setting(site, "doi_resolver_api_url", service_.url("/api/"));
    core::server_set_extra_setting(site, "doi", kDoi);
    core::server_set_extra_setting(site, "provider", "zenodo");
    credentials.logon_type = core::LogonType::Anonymous;
    repo_.publish(kDoi, service_.url(std::string("/landing/records/") + kRecord));
    repo_.record(kRecord, json::array());
    servers = {&service_};
  }
  Backend& backend() override { return backend_; }

  bool spell_schemes_in_capitals() override {
    std::string address = core::server_get_extra_setting(site, "doi_resolver_api_url");
    const bool named = capitalise_scheme(address);
    core::server_set_extra_setting(site, "doi_resolver_api_url", address);
    return named;
  }

  // A folder stands as the prefix of the keys added into it.
  void add_folder(const Segments&, const std::string&) override {}
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    const std::string key = key_of(folder, name);
    entries_.push_back({{"key", key}, {"size", bytes.size()}});
    files_[key] = bytes;
    repo_.content(key, std::move(bytes));
    repo_.record(kRecord, entries_);
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::set<std::string> out;
    const std::string lead = key_of(folder, "");
    for (const auto& [key, bytes] : files_) {
      if (!key.starts_with(lead)) continue;
      const std::string rest = key.substr(lead.size());
      out.insert(rest.substr(0, rest.find('/')));
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    const auto found = files_.find(key_of(folder, name));
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&service_, "GET", "/content/"};
  }

 private:
  test::FakeHttpService service_;
  test::FakeDoi repo_{service_};
  doi::DoiBackend backend_;
  json entries_ = json::array();
  std::map<std::string, std::string> files_;
};

constexpr std::string_view kReadOnly = "a DOI-addressed dataset is read only";

const bool kDoiRows = register_adapter({
    .service = "Doi",
    .protocol = core::kProtocolDoi,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<DoiAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kReadOnly},
            {Case::EmptyReplyBody,
             "the dataset's files are read once, when connecting: a listing sends no request"},
            {Case::OnlyHiddenChildren, kReadOnly},
            {Case::OtherKindAtName, kReadOnly},
            {Case::UploadsIntoListedFolder, kReadOnly},
            {Case::BelowAFile, kReadOnly},
            {Case::UploadFailed, kReadOnly},
            {Case::TransferCompleted, kReadOnly},
            {Case::PlainHttpAddress,
             "a dataset is read without any credential: no secret could travel in the clear"},
            {Case::CyclingMarkers, "a record's file entries come in one reply: nothing pages"},
            {Case::EndlessListing, "a record's file entries come in one reply: nothing pages"},
            {Case::SlashInName, "a folder is the prefix of its files' keys: \"a/b\" is b in a"},
            {Case::CreateWithoutId, kReadOnly},
            {Case::RenameOntoExisting, kReadOnly},
            {Case::RenameOntoItself, kReadOnly},
            {Case::UnauthorizedTwice, "a dataset is read without signing in"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::doi_adapter
