#pragma once
// The Linkbox backend (protocol 51): every request is a GET below "{site}/api/" whose values
// travel as form-encoded query pairs. The account's email and password give a session token
// for listings; the API token from the account page signs the "open/" requests that change
// things. Linkbox addresses folders by a numeric id (the root is 0), lists them in pages of
// 1000 and matches names without case (the exact name first); it cannot rename or move.
// Uploads ask for a signed address, follow its redirect by hand and send the file in one PUT,
// then register it in its folder and wait until the listing shows it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::linkbox {

// The service's web host; tests point it at a fake.
struct LinkboxHosts {
  std::string web = "www.linkbox.to";
};

// The API base of a site, ending in "/api/": the web host for an empty host field.
std::string linkbox_api_url(const core::Server& site, const LinkboxHosts& hosts);
// The base followed by the path, with the pairs appended in order, form-encoded (a space as
// "+"); none when the text does not parse as an absolute URL.
std::optional<std::string> linkbox_request_url(std::string_view base, std::string_view path,
                                               const std::vector<QueryPair>& pairs);

// One item of a folder listing.
struct LinkboxItem {
  std::optional<std::int64_t> id;   // a folder's id
  std::optional<std::int64_t> pid;  // the folder that holds it
  std::string item_id;              // a file's id for deletion
  std::string name;
  bool is_dir = false;  // "type" "dir" or "sdir"
  std::optional<std::uint64_t> size;
  std::optional<core::FileTime> modified;  // "ctime"
  std::string url;
  friend bool operator==(const LinkboxItem&, const LinkboxItem&) = default;
};
// A page of a folder's listing ("data"."list"), read on demand with the reply's "status" and
// "msg": the items are the elements that are objects with a text "name". The reader's reason
// when the reply is no JSON.
struct LinkboxListPage {
  std::optional<std::int64_t> status;
  std::string message;
  std::size_t listed = 0;  // the elements of "list", kept or not
  std::vector<LinkboxItem> items;
  bool accepted() const { return status == 1; }
};
std::expected<LinkboxListPage, std::string> linkbox_read_list_page(std::string& text);
// The same page's status, message and length alone (no items), its elements stepped over.
std::expected<LinkboxListPage, std::string> linkbox_read_list_head(std::string& text);

// What a reply says: accepted ("status" the integer 1), or refused with its status (0 when
// "status" is no integer) and "msg".
struct LinkboxRefusal {
  nlohmann::json reply;
  std::int64_t status = 0;
  std::string message;
};
using LinkboxReply = std::variant<nlohmann::json, LinkboxRefusal>;
LinkboxReply linkbox_read_reply(nlohmann::json reply);

// Listing pages.
inline constexpr std::size_t kLinkboxPage = 1000;
// The first 10 MiB of a file are its content key.
inline constexpr std::uint64_t kLinkboxDigestLength = 10u << 20;
// The browser Linkbox's download links are made for.
inline constexpr std::string_view kLinkboxDownloadAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

class LinkboxBackend final : public ListedDriveBackend {
 public:
  LinkboxBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolLinkbox), CachedItem{"0", "", true}) {}

  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;

  // One GET of a Linkbox address: the reply read as accepted or refused.
  // The body of a GET, unread.
  Task<CloudResult<std::string>> linkbox_get_text(const CommandContext& ctx,
                                                  const std::string& url);
  Task<CloudResult<LinkboxReply>> linkbox_get_json(const CommandContext& ctx,
                                                   const std::string& url);
  // An "open/" request with the API token first; a refusal whose status is accepted counts as
  // a reply.
  Task<CloudResult<nlohmann::json>> linkbox_open_api(const CommandContext& ctx,
                                                     std::string_view path,
                                                     std::vector<QueryPair> pairs,
                                                     std::vector<std::int64_t> accepted = {});
  Task<CloudResult<void>> linkbox_sign_in(const CommandContext& ctx);
  // The folder's items, page after page, with one renewal of the session per call; the cache
  // below the folder replaced by them.
  Task<CloudResult<std::vector<LinkboxItem>>> linkbox_list_folder(
      const CommandContext& ctx, const std::vector<std::string>& folder, std::int64_t id);
  // The folder's items, page after page, with one renewal of the session per call.
  Task<CloudResult<std::vector<LinkboxItem>>> linkbox_read_folder(const CommandContext& ctx,
                                                                  std::int64_t id);
  // The folder's id ("Folder {} not found"), each missing folder made when `create` is set.
  Task<CloudResult<std::int64_t>> linkbox_folder_id(const CommandContext& ctx,
                                                    const core::ServerPath& path, bool create);
  // The file of that name in the folder (exact name first, then without case); none when
  // there is none.
  Task<CloudResult<std::optional<LinkboxItem>>> linkbox_find_file(
      const CommandContext& ctx, const std::vector<std::string>& folder, std::int64_t id,
      std::string_view name);
  Task<CloudResult<void>> linkbox_delete_item(const CommandContext& ctx,
                                              const std::string& item_id);

  const std::string& api_url() const { return api_url_; }
  const std::string& session_token() const { return session_token_; }
  void set_hosts(LinkboxHosts hosts) { hosts_ = std::move(hosts); }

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
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  // Waits for the registered file to show up in its folder: a file of that name that is not
  // `old`.
  Task<CloudResult<void>> wait_for_upload(const CommandContext& ctx,
                                          const std::vector<std::string>& folder, std::int64_t id,
                                          const std::string& name,
                                          const std::optional<std::string>& old);

  LinkboxHosts hosts_;
  std::string api_url_;
  std::string api_token_;
  std::string email_;
  std::string password_;
  std::string session_token_;
  HttpClientPtr upload_client_;
  HttpClientPtr download_client_;
};

}  // namespace quillon::engine::cloud::linkbox
