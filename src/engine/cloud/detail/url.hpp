#pragma once
// URL texts as the cloud HTTP client sends and logs them (Boost.URL underneath).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::urls {
class url_view;
}

namespace quillon::engine::cloud::detail {

// An absolute http or https URL, checked.
struct HttpUrl {
  std::string text;        // the URL to send: as given, with unsafe characters percent-encoded
  std::string scheme;      // "http" or "https"
  std::string host;        // lower case; an IPv6 address keeps its brackets
  std::uint16_t port = 0;  // the explicit port, else the scheme's default
  std::string path;        // as written; "/" when empty

  // Scheme, host and port: what a credential may be sent to.
  bool same_origin(const HttpUrl& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Percent-encodes the characters that cannot stand in a URL as written (controls, space,
// '"', '<', '>', '\', '^', '`', '{', '|', '}' and every byte of a non-ASCII character).
std::string encode_unsafe_url_chars(std::string_view text);

// Parses an absolute http or https URL; the reason when it is not one.
std::expected<HttpUrl, std::string> parse_http_url(std::string_view text);

// Resolves a Location value against the URL that gave it; none when it does not parse.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// What log lines leave out of a URL's path besides its query: each of `hidden` (as given or
// percent-encoded) shown as "{hidden}", or the whole path shown as "/{hidden}".
struct LogMask {
  const std::vector<std::string>* hidden = nullptr;
  bool whole_path = false;
};

// Scheme "://" host, the port when the URL names one, and path of a URL, with the mask applied;
// user, password, query and fragment left out. A text that does not parse is cut the same way
// by hand.
std::string loggable_url(std::string_view url, const LogMask& mask = {});

// Whether what follows the authority of a parsed URL can follow it: nothing, or a path that
// begins with "/". The URL parser also takes an IPv4 address followed by more of a host name
// ("127.0.0.1.example") as the address with a path after it.
bool authority_ends_cleanly(const boost::urls::url_view& url);

// Whether a host names this machine: "localhost" or a name below it, an address of 127.0.0.0/8
// or ::1 (with or without brackets, in short or full form).
bool is_loopback_host(std::string_view host);

}  // namespace quillon::engine::cloud::detail
