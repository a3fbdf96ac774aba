#include "engine/cloud/detail/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "engine/cloud/address_parts.hpp"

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

// A host name as it is looked up: none of the URL's delimiters, white space or control bytes
// (decoded from a percent escape or not), which the HTTP library refuses to connect to.
bool host_name_usable(std::string_view name) {
  constexpr std::string_view kNever = " /:#?!@{}[]\\$'\"^`*<>=;,+&()%|";
  return std::none_of(name.begin(), name.end(), [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || kNever.find(c) != std::string_view::npos;
  });
}

}  // namespace

bool authority_ends_cleanly(const boost::urls::url_view& url) {
  // The URL parser reads "http://127.0.0.1.example/" as the address 127.0.0.1 followed by a
  // path ".example/", where a client connects to the name 127.0.0.1.example: after the
  // authority only a path beginning with "/" (or nothing) may follow.
  if (!url.has_authority()) return true;
  const auto path = url.encoded_path();
  return path.empty() || path.front() == '/';
}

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
  if (!authority_ends_cleanly(url)) {
    return std::unexpected(
        std::string("invalid URL: the host is followed by neither a port nor a path"));
  }
  if (url.host_type() == boost::urls::host_type::ipvfuture ||
      (url.host_type() == boost::urls::host_type::name && !host_name_usable(url.host()))) {
    return std::unexpected(std::string("invalid URL: the host is no name a server can have"));
  }
  out.host = core::ascii_lower(url.encoded_host());
  if (url.has_port()) {
    // The digits as written, leading zeros and all; past 65535 there is no port, where the
    // parser's number would wrap around (180080 reading as 49008).
    std::uint32_t port = 0;
    for (const char digit : url.port()) {
      port = port * 10 + static_cast<std::uint32_t>(digit - '0');
      if (port > 65535) break;
    }
    if (port == 0 || port > 65535) {
      return std::unexpected(std::string("invalid URL: invalid port number"));
    }
    out.port = static_cast<std::uint16_t>(port);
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

namespace {

constexpr std::string_view kHidden = "{hidden}";

// Every byte of the path that one of the forms of a hidden part covers.
void cover(std::vector<bool>& covered, std::string_view path, std::string_view form) {
  if (form.empty()) return;
  for (auto at = path.find(form); at != std::string_view::npos; at = path.find(form, at + 1)) {
    std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
              covered.begin() + static_cast<std::ptrdiff_t>(at + form.size()), true);
  }
}

std::string masked_path(std::string path, const LogMask& mask) {
  if (mask.whole_path && !path.empty() && path != "/") return "/" + std::string(kHidden);
  if (mask.hidden == nullptr || mask.hidden->empty()) return path;
  std::vector<bool> covered(path.size(), false);
  for (const std::string& part : *mask.hidden) {
    cover(covered, path, part);
    cover(covered, path, core::percent_encode_component(part));
    cover(covered, path, encode_unsafe_url_chars(part));
  }
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!covered[i]) {
      out += path[i];
    } else if (i == 0 || !covered[i - 1]) {
      out += kHidden;
    }
  }
  return out;
}

}  // namespace

std::string loggable_url(std::string_view text, const LogMask& mask) {
  std::string encoded = encode_unsafe_url_chars(text);
  if (auto parsed = boost::urls::parse_uri(encoded)) {
    const boost::urls::url_view& url = *parsed;
    std::string scheme = core::ascii_lower(url.scheme());
    std::string path(url.encoded_path());
    if (path.empty() && (scheme == "http" || scheme == "https")) path = "/";
    std::string authority;
    if (url.has_authority()) {
      authority = core::ascii_lower(url.encoded_host());
      if (url.has_port()) authority += ":" + std::string(url.port());
    }
    return scheme + "://" + authority + masked_path(std::move(path), mask);
  }
  // Not a URL: keep what comes before any query or fragment, without user info.
  std::string_view rest = text.substr(0, text.find_first_of("?#"));
  std::string out;
  if (const AddressParts parts = cloud_split_address(rest); parts.has_scheme) {
    out = core::ascii_lower(parts.scheme) + "://";
    std::string_view authority = parts.authority();
    std::string_view path = parts.rest.substr(authority.size());
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    out += core::ascii_lower(authority);
    out += masked_path(std::string(path), mask);
    return out;
  }
  return masked_path(std::string(rest), mask);
}

bool is_loopback_host(std::string_view host) {
  // The HTTP library answers every name under "localhost" with the loopback addresses itself.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  while (!host.empty() && (host.front() == '[')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ']')) host.remove_suffix(1);
  // An IPv6 address in any of its spellings (::1, 0:0:0:0:0:0:0:1, 0::01, ...): only ::1 itself.
  if (host.find(':') != std::string_view::npos) {
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&address);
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
