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
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/upload_session.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud::s3 {

namespace asio = boost::asio;

namespace {

// Supplies the S3 side of downloads and uploads, mostly as callbacks that shared transfer code
// runs later. A download gets a first request signed in advance, a ranged request for resuming,
// and look-ups for time and size; ahead_signed_ carries the signing time from one download to the
// next. A small upload is one PUT. A large one starts with start_multipart, whose upload id then
// goes into the part, finish and abort requests set up by fill_multipart. Requests are built and
// signed by the same S3Backend methods, so a region learned by one applies to those built after
// it.
constexpr unsigned kPartRetries = 3;
// S3's largest part.
constexpr std::uint64_t kLargestPart = 5ull << 30;
// How long the signature of a GET sent ahead is used again for the same object's own.
constexpr auto kAheadSignedFor = std::chrono::minutes(1);

}  // namespace

// Calls with the same object and time give the same signed request as long as the bucket's
// remembered region has not changed. The result is empty when there is no client or the URL does
// not parse.
std::optional<HttpRequest> S3Backend::object_get(const ObjectAddress& object,
                                                 std::chrono::system_clock::time_point at) const {
  S3Request get;
  get.bucket = object.bucket;
  get.key = object.key;
  auto built = s3_build_request(get, kEmptyPayloadSha256, at);
  if (!built) return std::nullopt;
  return std::move(*built);
}

// Fills `download` with callbacks that run after this method has returned. They hold their own
// copy of `get`, but also `this`, and remote_size keeps a reference to `ctx`, so the backend and
// that context must outlive the download.
void S3Backend::prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                                        CloudDownload& download) {
  S3Request get;
  get.bucket = object.bucket;
  get.key = object.key;
  // The GET goes ahead of its turn when it builds; a reply to it that names another region
  // for the bucket is followed as s3_send_request follows one. The GET sent ahead for this
  // object (a signature that old is still far inside the skew servers allow) is that very
  // request again.
  const auto now = std::chrono::system_clock::now();
  auto signed_at = now;
  // A GET signed 20 seconds ago for the same bucket and key is rebuilt with its old time; one
  // signed 90 seconds ago is past the limit and gets the current time.
  if (ahead_signed_ && ahead_signed_->first.bucket == object.bucket &&
      ahead_signed_->first.key == object.key && now - ahead_signed_->second < kAheadSignedFor) {
    signed_at = ahead_signed_->second;
  }
  // The record serves one download at most. It is cleared even when it names another object, so a
  // stale time can't be picked up later.
  ahead_signed_.reset();
  if (auto first = object_get(object, signed_at)) {
    // The holder is shared, so copies of the callback refer to one request. Calling it moves the
    // request out, which makes first_request good for a single call.
    auto held = std::make_shared<std::optional<HttpRequest>>(std::move(first));
    download.first_request = [held] { return std::move(**held); };
    download.next_first_request = [this](const TransferRequest& next) {
      const ObjectAddress folder = address_of(next.remote_dir);
      const ObjectAddress object = object_in(folder, next.remote_name);
      // One time value is used both for signing and for the record. Two readings of the clock
      // would make the later rebuild differ from the request already sent.
      const auto signing = std::chrono::system_clock::now();
      // An empty bucket means the next file's folder is the service root, which holds buckets and
      // no objects. The record is written only when a request is really handed out.
      if (auto request = object_get(object, signing); request && !folder.bucket.empty()) {
        ahead_signed_.emplace(object, signing);
        return std::move(*request);
      }
      // A request that does not build: none is sent ahead.
      return HttpRequest(nullptr, "GET", "");
    };
    // The early GET is sent outside s3_send_request, so its reply has not been through region
    // discovery yet. After a switch the object is requested again, signed for the new region.
    download.check_early = [this, get](const CommandContext& ctx,
                                       HttpReply reply) -> Task<CloudResult<HttpReply>> {
      auto switched = co_await switch_region(ctx, get.bucket, reply);
      if (!switched) co_return std::unexpected(switched.error());
      if (!*switched) co_return std::move(reply);
      co_return co_await s3_send_request(ctx, get);
    };
  }
  download.send = [this, get](const CommandContext& ctx,
                              std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    S3Request ranged = get;
    // Resuming at byte 1000 sends "bytes=1000-", meaning from there to the end. A start at 0 sends
    // no range and asks for the whole object.
    if (from > 0) ranged.headers.emplace_back("range", fmt::format("bytes={}-", from));
    co_return co_await s3_send_request(ctx, ranged);
  };
  download.modified = [](const HttpReply& reply) -> std::optional<core::FileTime> {
    std::optional<core::FileTime> modified;
    if (auto mtime = reply.header("x-amz-meta-mtime"); mtime && s3_visible_ascii(*mtime)) {
      modified = cloud_parse_mtime(*mtime);
    }
    // The stored time comes first because Last-Modified tells when the object was written to S3,
    // not when the file was changed. It is the fallback for objects without a stored time or with
    // one that does not parse.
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
    // A failed request, an error status or a missing length all leave the size unknown, and no
    // error is reported for them here.
    if (!about || about->status() < 200 || about->status() > 299) co_return std::nullopt;
    auto length = about->header("Content-Length");
    co_return length ? core::parse_decimal_u64(*length) : std::nullopt;
  };
}

