// Huawei Drive transfers. A download fetches the item's content by id, resumed by range. An
// upload writes over a file of that name in place or makes a new one: an empty file through the
// file interface (the new one made before the old one goes), a small one as one multipart
// request, a larger one through a resumable session whose chunks are checked against what the
// service says it stored.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::huaweidrive {

namespace {

constexpr std::uint64_t kMaxCutoff = 20 * kMiB;
constexpr std::uint64_t kMinChunk = 256 * 1024;
constexpr std::uint64_t kMaxChunk = 64 * kMiB;

Task<void> drop_body(const CommandContext& ctx, HttpReply reply) {
  (void)co_await cloud_read_body(std::move(reply), ctx);
}

}  // namespace

Task<CommandResult> HuaweiDriveBackend::prepare_download(const CommandContext& ctx,
                                                         const TransferRequest& request,
                                                         CloudDownload& download) {
  auto found = co_await find_child(ctx, request.remote_dir, request.remote_name);
  if (!found) co_return found.error();
  if (!found->item || found->item->is_dir) {
    cloud_log_error(ctx, fmt::format("{} doesn't exist.", request.remote_name));
    co_return CommandResult::Failed;
  }
  const std::string url =
      api_url_ + "/files/" + core::percent_encode_component(found->item->id) + "?form=content";
  if (!download.size) download.size = found->item->size;
  download.send = authorized_download(url);
  const HuaweiHosts hosts = hosts_;
  download.report_error = [&ctx, hosts](HttpReply reply) -> Task<CommandResult> {
    co_return co_await huawei_reply_failure(ctx, hosts, std::move(reply));
  };
  co_return CommandResult::Ok;
}

Task<CommandResult> HuaweiDriveBackend::send_file(const CommandContext& ctx,
                                                  const TransferRequest& request,
                                                  const LocalFileMetadata& metadata) {
  const std::string& name = request.remote_name;
  const std::uint64_t size = metadata.size;
  auto folder =
      co_await upload_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
  if (!folder) co_return folder.error();
  CloudResult<Found> found = Found{std::move(*folder), std::nullopt};
  if (!listing_shows_name_free(request)) {
    found = co_await find_child(ctx, request.remote_dir, name);
    if (!found) co_return found.error();
  }
  if (found->item && found->item->is_dir) {
    cloud_log_error(ctx, fmt::format("A folder called {} is in the way.", name));
    co_return CommandResult::Failed;
  }
  std::optional<std::string> existing;
  if (found->item && !found->item->id.empty()) existing = found->item->id;
  json file{{"fileName", name},
            {"mimeType", "application/octet-stream"},
            {"parentFolder", json::array({found->folder})}};

  if (size == 0) {
    // The new file first: a failure then leaves the old one as it was.
    auto made = co_await call(ctx, "POST", "/files?fields=*", file);
    if (!made) co_return made.error();
    if (existing) {
      auto removed = co_await delete_id(ctx, *existing);
      if (!removed) {
        cloud_log_error(ctx, fmt::format("The empty {} was made beside the old one, which could "
                                         "not be removed.",
                                         core::server_path_format_file(request.remote_dir, name)));
        co_return removed.error();
      }
    }
    co_return CommandResult::Ok;
  }

  std::string method = "POST";
  std::string base = upload_url_ + "/files";
  if (existing) {
    method = "PUT";
    base += "/" + core::percent_encode_component(*existing);
  } else {
    file["autoRename"] = 3;
  }
  const std::string described = file.dump();
  const std::uint64_t cutoff = std::min(site_setting_mib(site(), "upload_cutoff", 20), kMaxCutoff);
  if (size >= cutoff) {
    co_return co_await send_session(ctx, request, method, base, described, size);
  }

  const std::string boundary = fmt::format("quillon{:016x}", random_u64());
  const std::string head = fmt::format(
      "--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, described);
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    auto body = co_await cloud_open_upload_file(Bytes(head.begin(), head.end()),
                                                Bytes(tail.begin(), tail.end()), ctx,
                                                request.local_path, 0, size);
    if (!body) co_return std::unexpected(body.error());
    HttpRequest put = client->request(method, base + "?uploadType=multipart&fields=*");
    put.header("Content-Type", "multipart/related; boundary=" + boundary);
    put.body_stream(std::move(*body), head.size() + size + tail.size());
    co_return std::move(put);
  };
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return reply.error();
  if (reply->status() < 200 || reply->status() > 299) {
    co_return co_await huawei_reply_failure(ctx, hosts_, std::move(*reply));
  }
  co_await drop_body(ctx, std::move(*reply));
  co_return CommandResult::Ok;
}

