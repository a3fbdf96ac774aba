// Oracle transfers: downloads with resume, uploads with one PUT below the cutoff and a
// multipart upload from it on.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/helpers.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::oracle {

namespace asio = boost::asio;
using core::LogKind;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::uint64_t kMaxParts = 10000;

std::optional<core::FileTime> reply_time(const HttpReply& reply) {
  if (auto mtime = reply.header("opc-meta-mtime"); mtime && cloud_header_token(*mtime)) {
    if (auto time = cloud_parse_mtime(core::trim_unicode_whitespace(*mtime))) return time;
  }
  if (auto last = reply.header("last-modified"); last && cloud_header_token(*last)) {
    return parse_cloud_timestamp(*last);
  }
  return std::nullopt;
}

}  // namespace

std::string oracle_mtime_text(core::FileTime time) { return cloud_mtime_text(time); }

Task<CommandResult> OracleBackend::download(const CommandContext& ctx,
                                            const TransferRequest& request) {
  const auto object = transfer_object(ctx, request);
  if (!object) co_return CommandResult::Failed;
  const auto& [bucket, key] = *object;
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}/{}", bucket, key));
  const std::string path = object_path(bucket, key);
  CloudDownload download = cloud_download_for(request);
  download.send =
      cloud_ranged_get([&]() { return sign_request(ctx, {.method = "GET", .path = path}); });
  download.report_error = [&ctx](HttpReply reply) {
    return read_error_reply(ctx, std::move(reply));
  };
  download.modified = reply_time;
  co_return cloud_download_result(ctx, co_await cloud_download(ctx, std::move(download)));
}

Task<CommandResult> OracleBackend::upload(const CommandContext& ctx,
                                          const TransferRequest& request) {
  const auto object = transfer_object(ctx, request);
  if (!object) co_return CommandResult::Failed;
  const auto& [bucket, key] = *object;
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
  const std::uint64_t part_size = cloud_part_size(size, session_->part_size, kMaxParts);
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
  const std::string upload_path =
      fmt::format("{}/{}?uploadId={}", create_path, core::percent_encode_component(key),
                  core::percent_encode_component(upload_id));
  UploadSession session;
  session.part = [&](std::uint64_t number, std::uint64_t offset,
                     std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    OracleRequest part{.method = "PUT",
                       .path = fmt::format("{}&uploadPartNum={}", upload_path, number),
                       .body = OracleFileRange{request.local_path, offset, length}};
    co_return co_await sign_request(ctx, std::move(part));
  };
  session.report_error = [&ctx](HttpReply reply) {
    return read_error_reply(ctx, std::move(reply));
  };
  session.receipt_header = "etag";
  session.finish = [&](const std::vector<std::string>& etags) -> Task<CloudResult<void>> {
    json parts = json::array();
    for (std::size_t i = 0; i < etags.size(); ++i) {
      parts.push_back({{"partNum", i + 1}, {"etag", etags[i]}});
    }
    const json commit = {{"partsToCommit", std::move(parts)}};
    OracleRequest req4{.method = "POST", .path = upload_path, .body = OracleJson{commit.dump()}};
    auto committed = co_await send(ctx, std::move(req4));
    if (!committed) co_return std::unexpected(committed.error());
    co_return CloudResult<void>{};
  };
  session.abort = [&]() -> Task<CloudResult<HttpRequest>> {
    OracleRequest req3{.method = "DELETE", .path = upload_path};
    co_return co_await sign_request(ctx, std::move(req3));
  };
  session.abort_what = fmt::format("the unfinished upload of {}", key);
  const CommandResult uploaded = co_await cloud_upload_parts(ctx, session, size, part_size);
  if (uploaded != CommandResult::Ok) co_return uploaded;
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::oracle
