#pragma once
// Reading a site's extra settings as the cloud services do: texts, sizes and the API endpoint
// its host field names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/server.hpp"

namespace quillon::engine::cloud {

// The setting (the site's value, else the protocol's default), trimmed of white space.
std::string site_setting(const core::Server& site, std::string_view key);

// The setting, trimmed, when not empty; else the default.
std::string site_setting_or_default(const core::Server& site, std::string_view key,
                                    std::string_view fallback);
// The setting as a whole number of MiB (an optional "+", digits only, not 0, fitting 64 bits)
// in bytes; otherwise the default MiB in bytes. Sizes beyond 64 bits of bytes are capped.
std::uint64_t site_setting_mib(const core::Server& site, std::string_view key,
                               std::uint64_t default_mib);

// The API endpoint a site's host field names.
struct CloudEndpoint {
  std::string scheme;                 // as the URL names it in lower case, "https" when none
  std::string host;                   // as written in the URL; an IPv6 address in brackets
  std::optional<std::uint16_t> port;  // the port that applies (see cloud_parse_endpoint)

  // The host and, when a port applies, ":" and the port.
  std::string authority() const;
  // "{scheme}://{authority}".
  std::string base_url() const;
};
// The host field trimmed of white space and of every trailing "/".
std::string cloud_endpoint_text(const core::Server& site);
// The endpoint text as a URL ("https://" put in front when it has no "://"): its scheme and
// host, and as port the URL's own when it differs from the scheme's default, else the site's
// port unless that is 0, 80 or 443. Path, query and user part are dropped. None when it does
// not parse or names no host.
std::optional<CloudEndpoint> cloud_parse_endpoint(std::string_view text, std::uint16_t site_port);

}  // namespace quillon::engine::cloud
