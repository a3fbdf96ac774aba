/*
 * Speaks the client side of HTTP CONNECT, SOCKS 5 and SOCKS 4/4a without doing any I/O itself.
 * load_proxy_settings turns the options into settings, and ProxyHandshake then hands its caller
 * one step at a time: start gives the first, sent is called after the bytes of a Send are written,
 * and received gets the bytes a Receive asked for, until Done or Fail. state_ carries the position
 * between these calls. The free functions build the messages and judge the replies.
 */
#include "engine/net/proxy.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <charconv>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "storage/sealed_option.hpp"

namespace quillon::engine {

namespace {

// Bounds the memory a proxy can use up with a header that never ends.
constexpr std::size_t kMaxHttpReply = 65536;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_port(Bytes& out, std::uint16_t port) {
  // Network byte order, high byte first: port 8080 (0x1f90) becomes 0x1f, 0x90.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

// The whole text as an IPv4 or IPv6 address literal (no brackets, no zone).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::string s(text);
  std::array<std::uint8_t, 4> a{};
  // inet_pton stops at the first NUL, so an embedded one is refused beforehand; otherwise an
  // address followed by NUL and more text would pass as a literal.
  if (s.find('\0') != std::string::npos || inet_pton(AF_INET, s.c_str(), a.data()) != 1) {
    return std::nullopt;
  }
  return a;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::string s(text);
  std::array<std::uint8_t, 16> a{};
  if (s.find('\0') != std::string::npos || inet_pton(AF_INET6, s.c_str(), a.data()) != 1) {
    return std::nullopt;
  }
  return a;
}

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the UTF-8 character at text[i] (well-formed text) and gives it with its length.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // The lead byte's top bits give the length: 110 for two bytes, 1110 for three, 11110 for four.
  // The bytes 0xc2 0xa0 give (2 << 6) | 0x20 = 0xa0, a no-break space. The size checks keep b()
  // inside the text.
  if ((c >> 5) == 6 && i + 1 < text.size()) return {((c & 0x1fu) << 6) | (b(1) & 0x3fu), 2};
  if ((c >> 4) == 14 && i + 2 < text.size()) {
    return {((c & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu), 3};
  }
  if ((c >> 3) == 30 && i + 3 < text.size()) {
    return {((c & 0x07u) << 18) | ((b(1) & 0x3fu) << 12) | ((b(2) & 0x3fu) << 6) | (b(3) & 0x3fu),
            4};
  }
  // A stray or cut-off byte counts as one replacement character, so the loop in split_white_space
  // advances by at least one byte.
  return {0xfffd, 1};
}

// The text split at runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // npos between words, else the index of the current word's first byte. The words are views into
  // text, which must outlive them.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode_utf8(text, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Reads the whole text as a decimal number with at most one plus sign: "200" and "+200" give 200,
// while "++200", "-1", "200x" and "65536" give nothing.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint16_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view proxy_kind_log_name(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::Http:
      return "HTTP";
    case ProxyKind::Socks5:
      return "SOCKS5";
    case ProxyKind::Socks4:
      return "SOCKS4";
  }
  return "";
}

std::uint16_t proxy_kind_default_port(ProxyKind kind) {
  return kind == ProxyKind::Http ? 8080 : 1080;
}

std::optional<ProxySettings> load_proxy_settings(const core::Options& options, bool bypass_proxy) {
  using core::OptionId;
  if (bypass_proxy) return std::nullopt;
  auto type = core::options_get_int(options, OptionId::ProxyType);
  // The cast to ProxyKind below relies on this range and on the option using the same numbers as
  // the enumeration.
  if (type < 1 || type > 3) return std::nullopt;
  auto host = std::string(
      core::trim_unicode_whitespace(core::options_get_string(options, OptionId::ProxyHost)));
  // A host of nothing but white space counts as no proxy, even with a type chosen.
  if (host.empty()) return std::nullopt;
  ProxySettings s;
  s.kind = static_cast<ProxyKind>(type);
  s.host = std::move(host);
  auto port = core::options_get_int(options, OptionId::ProxyPort);
  // Zero or less means that no port was set.
  s.port = port <= 0 ? proxy_kind_default_port(s.kind) : static_cast<std::uint16_t>(port);
  s.user = core::options_get_string(options, OptionId::ProxyUser);
  s.password = core::options_get_string(options, OptionId::ProxyPassword);
  if (storage::is_sealed_value(s.password)) s.password.clear();  // locked: not available
  return s;
}

// Looks at the raw option, because load_proxy_settings clears a sealed password and its result
// can't tell a locked one from an empty one.
bool proxy_password_locked(const core::Options& options, core::OptionId id) {
  return storage::is_sealed_value(core::options_get_string(options, id));
}

