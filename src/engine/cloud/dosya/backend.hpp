#pragma once
// The dosya.dev backend (protocol 54): one workspace of a dosya.dev account, reached through the
// service's JSON interface below "/api" with an API key. Every reply is an envelope whose "ok"
// is true on success. Folders and files are addressed by id: folder paths resolve through the
// toolkit's path cache, a folder's entries being listed whole. Downloads follow the link the
// service names in a redirect (read by the backend, never followed by the client); uploads go
// through an upload session, whole or in the parts the service lays out, waiting while every
// upload slot of the account is busy.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::dosya {

// The service's own API host, the site's default.
inline constexpr std::string_view kDosyaHost = "dosya.dev";

// The API base of a site's host (trimmed, every trailing "/" removed; the service's host when
// nothing is left): a host with "://" as typed, else over https; the site's port appended once,
// and only when the host names none and the port is not 0 (nor 443 without a scheme).
std::string dosya_base_url(std::string_view host, std::uint16_t port);

// Whether an id from a reply may be used: 1 to 128 ASCII letters, digits, "-" or "_".
bool dosya_id_valid(std::string_view id);

// A failed reply or request: the kind the caller returns, the reply's status (0 for none), its
// "error_code" text.
struct DosyaError {
  CommandResult kind = CommandResult::Failed;
  std::uint16_t status = 0;
  std::string error_code;
};

// What a reply means: its JSON value when the status is 2xx and "ok" is true; else the failure
// and the sentence to log (none for "concurrent_upload_limit", which the upload waits out).
struct DosyaVerdict {
  std::optional<nlohmann::json> value;
  DosyaError error;
  std::optional<std::string> line;
};
DosyaVerdict dosya_read_reply(std::uint16_t status, std::string_view body);

// An entry of a folder's listing whose "name" is a text: a folder of the first page or a file.
struct DosyaEntry {
  std::optional<std::string> id;  // a text "id" as sent, checked where it is used
  std::string name;
  std::optional<std::uint64_t> size;   // "size_bytes"
  std::optional<core::FileTime> time;  // a folder's "created_at", a file's "updated_at"
};

// One page of a folder's listing: its folders (when asked for) and files, the elements of its
// "files" array (named or not), their ids (each text id followed by "/", to tell a page sent
// again) and "pagination"'s "total_pages".
struct DosyaPage {
  std::vector<DosyaEntry> folders;
  std::vector<DosyaEntry> files;
  std::size_t file_elements = 0;
  std::string fingerprint;
  std::optional<std::uint64_t> total_pages;
};
// The page a 2xx reply whose "ok" is true holds, read on demand; else what dosya_read_reply
// makes of the reply (a reply the on-demand reader refuses where nlohmann's accepts it is an
// Failed, "The server's reply isn't valid JSON: {reason}"). The body gains the reader's padding.
std::expected<DosyaPage, DosyaVerdict> dosya_read_page(std::uint16_t status, std::string& body,
                                                       bool with_folders);

// The first entry whose name equals the name byte for byte; none otherwise.
const DosyaEntry* dosya_find_by_name(const std::vector<DosyaEntry>& entries, std::string_view name);
// "{id} ({name})" per workspace, "?" for an id that is no text, nothing for such a name.
std::vector<std::string> dosya_workspace_labels(const std::vector<nlohmann::json>& workspaces);

// A time member: a JSON number of seconds since 1970 (cut toward zero); none for any other
// member or a date out of range.
std::optional<core::FileTime> dosya_read_time(const JsonScalar& value);

// Whether the service's part layout fits the file: both counts above 0 and
// part × (parts − 1) < size ≤ part × parts, the products taken exactly.
bool dosya_part_layout_valid(std::uint64_t part_size, std::uint64_t total_parts,
                             std::uint64_t size);

// The download link of a reply to the link request sent to `request_url`: its "Location"
// (visible ASCII, spaces and tabs only) resolved against that URL, with scheme http or https,
// and never plain http when the request went over https; none otherwise.
std::optional<std::string> dosya_download_link(std::string_view request_url,
                                               std::optional<std::string_view> location);

class DosyaBackend final : public ListedDriveBackend {
 public:
  DosyaBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolDosya), CachedItem{"root", "", true}) {}

  const std::string& base_url() const { return base_url_; }
  const std::string& workspace_id() const { return workspace_id_; }

 protected:
  // remove_folder_item removes the folder only when it is empty, and asks again while the service
  // is still at it.
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  // The names' files found in one listing of the folder (delete_in_one_listing).
  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CommandResult> remove_folder_item(const CommandContext& ctx, const core::ServerPath& folder,
                                         const CachedItem& item) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  // list_children gives folders only: what a name holds is read from the folder's listing.
  Task<CloudResult<std::optional<CachedItem>>> item_at(
      const CommandContext& ctx, const std::vector<std::string>& path) override {
    return CloudBackend::item_at(ctx, path);
  }

 private:
  struct Folder {
    std::vector<DosyaEntry> folders;  // of the first page
    std::vector<DosyaEntry> files;    // of every page
  };
  struct ReplyText {
    std::uint16_t status = 0;
    std::string body;
  };

  // A request below the API base with the key and the workspace; NotConnected without a client.
  CloudResult<HttpRequest> dosya_request(std::string method, std::string path) const;
  // Sends it and reads the reply's body whole.
  Task<CloudResult<ReplyText>> dosya_send_text(const CommandContext& ctx, HttpRequest request);
  // Sends it and reads the envelope; the failure keeps the status and "error_code".
  Task<std::expected<nlohmann::json, DosyaError>> dosya_send_checked(const CommandContext& ctx,
                                                                     HttpRequest request);
  Task<CloudResult<nlohmann::json>> dosya_call(const CommandContext& ctx, HttpRequest request);
  Task<CloudResult<nlohmann::json>> dosya_send_json(const CommandContext& ctx, std::string method,
                                                    std::string path, const nlohmann::json& body);

  Task<CloudResult<Folder>> list_folder(const CommandContext& ctx, const std::string& id);
  Task<CloudResult<std::vector<CloudListItem>>> list_entries(const CommandContext& ctx,
                                                             const core::ServerPath& folder,
                                                             const std::string& id) override;
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  // The folder's id, refused when it breaks the rule.
  Task<CloudResult<std::string>> dosya_folder_id(const CommandContext& ctx,
                                                 const core::ServerPath& path);
  Task<CloudResult<std::string>> make_folders(const CommandContext& ctx,
                                              const std::vector<std::string>& path);
  // The file entry of that name in the folder; none when there is none.
  Task<CloudResult<std::optional<DosyaEntry>>> find_file(const CommandContext& ctx,
                                                         const std::string& folder,
                                                         std::string_view name);
  // The same in the folder at a path; Failed after "File {} not found" when there is none.
  Task<CloudResult<DosyaEntry>> resolve_file(const CommandContext& ctx,
                                             const core::ServerPath& folder, std::string_view name);
  // Sends the parts or the whole file of an opened session, then completes it.
  Task<CommandResult> send_session(const CommandContext& ctx, const TransferRequest& request,
                                   const std::string& session, const nlohmann::json& resumable,
                                   std::uint64_t size, const std::string& mtime);

  std::string base_url_;
  std::string api_key_;
  std::string workspace_id_;
};

}  // namespace quillon::engine::cloud::dosya
