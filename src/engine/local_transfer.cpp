#include "engine/local_transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "engine/async.hpp"
#include "engine/blocking.hpp"
#include "engine/channel.hpp"
#include "engine/local_io.hpp"

namespace quillon::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string LocalFault::text() const {
  if (step == Step::Overrun) return "the server sent more than the file's size";
  if (step == Step::NotRegular) return "it is not a regular file";
  if (step == Step::Cancelled) return "cancelled";
  if (step == Step::Mismatch) return "the local file is not a partial copy of the server's file";
  if (step == Step::Changed) return "it changed while it was being read";
  if (step == Step::UnknownSize) return "its size isn't known before it is read";
  if (step == Step::Gone) return "it was removed or replaced while it was being written";
  return std::generic_category().message(error);
}

// ---------------------------------------------------------------------------------------
// The sink's file, shared with the write running on the pool. The pool runs one job of a
// sink at a time and the sink waits for it before it looks at the file again.

namespace detail {

// The size of the buffers that small pieces are copied into.
constexpr std::size_t kSinkBuffer = 256 * 1024;
// What a sink gathers before it hands the bytes to a write on the blocking pool. Each hand-over
// costs wake-ups of a pool thread and of the download's task; at a few hundred MiB a second,
// 256 KiB batches made a thousand of them a second and slowed the download by a quarter. One
// batch is written while the next gathers, so a download holds at most twice this.
constexpr std::size_t kSinkHandOver = 2 * 1024 * 1024;
// The most one write call takes (see write_gathered).
constexpr std::size_t kSinkWriteCall = 64 * 1024;
// Emptied blocks a sink keeps for reuse: this many, or all of the last written batch where it
// had more (a download handing over 64 KiB blocks fills a batch with over 32, all of them needed
// again for the next one); and the largest it keeps.
constexpr std::size_t kSpareBlocks = 16;
constexpr std::size_t kLargestSpare = 4 * 1024 * 1024;

// Bytes waiting for the file, in order: whole blocks taken over from the caller and copies of
// smaller pieces.
struct Gathered {
  // Blocks under this size are copied: taking them over would make many small writes.
  static constexpr std::size_t kSmallestBlock = 16 * 1024;

  std::vector<std::vector<std::uint8_t>> blocks;
  // Where the bytes of each block start (a received message's header stays out of the file).
  std::vector<std::size_t> starts;
  std::size_t size = 0;

  bool empty() const { return size == 0; }
  std::span<const std::uint8_t> bytes(std::size_t i) const {
    return std::span<const std::uint8_t>(blocks[i]).subspan(starts[i]);
  }
  // `spares`: emptied blocks to copy into before a new one is allocated.
  void copy(std::span<const std::uint8_t> data,
            std::vector<std::vector<std::uint8_t>>* spares = nullptr) {
    if (data.empty()) return;
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < data.size()) {
      if (spares != nullptr && !spares->empty() && spares->back().capacity() >= data.size()) {
        blocks.push_back(std::move(spares->back()));
        spares->pop_back();
        blocks.back().clear();  // a spare keeps its written bytes' size
      } else {
        blocks.emplace_back().reserve(std::max(kSinkBuffer, data.size()));
      }
      starts.push_back(0);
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
    starts.push_back(0);
  }
  // The `length` bytes at `from` in `block` (at least kSmallestBlock of them).
  void take(std::vector<std::uint8_t> block, std::size_t from, std::size_t length) {
    block.resize(from + length);
    size += length;
    blocks.push_back(std::move(block));
    starts.push_back(from);
  }
};

struct SinkState {
  enum class Mode : std::uint8_t {
    InPlace,  // a new file, a resumed one, or an old one replaced where it stands
    Beside,   // a file beside the target that takes its place on commit
  };

