#pragma once
// The addresses of Google Drive that are not the site's to choose: the API host a site without a
// host of its own talks to, Google's OAuth pages and the prefix of the Drive scopes. One table,
// which tests point at their fakes.
#include <string>

namespace quillon::engine::cloud::googledrive {

struct DriveEndpoints {
  std::string api_host = "www.googleapis.com";
  std::string auth_url = "https://accounts.google.com/o/oauth2/auth";
  std::string token_url = "https://oauth2.googleapis.com/token";
  std::string scope_prefix = "https://www.googleapis.com/auth/";
};

}  // namespace quillon::engine::cloud::googledrive
