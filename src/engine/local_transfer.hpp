#pragma once
// The local end of every download: a backend moves the bytes, this module opens the local
// target, writes on the blocking pool, keeps the progress record, decides how a resumed
// download starts and when it is complete, and commits the target with its modification
// time. FTP, SFTP, the encryption layer and the cloud services use it alike.
//
// The rule for a download that does not complete: a target that existed before is never
// destroyed. A download into a new file and a resumed download write in place, so what
// arrived stays as a partial file that a later resumed download continues; an overwrite
// writes beside the target (in one part file per target, ".name.quillon-part", or a short
// name when that would be too long) and takes its place only once the whole file has arrived
// (a failed overwrite leaves the old file as it was). Where the folder allows no file beside
// the target, or the replacement could not keep the old file's owner and group, the target is
// written in place, as an editor would. A part file left by a run that was killed is removed
// when the target is next written. Nothing local is touched before the first byte arrives (not
// even the folders above the target), so a server that refuses to send changes nothing. A
// target that is a symbolic link counts as an existing file and is never followed; a pipe, a
// device or a socket is refused. The replacement keeps the old file's permissions without the
// set-user-ID and set-group-ID bits; a new file follows the umask. The folder is held open
// from the sink's opening (or the first write, which makes it), so a folder moved meanwhile
// still receives the file. Whether a resumed download continues the local file it finds, checks
// it against the server's bytes first (where the protocol can read from an offset and ask
// again: SinkPlan::can_check_resume), or downloads the whole file again beside it is the rule
// of engine/resume_decision.hpp, which the sink follows and whose status lines it logs.
// Preallocated space is reserved beyond the end of the file, so the file's length is always the
// bytes written, and it is given back on every failure. Bytes past the remote file's known size
// fail the download and are dropped with everything else this run wrote.
//
// Every file operation runs on the blocking pool: a write that blocks (a frozen or network
// disk) holds up only its own download.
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
#include "engine/resume_decision.hpp"

namespace quillon::engine {

// What went wrong with a local file: the step and the system's error number.
struct LocalFault {
  enum class Step : std::uint8_t {
    Folder,       // the folders above the target could not be made
    Open,         // the target (or the file beside it) could not be opened
    Write,        // a write, the final cut or the final rename failed
    Overrun,      // more bytes came than the remote file's size
    NotRegular,   // the target is a pipe, a device or a socket
    Read,         // reading an upload's source failed
    Cancelled,    // the command was cancelled while the source waited for the speed limiter
    Mismatch,     // a resumed file's end differs from the server's bytes: ask again from 0
    Changed,      // an upload's source was written to, cut or grown while it was read
    UnknownSize,  // an upload's source reads more than its size says, as a kernel's file does
    Gone,         // a download's target was removed or replaced while it was written in place
  };
  Step step = Step::Open;
  int error = 0;

  // The system's text of the error ("No space left on device"), for an overrun "the server
  // sent more than the file's size", for a target that is no file "it is not a regular
  // file", for a source written to while it was read "it changed while it was being read", for
  // one that reads more than its size says "its size isn't known before it is read", for a
  // target removed or replaced under the download "it was removed or replaced while it was
  // being written".
  std::string text() const;
};

// A download target.
struct SinkPlan {
  std::string path;
  // Continue after the bytes of an existing file.
  bool resume = false;
  // The remote size when known; writes past it fail.
  std::optional<std::uint64_t> size = std::nullopt;
  // Reserve the remaining size at the first write.
  bool preallocate = false;
  // Kept on a file written in place until it is committed (local_partial_mark reads it): what
  // names the remote file as it was when this download began. Empty: the download cannot name
  // it, so a partial file it leaves is checked like any other file when it is resumed.
  std::string mark = {};
  // The protocol reads the remote file from any offset, and when a write answers
  // LocalFault::Step::Mismatch it asks for the file again from offset(), as often as it is
  // answered so. A resumed file without this download's mark is then checked: the download
  // starts at byte 0 and its first bytes must repeat the file's first ones; then (Mismatch) it
  // starts again kResumeCheckBytes before the file's end (offset() says where), those bytes must
  // repeat the file's last ones, and only then is the file continued (a short file is compared
  // whole in one reply). A file that differs is downloaded again beside itself from byte 0.
  // Without, such a file is downloaded again beside itself.
  bool can_check_resume = false;
};

namespace detail {
struct SinkState;
}

// The local file of one download. Writes gather in the sink and go to the blocking pool,
// one at a time, while the next bytes arrive (in the calling task only when the context has
// no pool); a failed write is reported by a later write or by commit.
class LocalSink {
 public:
  LocalSink(LocalSink&&) noexcept;
  LocalSink& operator=(LocalSink&&) noexcept;
  // Abandons a sink that was neither committed nor abandoned.
  ~LocalSink();

