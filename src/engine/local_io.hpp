#pragma once
// Local files of the transfers of every protocol: owning a descriptor, writing a whole block to
// it, and running the file's calls on the blocking pool.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "engine/blocking.hpp"

namespace quillon::engine {

// run_blocking on `pool`, or the job in place when there is none.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> run_local_job(BlockingPool* pool, F job) {
  if (pool == nullptr) co_return job();
  co_return co_await run_blocking(*pool, std::move(job));
}

// How many of `want` bytes to read from the file's `offset` into memory at `into`: all of them,
// unless the memory lies 1 to 31 bytes further into its page than the offset into its own. The
// kernel's copy from the page cache into memory so placed runs at a third of its speed on AMD
// processors (1 MiB in 550 us against 175), and glibc places every large block it maps 16 bytes
// into a page. A first read of just those few bytes brings the file's position level with the
// memory, and every read after it into memory placed alike copies at full speed.
inline std::size_t page_level_read_length(const void* into, std::uint64_t offset,
                                          std::size_t want) {
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kSlowAhead = 32;
  // Reads of 64 KiB and less (the pieces under a speed limit) cost little either way and are
  // not split.
  constexpr std::size_t kSplitAbove = 64 * 1024;
  if (want <= kSplitAbove) return want;
  const std::uint64_t ahead = (reinterpret_cast<std::uintptr_t>(into) - offset) % kPage;
  return ahead == 0 || ahead >= kSlowAhead ? want : static_cast<std::size_t>(ahead);
}

// A file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes all of `data` at the file's position, again after an interruption: the bytes
// written, and 0 or the errno of the write that failed (EIO for a write that took nothing).
struct WriteAllResult {
  std::size_t written = 0;
  int error = 0;
};
inline WriteAllResult write_all(int fd, std::span<const std::uint8_t> data) {
  WriteAllResult out;
  while (out.written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + out.written, data.size() - out.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      break;
    }
    if (n == 0) {
      out.error = EIO;
      break;
    }
    out.written += static_cast<std::size_t>(n);
  }
  return out;
}

// Reads into all of `into` from the file's `offset` on, again after an interruption, until it
// is full or the file ends: the bytes read (fewer at the end, or where a read failed).
inline std::size_t read_fully_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t r =
        ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace quillon::engine
