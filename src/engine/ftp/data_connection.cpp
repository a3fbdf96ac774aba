/*
 * Opens the data connection of an FTP transfer or listing, moves its bytes and brings the control
 * connection back into step afterwards. open_data_connection picks passive or active mode and may
 * try the other one; each try agrees on an address, sends REST and the data command, and adds TLS
 * once the server has given its preliminary reply. The caller then uses ftp_data_read or
 * ftp_data_write and must end with ftp_finish_data_command, or with ftp_abort_data_command when it
 * breaks off, because the reply to the data command is still due. What is learnt about the server,
 * such as whether it resumes TLS sessions, is kept in the session and the trust store.
 */
#include "engine/ftp/data_connection.hpp"

#include <openssl/ssl.h>
#include <re2/re2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/blocking.hpp"
#include "engine/deadline.hpp"
#include "engine/detail/time_limit.hpp"
#include "engine/ftp/detail/external_ip.hpp"
#include "engine/net/connect.hpp"
#include "engine/net/tls_upgrade.hpp"
#include "engine/prompt.hpp"
#include "engine/speed_limiter.hpp"
#include "storage/trust_store.hpp"

namespace quillon::engine::ftp {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes the asio awaits here hand back their error code as a value instead of throwing it.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
// Applies to the shutdown and to the drain one by one, so finishing a data command can take twice
// this long before its reply is read.
constexpr auto kDataCloseLimit = std::chrono::seconds(5);
// How long a data command broken off by the client may take to be answered before the server
// is asked where it stands; a server that answers at all does so within milliseconds.
constexpr auto kAbortReplyGrace = std::chrono::seconds(2);

using StreamResult = std::expected<FtpStream, FtpError>;

std::int64_t session_option_int(const FtpSession& session, core::OptionId id) {
  return core::options_get_int(*session.options(), id);
}

FtpError exchange_failure(CommandResult code) { return ftp_error_code(code); }

// Fails when the exchange itself fails. A refusal such as 500 is a normal result here, so each
// caller has to look at the reply's class.
Task<std::expected<FtpReply, FtpError>> command(FtpSession& session, const CommandContext& ctx,
                                                std::string_view text) {
  auto reply = co_await ftp_command(session, text, &ctx);
  if (!reply) co_return std::unexpected(exchange_failure(reply.error()));
  co_return std::move(*reply);
}

// A coroutine of its own so that it can be run under run_with_idle_timeout. The socket is held by
// reference and must outlive it.
Task<error_code> connect_socket(TcpSocket& socket, tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, kAwaitTuple);
  co_return ec;
}

// The socket is present exactly when the error is clear, so the error has to be tested before the
// socket is used.
struct Accepted {
  error_code error;
  std::optional<TcpSocket> socket;
};
Task<Accepted> accept_one(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(kAwaitTuple);
  Accepted out;
  out.error = ec;
  if (!ec) out.socket.emplace(std::move(socket));
  co_return out;
}

// --- Passive mode --------------------------------------------------------------------

// The address a passive reply's data connection goes to. The server's own address stands in
// for any other: a server must not aim data connections at a third host.
std::expected<tcp::endpoint, FtpError> checked_pasv_address(FtpSession& session,
                                                            const PasvAddress& reply) {
  const asio::ip::address replied(reply.address);
  const asio::ip::address server = session.peer_addr.address();
  if (replied == server) return tcp::endpoint(replied, reply.port);
  // The server is reachable from outside but names an inner address, as one behind address
  // translation does. In either branch the replied port is kept and just the address is exchanged.
  if (!is_routable_address(replied) && is_routable_address(server)) {
    // This setting turns the mismatch into a message error, which lets open_data_connection try
    // active mode if falling back is allowed.
    if (session_option_int(session, core::OptionId::PasvReplyFallbackMode) == 1) {
      return std::unexpected(
          ftp_error_message("The server's passive reply gave an unroutable address"));
    }
    ftp_log_status(session,
                   "The server's passive reply gave an unroutable address, using the server's "
                   "address instead");
  } else {
    ftp_log_status(session,
                   "The server's passive reply gave another host's address, using the server's "
                   "address instead");
  }
  return tcp::endpoint(server, reply.port);
}

