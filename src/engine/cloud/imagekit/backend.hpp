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
#include "engine/cloud/offset_pager.hpp"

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

// One page of a listing: its objects (none when the reply is no array), more to come while the
// page is full, and what tells the page apart from another (each object's "fileId" and "name").
OffsetPage<nlohmann::json> imagekit_read_page(const nlohmann::json& page);
// A folder or file object of a listing: its name, a file's size, its time; none without a name.
std::optional<DirEntry> imagekit_object_entry(const nlohmann::json& object, bool is_dir);

class ImageKitBackend final : public AssetLibraryBackend {
 public:
  ImageKitBackend() : AssetLibraryBackend(cloud_service(core::kProtocolImageKit), "ImageKit") {}

  const std::string& api_base() const { return api_base_; }
  const std::string& upload_base() const { return upload_base_; }
  bool only_signed() const { return only_signed_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> send_asset(const CommandContext& ctx, const TransferRequest& request,
                                 const LocalFileMetadata& local) override;
  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder_entries(
      const CommandContext& ctx, const core::ServerPath& folder) override;
  std::optional<DirEntry> asset_entry(const nlohmann::json& asset) const override;
  Task<CloudResult<std::vector<nlohmann::json>>> list_assets(
      const CommandContext& ctx, const core::ServerPath& folder) override;
  std::string asset_name(const nlohmann::json& asset) const override;
  Task<CloudResult<bool>> holds_folders(const CommandContext& ctx,
                                        const core::ServerPath& folder) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> remove_empty_folder(const CommandContext& ctx,
                                          const core::ServerPath& folder) override;
  Task<CommandResult> delete_asset(const CommandContext& ctx, const nlohmann::json& asset,
                                   const std::string& name) override;
  std::optional<std::string> delivery_address(const CommandContext& ctx,
                                              const nlohmann::json& asset) const override;
  std::optional<std::uint64_t> asset_size(const nlohmann::json& asset) const override;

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
