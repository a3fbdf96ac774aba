// HiDrive's addresses, sign-in, requests, the existence query and folder paths made level by
// level.
#include "engine/cloud/hidrive/backend.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/folder_making.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::hidrive {

namespace {

constexpr std::string_view kRefused =
    "HiDrive didn't accept the sign-in. Check the client ID and secret, or sign in again.";

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::string hidrive_trim_path(std::string_view root_prefix,
                              const std::vector<std::string>& segments) {
  // All trailing slashes go before the segments are added, so "/users/me/" with "a" and "b" gives
  // "/users/me/a/b" without a doubled slash. A prefix of "/" with no segments shrinks to nothing,
  // which the last line turns back into "/".
  std::string out(root_prefix);
  while (out.ends_with('/')) out.pop_back();
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

std::optional<DirEntry> hidrive_read_item(const json& member) {
  const auto type = json_text_member(member, "type");
  const auto name = json_text_member(member, "name");
  if (!type || (*type != "dir" && *type != "file") || !name) return std::nullopt;
  DirEntry entry;
  entry.name = core::percent_decode_lossy(*name);
  entry.is_dir = *type == "dir";
  // A folder's size stays unset even if the reply carries one.
  if (!entry.is_dir) entry.size = cloud_json_size_member(member, "size");
  // An mtime that isn't a 64-bit integer is passed over and the entry is still returned. The
  // precision is set only once the conversion gave a time, so an entry without a time doesn't
  // claim one.
  if (const json* mtime = json_member(member, "mtime"); mtime && json_int64(*mtime)) {
    entry.mtime = cloud_time_from_epoch_seconds(*json_int64(*mtime));
    if (entry.mtime) entry.mtime_precision = kTimePrecisionSecond;
  }
  return entry;
}

std::string hidrive_scope(std::string_view access) {
  return std::string(access == "ro" ? "ro" : "rw") + ",user";
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> HiDriveBackend::configure(const CommandContext&) {
  if (const auto base = cloud_service_base_url(site(), hosts_.api)) {
    api_base_ = *base + "/2.1";
    sign_in_base_ = *base;
  } else {
    api_base_ = "https://" + hosts_.api + "/2.1";
    sign_in_base_ = "https://" + hosts_.sign_in;
  }
  root_prefix_ = setting("root_prefix");
  // A cut-off of 2048 MiB is 2147483648 bytes, one more than the cap, and is lowered to
  // 2147483647.
  upload_cutoff_ = std::min(site_setting_mib(site(), "upload_cutoff", 96), kMaxRequestBytes);
  chunk_size_ = std::min(site_setting_mib(site(), "chunk_size", 48), kMaxRequestBytes);
  // Starting from a fresh client keeps values of an earlier configuration out of the fields that
  // aren't set below.
  oauth_ = OAuthClient{};
  oauth_.auth_url = sign_in_base_ + "/client/authorize";
  oauth_.token_url = sign_in_base_ + "/oauth2/token";
  oauth_.scopes = {hidrive_scope(setting("scope_access"))};
  oauth_.client_id = setting("client_id");
  oauth_.client_secret = setting("client_secret");
  oauth_.announce_renewal = true;
  oauth_.refused_hint = kRefused;
  co_return CommandResult::Ok;
}

// Relies on configure having set the addresses and the prefix. After the token step it looks up
// the root folder, so a wrong prefix shows here and not at the first listing.
Task<CommandResult> HiDriveBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, api_base_);
  CommandResult result = co_await begin_operation(ctx);
  if (result == CommandResult::Ok) {
    const std::string root = path_of({});
    auto kind = co_await stat(ctx, root);
    if (!kind) {
      result = kind.error();
    } else if (*kind != PathKind::Folder) {
      cloud_log_error(ctx, fmt::format("The root prefix {} isn't a folder on your HiDrive. Check "
                                       "the site's advanced settings.",
                                       root));
      result = CommandResult::FailedFinal;
    } else {
      send_log(ctx, LogKind::Status, "Signed in");
    }
    // A refusal of the token step says what to check itself (refused_hint).
    if (result == CommandResult::FailedFinal) cloud_log_error(ctx, std::string(kRefused));
  }
  co_return result;
}

// --- Requests ----------------------------------------------------------------------------

std::string HiDriveBackend::url(std::string_view api_path,
                                const std::vector<QueryPair>& query) const {
  return fmt::format("{}{}?{}", api_base_, api_path, join_query_pairs(query));
}

Task<CloudResult<HttpReply>> HiDriveBackend::send(const CommandContext& ctx,
                                                  std::string_view method,
                                                  std::string_view api_path,
                                                  const std::vector<QueryPair>& query) {
  const std::string address = url(api_path, query);
  // The callback builds a new request on each call, so the repeat after a renewed sign-in doesn't
  // reuse one already sent. It holds the address by reference, which is valid because this
  // coroutine waits for the result.
  co_return co_await send_authorized(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        co_return client->request(std::string(method), address);
      });
}

