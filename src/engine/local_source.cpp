// The local end of uploads: the source file read on the blocking pool one buffer ahead of the
// protocol, with the outbound speed limiter, traffic and progress applied to what it hands out.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/async.hpp"
#include "engine/blocking.hpp"
#include "engine/channel.hpp"
#include "engine/deadline.hpp"
#include "engine/local_io.hpp"
#include "engine/local_transfer.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine {

namespace asio = boost::asio;

namespace {

// What one read on the pool asks for at least; more when the protocol takes larger pieces.
constexpr std::size_t kSourceBuffer = 256 * 1024;
// A file smaller than this is read whole as it is opened.
constexpr std::size_t kSmallWhole = 64 * 1024;

struct Filled {
  std::vector<std::uint8_t> bytes;  // empty at the end of the file
  int error = 0;
  bool changed = false;  // the file was not as it was opened once the read was done
  bool at_end = false;   // the read reached the file's size and found its end there
  // It read past its size while it stood as it was opened (a kernel's file, whose size says 0
  // and whose bytes come as they are read): no length can be sent ahead for it.
  bool reads_past_size = false;
};

// What says a file was written to: its size, modification and change times. A rewrite in
// place, a cut and an append each move at least one of them.
struct FileState {
  std::uint64_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileState of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
  }
  friend bool operator==(const FileState& a, const FileState& b) {
    return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// Whether the open file still stands as `opened` says, looked at after a read: the bytes read
// then belong to the file that was opened. An error number when it cannot be looked at.
std::expected<bool, int> still_as_opened(int fd, const FileState& opened) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(errno);
  return FileState::of(now) == opened;
}

// A read that reached the size the file had when it was opened looks one byte further: the
// end is found there, not taken from the size. A file whose size says less than it reads (grown
// meanwhile) is changed; one that cannot be read there (a size of 0 that stands for no length)
// fails with the read's error rather than pass for empty.
void find_end(Filled& out, int fd, std::uint64_t at) {
  std::uint8_t past = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &past, 1, static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    out.error = errno;
  } else if (n > 0) {
    out.changed = true;
    out.reads_past_size = true;
  } else {
    out.at_end = true;
  }
}

void note_state(Filled& out, int fd, const FileState& opened) {
  if (out.error != 0) return;
  if (auto same = still_as_opened(fd, opened); !same) {
    out.error = same.error();
  } else if (!*same) {
    out.changed = true;
    out.reads_past_size = false;
  }
}

// Reads up to `length` bytes at `offset` into `buffer` from `start` on (what stood there and
// after it is replaced), again after an interruption; with `whole`, again and again until they
// are all there or the file ends. Only memory the buffer did not hold yet is cleared first: a
// buffer read into again is overwritten as it stands. The file is then compared with its state
// when it was opened.
Filled read_into_at(const std::shared_ptr<UniqueFd>& fd, std::vector<std::uint8_t> buffer,
                    std::size_t start, std::uint64_t offset, std::size_t length, bool whole,
                    const FileState& opened) {
  Filled out;
  buffer.resize(start + length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd->fd(), buffer.data() + start + got, length - got,
                              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      break;
    }
    got += static_cast<std::size_t>(n);
    if (n == 0 || !whole) break;
  }
  buffer.resize(start + got);
  out.bytes = std::move(buffer);
  if (out.error == 0 && offset + got == opened.size) find_end(out, fd->fd(), opened.size);
  note_state(out, fd->fd(), opened);
  return out;
}

LocalFault changed_fault() { return LocalFault{LocalFault::Step::Changed, 0}; }

// Whether the open regular file reads a byte at the size `st` gave it while it still stands as
// `st` says: its size says less than it holds.
bool reads_past_size(int fd, const struct stat& st) {
  Filled probe;
  find_end(probe, fd, static_cast<std::uint64_t>(st.st_size));
  note_state(probe, fd, FileState::of(st));
  return probe.reads_past_size;
}

LocalFault changed_fault(const Filled& filled) {
  return LocalFault{
      filled.reads_past_size ? LocalFault::Step::UnknownSize : LocalFault::Step::Changed, 0};
}

}  // namespace

struct OpenedSourceFile::State {
  std::string path;
  std::shared_ptr<UniqueFd> fd;  // shared by the sources made from the file
  struct stat st {};
  std::optional<Filled> first;  // a small file's whole bytes, read as it was opened
};

