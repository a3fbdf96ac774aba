// Downloads and uploads of the SFTP backend: up to 16 READ or WRITE requests in flight, the
// local file behind a 256 KiB buffer on the blocking pool, resume, the server's own bytes in ASCII
// mode too, the speed limiter, progress and traffic, modification times, and one summary line per
// run.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <system_error>

#include "core/options.hpp"
#include "core/size_format.hpp"
#include "engine/blocking.hpp"
#include "engine/local_io.hpp"
#include "engine/local_transfer.hpp"
#include "engine/sftp/backend.hpp"
#include "engine/sftp/requests.hpp"
#include "engine/sftp/transfer_text.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::sftp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWriteFailureHint =
    "the server could not store the data; its disk may be full or a quota reached";

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The bytes of a READ reply: its data, none at the end of the file, or the error.
SftpResult<std::optional<std::span<const std::uint8_t>>> read_reply_data(const SftpReply& reply) {
  if (reply.type == PacketType::Data) {
    PacketReader r(reply.body());
    auto data = r.bytes();
    if (!data) {
      return std::unexpected(SftpError{SftpError::Kind::UnexpectedBehaviour, 0,
                                       "The server's DATA reply cannot be read"});
    }
    return std::optional(*data);
  }
  auto error = unexpected_reply(reply);
  if (error.kind == SftpError::Kind::Status && error.status == 1) {
    return std::optional<std::span<const std::uint8_t>>();
  }
  return std::unexpected(std::move(error));
}

Bytes read_body(const std::string& handle, std::uint64_t offset, std::uint32_t length) {
  PacketWriter w;
  w.string(handle).u64(offset).u32(length);
  return w.take();
}

Bytes write_body(const std::string& handle, std::uint64_t offset,
                 std::span<const std::uint8_t> data) {
  PacketWriter w;
  w.string(handle).u64(offset).bytes(data);
  return w.take();
}

Bytes handle_body(const std::string& handle) {
  PacketWriter w;
  w.string(handle);
  return w.take();
}

// The `length` bytes of the open file `remote` from `offset` on; fewer where it ends sooner.
Task<std::expected<std::vector<std::uint8_t>, CommandResult>> read_span_of(
    const CommandContext& ctx, const SftpOpenHandle& handle, const std::string& remote,
    std::uint64_t offset, std::size_t length) {
  const std::string context = "Could not read the remote file " + remote;
  std::vector<std::uint8_t> got;
  while (got.size() < length) {
    const std::uint64_t at = offset + got.size();
    const auto want = static_cast<std::uint32_t>(length - got.size());
    auto task = SftpRequestTask::start(handle.session(), PacketType::Read,
                                       read_body(handle.handle(), at, want));
    auto outcome = co_await sftp_await_task(ctx, task);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!*outcome) {
      send_log(ctx, core::LogKind::Error, fmt::format("{}: {}", context, outcome->error()));
      co_return std::unexpected(CommandResult::Failed);
    }
    if (!**outcome) co_return std::unexpected(sftp_report_error(ctx, context, (*outcome)->error()));
    auto data = read_reply_data(***outcome);
    if (!data) co_return std::unexpected(sftp_report_error(ctx, context, data.error()));
    if (!*data || (*data)->empty() || (*data)->size() > want) break;
    got.insert(got.end(), (*data)->begin(), (*data)->end());
  }
  co_return std::move(got);
}

// One run of a transfer: what the steps share.
class TransferRun {
 public:
  TransferRun(const CommandContext& ctx, SftpSessionHandle sftp, const SftpConnection& connection,
              const TransferRequest& request)
      : ctx_(ctx),
        sftp_(std::move(sftp)),
        read_chunk_(connection.read_chunk),
        write_chunk_(connection.write_chunk),
        request_(request),
        remote_(core::server_path_format_file(request.remote_dir, request.remote_name)),
        started_(std::chrono::steady_clock::now()) {
    status_.total_size = request.size;
  }

