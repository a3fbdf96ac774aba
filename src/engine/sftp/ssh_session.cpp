#include "engine/sftp/ssh_session.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use as well
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/options.hpp"
#include "engine/net/hostkey_prefs.hpp"

namespace quillon::engine::sftp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Whether two descriptors are open on one socket.
bool same_socket(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Sends SSH_MSG_DISCONNECT and ends libssh's side of the session. libssh writes only after a
// poll said the socket may take data, and drops what is still buffered when it disconnects:
// one poll first lets the message go out at once.
void disconnect_now(ssh_session s) {
  if (ssh_event event = ssh_event_new()) {
    if (ssh_event_add_session(event, s) == SSH_OK) {
      ssh_event_dopoll(event, 0);
      ssh_event_remove_session(event, s);
    }
    ssh_event_free(event);
  }
  ssh_disconnect(s);
}

// libssh's log levels (libssh.h names them SSH_LOG_PROTOCOL and SSH_LOG_PACKET).
constexpr int kLogProtocol = 2;  // key exchanges
constexpr int kLogPacket = 3;    // also the server's extension list

}  // namespace

SshConfig sftp_ssh_config(const core::Options& options,
                          std::span<const std::string> known_key_types) {
  SshConfig config;
  config.key_exchange = {"mlkem768x25519-sha256",
                         "curve25519-sha256",
                         "curve25519-sha256@libssh.org",
                         "diffie-hellman-group-exchange-sha256",
                         "diffie-hellman-group18-sha512",
                         "diffie-hellman-group17-sha512",
                         "diffie-hellman-group16-sha512",
                         "diffie-hellman-group15-sha512",
                         "diffie-hellman-group14-sha256",
                         "ext-info-c",
                         "ext-info-s",
                         "kex-strict-c-v00@openssh.com",
                         "kex-strict-s-v00@openssh.com"};
  config.host_keys = host_key_algorithm_preference(known_key_types);
  config.ciphers = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr",
                    "aes192-ctr", "aes128-ctr"};
  config.macs = {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com",
                 "hmac-sha2-512", "hmac-sha2-256"};
  if (core::options_get_int(options, core::OptionId::SftpCompression) != 0) {
    config.compression = {"zlib@openssh.com", "zlib", "none"};
  } else {
    config.compression = {"none"};
  }
  const auto minutes =
      std::max<std::int64_t>(1, core::options_get_int(options, core::OptionId::TcpKeepaliveInterval));
  config.keepalive_interval = std::chrono::seconds(60 * minutes);
  return config;
}

std::string negotiated_algorithms_line(const NegotiatedAlgorithms& a) {
  const bool compressed = (!a.compression.empty() && a.compression != "none") ||
                          (!a.compression_in.empty() && a.compression_in != "none");
  return fmt::format("Key exchange: {}, host key: {}, cipher: {}, MAC: {}, compression: {}", a.kex,
                     a.host_key, a.cipher, a.mac, compressed ? "zlib" : "none");
}

std::optional<NegotiatedAlgorithms> parse_negotiated_report(std::string_view text) {
  const auto fields = split_commas(text);
  if (fields.size() < 8) return std::nullopt;
  NegotiatedAlgorithms a;
  a.kex = fields[0];
  a.host_key = fields[1];
  a.cipher = fields[2];
  a.mac = fields[4];
  a.compression = fields[6];
  a.compression_in = fields[7];
  return a;
}

// --- creation and the end --------------------------------------------------------------

SshSession::SshSession(Executor strand, tcp::socket socket, EventSender events)
    : strand_(std::move(strand)), socket_(std::move(socket)), events_(std::move(events)) {}