  fs::path target;
  fs::path parent;   // the folder of the target ("." for a bare name)
  std::string name;  // the target's name in it
  std::string side;  // the name of the file beside the target once opened
  Mode mode = Mode::InPlace;
  bool continues = false;              // in place on a file that exists (resumed)
  bool truncates = false;              // in place on an old file that this run replaces
  std::optional<struct stat> regular;  // the target as it was, when a regular file
  std::optional<std::uint64_t> size;
  bool preallocate = false;
  // On the file while written in place, removed on commit; a new file written whole at its
  // commit is never left partial by this run, and gets none.
  std::string mark;
  std::uint64_t offset = 0;  // where the reply starts
  // The bytes of the existing file this run keeps: where its writes start (the offset, or for
  // a file being checked, the file's length).
  std::uint64_t kept = 0;

  // Written by the jobs.
  UniqueFd folder;  // the target's folder, held from the open (or the first write) on
  UniqueFd fd;
  bool created = false;  // the target was made by this run
  bool marked = false;   // the mark was put on the file by this run
  bool preallocated = false;
  std::uint64_t on_disk = 0;  // the file's length: the offset and what the jobs wrote
  bool finished = false;      // committed or abandoned
  // The blocks of the last batch, once they are in the file.
  std::vector<std::vector<std::uint8_t>> written;

  // Kept by the sink.
  // A resumed file without this download's mark: its bytes before `kept` that the reply, which
  // starts at `offset`, must repeat before anything is written; `checked` of them matched.
  std::vector<std::uint8_t> check;
  std::size_t checked = 0;
  // The file's last bytes, compared once its first ones (in `check`) have matched, by a reply
  // that starts at `tail_offset`.
  std::vector<std::uint8_t> tail_check;
  std::uint64_t tail_offset = 0;
  EventSender log;  // where the sink says why it resumes or starts again
  bool target_existed = false;
  std::uint64_t position = 0;
  bool overrun = false;
  std::optional<LocalFault> failed;
  Gathered buffer;
  // Emptied blocks of written batches, filled again rather than allocated anew: a download
  // that allocates and frees a buffer for every chunk spends much of its time in page faults
  // and in the allocator giving memory back to the system.
  std::vector<std::vector<std::uint8_t>> spares;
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

  // The name of the target's part file: ".name.quillon-part", or where that would be longer
  // than a name may be, a short one made from the name's hash. `unique` adds a random tag,
  // for a second download of the same target at the same time.
  std::string part_name(bool unique) const {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string tag =
        unique ? fmt::format(".{:08x}", static_cast<std::uint32_t>(random())) : std::string();
    std::string out = fmt::format(".{}{}.quillon-part", name, tag);
    if (out.size() <= NAME_MAX) return out;
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const unsigned char c : name) hash = (hash ^ c) * 1099511628211ULL;
    return fmt::format(".{:016x}{}.quillon-part", hash, tag);
  }

  // Removes the part file a killed run of this target left; one that a running download
  // holds (it keeps a lock on it) stays. False when a running download holds it.
  bool remove_stale_part(const std::string& part) {
    int opened;
    do {
      opened = ::openat(folder.fd(), part.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
      // Not there, or something that is no file of ours (a link) under our name.
      if (errno == ELOOP) (void)::unlinkat(folder.fd(), part.c_str(), 0);
      return true;
    }
    UniqueFd held(opened);
    struct stat st {};
    if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) return false;
    (void)::unlinkat(folder.fd(), part.c_str(), 0);
    return true;
  }

