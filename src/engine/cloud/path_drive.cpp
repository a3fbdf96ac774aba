/*
 * Carries out file and folder operations for a service that addresses items by their path.
 * Deletions check what they must and then go through remove_path, while lookups turn the kind
 * reported by stat_path into a CachedItem whose id is the path itself. Uploads prepare their
 * folder through make_upload_folder, which remembers the last folder it made so that a run of
 * uploads into it need not repeat the work. Requests are built in send, and send_checked adds the
 * check of the reply's status.
 */
#include "engine/cloud/path_drive.hpp"

#include <fmt/format.h>

#include "core/server_path.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/slash_path.hpp"
#include "engine/listing_cache.hpp"

namespace quillon::engine::cloud {

Task<CommandResult> PathDriveBackend::delete_file(const CommandContext& ctx,
                                                  const core::ServerPath& directory,
                                                  const std::string& name) {
  auto removed = co_await remove_path(ctx, path_components_with_child(directory.segments, name),
                                      PathKind::File);
  co_return removed ? CommandResult::Ok : removed.error();
}

Task<CommandResult> PathDriveBackend::remove_folder(const CommandContext& ctx,
                                                    const core::ServerPath& folder) {
  // Looked at before anything is removed: a folder with entries is refused, and a failed listing
  // ends here too, so remove_path is reached only for a folder found empty.
  auto holds = co_await path_holds_entries(ctx, folder);
  if (!holds) co_return holds.error();
  if (*holds) {
    co_return refuse_full_folder(ctx, folder);
  }
  auto removed = co_await remove_path(ctx, folder.segments, PathKind::Folder);
  co_return removed ? CommandResult::Ok : removed.error();
}

// Sends no request: with this version, delete_file and remove_folder for an empty folder both end
// as Unsupported after the log line.
Task<CloudResult<void>> PathDriveBackend::remove_path(const CommandContext& ctx,
                                                      const std::vector<std::string>&, PathKind) {
  send_log(ctx, LogKind::Error, "This service can't delete files.");
  co_return std::unexpected(CommandResult::Unsupported);
}

Task<CloudResult<bool>> PathDriveBackend::path_holds_entries(const CommandContext& ctx,
                                                             const core::ServerPath& folder) {
  // A failed listing stays an error rather than counting as empty, which would let remove_folder
  // go on.
  auto entries = co_await list_folder(ctx, folder);
  if (!entries) co_return std::unexpected(entries.error());
  co_return !entries->empty();
}

Task<CloudResult<PathKind>> PathDriveBackend::stat_path(const CommandContext& ctx,
                                                        const std::vector<std::string>& path) {
  // The qualified name matters: a plain item_at would be this class's own, which calls stat_path
  // again without end.
  auto found = co_await CloudBackend::item_at(ctx, path);
  if (!found) co_return std::unexpected(found.error());
  // A missing item is a successful answer, so callers can tell it from a failed lookup.
  if (!*found) co_return PathKind::None;
  co_return (*found)->is_dir ? PathKind::Folder : PathKind::File;
}

Task<CloudResult<std::optional<CachedItem>>> PathDriveBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem&) {
  co_return co_await item_at(ctx, path);
}

Task<CloudResult<std::optional<CachedItem>>> PathDriveBackend::item_at(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  auto kind = co_await stat_path(ctx, path);
  if (!kind) co_return std::unexpected(kind.error());
  // The root gives none even when it exists, since an empty path has no last segment to name the
  // item by.
  if (*kind == PathKind::None || path.empty()) co_return std::optional<CachedItem>();
  // The path is the item's id: two paths are two items, as the server sees them.
  co_return CachedItem{cloud_slash_path(path), path.back(), *kind == PathKind::Folder};
}

Task<CommandResult> PathDriveBackend::make_upload_folder(const CommandContext& ctx,
                                                         const TransferRequest& request) {
  const std::vector<std::string>& folder = request.remote_dir.segments;
  if (!request.settings.make_remote_dir || folder.empty()) co_return CommandResult::Ok;
  // A folder listed as absent is always made, even if it was remembered from an earlier upload.
  if (!request.listed_folder_absent) {
    if (request.listed_namesakes) co_return CommandResult::Ok;
    // Seen there as recently as a listing would have to be made for this upload.
    if (upload_folder_seen_ && upload_folder_seen_->path == folder &&
        seen_fresh_enough(ctx, upload_folder_seen_->at, request.listed_since)) {
      co_return CommandResult::Ok;
    }
  }
  // Taken before the request, so the remembered time is never later than the moment the folder was
  // known to exist.
  const auto began = std::chrono::steady_clock::now();
  auto made = co_await make_folder_chain(ctx, folder);
  if (!made) co_return made.error();
  // Reached only on success, and holds one folder: uploads alternating between /a and /b replace
  // it each time.
  upload_folder_seen_ = SeenFolder{folder, began};
  co_return CommandResult::Ok;
}

Task<CloudResult<HttpReply>> PathDriveBackend::send(const CommandContext& ctx,
                                                    std::string_view method, std::string url,
                                                    std::optional<std::string> json_body) {
  co_return co_await send_authorized(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        // The url and body are read, not moved from, so running this again builds the same
        // request. The captured references stay valid because send's frame lives until
        // send_authorized finishes.
        HttpRequest request = client->request(std::string(method), url);
        // An empty string still sets a JSON body; only nullopt leaves it out.
        if (json_body) request.body(std::string_view(*json_body), "application/json");
        co_return std::move(request);
      });
}

Task<CloudResult<HttpReply>> PathDriveBackend::send_checked(const CommandContext& ctx,
                                                            std::string_view method,
                                                            std::string url,
                                                            std::optional<std::string> json_body) {
  auto reply = co_await send(ctx, method, std::move(url), std::move(json_body));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_check_status(std::move(*reply), ctx);
}

}  // namespace quillon::engine::cloud
