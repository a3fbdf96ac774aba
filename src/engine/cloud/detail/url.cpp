#include "engine/cloud/detail/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "core/ascii.hpp"

namespace quillon::engine::cloud::detail {

namespace {

bool unsafe_url_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string encode_unsafe_url_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unsafe_url_char(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::expected<HttpUrl, std::string> parse_http_url(std::string_view text) {
  std::string encoded = encode_unsafe_url_chars(text);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) {
    auto relative = boost::urls::parse_relative_ref(encoded);
    if (relative) return std::unexpected(std::string("relative URL without a base"));
    return std::unexpected("invalid URL: " + parsed.error().message());
  }
  const boost::urls::url_view& url = *parsed;
  HttpUrl out;
  out.scheme = core::ascii_lower(url.scheme());
  if (out.scheme != "http" && out.scheme != "https") {
    return std::unexpected("URL scheme is not allowed: " + out.scheme);
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return std::unexpected(std::string("invalid URL: empty host"));
  }
  out.host = core::ascii_lower(url.encoded_host());
  if (url.has_port()) {
    if (url.port().empty() || url.port_number() == 0) {
      return std::unexpected(std::string("invalid URL: invalid port number"));
    }
    out.port = url.port_number();
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  out.path = std::string(url.encoded_path());
  if (out.path.empty()) out.path = "/";
  out.text = std::move(encoded);
  return out;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  std::string base_text = encode_unsafe_url_chars(base);
  std::string location_text = encode_unsafe_url_chars(location);
  auto base_url = boost::urls::parse_uri(base_text);
  auto reference = boost::urls::parse_uri_reference(location_text);
  if (!base_url || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base_url, *reference, resolved)) return std::nullopt;
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

std::string loggable_url(std::string_view text) {
  std::string encoded = encode_unsafe_url_chars(text);
  if (auto parsed = boost::urls::parse_uri(encoded)) {
    const boost::urls::url_view& url = *parsed;
    std::string scheme = core::ascii_lower(url.scheme());
    std::string path(url.encoded_path());
    if (path.empty() && (scheme == "http" || scheme == "https")) path = "/";
    std::string host = url.has_authority() ? core::ascii_lower(url.encoded_host()) : std::string();
    return scheme + "://" + host + path;
  }
  // Not a URL: keep what comes before any query or fragment, without user info or port.
  std::string_view rest = text.substr(0, text.find_first_of("?#"));
  std::string out;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out = core::ascii_lower(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path = rest.substr(authority.size());
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      authority = authority.substr(0, colon);
    }
    out += core::ascii_lower(authority);
    out += path;
    return out;
  }
  return std::string(rest);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  while (!host.empty() && (host.front() == '[')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ']')) host.remove_suffix(1);
  if (host == "::1") return true;
  // An IPv6 address spelled out in full (0:0:0:0:0:0:0:1 and the like).
  if (host.find(':') != std::string_view::npos) {
    std::string compact;
    for (char c : host) {
      if (c != '0') compact += c;
    }
    return compact == ":::::::1" || compact == "::1";
  }
  // IPv4: four decimal parts, the first 127.
  int parts = 0;
  int first = -1;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    std::size_t dot = host.find('.', pos);
    std::string_view part = host.substr(pos, dot == std::string_view::npos ? host.npos : dot - pos);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace quillon::engine::cloud::detail
