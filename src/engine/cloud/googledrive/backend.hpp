#pragma once
// The Google Drive backend (protocol 14): the Drive API v3 with OAuth bearer tokens. Drive
// addresses items by id and lets a folder hold several items of one name; the panes address
// them by path. Paths are resolved a folder at a time through the folder-id cache; Google
// documents are shown under the extension of the export format the site prefers and downloaded
// in it; shared drives and the "Shared with me" collection enter only through the root id.
//
// Every request goes through drive_send: a usable token first (a still valid one is kept,
// otherwise it is refreshed), one renewal after a 401, Google's rate limits (403
// rateLimitExceeded) waited out five times on the cloud clock, busy replies as the toolkit's
// sender waits them out.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/googledrive/endpoints.hpp"
#include "engine/cloud/googledrive/names.hpp"
#include "engine/cloud/googledrive/replies.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::googledrive {

// Refuses whatever would be made directly in the "Shared with me" collection.
inline constexpr std::string_view kNotAtSharedTop =
    "Nothing can be created at the top level of Shared with me.";
// The most waits for Google's rate limit in one request.
inline constexpr unsigned kRateLimitWaits = 5;
// The most interruptions a resumable upload survives.
inline constexpr unsigned kUploadInterruptions = 3;

class GoogleDriveBackend final : public CloudBackend {
 public:
  explicit GoogleDriveBackend(DriveEndpoints endpoints = {});

  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

  // The waits and browser of a sign-in in the browser (tests bring their own).
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }

  // "{base}/drive/v3/{resource}" with the pairs as its query; Failed after a line when the base
  // does not make a URL.
  CloudResult<std::string> drive_api_url(const CommandContext& ctx, std::string_view resource,
                                         const std::vector<QueryPair>& query) const;
  // A usable token: a valid one is kept without a request; otherwise (and always with `force`,
  // which drops the access token first) the site's OAuth sign-in refreshes it.
  Task<CloudResult<void>> drive_ensure_signed_in(const CommandContext& ctx, bool force);
  // Sends a request built anew for each attempt, signed in, with the recoveries above. Every
  // reply that is no recovery's comes back whatever its status (a 403 that is no rate limit, a
  // rate limit that outlasted the waits and a second 401 are reported and fail).
  Task<CloudResult<HttpReply>> drive_send_reply(const CommandContext& ctx,
                                                const RequestBuilder& build);
  // drive_send_reply; a reply outside 200-299 is reported (drive_error_status) and fails.
  Task<CloudResult<HttpReply>> drive_send(const CommandContext& ctx, const RequestBuilder& build);
  // drive_send of a request with an optional JSON body (its text), the reply parsed as JSON.
  Task<CloudResult<nlohmann::json>> drive_send_json(const CommandContext& ctx, std::string method,
                                                    std::string url,
                                                    std::optional<std::string> body = {});

  // The items of a folder (the "Shared with me" collection for an empty id), page by page, with
  // an extra query clause appended as it is.
  Task<CloudResult<std::vector<DriveItem>>> drive_list_children(const CommandContext& ctx,
                                                                std::string parent_id,
                                                                std::string extra_clause);
  // The item of that shown name in the folder for that purpose (drive_find_entry); none when
  // there is none; Failed after a refusal.
  Task<CloudResult<std::optional<DriveItem>>> drive_find_child(const CommandContext& ctx,
                                                               std::string parent_id,
                                                               std::string display_name,
                                                               DriveLookup lookup);
  // The folder's id, through the folder-id cache, with the missing folders made when `create`
  // is set (the base's mkdir chain); "Folder {} not found" otherwise.
  Task<CloudResult<std::string>> drive_resolve_folder_id(const CommandContext& ctx,
                                                         const core::ServerPath& folder,
                                                         bool create);
  // The file of that name in the folder; "File {} not found" when it is missing or a folder.
  Task<CloudResult<DriveItem>> drive_find_file(const CommandContext& ctx,
                                               const core::ServerPath& folder,
                                               std::string display_name,
                                               DriveLookup lookup = DriveLookup::Any);
  // The item to the trash, or deleted for good when the site turns the trash off.
  Task<CloudResult<void>> drive_remove_item(const CommandContext& ctx, const std::string& id);

  const std::string& base_url() const { return base_url_; }
  const std::string& root_id() const { return root_id_; }
  const std::string& team_drive() const { return team_drive_; }
  const DriveExportFormats& export_formats() const { return export_formats_; }
  bool use_trash() const { return use_trash_; }
  const PathCache& folder_ids() const { return folder_ids_; }

 protected:
  // The folder's children (drive_list_children of its id), each folder's id kept for the walks.
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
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
  // Logs "The server returned {status}: {message}" (and the sign-in hint for 401) and gives the
  // category: 401 FailedFinal, a rate-limited 403 TimedOut, another 403 FailedFinal, 429
  // and 5xx TimedOut, the rest Failed.
  CommandResult drive_error_status(const CommandContext& ctx, std::uint16_t status,
                                   std::string_view body) const;
  Task<CommandResult> report_reply(const CommandContext& ctx, HttpReply reply) const;
  // A builder of a request with a body held in memory, sent with `content_type`.
  RequestBuilder plain_request(std::string method, std::string url,
                               std::optional<std::string> body = {},
                               std::string content_type = "application/json",
                               std::vector<std::pair<std::string, std::string>> headers = {}) const;
  Task<CommandResult> upload_multipart(const CommandContext& ctx, const std::string& local_path,
                                       std::uint64_t size, const std::string& method,
                                       const std::string& url, const nlohmann::json& metadata,
                                       const std::string& content_type);
  Task<CommandResult> upload_resumable(const CommandContext& ctx, const std::string& local_path,
                                       std::uint64_t size, const std::string& method,
                                       const std::string& url, const nlohmann::json& metadata,
                                       const std::string& content_type);
  // Whether a session address a reply names may receive the token: on the API's own origin.
  bool session_url_usable(std::string_view url) const;

  DriveEndpoints endpoints_;
  SignInSettings sign_in_settings_;
  std::string base_url_;
  std::string root_id_;
  std::string team_drive_;
  std::vector<std::string> export_extensions_;
  DriveExportFormats export_formats_;
  bool use_trash_ = false;
  // Whether this connection holds a token of its own site (the base keeps the last one).
  bool signed_in_ = false;
  PathCache folder_ids_ = new_path_cache(CachedItem{"root", "", true});
};

}  // namespace quillon::engine::cloud::googledrive
