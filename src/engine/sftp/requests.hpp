#pragma once
// The SFTP requests the file operations send, and the frame every request runs in: the
// inactivity limit (option "Timeout") and the session's cancel signal. An abandoned request
// gives Cancelled when the command was cancelled and TimedOut otherwise; the request itself
// stays sent. Requests that run beside the operation (the READ and WRITE requests of a
// transfer) are started as `SftpRequestTask`s and awaited in the same frame.
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/backend.hpp"
#include "engine/deadline.hpp"
#include "engine/sftp/backend.hpp"
#include "engine/sftp/channel_io.hpp"
#include "engine/sftp/packet.hpp"

namespace quillon::engine::sftp {

// Open flags of version 3.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;

// The outcome of a request in the frame: its value or its SFTP error, or the result code of
// an abandoned wait (Cancelled or TimedOut; the time-out line has been logged).
template <class T>
using Framed = std::expected<SftpResult<T>, CommandResult>;

// Cancelled when the command was cancelled since it began, else TimedOut.
CommandResult sftp_abandoned_result(const CommandContext& ctx);

// Runs one request in the frame.
template <class T>
Task<Framed<T>> sftp_framed(const CommandContext& ctx, boost::asio::awaitable<SftpResult<T>> op) {
  auto outcome = co_await run_with_idle_timeout(ctx, std::move(op));
  if (!outcome) co_return std::unexpected(sftp_abandoned_result(ctx));
  co_return std::move(*outcome);
}

// --- the requests, without the frame ------------------------------------------------------
// (Arguments by value: a request may outlive the caller's objects.)

boost::asio::awaitable<SftpResult<std::string>> sftp_open(SftpSessionHandle sftp, std::string path,
                                                          std::uint32_t flags);
boost::asio::awaitable<SftpResult<std::string>> sftp_opendir(SftpSessionHandle sftp,
                                                             std::string path);
// One READDIR page.
boost::asio::awaitable<SftpResult<std::vector<NameEntry>>> sftp_readdir(SftpSessionHandle sftp,
                                                                        std::string handle);
boost::asio::awaitable<SftpResult<FileAttributes>> sftp_stat(SftpSessionHandle sftp,
                                                             std::string path);
boost::asio::awaitable<SftpResult<FileAttributes>> sftp_fstat(SftpSessionHandle sftp,
                                                              std::string handle);
boost::asio::awaitable<SftpResult<void>> sftp_setstat(SftpSessionHandle sftp, std::string path,
                                                      FileAttributes attributes);
boost::asio::awaitable<SftpResult<void>> sftp_fsetstat(SftpSessionHandle sftp, std::string handle,
                                                       FileAttributes attributes);
// READLINK: the file name of the first entry of the reply; none when it holds no entry.
boost::asio::awaitable<SftpResult<std::optional<std::string>>> sftp_readlink(SftpSessionHandle sftp,
                                                                             std::string path);
// MKDIR, RMDIR, REMOVE, RENAME: a STATUS OK, or the error.
boost::asio::awaitable<SftpResult<void>> sftp_path_request(SftpSessionHandle sftp, PacketType type,
                                                           std::string path);
boost::asio::awaitable<SftpResult<void>> sftp_rename(SftpSessionHandle sftp, std::string from,
                                                     std::string to, bool posix_rename);

// --- the wrappers -------------------------------------------------------------------------

// OPEN in the frame; an SFTP error is reported with `context` and gives its code.
Task<std::expected<SftpOpenHandle, CommandResult>> sftp_open_request(const CommandContext& ctx,
                                                                     const SftpSessionHandle& sftp,
                                                                     std::string path,
                                                                     std::uint32_t flags,
                                                                     std::string context);
// MKDIR in the frame; an SFTP error is reported with `context` and gives its code.
Task<CommandResult> sftp_mkdir_request(const CommandContext& ctx, const SftpSessionHandle& sftp,
                                       std::string path, std::string context);
Task<Framed<FileAttributes>> sftp_stat_request(const CommandContext& ctx,
                                               const SftpSessionHandle& sftp, std::string path);
Task<Framed<FileAttributes>> sftp_fstat_request(const CommandContext& ctx,
                                                const SftpOpenHandle& handle);
// CLOSE of the handle, which is consumed (its drop then sends nothing more).
Task<Framed<void>> sftp_close_request(const CommandContext& ctx, SftpOpenHandle handle);

// A request running beside the operation. Started at once; its reply is kept until the
// operation waits for it. Dropping the task forgets the reply (the request cannot be taken
// back).
class SftpRequestTask {
 public:
  // The reply, the SFTP error, or the text of a task that failed to run.
  using Outcome = std::expected<SftpResult<SftpReply>, std::string>;

  // Sends the request now.
  static std::shared_ptr<SftpRequestTask> start(const SftpSessionHandle& sftp, PacketType type,
                                                Bytes body);
  // Waits for the outcome, on the caller's strand (honours Asio cancellation: run it through
  // sftp_await_task). One wait per task.
  boost::asio::awaitable<Outcome> wait();

 private:
  void finish(Outcome outcome);

  std::mutex mutex_;
  std::optional<Outcome> outcome_;
  std::shared_ptr<boost::asio::steady_timer> waiter_;
};

// Waits for a running request in the frame.
Task<std::expected<SftpRequestTask::Outcome, CommandResult>> sftp_await_task(
    const CommandContext& ctx, const std::shared_ptr<SftpRequestTask>& task);

// The operation frame: "Not connected." and NotConnected without a connection, "The server
// closed the connection" and TimedOut once its SSH session has ended; otherwise the SFTP
// handle for the body.
std::expected<SftpSessionHandle, CommandResult> sftp_operation_start(
    const CommandContext& ctx, const std::optional<SftpConnection>& connection);

}  // namespace quillon::engine::sftp
