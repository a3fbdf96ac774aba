// The FTP transfer: one file downloaded with "RETR" or uploaded with "STOR" or "APPE", with
// resume, ASCII or binary type, speed limits, progress and traffic, a summary line and, on
// request, the modification time carried over.
#include <fmt/format.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "core/size_format.hpp"
#include "engine/ftp/backend.hpp"
#include "engine/ftp/data_connection.hpp"
#include "engine/ftp/operations.hpp"
#include "engine/local_transfer.hpp"

namespace quillon::engine::ftp {

namespace {

constexpr std::size_t kBlockBytes = 65536;

enum class EndReason : std::uint8_t {
  EndOfData,
  Cancelled,
  Failed,
  LocalFailed,
  Restart,  // the local file's end did not match: the file is asked for again from byte 0
};

struct TransferState {
  bool ascii = false;
  bool held_cr = false;  // an ASCII download's CR that waits for the next byte
  std::optional<std::uint64_t> expected_size;
  // The expected size is the listing's, not asked of the server: it bounds nothing, and a
  // download that ends short of it asks the server whether the file has shrunk since.
  bool size_listed = false;
  std::uint64_t start_offset = 0;
  std::uint64_t position = 0;
  std::optional<LocalSource> source;  // the source of an upload
  std::optional<LocalSink> target;    // the target of a download
  std::chrono::steady_clock::time_point started;
  TransferStatus status;
  EndReason end = EndReason::EndOfData;
  std::string error;  // the stored error text, empty when there is none
};

// Ends the local side of a download that did not complete (see engine/local_transfer.hpp).
Task<void> abandon_target(TransferState& state) {
  if (state.target) co_await state.target->abandon();
}

std::string summary_text(const CommandContext& ctx, const TransferState& state) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - state.started)
                           .count();
  const auto shown = seconds == 0 ? 1 : seconds;
  return fmt::format(
      "{} in {} second{}",
      core::format_size_with_options(*ctx.options, state.position - state.start_offset), shown,
      shown >= 2 ? "s" : "");
}

