#pragma once
// The put.io backend (protocol 25): the "/v2" API, signed in through the browser with the
// user's own OAuth app, and uploads through the tus 1.0.0 protocol. put.io addresses every item
// by a numeric id (the root is 0) and matches names exactly: folders are listed whole, in
// pages joined by a cursor, and their ids kept in the path cache.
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
#include "engine/cloud/pager.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::putio {

// The service's own addresses; tests point them at a fake and a tus server.
struct PutIoHosts {
  std::string api_host = "api.put.io";
  std::string api = "https://api.put.io/v2";
  std::string upload = "https://upload.put.io/files/";
  std::string authorize = "https://api.put.io/v2/oauth2/authenticate";
  std::string token = "https://api.put.io/v2/oauth2/access_token";
};

// Where a site's requests go.
struct PutIoBases {
  std::string api;     // every API path is appended to it
  std::string upload;  // the tus creation address
  std::string token;   // the OAuth token endpoint
  friend bool operator==(const PutIoBases&, const PutIoBases&) = default;
};
// The service's own addresses for an empty host or the API host (any letter case); another
// host with its scheme ("http://" kept, else https), without trailing "/", and ":" and the
// site's port (written even when it is 0) before "/v2", "/files/" and the token path.
PutIoBases putio_bases(std::string_view site_host, std::uint16_t port, const PutIoHosts& hosts);

// One item of a folder listing.
struct PutIoItem {
  std::int64_t id = 0;
  std::string name;
  bool is_dir = false;
  std::optional<std::uint64_t> size;  // files only
  std::optional<core::FileTime> modified;
  friend bool operator==(const PutIoItem&, const PutIoItem&) = default;
};
// A page of a listing ("files", "cursor"), read on demand. An element needs an integer "id"
// and a text "name"; "file_type" "FOLDER" marks a folder; the time comes from "updated_at"
// when it is a text, else "created_at" ("%Y-%m-%dT%H:%M:%S" as UTC, else any timestamp the
// toolkit reads); the next page is the cursor when it is not empty. The reader's reason when
// the reply is no JSON.
std::expected<Page<PutIoItem>, std::string> putio_read_page(std::string& text);

// The Upload-Metadata of a tus creation: name, no-torrent "true", parent_id and, when given,
// updated-at, each value in standard base64.
std::string putio_upload_metadata(std::string_view name, std::int64_t parent_id,
                                  const std::optional<std::string>& updated_at);
// A header value of visible ASCII (and tabs) holding an optional sign and decimal digits that fit
// 64 signed bits; none otherwise (and for a missing header).
std::optional<std::int64_t> putio_header_number(std::optional<std::string_view> value);
// The "updated-at" text of a local file's time: "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string putio_time_text(core::FileTime time);
// The name a replacing upload goes up under: ".quillon-", eight hexadecimal digits, "-" and
// the name.
std::string putio_temporary_name(std::string_view name, std::uint32_t random);
// Whether a download link may be fetched: https, or plain http when the API itself is.
bool putio_link_trusted(std::string_view link, std::string_view api_base);

// The tus chunk: 48 MiB.
inline constexpr std::uint64_t kPutIoChunk = 48ull << 20;

class PutIoBackend final : public ListedDriveBackend {
 public:
  PutIoBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolPutIo), CachedItem{"0", "", true}) {}

  // One API call: the path appended to the API base, a form body when given, the reply's JSON.
  Task<CloudResult<nlohmann::json>> putio_call(const CommandContext& ctx, std::string method,
                                               std::string path,
                                               std::optional<std::vector<QueryPair>> form = {});
  // The same call, the reply's text unread.
  Task<CloudResult<std::string>> putio_call_text(const CommandContext& ctx, std::string method,
                                                 std::string path,
                                                 std::optional<std::vector<QueryPair>> form = {});
  // Every item of a folder, page after page, kept in the cache below `folder`.
  Task<CloudResult<std::vector<PutIoItem>>> putio_list_folder(
      const CommandContext& ctx, const std::vector<std::string>& folder, std::int64_t id);
  // The id of the folder at the path (folder_id: "The folder {} doesn't exist.", "{} is a file,
  // not a folder."), made with every folder missing above it when `make_missing` allows
  // (upload_folder_id).
  Task<CloudResult<std::int64_t>> putio_folder_id(const CommandContext& ctx,
                                                  const core::ServerPath& path,
                                                  bool make_missing = false);
  // The folder's id (putio_folder_id) and the item of that exact name in it, if any.
  Task<CloudResult<std::pair<std::int64_t, std::optional<PutIoItem>>>> putio_find_item(
      const CommandContext& ctx, const core::ServerPath& folder, std::string_view name,
      bool make_missing = false);
  Task<CloudResult<void>> putio_delete_item(const CommandContext& ctx, std::int64_t id);
  // Sends the local file with tus into the folder under `name`; the new file's id.
  Task<CloudResult<std::int64_t>> putio_tus_upload(const CommandContext& ctx,
                                                   const std::string& local_path,
                                                   std::uint64_t size, const std::string& name,
                                                   std::int64_t folder_id,
                                                   const std::optional<std::string>& updated_at);

  const PutIoBases& bases() const { return bases_; }
  // For tests: the service's addresses, the browser sign-in's waits and a smaller tus chunk.
  void set_hosts(PutIoHosts hosts) { hosts_ = std::move(hosts); }
  void set_chunk_size(std::uint64_t bytes) { chunk_size_ = bytes; }
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<std::vector<CloudListItem>>> list_entries(const CommandContext& ctx,
                                                             const core::ServerPath& folder,
                                                             const std::string& id) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move) override;
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  // Every item of a folder, page after page, the unusable names dropped.
  Task<CloudResult<std::vector<PutIoItem>>> fetch_folder(const CommandContext& ctx,
                                                         std::int64_t id);

  PutIoHosts hosts_;
  PutIoBases bases_;
  SignInSettings sign_in_settings_;
  std::uint64_t chunk_size_ = kPutIoChunk;
};

}  // namespace quillon::engine::cloud::putio
