#include "engine/local_transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/decimal.hpp"
#include "engine/async.hpp"
#include "engine/blocking.hpp"
#include "engine/channel.hpp"
#include "engine/local_io.hpp"

namespace quillon::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string LocalFault::text() const {
  if (step == Step::Overrun) return "the server sent more than the file's size";
  return std::generic_category().message(error);
}

ResumeStart resume_start(std::uint64_t local_size, std::optional<std::uint64_t> remote_size) {
  if (!remote_size || local_size < *remote_size) return ResumeStart::Continue;
  return local_size == *remote_size ? ResumeStart::Complete : ResumeStart::Restart;
}

namespace {

struct ContentRange {
  std::optional<std::uint64_t> first;   // none for "*"
  std::optional<std::uint64_t> length;  // none for "*"
};

// "bytes first-last/length" or "bytes */length", blanks around the parts allowed.
std::optional<ContentRange> parse_content_range(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  if (!text.starts_with("bytes")) return std::nullopt;
  text = trim(text.substr(5));
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange out;
  const std::string_view range = trim(text.substr(0, slash));
  const std::string_view length = trim(text.substr(slash + 1));
  if (length != "*") {
    out.length = core::parse_decimal_u64(length);
    if (!out.length) return std::nullopt;
  }
  if (range != "*") {
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    out.first = core::parse_decimal_u64(trim(range.substr(0, dash)));
    if (!out.first || !core::parse_decimal_u64(trim(range.substr(dash + 1)))) return std::nullopt;
  }
  return out;
}

}  // namespace

RangedReply ranged_reply(std::uint16_t status, std::optional<std::string_view> content_range,
                         std::uint64_t offset, std::optional<std::uint64_t> known_size) {
  const auto range =
      content_range ? parse_content_range(*content_range) : std::optional<ContentRange>();
  if (status == 416) {
    std::optional<std::uint64_t> size = range ? range->length : std::nullopt;
    if (!size) size = known_size;
    if (offset > 0 && size == offset) return RangedReply::Complete;
    return offset > 0 ? RangedReply::Resend : RangedReply::Failed;
  }
  if (status < 200 || status > 299) return RangedReply::Failed;
  if (status != 206) return RangedReply::WholeBody;
  if (range && range->first == offset) return RangedReply::Body;
  return RangedReply::Resend;
}

// ---------------------------------------------------------------------------------------
// The sink's file, shared with the write running on the pool. The pool runs one job of a
// sink at a time and the sink waits for it before it looks at the file again.

namespace detail {

// What a sink gathers before it hands the bytes to a write, and the size of the buffers that
// small pieces are copied into.
constexpr std::size_t kSinkBuffer = 256 * 1024;

// Bytes waiting for the file, in order: whole blocks taken over from the caller and copies of
// smaller pieces.
struct Gathered {
  // Blocks under this size are copied: taking them over would make many small writes.
  static constexpr std::size_t kSmallestBlock = 16 * 1024;

  std::vector<std::vector<std::uint8_t>> blocks;
  std::size_t size = 0;

  bool empty() const { return size == 0; }
  void copy(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < data.size()) {
      blocks.emplace_back().reserve(std::max(kSinkBuffer, data.size()));
    }
    blocks.back().insert(blocks.back().end(), data.begin(), data.end());
    size += data.size();
  }
  void take(std::vector<std::uint8_t> block) {
    if (block.size() < kSmallestBlock) {
      copy(block);
      return;
    }
    size += block.size();
    blocks.push_back(std::move(block));
  }
};

struct SinkState {
  enum class Mode : std::uint8_t {
    InPlace,  // a new file, or a resumed one, written where it belongs
    Beside,   // a file beside the target that takes its place on commit
  };

  fs::path target;
  fs::path side;  // the file beside the target once opened
  Mode mode = Mode::InPlace;
  bool continues = false;             // in place on a file that exists (resumed, or a device)
  std::optional<mode_t> target_mode;  // the permissions of a regular target
  std::optional<std::uint64_t> size;
  bool preallocate = false;
  std::uint64_t offset = 0;

  // Written by the jobs.
  UniqueFd fd;
  bool created = false;  // the target was made by this run
  bool preallocated = false;
  std::uint64_t on_disk = 0;              // the file's length: the offset and what the jobs wrote
  bool finished = false;                  // committed or abandoned
  std::vector<std::uint8_t> handed_back;  // the block of the last whole-block write

  // Kept by the sink.
  bool target_existed = false;
  std::uint64_t position = 0;
  bool overrun = false;
  std::optional<LocalFault> failed;
  Gathered buffer;
  // Writes run in the task itself while they are quick on a local disk: handing each block to
  // another thread costs more than the write into the page cache.
  bool write_here = false;
  std::optional<Receiver<std::optional<LocalFault>>> pending;
  std::shared_ptr<BlockingPool> pool;
  TransferStatus status;
  EventSender events;
  bool progress = false;

