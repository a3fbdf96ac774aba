/*
 * Reads and writes local files through a fixed buffer and runs whole files through the stream
 * cipher on their way to or from the server. Each descriptor has one owner at a time: a temporary
 * file hands its own to a writer, while the file's name stays behind with the temporary file for
 * removal. A writer's content is complete only once close() has succeeded, since its destructor
 * closes without flushing. System call failures travel back as CryptIoError values of kind Io.
 */
#include "engine/crypt/crypt_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillon::engine::crypt {
namespace {

namespace fs = std::filesystem;

CryptIoError os_error(int code) {
  return CryptIoError{CryptIoError::Kind::Io, std::generic_category().message(code)};
}

CryptIoError os_error(const std::error_code& ec) {
  return CryptIoError{CryptIoError::Kind::Io, ec.message()};
}

// sodium_init() gives 0 on the first call and 1 when the library is already set up, so both count
// as ready. The static runs it once per process, even with several threads calling.
std::uint64_t random_u64() {
  static const bool ready = sodium_init() >= 0;
  std::uint64_t value = 0;
  if (ready) randombytes_buf(&value, sizeof(value));
  return value;
}

// Setting the descriptor to -1 makes a second call harmless and keeps a number the system has
// since reused from being closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The modification time of an open file, when it can be read.
std::optional<timespec> modification_time(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_mtim;
}

void set_modification_time(int fd, const std::optional<timespec>& mtime) {
  if (!mtime) return;
  // UTIME_OMIT leaves the access time alone. The result is ignored: a file whose time can't be set
  // still counts as written.
  const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
  ::futimens(fd, times);
}

}  // namespace

// --- FileReader ---------------------------------------------------------------------------------

FileReader::FileReader(int fd) : fd_(fd), buffer_(new std::uint8_t[kFileBufferSize]) {}

// The source is left with -1, so its destructor doesn't close the descriptor that now belongs
// here.
FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_) {}

FileReader::~FileReader() { close_fd(fd_); }

std::expected<FileReader, CryptIoError> FileReader::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return FileReader(fd);
}

std::expected<std::size_t, CryptIoError> FileReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // The file is read again only when the buffer is used up, so bytes already buffered come out
  // before a direct read can overtake them.
  if (begin_ == end_) {
    // Reads at least as large as the buffer bypass it.
    const bool direct = out.size() >= kFileBufferSize;
    for (;;) {
      const ssize_t got =
          ::read(fd_, direct ? out.data() : buffer_.get(), direct ? out.size() : kFileBufferSize);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(os_error(errno));
      if (direct) return static_cast<std::size_t>(got);
      begin_ = 0;
      // At the end of the file this is 0, begin_ equals end_ again, and the copy below gives 0.
      end_ = static_cast<std::size_t>(got);
      break;
    }
  }
  // May give less than asked for: with 192 bytes left in the buffer, a request for 500 returns
  // 192. Only 0 means the end.
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

// --- FileWriter ---------------------------------------------------------------------------------

FileWriter::FileWriter(int fd) : fd_(fd), buffer_(new std::uint8_t[kFileBufferSize]) {}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), used_(other.used_) {}

FileWriter::~FileWriter() { close_fd(fd_); }

