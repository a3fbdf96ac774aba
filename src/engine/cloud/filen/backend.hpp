#pragma once
// The Filen backend (protocol 32). Filen keeps only ciphertext: every name and file detail is
// encrypted metadata, every 1 MiB chunk of a file is sealed with the file's own key, and folders
// and files are addressed by uuid. The account's JSON API (version 3) sits behind one base URL;
// chunks go to an upload host and come from a download host. A sign-in derives the login
// password and the account's keys from the password (keys.hpp); a path is found by listing
// folders from the root and decrypting their names, each folder's uuid kept in a path cache.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/cloud/filen/keys.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/whole_transfer.hpp"

namespace quillon::engine::cloud::filen {

// The service's own hosts: the API gateway (the host the site editor offers) and the chunk
// upload and download endpoints.
inline constexpr std::string_view kFilenApiHost = "gateway.filen.io";
inline constexpr std::string_view kFilenUploadBase = "https://ingest.filen.io";
inline constexpr std::string_view kFilenDownloadBase = "https://egest.filen.io";
// Chunks hold 1 MiB of plain text; a stored chunk adds its 12-byte nonce and 16-byte tag.
inline constexpr std::uint64_t kFilenChunkSize = 1'048'576;
// The most a chunk's reply may hold: the largest stored chunk and a little more.
inline constexpr std::size_t kFilenChunkReplyCap = 1'048'640;

// The three base URLs of a site: the service's own for an empty host or the gateway's name,
// else "{scheme}://{host}:{port}" for all three ("http" only when the host says "http://").
struct FilenEndpoints {
  std::string api;
  std::string upload;
  std::string download;
  friend bool operator==(const FilenEndpoints&, const FilenEndpoints&) = default;
};
FilenEndpoints filen_endpoints(std::string_view host, std::uint16_t port);

// A request Filen answered but refused: nothing has been logged for it yet.
struct FilenError {
  std::string code;  // the reply's "code", else the HTTP status in three digits
  std::string message;
  friend bool operator==(const FilenError&, const FilenError&) = default;
};
// A failure already logged (its kind), or a refusal for the caller to read.
using FilenFailure = std::variant<CommandResult, FilenError>;
template <class T>
using FilenResult = std::expected<T, FilenFailure>;
// "Res(Disconnected)" or "Api(\"code\", \"message\")".
std::string filen_failure_debug(const FilenFailure& failure);

// Filen's reply envelope: {"status": true, "data": ...} gives the data (null when missing)
// whatever the HTTP status. A body that is not JSON is logged ("The server returned {status}
// {reason}" outside 2xx, else "Filen's reply isn't valid JSON"); a refusal answered with 401 is
// logged as "Filen didn't accept the sign-in: {message}" (FailedFinal); any other refusal is
// a FilenError.
Task<FilenResult<nlohmann::json>> filen_read_reply(const CommandContext& ctx, HttpReply reply);
// Compact JSON, members in byte order of their keys; text that is not UTF-8 repaired.
std::string filen_compact_json(const nlohmann::json& value);

// One file and one folder of a listing, their metadata decrypted.
struct FilenFileEntry {
  std::optional<std::int64_t> last_modified;  // milliseconds or seconds since 1970
  std::string uuid;
  std::string name;
  std::string bucket;
  std::string region;
  std::string key;
  std::int64_t size = 0;
  std::optional<std::uint64_t> version;
  nlohmann::json metadata;
};
struct FilenFolderEntry {
  std::optional<std::int64_t> time;
  std::string uuid;
  std::string name;
  nlohmann::json metadata;
};
// The items of one "/v3/dir/content" reply that could be read, in reply order, and how many
// items it held in all.
struct FilenFolderContent {
  std::vector<FilenFileEntry> files;
  std::vector<FilenFolderEntry> folders;
  std::size_t item_count = 0;
};

// A JSON value as a signed 64-bit number: integers (held to the range), fractions cut towards
// zero, numeric texts (trimmed, exponents allowed, NaN 0); none for anything else.
std::optional<std::int64_t> filen_json_integer(const nlohmann::json& value);
// Milliseconds when the number lies closer to `now` read so, else seconds; none for a time the
// time type cannot hold.
std::optional<core::FileTime> filen_time_from_number(std::int64_t number,
                                                     std::chrono::system_clock::time_point now);
std::optional<FilenFileEntry> filen_read_file_entry(const FilenKeyring& keys,
                                                    const nlohmann::json& value);
std::optional<FilenFolderEntry> filen_read_folder_entry(const FilenKeyring& keys,
                                                        const nlohmann::json& value);
// Folders then files, in reply order.
std::vector<DirEntry> filen_entries(const FilenFolderContent& content,
                                    std::chrono::system_clock::time_point now);

// The MIME type the upload registers for a name, by its extension.
std::string_view filen_mime_type(std::string_view name);
// The pieces of a name that the search index holds: the whole lower-cased name and every run
// of 2 to 8 characters, once each, in UTF-8 byte order, at most 4096.
std::vector<std::string> filen_search_tokens(std::string_view name);

class FilenBackend final : public WholeTransferBackend<FilenFailure> {
 public:
  FilenBackend();

