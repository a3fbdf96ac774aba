#pragma once
// Reading a site's extra settings as the cloud services do.
#include <string>
#include <string_view>

#include "core/server.hpp"

namespace quillon::engine::cloud {

// The setting (the site's value, else the protocol's default), trimmed of white space.
std::string site_setting(const core::Server& site, std::string_view key);

}  // namespace quillon::engine::cloud