Task<CloudResult<HttpReply>> HiDriveBackend::send_upload(
    const CommandContext& ctx, std::string_view method, const std::vector<QueryPair>& query,
    const std::string& local_path, std::uint64_t offset, std::uint64_t length) {
  // The token is checked before every part, so that a long upload outlives its expiry.
  const CommandResult token = co_await begin_operation(ctx);
  if (token != CommandResult::Ok) co_return std::unexpected(token);
  const std::string address = url("/file", query);
  // The body is made inside the callback too, so a repeated request reads the same range from its
  // offset again.
  co_return co_await send_authorized(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        co_return co_await cloud_file_range_request(ctx, client, std::string(method), address,
                                                    local_path, offset, length);
      });
}

// Tells a missing path (None) from a failed query (an error). Any type other than "dir", even an
// absent one, counts as a file.
Task<CloudResult<PathKind>> HiDriveBackend::stat(const CommandContext& ctx,
                                                 const std::string& path) {
  const std::vector<QueryPair> query = {{"path", path}, {"fields", "name,type"}};
  auto reply = co_await send(ctx, "GET", "/meta", query);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() == 404) co_return PathKind::None;
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  auto value = co_await cloud_parse_json_reply(std::move(*checked), ctx);
  if (!value) co_return std::unexpected(value.error());
  co_return json_text_member(*value, "type") == "dir" ? PathKind::Folder : PathKind::File;
}

// For a/b/c where only a exists, a/b/c gets a 404, a/b is made, and the second loop then makes
// a/b/c. When the parents exist, one request is enough. With no segments the request names the
// root itself and the second loop doesn't run.
Task<CloudResult<void>> HiDriveBackend::make_folders(const CommandContext& ctx,
                                                     const std::vector<std::string>& segments) {
  // Up from the deepest level until one can be made (or exists), then down again.
  const auto folder_at = [&](std::size_t levels) {
    core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
    folder.segments.assign(segments.begin(),
                           segments.begin() + static_cast<std::ptrdiff_t>(levels));
    return folder;
  };
  std::size_t depth = segments.size();
  for (;;) {
    // The two iterators in braces build a vector of the first `depth` segments.
    const std::string path = path_of({segments.begin(), segments.begin() + depth});
    const std::vector<QueryPair> query = {{"path", path}};
    auto reply = co_await send(ctx, "POST", "/dir", query);
    if (!reply) co_return std::unexpected(reply.error());
    const std::uint16_t status = reply->status();
    if (status >= 200 && status <= 299) break;
    // A 404 is taken to mean that the parent is missing. The climb stops at one segment, so the
    // root prefix itself isn't made level by level.
    if (status == 404 && depth >= 2) {
      --depth;
      continue;
    }
    // A 409 alone doesn't tell a folder from a file of that name, so stat decides. Only a folder
    // lets the descent begin; anything else is reported below from the 409 reply.
    if (status == 409) {
      auto kind = co_await stat(ctx, path);
      if (!kind) co_return std::unexpected(kind.error());
      if (*kind == PathKind::Folder) break;
    }
    FolderMaking making(ctx, folder_at(depth));
    auto checked = co_await cloud_check_status(std::move(*reply), making.context());
    // The folder wasn't made on this path, so even a reply that passes the status check ends as
    // Failed.
    const CommandResult refused = checked ? CommandResult::Failed : checked.error();
    making.end(refused);
    co_return std::unexpected(refused);
  }
  // `depth` levels exist by now, so the first one to make is the next. Parents come before
  // children, as each request needs its parent in place.
  for (std::size_t level = depth + 1; level <= segments.size(); ++level) {
    const std::string path = path_of({segments.begin(), segments.begin() + level});
    send_log(ctx, LogKind::Status, fmt::format("Creating folder {}\u2026", path));
    const std::vector<QueryPair> query = {{"path", path}};
    auto reply = co_await send(ctx, "POST", "/dir", query);
    if (!reply) co_return std::unexpected(reply.error());
    // The level is taken as being there already, for example because another client made it after
    // the first loop, and the descent goes on.
    if (reply->status() == 409) continue;
    FolderMaking making(ctx, folder_at(level));
    auto checked = co_await cloud_check_status(std::move(*reply), making.context());
    making.end(checked ? CommandResult::Ok : checked.error());
    if (!checked) co_return std::unexpected(checked.error());
  }
  co_return CloudResult<void>{};
}

// Returns nothing, so the caller keeps the error that led here. The request bypasses
// send_authorized and therefore has to be given its authorization by hand. Without a client there
// is nothing to send it with, and the partial file stays.
Task<void> HiDriveBackend::clean_up(const CommandContext& ctx, const std::string& path) {
  const HttpClientPtr& client = http_client();
  if (!client) co_return;
  const std::vector<QueryPair> query = {{"path", path}};
  HttpRequest request = client->delete_(url("/file", query));
  authorize(request);
  cloud_clean_up(ctx, co_await boost::asio::this_coro::executor, std::move(request),
                 fmt::format("the partial upload {}", path));
}

}  // namespace quillon::engine::cloud::hidrive
