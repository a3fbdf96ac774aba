/*
 * Turns the text settings of a WebDAV site into checked values: the base URL, extra request
 * headers and the upload chunk size. The functions share no state and can be called in any order.
 * Address and header errors come back as message text for the caller to show, while an unreadable
 * chunk size falls back to a default.
 */
#include "engine/cloud/webdav/site_settings.hpp"

#include <fmt/format.h>

#include <boost/url.hpp>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/protocol.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"

namespace quillon::engine::cloud::webdav {

namespace urls = boost::urls;

namespace {

// White space goes first, then slashes: " /dav/files/ " gives "dav/files", and "/" alone gives an
// empty part that the path loop skips.
std::string_view trim_slashes(std::string_view text) {
  text = core::trim_unicode_whitespace(text);
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// An HTTP field name: one or more token characters.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Plain ranges are used because std::isalnum depends on the locale and is undefined for
    // negative char values.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> webdav_base_url(const core::Server& site) {
  std::string_view address = core::trim_unicode_whitespace(site.host);
  // A typed "https://" keeps the connection encrypted even for plain WebDAV sites: the
  // password and files never go out in clear when the user asked for TLS.
  const bool typed_https = core::ascii_istarts_with(address, "https://");
  const std::string_view scheme =
      site.protocol == core::kProtocolWebDav && !typed_https ? "http" : "https";
  address = cloud_split_address(address).rest;
  const auto slash = address.find('/');
  const std::string_view host_part = address.substr(0, slash);
  const std::string_view host_path =
      slash == std::string_view::npos ? std::string_view() : address.substr(slash + 1);

  // Only the host part, with any port typed in it, is parsed; the path is added further down.
  const std::string text = fmt::format("{}://{}/", scheme, host_part);
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) {
    return std::unexpected(
        fmt::format("Invalid server address {}: {}", site.host, parsed.error().message()));
  }
  urls::url url(*parsed);
  // A port typed in the address wins over the port setting, 0 means none is set, and the scheme's
  // default is left out of the URL.
  if (!url.has_port() && site.port != 0) {
    const std::uint16_t default_port = scheme == "https" ? 443 : 80;
    if (site.port != default_port) url.set_port_number(site.port);
  }
  const std::string path_setting = core::server_get_extra_setting(site, "path");
  std::string path = "/";
  for (const std::string_view part : {trim_slashes(host_path), trim_slashes(path_setting)}) {
    if (part.empty()) continue;
    path += part;
    path += '/';
  }
  // The parsed address already has the root path (Boost.URL 1.81 writes "/./" when "/" is set).
  if (path != "/") url.set_path(path);
  return std::string(url.buffer());
}

std::expected<HeaderPair, std::string> webdav_header_pair(std::string_view name,
                                                          std::string_view value) {
  if (!is_token(name)) return std::unexpected(fmt::format("Invalid header name {}", name));
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // CR and LF are refused because they would end the header line and start another. Tabs, bytes
    // from 0x80 up and an empty value pass.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return std::unexpected(fmt::format("Invalid value for the header {}", name));
    }
  }
  return HeaderPair{std::string(name), std::string(value)};
}

std::expected<std::vector<HeaderPair>, std::string> webdav_extra_headers(std::string_view setting) {
  setting = core::trim_unicode_whitespace(setting);
  std::vector<HeaderPair> out;
  if (setting.empty()) return out;
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto comma = setting.find(',');
    pieces.push_back(core::trim_unicode_whitespace(setting.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  // "A, 1, B, 2" gives two pairs. A comma inside a value also splits, so "A,1,2" has three pieces
  // and fails; "A," is A with an empty value.
  if (pieces.size() % 2 != 0) {
    return std::unexpected(std::string("Extra HTTP headers must come in name,value pairs"));
  }
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    auto pair = webdav_header_pair(pieces[i], pieces[i + 1]);
    if (!pair) return std::unexpected(pair.error());
    out.push_back(std::move(*pair));
  }
  return out;
}

std::uint64_t webdav_chunk_size(std::string_view setting) {
  constexpr std::uint64_t kMiB = 1u << 20;
  const auto mib = core::parse_decimal_u64(core::trim_unicode_whitespace(setting),
                                           core::DecimalSign::PlusAllowed);
  if (!mib) return 10 * kMiB;
  // The cap comes before the multiplication, so a huge setting is cut to the cap first. A setting
  // of 5, if within the cap, gives 5242880 bytes; 0 stays 0.
  return std::min(*mib, kMaxNextcloudChunkMiB) * kMiB;
}

}  // namespace quillon::engine::cloud::webdav