Task<CommandResult> copy_download(FtpSession& session, const CommandContext& ctx, FtpStream& stream,
                                  TransferState& state) {
  std::vector<std::uint8_t> buffer(kBlockBytes);
  std::vector<std::uint8_t> converted;
  for (;;) {
    if (cancel_requested(ctx)) {
      state.end = EndReason::Cancelled;
      break;
    }
    auto read = co_await ftp_data_read(ctx, stream, buffer);
    if (read.kind == DataRead::Kind::End) break;
    if (read.kind == DataRead::Kind::Error) {
      state.error = fmt::format("Could not read from the data connection: {}", read.error);
      state.end = EndReason::Failed;
      break;
    }
    if (read.kind == DataRead::Kind::Interrupted) {
      state.end = cancel_requested(ctx) ? EndReason::Cancelled : EndReason::Failed;
      break;
    }
    std::expected<void, LocalFault> written;
    if (state.ascii) {
      converted.clear();
      ascii_download_convert(std::span<const std::uint8_t>(buffer.data(), read.bytes),
                             state.held_cr, converted);
      written = co_await state.target->write(converted);
    } else {
      // The block itself goes to the file (no copy on this thread, which the data connection
      // keeps busy); the next bytes arrive in one already written.
      auto back = co_await state.target->write(std::move(buffer), 0, read.bytes);
      if (!back) {
        written = std::unexpected(back.error());
      } else {
        buffer = std::move(*back);
        buffer.resize(kBlockBytes);
      }
    }
    if (!written) {
      if (written.error().step == LocalFault::Step::Mismatch) {
        state.end = EndReason::Restart;
        break;
      }
      // A file that grew since its size was taken may well come whole on a later attempt.
      const bool overrun = written.error().step == LocalFault::Step::Overrun;
      state.error =
          overrun ? fmt::format("The server sent more than the file's {} bytes",
                                state.expected_size.value_or(0))
                  : fmt::format("Could not write to the local file: {}", written.error().text());
      state.end = overrun ? EndReason::Failed : EndReason::LocalFailed;
      break;
    }
    state.position += read.bytes;
    transfer_status_add(state.status, read.bytes, session.events());
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> copy_upload(const CommandContext& ctx, FtpStream& stream,
                                TransferState& state) {
  std::vector<std::uint8_t> converted;
  bool last_was_cr = false;
  for (;;) {
    if (cancel_requested(ctx)) {
      state.end = EndReason::Cancelled;
      break;
    }
    // The local end paces and counts what it hands out.
    auto read = co_await state.source->read(kBlockBytes);
    if (!read) {
      if (read.error().step == LocalFault::Step::Cancelled) {
        state.end = EndReason::Cancelled;
        break;
      }
      state.error = fmt::format("Could not read from the local file: {}", read.error().text());
      state.end = EndReason::LocalFailed;
      break;
    }
    if (read->empty()) break;
    std::span<const std::uint8_t> block = *read;
    const std::size_t n = block.size();
    if (state.ascii) {
      converted.clear();
      ascii_upload_convert(block, last_was_cr, converted);
      block = converted;
    }
    auto written = co_await ftp_data_write(ctx, stream, block);
    if (written.kind == DataWrite::Kind::Error) {
      state.error = fmt::format("Could not write to the data connection: {}", written.error);
      state.end = EndReason::Failed;
      break;
    }
    if (written.kind == DataWrite::Kind::Interrupted) {
      state.end = cancel_requested(ctx) ? EndReason::Cancelled : EndReason::Failed;
      break;
    }
    state.position += n;
  }
  co_return CommandResult::Ok;
}

// The `length` bytes of the server's file from `offset` on, read back (REST and RETR, in the
// transfer's type); fewer where the file ends sooner. The data command is broken off once
// they are in.
Task<std::expected<std::vector<std::uint8_t>, CommandResult>> read_back(FtpSession& session,
                                                                        const CommandContext& ctx,
                                                                        const std::string& name,
                                                                        std::uint64_t offset,
                                                                        std::size_t length) {
  auto opened = co_await open_data_connection(session, ctx, fmt::format("RETR {}", name), offset);
  if (!opened) co_return std::unexpected(ftp_report_error(session, opened.error()));
  FtpStream stream = std::move(*opened);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(kBlockBytes);
  for (;;) {
    auto read = co_await ftp_data_read(ctx, stream, buffer);
    if (read.kind == DataRead::Kind::End) break;
    if (read.kind != DataRead::Kind::Data) {
      co_await ftp_abort_data_command(session, ctx, stream);
      co_return std::unexpected(cancel_requested(ctx) ? CommandResult::Cancelled
                                                      : CommandResult::Failed);
    }
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.bytes));
    if (got.size() > length) {
      // The file goes on past the size it was given: it is being written.
      co_await ftp_abort_data_command(session, ctx, stream);
      co_return std::move(got);
    }
  }
  auto reply = co_await ftp_finish_data_command(session, ctx, stream, false);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->is_2xx()) got.clear();
  co_return std::move(got);
}

// A resumed upload onto a server file that is not this upload's own partial file: continued only
// once its end matches the source (LocalSource::check_resume).
Task<CommandResult> check_resumed_upload(FtpSession& session, const CommandContext& ctx,
                                         const TransferRequest& request, TransferState& state,
                                         std::uint64_t remote_size) {
  LocalSource& source = *state.source;
  const LocalSource::CheckSpan span = source.resume_check_span(remote_size);
  std::vector<std::uint8_t> server_end;
  // In ASCII mode the wire does not carry the server's own bytes: nothing to compare.
  if (span.length > 0 && !state.ascii) {
    auto read = co_await read_back(session, ctx, request.remote_name, span.offset, span.length);
    if (!read) co_return read.error();
    server_end = std::move(*read);
  }
  const std::string remote = core::server_path_format_file(request.remote_dir, request.remote_name);
  auto checked = co_await source.check_resume(ctx, remote, remote_size, server_end);
  if (!checked) {
    if (checked.error().step == LocalFault::Step::Cancelled) co_return CommandResult::Cancelled;
    ftp_log_error(session,
                  fmt::format("Could not read from the local file: {}", checked.error().text()));
    co_return CommandResult::FailedFinal;
  }
  state.start_offset = source.position();
  co_return resumed_upload_result(*checked);
}

