#pragma once
// The web address a site names for the services that are reached at a URL the user types
// (HTTP folder listings, Sia renterd, HDFS): the base URL every request is resolved
// against, origins compared the way browsers do, and an HTTP client whose redirects never
// leave the site's origin.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// The site's address as a base URL whose path begins and ends with "/": the scheme typed
// (lower case; `default_scheme` when none is typed), the host part, the site's port when the
// address names none and the port is not 0, 80 or 443, and the address's path without query
// or fragment. Or the sentence that refuses the address.
std::expected<std::string, std::string> parse_http_base_url(const core::Server& site,
                                                            std::string_view default_scheme);
// parse_http_base_url, then "Opening a connection to {address}\u2026" with the address as the
// log shows addresses; none after the refusal is logged.
std::optional<std::string> cloud_announce_base_url(const CommandContext& ctx,
                                                   const core::Server& site,
                                                   std::string_view default_scheme);

// The one rule for the site's port beside a typed address: 0, 80 and 443 name none. The port
// field holds 443 until it is changed, whatever scheme the address types, so a usual port leaves
// the scheme's own; any other is written after a host that names no port of its own.
bool cloud_port_is_usual(std::uint16_t port);

// A typed address as the base of a service's requests, by the one rule every service's site
// address goes through: white space around it and every trailing "/" dropped; its scheme read in
// any letter case (schemes are case-insensitive) and written in lower case, "https" where it
// names none; the site's port after the host where the host names none and the port is not a
// usual one; anything after the host kept as typed.
std::string cloud_site_base_url(std::string_view address, std::uint16_t port);

// Whether an address names plain http as its scheme, in any letter case.
bool cloud_names_plain_http(std::string_view address);

// Whether a name from a setting may become one label of a host name: 1 to 63 lower-case ASCII
// letters, digits and "-", not beginning or ending with "-". A region, zone or account name
// that is not one never goes into a server address.
bool host_label_valid(std::string_view name);

// Scheme, host and port of an absolute URL; a missing port counts as the scheme's default.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// The API address a site's host names for a service with a public API host: none when the
// host, trimmed of white space and of every trailing "/", names no server after its scheme or is
// that public host in any letter case; otherwise `cloud_site_base_url` of the host and the
// site's port.
std::optional<std::string> cloud_service_base_url(const core::Server& site,
                                                  std::string_view public_host);
// The same for a host and a port, "https://{public_host}" where the host names no other server.
std::string cloud_service_base_url(std::string_view host, std::uint16_t port,
                                   std::string_view public_host);

// Whether a link a service hands out may carry the account's token: an https link on the
// service's domain or a name below it, or a link with the origin of the API address.
bool url_may_carry_service_token(std::string_view link, std::string_view domain,
                                 std::string_view api_base);

// Whether a transfer link a service handed out may be fetched: an address the HTTP layer would
// send, over https, or over plain http when the service's own address is plain http too (a
// service reached in the clear hands out plain links). Schemes in any letter case.
bool cloud_link_trusted(std::string_view service_base, std::string_view link);
// The same where the service keeps only whether its own address is plain http.
bool cloud_link_trusted_from(bool service_plain_http, std::string_view link);

// Follows a redirect only when its target keeps the origin of the request (which starts at
// the base URL); fails with "too many redirects" once ten have been followed; stops (giving
// the redirect reply) otherwise.
RedirectPolicy index_redirect_policy();

// The iCloud Drive client's redirects: followed only to the same scheme, host and port as the
// address that answered (a missing port counts as the scheme's standard one: 80 for http and
// ws, 443 for https and wss, 21 for ftp; path, query and fragment do not count), and only
// while fewer than ten addresses have been requested in the chain, so at most nine are
// followed. Anything else stops: the redirect reply becomes the request's reply.
RedirectDecision icloud_redirect_rule(const RedirectHop& hop);
RedirectPolicy icloud_redirect_policy();

// The cloud client of the site with index_redirect_policy in place; the reason text when it
// cannot be made.
std::expected<HttpClientPtr, std::string> build_index_http_client(const core::Options& options,
                                                                  const core::Server& site);

}  // namespace quillon::engine::cloud
