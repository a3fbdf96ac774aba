// ImageKit in the conformance suite: FakeImageKit's API (Basic authorization with the private
// key) and its TLS delivery host; folders and files named by their paths, listed apart with
// skip/limit paging (a page short of full is the last), originals fetched from the delivery host.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/imagekit/backend.hpp"
#include "support/fake_imagekit.hpp"

namespace quillon::engine::cloud::conformance::imagekit_adapter {
namespace {

using nlohmann::json;

// Runs ImageKitBackend against a fake made of two HTTP services, one for the API and one for
// delivery over TLS. The fake's folders and files are keyed by full path, such as "/a/b", and the
// helpers below turn the suite's segment lists into those keys and back. Rows add and read items
// directly in these containers under the fake's mutex, while the backend reaches them through the
// services.
constexpr const char* kPrivateKey = "imagekit-private-7";
constexpr std::size_t kPage = 100;

// The top folder is "/", other folders have no slash at the end: {} gives "/", {"a", "b"} gives
// "/a/b".
std::string path_text(const Segments& folder) {
  std::string out;
  for (const auto& name : folder) out += "/" + name;
  return out.empty() ? "/" : out;
}
// The top folder is handled apart because joining it like the others would give "//x", a key that
// matches nothing stored as "/x".
std::string child_path(const Segments& folder, const std::string& name) {
  const std::string parent = path_text(folder);
  return parent == "/" ? "/" + name : parent + "/" + name;
}
std::string parent_text(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // For "/a" the slash is at 0 and the cut would leave an empty string, which is not how
  // path_text() writes the top folder; names_in() would then miss the items there. "/a/b" gives
  // "/a". The path must hold a slash, as those from child_path() do.
  return slash == 0 ? "/" : path.substr(0, slash);
}

class ImageKitAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolImageKit;
    site.host = api_.base_url() + "/";
    core::server_set_extra_setting(site, "endpoint", kit_.endpoint());
    credentials.logon_type = core::LogonType::Password;
    credentials.password = kPrivateKey;
    servers = {&api_, &delivery_};
    secrets = {kPrivateKey, "aW7oE2XvlVMlhQHmcbN6VG99"};
  }
  Backend& backend() override { return backend_; }

  void add_folder(const Segments& parent, const std::string& name) override {
    std::lock_guard lock(kit_.mutex);
    kit_.folders.insert(child_path(parent, name));
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    std::lock_guard lock(kit_.mutex);
    kit_.files[child_path(folder, name)] = test::FakeImageKit::File{std::move(bytes), false};
  }
  // Comparing the parent exactly keeps to direct children: "/a/b/c" is not listed for "/a".
  // Folders and files are kept apart, so a name held by both comes back twice, and an unknown
  // folder gives an empty list.
  std::vector<std::string> names_in(const Segments& folder) override {
    std::lock_guard lock(kit_.mutex);
    std::vector<std::string> out;
    const std::string where = path_text(folder);
    for (const auto& path : kit_.folders) {
      if (parent_text(path) == where) out.push_back(path.substr(path.rfind('/') + 1));
    }
    for (const auto& [path, file] : kit_.files) {
      if (parent_text(path) == where) out.push_back(path.substr(path.rfind('/') + 1));
    }
    return out;
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    std::lock_guard lock(kit_.mutex);
    const auto found = kit_.files.find(child_path(folder, name));
    if (found == kit_.files.end()) return std::nullopt;
    return found->second.bytes;
  }

  // Only the API address moves; the "endpoint" setting keeps pointing at the fake's delivery host.
  void aim_at(const PlainAddress& address) override { site.host = address.url + "/"; }
  void serve_pages(PageSource source) override {
    api_.route_if(
        "GET", "/v2/files",
        [](const test::RecordedRequest& request) {
          // Limits the scripted reply to requests whose query does not mention "folder". Folders
          // are asked for apart from files, and answering both from source() would use up scripted
          // pages on the folder requests.
          return request.query.find("folder") == std::string::npos;
        },
        [source](const test::RecordedRequest&) {
          json page = json::array();
          // The reply is a bare array with no marker for a next page, so its length is what tells
          // the backend whether to go on; full_page() is given the page size for that reason.
          for (const auto& name : full_page(source(), kPage)) {
            page.push_back({{"type", "file"},
                            {"fileId", "id-" + name},
                            {"name", name},
                            {"filePath", "/" + name},
                            {"size", 1},
                            {"isPrivateFile", false},
                            {"url", "https://127.0.0.1:1/demo/" + name}});
          }
          return test::FakeResponse::json(page.dump());
        });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&delivery_, "GET", "/"};
  }

 private:
  // Order matters: kit_ is built from both services, so they must be declared before it, and they
  // are destroyed after it.
  test::FakeHttpService api_;
  test::FakeHttpService delivery_{test::FakeHttpService::Config{.tls = true}};
  test::FakeImageKit kit_{api_, delivery_, kPrivateKey};
  imagekit::ImageKitBackend backend_;
};

// The private key goes with each request, so the class overrides neither refuse_every_token() nor
// renewals(), and UnauthorizedTwice is listed as not applicable.
const bool kImageKit = register_adapter({
    .service = "ImageKit",
    .protocol = core::kProtocolImageKit,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<ImageKitAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::OtherKindAtName,
             "a file is named by its path and a folder is its own item, apart: a file and a "
             "folder of one name stand side by side, and neither can replace the other"},
            {Case::BelowAFile,
             "a file and a folder of one name stand side by side: what goes below a file's name "
             "goes into the folder of that name, and the file stays"},
            {Case::SlashInName, "a folder is named by its path: \"a/b\" is the folder b in a"},
            {Case::CreateWithoutId, "folders are made by path: no id comes back"},
            {Case::UnauthorizedTwice,
             "the private key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::imagekit_adapter