OpenedSourceFile::OpenedSourceFile(std::unique_ptr<const State> state) : state_(std::move(state)) {}
OpenedSourceFile::~OpenedSourceFile() = default;

const std::string& OpenedSourceFile::path() const { return state_->path; }
std::uint64_t OpenedSourceFile::size() const {
  return static_cast<std::uint64_t>(state_->st.st_size);
}
core::FileTime OpenedSourceFile::modified() const {
  return core::FileTime(std::chrono::seconds(state_->st.st_mtim.tv_sec)) +
         std::chrono::nanoseconds(state_->st.st_mtim.tv_nsec);
}

std::vector<std::uint8_t> OpenedSourceFile::first_buffer() {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kSmallWhole + 1);
  return buffer;
}

std::expected<std::shared_ptr<const OpenedSourceFile>, LocalFault> OpenedSourceFile::open(
    std::string path, std::vector<std::uint8_t> first_buffer) {
  auto out = std::make_unique<State>();
  // A pipe with no writer must not hold the open up.
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return std::unexpected(LocalFault{LocalFault::Step::Open, errno});
  out->fd = std::make_shared<UniqueFd>(opened);
  if (::fstat(opened, &out->st) != 0)
    return std::unexpected(LocalFault{LocalFault::Step::Read, errno});
  if (S_ISDIR(out->st.st_mode)) return std::unexpected(LocalFault{LocalFault::Step::Open, EISDIR});
  if (!S_ISREG(out->st.st_mode))
    return std::unexpected(LocalFault{LocalFault::Step::NotRegular, 0});
  const int flags = ::fcntl(opened, F_GETFL);
  if (flags >= 0) (void)::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
  if (const auto size = static_cast<std::uint64_t>(out->st.st_size); size < kSmallWhole) {
    out->first = read_into_at(out->fd, std::move(first_buffer), 0, 0,
                              static_cast<std::size_t>(size), true, FileState::of(out->st));
  }
  // Refused before anything is sent: a protocol may send the stated size without a read. A
  // small file's whole read has looked past its size already.
  const std::optional<Filled>& first = out->first;
  const bool looked =
      first && first->error == 0 && (first->reads_past_size || (first->at_end && !first->changed));
  if (looked ? first->reads_past_size : reads_past_size(opened, out->st)) {
    return std::unexpected(LocalFault{LocalFault::Step::UnknownSize, 0});
  }
  // A failed whole read is made again by the source's first read, which reports it.
  if (out->first && out->first->error != 0) out->first.reset();
  out->path = std::move(path);
  return std::make_shared<const OpenedSourceFile>(std::move(out));
}

struct LocalSource::State {
  // Made with the command's context rather than filled in later: an empty context makes an
  // event sender's shared stamp and tally only to drop them, for every file uploaded.
  explicit State(const CommandContext& command) : ctx(command) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A thread of the source's own is let go of on the blocking pool: its end waits for a read
  // under way, which on a stalled disk must not hold up the session's thread.
  ~State() {
    if (own_pool_of) asio::post(own_pool_of->executor(), [held = std::move(pool)] {});
  }

  std::string path;
  std::shared_ptr<UniqueFd> fd;  // shared with a read running on the pool
  // The file as it was opened. Only its bytes up to that size are read, and every read ends
  // by looking at the file again: one written to meanwhile fails the upload rather than send
  // bytes that never stood together on disk.
  FileState opened;
  std::uint64_t size = 0;
  core::FileTime modified;
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<BlockingPool> own_pool_of;  // with a thread of its own, the pool it ends on
  SpeedLimiterPtr limiter;
  CommandContext ctx;  // for the limiter's wait under the cancel signal

  std::uint64_t position = 0;    // where the next piece handed out starts
  std::uint64_t read_ahead = 0;  // where the next read on the pool starts
  std::vector<std::uint8_t> current;
  std::size_t used = 0;               // of `current`
  std::size_t chunk = kSourceBuffer;  // what each read on the pool asks for
  std::optional<Receiver<Filled>> pending;
  bool ended = false;  // a read found the end at the size the file had when it was opened
  // A small file read whole as it was opened: its first read needs no other trip to the pool.
  // Dropped for any start but the file's.
  std::optional<Filled> opened_with;

