/*
 * Builds SFTP request bodies, sends them through the session and turns each reply into a typed
 * result or an error. The lower coroutines encode the fields, await the session and check the
 * reply's type before parsing it. The wrappers run them through `sftp_framed`, which gives two
 * layers of failure: the outer one says the operation was abandoned, the inner one is the SFTP
 * error. `SftpRequestTask` instead runs a request on the SSH strand while the operation goes on,
 * and hands the outcome over under a mutex to a later `wait`. `sftp_operation_start` yields the
 * session that the other functions need.
 */
#include "engine/sftp/requests.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "engine/deadline.hpp"

namespace quillon::engine::sftp {

namespace asio = boost::asio;

namespace {

// For a reply of the right type whose body does not parse. The code is 0 because no status came
// from the server.
SftpError unreadable(std::string_view what) {
  return SftpError{SftpError::Kind::UnexpectedBehaviour, 0,
                   fmt::format("The server's {} reply cannot be read", what)};
}

// A body of a single length-prefixed string. Handles have the same encoding as paths, so READDIR
// and FSTAT use it too: "/a" becomes 00 00 00 02 2f 61.
Bytes path_body(std::string_view path) {
  PacketWriter w;
  w.string(path);
  return w.take();
}

// A reply that must be HANDLE: the handle string.
SftpResult<std::string> handle_of(const SftpReply& reply) {
  // A STATUS reply, the usual way for a server to refuse, takes this branch as well, so it has to
  // come before any parsing.
  if (reply.type != PacketType::Handle) return std::unexpected(unexpected_reply(reply));
  PacketReader r(reply.body());
  auto handle = r.string();
  if (!handle) return std::unexpected(unreadable("HANDLE"));
  return std::move(*handle);
}

// A reply that must be ATTRS.
SftpResult<FileAttributes> attributes_of(const SftpReply& reply) {
  if (reply.type != PacketType::Attrs) return std::unexpected(unexpected_reply(reply));
  PacketReader r(reply.body());
  auto attributes = read_attributes(r);
  if (!attributes) return std::unexpected(unreadable("ATTRS"));
  return std::move(*attributes);
}

// The end of a directory arrives as a STATUS with code Eof, not as an empty NAME, so a READDIR
// loop sees it as an error from here.
SftpResult<std::vector<NameEntry>> names_of(const SftpReply& reply) {
  if (reply.type != PacketType::Name) return std::unexpected(unexpected_reply(reply));
  auto names = parse_name(reply.body());
  if (!names) return std::unexpected(unreadable("NAME"));
  return std::move(*names);
}

}  // namespace

// An abandoned wait does not say why it ended, so the cancel flag decides. If a cancel is
// requested just after the time limit passed, the result is Cancelled.
CommandResult sftp_abandoned_result(const CommandContext& ctx) {
  return cancel_requested(ctx) ? CommandResult::Cancelled : CommandResult::TimedOut;
}

// --- the requests -------------------------------------------------------------------------

asio::awaitable<SftpResult<std::string>> sftp_open(SftpSessionHandle sftp, std::string path,
                                                   std::uint32_t flags) {
  PacketWriter w;
  w.string(path).u32(flags);
  // OPEN must end with an ATTRS structure even when nothing is set; empty attributes write just a
  // zero flags word. For "/a" the body is 6 + 4 + 4 = 14 bytes.
  write_attributes(w, {});
  auto reply = co_await sftp->request(PacketType::Open, w.take());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return handle_of(*reply);
}

asio::awaitable<SftpResult<std::string>> sftp_opendir(SftpSessionHandle sftp, std::string path) {
  auto reply = co_await sftp->request(PacketType::Opendir, path_body(path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return handle_of(*reply);
}

asio::awaitable<SftpResult<std::vector<NameEntry>>> sftp_readdir(SftpSessionHandle sftp,
                                                                 std::string handle) {
  auto reply = co_await sftp->request(PacketType::Readdir, path_body(handle));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return names_of(*reply);
}

asio::awaitable<SftpResult<FileAttributes>> sftp_stat(SftpSessionHandle sftp, std::string path) {
  auto reply = co_await sftp->request(PacketType::Stat, path_body(path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return attributes_of(*reply);
}

asio::awaitable<SftpResult<FileAttributes>> sftp_fstat(SftpSessionHandle sftp, std::string handle) {
  auto reply = co_await sftp->request(PacketType::Fstat, path_body(handle));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return attributes_of(*reply);
}

asio::awaitable<SftpResult<void>> sftp_setstat(SftpSessionHandle sftp, std::string path,
                                               FileAttributes attributes) {
  // Only the fields present are sent, and the server changes only those. One flag covers uid and
  // gid together, and another atime and mtime, so set both of a pair.
  PacketWriter w;
  w.string(path);
  write_attributes(w, attributes);
  auto reply = co_await sftp->request(PacketType::Setstat, w.take());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_status_ok(*reply);
}

asio::awaitable<SftpResult<void>> sftp_fsetstat(SftpSessionHandle sftp, std::string handle,
                                                FileAttributes attributes) {
  PacketWriter w;
  w.string(handle);
  write_attributes(w, attributes);
  auto reply = co_await sftp->request(PacketType::Fsetstat, w.take());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_status_ok(*reply);
}

asio::awaitable<SftpResult<std::optional<std::string>>> sftp_readlink(SftpSessionHandle sftp,
                                                                      std::string path) {
  auto reply = co_await sftp->request(PacketType::Readlink, path_body(path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto names = names_of(*reply);
  if (!names) co_return std::unexpected(std::move(names.error()));
  // A NAME reply without entries is a readable answer with no target, so it gives nullopt rather
  // than an error. Entries after the first are ignored.
  if (names->empty()) co_return std::nullopt;
  co_return std::move(names->front().filename);
}

asio::awaitable<SftpResult<void>> sftp_path_request(SftpSessionHandle sftp, PacketType type,
                                                    std::string path) {
  PacketWriter w;
  w.string(path);
  // MKDIR carries attributes after the path, while REMOVE and RMDIR end with it. Another type fits
  // here only if its body is one path and its success reply is a STATUS.
  if (type == PacketType::Mkdir) write_attributes(w, {});
  auto reply = co_await sftp->request(type, w.take());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_status_ok(*reply);
}

asio::awaitable<SftpResult<void>> sftp_rename(SftpSessionHandle sftp, std::string from,
                                              std::string to, bool posix_rename) {
  // Both forms take the same two strings in the same order. They differ when the target exists:
  // the extension replaces it, while a version 3 RENAME is specified to fail. The extension needs
  // a server that supports it.
  PacketWriter w;
  w.string(from).string(to);
  // (No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.)
  SftpResult<SftpReply> reply;
  if (posix_rename) {
    reply = co_await sftp->extended("posix-rename@openssh.com", w.take());
  } else {
    reply = co_await sftp->request(PacketType::Rename, w.take());
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_status_ok(*reply);
}

// --- the wrappers -------------------------------------------------------------------------

Task<std::expected<SftpOpenHandle, CommandResult>> sftp_open_request(const CommandContext& ctx,
                                                                     const SftpSessionHandle& sftp,
                                                                     std::string path,
                                                                     std::uint32_t flags,
                                                                     std::string context) {
  // `sftp_open` takes its parameters by value, so the coroutine frame owns them while the request
  // is suspended.
  auto opened = co_await sftp_framed(ctx, sftp_open(sftp, std::move(path), flags));
  // The outer error is passed on without a report here; only the inner one, the SFTP failure, goes
  // to `sftp_report_error` with the context text.
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return std::unexpected(sftp_report_error(ctx, context, opened->error()));
  // The first dereference opens the outer layer, the second the inner one, leaving the handle
  // string.
  co_return SftpOpenHandle(sftp, std::move(**opened));
}

Task<CommandResult> sftp_mkdir_request(const CommandContext& ctx, const SftpSessionHandle& sftp,
                                       std::string path, std::string context) {
  auto made =
      co_await sftp_framed(ctx, sftp_path_request(sftp, PacketType::Mkdir, std::move(path)));
  if (!made) co_return made.error();
  if (!*made) co_return sftp_report_error(ctx, context, made->error());
  co_return CommandResult::Ok;
}

// Unlike the open and mkdir wrappers, this returns both layers unreported, so the caller decides
// whether a failed stat is an error, for instance when it only asks if a path exists.
Task<Framed<FileAttributes>> sftp_stat_request(const CommandContext& ctx,
                                               const SftpSessionHandle& sftp, std::string path) {
  co_return co_await sftp_framed(ctx, sftp_stat(sftp, std::move(path)));
}

Task<Framed<FileAttributes>> sftp_fstat_request(const CommandContext& ctx,
                                                const SftpOpenHandle& handle) {
  co_return co_await sftp_framed(ctx, sftp_fstat(handle.session(), handle.handle()));
}

Task<Framed<void>> sftp_close_request(const CommandContext& ctx, SftpOpenHandle handle) {
  // The session is copied out first, so the call does not depend on what the handle still holds
  // after `release`.
  auto sftp = handle.session();
  co_return co_await sftp_framed(ctx, sftp->close_handle(handle.release()));
}

// --- requests beside the operation --------------------------------------------------------

std::shared_ptr<SftpRequestTask> SftpRequestTask::start(const SftpSessionHandle& sftp,
                                                        PacketType type, Bytes body) {
  auto task = std::make_shared<SftpRequestTask>();
  // The lambda is mutable so that the body can be moved into the request; in a const one
  // `std::move` would copy it.
  auto request = [sftp, type, body = std::move(body)]() mutable {
    return sftp->request(type, std::move(body));
  };
  // The completion holds the task: a reply that comes after the operation gave up on it
  // lands in a task nobody reads.
  asio::co_spawn(sftp->ssh()->strand(), std::move(request),
                 [task](std::exception_ptr error, SftpResult<SftpReply> reply) {
                   Outcome outcome = std::move(reply);
                   // With an exception set, `reply` is only a default value and must be replaced.
                   // The exception is turned into text here, since one leaving a completion
                   // handler would come out of the io_context's run loop.
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       outcome = std::unexpected(std::string(e.what()));
                     } catch (...) {
                       outcome = std::unexpected(std::string("unknown failure"));
                     }
                   }
                   task->finish(std::move(outcome));
                 });
  return task;
}

// Works in either order with `wait`: if nobody waits yet, `waiter_` is null and the stored outcome
// is found by the first check there.
void SftpRequestTask::finish(Outcome outcome) {
  std::shared_ptr<asio::steady_timer> waiter;
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    waiter = waiter_;
  }
  // The timer is touched only on the waiting strand.
  if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
}

asio::awaitable<SftpRequestTask::Outcome> SftpRequestTask::wait() {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> waiter;
  for (;;) {
    {
      // Checking for the outcome and publishing the timer under one lock closes the gap in which
      // `finish` could store an outcome and see no waiter.
      std::lock_guard lock(mutex_);
      // The outcome is moved out but `outcome_` stays engaged, so a task is to be waited on once;
      // a second call would get a moved-from value.
      if (outcome_) co_return std::move(*outcome_);
      if (!waiter) {
        // The timer never expires by itself; it serves as a signal that `finish` raises by
        // cancelling it.
        waiter = std::make_shared<asio::steady_timer>(executor,
                                                      std::chrono::steady_clock::time_point::max());
        waiter_ = waiter;
      }
    }
    // A wake-up from `finish` and a cancelled coroutine both end the wait with operation_aborted.
    // `as_tuple` returns that code instead of throwing, and the cancellation state then tells them
    // apart: none means loop and read the outcome.
    co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // This ends the wait only. The request was spawned separately and runs on until its own
      // completion.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

Task<std::expected<SftpRequestTask::Outcome, CommandResult>> sftp_await_task(
    const CommandContext& ctx, const std::shared_ptr<SftpRequestTask>& task) {
  // `wait` is a member coroutine and holds only a plain `this`, so the caller's shared pointer
  // must keep the task alive until this returns.
  auto outcome = co_await run_with_idle_timeout(ctx, task->wait());
  if (!outcome) co_return std::unexpected(sftp_abandoned_result(ctx));
  co_return std::move(*outcome);
}

std::expected<SftpSessionHandle, CommandResult> sftp_operation_start(
    const CommandContext& ctx, const std::optional<SftpConnection>& connection) {
  if (!connection) {
    send_log(ctx, core::LogKind::Error, "Not connected.");
    return std::unexpected(CommandResult::NotConnected);
  }
  // Either layer being closed is enough to refuse, as the SFTP channel can end while the SSH
  // connection is still open. The result is the same TimedOut that an expired wait gives.
  if (connection->ssh->is_closed() || connection->sftp->is_closed()) {
    send_log(ctx, core::LogKind::Error, "The server closed the connection");
    return std::unexpected(CommandResult::TimedOut);
  }
  return connection->sftp;
}

}  // namespace quillon::engine::sftp
