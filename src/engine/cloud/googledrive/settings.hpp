#pragma once
// What a Google Drive site's settings mean: the API base its host names, the folder shown as
// "/", the OAuth client of the sign-in and the yes/no and list settings.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.hpp"
#include "engine/cloud/googledrive/endpoints.hpp"
#include "engine/cloud/oauth.hpp"

namespace quillon::engine::cloud::googledrive {

// True only for a value that, trimmed, is exactly "true", "yes" or "1".
bool drive_setting_flag(std::string_view value);

// The items of an "export_formats" value between commas, each trimmed, without leading "."
// characters and in lower case; empty items dropped.
std::vector<std::string> drive_export_extensions(std::string_view setting);

// Each comma-separated item of a "scope" value, trimmed, after the scope prefix; empty items
// give nothing.
std::vector<std::string> drive_scopes(std::string_view setting, std::string_view prefix);

// The API base of a site's host (trimmed; the default API host when empty): "http://" for the
// loopback names 127.0.0.1, localhost and ::1 (in brackets) with the port, else "https://" with
// the port unless it is 0 or 443. No trailing "/".
std::string drive_base_url(std::string_view host, std::uint16_t port, std::string_view api_host);

// The id of the folder shown as "/": empty in Shared-with-me mode, else the root folder id when
// set, else the shared drive's id when set, else "root".
std::string drive_root_id(bool shared_with_me, std::string_view root_folder_id,
                          std::string_view team_drive);

// The OAuth client of a sign-in to the site: Google's pages, the scopes of the "scope" setting,
// the trimmed client id and secret, offline access with the consent prompt.
OAuthClient drive_oauth_client(const core::Server& site, const DriveEndpoints& endpoints);

}  // namespace quillon::engine::cloud::googledrive
