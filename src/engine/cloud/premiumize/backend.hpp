#pragma once
// The premiumize.me backend (protocol 29): the JSON API below "{base}/api", signed in with the
// account's API key (sent as the last query pair, "apikey") or, when the password holds a token
// or is empty and the site names an OAuth client, with a bearer token from the browser sign-in.
// premiumize.me addresses items by id (the root is "0") and lists a folder in one reply; names
// match without case (the exact name first), and double quotes and backslashes travel as their
// full-width forms.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::premiumize {

// The characters premiumize.me refuses in names.
inline constexpr std::u32string_view kRestricted = U"\"\\";

// The service's host; tests point it at a fake.
struct PremiumizeHosts {
  std::string api_host = "www.premiumize.me";
};

// One element of a folder's "content".
struct PremiumizeItem {
  std::optional<std::uint64_t> size;
  std::string id;
  std::string link;
  bool is_dir = false;
  std::string name;
  std::optional<core::FileTime> modified;

  friend bool operator==(const PremiumizeItem&, const PremiumizeItem&) = default;
};
// A folder's listing ("content"), read on demand with the reply's "status" and "message". An
// item needs "type" file or folder and texts "id" and "name"; "link" is a text or empty; "size"
// a non-negative integer; "created_at" seconds since 1970; the name loses the service's
// encoding of double quotes and backslashes. The reader's reason when the reply is no JSON.
// Without `links` the links stay empty: a download needs one, a listing of names does not.
struct PremiumizeListing {
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::vector<PremiumizeItem> items;
};
std::expected<PremiumizeListing, std::string> premiumize_read_listing(std::string& text,
                                                                      bool links = true);

// The base URL of a site: the service's own over https for an empty host or the service's host
// (any letter case), else the site's host with its scheme and port.
std::string premiumize_base_url(const core::Server& site, const PremiumizeHosts& hosts);
// The query of a call: the caller's pairs, then "apikey" when there is a key, percent-encoded.
std::string premiumize_query(const std::vector<QueryPair>& pairs, std::string_view api_key);

class PremiumizeBackend final : public ListedDriveBackend {
 public:
  PremiumizeBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolPremiumize), CachedItem{"0", "", true}) {}

  // One API call: "{api}{path}?{query}" (the "?" always written), a GET, or a POST of the form
  // pairs as a multipart body; the reply's JSON once its "status" is "success".
  Task<CloudResult<nlohmann::json>> premiumize_call(
      const CommandContext& ctx, std::string_view path, std::vector<QueryPair> query,
      std::optional<std::vector<QueryPair>> form = {});
  // The call premiumize_call sends.
  JsonCall premiumize_json_call(std::string_view path, const std::vector<QueryPair>& query,
                                const std::optional<std::vector<QueryPair>>& form);
  // Every item of the folder in reply order, those with unusable names too (which still make
  // it hold something), their links read with `links`; with `folder`, the cache below it
  // replaced by the usable ones.
  Task<CloudResult<std::vector<PremiumizeItem>>> premiumize_read_folder(
      const CommandContext& ctx, const std::string& id,
      const std::vector<std::string>* folder = nullptr, bool links = true);
  // premiumize_read_folder with the unusable names dropped (and logged).
  Task<CloudResult<std::vector<PremiumizeItem>>> premiumize_list_folder(
      const CommandContext& ctx, const std::string& id,
      const std::vector<std::string>* folder = nullptr, bool links = true);
  Task<CloudResult<void>> premiumize_rename_item(const CommandContext& ctx, const CachedItem& item,
                                                 std::string_view name);
  Task<CloudResult<void>> premiumize_delete_item(const CommandContext& ctx, const std::string& id);

  const std::string& api_url() const { return api_url_; }
  const std::string& api_key() const { return api_key_; }
  // For tests: the service's host and the browser sign-in's waits.
  void set_hosts(PremiumizeHosts hosts) { hosts_ = std::move(hosts); }
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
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
  Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move) override;

 private:
  // Puts the item back under `name` after a failed upload, outside the cancel signal.
  Task<void> restore_name(const CommandContext& ctx, CachedItem item, std::string name);
  // The end of an upload that failed: the file set aside gets its name back, the folder is
  // forgotten in the cache, and the failure is the result.
  Task<CommandResult> upload_failed(const CommandContext& ctx, std::optional<CachedItem> existing,
                                    std::string name, std::vector<std::string> folder,
                                    CommandResult kind);

  PremiumizeHosts hosts_;
  SignInSettings sign_in_settings_;
  std::string base_url_;
  std::string api_url_;
  std::string api_key_;
};

}  // namespace quillon::engine::cloud::premiumize
