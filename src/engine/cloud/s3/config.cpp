// The connection settings of an S3 site: endpoint and addressing, region, provider defaults.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <limits>

#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::s3 {

namespace {

// One provider's defaults. `other` holds at most one special limit, which s3_provider_quirks
// compares by its exact text: a spelling it doesn't know has no effect.
struct ProviderRow {
  std::string_view name;
  bool path_style;
  bool list_v1;
  // Stored in the negative: true means that the listing is requested without encoding-type=url.
  bool no_url_encoding;
  std::string_view other;  // "", "no multipart", "signed payloads", "1000 parts", "64 MiB parts"
};

// The providers whose defaults differ from those of AWS; every other name has AWS's.
constexpr std::array<ProviderRow, 41> kProviders = {{
    {"ArvanCloud", true, true, true, ""},
    {"Autonomys", true, false, false, ""},
    {"Backblaze", true, true, true, ""},
    {"BizflyCloud", true, false, true, ""},
    {"Ceph", true, true, true, ""},
    {"ChinaMobile", true, true, true, ""},
    {"Cloudflare", true, false, false, ""},
    {"DigitalOcean", false, false, true, ""},
    {"Dreamhost", false, false, true, ""},
    {"Exaba", true, false, false, ""},
    {"Fastly", true, false, false, "no multipart"},
    {"FileLu", true, false, true, ""},
    {"FlashBlade", true, false, false, ""},
    {"HCP", true, false, false, ""},
    {"HuaweiOBS", false, true, true, ""},
    {"IBMCOS", true, true, true, ""},
    {"IDrive", true, false, false, ""},
    {"Intercolo", false, false, false, "signed payloads"},
    {"IONOS", true, false, true, ""},
    {"Liara", true, false, true, ""},
    {"Magalu", true, true, true, ""},
    {"Mega", true, false, false, ""},
    {"Minio", true, false, false, ""},
    {"Netease", false, true, true, ""},
    {"Other", true, true, true, ""},
    {"Outscale", true, false, false, ""},
    {"Qiniu", true, false, true, ""},
    {"Rclone", true, false, false, ""},
    {"Scality", true, false, false, ""},
    {"Scaleway", false, false, false, "1000 parts"},
    {"SeaweedFS", true, true, true, ""},
    {"Selectel", false, false, true, ""},
    {"Servercore", false, false, true, ""},
    {"SpectraLogic", true, false, false, ""},
    {"Storj", false, false, false, "64 MiB parts"},
    {"TencentCOS", false, true, false, ""},
    {"US3", false, true, false, ""},
    {"Zadara", true, false, false, ""},
    {"Zata", false, false, false, "signed payloads"},
    {"ZeroServices", true, false, true, ""},
    {"AWS", false, false, false, ""},
}};

// True for hosts that can't carry a bucket name as a leading label. Expects the host without its
// port.
bool is_ip_or_localhost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // An IPv6 host stands in brackets in a URL, while make_address takes the bare address: "[::1]"
    // becomes "::1".
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  boost::system::error_code error;
  (void)boost::asio::ip::make_address(std::string(host), error);
  return !error;
}

// "s3.{region}.amazonaws.com": the region label, else none.
std::optional<std::string> aws_regional_host_region(std::string_view host) {
  const std::string suffix = fmt::format(".{}", kAwsDomain);
  if (!host.starts_with("s3.") || !host.ends_with(suffix)) return std::nullopt;
  const std::string_view middle = host.substr(3, host.size() - 3 - suffix.size());
  // The region is a single label: "s3.eu-west-1.amazonaws.com" gives "eu-west-1", but
  // "s3.dualstack.eu-west-1.amazonaws.com" has a dot in the middle and gives none.
  if (middle.empty() || middle.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(middle);
}

}  // namespace

// The name has to match a row exactly, including case. An unknown or empty name keeps the defaults
// of S3ProviderQuirks.
S3ProviderQuirks s3_provider_quirks(std::string_view provider) {
  S3ProviderQuirks quirks;
  for (const auto& row : kProviders) {
    if (row.name != provider) continue;
    quirks.path_style = row.path_style;
    quirks.list_objects_v1 = row.list_v1;
    quirks.url_encoded_listing = !row.no_url_encoding;
    if (row.other == "no multipart") quirks.multipart = false;
    if (row.other == "signed payloads") quirks.hash_file_payloads = true;
    if (row.other == "1000 parts") quirks.max_parts = 1000;
    if (row.other == "64 MiB parts") quirks.min_part_size = 64 * kMiB;
  }
  return quirks;
}

