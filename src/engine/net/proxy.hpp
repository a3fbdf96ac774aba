#pragma once
// The program's generic proxy: the settings built from the options, and the three
// handshakes (HTTP CONNECT, SOCKS 5 with user name and password, SOCKS 4/4a) as request
// builders and a step machine over byte buffers. The machine performs no I/O: the
// connection code (connect.hpp) sends and receives what it asks for, under the session's
// time-out and cancellation.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/options.hpp"
#include "core/protocol.hpp"

namespace quillon::engine {

using Bytes = std::vector<std::uint8_t>;

// Option "Proxy type": 1, 2 and 3 (0 means no proxy).
enum class ProxyKind : std::uint8_t { Http = 1, Socks5 = 2, Socks4 = 3 };

// "HTTP", "SOCKS5" or "SOCKS4": the kind's name in log lines.
std::string_view proxy_kind_log_name(ProxyKind kind);
// 8080 for HTTP, 1080 for both SOCKS kinds.
std::uint16_t proxy_kind_default_port(ProxyKind kind);

// The proxy for one connection, built anew for every connection.
struct ProxySettings {
  std::string host;      // trimmed, never empty
  std::string user;      // as stored; may be empty
  std::string password;  // as stored; may be empty (also while it is locked)
  std::uint16_t port = 0;
  ProxyKind kind = ProxyKind::Http;
};

// The log line of a connection refused because a proxy password it needs is still locked.
inline constexpr std::string_view kProxyPasswordLocked =
    "The proxy password is locked. Unlock your saved passwords to connect through the proxy.";
// True when the option's password is kept encrypted under the master password and the lock
// has not opened it yet (the option then reads empty).
bool proxy_password_locked(const core::Options& options, core::OptionId id);
// True when a connection to the server would go through a proxy (the generic one, or the FTP
// gateway for the FTP protocols) whose password is still locked.
bool proxy_password_locked_for(const core::Options& options, core::Protocol protocol,
                               bool bypass_proxy);

// The proxy to use, from options "Proxy type", "Proxy host", "Proxy port", "Proxy user" and
// "Proxy password"; none when the site bypasses proxies, the type is off or the host is
// blank. No side effects, no log lines.
std::optional<ProxySettings> load_proxy_settings(const core::Options& options, bool bypass_proxy);

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 literal).
std::string format_proxy_target(std::string_view host, std::uint16_t port);

// Whether the handshake with this proxy would send its password, which every kind sends in the
// clear: HTTP (Basic) and SOCKS 5 (user name and password) when both are set. SOCKS 4 has no
// password. The user is asked before such a proxy is contacted, as for a server without
// encryption (ask_unencrypted), about the proxy's host and port.
bool proxy_sends_password(const ProxySettings& settings);
// The log line of a connection given up because the user would not send the proxy's password
// in the clear: it names the proxy.
std::string proxy_password_declined_text(std::string_view host, std::uint16_t port);

// The HTTP CONNECT request with its Host, User-Agent and (for a non-empty user name)
// Proxy-Authorization headers, ended by an empty line.
Bytes build_connect_request(std::string_view host, std::uint16_t port, std::string_view user,
                            std::string_view password);
// The SOCKS 5 user name and password sub-negotiation. The caller makes sure that both fit
// their one-byte length (socks5_credentials_error).
Bytes build_socks5_auth_request(std::string_view user, std::string_view password);
// The SOCKS 5 CONNECT request: IPv4 and IPv6 literals as addresses, anything else as a name.
// The caller makes sure a name fits its one-byte length (socks5_target_error).
Bytes build_socks5_connect_request(std::string_view host, std::uint16_t port);
// The SOCKS 4 request; the 4a form (marker address 0.0.0.1 and the host text) for anything
// that is not an IPv4 literal.
Bytes build_socks4_request(std::string_view host, std::uint16_t port, std::string_view user_id);

// Why SOCKS 5 cannot carry the credentials (each at most 255 bytes); none when it can.
std::optional<std::string> socks5_credentials_error(std::string_view user,
                                                    std::string_view password);
// Why SOCKS 5 cannot carry the target host name (at most 255 bytes); none when it can.
std::optional<std::string> socks5_target_error(std::string_view host);

// The error text of a SOCKS 5 reply code (1 to 255).
std::string_view socks5_reply_text(std::uint8_t code);

// The handshake with one proxy as a sequence of steps. Start with start(); after a Send,
// call sent(); after a Receive, call received() with the bytes read (exactly `count` of
// them). Done and Fail end the handshake. Nothing past the proxy's reply is ever asked for.
class ProxyHandshake {
 public:
  struct Send {
    Bytes bytes;  // written in one piece
  };
  struct Receive {
    std::size_t count = 0;  // read exactly this many bytes
    // For the HTTP reply, read byte by byte: an end of stream fails with this text rather
    // than the generic "early eof".
    std::optional<std::string> eof_text;
  };
  struct Done {};
  struct Fail {
    std::string text;
  };
  using Step = std::variant<Send, Receive, Done, Fail>;

  ProxyHandshake(ProxySettings settings, std::string target_host, std::uint16_t target_port);

  Step start();
  Step sent();
  Step received(std::span<const std::uint8_t> bytes);

 private:
  enum class State {
    Idle,
    HttpRequest,
    HttpReply,
    Socks5Greeting,
    Socks5Method,
    Socks5Auth,
    Socks5AuthReply,
    Socks5Connect,
    Socks5Reply,
    Socks5AddressLength,
    Socks5Address,
    Socks4Request,
    Socks4Reply,
    Finished,
  };

  Step socks5_send_connect();
  Step http_reply_byte(std::uint8_t byte);

  ProxySettings settings_;
  std::string target_host_;
  std::uint16_t target_port_;
  State state_ = State::Idle;
  Bytes http_reply_;
};

// The HTTP proxy's answer once its header is complete: none for status 200, else the
// error text ("The proxy answered: " and the trimmed status line).
std::optional<std::string> http_proxy_reply_error(std::span<const std::uint8_t> header);

}  // namespace quillon::engine