std::expected<std::shared_ptr<SshSession>, std::string> SshSession::create(
    tcp::socket socket, const std::string& host, std::uint16_t port, const SshConfig& config,
    EventSender events) {
  // The session's strand runs on the socket's io_context, not on the caller's strand.
  auto& io = static_cast<asio::io_context&>(
      asio::query(socket.get_executor(), asio::execution::context));
  Executor strand = asio::make_strand(asio::any_io_executor(io.get_executor()));

  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(ec.message());
  const int fd = socket.release(ec);
  if (ec) return std::unexpected(ec.message());
  tcp::socket own(strand);
  own.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  // libssh writes only when poll says it may; a non-blocking descriptor keeps a large write
  // from stalling the strand. The flag is shared with the duplicate.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int libssh_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (libssh_fd < 0) return std::unexpected(std::string(std::strerror(errno)));

  std::shared_ptr<SshSession> self(new SshSession(strand, std::move(own), std::move(events)));
  self->libssh_fd_ = libssh_fd;
  self->keepalive_interval_ = config.keepalive_interval;
  self->keepalive_max_ = config.keepalive_max_unanswered;
  self->session_ = ssh_new();
  if (self->session_ == nullptr) {
    return std::unexpected(std::string("libssh could not create a session"));
  }

  std::string failure;
  self->call([&](ssh_session s) {
    ssh_set_blocking(s, 0);
    auto set = [&](ssh_options_e option, const void* value) {
      if (failure.empty() && ssh_options_set(s, option, value) != SSH_OK) {
        failure = ssh_get_error(s);
      }
    };
    int off = 0;
    socket_t descriptor = libssh_fd;
    unsigned int port_number = port;
    set(SSH_OPTIONS_PROCESS_CONFIG, &off);
    set(SSH_OPTIONS_HOST, host.c_str());
    set(SSH_OPTIONS_PORT, &port_number);
    set(SSH_OPTIONS_FD, &descriptor);
    set(SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // Names libssh does not implement are left out of what it offers, in order.
    const auto kex = join(config.key_exchange);
    const auto host_keys = join(config.host_keys);
    const auto ciphers = join(config.ciphers);
    const auto macs = join(config.macs);
    const auto compression = join(config.compression);
    set(SSH_OPTIONS_KEY_EXCHANGE, kex.c_str());
    set(SSH_OPTIONS_HOSTKEYS, host_keys.c_str());
    set(SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
    set(SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
    set(SSH_OPTIONS_HMAC_C_S, macs.c_str());
    set(SSH_OPTIONS_HMAC_S_C, macs.c_str());
    set(SSH_OPTIONS_COMPRESSION_C_S, compression.c_str());
    set(SSH_OPTIONS_COMPRESSION_S_C, compression.c_str());
    std::uint64_t rekey_bytes = config.rekey_bytes;
    std::uint32_t rekey_seconds = config.rekey_seconds;
    set(SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    set(SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
    return 0;
  });
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return self;
}

SshSession::~SshSession() {
  if (session_ == nullptr) {
    if (libssh_fd_ >= 0) ::close(libssh_fd_);
    return;
  }
  // The last reference is gone, so nothing else uses the session; libssh's log must still
  // be caught on this thread.
  log_depth_ = 1;
  saved_log_callback_ = ssh_get_log_callback();
  saved_log_userdata_ = ssh_get_log_userdata();
  saved_log_level_ = ssh_get_log_level();
  ssh_set_log_callback(&SshSession::on_libssh_log);
  ssh_set_log_userdata(this);
  ssh_set_log_level(1);
  if (!closed_) disconnect_now(session_);
  ssh_free(session_);
  ssh_set_log_level(saved_log_level_);
  ssh_set_log_callback(saved_log_callback_);
  ssh_set_log_userdata(saved_log_userdata_);
  // libssh leaves a descriptor it was given open when the session ends in order, but closes it
  // when the connection fails under it, and the number may then be another file's already: it
  // is closed only while it is still this connection's socket.
  if (libssh_fd_ >= 0 && same_socket(libssh_fd_, socket_.native_handle())) ::close(libssh_fd_);
}

void SshSession::close(std::string reason) {
  if (closed_) return;
  closed_reason_ = std::move(reason);
  call([](ssh_session s) {
    disconnect_now(s);
    return 0;
  });
  closed_ = true;
  // libssh is done with its duplicate; the connection ends with our descriptor's shutdown,
  // which also wakes whoever waits on the socket.
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
}

asio::awaitable<void> SshSession::disconnect() {
  auto task = [self = shared_from_this()]() -> asio::awaitable<void> {
    self->close("The connection has been closed");
    co_return;
  };
  co_await await_on_strand(strand_, std::move(task));
}

std::string SshSession::error_text() {
  if (!closed_reason_.empty()) return closed_reason_;
  std::string text = call([](ssh_session s) { return std::string(ssh_get_error(s)); });
  if (text.empty()) text = "Unknown error";
  return text;
}

asio::awaitable<std::string> SshSession::last_error() {
  std::function<std::string(ssh_session)> fn = [this](ssh_session) { return error_text(); };
  co_return co_await run<std::string>(std::move(fn));
}

// --- libssh calls and their log --------------------------------------------------------

void SshSession::on_libssh_log(int priority, const char*, const char* buffer, void* userdata) {
  if (userdata == nullptr || buffer == nullptr) return;
  static_cast<SshSession*>(userdata)->libssh_log(priority, buffer);
}

void SshSession::libssh_log(int priority, std::string_view text) {
  spdlog::trace("libssh ({}): {}", priority, text);
  if (text.find("ssh_kex_select_methods") != std::string_view::npos) {
    if (const auto at = text.find("Negotiated "); at != std::string_view::npos) {
      pending_negotiated_ = parse_negotiated_report(text.substr(at + 11));
      saw_negotiated_report_ = saw_negotiated_report_ || pending_negotiated_.has_value();
    }
  } else if (text.find("Signature verified and valid") != std::string_view::npos) {
    key_exchange_done_ = true;
  } else if (const auto at = text.find("Extension: server-sig-algs=<");
             at != std::string_view::npos) {
    auto list = text.substr(at + 28);
    server_sig_algs_ = std::string(list.substr(0, list.rfind('>')));
  }
}

void SshSession::enter_libssh() {
  if (log_depth_++ > 0) return;
  saved_log_callback_ = ssh_get_log_callback();
  saved_log_userdata_ = ssh_get_log_userdata();
  saved_log_level_ = ssh_get_log_level();
  ssh_set_log_callback(&SshSession::on_libssh_log);
  ssh_set_log_userdata(this);
  ssh_set_log_level(log_level_);
}

void SshSession::leave_libssh() {
  if (--log_depth_ > 0) return;
  ssh_set_log_level(saved_log_level_);
  ssh_set_log_callback(saved_log_callback_);
  ssh_set_log_userdata(saved_log_userdata_);
  if (closed_ || session_ == nullptr) return;
  if (key_exchange_done_) after_key_exchange();
  if (closed_) return;
  const int status = ssh_get_status(session_);
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  }
}

void SshSession::after_key_exchange() {
  key_exchange_done_ = false;
  auto algorithms = pending_negotiated_ ? *pending_negotiated_ : current_algorithms();
  pending_negotiated_.reset();
  if (accepted_key_) {
    const auto key = server_key_base64();
    if (!key || *key != *accepted_key_) {
      send_log(events_, core::LogKind::Error,
               "The server presented another host key when the keys were renewed, closing the "
               "connection");
      close("The server's host key changed");
      return;
    }
  }
  send_log(events_, core::LogKind::Info, negotiated_algorithms_line(algorithms));
}

void SshSession::report_first_key_exchange() {
  if (saw_negotiated_report_) return;
  send_log(events_, core::LogKind::Info, negotiated_algorithms_line(current_algorithms()));
}

NegotiatedAlgorithms SshSession::current_algorithms() {
  NegotiatedAlgorithms a;
  call([&](ssh_session s) {
    auto text = [](const char* p) { return std::string(p != nullptr ? p : ""); };
    a.kex = text(ssh_get_kex_algo(s));
    a.cipher = text(ssh_get_cipher_out(s));
    a.mac = text(ssh_get_hmac_out(s));
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) == SSH_OK && key != nullptr) {
      a.host_key = text(ssh_key_type_to_char(ssh_key_type(key)));
      ssh_key_free(key);
    }
    return 0;
  });
  a.compression = "none";
  a.compression_in = "none";
  return a;
}

asio::awaitable<int> SshSession::start() {
  Step step = [](ssh_session s) {
    const int rc = ssh_connect(s);
    return rc == SSH_AGAIN ? kAgain : rc;
  };
  co_return co_await drive(std::move(step));
}

asio::awaitable<int> SshSession::drive(Step step) {
  auto task = [self = shared_from_this(), step = std::move(step)]() -> asio::awaitable<int> {
    for (;;) {
      if (self->closed_) co_return SSH_ERROR;
      const int rc = self->call(step);
      if (rc != kAgain) co_return rc;
      co_await self->wait_io(nullptr);
    }
  };
  co_return co_await await_on_strand(strand_, std::move(task));
}

// --- waiting for the network -----------------------------------------------------------

asio::awaitable<void> SshSession::wait_socket(tcp::socket::wait_type type) {
  auto [ec] = co_await socket_.async_wait(type, asio::as_tuple(asio::use_awaitable));
  (void)ec;  // an error shows in libssh's next call
}

asio::awaitable<void> SshSession::wait_timer(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> SshSession::wait_io(asio::steady_timer* kick) {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  if (closed_) co_return;
  // Whether libssh still holds output. Its poll flags cannot tell: libssh asks for POLLOUT
  // after every write, queued bytes or not, and waiting for a writable socket then wakes at
  // once, over and over. A flush with no wait returns at once when nothing is queued, and
  // otherwise writes what the socket takes.
  const int flushed = call([](ssh_session s) { return ssh_blocking_flush(s, 0); });
  if (flushed == SSH_ERROR) co_return;  // the caller's next libssh call reports it
  const bool want_write = flushed != SSH_OK;
  // libssh reads the socket in small pieces and may leave data in it (a flush may also have
  // read some). The reactor reports readiness by edges, so a wait now would only end when
  // more data arrives, which a server whose window is spent never sends: look first.
  if (const auto ready = socket_ready_now(want_write); ready != 0) {
    if ((ready & POLLIN) != 0) heard_from_server();
    co_return;
  }
  if (setting_up_) acknowledge_at_once();
  asio::steady_timer never(strand_, clock::time_point::max());
  asio::steady_timer keepalive(strand_, clock::time_point::max());
  if (keepalive_enabled_) keepalive.expires_at(last_heard_ + keepalive_interval_ * (unanswered_ + 1));

  // Every awaitable is named before the co_await: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  auto readable = wait_socket(tcp::socket::wait_read);
  auto writable = want_write ? wait_socket(tcp::socket::wait_write) : wait_timer(never);
  auto kicked = wait_timer(kick != nullptr ? *kick : never);
  auto keepalive_due_now = wait_timer(keepalive);
  auto first = std::move(readable) || std::move(writable) || std::move(kicked) ||
               std::move(keepalive_due_now);
  auto woken = co_await std::move(first);

  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (woken.index() == 0) {
    heard_from_server();
  } else if (woken.index() == 3) {
    keepalive_due();
  }
}

short SshSession::socket_ready_now(bool want_write) const {
  pollfd entry{};
  entry.fd = libssh_fd_;
  entry.events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
  if (::poll(&entry, 1, 0) <= 0) return 0;
  // A hang-up or error shows in libssh's next read.
  if ((entry.revents & (POLLHUP | POLLERR)) != 0) entry.revents |= POLLIN;
  return static_cast<short>(entry.revents & (POLLIN | POLLOUT));
}

void SshSession::acknowledge_at_once() {
#ifdef TCP_QUICKACK
  const int on = 1;
  // On the session's own descriptor: libssh may have closed its duplicate.
  (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

void SshSession::heard_from_server() {
  last_heard_ = std::chrono::steady_clock::now();
  unanswered_ = 0;
  touch_activity(events_);
}

void SshSession::keepalive_due() {
  if (unanswered_ >= keepalive_max_) {
    close(fmt::format("The server did not answer {} keep-alive requests", keepalive_max_));
    return;
  }
  call([](ssh_session s) { return ssh_send_keepalive(s); });
  ++unanswered_;
}

void SshSession::set_up() { setting_up_ = false; }

void SshSession::signed_in() {
  keepalive_enabled_ = true;
  last_heard_ = std::chrono::steady_clock::now();
  unanswered_ = 0;
  log_level_ = kLogProtocol;
}

// --- keys, banner ----------------------------------------------------------------------

std::expected<std::string, std::string> SshSession::server_key_base64() {
  ssh_key key = nullptr;
  const int rc = call([&](ssh_session s) { return ssh_get_server_publickey(s, &key); });
  if (rc != SSH_OK || key == nullptr) return std::unexpected(error_text());
  char* text = nullptr;
  const int exported = ssh_pki_export_pubkey_base64(key, &text);
  ssh_key_free(key);
  if (exported != SSH_OK || text == nullptr) {
    return std::unexpected(std::string("The key could not be encoded"));
  }
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

void SshSession::set_accepted_host_key(std::string key_base64) {
  accepted_key_ = std::move(key_base64);
}

std::optional<std::string> SshSession::rsa_signature_algorithm() const {
  const auto names = split_commas(server_sig_algs_);
  for (std::string_view wanted : {"rsa-sha2-512", "rsa-sha2-256"}) {
    if (std::find(names.begin(), names.end(), wanted) != names.end()) return std::string(wanted);
  }
  return std::nullopt;
}

std::optional<std::string> SshSession::take_new_banner() {
  char* banner = call([](ssh_session s) { return ssh_get_issue_banner(s); });
  if (banner == nullptr) return std::nullopt;
  std::string text(banner);
  ssh_string_free_char(banner);
  if (text == last_banner_) return std::nullopt;
  last_banner_ = text;
  return text;
}

}  // namespace quillon::engine::sftp
