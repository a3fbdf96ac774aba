/*
 * Turns the site's settings into the addresses used for sign-in and for Graph. The region picks
 * one row of the table; onedrive_oauth_client() builds the endpoints from its sign-in origin, and
 * onedrive_api_origin() uses its Graph origin unless the site names a host of its own.
 */
#include "engine/cloud/onedrive/clouds.hpp"

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/protocol.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"

namespace quillon::engine::cloud::onedrive {

const NationalClouds& published_national_clouds() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const NationalClouds clouds{
      .global = {"global", "https://login.microsoftonline.com", "https://graph.microsoft.com"},
      .us = {"us", "https://login.microsoftonline.us", "https://graph.microsoft.us"},
      .de = {"de", "https://login.microsoftonline.de", "https://graph.microsoft.de"},
      .cn = {"cn", "https://login.chinacloudapi.cn", "https://microsoftgraph.chinacloudapi.cn"},
  };
  return clouds;
}

// The result refers into the given table, which must outlive it. Unknown regions don't fail: "US"
// gives the global cloud.
const NationalCloud& national_cloud(const NationalClouds& clouds, std::string_view region) {
  region = core::trim_unicode_whitespace(region);
  if (region == "us") return clouds.us;
  if (region == "de") return clouds.de;
  if (region == "cn") return clouds.cn;
  return clouds.global;
}

std::string onedrive_tenant(std::string_view setting) {
  setting = core::trim_unicode_whitespace(setting);
  return setting.empty() ? std::string("common") : std::string(setting);
}

OAuthClient onedrive_oauth_client(const NationalCloud& cloud, std::string_view tenant_setting,
                                  std::string_view client_id, std::string client_secret) {
  // A tenant is a directory name or a domain, never a path: encoded, it stays one segment.
  const std::string tenant = core::percent_encode_component(onedrive_tenant(tenant_setting));
  return OAuthClient{
      .auth_url = fmt::format("{}/{}/oauth2/v2.0/authorize", cloud.sign_in, tenant),
      .token_url = fmt::format("{}/{}/oauth2/v2.0/token", cloud.sign_in, tenant),
      .scopes = {"Files.Read", "Files.ReadWrite", "Files.Read.All", "Files.ReadWrite.All",
                 "Sites.Read.All", "offline_access"},
      .client_id = std::string(core::trim_unicode_whitespace(client_id)),
      .client_secret = std::move(client_secret),
      .extra_params = {},
      .announce_renewal = true,
  };
}

std::string onedrive_api_origin(const NationalClouds& clouds, std::string_view host,
                                std::uint16_t port, std::string_view region) {
  host = core::trim_unicode_whitespace(host);
  while (host.ends_with('/')) host.remove_suffix(1);
  // A host with a scheme skips the region entirely, even when it names the default host. In the
  // region's branch the port is ignored.
  if (!cloud_names_scheme(host) &&
      (host.empty() ||
       core::ascii_iequals(host, core::protocol_default_host(core::kProtocolOneDrive)))) {
    return national_cloud(clouds, region).graph;
  }
  return cloud_site_base_url(host, port);
}

}  // namespace quillon::engine::cloud::onedrive
