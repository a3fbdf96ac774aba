#pragma once
// The external-address look-up of active mode: one HTTP GET whose body names our address.
#include <cstdint>
#include <expected>
#include <string>

namespace quillon::engine::ftp::detail {

// The reply body, or the error's text. Blocking: run it on the blocking pool. No proxy, no
// redirects, TLS checked against the shared root certificates, at most 1 KiB of body, done
// within `timeout_seconds` (30 when not above 0).
using ExternalIpReply = std::expected<std::string, std::string>;
ExternalIpReply fetch_external_ip(const std::string& url, std::int64_t timeout_seconds);

}  // namespace quillon::engine::ftp::detail
