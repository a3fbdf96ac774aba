// Downloads and uploads of the SMB backend: several READs or WRITEs in flight (one while a
// speed limit applies), each as large as the negotiated limit, the credits and, under a speed
// limit, the limiter's bucket allow.
// Downloads go through the engine's one local end (LocalSink): the remote file is opened
// before anything local is touched, a resumed download continues the local file, and a local
// copy longer than the remote one is fetched again.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "engine/local_transfer.hpp"
#include "engine/smb/backend.hpp"
#include "engine/smb/commands.hpp"
#include "engine/smb/pipeline.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::smb {

namespace {

// STATUS_OBJECT_PATH_NOT_FOUND: a folder on the way is missing.
constexpr std::uint32_t kPathNotFound = 0xC000003A;
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr std::uint64_t kFileTimeUnitsPerMillisecond = 10000;

struct SmbOpenFile {
  FileId file{};
  std::uint32_t tree = 0;
  std::uint64_t size = 0;
  std::uint64_t last_write = 0;
  std::uint32_t chunk_limit = kCreditUnit;
};

SmbTask<SmbOpenFile> smb_open_file(SmbSession& session, std::string_view share,
                                   std::string_view path, bool for_writing) {
  auto tree = co_await smb_tree_connect(session, share);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto created =
      co_await smb_create(session, *tree, path, for_writing ? create::kUpload : create::kDownload);
  if (!created) co_return std::unexpected(std::move(created.error()));
  SmbOpenFile out;
  out.file = created->file_id;
  out.tree = *tree;
  out.size = le64(created->body, 48);
  out.last_write = le64(created->body, 24);
  out.chunk_limit = for_writing ? session.max_write_size : session.max_read_size;
  co_return out;
}

SmbTask<void> smb_set_basic_info(SmbSession& session, const SmbOpenFile& file,
                                 std::uint64_t last_write) {
  Bytes info;
  put_zeros(info, 16);  // creation and access times unchanged
  put_u64(info, last_write);
  put_zeros(info, 16);  // change time, attributes unchanged, reserved
  co_return co_await smb_set_info(session, file.tree, file.file, kFileBasicInformation, info);
}

// The chunk to ask for now: within the limit of the open file, and no larger than the
// limiter's bucket while a speed limit applies, so that a wait never stretches over minutes
// for one chunk.
std::uint32_t chunk_size(const CommandContext& ctx, const SmbOpenFile& file,
                         SpeedDirection direction) {
  std::uint32_t size = file.chunk_limit;
  if (ctx.speed_limiter) {
    if (const auto limits = ctx.speed_limiter->current_limits(direction)) {
      const double bucket = std::max(limits->capacity, 1.0);
      if (bucket < size) size = static_cast<std::uint32_t>(bucket);
      return size;
    }
  }
  // Without a limit, several pieces of a moderate size go at once (see engine/smb/pipeline.hpp).
  return std::min(size, kSmbPipelinedChunk);
}

bool speed_limited(const CommandContext& ctx, SpeedDirection direction) {
  return ctx.speed_limiter && ctx.speed_limiter->current_limits(direction);
}

// How many chunks may be in flight: one while a speed limit applies (the limiter paces each
// chunk), else as many as smb_pipeline_depth gives.
std::size_t depth_of(const CommandContext& ctx, const SmbOpenFile& file, SpeedDirection direction) {
  if (speed_limited(ctx, direction)) return 1;
  return smb_pipeline_depth(chunk_size(ctx, file, direction));
}

// A file time truncated to whole milliseconds; none before 1970.
std::optional<core::FileTime> local_time_of(std::uint64_t file_time) {
  if (file_time < kFileTimeUnixEpoch) return std::nullopt;
  return file_time_to_utc(file_time - file_time % kFileTimeUnitsPerMillisecond);
}

}  // namespace

Task<CommandResult> SmbBackend::transfer(const CommandContext& ctx,
                                         const TransferRequest& request) {
  co_return co_await run_operation<CommandResult>(ctx, [&]() -> Task<CommandResult> {
    const SharePath where = smb_split_share_path(request.remote_dir.segments, request.remote_name);
    if (where.share.empty() || where.inner.empty()) {
      send_log(ctx, core::LogKind::Error, "Files live inside a share; open a share first.");
      co_return CommandResult::Failed;
    }
    if (request.settings.upload) co_return co_await upload(ctx, request, where);
    co_return co_await download(ctx, request, where);
  });
}

