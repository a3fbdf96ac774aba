#include "engine/cloud/part_digests.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "engine/async.hpp"
#include "engine/blocking.hpp"
#include "engine/deadline.hpp"
#include "engine/local_io.hpp"

namespace quillon::engine::cloud {

namespace {

constexpr std::size_t kReadBlock = 1u << 20;

struct Hashed {
  crypto::Bytes digest;
  std::string open_error;
  std::string read_error;
  bool stopped = false;
};

}  // namespace

// One read of each part feeds the part's digest and the whole file's. The parts are hashed in
// order, one job each on one thread, so the jobs never overlap; the mutex guards the inline jobs
// of a context without a pool and the whole file's digest taken at the end. The whole file's
// digest of a part of more than one block runs on a thread of the digester's own, a few blocks
// behind the part's: the blocks read go round a small ring, and the reader waits for the whole
// file's digest only when the ring is full, so that neither digest waits on the other block by
// block and the memory stays that of the ring whatever the part size. Each job ends once the
// whole file's digest has caught up, so that thread is idle whenever no job runs and its end
// (joining it) never waits.
struct PartDigester::State {
  static constexpr std::size_t kRingBlocks = 4;

  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t part_size = 1;
  std::mutex mutex;
  UniqueFd fd;
  crypto::Digest whole;
  crypto::Digest part;
  std::atomic<bool> stop{false};
  std::size_t block_size = 1;
  // Made with the digester, on the session's thread, rather than by the thread that reads into
  // them, whose allocator arena would keep them after the upload.
  std::vector<std::unique_ptr<std::uint8_t[]>> ring;
  std::mutex ring_mutex;
  std::condition_variable ring_moved;
  std::uint64_t handed = 0;  // blocks handed to the whole file's digest
  std::uint64_t hashed = 0;  // of them, those it has taken in
  // Made for the first part of more than one block; last, so that it is joined before what
  // its jobs touch goes.
  std::unique_ptr<BlockingPool> beside;

  State(std::filesystem::path p, std::uint64_t s, std::uint64_t ps, crypto::DigestAlgorithm a)
      : path(std::move(p)), size(s), part_size(ps == 0 ? 1 : ps), whole(a), part(a) {
    const std::uint64_t longest = std::max<std::uint64_t>(std::min(size, part_size), 1);
    block_size = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, longest));
    const std::size_t blocks = longest > kReadBlock ? kRingBlocks : 1;
    for (std::size_t i = 0; i < blocks; ++i) {
      ring.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(block_size));
    }
  }

  // The next free block of the ring, once the whole file's digest has let go of it.
  std::uint8_t* free_block() {
    std::unique_lock lock(ring_mutex);
    ring_moved.wait(lock, [this] { return handed - hashed < ring.size(); });
    return ring[handed % ring.size()].get();
  }

  void hand_on(crypto::ByteView piece) {
    {
      std::lock_guard lock(ring_mutex);
      ++handed;
    }
    boost::asio::post(beside->executor(), [this, piece] {
      whole.update(piece);
      std::lock_guard lock(ring_mutex);
      ++hashed;
      ring_moved.notify_all();
    });
  }

  void catch_up() {
    std::unique_lock lock(ring_mutex);
    ring_moved.wait(lock, [this] { return hashed == handed; });
  }

  Hashed hash(std::size_t index) {
    std::lock_guard lock(mutex);
    Hashed out;
    if (fd.fd() < 0) {
      fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.fd() < 0) {
        out.open_error = std::generic_category().message(errno);
        return out;
      }
    }
    std::uint64_t done = index * part_size;
    const std::uint64_t end = std::min(size, done + part_size);
    if (!beside && end - done > block_size && ring.size() > 1) {
      beside = std::make_unique<BlockingPool>(1);
    }
    const bool ringed = beside && end - done > block_size;
    while (done < end) {
      if (stop.load(std::memory_order_relaxed)) {
        out.stopped = true;
        break;
      }
      std::uint8_t* block = ringed ? free_block() : ring.front().get();
      const auto want = page_level_read_length(
          block, done, static_cast<std::size_t>(std::min<std::uint64_t>(end - done, block_size)));
      const ssize_t n = ::pread(fd.fd(), block, want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.read_error = std::generic_category().message(errno);
        break;
      }
      if (n == 0) {
        out.read_error = fmt::format("the file ended after {} of {} bytes", done, size);
        break;
      }
      const crypto::ByteView piece(block, static_cast<std::size_t>(n));
      part.update(piece);
      if (ringed) {
        hand_on(piece);
      } else {
        whole.update(piece);
      }
      done += static_cast<std::uint64_t>(n);
    }
    // The ring's blocks are read into again by the next job, and the digester may end after
    // this one: the whole file's digest takes in what it was handed first.
    if (ringed) catch_up();
    if (out.stopped || !out.read_error.empty()) return out;
    out.digest = part.finish();
    return out;
  }
};

