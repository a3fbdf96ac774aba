// Cloudinary in the conformance suite: FakeCloudinary's administration API (Basic authorization
// with the key and secret) and its TLS delivery host; asset folders named by their paths, the
// resources of an asset folder in cursor pages, each asset's bytes at its secure address.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/cloudinary/backend.hpp"
#include "support/fake_cloudinary.hpp"

namespace quillon::engine::cloud::conformance::cloudinary_adapter {
namespace {

using nlohmann::json;

constexpr const char* kKey = "cloud-key-7";
constexpr const char* kSecret = "cloud-secret-7";

std::string joined(const Segments& folder) {
  std::string out;
  for (const auto& name : folder) out += (out.empty() ? "" : "/") + name;
  return out;
}

class CloudinaryAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolCloudinary;
    core::server_set_extra_setting(site, "cloud_name", "demo");
    core::server_set_extra_setting(site, "upload_prefix", api_.base_url());
    credentials.logon_type = core::LogonType::Password;
    credentials.user = kKey;
    credentials.password = kSecret;
    servers = {&api_, &delivery_};
    secrets = {kSecret, "Y2xvdWQta2V5LTc6Y2xvdWQtc2VjcmV0LTc"};
  }
  Backend& backend() override { return backend_; }

  bool spell_schemes_in_capitals() override {
    std::string address = core::server_get_extra_setting(site, "upload_prefix");
    const bool named = capitalise_scheme(address);
    core::server_set_extra_setting(site, "upload_prefix", address);
    return named;
  }

  void add_folder(const Segments& parent, const std::string& name) override {
    Segments path = parent;
    path.push_back(name);
    std::lock_guard lock(cloud_.mutex);
    cloud_.folders.insert(joined(path));
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    std::lock_guard lock(cloud_.mutex);
    auto& resource = cloud_.resources["p-" + std::to_string(cloud_.resources.size() + 1)];
    resource.display_name = name;
    resource.asset_folder = joined(folder);
    resource.bytes = std::move(bytes);
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::lock_guard lock(cloud_.mutex);
    std::vector<std::string> out;
    const std::string lead = folder.empty() ? "" : joined(folder) + "/";
    for (const auto& path : cloud_.folders) {
      if (path.starts_with(lead) && path.size() > lead.size())
        out.push_back(path.substr(lead.size()));
    }
    for (const auto& [id, resource] : cloud_.resources) {
      if (resource.asset_folder == joined(folder)) out.push_back(resource.display_name);
    }
    return out;
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    std::lock_guard lock(cloud_.mutex);
    std::optional<std::string> found;
    for (const auto& [id, resource] : cloud_.resources) {
      if (resource.asset_folder != joined(folder) || resource.display_name != name) continue;
      if (found) return std::nullopt;
      found = resource.bytes;
    }
    return found;
  }

  void aim_at(const PlainAddress& address) override {
    core::server_set_extra_setting(site, "upload_prefix", address.url);
  }
  void serve_pages(PageSource source) override {
    api_.route("GET", "/v1_1/demo/resources/by_asset_folder",
               [source](const test::RecordedRequest&) {
                 const ScriptedPage page = source();
                 json resources = json::array();
                 for (const auto& name : page.names) {
                   resources.push_back({{"public_id", "p-" + name},
                                        {"display_name", name},
                                        {"asset_folder", ""},
                                        {"resource_type", "raw"},
                                        {"type", "upload"},
                                        {"bytes", 1},
                                        {"created_at", "2024-05-01T10:00:00Z"},
                                        {"secure_url", "https://127.0.0.1:1/p-" + name}});
                 }
                 json reply{{"resources", resources}};
                 if (page.next) reply["next_cursor"] = *page.next;
                 return test::FakeResponse::json(reply.dump());
               });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&delivery_, "GET", "/"};
  }

 private:
  test::FakeHttpService api_;
  test::FakeHttpService delivery_{test::FakeHttpService::Config{.tls = true}};
  test::FakeCloudinary cloud_{api_, delivery_, "demo", kKey, kSecret};
  cloudinary::CloudinaryBackend backend_;
};

const bool kCloudinary = register_adapter({
    .service = "Cloudinary",
    .protocol = core::kProtocolCloudinary,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<CloudinaryAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::OtherKindAtName,
             "an asset is named by its public id and a folder by its path, apart: an asset and a "
             "folder of one name stand side by side, and neither can replace the other"},
            {Case::BelowAFile,
             "an asset and a folder of one name stand side by side: what goes below an asset's "
             "name goes into the folder of that name, and the asset stays"},
            {Case::SlashInName,
             "an asset folder is named by its path: \"a/b\" is the folder b in the folder a"},
            {Case::CreateWithoutId, "asset folders are made by path: no id comes back"},
            {Case::UnauthorizedTwice,
             "the key and secret sign every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::cloudinary_adapter
