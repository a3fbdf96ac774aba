#include "engine/sftp/backend.hpp"

#include <fmt/format.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/options.hpp"
#include "core/protocol.hpp"
#include "engine/deadline.hpp"
#include "engine/net/connect.hpp"
#include "engine/sftp/host_key.hpp"
#include "engine/sftp/sign_in.hpp"
#include "storage/trust_store.hpp"

namespace quillon::engine::sftp {

namespace asio = boost::asio;

namespace {

// The largest READ and WRITE the transfers ask for, whatever the server allows.
constexpr std::uint64_t kMaxChunk = 262144;

// The channel's window a download needs to have every READ's reply on its way at once: each
// DATA reply carries 13 bytes (length, type, id, data length) before its data.
std::size_t read_replies_in_flight(std::uint32_t read_chunk) {
  return kRequestsInFlight * (std::size_t{read_chunk} + 13);
}

CommandResult abandoned(const CommandContext& ctx) {
  return cancel_requested(ctx) ? CommandResult::Cancelled : CommandResult::TimedOut;
}

bool extra_flag(const core::Server& server, std::string_view key) {
  const auto it = server.extra_settings.find(key);
  return it != server.extra_settings.end() && it->second == "1";
}

int again(int rc) { return rc == SSH_AGAIN ? SshSession::kAgain : rc; }

asio::awaitable<void> close_handle_task(SftpSessionHandle sftp, std::string handle) {
  (void)co_await sftp->close_handle(std::move(handle));
}

}  // namespace

BackendPtr make_sftp_backend() { return std::make_unique<SftpBackend>(); }

// --- shared routines -------------------------------------------------------------------

CommandResult sftp_report_error(const CommandContext& ctx, std::string_view context,
                                const SftpError& error) {
  send_log(ctx, core::LogKind::Error, fmt::format("{}: {}", context, error.text()));
  switch (error.kind) {
    case SftpError::Kind::Io:
    case SftpError::Kind::Timeout:
    case SftpError::Kind::UnexpectedBehaviour:
      return CommandResult::TimedOut;
    case SftpError::Kind::Status:
    case SftpError::Kind::LimitExceeded:
    case SftpError::Kind::UnexpectedPacket:
      break;
  }
  return CommandResult::Failed;
}

asio::awaitable<std::expected<core::ServerPath, CommandResult>> sftp_realpath(
    const CommandContext& ctx, core::ServerType server_type, const SftpSessionHandle& sftp,
    std::string path) {
  auto reply = co_await run_with_idle_timeout(ctx, sftp->realpath(path));
  if (!reply) co_return std::unexpected(abandoned(ctx));
  if (!*reply) {
    co_return std::unexpected(
        sftp_report_error(ctx, "Could not resolve the path " + path, reply->error()));
  }
  auto parsed = core::server_path_parse(**reply, server_type);
  if (!parsed) {
    send_log(ctx, core::LogKind::Error, "The server returned an invalid path " + **reply);
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*parsed);
}

SftpOpenHandle::SftpOpenHandle(SftpSessionHandle sftp, std::string handle)
    : sftp_(std::move(sftp)), handle_(std::move(handle)) {}

SftpOpenHandle& SftpOpenHandle::operator=(SftpOpenHandle&& other) noexcept {
  if (this != &other) {
    close_in_background();
    sftp_ = std::move(other.sftp_);
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

SftpOpenHandle::~SftpOpenHandle() { close_in_background(); }

std::string SftpOpenHandle::release() { return *std::exchange(handle_, std::nullopt); }

void SftpOpenHandle::close_in_background() {
  if (!handle_ || !sftp_) return;
  auto handle = *std::exchange(handle_, std::nullopt);
  // The task holds its own reference, so the client stays up for the CLOSE even when the
  // backend has dropped its connection meanwhile.
  asio::co_spawn(sftp_->ssh()->strand(), close_handle_task(sftp_, std::move(handle)),
                 asio::detached);
}

// --- the synchronous answers -----------------------------------------------------------

bool SftpBackend::is_connected() const {
  return connection_.has_value() && !connection_->ssh->is_closed();
}

void SftpBackend::drop_connection() {
  connection_.reset();
  current_folder_.reset();
}

// --- connect and disconnect ------------------------------------------------------------

Task<CommandResult> SftpBackend::connect(const CommandContext& ctx, const core::Server& server,
                                         const core::Credentials& credentials) {
  // A connect starts from a clean backend, whatever it ends with.
  connection_.reset();
  current_folder_.reset();
  home_folder_.reset();
  server_type_ =
      server.server_type == core::ServerType::Detect ? core::ServerType::Unix : server.server_type;
  ignore_invalid_attribute_flags_ = extra_flag(server, "sftp.ignore_invalid_attribute_flags");
  no_readlink_ = extra_flag(server, "sftp.no_readlink");
  readdir_no_longname_ = extra_flag(server, "sftp.readdir_no_longname");

  core::Server target = server;
  if (target.port == 0) target.port = core::protocol_default_port(core::kProtocolSftp);
  send_log(ctx, core::LogKind::Status,
           fmt::format("Opening a connection to {}\u2026", core::gui_tab_address_text(target, true)));

  auto connected = co_await connect_socket(ctx, target.host, target.port, target.bypass_proxy);
  if (std::holds_alternative<ConnectCancelled>(connected)) co_return CommandResult::Cancelled;
  if (auto* failure = std::get_if<ConnectFailure>(&connected)) {
    // The connection layer has logged its failure (or the time-out line).
    if (cancel_requested(ctx)) co_return CommandResult::Cancelled;
    if (failure->final) co_return CommandResult::FailedFinal;
    co_return failure->text.ends_with("Connection timed out") ? CommandResult::TimedOut
                                                              : CommandResult::Failed;
  }
  send_log(ctx, core::LogKind::Status, "Connected");

  auto session = co_await connect_session(ctx, std::move(std::get<TcpSocket>(connected)), target,
                                          target.port, credentials);
  if (!session) {
    if (session.error() == CommandResult::TimedOut) drop_connection();
    co_return session.error();
  }
  connection_ = std::move(*session);
  co_return CommandResult::Ok;
}

Task<std::expected<SftpConnection, CommandResult>> SftpBackend::connect_session(
    const CommandContext& ctx, asio::ip::tcp::socket socket, const core::Server& server,
    std::uint16_t port, const core::Credentials& credentials) {
  using Failure = std::unexpected<CommandResult>;
  std::vector<std::string> known_types;
  if (ctx.trust_store) known_types = ctx.trust_store->known_key_types(server.host, port);
  const auto config = sftp_ssh_config(*ctx.options, known_types);

  auto created = SshSession::create(std::move(socket), server.host, port, config, ctx.events);
  if (!created) {
    send_log(ctx, core::LogKind::Error, "Could not reach the server: " + created.error());
    co_return Failure(CommandResult::Failed);
  }
  SshSessionHandle ssh = std::move(*created);

  // The SSH start: identification, key exchange, then the host key, before any sign-in.
  auto started = co_await run_with_idle_timeout(ctx, ssh->start());
  if (!started) {
    co_return Failure(cancel_requested(ctx) ? CommandResult::Cancelled : CommandResult::Failed);
  }
  if (*started != SSH_OK) {
    const auto error = co_await ssh->last_error();
    send_log(ctx, core::LogKind::Error, "Could not reach the server: " + error);
    co_return Failure(CommandResult::Failed);
  }
  std::function<std::expected<std::string, std::string>(ssh_session)> read_key =
      [&](ssh_session) {
        ssh->report_first_key_exchange();
        return ssh->server_key_base64();
      };
  const auto key = co_await ssh->run(std::move(read_key));
  const auto check = sftp_check_server_key(ctx, server.host, port, key);
  if (std::holds_alternative<HostKeyRefused>(check)) {
    send_log(ctx, core::LogKind::Error,
             "Could not reach the server: The server's host key could not be checked");
    co_return Failure(CommandResult::Failed);
  }
  if (const auto* request = std::get_if<HostKeyRequest>(&check)) {
    const bool accepted = co_await sftp_answer_host_key_request(ctx, server.host, port, *request);
    if (!accepted) {
      co_await ssh->disconnect();
      send_log(ctx, core::LogKind::Error, "Host key not accepted, closing the connection");
      co_return Failure(CommandResult::Cancelled);
    }
  }
  std::function<int(ssh_session)> accept_key = [&](ssh_session) {
    ssh->set_accepted_host_key(*key);
    return 0;
  };
  co_await ssh->run(std::move(accept_key));

  const auto signed_in = co_await sftp_sign_in(ctx, *ssh, server, credentials);
  if (signed_in != CommandResult::Ok) co_return Failure(signed_in);
  std::function<int(ssh_session)> after_sign_in = [&](ssh_session) {
    ssh->signed_in();
    return 0;
  };
  co_await ssh->run(std::move(after_sign_in));

  send_log(ctx, core::LogKind::Status, "Requesting the SFTP subsystem");
  std::function<ssh_channel(ssh_session)> new_channel = [](ssh_session s) {
    return ssh_channel_new(s);
  };
  ssh_channel channel = co_await ssh->run(std::move(new_channel));
  if (channel == nullptr) {
    const auto error = co_await ssh->last_error();
    send_log(ctx, core::LogKind::Error, "Could not open a session channel: " + error);
    co_return Failure(CommandResult::Failed);
  }
  // Until the SFTP client takes the channel over, libssh frees it with the session.
  SshSession::Step open = [channel](ssh_session) {
    return again(ssh_channel_open_session(channel));
  };
  auto opened = co_await run_with_idle_timeout(ctx, ssh->drive(std::move(open)));
  if (!opened) co_return Failure(abandoned(ctx));
  if (*opened != SSH_OK) {
    const auto error = co_await ssh->last_error();
    send_log(ctx, core::LogKind::Error, "Could not open a session channel: " + error);
    co_return Failure(CommandResult::Failed);
  }
  SshSession::Step request = [channel](ssh_session) {
    return again(ssh_channel_request_subsystem(channel, "sftp"));
  };
  auto subsystem = co_await run_with_idle_timeout(ctx, ssh->drive(std::move(request)));
  if (!subsystem) co_return Failure(abandoned(ctx));
  if (*subsystem != SSH_OK) {
    const auto error = co_await ssh->last_error();
    send_log(ctx, core::LogKind::Error, "Could not request the SFTP subsystem: " + error);
    co_return Failure(CommandResult::Failed);
  }

  const auto timeout = core::options_get_int(*ctx.options, core::OptionId::Timeout);
  SftpClientSettings settings;
  settings.request_timeout = std::chrono::seconds(timeout > 0 ? timeout : 86400);
  settings.receive_window = read_replies_in_flight(SftpConnection{}.read_chunk);
  auto client = co_await run_with_idle_timeout(ctx, SftpClient::start(ssh, channel, settings));
  if (!client) co_return Failure(abandoned(ctx));
  if (!*client) {
    co_return Failure(
        sftp_report_error(ctx, "Could not initialize the SFTP subsystem", client->error()));
  }
  SftpSessionHandle sftp = std::move(**client);
  send_log(ctx, core::LogKind::Status, "SFTP subsystem ready");

  std::vector<std::string> names;
  for (const auto& [name, data] : sftp->extensions()) names.push_back(name);
  std::sort(names.begin(), names.end());
  send_log(ctx, core::LogKind::Info,
           fmt::format("SFTP protocol version {}, extensions: {}", sftp->version(),
                       fmt::join(names, " ")));

  SftpConnection connection;
  connection.ssh = ssh;
  connection.sftp = sftp;
  connection.posix_rename = sftp->extension("posix-rename@openssh.com") == "1";
  if (sftp->extension("limits@openssh.com") == "1") {
    auto limits = co_await run_with_idle_timeout(ctx, sftp->query_limits());
    if (!limits) co_return Failure(abandoned(ctx));
    if (*limits) {  // an error reply leaves the defaults
      sftp->set_limits(**limits);
      if ((*limits)->max_read_length != 0) {
        connection.read_chunk =
            static_cast<std::uint32_t>(std::min((*limits)->max_read_length, kMaxChunk));
        sftp->set_receive_window(read_replies_in_flight(connection.read_chunk));
      }
      if ((*limits)->max_write_length != 0) {
        connection.write_chunk =
            static_cast<std::uint32_t>(std::min((*limits)->max_write_length, kMaxChunk));
      }
    }
  }
  auto home = co_await sftp_realpath(ctx, server_type_, sftp, ".");
  if (!home) co_return Failure(home.error());
  home_folder_ = *home;
  current_folder_ = std::move(*home);

  std::function<int(ssh_session)> set_up = [&](ssh_session) {
    ssh->set_up();
    return 0;
  };
  co_await ssh->run(std::move(set_up));

  send_engine_event(ctx, FtpSessionFlags{false, true, true, true, false});
  send_log(ctx, core::LogKind::Status, "Connected to " + server.host);
  co_return connection;
}

Task<void> SftpBackend::disconnect(const CommandContext& ctx) {
  auto connection = std::exchange(connection_, std::nullopt);
  if (connection) {
    co_await connection->sftp->close();
    (void)co_await run_with_idle_timeout(ctx, connection->ssh->disconnect());
  }
  current_folder_.reset();
}

}  // namespace quillon::engine::sftp