// P1 to P3: the port (and, after PASV, the address) the server listens on. `from_epsv` tells
// whether the address is the server's own by construction.
struct PassiveTarget {
  tcp::endpoint endpoint;
  bool from_epsv = false;
};

// Asks in the order PRET, EPSV, PASV. EPSV names a port alone, so the peer address of the control
// connection is used with it and there is no address to check.
Task<std::expected<PassiveTarget, FtpError>> ask_passive_target(FtpSession& session,
                                                                const CommandContext& ctx,
                                                                std::string_view data_command) {
  // PRET tells the server which data command will follow before it picks a listening port. The
  // code of its reply is not looked at; a failed exchange ends the attempt.
  if (session.features.pret) {
    auto pret = co_await command(session, ctx, fmt::format("PRET {}", data_command));
    if (!pret) co_return std::unexpected(std::move(pret.error()));
  }
  const bool v6 = session.peer_addr.address().is_v6();
  // With an IPv6 server EPSV is sent even if it was not announced, since a PASV reply has room for
  // four address bytes and no more. Over IPv4 a refused or unreadable EPSV reply leads on to PASV.
  if (session.features.epsv || v6) {
    auto epsv = co_await command(session, ctx, "EPSV");
    if (!epsv) co_return std::unexpected(std::move(epsv.error()));
    if (epsv->is_2xx()) {
      if (auto port = parse_epsv_reply(ftp_reply_text(*epsv))) {
        co_return PassiveTarget{tcp::endpoint(session.peer_addr.address(), *port), true};
      }
    }
    if (v6) {
      co_return std::unexpected(
          ftp_error_message("Could not establish a passive mode data connection"));
    }
  }
  auto pasv = co_await command(session, ctx, "PASV");
  if (!pasv) co_return std::unexpected(std::move(pasv.error()));
  if (!pasv->is_2xx()) {
    co_return std::unexpected(
        ftp_error_message(fmt::format("Passive mode refused: {}", ftp_reply_text(*pasv))));
  }
  auto parsed = parse_pasv_reply(ftp_reply_text(*pasv));
  if (!parsed)
    co_return std::unexpected(ftp_error_message("Could not parse the passive mode reply"));
  // connect_passive takes just the port of this target when it goes through a proxy, so there is
  // no need to compare the address.
  if (session.via_proxy) {
    co_return PassiveTarget{tcp::endpoint(asio::ip::address(parsed->address), parsed->port), false};
  }
  auto checked = checked_pasv_address(session, *parsed);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return PassiveTarget{*checked, false};
}

// Connects the socket before the data command is sent; the server has been listening since its
// passive reply.
Task<std::expected<TcpSocket, FtpError>> connect_passive(FtpSession& session,
                                                         const CommandContext& ctx,
                                                         const PassiveTarget& target) {
  if (session.via_proxy) {
    // Through the proxy the data connection goes to the host the control connection reached,
    // whatever address a PASV reply named.
    auto tunnel = co_await proxy_connect(ctx, session.control_host, target.endpoint.port(), false);
    if (!tunnel) {
      // A cancel makes the tunnel fail as well. It is asked for first so that the caller sees
      // Cancelled and not a message error, which could start a second try in the other mode.
      if (cancel_requested(ctx))
        co_return std::unexpected(ftp_error_code(CommandResult::Cancelled));
      co_return std::unexpected(ftp_error_message(std::move(tunnel.error().text)));
    }
    co_return std::move(*tunnel);
  }
  TcpSocket socket(co_await asio::this_coro::executor);
  auto ec = co_await run_with_idle_timeout(ctx, connect_socket(socket, target.endpoint));
  const std::string where = format_socket_address(target.endpoint);
  // There are two layers of result: an empty outer value means that the time ran out or the user
  // cancelled, while a set one holds the error code of the connect itself.
  if (!ec) {
    if (cancel_requested(ctx)) co_return std::unexpected(ftp_error_code(CommandResult::Cancelled));
    co_return std::unexpected(
        ftp_error_message(fmt::format("The connection to {} timed out", where)));
  }
  if (*ec) {
    co_return std::unexpected(
        ftp_error_message(fmt::format("Could not reach {}: {}", where, ec->message())));
  }
  co_return std::move(socket);
}

// --- Active mode ---------------------------------------------------------------------

