#include "engine/cloud/local_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/async.hpp"
#include "engine/blocking.hpp"
#include "engine/channel.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/deadline.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;
using core::LogKind;

namespace detail {

// A write running on the blocking pool; its outcome (the error text, or none) arrives on the
// channel.
struct PendingWrite {
  Receiver<std::optional<std::string>> outcome;
  std::shared_ptr<UniqueFd> keep;
};

}  // namespace detail

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

// Writes every byte at the current position; the system's text on failure.
std::optional<std::string> write_bytes(int fd, std::span<const std::uint8_t> bytes) {
  if (const int error = write_all(fd, bytes).error; error != 0) return system_text(error);
  return std::nullopt;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::string display_path(const std::filesystem::path& path) { return path.string(); }

// Runs a job on the context's blocking pool, or in the calling task when there is none.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(const std::shared_ptr<BlockingPool>& pool,
                                                  F job) {
  if (!pool) co_return job();
  auto result = co_await run_blocking(*pool, std::move(job));
  if (!result) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  co_return std::move(*result);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// LocalFile

LocalFile::LocalFile(LocalFile&& other) noexcept { *this = std::move(other); }

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    shared_fd_ = std::move(other.shared_fd_);
    target_ = std::move(other.target_);
    side_ = std::move(other.side_);
    other.side_.clear();
    kept_content_ = other.kept_content_;
    pool_ = std::move(other.pool_);
    pending_ = std::move(other.pending_);
    failed_ = std::move(other.failed_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

LocalFile::~LocalFile() { close(); }

void LocalFile::close() {
  pending_.reset();
  buffer_.clear();
  shared_fd_.reset();
  fd_ = -1;
  if (!side_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(side_, ignored);
    side_.clear();
  }
}

void LocalFile::adopt(int fd) {
  shared_fd_ = std::make_shared<UniqueFd>(fd);
  fd_ = fd;
}

asio::awaitable<std::expected<void, std::string>> LocalFile::wait_pending() {
  if (pending_) {
    auto pending = std::move(pending_);
    auto outcome = co_await async_receive(pending->outcome);
    if (!outcome) {
      if (!failed_) failed_ = system_text(EIO);
    } else if (*outcome && !failed_) {
      failed_ = std::move(**outcome);
    }
  }
  if (failed_) co_return std::unexpected(*failed_);
  co_return std::expected<void, std::string>{};
}

void LocalFile::start_write() {
  auto [tx, rx] = make_channel<std::optional<std::string>>();
  pending_ =
      std::make_shared<detail::PendingWrite>(detail::PendingWrite{std::move(rx), shared_fd_});
  asio::post(pool_->executor(),
             [fd = shared_fd_, bytes = std::exchange(buffer_, Bytes()), tx = std::move(tx)]() {
               (void)tx.send(write_bytes(fd->fd(), bytes));
             });
}

asio::awaitable<std::expected<void, std::string>> LocalFile::flush() {
  if (auto done = co_await wait_pending(); !done) co_return done;
  if (!buffer_.empty()) start_write();
  co_return co_await wait_pending();
}

asio::awaitable<std::expected<void, std::string>> LocalFile::write(Bytes bytes) {
  if (failed_) co_return std::unexpected(*failed_);
  if (fd_ < 0) co_return std::unexpected(system_text(EBADF));
  if (!pool_) {
    if (auto error = write_bytes(fd_, bytes)) {
      failed_ = *error;
      co_return std::unexpected(std::move(*error));
    }
    co_return std::expected<void, std::string>{};
  }
  // Small chunks gather in the handle's buffer; a full buffer goes to the pool once the write
  // before it has finished.
  if (buffer_.empty() && bytes.size() >= kWriteBufferSize) {
    buffer_ = std::move(bytes);
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  if (buffer_.size() < kWriteBufferSize) co_return std::expected<void, std::string>{};
  if (auto done = co_await wait_pending(); !done) co_return done;
  start_write();
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> LocalFile::open_side_file() {
  const std::filesystem::path folder = target_.parent_path();
  const std::string name = target_.filename().string();
  struct stat target_stat {};
  const bool have_mode = ::stat(target_.c_str(), &target_stat) == 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate =
        folder / fmt::format(".{}.{}.quillon-part", name, random_alnum_string(8));
    const int fd = open_retrying(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(system_text(errno));
    }
    if (have_mode) (void)::fchmod(fd, target_stat.st_mode & 07777);
    close();
    adopt(fd);
    side_ = std::move(candidate);
    kept_content_ = false;
    return {};
  }
  return std::unexpected(system_text(EEXIST));
}

std::expected<void, std::string> LocalFile::restart() {
  if (fd_ < 0) return std::unexpected(system_text(EBADF));
  buffer_.clear();
  if (kept_content_) return open_side_file();
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(system_text(errno));
  if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(system_text(errno));
  return {};
}

std::expected<void, std::string> LocalFile::commit() {
  if (side_.empty()) return {};
  if (::rename(side_.c_str(), target_.c_str()) != 0) return std::unexpected(system_text(errno));
  side_.clear();
  return {};
}

// ---------------------------------------------------------------------------------------
// Downloads

asio::awaitable<CloudResult<PreparedTarget>> cloud_prepare_local_target(
    const CommandContext& ctx, std::filesystem::path local_path, bool resume) {
  struct Opened {
    int fd = -1;
    int error = 0;
    std::uint64_t offset = 0;
    bool exists = false;  // the target was there before (and must not be destroyed)
  };
  auto job = [path = local_path, resume]() {
    Opened out;
    if (path.has_parent_path()) {
      std::error_code ignored;
      std::filesystem::create_directories(path.parent_path(), ignored);
    }
    if (resume) {
      out.fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (out.fd < 0) {
        out.error = errno;
        return out;
      }
      const off_t end = ::lseek(out.fd, 0, SEEK_END);
      if (end < 0) {
        out.error = errno;
        ::close(out.fd);
        out.fd = -1;
        return out;
      }
      out.offset = static_cast<std::uint64_t>(end);
      out.exists = end > 0;
      return out;
    }
    // A new file is written in place; an existing one is replaced only once the download
    // is complete, so it must at least be a file we may write.
    out.fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out.fd >= 0) return out;
    if (errno != EEXIST) {
      out.error = errno;
      return out;
    }
    out.fd = open_retrying(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (out.fd < 0) out.error = errno;
    out.exists = true;
    return out;
  };
  Opened opened = co_await on_pool(ctx.blocking, std::move(job));

  auto fail = [&](const std::string& reason) {
    cloud_log_error(
        ctx, fmt::format("Could not open the local file {}: {}", display_path(local_path), reason));
    return std::unexpected(CloudErrorKind::CriticalError);
  };
  if (opened.fd < 0) co_return fail(system_text(opened.error));

  PreparedTarget prepared;
  prepared.file.target_ = local_path;
  prepared.file.pool_ = ctx.blocking;
  prepared.file.adopt(opened.fd);
  prepared.offset = opened.offset;
  prepared.file.kept_content_ = opened.exists;
  if (!resume && opened.exists) {
    if (auto side = prepared.file.open_side_file(); !side) co_return fail(side.error());
  }
  co_return prepared;
}

asio::awaitable<CloudResult<void>> cloud_download_to_file(HttpReply reply,
                                                          const CommandContext& ctx,
                                                          LocalFile& file, TransferStatus& status) {
  auto write_failed = [&](const std::string& reason) {
    cloud_log_error(ctx, fmt::format("Could not write to the local file: {}", reason));
    return std::unexpected(CloudErrorKind::CriticalError);
  };
  for (;;) {
    auto piece = co_await run_with_idle_timeout(ctx, reply.next_chunk());
    if (!piece || !*piece) {
      // What arrived stays in the file, so that a resumed download continues from its end.
      const CloudErrorKind kind = !piece && cancel_requested(ctx) ? CloudErrorKind::Cancelled
                                                                  : CloudErrorKind::Disconnected;
      if (piece) {
        cloud_log_error(ctx,
                        fmt::format("The download failed: {}", error_chain_text(piece->error())));
      }
      (void)co_await file.flush();
      co_return std::unexpected(kind);
    }
    if (!**piece) break;
    Bytes chunk = std::move(***piece);
    const std::uint64_t n = chunk.size();
    if (n == 0) continue;
    if (ctx.speed_limiter)
      co_await speed_limit_wait(*ctx.speed_limiter, n, SpeedDirection::Inbound);
    if (auto written = co_await file.write(std::move(chunk)); !written) {
      co_return write_failed(written.error());
    }
    record_traffic(ctx.events, n, 0);
    transfer_status_add(status, n, ctx.events);
  }
  if (auto flushed = co_await file.flush(); !flushed) co_return write_failed(flushed.error());
  if (auto committed = file.commit(); !committed) co_return write_failed(committed.error());
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<void>> cloud_download_reply(const CommandContext& ctx, HttpReply reply,
                                                        LocalFile& file, std::uint64_t offset,
                                                        std::optional<std::uint64_t> total) {
  const std::uint16_t code = reply.status();
  if (offset > 0 && code == 416) {
    send_log(ctx, LogKind::Status, "The local copy is already complete");
    co_return CloudResult<void>{};
  }
  if (code < 200 || code > 299) {
    auto checked = co_await cloud_check_status(std::move(reply), ctx);
    co_return std::unexpected(checked ? CloudErrorKind::Error : checked.error());
  }
  if (offset > 0 && code != 206) {
    send_log(ctx, LogKind::Status,
             "The server ignored the resume request, so the whole file is being downloaded");
    if (auto restarted = file.restart(); !restarted) {
      cloud_log_error(ctx, fmt::format("Could not write to the local file: {}", restarted.error()));
      co_return std::unexpected(CloudErrorKind::CriticalError);
    }
    offset = 0;
  }
  if (!total && reply.content_length()) total = offset + *reply.content_length();
  TransferStatus status = start_transfer_status(ctx.events, total, offset);
  co_return co_await cloud_download_to_file(std::move(reply), ctx, file, status);
}

// ---------------------------------------------------------------------------------------
// Upload sources

UploadChunkStream::~UploadChunkStream() = default;

asio::awaitable<BodyPiece> UploadChunkStream::next() {
  if (!fd_) co_return std::optional<Bytes>{};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunkSize, remaining_));
  struct Read {
    Bytes bytes;
    int error = 0;
  };
  auto job = [fd = fd_, want]() {
    Read out;
    out.bytes.assign(kUploadChunkSize, 0);
    if (want == 0) {
      out.bytes.clear();
      return out;
    }
    for (;;) {
      const ssize_t n = ::read(fd->fd(), out.bytes.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.error = errno;
        out.bytes.clear();
      } else {
        out.bytes.resize(static_cast<std::size_t>(n));
      }
      return out;
    }
  };
  Read read = co_await on_pool(pool_, std::move(job));
  if (read.error != 0) {
    co_return std::unexpected(
        HttpError(fmt::format("Could not read the local file: {}", system_text(read.error))));
  }
  if (read.bytes.empty()) {
    fd_.reset();
    co_return std::optional<Bytes>{};
  }
  const std::uint64_t n = read.bytes.size();
  remaining_ -= n;
  if (limiter_) co_await speed_limit_wait(*limiter_, n, SpeedDirection::Outbound);
  record_traffic(events_, 0, n);
  transfer_status_add(progress_, n, events_);
  co_return std::optional<Bytes>(std::move(read.bytes));
}

asio::awaitable<CloudResult<std::unique_ptr<UploadChunkStream>>> cloud_open_local_file(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length) {
  struct Opened {
    int fd = -1;
    int open_error = 0;
    int seek_error = 0;
    std::optional<std::uint64_t> size;
  };
  auto job = [path = std::move(local_path), start]() {
    Opened out;
    out.fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (out.fd < 0) {
      out.open_error = errno;
      return out;
    }
    if (::lseek(out.fd, static_cast<off_t>(start), SEEK_SET) < 0 ||
        start > static_cast<std::uint64_t>(INT64_MAX)) {
      out.seek_error = errno != 0 ? errno : EINVAL;
      ::close(out.fd);
      out.fd = -1;
      return out;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
  };
  Opened opened = co_await on_pool(ctx.blocking, std::move(job));
  if (opened.fd < 0) {
    const int error = opened.open_error != 0 ? opened.open_error : opened.seek_error;
    cloud_log_error(ctx, fmt::format("Could not open the local file: {}", system_text(error)));
    co_return std::unexpected(CloudErrorKind::CriticalError);
  }
  std::unique_ptr<UploadChunkStream> stream(new UploadChunkStream());
  stream->fd_ = std::make_shared<UniqueFd>(opened.fd);
  stream->remaining_ = length;
  stream->events_ = ctx.events;
  stream->limiter_ = ctx.speed_limiter;
  stream->pool_ = ctx.blocking;
  stream->progress_ = start_transfer_status(ctx.events, opened.size, start);
  co_return stream;
}

asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_source(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length) {
  auto stream = co_await cloud_open_local_file(ctx, std::move(local_path), start, length);
  if (!stream) co_return std::unexpected(stream.error());
  co_return std::unique_ptr<RequestBodyStream>(std::move(*stream));
}

namespace {

// Fixed bytes, the chunks of a file range, fixed bytes.
class FramedUploadStream final : public RequestBodyStream {
 public:
  FramedUploadStream(Bytes before, std::unique_ptr<UploadChunkStream> inner, Bytes after)
      : before_(std::move(before)), inner_(std::move(inner)), after_(std::move(after)) {}

  asio::awaitable<BodyPiece> next() override {
    if (stage_ == 0) {
      stage_ = 1;
      if (!before_.empty()) co_return std::optional<Bytes>(std::move(before_));
    }
    if (stage_ == 1) {
      auto piece = co_await inner_->next();
      if (!piece || *piece) co_return piece;
      inner_.reset();
      stage_ = 2;
    }
    if (stage_ == 2) {
      stage_ = 3;
      if (!after_.empty()) co_return std::optional<Bytes>(std::move(after_));
    }
    co_return std::optional<Bytes>{};
  }

 private:
  Bytes before_;
  std::unique_ptr<UploadChunkStream> inner_;
  Bytes after_;
  int stage_ = 0;
};

}  // namespace

asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_file(
    Bytes before, Bytes after, const CommandContext& ctx, std::filesystem::path local_path,
    std::uint64_t start, std::uint64_t length) {
  auto stream = co_await cloud_open_local_file(ctx, std::move(local_path), start, length);
  if (!stream) co_return std::unexpected(stream.error());
  co_return std::unique_ptr<RequestBodyStream>(
      new FramedUploadStream(std::move(before), std::move(*stream), std::move(after)));
}

}  // namespace quillon::engine::cloud
