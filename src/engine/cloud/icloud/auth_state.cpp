#include "engine/cloud/icloud/auth_state.hpp"

#include <array>
#include <cstdint>

#include "engine/cloud/header_values.hpp"
#include "engine/crypto/bytes.hpp"

namespace quillon::engine::cloud::icloud {

void icloud_capture_headers(ICloudAuthState& state, const HttpHeaders& headers,
                            std::string_view url) {
  for (const std::string_view value : headers.get_all("Set-Cookie")) {
    state.cookies.take_set_cookie(value, url);
  }
  const std::pair<std::string_view, std::string ICloudAuthState::*> fields[] = {
      {"X-Apple-ID-Account-Country", &ICloudAuthState::account_country},
      {"X-Apple-ID-Session-Id", &ICloudAuthState::session_id},
      {"X-Apple-Session-Token", &ICloudAuthState::session_token},
      {"X-Apple-TwoSV-Trust-Token", &ICloudAuthState::trust_token},
      {"scnt", &ICloudAuthState::scnt},
      {"X-Apple-Auth-Attributes", &ICloudAuthState::auth_attributes},
  };
  for (const auto& [name, field] : fields) {
    const auto value = headers.get(name);
    if (value && !value->empty() && cloud_header_token(*value)) state.*field = std::string(*value);
  }
}

std::string icloud_random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::random_bytes(bytes)) {
    // The system generator never fails on this system; a zero UUID would still be unique
    // enough for a frame id, but never silently: abort rather than reuse ids.
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = crypto::hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace quillon::engine::cloud::icloud