  TransferStatus status;
  bool progress = false;
  bool count_traffic = true;
  bool reads_now = true;  // the file system takes reads that must not wait

  // Starts the read of the next buffer, reusing `spare`'s memory.
  void start_read(std::vector<std::uint8_t> spare) {
    // Taken here rather than on the pool, whose threads' allocator arenas keep what they took.
    if (spare.capacity() < chunk) spare.reserve(chunk);
    const std::size_t length = page_level_read_length(spare.data(), read_ahead, left(chunk));
    pending = start_blocking(pool.get(), [fd = fd, spare = std::move(spare), at = read_ahead,
                                          length, opened = opened]() mutable {
      return read_into_at(fd, std::move(spare), 0, at, length, false, opened);
    });
  }

  // At most `most` of the bytes the file had when it was opened, from the read-ahead on.
  std::size_t left(std::size_t most) const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(most, size > read_ahead ? size - read_ahead : 0));
  }

  // Counts `n` bytes let out as sent traffic and progress.
  void count_out(std::size_t n) {
    position += n;
    if (count_traffic) record_traffic(ctx.events, 0, n);
    if (progress) transfer_status_add(status, n, ctx.events);
  }

  // Lets `n` bytes out: through the speed limiter (false when the command was cancelled
  // meanwhile), then counted as sent traffic and progress.
  asio::awaitable<bool> pass_out(std::size_t n) {
    // Kept in a variable: g++ 12 built a co_return inside the `if` around the wait into an
    // illegal instruction.
    bool passed = true;
    if (limiter) passed = co_await speed_limit_wait(ctx, n, SpeedDirection::Outbound);
    if (passed) count_out(n);
    co_return passed;
  }
};

LocalSource::LocalSource(LocalSource&&) noexcept = default;
LocalSource& LocalSource::operator=(LocalSource&&) noexcept = default;
LocalSource::~LocalSource() = default;

asio::awaitable<std::expected<LocalSource, LocalFault>> LocalSource::open(const CommandContext& ctx,
                                                                          std::string path,
                                                                          Options options) {
  LocalSource source;
  source.state_ = std::make_unique<State>(ctx);
  auto& s = *source.state_;
  s.pool = ctx.blocking;
  if (options.own_thread && ctx.blocking) {
    s.pool = std::make_shared<BlockingPool>(1);
    s.own_pool_of = ctx.blocking;
  }
  std::shared_ptr<const OpenedSourceFile> file;
  if (ctx.opened_source && ctx.opened_source->path() == path) {
    file = ctx.opened_source;
  } else {
    auto job = [path = std::move(path), buffer = OpenedSourceFile::first_buffer()]() mutable {
      return OpenedSourceFile::open(std::move(path), std::move(buffer));
    };
    auto done = co_await run_local_job(s.pool.get(), std::move(job));
    if (!done) co_return std::unexpected(LocalFault{LocalFault::Step::Cancelled, ECANCELED});
    if (!*done) co_return std::unexpected(done->error());
    file = std::move(**done);
  }
  const OpenedSourceFile::State& opened = file->state();
  s.path = opened.path;
  s.fd = opened.fd;
  s.opened_with = opened.first;
  s.opened = FileState::of(opened.st);
  s.size = s.opened.size;
  s.modified = file->modified();
  s.limiter = options.limited ? ctx.speed_limiter : nullptr;
  s.count_traffic = options.count_traffic;
  co_return std::move(source);
}

std::uint64_t LocalSource::size() const { return state_->size; }
core::FileTime LocalSource::modified() const { return state_->modified; }
std::uint64_t LocalSource::position() const { return state_->position; }
const TransferStatus& LocalSource::progress() const { return state_->status; }

void LocalSource::start_at(std::uint64_t offset) {
  state_->position = offset;
  state_->read_ahead = offset;
  if (offset != 0) state_->opened_with.reset();
}

LocalSource::CheckSpan LocalSource::resume_check_span(std::uint64_t remote_size) const {
  return engine::resume_check_span(remote_size, state_->size);
}