  ~SinkState() {
    // A sink dropped without commit or abandon (its task was destroyed) cleans up as a
    // failure does, with what reached the disk.
    if (!finished) give_up();
  }

  static LocalFault fault(LocalFault::Step step, int error) { return LocalFault{step, error}; }

  std::optional<LocalFault> open_beside() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string name = target.filename().string();
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path candidate = target.parent_path() / fmt::format(".{}.{:08x}.quillon-part", name,
                                                              static_cast<std::uint32_t>(random()));
      const int opened =
          ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (opened < 0) {
        if (errno == EEXIST || errno == EINTR) continue;
        return fault(LocalFault::Step::Open, errno);
      }
      (void)::fchmod(opened, target_mode.value_or(0644) & 07777);
      fd = UniqueFd(opened);
      side = std::move(candidate);
      return std::nullopt;
    }
    return fault(LocalFault::Step::Open, EEXIST);
  }

  // Opens the file at the first write (or at commit), then reserves the remaining size.
  std::optional<LocalFault> ensure_open() {
    if (fd.fd() >= 0) return std::nullopt;
    if (mode == Mode::InPlace && continues) {
      int opened;
      do {
        opened = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      } while (opened < 0 && errno == EINTR);
      if (opened < 0) return fault(LocalFault::Step::Open, errno);
      fd = UniqueFd(opened);
      if (offset > 0 && ::lseek(opened, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return fault(LocalFault::Step::Open, errno);
      }
    } else if (mode == Mode::InPlace) {
      int opened;
      do {
        opened = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      } while (opened < 0 && errno == EINTR);
      if (opened < 0 && errno == EEXIST) {
        // Something appeared there meanwhile: it is not ours to destroy.
        mode = Mode::Beside;
        if (auto failed = open_beside()) return failed;
      } else if (opened < 0) {
        return fault(LocalFault::Step::Open, errno);
      } else {
        fd = UniqueFd(opened);
        created = true;
      }
    } else if (auto failed = open_beside()) {
      return failed;
    }
    on_disk = offset;
    if (preallocate && size && *size > offset) {
      // Reserved past the end of the file: its length stays the bytes written, so a partial
      // file is never taken for a complete one. A refusal (a full disk) is no failure, but
      // whatever was reserved before it is given back.
      preallocated = ::fallocate(fd.fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                                 static_cast<off_t>(*size - offset)) == 0;
      if (!preallocated) (void)::ftruncate(fd.fd(), static_cast<off_t>(offset));
    }
    return std::nullopt;
  }

  std::optional<LocalFault> write_block(std::span<const std::uint8_t> bytes) {
    if (auto failed = ensure_open()) return failed;
    const auto [written, error] = write_all(fd.fd(), bytes);
    on_disk += written;
    if (error != 0) return fault(LocalFault::Step::Write, error);
    return std::nullopt;
  }
  std::optional<LocalFault> write_gathered(const Gathered& gathered) {
    for (const auto& block : gathered.blocks) {
      if (auto failed = write_block(block)) return failed;
    }
    return std::nullopt;
  }

  std::optional<LocalFault> finish(std::optional<core::FileTime> modified) {
    if (auto failed = ensure_open()) return failed;
    if (preallocated && ::ftruncate(fd.fd(), static_cast<off_t>(on_disk)) != 0) {
      return fault(LocalFault::Step::Write, errno);
    }
    if (modified) {
      const auto since = modified->time_since_epoch();
      const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
      const timespec times[2] = {
          {0, UTIME_OMIT},
          {static_cast<time_t>(seconds.count()), static_cast<long>((since - seconds).count())}};
      (void)::futimens(fd.fd(), times);
    }
    fd.reset();
    if (mode == Mode::Beside) {
      if (::rename(side.c_str(), target.c_str()) != 0) return fault(LocalFault::Step::Write, errno);
      side.clear();
    }
    finished = true;
    return std::nullopt;
  }

  // The file after a failure: beside the target it is removed; in place it keeps what was
  // written (the offset after an overrun, which leaves this run's bytes suspect) and gives
  // back reserved space; a new file that ends empty is removed.
  void give_up() {
    finished = true;
    if (mode == Mode::Beside) {
      fd.reset();
      if (!side.empty()) ::unlink(side.c_str());
      return;
    }
    if (fd.fd() < 0) return;
    const std::uint64_t keep = overrun ? offset : on_disk;
    if (overrun || preallocated) (void)::ftruncate(fd.fd(), static_cast<off_t>(keep));
    fd.reset();
    if (created && keep == 0) ::unlink(target.c_str());
  }
};

}  // namespace detail

