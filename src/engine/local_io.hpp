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

}  // namespace quillon::engine
