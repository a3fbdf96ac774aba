/*
 * Reads a range of a local file in chunks and computes a digest over it. cloud_local_digest
 * supplies a feed that updates the digest, cloud_read_local_range runs the read as a blocking job
 * where the context has a place for one, and read_range does the loop. A LocalReadFault carries
 * the failing step back up, and the digest function turns it into a CommandResult and a log line.
 */
#include "engine/cloud/local_digest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "engine/blocking.hpp"
#include "engine/local_io.hpp"

namespace quillon::engine::cloud {

namespace {

using Step = LocalReadFault::Step;

// Gives the number of bytes fed, which is less than `length` when the file ends first: a 14-byte
// file read from offset 10 with length 6 gives 4. That is why the largest 64-bit length can stand
// for "to the end".
std::expected<std::uint64_t, LocalReadFault> read_range(const CommandContext& ctx,
                                                        const std::string& path,
                                                        std::uint64_t offset, std::uint64_t length,
                                                        std::size_t chunk_size,
                                                        const LocalChunkFeed& feed) {
  // Opened without waiting on a pipe or a device that never answers; only a regular file is
  // read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd() < 0) return std::unexpected(LocalReadFault{Step::Open, errno});
  struct stat about {};
  // The type is checked on the open descriptor, not the path, so the file checked is the file
  // read.
  if (::fstat(fd.fd(), &about) != 0) return std::unexpected(LocalReadFault{Step::Read, errno});
  if (!S_ISREG(about.st_mode)) return std::unexpected(LocalReadFault{Step::NotRegular, 0});
  // A chunk size of 0 becomes 1, since an empty buffer leaves no room for a read to make progress.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(chunk_size, 1));
  std::uint64_t total = 0;
  while (length > 0) {
    // Checked before each read, including a retry after EINTR, so a cancel waits for one read at
    // most.
    if (cancel_requested(ctx)) return std::unexpected(LocalReadFault{Step::Cancelled, 0});
    // The minimum is taken in 64 bits before narrowing, so a huge `length` is cut to the buffer
    // size rather than truncated.
    const auto want = page_level_read_length(
        buffer.data(), offset,
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size())));
    const ssize_t n = ::pread(fd.fd(), buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LocalReadFault{Step::Read, errno});
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // The span is valid only during the call, because the next read overwrites the buffer. Short
    // reads are fine: offset and length advance by what arrived.
    feed(std::span<const std::uint8_t>(buffer.data(), got));
    offset += got;
    length -= got;
    total += got;
  }
  return total;
}

}  // namespace

std::string local_read_fault_text(const LocalReadFault& fault) {
  switch (fault.step) {
    case Step::NotRegular:
      return "not a regular file";
    case Step::Cancelled:
      return "cancelled";
    case Step::Open:
    case Step::Read:
      break;
  }
  // Only Open and Read faults get here, the two steps that store an errno value.
  return std::generic_category().message(fault.error);
}

boost::asio::awaitable<std::expected<std::uint64_t, LocalReadFault>> cloud_read_local_range(
    const CommandContext& ctx, std::filesystem::path path, std::uint64_t offset,
    std::uint64_t length, std::size_t chunk_size, LocalChunkFeed feed) {
  // Without a place for blocking work the read runs right here and holds the calling thread until
  // it ends.
  if (!ctx.blocking) co_return read_range(ctx, path.string(), offset, length, chunk_size, feed);
  // The job watches the cancel signal itself and ends within one chunk of a cancel; the wait
  // is never raced against it, so `feed` and what it writes to outlive the job.
  auto job = [job_ctx = ctx, text = path.string(), offset, length, chunk_size, &feed] {
    return read_range(job_ctx, text, offset, length, chunk_size, feed);
  };
  auto outcome = co_await run_blocking(*ctx.blocking, std::move(job));
  // A job that yields no outcome is reported as cancelled.
  if (!outcome) co_return std::unexpected(LocalReadFault{Step::Cancelled, 0});
  co_return std::move(*outcome);
}

boost::asio::awaitable<std::expected<std::uint64_t, LocalReadFault>> cloud_read_local_file(
    const CommandContext& ctx, std::filesystem::path path, std::size_t chunk_size,
    LocalChunkFeed feed) {
  co_return co_await cloud_read_local_range(ctx, std::move(path), 0,
                                            std::numeric_limits<std::uint64_t>::max(), chunk_size,
                                            std::move(feed));
}

boost::asio::awaitable<CloudResult<std::string>> cloud_local_digest(
    const CommandContext& ctx, std::string path, std::uint64_t offset, std::uint64_t length,
    crypto::DigestAlgorithm algorithm, std::size_t block) {
  crypto::Digest digest(algorithm);
  if (!digest.valid()) {
    cloud_log_error(ctx, fmt::format("Could not read the local file {}: the digest is not "
                                     "available",
                                     path));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  // One loop feeds the chunks one after another in file order, as the digest requires.
  const LocalChunkFeed feed = [&digest](std::span<const std::uint8_t> chunk) {
    digest.update(crypto::ByteView(chunk.data(), chunk.size()));
  };
  auto read = co_await cloud_read_local_range(ctx, path, offset, length,
                                              block == 0 ? kLocalDigestBlock : block, feed);
  if (!read) {
    // A cancel is passed on without an error line; other faults are logged and final.
    if (read.error().step == Step::Cancelled) co_return std::unexpected(CommandResult::Cancelled);
    cloud_log_error(ctx, fmt::format("Could not read the local file {}: {}", path,
                                     local_read_fault_text(read.error())));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  // Covers the bytes actually read, so a range reaching past the end of the file gives the digest
  // of the part that exists.
  co_return digest.finish_hex();
}

}  // namespace quillon::engine::cloud
