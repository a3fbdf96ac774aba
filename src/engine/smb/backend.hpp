#pragma once
// The SMB backend (protocol id 37, "SMB (Windows file sharing)"): at most one SmbSession,
// connect (TCP directly or through the proxy, NEGOTIATE, sign-in) and disconnect (LOGOFF),
// the keep-alive that sends ECHO on an idle connection, the operation frame that connects
// again quietly where the server has let the connection go, and the routines every SMB
// operation shares: the guarded request, which drops a session whose stream can no longer be
// trusted or that the server has ended, the error report with its NTSTATUS texts and result
// codes, the split of a remote path into share and inner path, and the sign-in names of a site.
//
// The remote path model: "/" is the server, the first segment a share, the rest a folder or
// file inside it.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/server.hpp"
#include "engine/async.hpp"
#include "engine/async_mutex.hpp"
#include "engine/backend.hpp"
#include "engine/deadline.hpp"
#include "engine/detail/keep_alive.hpp"
#include "engine/smb/factory.hpp"
#include "engine/smb/message.hpp"
#include "engine/smb/ntlm.hpp"

namespace quillon::engine::smb {

// Logs "{what}: {reason}" as an error (nothing for a cancel or a time-out, whose line the
// deadline has written) and gives the result code of the error.
CommandResult smb_report_error(const CommandContext& ctx, std::string_view what,
                               const SmbError& error);
// The reason text of an NTSTATUS, and its result code.
std::string smb_status_text(std::uint32_t status);
CommandResult smb_status_result(std::uint32_t status);
// Whether the backend must let its session go after this error: the message stream can't be
// trusted (Fault, Cancelled, TimedOut) or the server has ended the session.
bool smb_error_drops_session(const SmbError& error);

struct SharePath {
  std::string share;  // as given; empty at the root
  std::string inner;  // the rest joined with backslashes; empty for the share's top folder
};
// The share and inner path of a path's segments, with an optional name behind them.
SharePath smb_split_share_path(const std::vector<std::string>& segments,
                               std::optional<std::string_view> name = std::nullopt);

// Whether the path's segments and the name may be sent: a "\\" would make two levels of one
// name, a NUL would end it early.
bool smb_names_allowed(const std::vector<std::string>& segments,
                       std::optional<std::string_view> name = std::nullopt);
// The refusal of a name smb_names_allowed turns down.
SmbError smb_name_refused();

// The server name of a site's host text: trimmed, "smb://" prefixes, leading double
// backslashes, trailing separators and IPv6 brackets removed.
std::string smb_clean_host(std::string_view host);

// The account a site signs in with: none for an anonymous sign-in (logon type Anonymous or
// an empty user name). "DOMAIN\user" and "user@domain" carry their domain; otherwise the
// site's "domain" setting, else "WORKGROUP".
std::optional<NtlmIdentity> smb_sign_in_identity(const core::Server& server,
                                                 const core::Credentials& credentials);

// Whether the server has let the connection go while it was idle: the stream is closed or
// ended, or the server said so. Looks without waiting and reads nothing.
bool smb_connection_closed(SmbSession& session);

namespace detail {
inline bool operation_failed(CommandResult result) { return result != CommandResult::Ok; }
inline bool operation_failed(const ListResult& result) { return !result.has_value(); }
template <class R>
R operation_failure(CommandResult result) {
  if constexpr (std::is_same_v<R, ListResult>) {
    return std::unexpected(result);
  } else {
    return result;
  }
}
}  // namespace detail

class SmbBackend final : public Backend {
 public:
  SmbBackend() = default;
  ~SmbBackend() override;
  SmbBackend(const SmbBackend&) = delete;
  SmbBackend& operator=(const SmbBackend&) = delete;

