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
#include "engine/cloud/download.hpp"
#include "engine/cloud/helpers.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/upload_session.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud::s3 {

namespace asio = boost::asio;
using core::LogKind;

namespace {

constexpr unsigned kPartRetries = 3;

}  // namespace

Task<CommandResult> S3Backend::download(const CommandContext& ctx, const TransferRequest& request) {
  const auto object = transfer_object(ctx, request);
  if (!object) co_return CommandResult::Failed;
  co_return co_await download_object(ctx, request, *object, object->key);
}

Task<CommandResult> S3Backend::upload(const CommandContext& ctx, const TransferRequest& request) {
  const auto object = transfer_object(ctx, request);
  if (!object) co_return CommandResult::Failed;
  co_return co_await upload_object(ctx, request, *object, object->key);
}

Task<CommandResult> S3Backend::download_object(const CommandContext& ctx,
                                               const TransferRequest& request,
                                               const ObjectAddress& at, const std::string& key) {
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}/{}", at.bucket, key));
  S3Request get;
  get.bucket = at.bucket;
  get.key = key;
  CloudDownload download = cloud_download_for(request);
  download.send = [this, get](const CommandContext& ctx,
                              std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    S3Request ranged = get;
    if (from > 0) ranged.headers.emplace_back("range", fmt::format("bytes={}-", from));
    co_return co_await s3_send_request(ctx, ranged);
  };
  download.report_error = [&ctx](HttpReply reply) -> Task<CloudErrorKind> {
    const std::uint16_t status = reply.status();
    auto body = co_await cloud_read_body(std::move(reply), ctx);
    co_return s3_report_error(ctx, status, body ? *body : std::string());
  };
  download.modified = [](const HttpReply& reply) -> std::optional<core::FileTime> {
    std::optional<core::FileTime> modified;
    if (auto mtime = reply.header("x-amz-meta-mtime"); mtime && s3_visible_ascii(*mtime)) {
      modified = cloud_parse_mtime(*mtime);
    }
    if (!modified) {
      if (auto last = reply.header("Last-Modified"); last && s3_visible_ascii(*last)) {
        modified = parse_cloud_timestamp(*last);
      }
    }
    return modified;
  };
  // A 416 without the object's size says nothing about the local copy: the size is asked for,
  // so that only a copy of exactly that length counts as complete.
  download.remote_size = [this, &ctx, get]() -> Task<std::optional<std::uint64_t>> {
    S3Request head = get;
    head.method = "HEAD";
    auto about = co_await s3_send_request(ctx, head);
    if (!about || about->status() < 200 || about->status() > 299) co_return std::nullopt;
    auto length = about->header("Content-Length");
    co_return length ? core::parse_decimal_u64(*length) : std::nullopt;
  };
  co_return cloud_download_result(ctx, co_await cloud_download(ctx, std::move(download)));
}

Task<CommandResult> S3Backend::upload_object(const CommandContext& ctx,
                                             const TransferRequest& request,
                                             const ObjectAddress& at, const std::string& key) {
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
                                                const TransferRequest& request,
                                                const ObjectAddress& at, const std::string& key,
                                                std::uint64_t size,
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
  const std::uint64_t part_size = cloud_part_size(size, config_.chunk_size, config_.max_parts);
  UploadSession session;
  session.part = [&](std::uint64_t number, std::uint64_t offset,
                     std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    S3Request part;
    part.method = "PUT";
    part.bucket = at.bucket;
    part.key = key;
    s3_push_query(part, "partNumber", std::to_string(number));
    s3_push_query(part, "uploadId", *upload_id);
    part.body = S3FileRange{request.local_path, offset, length};
    co_return co_await s3_prepare_request(ctx, part);
  };
  session.report_error = [&ctx](HttpReply reply) -> Task<CloudErrorKind> {
    const std::uint16_t status = reply.status();
    auto error_body = co_await cloud_read_body(std::move(reply), ctx);
    co_return s3_report_error(ctx, status, error_body ? *error_body : std::string());
  };
  session.finish = [&](const std::vector<std::string>& etags) -> Task<CloudResult<void>> {
    std::string parts;
    for (std::size_t i = 0; i < etags.size(); ++i) {
      parts += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1,
                           s3_xml_escape(etags[i]));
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
    if (!completed) co_return std::unexpected(completed.error());
    auto result = co_await cloud_read_body(std::move(*completed), ctx);
    if (!result) co_return std::unexpected(result.error());
    if (result->find("<Error>") != std::string::npos) {
      co_return std::unexpected(s3_report_error(ctx, 500, *result));
    }
    co_return CloudResult<void>{};
  };
  session.abort = [&]() -> Task<CloudResult<HttpRequest>> {
    S3Request abort;
    abort.method = "DELETE";
    abort.bucket = at.bucket;
    abort.key = key;
    s3_push_query(abort, "uploadId", *upload_id);
    auto built = s3_build_request(abort, kEmptyPayloadSha256);
    if (!built) co_return std::unexpected(built.error());
    co_return std::move(*built);
  };
  session.abort_what = fmt::format("the unfinished upload of {}", key);
  const CommandResult uploaded = co_await cloud_upload_parts(ctx, session, size, part_size);
  if (uploaded != CommandResult::Ok) co_return uploaded;
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::s3
