#pragma once
// Local files of cloud transfers: downloads streamed into the one local end of every
// transfer (engine/local_transfer.hpp, which also holds the rule for downloads that do not
// complete), and upload bodies read from a local file, both through the shared speed limiter
// with traffic and progress events.
//
// A download in one call, the request built by the service:
//   auto done = co_await cloud_download_file(ctx, local_path, resume, size,
//                                            [&] { return client->get(url).bearer_auth(t); });
// or step by step, when the service looks at the reply itself:
//   auto target = co_await cloud_prepare_local_target(ctx, local_path, resume, size);
//   if (!target) co_return to_command_result(target.error());
//   auto request = client->get(url);
//   if (target->offset > 0) request.header("Range", fmt::format("bytes={}-", target->offset));
//   auto reply = co_await cloud_send_request(ctx, std::move(request));
//   if (!reply) co_return to_command_result(reply.error());
//   auto done = co_await cloud_download_reply(ctx, std::move(*reply), target->file,
//                                             target->offset);
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"
#include "engine/local_io.hpp"
#include "engine/local_transfer.hpp"

namespace quillon::engine::cloud {

// A prepared download target: the local end and the offset at which the download continues.
struct PreparedTarget {
  LocalSink file;
  std::uint64_t offset = 0;
};

// Creates the missing folders above the path and looks at the target: without `resume` for
// a download from the start, with it continuing after the bytes of an existing file (from 0
// when the file is longer than the known size). CriticalError after "Could not open the local
// file {path}: {reason}".
boost::asio::awaitable<CloudResult<PreparedTarget>> cloud_prepare_local_target(
    const CommandContext& ctx, std::filesystem::path local_path, bool resume,
    std::optional<std::uint64_t> size = std::nullopt);

// Streams the reply's body into the file: each chunk waited for under the session's
// inactivity deadline and cancellation, passed through the inbound speed limiter, written,
// counted as traffic and progress. At the end the file is committed, with `modified` as its
// modification time when given; a download that breaks off is abandoned
// (engine/local_transfer.hpp says what stays).
// CriticalError for a local write failure, Disconnected for a body that broke off or stalled,
// Cancelled.
boost::asio::awaitable<CloudResult<void>> cloud_download_to_file(
    HttpReply reply, const CommandContext& ctx, LocalSink& file, TransferStatus& status,
    std::optional<core::FileTime> modified = std::nullopt);

// What follows the request of a download, by ranged_reply (engine/local_transfer.hpp): a
// 416 whose "bytes */N" (or `total`) is the offset means the local copy is complete (logged,
// success); another status outside 200-299 fails through cloud_check_status; a 2xx other than
// 206 for a resumed download starts over from byte 0 (logged); a reply that does not continue
// the local file is Error (cloud_download_file sends again instead). Then the progress starts
// (total: the offset plus the reply's length, or `total` when the service reports it
// otherwise) and the body streams into the file, committed with `modified` when given.
boost::asio::awaitable<CloudResult<void>> cloud_download_reply(
    const CommandContext& ctx, HttpReply reply, LocalSink& file, std::uint64_t offset,
    std::optional<std::uint64_t> total = std::nullopt,
    std::optional<core::FileTime> modified = std::nullopt);

// Logs "The local copy is already complete" and commits the file as it stands (with
// `modified` when given). CriticalError after "Could not write to the local file: {}".
boost::asio::awaitable<CloudResult<void>> cloud_keep_complete_copy(
    const CommandContext& ctx, LocalSink& file,
    std::optional<core::FileTime> modified = std::nullopt);

// A whole download: cloud_prepare_local_target (a local file that already has the known size
// is complete: no request is sent), the request that `make_request` builds (with
// "Range: bytes={offset}-" added when resuming) sent by cloud_send_request, then
// cloud_download_reply; a reply that does not continue the local file is followed by one more
// request from byte 0.
boost::asio::awaitable<CloudResult<void>> cloud_download_file(
    const CommandContext& ctx, std::filesystem::path local_path, bool resume,
    std::optional<std::uint64_t> total, std::function<HttpRequest()> make_request);

// The upload body over a byte range of a local file, read in chunks of at most 64 KiB. Each
// chunk passes the outbound speed limiter and is counted as traffic and progress before it
// is handed on. The progress record is started when the stream is opened.
class UploadChunkStream final : public RequestBodyStream {
 public:
  ~UploadChunkStream() override;
  boost::asio::awaitable<BodyPiece> next() override;
  const TransferStatus& progress() const { return progress_; }
  std::uint64_t remaining() const { return remaining_; }

 private:
  friend boost::asio::awaitable<CloudResult<std::unique_ptr<UploadChunkStream>>>
  cloud_open_local_file(const CommandContext& ctx, std::filesystem::path local_path,
                        std::uint64_t start, std::uint64_t length);
  UploadChunkStream() = default;

  std::optional<LocalSource> source_;  // none once the range was read
  std::uint64_t remaining_ = 0;
  TransferStatus progress_;
  SpeedLimiterPtr limiter_;  // whether a limit applies, for the chunk size
};

// The size of a chunk of an upload body: large, so that a fast link is fed with few reads and
// hand-overs; small under a speed limit, so that the limit and the progress stay smooth.
inline constexpr std::size_t kUploadChunkSize = 1u << 20;
inline constexpr std::size_t kLimitedUploadChunkSize = 65536;

// Opens the file, moves to `start`, starts the progress (total: the whole file's size) and
// returns the stream of `length` bytes from there. CriticalError after "Could not open the
// local file: {reason}".
boost::asio::awaitable<CloudResult<std::unique_ptr<UploadChunkStream>>> cloud_open_local_file(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length);

// The stream of cloud_open_local_file as a request body.
boost::asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_source(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length);

// A request body of fixed bytes, the file range, then fixed bytes (multipart forms). The
// fixed bytes are neither limited nor counted.
boost::asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_file(
    Bytes before, Bytes after, const CommandContext& ctx, std::filesystem::path local_path,
    std::uint64_t start, std::uint64_t length);

}  // namespace quillon::engine::cloud