// Whether this connection would use a proxy whose password is still sealed. FTP has a proxy
// setting of its own, checked before the generic one; the bypass switches off both checks.
bool proxy_password_locked_for(const core::Options& options, core::Protocol protocol,
                               bool bypass_proxy) {
  using core::OptionId;
  if (bypass_proxy) return false;
  if (core::protocol_is_ftp(protocol) &&
      core::options_get_int(options, OptionId::FtpProxyType) != 0 &&
      proxy_password_locked(options, OptionId::FtpProxyPassword)) {
    return true;
  }
  // Loading the settings tells whether the generic proxy is in use at all; a sealed password
  // beside a blank host or type 0 doesn't count.
  return load_proxy_settings(options, false).has_value() &&
         proxy_password_locked(options, OptionId::ProxyPassword);
}

std::string format_proxy_target(std::string_view host, std::uint16_t port) {
  // A colon marks an IPv6 literal, and the brackets keep its own colons apart from the port's.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// SOCKS 4 has no field for a password. With an empty user name, neither the HTTP request nor the
// SOCKS 5 sign-in carries the stored password.
bool proxy_sends_password(const ProxySettings& settings) {
  return settings.kind != ProxyKind::Socks4 && !settings.user.empty() && !settings.password.empty();
}

std::string proxy_password_declined_text(std::string_view host, std::uint16_t port) {
  return fmt::format(
      "Sending the password of the proxy {} in the clear was declined, so nothing was sent to "
      "the proxy.",
      format_proxy_target(host, port));
}

Bytes build_connect_request(std::string_view host, std::uint16_t port, std::string_view user,
                            std::string_view password) {
  auto target = format_proxy_target(host, port);
  // The host is copied in as it stands, so line breaks in it must have been refused before; start
  // does that. The user name and password go in as Base64.
  std::string text =
      fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: Quillon\r\n", target);
  if (!user.empty()) {
    std::string credentials = fmt::format("{}:{}", user, password);
    text += "Proxy-Authorization: Basic " + core::base64_encode(credentials) + "\r\n";
    // A plain memset could be optimised away here, since nothing reads the string afterwards;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(credentials.data(), credentials.size());
  }
  text += "\r\n";
  Bytes out(text.begin(), text.end());
  // Base64 turns straight back into the password, so the request text is wiped too once out has
  // its copy.
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

// Each length travels in a single byte and counts bytes, not characters: a name of 130 two-byte
// letters is 260 bytes long and is refused.
std::optional<std::string> socks5_credentials_error(std::string_view user,
                                                    std::string_view password) {
  if (user.size() > 255) {
    return fmt::format("The proxy user name is {} bytes long; SOCKS 5 allows at most 255",
                       user.size());
  }
  if (password.size() > 255) {
    return fmt::format("The proxy password is {} bytes long; SOCKS 5 allows at most 255",
                       password.size());
  }
  return std::nullopt;
}

std::optional<std::string> socks5_target_error(std::string_view host) {
  // Only names are bound by the one-byte length; address literals are sent as 4 or 16 raw bytes.
  if (parse_ipv4(host) || parse_ipv6(host) || host.size() <= 255) return std::nullopt;
  return fmt::format("The host name is {} bytes long; SOCKS 5 allows at most 255", host.size());
}

Bytes build_socks5_auth_request(std::string_view user, std::string_view password) {
  // Lengths beyond one byte are refused before this point; the clamp only keeps the
  // message well-formed.
  auto ulen = std::min<std::size_t>(user.size(), 255);
  auto plen = std::min<std::size_t>(password.size(), 255);
  Bytes out;
  // Three bytes for the version and the two lengths. User "ab" with password "xyz" gives 01 02 61
  // 62 03 78 79 7a, 8 bytes. Reserving them all also keeps the vector from growing, which would
  // leave parts of the password in freed memory.
  out.reserve(3 + ulen + plen);
  out.push_back(0x01);
  out.push_back(static_cast<std::uint8_t>(ulen));
  append(out, user.substr(0, ulen));
  out.push_back(static_cast<std::uint8_t>(plen));
  append(out, password.substr(0, plen));
  return out;
}

Bytes build_socks5_connect_request(std::string_view host, std::uint16_t port) {
  Bytes out = {0x05, 0x01, 0x00};
  if (auto v4 = parse_ipv4(host)) {
    out.push_back(0x01);
    out.insert(out.end(), v4->begin(), v4->end());
  } else if (auto v6 = parse_ipv6(host)) {
    out.push_back(0x04);
    out.insert(out.end(), v6->begin(), v6->end());
  } else {
    auto n = std::min<std::size_t>(host.size(), 255);
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(n));
    append(out, host.substr(0, n));
  }
  append_port(out, port);
  return out;
}

Bytes build_socks4_request(std::string_view host, std::uint16_t port, std::string_view user_id) {
  Bytes out = {0x04, 0x01};
  append_port(out, port);
  auto v4 = parse_ipv4(host);
  if (v4) {
    out.insert(out.end(), v4->begin(), v4->end());
  } else {
    out.insert(out.end(), {0, 0, 0, 1});
  }
  append(out, user_id);
  // NUL ends the user id, and below the host, so a NUL inside either would cut it short and shift
  // what follows; start refuses both cases.
  out.push_back(0);
  if (!v4) {
    append(out, host);
    out.push_back(0);
  }
  return out;
}

// Code 0 means success and is handled by the caller, so here it would come out as unknown.
std::string_view socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "General SOCKS server failure";
    case 2:
      return "Connection not allowed by ruleset";
    case 3:
      return "Network unreachable";
    case 4:
      return "Host unreachable";
    case 5:
      return "Connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "Command not supported";
    case 8:
      return "The proxy doesn't support this address type";
    default:
      return "Unknown SOCKS error";
  }
}

