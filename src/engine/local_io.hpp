#pragma once
// Local files of the transfers of every protocol: owning a descriptor, and writing a whole
// block to it.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace quillon::engine {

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
