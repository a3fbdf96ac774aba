#pragma once
// Local files of cloud transfers: downloads streamed into a local file with resume, and
// upload bodies read from a local file, both through the shared speed limiter with traffic
// and progress events.
//
// A download:
//   auto target = co_await cloud_prepare_local_target(ctx, local_path, resume);
//   if (!target) co_return to_command_result(target.error());
//   auto request = client->get(url);
//   if (target->offset > 0) request.header("Range", fmt::format("bytes={}-", target->offset));
//   auto reply = co_await cloud_send_request(ctx, std::move(request));
//   if (!reply) co_return to_command_result(reply.error());
//   auto done = co_await cloud_download_reply(ctx, std::move(*reply), target->file,
//                                             target->offset);
//
// A download never destroys a complete local file: a file that is replaced is written beside
// its target and takes the target's place only once the whole body has arrived; a resumed
// download only adds to the end of the file. A download that fails keeps what it wrote into a
// file of its own, so that a later resumed download continues from its end.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"
#include "engine/local_io.hpp"

namespace quillon::engine::cloud {

namespace detail {
struct PendingWrite;
}  // namespace detail

// A local file open for writing by a download. Writes are gathered in the handle and carried
// out on the runtime's blocking pool (in the calling task when the context has none); a write
// may still be pending when write() returns, and its failure is reported by a later write()
// or by flush().
class LocalFile {
 public:
  LocalFile() = default;
  LocalFile(LocalFile&&) noexcept;
  LocalFile& operator=(LocalFile&&) noexcept;
  // Closes the file. A file written beside its target that never took the target's place
  // is removed.
  ~LocalFile();

  bool is_open() const { return fd_ >= 0; }
  // The path the download is meant for.
  const std::filesystem::path& target() const { return target_; }
  // The descriptor (for setting times); -1 when closed.
  int fd() const { return fd_; }

  // Writes the bytes at the current position; the system's text of this or an earlier
  // failed write.
  boost::asio::awaitable<std::expected<void, std::string>> write(Bytes bytes);
  // Waits for the write still running; the system's text when it (or an earlier one) failed.
  boost::asio::awaitable<std::expected<void, std::string>> flush();
  // Empties the file and moves to its start. A file that held content before the download
  // began is left as it is: the download starts over in a new file beside it.
  std::expected<void, std::string> restart();
  // Puts a file written beside its target in the target's place (after a complete download).
  std::expected<void, std::string> commit();
  // Closes the file (removing a side file that was not committed).
  void close();

 private:
  friend boost::asio::awaitable<CloudResult<struct PreparedTarget>> cloud_prepare_local_target(
      const CommandContext& ctx, std::filesystem::path local_path, bool resume);

  std::expected<void, std::string> open_side_file();
  void adopt(int fd);
  boost::asio::awaitable<std::expected<void, std::string>> wait_pending();
  void start_write();

  // Writes smaller than this gather in the handle before they go to the pool.
  static constexpr std::size_t kWriteBufferSize = 256 * 1024;

  int fd_ = -1;
  std::shared_ptr<UniqueFd> shared_fd_;
  std::filesystem::path target_;
  std::filesystem::path side_;  // not empty while writing beside the target
  bool kept_content_ = false;   // opened on content that must not be destroyed
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<detail::PendingWrite> pending_;
  std::optional<std::string> failed_;  // a background write failed
  Bytes buffer_;                       // accepted, not yet handed to the pool
};

// A prepared download target: the open file and the offset at which the download continues.
struct PreparedTarget {
  LocalFile file;
  std::uint64_t offset = 0;
};

// Creates the missing folders above the path and opens the file: without `resume` for a
// download from the start (an existing file is replaced only when the download completes),
// with it positioned at the end of an existing file, whose length is the offset.
// CriticalError after "Could not open the local file {path}: {reason}".
boost::asio::awaitable<CloudResult<PreparedTarget>> cloud_prepare_local_target(
    const CommandContext& ctx, std::filesystem::path local_path, bool resume);

// Streams the reply's body into the file: each chunk waited for under the session's
// inactivity deadline and cancellation, passed through the inbound speed limiter, written,
// counted as traffic and progress. At the end the file is flushed and, when it was written
// beside its target, put in the target's place. The file stays open.
// CriticalError for a local write failure, Disconnected for a body that broke off or stalled,
// Cancelled.
boost::asio::awaitable<CloudResult<void>> cloud_download_to_file(HttpReply reply,
                                                                 const CommandContext& ctx,
                                                                 LocalFile& file,
                                                                 TransferStatus& status);

// What follows the request of a download: with an offset above 0, status 416 means the local
// copy is complete (logged, success, nothing written); another status outside 200-299 fails
// through cloud_check_status; a success other than 206 for a resumed download starts over
// from byte 0 (logged). Then the progress starts (total: the offset plus the reply's length,
// or `total` when the service reports it otherwise) and the body streams into the file.
boost::asio::awaitable<CloudResult<void>> cloud_download_reply(
    const CommandContext& ctx, HttpReply reply, LocalFile& file, std::uint64_t offset,
    std::optional<std::uint64_t> total = std::nullopt);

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

  std::shared_ptr<UniqueFd> fd_;
  std::uint64_t remaining_ = 0;
  TransferStatus progress_;
  EventSender events_;
  SpeedLimiterPtr limiter_;
  std::shared_ptr<BlockingPool> pool_;
};

// The size of a chunk of an upload body.
inline constexpr std::size_t kUploadChunkSize = 65536;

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