std::uint32_t random_u32() {
  // One generator for each thread, seeded once, so no lock is needed. The number decides where
  // listen_locally starts to look in the port range.
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

// The acceptor and the port told to the server. With a configured offset that port differs from
// the bound one, as a router that forwards ports may require.
struct Listener {
  tcp::acceptor acceptor;
  std::uint16_t announced_port = 0;
};

// Binds to the local address of the control connection. Without a port limit the system chooses;
// with one, each port of the range is tried once, from a random start, until one can be bound and
// listened on.
std::expected<Listener, FtpError> listen_locally(FtpSession& session,
                                                 const asio::any_io_executor& executor) {
  const bool limited = session_option_int(session, core::OptionId::LimitLocalPorts) != 0;
  // On failure the acceptor goes out of scope and closes, which frees the port before the next
  // try.
  auto try_bind = [&](std::uint16_t port) -> std::expected<tcp::acceptor, error_code> {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(session.local_ip, port);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
  };
  if (!limited) {
    // Port 0 asks the system for a free port, so the chosen number has to be read back from the
    // acceptor before it can be announced.
    auto acceptor = try_bind(0);
    if (!acceptor) {
      return std::unexpected(ftp_error_message(
          fmt::format("Could not listen on a local port: {}", acceptor.error().message())));
    }
    error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected(ftp_error_message(ec.message()));
    return Listener{std::move(*acceptor), local.port()};
  }
  const auto range = active_port_range(*session.options());
  const std::uint32_t start = random_u32();
  for (std::uint32_t i = 0; i < range.count(); ++i) {
    const std::uint16_t port = range.port_at(start, i);
    auto acceptor = try_bind(port);
    if (acceptor) return Listener{std::move(*acceptor), range.announced(port)};
  }
  return std::unexpected(ftp_error_message("No free local port in the configured range"));
}

// None for text that is not a literal address, the empty text included; host names are not looked
// up.
std::optional<asio::ip::address> read_address(std::string_view text) {
  error_code ec;
  auto address = asio::ip::make_address(std::string(core::trim_unicode_whitespace(text)), ec);
  if (ec) return std::nullopt;
  return address;
}

// A2: the address the server is told to connect to.
Task<asio::ip::address> announced_address(FtpSession& session, const CommandContext& ctx) {
  const asio::ip::address local = session.local_ip;
  // The modes below serve IPv4 behind address translation; an IPv6 address is announced as it is.
  if (local.is_v6()) co_return local;
  // A server on an inner network reaches this machine by its local address, and the outer one
  // might not lead back in.
  if (session_option_int(session, core::OptionId::NoExternalIpOnLocalConn) != 0 &&
      !is_routable_address(session.peer_addr.address())) {
    co_return local;
  }
  const core::Options& options = *session.options();
  switch (session_option_int(session, core::OptionId::ExternalIpMode)) {
    case 1: {
      if (auto fixed =
              read_address(core::options_get_string(options, core::OptionId::ExternalIp))) {
        co_return *fixed;
      }
      ftp_log(session, core::LogKind::Error,
              "The external IP address in the settings isn't valid, using the local address");
      co_return local;
    }
    case 2: {
      // An address found earlier is taken without a new request. It is stored below after a
      // successful lookup, so later active connections with the same options skip the wait.
      if (auto known =
              read_address(core::options_get_string(options, core::OptionId::LastResolvedIp))) {
        co_return *known;
      }
      const std::string url =
          core::options_get_string(options, core::OptionId::ExternalAddressResolver);
      ftp_log_status(session, fmt::format("Looking up the external IP address at {}", url));
      // The lookup blocks its thread and needs the runner for such jobs; without one the local
      // address has to do.
      if (!ctx.blocking) co_return local;
      const auto limit = session_option_int(session, core::OptionId::Timeout);
      // A named job moved into run_blocking: see the note in engine/deadline.hpp.
      auto job = [url, limit] { return detail::fetch_external_ip(url, limit); };
      auto fetched =
          co_await run_with_idle_timeout(ctx, run_blocking(*ctx.blocking, std::move(job)));
      // The outer layer is empty after a time-out or cancel, the next one when the job gave no
      // result. Neither ends the attempt: the local address is announced instead.
      if (!fetched || !*fetched) co_return local;
      const auto& reply = **fetched;
      if (!reply) {
        ftp_log(session, core::LogKind::Error,
                fmt::format("Could not look up the external IP address: {}", reply.error()));
        co_return local;
      }
      if (auto found = read_address(*reply)) {
        core::options_set_string_owned(*session.options(), core::OptionId::LastResolvedIp,
                                       found->to_string());
        co_return *found;
      }
      ftp_log(session, core::LogKind::Error,
              "Could not read the external IP address, using the local address");
      co_return local;
    }
    default:
      co_return local;
  }
}

// Accepts until a connection comes from the address of the control connection's peer. Others are
// closed and the wait starts again, so a stranger who finds the open port does not take the place
// of the server.
Task<std::expected<TcpSocket, FtpError>> wait_for_server(FtpSession& session,
                                                         const CommandContext& ctx,
                                                         tcp::acceptor& acceptor) {
  for (;;) {
    auto accepted = co_await run_with_idle_timeout(ctx, accept_one(acceptor));
    if (!accepted) {
      if (cancel_requested(ctx))
        co_return std::unexpected(ftp_error_code(CommandResult::Cancelled));
      co_return std::unexpected(
          ftp_error_message("Timeout waiting for the server's data connection"));
    }
    if (accepted->error) {
      co_return std::unexpected(ftp_error_message(
          fmt::format("Could not accept the data connection: {}", accepted->error.message())));
    }
    error_code ec;
    const auto remote = accepted->socket->remote_endpoint(ec);
    // Just the address is compared, as the server may connect from any port. A connection whose
    // remote end can't be read, for instance because it has gone again, is dropped too.
    if (!ec && remote.address() == session.peer_addr.address()) {
      co_return std::move(*accepted->socket);
    }
    ftp_log_status(session, "Ignoring a data connection from the wrong address");
    accepted->socket->close(ec);
  }
}

// --- TLS -----------------------------------------------------------------------------

Task<StreamResult> protect(FtpSession& session, const CommandContext& ctx, TcpSocket socket) {
  // A TLS control connection does not by itself protect the data: without data_protected the
  // socket is handed on in plain form.
  if (!session.tls() || !session.data_protected) co_return FtpStream(std::move(socket));
  const TlsSetup& setup = *session.tls();
  // Cleared before the handshake so that the flag read afterwards speaks of this connection and
  // not of an earlier one.
  setup.session_store->clear_offered();
  auto tls = co_await tls_handshake_with_timeout(ctx, setup, std::move(socket));
  if (!tls) co_return std::unexpected(ftp_error_code(tls.error()));
  // Resumption ties the data connection to the control connection, since a stranger at the port
  // does not hold the keys of that TLS session.
  const bool resumed = SSL_session_reused(tls->native_handle()) == 1;
  const bool offered = setup.session_store->offered();
  const std::string& host = session.site.host;
  const std::uint16_t port = session.control.port;

  if (!resumed) {
    ftp_log_status(session, "TLS session resumption failed on the data connection");
    // What this session has seen counts first; the trust store adds what earlier sessions recorded
    // for the same host and port. A server without a record counts as not having resumed.
    bool resumed_before = session.data_tls_resumption == DataTlsResumption::Resumed;
    if (!resumed_before && ctx.trust_store) {
      resumed_before = ctx.trust_store->ftp_resumption(host, port).value_or(false);
    }
    // Both are needed for the question. If no session was offered there was nothing to resume, and
    // a server that has not resumed before gives no reason for suspicion.
    if (offered && resumed_before) {
      ftp_log(session, core::LogKind::Error,
              "This server supported TLS session resumption before; this may be a downgrade "
              "attack.");
      // Named: see the note in engine/deadline.hpp.
      EnginePrompt prompt = SessionResumptionPrompt{port, host};
      auto answer = co_await engine_ask_user(ctx, std::move(prompt));
      // No answer counts as a cancel. An answer of another type, or one that declines, ends the
      // transfer with FailedFinal.
      if (!answer) co_return std::unexpected(ftp_error_code(CommandResult::Cancelled));
      const auto* decision = std::get_if<InsecureConnectionAnswer>(&*answer);
      if (decision == nullptr || !decision->proceed) {
        co_return std::unexpected(ftp_error_code(CommandResult::FailedFinal));
      }
    }
  }
  // Stored on the first protected data connection of a session, and only if the handshake told
  // something. If the user goes on after the question, false is stored here, so the next session
  // does not ask again.
  if (session.data_tls_resumption == DataTlsResumption::Unknown && (resumed || offered) &&
      ctx.trust_store) {
    ctx.trust_store->set_ftp_resumption(host, port, resumed);
  }
  session.data_tls_resumption =
      resumed ? DataTlsResumption::Resumed : DataTlsResumption::NotResumed;
  co_return FtpStream(std::move(*tls));
}

// --- Moving data ---------------------------------------------------------------------

// Whatever has arrived, up to the buffer's size, waiting only while nothing has. The socket
// is read without blocking until it runs dry: a TLS read decrypts one record (at most 16 KiB) at
// a time, and a completion per record through the runtime's queue, with the socket left unread
// meanwhile, made the server's sending dearer than a plain client's. A failure after the first
// bytes is left for the next call to find.
//
// Only the waits are asynchronous (and so bounded by the caller's time-out and cancel). A TLS
// read may have to answer the server (a key update); the few bytes go into a data connection's
// send buffer, which a download leaves empty, so they cannot meet a full one.
Task<std::tuple<error_code, std::size_t>> read_some(FtpStream& stream,
                                                    std::span<std::uint8_t> buffer) {
  auto* plain = std::get_if<TcpSocket>(&stream);
  auto* tls = std::get_if<TlsStream>(&stream);
  // The stream holds neither kind of socket, so there is nothing to read and the end is reported.
  if (plain == nullptr && tls == nullptr) {
    co_return std::tuple<error_code, std::size_t>{asio::error::eof, 0};
  }
  TcpSocket& socket = plain != nullptr ? *plain : tls->next_layer();
  error_code ec;
  // Set on the first read and left on. Without it the inner loop would block the thread as soon as
  // the socket runs dry.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t n = 0;
  while (!ec) {
    // With a 64 KiB buffer and 40 KiB waiting on a TLS stream in full records, the rounds give 16,
    // 16 and 8 KiB, then would_block ends the loop and 40 KiB are returned together. An empty
    // buffer skips the loop and gives 0 without an error, which ftp_data_read takes for the end.
    while (!ec && n < buffer.size()) {
      const auto room = asio::buffer(buffer.data() + n, buffer.size() - n);
      n += plain != nullptr ? plain->read_some(room, ec) : tls->read_some(room, ec);
    }
    // Any other error, the end of the stream included, and a full buffer with no error leave the
    // loop here.
    if (ec != asio::error::would_block) break;
    ec.clear();
    if (n > 0) break;
    std::tie(ec) = co_await socket.async_wait(TcpSocket::wait_read, kAwaitTuple);
  }
  if (n > 0) ec.clear();
  co_return std::tuple<error_code, std::size_t>{ec, n};
}

// Reads and drops everything until the peer closes.
Task<bool> drain(FtpStream& stream) {
  // The contents are thrown away; small pieces on the coroutine's frame are enough.
  std::array<std::uint8_t, 8192> sink;
  for (;;) {
    auto [ec, n] = co_await read_some(stream, sink);
    if (ec || n == 0) co_return true;
  }
}

// Wraps the shutdown so that run_with_time_limit can bound it. The value says nothing about
// success, and the caller drops it.
Task<bool> shutdown_stream(FtpStream& stream) {
  (void)co_await ftp_stream_poll_shutdown(stream);
  co_return true;
}

}  // namespace

