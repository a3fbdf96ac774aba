#pragma once
// The Huawei Drive backend (protocol 63): the Drive Kit REST interface of the account's region,
// signed in through the browser with the user's own AppGallery app (OAuth 2, a bearer token
// renewed once per request after a 401). Items are addressed by id: folder paths resolve through
// the toolkit's path cache, names matched exactly. Small files go up in one multipart request,
// larger ones through a resumable session in chunks.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::huaweidrive {

// The service's hosts (each reached over https); tests point them at a fake. The regional
// hosts' names are also the "domain" texts that name them.
struct HuaweiHosts {
  std::string api = "driveapis.cloud.huawei.com.cn";
  std::string aala = "driveapis-dra.cloud.huawei.com";
  std::string europe = "driveapis-dre.cloud.huawei.com";
  std::string russia = "driveapis-drru.cloud.huawei.com";
  std::string china = "driveapis.cloud.huawei.com.cn";
  std::string sign_in = "oauth-login.cloud.huawei.com";
  std::string consumer_site = "cloud.huawei.com";
};

inline constexpr std::string_view kFolderType = "application/vnd.huawei-apps.folder";
inline constexpr std::string_view kDriveScope = "https://www.huawei.com/auth/drive";
inline constexpr std::string_view kDriveFileScope = "https://www.huawei.com/auth/drive.file";
inline constexpr std::uint64_t kMiB = 1048576;
// At most this many chunks are sent again after a 308 whose Range says less was stored.
inline constexpr int kChunkResends = 3;

// Where a site's requests go: a host holding "://" is a whole custom endpoint (its trailing
// "/" dropped, no region, its own token endpoint); any other host text means the service's.
struct HuaweiEndpoints {
  std::string base;       // scheme and host, no trailing "/"
  std::string token_url;  // ".../oauth2/v3/token"
  bool custom = false;
  friend bool operator==(const HuaweiEndpoints&, const HuaweiEndpoints&) = default;
};
HuaweiEndpoints huawei_endpoints(std::string_view site_host, const HuaweiHosts& hosts);
// The regional host "domain" names ("aala", "europe", "russia", "china" or a host's own name);
// none for anything else.
std::optional<std::string> huawei_regional_host(const nlohmann::json* domain,
                                                const HuaweiHosts& hosts);
// The error text of a failed reply: error.errorDetail[0].description, else error.message, else
// the first 300 characters of the body; trimmed.
std::string huawei_error_text(const nlohmann::json& body, std::string_view text);
// The folder id as the query language quotes it: "\" doubled, then "\" before every "'".
std::string huawei_query_escape(std::string_view id);
// A page of a listing ("files", "nextPageToken"), read on demand: an item is left out when it
// is recycled or has no non-empty "fileName"; folders have no size; sizes are whole numbers or
// texts of digits (an optional "+"). The reader's reason when the reply is no JSON.
struct HuaweiPage {
  std::vector<CloudListItem> items;
  std::size_t listed = 0;  // the elements of "files", kept or not
  std::optional<std::string> next;
};
std::expected<HuaweiPage, std::string> huawei_read_page(std::string& text);
// The offset after a 308's "Range: bytes=0-N" (N + 1); none when it names no such range.
std::optional<std::uint64_t> huawei_stored_end(std::string_view range);

// Reads a failed reply's body, logs "Huawei Drive error ({status}): {text}" (and the hint of an
// account whose terms were never accepted) and gives the failure's kind: FailedFinal for 401
// and 403, TimedOut for 429 and 5xx, Failed for the rest.
Task<CommandResult> huawei_reply_failure(const CommandContext& ctx, const HuaweiHosts& hosts,
                                         HttpReply reply);

class HuaweiDriveBackend final : public ListedDriveBackend {
 public:
  // The root's id comes with the sign-in.
  HuaweiDriveBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolHuaweiDrive), CachedItem{}) {}

  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) override;

  void set_hosts(HuaweiHosts hosts) { hosts_ = std::move(hosts); }
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }
  const std::string& api_url() const { return api_url_; }
  const std::string& upload_url() const { return upload_url_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CloudResult<bool>> folder_holds_entries(const CommandContext& ctx,
                                               const core::ServerPath& folder,
                                               const CachedItem& item) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move) override;
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  // One call of the interface below api_url (the path holds its query): the reply's JSON, or
  // the failure after "Huawei Drive error ({status}): {text}".
  Task<CloudResult<nlohmann::json>> call(const CommandContext& ctx, std::string method,
                                         std::string path, std::optional<nlohmann::json> body = {},
                                         std::string base = {});
  // A GET below api_url whose reply's text comes back unread (a listing's page).
  Task<CloudResult<std::string>> get_text(const CommandContext& ctx, std::string path);
  Task<CloudResult<void>> delete_id(const CommandContext& ctx, const std::string& id);
  Task<CloudResult<std::vector<CloudListItem>>> list_entries(const CommandContext& ctx,
                                                             const core::ServerPath& folder,
                                                             const std::string& id) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  // The items of a folder that are not recycled, every page (or the first only).
  Task<CloudResult<std::vector<CloudListItem>>> list_folder(const CommandContext& ctx,
                                                            const std::string& id,
                                                            bool first_page_only = false);
  struct Found {
    std::string folder;
    std::optional<CloudListItem> item;
  };
  Task<CloudResult<Found>> find_child(const CommandContext& ctx, const core::ServerPath& folder,
                                      std::string_view name);
  void cache_folders(const std::vector<std::string>& folder,
                     const std::vector<CloudListItem>& items);
  Task<CommandResult> send_session(const CommandContext& ctx, const TransferRequest& request,
                                   const std::string& method, const std::string& base,
                                   const std::string& metadata, std::uint64_t size);

  HuaweiHosts hosts_;
  SignInSettings sign_in_settings_;
  HuaweiEndpoints endpoints_;
  std::string api_url_;
  std::string upload_url_;
};

}  // namespace quillon::engine::cloud::huaweidrive