  // Opens the file beside the target with the old file's owner, group and permissions (no
  // set-user-ID or set-group-ID bit). A folder that allows no new file, or an owner that this
  // process cannot give, sends the download in place instead.
  std::optional<LocalFault> open_beside() {
    const bool free = remove_stale_part(part_name(false));
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string candidate = part_name(!free || attempt > 0);
      // A new file follows the umask; a replacement is private until it has its permissions.
      const int opened =
          ::openat(folder.fd(), candidate.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, regular ? 0600 : 0666);
      if (opened < 0) {
        if (errno == EEXIST || errno == EINTR) continue;
        if ((errno == EACCES || errno == EPERM || errno == EROFS) && regular) {
          return open_in_place();
        }
        return fault(LocalFault::Step::Open, errno);
      }
      UniqueFd file(opened);
      // Held until the file is renamed or removed; a run that took it for a killed run's
      // part file in the moment before the lock removed it, and another name is taken.
      struct stat mine {};
      struct stat named {};
      if (::flock(opened, LOCK_EX | LOCK_NB) != 0 || ::fstat(opened, &mine) != 0 ||
          ::fstatat(folder.fd(), candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
        continue;
      }
      if (regular) {
        if ((regular->st_uid != ::geteuid() || regular->st_gid != ::getegid()) &&
            ::fchown(opened, regular->st_uid, regular->st_gid) != 0) {
          (void)::unlinkat(folder.fd(), candidate.c_str(), 0);
          return open_in_place();
        }
        (void)::fchmod(opened, regular->st_mode & 01777);
      }
      fd = std::move(file);
      side = candidate;
      mode = Mode::Beside;
      return std::nullopt;
    }
    return fault(LocalFault::Step::Open, EEXIST);
  }

  // Opens the existing target for writing in place, never blocking on a pipe and never
  // through a link; only a regular file is taken.
  std::optional<LocalFault> open_existing() {
    int opened;
    do {
      opened = ::openat(folder.fd(), name.c_str(),
                        O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
      return fault(errno == ENXIO ? LocalFault::Step::NotRegular : LocalFault::Step::Open, errno);
    }
    fd = UniqueFd(opened);
    struct stat st {};
    if (::fstat(opened, &st) != 0) return fault(LocalFault::Step::Open, errno);
    if (!S_ISREG(st.st_mode)) return fault(LocalFault::Step::NotRegular, 0);
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags >= 0) (void)::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
    return std::nullopt;
  }

  // The old file replaced where it stands: lost if this download fails, as with an editor.
  std::optional<LocalFault> open_in_place() {
    mode = Mode::InPlace;
    truncates = true;
    offset = 0;
    kept = 0;
    if (auto failed = open_existing()) return failed;
    if (::ftruncate(fd.fd(), 0) != 0) return fault(LocalFault::Step::Write, errno);
    // The bits that would let the new content run as the old file's owner are dropped.
    if (regular && (regular->st_mode & (S_ISUID | S_ISGID)) != 0) {
      (void)::fchmod(fd.fd(), regular->st_mode & 01777);
    }
    return std::nullopt;
  }

  // Makes the folders above the target and holds the folder open.
  std::optional<LocalFault> open_folder() {
    if (folder.fd() >= 0) return std::nullopt;
    int opened = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fault(LocalFault::Step::Folder, ec.value());
      opened = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (opened < 0) return fault(LocalFault::Step::Folder, errno);
    folder = UniqueFd(opened);
    return std::nullopt;
  }