// --- Pure helpers --------------------------------------------------------------------

bool is_routable_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    if (b[0] == 10 || b[0] == 127) return false;
    // The mask keeps the upper four bits, so second bytes from 16 to 31 match.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    // The mask keeps the upper two bits, so second bytes from 64 to 127 match.
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;
    if (address.to_v4() == asio::ip::address_v4::any() ||
        address.to_v4() == asio::ip::address_v4::broadcast()) {
      return false;
    }
    return true;
  }
  const auto v6 = address.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  const auto b = v6.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

// Reads the port from a reply such as "(|||50000|)". The first character inside the parentheses is
// the delimiter, whatever it is; splitting gives three empty pieces, "50000" and another empty
// one, and the port is the fourth piece.
std::optional<std::uint16_t> parse_epsv_reply(std::string_view text) {
  const auto open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = text.find(')', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = text.substr(open + 1, close - open - 1);
  if (inside.empty()) return std::nullopt;
  const char delimiter = inside.front();
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = inside.find(delimiter, start);
    pieces.push_back(inside.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // The port needs three delimiters before it; the closing one may be missing.
  if (pieces.size() < 4) return std::nullopt;
  const auto port = core::parse_decimal_u64(core::trim_unicode_whitespace(pieces[3]),
                                            core::DecimalSign::PlusAllowed);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// Finds the first six numbers joined by commas anywhere in the text, since servers differ in the
// words and parentheses around them. The last two are the port's high and low byte: 195,80 is 195
// * 256 + 80 = 50000.
std::optional<PasvAddress> parse_pasv_reply(std::string_view text) {
  static const RE2 pattern(R"((\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}))");
  int g[6] = {};
  if (!RE2::PartialMatch(text, pattern, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5])) {
    return std::nullopt;
  }
  for (int value : g) {
    // Three digits can go up to 999, but each number has to fit into one byte.
    if (value < 0 || value > 255) return std::nullopt;
  }
  const auto port = static_cast<std::uint16_t>(g[4] * 256 + g[5]);
  if (port == 0) return std::nullopt;
  const asio::ip::address_v4::bytes_type bytes{
      static_cast<unsigned char>(g[0]), static_cast<unsigned char>(g[1]),
      static_cast<unsigned char>(g[2]), static_cast<unsigned char>(g[3])};
  return PasvAddress{asio::ip::address_v4(bytes), port};
}

// The counterpart of the reply parsers. For port 50000 PORT ends in 195,80, as 50000 / 256 is 195
// with 80 left over. PORT can't carry an IPv6 address, so EPRT is used there, with 2 as the number
// of the IPv6 family.
std::string format_port_command(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return fmt::format("PORT {},{},{},{},{},{}", b[0], b[1], b[2], b[3], port / 256, port % 256);
  }
  return fmt::format("EPRT |2|{}|{}|", address.to_string(), port);
}

// Walks the range from a random place and wraps round: for the ports 5000 to 5003 and start 6, 6 %
// 4 is 2, so the order is 5002, 5003, 5000, 5001. Reducing start first keeps the sum from
// overflowing.
std::uint16_t ActivePortRange::port_at(std::uint32_t start, std::uint32_t i) const {
  return static_cast<std::uint16_t>(low + (start % count() + i) % count());
}

// Moves the port by the offset and keeps it valid: with an offset of 1000, port 5000 is announced
// as 6000 and port 65000 as 65535 instead of 66000.
std::uint16_t ActivePortRange::announced(std::uint16_t bound) const {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(bound + offset, 1, 65535));
}

