#include "engine/smb/backend.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "core/unicode.hpp"
#include "engine/detail/time_limit.hpp"
#include "engine/net/connect.hpp"
#include "engine/prompt.hpp"
#include "engine/secret.hpp"
#include "engine/smb/commands.hpp"
#include "engine/smb/sign_in.hpp"

namespace quillon::engine::smb {

namespace asio = boost::asio;

namespace {

// How long an ECHO may take before the connection counts as lost.
constexpr auto kEchoLimit = std::chrono::seconds(20);

constexpr std::uint16_t kDefaultPort = 445;

struct StatusEntry {
  std::uint32_t status;
  std::string_view text;  // empty: the "error 0x..." form
  CommandResult result;
};

constexpr std::string_view kAccountBlocked =
    "the account can't sign in right now (disabled, expired or restricted)";

constexpr StatusEntry kStatusTable[] = {
    {0xC000000F, "not found", CommandResult::Failed},
    {0xC0000034, "not found", CommandResult::Failed},
    {0xC000003A, "not found", CommandResult::Failed},
    {0xC0000022, "access denied", CommandResult::Failed},
    {0xC0000035, "something with that name already exists", CommandResult::Failed},
    {0xC0000043, "the file is in use", CommandResult::Failed},
    {0xC000006D, "the server refused the user name or password", CommandResult::FailedFinal},
    {0xC000006F, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000070, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000071, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000072, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000193, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000224, kAccountBlocked, CommandResult::FailedFinal},
    {0xC000007F, "the share is full", CommandResult::Failed},
    {0xC00000BA, "it's a folder", CommandResult::Failed},
    {0xC00000CC, "the server has no share with that name", CommandResult::Failed},
    {0xC0000101, "the folder isn't empty", CommandResult::Failed},
    {0xC0000103, "it isn't a folder", CommandResult::Failed},
    {0xC00000C9, {}, CommandResult::TimedOut},
    {0xC0000128, {}, CommandResult::TimedOut},
    {0xC0000203, {}, CommandResult::TimedOut},
    {0xC000035C, {}, CommandResult::TimedOut},
};

const StatusEntry* find_status(std::uint32_t status) {
  for (const auto& entry : kStatusTable) {
    if (entry.status == status) return &entry;
  }
  return nullptr;
}

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_whitespace(text));
}

}  // namespace

BackendPtr new_smb_backend() { return std::make_unique<SmbBackend>(); }

// --- shared routines ---------------------------------------------------------------------

std::string smb_status_text(std::uint32_t status) {
  if (const auto* entry = find_status(status); entry && !entry->text.empty()) {
    return std::string(entry->text);
  }
  return fmt::format("error 0x{:08X}", status);
}

CommandResult smb_status_result(std::uint32_t status) {
  const auto* entry = find_status(status);
  return entry ? entry->result : CommandResult::Failed;
}

CommandResult smb_report_error(const CommandContext& ctx, std::string_view what,
                               const SmbError& error) {
  switch (error.kind) {
    case SmbError::Kind::Cancelled:
      return CommandResult::Cancelled;
    case SmbError::Kind::TimedOut:
      return CommandResult::TimedOut;
    case SmbError::Kind::Fault:
      send_log(ctx, core::LogKind::Error, fmt::format("{}: {}", what, error.text));
      return CommandResult::TimedOut;
    case SmbError::Kind::Refused:
      send_log(ctx, core::LogKind::Error, fmt::format("{}: {}", what, error.text));
      return CommandResult::Failed;
    case SmbError::Kind::Status:
      break;
  }
  send_log(ctx, core::LogKind::Error, fmt::format("{}: {}", what, smb_status_text(error.status)));
  return smb_status_result(error.status);
}

bool smb_error_drops_session(const SmbError& error) {
  switch (error.kind) {
    case SmbError::Kind::Fault:
    case SmbError::Kind::Cancelled:
    case SmbError::Kind::TimedOut:
      return true;
    case SmbError::Kind::Status:
      return smb_status_ends_session(error.status);
    case SmbError::Kind::Refused:
      break;
  }
  return false;
}

SharePath smb_split_share_path(const std::vector<std::string>& segments,
                               std::optional<std::string_view> name) {
  std::vector<std::string_view> parts(segments.begin(), segments.end());
  if (name) parts.push_back(*name);
  SharePath out;
  if (parts.empty()) return out;
  out.share = std::string(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) out.inner += '\\';
    out.inner += parts[i];
  }
  return out;
}

bool smb_names_allowed(const std::vector<std::string>& segments,
                       std::optional<std::string_view> name) {
  const auto allowed = [](std::string_view part) {
    return part.find('\\') == std::string_view::npos && part.find('\0') == std::string_view::npos;
  };
  return std::all_of(segments.begin(), segments.end(), allowed) && (!name || allowed(*name));
}

SmbError smb_name_refused() {
  return SmbError::refused("names on SMB shares can't contain a backslash or a NUL character");
}

