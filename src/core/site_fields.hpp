#pragma once
// Settings of a storage service's site that the site editor changes together, and the check
// of its required settings.
#include <optional>
#include <string>
#include <string_view>

#include "core/server.hpp"

namespace quillon::core {

// After the user changed `key` to `value`: applies the pairs the protocol's derive hook
// gives. "host" replaces Server::host; any other key goes through server_set_extra_setting.
void apply_derived_site_fields(Server& server, std::string_view key, std::string_view value);

// Nothing when every required setting has a value; else "Enter a value for <label>." for
// the first required setting that is blank (trailing ":" of the label removed).
std::optional<std::string> check_required_site_fields(const Server& server);

}  // namespace quillon::core
