#pragma once
// The constant descriptors of the storage services (protocol ids 7 to 63): the protocol-
// specific settings the site editor shows, the sign-in kinds, the fixed API host, the field
// labels and the hook that fills related settings when one is chosen.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol.hpp"

namespace quillon::core {

enum class SiteFieldKind : std::uint8_t {
  Text = 0,
  Secret = 1,        // shown hidden; kept encrypted under a master password
  CheckBox = 2,      // "1" or "0"; "true" also reads as on
  Number = 3,        // a whole number, usually MiB
  Choice = 4,        // one of the choices
  ChoiceOrText = 5,  // one of the choices or any typed text
};

// One entry of a choice list. The empty value stands for the default or for none.
struct SiteFieldChoice {
  std::string_view value;  // the stored value
  std::string_view label;  // what the list shows
};

// One protocol-specific setting, stored in Server::extra_settings under `key`.
struct SiteField {
  SiteFieldKind kind = SiteFieldKind::Text;
  std::span<const SiteFieldChoice> choices;  // for the two choice kinds only
  std::string_view key;                      // lower case with underscores
  std::string_view label;
  std::string_view default_value;  // used while the site has no entry
  std::string_view help;           // hint shown with the input
  bool required = false;           // the site is refused while the value is blank
  bool advanced = false;           // shown only in the advanced part
  // Names a server the sign-in, its secrets or the service's requests go to instead of the
  // service's own: an imported site that sets it is confirmed first.
  bool redirects_service = false;
};

// A (key, value) pair a derive hook gives; key "host" names Server::host.
using SiteFieldPair = std::pair<std::string_view, std::string_view>;
// Called with the changed key and value; gives the settings to change with it, in order.
using DeriveSiteFieldsFn = std::vector<SiteFieldPair> (*)(std::string_view key,
                                                          std::string_view value);

struct ProtocolDescriptor {
  std::string_view help;  // the help paragraph of the service
  std::span<const SiteField> fields;
  DeriveSiteFieldsFn derive_site_fields = nullptr;  // never null in a descriptor
  std::span<const LogonType> logon_types;           // empty: the protocol's general rule applies
  std::string_view host;                            // fixed API host; empty when the user enters it
  std::optional<std::string_view> host_label;
  std::optional<std::string_view> user_label;
  std::optional<std::string_view> pass_label;
  std::optional<std::uint16_t> default_port;  // absent: 443
  // The service's backend is in this program. What the program can do with a protocol is the
  // engine's protocol registry's to say (engine/protocol_registry.hpp); this mark is the row's
  // declaration of it, which a test holds to the registry.
  bool built = false;
  bool oauth = false;     // signs in through the browser
  bool asks_user = true;  // the site editor asks for a user name
};

// The descriptor of a protocol: ids 7 to 63 have their own; every other id gives the empty
// descriptor (no fields, no hook pairs, no logon types, not built, asks_user set).
const ProtocolDescriptor& protocol_descriptor(Protocol protocol);

// The field with that key (first in list order), or null.
const SiteField* site_field_find(const ProtocolDescriptor& descriptor, std::string_view key);

// Whether a check-box value reads as on: "1" or "true".
bool site_field_checkbox_on(std::string_view value);

}  // namespace quillon::core
