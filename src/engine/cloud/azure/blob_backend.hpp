#pragma once
// The Azure Blob Storage backend: one storage account's blob service shown as a tree whose
// root holds the containers (or, when the site names a container, that container as the root)
// and whose deeper folders are the "/"-separated parts of blob names. Signs in with the account
// key, a shared access signature URL or anonymously.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/backend.hpp"
#include "engine/cloud/azure/shared_key.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::azure {

// The public blob endpoint's domain that follows the account name.
inline constexpr std::string_view kBlobEndpointDomain = "blob.core.windows.net";

class AzureBlobBackend final : public CloudBackend {
 public:
  AzureBlobBackend() : CloudBackend(cloud_service(core::kProtocolAzureBlob)) {}

  Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                            std::string_view text, bool refresh, bool typed,
                            bool show_hidden) override;
  Task<CommandResult> run_mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) override;
  Task<CommandResult> run_rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                std::string_view name) override;
  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& container() const { return container_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  bool directory_markers() const { return directory_markers_; }
  const AzureAuth& auth() const { return auth_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) override;

 private:
  // A request on the backend's client; NotConnected after "Not connected." without one.
  CloudResult<HttpRequest> new_request(const CommandContext& ctx, std::string method,
                                       std::string url);
  // Signs and sends once through the request layer; the reply whatever its status.
  Task<CloudResult<HttpReply>> send(const CommandContext& ctx, HttpRequest request);
  // The same with the status check: a reply outside 2xx is a logged failure.
  Task<CloudResult<HttpReply>> send_checked(const CommandContext& ctx, HttpRequest request);
  // Whether the blob exists (HEAD; 404 is false).
  Task<CloudResult<bool>> blob_exists(const CommandContext& ctx, const std::string& container,
                                      const std::string& blob);
  // At most two names of blobs of the container that begin with the prefix.
  Task<CloudResult<std::vector<std::string>>> list_names(const CommandContext& ctx,
                                                         const std::string& container,
                                                         const std::string& prefix);
  // (container, blob name) of a file; Failed after the container message at the account root.
  CloudResult<std::pair<std::string, std::string>> blob_path(const CommandContext& ctx,
                                                             const core::ServerPath& folder,
                                                             std::string_view name) const;
  // The URL of the blob a transfer names; refused (logged) like blob_path.
  CloudResult<std::string> transfer_url(const CommandContext& ctx,
                                        const TransferRequest& request) const;
  Task<CommandResult> upload_blob(const CommandContext& ctx, const TransferRequest& request,
                                  const std::string& url);
  Task<CommandResult> download_blob(const CommandContext& ctx, const TransferRequest& request,
                                    const std::string& url);

  std::string endpoint_ = "http://localhost/";
  std::string container_;
  std::string access_tier_;
  AzureAuth auth_ = AzureAnonymous{};
  std::uint64_t chunk_size_ = 4194304;
  bool directory_markers_ = true;
};

// The block size of an upload of `size` bytes with the site's chunk size: the chunk size,
// or the smallest whole number of MiB that lets 50000 blocks hold the file; none above the
// largest block (4000 MiB).
std::optional<std::uint64_t> azureblob_block_size(std::uint64_t size, std::uint64_t chunk_size);
// The id of block `index` of an upload: the index (big-endian) and the upload's nonce
// (little-endian), 16 bytes in padded base64.
std::string azureblob_block_id(std::uint64_t index, std::uint64_t nonce);

}  // namespace quillon::engine::cloud::azure
