#include "engine/cloud/part_digests.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <future>
#include <mutex>
#include <string>
#include <system_error>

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

// One read of each part feeds the part's digest and the whole file's. Parts are asked for in
// order and each only once the one before it is hashed, so the jobs never overlap; the mutex
// guards against a job still running after its caller gave up. The whole file's digest of a
// block runs on a thread of the digester's own while the job takes the part's, so that the
// two digests together take the time of one.
struct PartDigester::State {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t part_size = 1;
  std::mutex mutex;
  UniqueFd fd;
  crypto::Digest whole;
  crypto::Digest part;
  std::atomic<bool> stop{false};
  // Made for the first part of more than one block; idle whenever no job runs, so that its end
  // (joining it) never waits.
  std::unique_ptr<BlockingPool> beside;

  State(std::filesystem::path p, std::uint64_t s, std::uint64_t ps, crypto::DigestAlgorithm a)
      : path(std::move(p)), size(s), part_size(ps == 0 ? 1 : ps), whole(a), part(a) {}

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
    std::vector<std::uint8_t> block(static_cast<std::size_t>(
        std::min<std::uint64_t>(kReadBlock, std::max<std::uint64_t>(end - done, 1))));
    while (done < end) {
      if (stop.load(std::memory_order_relaxed)) {
        out.stopped = true;
        return out;
      }
      const auto want = page_level_read_length(
          block.data(), done,
          static_cast<std::size_t>(std::min<std::uint64_t>(end - done, block.size())));
      const ssize_t n = ::pread(fd.fd(), block.data(), want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.read_error = std::generic_category().message(errno);
        return out;
      }
      if (n == 0) {
        out.read_error = fmt::format("the file ended after {} of {} bytes", done, size);
        return out;
      }
      const crypto::ByteView piece(block.data(), static_cast<std::size_t>(n));
      if (!beside && end - done > kReadBlock) beside = std::make_unique<BlockingPool>(1);
      if (beside) {
        std::promise<void> hashed;
        auto whole_done = hashed.get_future();
        boost::asio::post(beside->executor(), [this, piece, &hashed] {
          whole.update(piece);
          hashed.set_value();
        });
        part.update(piece);
        whole_done.wait();
      } else {
        whole.update(piece);
        part.update(piece);
      }
      done += static_cast<std::uint64_t>(n);
    }
    out.digest = part.finish();
    return out;
  }
};

PartDigester::PartDigester(std::filesystem::path path, std::uint64_t size, std::uint64_t part_size,
                           crypto::DigestAlgorithm algorithm)
    : state_(std::make_shared<State>(std::move(path), size, part_size, algorithm)) {}

std::size_t PartDigester::parts() const {
  return static_cast<std::size_t>((state_->size + state_->part_size - 1) / state_->part_size);
}

boost::asio::awaitable<CloudResult<crypto::Bytes>> PartDigester::part(const CommandContext& ctx,
                                                                      std::size_t index) {
  Hashed hashed;
  if (!ctx.blocking) {
    hashed = state_->hash(index);
  } else {
    auto job = [state = state_, index] { return state->hash(index); };
    auto ran = run_blocking(*ctx.blocking, std::move(job));
    auto waited = co_await run_cancellable(ctx, std::move(ran));
    if (!waited || !*waited) {
      // The job reads on unobserved; the flag ends it at its next block.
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
