#pragma once
// ImageKit's media library: folders and files listed page by page through the API (Basic
// authorization with the private key), uploads as one multipart POST, downloads of each file's
// original from its delivery address, signed with HMAC-SHA1 when the site or the file asks.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/asset_library.hpp"
#include "engine/cloud/hooks.hpp"

namespace quillon::engine::cloud::imagekit {

inline constexpr std::string_view kApiHost = "api.imagekit.io";
inline constexpr std::string_view kUploadHost = "upload.imagekit.io";
// The most objects a listing page holds.
inline constexpr std::size_t kPageSize = 100;

// The address of the file as uploaded: "tr=orig-true" added to its query.
std::string imagekit_original_url(std::string_view url);
// The address signed until `expiry` (Unix seconds): HMAC-SHA1 keyed with the private key over
// the address below the endpoint, then the expiry.
std::string imagekit_sign_url(std::string_view url, std::string_view endpoint,
                              std::string_view private_key, std::int64_t expiry);

class ImageKitBackend final : public AssetLibraryBackend {
 public:
  ImageKitBackend() : AssetLibraryBackend(cloud_service(core::kProtocolImageKit), "ImageKit") {}

  const std::string& api_base() const { return api_base_; }
  const std::string& upload_base() const { return upload_base_; }
  bool only_signed() const { return only_signed_; }

 protected:
  QUILLON_CLOUD_HOOKS(configure, sign_in, upload, rename_item, list_folder_entries, asset_entry,
                      list_assets, asset_name, holds_folders, make_folder, remove_empty_folder,
                      delete_asset, delivery_address, asset_size);

 private:
  std::optional<HttpRequest> api_request(std::string method, std::string url) const;
  // Every object of the type ("folder" or "file") directly in the folder, page by page.
  Task<CloudResult<std::vector<nlohmann::json>>> list_all(const CommandContext& ctx,
                                                          std::string folder, std::string type);
  Task<CommandResult> send_json(const CommandContext& ctx, std::string method, std::string path,
                                nlohmann::json body);

  std::string api_base_;
  std::string upload_base_;
  std::string private_key_;
  std::string endpoint_;
  std::string upload_tags_;
  bool only_signed_ = false;
};

}  // namespace quillon::engine::cloud::imagekit
