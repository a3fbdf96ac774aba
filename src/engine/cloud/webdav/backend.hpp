#pragma once
// The backend of WebDAV sites (plain and over TLS), with the Nextcloud chunked upload and the
// SharePoint Online sign-in. Every request to the WebDAV server goes through request(), so
// the sign-in and the site's extra headers reach each one alike.
//
// Redirects are followed for GET, HEAD and PROPFIND only, and only within the site's origin:
// a DELETE, MOVE, PUT or MKCOL that meets a redirect fails with the server's answer (a
// folder's DELETE redirected to its "/" form would remove the folder with its contents).
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/webdav/multistatus.hpp"
#include "engine/cloud/webdav/site_settings.hpp"

namespace quillon::engine::cloud::webdav {

// The outcome of a PROPFIND: the items, or the folder or file is not there.
struct PropfindNotFound {};

// WebDAV over TLS (protocol 9) and over plain HTTP (protocol 19): one backend, built with the
// record of either.
class WebDavBackend final : public PathDriveBackend {
 public:
  explicit WebDavBackend(const CloudService& service = cloud_service(core::kProtocolWebDavs))
      : PathDriveBackend(service) {}

  // A request on the connection's client with the sign-in and the site's extra headers.
  HttpRequest request(std::string_view method, std::string url) const;
  // PROPFIND with the body of the site's server type.
  HttpRequest propfind_request(std::string url, std::string_view depth) const;
  // The items of a PROPFIND, or not found (nothing logged), or the logged failure.
  Task<CloudResult<std::variant<std::vector<WebDavItem>, PropfindNotFound>>> propfind(
      const CommandContext& ctx, std::string url, std::string_view depth);
  // The refusal among a PROPFIND's responses of the item at `url` itself, if any.
  static std::optional<WebDavRefusal> refusal_of_itself(const std::vector<WebDavRefusal>& refused,
                                                        std::string_view url);
  // Whether the items of a PROPFIND of `url` describe the item at `url` itself as a file.
  static bool describes_file_itself(const std::vector<WebDavItem>& items, std::string_view url);
  // The item itself (Depth 0); none when it is not there.
  Task<CloudResult<std::optional<WebDavItem>>> stat(const CommandContext& ctx, std::string url);
  // MKCOL for the folder, creating missing parents first.
  Task<CloudResult<void>> make_collection(const CommandContext& ctx,
                                          const core::ServerPath& folder);
  // make_collection for a folder not seen on the server since the connection began (listed, made,
  // or uploaded into); a known folder costs no request.
  Task<CloudResult<void>> make_collection_once(const CommandContext& ctx,
                                               const core::ServerPath& folder);

  // Signs in to SharePoint Online through the security-token service of the site's cloud;
  // refused for a site that is not reached over https.
  Task<CloudResult<void>> sharepoint_sign_in(const CommandContext& ctx);
  // The two steps of that sign-in against the given service addresses (both https).
  struct SharePointEndpoints {
    std::string token_service;  // where the credentials are exchanged for a token
    std::string sign_in_page;   // where the token is exchanged for the cookies
  };
  Task<CloudResult<void>> sharepoint_sign_in_at(const CommandContext& ctx,
                                                const SharePointEndpoints& endpoints);

  // Uploads a file larger than the chunk size to a Nextcloud site in pieces.
  Task<CloudResult<void>> chunked_upload(const CommandContext& ctx, const std::string& file_url,
                                         const std::string& local_path, std::uint64_t size,
                                         const std::vector<HeaderPair>& headers,
                                         const std::string& uploads_url);

  const std::string& vendor() const { return vendor_; }
  const std::string& base_url() const { return base_url_; }
  std::uint64_t nextcloud_chunk_size() const { return nextcloud_chunk_size_; }
  const std::optional<std::string>& sharepoint_cookie() const { return sharepoint_cookie_; }
  // For tests of the connected state without a server.
  void set_connection(HttpClientPtr client, std::string base_url, std::string vendor,
                      std::uint64_t chunk_size);
  void set_sharepoint_account(std::string user, std::string password, core::Server server);

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  std::expected<HttpClientPtr, std::string> build_client(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> begin_operation(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  void log_transfer_end(const CommandContext& ctx, const TransferEnding& ending) const override;
  Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,
                                        const std::vector<std::string>& path) override;
  Task<CloudResult<void>> remove_path(const CommandContext& ctx,
                                      const std::vector<std::string>& path, PathKind kind) override;
  Task<CloudResult<bool>> path_holds_entries(const CommandContext& ctx,
                                             const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  Task<CloudResult<void>> check_session(const CommandContext& ctx);
  // The URL of a transfer's remote file.
  std::string file_url(const TransferRequest& request) const;
  // The PROPFIND (Depth 1) of a folder: its items, or Failed after "Folder {} not found".
  Task<CloudResult<std::vector<WebDavItem>>> folder_items(const CommandContext& ctx,
                                                          const core::ServerPath& folder);

  enum class SignIn : std::uint8_t { None, Basic, Bearer };

  std::string vendor_;
  std::vector<HeaderPair> extra_headers_;
  std::string user_;
  std::string password_;
  std::string bearer_token_;
  SignIn sign_in_ = SignIn::None;
  std::string base_url_;
  std::optional<std::string> sharepoint_cookie_;
  // When the cookies were bought (on the cloud clock), and where: they are bought again there
  // once they are 12 hours old.
  std::chrono::system_clock::time_point sharepoint_signed_in_at_{};
  std::optional<SharePointEndpoints> sharepoint_endpoints_;
  std::optional<core::Server> server_;
  std::uint64_t nextcloud_chunk_size_ = 0;
  // Folders known to be on the server (their display texts), so that an upload makes only the
  // folders it needs: servers such as Apache (409) and nginx (500) refuse a PUT into a folder
  // that is not there.
  std::set<std::string> known_folders_;
};

// The SharePoint sign-in cookies of a reply: of each Set-Cookie value made of visible ASCII
// and tabs, the part before its first ";" when it begins with "rtFa=" or "FedAuth=".
std::vector<std::string> sharepoint_auth_cookies(const HttpHeaders& headers);
// The security-token service for the last label of a SharePoint host; none for a cloud that
// has none.
std::optional<std::string> sharepoint_token_service(std::string_view host);

}  // namespace quillon::engine::cloud::webdav
