/*
 * Reads a regular file of limited size into wiping memory and accepts it only as valid UTF-8. The
 * coroutine runs the read as a job on the blocking pool when the context has one, and otherwise
 * directly in the calling thread.
 */
#include "engine/cloud/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/unicode.hpp"
#include "engine/blocking.hpp"
#include "engine/deadline.hpp"
#include "engine/local_io.hpp"

namespace quillon::engine::cloud {

namespace {

using Outcome = std::expected<SecretString, std::string>;

std::string reason(int error) { return std::generic_category().message(error); }

Outcome read_whole(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, before fstat can refuse
  // it. The type is then checked on the open descriptor, so it is that of the very file being
  // read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd() < 0) return std::unexpected(reason(errno));
  struct stat about {};
  if (::fstat(fd.fd(), &about) != 0) return std::unexpected(reason(errno));
  if (!S_ISREG(about.st_mode)) return std::unexpected("it isn't a regular file");
  std::vector<char, WipingAllocator<char>> text;
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(fd.fd(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      secure_wipe(block, sizeof block);
      return std::unexpected(reason(errno));
    }
    if (n == 0) break;
    // Checked before appending, on bytes really read, so a file that grows meanwhile is capped
    // too. Exactly 1 MiB passes.
    if (text.size() + static_cast<std::size_t>(n) > kKeyFileCap) {
      secure_wipe(block, sizeof block);
      return std::unexpected("the file is larger than 1 MiB");
    }
    text.insert(text.end(), block, block + n);
  }
  // The stack buffer doesn't wipe itself, so every way out of the loop has to.
  secure_wipe(block, sizeof block);
  SecretString out(std::string_view(text.data(), text.size()));
  if (!core::is_valid_utf8(out.view())) return std::unexpected("the file isn't UTF-8 text");
  return out;
}

}  // namespace

boost::asio::awaitable<Outcome> cloud_read_key_file(const CommandContext& ctx, std::string path) {
  if (!ctx.blocking) co_return read_whole(path);
  auto job = [path = std::move(path)] { return read_whole(path); };
  auto blocking = run_blocking(*ctx.blocking, std::move(job));
  auto ran = co_await run_cancellable(ctx, std::move(blocking));
  // Either layer may be empty, and both cases count as a cancel; the read's own error lies inside
  // the third layer.
  if (!ran || !*ran) co_return std::unexpected("cancelled");
  co_return std::move(**ran);
}

}  // namespace quillon::engine::cloud