Task<CommandResult> SmbBackend::download(const CommandContext& ctx, const TransferRequest& request,
                                         const SharePath& where) {
  // The remote file is opened first: a server that refuses leaves the local side untouched.
  auto opened = co_await call(ctx, smb_open_file, where.share, where.inner, false);
  if (!opened) co_return smb_report_error(ctx, "Could not open the file", opened.error());
  const SmbOpenFile file = *opened;

  const SinkPlan plan{.path = request.local_path,
                      .resume = request.settings.resume,
                      .size = file.size,
                      .mark = request.partial_mark,
                      .can_check_resume = true};
  auto sink = co_await LocalSink::open(ctx, plan);
  std::optional<CommandResult> failure;
  if (!sink) {
    send_log(ctx, core::LogKind::Error,
             fmt::format("Could not open the local file {}: {}", request.local_path,
                         sink.error().text()));
    failure = CommandResult::FailedFinal;
  } else {
    const std::uint64_t offset = sink->offset();
    if (offset != 0 && offset >= file.size) {
      send_log(ctx, core::LogKind::Status, "The local copy is already complete");
    } else if (offset != 0 && !sink->checks_resume()) {
      send_log(ctx, core::LogKind::Status, fmt::format("Resuming from byte {}", offset));
    }
    sink->start_progress(ctx, file.size);
    // Several READs in flight; each reply is read into memory that a write to the file handed
    // back and written to the file straight from it, in the order of the file, on the blocking
    // pool while the next replies arrive (a write that waited for the file each time added
    // the page cache's copy to every chunk's turn).
    Bytes space;
    // The first large download of a connection starts with one READ of the whole read limit
    // at the file's last byte, whose one byte is dropped. smbd allocates each READ's reply at
    // the length asked for and frees it once sent; glibc's allocator under it serves a block
    // above its mapping threshold from mmap and, when such a block is freed, raises the
    // threshold to its size and the heap's trim threshold to twice that. Left at the 1 MiB of
    // our READs, the trim threshold is 2 MiB: whenever the server's READs in hand run low
    // (replies overtaking one another, a client that drains them in bursts) its heap gives
    // back its top and takes it again for the next READ, a page fault per 4 KiB, and smbd
    // spends about half as much CPU again per GiB, for the rest of the connection. A READ of
    // the read limit (8 MiB from Samba) lifts the trim threshold above all that the window
    // keeps in flight, once for the connection's life, at the cost of one round trip.
    if (!session_->primed && !speed_limited(ctx, SpeedDirection::Inbound) &&
        file.chunk_limit > chunk_size(ctx, file, SpeedDirection::Inbound) &&
        offset + file.chunk_limit <= file.size) {
      session_->primed = true;
      auto primer = co_await guarded(
          ctx, smb_read(*session_, file.tree, file.file, file.size - 1, file.chunk_limit));
      if (!primer) failure = smb_report_error(ctx, "The download failed", primer.error());
    }
    auto reads =
        std::make_unique<SmbReadPipeline>(*session_, file.tree, file.file, offset, file.size,
                                          depth_of(ctx, file, SpeedDirection::Inbound));
    for (std::uint64_t position = offset; !failure && position < file.size;) {
      if (!session_) {
        failure = smb_report_error(ctx, "The download failed", not_connected());
        break;
      }
      auto data = co_await guarded(
          ctx, reads->next(chunk_size(ctx, file, SpeedDirection::Inbound), std::move(space)));
      if (!data) {
        failure = smb_report_error(ctx, "The download failed", data.error());
        break;
      }
      if (data->empty()) {
        // The file ended before the size the server gave when it was opened: what arrived
        // stays for a later resume, but the download has not succeeded.
        send_log(ctx, core::LogKind::Error,
                 fmt::format("The download failed: the server ended the file at byte {} of {}",
                             position, file.size));
        failure = CommandResult::Failed;
        break;
      }
      if (!co_await speed_limit_wait(ctx, data->size(), SpeedDirection::Inbound)) {
        failure = CommandResult::Cancelled;
        break;
      }
      const std::size_t received = data->size();
      auto written = co_await sink->write(std::move(data->message), data->offset, received);
      if (!written && written.error().step == LocalFault::Step::Mismatch && session_) {
        // The local file was no partial copy of this one: the whole file, from byte 0.
        (void)co_await guarded(ctx, reads->drain());
        position = sink->offset();
        reads =
            std::make_unique<SmbReadPipeline>(*session_, file.tree, file.file, position, file.size,
                                              depth_of(ctx, file, SpeedDirection::Inbound));
        continue;
      }
      if (!written) {
        send_log(ctx, core::LogKind::Error,
                 "Could not write to the local file: " + written.error().text());
        failure = CommandResult::FailedFinal;
        break;
      }
      space = std::move(*written);
      position += received;
    }
    // READs still on their way after a failure are read off, so the session goes on cleanly.
    if (failure && session_) (void)co_await guarded(ctx, reads->drain());
  }

  // The outcome of the CLOSE changes nothing.
  if (session_)
    (void)co_await run_with_idle_timeout(ctx, smb_close(*session_, file.tree, file.file));
  if (failure) {
    if (sink) co_await sink->abandon();
    co_return *failure;
  }
  std::optional<core::FileTime> modified;
  if (request.settings.preserve_times) modified = local_time_of(file.last_write);
  if (auto committed = co_await sink->commit(modified); !committed) {
    send_log(ctx, core::LogKind::Error,
             "Could not write to the local file: " + committed.error().text());
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> SmbBackend::upload(const CommandContext& ctx, const TransferRequest& request,
                                       const SharePath& where) {
  if (!smb_names_allowed(request.remote_dir.segments, request.remote_name)) {
    co_return smb_report_error(ctx, "Could not create the file", smb_name_refused());
  }
  // SMB counts its messages whole as traffic, the WRITEs included.
  auto source = co_await LocalSource::open(ctx, request.local_path, {.count_traffic = false});
  if (!source) {
    send_log(ctx, core::LogKind::Error,
             fmt::format("Could not open the local file {}: {}", request.local_path,
                         source.error().text()));
    co_return source.error().step == LocalFault::Step::Cancelled ? CommandResult::Cancelled
                                                                 : CommandResult::FailedFinal;
  }

  auto created = co_await call(ctx, smb_open_file, where.share, where.inner, true);
  if (const SharePath folder = smb_split_share_path(request.remote_dir.segments);
      !created && request.settings.make_remote_dir && !folder.inner.empty() &&
      created.error().kind == SmbError::Kind::Status && created.error().status == kPathNotFound) {
    // The folder is made and the file created again; another connection making the same
    // folder meanwhile is no failure.
    send_log(ctx, core::LogKind::Status,
             fmt::format("Creating folder {}", core::server_path_display(request.remote_dir)));
    std::string_view refused;
    auto made = co_await call(ctx, smb_make_folders, folder.share, folder.inner, &refused);
    created = co_await call(ctx, smb_open_file, where.share, where.inner, true);
    if (!created && !made && !refused.empty() && made.error().kind == SmbError::Kind::Status &&
        made.error().status != status::kNameCollision) {
      // The folder's own refusal is the reason, not the file's "not found" that follows it.
      core::ServerPath outermost = request.remote_dir;
      outermost.segments.resize(
          2 + static_cast<std::size_t>(std::count(refused.begin(), refused.end(), '\\')));
      const CommandResult result = smb_report_error(
          ctx, fmt::format("Could not create folder {}", core::server_path_display(outermost)),
          made.error());
      report_folder_refused(ctx, std::move(outermost));
      co_return result;
    }
  }
  if (!created) co_return smb_report_error(ctx, "Could not create the file", created.error());
  const SmbOpenFile file = *created;

  // The local end reads ahead on the pool, paces and counts what it hands out.
  source->start_progress(ctx);
  std::optional<CommandResult> failure;
  const auto wrote_less = [&] {
    send_log(ctx, core::LogKind::Error, "The server wrote less than it was sent");
    return CommandResult::Failed;
  };
  SmbWritePipeline writes(*session_, file.tree, file.file,
                          depth_of(ctx, file, SpeedDirection::Outbound));
  for (std::uint64_t position = 0;;) {
    if (!session_) {
      failure = smb_report_error(ctx, "The upload failed", not_connected());
      break;
    }
    auto room = co_await guarded(ctx, writes.room(chunk_size(ctx, file, SpeedDirection::Outbound)));
    if (!room) {
      failure = smb_report_error(ctx, "The upload failed", room.error());
      break;
    }
    if (!room->ok) {
      failure = wrote_less();
      break;
    }
    auto read = co_await source->read(room->length);
    if (!read) {
      if (read.error().step == LocalFault::Step::Cancelled) {
        failure = CommandResult::Cancelled;
      } else {
        send_log(ctx, core::LogKind::Error,
                 "Could not read the local file: " + read.error().text());
        failure = CommandResult::FailedFinal;
      }
      break;
    }
    if (read->empty()) break;
    const std::size_t n = read->size();
    // The piece is the source's until the next read: the WRITE in flight keeps its own copy.
    auto buffer = writes.buffer(n);
    std::copy(read->begin(), read->end(), buffer->begin());
    auto sent = co_await guarded(
        ctx, writes.send(position, std::move(buffer), static_cast<std::uint32_t>(n)));
    if (!sent) {
      failure = smb_report_error(ctx, "The upload failed", sent.error());
      break;
    }
    position += n;
  }
  if (!failure && session_) {
    auto finished = co_await guarded(ctx, writes.finish());
    if (!finished) {
      failure = smb_report_error(ctx, "The upload failed", finished.error());
    } else if (!*finished) {
      failure = wrote_less();
    }
  }
  // WRITEs still on their way after a failure are read off, so the session goes on cleanly.
  if (failure && session_) (void)co_await guarded(ctx, writes.drain());

  // A FILETIME of the source's modification time; none before 1970.
  const auto since = source->modified().time_since_epoch();
  const std::uint64_t modified =
      since.count() < 0 ? 0 : kFileTimeUnixEpoch + static_cast<std::uint64_t>(since.count()) / 100;
  if (!failure && request.settings.preserve_times && modified >= kFileTimeUnixEpoch) {
    auto set = co_await call(ctx, smb_set_basic_info, file, modified);
    if (!set)
      (void)smb_report_error(ctx, "Could not set the file's modification time", set.error());
  }
  if (session_) {
    auto closed = co_await call(ctx, smb_close, file.tree, file.file);
    if (!closed && !failure) {
      // A lost or timed-out CLOSE has already dropped the session; anything else keeps it.
      failure = smb_report_error(ctx, "Could not finish the upload", closed.error());
    }
  }
  co_return failure.value_or(CommandResult::Ok);
}

}  // namespace quillon::engine::smb
