#pragma once
// Cloudinary's media library: asset folders and their resources listed through the
// administration interface (Basic authorization with the API key and secret), uploads and
// deletions through the signed upload interface, downloads from each asset's secure delivery
// address.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/asset_library.hpp"
#include "engine/cloud/hooks.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::cloudinary {

class CloudinaryBackend final : public AssetLibraryBackend {
 public:
  CloudinaryBackend()
      : AssetLibraryBackend(cloud_service(core::kProtocolCloudinary), "Cloudinary") {}

  const std::string& base_address() const { return base_; }

 protected:
  QUILLON_CLOUD_HOOKS(configure, sign_in, upload, rename_item, list_folder_entries, asset_entry,
                      list_assets, asset_name, holds_folders, make_folder, remove_empty_folder,
                      delete_asset, delivery_address, asset_size);

 private:
  // A request of the administration interface ("{base}{path}") with Basic authorization.
  std::optional<HttpRequest> api_request(std::string method, std::string_view path) const;
  // The pages of "{path}?{query}&max_results=500[&next_cursor=...]", each page's `member`.
  Task<CloudResult<std::vector<nlohmann::json>>> fetch_all(const CommandContext& ctx,
                                                           std::string path,
                                                           std::vector<QueryPair> query,
                                                           std::string member);
  Task<CloudResult<std::vector<std::string>>> list_subfolders(const CommandContext& ctx,
                                                              const std::string& folder);
  Task<CloudResult<std::vector<nlohmann::json>>> list_resources(const CommandContext& ctx,
                                                                const std::string& folder);
  std::vector<QueryPair> sign(std::vector<QueryPair> params) const;
  // An administration call whose reply only has to succeed, with a form body when given.
  Task<CommandResult> send_admin(const CommandContext& ctx, std::string method, std::string path,
                                 std::optional<std::string> form);

  std::string base_;
  std::string api_key_;
  std::string api_secret_;
  std::string upload_preset_;
};

}  // namespace quillon::engine::cloud::cloudinary
