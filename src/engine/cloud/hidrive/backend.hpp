#pragma once
// The HiDrive backend (protocol 27): the HiDrive API, signed in through the browser with the
// user's own app, every item named by its path in a query parameter below the site's root
// prefix. Large files are uploaded in chunks; a chunked overwrite goes to a temporary name and
// replaces the target only once it is complete.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/oauth_operations.hpp"
#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::hidrive {

// The service's hosts; tests point them at a fake.
struct HiDriveHosts {
  std::string api = "api.hidrive.strato.com";
  std::string sign_in = "my.hidrive.com";
};

// Upload sizes are capped so that one request body stays below 2 GiB.
inline constexpr std::uint64_t kMaxRequestBytes = 2147483647;
inline constexpr std::uint64_t kListingPageSize = 5000;

// The root prefix without its trailing "/", then "/" and each segment; "/" when empty.
std::string hidrive_trim_path(std::string_view root_prefix,
                              const std::vector<std::string>& segments);
// A listing member; none unless it is an object with a text "name" and a "type" of "dir" or
// "file". The name is percent-decoded to bytes and read as UTF-8 (U+FFFD for what is not).
std::optional<DirEntry> hidrive_read_item(const nlohmann::json& member);
// The scope of the sign-in: "ro,user" for exactly "ro", else "rw,user".
std::string hidrive_scope(std::string_view access);

class HiDriveBackend final : public OAuthOperations<PathDriveBackend> {
 public:
  HiDriveBackend() : OAuthOperations(cloud_service(core::kProtocolHiDrive)) {}

  void set_hosts(HiDriveHosts hosts) { hosts_ = std::move(hosts); }
  const std::string& api_base() const { return api_base_; }
  const std::string& sign_in_base() const { return sign_in_base_; }
  std::uint64_t upload_cutoff() const { return upload_cutoff_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  const OAuthClient& oauth() const { return oauth_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,
                                        const std::vector<std::string>& path) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  // The sign-in server and app the site names (configure); a renewal is announced.
  OAuthClient oauth_client() const override { return oauth_; }

 private:
  std::string url(std::string_view api_path, const std::vector<QueryPair>& query) const;
  // A request without body, renewed once after a 401; the reply unchecked.
  Task<CloudResult<HttpReply>> send(const CommandContext& ctx, std::string_view method,
                                    std::string_view api_path, const std::vector<QueryPair>& query);
  // `length` bytes of the local file from `offset` as the body of a request to "/file".
  Task<CloudResult<HttpReply>> send_upload(const CommandContext& ctx, std::string_view method,
                                           const std::vector<QueryPair>& query,
                                           const std::string& local_path, std::uint64_t offset,
                                           std::uint64_t length);
  Task<CloudResult<PathKind>> stat(const CommandContext& ctx, const std::string& path);
  Task<CloudResult<void>> make_folders(const CommandContext& ctx,
                                       const std::vector<std::string>& segments);
  // Removes a file from a task of its own, outside the command's cancel.
  Task<void> clean_up(const CommandContext& ctx, const std::string& path);
  std::string path_of(const std::vector<std::string>& segments) const {
    return hidrive_trim_path(root_prefix_, segments);
  }

  HiDriveHosts hosts_;
  std::string api_base_;
  std::string sign_in_base_;
  std::string root_prefix_ = "/";
  std::uint64_t upload_cutoff_ = 0;
  std::uint64_t chunk_size_ = 0;
  OAuthClient oauth_;
};

}  // namespace quillon::engine::cloud::hidrive
