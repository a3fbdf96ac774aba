/*
 * Turns a Google Drive site's stored settings into the values the backend works with. The list
 * settings share one comma splitter, and the yes/no, address and root folder readers are plain
 * functions of their arguments. The OAuth client is put together from the site's settings and the
 * endpoints; nothing is kept between calls.
 */
#include "engine/cloud/googledrive/settings.hpp"

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::googledrive {

namespace {

// The comma-separated items of a text, each trimmed, empty ones dropped.
std::vector<std::string> comma_items(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    // After a trailing comma pos equals the text's size, where substr still gives an empty view,
    // so "a, ,b," yields "a" and "b".
    const std::string_view item = core::trim_unicode_whitespace(
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

}  // namespace

bool drive_setting_flag(std::string_view value) {
  const std::string_view trimmed = core::trim_unicode_whitespace(value);
  return trimmed == "true" || trimmed == "yes" || trimmed == "1";
}

std::vector<std::string> drive_export_extensions(std::string_view setting) {
  std::vector<std::string> out;
  for (const std::string& item : comma_items(setting)) {
    // A name of dots alone finds no other character; std::min turns that npos into the size,
    // giving an empty name that is dropped. ".DOCX, pdf, ." gives "docx" and "pdf".
    const std::string_view name =
        std::string_view(item).substr(std::min(item.find_first_not_of('.'), item.size()));
    if (!name.empty()) out.push_back(core::ascii_lower(name));
  }
  return out;
}

std::vector<std::string> drive_scopes(std::string_view setting, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& item : comma_items(setting)) {
    out.push_back(std::string(prefix) + item);
  }
  return out;
}

std::string drive_base_url(std::string_view host, std::uint16_t port, std::string_view api_host) {
  std::string_view name = core::trim_unicode_whitespace(host);
  if (name.empty()) name = api_host;
  // The comparison is exact, so "LocalHost" does not match and takes the last return.
  if (name == "127.0.0.1" || name == "localhost") return fmt::format("http://{}:{}", name, port);
  if (name == "::1") return fmt::format("http://[::1]:{}", port);
  return cloud_site_base_url(name, port);
}

// The order of the tests is the precedence: a root folder id wins over a shared drive. The empty
// id of Shared-with-me mode is what send_file refuses to upload into.
std::string drive_root_id(bool shared_with_me, std::string_view root_folder_id,
                          std::string_view team_drive) {
  if (shared_with_me) return {};
  if (!root_folder_id.empty()) return std::string(root_folder_id);
  if (!team_drive.empty()) return std::string(team_drive);
  return "root";
}

OAuthClient drive_oauth_client(const core::Server& site, const DriveEndpoints& endpoints) {
  return OAuthClient{
      .auth_url = endpoints.auth_url,
      .token_url = endpoints.token_url,
      .scopes = drive_scopes(core::server_get_extra_setting(site, "scope"), endpoints.scope_prefix),
      .client_id = site_setting(site, "client_id"),
      .client_secret = site_setting(site, "client_secret"),
      .extra_params = {{"access_type", "offline"}, {"prompt", "consent"}},
  };
}

}  // namespace quillon::engine::cloud::googledrive