  // Looks at the target (never through a link); the folders above it are made at the first
  // write. With `resume` an existing file is continued from its end (from 0 when it is longer
  // than the known size); otherwise an existing file is replaced on commit. A target that is
  // no regular file, or a file its own permissions keep from being written, is refused.
  static boost::asio::awaitable<std::expected<LocalSink, LocalFault>> open(
      const CommandContext& ctx, SinkPlan plan);

  // Where this run started, the offset to ask the server for: the resume offset (less the
  // bytes to check before it), 0 for a fresh download.
  std::uint64_t offset() const;
  // The bytes of the file so far: the offset and what this run accepted.
  std::uint64_t position() const;
  // Whether the first bytes of the reply are still to be compared with the end of a resumed
  // file that is not this download's own (the sink logs how the comparison ends).
  bool checks_resume() const;
  // Whether the target existed when the sink was opened (a link counts).
  bool target_existed() const;
  // Whether a download that ends now leaves what arrived at the target, for a later resume
  // (a new file, a resumed one, a file written in place), rather than the old file untouched.
  bool keeps_partial() const;

  // Starts over at byte 0, before anything of this run was written (the server ignored the
  // resume request, or the file's end did not match): the partial file stays as it is until
  // the whole file replaces it.
  void restart();
  // For a reply that ended while the end of a resumed file was still being compared with it:
  // the server's file is shorter than the local one, so this is no partial copy of it. Starts
  // over as restart() does and logs why; false (nothing done) when no comparison was under way.
  bool restart_if_unchecked();
  // Bytes past `end` fail the download from now on, as bytes past the size in the plan do (a
  // reply that names where its bytes end); none lifts the bound.
  void limit(std::optional<std::uint64_t> end);

  // Starts the progress record (TransferStatusEvent) at the offset; each write adds to it.
  void start_progress(const CommandContext& ctx, std::optional<std::uint64_t> total);
  const TransferStatus& progress() const;

  boost::asio::awaitable<std::expected<void, LocalFault>> write(std::span<const std::uint8_t> data);
  // Takes a received block over instead of copying it (small blocks are still copied).
  boost::asio::awaitable<std::expected<void, LocalFault>> write(std::vector<std::uint8_t>&& block);
  // An emptied block whose bytes are already in the file (none: empty, without capacity), for
  // the caller to receive its next bytes in: a download that takes its chunks over hands the
  // blocks back this way and keeps reusing the same few buffers.
  std::vector<std::uint8_t> spare_block();
  // Takes the `length` bytes at `from` in `block` over (a received message's data behind its
  // header; small pieces are copied), to be written from it after what earlier writes gathered
  // while the next bytes arrive, and hands back a block whose bytes are already in the file
  // (none: empty, without capacity) for the caller to receive its next message in. The block
  // keeps the size it was written with, so that sizing it to the next message costs no zeroing:
  // its bytes are stale, and the caller overwrites all it keeps of them.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> write(
      std::vector<std::uint8_t> block, std::size_t from, std::size_t length);
  // Writes what is left, gives back preallocated space, sets the modification time when
  // given and puts a file written beside the target in its place.
  boost::asio::awaitable<std::expected<void, LocalFault>> commit(
      std::optional<core::FileTime> modified = std::nullopt);
  // Ends a download that did not complete, by the rule above: in place, what arrived is
  // written and kept (nothing after an overrun); beside the target, the new file is removed.
  boost::asio::awaitable<void> abandon();
  // Ends a download whose bytes failed a check (a hash or a signature over the whole file): as
  // abandon, but nothing this run wrote is kept, in place as beside the target.
  boost::asio::awaitable<void> reject();

