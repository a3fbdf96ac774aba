#pragma once
// What an iCloud sign-in keeps between requests: the web client's identifiers, the session
// headers Apple's replies hand out (and the sign-in requests send back), the two-factor trust
// token and the cookie jar. Every reply of the sign-in, setup and drive services passes through
// icloud_capture_reply_headers.
#include <string>
#include <string_view>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/icloud/cookies.hpp"

namespace quillon::engine::cloud::icloud {

struct ICloudAuthState {
  std::string client_id;
  std::string frame_id;  // a random UUID, sent as "auth-" followed by it
  std::string scnt;
  std::string session_id;
  std::string session_token;
  std::string account_country;
  std::string auth_attributes;
  std::string trust_token;
  CookieJar cookies;
  bool two_factor_required = false;

  std::string frame_text() const { return "auth-" + frame_id; }
};

// The reply's cookies into the jar (scoped to `url`, the address that answered), then each
// session header that is present, not empty and visible ASCII into its field; a header that is
// missing leaves its field as it was.
void icloud_capture_headers(ICloudAuthState& state, const HttpHeaders& headers,
                            std::string_view url);
inline void icloud_capture_reply_headers(ICloudAuthState& state, const HttpReply& reply) {
  icloud_capture_headers(state, reply.headers(), reply.url());
}

// A new random version-4 UUID in its 36-character lower-case form.
std::string icloud_random_uuid();

}  // namespace quillon::engine::cloud::icloud
