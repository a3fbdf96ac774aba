#pragma once
// The addresses of Google Photos that are not the site's to choose: the Library API's host,
// Google's OAuth pages, the prefix of the Photos scopes and the domain of the download addresses
// the API hands out. One table, which tests point at
// their fakes (a site that names a host of its own takes the API and the token endpoint there).
#include <string>

namespace quillon::engine::cloud::googlephotos {

struct PhotosEndpoints {
  std::string api_host = "photoslibrary.googleapis.com";
  std::string auth_url = "https://accounts.google.com/o/oauth2/auth";
  std::string token_url = "https://oauth2.googleapis.com/token";
  std::string scope_prefix = "https://www.googleapis.com/auth/";
  // The bearer goes with a download only to an https address on this domain (or one below it),
  // or to the API's own origin.
  std::string content_domain = "googleusercontent.com";
};

}  // namespace quillon::engine::cloud::googlephotos
