#pragma once
// The Drime backend (protocol 55): a Drime account (or one of its team workspaces) reached
// through the REST interface below "api/v1" of the site's address with a personal access token.
// Entries are addressed by id: folder paths resolve through the toolkit's path cache, a
// folder's entries being listed page by page. Large files go up as multipart uploads whose
// parts are put straight to signed storage addresses, without the token.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/json_call.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::drime {

// The Drime web application's host, which serves the API too; the site's default.
inline constexpr std::string_view kDrimeHost = "app.drime.cloud";

// The API base of a site's host, ending in "/": the service's own for no host (or its host in
// any case); else the scheme typed ("http://" or "https://", https when none), the host text
// and its path, and ":" and the site's port when that is neither 0 nor the scheme's own and
// the host names no port.
std::string drime_base_url(std::string_view host, std::uint16_t port);

// The page size of listings: the "list_chunk" setting from 1 to 4294967295 (an optional "+"),
// else 1000.
std::uint64_t drime_page_size(std::string_view setting);

// An entry's id as text: a number in decimal, a text as it is; empty otherwise.
std::string drime_id_text(const nlohmann::json& entry);

// One element of a folder's listing ("data"), as the page reader took it: every member absent
// for an element that is no object.
struct DrimeEntry {
  std::string id;  // as drime_id_text reads it
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::uint64_t> file_size;  // a whole number from 0
  std::optional<std::string> updated_at;
  std::optional<std::string> url;
  bool is_folder() const { return type == "folder"; }
};

// A page of a folder's listing, read on demand: its elements, "current_page" and "last_page"
// (whole numbers from 0), and a print of the elements' ids and names that tells a page sent
// again. The reader's reason when the reply is no JSON.
struct DrimePage {
  std::vector<DrimeEntry> entries;
  std::optional<std::uint64_t> current_page;
  std::optional<std::uint64_t> last_page;
  std::string fingerprint;
};
std::expected<DrimePage, std::string> drime_read_page(std::string& text);

// One listing entry: "name" a text required; a folder when "type" is exactly "folder"; files
// keep "file_size"; the time from "updated_at".
std::optional<CloudListItem> drime_read_item(const DrimeEntry& entry);

// The part size of a multipart upload: the setting, raised so that the file needs at most
// 10000 parts, and at least 5 MiB.
std::uint64_t drime_part_size(std::uint64_t setting, std::uint64_t file_size);
// The text after the last "." of a name that does not start with it; empty otherwise.
std::string drime_extension(std::string_view name);

class DrimeBackend final : public ListedDriveBackend {
 public:
  DrimeBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolDrime), CachedItem{"", "", true}) {}

  const std::string& base_url() const { return base_url_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CloudResult<bool>> folder_holds_entries(const CommandContext& ctx,
                                               const core::ServerPath& folder,
                                               const CachedItem& item) override;
  Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move) override;
  void authorize(HttpRequest& request) const override;
  Task<CloudResult<std::vector<CloudListItem>>> list_items(const CommandContext& ctx,
                                                           const std::string& id) override;
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  // One API call below "api/v1" (the workspace added when the site names one), its JSON reply;
  // a failed reply logged as Drime words it.
  Task<CloudResult<nlohmann::json>> drime_send(
      const CommandContext& ctx, std::string method, std::string path,
      std::vector<std::pair<std::string, std::string>> query = {},
      const nlohmann::json* body = nullptr,
      std::vector<std::pair<std::string, std::string>> headers = {});
  Task<CloudResult<nlohmann::json>> drime_post_json(const CommandContext& ctx, std::string path,
                                                    const nlohmann::json& body);
  // The call drime_send sends.
  JsonCall drime_call(std::string method, std::string path,
                      std::vector<std::pair<std::string, std::string>> query,
                      const nlohmann::json* body,
                      std::vector<std::pair<std::string, std::string>> headers) const;
  // The request of the same call, for a clean-up sent outside the command.
  CloudResult<HttpRequest> drime_request(std::string method, std::string path) const;

  Task<CloudResult<std::vector<DrimeEntry>>> list_folder(const CommandContext& ctx, std::string id);
  // The first entry of that name in the folder, of any type; none when there is none.
  Task<CloudResult<std::optional<DrimeEntry>>> find_entry(const CommandContext& ctx,
                                                          const core::ServerPath& folder,
                                                          std::string_view name);
  Task<CommandResult> delete_entry(const CommandContext& ctx, std::string id);
  Task<CommandResult> rename_entry(const CommandContext& ctx, std::string id, std::string name);
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CommandResult> multipart_upload(const CommandContext& ctx, const TransferRequest& request,
                                       const std::string& parent, std::uint64_t size);

  std::string base_url_;
  std::string access_token_;
  std::string workspace_;
};

}  // namespace quillon::engine::cloud::drime