asio::awaitable<std::expected<LocalSource::Resumed, LocalFault>> LocalSource::check_resume(
    const CommandContext& ctx, std::string_view remote, std::uint64_t remote_size,
    std::span<const std::uint8_t> server_end) {
  auto& s = *state_;
  const std::string local = s.path;
  const auto refuse = [&](std::string why) {
    send_log(ctx, core::LogKind::Error,
             fmt::format("{}, so the upload is not resumed and the file on the server is left "
                         "as it is",
                         why));
    return Resumed::Refused;
  };
  if (remote_size == 0) co_return Resumed::Continue;
  if (remote_size > s.size) {
    co_return refuse(
        fmt::format("{} is longer than {}: it is not a partial copy of it", remote, local));
  }
  const CheckSpan span = resume_check_span(remote_size);
  if (server_end.size() != span.length) {
    co_return refuse(
        fmt::format("The end of {} could not be read to compare it with {}", remote, local));
  }
  auto job = [fd = s.fd, span, opened = s.opened] {
    return read_into_at(fd, {}, 0, span.offset, span.length, true, opened);
  };
  auto done = co_await run_local_job(s.pool.get(), std::move(job));
  if (!done) co_return std::unexpected(LocalFault{LocalFault::Step::Cancelled, ECANCELED});
  if (done->error != 0) co_return std::unexpected(LocalFault{LocalFault::Step::Read, done->error});
  if (done->changed || done->bytes.size() != span.length)
    co_return std::unexpected(changed_fault());
  switch (partial_copy_check(remote_size, server_end, done->bytes)) {
    case PartialCopyCheck::Differs:
      co_return refuse(
          fmt::format("{} doesn't end with the bytes {} has before byte {}: it is not "
                      "a partial copy of this file",
                      remote, local, remote_size));
    case PartialCopyCheck::TellsNothing:
      co_return refuse(
          fmt::format("{} ends in bytes that cannot tell a partial copy from another "
                      "file (a run of one value, or too few distinct values)",
                      remote));
    case PartialCopyCheck::Copy:
      break;
  }
  if (remote_size == s.size) {
    send_log(ctx, core::LogKind::Status,
             fmt::format("{} ends with the bytes {} has there and is as long: nothing is left "
                         "to upload",
                         remote, local));
    co_return Resumed::Complete;
  }
  send_log(ctx, core::LogKind::Status,
           fmt::format("The end of {} matches {}, so the upload continues from byte {}", remote,
                       local, remote_size));
  start_at(remote_size);
  co_return Resumed::Continue;
}

CommandResult resumed_upload_result(LocalSource::Resumed resumed) {
  switch (resumed) {
    case LocalSource::Resumed::Continue:
      return CommandResult::Ok;
    case LocalSource::Resumed::Complete:
      return CommandResult::Skipped;
    case LocalSource::Resumed::Refused:
      break;
  }
  return CommandResult::FailedFinal;
}

void LocalSource::start_progress(const CommandContext& ctx) {
  state_->progress = true;
  state_->status = start_transfer_status(ctx.events, state_->size, state_->position);
}

