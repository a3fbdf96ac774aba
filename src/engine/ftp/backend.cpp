#include "engine/ftp/backend.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/async.hpp"
#include "engine/detail/time_limit.hpp"
#include "engine/ftp/sign_in.hpp"

namespace quillon::engine::ftp {

namespace asio = boost::asio;

namespace {

constexpr auto kQuitLimit = std::chrono::seconds(5);

}  // namespace

FtpBackend::FtpBackend() : shared_(std::make_shared<SharedFtpSession>()) {}

FtpBackend::~FtpBackend() { stop_keep_alive(); }

BackendPtr make_ftp_backend() { return std::make_unique<FtpBackend>(); }

void FtpBackend::set_keep_alive_timing(std::chrono::milliseconds cycle,
                                       std::chrono::milliseconds idle) {
  keep_alive_cycle_ = cycle;
  keep_alive_idle_ = idle;
}

void FtpBackend::stop_keep_alive() { engine::detail::stop_keep_alive_task(keep_alive_); }

Task<void> ftp_quit(FtpSession& session) {
  auto sent = co_await ftp_send_command(session, "QUIT", "QUIT", nullptr);
  if (sent) co_await ftp_discard_reply(session, nullptr);
}

Task<void> ftp_close_session(FtpSession& session) {
  if (!session.connected) co_return;
  auto quit = [](FtpSession& s) -> Task<bool> {
    co_await ftp_quit(s);
    co_return true;
  };
  (void)co_await engine::detail::run_with_time_limit(kQuitLimit, quit(session));
  session.connected = false;
}

Task<CommandResult> FtpBackend::connect(const CommandContext& ctx, const core::Server& server,
                                        const core::Credentials& credentials) {
  stop_keep_alive();
  {
    auto lock = co_await async_lock(shared_->mutex);
    if (auto old = std::move(shared_->session)) co_await ftp_close_session(*old);
  }
  connected_ = false;
  home_path_.reset();

  server_.reset();
  credentials_.reset();

  auto opened = co_await ftp_open_session(ctx, server, credentials);
  if (!opened) co_return opened.error();

  home_path_ = (*opened)->current_dir;
  connected_ = true;
  server_ = server;
  credentials_ = credentials;
  {
    auto lock = co_await async_lock(shared_->mutex);
    shared_->session = std::move(*opened);
  }
  start_keep_alive(ctx, co_await asio::this_coro::executor);
  co_return CommandResult::Ok;
}

void FtpBackend::start_keep_alive(const CommandContext& ctx, asio::any_io_executor executor) {
  stop_keep_alive();
  auto control = std::make_shared<engine::detail::KeepAliveControl>(executor);
  control->cycle = keep_alive_cycle_;
  control->idle = keep_alive_idle_;
  asio::co_spawn(executor, ftp_keep_alive(shared_, ctx.options, control), asio::detached);
  asio::co_spawn(executor, ftp_idle_watch(shared_, control), asio::detached);
  keep_alive_ = std::move(control);
}

Task<CommandResult> FtpBackend::reconnect_after_idle(const CommandContext& ctx,
                                                     std::string_view why) {
  shared_->session.reset();
  if (!server_ || !credentials_) co_return CommandResult::NotConnected;
  send_log(ctx, core::LogKind::Status, std::string(why));
  auto opened = co_await ftp_open_session(ctx, *server_, *credentials_);
  if (!opened) co_return opened.error();
  shared_->session = std::move(*opened);
  // The keep-alive task ends once it finds a closed session.
  start_keep_alive(ctx, co_await asio::this_coro::executor);
  co_return CommandResult::Ok;
}

Task<void> FtpBackend::disconnect(const CommandContext&) {
  stop_keep_alive();
  server_.reset();
  credentials_.reset();
  {
    auto lock = co_await async_lock(shared_->mutex);
    if (auto old = std::move(shared_->session)) co_await ftp_close_session(*old);
  }
  connected_ = false;
  home_path_.reset();
}

bool FtpBackend::is_connected() const {
  if (!shared_->mutex->try_lock()) return connected_;
  AsyncLockGuard guard(shared_->mutex);
  return shared_->session && (shared_->session->connected || shared_->session->closed_while_idle);
}

bool FtpBackend::can_resume(bool upload) const {
  if (!shared_->mutex->try_lock()) return true;
  AsyncLockGuard guard(shared_->mutex);
  if (!shared_->session || upload) return true;
  const auto& f = shared_->session->features;
  if (f.rest_stream) return true;
  return !(f.mlsd || f.utf8 || f.mfmt || f.mdtm || f.size || f.epsv);
}

Task<CommandResult> FtpBackend::run_operation(const CommandContext& ctx, OperationBody body,
                                              const bool* again) {
  auto lock = co_await async_lock(shared_->mutex);
  CommandResult result = CommandResult::NotConnected;
  bool reconnected = false;
  if (shared_->session && shared_->session->closed_while_idle) {
    reconnected = true;
    result = co_await reconnect_after_idle(ctx, kClosedWhileIdleLine);
  } else if (shared_->session && shared_->session->connected &&
             co_await ftp_closed_while_idle(*shared_->session, &ctx)) {
    reconnected = true;
    result = co_await reconnect_after_idle(ctx, kClosedWhileIdleLine);
  }
  if (shared_->session && shared_->session->connected) {
    const std::uint64_t replies = shared_->session->replies_read;
    result = co_await body(*shared_->session);
    // Closed by the server before it answered anything of this operation: the time-out struck
    // between the check above and the first command, which the server never carried out.
    // Or the body asked for a new run after the server ended the session.
    const FtpSession& done = *shared_->session;
    const bool unanswered = done.replies_read == replies;
    if (!reconnected && !done.connected && done.closed_by_server &&
        (unanswered || (again != nullptr && *again)) && !cancel_requested(ctx)) {
      reconnected = true;
      result = co_await reconnect_after_idle(
          ctx, unanswered ? kClosedWhileIdleLine : kClosedConnectionLine);
      if (result == CommandResult::Ok) result = co_await body(*shared_->session);
    }
    // Not connected again quietly: the server's words are the reason the operation ended.
    if (shared_->session && !shared_->session->connected) ftp_log_farewell(*shared_->session);
  } else if (!reconnected) {
    send_log(ctx, core::LogKind::Error, "Not connected.");
  }
  if (shared_->session && shared_->session->connected) {
    home_path_ = shared_->session->current_dir;
    connected_ = true;
  } else {
    shared_->session.reset();
    home_path_.reset();
    connected_ = false;
  }
  co_return result;
}

Task<void> ftp_idle_watch(std::weak_ptr<SharedFtpSession> weak,
                          std::shared_ptr<engine::detail::KeepAliveControl> control) {
  for (;;) {
    TcpSocket* socket = nullptr;
    if (auto shared = weak.lock(); shared && shared->session && shared->session->connected) {
      socket = shared->session->control.reader.socket();
    }
    if (socket == nullptr || !socket->is_open() || control->stopped.load()) co_return;
    // Ends too when the socket goes with its session; then nothing of it is touched again.
    (void)co_await socket->async_wait(TcpSocket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (control->stopped.load()) co_return;
    auto shared = weak.lock();
    if (!shared) co_return;
    // What an operation reads is its own: the connection is looked at only once it is idle.
    auto lock = co_await async_lock(shared->mutex);
    FtpSession* session = shared->session.get();
    if (session == nullptr || !session->connected || control->stopped.load()) co_return;
    if (!co_await ftp_closed_while_idle(*session, nullptr)) continue;
    ftp_stream_close(session->control.reader.stream());
    session->closed_while_idle = true;
    co_return;
  }
}

Task<void> ftp_keep_alive(std::weak_ptr<SharedFtpSession> weak, core::OptionsPtr options,
                          std::shared_ptr<engine::detail::KeepAliveControl> control) {
  for (;;) {
    control->timer.expires_after(control->cycle);
    (void)co_await control->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (control->stopped.load()) co_return;
    auto shared = weak.lock();
    if (!shared) co_return;
    if (options && core::options_get_int(*options, core::OptionId::FtpKeepAliveCommands) == 0) {
      continue;
    }
    if (!shared->mutex->try_lock()) continue;
    AsyncLockGuard guard(shared->mutex);
    FtpSession* session = shared->session.get();
    if (session == nullptr || !session->connected) co_return;
    if (std::chrono::steady_clock::now() - session->last_activity < control->idle) continue;
    ftp_log(*session, core::LogKind::Status, "Sending a keep-alive command");
    auto sent = co_await ftp_send_command(*session, "NOOP", "NOOP", nullptr);
    if (sent) co_await ftp_discard_reply(*session, nullptr);
  }
}

}  // namespace quillon::engine::ftp