// The parts' jobs on a thread of the digester's own, which reads on through the next part
// while the caller sends one: the digests keep ahead of the sending whichever of the two is
// slower part by part. The thread is let go of on the runtime's pool when the digester ends,
// since its end waits for the block being read.
struct PartDigester::Ahead {
  static constexpr std::size_t kPartsAhead = 1;  // beyond the part asked for

  std::shared_ptr<State> state;
  std::shared_ptr<BlockingPool> reader;
  std::shared_ptr<BlockingPool> ends_on;
  std::deque<Receiver<Hashed>> pending;  // the parts started and not yet asked for, in order
  std::size_t started = 0;

  ~Ahead() {
    state->stop.store(true);
    if (reader && ends_on) boost::asio::post(ends_on->executor(), [held = std::move(reader)] {});
  }
};

PartDigester::PartDigester(std::filesystem::path path, std::uint64_t size, std::uint64_t part_size,
                           crypto::DigestAlgorithm algorithm)
    : state_(std::make_shared<State>(std::move(path), size, part_size, algorithm)),
      ahead_(std::make_shared<Ahead>()) {
  ahead_->state = state_;
}

std::size_t PartDigester::parts() const {
  return static_cast<std::size_t>((state_->size + state_->part_size - 1) / state_->part_size);
}

boost::asio::awaitable<CloudResult<crypto::Bytes>> PartDigester::part(const CommandContext& ctx,
                                                                      std::size_t index) {
  Hashed hashed;
  if (!ctx.blocking) {
    hashed = state_->hash(index);
  } else {
    Ahead& ahead = *ahead_;
    if (!ahead.reader) {
      ahead.reader = std::make_shared<BlockingPool>(1);
      ahead.ends_on = ctx.blocking;
    }
    while (ahead.started < parts() && ahead.started <= index + Ahead::kPartsAhead) {
      ahead.pending.push_back(start_blocking(
          ahead.reader.get(), [state = state_, k = ahead.started] { return state->hash(k); }));
      ++ahead.started;
    }
    std::optional<std::optional<Hashed>> waited;
    if (!ahead.pending.empty()) {
      Receiver<Hashed> next = std::move(ahead.pending.front());
      ahead.pending.pop_front();
      waited = co_await run_cancellable(ctx, async_receive(next));
    }
    if (!waited || !*waited) {
      // The jobs read on unobserved; the flag ends them at their next block.
      state_->stop.store(true);
      co_return std::unexpected(CommandResult::Cancelled);
    }
    hashed = std::move(**waited);
  }
  if (!hashed.open_error.empty()) {
    cloud_log_error(ctx, fmt::format("Could not open the local file: {}", hashed.open_error));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  if (!hashed.read_error.empty()) {
    cloud_log_error(ctx, fmt::format("Could not read the local file: {}", hashed.read_error));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  if (hashed.stopped) co_return std::unexpected(CommandResult::Cancelled);
  co_return std::move(hashed.digest);
}

crypto::Bytes PartDigester::whole() {
  std::lock_guard lock(state_->mutex);
  return state_->whole.finish();
}

boost::asio::awaitable<CloudResult<PartDigests>> cloud_digest_parts(
    const CommandContext& ctx, std::filesystem::path path, std::uint64_t size,
    std::uint64_t part_size, crypto::DigestAlgorithm algorithm) {
  PartDigester digester(std::move(path), size, part_size, algorithm);
  PartDigests out;
  const std::size_t parts = digester.parts();
  for (std::size_t i = 0; i < parts; ++i) {
    auto digest = co_await digester.part(ctx, i);
    if (!digest) co_return std::unexpected(digest.error());
    out.parts.push_back(std::move(*digest));
  }
  out.whole = digester.whole();
  co_return out;
}

}  // namespace quillon::engine::cloud
