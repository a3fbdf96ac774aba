#pragma once
// The backend of one bucket of a Sia renterd node: the node's bus endpoints give its state,
// buckets, listings, folder removal and renames; its worker endpoint reads, writes and
// deletes single objects. Keys are absolute paths; a folder is a key ending with "/" (an
// empty object marks a folder that was made empty). Every request carries the node's API
// password as HTTP Basic authentication with an empty user name.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::sia {

class SiaBackend final : public PathDriveBackend {
 public:
  SiaBackend() : PathDriveBackend(cloud_service(core::kProtocolSia)) {}

  // A request below the node's "api/"; none without a client.
  std::optional<HttpRequest> request(std::string_view method, std::string_view path) const;
  const std::string& bucket() const { return bucket_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  std::expected<HttpClientPtr, std::string> build_client(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  // The family's folder operations: an empty object per folder level (renterd keeps a folder as
  // the key ending in "/"), an object deleted, a folder removed with its prefix once nothing but
  // its own key lies below it, and renterd's rename (of one object, else of a folder's prefix),
  // which never replaces a key.
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CloudResult<void>> remove_path(const CommandContext& ctx,
                                      const std::vector<std::string>& path, PathKind kind) override;
  Task<CloudResult<bool>> path_holds_entries(const CommandContext& ctx,
                                             const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

 private:
  // The raw objects of every page (or of the first only) of one folder level.
  Task<CloudResult<std::vector<nlohmann::json>>> list_objects(const CommandContext& ctx,
                                                              const std::string& key,
                                                              unsigned limit, bool paging);
  Task<CloudResult<HttpReply>> send_rename(const CommandContext& ctx, const std::string& from,
                                           const std::string& to, std::string_view mode);

  std::string api_password_;
  std::string bucket_;
  std::optional<std::string> base_url_;
};

// True when the address names this computer: the host "localhost", an IPv4 address in
// 127.0.0.0/8 or the IPv6 address ::1 (a name that only begins like one is not local).
bool sia_is_local_address(std::string_view address);
// "/" and each segment followed by "/", then the name followed by "/": a folder's key.
std::string sia_join_path(const std::vector<std::string>& segments,
                          std::optional<std::string_view> name = std::nullopt);
// "/" and each segment followed by "/", then the name: a file's key.
std::string sia_file_key(const std::vector<std::string>& segments, std::string_view name);
// "worker/object/{key without leading "/", encoded}?bucket={bucket, encoded}".
std::string sia_object_url(std::string_view bucket, std::string_view key);
// The entry of one listed object below the folder key; none for the folder itself, deeper
// keys and objects that are not what a listing holds.
std::optional<DirEntry> sia_object_to_entry(const nlohmann::json& object, std::string_view prefix);

}  // namespace quillon::engine::cloud::sia
