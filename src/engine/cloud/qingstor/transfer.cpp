// QingStor transfers: downloads with resume, uploads with one PUT below the cutoff and a
// multipart upload from it on.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "engine/cloud/download.hpp"
#include "engine/cloud/helpers.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/qingstor/qingstor.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/resumable_download.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::qingstor {

namespace asio = boost::asio;
using core::LogKind;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::uint64_t kMaxParts = 10000;

std::optional<core::FileTime> reply_time(const HttpReply& reply) {
  const std::string last = cloud_visible_header(reply, "Last-Modified");
  return last.empty() ? std::nullopt : parse_cloud_timestamp(last);
}

}  // namespace

Task<CommandResult> QingStorBackend::download(const CommandContext& ctx,
                                              const TransferRequest& request) {
  auto address = transfer_object(ctx, request);
  if (!address) co_return CommandResult::Failed;
  const auto& [bucket, key] = *address;
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}/{}", bucket, key));
  CloudDownload download = cloud_download_for(request);
  download.send =
      cloud_ranged_get([&]() { return build_request(ctx, {.bucket = bucket, .key = key}); });
  download.report_error = [&ctx](HttpReply reply) {
    return cloud_report_json_error(ctx, std::move(reply));
  };
  download.modified = reply_time;
  co_return cloud_download_result(ctx, co_await cloud_download(ctx, std::move(download)));
}

Task<CommandResult> QingStorBackend::upload(const CommandContext& ctx,
                                            const TransferRequest& request) {
  auto address = transfer_object(ctx, request);
  if (!address) co_return CommandResult::Failed;
  const auto& [bucket, key] = *address;
  send_log(ctx, LogKind::Status, fmt::format("Uploading {}", request.local_path));
  const std::filesystem::path local_file = request.local_path;
  auto local = co_await cloud_upload_file_metadata(ctx, local_file);
  if (!local) co_return to_command_result(local.error());
  const std::uint64_t size = local->size;
  if (size >= settings_.upload_cutoff) {
    const CommandResult result = co_await multipart_upload(ctx, request, bucket, key, size);
    if (result != CommandResult::Ok) co_return result;
  } else {
    QingStorRequest put{.body = QingStorFileSection{request.local_path, 0, size},
                        .method = "PUT",
                        .bucket = bucket,
                        .key = key};
    const CommandResult result = co_await send_discard(ctx, std::move(put));
    if (result != CommandResult::Ok) co_return result;
  }
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

Task<CommandResult> QingStorBackend::multipart_upload(const CommandContext& ctx,
                                                      const TransferRequest& request,
                                                      const std::string& bucket,
                                                      const std::string& key, std::uint64_t size) {
  QingStorRequest initiate{
      .method = "POST", .bucket = bucket, .key = key, .query = {{"uploads", std::string()}}};
  auto initiated = co_await send(ctx, std::move(initiate));
  if (!initiated) co_return to_command_result(initiated.error());
  auto value = co_await cloud_parse_json_reply(std::move(*initiated), ctx);
  if (!value) co_return to_command_result(value.error());
  std::string upload_id;
  if (value->is_object() && value->contains("upload_id") && (*value)["upload_id"].is_string()) {
    upload_id = (*value)["upload_id"].get<std::string>();
  }
  if (upload_id.empty()) {
    cloud_log_error(ctx, "The server didn't return an upload ID");
    co_return CommandResult::Failed;
  }
  const std::uint64_t part_size = cloud_part_size(size, settings_.chunk_size, kMaxParts);
  UploadSession session;
  session.part = [&](std::uint64_t number, std::uint64_t offset,
                     std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    // QingStor counts parts from 0.
    QingStorRequest part{
        .body = QingStorFileSection{request.local_path, offset, length},
        .method = "PUT",
        .bucket = bucket,
        .key = key,
        .query = {{"part_number", std::to_string(number - 1)}, {"upload_id", upload_id}}};
    co_return co_await build_request(ctx, std::move(part));
  };
  session.report_error = [&ctx](HttpReply reply) {
    return cloud_report_json_error(ctx, std::move(reply));
  };
  session.receipt_header.clear();
  const std::uint64_t part_count = size == 0 ? 1 : (size + part_size - 1) / part_size;
  session.finish = [&](const std::vector<std::string>&) -> Task<CloudResult<void>> {
    json parts = json::array();
    for (std::uint64_t number = 0; number < part_count; ++number) {
      parts.push_back({{"part_number", number}});
    }
    const json complete = {{"object_parts", std::move(parts)}};
    QingStorRequest finish{.body = QingStorBytes{complete.dump(), "application/json"},
                           .method = "POST",
                           .bucket = bucket,
                           .key = key,
                           .query = {{"upload_id", upload_id}}};
    const CommandResult completed = co_await send_discard(ctx, std::move(finish));
    if (completed != CommandResult::Ok) co_return std::unexpected(completed);
    co_return CloudResult<void>{};
  };
  session.abort = [&]() -> Task<CloudResult<HttpRequest>> {
    QingStorRequest drop{
        .method = "DELETE", .bucket = bucket, .key = key, .query = {{"upload_id", upload_id}}};
    co_return co_await build_request(ctx, std::move(drop));
  };
  session.abort_what = fmt::format("the unfinished upload of {}", key);
  co_return co_await cloud_upload_parts(ctx, session, size, part_size);
}

}  // namespace quillon::engine::cloud::qingstor