// Opens this computer's end of the transfer: the file to write, touched only once the data
// starts, or the file to read, with the server's size where an upload resumes.
Task<CommandResult> open_local_end(FtpSession& session, const CommandContext& ctx,
                                   const TransferRequest& request, TransferState& state) {
  if (!request.settings.upload) {
    const bool preallocate =
        !state.ascii && core::options_get_int(*ctx.options, core::OptionId::PreallocateSpace) != 0;
    // A fresh download takes the listing's size, which needs no round trip. A resume, which
    // compares the local file with it, and a preallocation, which reserves it, ask the server
    // for the size now, since the listing's may be stale.
    state.size_listed = request.size && !request.settings.resume && !preallocate;
    if (state.size_listed) {
      state.expected_size = request.size;
    } else {
      auto size = co_await ftp_remote_size(session, ctx, request.remote_name);
      if (!size) co_return size.error();
      state.expected_size = *size ? *size : request.size;
    }
    // Nothing local is touched before the data starts.
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    const SinkPlan plan{
        .path = request.local_path,
        .resume = request.settings.resume,
        .size = state.ascii || state.size_listed ? std::nullopt : state.expected_size,
        .preallocate = preallocate,
        .mark = request.partial_mark,
        // REST reads from any offset, but only where the wire carries the file's own bytes.
        .can_check_resume = !state.ascii};
    auto target = co_await LocalSink::open(ctx, plan);
    if (!target) {
      if (target.error().step == LocalFault::Step::Folder) {
        ftp_log_error(session,
                      fmt::format("Could not create the local folder {}: {}",
                                  std::filesystem::path(request.local_path).parent_path().string(),
                                  target.error().text()));
      } else {
        ftp_log_error(session, fmt::format("Could not open the local file {} for writing: {}",
                                           request.local_path, target.error().text()));
      }
      co_return CommandResult::FailedFinal;
    }
    state.target.emplace(std::move(*target));
    state.start_offset = state.target->offset();
  } else {
    // The data connection counts what goes on the wire (ASCII's added CRs included).
    auto source = co_await LocalSource::open(ctx, request.local_path, {.count_traffic = false});
    if (!source) {
      ftp_log_error(session, fmt::format("Could not open the local file {} for reading: {}",
                                         request.local_path, source.error().text()));
      co_return CommandResult::FailedFinal;
    }
    state.source.emplace(std::move(*source));
    state.expected_size = state.source->size();
    if (request.settings.resume) {
      auto size = co_await ftp_remote_size(session, ctx, request.remote_name);
      if (!size) co_return size.error();
      if (!*size) {
        ftp_log_error(session,
                      "Could not find out the remote file's size, so the upload can't be resumed");
        co_return CommandResult::Failed;
      }
      const std::uint64_t remote_size = **size;
      if (request.resumes_own_partial && remote_size <= state.source->size()) {
        state.start_offset = remote_size;
        state.source->start_at(state.start_offset);
        co_return CommandResult::Ok;
      }
      co_return co_await check_resumed_upload(session, ctx, request, state, remote_size);
    }
  }
  co_return CommandResult::Ok;
}

// The server's modification time of `name` in the current folder (MDTM), where the server
// offers the command: none where it does not, or answers no time.
Task<std::expected<std::optional<core::FileTime>, CommandResult>> ftp_file_time(
    FtpSession& session, const CommandContext& ctx, std::string_view name) {
  if (!session.features.mdtm) co_return std::nullopt;
  auto mdtm = co_await ftp_command(session, fmt::format("MDTM {}", name), &ctx);
  if (!mdtm) co_return std::unexpected(mdtm.error());
  if (!mdtm->is_2xx()) co_return std::nullopt;
  co_return parse_mdtm_time(ftp_reply_text(*mdtm));
}

