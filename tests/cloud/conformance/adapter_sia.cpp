// Sia in the conformance suite: FakeRenterd, every request carrying the API password as basic
// authentication; the rows work in the bucket "default", whose folders are keys ending with
// "/", listed one level at a time in pages by marker, objects read through the worker. A
// plain-http address is the form a node of the user's own has.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "conformance.hpp"
#include "engine/cloud/sia/backend.hpp"
#include "support/fake_renterd.hpp"

namespace quillon::engine::cloud::conformance::sia_adapter {
namespace {

using nlohmann::json;

// Presents the fake node's flat map of keys to the suite as folders and files. The seeding and
// inspecting methods touch node_.objects directly under node_.mutex, while the backend reaches the
// same node over HTTP through service_. Both sides meet in the key format that key_of() builds,
// where a trailing slash is what tells a folder from a file. serve_pages() replaces the node's
// listing with scripted pages.
constexpr const char* kPassword = "sia-pass";  // the one FakeRenterd takes

// Puts a slash before each segment and before the name: {"a", "b"} with "f" gives "/a/b/f". An
// empty name gives the folder's prefix, "/a/b/", and an empty folder with an empty name gives "/",
// which names_in() uses for the root.
std::string key_of(const Segments& folder, const std::string& name) {
  std::string key;
  for (const auto& segment : folder) key += "/" + segment;
  return key + "/" + name;
}

class SiaAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolSia;
    // The address is stored without a scheme because spell_schemes_in_capitals() puts one in front
    // of it; that method therefore has to run after start(), and once.
    site.host = fmt::format("127.0.0.1:{}", service_.port());
    credentials.logon_type = core::LogonType::Password;
    credentials.password = kPassword;
    servers = {&service_};
    // The second entry is derived from kPassword, so changing the password means changing both.
    secrets = {kPassword, "OnNpYS1wYXNz"};  // and its basic-authentication form
  }
  Backend& backend() override { return backend_; }

  bool spell_schemes_in_capitals() override {
    site.host = "HTTP://" + site.host;
    return true;
  }

  void add_folder(const Segments& parent, const std::string& name) override {
    std::lock_guard lock(node_.mutex);
    // The added slash makes this a folder key; its empty value is just a placeholder, and the
    // folder exists even with nothing below it.
    node_.objects[key_of(parent, name) + "/"] = "";
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    std::lock_guard lock(node_.mutex);
    node_.objects[key_of(folder, name)] = std::move(bytes);
  }
  // Cuts each key below the folder at its next slash. With "/a/", "/a/f", "/a/b/" and "/a/b/c",
  // folder {"a"} leaves "f", "b/" and "b/c", which become "b" and "f": the set drops the repeat
  // and sorts the names.
  std::vector<std::string> names_in(const Segments& folder) override {
    std::lock_guard lock(node_.mutex);
    const std::string lead = key_of(folder, "");
    std::set<std::string> out;
    for (const auto& [key, bytes] : node_.objects) {
      // The folder's own key equals the prefix and would otherwise add an empty name.
      if (!key.starts_with(lead) || key.size() == lead.size()) continue;
      const std::string rest = key.substr(lead.size());
      out.insert(rest.substr(0, rest.find('/')));
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    std::lock_guard lock(node_.mutex);
    const auto found = node_.objects.find(key_of(folder, name));
    if (found == node_.objects.end()) return std::nullopt;
    return found->second;
  }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    // The handler keeps its own copy of source and draws one page from it per request, whatever
    // marker was asked for. "hasMore" and "nextMarker" both follow page.next, so they cannot
    // contradict each other.
    service_.route("GET", "/api/bus/objects/", [source](const test::RecordedRequest&) {
      const ScriptedPage page = source();
      json reply = {{"objects", json::array()}, {"hasMore", page.next.has_value()}};
      for (const auto& name : page.names) {
        reply["objects"].push_back(
            {{"key", "/" + name}, {"size", 1}, {"modTime", "2024-05-01T10:20:30Z"}});
      }
      if (page.next) reply["nextMarker"] = *page.next;
      return test::FakeResponse::json(reply.dump());
    });
  }
  // Names the worker's object path without a key, so folder and name are not needed.
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&service_, "GET", "/api/worker/object/"};
  }

 private:
  // Declared first because node_ is constructed on it; members are destroyed in reverse, so the
  // backend goes before the server.
  test::FakeHttpService service_;
  test::FakeRenterd node_{service_};
  sia::SiaBackend backend_;
};

const bool kSia = register_adapter({
    .service = "Sia",
    .protocol = core::kProtocolSia,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<SiaAdapter>(); },
    .plain_http_form = true,
    .not_applicable =
        {
            {Case::RefusedFolder, kNoFolderToMake},
            {Case::SlashInName, "a folder is the prefix of its objects' keys: \"a/b\" is b in a"},
            {Case::CreateWithoutId, "folders are keys ending with \"/\": no id comes back"},
            {Case::BelowAFile,
             "a file is a key and a folder a key ending with \"/\": the node keeps a file and "
             "what stands below its name side by side, and neither replaces the other"},
            {Case::UnauthorizedTwice,
             "the API password goes with every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::sia_adapter
