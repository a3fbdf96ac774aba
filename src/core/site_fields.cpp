/*
 * Uses the descriptor of the server's protocol to fill in settings that follow from a changed one,
 * and to find the first required setting left blank. The first function writes to the Server; the
 * second only reads it.
 */
#include "core/site_fields.hpp"

#include "core/descriptors.hpp"
#include "core/unicode.hpp"

namespace quillon::core {

void apply_derived_site_fields(Server& server, std::string_view key, std::string_view value) {
  const ProtocolDescriptor& descriptor = protocol_descriptor(server.protocol);
  for (const auto& [derived_key, derived_value] : descriptor.derive_site_fields(key, value)) {
    if (derived_key == "host") {
      server.host = derived_value;
    } else {
      server_set_extra_setting(server, derived_key, derived_value);
    }
  }
}

std::optional<std::string> check_required_site_fields(const Server& server) {
  for (const SiteField& field : protocol_descriptor(server.protocol).fields) {
    if (!field.required) continue;
    const std::string value = server_get_extra_setting(server, field.key);
    // A value of white space alone counts as missing.
    if (!trim_unicode_whitespace(value).empty()) continue;
    // Only the local view shrinks, so a label "Region:" reads "Enter a value for Region."
    std::string_view label = field.label;
    while (label.ends_with(':')) label.remove_suffix(1);
    return "Enter a value for " + std::string(label) + ".";
  }
  return std::nullopt;
}

}  // namespace quillon::core