  Task<CommandResult> run() {
    send_log(
        ctx_, core::LogKind::Status,
        request_.settings.upload ? "Uploading " + request_.local_path : "Downloading " + remote_);
    CommandResult result;
    if (request_.settings.upload) {
      result = co_await upload();
    } else {
      result = co_await download();
    }
    // A failed upload counts what the server confirmed, not what was sent ahead of it.
    const std::uint64_t done = request_.settings.upload && result != CommandResult::Ok
                                   ? std::min(status_.transferred, acknowledged_)
                                   : status_.transferred;
    const auto moved = done > status_.start_offset ? done - status_.start_offset : 0;
    const auto size = core::format_size_with_options(*ctx_.options, moved);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - started_)
                             .count();
    const auto time = seconds_text(seconds);
    if (result == CommandResult::Skipped) {
      // The check of a resumed upload said why.
    } else if (result == CommandResult::Ok) {
      send_log(ctx_, core::LogKind::Status, fmt::format("Transfer complete, {} in {}", size, time));
    } else if (result == CommandResult::Cancelled) {
      send_log(ctx_, core::LogKind::Error,
               fmt::format("Transfer cancelled after {} in {}", size, time));
    } else {
      send_log(ctx_, core::LogKind::Error,
               fmt::format("Transfer failed after {} in {}", size, time));
    }
    co_return result;
  }

 private:
  CommandResult local_error(std::string_view message, int error) {
    return local_error(message, errno_text(error));
  }
  CommandResult local_error(std::string_view message, const LocalFault& fault) {
    return local_error(message, fault.text());
  }
  CommandResult local_error(std::string_view message, std::string_view text) {
    send_log(ctx_, core::LogKind::Error,
             fmt::format("{} {}: {}", message, request_.local_path, text));
    return CommandResult::FailedFinal;
  }

  void start_data_phase(std::uint64_t offset) {
    status_ = start_transfer_status(ctx_.events, status_.total_size, offset);
  }
  void send_final_status() {
    status_.updated =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    send_engine_event(ctx_, TransferStatusEvent{status_});
  }

  // Throttles and counts one block; false when cancelled.
  Task<bool> pace(std::uint64_t bytes, SpeedDirection direction) {
    // No co_return inside an `if` after the wait: g++ 12 builds that into a crash here.
    const bool waited = co_await speed_limit_wait(ctx_, bytes, direction);
    if (waited && direction == SpeedDirection::Inbound) record_traffic(ctx_.events, bytes, 0);
    if (waited && direction == SpeedDirection::Outbound) record_traffic(ctx_.events, 0, bytes);
    co_return waited;
  }

  // --- download ------------------------------------------------------------------------

  Task<CommandResult> download() {
    auto opened = co_await sftp_open_request(ctx_, sftp_, remote_, kOpenRead,
                                             "Could not open the remote file " + remote_);
    if (!opened) co_return opened.error();
    SftpOpenHandle handle = std::move(*opened);

    // With the size known from the listing, a fresh download's first reads go out with the
    // FSTAT: a small file costs one round trip less. They stand only when the FSTAT confirms
    // that size; otherwise they are dropped, as the reads behind a short reply are.
    const std::optional<std::uint64_t> listed_size =
        request_.settings.resume ? std::nullopt : request_.size;
    if (listed_size) start_reads(handle, 0, listed_size);
    auto attributes = co_await sftp_fstat_request(ctx_, handle);
    if (!attributes) co_return attributes.error();
    std::optional<std::uint32_t> remote_mtime;
    if (*attributes) {
      if ((*attributes)->size) status_.total_size = (*attributes)->size;
      remote_mtime = (*attributes)->mtime;
    }

    const bool resume = request_.settings.resume;
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    const SinkPlan plan{
        .path = request_.local_path,
        .resume = resume,
        .size = status_.total_size,
        .preallocate = core::options_get_int(*ctx_.options, core::OptionId::PreallocateSpace) != 0,
        .mark = request_.partial_mark,
        .can_check_resume = true};
    auto sink = co_await LocalSink::open(ctx_, plan);
    if (!sink) {
      if (sink.error().step == LocalFault::Step::Folder) {
        co_return local_error("Could not create the local folder for", sink.error());
      }
      co_return local_error("Could not open the local file", sink.error());
    }
    target_.emplace(std::move(*sink));
    reads_ahead_ = listed_size && status_.total_size == listed_size && target_->offset() == 0;
    if (!reads_ahead_) reads_.queue.clear();

    CommandResult result = co_await download_loop(handle, target_->offset());
    if (result == CommandResult::Ok && !ask_again_ && target_->restart_if_unchecked()) {
      ask_again_ = true;
    }
    // The local file's start matched and its end is compared next, or it was no partial copy
    // of this one and the whole file comes from byte 0: asked again from where the sink says.
    for (int asked = 0; result == CommandResult::Ok && ask_again_ && asked < 3; ++asked) {
      ask_again_ = false;
      result = co_await download_loop(handle, target_->offset());
      if (result == CommandResult::Ok && !ask_again_ && target_->restart_if_unchecked()) {
        ask_again_ = true;
      }
    }
    if (result != CommandResult::Ok) {
      co_await target_->abandon();
      co_return result;
    }

    auto closed = co_await sftp_close_request(ctx_, std::move(handle));
    if (!closed) {
      co_await target_->abandon();
      co_return closed.error();
    }
    if (!*closed) {
      send_log(ctx_, core::LogKind::Trace1,
               "Closing remote file failed: " + closed->error().text());
    }
    std::optional<core::FileTime> modified;
    if (request_.settings.preserve_times && remote_mtime) {
      modified = core::FileTime(std::chrono::seconds(*remote_mtime));
    }
    if (auto committed = co_await target_->commit(modified); !committed) {
      co_return local_error("Could not write the local file", committed.error());
    }
    send_final_status();
    co_return CommandResult::Ok;
  }

  // The READ requests in flight, in order. With the file's size known, the requests stop at
  // its end, and one more at the end itself looks for the server's end of file there (bytes
  // past it fail the download at the local end): a small file costs one round trip instead of
  // a window of reads past its end.
  struct InFlight {
    std::uint64_t offset;
    std::uint32_t length;
    std::shared_ptr<SftpRequestTask> task;
  };
  struct Reads {
    std::deque<InFlight> queue;
    std::optional<std::uint64_t> end;
    std::uint64_t next = 0;
    bool asked_at_end = false;
  };

  void start_reads(const SftpOpenHandle& handle, std::uint64_t start,
                   std::optional<std::uint64_t> end) {
    reads_ = Reads{{}, end, start, false};
    top_up(handle);
  }

  void top_up(const SftpOpenHandle& handle) {
    auto& r = reads_;
    while (r.queue.size() < kRequestsInFlight) {
      std::uint32_t length = read_chunk_;
      if (r.end && !r.queue.empty() && (r.next > *r.end || (r.next == *r.end && r.asked_at_end))) {
        break;
      }
      if (r.end && r.next < *r.end) {
        length = static_cast<std::uint32_t>(std::min<std::uint64_t>(read_chunk_, *r.end - r.next));
      } else if (r.end && r.next >= *r.end) {
        r.asked_at_end = true;
      }
      r.queue.push_back({r.next, length,
                         SftpRequestTask::start(sftp_, PacketType::Read,
                                                read_body(handle.handle(), r.next, length))});
      r.next += length;
    }
  }

  Task<CommandResult> download_loop(const SftpOpenHandle& handle, std::uint64_t start) {
    start_data_phase(start);
    // The reads sent with the FSTAT go on; otherwise they start here.
    if (!std::exchange(reads_ahead_, false)) start_reads(handle, start, status_.total_size);
    auto& queue = reads_.queue;
    for (;;) {
      const auto entry = std::move(queue.front());
      queue.pop_front();
      auto awaited = co_await await_read(entry.task);
      if (!awaited) co_return awaited.error();
      auto reply = std::move(*awaited);
      SftpResult<std::optional<std::span<const std::uint8_t>>> data = std::unexpected(SftpError{});
      if (reply) {
        data = read_reply_data(*reply);
      } else {
        data = std::unexpected(std::move(reply.error()));
      }
      if (data && *data && (*data)->size() > entry.length) {
        data = std::unexpected(SftpError{SftpError::Kind::UnexpectedBehaviour, 0,
                                         "The server sent more data than was asked for"});
      }
      if (!data) {
        co_return sftp_report_error(ctx_, "Could not read the remote file " + remote_,
                                    data.error());
      }
      if (!*data || (*data)->empty()) co_return CommandResult::Ok;
      const auto block = **data;
      if (block.size() < entry.length) {
        // The requests behind a short reply are stopped and sent again from its end.
        queue.clear();
        reads_.next = entry.offset + block.size();
        reads_.asked_at_end = false;
      }
      // The server works on the next requests while this block is written.
      top_up(handle);
      const bool paced = co_await pace(block.size(), SpeedDirection::Inbound);
      if (!paced) co_return CommandResult::Cancelled;
      // ASCII mode changes nothing: the wire carries the server's own bytes, and both ends
      // here end their lines with LF.
      if (auto written = co_await target_->write(block); !written) {
        if (written.error().step == LocalFault::Step::Mismatch && !ask_again_) {
          ask_again_ = true;
          co_return CommandResult::Ok;
        }
        if (written.error().step == LocalFault::Step::Overrun) {
          // The file grew since its size was taken: a later attempt may get it whole.
          send_log(ctx_, core::LogKind::Error,
                   fmt::format("The server sent more than the file's {} bytes",
                               status_.total_size.value_or(0)));
          co_return CommandResult::Failed;
        }
        co_return local_error("Could not write the local file", written.error());
      }
      transfer_status_add(status_, block.size(), ctx_.events);
    }
  }

  // --- upload --------------------------------------------------------------------------

  Task<CommandResult> upload() {
    auto opened_source = co_await LocalSource::open(ctx_, request_.local_path);
    if (!opened_source) {
      co_return local_error("Could not open the local file", opened_source.error());
    }
    source_.emplace(std::move(*opened_source));
    status_.total_size = source_->size();

    const bool resume = request_.settings.resume;
    // A server file that may not be this upload's own is read back before it is continued.
    const std::uint32_t flags = !resume ? (kOpenWrite | kOpenCreate | kOpenTruncate)
                                : request_.resumes_own_partial ? kOpenWrite
                                                               : (kOpenRead | kOpenWrite);
    const std::string context = "Could not open the remote file " + remote_;
    std::optional<SftpOpenHandle> opened_handle;
    if (request_.settings.make_remote_dir) {
      // The folder is looked at (and made) only when the file cannot be opened in it: every
      // file of a folder after the first costs one round trip less.
      auto first = co_await sftp_framed(ctx_, sftp_open(sftp_, remote_, flags));
      if (!first) co_return first.error();
      if (*first) {
        opened_handle.emplace(sftp_, std::move(**first));
      } else {
        std::optional<core::ServerPath> refused;
        const auto made =
            co_await sftp_ensure_remote_folder(ctx_, sftp_, request_.remote_dir, &refused);
        if (made != CommandResult::Ok) {
          if (refused) report_folder_refused(ctx_, std::move(*refused));
          co_return made;
        }
      }
    }
    if (!opened_handle) {
      auto opened = co_await sftp_open_request(ctx_, sftp_, remote_, flags, context);
      if (!opened) co_return opened.error();
      opened_handle.emplace(std::move(*opened));
    }
    SftpOpenHandle handle = std::move(*opened_handle);

    std::uint64_t start = 0;
    if (resume) {
      auto attributes = co_await sftp_fstat_request(ctx_, handle);
      if (!attributes) co_return attributes.error();
      if (!*attributes) {
        co_return sftp_report_error(ctx_, "Could not get the size of the remote file " + remote_,
                                    attributes->error());
      }
      start = (*attributes)->size.value_or(0);
      if (request_.resumes_own_partial && start <= source_->size()) {
        source_->start_at(start);
      } else {
        const auto checked = co_await check_resume(handle, start);
        if (checked != CommandResult::Ok) co_return checked;
        start = source_->position();
      }
    }

    const auto result = co_await upload_loop(handle, start);
    if (result != CommandResult::Ok) co_return result;
    if (const auto closed = co_await settle_close(); closed != CommandResult::Ok) {
      co_return closed;
    }
    if (request_.settings.preserve_times) {
      FileAttributes times;
      const auto mtime = std::chrono::floor<std::chrono::seconds>(source_->modified());
      const auto seconds =
          static_cast<std::uint32_t>(std::max<std::int64_t>(mtime.time_since_epoch().count(), 0));
      times.atime = seconds;
      times.mtime = seconds;
      auto set = co_await sftp_framed(ctx_, sftp_setstat(sftp_, remote_, times));
      if (!set) co_return set.error();
      if (!*set) {
        send_log(ctx_, core::LogKind::Error,
                 fmt::format("Could not set the modification time of {}: {}", remote_,
                             set->error().text()));
      }
    }
    send_final_status();
    co_return CommandResult::Ok;
  }

  // A resumed upload onto a server file of `size` bytes that is not this upload's own partial
  // file: continued only once its end matches the source (LocalSource::check_resume).
  Task<CommandResult> check_resume(const SftpOpenHandle& handle, std::uint64_t size) {
    const LocalSource::CheckSpan span = source_->resume_check_span(size);
    auto server_end = co_await read_span_of(ctx_, handle, remote_, span.offset, span.length);
    if (!server_end) co_return server_end.error();
    auto checked = co_await source_->check_resume(ctx_, remote_, size, *server_end);
    if (!checked) {
      if (checked.error().step == LocalFault::Step::Cancelled) co_return CommandResult::Cancelled;
      co_return local_error("Could not read the local file", checked.error());
    }
    co_return resumed_upload_result(*checked);
  }

  // The reply to a READ; a request that got none is logged.
  Task<std::expected<SftpResult<SftpReply>, CommandResult>> await_read(
      const std::shared_ptr<SftpRequestTask>& task) {
    auto outcome = co_await sftp_await_task(ctx_, task);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!*outcome) {
      send_log(ctx_, core::LogKind::Error,
               fmt::format("Could not read the remote file {}: {}", remote_, outcome->error()));
      co_return std::unexpected(CommandResult::Failed);
    }
    co_return std::move(**outcome);
  }

  struct PendingWrite {
    std::uint64_t offset;
    std::uint64_t length;
    std::shared_ptr<SftpRequestTask> task;
  };

  // The outcome of one awaited WRITE: none to go on, or the code that ends the transfer.
  std::optional<CommandResult> check_write_result(const SftpRequestTask::Outcome& outcome) {
    if (!outcome) {
      send_log(ctx_, core::LogKind::Error,
               fmt::format("Could not write the remote file {}: {}", remote_, outcome.error()));
      return CommandResult::Failed;
    }
    SftpResult<void> ok;
    if (*outcome) {
      ok = expect_status_ok(**outcome);
    } else {
      ok = std::unexpected(outcome->error());
    }
    if (!ok) {
      refused_ = ok.error().kind == SftpError::Kind::Status;
      SftpError error = std::move(ok.error());
      // A bare "Failure" to a WRITE is what a server whose disk or quota is full says.
      if (error.status == static_cast<std::uint32_t>(StatusCode::Failure) &&
          error.message_is_bare()) {
        error.message = kWriteFailureHint;
      }
      return sftp_report_error(ctx_, "Could not write the remote file " + remote_, error);
    }
    return std::nullopt;
  }

  // Waits for the oldest write; none to go on.
  Task<std::optional<CommandResult>> settle_oldest(std::deque<PendingWrite>& queue) {
    const auto entry = std::move(queue.front());
    queue.pop_front();
    auto outcome = co_await sftp_await_task(ctx_, entry.task);
    if (!outcome) co_return outcome.error();
    if (auto failed = check_write_result(*outcome)) {
      acknowledged_ = entry.offset;
      co_return failed;
    }
    acknowledged_ = entry.offset + entry.length;
    co_return std::nullopt;
  }

  // The CLOSE sent behind the last WRITEs: its outcome once every WRITE has been confirmed.
  Task<CommandResult> settle_close() {
    const std::string context = "Could not close the remote file " + remote_;
    auto outcome = co_await sftp_await_task(ctx_, std::exchange(close_, nullptr));
    if (!outcome) co_return outcome.error();
    if (!*outcome) {
      send_log(ctx_, core::LogKind::Error, fmt::format("{}: {}", context, outcome->error()));
      co_return CommandResult::Failed;
    }
    SftpResult<void> closed;
    if (**outcome) {
      closed = expect_status_ok(***outcome);
    } else {
      closed = std::unexpected((*outcome)->error());
    }
    if (!closed) co_return sftp_report_error(ctx_, context, closed.error());
    co_return CommandResult::Ok;
  }

  // After a refused WRITE the writes behind it may still land past a gap; once they are in,
  // the remote file is cut back to what was acknowledged in order, so that a later resume
  // never trusts a hole. The handle is gone once its CLOSE went out behind the last WRITEs:
  // the file is then cut back by its name (the server takes requests in order, so the CLOSE
  // and every WRITE before it have been dealt with by then).
  Task<void> mend_refused_upload(const SftpOpenHandle& handle, std::deque<PendingWrite>& queue) {
    while (!queue.empty()) {
      auto outcome = co_await sftp_await_task(ctx_, queue.front().task);
      queue.pop_front();
      if (!outcome) co_return;
    }
    FileAttributes size;
    size.size = acknowledged_;
    if (close_) {
      (void)co_await sftp_framed(ctx_, sftp_setstat(sftp_, remote_, size));
    } else {
      (void)co_await sftp_framed(ctx_, sftp_fsetstat(sftp_, handle.handle(), size));
    }
  }

  Task<CommandResult> failed_upload(const SftpOpenHandle& handle, std::deque<PendingWrite>& queue,
                                    CommandResult result) {
    if (refused_) co_await mend_refused_upload(handle, queue);
    co_return result;
  }

  Task<CommandResult> upload_loop(SftpOpenHandle& handle, std::uint64_t start) {
    std::uint64_t next = start;
    acknowledged_ = start;
    std::deque<PendingWrite> queue;
    // The local end reads ahead on the pool, paces and counts what it hands out.
    source_->start_progress(ctx_);
    for (;;) {
      auto read = co_await source_->read(write_chunk_);
      status_ = source_->progress();
      if (!read) {
        if (read.error().step == LocalFault::Step::Cancelled) co_return CommandResult::Cancelled;
        co_return local_error("Could not read the local file", read.error());
      }
      if (read->empty()) {
        // The CLOSE goes out behind the last WRITEs instead of after their replies: a small
        // file costs one round trip less. The handle is then no longer this run's to close.
        close_ = SftpRequestTask::start(sftp_, PacketType::Close, handle_body(handle.handle()));
        (void)handle.release();
        break;
      }
      // ASCII mode changes nothing: the wire carries the server's own bytes, and both ends
      // here end their lines with LF.
      const std::span<const std::uint8_t> out = *read;
      queue.push_back({next, out.size(),
                       SftpRequestTask::start(sftp_, PacketType::Write,
                                              write_body(handle.handle(), next, out))});
      next += out.size();
      if (queue.size() >= kRequestsInFlight) {
        const auto failed = co_await settle_oldest(queue);
        if (failed) co_return co_await failed_upload(handle, queue, *failed);
      }
    }
    while (!queue.empty()) {
      const auto failed = co_await settle_oldest(queue);
      if (failed) co_return co_await failed_upload(handle, queue, *failed);
    }
    co_return CommandResult::Ok;
  }

  const CommandContext& ctx_;
  SftpSessionHandle sftp_;
  std::uint32_t read_chunk_;
  std::uint32_t write_chunk_;
  const TransferRequest& request_;
  std::string remote_;
  std::chrono::steady_clock::time_point started_;
  TransferStatus status_;
  std::optional<LocalSource> source_;       // upload: the source
  std::optional<LocalSink> target_;         // download: the target
  Reads reads_;                             // download: the READs in flight
  bool reads_ahead_ = false;                // download: the first READs went out with the FSTAT
  std::uint64_t acknowledged_ = 0;          // upload: end of the writes confirmed in order
  std::shared_ptr<SftpRequestTask> close_;  // upload: the CLOSE sent behind the last WRITE
  bool refused_ = false;                    // upload: the server refused a WRITE
  bool ask_again_ = false;                  // download: the file is to be read again from offset()
};

}  // namespace

