/*
 * Turns the server address a user typed into a base URL for requests, and decides which links and
 * redirects may be followed from there. Two ways lead to a base URL: one goes through a full URL
 * parse and can refuse the address with a sentence, the other assembles text from the split
 * address and refuses nothing. Link and redirect checks reduce a URL to lower-case scheme, host
 * and port and compare those, so differences in letter case or a spelled-out standard http or
 * https port do not matter. The redirect rules are handed to the HTTP client as callbacks that
 * judge one hop at a time. No mutable state is shared between the functions.
 */
#include "engine/cloud/http_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

namespace urls = boost::urls;

namespace {

constexpr std::size_t kMaxRedirects = 10;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a path cannot hold become "%XX"; escapes already written stay as they are.
std::string encode_path_text(std::string_view text) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A "%" counts as an escape only with two hex digits behind it: "%2F" passes through
    // untouched, while the sign in "100%" becomes "%25". The size test comes first so that neither
    // look-ahead reads past the end.
    const bool escape =
        c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    if (alnum || kKept.find(c) != std::string_view::npos || escape) {
      out += c;
    } else {
      // The cast matters for bytes above 0x7F, which are negative where char is signed. A UTF-8
      // "é" (C3 A9) is written byte by byte as "%C3%A9".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Bridges Boost.URL's own string types to std::string_view. Nothing is copied, so the URL object
// must outlive the result.
template <class Text>
std::string_view view(const Text& text) {
  return std::string_view(text.data(), text.size());
}

// The standard port of a scheme by the URL standard; none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

bool cloud_port_is_usual(std::uint16_t port) { return port == 0 || port == 80 || port == 443; }

namespace {

// Whether the authority of a typed address names its port: a colon after the host, the closing
// bracket of an IPv6 address when it has one (an unbracketed IPv6 address takes no port).
bool authority_names_port(std::string_view authority) {
  // Without an "@", rfind gives npos and adding 1 wraps to 0, so the whole authority is kept.
  // Dropping the user part keeps the colon of "user:password@" from passing for a port.
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // The search starts at the bracket because the colons before it belong to the address: "[::1]"
    // names no port, "[::1]:8080" does. An unclosed bracket counts as no port.
    return close != std::string_view::npos && host.find(':', close) != std::string_view::npos;
  }
  return host.find(':') != std::string_view::npos;
}

}  // namespace

std::string cloud_site_base_url(std::string_view address, std::uint16_t port) {
  const AddressParts parts = cloud_split_address(core::trim_unicode_whitespace(address));
  const std::string scheme = parts.has_scheme ? core::ascii_lower(parts.scheme) : "https";
  std::string_view rest = parts.rest;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // With no "/" left, find gives npos and the whole rest is the authority.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (cloud_port_is_usual(port) || authority.empty() || authority_names_port(authority)) {
    return fmt::format("{}://{}", scheme, rest);
  }
  return fmt::format("{}://{}:{}{}", scheme, authority, port, rest.substr(authority.size()));
}

bool cloud_names_plain_http(std::string_view address) {
  const AddressParts parts = cloud_split_address(core::trim_unicode_whitespace(address));
  return parts.has_scheme && core::ascii_iequals(parts.scheme, "http");
}

std::string cloud_service_base_url(std::string_view host, std::uint16_t port,
                                   std::string_view public_host) {
  // The other overload reads nothing of the site but host and port, so a Server with these two set
  // is enough.
  core::Server site;
  site.host = std::string(host);
  site.port = port;
  return cloud_service_base_url(site, public_host).value_or(fmt::format("https://{}", public_host));
}