ActivePortRange active_port_range(const core::Options& options) {
  ActivePortRange range;
  const auto low = std::clamp<std::int64_t>(
      core::options_get_int(options, core::OptionId::LimitPortsLow), 1, 65535);
  // The lower limit for high is low itself, so the range holds at least one port and port_at does
  // not divide by zero. Settings of 6000 and 5000 give the single port 6000.
  const auto high = std::clamp<std::int64_t>(
      core::options_get_int(options, core::OptionId::LimitPortsHigh), low, 65535);
  range.low = static_cast<std::uint16_t>(low);
  range.high = static_cast<std::uint16_t>(high);
  range.offset = core::options_get_int(options, core::OptionId::LimitPortsOffset);
  return range;
}

// --- Opening ---------------------------------------------------------------------------

Task<std::expected<void, FtpError>> send_rest_and_command(FtpSession& session,
                                                          const CommandContext& ctx,
                                                          std::string_view data_command,
                                                          std::uint64_t restart_offset) {
  // REST applies to the command right after it, so nothing may be sent between the two.
  if (restart_offset != 0) {
    auto rest = co_await command(session, ctx, fmt::format("REST {}", restart_offset));
    if (!rest) co_return std::unexpected(std::move(rest.error()));
    // A server that accepts the offset answers 350. Going on after a refusal would start the file
    // at byte 0 while the caller counts from the offset.
    if (!rest->is_3xx()) {
      ftp_log(session, core::LogKind::Error,
              restart_offset >= (std::uint64_t{1} << 32)
                  ? "The server can't resume files over 4 GB."
                  : "The server can't resume transfers.");
      co_return std::unexpected(ftp_error_code(CommandResult::Failed));
    }
  }
  auto reply = co_await command(session, ctx, data_command);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->is_1xx()) co_return std::expected<void, FtpError>{};
  // 425 means that the server could not open the data connection. It is given as a message error
  // so that the other mode may be tried, and the current folder stays known because the command
  // itself was not refused.
  if (reply->code == 425) co_return std::unexpected(ftp_error_message(ftp_reply_text(*reply)));
  // The folder the session stands in may be gone: deleted under it by another client, and
  // perhaps made again, which a server tells only by refusing what is done there (its listing
  // of the old folder is empty, not refused). The next command goes in afresh.
  session.current_dir.reset();
  // The whole reply goes along, so the caller can judge the refusal by its code.
  co_return std::unexpected(FtpErrorRefused{std::move(*reply)});
}

