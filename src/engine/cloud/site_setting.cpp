/*
 * Reads a site's extra settings as trimmed text or byte sizes, and turns endpoint text into
 * scheme, host and port. The readers that take a default return it for unusable values, and an
 * endpoint that can't be parsed comes back as nullopt, so callers have no error text to handle.
 */
#include "engine/cloud/site_setting.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"

namespace quillon::engine::cloud {

std::string site_setting(const core::Server& site, std::string_view key) {
  return std::string(core::trim_unicode_whitespace(core::server_get_extra_setting(site, key)));
}

std::string site_setting_or_default(const core::Server& site, std::string_view key,
                                    std::string_view fallback) {
  const std::string value = core::server_get_extra_setting(site, key);
  // This is a view into value, which therefore has to stay a named local until the copy is
  // returned.
  std::string_view trimmed = core::trim_unicode_whitespace(value);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(trimmed);
}

std::uint64_t site_setting_mib(const core::Server& site, std::string_view key,
                               std::uint64_t default_mib) {
  constexpr std::uint64_t kMiB = 1u << 20;
  // UINT64_MAX / kMiB is 2^44 - 1, the largest count whose bytes still fit, so a larger default is
  // capped there instead of wrapping round.
  const std::uint64_t fallback =
      default_mib > UINT64_MAX / kMiB ? UINT64_MAX / kMiB * kMiB : default_mib * kMiB;
  const std::string value = core::server_get_extra_setting(site, key);
  std::string_view text = core::trim_unicode_whitespace(value);
  const auto number = core::parse_decimal_u64(text, core::DecimalSign::PlusAllowed);
  // Zero, and sizes whose bytes do not fit 64 bits, give the default.
  if (!number || *number == 0 || *number > UINT64_MAX / kMiB) return fallback;
  return *number * kMiB;
}

std::string CloudEndpoint::authority() const {
  return port ? fmt::format("{}:{}", host, *port) : host;
}

std::string CloudEndpoint::base_url() const { return fmt::format("{}://{}", scheme, authority()); }

std::string cloud_endpoint_text(const core::Server& site) {
  std::string_view host = core::trim_unicode_whitespace(site.host);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

std::optional<CloudEndpoint> cloud_parse_endpoint(std::string_view text, std::uint16_t site_port) {
  const std::string url_text = cloud_site_base_url(text, 0);
  auto parsed = boost::urls::parse_absolute_uri(url_text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  CloudEndpoint out;
  out.scheme = core::ascii_lower(parsed->scheme());
  out.host = std::string(parsed->encoded_host());
  const std::uint16_t scheme_default = out.scheme == "http" ? 80 : 443;
  if (parsed->has_port() && !parsed->port().empty() && parsed->port_number() != scheme_default) {
    out.port = parsed->port_number();
  } else if (!cloud_port_is_usual(site_port)) {
    out.port = site_port;
  }
  return out;
}

}  // namespace quillon::engine::cloud
