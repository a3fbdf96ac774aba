#include "engine/cloud/local_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/async.hpp"
#include "engine/blocking.hpp"
#include "engine/channel.hpp"
#include "engine/deadline.hpp"
#include "engine/local_io.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;

namespace {

std::string display_path(const std::filesystem::path& path) { return path.string(); }

// Upload buffers given back by a body that ended, for the next body to read into: an upload in
// parts opens a body per part, and a fresh megabyte costs a page fault per page and a clearing
// pass before the file is read into it (a third of the CPU of a 1 GiB upload in 10 MiB parts).
// A few are kept, whatever the uploads under way; their sizes stand, so a read over them
// clears nothing.
class UploadBufferShelf {
 public:
  Bytes take(std::size_t want) {
    std::lock_guard lock(mutex_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->capacity() < want) continue;
      Bytes out = std::move(*it);
      held_.erase(it);
      return out;
    }
    return {};
  }
  void put(Bytes&& spent) {
    if (spent.capacity() < kUploadChunkSize || spent.capacity() > 2 * kUploadChunkSize) return;
    std::lock_guard lock(mutex_);
    if (held_.size() < kMost) held_.push_back(std::move(spent));
  }

 private:
  // The buffers of one upload: for each of its parts in flight, the piece libcurl sends, the
  // two behind it and the one read.
  static constexpr std::size_t kMost = 4 * kMostPartsInFlight;
  std::mutex mutex_;
  std::vector<Bytes> held_;
};

UploadBufferShelf& upload_buffer_shelf() {
  static UploadBufferShelf shelf;
  return shelf;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Downloads

asio::awaitable<CloudResult<PreparedTarget>> cloud_prepare_local_target(
    const CommandContext& ctx, std::filesystem::path local_path, bool resume,
    std::optional<std::uint64_t> size, std::string mark, bool can_check_resume) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const SinkPlan plan{.path = local_path.string(),
                      .resume = resume,
                      .size = size,
                      .preallocate = false,
                      .mark = std::move(mark),
                      .can_check_resume = can_check_resume};
  auto opened = co_await LocalSink::open(ctx, plan);
  if (!opened) {
    cloud_log_error(ctx, fmt::format("Could not open the local file {}: {}",
                                     display_path(local_path), opened.error().text()));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  const std::uint64_t offset = opened->offset();
  co_return PreparedTarget{std::move(*opened), offset};
}

asio::awaitable<CloudResult<void>> cloud_download_to_file(HttpReply reply,
                                                          const CommandContext& ctx,
                                                          LocalSink& file, TransferStatus& status,
                                                          const BodyDecoder& decode) {
  for (;;) {
    auto piece = co_await run_with_idle_timeout(ctx, reply.next_chunk());
    if (!piece || !*piece) {
      const CommandResult kind =
          !piece && cancel_requested(ctx) ? CommandResult::Cancelled : CommandResult::TimedOut;
      if (piece) {
        cloud_log_error(ctx,
                        fmt::format("The download failed: {}", error_chain_text(piece->error())));
      }
      co_await file.abandon();
      co_return std::unexpected(kind);
    }
    if (!**piece) break;
    Bytes chunk = std::move(***piece);
    const std::uint64_t n = chunk.size();
    if (n == 0) continue;
    if (decode && !decode(file.position(), chunk)) {
      co_await file.abandon();
      co_return std::unexpected(CommandResult::Failed);
    }
    if (!co_await speed_limit_wait(ctx, n, SpeedDirection::Inbound)) {
      co_await file.abandon();
      co_return std::unexpected(CommandResult::Cancelled);
    }
    if (auto written = co_await file.write(std::move(chunk)); !written) {
      if (written.error().step == LocalFault::Step::Mismatch) co_return CloudResult<void>{};
      co_await file.abandon();
      cloud_log_local_write_error(ctx, written.error());
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    // The sink's written blocks come back to the reply for its next bytes.
    if (Bytes spare = file.spare_block(); spare.capacity() > 0) reply.recycle(std::move(spare));
    record_traffic(ctx.events, n, 0);
    transfer_status_add(status, n, ctx.events);
  }
  co_return CloudResult<void>{};
}

void cloud_log_local_write_error(const CommandContext& ctx, const LocalFault& fault) {
  cloud_log_error(ctx, fault.step == LocalFault::Step::Overrun
                           ? std::string("The server sent more than the file's size")
                           : fmt::format("Could not write to the local file: {}", fault.text()));
}

// ---------------------------------------------------------------------------------------
// Upload sources

asio::awaitable<std::expected<Bytes, LocalFault>> cloud_read_exactly(LocalSource& source,
                                                                     std::size_t length) {
  Bytes out;
  out.reserve(length);
  while (out.size() < length) {
    auto piece = co_await source.read(length - out.size());
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) co_return std::unexpected(LocalFault{LocalFault::Step::Read, EIO});
    out.insert(out.end(), piece->begin(), piece->end());
  }
  co_return out;
}

UploadChunkStream::~UploadChunkStream() {
  if (spare_.capacity() > 0) upload_buffer_shelf().put(std::move(spare_));
}

asio::awaitable<BodyPiece> UploadChunkStream::next() {
  if (!source_ || remaining_ == 0) {
    source_.reset();
    co_return std::optional<Bytes>{};
  }
  const bool limited = limiter_ && limiter_->current_limits(SpeedDirection::Outbound);
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(limited ? kLimitedUploadChunkSize : kUploadChunkSize, remaining_));
  // Read straight into a piece the client gave back: the local end paces and counts what it
  // hands out, and the client reads the next piece while libcurl sends this one.
  Bytes buffer = std::exchange(spare_, Bytes());
  if (buffer.capacity() < want) buffer = upload_buffer_shelf().take(want);
  // Made here, on the session's thread, not by the pool thread that fills it: memory a pool
  // thread takes comes from an allocator arena of that thread's own, which keeps it after the
  // upload (every thread that ever read a piece would hold a few MiB).
  if (buffer.capacity() < want) buffer.reserve(want);
  const std::size_t length = page_level_read_length(buffer.data(), source_->position(), want);
  auto piece = co_await source_->read_over(std::move(buffer), length);
  if (!piece) {
    source_.reset();
    co_return std::unexpected(
        HttpError(fmt::format("Could not read the local file: {}", piece.error().text())));
  }
  progress_ = source_->progress();
  if (piece->empty()) {
    source_.reset();
    co_return std::optional<Bytes>{};
  }
  remaining_ -= piece->size();
  count(piece->size());
  co_return std::optional<Bytes>(std::move(*piece));
}