// The server's modification time of a downloaded file, where the transfer asks to keep times,
// for the local end to give the file as it commits it: the one the session asked before the
// transfer, else MDTM now. None when there is none to give; a failed command is kept in
// `failure`.
Task<std::optional<core::FileTime>> server_time(FtpSession& session, const CommandContext& ctx,
                                                const TransferRequest& request,
                                                std::optional<CommandResult>& failure) {
  if (request.settings.upload || !request.settings.preserve_times) co_return std::nullopt;
  if (request.exact_remote_time) co_return request.exact_remote_time;
  auto time = co_await ftp_file_time(session, ctx, request.remote_name);
  if (!time) {
    failure = time.error();
    co_return std::nullopt;
  }
  co_return *time;
}

// Gives an uploaded file this computer's modification time (MFMT), where the server offers the
// command.
Task<CommandResult> keep_upload_time(FtpSession& session, const CommandContext& ctx,
                                     const TransferRequest& request, const TransferState& state) {
  if (!request.settings.upload || !session.features.mfmt) co_return CommandResult::Ok;
  const auto time = std::chrono::floor<std::chrono::seconds>(state.source->modified());
  auto mfmt = co_await ftp_command(
      session, fmt::format("MFMT {} {}", format_mfmt_time(time), request.remote_name), &ctx);
  if (!mfmt) co_return mfmt.error();
  co_return CommandResult::Ok;
}

// The remote folder, made first for an upload that asks for it: one it makes is not there yet,
// which is no error. One the session has just been refused (the look before the upload found it
// missing) is made at once rather than asked for again; should another connection have made it
// meanwhile, its "MKD" is refused and the folder is entered as it is.
Task<CommandResult> enter_transfer_folder(FtpSession& session, const CommandContext& ctx,
                                          const TransferRequest& request) {
  const bool makes = request.settings.upload && request.settings.make_remote_dir;
  const bool just_refused = session.refused_dir &&
                            session.refused_dir->second == session.replies_read &&
                            session.refused_dir->first == request.remote_dir;
  if (makes && just_refused) {
    auto made = co_await ftp_make_dir(session, ctx, request.remote_dir);
    if (!made) co_return made.error();
  }
  if (!makes) {
    auto entered = co_await ftp_enter_folder(session, ctx, request.remote_dir);
    co_return entered ? CommandResult::Ok : entered.error();
  }
  auto changed = co_await ftp_change_dir(session, ctx, request.remote_dir);
  if (!changed) co_return changed.error();
  if (*changed) co_return CommandResult::Ok;
  std::optional<core::ServerPath> refused;
  auto made = co_await ftp_mkdir_with_parents(session, ctx, request.remote_dir, &refused);
  if (!made) {
    if (refused) report_folder_refused(ctx, std::move(*refused));
    co_return made.error();
  }
  auto entered = co_await ftp_enter_folder(session, ctx, request.remote_dir);
  co_return entered ? CommandResult::Ok : entered.error();
}

// The data command from the state's start offset, and the offset its REST names (0: none): RETR;
// STOR, or APPE where an upload resumes on a server without REST STREAM.
std::pair<std::string, std::uint64_t> data_command(const FtpSession& session,
                                                   const TransferRequest& request,
                                                   const TransferState& state) {
  if (!request.settings.upload) {
    return {fmt::format("RETR {}", request.remote_name), state.start_offset};
  }
  if (state.start_offset > 0 && !session.features.rest_stream) {
    return {fmt::format("APPE {}", request.remote_name), 0};
  }
  return {fmt::format("STOR {}", request.remote_name), state.start_offset};
}