ObjectUploadSizes S3Backend::upload_sizes() const {
  // With the default settings, 10000 parts of 5 MiB reach 50000 MiB, so a larger file fits only
  // with larger parts. The upper limit for one part is 5 GiB, or 5368709120 bytes.
  return {.cutoff = config_.upload_cutoff,
          .part_size = config_.chunk_size,
          .max_parts = config_.max_parts,
          .largest_part = kLargestPart,
          .in_flight = kMostPartsInFlight};
}

// Both ways of uploading call this once at their start, so the user is told whichever one the
// file's size selects.
void S3Backend::note_whole_upload(const CommandContext& ctx, const TransferRequest& request) {
  if (request.settings.resume) {
    send_log(ctx, LogKind::Status,
             "S3 can't append to objects, so the whole file is being uploaded");
  }
}

Task<CommandResult> S3Backend::put_object(const CommandContext& ctx, const ObjectUpload& upload) {
  note_whole_upload(ctx, upload.request);
  S3Request put;
  put.method = "PUT";
  put.bucket = upload.object.bucket;
  put.key = upload.object.key;
  put = s3_add_object_headers(std::move(put), config_, upload.modified.value_or(core::FileTime{}));
  // The range covers the file from its start, also for a resumed upload. As a range and not as
  // bytes, it can be opened again if the request is repeated in another region.
  put.body = LocalFileRange{upload.request.local_path, 0, upload.size};
  auto reply = co_await s3_send_checked(ctx, put);
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CloudResult<std::string>> S3Backend::start_multipart(const CommandContext& ctx,
                                                          const ObjectUpload& upload) {
  note_whole_upload(ctx, upload.request);
  S3Request initiate;
  initiate.method = "POST";
  initiate.bucket = upload.object.bucket;
  initiate.key = upload.object.key;
  s3_push_query(initiate, "uploads", "");
  // Storage class, ACL, encryption and time are given here because S3 takes them when the upload
  // is started; the part and completion requests below do not carry them.
  initiate = s3_add_object_headers(std::move(initiate), config_,
                                   upload.modified.value_or(core::FileTime{}));
  auto reply = co_await s3_send_checked(ctx, initiate);
  if (!reply) co_return std::unexpected(reply.error());
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  if (!body) co_return std::unexpected(body.error());
  // A successful reply without the tag gives an empty id and not an error.
  co_return xml_tag_text(*body, "UploadId").value_or("");
}

// The callbacks capture by reference, so the context, the upload, the upload id and the session
// must all stay alive until the session has finished or aborted. The part size is not needed,
// since each part is given its own offset and length.
void S3Backend::fill_multipart(const CommandContext& ctx, const ObjectUpload& upload,
                               const std::string& upload_id, std::uint64_t,
                               UploadSession& session) {
  const ObjectAddress& object = upload.object;
  // Parts are only prepared here and do not pass through region discovery. They rely on
  // start_multipart, whose request has already been sent and has left the bucket's region
  // remembered.
  session.part = [&](std::uint64_t number, std::uint64_t offset,
                     std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    S3Request part;
    part.method = "PUT";
    part.bucket = object.bucket;
    part.key = object.key;
    s3_push_query(part, "partNumber", std::to_string(number));
    s3_push_query(part, "uploadId", upload_id);
    part.body =
        LocalFileRange{upload.request.local_path, offset, length, session.progress, number - 1};
    co_return co_await s3_prepare_request(ctx, part);
  };
  session.finish = [&](const std::vector<std::string>& etags) -> Task<CloudResult<void>> {
    std::string parts;
    // The position in the list decides the part number: etags[0] belongs to part 1. The list must
    // therefore be complete and in part order, which is also the ascending order S3 requires.
    for (std::size_t i = 0; i < etags.size(); ++i) {
      parts += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1,
                           cloud_xml_escape(etags[i], XmlApostrophe::Kept));
    }
    S3Request complete;
    complete.method = "POST";
    complete.bucket = object.bucket;
    complete.key = object.key;
    s3_push_query(complete, "uploadId", upload_id);
    complete = s3_request_with_body(
        std::move(complete),
        fmt::format("<CompleteMultipartUpload xmlns=\"{}\">{}</CompleteMultipartUpload>",
                    kS3XmlNamespace, parts));
    auto completed = co_await s3_send_checked(ctx, complete);
    if (!completed) co_return std::unexpected(completed.error());
    auto result = co_await cloud_read_body(std::move(*completed), ctx);
    if (!result) co_return std::unexpected(result.error());
    // S3 can answer this request with status 200 and still put an error in the body, so the status
    // check in s3_send_checked is not enough. The report is given 500, so a code it does not know
    // counts as a server failure and gives TimedOut.
    if (result->find("<Error>") != std::string::npos) {
      co_return std::unexpected(s3_report_error(ctx, 500, *result));
    }
    co_return CloudResult<void>{};
  };
  // S3 keeps uploaded parts in storage until the upload is completed or aborted. This only builds
  // the request, and sending it is left to the session's user.
  session.abort = [&]() -> Task<CloudResult<HttpRequest>> {
    S3Request abort;
    abort.method = "DELETE";
    abort.bucket = object.bucket;
    abort.key = object.key;
    s3_push_query(abort, "uploadId", upload_id);
    auto built = s3_build_request(abort, kEmptyPayloadSha256);
    if (!built) co_return std::unexpected(built.error());
    co_return std::move(*built);
  };
}

}  // namespace quillon::engine::cloud::s3