asio::awaitable<std::expected<std::span<const std::uint8_t>, LocalFault>> LocalSource::read(
    std::size_t most) {
  auto& s = *state_;
  using Piece = std::span<const std::uint8_t>;
  s.chunk = std::max(s.chunk, most);
  if (s.used == s.current.size()) {
    if (s.ended) co_return Piece{};
    std::optional<Filled> filled = std::exchange(s.opened_with, std::nullopt);
    const bool whole = filled.has_value();
    if (!whole) {
      // Without a read ahead, the used buffer is read into again: one buffer in all.
      if (!s.pending) s.start_read(std::move(s.current));
      auto pending = std::move(*s.pending);
      s.pending.reset();
      filled = co_await async_receive(pending);
    }
    if (!filled) co_return std::unexpected(LocalFault{LocalFault::Step::Read, EIO});
    if (filled->error != 0)
      co_return std::unexpected(LocalFault{LocalFault::Step::Read, filled->error});
    // Short of the size it had when it was opened: the file was cut meanwhile.
    if (filled->changed || (filled->bytes.empty() && s.left(1) > 0)) {
      co_return std::unexpected(changed_fault(*filled));
    }
    std::vector<std::uint8_t> spare = std::exchange(s.current, std::move(filled->bytes));
    s.used = 0;
    s.read_ahead += s.current.size();
    if (filled->at_end) s.ended = true;
    if (s.current.empty()) co_return Piece{};
    // The next buffer is read while this one goes out, unless the protocol takes pieces so
    // large (SMB's multi-MiB WRITEs) that a second buffer would double the memory.
    if (!s.ended && s.chunk <= kSourceBuffer) s.start_read(std::move(spare));
  }
  const std::size_t n = std::min(most, s.current.size() - s.used);
  if (!co_await s.pass_out(n)) {
    co_return std::unexpected(LocalFault{LocalFault::Step::Cancelled, ECANCELED});
  }
  const Piece piece(s.current.data() + s.used, n);
  s.used += n;
  co_return piece;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> LocalSource::read_onto(
    std::vector<std::uint8_t> buffer, std::size_t most) {
  auto& s = *state_;
  const std::size_t start = buffer.size();
  // What read() holds already goes first, a read of it under way included.
  while (buffer.size() - start < most) {
    if (s.used == s.current.size() && !s.pending && !s.opened_with) break;
    auto piece = co_await read(most - (buffer.size() - start));
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) co_return std::move(buffer);
    buffer.insert(buffer.end(), piece->begin(), piece->end());
  }
  const std::size_t at = buffer.size();
  co_return co_await read_rest(std::move(buffer), at, most - (at - start));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> LocalSource::read_over(
    std::vector<std::uint8_t> buffer, std::size_t most) {
  auto& s = *state_;
  if (s.used != s.current.size() || s.pending || s.opened_with) {
    buffer.clear();
    co_return co_await read_onto(std::move(buffer), most);
  }
  co_return co_await read_rest(std::move(buffer), 0, most);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> LocalSource::read_rest(
    std::vector<std::uint8_t> buffer, std::size_t at, std::size_t rest) {
  auto& s = *state_;
  if (rest == 0 || s.ended) {
    buffer.resize(at);
    co_return std::move(buffer);
  }
  rest = s.left(rest);
  auto job = [fd = s.fd, buffer = std::move(buffer), at, from = s.read_ahead, rest,
              opened = s.opened]() mutable {
    return read_into_at(fd, std::move(buffer), at, from, rest, true, opened);
  };
  auto done = co_await run_local_job(s.pool.get(), std::move(job));
  if (!done) co_return std::unexpected(LocalFault{LocalFault::Step::Cancelled, ECANCELED});
  Filled filled = std::move(*done);
  if (filled.error != 0)
    co_return std::unexpected(LocalFault{LocalFault::Step::Read, filled.error});
  const std::size_t n = filled.bytes.size() - at;
  // Short of the size it had when it was opened: the file was cut meanwhile.
  if (filled.changed || n < rest) co_return std::unexpected(changed_fault(filled));
  if (!co_await s.pass_out(n)) {
    co_return std::unexpected(LocalFault{LocalFault::Step::Cancelled, ECANCELED});
  }
  s.read_ahead += n;
  if (filled.at_end) s.ended = true;
  co_return std::move(filled.bytes);
}

std::optional<std::expected<std::size_t, LocalFault>> LocalSource::read_now(
    std::span<std::uint8_t> into) {
  auto& s = *state_;
  if (s.used != s.current.size() || s.pending || s.opened_with || !s.reads_now) return std::nullopt;
  if (s.ended || into.empty()) return 0;
  if (s.limiter && s.limiter->current_limits(SpeedDirection::Outbound)) return std::nullopt;
  into = into.first(s.left(into.size()));
  // The end is found by a read of the pool's, which looks past the size.
  if (into.empty()) return std::nullopt;
  iovec part{into.data(), into.size()};
  ssize_t n;
  do {
    n = ::preadv2(s.fd->fd(), &part, 1, static_cast<off_t>(s.read_ahead), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN) return std::nullopt;
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      s.reads_now = false;
      return std::nullopt;
    }
    return std::unexpected(LocalFault{LocalFault::Step::Read, errno});
  }
  // Nothing where the file had bytes when it was opened: it was cut meanwhile.
  if (n == 0) return std::unexpected(changed_fault());
  // An inode's times are in memory: looking at them waits on no disk.
  if (auto same = still_as_opened(s.fd->fd(), s.opened); !same) {
    return std::unexpected(LocalFault{LocalFault::Step::Read, same.error()});
  } else if (!*same) {
    return std::unexpected(changed_fault());
  }
  const auto got = static_cast<std::size_t>(n);
  s.read_ahead += got;
  s.count_out(got);
  return got;
}

}  // namespace quillon::engine
