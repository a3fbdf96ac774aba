#pragma once
// Putting TLS on FTP connections: the upgrade of the control connection (handshake, the
// decision on the certificate through the system roots, the trust store or the user, the
// pin for the data connections) and the guarded handshake the data connections use.
#include <boost/asio/awaitable.hpp>
#include <expected>

#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/net/connection.hpp"
#include "engine/net/tls.hpp"

namespace quillon::engine {

// One TLS client handshake on the stream with the setup's configuration, under option
// "Timeout" and the cancel signal. The stream is consumed either way. Failed after logging
// "The TLS handshake failed: " and the library's text (or a time-out, logged by the guard);
// Cancelled, without a line, when the command was cancelled.
boost::asio::awaitable<std::expected<TlsStream, CommandResult>> tls_handshake_with_timeout(
    const CommandContext& ctx, const TlsSetup& setup, TcpSocket stream);

// Upgrades the plain control connection to TLS. On success the reader holds the TLS stream
// (with a new empty buffer), the connection's tls_setup slot the new set-up with the
// accepted certificate pinned, and the window has had a TlsSession event. Otherwise
// FailedFinal (bad host name or versions, certificate refused), Failed (already encrypted,
// handshake error or time-out, no certificate) or Cancelled.
boost::asio::awaitable<std::expected<void, CommandResult>> tls_upgrade_connection(
    ControlConnection& connection, const CommandContext& ctx);

}  // namespace quillon::engine
