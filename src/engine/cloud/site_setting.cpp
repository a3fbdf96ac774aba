#include "engine/cloud/site_setting.hpp"

#include "core/unicode.hpp"

namespace quillon::engine::cloud {

std::string site_setting(const core::Server& site, std::string_view key) {
  return std::string(core::trim_unicode_whitespace(core::server_get_extra_setting(site, key)));
}

}  // namespace quillon::engine::cloud
