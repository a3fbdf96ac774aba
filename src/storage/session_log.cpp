#include "storage/session_log.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/unicode.hpp"
#include "storage/detail/log.hpp"

namespace quillon::storage {

namespace fs = std::filesystem;
using core::OptionId;

namespace {

bool same_path(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return fs::path(a) == fs::path(b);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens the log file for appending, or says why not. A link in the file's place is refused: the
// log never appends to the file it names. The open does not wait (a FIFO there would hold the
// window's thread until someone read it), and only a regular file of this user is written to:
// anything else at the path (a FIFO, a device, another user's file) is left alone.
std::expected<int, std::string> open_log_file(const std::string& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(std::string("it isn't a regular file of this user"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

SessionLogFile::SessionLogFile(core::OptionsPtr options) : options_(std::move(options)) {}

SessionLogFile::~SessionLogFile() { close(); }

std::optional<std::string> SessionLogFile::open_path() const {
  if (fd_ < 0) return std::nullopt;
  return path_;
}

void SessionLogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

std::string session_log_format_line(const SessionLogEntry& entry) {
  const std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp, n);
  line += ' ';
  line += core::log_kind_file_label(entry.kind);
  line += ":\t";
  line += entry.text;
  line += '\n';
  return line;
}

std::optional<std::string> SessionLogFile::refused(const std::string& path, std::string_view why) {
  if (refused_path_ == path) return std::nullopt;
  refused_path_ = path;
  std::string text = "The log file " + path + " can't be written (" + std::string(why) +
                     "), so nothing is logged to it.";
  detail::log_warning(detail::kLogFile, text);
  return text;
}

std::optional<std::string> session_log_write(SessionLogFile& log, const SessionLogEntry& entry) {
  core::Options& options = *log.options_;
  // Rotation when the open file reached the limit.
  if (log.fd_ >= 0) {
    const std::int64_t limit_mib = core::options_get_int(options, OptionId::LoggingFilesizeLimit);
    struct stat st {};
    if (limit_mib > 0 && ::fstat(log.fd_, &st) == 0 &&
        static_cast<std::int64_t>(st.st_size) >= limit_mib * 1048576) {
      const std::string rotated = log.path_ + ".1";
      ::rename(log.path_.c_str(), rotated.c_str());
      log.close();
    }
  }
  // No file wanted: the line is not even formatted, as every line of a queue of small files
  // passes here.
  const std::string wanted = core::options_get_string(options, OptionId::LoggingFile);
  if (wanted.empty()) {
    log.close();
    return std::nullopt;
  }
  const std::string line = session_log_format_line(entry);
  // 4-5. The open file, or the newly named one.
  if (log.fd_ < 0 || !same_path(log.path_, wanted)) {
    auto fd = open_log_file(wanted);
    if (!fd) return log.refused(wanted, fd.error());
    log.close();
    log.fd_ = *fd;
    log.path_ = wanted;
  }
  // Append; a failed write closes the file so that the next entry opens it again.
  if (!write_all(log.fd_, line)) {
    const std::string why = std::error_code(errno, std::generic_category()).message();
    log.close();
    return log.refused(wanted, why);
  }
  log.refused_path_.clear();
  return std::nullopt;
}

std::expected<void, std::string> log_file_path_check(std::string_view text) {
  auto refuse = [] {
    return std::unexpected(
        std::string("The log file's folder doesn't exist, or the file name isn't valid."));
  };
  std::string path(core::trim_unicode_whitespace(text));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return refuse();
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return refuse();
  if (slash == std::string::npos) return {};  // a bare file name
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return refuse();
  return {};
}

}  // namespace quillon::storage