namespace {

using detail::kSinkBuffer;
// A write in the task that takes longer than this sends the file's later writes to the pool.
constexpr auto kSlowWrite = std::chrono::milliseconds(20);

// Whether `folder` lies on a local disk file system, where a write into the page cache does
// not wait for a device or a network.
bool on_local_disk(const fs::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Runs a job of the sink on its pool, or here when there is none; the outcome arrives on the
// channel.
template <class F>
Receiver<std::optional<LocalFault>> post_job(const std::shared_ptr<BlockingPool>& pool, F job) {
  auto [tx, rx] = make_channel<std::optional<LocalFault>>();
  if (!pool) {
    (void)tx.send(job());
  } else {
    asio::post(pool->executor(),
               [job = std::move(job), tx = std::move(tx)]() mutable { (void)tx.send(job()); });
  }
  return std::move(rx);
}

}  // namespace

LocalSink::LocalSink(LocalSink&&) noexcept = default;
LocalSink& LocalSink::operator=(LocalSink&&) noexcept = default;
LocalSink::~LocalSink() = default;

asio::awaitable<std::expected<LocalSink, LocalFault>> LocalSink::open(const CommandContext& ctx,
                                                                      SinkPlan plan) {
  auto state = std::make_shared<detail::SinkState>();
  state->target = fs::path(plan.path);
  state->size = plan.size;
  state->preallocate = plan.preallocate;
  state->pool = ctx.blocking;

  struct Looked {
    std::optional<LocalFault> fault;
    bool exists = false;
    bool regular = false;
    mode_t mode = 0;
    std::uint64_t length = 0;
    bool local_disk = false;
  };
  auto look = [target = state->target]() {
    Looked out;
    out.local_disk = on_local_disk(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    if (const fs::path parent = target.parent_path(); !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      struct stat folder {};
      if (::stat(parent.c_str(), &folder) != 0) {
        out.fault = LocalFault{LocalFault::Step::Folder, errno};
        return out;
      }
      if (!S_ISDIR(folder.st_mode)) {
        out.fault = LocalFault{LocalFault::Step::Folder, ENOTDIR};
        return out;
      }
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) out.fault = LocalFault{LocalFault::Step::Open, errno};
      return out;
    }
    out.exists = true;
    out.regular = S_ISREG(st.st_mode);
    out.mode = st.st_mode;
    if (S_ISDIR(st.st_mode)) out.fault = LocalFault{LocalFault::Step::Open, EISDIR};
    if (out.regular) out.length = static_cast<std::uint64_t>(st.st_size);
    return out;
  };
  Looked looked;
  if (ctx.blocking) {
    auto done = co_await run_blocking(*ctx.blocking, std::move(look));
    if (!done) co_return std::unexpected(LocalFault{LocalFault::Step::Open, ECANCELED});
    looked = std::move(*done);
  } else {
    looked = look();
  }
  if (looked.fault) co_return std::unexpected(*looked.fault);

  state->target_existed = looked.exists;
  if (looked.regular) state->target_mode = looked.mode;
  using Mode = detail::SinkState::Mode;
  const bool is_link = looked.exists && S_ISLNK(looked.mode);
  if (!looked.exists) {
    state->mode = Mode::InPlace;
  } else if (plan.resume && looked.regular &&
             resume_start(looked.length, plan.size) != ResumeStart::Restart) {
    state->mode = Mode::InPlace;
    state->offset = looked.length;
    state->continues = true;
  } else if (plan.resume && !looked.regular && !is_link) {
    // A device or a pipe takes the bytes as they come.
    state->mode = Mode::InPlace;
    state->continues = true;
  } else {
    state->mode = Mode::Beside;
  }
  state->position = state->offset;
  // A device or a pipe can hold a write up for ever: those always go to the pool.
  state->write_here = looked.local_disk && (!looked.exists || looked.regular || is_link);
  LocalSink sink;
  sink.state_ = std::move(state);
  co_return std::move(sink);
}

std::uint64_t LocalSink::offset() const { return state_->offset; }
std::uint64_t LocalSink::position() const { return state_->position; }
bool LocalSink::target_existed() const { return state_->target_existed; }
const TransferStatus& LocalSink::progress() const { return state_->status; }

void LocalSink::restart() {
  auto& s = *state_;
  s.buffer = {};
  if (s.continues && s.offset > 0) {
    s.mode = detail::SinkState::Mode::Beside;
    s.continues = false;
  }
  s.offset = 0;
  s.position = 0;
}

void LocalSink::start_progress(const CommandContext& ctx, std::optional<std::uint64_t> total) {
  state_->events = ctx.events;
  state_->progress = true;
  state_->status = start_transfer_status(ctx.events, total, state_->position);
}

asio::awaitable<std::expected<void, LocalFault>> LocalSink::wait_pending() {
  auto& s = *state_;
  if (s.pending) {
    auto pending = std::move(*s.pending);
    s.pending.reset();
    auto outcome = co_await async_receive(pending);
    if (!outcome) {
      if (!s.failed) s.failed = LocalFault{LocalFault::Step::Write, EIO};
    } else if (*outcome && !s.failed) {
      s.failed = **outcome;
    }
  }
  if (s.failed) co_return std::unexpected(*s.failed);
  co_return std::expected<void, LocalFault>{};
}

void LocalSink::start_job() {
  auto& s = *state_;
  auto job = [state = state_, bytes = std::exchange(s.buffer, {})] {
    return state->write_gathered(bytes);
  };
  if (!s.write_here) {
    s.pending = post_job(s.pool, std::move(job));
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  s.pending = post_job(nullptr, std::move(job));
  if (std::chrono::steady_clock::now() - started > kSlowWrite) s.write_here = false;
}

std::expected<void, LocalFault> LocalSink::accept(std::size_t size) {
  auto& s = *state_;
  if (s.failed) return std::unexpected(*s.failed);
  if (s.size && s.position + size > *s.size) {
    s.overrun = true;
    s.failed = LocalFault{LocalFault::Step::Overrun, 0};
    return std::unexpected(*s.failed);
  }
  s.position += size;
  if (s.progress) transfer_status_add(s.status, size, s.events);
  return {};
}

asio::awaitable<std::expected<void, LocalFault>> LocalSink::write(
    std::span<const std::uint8_t> data) {
  if (auto accepted = accept(data.size()); !accepted) co_return accepted;
  state_->buffer.copy(data);
  co_return co_await write_when_full();
}

asio::awaitable<std::expected<void, LocalFault>> LocalSink::write(std::vector<std::uint8_t>&& block) {
  if (auto accepted = accept(block.size()); !accepted) co_return accepted;
  state_->buffer.take(std::move(block));
  co_return co_await write_when_full();
}

asio::awaitable<std::expected<void, LocalFault>> LocalSink::write_when_full() {
  if (state_->buffer.size < kSinkBuffer) co_return std::expected<void, LocalFault>{};
  if (auto done = co_await wait_pending(); !done) co_return done;
  start_job();
  co_return std::expected<void, LocalFault>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> LocalSink::write(
    std::vector<std::uint8_t> block, std::size_t from, std::size_t length) {
  const auto data = std::span<const std::uint8_t>(block).subspan(from, length);
  if (auto accepted = accept(data.size()); !accepted) co_return std::unexpected(accepted.error());
  if (auto done = co_await wait_pending(); !done) co_return std::unexpected(done.error());
  auto& s = *state_;
  s.pending = post_job(s.pool, [state = state_, gathered = std::exchange(s.buffer, {}),
                                block = std::move(block), data]() mutable {
    auto failed = state->write_gathered(gathered);
    if (!failed) failed = state->write_block(data);
    state->handed_back = std::move(block);
    return failed;
  });
  if (auto done = co_await wait_pending(); !done) co_return std::unexpected(done.error());
  co_return std::exchange(s.handed_back, {});
}

asio::awaitable<std::expected<void, LocalFault>> LocalSink::commit(
    std::optional<core::FileTime> modified) {
  if (auto done = co_await wait_pending(); !done) {
    co_await abandon();
    co_return done;
  }
  auto& s = *state_;
  s.pending = post_job(s.pool, [state = state_, bytes = std::exchange(s.buffer, {}), modified] {
    if (auto failed = state->write_gathered(bytes)) return failed;
    return state->finish(modified);
  });
  if (auto done = co_await wait_pending(); !done) {
    co_await abandon();
    co_return done;
  }
  co_return std::expected<void, LocalFault>{};
}

asio::awaitable<void> LocalSink::abandon() {
  (void)co_await wait_pending();
  auto& s = *state_;
  if (s.finished) co_return;
  // What arrived is kept in place (a later resume continues from it), but not after an
  // overrun, nor once a write failed.
  const bool keep = !s.overrun && !s.failed && s.mode == detail::SinkState::Mode::InPlace;
  auto job = [state = state_,
              bytes = keep ? std::exchange(s.buffer, {}) : detail::Gathered{}]() {
    (void)state->write_gathered(bytes);
    state->give_up();
    return std::optional<LocalFault>();
  };
  s.buffer = {};
  auto rx = post_job(s.pool, std::move(job));
  (void)co_await async_receive(rx);
}

}  // namespace quillon::engine
