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
#include "engine/cloud/pager.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::cloudinary {

// One page of an administration listing: the elements of its `member` (none when that is no
// array), and its "next_cursor" when that is a text that is not empty.
Page<nlohmann::json> cloudinary_read_listing(const nlohmann::json& reply, const char* member);
// A listed resource's entry: the name it is shown under, its size ("bytes"), its time
// ("created_at").
DirEntry cloudinary_asset_entry(const nlohmann::json& resource);

class CloudinaryBackend final : public AssetLibraryBackend {
 public:
  CloudinaryBackend()
      : AssetLibraryBackend(cloud_service(core::kProtocolCloudinary), "Cloudinary") {}

  const std::string& base_address() const { return base_; }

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