  Task<void> disconnect(const CommandContext& ctx) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

  // One call of the JSON API: the base URL and the path, the API key as bearer once there is
  // one, a body as compact JSON with sorted members; the reply's envelope read.
  Task<FilenResult<nlohmann::json>> filen_api_request(const CommandContext& ctx,
                                                      std::string_view method,
                                                      std::string_view path,
                                                      const nlohmann::json* body = nullptr);

  const FilenEndpoints& endpoints() const { return endpoints_; }
  const std::string& api_token() const { return api_token_; }
  const FilenKeyring& keys() const { return keys_; }
  const PathCache& folder_cache() const { return folder_cache_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  CommandResult fail(const CommandContext& ctx, const Failure& failure) override;
  Task<FolderEntries> list_whole(const CommandContext& ctx, const core::ServerPath& folder,
                                 bool refresh) override;
  Task<TransferDone> upload_whole(const CommandContext& ctx,
                                  const TransferRequest& request) override;
  Task<TransferDone> download_whole(const CommandContext& ctx,
                                    const TransferRequest& request) override;

  Task<FilenResult<void>> filen_sign_in(const CommandContext& ctx, const std::string& email,
                                        const std::string& password);
  Task<FilenResult<void>> unlock_keys(const CommandContext& ctx,
                                      const std::optional<SecretBytes>& key_encryption_key);
  Task<FilenResult<void>> read_search_index_key(const CommandContext& ctx);

  // The folder's items; its subfolders (the first of each name) go into the path cache.
  Task<FilenResult<FilenFolderContent>> filen_list_folder(const CommandContext& ctx,
                                                          const std::string& uuid,
                                                          const std::vector<std::string>& path);
  // The folder's uuid, or none when a segment does not exist.
  Task<FilenResult<std::optional<std::string>>> filen_resolve_folder(
      const CommandContext& ctx, const std::vector<std::string>& path);
  // The same, a missing folder logged as "Not found: {path}" (Failed).
  Task<FilenResult<std::string>> filen_require_folder(const CommandContext& ctx,
                                                      const core::ServerPath& path);
  struct FoundItem {
    std::string parent_uuid;
    FilenFolderContent content;
    const FilenFileEntry* file = nullptr;      // the first file of that name
    const FilenFolderEntry* folder = nullptr;  // the first folder of that name
    std::size_t files_named = 0;
    std::size_t folders_named = 0;
  };
  Task<FilenResult<FoundItem>> filen_find_item(const CommandContext& ctx,
                                               const core::ServerPath& parent,
                                               std::string_view name);
  // Best effort: a failure is one debug line.
  Task<void> filen_search_index_add(const CommandContext& ctx, const std::string& uuid,
                                    std::string_view name, std::string_view type);
  Task<FilenResult<void>> filen_rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                                       std::string_view from_name, const core::ServerPath& to_dir,
                                       std::string_view to_name);
  std::string hard_delete_setting() const;

  FilenEndpoints endpoints_;
  std::string email_;
  std::string api_token_;
  FilenKeyring keys_;
  std::string root_folder_uuid_;
  PathCache folder_cache_ = new_path_cache(CachedItem{});
};

}  // namespace quillon::engine::cloud::filen