// Turns the site's stored texts into a checked config without any network traffic. Keys are not
// part of it: configure_s3 adds them. Where a setting and a provider default compete, the setting
// wins unless a comment below says otherwise.
std::expected<S3Config, S3ConfigError> s3_config_from_site(const core::Server& site) {
  const std::string endpoint(core::trim_unicode_whitespace(site.host));
  if (endpoint.empty())
    return std::unexpected(S3ConfigError{"Enter the endpoint of your S3 service."});
  const std::string url_text = cloud_site_base_url(endpoint, 0);
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) {
    return std::unexpected(
        S3ConfigError{fmt::format("Invalid endpoint {}: {}", endpoint, parsed.error().message())});
  }
  if (!parsed->has_authority() || parsed->host().empty()) {
    return std::unexpected(S3ConfigError{fmt::format("Invalid endpoint {}", endpoint)});
  }

  S3Config config;
  config.scheme = std::string(parsed->scheme());
  const std::string host_text(parsed->encoded_host());
  std::optional<std::uint16_t> port;
  const std::uint16_t scheme_default = config.scheme == "http" ? 80 : 443;
  // A port in the endpoint goes before the site's port field. The scheme's own default (80 or 443)
  // counts as not given, which keeps it out of the host text and lets the port field be looked at.
  if (parsed->has_port() && !parsed->port().empty() && parsed->port_number() != scheme_default) {
    port = parsed->port_number();
  } else if (!cloud_port_is_usual(site.port)) {
    port = site.port;
  }
  config.host = port ? fmt::format("{}:{}", host_text, *port) : host_text;

  config.provider = core::server_get_extra_setting(site, "provider");
  config.region = site_setting(site, "region");
  // A host with an explicit port is not taken for an AWS endpoint, even under the AWS provider.
  if (config.provider == "AWS" && !port) {
    if (host_text == kAwsGlobalHost) {
      config.aws_host = true;
    } else if (auto region = aws_regional_host_region(host_text)) {
      config.aws_host = true;
      // The region in the host name replaces the region setting, since a regional endpoint expects
      // requests signed for its own region.
      config.region = *region;
    }
  }
  // The signature needs some region, and many services that have no regions accept this one.
  if (config.region.empty()) config.region = "us-east-1";

  const S3ProviderQuirks quirks = s3_provider_quirks(config.provider);
  const std::string path_style = site_setting(site, "force_path_style");
  if (path_style == "1" || path_style == "true") {
    config.force_path_style = true;
  } else {
    // "0" or "false" overrules the provider's path style; any other text, and an empty one, leaves
    // the choice to the provider.
    config.force_path_style = path_style != "0" && path_style != "false" && quirks.path_style;
    if (!config.force_path_style) config.force_path_style = is_ip_or_localhost(host_text);
  }
  const std::string list_version = site_setting(site, "list_version");
  // Just "1" and "2" are understood; anything else falls back to the provider's version.
  config.list_objects_v1 = list_version == "1"   ? true
                           : list_version == "2" ? false
                                                 : quirks.list_objects_v1;
  config.url_encoded_listing = quirks.url_encoded_listing;
  config.hash_file_payloads = quirks.hash_file_payloads;

  // The provider's smallest part size is a floor under the setting. For Storj, a setting of 5 MiB
  // is raised to 64 MiB, while 100 MiB stays.
  config.chunk_size = std::max(site_setting_mib(site, "chunk_size", 5), quirks.min_part_size);
  // S3 takes at most 5 GiB in a single PUT, so a higher cutoff is lowered to that. A provider
  // without multipart gets the largest number instead, which leaves no practical file size above
  // the cutoff.
  config.upload_cutoff =
      quirks.multipart
          ? std::min<std::uint64_t>(site_setting_mib(site, "upload_cutoff", 200), 5ull << 30)
          : std::numeric_limits<std::uint64_t>::max();
  config.max_parts = quirks.max_parts;

  const std::string modtime = site_setting(site, "use_server_modtime");
  config.use_server_modtime = modtime == "1" || modtime == "true";
  std::string bucket = site_setting(site, "bucket");
  const auto first = bucket.find_first_not_of('/');
  // Outer slashes are removed and inner ones kept: "//photos/2024/" becomes "photos/2024". A text
  // of nothing but slashes becomes empty, the same as no bucket.
  bucket = first == std::string::npos ? std::string() : bucket.substr(first);
  while (!bucket.empty() && bucket.back() == '/') bucket.pop_back();
  config.bucket = std::move(bucket);
  config.storage_class = site_setting(site, "storage_class");
  config.acl = site_setting(site, "acl");
  config.server_side_encryption = site_setting(site, "server_side_encryption");
  config.sse_kms_key_id = site_setting(site, "sse_kms_key_id");
  config.location_constraint = site_setting(site, "location_constraint");
  config.session_token = site_setting(site, "session_token");
  return config;
}

}  // namespace quillon::engine::cloud::s3
