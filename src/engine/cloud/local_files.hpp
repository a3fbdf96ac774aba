#pragma once
// Local files of cloud transfers: the download target and body through the one local end of
// every transfer (engine/local_transfer.hpp, which also holds the rule for downloads that do
// not complete), and upload bodies read from a local file, both through the shared speed
// limiter with traffic and progress events. A service downloads through cloud_download
// (engine/cloud/download.hpp), which uses the two download steps here.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
// when the file is longer than the known size). FailedFinal after "Could not open the local
// file {path}: {reason}".
boost::asio::awaitable<CloudResult<PreparedTarget>> cloud_prepare_local_target(
    const CommandContext& ctx, std::filesystem::path local_path, bool resume,
    std::optional<std::uint64_t> size = std::nullopt, std::string mark = {},
    bool can_check_resume = false);

// Streams the reply's body into the file: each chunk waited for under the session's
// inactivity deadline and cancellation, passed through the inbound speed limiter, written,
// counted as traffic and progress. The file is left for the caller to commit; a download that
// breaks off is abandoned (engine/local_transfer.hpp says what stays). FailedFinal for a
// local write failure, TimedOut for a body that broke off or stalled, Cancelled. A resumed
// file whose end did not match the body's first bytes ends the stream early without a
// failure: the file has started over at byte 0 (its position says so) and the caller asks
// for the file again.
// Downloads go through cloud_download (engine/cloud/download.hpp), which calls this.
// Turns bytes of a body into the file's in place (a service that encrypts on the client
// decrypts them); `at` is where they lie in the file. False when they cannot be, after logging
// why.
using BodyDecoder = std::function<bool(std::uint64_t at, std::span<std::uint8_t> bytes)>;

// With `decode`, each chunk is decoded before it is written (a failure gives Failed).
boost::asio::awaitable<CloudResult<void>> cloud_download_to_file(HttpReply reply,
                                                                 const CommandContext& ctx,
                                                                 LocalSink& file,
                                                                 TransferStatus& status,
                                                                 const BodyDecoder& decode = {});

// Logs a local write failure: "Could not write to the local file: {reason}", or "The server
// sent more than the file's size" for bytes past the bound.
void cloud_log_local_write_error(const CommandContext& ctx, const LocalFault& fault);

// An upload's source through the local end, with its options. FailedFinal after "Could not
// open the local file: {reason}".
boost::asio::awaitable<CloudResult<LocalSource>> cloud_open_local_source(
    const CommandContext& ctx, std::string local_path, LocalSource::Options options = {});
// The same, the file named in the sentence: "Could not open the local file {path}: {reason}"
// (a service that opens the whole file at the start of its upload).
boost::asio::awaitable<CloudResult<LocalSource>> cloud_open_named_local_source(
    const CommandContext& ctx, std::string local_path, LocalSource::Options options = {});

// Exactly `length` bytes of an upload's source from where it stands, in as many reads as it
// takes (a service that seals or encrypts whole pieces); a file that ends first gives a Read
// fault (EIO), a cancel while the source waited gives a Cancelled one.
boost::asio::awaitable<std::expected<Bytes, LocalFault>> cloud_read_exactly(LocalSource& source,
                                                                            std::size_t length);

// The most parts of one upload that go side by side: each holds a few buffers of
// kUploadChunkSize while it is sent, so this bounds an upload's memory whatever the part size.
inline constexpr std::size_t kMostPartsInFlight = 4;

// One progress record over the parts of an upload that go side by side: every part's bytes
// count in it as they are read, and a part sent again takes back what its last attempt had
// counted. The parts' bodies are read on the HTTP client's strand and opened on the session's,
// hence the lock.
class UploadPartsProgress {
 public:
  UploadPartsProgress(const CommandContext& ctx, std::uint64_t size, std::uint64_t parts);
  void restart_part(std::uint64_t part);
  void add(std::uint64_t part, std::uint64_t bytes);

 private:
  std::mutex mutex_;
  TransferStatus status_;
  EventSender events_;
  std::vector<std::uint64_t> counted_;  // by part, from 0
};

// The upload body over a byte range of a local file, read in chunks of at most 64 KiB. Each
// chunk passes the outbound speed limiter and is counted as traffic and progress before it
// is handed on. The progress record is started when the stream is opened.
class UploadChunkStream final : public RequestBodyStream {
 public:
  ~UploadChunkStream() override;
  boost::asio::awaitable<BodyPiece> next() override;
  void recycle(Bytes&& spent) override;
  bool reads_now() const override { return true; }
  std::optional<std::expected<std::size_t, HttpError>> read_now(
      std::span<std::uint8_t> into) override;
  const TransferStatus& progress() const { return progress_; }
  std::uint64_t remaining() const { return remaining_; }

