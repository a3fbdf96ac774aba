#include "engine/cloud/part_digests.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "engine/blocking.hpp"
#include "engine/deadline.hpp"
#include "engine/local_io.hpp"

namespace quillon::engine::cloud {

namespace {

constexpr std::size_t kReadBlock = 1u << 20;

struct Hashed {
  PartDigests digests;
  std::string open_error;
  std::string read_error;
  bool stopped = false;
};

Hashed hash_parts(const std::string& path, std::uint64_t size, std::uint64_t part_size,
                  crypto::DigestAlgorithm algorithm, const std::atomic<bool>& stop) {
  Hashed out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd() < 0) {
    out.open_error = std::generic_category().message(errno);
    return out;
  }
  crypto::Digest whole(algorithm);
  crypto::Digest part(algorithm);
  std::vector<std::uint8_t> block(kReadBlock);
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t part_end = std::min(size, done + part_size);
    while (done < part_end) {
      if (stop.load(std::memory_order_relaxed)) {
        out.stopped = true;
        return out;
      }
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(part_end - done, block.size()));
      const ssize_t n = ::read(fd.fd(), block.data(), want);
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
      whole.update(piece);
      part.update(piece);
      done += static_cast<std::uint64_t>(n);
    }
    out.digests.parts.push_back(part.finish());
  }
  out.digests.whole = whole.finish();
  return out;
}

}  // namespace

boost::asio::awaitable<CloudResult<PartDigests>> cloud_digest_parts(
    const CommandContext& ctx, std::filesystem::path path, std::uint64_t size,
    std::uint64_t part_size, crypto::DigestAlgorithm algorithm) {
  if (part_size == 0) part_size = size == 0 ? 1 : size;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Hashed hashed;
  if (!ctx.blocking) {
    hashed = hash_parts(path.string(), size, part_size, algorithm, *stop);
  } else {
    auto job = [text = path.string(), size, part_size, algorithm, stop] {
      return hash_parts(text, size, part_size, algorithm, *stop);
    };
    auto ran = run_blocking(*ctx.blocking, std::move(job));
    auto waited = co_await run_cancellable(ctx, std::move(ran));
    if (!waited || !*waited) {
      // The job reads on unobserved; the flag ends it at its next block.
      stop->store(true);
      co_return std::unexpected(CloudErrorKind::Cancelled);
    }
    hashed = std::move(**waited);
  }
  if (!hashed.open_error.empty()) {
    cloud_log_error(ctx, fmt::format("Could not open the local file: {}", hashed.open_error));
    co_return std::unexpected(CloudErrorKind::CriticalError);
  }
  if (!hashed.read_error.empty()) {
    cloud_log_error(ctx, fmt::format("Could not read the local file: {}", hashed.read_error));
    co_return std::unexpected(CloudErrorKind::CriticalError);
  }
  if (hashed.stopped) co_return std::unexpected(CloudErrorKind::Cancelled);
  co_return std::move(hashed.digests);
}

}  // namespace quillon::engine::cloud
