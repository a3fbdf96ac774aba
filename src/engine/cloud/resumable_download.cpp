#include "engine/cloud/resumable_download.hpp"

#include <fmt/format.h>

#include "engine/cloud/helpers.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/local_transfer.hpp"

namespace quillon::engine::cloud {

using core::LogKind;

std::string cloud_visible_header(const HttpReply& reply, std::string_view name) {
  auto value = reply.header(name);
  if (!value) return {};
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  return std::string(*value);
}

CloudResult<core::ServerPath> cloud_resolve_listing_folder(const CommandContext& ctx,
                                                           const core::ServerPath& current,
                                                           std::string_view text) {
  if (auto resolved = core::server_path_resolve_in_folder(current, text)) return *resolved;
  cloud_log_error(
      ctx, fmt::format("Invalid folder path: {} / {}", core::server_path_display(current), text));
  return std::unexpected(CloudErrorKind::Error);
}

boost::asio::awaitable<CloudResult<void>> http_download_with_resume(const CommandContext& ctx,
                                                                    HttpRequest request,
                                                                    ResumableDownload download) {
  auto target = co_await cloud_prepare_local_target(ctx, download.local_path, download.resume,
                                                    download.remote_size);
  if (!target) co_return std::unexpected(target.error());
  std::uint64_t offset = target->offset;
  // Kept without the range for the case where the local copy turns out not to fit.
  std::optional<HttpRequest> whole = request.try_clone();
  if (offset > 0) {
    send_log(ctx, LogKind::Status, fmt::format("Resuming from byte {}", offset));
    request.set_header("Range", fmt::format("bytes={}-", offset));
  }
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) {
    co_await target->file.abandon();
    co_return std::unexpected(reply.error());
  }
  if (ranged_reply(reply->status(), reply->header("Content-Range"), offset, download.remote_size) ==
      RangedReply::Resend) {
    send_log(ctx, LogKind::Status,
             "The local copy doesn't match the file on the server, so the whole file is being "
             "downloaded");
    target->file.restart();
    offset = 0;
    *reply = HttpReply();
    if (!whole) {
      co_await target->file.abandon();
      cloud_log_error(ctx, "Could not build the request: its body cannot be sent again");
      co_return std::unexpected(CloudErrorKind::Error);
    }
    reply = co_await cloud_send_request(ctx, std::move(*whole));
    if (!reply) {
      co_await target->file.abandon();
      co_return std::unexpected(reply.error());
    }
  }
  std::optional<core::FileTime> modified;
  if (download.preserve_times) {
    modified = parse_cloud_timestamp(cloud_visible_header(*reply, "Last-Modified"));
    if (modified && modified->time_since_epoch().count() < 0) modified.reset();
  }
  // The listing's size is the file's whole size: the total of the progress and what a 416
  // must match.
  co_return co_await cloud_download_reply(ctx, std::move(*reply), target->file, offset,
                                          download.remote_size, modified);
}

}  // namespace quillon::engine::cloud
