#pragma once
// The Azure Files backend: one file share of a storage account, with real folders, signed in
// with the account key or a shared access signature URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "engine/cloud/azure/shared_key.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/hooks.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"

namespace pugi {
class xml_node;
}

namespace quillon::engine::cloud::azure {

// The public file endpoint's domain that follows the account name.
inline constexpr std::string_view kFilesEndpointDomain = "file.core.windows.net";
// The largest file Azure Files holds: 4 TiB.
inline constexpr std::uint64_t kFilesMaxSize = 4398046511104;

struct AzureFilesConnection {
  std::string base_url;  // the share's URL, no query
  AzureAuth auth;
};

class AzureFilesBackend final : public CloudBackend {
 public:
  AzureFilesBackend() : CloudBackend(cloud_service(core::kProtocolAzureFiles)) {}

  QUILLON_CLOUD_HOOKS(list, mkdir);
  // An upload onto a folder's name would stand a file beside the folder.
  bool looks_at_upload_target() const override { return true; }

  // The share's URL and sign-in of the site last configured.
  const std::optional<AzureFilesConnection>& connection() const { return connection_; }
  std::uint64_t chunk_size() const { return chunk_size_; }

 protected:
  QUILLON_CLOUD_HOOKS(configure, build_client, sign_in, download, upload, begin_operation,
                      delete_file, remove_folder, move);

 private:
  // An unsent, signed request on the connection.
  HttpRequest request(std::string_view method, const std::vector<std::string>& segments,
                      const std::vector<std::pair<std::string, std::string>>& query,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::optional<std::uint64_t> content_length) const;
  // False after "Not connected." while there is no client.
  bool check_connected(const CommandContext& ctx) const;
  // Creates the folder, and its missing parents when the service reports one missing.
  Task<CommandResult> create_folder(const CommandContext& ctx, const core::ServerPath& folder,
                                    int attempt = 0);
  // One transfer of the file the request names, after the connection check.
  Task<CommandResult> upload_file(const CommandContext& ctx, const TransferRequest& request);
  Task<CommandResult> download_file(const CommandContext& ctx, const TransferRequest& request);

  std::optional<AzureFilesConnection> connection_;
  std::string share_;
  std::uint64_t chunk_size_ = 4194304;
};

// The mapped names of the folder's segments, then of the name when one is given.
std::vector<std::string> azurefiles_encode_path(const core::ServerPath& folder,
                                                std::optional<std::string_view> name);
// The reply's "x-ms-error-code" when it is visible ASCII; empty otherwise.
std::string azurefiles_error_code(const HttpReply& reply);
// Reads one listing page's files and folders into the entries (names decoded, unusable ones
// left out) and gives how many items it held, usable or not.
std::size_t azurefiles_read_entries(const pugi::xml_node& root, std::vector<DirEntry>& entries);

}  // namespace quillon::engine::cloud::azure