// One attempt in one mode. In passive mode the connection is made before the data command; in
// active mode this side listens, announces the port, sends the command and then waits for the
// server.
Task<StreamResult> open_data_connection_once(FtpSession& session, const CommandContext& ctx,
                                             std::string_view data_command,
                                             std::uint64_t restart_offset, bool passive) {
  if (passive) {
    auto target = co_await ask_passive_target(session, ctx, data_command);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto socket = co_await connect_passive(session, ctx, *target);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    auto started = co_await send_rest_and_command(session, ctx, data_command, restart_offset);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // TLS starts after the preliminary reply, as a server may not begin its handshake before it
    // has taken the command.
    co_return co_await protect(session, ctx, std::move(*socket));
  }

  // Listening has to come before the port is announced, because the server may connect as soon as
  // it knows the port.
  auto listener = listen_locally(session, co_await asio::this_coro::executor);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  const auto address = co_await announced_address(session, ctx);
  auto port =
      co_await command(session, ctx, format_port_command(address, listener->announced_port));
  if (!port) co_return std::unexpected(std::move(port.error()));
  if (!port->is_2xx()) {
    co_return std::unexpected(
        ftp_error_message(fmt::format("Active mode refused: {}", ftp_reply_text(*port))));
  }
  auto started = co_await send_rest_and_command(session, ctx, data_command, restart_offset);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto socket = co_await wait_for_server(session, ctx, listener->acceptor);
  error_code ignored;
  // Closed before the result is judged, so the port is free again whether or not the server came.
  listener->acceptor.close(ignored);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return co_await protect(session, ctx, std::move(*socket));
}

