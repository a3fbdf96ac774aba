#pragma once
// The API session of a signed-in account, and its saved form: a compact JSON text the window
// stores as the site's password, so that the next connect resumes the session instead of asking
// for the password. The text holds the session's tokens and the key passphrase derived from the
// password (its base64), never the password itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::engine::cloud::protondrive {

struct Session {
  std::uint8_t marker = 0;  // 1 while the record holds a session of this backend
  std::string uid;
  std::string access_token;
  std::string refresh_token;
  std::string salted_key_pass;  // base64 of the key passphrase
  std::string client_uid;       // "quillon-" and 24 lower-case hex digits

  friend bool operator==(const Session&, const Session&) = default;
};

// {"proton_drive_session":1,"uid":...,"client_uid":...}: the six members in that order, no
// white space.
std::string proton_session_text(const Session& session);

// The saved session a password text holds: one JSON object with the six members (any order,
// "client_uid" optional, others ignored; none given twice; marker an integer 0-255, the rest
// texts) or an array of the six values in order (the last one optional), accepted only with the
// marker 1 and a non-empty uid and refresh token. None: the text is the account password.
std::optional<Session> proton_read_session(std::string_view text);

}  // namespace quillon::engine::cloud::protondrive
