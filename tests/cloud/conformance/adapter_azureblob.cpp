// Azure Blob Storage in the conformance suite: a small fake of one container on the fake HTTP
// service ("/{account}/{container}/{blob}", as the emulator addresses them; the Shared Key
// signature itself is proven against azurite), whose blobs are listed with a delimiter in pages
// with NextMarker, read whole or by range, copied with "x-ms-copy-source" and deleted.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "conformance.hpp"
#include "engine/cloud/azure/blob_backend.hpp"
#include "object_adapter.hpp"
#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::conformance::azureblob_adapter {
namespace {

// Keeps one container's blobs in a map from full name to bytes and serves it from two sides. The
// suite seeds and checks the map directly through add_file, names_in and bytes_of, while the
// backend reaches it over HTTP through answer(). start() has to come before the backend is used,
// since it installs that handler and fills in the site and credentials. Both sides share blobs_,
// so whoever touches it holds mutex_. serve_pages lays a scripted listing over the one built from
// the map.
constexpr const char* kAccount = "devstoreaccount1";
constexpr const char* kContainer = "c";
// base64 of the 32 bytes 0x01..0x20.
constexpr const char* kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Shared by the listing built from the map and by the scripted pages, so both give a blob the same
// shape; the fixed date means no case can tell blobs apart by time.
std::string blob_xml(const std::string& name, std::size_t size) {
  return fmt::format(
      "<Blob><Name>{}</Name><Properties><Last-Modified>Mon, 01 Jan 2024 00:00:00 GMT"
      "</Last-Modified><Content-Length>{}</Content-Length><BlobType>BlockBlob</BlobType>"
      "</Properties></Blob>",
      name, size);
}

class AzureBlobAdapter final : public Adapter {
 public:
  // The handler captures this, so the adapter must stay in place for as long as its service
  // answers requests.
  void start(Lab&) override {
    service_.fallback([this](const test::RecordedRequest& request) { return answer(request); });
    site.protocol = core::kProtocolAzureBlob;
    site.host = service_.base_url();
    core::server_set_extra_setting(site, "container", kContainer);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = kAccount;
    credentials.password = kKey;
    servers = {&service_};
    secrets = {kKey};
  }
  Backend& backend() override { return backend_; }
  // The site names the container: the rows work at its top.
  Segments home() const override { return {}; }
  Segments folder_home() const override { return {}; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    service_.route_if(
        "GET", fmt::format("/{}/{}", kAccount, kContainer),
        [](const test::RecordedRequest& request) {
          // A listing limited to one result is left to answer(), so it uses up no scripted page.
          // The limit is matched either before "&" or at the end of the query: "maxresults=1000"
          // passes both tests and gets a scripted page, "maxresults=1" does not.
          return request.query.find("comp=list") != std::string::npos &&
                 request.query.find("maxresults=1&") == std::string::npos &&
                 !request.query.ends_with("maxresults=1");
        },
        [source](const test::RecordedRequest&) {
          // One call of source per request: the script advances with the requests, whatever marker
          // they carry.
          const ScriptedPage page = source();
          std::string out = "<?xml version=\"1.0\"?><EnumerationResults><Blobs>";
          for (const auto& name : page.names) out += blob_xml(name, 1);
          // With no next page the marker element is empty, which is how Azure ends a listing.
          out += "</Blobs><NextMarker>" + page.next.value_or("") + "</NextMarker>";
          return test::FakeResponse::xml(out + "</EnumerationResults>");
        });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&service_, "GET", fmt::format("/{}/{}/", kAccount, kContainer)};
  }