  Task<CommandResult> connect(const CommandContext& ctx, const core::Server& server,
                              const core::Credentials& credentials) override;
  Task<void> disconnect(const CommandContext& ctx) override;
  Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,
                        std::string_view text, bool refresh, bool typed, bool show_hidden) override;
  Task<CommandResult> transfer(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  Task<CommandResult> delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                   const std::vector<std::string>& names) override;
  Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                            std::string_view name) override;
  Task<CommandResult> rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                             std::string_view from_name, const core::ServerPath& to_dir,
                             std::string_view to_name) override;
  Task<CommandResult> chmod(const CommandContext& ctx, const core::ServerPath& directory,
                            std::string_view name, std::string_view permissions) override;
  Task<CommandResult> raw_command(const CommandContext& ctx, std::string_view text) override;

  std::optional<core::ServerPath> home_path() const override { return home_path_; }
  bool is_connected() const override { return session_ != nullptr; }

  // The live session (none while disconnected) and the folder of the last listing.
  SmbSession* session() { return session_.get(); }

  // Runs one request sequence of the session (made with *session(), which the caller has
  // checked) under the idle deadline and the cancel signal, and drops the session after an
  // error that smb_error_drops_session names.
  template <class T>
  Task<SmbResult<T>> guarded(const CommandContext& ctx, SmbTask<T> op) {
    auto outcome = co_await run_with_idle_timeout(ctx, std::move(op));
    SmbResult<T> result = outcome ? std::move(*outcome)
                                  : std::unexpected(cancel_requested(ctx) ? SmbError::cancelled()
                                                                          : SmbError::timed_out());
    if (!result && smb_error_drops_session(result.error())) drop_session();
    co_return result;
  }
  // Runs `fn` on the session under guarded(); the Fault "not connected" without a session.
  template <class T, class... Params, class... Args>
  Task<SmbResult<T>> call(const CommandContext& ctx, SmbTask<T> (*fn)(SmbSession&, Params...),
                          Args&&... args) {
    if (!session_) co_return std::unexpected(not_connected());
    co_return co_await guarded(ctx, fn(*session_, std::forward<Args>(args)...));
  }
  // The error of an operation that needs a session and finds none.
  static SmbError not_connected() { return SmbError::fault("not connected"); }

  // Empties the session slot (the socket closes; nothing is sent).
  void drop_session();

  // The keep-alive cycle and the silence before an ECHO (5 and 30 seconds); tests shorten them.
  void set_keep_alive_timing(std::chrono::milliseconds cycle, std::chrono::milliseconds idle);

 private:
  // The frame of every operation that sends requests: holds the session's lock for the whole
  // run, so the keep-alive never comes between its requests. A connection the server let go
  // while it was idle (its idle time-out, a restart), found so as the operation starts, is
  // made again quietly first; one found so by the operation's first request, before any
  // answer, is made again and the operation runs once more on the new one.
  template <class R, class Body>
  Task<R> run_operation(const CommandContext& ctx, Body body);
  // NEGOTIATE and sign-in on a new connection to the site; the lock is held.
  Task<CommandResult> open_session(const CommandContext& ctx, const core::Server& server,
                                   const core::Credentials& credentials);
  // Replaces the session the server let go by a new one to the last site (the lock is held).
  Task<CommandResult> reconnect(const CommandContext& ctx, std::string_view why);
  void start_keep_alive(boost::asio::any_io_executor executor);
  void stop_keep_alive();

  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request,
                               const SharePath& where);
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request,
                             const SharePath& where);

  // Shared with the keep-alive, which holds only a weak reference.
  std::shared_ptr<SmbSession> session_;
  std::shared_ptr<AsyncMutex> mutex_ = std::make_shared<AsyncMutex>();
  std::optional<core::ServerPath> home_path_;
  // The site and sign-in of the last connect, for the quiet reconnect; cleared on disconnect.
  std::optional<core::Server> server_;
  std::optional<core::Credentials> credentials_;
  std::shared_ptr<engine::detail::KeepAliveControl> keep_alive_;
  // The last open_session ended with the server refusing the user name or password.
  bool sign_in_refused_ = false;
  std::chrono::milliseconds keep_alive_cycle_{5000};
  std::chrono::milliseconds keep_alive_idle_{30000};
};

template <class R, class Body>
Task<R> SmbBackend::run_operation(const CommandContext& ctx, Body body) {
  auto lock = co_await async_lock(mutex_);
  bool reconnected = false;
  if (session_ && smb_connection_closed(*session_)) {
    reconnected = true;
    if (const auto r = co_await reconnect(ctx, kClosedWhileIdleLine); r != CommandResult::Ok) {
      co_return detail::operation_failure<R>(r);
    }
  }
  std::shared_ptr<SmbSession> before = session_;
  const std::uint64_t replies = before ? before->replies : 0;
  R result = co_await body();
  if (!reconnected && detail::operation_failed(result) && before && before != session_ &&
      before->ended_by_server && before->replies == replies && !cancel_requested(ctx)) {
    before.reset();
    if (const auto r = co_await reconnect(ctx, kClosedConnectionLine); r != CommandResult::Ok) {
      co_return detail::operation_failure<R>(r);
    }
    result = co_await body();
  }
  co_return result;
}

}  // namespace quillon::engine::smb
