#pragma once
// The Box backend (protocol 18): the content API version 2.0 ("{api}/2.0") and its upload
// endpoint ("{upload}/api/2.0"), signed in with OAuth 2 in the browser, optionally acting as
// another user of the enterprise ("As-User"). Box addresses items by id: paths resolve through
// the toolkit's path cache (exact names first, folders listed whole, in pages with markers).
//
// Box refresh tokens are used once: a renewal hands out a new one and the old one stops
// working. Every Box backend of the process (tabs, queue slots) therefore renews under one
// lock per token endpoint and client id, and records each refresh token a renewal replaced, so
// that a backend still holding it takes the new token over instead of refreshing again. The
// lock is never held while a browser sign-in waits for the user.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/async_mutex.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::box {

// The service's own addresses (a site host of another name goes there instead).
struct BoxHosts {
  std::string api_host = "api.box.com";
  std::string api = "https://api.box.com/2.0";
  std::string upload = "https://upload.box.com/api/2.0";
  std::string authorize = "https://account.box.com/api/oauth2/authorize";
  std::string token = "https://account.box.com/api/oauth2/token";
};

// The API and upload bases of a site's host: empty or the service's API host (any letter case,
// blanks and trailing "/" aside) gives the service's own; another host is used with its scheme
// (https when it has none) and the site's port unless that is 0 or 443.
std::pair<std::string, std::string> box_bases(std::string_view host, std::uint16_t port,
                                              const BoxHosts& hosts);

// The renewals of one token endpoint and client id, shared by every Box backend of the process.
struct BoxTokenSlot {
  std::shared_ptr<AsyncMutex> lock = std::make_shared<AsyncMutex>();
  std::mutex renewed_mutex;
  // (refresh token a renewal replaced, JSON of the token that replaced it), never emptied.
  std::vector<std::pair<std::string, std::string>> renewed;
};
// The slot of a token endpoint and client id (made on first use, kept for the run).
BoxTokenSlot& box_token_slot(const std::string& token_url, const std::string& client_id);
// The stored password after taking over the newer tokens the slot knows of: while its refresh
// token is one a renewal replaced, the token that replaced it (at most 64 times).
std::string box_take_over(BoxTokenSlot& slot, std::string password);
// Records that `json` replaced the token whose refresh token was `old_refresh`.
void box_record_renewal(BoxTokenSlot& slot, std::string old_refresh, std::string json);

// One entry of a folder listing.
struct BoxItem {
  std::optional<std::uint64_t> size;
  std::string id;
  std::string name;  // as the user sees it
  std::optional<core::FileTime> modified;
  bool is_dir = false;
  friend bool operator==(const BoxItem&, const BoxItem&) = default;
};

// A name as Box stores it: "." and ".." (and their look-alikes) by whole-name forms, a final
// space as U+2420, backslash, control characters and DEL as look-alikes, U+201B before a
// look-alike the name held already.
std::string box_encode_name(std::string_view name);
// The exact inverse of box_encode_name.
std::string box_decode_name(std::string_view name);
// A page of a folder listing ("entries", "next_marker" when not empty), read on demand; the
// reader's reason when the reply is not JSON. An entry is kept with "type" "file" or "folder",
// "item_status" "active" when it is a text, text "id" and "name"; "size" as a whole number (a
// number or decimal text, clamped); the time from "content_modified_at", else "modified_at".
std::expected<Page<BoxItem>, std::string> box_read_page(std::string& text);
// Entries in the same order: sizes of files only, times to the second.
std::vector<DirEntry> box_items_to_entries(std::vector<BoxItem> items);
// The conflicting item a 409 reply names in "context_info"."conflicts" (an object, or the first
// element of an array): its text "id" and its "type" (empty when it has none).
std::optional<std::pair<std::string, std::string>> box_conflict_item(const nlohmann::json& reply);
// The "Content-Range" of each part of a session upload, in order.
std::vector<std::string> box_part_ranges(std::uint64_t size, std::uint64_t part_size);

// The largest part size a session reply may set: a part is streamed, but a server asking for
// more is not taken at its word.
inline constexpr std::uint64_t kBoxMaxPartSize = 512ull << 20;
// Files up to this size go in one request at least (the service's own minimum).
inline constexpr std::uint64_t kBoxMinUploadCutoff = 50'000'000;

class BoxBackend final : public ListedDriveBackend {
 public:
  BoxBackend() : ListedDriveBackend(cloud_service(core::kProtocolBox), CachedItem{"0", "", true}) {}

  // Makes sure the access token is usable: newer tokens taken over, then kept, refreshed under
  // the slot's lock, or signed in through the browser outside it. `force` (after a rejection)
  // refreshes a token no other backend has renewed meanwhile. NotConnected without a client,
  // Cancelled while waiting for the lock.
  Task<CloudResult<void>> box_ensure_token(const CommandContext& ctx, bool force);
  // The folder's children in the order received, page after page.
  Task<CloudResult<std::vector<BoxItem>>> box_list_folder(const CommandContext& ctx,
                                                          const std::string& id);

  const std::string& api_base() const { return api_base_; }
  const std::string& upload_base() const { return upload_base_; }
  const std::string& access_token() const { return access_token_; }
  std::uint64_t upload_cutoff() const { return upload_cutoff_; }
  const core::Credentials& held_credentials() const { return credentials_; }
  // For tests: the service's addresses, the browser sign-in's waits, and a cutoff below the
  // service's minimum so that sessions can be tried with small files.
  void set_hosts(BoxHosts hosts) { hosts_ = std::move(hosts); }
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }
  void set_upload_cutoff(std::uint64_t bytes) { cutoff_override_ = bytes; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CommandResult> begin_operation(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::vector<CloudListItem>>> list_entries(const CommandContext& ctx,
                                                             const core::ServerPath& folder,
                                                             const std::string& id) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CommandResult> remove_folder_item(const CommandContext& ctx, const core::ServerPath& folder,
                                         const CachedItem& item) override;
  Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move) override;
  void authorize(HttpRequest& request) const override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);

 private:
  // One API call with a JSON reply: the body (compact, keys sorted) when given.
  Task<CloudResult<nlohmann::json>> box_call(const CommandContext& ctx, std::string method,
                                             std::string url, const nlohmann::json* body = nullptr);
  // Sends the parts of an opened session and commits it; the new file's id.
  Task<CloudResult<std::string>> box_upload_session(const CommandContext& ctx,
                                                    const std::string& local_path,
                                                    std::uint64_t size, std::uint64_t part_size,
                                                    const std::string& url,
                                                    const std::string& time_text);

  BoxHosts hosts_;
  std::string api_base_;
  std::string upload_base_;
  std::string impersonate_;
  std::string root_id_ = "0";
  std::string access_token_;
  std::string token_url_;
  std::uint64_t upload_cutoff_ = kBoxMinUploadCutoff;
  std::optional<std::uint64_t> cutoff_override_;
  core::Credentials credentials_;
  SignInSettings sign_in_settings_;
};

}  // namespace quillon::engine::cloud::box