 private:
  friend boost::asio::awaitable<CloudResult<std::unique_ptr<UploadChunkStream>>>
  cloud_open_local_file(const CommandContext& ctx, std::filesystem::path local_path,
                        std::uint64_t start, std::uint64_t length);
  friend boost::asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>>
  cloud_open_upload_range(const CommandContext& ctx, std::filesystem::path local_path,
                          std::uint64_t start, std::uint64_t length,
                          std::shared_ptr<TransferStatus> progress);
  friend boost::asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>>
  cloud_open_upload_part(const CommandContext& ctx, std::filesystem::path local_path,
                         std::uint64_t start, std::uint64_t length,
                         std::shared_ptr<UploadPartsProgress> progress, std::uint64_t part);
  explicit UploadChunkStream(EventSender events) : events_(std::move(events)) {}
  void count(std::uint64_t bytes);
  // The file opened at `start` for `length` bytes, no progress record started yet.
  static boost::asio::awaitable<CloudResult<std::unique_ptr<UploadChunkStream>>> open_range(
      const CommandContext& ctx, const std::filesystem::path& local_path, std::uint64_t start,
      std::uint64_t length);

  std::optional<LocalSource> source_;  // none once the range was read
  Bytes spare_;                        // a piece given back, read into next
  std::uint64_t remaining_ = 0;
  TransferStatus progress_;
  SpeedLimiterPtr limiter_;  // whether a limit applies, for the chunk size
  // The record of a whole upload that this range is one part of, and where its events go.
  std::shared_ptr<TransferStatus> shared_progress_;
  EventSender events_;
  // The record of an upload whose parts go side by side, and which part this range is.
  std::shared_ptr<UploadPartsProgress> parts_progress_;
  std::uint64_t part_ = 0;
};

// The size of a chunk of an upload body: large, so that a fast link is fed with few reads and
// hand-overs; small under a speed limit, so that the limit and the progress stay smooth.
inline constexpr std::size_t kUploadChunkSize = 1u << 20;
inline constexpr std::size_t kLimitedUploadChunkSize = 65536;

// Opens the file, moves to `start`, starts the progress (total: the whole file's size) and
// returns the stream of `length` bytes from there. FailedFinal after "Could not open the
// local file: {reason}".
boost::asio::awaitable<CloudResult<std::unique_ptr<UploadChunkStream>>> cloud_open_local_file(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length);

// The stream of cloud_open_local_file as a request body.
boost::asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_source(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length);

// One progress record over the ranges of a file that an upload sends one after another (its
// parts or segments): started here for the whole file, fed by every stream that
// cloud_open_upload_range opens with it.
std::shared_ptr<TransferStatus> cloud_start_upload_progress(const CommandContext& ctx,
                                                            std::uint64_t size);
// The stream of `length` bytes from `start`, counted in the upload's record rather than a
// record of its own; opening a range again (a part sent once more) sets the record back to its
// start. FailedFinal after "Could not open the local file: {reason}".
boost::asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_range(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length, std::shared_ptr<TransferStatus> progress);

// The stream of part `part` (from 0) of an upload whose parts go side by side: `length` bytes
// from `start`, counted in the upload's record; opening a part again (sent once more) takes
// back what it had counted. FailedFinal after "Could not open the local file: {reason}".
boost::asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_part(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length, std::shared_ptr<UploadPartsProgress> progress, std::uint64_t part);

// A request body of fixed bytes, the file range, then fixed bytes (multipart forms). The
// fixed bytes are neither limited nor counted.
boost::asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_file(
    Bytes before, Bytes after, const CommandContext& ctx, std::filesystem::path local_path,
    std::uint64_t start, std::uint64_t length);

// The metadata of a local file an upload sends, read on the blocking pool, with the path it was
// read at (what the upload then opens); FailedFinal after "Could not read the local file {}: {}"
// (a file that reads more than its size: OpenedSourceFile's reason), Cancelled on a cancel,
// TimedOut when the read outlasts the inactivity limit. A plain file is opened in the same trip
// to the pool, and the upload reads it from there (`opened`, for the upload's context).
struct LocalFileMetadata {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<core::FileTime> modified;
  bool is_dir = false;
  bool is_regular = false;
  // None for anything but a plain file, and for one that could not be opened: the upload's
  // own open says why.
  std::shared_ptr<const OpenedSourceFile> opened;
};
boost::asio::awaitable<CloudResult<LocalFileMetadata>> cloud_local_file_metadata(
    const CommandContext& ctx, std::filesystem::path path);

}  // namespace quillon::engine::cloud
