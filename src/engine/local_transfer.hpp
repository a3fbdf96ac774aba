#pragma once
// The local end of every download: a backend moves the bytes, this module opens the local
// target, writes on the blocking pool, keeps the progress record, decides how a resumed
// download starts and when it is complete, and commits the target with its modification
// time. FTP, SFTP, the encryption layer and the cloud services use it alike.
//
// The rule for a download that does not complete: a target that existed before is never
// destroyed. A download into a new file and a resumed download write in place, so what
// arrived stays as a partial file that a later resumed download continues; an overwrite
// writes beside the target and takes its place only once the whole file has arrived (a
// failed overwrite leaves the old file as it was). Nothing local is touched before the first
// byte arrives, so a server that refuses to send changes nothing. A target that is a symbolic
// link counts as an existing file and is never followed. Preallocated space is reserved
// beyond the end of the file, so the file's length is always the bytes written, and it is
// given back on every failure. Bytes past the remote file's known size fail the download and
// are dropped with everything else this run wrote.
//
//   auto sink = co_await LocalSink::open(ctx, {.path = path, .resume = true, .size = size});
//   if (!sink) { log the fault in the backend's words; }
//   sink->start_progress(ctx, size);
//   while (...) if (auto w = co_await sink->write(block); !w) { co_await sink->abandon(); ... }
//   auto done = co_await sink->commit(remote_time);
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"

namespace quillon::engine {

// What went wrong with a local file: the step and the system's error number.
struct LocalFault {
  enum class Step : std::uint8_t {
    Folder,   // the folders above the target could not be made
    Open,     // the target (or the file beside it) could not be opened
    Write,    // a write, the final cut or the final rename failed
    Overrun,  // more bytes came than the remote file's size
  };
  Step step = Step::Open;
  int error = 0;

  // The system's text of the error ("No space left on device"), or for an overrun "the
  // server sent more than the file's size".
  std::string text() const;
};

// How a resumed download starts from a local file of `local_size` bytes.
enum class ResumeStart : std::uint8_t {
  Continue,  // from the end of the local file
  Complete,  // the local file has the remote size: nothing to fetch
  Restart,   // the local file is longer than the remote one: from byte 0
};
ResumeStart resume_start(std::uint64_t local_size, std::optional<std::uint64_t> remote_size);

// How an HTTP download goes on after the reply to a request sent with "Range: bytes={offset}-"
// (no Range at offset 0).
enum class RangedReply : std::uint8_t {
  Body,       // the body continues the local file (206 whose Content-Range starts at offset)
  WholeBody,  // the body is the whole file (another 2xx): the download starts over at 0
  Complete,   // 416 and the server's "bytes */N" (else the known size) is the offset
  Resend,     // a 416 or 206 that does not fit the local file: send again without Range
  Failed,     // any other status
};
RangedReply ranged_reply(std::uint16_t status, std::optional<std::string_view> content_range,
                         std::uint64_t offset, std::optional<std::uint64_t> known_size);

// A download target.
struct SinkPlan {
  std::string path;
  bool resume = false;                // continue after the bytes of an existing file
  std::optional<std::uint64_t> size;  // the remote size when known; writes past it fail
  bool preallocate = false;           // reserve the remaining size at the first write
};

namespace detail {
struct SinkState;
}

// The local file of one download. Writes gather in the sink and go to the blocking pool,
// one at a time, while the next bytes arrive (in the calling task when the context has no
// pool, and while they stay quick on a local disk file system); a failed write is reported by
// a later write or by commit.
class LocalSink {
 public:
  LocalSink(LocalSink&&) noexcept;
  LocalSink& operator=(LocalSink&&) noexcept;
  // Abandons a sink that was neither committed nor abandoned.
  ~LocalSink();

  // Makes the folders above the target and looks at it (never through a link). With `resume`
  // an existing file is continued from its end (from 0 when it is longer than the known
  // size); otherwise an existing file is replaced on commit.
  static boost::asio::awaitable<std::expected<LocalSink, LocalFault>> open(
      const CommandContext& ctx, SinkPlan plan);

  // Where this run started: the resume offset, 0 for a fresh download.
  std::uint64_t offset() const;
  // The bytes of the file so far: the offset and what this run accepted.
  std::uint64_t position() const;
  // Whether the target existed when the sink was opened (a link counts).
  bool target_existed() const;

  // Starts over at byte 0, before anything of this run was written (the server ignored the
  // resume request): the partial file stays as it is until the whole file replaces it.
  void restart();

  // Starts the progress record (TransferStatusEvent) at the offset; each write adds to it.
  void start_progress(const CommandContext& ctx, std::optional<std::uint64_t> total);
  const TransferStatus& progress() const;

  boost::asio::awaitable<std::expected<void, LocalFault>> write(std::span<const std::uint8_t> data);
  // Takes a received block over instead of copying it (small blocks are still copied).
  boost::asio::awaitable<std::expected<void, LocalFault>> write(std::vector<std::uint8_t>&& block);
  // Writes the `length` bytes at `from` in `block` straight from it, after what earlier writes
  // gathered, and hands `block` back once they are in the file: a download that receives
  // whole chunks reads each into the same block and holds one chunk in all.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> write(
      std::vector<std::uint8_t> block, std::size_t from, std::size_t length);
  // Writes what is left, gives back preallocated space, sets the modification time when
  // given and puts a file written beside the target in its place.
  boost::asio::awaitable<std::expected<void, LocalFault>> commit(
      std::optional<core::FileTime> modified = std::nullopt);
  // Ends a download that did not complete, by the rule above: in place, what arrived is
  // written and kept (nothing after an overrun); beside the target, the new file is removed.
  boost::asio::awaitable<void> abandon();

 private:
  LocalSink() = default;
  // Counts `size` more bytes (a failure already met, or bytes past the known size, refuse).
  std::expected<void, LocalFault> accept(std::size_t size);
  boost::asio::awaitable<std::expected<void, LocalFault>> wait_pending();
  // Hands what was gathered to a write job once it reaches the sink's buffer size.
  boost::asio::awaitable<std::expected<void, LocalFault>> write_when_full();
  void start_job();

  std::shared_ptr<detail::SinkState> state_;
};

}  // namespace quillon::engine