std::optional<std::expected<std::size_t, HttpError>> UploadChunkStream::read_now(
    std::span<std::uint8_t> into) {
  if (!source_ || remaining_ == 0) return 0;
  into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining_)));
  auto read = source_->read_now(into);
  if (!read) return std::nullopt;
  if (!*read) {
    return std::unexpected(
        HttpError(fmt::format("Could not read the local file: {}", read->error().text())));
  }
  const std::size_t n = **read;
  progress_ = source_->progress();
  remaining_ -= n;
  if (n > 0) count(n);
  return n;
}

void UploadChunkStream::count(std::uint64_t bytes) {
  if (shared_progress_) transfer_status_add(*shared_progress_, bytes, events_);
  if (parts_progress_) parts_progress_->add(part_, bytes);
}

void UploadChunkStream::recycle(Bytes&& spent) {
  // The largest of a chunk's size at most: a multipart form's framing is too small to read into.
  if (spent.capacity() > spare_.capacity() && spent.capacity() <= 2 * kUploadChunkSize) {
    std::swap(spare_, spent);
  }
  upload_buffer_shelf().put(std::move(spent));
}

asio::awaitable<CloudResult<LocalSource>> cloud_open_local_source(const CommandContext& ctx,
                                                                  std::string local_path,
                                                                  LocalSource::Options options) {
  auto source = co_await LocalSource::open(ctx, std::move(local_path), options);
  if (!source) {
    cloud_log_error(ctx, fmt::format("Could not open the local file: {}", source.error().text()));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return std::move(*source);
}

asio::awaitable<CloudResult<LocalSource>> cloud_open_named_local_source(
    const CommandContext& ctx, std::string local_path, LocalSource::Options options) {
  auto source = co_await LocalSource::open(ctx, local_path, options);
  if (!source) {
    cloud_log_error(ctx, fmt::format("Could not open the local file {}: {}", local_path,
                                     source.error().text()));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return std::move(*source);
}

asio::awaitable<CloudResult<std::unique_ptr<UploadChunkStream>>> UploadChunkStream::open_range(
    const CommandContext& ctx, const std::filesystem::path& local_path, std::uint64_t start,
    std::uint64_t length) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const std::string path = local_path.string();
  auto source = co_await cloud_open_local_source(ctx, path);
  if (!source) co_return std::unexpected(source.error());
  std::unique_ptr<UploadChunkStream> stream(new UploadChunkStream(ctx.events));
  stream->source_.emplace(std::move(*source));
  stream->source_->start_at(start);
  stream->remaining_ = length;
  stream->limiter_ = ctx.speed_limiter;
  co_return stream;
}

asio::awaitable<CloudResult<std::unique_ptr<UploadChunkStream>>> cloud_open_local_file(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length) {
  auto stream = co_await UploadChunkStream::open_range(ctx, local_path, start, length);
  if (!stream) co_return std::unexpected(stream.error());
  (*stream)->source_->start_progress(ctx);
  (*stream)->progress_ = (*stream)->source_->progress();
  co_return std::move(*stream);
}

asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_source(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length) {
  auto stream = co_await cloud_open_local_file(ctx, std::move(local_path), start, length);
  if (!stream) co_return std::unexpected(stream.error());
  co_return std::unique_ptr<RequestBodyStream>(std::move(*stream));
}

std::shared_ptr<TransferStatus> cloud_start_upload_progress(const CommandContext& ctx,
                                                            std::uint64_t size) {
  return std::make_shared<TransferStatus>(start_transfer_status(ctx.events, size, 0));
}

asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_range(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length, std::shared_ptr<TransferStatus> progress) {
  auto stream = co_await UploadChunkStream::open_range(ctx, local_path, start, length);
  if (!stream) co_return std::unexpected(stream.error());
  // A range sent again counts from its start once more.
  progress->transferred = start;
  (*stream)->shared_progress_ = std::move(progress);
  co_return std::unique_ptr<RequestBodyStream>(std::move(*stream));
}

UploadPartsProgress::UploadPartsProgress(const CommandContext& ctx, std::uint64_t size,
                                         std::uint64_t parts)
    : status_(start_transfer_status(ctx.events, size, 0)),
      events_(ctx.events),
      counted_(static_cast<std::size_t>(parts), 0) {}

void UploadPartsProgress::restart_part(std::uint64_t part) {
  std::lock_guard lock(mutex_);
  if (part >= counted_.size()) return;
  status_.transferred -= std::exchange(counted_[part], 0);
}

void UploadPartsProgress::add(std::uint64_t part, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (part < counted_.size()) counted_[part] += bytes;
  transfer_status_add(status_, bytes, events_);
}

asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> cloud_open_upload_part(
    const CommandContext& ctx, std::filesystem::path local_path, std::uint64_t start,
    std::uint64_t length, std::shared_ptr<UploadPartsProgress> progress, std::uint64_t part) {
  auto stream = co_await UploadChunkStream::open_range(ctx, local_path, start, length);
  if (!stream) co_return std::unexpected(stream.error());
  progress->restart_part(part);
  (*stream)->parts_progress_ = std::move(progress);
  (*stream)->part_ = part;
  co_return std::unique_ptr<RequestBodyStream>(std::move(*stream));
}

namespace {

// Fixed bytes, the chunks of a file range, fixed bytes.
class FramedUploadStream final : public RequestBodyStream {
 public:
  FramedUploadStream(Bytes before, std::unique_ptr<UploadChunkStream> inner, Bytes after)
      : before_(std::move(before)), inner_(std::move(inner)), after_(std::move(after)) {}

  void recycle(Bytes&& spent) override {
    if (inner_) inner_->recycle(std::move(spent));
  }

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

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The outcome of one look: the metadata, or why there is none.
using StatOutcome = std::expected<LocalFileMetadata, std::string>;

// A plain file is opened as the upload's source (a file whose size says less than it reads is
// refused: a service sends the size it is given ahead of the bytes, or sends nothing for a size
// of 0). Anything else, or a file that cannot be opened, is only looked at: the upload's open
// of it says why it cannot be sent.
StatOutcome look_at_local_file(const std::string& path, std::vector<std::uint8_t> first_buffer) {
  auto opened = OpenedSourceFile::open(path, std::move(first_buffer));
  LocalFileMetadata meta;
  if (opened) {
    meta.size = (*opened)->size();
    meta.modified = (*opened)->modified();
    meta.is_regular = true;
    meta.opened = std::move(*opened);
    return meta;
  }
  if (opened.error().step == LocalFault::Step::UnknownSize) {
    return std::unexpected(opened.error().text());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(std::generic_category().message(errno));
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.is_dir = S_ISDIR(st.st_mode);
  meta.is_regular = S_ISREG(st.st_mode);
  meta.modified = core::FileTime(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
  return meta;
}

}  // namespace

// Reads the metadata and opens the file on the blocking pool, in one trip, so a hung mount holds
// a pool thread rather than the session's worker; the wait stops on a cancel and at the
// inactivity limit.
boost::asio::awaitable<CloudResult<LocalFileMetadata>> cloud_local_file_metadata(
    const CommandContext& ctx, std::filesystem::path path) {
  StatOutcome outcome;
  if (!ctx.blocking) {
    outcome = look_at_local_file(path.string(), OpenedSourceFile::first_buffer());
  } else {
    auto job = [text = path.string(), buffer = OpenedSourceFile::first_buffer()]() mutable {
      return look_at_local_file(text, std::move(buffer));
    };
    auto ran = run_blocking(*ctx.blocking, std::move(job));
    auto waited = co_await run_with_idle_timeout(ctx, std::move(ran));
    if (!waited || !*waited) {
      co_return std::unexpected(cancel_requested(ctx) ? CommandResult::Cancelled
                                                      : CommandResult::TimedOut);
    }
    outcome = std::move(**waited);
  }
  if (!outcome) {
    cloud_log_error(
        ctx, fmt::format("Could not read the local file {}: {}", path.string(), outcome.error()));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  outcome->path = std::move(path);
  co_return std::move(*outcome);
}

}  // namespace quillon::engine::cloud
