#pragma once
// The Seafile backend (protocol 59): a Seafile server reached through its web API, the older
// "api2/" and the newer "api/v2.1/" endpoints below one base URL, every request carrying the
// account's API token as "Authorization: Token {}". The server's root lists the account's
// libraries; the first segment of a remote path names a library and the rest is a path
// inside it, which the API names by the library's id and that path: below the root it is a
// path drive, whose hooks act on libraries at the root. File data moves through one-time
// links the server hands out per transfer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::seafile {

// How long an unlocked encrypted library counts as unlocked.
inline constexpr std::chrono::seconds kUnlockLifetime{2700};

struct LibraryInfo {
  std::string id;
  bool encrypted = false;
  friend bool operator==(const LibraryInfo&, const LibraryInfo&) = default;
};

// A failed Seafile request: the reply's status (0 when none arrived) and the failure's kind,
// logged already except for a 404.
struct SeafileFailure {
  std::uint16_t status = 0;
  CommandResult kind = CommandResult::Failed;
};
template <class T>
using SeafileResult = std::expected<T, SeafileFailure>;

// A folder's entries, or "not found" (the server answered 404).
struct FolderListing {
  bool found = true;
  std::vector<nlohmann::json> entries;
};

// The library name and the path inside the library ("/" for the library itself).
struct SeafilePath {
  std::string library;
  std::string inner = "/";
  friend bool operator==(const SeafilePath&, const SeafilePath&) = default;
};

class SeafileBackend final : public PathDriveBackend {
 public:
  SeafileBackend() : PathDriveBackend(cloud_service(core::kProtocolSeafile)) {}

  // A mkdir of its own: a missing library is made by a request of its own ("Creating library
  // {}…"), then each missing folder inside it, looked up first, after "Creating folder {path
  // inside the library}…".
  Task<CommandResult> run_mkdir(const CommandContext& ctx, const core::ServerPath& path) override;

  // A request to the base URL followed by the API path, the pairs form-encoded as its query,
  // with the token and "Accept: application/json". Failed when the address does not parse,
  // NotConnected without a client.
  CloudResult<HttpRequest> seafile_request(std::string_view method, std::string_view api_path,
                                           const std::vector<QueryPair>& query = {}) const;
  // One API call, built anew for every attempt so that it carries the token of the moment:
  // seafile_request's request, with the body when `content_type` is given, marked secret (a
  // password) when `secret_body` is set.
  RequestBuilder seafile_call(std::string method, std::string api_path,
                              std::vector<QueryPair> query = {}, std::string body = {},
                              std::string content_type = {}, bool secret_body = false) const;
  // Sends the request `build` makes through send_authorized: a 401 renews a token obtained
  // with the password once and sends it again (unless `renew` is off, as for the sign-in's own
  // checks). Any 2xx reply passes. A 404 fails silently with kind Failed; any other status is
  // logged as "Seafile returned {status}: {error text}" and fails with FailedFinal (401,
  // 403), TimedOut (429, 5xx) or Failed.
  Task<SeafileResult<HttpReply>> seafile_send_checked(const CommandContext& ctx,
                                                      RequestBuilder build, bool renew = true);
  // seafile_send_checked, then the reply body parsed as JSON.
  Task<SeafileResult<nlohmann::json>> seafile_send_json(const CommandContext& ctx,
                                                        RequestBuilder build, bool renew = true);

  // The absolute address of a link the server handed back; none when it is not usable.
  std::optional<std::string> seafile_base_url(std::string_view link) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  bool is_version_6() const { return is_version_6_; }
  const std::map<std::string, LibraryInfo>& libraries() const { return libraries_; }

  // Library table, libraries and folders.
  Task<SeafileResult<std::vector<nlohmann::json>>> seafile_load_libraries(
      const CommandContext& ctx);
  Task<SeafileResult<std::string>> seafile_open_library(const CommandContext& ctx,
                                                        const std::string& name);
  Task<SeafileResult<FolderListing>> seafile_list_folder(const CommandContext& ctx,
                                                         const std::string& library_id,
                                                         const std::string& path);
  Task<SeafileResult<void>> seafile_make_folders(const CommandContext& ctx,
                                                 const std::string& library_id,
                                                 const std::string& path);
  Task<SeafileResult<void>> seafile_rename_folder(const CommandContext& ctx,
                                                  const std::string& library_id,
                                                  const std::string& path,
                                                  const std::string& new_name);
  Task<SeafileResult<nlohmann::json>> seafile_file_operation(const CommandContext& ctx,
                                                             const std::string& library_id,
                                                             const std::string& path,
                                                             const nlohmann::json& body);