 private:
  LocalSink() = default;
  // Counts `size` more bytes (a failure already met, or bytes past the known size, refuse).
  std::expected<void, LocalFault> accept(std::size_t size);
  // While a resumed file is checked: how many of the reply's first bytes matched the file and
  // were taken (none to write), or Mismatch when they differ and the protocol must ask again
  // from byte 0 (the sink has started over, beside the file; a reply that began at byte 0 is
  // simply written beside it from the start).
  std::expected<std::size_t, LocalFault> take_checked(std::span<const std::uint8_t> data);
  // A spare block as it was written (its size kept); none: empty, without capacity.
  std::vector<std::uint8_t> written_block();
  boost::asio::awaitable<std::expected<void, LocalFault>> wait_pending();
  // Hands what was gathered to a write job once it reaches the sink's buffer size.
  boost::asio::awaitable<std::expected<void, LocalFault>> write_when_full();
  void start_job();

  std::shared_ptr<detail::SinkState> state_;
};

// The shared step of a resumed download whose reply is not 206: with `offset` above 0 and
// such a status it logs `note` as a status line, sets the file back to byte 0 (written beside
// the target, so the partial stays until the whole file replaces it) and sets `offset` to 0.
// Whether it restarted. Call it before any byte of the reply is written.
bool restart_download_if_resume_ignored(const CommandContext& ctx, std::uint16_t status,
                                        LocalSink& file, std::uint64_t& offset,
                                        std::string_view note = kIgnoredResumeNote);

// An upload's source file opened ahead of its reads, as LocalSource::open opens one (through
// links, never blocking on a pipe; a file smaller than 64 KiB read whole; a file that reads
// more than its size says refused with LocalFault::Step::UnknownSize, as a kernel's file does:
// /proc/cpuinfo says 0 bytes and reads thousands, so no length can be sent ahead of its
// bytes). An upload that looks at its file before it sends opens it so, in that same trip to
// the blocking pool, and hands it on in its context (CommandContext::opened_source): the
// sources it then opens at that path are made from it without another trip, and read the very
// file whose size was looked at. The sources made from it share its descriptor.
class OpenedSourceFile {
 public:
  struct State;
  explicit OpenedSourceFile(std::unique_ptr<const State> state);
  OpenedSourceFile(const OpenedSourceFile&) = delete;
  OpenedSourceFile& operator=(const OpenedSourceFile&) = delete;
  ~OpenedSourceFile();

  // Opens the file on the calling thread, which waits on the file system: run it on the
  // blocking pool. `first_buffer` (first_buffer()) holds a small file's bytes.
  static std::expected<std::shared_ptr<const OpenedSourceFile>, LocalFault> open(
      std::string path, std::vector<std::uint8_t> first_buffer);
  // The memory for a small file's bytes, taken before the trip to the pool: memory a pool
  // thread takes comes from that thread's own allocator arena, which keeps it.
  static std::vector<std::uint8_t> first_buffer();

  const std::string& path() const;
  // The file's size and modification time as it was opened.
  std::uint64_t size() const;
  core::FileTime modified() const;
  const State& state() const { return *state_; }

 private:
  std::unique_ptr<const State> state_;
};

// The local file of one upload: opened on the blocking pool (through links, never blocking on
// a pipe), read there ahead of the protocol in buffers of 256 KiB, each piece passed through
// the outbound speed limiter and counted as traffic and progress before the protocol gets it.
// Only the bytes the file had when it was opened are read, and after every read its size and
// its modification and change times are compared with those it had then: a file written to,
// cut or grown meanwhile fails the read with LocalFault::Step::Changed, so that an upload never
// completes with bytes that did not stand together on disk. Its end is found by a read at that
// size, never taken from the size alone: a file that cannot be read there fails with the read's
// error instead of passing for complete.
// A protocol only moves the bytes it is given:
//
//   auto source = co_await LocalSource::open(ctx, path);
//   if (!source) { log the fault in the backend's words; }
//   source->start_at(remote_size_for_resume);  // before the first read
//   source->start_progress(ctx);
//   for (;;) { auto piece = co_await source->read(most); if (!piece) ...; if (piece->empty())
//   break; send it }
class LocalSource {
 public:
  LocalSource(LocalSource&&) noexcept;
  LocalSource& operator=(LocalSource&&) noexcept;
  ~LocalSource();

