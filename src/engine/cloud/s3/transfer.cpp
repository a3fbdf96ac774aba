// S3 transfers: downloads with resume, uploads with one PUT below the cutoff and a multipart
// upload at or above it.
#include <fcntl.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/decimal.hpp"
#include "engine/cloud/detail/retry.hpp"
#include "engine/cloud/helpers.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud::s3 {

namespace asio = boost::asio;
using core::LogKind;

namespace {

constexpr unsigned kPartRetries = 3;

}  // namespace

std::uint64_t s3_part_size(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t max_parts) {
  const std::uint64_t parts = (size + chunk_size - 1) / chunk_size;
  if (parts <= max_parts) return chunk_size;
  const std::uint64_t even = (size + max_parts - 1) / max_parts;
  return (even + kMiB - 1) / kMiB * kMiB;
}

std::optional<std::pair<S3Backend::Address, std::string>> S3Backend::object_of(
    const CommandContext& ctx, const TransferRequest& request) const {
  Address at = address_of(request.remote_dir);
  if (at.bucket.empty()) {
    cloud_log_error(ctx, "Files can only be stored inside a bucket. Open a bucket first.");
    return std::nullopt;
  }
  std::string key = key_in(at, request.remote_name);
  return std::pair{std::move(at), std::move(key)};
}

Task<CommandResult> S3Backend::download(const CommandContext& ctx, const TransferRequest& request) {
  const auto object = object_of(ctx, request);
  if (!object) co_return CommandResult::Failed;
  co_return co_await download_object(ctx, request, object->first, object->second);
}

Task<CommandResult> S3Backend::upload(const CommandContext& ctx, const TransferRequest& request) {
  const auto object = object_of(ctx, request);
  if (!object) co_return CommandResult::Failed;
  co_return co_await upload_object(ctx, request, object->first, object->second);
}

Task<CommandResult> S3Backend::download_object(const CommandContext& ctx,
                                               const TransferRequest& request, const Address& at,
                                               const std::string& key) {
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}/{}", at.bucket, key));
  auto target =
      co_await cloud_prepare_local_target(ctx, request.local_path, request.settings.resume);
  if (!target) co_return to_command_result(target.error());
  std::uint64_t offset = target->offset;
  S3Request get;
  get.bucket = at.bucket;
  get.key = key;
  if (offset > 0) send_log(ctx, LogKind::Status, fmt::format("Resuming from byte {}", offset));
  std::optional<std::uint64_t> total = request.size;
  for (int attempt = 0;; ++attempt) {
    get.headers.clear();
    if (offset > 0) get.headers.emplace_back("range", fmt::format("bytes={}-", offset));
    auto reply = co_await s3_send_request(ctx, get);
    if (!reply) co_return to_command_result(reply.error());
    const std::uint16_t status = reply->status();
    if ((status < 200 || status > 299) && !(offset > 0 && status == 416)) {
      auto body = co_await cloud_read_body(std::move(*reply), ctx);
      co_return to_command_result(s3_report_error(ctx, status, body ? *body : std::string()));
    }
    if (auto range = reply->header("Content-Range")) {
      if (auto whole = s3_content_range_total(*range)) total = whole;
    }
    // A 416 without the object's size says nothing about the local copy: the size is asked
    // for, so that only a copy of exactly that length counts as complete.
    if (status == 416 && !total && !reply->header("Content-Range")) {
      S3Request head = get;
      head.method = "HEAD";
      head.headers.clear();
      auto about = co_await s3_send_request(ctx, head);
      if (about && about->status() >= 200 && about->status() <= 299) {
        if (auto length = about->header("Content-Length")) total = core::parse_decimal_u64(*length);
      }
    }
    if (attempt == 0 && ranged_reply(status, reply->header("Content-Range"), offset, total) ==
                            RangedReply::Resend) {
      send_log(ctx, LogKind::Status,
               "The server's reply doesn't continue the local file, so the whole file is being "
               "downloaded");
      target->file.restart();
      offset = 0;
      continue;
    }
    std::optional<core::FileTime> modified;
    if (auto mtime = reply->header("x-amz-meta-mtime"); mtime && s3_visible_ascii(*mtime)) {
      modified = s3_parse_mtime(*mtime);
    }
    if (!modified) {
      if (auto last = reply->header("Last-Modified"); last && s3_visible_ascii(*last)) {
        modified = parse_cloud_timestamp(*last);
      }
    }
    if (!request.settings.preserve_times) modified.reset();
    // A server that ignored the range sends the whole object, whose Content-Range (if any)
    // still gives its size.
    auto done = co_await cloud_download_reply(ctx, std::move(*reply), target->file, offset, total,
                                              modified);
    if (!done) co_return to_command_result(done.error());
    if (status == 416) co_return CommandResult::Ok;
    send_log(ctx, LogKind::Status, "Transfer complete");
    co_return CommandResult::Ok;
  }
}