// Says what moves and starts the progress record at the start offset with its first report, so
// that the queue learns at once that the transfer is under way: the next report comes with bytes
// at least 100 ms on, which a low speed limit can hold back for a minute.
void start_status(FtpSession& session, const CommandContext& ctx, const TransferRequest& request,
                  TransferState& state) {
  ftp_log(session, core::LogKind::Status,
          request.settings.upload
              ? fmt::format("Uploading {}", request.local_path)
              : fmt::format("Downloading {}", core::server_path_format_file(request.remote_dir,
                                                                            request.remote_name)));
  state.started = std::chrono::steady_clock::now();
  if (state.source) {
    state.source->start_progress(ctx);
  } else {
    state.status = start_transfer_status(session.events(), state.expected_size, state.start_offset);
  }
}

// Opens the data connection and moves the file's bytes until the data ends or the transfer is
// interrupted (state.end says which). A download whose local file turns out to be no partial
// copy of the server's (its start or end differs, or the server's file ends inside the bytes
// compared) is asked for again, whole, as often as the local end says so. `lost`: set when the
// server ended the session as a reply that did not continue the local file was broken off
// (proftpd's TLS gives up a data connection closed while it writes). The result the transfer
// ends with where no data connection could be had; none once the data moved.
Task<std::optional<CommandResult>> move_data(FtpSession& session, const CommandContext& ctx,
                                             const TransferRequest& request, TransferState& state,
                                             std::optional<FtpStream>& stream, bool& lost) {
  for (;;) {
    state.position = state.start_offset;
    const auto [command, restart] = data_command(session, request, state);
    auto opened = co_await open_data_connection(session, ctx, command, restart);
    if (!opened) {
      co_await abandon_target(state);
      co_return ftp_report_error(session, opened.error());
    }
    stream.emplace(std::move(*opened));
    start_status(session, ctx, request, state);

    if (request.settings.upload) {
      co_await copy_upload(ctx, *stream, state);
    } else {
      co_await copy_download(session, ctx, *stream, state);
      // The server's file ended inside the bytes compared with the local file's end.
      if (state.end == EndReason::EndOfData && state.target->restart_if_unchecked()) {
        state.end = EndReason::Restart;
      }
    }
    if (state.end != EndReason::Restart) co_return std::nullopt;
    // The local file was no partial copy of this one: the rest of this reply is dropped and the
    // whole file asked for, to be written beside it.
    co_await ftp_abort_data_command(session, ctx, *stream);
    if (!session.connected) {
      co_await abandon_target(state);
      lost = session.closed_by_server;
      co_return CommandResult::TimedOut;
    }
    state.end = EndReason::EndOfData;
    state.start_offset = state.target->offset();
  }
}

// Ends a transfer the copy loop broke off (cancelled, or failed on either side); none for one
// whose data ended.
Task<std::optional<CommandResult>> end_interrupted(FtpSession& session, const CommandContext& ctx,
                                                   TransferState& state, FtpStream& stream) {
  switch (state.end) {
    case EndReason::Cancelled:
      co_await ftp_abort_data_command(session, ctx, stream);
      co_await abandon_target(state);
      ftp_log(session, core::LogKind::Status,
              fmt::format("Transfer cancelled after {}", summary_text(ctx, state)));
      co_return CommandResult::Cancelled;
    case EndReason::Failed:
    case EndReason::LocalFailed:
      ftp_stream_close(stream);
      if (!state.error.empty()) ftp_log_error(session, state.error);
      co_await ftp_abort_data_command(session, ctx, stream);
      co_await abandon_target(state);
      ftp_log_error(session, fmt::format("Transfer failed after {}", summary_text(ctx, state)));
      co_return state.end == EndReason::Failed ? CommandResult::Failed : CommandResult::FailedFinal;
    case EndReason::EndOfData:
    case EndReason::Restart:
      break;
  }
  co_return std::nullopt;
}

