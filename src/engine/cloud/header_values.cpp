#include "engine/cloud/header_values.hpp"

namespace quillon::engine::cloud {

bool cloud_header_token(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string cloud_visible_header(const HttpReply& reply, std::string_view name) {
  auto value = reply.header(name);
  if (!value) return {};
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  return std::string(*value);
}

}  // namespace quillon::engine::cloud
