// Azure Files in the conformance suite: FakeAzureFiles, every request signed with the account's
// Shared Key; items addressed by path in one share, folders listed in pages with NextMarker,
// files read by path.
#include <fmt/format.h>

#include <set>

#include "conformance.hpp"
#include "engine/cloud/azure/files_backend.hpp"
#include "support/fake_azure_files.hpp"

namespace quillon::engine::cloud::conformance::azurefiles_adapter {
namespace {

using test::FakeAzureFiles;

// Turns the suite's folders and names into slash-separated paths and hands them to a fake share,
// which holds the contents. path_of joins {"a", "b"} and "x" to "a/b/x"; with an empty name it
// gives "a/b/", or "" for the top of the share, and that form is the parent key in added_. start()
// must run before the backend is used, since it supplies the endpoint, share name and key.
// Contents are read back from the share, names from added_.
std::string path_of(const Segments& folder, const std::string& name) {
  std::string path;
  for (const auto& segment : folder) path += segment + "/";
  return path + name;
}

class AzureFilesAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolAzureFiles;
    site.host = share_.endpoint();
    core::server_set_extra_setting(site, "share_name", FakeAzureFiles::kShare);
    credentials.user = FakeAzureFiles::kAccount;
    credentials.password = FakeAzureFiles::kKey;
    servers = {&share_.service()};
    secrets = {FakeAzureFiles::kKey};
  }
  Backend& backend() override { return backend_; }

  void add_folder(const Segments& parent, const std::string& name) override {
    share_.add_folder(path_of(parent, name));
    // The parent is stored with its closing "/": folder "b" in {"a"} is recorded as {"a/", "b"}.
    // The set ignores an item added twice.
    added_.insert({path_of(parent, ""), name});
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    share_.add_file(path_of(folder, name), std::move(bytes));
    added_.insert({path_of(folder, ""), name});
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::vector<std::string> out;
    for (const auto& [where, name] : added_) {
      // Comparing the whole parent path keeps this to direct children: an item recorded under
      // "a/b/" does not match "a/". The names come out sorted, as the set orders its pairs.
      if (where == path_of(folder, "")) out.push_back(name);
    }
    return out;
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    return share_.file(path_of(folder, name));
  }

  void refuse_folders_in(const Segments& folder) override {
    std::string path = path_of(folder, "");
    // At the top of the share the path is already empty, and pop_back on an empty string is
    // undefined behaviour.
    if (!path.empty()) path.pop_back();  // the folder's own path, without its closing "/"
    share_.refuse_folders_in(path);
  }

  void aim_at(const PlainAddress& address) override { site.host = address.url + "/"; }
  void serve_pages(PageSource source) override {
    share_.service().route_if(
        "GET", std::string("/") + FakeAzureFiles::kShare,
        [](const test::RecordedRequest& request) {
          return request.query.find("comp=list") != std::string::npos;
        },
        [source](const test::RecordedRequest&) {
          // Each matching request takes the next scripted page from source, so the order of
          // requests decides which page is served.
          const ScriptedPage page = source();
          std::string body =
              R"(<?xml version="1.0" encoding="utf-8"?><EnumerationResults><Entries>)";
          for (const auto& name : page.names) {
            body += fmt::format(
                "<File><Name>{}</Name><Properties><Content-Length>1</Content-Length>"
                "<LastWriteTime>2024-01-02T03:04:05.0000000Z</LastWriteTime></Properties></File>",
                name);
          }
          // The last page has no next value and so sends an empty marker, which tells the client
          // to stop.
          body += "</Entries><NextMarker>" + page.next.value_or("") +
                  "</NextMarker></EnumerationResults>";
          return test::FakeResponse::xml(body);
        });
  }
  // The closing "/" sets file paths apart from the share's own path, where serve_pages answers
  // listings.
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&share_.service(), "GET", std::string("/") + FakeAzureFiles::kShare + "/"};
  }

 private:
  // Declared ahead of backend_, so the share is still alive when the backend is destroyed.
  FakeAzureFiles share_;
  azure::AzureFilesBackend backend_;
  std::set<std::pair<std::string, std::string>> added_;
};

// Folders are real items in a share, so the cases on refused folders and on files and folders with
// the same name are not excluded here.
const bool kAzureFiles = register_adapter({
    .service = "AzureFiles",
    .protocol = core::kProtocolAzureFiles,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<AzureFilesAdapter>(); },
    .not_applicable =
        {
            {Case::SlashInName, "items are named by their paths: \"a/b\" is the folder b in a"},
            {Case::CreateWithoutId, "folders are made by path: no id comes back"},
            {Case::UnauthorizedTwice,
             "the account's Shared Key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::azurefiles_adapter
