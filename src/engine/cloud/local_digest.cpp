#include "engine/cloud/local_digest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>
#include <vector>

#include "engine/blocking.hpp"
#include "engine/deadline.hpp"
#include "engine/local_io.hpp"

namespace quillon::engine::cloud {

namespace {

using Outcome = std::expected<std::string, std::string>;

std::string reason(int error) { return std::generic_category().message(error); }

Outcome digest_range(const std::string& path, std::uint64_t offset, std::uint64_t length,
                     crypto::DigestAlgorithm algorithm, std::size_t block) {
  // Opened without waiting on a pipe or a device that never answers; only a regular file is
  // read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd() < 0) return std::unexpected(reason(errno));
  struct stat about {};
  if (::fstat(fd.fd(), &about) != 0) return std::unexpected(reason(errno));
  if (!S_ISREG(about.st_mode)) return std::unexpected("not a regular file");
  crypto::Digest digest(algorithm);
  if (!digest.valid()) return std::unexpected("the digest is not available");
  std::vector<std::uint8_t> buffer(block == 0 ? kLocalDigestBlock : block);
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t n = ::pread(fd.fd(), buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(reason(errno));
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    digest.update(crypto::ByteView(buffer.data(), got));
    offset += got;
    length -= got;
  }
  return digest.finish_hex();
}

}  // namespace

boost::asio::awaitable<CloudResult<std::string>> cloud_local_digest(
    const CommandContext& ctx, std::string path, std::uint64_t offset, std::uint64_t length,
    crypto::DigestAlgorithm algorithm, std::size_t block) {
  std::optional<Outcome> outcome;
  if (!ctx.blocking) {
    outcome = digest_range(path, offset, length, algorithm, block);
  } else {
    auto job = [path, offset, length, algorithm, block] {
      return digest_range(path, offset, length, algorithm, block);
    };
    auto blocking = run_blocking(*ctx.blocking, std::move(job));
    auto ran = co_await run_cancellable(ctx, std::move(blocking));
    if (ran && *ran) outcome = std::move(**ran);
  }
  if (!outcome) co_return std::unexpected(CloudErrorKind::Cancelled);
  if (!*outcome) {
    cloud_log_error(ctx,
                    fmt::format("Could not read the local file {}: {}", path, outcome->error()));
    co_return std::unexpected(CloudErrorKind::CriticalError);
  }
  co_return std::move(**outcome);
}

}  // namespace quillon::engine::cloud