std::expected<void, CryptIoError> FileWriter::write_through(std::span<const std::uint8_t> data) {
  // write() may accept just part of the data, so the rest is offered again until nothing remains.
  while (!data.empty()) {
    const ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(os_error(errno));
    data = data.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, CryptIoError> FileWriter::write(std::span<const std::uint8_t> data) {
  // Flushing first keeps the bytes in order, also for data that then bypasses the buffer. With
  // 8000 bytes held, 300 more would make 8300, over 8192, so the 8000 go out and the 300 start a
  // new buffer.
  if (used_ + data.size() > kFileBufferSize) {
    if (auto done = flush(); !done) return done;
  }
  // Writes at least as large as the buffer bypass it.
  if (data.size() >= kFileBufferSize) return write_through(data);
  std::memcpy(buffer_.get() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

std::expected<void, CryptIoError> FileWriter::flush() {
  auto done = write_through(std::span(buffer_.get(), used_));
  // The buffer counts as empty after a failure too, so a later flush doesn't send again bytes that
  // may already be partly written.
  used_ = 0;
  return done;
}

std::expected<void, CryptIoError> FileWriter::close() {
  auto flushed = flush();
  // The descriptor is given up before closing, so the destructor won't close it twice. It is
  // closed even when the flush failed, and the flush's error is then the one reported.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && flushed) return std::unexpected(os_error(errno));
  return flushed;
}

// --- CryptTempFile ------------------------------------------------------------------------------

std::string crypt_temp_name(std::uint64_t number) {
  // Zero-padded to a fixed width: 255 gives quillon-crypt-00000000000000ff.tmp.
  return fmt::format("quillon-crypt-{:016x}.tmp", number);
}

std::expected<CryptTempFile, CryptIoError> CryptTempFile::create() {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(os_error(ec));
  return create_in(folder, 0600);
}

std::expected<CryptTempFile, CryptIoError> CryptTempFile::create_in(const fs::path& folder,
                                                                    unsigned mode) {
  // Starting at EEXIST lets the loop begin. A name already taken leads to another random one, up
  // to 16 tries; any other error ends the loop at once and is reported.
  int error = EEXIST;
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    fs::path path = folder / crypt_temp_name(random_u64());
    // O_EXCL makes creation fail on an existing name, symbolic links included, so a file made by
    // someone else is never opened here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(mode));
    if (fd >= 0) return CryptTempFile(std::move(path), fd);
    error = errno;
  }
  return std::unexpected(os_error(error));
}

CryptTempFile::CryptTempFile(CryptTempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  // A moved-from path has no guaranteed value; clearing it keeps the source's destructor from
  // deleting the file.
  other.path_.clear();
}

CryptTempFile::~CryptTempFile() {
  close_fd(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());  // a failure to remove it is ignored
}

int CryptTempFile::take_fd() { return std::exchange(fd_, -1); }

// --- whole files --------------------------------------------------------------------------------

std::expected<void, CryptIoError> crypt_encrypt_file(const CryptCipher& cipher,
                                                     const fs::path& local, CryptTempFile& temp) {
  auto reader = FileReader::open(local);
  if (!reader) return std::unexpected(reader.error());
  int fd = temp.take_fd();
  // The creation descriptor is handed out once. A later encryption into the same temporary file
  // opens it by name and truncates it, so no tail of a longer earlier result remains.
  if (fd < 0) fd = ::open(temp.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileWriter writer(fd);
  if (auto done = crypt_encrypt_stream(cipher, *reader, writer); !done) return done;
  // Flushed before the time is set, because a later write would move the modification time again.
  // close() then finds an empty buffer.
  if (auto done = writer.flush(); !done) return done;
  set_modification_time(writer.fd(), modification_time(reader->fd()));
  return writer.close();
}

std::expected<void, CryptIoError> crypt_decrypt_file(const CryptCipher& cipher,
                                                     const fs::path& temp, const fs::path& local,
                                                     std::optional<std::uint64_t> plain_size) {
  auto reader = FileReader::open(temp);
  if (!reader) return std::unexpected(reader.error());
  // A bare name such as a.txt has no parent path, and the current folder stands in for it.
  const fs::path folder = local.has_parent_path() ? local.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error(ec));

  // The plain content goes to a new file beside the target (the umask applies to its mode).
  auto beside = CryptTempFile::create_in(folder, 0666);
  if (!beside) return std::unexpected(beside.error());
  // The writer now closes the descriptor, while beside still holds the name and removes the file
  // on every early return below.
  FileWriter writer(beside->take_fd());
  struct stat existing;
  if (::stat(local.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    ::fchmod(writer.fd(), existing.st_mode & 07777);
  }
  if (auto done = crypt_decrypt_stream(cipher, *reader, writer, plain_size); !done) return done;
  if (auto done = writer.flush(); !done) return done;
  set_modification_time(writer.fd(), modification_time(reader->fd()));
  if (auto done = writer.close(); !done) return done;
  // Both names are in one folder, so the rename replaces the target in a single step, and readers
  // see either the old file or the complete new one.
  if (::rename(beside->path().c_str(), local.c_str()) != 0) {
    return std::unexpected(os_error(errno));
  }
  beside->keep();
  return {};
}

}  // namespace quillon::engine::crypt