  // The clock that times how long an unlocked library stays unlocked (tests set their own).
  void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
    clock_ = std::move(clock);
  }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  // The root lists the libraries; a folder inside one, its items.
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  // A path that names a library itself is refused first: files go inside a library.
  Task<CommandResult> refuse_folder_at_target(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              const LocalFileMetadata& local) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override;
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);
  // A path one segment long names a library: removing it as a folder removes the library.
  Task<CloudResult<void>> remove_path(const CommandContext& ctx,
                                      const std::vector<std::string>& path, PathKind kind) override;
  // Anything the folder's listing holds counts, an item no entry can show too.
  Task<CloudResult<bool>> path_holds_entries(const CommandContext& ctx,
                                             const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

 private:
  // The items of a folder inside a library, its library opened first; Failed after "Folder not
  // found: {path}" when the server has no folder there.
  Task<CloudResult<std::vector<nlohmann::json>>> folder_items(const CommandContext& ctx,
                                                              const core::ServerPath& folder);
  // A token for the user name, asked for with the password (and a two-factor code when the
  // server wants one).
  Task<CommandResult> obtain_token(const CommandContext& ctx, const std::string& user);
  // Moves a folder under a temporary name and gives it its final name at the target; a
  // failed move puts the name back at the source. A folder left under the temporary name is
  // named in the log.
  Task<CommandResult> move_folder(const CommandContext& ctx, const std::string& source_id,
                                  const std::string& source_library,
                                  const std::string& source_parent, const std::string& source_name,
                                  const std::string& target_id, const std::string& target_library,
                                  const std::string& target_parent, const std::string& target_name);

  std::string base_url_;
  std::string token_;
  std::string token_base_url_;
  std::string token_user_;
  std::string library_key_;
  std::map<std::string, LibraryInfo> libraries_;
  std::map<std::string, std::chrono::steady_clock::time_point> unlocked_libraries_;
  std::function<std::chrono::steady_clock::time_point()> clock_ = [] {
    return std::chrono::steady_clock::now();
  };
  bool is_version_6_ = false;
};

// The base URL a site's host text and port name: "https" unless the text begins with
// "http://", the path kept, the port added unless it is 0, the scheme's default or the host
// part names one already; always ending with "/".
std::string seafile_site_base_url(std::string_view host_text, std::uint16_t port);
// The major version (the text up to its first ".", an unsigned 32-bit decimal with one
// optional "+"); 0 when it cannot be read.
std::uint32_t seafile_major_version(std::string_view version);
// The library and the inner path of the segments, followed by the name when given.
SeafilePath seafile_path(const std::vector<std::string>& segments,
                         std::optional<std::string_view> name = std::nullopt);
// The parent folder of an inner path ("/" when its last "/" is the first character) and its
// last part.
std::pair<std::string, std::string> seafile_split_parent(std::string_view inner);

// Members of a listing that are objects whose "name" string equals the text.
bool seafile_listing_has_name(const std::vector<nlohmann::json>& listing, std::string_view name);
std::optional<nlohmann::json> seafile_listing_find_name(const std::vector<nlohmann::json>& listing,
                                                        std::string_view name);
// An integer "mtime" in seconds since 1970 as a time; none for fractions, texts, numbers
// beyond 64 bits and times the clock cannot hold.
std::optional<core::FileTime> seafile_mtime(const nlohmann::json& item);
// The entry of a library at the root; none without a "name" string.
std::optional<DirEntry> seafile_library_entry(const nlohmann::json& item);
// The entry of a folder item; none without a "name" string and a "type" of "dir" or "file".
std::optional<DirEntry> seafile_folder_entry(const nlohmann::json& item);

}  // namespace quillon::engine::cloud::seafile