  struct Options {
    // Off: the sent traffic is left to a protocol that counts whole messages on the wire (SMB).
    bool count_traffic = true;
    // Off: the reads pass no speed limiter; the protocol waits on it where it sends (Proton's
    // blocks, which reach the wire encrypted and in another size).
    bool limited = true;
    // On: the file is opened and read on a thread of the source's own instead of the blocking
    // pool, so that its reads never queue behind work the upload keeps the pool busy with
    // (Proton's sealing). The thread is let go of on the pool when the source ends, since its
    // end waits for a read under way.
    bool own_thread = false;
  };
  // A file the context holds opened already at this path (CommandContext::opened_source) is
  // read from there, without a trip to the blocking pool.
  static boost::asio::awaitable<std::expected<LocalSource, LocalFault>> open(
      const CommandContext& ctx, std::string path, Options options);
  static boost::asio::awaitable<std::expected<LocalSource, LocalFault>> open(
      const CommandContext& ctx, std::string path) {
    return open(ctx, std::move(path), Options{});
  }

  // The file's size and modification time when it was opened.
  std::uint64_t size() const;
  core::FileTime modified() const;

  // Reads from `offset` on (a resumed upload); only before the first read.
  void start_at(std::uint64_t offset);

  // A resumed upload onto a server file that is not known for this upload's own partial file
  // is checked as a resumed download is: the bytes before the server file's end (the span
  // resume_check_span names, read from the server) must repeat the source's at that offset and
  // tell files apart (or cover the whole server file). Only then is it continued from its end
  // (start_at), or left as it is when it holds the whole source. A server file longer than the
  // source, or one whose end differs or tells nothing, is never continued nor overwritten: the
  // upload fails. check_resume logs how the check ended.
  using CheckSpan = ResumeCheckSpan;
  CheckSpan resume_check_span(std::uint64_t remote_size) const;
  enum class Resumed : std::uint8_t { Continue, Complete, Refused };
  // `remote` names the server's file in the log; `server_end` is what the server sent of the
  // span.
  boost::asio::awaitable<std::expected<Resumed, LocalFault>> check_resume(
      const CommandContext& ctx, std::string_view remote, std::uint64_t remote_size,
      std::span<const std::uint8_t> server_end);
  // Starts the progress record (TransferStatusEvent) from the start offset to the size; each
  // read adds to it.
  void start_progress(const CommandContext& ctx);
  const TransferStatus& progress() const;
  // Where the next read starts.
  std::uint64_t position() const;

  // The next bytes of the file, at most `most` (none at its end), valid until the next read.
  // They have passed the outbound speed limiter (Step::Cancelled when the command was
  // cancelled meanwhile) and count as sent traffic and progress.
  boost::asio::awaitable<std::expected<std::span<const std::uint8_t>, LocalFault>> read(
      std::size_t most);
  // The next bytes of the file, `most` of them (fewer only at its end), put after the end of
  // `buffer`, which is handed to the blocking pool for the read and back, so that a large piece
  // is read straight into the caller's memory instead of through the source's own buffers. The
  // limiter, traffic and progress as read() applies them.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> read_onto(
      std::vector<std::uint8_t> buffer, std::size_t most);
  // read_onto into `buffer` from its start: its bytes are replaced and its memory is read into as
  // it stands, so that a buffer handed back after each piece is neither allocated nor cleared
  // again. The buffer comes back holding just the bytes read.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> read_over(
      std::vector<std::uint8_t> buffer, std::size_t most);
  // The next bytes of the file read straight into `into`, when that needs no wait: nothing is
  // held or being read ahead, no outbound speed limit applies and the page cache holds them (a
  // read that would wait on the disk is not made). How many (0 at the end), counted as read()
  // counts them; none when they could not be read so.
  std::optional<std::expected<std::size_t, LocalFault>> read_now(std::span<std::uint8_t> into);

 private:
  LocalSource() = default;
  // Reads up to `rest` bytes from the read-ahead position into `buffer` from `at` on.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> read_rest(
      std::vector<std::uint8_t> buffer, std::size_t at, std::size_t rest);
  struct State;
  std::unique_ptr<State> state_;
};

// What a resumed upload's transfer ends with after LocalSource::check_resume: Ok to go on, Skipped
// for a server file that holds the whole source, FailedFinal for one that is refused (a repeat
// would meet it again).
CommandResult resumed_upload_result(LocalSource::Resumed resumed);

}  // namespace quillon::engine
