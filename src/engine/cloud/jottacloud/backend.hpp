#pragma once
// The Jottacloud backend (protocol 26): an account at Jottacloud or at one of the partner
// services on the same platform. Files live in a tree below the account, a device and a
// mount point, addressed by path on the platform's XML file-system interface; the JSON
// interface names the account and allocates uploads, which are addressed by their MD5
// checksum and resumed by the service. A site signs in with a personal login token, used once
// for a password grant and then kept as a saved sign-in in the site's password, or, for the
// partner services, in the browser.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::jottacloud {

// The platform's hosts; tests point them at a fake.
struct JottacloudHosts {
  std::string file_host = "jfs.jottacloud.com";
  std::string api_host = "api.jottacloud.com";
  // The registrable domain of the platform's hosts: upload hosts in it get the token.
  std::string domain = "jottacloud.com";
};

// A service that signs in through the browser.
struct JottacloudService {
  std::string_view key;
  std::string_view label;
  // Its sign-in server; empty where the site's "sign_in_host" setting must name it.
  std::string_view sign_in_host;
  std::string_view realm;
  std::string_view client_id;
  std::span<const std::string_view> scopes;
};

// The browser-sign-in services; none for any other key ("standard" included).
const JottacloudService* jottacloud_find_service(std::string_view key);

// The client id and scope of the personal-login-token sign-in.
inline constexpr std::string_view kLoginClientId = "tjgogrie";
inline constexpr std::string_view kLoginScope = "openid offline_access";

// The characters the service refuses in names, stored as their full-width forms.
inline constexpr std::u32string_view kRestricted = U":?\"*<>|%";

// Each segment in its stored form.
std::vector<std::string> encode_restricted_segments(const std::vector<std::string>& segments);
// The prefix (none: nothing) followed by "/" and each segment.
std::string append_slash_segments(std::optional<std::string_view> prefix,
                                  const std::vector<std::string>& segments);

// The saved sign-in of the personal-login-token service, kept in the site's password.
struct JottacloudSaved {
  std::string access_token{};
  std::string token_type{};
  std::string refresh_token{};
  std::string expiry{};     // RFC 3339
  std::string token_url{};  // where refreshes go
  std::string login{};      // fingerprint of the login token that made it

  friend bool operator==(const JottacloudSaved&, const JottacloudSaved&) = default;
};
// All six members, in this order.
std::string jottacloud_saved_to_json(const JottacloudSaved& saved);
// None for a text that is not such a record (no access_token, a member twice or not a text).
std::optional<JottacloudSaved> jottacloud_saved_from_json(std::string_view text);

// What a personal login token carries.
struct LoginToken {
  std::string username;
  std::string well_known_link;
  std::string auth_token;
};
// The setting trimmed, its trailing "=" dropped, read as strict unpadded base64url of a JSON
// object with the three members as non-empty texts; none otherwise.
std::optional<LoginToken> jottacloud_read_login_token(std::string_view setting);
// The first 16 hex digits of the MD5 of the trimmed text.
std::string jottacloud_login_fingerprint(std::string_view text);

// A listing's time: "%Y-%m-%d-T%H:%M:%S%z", a final "Z" read as "+0000".
std::optional<core::FileTime> jottacloud_parse_time(std::string_view text);
// The entries of a folder document's "folders" and "files" groups: names decoded, deleted
// items, files without a completed revision and items without a name left out.
std::vector<DirEntry> jottacloud_parse_listing(const pugi::xml_node& root);
// Whether the data request to `upload_url` may carry the token: its host is the API's, the
// domain, or below the domain.
bool jottacloud_upload_token_allowed(std::string_view api_base, std::string_view upload_url,
                                     std::string_view domain);
// The allocation request's body.
std::string jottacloud_allocation_body(std::uint64_t size, std::string_view time,
                                       std::string_view md5, std::string_view path);

class JottacloudBackend final : public PathDriveBackend {
 public:
  JottacloudBackend() : PathDriveBackend(cloud_service(core::kProtocolJottacloud)) {}

  void set_hosts(JottacloudHosts hosts) { hosts_ = std::move(hosts); }
  // A usable access token: the saved sign-in's while it is valid (unless `force`), else a
  // refreshed one, else one from the personal login token; or the browser sign-in's.
  Task<CommandResult> ensure_token(const CommandContext& ctx, bool force);

  const std::string& api_base() const { return api_base_; }
  const std::string& access_token() const { return access_token_; }
  // The file-system address of a path.
  std::string fs_url(const std::vector<std::string>& segments) const;

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> begin_operation(const CommandContext& ctx) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  void authorize(HttpRequest& request) const override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);

 private:
  // The body of a file-system request; none when the service answered 404.
  Task<CloudResult<std::optional<std::string>>> fs_request(const CommandContext& ctx,
                                                           std::string_view method,
                                                           const std::vector<std::string>& segments,
                                                           const std::vector<QueryPair>& query,
                                                           bool trailing_slash);
  Task<CloudResult<std::optional<CloudXml>>> fetch_xml(const CommandContext& ctx,
                                                       const std::vector<std::string>& segments);
  Task<CloudResult<nlohmann::json>> fetch_sign_in_config(const CommandContext& ctx,
                                                         const std::string& address);
  Task<CloudResult<JottacloudSaved>> request_token(const CommandContext& ctx,
                                                   const std::string& token_url,
                                                   const std::vector<QueryPair>& form);
  void store_sign_in(const CommandContext& ctx, const JottacloudSaved& saved);
  Task<CommandResult> login_token_sign_in(const CommandContext& ctx, bool force);
  // "/" + user name + "/" + device + "/" + mount point.
  std::string mount_path() const;

  JottacloudHosts hosts_;
  std::string fs_base_;
  std::string api_base_;
  std::optional<std::string> site_base_;
  std::string user_name_;
  std::string device_;
  std::string mount_;
  const JottacloudService* service_ = nullptr;
  std::optional<OAuthClient> partner_;
  std::string access_token_;
  std::string password_;
  std::optional<core::Server> password_site_;
};

}  // namespace quillon::engine::cloud::jottacloud
