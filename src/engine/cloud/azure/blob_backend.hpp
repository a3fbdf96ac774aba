#pragma once
// The Azure Blob Storage backend: one storage account's blob service shown as a tree whose
// root holds the containers (or, when the site names a container, that container as the root)
// and whose deeper folders are the "/"-separated parts of blob names. Signs in with the account
// key, a shared access signature URL or anonymously. The folder operations and the transfers'
// frames are the object-store family's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/backend.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/azure/shared_key.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/object_store.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/sentences.hpp"

namespace quillon::engine::cloud::azure {

// The public blob endpoint's domain that follows the account name.
inline constexpr std::string_view kBlobEndpointDomain = "blob.core.windows.net";

// What a path outside every container is refused with, for files and for containers alike.
inline constexpr std::string_view kOutsideContainer =
    "Files can only be stored inside a container. Open a container first.";

class AzureBlobBackend final : public ObjectStoreBackend {
 public:
  AzureBlobBackend()
      : ObjectStoreBackend(cloud_service(core::kProtocolAzureBlob),
                           {.folders = "Azure Blob Storage can't rename folders, only files.",
                            .buckets_renamed = kOutsideContainer,
                            .root_made = {},
                            .root_removed = kRootRemoval,
                            .unresolved = kInvalidFolderPath,
                            .outside_bucket = kOutsideContainer,
                            .no_bucket = kOutsideContainer,
                            .creating_bucket = "Creating container {}\u2026",
                            .deleting_bucket = {},
                            .lines = ObjectLines::Paths}) {}

  const std::string& endpoint() const { return endpoint_; }
  const std::string& container() const { return container_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  bool directory_markers() const { return directory_markers_; }
  const AzureAuth& auth() const { return auth_; }

 protected:
  // The account's containers, and the container's blobs under a prefix with their metadata,
  // page after page from the marker.
  Task<CloudResult<std::vector<DirEntry>>> list_bucket_entries(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_keys(const CommandContext& ctx,
                                                     const std::string& bucket,
                                                     const std::string& prefix) override;
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;

  std::string_view fixed_bucket() const override { return container_; }
  std::string key_segment(std::string_view name) const override {
    return azureblob_encode_name(name);
  }
  // A 409 is a container there already ("The container already exists").
  Task<CommandResult> create_bucket(const CommandContext& ctx,
                                    const std::string& container) override;
  // Only an empty container, after "Deleting container {}…": the service would delete one
  // with every blob in it.
  Task<CommandResult> delete_bucket(const CommandContext& ctx,
                                    const std::string& container) override;
  // With markers off, nothing but a note; else the folder's marker and each missing
  // ancestor's, up to one that has one, each after "Creating folder marker {container}/{key}…".
  Task<CommandResult> put_folder_marker(const CommandContext& ctx,
                                        const ObjectAddress& marker) override;
  Task<CommandResult> delete_object(const CommandContext& ctx,
                                    const ObjectAddress& object) override;
  // A marker already gone is no failure: the folder is gone with it.
  Task<CommandResult> delete_folder_marker(const CommandContext& ctx, const ObjectAddress& marker,
                                           bool listed) override;
  Task<CloudResult<std::vector<std::string>>> keys_under(const CommandContext& ctx,
                                                         const ObjectAddress& prefix,
                                                         std::uint32_t limit) override;
  Task<CloudResult<bool>> object_exists(const CommandContext& ctx,
                                        const ObjectAddress& object) override;
  // A source that is no blob is refused before the rename is announced: the folders sentence
  // where blobs lie below it, else "{source} doesn't exist".
  Task<CommandResult> check_rename_source(const CommandContext& ctx, const ObjectAddress& from,
                                          const std::string& source) override;
  // A server-side copy that never replaces a blob (If-None-Match), polled while pending; the
  // source goes once the copy says it succeeded.
  Task<CommandResult> move_object(const CommandContext& ctx, const ObjectAddress& from,
                                  const ObjectAddress& to, const std::string& source,
                                  const std::string& target) override;
  void prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                               CloudDownload& download) override;
  // One PUT up to the chunk size, else numbered blocks side by side and the block list.
  Task<CommandResult> send_object(const CommandContext& ctx, const ObjectUpload& upload) override;
  Task<CommandResult> read_error_reply(const CommandContext& ctx, HttpReply reply) override;

 private:
  // The listing of containers (`container` empty) or of the blobs under `prefix` in it.
  Task<CloudResult<std::vector<DirEntry>>> list_blobs(const CommandContext& ctx,
                                                      const std::string& container,
                                                      const std::string& prefix);
  // A request on the backend's client; NotConnected after "Not connected." without one.
  CloudResult<HttpRequest> new_request(const CommandContext& ctx, std::string method,
                                       std::string url);
  // The URL of a blob, or of the container when the key is empty.
  std::string blob_url(const ObjectAddress& object) const;
  // Signs and sends once through the request layer; the reply whatever its status.
  Task<CloudResult<HttpReply>> send(const CommandContext& ctx, HttpRequest request);
  // The same with the status check: a reply outside 2xx is a logged failure.
  Task<CloudResult<HttpReply>> send_checked(const CommandContext& ctx, HttpRequest request);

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