// After the data ended: the server's final reply decides, and a binary download must have
// reached the file's size (the server's, where the listing's may be stale).
Task<CommandResult> check_end_of_data(FtpSession& session, const CommandContext& ctx,
                                      const TransferRequest& request, TransferState& state,
                                      FtpStream& stream) {
  const bool upload = request.settings.upload;
  auto reply = co_await ftp_finish_data_command(session, ctx, stream, upload);
  if (!reply) {
    co_await abandon_target(state);
    co_return reply.error();
  }
  if (!reply->is_2xx()) {
    co_await abandon_target(state);
    // The server's own words are the reason; the summary after them says how far it got.
    const std::string said = ftp_reply_text(*reply);
    ftp_log_error(session, said.empty()
                               ? fmt::format("The server refused the transfer ({})", reply->code)
                               : "The server refused the transfer: " + said);
    ftp_log_error(session, fmt::format("Transfer failed after {}", summary_text(ctx, state)));
    co_return CommandResult::Failed;
  }
  if (!upload && !state.ascii && state.expected_size && state.position < *state.expected_size &&
      state.size_listed) {
    // The file may have shrunk since it was listed: the server's size decides.
    auto size = co_await ftp_remote_size(session, ctx, request.remote_name);
    if (!size) {
      co_await abandon_target(state);
      co_return size.error();
    }
    if (*size == state.position) state.expected_size = *size;
  }
  if (!upload && !state.ascii && state.expected_size && state.position < *state.expected_size) {
    const bool kept = state.target->keeps_partial();
    co_await abandon_target(state);
    ftp_log_error(session,
                  fmt::format("The download stopped early: got {} of {} bytes. {}", state.position,
                              *state.expected_size,
                              kept ? "The partial file was kept, so the transfer can be resumed"
                                   : "The local file was left as it was"));
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

// Completes a transfer whose data all arrived: a download's local file is committed (with the
// server's time where times are kept), and an upload's time is given to the server's file.
Task<CommandResult> complete_transfer(FtpSession& session, const CommandContext& ctx,
                                      const TransferRequest& request, TransferState& state) {
  if (state.target && state.held_cr) {
    static constexpr std::uint8_t kCr[1] = {'\r'};
    if (auto written = co_await state.target->write(kCr); !written) {
      co_await abandon_target(state);
      ftp_log_error(session,
                    fmt::format("Could not write to the local file: {}", written.error().text()));
      co_return CommandResult::FailedFinal;
    }
  }
  std::optional<CommandResult> time_failure;
  const std::optional<core::FileTime> modified =
      co_await server_time(session, ctx, request, time_failure);
  if (state.target) {
    if (auto committed = co_await state.target->commit(modified); !committed) {
      ftp_log_error(session,
                    fmt::format("Could not write to the local file: {}", committed.error().text()));
      co_return CommandResult::FailedFinal;
    }
  }
  ftp_log(session, core::LogKind::Status,
          fmt::format("Transfer complete, {}", summary_text(ctx, state)));
  if (time_failure) co_return *time_failure;
  if (!request.settings.preserve_times) co_return CommandResult::Ok;
  co_return co_await keep_upload_time(session, ctx, request, state);
}

// `lost`: as move_data sets it.
Task<CommandResult> transfer_body(FtpSession& session, const CommandContext& ctx,
                                  const TransferRequest& request, bool& lost) {
  if (auto entered = co_await enter_transfer_folder(session, ctx, request);
      entered != CommandResult::Ok) {
    co_return entered;
  }
  TransferState state;
  state.ascii = ftp_transfer_is_ascii(session, *ctx.options, request.settings.transfer_type,
                                      request.remote_name);
  auto typed = co_await ftp_set_transfer_type(session, state.ascii ? 'A' : 'I', &ctx);
  if (!typed) co_return typed.error();
  if (auto opened = co_await open_local_end(session, ctx, request, state);
      opened != CommandResult::Ok) {
    co_return opened;
  }
  std::optional<FtpStream> stream;
  if (auto failed = co_await move_data(session, ctx, request, state, stream, lost)) {
    co_return *failed;
  }
  if (auto ended = co_await end_interrupted(session, ctx, state, *stream)) co_return *ended;
  if (auto checked = co_await check_end_of_data(session, ctx, request, state, *stream);
      checked != CommandResult::Ok) {
    co_return checked;
  }
  co_return co_await complete_transfer(session, ctx, request, state);
}

// The body of FtpBackend::read_span: the file's bytes as stored, in binary type.
Task<CommandResult> read_span_body(FtpSession& session, const CommandContext& ctx,
                                   const core::ServerPath& dir, const std::string& name,
                                   std::uint64_t offset, std::size_t length,
                                   std::vector<std::uint8_t>& into) {
  auto entered = co_await ftp_enter_folder(session, ctx, dir);
  if (!entered) co_return entered.error();
  auto typed = co_await ftp_set_transfer_type(session, 'I', &ctx);
  if (!typed) co_return typed.error();
  auto read = co_await read_back(session, ctx, name, offset, length);
  if (!read) co_return read.error();
  into = std::move(*read);
  co_return CommandResult::Ok;
}

}  // namespace

Task<std::expected<std::vector<std::uint8_t>, CommandResult>> FtpBackend::read_span(
    const CommandContext& ctx, const core::ServerPath& dir, const std::string& name,
    std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> into;
  OperationBody body = [&](FtpSession& s) {
    return read_span_body(s, ctx, dir, name, offset, length, into);
  };
  const CommandResult result = co_await run_operation(ctx, std::move(body));
  if (result != CommandResult::Ok) co_return std::unexpected(result);
  co_return std::move(into);
}

Task<std::optional<core::FileTime>> FtpBackend::exact_time(const CommandContext& ctx,
                                                           const core::ServerPath& dir,
                                                           std::string_view name) {
  std::optional<core::FileTime> time;
  OperationBody body = [&](FtpSession& s) -> Task<CommandResult> {
    if (!s.features.mdtm) co_return CommandResult::Ok;
    // A folder it cannot enter is said by the transfer that follows.
    auto changed = co_await ftp_change_dir(s, ctx, dir);
    if (!changed) co_return changed.error();
    if (!*changed) co_return CommandResult::Ok;
    auto asked = co_await ftp_file_time(s, ctx, name);
    if (!asked) co_return asked.error();
    time = *asked;
    co_return CommandResult::Ok;
  };
  co_await run_operation(ctx, std::move(body));
  co_return time;
}

Task<std::expected<std::optional<DirEntry>, CommandResult>> FtpBackend::look_at_name(
    const CommandContext& ctx, const core::ServerPath& dir, std::string_view name) {
  std::optional<DirEntry> found;
  OperationBody body = [&](FtpSession& s) -> Task<CommandResult> {
    auto changed = co_await ftp_change_dir(s, ctx, dir);
    if (!changed) co_return changed.error();
    if (!*changed) co_return CommandResult::Ok;
    auto size = co_await ftp_remote_size(s, ctx, name);
    if (!size) co_return size.error();
    if (!*size) co_return CommandResult::Ok;
    DirEntry& entry = found.emplace();
    entry.name = std::string(name);
    entry.size = *size;
    auto time = co_await ftp_file_time(s, ctx, name);
    if (!time) co_return time.error();
    if (*time) {
      entry.mtime = *time;
      entry.mtime_precision = kTimePrecisionSecond;
    }
    co_return CommandResult::Ok;
  };
  const CommandResult result = co_await run_operation(ctx, std::move(body));
  if (result != CommandResult::Ok) co_return std::unexpected(result);
  if (!found) co_return std::unexpected(CommandResult::Failed);
  co_return found;
}

Task<CommandResult> FtpBackend::transfer(const CommandContext& ctx,
                                         const TransferRequest& request) {
  bool lost = false;
  // Run again on a new connection after the server ended the session over a local file that
  // is no partial copy: the whole file, beside it.
  TransferRequest whole = request;
  whole.settings.resume = false;
  OperationBody body = [&](FtpSession& s) {
    return transfer_body(s, ctx, lost ? whole : request, lost);
  };
  co_return co_await run_operation(ctx, std::move(body), &lost);
}

}  // namespace quillon::engine::ftp