std::expected<std::string, std::string> parse_http_base_url(const core::Server& site,
                                                            std::string_view default_scheme) {
  const std::string_view address = core::trim_unicode_whitespace(site.host);
  const AddressParts parts = cloud_split_address(address);
  const std::string scheme =
      parts.has_scheme ? core::ascii_lower(parts.scheme) : std::string(default_scheme);
  const std::string_view rest = parts.rest;
  // Checked before the URL parse, so an address with another scheme gets this sentence and not a
  // parser message.
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        fmt::format("Only http:// and https:// addresses can be used, not {}://", scheme));
  }
  const auto slash = rest.find('/');
  const std::string_view host_part = rest.substr(0, slash);
  std::string_view path_part =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (host_part.empty()) return std::unexpected(std::string("Enter the server address."));

  // Only scheme and host go through the parser. The path is added later, after encoding, because a
  // typed path may hold spaces or other characters a URL parser rejects. The text needs a named
  // variable: the parse result points into it.
  const std::string text = fmt::format("{}://{}/", scheme, host_part);
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    const std::string reason = parsed ? "the address has no host" : parsed.error().message();
    return std::unexpected(fmt::format("Invalid server address {}: {}", site.host, reason));
  }
  // Copies the parsed view into a URL that owns its text and can be edited.
  urls::url url(*parsed);
  if (url.host_type() == urls::host_type::name) {
    url.set_encoded_host(core::ascii_lower(view(url.encoded_host())));
  }
  if (url.has_port() && url.port_number() == default_port(scheme)) url.remove_port();
  if (!url.has_port() && !cloud_port_is_usual(site.port)) {
    url.set_port_number(site.port);
  }
  // Query and fragment are cut before the slashes are trimmed, otherwise slashes in front of "?"
  // would stay. A path_part of "pub files//?x=1" shrinks to "pub files" and ends up as
  // "/pub%20files/".
  path_part = path_part.substr(0, path_part.find_first_of("?#"));
  while (path_part.starts_with('/')) path_part.remove_prefix(1);
  while (path_part.ends_with('/')) path_part.remove_suffix(1);
  // The parsed address already has the root path (Boost.URL 1.81 writes "/./" when "/" is set).
  if (!path_part.empty()) url.set_encoded_path("/" + encode_path_text(path_part) + "/");
  return std::string(url.buffer());
}

std::optional<std::string> cloud_announce_base_url(const CommandContext& ctx,
                                                   const core::Server& site,
                                                   std::string_view default_scheme) {
  auto base = parse_http_base_url(site, default_scheme);
  if (!base) {
    // The refusal is logged here, so a caller that gets nothing back has no reason text left to
    // report.
    cloud_log_error(ctx, base.error());
    return std::nullopt;
  }
  cloud_log_opening(ctx, cloud_loggable_url(*base));
  return std::move(*base);
}

bool host_label_valid(std::string_view name) {
  // The empty test must stay first, since front() and back() are undefined on an empty view.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Gives nothing for text that does not parse as a URL with a scheme and an authority, so relative
// links have no origin.
std::optional<UrlOrigin> url_origin(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || !detail::authority_ends_cleanly(*parsed)) {
    return std::nullopt;
  }
  UrlOrigin origin;
  origin.scheme = core::ascii_lower(view(parsed->scheme()));
  // The host is compared in its encoded form: escapes are not decoded, only letter case is
  // levelled.
  origin.host = core::ascii_lower(view(parsed->encoded_host()));
  origin.port =
      parsed->has_port() ? parsed->port_number() : default_port(origin.scheme).value_or(0);
  if (origin.scheme != "http" && origin.scheme != "https") origin.port = parsed->port_number();
  return origin;
}

std::optional<std::string> cloud_service_base_url(const core::Server& site,
                                                  std::string_view public_host) {
  const AddressParts parts = cloud_split_address(core::trim_unicode_whitespace(site.host));
  std::string_view rest = parts.rest;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // The public host is recognised only when typed without a scheme, and the site's port is then
  // ignored. With a scheme in front, the address is used as typed.
  if (rest.empty() || (!parts.has_scheme && core::ascii_iequals(rest, public_host))) {
    return std::nullopt;
  }
  return cloud_site_base_url(site.host, site.port);
}