// Judges the reply by its first line, whose second word must be the number 200. "HTTP/1.1 200 OK"
// passes; "HTTP/1.1 407 Proxy Authentication Required" comes back in the error text, and so would
// a 204.
std::optional<std::string> http_proxy_reply_error(std::span<const std::uint8_t> header) {
  // Repaired first, because the line is put into a message and decode_utf8 expects well-formed
  // text.
  std::string text = core::utf8_repair(
      std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  line = core::trim_unicode_whitespace(line);
  auto words = split_white_space(line);
  if (words.size() >= 2) {
    if (auto status = parse_u16(words[1]); status && *status == 200) return std::nullopt;
  }
  return fmt::format("The proxy answered: {}", line);
}

ProxyHandshake::ProxyHandshake(ProxySettings settings, std::string target_host,
                               std::uint16_t target_port)
    : settings_(std::move(settings)),
      target_host_(std::move(target_host)),
      target_port_(target_port) {}

ProxyHandshake::Step ProxyHandshake::start() {
  // A target or user id with line breaks or NUL bytes would change what the request says.
  auto has_control = [](std::string_view s, bool line_breaks) {
    return s.find('\0') != std::string_view::npos ||
           (line_breaks && s.find_first_of("\r\n") != std::string_view::npos);
  };
  if (has_control(target_host_, true)) {
    state_ = State::Finished;
    return Fail{"The host name holds characters that can't be sent to the proxy"};
  }
  switch (settings_.kind) {
    case ProxyKind::Http:
      // The state names the message being sent; sent uses it to choose the reply to wait for.
      state_ = State::HttpRequest;
      return Send{
          build_connect_request(target_host_, target_port_, settings_.user, settings_.password)};
    case ProxyKind::Socks5:
      if (auto error = socks5_target_error(target_host_)) {
        state_ = State::Finished;
        return Fail{*error};
      }
      state_ = State::Socks5Greeting;
      // The greeting counts and lists the sign-in methods on offer: 05 01 00 offers only "none"
      // (0), 05 02 00 02 adds user name and password (2).
      if (settings_.user.empty()) return Send{{0x05, 0x01, 0x00}};
      return Send{{0x05, 0x02, 0x00, 0x02}};
    case ProxyKind::Socks4:
      // Line breaks may stay, since only NUL ends a field in SOCKS 4.
      if (has_control(settings_.user, false)) {
        state_ = State::Finished;
        return Fail{"The proxy user name holds a NUL byte, which SOCKS 4 can't carry"};
      }
      state_ = State::Socks4Request;
      return Send{build_socks4_request(target_host_, target_port_, settings_.user)};
  }
  state_ = State::Finished;
  return Fail{"Unknown proxy type"};
}

ProxyHandshake::Step ProxyHandshake::sent() {
  switch (state_) {
    case State::HttpRequest:
      state_ = State::HttpReply;
      // The header's length isn't known beforehand, so it is read byte by byte; a larger read
      // could swallow the target's first bytes, such as an FTP greeting, which must stay in the
      // stream.
      return Receive{1, "The proxy closed the connection"};
    case State::Socks5Greeting:
      state_ = State::Socks5Method;
      return Receive{2, std::nullopt};
    case State::Socks5Auth:
      state_ = State::Socks5AuthReply;
      return Receive{2, std::nullopt};
    case State::Socks5Connect:
      state_ = State::Socks5Reply;
      // Version, result, a reserved byte and the address type; only the type tells how many more
      // bytes follow.
      return Receive{4, std::nullopt};
    case State::Socks4Request:
      state_ = State::Socks4Reply;
      return Receive{8, std::nullopt};
    default:
      // Reached when no Send was pending, for example on a second call in a row; the handshake
      // then ends.
      state_ = State::Finished;
      return Fail{"Proxy handshake out of order"};
  }
}

// Reached from two places: right after the greeting when the proxy wants no sign-in, or once the
// sign-in was accepted.
ProxyHandshake::Step ProxyHandshake::socks5_send_connect() {
  state_ = State::Socks5Connect;
  return Send{build_socks5_connect_request(target_host_, target_port_)};
}

ProxyHandshake::Step ProxyHandshake::http_reply_byte(std::uint8_t byte) {
  http_reply_.push_back(byte);
  auto ends_with = [&](std::string_view tail) {
    // The size check must come first, or the subtraction would reach before the start of the
    // reply.
    return http_reply_.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), http_reply_.end() - tail.size());
  };
  // A blank line ends the header, whether the proxy ends its lines with CR LF or with LF alone.
  if (ends_with("\r\n\r\n") || ends_with("\n\n")) {
    state_ = State::Finished;
    if (auto error = http_proxy_reply_error(http_reply_)) return Fail{*error};
    return Done{};
  }
  // Checked after the end of the header, so one of exactly 65536 bytes is still accepted.
  if (http_reply_.size() >= kMaxHttpReply) {
    state_ = State::Finished;
    return Fail{"The proxy's reply is too long"};
  }
  return Receive{1, "The proxy closed the connection"};
}

