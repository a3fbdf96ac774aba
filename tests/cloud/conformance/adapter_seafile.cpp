// Seafile in the conformance suite: FakeSeafile, signed in with the user name and password for
// a token; the rows work in one library, whose folders and files are named by their paths and
// listed whole, files fetched from a one-time link on the file service. A plain-http address is
// a form Seafile offers for the user's own server.
#include <set>

#include "conformance.hpp"
#include "engine/cloud/seafile/backend.hpp"
#include "support/fake_seafile.hpp"

namespace quillon::engine::cloud::conformance::seafile_adapter {
namespace {

using test::FakeSeafile;

constexpr const char* kLibrary = "Docs";
constexpr std::string_view kTokenPath = "/api2/auth-token/";

// The path inside the library of a name in a folder ({Docs, a} and x: "/a/x").
std::string inner_path(const Segments& folder, const std::string& name) {
  std::string path;
  for (std::size_t i = 1; i < folder.size(); ++i) path += "/" + folder[i];
  return path + "/" + name;
}

class SeafileAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    fake_.add_library(kLibrary, "repo-docs");
    site.protocol = core::kProtocolSeafile;
    site.host = fake_.base_url();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeSeafile::kUser;
    credentials.password = FakeSeafile::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeSeafile::kPassword, "tok-", FakeSeafile::kApiToken};
  }
  Backend& backend() override { return backend_; }
  Segments home() const override { return {kLibrary}; }

  void add_folder(const Segments& parent, const std::string& name) override {
    fake_.add_folder(parent.at(0), inner_path(parent, name));
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    fake_.add_file(folder.at(0), inner_path(folder, name), std::move(bytes));
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::set<std::string> out;
    const std::string lead = inner_path(folder, "");
    for (std::string path : fake_.tree(folder.at(0))) {
      if (path.ends_with('/') && path.size() > 1) path.pop_back();
      if (!path.starts_with(lead) || path.size() == lead.size()) continue;
      const std::string rest = path.substr(lead.size());
      if (rest.find('/') == std::string::npos) out.insert(rest);
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    return fake_.file(folder.at(0), inner_path(folder, name));
  }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  // The tokens issued are withdrawn, and a new sign-in hands out one never taken.
  void refuse_every_token() override {
    fake_.revoke_tokens();
    fake_.service().route("POST", std::string(kTokenPath), [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"token":"tok-never-taken"})");
    });
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "POST", kTokenPath); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/seafhttp/files/"};
  }

 private:
  FakeSeafile fake_;
  seafile::SeafileBackend backend_;
};

const bool kSeafile = register_adapter({
    .service = "Seafile",
    .protocol = core::kProtocolSeafile,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<SeafileAdapter>(); },
    .plain_http_form = true,
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
            {Case::SlashInName, "folders are named by their paths: \"a/b\" is the folder b in a"},
            {Case::CreateWithoutId, "folders are made by path: no id comes back"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::seafile_adapter
