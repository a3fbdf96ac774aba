// Akamai NetStorage in the conformance suite: FakeNetStorage, every request signed with the
// upload account's key; items addressed by path below the CP code, a folder listed whole as XML,
// files fetched by path.
#include <set>

#include "conformance.hpp"
#include "engine/cloud/netstorage/netstorage.hpp"
#include "support/fake_netstorage.hpp"

namespace quillon::engine::cloud::conformance::netstorage_adapter {
namespace {

using test::FakeNetStorage;

std::string path_of(const Segments& folder, const std::string& name) {
  std::string path = std::string("/") + FakeNetStorage::kCpCode;
  for (const auto& segment : folder) path += "/" + segment;
  return name.empty() ? path : path + "/" + name;
}

class NetStorageAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolNetStorage;
    site.host = fake_.endpoint();
    core::server_set_extra_setting(site, "path", std::string("/") + FakeNetStorage::kCpCode + "/");
    credentials.user = FakeNetStorage::kKeyName;
    credentials.password = FakeNetStorage::kKey;
    servers = {&fake_.service()};
    secrets = {FakeNetStorage::kKey};
  }
  Backend& backend() override { return backend_; }

  void add_folder(const Segments& parent, const std::string& name) override {
    fake_.add_folder(path_of(parent, name));
    added_.insert({path_of(parent, ""), name});
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    fake_.add_file(path_of(folder, name), std::move(bytes));
    added_.insert({path_of(folder, ""), name});
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::vector<std::string> out;
    for (const auto& [where, name] : added_) {
      if (where == path_of(folder, "")) out.push_back(name);
    }
    return out;
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    return fake_.file(path_of(folder, name));
  }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", std::string("/") + FakeNetStorage::kCpCode + "/"};
  }

 private:
  FakeNetStorage fake_;
  netstorage::NetStorageBackend backend_;
  std::set<std::pair<std::string, std::string>> added_;
};

const bool kNetStorage = register_adapter({
    .service = "NetStorage",
    .protocol = core::kProtocolNetStorage,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<NetStorageAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
            {Case::SlashInName, "items are named by their paths: \"a/b\" is the folder b in a"},
            {Case::CreateWithoutId, "folders are made by path: no id comes back"},
            {Case::UnauthorizedTwice,
             "the upload account's key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::netstorage_adapter