std::string smb_clean_host(std::string_view host) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.starts_with("smb://")) text.remove_prefix(6);
  while (text.starts_with("\\\\")) text.remove_prefix(2);
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return std::string(text);
}

std::optional<NtlmIdentity> smb_sign_in_identity(const core::Server& server,
                                                 const core::Credentials& credentials) {
  const std::string user = trimmed(credentials.user);
  if (credentials.logon_type == core::LogonType::Anonymous || user.empty()) return std::nullopt;
  NtlmIdentity identity;
  identity.password = SecretString(credentials.password);
  if (const auto slash = user.find('\\'); slash != std::string::npos) {
    identity.domain = user.substr(0, slash);
    identity.user = user.substr(slash + 1);
  } else if (const auto at = user.find('@'); at != std::string::npos) {
    identity.user = user.substr(0, at);
    identity.domain = user.substr(at + 1);
  } else {
    identity.user = user;
    identity.domain = trimmed(core::server_get_extra_setting(server, "domain"));
    if (identity.domain.empty()) identity.domain = "WORKGROUP";
  }
  return identity;
}

// --- connect and disconnect --------------------------------------------------------------

bool smb_connection_closed(SmbSession& session) {
  if (session.ended_by_server || !session.stream.is_open()) return true;
  // A server that let the connection go has sent its end of the stream (or a reset), which
  // waits here unread; anything else it sent unasked is read by the next exchange.
  std::uint8_t byte = 0;
  const auto n = ::recv(session.stream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

SmbBackend::~SmbBackend() { stop_keep_alive(); }

void SmbBackend::drop_session() {
  if (!session_) return;
  boost::system::error_code ignored;
  session_->stream.close(ignored);
  session_.reset();
}

void SmbBackend::set_keep_alive_timing(std::chrono::milliseconds cycle,
                                       std::chrono::milliseconds idle) {
  keep_alive_cycle_ = cycle;
  keep_alive_idle_ = idle;
}

void SmbBackend::stop_keep_alive() { engine::detail::stop_keep_alive_task(keep_alive_); }

namespace {

// Every cycle, an ECHO on a session silent for the idle time, unless an operation holds it.
// A connection that does not answer is closed here, and the next operation makes it again.
// Ends with the session, or when `control` asks.
Task<void> smb_keep_alive(std::weak_ptr<SmbSession> weak, std::shared_ptr<AsyncMutex> mutex,
                          std::shared_ptr<engine::detail::KeepAliveControl> control) {
  for (;;) {
    control->timer.expires_after(control->cycle);
    (void)co_await control->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (control->stopped.load()) co_return;
    if (!mutex->try_lock()) continue;
    AsyncLockGuard guard(mutex);
    auto session = weak.lock();
    if (!session || control->stopped.load() || smb_connection_closed(*session)) co_return;
    if (std::chrono::steady_clock::now() - session->last_used < control->idle) continue;
    auto echoed = co_await engine::detail::run_with_time_limit(kEchoLimit, smb_echo(*session));
    if (!echoed || !*echoed) {
      session->ended_by_server = true;
      boost::system::error_code ignored;
      session->stream.close(ignored);
      co_return;
    }
  }
}

}  // namespace

void SmbBackend::start_keep_alive(asio::any_io_executor executor) {
  stop_keep_alive();
  auto control = std::make_shared<engine::detail::KeepAliveControl>(executor);
  control->cycle = keep_alive_cycle_;
  control->idle = keep_alive_idle_;
  asio::co_spawn(executor, smb_keep_alive(session_, mutex_, control), asio::detached);
  keep_alive_ = std::move(control);
}

Task<CommandResult> SmbBackend::connect(const CommandContext& ctx, const core::Server& server,
                                        const core::Credentials& credentials) {
  stop_keep_alive();
  auto lock = co_await async_lock(mutex_);
  server_.reset();
  credentials_.reset();
  // A user name or password the server refused is asked for again, twice at most, each on a
  // new connection (a refused SESSION_SETUP leaves the connection's sign-in state behind).
  core::Credentials typed = credentials;
  CommandResult result = CommandResult::Failed;
  for (int attempt = 0;; ++attempt) {
    result = co_await open_session(ctx, server, typed);
    if (result != CommandResult::FailedFinal || !sign_in_refused_ || attempt == 2 ||
        !smb_sign_in_identity(server, typed)) {
      break;
    }
    auto answer = co_await ask_password(
        ctx, server.host, typed.user,
        "The server refused the user name or password. Check them and try again.", true);
    if (!answer) break;
    secure_wipe(typed.password.data(), typed.password.size());
    typed.password = std::move(answer->password);
    if (answer->user) typed.user = *answer->user;
  }
  if (result == CommandResult::Ok) {
    server_ = server;
    credentials_ = typed;
  }
  secure_wipe(typed.password.data(), typed.password.size());
  co_return result;
}

Task<CommandResult> SmbBackend::reconnect(const CommandContext& ctx, std::string_view why) {
  drop_session();
  if (!server_ || !credentials_) co_return CommandResult::NotConnected;
  send_log(ctx, core::LogKind::Status, std::string(why));
  co_return co_await open_session(ctx, *server_, *credentials_);
}

Task<CommandResult> SmbBackend::open_session(const CommandContext& ctx, const core::Server& server,
                                             const core::Credentials& credentials) {
  stop_keep_alive();
  drop_session();
  const std::string host = smb_clean_host(server.host);
  const std::uint16_t port = server.port == 0 ? kDefaultPort : server.port;

  // The connection layer logs its own lines (and the time-out line); the failure is then
  // reported once more as the backend's own.
  auto connected = co_await connect_socket(ctx, host, port, server.bypass_proxy);
  if (std::holds_alternative<ConnectCancelled>(connected)) co_return CommandResult::Cancelled;
  if (const auto* failure = std::get_if<ConnectFailure>(&connected)) {
    if (cancel_requested(ctx)) co_return CommandResult::Cancelled;
    send_log(ctx, core::LogKind::Error, "Could not connect: " + failure->text);
    co_return failure->final ? CommandResult::FailedFinal : CommandResult::Failed;
  }
  session_ =
      std::make_shared<SmbSession>(std::move(std::get<TcpSocket>(connected)), host, ctx.events);

  // A failed negotiate or sign-in leaves no session behind.
  sign_in_refused_ = false;
  const auto failed = [&](const SmbError& error) {
    drop_session();
    sign_in_refused_ =
        error.kind == SmbError::Kind::Status && error.status == status::kLogonFailure;
    if (error.kind == SmbError::Kind::Fault) {
      send_log(ctx, core::LogKind::Error, "Could not connect: " + error.text);
      return CommandResult::Failed;
    }
    const CommandResult result = smb_report_error(ctx, "Could not sign in", error);
    return result == CommandResult::Failed ? CommandResult::FailedFinal : result;
  };

  auto negotiated = co_await guarded(ctx, smb_negotiate(*session_, kSmbDialects));
  if (!negotiated) co_return failed(negotiated.error());
  const std::uint16_t d = session_->dialect;
  send_log(ctx, core::LogKind::Status,
           fmt::format("Connected, SMB {}.{}.{}", d >> 8, (d >> 4) & 0xF, d & 0xF));

  const auto identity = smb_sign_in_identity(server, credentials);
  auto signed_in =
      co_await guarded(ctx, smb_session_setup(*session_, identity ? &*identity : nullptr));
  if (!signed_in) co_return failed(signed_in.error());
  auto confirmed = co_await guarded(ctx, smb_validate_negotiate(*session_, kSmbDialects));
  if (!confirmed) co_return failed(confirmed.error());
  // Only SMB 3 can confirm the negotiation (3.0 and 3.0.2 ask the server again, 3.1.1 hashes
  // it into the keys): an older dialect may be what a party on the way left of the offer.
  if (d < dialect::kSmb300) {
    send_log(ctx, core::LogKind::Error,
             fmt::format("Warning: SMB {}.{}.{} can't confirm the dialect the server chose, so "
                         "someone on the way may have taken the newer dialects out of the offer",
                         d >> 8, (d >> 4) & 0xF, d & 0xF));
  }
  send_log(ctx, core::LogKind::Status,
           session_->signing.kind == SigningKind::None
               ? "Signed in as a guest, messages aren't signed"
               : "Signed in, messages are signed");
  // Shares that ask for encryption are refused (smb_tree_connect), so nothing travels
  // encrypted: say so rather than leave the user to guess.
  send_log(ctx, core::LogKind::Status, std::string(kSmbContentsNotEncrypted));
  start_keep_alive(co_await asio::this_coro::executor);
  co_return CommandResult::Ok;
}

Task<void> SmbBackend::disconnect(const CommandContext& ctx) {
  stop_keep_alive();
  auto lock = co_await async_lock(mutex_);
  server_.reset();
  credentials_.reset();
  if (session_ && !smb_connection_closed(*session_)) {
    (void)co_await guarded(ctx, smb_request(*session_, command::kLogoff, 0, smb_empty_body(), 0));
  }
  drop_session();
  home_path_.reset();
}

Task<CommandResult> SmbBackend::chmod(const CommandContext& ctx, const core::ServerPath&,
                                      std::string_view, std::string_view) {
  send_log(ctx, core::LogKind::Error,
           "SMB shares use Windows permissions, which can't be changed here");
  co_return CommandResult::Unsupported;
}

Task<CommandResult> SmbBackend::raw_command(const CommandContext& ctx, std::string_view) {
  send_log(ctx, core::LogKind::Error, "This server type can't do that");
  co_return CommandResult::Unsupported;
}

}  // namespace quillon::engine::smb