Task<std::expected<std::vector<std::uint8_t>, CommandResult>> SftpBackend::read_span(
    const CommandContext& ctx, const core::ServerPath& dir, const std::string& name,
    std::uint64_t offset, std::size_t length) {
  const auto started = begin_operation(ctx);
  if (!started) co_return std::unexpected(started.error());
  const std::string remote = core::server_path_format_file(dir, name);
  auto opened = co_await sftp_open_request(ctx, *started, remote, kOpenRead,
                                           "Could not open the remote file " + remote);
  if (!opened) co_return std::unexpected(opened.error());
  SftpOpenHandle handle = std::move(*opened);
  auto read = co_await read_span_of(ctx, handle, remote, offset, length);
  (void)co_await sftp_close_request(ctx, std::move(handle));
  if (!read && read.error() == CommandResult::TimedOut) drop_connection();
  co_return read;
}

Task<CommandResult> SftpBackend::transfer(const CommandContext& ctx,
                                          const TransferRequest& request) {
  const auto started = begin_operation(ctx);
  if (!started) co_return started.error();
  TransferRun run(ctx, *started, *connection_, request);
  const auto result = co_await run.run();
  if (result == CommandResult::TimedOut) drop_connection();
  co_return result;
}

}  // namespace quillon::engine::sftp