// The span must hold exactly as many bytes as the last Receive asked for, since the SOCKS states
// index into it directly.
ProxyHandshake::Step ProxyHandshake::received(std::span<const std::uint8_t> bytes) {
  auto fail = [&](std::string text) -> Step {
    state_ = State::Finished;
    return Fail{std::move(text)};
  };
  switch (state_) {
    case State::HttpReply:
      if (bytes.size() != 1) return fail("Proxy handshake out of order");
      return http_reply_byte(bytes[0]);

    case State::Socks5Method:
      if (bytes[0] != 5) return fail("Unknown SOCKS protocol version");
      // The proxy chooses the method. 0 skips the sign-in; anything but 0 and 2, including 0xff
      // for "none acceptable", ends in the failure below.
      if (bytes[1] == 0) return socks5_send_connect();
      if (bytes[1] == 2) {
        // Checked only now, so an overlong name or password doesn't hinder a proxy that asks for
        // no sign-in.
        if (auto error = socks5_credentials_error(settings_.user, settings_.password)) {
          return fail(*error);
        }
        state_ = State::Socks5Auth;
        // Only a user name set makes the password one to send (proxy_sends_password): a
        // proxy that asks for it unoffered gets empty credentials.
        if (settings_.user.empty()) return Send{build_socks5_auth_request({}, {})};
        return Send{build_socks5_auth_request(settings_.user, settings_.password)};
      }
      return fail("The proxy offers no sign-in method Quillon supports");

    case State::Socks5AuthReply:
      if (bytes[1] != 0) return fail("The proxy rejected the user name or password");
      return socks5_send_connect();

    case State::Socks5Reply:
      if (bytes[1] != 0) return fail(std::string(socks5_reply_text(bytes[1])));
      // The address in the reply isn't used, but it has to be read away, or its bytes would stand
      // before the target's first ones. IPv4 takes 4 bytes and IPv6 16, each with 2 more for the
      // port.
      switch (bytes[3]) {
        case 1:
          state_ = State::Socks5Address;
          return Receive{6, std::nullopt};
        case 4:
          state_ = State::Socks5Address;
          return Receive{18, std::nullopt};
        case 3:
          state_ = State::Socks5AddressLength;
          return Receive{1, std::nullopt};
        default:
          return fail("The proxy doesn't support this address type");
      }

    case State::Socks5AddressLength:
      state_ = State::Socks5Address;
      // The length covers the name alone and the port adds two bytes: a length of 11 asks for 13,
      // and 0 still asks for 2.
      return Receive{static_cast<std::size_t>(bytes[0]) + 2, std::nullopt};

    case State::Socks5Address:
      state_ = State::Finished;
      return Done{};

    case State::Socks4Reply:
      // Set before the switch because every code ends the handshake; 90 alone means the request
      // was granted.
      state_ = State::Finished;
      switch (bytes[1]) {
        case 90:
          return Done{};
        case 91:
          return Fail{"The proxy rejected the request"};
        case 92:
          return Fail{"The proxy requires identd, which isn't running on this computer"};
        case 93:
          return Fail{"The proxy's identd check couldn't confirm the user ID"};
        default:
          return Fail{"Unknown SOCKS4 reply"};
      }

    default:
      return fail("Proxy handshake out of order");
  }
}

}  // namespace quillon::engine