Task<CommandResult> HuaweiDriveBackend::send_session(
    const CommandContext& ctx, const TransferRequest& request, const std::string& method,
    const std::string& base, const std::string& metadata, std::uint64_t size) {
  const RequestBuilder start = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    HttpRequest opening = client->request(method, base + "?uploadType=resume&fields=*");
    opening.header("X-Upload-Content-Length", std::to_string(size));
    opening.header("X-Upload-Content-Type", "application/octet-stream");
    opening.body(std::string_view(metadata), "application/json; charset=UTF-8");
    co_return std::move(opening);
  };
  auto opened = co_await send_authorized(ctx, start);
  if (!opened) co_return opened.error();
  if (opened->status() < 200 || opened->status() > 299) {
    co_return co_await huawei_reply_failure(ctx, hosts_, std::move(*opened));
  }
  std::string session(opened->header("location").value_or(""));
  co_await drop_body(ctx, std::move(*opened));
  if (!cloud_header_token(session) || !cloud_link_trusted(api_url_, session)) {
    cloud_log_error(ctx, "Huawei Drive didn't start the upload.");
    co_return CommandResult::Failed;
  }
  // The token goes only where the interface itself stands.
  const auto origin = url_origin(session);
  const bool signed_chunks =
      origin && (origin == url_origin(upload_url_) || origin == url_origin(api_url_));

  const std::uint64_t chunk =
      std::clamp(site_setting_mib(site(), "chunk_size", 8), kMinChunk, kMaxChunk);
  auto progress = cloud_start_upload_progress(ctx, size);
  int resends = 0;
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t length = std::min(size - offset, chunk);
    const RequestBuilder build =
        [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      auto body =
          co_await cloud_open_upload_range(ctx, request.local_path, offset, length, progress);
      if (!body) co_return std::unexpected(body.error());
      HttpRequest put = client->put(session);
      put.header("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
      put.header("Content-Type", "application/octet-stream");
      put.body_stream(std::move(*body), length);
      co_return std::move(put);
    };
    CloudResult<HttpReply> reply;
    if (signed_chunks) {
      reply = co_await send_authorized(ctx, build);
    } else {
      const HttpClientPtr client = http_client();
      if (!client) co_return CommandResult::NotConnected;
      auto put = co_await build(client);
      if (!put) co_return put.error();
      reply = co_await cloud_send_request(ctx, std::move(*put));
    }
    if (!reply) co_return reply.error();
    const std::uint16_t status = reply->status();
    const std::uint64_t end = offset + length;
    if (status == 308) {
      // What the service kept: a short Range means the rest of the chunk goes again.
      const auto range = reply->header("Range");
      const std::uint64_t stored = range ? huawei_stored_end(*range).value_or(0) : 0;
      co_await drop_body(ctx, std::move(*reply));
      if (stored > end) {
        cloud_log_error(ctx, "Huawei Drive reported more of the upload than was sent.");
        co_return CommandResult::Failed;
      }
      if (stored == size) {
        cloud_log_error(ctx, "Huawei Drive didn't finish the upload.");
        co_return CommandResult::Failed;
      }
      if (stored < end && ++resends > kChunkResends) {
        cloud_log_error(ctx, "Huawei Drive kept failing to store the upload.");
        co_return CommandResult::Failed;
      }
      offset = stored;
      continue;
    }
    if (status != 200 && status != 201) {
      if (status >= 200 && status <= 299) {
        co_await drop_body(ctx, std::move(*reply));
        cloud_log_error(ctx, "Huawei Drive didn't finish the upload.");
        co_return CommandResult::Failed;
      }
      co_return co_await huawei_reply_failure(ctx, hosts_, std::move(*reply));
    }
    co_await drop_body(ctx, std::move(*reply));
    if (end < size) {
      cloud_log_error(ctx, "Huawei Drive ended the upload early.");
      co_return CommandResult::Failed;
    }
    offset = end;
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::huaweidrive