bool url_may_carry_service_token(std::string_view link, std::string_view domain,
                                 std::string_view api_base) {
  if (!detail::parse_http_url(link)) return false;
  const auto origin = url_origin(link);
  if (!origin) return false;
  // Lower case to match the host from url_origin, which the comparison below relies on.
  const std::string own = core::ascii_lower(domain);
  // The dot in front keeps the match on whole labels: for "example.com", "files.example.com"
  // passes and "notexample.com" does not.
  if (origin->scheme == "https" && (origin->host == own || origin->host.ends_with("." + own))) {
    return true;
  }
  // This second chance lets a plain http link through when the API address has the same origin. An
  // API address that does not parse matches nothing.
  const auto base = url_origin(api_base);
  return base && *base == *origin;
}

bool cloud_link_trusted_from(bool service_plain_http, std::string_view link) {
  // An address the HTTP layer would not send (no host, an empty or zero port) is no link.
  const auto url = detail::parse_http_url(link);
  if (!url) return false;
  return url->scheme == "https" || service_plain_http;
}

// A service address without a scheme does not count as plain http, so its links must be https.
bool cloud_link_trusted(std::string_view service_base, std::string_view link) {
  return cloud_link_trusted_from(cloud_names_plain_http(service_base), link);
}

RedirectPolicy index_redirect_policy() {
  // The count is tested before the origin: with 9 previous hops the sum is 10 and the hop may go
  // on, with 10 it is 11 and the request fails, wherever the hop leads.
  return RedirectPolicy::custom([](const RedirectHop& hop) {
    // The first request counts as the first URL visited: ten redirects are followed.
    if (hop.previous_hops + 1 > kMaxRedirects) return RedirectDecision::fail("too many redirects");
    // Every request starts at the base URL's origin and no hop that leaves it is followed, so
    // keeping the origin of the previous hop is keeping the base's.
    if (!hop.same_origin) return RedirectDecision::stop();
    return RedirectDecision::follow();
  });
}

namespace {

// Addresses an iCloud redirect chain may hold, the first request's included.
constexpr std::size_t kIcloudMaxRequested = 10;

// Scheme, host and port for the iCloud rule: an address without an authority has no host and
// no port, and compares equal only to another such address of the same scheme.
struct RedirectTarget {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const RedirectTarget&, const RedirectTarget&) = default;
};

// Unlike url_origin this accepts a URL without an authority, and leaves the port empty instead of
// 0 when the scheme has no standard one.
std::optional<RedirectTarget> redirect_target(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || !detail::authority_ends_cleanly(*parsed)) return std::nullopt;
  RedirectTarget target;
  target.scheme = core::ascii_lower(view(parsed->scheme()));
  if (parsed->has_authority()) target.host = core::ascii_lower(view(parsed->encoded_host()));
  target.port = parsed->has_port() ? std::optional<std::uint16_t>(parsed->port_number())
                                   : default_port(target.scheme);
  return target;
}

}  // namespace

RedirectDecision icloud_redirect_rule(const RedirectHop& hop) {
  // Without the address that answered there is nothing to compare with, so the hop is not
  // followed.
  if (hop.from_url.empty()) return RedirectDecision::stop();
  const auto to = redirect_target(hop.to_url);
  const auto from = redirect_target(hop.from_url);
  if (!to || !from || *to != *from) return RedirectDecision::stop();
  // With 8 previous hops this is 9 and the hop is followed; with 9 it is 10 and the chain stops.
  // Reaching the limit yields the redirect reply, not an error as in index_redirect_policy.
  const std::size_t requested = hop.previous_hops + 1;
  return requested < kIcloudMaxRequested ? RedirectDecision::follow() : RedirectDecision::stop();
}

RedirectPolicy icloud_redirect_policy() { return RedirectPolicy::custom(icloud_redirect_rule); }

std::expected<HttpClientPtr, std::string> build_index_http_client(const core::Options& options,
                                                                  const core::Server& site) {
  auto builder = cloud_http_client_builder(options, site);
  if (!builder) return std::unexpected(builder.error());
  // Set before build(), so that the client is made with the rule in place.
  builder->redirect_policy(index_redirect_policy());
  return builder->build();
}

}  // namespace quillon::engine::cloud