// Takes the mode from the site, or from the options when the site leaves it open. Through a proxy
// it is passive mode whatever the settings say, and there is no second try.
Task<StreamResult> open_data_connection(FtpSession& session, const CommandContext& ctx,
                                        std::string_view data_command,
                                        std::uint64_t restart_offset) {
  bool passive = true;
  if (!session.via_proxy) {
    switch (session.site.pasv_mode) {
      case core::PasvMode::Passive:
        passive = true;
        break;
      case core::PasvMode::Active:
        passive = false;
        break;
      case core::PasvMode::Default:
        passive = session_option_int(session, core::OptionId::UsePasvMode) != 0;
        break;
    }
  }
  auto first =
      co_await open_data_connection_once(session, ctx, data_command, restart_offset, passive);
  if (first) co_return first;
  // Just an error that holds a message qualifies for the other mode. A cancel, a lost control
  // connection or a refused command would not go better with another kind of data connection.
  const auto* message = std::get_if<FtpErrorMessage>(&first.error());
  if (message == nullptr || session.via_proxy ||
      session_option_int(session, core::OptionId::AllowTransfermodeFallback) == 0) {
    co_return first;
  }
  ftp_log_status(session, message->text);
  ftp_log_status(session, passive ? "Falling back to active mode" : "Falling back to passive mode");
  // The second try runs the whole sequence again, REST included, since an offset does not outlast
  // the command it was sent for. Its result is final.
  co_return co_await open_data_connection_once(session, ctx, data_command, restart_offset,
                                               !passive);
}

// --- Moving data ---------------------------------------------------------------------

