// Backblaze B2 transfers: downloads by the file's name from the download URL, resumed by range
// and given the time the upload recorded; uploads in one request up to the cutoff and above it
// as a large file in numbered parts, each with its SHA-1, every data request tried at most
// three times on a fresh upload URL. A large file that does not finish is cancelled.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/server_path.hpp"
#include "engine/cloud/b2/backend.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/signed_download.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::b2 {

namespace {

// A B2 upload starts in send_object, which resolves the bucket id, plans the upload and hands it
// to upload_file or upload_large_file. Both compute SHA-1 values before sending, because each data
// request carries its digest in a header ahead of the body. They pass each request to send_upload,
// whose Sent value tells their loops to stop or go round again, so the attempt limit is kept there
// and not in the loops. Once a large file has been started, failures in its parts or its finish
// lead to one cancel step. Downloads only fill in callbacks that run later against this backend.
constexpr unsigned kUploadAttempts = 3;
constexpr std::chrono::seconds kCancelLimit{30};
// Used when upload_file gets an empty local path, so that nothing has to be opened or hashed for
// an empty body.
constexpr std::string_view kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// 401 belongs here because a retry fetches a new upload URL together with a new token. Other 4xx
// replies, such as 400 or 403, end the upload at the first attempt.
bool retried_status(std::uint16_t status) {
  return status == 401 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// Rounds down to whole milliseconds, so 1.9996 s gives 1999. A missing time and a time before 1970
// both give 0, which keeps the conversion to unsigned from wrapping.
std::uint64_t millis_since_1970(const std::optional<core::FileTime>& time) {
  if (!time) return 0;
  const auto millis =
      std::chrono::floor<std::chrono::milliseconds>(*time).time_since_epoch().count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace

// --- Downloads ---------------------------------------------------------------------------

void B2Backend::prepare_object_download(const CommandContext&, const ObjectAddress& object,
                                        CloudDownload& download) {
  // Bucket and key are encoded separately. "/" is kept by the encoding, so the key's folders stay
  // path segments: "a b/c+d" becomes "a%20b/c%2Bd".
  const std::string url =
      fmt::format("{}/file/{}/{}", download_url_, b2_encode_file_name(object.bucket),
                  b2_encode_file_name(object.key));
  // The callback captures this backend by pointer, so the download must not outlive it.
  download.send = cloud_signed_ranged_get(
      [this](const CommandContext& ctx, const RequestBuilder& build) {
        return send_authorized(ctx, build);
      },
      url);
  // The time recorded by the uploader wins. When that header is missing or isn't plain digits,
  // b2_header_time gives none and the service's upload time is used.
  download.modified = [](const HttpReply& reply) -> std::optional<core::FileTime> {
    if (auto time = b2_header_time(reply.header("x-bz-info-src_last_modified_millis"))) {
      return time;
    }
    return b2_header_time(reply.header("x-bz-upload-timestamp"));
  };
}

// A failed download's reply is read as the request layer reads any (cloud_check_status).
Task<CommandResult> B2Backend::read_error_reply(const CommandContext& ctx, HttpReply reply) {
  co_return co_await cloud_status_failure(std::move(reply), ctx);
}

// --- Uploads -----------------------------------------------------------------------------

Task<CommandResult> B2Backend::send_object(const CommandContext& ctx, const ObjectUpload& upload) {
  // The upload calls below take the bucket's id, not its name, so an unresolved bucket ends the
  // upload before any file is read.
  auto id = co_await require_bucket_id(ctx, upload.object.bucket);
  if (!id) co_return id.error();
  const B2UploadPlan plan = b2_upload_plan(upload.size, site_setting_mib(site(), "chunk_size", 96),
                                           site_setting_mib(site(), "upload_cutoff", 200));
  const std::uint64_t modified = millis_since_1970(upload.modified);
  const std::string& local = upload.request.local_path;
  CloudResult<void> uploaded;
  if (plan.large) {
    uploaded =
        co_await upload_large_file(ctx, *id, upload.object.key, local, upload.size, modified, plan);
  } else {
    uploaded = co_await upload_file(ctx, *id, upload.object.key, local, upload.size, modified);
  }
  co_return uploaded ? CommandResult::Ok : uploaded.error();
}

// Sends one data request and sorts the outcome into Done, Retry or an error. Retry is returned
// only while `attempt` is below kUploadAttempts, and the callers' endless loops depend on that to
// finish. The request is used up here, so a caller must build a new one for each attempt.
Task<CloudResult<B2Backend::Sent>> B2Backend::send_upload(const CommandContext& ctx,
                                                          HttpRequest request, unsigned attempt) {
  // Waits a second before reporting Retry. A cancel during the wait becomes Cancelled, so the
  // caller doesn't start another attempt.
  auto retry = [&]() -> Task<CloudResult<Sent>> {
    send_log(ctx, LogKind::Status, "Retrying with a new upload URL\u2026");
    if (!co_await cloud_wait(ctx, std::chrono::seconds(1))) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
    co_return Sent::Retry;
  };
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) {
    // A timeout is the only failure without a reply that is tried again; other errors, a cancel
    // among them, go straight back to the caller.
    if (reply.error() == CommandResult::TimedOut && attempt < kUploadAttempts) {
      co_return co_await retry();
    }
    co_return std::unexpected(reply.error());
  }
  // Taken before the reply is moved into cloud_read_body.
  const std::uint16_t status = reply->status();
  auto read = co_await cloud_read_body(std::move(*reply), ctx);
  if (!read) co_return std::unexpected(read.error());
  if (is_success(status)) co_return Sent::Done;
  // An error body that isn't JSON becomes a null value, so the failure can still be classified by
  // its status.
  const json body = cloud_parse_json_text(*read).value_or(json());
  // Runs before the retry decision, so it also sees replies that will be tried again; its result
  // counts only when no attempt follows.
  const CommandResult kind = b2_read_error_reply(ctx, status, body);
  if (attempt < kUploadAttempts && retried_status(status)) co_return co_await retry();
  co_return std::unexpected(kind);
}

// Hashes the file once and reuses the digest for each attempt, while the upload URL, the request
// and the body stream are made anew each time.
Task<CloudResult<void>> B2Backend::upload_file(const CommandContext& ctx,
                                               const std::string& bucket_id,
                                               const std::string& name, const std::string& local,
                                               std::uint64_t size, std::uint64_t modified_ms) {
  std::string sha1(kEmptySha1);
  if (!local.empty()) {
    auto digest = co_await cloud_local_digest(ctx, local, 0, size, crypto::DigestAlgorithm::Sha1);
    if (!digest) co_return std::unexpected(digest.error());
    sha1 = std::move(*digest);
  }
  // Has no limit of its own. With three 503 replies, attempts 1 and 2 give Retry and attempt 3
  // gives the error that leaves the loop.
  for (unsigned attempt = 1;; ++attempt) {
    const json which = {{"bucketId", bucket_id}};
    auto target = co_await api_call(ctx, "b2_get_upload_url", which);
    if (!target) co_return std::unexpected(target.error());
    const std::string url = json_text_member(*target, "uploadUrl").value_or("");
    const HttpClientPtr& client = http_client();
    if (!client) co_return std::unexpected(CommandResult::NotConnected);
    HttpRequest post = client->post(url);
    post.sensitive_header("Authorization",
                          json_text_member(*target, "authorizationToken").value_or(""));
    post.header("X-Bz-File-Name", b2_encode_file_name(name));
    post.header("Content-Type", "b2/x-auto");
    post.header("X-Bz-Content-Sha1", sha1);
    // prepare_object_download reads this header back as the file's time. It is sent even when the
    // time is unknown, then as 0.
    post.header("X-Bz-Info-src_last_modified_millis", std::to_string(modified_ms));
    if (local.empty()) {
      post.body(std::string_view());
    } else {
      const std::filesystem::path path = local;
      // Opened inside the loop because the previous attempt's stream was moved into its request.
      auto body = co_await cloud_open_upload_source(ctx, path, 0, size);
      if (!body) co_return std::unexpected(body.error());
      post.body_stream(std::move(*body), size);
    }
    auto sent = co_await send_upload(ctx, std::move(post), attempt);
    if (!sent) co_return std::unexpected(sent.error());
    if (*sent == Sent::Done) co_return CloudResult<void>{};
  }
}

// Starts the large file, sends its parts in order and finishes it. If the start itself fails there
// is no file id and nothing to cancel; later failures pass through the cancel at the end.
Task<CloudResult<void>> B2Backend::upload_large_file(const CommandContext& ctx,
                                                     const std::string& bucket_id,
                                                     const std::string& name,
                                                     const std::string& local, std::uint64_t size,
                                                     std::uint64_t modified_ms,
                                                     const B2UploadPlan& plan) {
  // The fileInfo key is the header name of upload_file without its "X-Bz-Info-" prefix, so
  // downloads find the time the same way for both kinds of upload. Its value is text, not a
  // number.
  const json start = {{"bucketId", bucket_id},
                      {"contentType", "b2/x-auto"},
                      {"fileInfo", {{"src_last_modified_millis", std::to_string(modified_ms)}}},
                      {"fileName", name}};
  // Callers pass only offsets within the file, so size - offset can't wrap. The last part is cut
  // to what remains.
  auto digest = [&](std::uint64_t offset) -> Task<CloudResult<std::string>> {
    const std::uint64_t length = std::min(plan.part_size, size - offset);
    co_return co_await cloud_local_digest(ctx, local, offset, length,
                                          crypto::DigestAlgorithm::Sha1);
  };
  // The first part is hashed while the large file is started.
  CloudResult<json> started;
  CloudResult<std::string> first_sha1;
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto starting = api_call(ctx, "b2_start_large_file", start);
    auto hashing = digest(0);
    // An error in either CloudResult is an ordinary value to &&, not an exception, so both tasks
    // run to their end.
    std::tie(started, first_sha1) = co_await (std::move(starting) && std::move(hashing));
  }
  // Only the start is checked here. A failed first hash is left for parts() to return, because the
  // large file exists by now and has to reach the cancel step.
  if (!started) co_return std::unexpected(started.error());
  const std::string file_id = json_text_member(*started, "fileId").value_or("");
  send_log(ctx, LogKind::Status,
           fmt::format("Uploading in {} parts of {} MiB", plan.parts, plan.part_size / 1048576));

  // One part's attempts, each on the part URL in hand or, after a retry, a fresh one.
  std::optional<std::pair<std::string, std::string>> part_url;  // URL, token
  // part_url lives outside this lambda and is shared by all parts, so calls must run one after
  // another, never side by side.
  auto send_part = [&](std::uint64_t number, std::uint64_t offset, std::uint64_t length,
                       std::string sha1) -> Task<CloudResult<void>> {
    for (unsigned attempt = 1;; ++attempt) {
      if (!part_url) {
        const json which = {{"fileId", file_id}};
        auto target = co_await api_call(ctx, "b2_get_upload_part_url", which);
        if (!target) co_return std::unexpected(target.error());
        part_url = std::pair{json_text_member(*target, "uploadUrl").value_or(""),
                             json_text_member(*target, "authorizationToken").value_or("")};
      }
      const HttpClientPtr& client = http_client();
      if (!client) co_return std::unexpected(CommandResult::NotConnected);
      const std::filesystem::path path = local;
      auto body = co_await cloud_open_upload_source(ctx, path, offset, length);
      if (!body) co_return std::unexpected(body.error());
      HttpRequest post = client->post(part_url->first);
      post.sensitive_header("Authorization", part_url->second);
      post.header("X-Bz-Part-Number", std::to_string(number));
      post.header("X-Bz-Content-Sha1", sha1);
      post.body_stream(std::move(*body), length);
      auto sent = co_await send_upload(ctx, std::move(post), attempt);
      if (!sent) co_return std::unexpected(sent.error());
      if (*sent == Sent::Done) co_return CloudResult<void>{};
      // Forces a new URL and token for the next attempt. After Done they are kept, and the next
      // part uses them without another API call.
      part_url.reset();
    }
  };
  auto parts = [&]() -> Task<CloudResult<void>> {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> hashes;
    CloudResult<std::string> sha1 = std::move(first_sha1);
    // With 96 MiB parts, a 250 MiB file runs at offsets 0, 96 and 192 MiB with lengths 96, 96 and
    // 58. In the last round next equals size, so no further hash is started.
    for (std::uint64_t offset = 0; offset < size;) {
      // Reports a failed hash one round late: the part before it was already sent while this one
      // was being hashed.
      if (!sha1) co_return std::unexpected(sha1.error());
      const std::uint64_t length = std::min(plan.part_size, size - offset);
      const std::uint64_t next = offset + length;
      CloudResult<void> sent;
      CloudResult<std::string> next_sha1;
      if (next < size) {
        // The next part is hashed while this one travels.
        auto sending = send_part(hashes.size() + 1, offset, length, *sha1);
        auto hashing = digest(next);
        std::tie(sent, next_sha1) = co_await (std::move(sending) && std::move(hashing));
      } else {
        sent = co_await send_part(hashes.size() + 1, offset, length, *sha1);
      }
      if (!sent) co_return std::unexpected(sent.error());
      // Added only after the part is accepted, so hashes.size() + 1 is the next part's number,
      // counting from 1, and the array handed to the finish call is in part order.
      hashes.push_back(std::move(*sha1));
      sha1 = std::move(next_sha1);
      offset = next;
    }
    const json finish_body = {{"fileId", file_id}, {"partSha1Array", hashes}};
    auto finished = co_await api_call(ctx, "b2_finish_large_file", finish_body);
    if (!finished) co_return std::unexpected(finished.error());
    co_return CloudResult<void>{};
  };
  auto uploaded = co_await parts();
  if (uploaded) co_return uploaded;
  // Parts of an unfinished large file stay on the service (and are billed) until it is
  // cancelled; the cancel runs outside the command's cancel signal.
  send_log(ctx, LogKind::Status, "Cancelling the unfinished large file\u2026");
  // Without a client the cancel is skipped, and the caller still gets the upload's own error.
  if (const HttpClientPtr& client = http_client()) {
    HttpRequest cancel = client->post(api_url_ + "/b2_cancel_large_file");
    cancel.sensitive_header("Authorization", token_);
    cancel.body(json{{"fileId", file_id}}.dump(), "application/json");
    // Not awaited here, so the command returns the upload's error rather than the outcome of the
    // cancel.
    cloud_clean_up(ctx, co_await boost::asio::this_coro::executor, std::move(cancel),
                   "the unfinished large file", kCancelLimit);
  }
  co_return uploaded;
}

}  // namespace quillon::engine::cloud::b2
