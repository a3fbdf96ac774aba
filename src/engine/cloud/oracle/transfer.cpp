// Oracle transfers: downloads with resume, uploads with one PUT below the cutoff and a
// multipart upload from it on.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/helpers.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/s3/s3.hpp"

namespace quillon::engine::cloud::oracle {

namespace asio = boost::asio;
using core::LogKind;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMaxParts = 10000;

std::optional<core::FileTime> reply_time(const HttpReply& reply) {
  if (auto mtime = reply.header("opc-meta-mtime"); mtime && cloud_header_token(*mtime)) {
    if (auto time = s3::s3_parse_mtime(core::trim_unicode_whitespace(*mtime))) return time;
  }
  if (auto last = reply.header("last-modified"); last && cloud_header_token(*last)) {
    return parse_cloud_timestamp(*last);
  }
  return std::nullopt;
}

}  // namespace

std::string oracle_mtime_text(core::FileTime time) { return s3::s3_mtime_text(time); }

Task<CommandResult> OracleBackend::download(const CommandContext& ctx,
                                            const TransferRequest& request) {
  const auto [bucket, folder_key] = bucket_and_key(request.remote_dir);
  if (bucket.empty()) {
    cloud_log_error(ctx, "Files can only be stored inside a bucket. Open a bucket first.");
    co_return CommandResult::Failed;
  }
  const std::string key = join_key_prefix(folder_key, request.remote_name);
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}/{}", bucket, key));
  const std::string path = object_path(bucket, key);
  ObjectDownload download{
      .request = [&]() { return sign_request(ctx, {.method = "GET", .path = path}); },
      .report_error = [&ctx](HttpReply reply) { return read_error_reply(ctx, std::move(reply)); },
      .modified = reply_time,
  };
  co_return co_await cloud_download_object(ctx, request, std::move(download));
}

Task<CommandResult> OracleBackend::upload(const CommandContext& ctx,
                                          const TransferRequest& request) {
  const auto [bucket, folder_key] = bucket_and_key(request.remote_dir);
  if (bucket.empty()) {
    cloud_log_error(ctx, "Files can only be stored inside a bucket. Open a bucket first.");
    co_return CommandResult::Failed;
  }
  const std::string key = join_key_prefix(folder_key, request.remote_name);
  send_log(ctx, LogKind::Status, fmt::format("Uploading {}", request.local_path));
  const std::filesystem::path local_file = request.local_path;
  auto local = co_await cloud_upload_file_metadata(ctx, local_file);
  if (!local) co_return to_command_result(local.error());
  const std::uint64_t size = local->size;
  // Without a time from the file system the object carries no time at all.
  const std::string mtime = local->modified ? oracle_mtime_text(*local->modified) : std::string();
  if (size >= session_->upload_cutoff) {
    co_return co_await multipart_upload(ctx, request, bucket, key, size, mtime);
  }
  OracleRequest req1{
      .method = "PUT",
      .path = object_path(bucket, key),
      .headers = {{"opc-meta-mtime", mtime}, {"storage-tier", session_->storage_tier}},
      .body = OracleFileRange{request.local_path, 0, size}};
  auto reply = co_await send(ctx, std::move(req1));
  if (!reply) co_return to_command_result(reply.error());
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

Task<CommandResult> OracleBackend::multipart_upload(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    const std::string& bucket,
                                                    const std::string& key, std::uint64_t size,
                                                    const std::string& mtime) {
  const std::uint64_t part_size = s3::s3_part_size(size, session_->part_size, kMaxParts);
  const std::string create_path =
      fmt::format("/n/{}/b/{}/u", core::percent_encode_component(session_->namespace_name),
                  core::percent_encode_component(bucket));
  json create = {{"object", key}};
  if (!mtime.empty()) create["metadata"] = {{"opc-meta-mtime", mtime}};
  if (!session_->storage_tier.empty()) create["storageTier"] = session_->storage_tier;
  OracleRequest req2{.method = "POST", .path = create_path, .body = OracleJson{create.dump()}};
  auto created = co_await send(ctx, std::move(req2));
  if (!created) co_return to_command_result(created.error());
  auto value = co_await cloud_parse_json_reply(std::move(*created), ctx);
  if (!value) co_return to_command_result(value.error());
  std::string upload_id;
  if (value->is_object() && value->contains("uploadId") && (*value)["uploadId"].is_string()) {
    upload_id = (*value)["uploadId"].get<std::string>();
  }
  if (upload_id.empty()) {
    cloud_log_error(ctx, "The server didn't return an upload ID");
    co_return CommandResult::Failed;
  }
  send_log(ctx, LogKind::Status, fmt::format("Uploading in parts of {} MiB", part_size / kMiB));
  const std::string upload_path =
      fmt::format("{}/{}?uploadId={}", create_path, core::percent_encode_component(key),
                  core::percent_encode_component(upload_id));
  const auto executor = co_await asio::this_coro::executor;
  auto fail = [&](CloudErrorKind kind) -> Task<CommandResult> {
    send_log(ctx, LogKind::Status, "Cancelling the multipart upload");
    OracleRequest req3{.method = "DELETE", .path = upload_path};
    auto abort = co_await sign_request(ctx, std::move(req3));
    if (abort) cloud_send_in_background(executor, std::move(*abort));
    co_return to_command_result(kind);
  };

  json parts = json::array();
  std::uint64_t offset = 0;
  for (std::uint64_t number = 1; offset < size || number == 1; ++number) {
    const std::uint64_t length = std::min(size - offset, part_size);
    const std::string part_path = fmt::format("{}&uploadPartNum={}", upload_path, number);
    auto sent = co_await cloud_send_part(
        ctx, number,
        [&]() {
          return sign_request(ctx, {.method = "PUT",
                                    .path = part_path,
                                    .body = OracleFileRange{request.local_path, offset, length}});
        },
        [&ctx](HttpReply reply) { return read_error_reply(ctx, std::move(reply)); });
    if (!sent) co_return co_await fail(sent.error());
    const auto etag = sent->header("etag");
    if (!etag || !cloud_header_token(*etag)) {
      cloud_log_error(ctx, fmt::format("The server accepted part {} without an ETag", number));
      co_return co_await fail(CloudErrorKind::Error);
    }
    parts.push_back({{"partNum", number}, {"etag", std::string(*etag)}});
    offset += length;
  }
  const json commit = {{"partsToCommit", std::move(parts)}};
  OracleRequest req4{.method = "POST", .path = upload_path, .body = OracleJson{commit.dump()}};
  auto committed = co_await send(ctx, std::move(req4));
  if (!committed) co_return co_await fail(committed.error());
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::oracle
