#include "engine/cloud/typed_host.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace quillon::engine::cloud {

namespace {

struct SchemeRule {
  std::string_view prefix;
  std::string_view scheme;
  std::uint16_t default_port;
};
// The first rule whose prefix the text starts with applies.
constexpr SchemeRule kSchemeRules[] = {
    {"http://", "http", 80},
    {"https://", "https", 443},
    {"", "https", 443},
};

}  // namespace

TypedHost cloud_typed_host(std::string_view text) {
  text = core::trim_unicode_whitespace(text);
  for (const auto& rule : kSchemeRules) {
    if (!text.starts_with(rule.prefix)) continue;
    std::string_view rest = text.substr(rule.prefix.size());
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return {std::string(rule.scheme), std::string(rest), rule.default_port};
  }
  return {};
}

std::string cloud_typed_base_url(const TypedHost& typed, std::uint16_t port) {
  if (port != 0 && port != typed.default_port && typed.host.find(':') == std::string::npos) {
    return fmt::format("{}://{}:{}", typed.scheme, typed.host, port);
  }
  return fmt::format("{}://{}", typed.scheme, typed.host);
}

std::string cloud_typed_base_url(std::string_view text, std::uint16_t port) {
  return cloud_typed_base_url(cloud_typed_host(text), port);
}

}  // namespace quillon::engine::cloud
