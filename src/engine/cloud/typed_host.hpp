#pragma once
// The address of a service at a host the user typed, as several services read it: trimmed, a
// leading "http://" keeping plain http (port 80), a leading "https://" or none giving https (port
// 443), the prefixes only in lower case; every trailing "/" of the rest removed, anything else
// after the host kept. The site's port is added when it is set, is not the scheme's default and the
// host names no port (nor an IPv6 address) of its own.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::engine::cloud {

struct TypedHost {
  std::string scheme;  // "http" or "https"
  std::string host;    // the rest of the text
  std::uint16_t default_port = 443;

  friend bool operator==(const TypedHost&, const TypedHost&) = default;
};

TypedHost cloud_typed_host(std::string_view text);

// "{scheme}://{host}", with ":{port}" by the rule above.
std::string cloud_typed_base_url(const TypedHost& typed, std::uint16_t port);
std::string cloud_typed_base_url(std::string_view text, std::uint16_t port);

}  // namespace quillon::engine::cloud
