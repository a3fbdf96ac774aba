#pragma once
// PROPFIND: the request bodies by server type and the reading of a 207 multistatus reply.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"

namespace quillon::engine::cloud::webdav {

// One kept response of a multistatus reply.
struct WebDavItem {
  std::string path;  // the href resolved against the request URL, percent-decoded
  std::uint64_t size = 0;
  std::optional<core::FileTime> modified;
  bool collection = false;

  friend bool operator==(const WebDavItem&, const WebDavItem&) = default;
};

// The PROPFIND body for a server type: the DAV properties for "other", with the ownCloud
// properties for "nextcloud" and "owncloud", none (all properties) for any other type.
std::optional<std::string_view> webdav_propfind_body(std::string_view vendor);

// Whether a status line reads "HTTP/x 2xx ...".
bool webdav_status_is_success(std::string_view line);

// A response of a multistatus reply that no 2xx status line kept: its path (as WebDavItem's)
// and its first status line.
struct WebDavRefusal {
  std::string path;
  std::string status;
};

// The responses of a multistatus reply, in reply order: those without any status line and
// those with at least one 2xx status line. Properties are read from 2xx propstat blocks (and
// from blocks without a status) only. Responses without a usable href are skipped; those
// dropped for their status are added to `refused` where one is given. The message of the XML
// parser, or "unexpected <{}> element" for another root.
std::expected<std::vector<WebDavItem>, std::string> webdav_parse_multistatus(
    std::string_view text, std::string_view request_url,
    std::vector<WebDavRefusal>* refused = nullptr);

}  // namespace quillon::engine::cloud::webdav