  // Opens the file at the first write (or at commit), then reserves the remaining size.
  std::optional<LocalFault> ensure_open() {
    if (fd.fd() >= 0) return std::nullopt;
    if (auto failed = open_folder()) return failed;
    if (mode == Mode::InPlace && continues) {
      (void)remove_stale_part(part_name(false));
      if (auto failed = open_existing()) return failed;
      if (kept > 0 && ::lseek(fd.fd(), static_cast<off_t>(kept), SEEK_SET) < 0) {
        return fault(LocalFault::Step::Open, errno);
      }
    } else if (mode == Mode::InPlace) {
      (void)remove_stale_part(part_name(false));
      int opened;
      do {
        opened = ::openat(folder.fd(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      } while (opened < 0 && errno == EINTR);
      if (opened < 0 && errno == EEXIST) {
        // Something appeared there meanwhile: it is not ours to destroy.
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
    on_disk = kept;
    if (mode == Mode::InPlace && !mark.empty()) {
      // Best effort: a file system without user attributes keeps no mark, and the file is
      // then simply not recognised as a partial download later.
      (void)put_partial_mark(fd.fd(), mark);
      marked = true;
    }
    if (preallocate && size && *size > kept) {
      // Reserved past the end of the file: its length stays the bytes written, so a partial
      // file is never taken for a complete one. A refusal (a full disk) is no failure, but
      // whatever was reserved before it is given back.
      preallocated = ::fallocate(fd.fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(kept),
                                 static_cast<off_t>(*size - kept)) == 0;
      if (!preallocated) (void)::ftruncate(fd.fd(), static_cast<off_t>(kept));
    }
    return std::nullopt;
  }

  // Few calls for the whole batch: a call per block taken over (64 KiB each on FTP) paid the
  // file system's per-write work dozens of times a batch. Each call writes at most
  // kSinkWriteCall bytes, though: the kernel sizes the page cache's pieces of memory by the
  // write, and on a virtual machine that hands free memory back to its host, large pieces are
  // the ones handed back, each fetched from the host again page by page. There, 1 GiB written
  // 2 MiB a call took 1.8 s, 256 KiB a call 0.28 s for the first 768 MiB and 2.2 s a GiB after
  // that, 64 KiB a call 0.31 s a GiB throughout the first 2 GiB.
  std::optional<LocalFault> write_gathered(const Gathered& gathered) {
    std::vector<iovec> pieces;
    pieces.reserve(gathered.blocks.size());
    for (std::size_t i = 0; i < gathered.blocks.size(); ++i) {
      const auto bytes = gathered.bytes(i);
      if (!bytes.empty()) pieces.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    }
    if (pieces.empty()) return std::nullopt;
    if (auto failed = ensure_open()) return failed;
    for (std::size_t first = 0; first < pieces.size();) {
      std::size_t count = 0;
      std::size_t bytes = 0;
      while (first + count < pieces.size() && count < IOV_MAX && bytes < kSinkWriteCall) {
        bytes += pieces[first + count++].iov_len;
      }
      // The last piece of the call is cut at the call's end for the call, then put back.
      iovec& last = pieces[first + count - 1];
      const std::size_t over = bytes > kSinkWriteCall ? bytes - kSinkWriteCall : 0;
      last.iov_len -= over;
      const ssize_t n = ::writev(fd.fd(), pieces.data() + first, static_cast<int>(count));
      last.iov_len += over;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fault(LocalFault::Step::Write, n < 0 ? errno : EIO);
      on_disk += static_cast<std::uint64_t>(n);
      // Past what was written: whole pieces, then into the one it stopped in.
      auto left = static_cast<std::size_t>(n);
      while (first < pieces.size() && left >= pieces[first].iov_len)
        left -= pieces[first++].iov_len;
      if (left > 0) {
        pieces[first].iov_base = static_cast<std::uint8_t*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
    }
    return std::nullopt;
  }

  std::optional<LocalFault> finish(std::optional<core::FileTime> modified) {
    if (auto failed = ensure_open()) return failed;
    if (mode == Mode::InPlace) {
      // Still the file of the target's name: bytes written into one removed meanwhile, or
      // replaced by another, are nowhere the user looks, and the download did not arrive.
      struct stat held {};
      struct stat named {};
      if (::fstat(fd.fd(), &held) != 0) return fault(LocalFault::Step::Write, errno);
      if (::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        return fault(LocalFault::Step::Gone, 0);
      }
    }
    if (preallocated && ::ftruncate(fd.fd(), static_cast<off_t>(on_disk)) != 0) {
      return fault(LocalFault::Step::Write, errno);
    }
    // A file that was there before (resumed, or replaced in place) may carry the mark of the
    // run that left it; one this run made carries only its own.
    if (mode == Mode::InPlace && (marked || !created)) {
      drop_partial_mark(fd.fd());
    }
    if (modified) {
      const auto since = modified->time_since_epoch();
      const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
      const timespec times[2] = {
          {0, UTIME_OMIT},
          {static_cast<time_t>(seconds.count()), static_cast<long>((since - seconds).count())}};
      (void)::futimens(fd.fd(), times);
    }
    if (mode == Mode::Beside) {
      // Renamed while the part file is still held, so no other run takes it for a stale one.
      if (::renameat(folder.fd(), side.c_str(), folder.fd(), name.c_str()) != 0) {
        return fault(LocalFault::Step::Write, errno);
      }
      side.clear();
    }
    fd.reset();
    finished = true;
    return std::nullopt;
  }

  // The file after a failure: beside the target it is removed; in place it keeps what was
  // written (what it kept after an overrun, which leaves this run's bytes suspect) and gives
  // back reserved space; a new file that ends empty is removed.
  void give_up() {
    finished = true;
    if (mode == Mode::Beside) {
      if (!side.empty()) (void)::unlinkat(folder.fd(), side.c_str(), 0);
      fd.reset();
      return;
    }
    if (fd.fd() < 0) return;
    const std::uint64_t keep = overrun ? kept : on_disk;
    if (overrun || preallocated) (void)::ftruncate(fd.fd(), static_cast<off_t>(keep));
    // The mark is bound to the file as this run leaves it, after its last write: the file is
    // taken for this download's partial file later only while nothing else has written it.
    if (marked) (void)put_partial_mark(fd.fd(), mark);
    fd.reset();
    if (created && keep == 0) (void)::unlinkat(folder.fd(), name.c_str(), 0);
  }
};

}  // namespace detail

namespace {

using detail::kSinkBuffer;
using detail::kSinkHandOver;

}  // namespace

LocalSink::LocalSink(LocalSink&&) noexcept = default;
LocalSink& LocalSink::operator=(LocalSink&&) noexcept = default;
LocalSink::~LocalSink() = default;

asio::awaitable<std::expected<LocalSink, LocalFault>> LocalSink::open(const CommandContext& ctx,
                                                                      SinkPlan plan) {
  auto state = std::make_shared<detail::SinkState>();
  state->target = fs::path(plan.path);
  state->parent = state->target.parent_path().empty() ? fs::path(".") : state->target.parent_path();
  state->name = state->target.filename().string();
  state->size = plan.size;
  state->preallocate = plan.preallocate;
  state->mark = plan.mark;
  state->pool = ctx.blocking;

  struct Looked {
    std::optional<LocalFault> fault;
    bool exists = false;
    struct stat st {};
    UniqueFd folder;
    FoundPartial found;  // a file to resume: its mark and the bytes a check compares
  };
  // A file to resume: whether it is this download's own (its mark) and, when it is not and can
  // be checked, its last bytes.
  const bool resumable = plan.resume;
  const bool checkable = plan.can_check_resume;
  const std::optional<std::uint64_t> known = plan.size;
  const auto read_resumed = [&known, resumable, checkable](int folder, const std::string& name,
                                                           Looked& out) {
    const auto length = static_cast<std::uint64_t>(out.st.st_size);
    if (!resumable || length == 0 || resume_start(length, known) == ResumeStart::Restart) return;
    int opened;
    do {
      opened = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return;
    UniqueFd file(opened);
    out.found.length = length;
    out.found.mark = partial_mark_of_fd(opened);
    if (!checkable) return;
    const auto read_at = [opened](std::vector<std::uint8_t>& into, std::uint64_t at,
                                  std::uint64_t want) {
      into.resize(want);
      into.resize(read_fully_at(opened, into, at));
    };
    if (length <= kResumeCheckWhole) {
      read_at(out.found.tail, 0, length);
      return;
    }
    read_at(out.found.head, 0, kResumeCheckBytes);
    read_at(out.found.tail, length - kResumeCheckBytes, kResumeCheckBytes);
  };
  // Only looks, and holds the folder when it is there; one that is not there yet is made at
  // the first write.
  auto look = [parent = state->parent, name = state->name, &read_resumed]() {
    Looked out;
    const int folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      // A missing folder above is no failure yet; a file in the way of one, or one that
      // cannot be searched, is.
      if (errno == ENOTDIR) {
        out.fault = LocalFault{LocalFault::Step::Folder, errno};
      } else if (errno != ENOENT) {
        out.fault = LocalFault{LocalFault::Step::Open, errno};
      }
      return out;
    }
    out.folder = UniqueFd(folder);
    if (::fstatat(folder, name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) out.fault = LocalFault{LocalFault::Step::Open, errno};
      return out;
    }
    out.exists = true;
    if (S_ISDIR(out.st.st_mode)) {
      out.fault = LocalFault{LocalFault::Step::Open, EISDIR};
    } else if (!S_ISREG(out.st.st_mode) && !S_ISLNK(out.st.st_mode)) {
      out.fault = LocalFault{LocalFault::Step::NotRegular, 0};
    } else if (S_ISREG(out.st.st_mode) &&
               ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
      // The file's own permissions decide, as they do for a shell's write.
      out.fault = LocalFault{LocalFault::Step::Open, errno};
    } else if (S_ISREG(out.st.st_mode)) {
      read_resumed(folder, name, out);
    }
    return out;
  };
  auto done = co_await run_local_job(ctx.blocking.get(), std::move(look));
  if (!done) co_return std::unexpected(LocalFault{LocalFault::Step::Open, ECANCELED});
  Looked looked = std::move(*done);
  if (looked.fault) co_return std::unexpected(*looked.fault);

  state->folder = std::move(looked.folder);
  state->target_existed = looked.exists;
  const bool regular = looked.exists && S_ISREG(looked.st.st_mode);
  if (regular) state->regular = looked.st;
  using Mode = detail::SinkState::Mode;
  if (!looked.exists) {
    state->mode = Mode::InPlace;
  } else if (plan.resume && regular &&
             resume_start(static_cast<std::uint64_t>(looked.st.st_size), plan.size) !=
                 ResumeStart::Restart) {
    const auto length = static_cast<std::uint64_t>(looked.st.st_size);
    looked.found.length = length;
    const ResumeTake take =
        take_found_partial(plan.path, looked.found, plan.mark, plan.can_check_resume);
    if (!take.note.empty()) send_log(ctx.events, core::LogKind::Status, take.note);
    if (take.way == ResumeTake::Way::Beside) {
      state->mode = Mode::Beside;
    } else {
      state->mode = Mode::InPlace;
      state->continues = true;
      state->kept = length;
      // A file that is not this download's own is compared from its first bytes on: where they
      // match, its last ones next (tail_check), from where they start.
      const bool check = take.way == ResumeTake::Way::Check;
      state->offset = check ? 0 : length;
      if (check && length <= kResumeCheckWhole) state->check = std::move(looked.found.tail);
      if (check && length > kResumeCheckWhole) {
        state->check = std::move(looked.found.head);
        state->tail_check = std::move(looked.found.tail);
        state->tail_offset = length - kResumeCheckBytes;
      }
    }
  } else {
    state->mode = Mode::Beside;
    if (plan.resume && regular) {
      send_log(ctx.events, core::LogKind::Status, resume_longer_note(plan.path));
    }
  }
  state->log = ctx.events;
  state->position = state->offset;
  LocalSink sink;
  sink.state_ = std::move(state);
  co_return std::move(sink);
}

std::uint64_t LocalSink::offset() const { return state_->offset; }
std::uint64_t LocalSink::position() const { return state_->position; }
bool LocalSink::target_existed() const { return state_->target_existed; }
bool LocalSink::checks_resume() const { return !state_->check.empty(); }
bool LocalSink::keeps_partial() const { return state_->mode == detail::SinkState::Mode::InPlace; }
const TransferStatus& LocalSink::progress() const { return state_->status; }

void LocalSink::restart() {
  auto& s = *state_;
  s.buffer = {};
  if (s.continues && s.kept > 0) {
    s.mode = detail::SinkState::Mode::Beside;
    s.continues = false;
  }
  s.offset = 0;
  s.kept = 0;
  s.position = 0;
  s.check.clear();
  s.checked = 0;
  s.tail_check.clear();
}

bool LocalSink::restart_if_unchecked() {
  auto& s = *state_;
  if (s.check.empty()) return false;
  send_log(s.log, core::LogKind::Status, resume_longer_note(s.target.string()));
  restart();
  return true;
}

std::expected<std::size_t, LocalFault> LocalSink::take_checked(std::span<const std::uint8_t> data) {
  auto& s = *state_;
  if (s.check.empty() || data.empty()) return 0;
  const std::size_t n = std::min(data.size(), s.check.size() - s.checked);
  if (std::memcmp(data.data(), s.check.data() + s.checked, n) == 0) {
    s.checked += n;
    s.position += n;
    if (s.progress) transfer_status_add(s.status, n, s.events);
    if (s.checked == s.check.size() && !s.tail_check.empty()) {
      // The start matches: the protocol asks again from where the file's last bytes start.
      s.check = std::exchange(s.tail_check, {});
      s.checked = 0;
      s.offset = s.tail_offset;
      s.position = s.tail_offset;
      s.buffer = {};
      if (s.progress) {
        s.status.transferred = s.position;
        s.status.start_offset = s.position;
      }
      return std::unexpected(LocalFault{LocalFault::Step::Mismatch, 0});
    }
    if (s.checked == s.check.size()) {
      send_log(s.log, core::LogKind::Status,
               resume_matched_note(s.target.string(), s.kept, s.size && *s.size == s.kept));
      s.check.clear();
      s.checked = 0;
    }
    return n;
  }
  send_log(s.log, core::LogKind::Status,
           resume_mismatch_note(s.target.string(), s.offset == 0, s.kept));
  if (s.offset > 0) {
    // The reply began inside the file: the protocol asks again from byte 0.
    restart();
    return std::unexpected(LocalFault{LocalFault::Step::Mismatch, 0});
  }
  // The reply began at byte 0: what matched so far and these bytes are the file's start.
  std::vector<std::uint8_t> start(s.check.begin(),
                                  s.check.begin() + static_cast<std::ptrdiff_t>(s.checked));
  s.check.clear();
  s.checked = 0;
  s.tail_check.clear();
  s.mode = detail::SinkState::Mode::Beside;
  s.continues = false;
  s.kept = 0;
  s.buffer = {};
  s.buffer.copy(start);
  return 0;
}

void LocalSink::limit(std::optional<std::uint64_t> end) { state_->size = end; }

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
    std::size_t returned = 0;
    for (auto& block : std::exchange(s.written, {})) {
      if (block.capacity() > detail::kLargestSpare) continue;
      // Kept at its size: a caller that receives a message over it sizes it to the message
      // without zeroing the bytes it is about to overwrite.
      s.spares.push_back(std::move(block));
      ++returned;
    }
    // The batch just written is what the next one needs; older spares beyond it go.
    const std::size_t keep = std::max(detail::kSpareBlocks, returned);
    if (s.spares.size() > keep) {
      s.spares.erase(s.spares.begin(),
                     s.spares.begin() + static_cast<std::ptrdiff_t>(s.spares.size() - keep));
    }
  }
  if (s.failed) co_return std::unexpected(*s.failed);
  co_return std::expected<void, LocalFault>{};
}

void LocalSink::start_job() {
  auto& s = *state_;
  auto job = [state = state_, bytes = std::exchange(s.buffer, {})]() mutable {
    auto failed = state->write_gathered(bytes);
    state->written = std::move(bytes.blocks);
    return failed;
  };
  s.pending = start_blocking(s.pool.get(), std::move(job));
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
  auto checked = take_checked(data);
  if (!checked) co_return std::unexpected(checked.error());
  data = data.subspan(*checked);
  if (data.empty()) co_return std::expected<void, LocalFault>{};
  if (auto accepted = accept(data.size()); !accepted) co_return accepted;
  state_->buffer.copy(data, &state_->spares);
  co_return co_await write_when_full();
}

asio::awaitable<std::expected<void, LocalFault>> LocalSink::write(
    std::vector<std::uint8_t>&& block) {
  if (!state_->check.empty()) {
    // The first bytes of the reply, compared with the file: what is left of them is copied.
    const std::vector<std::uint8_t> held = std::move(block);
    co_return co_await write(std::span<const std::uint8_t>(held));
  }
  if (auto accepted = accept(block.size()); !accepted) co_return accepted;
  state_->buffer.take(std::move(block));
  co_return co_await write_when_full();
}

std::vector<std::uint8_t> LocalSink::spare_block() {
  std::vector<std::uint8_t> block = written_block();
  block.clear();
  return block;
}

std::vector<std::uint8_t> LocalSink::written_block() {
  auto& spares = state_->spares;
  if (spares.empty()) return {};
  std::vector<std::uint8_t> block = std::move(spares.back());
  spares.pop_back();
  return block;
}

asio::awaitable<std::expected<void, LocalFault>> LocalSink::write_when_full() {
  if (state_->buffer.size < kSinkHandOver) co_return std::expected<void, LocalFault>{};
  if (auto done = co_await wait_pending(); !done) co_return done;
  start_job();
  co_return std::expected<void, LocalFault>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, LocalFault>> LocalSink::write(
    std::vector<std::uint8_t> block, std::size_t from, std::size_t length) {
  auto checked = take_checked(std::span<const std::uint8_t>(block).subspan(from, length));
  if (!checked) co_return std::unexpected(checked.error());
  from += *checked;
  length -= *checked;
  // All of it matched the file: nothing to keep of it.
  if (length == 0) co_return std::move(block);
  if (auto accepted = accept(length); !accepted) co_return std::unexpected(accepted.error());
  auto& s = *state_;
  if (length < detail::Gathered::kSmallestBlock) {
    s.buffer.copy(std::span<const std::uint8_t>(block).subspan(from, length), &s.spares);
    // Copied: the block itself can take the next bytes at once.
    if (auto done = co_await write_when_full(); !done) co_return std::unexpected(done.error());
    co_return std::move(block);
  }
  s.buffer.take(std::move(block), from, length);
  if (auto done = co_await write_when_full(); !done) co_return std::unexpected(done.error());
  co_return written_block();
}

asio::awaitable<std::expected<void, LocalFault>> LocalSink::commit(
    std::optional<core::FileTime> modified) {
  if (!state_->check.empty()) {
    // The reply ended before the file's end: whatever the file is, it is no start of this one.
    send_log(state_->log, core::LogKind::Status,
             fmt::format("{} is longer than the file on the server", state_->target.string()));
    co_await abandon();
    co_return std::unexpected(LocalFault{LocalFault::Step::Mismatch, 0});
  }
  if (auto done = co_await wait_pending(); !done) {
    co_await abandon();
    co_return done;
  }
  auto& s = *state_;
  s.pending =
      start_blocking(s.pool.get(), [state = state_, bytes = std::exchange(s.buffer, {}), modified] {
        // Not open yet: the whole file is made in this job, so it needs no mark.
        if (state->fd.fd() < 0 && !state->continues) state->mark.clear();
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
  auto job = [state = state_, bytes = keep ? std::exchange(s.buffer, {}) : detail::Gathered{}]() {
    (void)state->write_gathered(bytes);
    state->give_up();
    return std::optional<LocalFault>();
  };
  s.buffer = {};
  auto rx = start_blocking(s.pool.get(), std::move(job));
  (void)co_await async_receive(rx);
}

bool restart_download_if_resume_ignored(const CommandContext& ctx, std::uint16_t status,
                                        LocalSink& file, std::uint64_t& offset,
                                        std::string_view note) {
  if (offset == 0 || status == 206) return false;
  send_log(ctx, core::LogKind::Status, std::string(note));
  file.restart();
  offset = 0;
  return true;
}

asio::awaitable<void> LocalSink::reject() {
  // Counted as an overrun: this run's bytes are suspect, so the file goes back to its offset.
  state_->overrun = true;
  co_await abandon();
}

}  // namespace quillon::engine
