#pragma once
// The SugarSync backend (protocol 24): XML over HTTPS. The user's email address and password with
// the three keys of their own developer app give a refresh token, which gives short-lived access
// tokens; every folder and file is addressed by the reference address (a URL) the service hands
// out, and only addresses on the service's own origin are followed. The tree starts at the
// user's Sync Folders; paths resolve through the toolkit's path cache without regard to case,
// the exact name first. Deleted files go to Deleted Files unless the site deletes for good.
#include <chrono>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::sugarsync {

// The service's own API host, used when the site names no other.
inline constexpr std::string_view kApiHost = "api.sugarsync.com";
// An access token is renewed this long before it expires.
inline constexpr std::chrono::seconds kRenewAhead{300};
// Entries asked for per page of a folder's contents.
inline constexpr int kPageSize = 500;

// "https://api.sugarsync.com" for an empty host or the API host in any case; otherwise the typed
// host's scheme (by its "http://" or "https://" prefix, else https), the host without trailing
// "/" and the site's port when it names one and the host holds none.
std::string sugarsync_base_url(std::string_view host, std::uint16_t port);
// "&", "<", ">", '"' and "'" written as their five XML entities; nothing else changes.
inline std::string sugarsync_xml_escape(std::string_view text) { return cloud_xml_escape(text); }
// The XML declaration directly followed by the element.
std::string sugarsync_xml_body(std::string_view element);
// The trimmed text of the first child element of exactly that name; empty when there is none.
std::string sugarsync_child_text(const pugi::xml_node& parent, const char* name);
// Whether the address is the base or below it ("{base}/…"), byte for byte.
bool sugarsync_same_server(std::string_view base, std::string_view url);
// A Location value: visible ASCII and tabs only, not empty; none otherwise.
std::optional<std::string> sugarsync_location(const HttpReply& reply);

// One entry of a folder's contents.
struct SugarSyncItem {
  std::string ref;
  std::string name;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::optional<core::FileTime> modified;

  friend bool operator==(const SugarSyncItem&, const SugarSyncItem&) = default;
};
// A "collection" or "file" element with a displayName and a ref; none for others.
std::optional<SugarSyncItem> sugarsync_read_item(const pugi::xml_node& element);

// A refused token (401) is renewed once; every other reply, a busy server's too, stands as the
// service gave it.
ReplyVerdict sugarsync_classify(const HttpReply& reply);

class SugarSyncBackend final : public ListedDriveBackend {
 public:
  SugarSyncBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolSugarSync), CachedItem{"", "", true}) {}

  const std::string& base_url() const { return base_url_; }
  const std::string& sync_folders_ref() const { return sync_folders_ref_; }
  const std::string& deleted_ref() const { return deleted_ref_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  // The access token in "Authorization"; a 401 renews it once from the refresh token.
  void authorize(HttpRequest& request) const override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    if (refresh_token_.empty()) return std::nullopt;
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);
  Task<CloudResult<std::vector<CloudListItem>>> list_items(const CommandContext& ctx,
                                                           const std::string& id) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  using Header = std::optional<std::pair<std::string, std::string>>;

  // An unauthorised POST of an XML body to the base followed by the path, whatever its status.
  Task<CloudResult<HttpReply>> sugarsync_post_xml(const CommandContext& ctx, std::string path,
                                                  std::string body);
  Task<CloudResult<void>> sugarsync_ensure_access_token(const CommandContext& ctx);
  // An authorised request to an address on the service's own origin, whatever its status (a
  // 401 renews the access token once and sends again).
  Task<CloudResult<HttpReply>> sugarsync_send(const CommandContext& ctx, std::string method,
                                              std::string url, std::optional<std::string> body,
                                              Header header);
  // sugarsync_send with the status checked.
  Task<CloudResult<HttpReply>> sugarsync_request(const CommandContext& ctx, std::string method,
                                                 std::string url,
                                                 std::optional<std::string> body = std::nullopt,
                                                 Header header = std::nullopt);
  Task<CloudResult<std::vector<SugarSyncItem>>> sugarsync_list_contents(const CommandContext& ctx,
                                                                        std::string ref);
  struct Found {
    std::string folder_ref;
    std::optional<SugarSyncItem> entry;
  };
  // The folder's reference and its entry of that name: the exact name first, else the one
  // equal without case ("Several items are called {name}." when several are).
  Task<CloudResult<Found>> sugarsync_find_entry(const CommandContext& ctx,
                                                const core::ServerPath& folder,
                                                std::string_view name);
  // Names the entry (its ref as `entry.id`) `name` in the folder `parent_ref`.
  Task<CloudResult<void>> sugarsync_update_entry(const CommandContext& ctx, const CachedItem& entry,
                                                 std::string_view name,
                                                 std::string_view parent_ref);
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;

  std::string base_url_;
  std::string refresh_token_;
  std::string access_token_;
  std::string sync_folders_ref_;
  std::string deleted_ref_;
  std::optional<std::chrono::system_clock::time_point> access_expiry_;
};

}  // namespace quillon::engine::cloud::sugarsync
