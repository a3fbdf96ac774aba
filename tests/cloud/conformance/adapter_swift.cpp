// OpenStack Swift in the conformance suite: a small fake of tempauth's version 1 sign-in and one
// account's object interface on the fake HTTP service (the real Swift peer proves the rest): the
// rows work in one container, whose objects are listed as JSON with a delimiter in pages of 1000
// following the last name as marker, read, copied with COPY and deleted. A plain-http endpoint is
// a form Swift servers of the user's own have.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "conformance.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "object_adapter.hpp"
#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::conformance::swift_adapter {
namespace {

using nlohmann::json;

// Implements a small Swift server inside the adapter: answer() serves sign-in, account, container
// and object requests from one map of object names to bytes. The suite's seeding and inspecting
// methods use that same map directly, under the same mutex. start() installs answer() as the
// fallback, so a route or script added later by serve_pages() or refuse_every_token() takes over
// its path and the rest keeps working. Names in the map leave out the container, which exists only
// in paths and addresses.
constexpr const char* kContainer = "c";
constexpr const char* kUser = "test:tester";
constexpr const char* kKey = "swift-key-7";
constexpr const char* kAccountPath = "/v1/AUTH_test";
// The listing is a bare JSON array with no field for "more follows", so a page's length has to
// tell it. serve_pages() passes this size to full_page(); answer() does not page and returns all
// that follows the marker.
constexpr std::size_t kPage = 1000;

class SwiftAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    service_.fallback([this](const test::RecordedRequest& request) { return answer(request); });
    site.protocol = core::kProtocolSwift;
    // The site holds just the sign-in address; the storage address comes back in the sign-in
    // reply.
    site.host = service_.url("/auth/v1.0");
    credentials.logon_type = core::LogonType::Password;
    credentials.user = kUser;
    credentials.password = kKey;
    servers = {&service_};
    // "AUTH_tk" is the beginning shared by all tokens answer() issues, so the one entry covers
    // each of them.
    secrets = {kKey, "AUTH_tk"};
  }
  Backend& backend() override { return *backend_; }
  Segments home() const override { return {kContainer}; }

  // Nothing to store: a folder here is the common prefix of object names, so one without objects
  // does not show up in names_in().
  void add_folder(const Segments&, const std::string&) override {}
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    std::lock_guard lock(mutex_);
    objects_[key_of(folder, name)] = std::move(bytes);
  }
  // For {"c", "a"} the prefix is "a/", so the objects "a/b/f" and "a/g" give "b" and "g". For the
  // container itself the prefix is empty and each object counts. The set merges objects that share
  // a subfolder.
  std::vector<std::string> names_in(const Segments& folder) override {
    const std::string lead = key_of(folder, "");
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [key, bytes] : objects_) {
      if (!key.starts_with(lead)) continue;
      const std::string rest = key.substr(lead.size());
      out.insert(rest.substr(0, rest.find('/')));
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(key_of(folder, name));
    if (found == objects_.end()) return std::nullopt;
    return found->second;
  }

  void aim_at(const PlainAddress& address) override { site.host = address.url + "/auth/v1.0"; }
  // Takes over the container's GET. This handler looks at neither the token nor the marker: each
  // request simply gets the next scripted page.
  void serve_pages(PageSource source) override {
    service_.route(
        "GET", fmt::format("{}/{}", kAccountPath, kContainer),
        [source](const test::RecordedRequest&) {
          json page = json::array();
          for (const auto& name : full_page(source(), kPage)) {
            page.push_back(
                {{"name", name}, {"bytes", 1}, {"last_modified", "2024-01-01T00:00:00.000000"}});
          }
          return test::FakeResponse::json(page.dump());
        });
  }
  // Scripts eight refusals for each of the three methods on the container's path. Sign-in is
  // untouched, so a fresh token is issued and then refused as well.
  void refuse_every_token() override {
    for (const char* method : {"GET", "HEAD", "PUT"}) {
      service_.script(method, fmt::format("{}/{}", kAccountPath, kContainer),
                      std::vector<test::FakeResponse>(8, test::FakeResponse::text(401, "expired")));
    }
  }
  // Each sign-in counts, the first one included.
  std::size_t renewals() override { return requests_to(service_, "GET", "/auth/v1.0"); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&service_, "GET", fmt::format("{}/{}/", kAccountPath, kContainer)};
  }

 private:
  // Starts at index 1 to skip the container: {"c", "a", "b"} with "f" gives "a/b/f", and {"c"}
  // with "f" gives "f". An empty name gives the prefix of the folder, "a/b/".
  static std::string key_of(const Segments& folder, const std::string& name) {
    std::string key;
    for (std::size_t i = 1; i < folder.size(); ++i) key += folder[i] + "/";
    return key + name;
  }

  // Goes from sign-in, which needs no token, through the token check to account, container and
  // object; moving the check first would make sign-in impossible. The lock is held throughout and
  // is not recursive, so nothing called from here may take mutex_ again.
  test::FakeResponse answer(const test::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.path == "/auth/v1.0") {
      // A header that is absent compares unequal too, so missing and wrong credentials get the
      // same 401.
      if (request.header("X-Auth-User") != kUser || request.header("X-Auth-Key") != kKey) {
        return test::FakeResponse::text(401, "Unauthorized");
      }
      // The counter rises before use: the first token is "AUTH_tk1", the next "AUTH_tk2".
      return test::FakeResponse::text(200, "")
          .with_header("X-Auth-Token", fmt::format("AUTH_tk{}", ++issued_))
          .with_header("X-Storage-Url", service_.url(kAccountPath));
    }
    // Checks the beginning of the token and not its number, so earlier tokens stay valid after a
    // new sign-in.
    if (!request.header("X-Auth-Token").value_or("").starts_with("AUTH_tk")) {
      return test::FakeResponse::text(401, "Unauthorized");
    }
    const std::string container = fmt::format("{}/{}", kAccountPath, kContainer);
    if (request.path == kAccountPath) {
      return test::FakeResponse::json(
          json::array({{{"name", kContainer}, {"count", objects_.size()}, {"bytes", 0}}}).dump());
    }
    if (request.path == container) {
      // Other methods on the container succeed without changing anything; the container exists
      // from the start.
      if (request.method != "GET") return test::FakeResponse::text(204, "");
      const auto query = test::query_map(request.query);
      const std::string prefix = query.contains("prefix") ? query.at("prefix") : "";
      const std::string marker = query.contains("marker") ? query.at("marker") : "";
      const bool grouped = query.contains("delimiter");
      json page = json::array();
      std::set<std::string> subdirs;
      // upper_bound begins strictly after the marker, so the last name of one page is not repeated
      // on the next. An empty marker starts at the first object.
      for (auto it = objects_.upper_bound(marker); it != objects_.end(); ++it) {
        if (!it->first.starts_with(prefix)) continue;
        // The search begins behind the prefix. With prefix "a/", "a/b/f" is cut at index 3 and
        // becomes the subdir "a/b/", while "a/g" has no further slash and is listed as an object.
        const auto cut = it->first.find('/', prefix.size());
        if (grouped && cut != std::string::npos) {
          const std::string subdir = it->first.substr(0, cut + 1);
          // insert() reports true just for the first object of a subdir, so each subdir appears
          // once however many objects it holds.
          if (subdirs.insert(subdir).second) page.push_back({{"subdir", subdir}});
        } else {
          page.push_back({{"name", it->first},
                          {"bytes", it->second.size()},
                          {"last_modified", "2024-01-01T00:00:00.000000"}});
        }
      }
      return test::FakeResponse::json(page.dump());
    }
    if (!request.path.starts_with(container + "/")) return test::FakeResponse::text(404, "");
    // The map holds plain names, so the path is decoded before the lookup.
    const std::string key = test::percent_decode(request.path.substr(container.size() + 1), false);
    const auto found = objects_.find(key);
    if (request.method == "HEAD" || request.method == "GET") {
      if (found == objects_.end()) return test::FakeResponse::text(404, "Not Found");
      if (request.method == "HEAD") {
        return test::FakeResponse::text(200, found->second, "application/octet-stream");
      }
      return test::serve_bytes(request, found->second);
    }
    if (request.method == "PUT") {
      // Creates the object or replaces its bytes without looking at what was there.
      objects_[key] = request.body;
      return test::FakeResponse::text(201, "");
    }
    if (request.method == "COPY") {
      if (found == objects_.end()) return test::FakeResponse::text(404, "Not Found");
      const std::string destination =
          test::percent_decode(request.header("Destination").value_or(""), false);
      // The destination names the container too: "/c/a/g" stores under "a/g". A missing header or
      // another container fails the prefix test and gets 400.
      const std::string lead = std::string("/") + kContainer + "/";
      if (!destination.starts_with(lead)) return test::FakeResponse::text(400, "destination");
      // Inserting into a std::map leaves iterators valid, so found still points at the source
      // here.
      objects_[destination.substr(lead.size())] = found->second;
      return test::FakeResponse::text(201, "");
    }
    if (request.method == "DELETE") {
      if (found == objects_.end()) return test::FakeResponse::text(404, "Not Found");
      objects_.erase(found);
      return test::FakeResponse::text(204, "");
    }
    return test::FakeResponse::text(405, "");
  }

  // Guards objects_ and issued_, which both the suite's calls and the request handler reach.
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::size_t issued_ = 0;
  // Declared after the state its handler uses, so it is destroyed before that state; backend_ goes
  // first of all.
  test::FakeHttpService service_;
  BackendPtr backend_ = cloud_service(core::kProtocolSwift).make_backend();
};

const bool kSwift = register_adapter({
    .service = "Swift",
    .protocol = core::kProtocolSwift,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<SwiftAdapter>(); },
    .plain_http_form = true,
    .not_applicable =
        {
            {Case::RefusedFolder, kNoFolderToMake},
            {Case::EmptyReplyBody,
             "a listing page whose body is only white space holds no objects: the service's own "
             "reading of an empty container"},
            {Case::OtherKindAtName, kKeysBesidePrefixes},
            {Case::BelowAFile, kKeysBesidePrefixes},
            {Case::RemoveOtherKind, kKeysBesidePrefixes},
            {Case::SlashInName,
             "a folder is the prefix of its objects' names: \"a/b\" is the folder b in a"},
            {Case::CreateWithoutId, "folders are name prefixes: no id comes back"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::swift_adapter
