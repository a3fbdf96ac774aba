#pragma once
// Microsoft's national clouds: each has its own sign-in (identity platform) and Graph origin,
// chosen by the site's "region" setting. The table is a value, so that tests point every
// cloud at a fake of their own.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/cloud/oauth.hpp"

namespace quillon::engine::cloud::onedrive {

// The two origins of one cloud: scheme and host, no trailing "/".
struct NationalCloud {
  std::string region;   // "global", "us", "de" or "cn"
  std::string sign_in;  // the identity platform
  std::string graph;    // Microsoft Graph
};

struct NationalClouds {
  NationalCloud global;
  NationalCloud us;
  NationalCloud de;
  NationalCloud cn;
};

// The published origins of the four clouds.
const NationalClouds& published_national_clouds();

// The cloud of a region setting: "us", "de" and "cn" (after trimming white space, letter case
// significant) select theirs, anything else the global cloud.
const NationalCloud& national_cloud(const NationalClouds& clouds, std::string_view region);

// The tenant of the endpoint paths: the setting trimmed, "common" when blank.
std::string onedrive_tenant(std::string_view setting);

// The OAuth settings of a sign-in: the cloud's authorization and token endpoints below the
// tenant (percent-encoded as one path segment), the six scopes, the client id trimmed and the
// client secret as stored.
OAuthClient onedrive_oauth_client(const NationalCloud& cloud, std::string_view tenant_setting,
                                  std::string_view client_id, std::string client_secret);

// The origin of the Graph API for a site: a host holding "://" as it is; an empty host or the
// global Graph host name (any letter case) gives the region's Graph origin; any other host
// "https://{host}", with ":{port}" unless the port is 0 or 443. The host is trimmed of white
// space and trailing "/" first.
std::string onedrive_api_origin(const NationalClouds& clouds, std::string_view host,
                                std::uint16_t port, std::string_view region);

}  // namespace quillon::engine::cloud::onedrive
