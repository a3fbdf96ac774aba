#pragma once
// The saved sign-in of an iCloud Drive site, kept as the site's password once a connect has
// signed in: the Apple ID password, the two-factor trust token and the session cookies, so that
// a later connect reuses the session without a new password proof or verification code.
//
//   {"password":"…","trust_token":"…","cookies":"a=1; b=2","cookie_scopes":[…]}
//
// "cookies" holds the names and values; "cookie_scopes" holds, in the same order, the scope
// each cookie was given ({"domain","host_only","path","secure"}), so that a restored cookie
// goes only where it went before. A record without scopes (or with a count that does not fit)
// restores its cookies for the setup service's host alone.
#include <optional>
#include <string>
#include <string_view>

#include "engine/cloud/icloud/cookies.hpp"

namespace quillon::engine::cloud::icloud {

struct Saved {
  std::string password;
  std::string trust_token;
  CookieJar cookies;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// The record a site's password text holds; none when the text is not one (it is then the
// password itself). A record is a JSON object, alone in the text but for white space, with a
// text "password"; "trust_token", "cookies" and "cookie_scopes" are optional; any other member
// is ignored; a member given twice or of the wrong type makes it no record. Cookie pieces
// without "=", with an empty name or an empty value are dropped. `setup_url` scopes cookies
// saved without a scope.
std::optional<Saved> icloud_saved_from_json(std::string_view text, std::string_view setup_url);

// The record's text: compact, "trust_token" and "cookies" (with their scopes) only when not
// empty.
std::string icloud_saved_to_json(const Saved& saved);

}  // namespace quillon::engine::cloud::icloud