Task<DataRead> ftp_data_read(const CommandContext& ctx, FtpStream& stream,
                             std::span<std::uint8_t> buffer) {
  // An empty result means time-out or cancel, both reported as Interrupted; the caller can tell
  // them apart by the context.
  auto read = co_await run_with_idle_timeout(ctx, read_some(stream, buffer));
  if (!read) co_return DataRead{DataRead::Kind::Interrupted, 0, {}};
  auto [ec, n] = *read;
  if (n == 0) {
    // An orderly end gives End. Any other error without bytes gives Error, so a connection that
    // breaks is not taken for a complete file.
    if (!ec || ec == asio::error::eof) co_return DataRead{DataRead::Kind::End, 0, {}};
    co_return DataRead{DataRead::Kind::Error, 0, ec.message()};
  }
  // The bytes are read already, and waiting here delays the next read, which slows the server
  // down. If the wait is broken off, they are neither reported nor counted.
  const bool granted = co_await speed_limit_wait(ctx, n, SpeedDirection::Inbound);
  if (!granted) {
    co_return DataRead{DataRead::Kind::Interrupted, 0, {}};
  }
  record_traffic(ctx.events, n, 0);
  co_return DataRead{DataRead::Kind::Data, n, {}};
}

// Writes the whole span or reports a failure. After Error or Interrupted part of the bytes may
// have gone out, but how many is not known and none are counted.
Task<DataWrite> ftp_data_write(const CommandContext& ctx, FtpStream& stream,
                               std::span<const std::uint8_t> bytes) {
  auto written = co_await run_with_idle_timeout(ctx, ftp_write_all(stream, bytes));
  if (!written) co_return DataWrite{DataWrite::Kind::Interrupted, {}};
  // A set error code converts to true, so this is the failing branch.
  if (*written) co_return DataWrite{DataWrite::Kind::Error, written->message()};
  record_traffic(ctx.events, 0, bytes.size());
  co_return DataWrite{DataWrite::Kind::Written, {}};
}

// Ends a data connection in order: shut down, drain if asked, close, then read the final reply.
// The shutdown marks the end of an upload, and the server does not confirm the file before it has
// seen that.
Task<std::expected<FtpReply, CommandResult>> ftp_finish_data_command(FtpSession& session,
                                                                     const CommandContext& ctx,
                                                                     FtpStream& stream,
                                                                     bool drain_after) {
  (void)co_await engine::detail::run_with_time_limit(kDataCloseLimit, shutdown_stream(stream));
  if (drain_after)
    (void)co_await engine::detail::run_with_time_limit(kDataCloseLimit, drain(stream));
  // Closes whatever the timed steps left open, so that a server still waiting for our end can go
  // on to its reply.
  ftp_stream_close(stream);
  auto reply = co_await ftp_read_reply(session, &ctx);
  // A 421 in place of the end of the transfer: the server is going, and what came over the data
  // connection is not confirmed.
  if (reply && ftp_take_farewell(session, *reply))
    co_return std::unexpected(CommandResult::TimedOut);
  // A refusal such as 426 or 550 is returned like a success; the caller has to look at the code.
  co_return reply;
}

// Breaks off a data command while keeping the control connection usable: exactly the replies still
// due must be read, or the next command would take an old reply for its own.
Task<void> ftp_abort_data_command(FtpSession& session, const CommandContext& ctx,
                                  FtpStream& stream) {
  ftp_stream_close(stream);
  // After a cancel there is no grace time and no NOOP; the pending reply is left to
  // ftp_discard_reply at once.
  bool answering = cancel_requested(ctx);
  if (!answering) answering = co_await ftp_control_readable_within(session, kAbortReplyGrace);
  if (answering) {
    co_await ftp_discard_reply(session, &ctx);
    co_return;
  }
  // Some servers never answer a command whose data connection was cut while they wrote to it
  // (pure-ftpd over TLS, most times): they wait for the next command, and the wait for their
  // reply would last until the time-out and lose the session. The reply to a NOOP (200, which
  // no data command gives) tells where the replies stand; a late reply to the data command
  // comes before it and is dropped.
  auto sent = co_await ftp_send_command(session, "NOOP", "NOOP", &ctx);
  if (!sent) co_return;
  // If the late replies 426 and 226 come before the 200, the first two are dropped and the third
  // ends the loop. A failed read ends it too.
  for (;;) {
    auto reply = co_await ftp_read_reply(session, &ctx);
    if (!reply || reply->code == 200) co_return;
  }
}

}  // namespace quillon::engine::ftp
