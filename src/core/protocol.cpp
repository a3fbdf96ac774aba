#include "core/protocol.hpp"

#include <array>
#include <string>

#include "core/detail/protocol_rows.hpp"

namespace quillon::core {
namespace {

constexpr std::array<std::string_view, kLogonTypeCount> kLogonTypeNames{
    "Anonymous", "Password", "Ask each time", "Interactive", "Account", "Key file", "Profile"};

const detail::ProtocolRow& row(Protocol protocol) { return detail::protocol_row(protocol); }

}  // namespace

std::string_view logon_type_name(LogonType type) {
  auto index = static_cast<std::uint32_t>(type);
  return index < kLogonTypeNames.size() ? kLogonTypeNames[index] : std::string_view();
}

std::string_view protocol_short_name(Protocol protocol) { return row(protocol).names.short_name; }
std::string_view protocol_display_name(Protocol protocol) {
  return row(protocol).names.display_name;
}
std::string_view protocol_url_scheme(Protocol protocol) { return row(protocol).names.scheme; }
std::uint16_t protocol_default_port(Protocol protocol) { return row(protocol).default_port; }
std::string_view protocol_default_host(Protocol protocol) { return row(protocol).host; }

std::vector<LogonType> protocol_logon_types(Protocol protocol) {
  const auto types = row(protocol).logon_types;
  return {types.begin(), types.end()};
}

std::optional<Protocol> parse_protocol_scheme(std::string_view scheme) {
  if (scheme.empty()) return std::nullopt;
  std::string lower(scheme);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // In id order, so that a scheme two protocols share gives the lower id.
  for (Protocol id = 0; id <= kProtocolMax; ++id) {
    const detail::ProtocolRow& r = row(id);
    if (r.id == id && (r.names.scheme == lower || r.scheme_alias == lower)) return id;
  }
  return std::nullopt;
}

}  // namespace quillon::core
