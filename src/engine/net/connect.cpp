/*
 * Turns a host name and port into a connected TCP socket, either directly or through the proxy set
 * in the options. The outermost connect_socket runs proxy_connect so that it can be cancelled;
 * proxy_connect uses connect_direct to reach the target or the proxy, and in the second case talks
 * the proxy into forwarding before it hands the socket out. connect_direct is a lookup followed by
 * connect_addresses, which tries the addresses in turn. Lookups, connects and handshake transfers
 * run under run_with_idle_timeout, whose empty result means that the step was cut short, and
 * cancel_requested then tells a cancel from a timeout.
 */
#include "engine/net/connect.hpp"

#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/blocking.hpp"
#include "engine/deadline.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Arguments of class type handed to a coroutine inside a co_await are built as named locals
// first: GCC 12 relocates such temporaries into the caller's frame bytewise, which breaks
// objects that point into themselves (short strings).

namespace {

// Completions come back as a tuple with the error code in it instead of throwing, so each helper
// below unpacks the code and returns it as a value.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What the resolver gave: the addresses, or the error text.
using LookupResult = std::expected<std::vector<tcp::endpoint>, std::string>;

// Blocks the calling thread for the whole query. The addresses keep the resolver's order, which is
// the order they are later tried in; the list can be empty even on success, when no IPv4 or IPv6
// address is in it.
LookupResult lookup_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service passed below is the port in decimal, so no service name has to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno, so it has to be read before another call can
    // overwrite it. The other codes have their own texts.
    return std::unexpected(rc == EAI_SYSTEM
                               ? error_code(errno, boost::system::system_category()).message()
                               : std::string(::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // This check also bounds the memcpy below: the endpoint has room for an IPv4 or an IPv6 socket
    // address, not for an arbitrary family. The port needs no extra step, since getaddrinfo put it
    // into each address from the service string.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

// The query as a job for the blocking pool (it owns its copy of the name).
struct LookupJob {
  std::string host;
  std::uint16_t port = 0;
  HostLookup resolver;  // none: the system's
  LookupResult operator()() const {
    return resolver ? resolver(host, port) : lookup_blocking(host, port);
  }
};

// Tries three ways in order: an address literal, the custom or system resolver as a job, then
// Asio's own resolver. An error comes back as text without being logged; connect_direct does that.
asio::awaitable<LookupResult> lookup(const CommandContext& ctx, std::string host,
                                     std::uint16_t port, HostLookup custom) {
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  if (ctx.blocking || custom) {
    LookupJob job{host, port, std::move(custom)};
    // A custom resolver without a pool runs right here and holds up the calling thread until it
    // answers.
    if (!ctx.blocking) co_return job();
    auto result = co_await run_blocking(*ctx.blocking, std::move(job));
    // None only when this step was abandoned; the guard then drops the value anyway.
    co_return result ? std::move(*result) : LookupResult(std::unexpected(std::string()));
  }
  // Without a blocking pool (never in the program), Asio's resolver thread does the query.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  std::string service = std::to_string(port);
  auto [rec, results] =
      co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service, kAwait);
  if (rec) co_return std::unexpected(rec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

// The endpoint is taken by value so that it lives in this coroutine's frame, while the socket is
// only referenced and must outlive the attempt.
asio::awaitable<error_code> connect_socket(TcpSocket& socket, tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, kAwait);
  co_return ec;
}

asio::awaitable<error_code> write_all(TcpSocket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAwait);
  co_return ec;
}

// Completes only when the buffer is full or an error occurs. A stream that ends halfway therefore
// reports eof, even though some bytes did arrive.
asio::awaitable<error_code> read_all(TcpSocket& socket, std::span<std::uint8_t> buffer) {
  auto [ec, n] =
      co_await asio::async_read(socket, asio::buffer(buffer.data(), buffer.size()), kAwait);
  co_return ec;
}

// One read of exactly buffer.size() bytes; an end of stream fails with eof_text.
asio::awaitable<std::expected<void, std::string>> read_step(const CommandContext& ctx,
                                                            TcpSocket& stream,
                                                            std::span<std::uint8_t> buffer,
                                                            std::string eof_text) {
  auto ec = co_await run_with_idle_timeout(ctx, read_all(stream, buffer));
  // An empty optional means the read did not finish, as opposed to a finished read that carries an
  // error code.
  if (!ec) co_return std::unexpected(step_interrupted_text(ctx));
  // Tested ahead of the general error case, so that the caller's wording replaces the system's
  // text for an end of stream.
  if (*ec == asio::error::eof) co_return std::unexpected(std::move(eof_text));
  if (*ec) co_return std::unexpected(ec->message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Call it right after a step came back empty. The cancel request is looked at now, not when the
// step ended, so a timeout followed at once by a cancel reads as the user's interruption.
std::string step_interrupted_text(const CommandContext& ctx) {
  return cancel_requested(ctx) ? "Interrupted by user" : "Connection timed out";
}

std::string format_socket_address(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<std::expected<void, std::string>> proxy_read_exact(const CommandContext& ctx,
                                                                   TcpSocket& stream,
                                                                   std::span<std::uint8_t> buffer) {
  std::string eof_text = "early eof";
  co_return co_await read_step(ctx, stream, buffer, std::move(eof_text));
}

// Carries out what the ProxyHandshake object asks for, step by step: it names the bytes to send or
// the count to receive, and this loop does the transfer and reports back to get the next step. The
// stream must already be connected to the proxy. On failure it is left open, and closing it is the
// caller's part.
asio::awaitable<std::expected<void, std::string>> proxy_handshake(const CommandContext& ctx,
                                                                  TcpSocket& stream,
                                                                  ProxySettings settings,
                                                                  std::string host,
                                                                  std::uint16_t port) {
  ProxyHandshake handshake(std::move(settings), std::move(host), port);
  Bytes buffer;
  auto step = handshake.start();
  for (;;) {
    if (auto* send = std::get_if<ProxyHandshake::Send>(&step)) {
      auto ec = co_await run_with_idle_timeout(ctx, write_all(stream, send->bytes));
      // Wiped before the result is examined, so the failure returns below leave no copy in this
      // step either. The write has ended by then and no longer needs the bytes.
      OPENSSL_cleanse(send->bytes.data(), send->bytes.size());  // may hold credentials
      if (!ec) co_return std::unexpected(step_interrupted_text(ctx));
      if (*ec) co_return std::unexpected(ec->message());
      step = handshake.sent();
    } else if (auto* receive = std::get_if<ProxyHandshake::Receive>(&step)) {
      // Exactly the requested count is read. Anything the target sends straight after the proxy's
      // last reply stays in the socket for whoever uses the connection next.
      buffer.assign(receive->count, 0);
      std::string eof_text = receive->eof_text.value_or("early eof");
      auto read = co_await read_step(ctx, stream, buffer, std::move(eof_text));
      if (!read) co_return std::unexpected(std::move(read.error()));
      step = handshake.received(buffer);
    } else if (auto* fail = std::get_if<ProxyHandshake::Fail>(&step)) {
      co_return std::unexpected(std::move(fail->text));
    } else {
      // The remaining alternative is the finished handshake: the stream now leads to the target.
      co_return std::expected<void, std::string>{};
    }
  }
}

// Returns the first connection that succeeds. Each address gets an idle timeout of its own, so a
// silent host with several addresses can take several timeouts to fail. The list should not be
// empty, since the final message would then have no reason to give; connect_direct turns that case
// away beforehand.
asio::awaitable<std::expected<TcpSocket, std::string>> connect_addresses(
    const CommandContext& ctx, std::vector<tcp::endpoint> addresses) {
  auto executor = co_await asio::this_coro::executor;
  std::string last_error;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    send_log(ctx, core::LogKind::Status,
             fmt::format("Opening a connection to {}\u2026", format_socket_address(addresses[i])));
    // A new socket for each attempt, because a socket is opened for one address family and the
    // list may mix IPv4 and IPv6.
    TcpSocket socket(executor);
    auto ec = co_await run_with_idle_timeout(ctx, connect_socket(socket, addresses[i]));
    // The outer test says the attempt finished, the inner one that it finished without an error.
    if (ec && !*ec) co_return std::move(socket);
    if (ec) {
      last_error = ec->message();
    } else if (cancel_requested(ctx)) {
      // A cancel ends the whole loop, whereas a timeout only moves on to the next address.
      co_return std::unexpected(std::string("Interrupted by user"));
    } else {
      last_error = "Connection timed out";
    }
    socket.close();
    if (i + 1 < addresses.size()) {
      send_log(ctx, core::LogKind::Status,
               fmt::format("Connection attempt failed ({}), trying the next address", last_error));
    }
  }
  // Carries the last address's reason only; those of earlier addresses are in the status lines
  // logged on the way.
  auto text = fmt::format("Connection attempt failed: {}", last_error);
  send_log(ctx, core::LogKind::Error, text);
  co_return std::unexpected(std::move(text));
}

asio::awaitable<std::expected<TcpSocket, std::string>> connect_direct(const CommandContext& ctx,
                                                                      std::string host,
                                                                      std::uint16_t port) {
  // An empty resolver makes the lookup use the system's.
  HostLookup system_resolver;
  co_return co_await connect_direct(ctx, std::move(host), port, std::move(system_resolver));
}

asio::awaitable<std::expected<TcpSocket, std::string>> connect_direct(const CommandContext& ctx,
                                                                      std::string host,
                                                                      std::uint16_t port,
                                                                      HostLookup resolver) {
  send_log(ctx, core::LogKind::Status, fmt::format("Looking up the address of {}", host));
  // The host is copied, not moved, because the messages below still name it.
  auto looking_up = lookup(ctx, host, port, std::move(resolver));
  auto found = co_await run_with_idle_timeout(ctx, std::move(looking_up));
  if (!found) co_return std::unexpected(step_interrupted_text(ctx));
  if (!*found) {
    auto text = fmt::format("Could not look up {}: {}", host, found->error());
    send_log(ctx, core::LogKind::Error, text);
    co_return std::unexpected(std::move(text));
  }
  // A lookup can succeed with no usable address; caught here, it is reported as a lookup failure
  // and not as a failed connection.
  if ((*found)->empty()) {
    auto text = fmt::format("Could not look up {}", host);
    send_log(ctx, core::LogKind::Error, text);
    co_return std::unexpected(std::move(text));
  }
  co_return co_await connect_addresses(ctx, std::move(**found));
}

// The checks that can refuse come before any contact with the proxy: first a locked password, then
// the user's consent to send it unencrypted. Only the two refusals from that question set the
// second member of ConnectFailure to true.
asio::awaitable<std::expected<TcpSocket, ConnectFailure>> proxy_connect(const CommandContext& ctx,
                                                                        std::string host,
                                                                        std::uint16_t port,
                                                                        bool bypass_proxy) {
  using Failure = std::unexpected<ConnectFailure>;
  std::optional<ProxySettings> settings;
  if (ctx.options) settings = load_proxy_settings(*ctx.options, bypass_proxy);
  if (!settings) {
    auto direct = co_await connect_direct(ctx, std::move(host), port);
    if (!direct) co_return Failure(ConnectFailure{std::move(direct.error())});
    co_return std::move(*direct);
  }
  // Dereferencing the options is valid here, since settings are only ever loaded when the context
  // has them.
  if (proxy_password_locked(*ctx.options, core::OptionId::ProxyPassword)) {
    std::string text(kProxyPasswordLocked);
    send_log(ctx, core::LogKind::Error, text);
    co_return Failure(ConnectFailure{std::move(text)});
  }

  send_log(ctx, core::LogKind::Status,
           fmt::format("Opening a connection to {} through the {} proxy",
                       format_proxy_target(host, port), proxy_kind_log_name(settings->kind)));
  // Copied because the settings are moved into the handshake later, while the question and its
  // refusal text still need both values.
  auto proxy_host = settings->host;
  auto proxy_port = settings->port;
  if (proxy_sends_password(*settings)) {
    // Bit 0: no sentence about FTP's TLS.
    const auto choice = co_await ask_unencrypted(ctx, proxy_host, proxy_port, 1);
    if (choice == UnencryptedChoice::Unanswered) {
      co_return Failure(ConnectFailure{"Interrupted by user", true});
    }
    if (choice == UnencryptedChoice::Declined) {
      auto text = proxy_password_declined_text(proxy_host, proxy_port);
      send_log(ctx, core::LogKind::Error, text);
      co_return Failure(ConnectFailure{std::move(text), true});
    }
  }
  // Only the proxy's own name is looked up here. The target's host goes to the handshake as it was
  // given.
  auto stream = co_await connect_direct(ctx, std::move(proxy_host), proxy_port);
  if (!stream) co_return Failure(ConnectFailure{std::move(stream.error())});
  auto shaken = co_await proxy_handshake(ctx, *stream, std::move(*settings), std::move(host), port);
  if (!shaken) {
    // The prefix tells a proxy problem from one of the target: a silent proxy yields "The proxy
    // handshake failed: Connection timed out".
    auto text = fmt::format("The proxy handshake failed: {}", shaken.error());
    send_log(ctx, core::LogKind::Error, text);
    error_code ignored;
    stream->close(ignored);
    co_return Failure(ConnectFailure{std::move(text)});
  }
  co_return std::move(*stream);
}

// Has three outcomes: ConnectCancelled when the run was cut short, the ConnectFailure of
// proxy_connect, or the connected socket.
asio::awaitable<SocketResult> connect_socket(const CommandContext& ctx, std::string host,
                                                      std::uint16_t port, bool bypass_proxy) {
  auto outcome =
      co_await run_cancellable(ctx, proxy_connect(ctx, std::move(host), port, bypass_proxy));
  if (!outcome) co_return ConnectCancelled{};
  if (!*outcome) co_return std::move(outcome->error());
  // Turns off the delay that gathers small writes, so short messages leave at once. It is set here
  // for direct and proxied connections alike, after any handshake, and an error is ignored because
  // the connection works without it.
  error_code ignored;
  (*outcome)->set_option(tcp::no_delay(true), ignored);
  co_return std::move(**outcome);
}

}  // namespace quillon::engine