  // A folder stands as the prefix of the blobs added into it.
  void add_folder(const Segments&, const std::string&) override {}
  // The folder's segments become part of the key: {"a", "b"} and "x" store "a/b/x", and at the top
  // the key is the bare name. A second add under the same key replaces the bytes.
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    std::string key;
    for (const auto& segment : folder) key += segment + "/";
    std::lock_guard lock(mutex_);
    blobs_[key + name] = std::move(bytes);
  }
  // Derives a folder's direct children from the keys below it. With "a/b/x", "a/b/y" and "a/c",
  // the folder {"a"} leaves "b/x", "b/y" and "c", cut at the first "/" to "b", "b" and "c"; the
  // set merges the repeated "b". A rest without "/" is kept whole, as find then returns npos.
  std::vector<std::string> names_in(const Segments& folder) override {
    std::string lead;
    for (const auto& segment : folder) lead += segment + "/";
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [name, bytes] : blobs_) {
      if (!name.starts_with(lead)) continue;
      const std::string rest = name.substr(lead.size());
      out.insert(rest.substr(0, rest.find('/')));
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    std::string key;
    for (const auto& segment : folder) key += segment + "/";
    std::lock_guard lock(mutex_);
    const auto found = blobs_.find(key + name);
    // A missing blob gives nullopt, which keeps it apart from a blob that exists with no bytes.
    if (found == blobs_.end()) return std::nullopt;
    return found->second;
  }

 private:
  // Holds the lock for the whole request, so a check for an existing blob and the write after it
  // are one step. std::mutex is not recursive: calling add_file, names_in or bytes_of from here
  // would deadlock.
  test::FakeResponse answer(const test::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string container = fmt::format("/{}/{}", kAccount, kContainer);
    const auto query = test::query_map(request.query);
    if (request.path == container) {
      // Other requests on the container itself get an empty 200, so they succeed without changing
      // anything.
      if (request.method != "GET" || !query.contains("comp")) {
        return test::FakeResponse::text(200, "");
      }
      const std::string prefix = query.contains("prefix") ? query.at("prefix") : "";
      const bool grouped = query.contains("delimiter");
      std::string blobs;
      std::set<std::string> prefixes;
      for (const auto& [name, bytes] : blobs_) {
        if (!name.starts_with(prefix)) continue;
        // The search starts behind the prefix, so slashes inside the prefix don't count. For
        // prefix "a/" the blob "a/b/x" is cut at index 3 and reported as the folder "a/b/"; "a/x"
        // has no further slash and is listed as a blob. Without a delimiter, nested blobs are
        // listed by their full names.
        const auto cut = name.find('/', prefix.size());
        if (grouped && cut != std::string::npos) {
          prefixes.insert(name.substr(0, cut + 1));
        } else {
          blobs += blob_xml(name, bytes.size());
        }
      }
      // The set has already merged blobs under the same folder, so a folder appears once however
      // many blobs it holds.
      for (const auto& common : prefixes)
        blobs += "<BlobPrefix><Name>" + common + "</Name></BlobPrefix>";
      return test::FakeResponse::xml("<?xml version=\"1.0\"?><EnumerationResults><Blobs>" + blobs +
                                     "</Blobs><NextMarker/></EnumerationResults>");
    }
    if (!request.path.starts_with(container + "/")) return test::FakeResponse::text(404, "");
    // The extra 1 skips the "/" after the container; what is left, inner slashes included, is the
    // key used in blobs_.
    const std::string name = test::percent_decode(request.path.substr(container.size() + 1), false);
    const auto found = blobs_.find(name);
    const auto missing = [] {
      return test::FakeResponse::xml("<Error><Code>BlobNotFound</Code></Error>", 404);
    };
    // The copy status is given for any blob that exists, so a caller that asks after a copy finds
    // it finished.
    if (request.method == "HEAD") {
      if (found == blobs_.end()) return missing();
      return test::FakeResponse::text(200, found->second, "application/octet-stream")
          .with_header("x-ms-copy-status", "success");
    }
    if (request.method == "GET") {
      if (found == blobs_.end()) return missing();
      return test::serve_bytes(request, found->second);
    }
    if (request.method == "PUT") {
      if (const auto source = request.header("x-ms-copy-source")) {
        // "If-None-Match: *" asks for a copy that must not overwrite. This is tested before the
        // source is looked up, so a taken name gives 409 even when the source is missing too.
        if (request.header("If-None-Match") == "*" && found != blobs_.end()) {
          return test::FakeResponse::xml("<Error><Code>BlobAlreadyExists</Code></Error>", 409)
              .with_header("x-ms-error-code", "BlobAlreadyExists");
        }
        // The source arrives as a URL and must name this container: from
        // ".../devstoreaccount1/c/a/x" the part after the container and its "/" is "a/x".
        const std::string from = test::percent_decode(
            std::string_view(*source).substr(source->find(container + "/") + container.size() + 1),
            false);
        if (!blobs_.contains(from)) return missing();
        // Inserting into a std::map leaves its other entries in place, so the source stays valid
        // while the target is created. A blob copied onto itself keeps its bytes.
        blobs_[name] = blobs_.at(from);
        return test::FakeResponse::text(202, "").with_header("x-ms-copy-status", "success");
      }
      blobs_[name] = request.body;
      return test::FakeResponse::text(201, "");
    }
    if (request.method == "DELETE") {
      if (found == blobs_.end()) return missing();
      blobs_.erase(found);
      return test::FakeResponse::text(202, "");
    }
    return test::FakeResponse::text(405, "");
  }

  // Declared before service_ because members are destroyed in reverse order: the lock and the map
  // outlive the service whose handler uses them.
  std::mutex mutex_;
  std::map<std::string, std::string> blobs_;
  test::FakeHttpService service_;
  azure::AzureBlobBackend backend_;
};

// The initializer is what matters here, not the value: it registers the adapter during static
// initialization. make builds a fresh adapter, and so an empty container, per call, and each case
// left out carries its reason.
const bool kAzureBlob = register_adapter({
    .service = "AzureBlob",
    .protocol = core::kProtocolAzureBlob,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<AzureBlobAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kNoFolderToMake},
            {Case::OtherKindAtName, kKeysBesidePrefixes},
            {Case::BelowAFile, kKeysBesidePrefixes},
            {Case::RemoveOtherKind, kKeysBesidePrefixes},
            {Case::SlashInName, "a folder is the prefix of its blobs' names: \"a/b\" is b in a"},
            {Case::CreateWithoutId, "folders are name prefixes: no id comes back"},
            {Case::UnauthorizedTwice,
             "the account's Shared Key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::azureblob_adapter
