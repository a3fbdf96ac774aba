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
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/path_drive.hpp"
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

class AzureFilesBackend final : public PathDriveBackend {
 public:
  AzureFilesBackend() : PathDriveBackend(cloud_service(core::kProtocolAzureFiles)) {}

  // The folder and the missing ones above it (create_folder), each said once made ("Created
  // folder {path}"); nothing is said before.
  Task<CommandResult> run_mkdir(const CommandContext& ctx, const core::ServerPath& path) override;

  // The share's URL and sign-in of the site last configured.
  const std::optional<AzureFilesConnection>& connection() const { return connection_; }
  std::uint64_t chunk_size() const { return chunk_size_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> begin_operation(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  // The file created at its size, written in ranges and given its time; deleted again after a
  // failure.
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  // The share refuses to remove a folder that holds anything.
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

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
