// QingStor transfers: downloads with resume, uploads with one PUT below the cutoff and a
// multipart upload from it on.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "engine/cloud/download.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/qingstor/qingstor.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/service_error.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::qingstor {

namespace {

std::optional<core::FileTime> reply_time(const HttpReply& reply) {
  // A reply without the header gives no time. Text that is present goes to the parser, whose
  // result is passed on as it is.
  const std::string last = cloud_visible_header(reply, "Last-Modified");
  return last.empty() ? std::nullopt : parse_cloud_timestamp(last);
}

}  // namespace

// The service's JSON error, as every failed reply of the service is read.
Task<CommandResult> QingStorBackend::read_error_reply(const CommandContext& ctx, HttpReply reply) {
  co_return co_await cloud_report_json_error(ctx, std::move(reply));
}

void QingStorBackend::prepare_object_download(const CommandContext& ctx,
                                              const ObjectAddress& object,
                                              CloudDownload& download) {
  // The object is copied into the callback because the callback outlives this call. The context
  // and the backend are held by reference and must live as long as the download. Every call builds
  // a new request, so each gets its own Date and signature.
  download.send = cloud_ranged_get([this, &ctx, object]() {
    return build_request(ctx, {.bucket = object.bucket, .key = object.key});
  });
  download.modified = reply_time;
}

ObjectUploadSizes QingStorBackend::upload_sizes() const {
  return {.cutoff = settings_.upload_cutoff, .part_size = settings_.chunk_size};
}

Task<CommandResult> QingStorBackend::put_object(const CommandContext& ctx,
                                                const ObjectUpload& upload) {
  // The range covers the whole file from offset 0, with the size taken from the upload description
  // rather than measured here.
  QingStorRequest put{.body = LocalFileRange{upload.request.local_path, 0, upload.size},
                      .method = "PUT",
                      .bucket = upload.object.bucket,
                      .key = upload.object.key};
  co_return co_await send_discard(ctx, std::move(put));
}

Task<CloudResult<std::string>> QingStorBackend::start_multipart(const CommandContext& ctx,
                                                                const ObjectUpload& upload) {
  // The empty value makes qingstor_url write the bare "?uploads", which asks the service to open a
  // multipart upload for this key.
  QingStorRequest initiate{.method = "POST",
                           .bucket = upload.object.bucket,
                           .key = upload.object.key,
                           .query = {{"uploads", std::string()}}};
  auto initiated = co_await send(ctx, std::move(initiate));
  if (!initiated) co_return std::unexpected(initiated.error());
  auto value = co_await cloud_parse_json_reply(std::move(*initiated), ctx);
  if (!value) co_return std::unexpected(value.error());
  // A reply without a text "upload_id" comes back as an empty id, not as an error.
  co_return json_text_member(*value, "upload_id").value_or("");
}

void QingStorBackend::fill_multipart(const CommandContext& ctx, const ObjectUpload& upload,
                                     const std::string& upload_id, std::uint64_t part_size,
                                     UploadSession& session) {
  const ObjectAddress& object = upload.object;
  // The callbacks hold the context, the upload and the upload id by reference, so these must
  // outlive the session. They are also coroutines that read their captures while running, so the
  // session must not be destroyed before a task it handed out has ended.
  session.part = [&](std::uint64_t number, std::uint64_t offset,
                     std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    // QingStor counts parts from 0.
    QingStorRequest part{
        .body = LocalFileRange{upload.request.local_path, offset, length},
        .method = "PUT",
        .bucket = object.bucket,
        .key = object.key,
        .query = {{"part_number", std::to_string(number - 1)}, {"upload_id", upload_id}}};
    co_return co_await build_request(ctx, std::move(part));
  };
  // No reply header has to be kept for a part: the finishing request names the parts by number
  // alone and ignores the receipts it is given.
  session.receipt_header.clear();
  // Rounds up, and an empty file still counts as one part. With parts of 10 MiB, 25 MiB gives 3
  // parts, numbered 0, 1 and 2. The part size must not be 0, as it is the divisor.
  const std::uint64_t part_count = upload.size == 0 ? 1 : (upload.size + part_size - 1) / part_size;
  // The count is captured by value because it is a local of fill_multipart and is gone when this
  // runs. It must match the parts sent through session.part, since the list is built from the
  // count and not from what was uploaded.
  session.finish = [&, part_count](const std::vector<std::string>&) -> Task<CloudResult<void>> {
    json parts = json::array();
    for (std::uint64_t number = 0; number < part_count; ++number) {
      // The inner braces make an object, so two parts give {"object_parts": [{"part_number": 0},
      // {"part_number": 1}]}.
      parts.push_back({{"part_number", number}});
    }
    const json complete = {{"object_parts", std::move(parts)}};
    QingStorRequest finish{.body = QingStorBytes{complete.dump(), "application/json"},
                           .method = "POST",
                           .bucket = object.bucket,
                           .key = object.key,
                           .query = {{"upload_id", upload_id}}};
    const CommandResult completed = co_await send_discard(ctx, std::move(finish));
    if (completed != CommandResult::Ok) co_return std::unexpected(completed);
    co_return CloudResult<void>{};
  };
  // Builds the DELETE without sending it, and the upload id in the query limits it to the
  // unfinished upload. Without that id it would address the object itself.
  session.abort = [&]() -> Task<CloudResult<HttpRequest>> {
    QingStorRequest drop{.method = "DELETE",
                         .bucket = object.bucket,
                         .key = object.key,
                         .query = {{"upload_id", upload_id}}};
    co_return co_await build_request(ctx, std::move(drop));
  };
}

}  // namespace quillon::engine::cloud::qingstor
