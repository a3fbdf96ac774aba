#include "engine/cloud/local_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/blocking.hpp"
#include "engine/local_io.hpp"

namespace quillon::engine::cloud {

namespace {

std::expected<std::uint64_t, LocalReadFault> read_all(const CommandContext& ctx,
                                                      const std::string& path,
                                                      std::size_t chunk_size,
                                                      const LocalChunkFeed& feed) {
  using Step = LocalReadFault::Step;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd() < 0) return std::unexpected(LocalReadFault{Step::Open, errno});
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(chunk_size, 1));
  std::uint64_t total = 0;
  for (;;) {
    if (cancel_requested(ctx)) return std::unexpected(LocalReadFault{Step::Cancelled, 0});
    const ssize_t n = ::read(fd.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LocalReadFault{Step::Read, errno});
    }
    if (n == 0) return total;
    feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint64_t, LocalReadFault>> cloud_read_local_file(
    const CommandContext& ctx, std::filesystem::path path, std::size_t chunk_size,
    LocalChunkFeed feed) {
  if (!ctx.blocking) co_return read_all(ctx, path.string(), chunk_size, feed);
  // The job watches the cancel signal itself and ends within one chunk of a cancel; the wait
  // is never raced against it, so `feed` and what it writes to outlive the job.
  auto job = [job_ctx = ctx, text = path.string(), chunk_size, &feed] {
    return read_all(job_ctx, text, chunk_size, feed);
  };
  auto outcome = co_await run_blocking(*ctx.blocking, std::move(job));
  if (!outcome) co_return std::unexpected(LocalReadFault{LocalReadFault::Step::Cancelled, 0});
  co_return std::move(*outcome);
}

}  // namespace quillon::engine::cloud
