#pragma once
// Opening the TCP connections of the FTP, SFTP and SMB clients: directly (resolving the host
// on the blocking pool and trying its addresses in turn) or through the generic proxy
// (HTTP CONNECT, SOCKS 5, SOCKS 4/4a). Every step runs under the session's idle time-out
// and cancel signal; what happens is told in the session's message log.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/context.hpp"
#include "engine/net/proxy.hpp"

namespace quillon::engine {

using TcpSocket = boost::asio::ip::tcp::socket;

// "Interrupted by user" once the command has been cancelled, else "Connection timed out":
// the text of a step that ended without a result.
std::string step_interrupted_text(const CommandContext& ctx);

// Fills the whole buffer from the stream as one guarded step. An end of stream first fails
// with "early eof", other errors with the system's text.
boost::asio::awaitable<std::expected<void, std::string>> proxy_read_exact(
    const CommandContext& ctx, TcpSocket& stream, std::span<std::uint8_t> buffer);

// Turns an open stream to the proxy into a tunnel to host:port. On success the stream is
// positioned on the first byte the target sends. No log lines of its own (the time-out line
// aside); the caller reports the error text.
boost::asio::awaitable<std::expected<void, std::string>> proxy_handshake(const CommandContext& ctx,
                                                                         TcpSocket& stream,
                                                                         ProxySettings settings,
                                                                         std::string host,
                                                                         std::uint16_t port);

// Resolves the host (an address literal stands for itself) and connects to its addresses in
// the resolver's order, one at a time, until one accepts. The error text is also logged.
boost::asio::awaitable<std::expected<TcpSocket, std::string>> connect_direct(
    const CommandContext& ctx, std::string host, std::uint16_t port);

// A resolver: the addresses of host:port in the order to try them, or the error text. It runs
// on the blocking pool.
using HostLookup =
    std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>(
        const std::string&, std::uint16_t)>;
// connect_direct with another resolver than the system's (whose answers a test decides).
boost::asio::awaitable<std::expected<TcpSocket, std::string>> connect_direct(
    const CommandContext& ctx, std::string host, std::uint16_t port, HostLookup resolver);

// The same, for an address list already at hand (connect_direct after its lookup).
boost::asio::awaitable<std::expected<TcpSocket, std::string>> connect_addresses(
    const CommandContext& ctx, std::vector<boost::asio::ip::tcp::endpoint> addresses);

// Why proxy_connect made no connection: the text that was logged, and whether trying again
// could change it (not once the user declined to send the proxy's password in the clear).
struct ConnectFailure {
  std::string text;
  bool final = false;
};

// Connects to host:port through the generic proxy (options "Proxy type" and the rest),
// unless there is none or the site bypasses it. A proxy that would get its password in the
// clear is asked about first (ask_unencrypted, for the proxy's host and port); declined, nothing
// is sent to it. Failures come back as the text that was logged; a failed handshake as "The
// proxy handshake failed: " and its text.
boost::asio::awaitable<std::expected<TcpSocket, ConnectFailure>> proxy_connect(
    const CommandContext& ctx, std::string host, std::uint16_t port, bool bypass_proxy);

// The socket of the SFTP and SMB clients: proxy_connect as one cancellable step, then TCP
// no-delay on.
struct ConnectCancelled {};
using SocketResult = std::variant<TcpSocket, ConnectFailure, ConnectCancelled>;
boost::asio::awaitable<SocketResult> connect_socket(const CommandContext& ctx, std::string host,
                                                    std::uint16_t port, bool bypass_proxy);

// "192.0.2.1:21" or "[2001:db8::1]:21".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quillon::engine