Task<CommandResult> S3Backend::upload_object(const CommandContext& ctx,
                                             const TransferRequest& request, const Address& at,
                                             const std::string& key) {
  send_log(ctx, LogKind::Status, fmt::format("Uploading {}", request.local_path));
  if (request.settings.resume) {
    send_log(ctx, LogKind::Status,
             "S3 can't append to objects, so the whole file is being uploaded");
  }
  const std::filesystem::path local_file = request.local_path;
  auto local = co_await cloud_upload_file_metadata(ctx, local_file);
  if (!local) co_return to_command_result(local.error());
  const std::uint64_t size = local->size;
  const core::FileTime modified = local->modified.value_or(core::FileTime{});
  if (size >= config_.upload_cutoff) {
    co_return co_await multipart_upload(ctx, request, at, key, size, modified);
  }
  S3Request put;
  put.method = "PUT";
  put.bucket = at.bucket;
  put.key = key;
  put = s3_add_object_headers(std::move(put), config_, modified);
  put.body = S3FileRange{request.local_path, 0, size};
  auto reply = co_await s3_send_checked(ctx, put);
  if (!reply) co_return to_command_result(reply.error());
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

Task<CommandResult> S3Backend::multipart_upload(const CommandContext& ctx,
                                                const TransferRequest& request, const Address& at,
                                                const std::string& key, std::uint64_t size,
                                                std::optional<core::FileTime> modified) {
  S3Request initiate;
  initiate.method = "POST";
  initiate.bucket = at.bucket;
  initiate.key = key;
  s3_push_query(initiate, "uploads", "");
  initiate = s3_add_object_headers(std::move(initiate), config_, modified);
  auto reply = co_await s3_send_checked(ctx, initiate);
  if (!reply) co_return to_command_result(reply.error());
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  if (!body) co_return to_command_result(body.error());
  const auto upload_id = xml_tag_text(*body, "UploadId");
  if (!upload_id) {
    cloud_log_error(ctx, "The server didn't return an upload ID");
    co_return CommandResult::Failed;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto fail = [&](CloudErrorKind kind) {
    abort_upload(ctx, executor, at.bucket, key, *upload_id);
    return to_command_result(kind);
  };

  const std::uint64_t part_size = s3_part_size(size, config_.chunk_size, config_.max_parts);
  send_log(ctx, LogKind::Status, fmt::format("Uploading in parts of {} MiB", part_size / kMiB));
  std::string parts;
  std::uint64_t offset = 0;
  for (std::int32_t number = 1; offset < size || number == 1; ++number) {
    const std::uint64_t length = std::min(size - offset, part_size);
    S3Request part;
    part.method = "PUT";
    part.bucket = at.bucket;
    part.key = key;
    s3_push_query(part, "partNumber", std::to_string(number));
    s3_push_query(part, "uploadId", *upload_id);
    part.body = S3FileRange{request.local_path, offset, length};
    for (unsigned retries = 0;; ++retries) {
      auto sent = co_await s3_send_request(ctx, part);
      CloudErrorKind kind = CloudErrorKind::Disconnected;
      std::chrono::nanoseconds wait = std::chrono::seconds(1u << retries);
      if (!sent) {
        kind = sent.error();
      } else if (const std::uint16_t status = sent->status(); status >= 200 && status <= 299) {
        const auto etag = sent->header("ETag");
        if (!etag || !s3_visible_ascii(*etag)) {
          cloud_log_error(ctx, fmt::format("The server accepted part {} without an ETag", number));
          co_return fail(CloudErrorKind::Error);
        }
        parts += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number,
                             s3_xml_escape(*etag));
        break;
      } else {
        wait = cloud_retry_wait(*sent, retries);
        auto error_body = co_await cloud_read_body(std::move(*sent), ctx);
        kind = s3_report_error(ctx, status, error_body ? *error_body : std::string());
      }
      // A busy service gets time before the part goes again: its Retry-After, else 1, 2
      // and 4 seconds.
      if (kind != CloudErrorKind::Disconnected || retries >= kPartRetries ||
          cancel_requested(ctx)) {
        co_return fail(kind);
      }
      send_log(ctx, LogKind::Status, fmt::format("Retrying part {}\u2026", number));
      if (!co_await cloud_retry_sleep(ctx, wait)) co_return fail(CloudErrorKind::Cancelled);
    }
    offset += length;
  }

  S3Request complete;
  complete.method = "POST";
  complete.bucket = at.bucket;
  complete.key = key;
  s3_push_query(complete, "uploadId", *upload_id);
  complete = s3_request_with_body(
      std::move(complete),
      fmt::format("<CompleteMultipartUpload xmlns=\"{}\">{}</CompleteMultipartUpload>",
                  kS3XmlNamespace, parts));
  auto completed = co_await s3_send_checked(ctx, complete);
  if (!completed) co_return fail(completed.error());
  auto result = co_await cloud_read_body(std::move(*completed), ctx);
  if (!result) co_return fail(result.error());
  if (result->find("<Error>") != std::string::npos) {
    co_return fail(s3_report_error(ctx, 500, *result));
  }
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

void S3Backend::abort_upload(const CommandContext& ctx, const asio::any_io_executor& executor,
                             const std::string& bucket, const std::string& key,
                             const std::string& upload_id) {
  send_log(ctx, LogKind::Status, "Cancelling the multipart upload");
  S3Request abort;
  abort.method = "DELETE";
  abort.bucket = bucket;
  abort.key = key;
  s3_push_query(abort, "uploadId", upload_id);
  auto built = s3_build_request(abort, kEmptyPayloadSha256);
  if (!built) return;
  cloud_send_in_background(executor, std::move(*built));
}

}  // namespace quillon::engine::cloud::s3
