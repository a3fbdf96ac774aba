// The Internet Archive in the conformance suite: FakeInternetArchive's web host (an item's
// metadata document lists all its files; downloads) and its IAS3 endpoint ("LOW access:secret").
// The rows work in one item, whose folders are the prefixes of its files' keys.
#include <set>

#include "conformance.hpp"
#include "engine/cloud/internetarchive/backend.hpp"
#include "object_adapter.hpp"
#include "support/fake_internet_archive.hpp"

namespace quillon::engine::cloud::conformance::internetarchive_adapter {
namespace {

// Runs InternetArchiveBackend against a fake with a web host for metadata and downloads and a
// separate endpoint for keys and uploads. The first segment of a folder is the item, and the rest
// become a key prefix, so folders exist only through the files below them. start() creates the one
// item that home() names, and the rows add and read files in the fake's maps under its mutex.
constexpr const char* kItem = "conformance-item";
constexpr const char* kAccess = "ia-access-7";
constexpr const char* kSecret = "ia-secret-7";

// The key of a name in a folder of the item ({item, a, b} and x: "a/b/x").
std::string key_of(const Segments& folder, const std::string& name) {
  std::string key;
  // Starts at 1 because folder[0] is the item, which is not part of the key. With an empty name
  // the result is the folder's prefix, "a/b/", which names_in() relies on.
  for (std::size_t i = 1; i < folder.size(); ++i) key += folder[i] + "/";
  return key + name;
}

class InternetArchiveAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolInternetArchive;
    site.host = web_.base_url();
    core::server_set_extra_setting(site, "endpoint", s3_.base_url());
    credentials.logon_type = core::LogonType::Password;
    credentials.user = kAccess;
    credentials.password = kSecret;
    servers = {&web_, &s3_};
    secrets = {kSecret};
    std::lock_guard lock(archive_.mutex);
    // The subscript creates the item with no files, so home() names something that exists before a
    // row adds to it.
    archive_.items[kItem];
  }
  Backend& backend() override { return backend_; }
  Segments home() const override { return {kItem}; }

  // A folder of an item stands as the prefix of the keys added into it.
  void add_folder(const Segments& parent, const std::string&) override {
    // Nothing is stored, so names_in() does not show the folder until add_file() puts a key below
    // it.
    EXPECT_FALSE(parent.empty()) << "the rows make no items";
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    std::lock_guard lock(archive_.mutex);
    // at(0) throws for the top level, where there is no item to hold the file. An existing key
    // gets the new bytes.
    archive_.items[folder.at(0)].files[key_of(folder, name)].bytes = std::move(bytes);
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::lock_guard lock(archive_.mutex);
    std::set<std::string> out;
    if (folder.empty()) {
      for (const auto& [item, unused] : archive_.items) out.insert(item);
      return {out.begin(), out.end()};
    }
    const auto item = archive_.items.find(folder[0]);
    if (item == archive_.items.end()) return {};
    // The slash at the end of the prefix keeps "ab/x" out of folder "a". Directly in the item the
    // prefix is empty and each key matches.
    const std::string lead = key_of(folder, "");
    for (const auto& [key, file] : item->second.files) {
      if (!key.starts_with(lead)) continue;
      const std::string rest = key.substr(lead.size());
      // Cuts the rest of the key at its first slash: for folder "a", the keys "a/b/x", "a/b/y" and
      // "a/z" leave "b", "b" and "z", and the set joins the two "b". Without a slash find() gives
      // npos and the whole rest is the name.
      out.insert(rest.substr(0, rest.find('/')));
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    std::lock_guard lock(archive_.mutex);
    const auto item = archive_.items.find(folder.at(0));
    if (item == archive_.items.end()) return std::nullopt;
    // Looks for the exact key, so a name that is only a prefix of other keys, a folder, gives
    // nullopt.
    const auto file = item->second.files.find(key_of(folder, name));
    if (file == item->second.files.end()) return std::nullopt;
    return file->second.bytes;
  }

  void aim_at(const PlainAddress& address) override {
    site.host = address.url;
    // The endpoint is a setting of its own, so both must move; otherwise requests to it would
    // still go to the fake.
    core::server_set_extra_setting(site, "endpoint", address.url);
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&web_, "GET", "/download/"};
  }

 private:
  test::FakeHttpService web_;
  test::FakeHttpService s3_;
  // Built from the two services above, which therefore have to be declared first.
  test::FakeInternetArchive archive_{web_, s3_, kAccess, kSecret};
  internetarchive::InternetArchiveBackend backend_;
};

// An item is listed in one document, so the class has no serve_pages() and both paging cases are
// listed as not applicable.
const bool kInternetArchive = register_adapter({
    .service = "InternetArchive",
    .protocol = core::kProtocolInternetArchive,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<InternetArchiveAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kNoFolderToMake},
            {Case::OtherKindAtName, kKeysBesidePrefixes},
            {Case::BelowAFile, kKeysBesidePrefixes},
            {Case::RemoveOtherKind, kKeysBesidePrefixes},
            {Case::CyclingMarkers,
             "an item's metadata document lists all its files: nothing pages"},
            {Case::EndlessListing,
             "an item's metadata document lists all its files: nothing pages"},
            {Case::SlashInName,
             "a folder is the prefix of its files' keys: \"a/b\" is the folder b in a"},
            {Case::CreateWithoutId, "folders are key prefixes: nothing is made, no id comes back"},
            {Case::UnauthorizedTwice,
             "the access key and secret sign every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::internetarchive_adapter
