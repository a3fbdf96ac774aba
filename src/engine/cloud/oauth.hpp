#pragma once
// OAuth 2 for the cloud backends: the token record kept as JSON in the site's password, the
// requests to a service's token endpoint, and the sign-in that keeps a valid token, renews an
// expired one, or signs the user in through the web browser (authorization code with PKCE,
// redirected to a listener on 127.0.0.1:53682).
//
// Tokens are credentials: they never go into a log line.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// The OAuth token of a site. An empty text means the value is absent.
struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::string expiry;  // RFC 3339

  friend bool operator==(const Token&, const Token&) = default;
};

// {"access_token":..,"token_type":..} then "refresh_token" and "expiry" when not empty; no
// white space.
std::string oauth_token_to_json(const Token& token);
// The token, or none for a text that is not one JSON object with a string "access_token",
// optional string "token_type", "refresh_token" and "expiry" (each at most once), or whose
// access and refresh tokens are both empty. Other members are dropped.
std::optional<Token> oauth_token_from_json(std::string_view text);
// True when the access token is set and its expiry is unknown (empty) or more than 10
// seconds ahead. A damaged expiry counts as expired.
bool oauth_token_is_valid(const Token& token);
// The token as it stands once the service called it expired: the access token dropped, so
// that oauth_sign_in refreshes it. The one way a backend marks its token used up.
Token oauth_token_expired(Token token);
// The expiry text of a lifetime of `seconds` counted from `now`: RFC 3339 with "+00:00" and
// the shortest of 0, 3, 6 or 9 fraction digits that holds the time exactly. None when the
// instant cannot be represented.
std::optional<std::string> oauth_expiry_text(std::chrono::system_clock::time_point now,
                                             std::int64_t seconds);

// What a token endpoint's reply gives, its lifetime ("expires_in", a number or a decimal text)
// counted from `received`; texts of another type read as empty, a lifetime that cannot be read
// leaves the expiry unknown. The caller refuses a token without an access token.
Token oauth_read_token_reply(const nlohmann::json& reply,
                             std::chrono::system_clock::time_point received);

// The OAuth settings of one backend.
struct OAuthClient {
  std::string auth_url;
  std::string token_url;
  std::vector<std::string> scopes;
  std::string client_id;
  std::string client_secret;
  std::vector<std::pair<std::string, std::string>> extra_params;
  // Whether a renewal after a rejected token is announced (oauth_announce_renewal).
  bool announce_renewal = false;
  // What to check when the service refuses the sign-in, logged after the refusal itself (a
  // refusal on the sign-in page, a refused code exchange): never after a failure on this
  // computer (a sign-in address refused, the redirect port taken, no answer in time), whose
  // own sentence is the last word.
  std::string refused_hint = {};
};

// The status line of a renewal after the service rejected the access token: "Access token
// rejected, getting a new one…".
void oauth_announce_renewal(const CommandContext& ctx);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "name=value" pairs, both percent-encoded (a space as "%20"), joined with "&".
std::string oauth_encode_pairs(const FormPairs& pairs);

// POSTs the pairs, then client_id (always) and client_secret (when set), as a form to the
// token endpoint and reads the token from the JSON reply. A reply without a string
// "access_token" is FailedFinal after "The token response contained no access token.";
// the failures of the request layer keep their category.
boost::asio::awaitable<CloudResult<Token>> oauth_request_token(const CommandContext& ctx,
                                                               const HttpClientPtr& client,
                                                               const OAuthClient& oauth,
                                                               const FormPairs& pairs);

// Whether an address a sign-in, its code or another secret goes to may be used: an absolute
// https address, or http to this computer. Anything else (a file, a program's scheme, plain
// http across the network) never reaches the browser or carries a secret; the refusal is
// logged, naming the setting as `what` ("token URL").
bool secret_address_usable(const CommandContext& ctx, std::string_view what,
                           const std::string& address);

// The loopback redirect of the browser sign-in.
inline constexpr std::uint16_t kOAuthRedirectPort = 53682;
// "http://127.0.0.1:{port}/".
std::string oauth_redirect_uri(std::uint16_t port);

// The waits of a browser sign-in and the way the browser is opened. The defaults are those
// of the program; tests shorten the waits and bring their own browser.
struct SignInSettings {
  std::chrono::steady_clock::duration browser_timeout = std::chrono::seconds(300);
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(10);
  // Opens the URL in the user's web browser; its failure is ignored. Empty: xdg-open.
  std::function<void(const std::string&)> open_browser;
  // The port of the redirect listener (and of the redirect address sent): the one the
  // services' app registrations name, but for tests, which keep clear of ports the system
  // hands out to other connections.
  std::uint16_t redirect_port = kOAuthRedirectPort;
};

// A usable token for the site: the stored one while it is valid, else a refreshed one, else
// one from a browser sign-in. A new token is sent to the window as a renewed sign-in (the
// site without its credentials, the user name, the token's JSON). FailedFinal for a missing
// client ID and for a failed or refused sign-in, Cancelled, or the category of a failed code
// exchange.
boost::asio::awaitable<CloudResult<Token>> oauth_sign_in(
    const CommandContext& ctx, const HttpClientPtr& client, const OAuthClient& oauth,
    const core::Server& server, const core::Credentials& credentials, SignInSettings settings = {});

// The refresh step of oauth_sign_in alone, for a backend that must renew under a lock of its
// own and sign in through the browser outside it: "Refreshing the access token…", then the
// token endpoint asked with the token's refresh token (kept when the reply names none). None
// after "Refreshing the token failed, signing in again…" when the endpoint refused (or the token
// has no refresh token, silently); Cancelled. The new token is not reported to the window.
boost::asio::awaitable<CloudResult<std::optional<Token>>> oauth_refresh(const CommandContext& ctx,
                                                                        const HttpClientPtr& client,
                                                                        const OAuthClient& oauth,
                                                                        const Token& stored);

// The address to open in the browser: auth_url, "?" (or "&" when it has a query), then
// response_type, client_id, redirect_uri, state, code_challenge (base64url of SHA-256 of the
// verifier), code_challenge_method=S256, scope (when there are scopes) and the extra
// parameters.
std::string oauth_authorization_url(const OAuthClient& oauth, std::string_view state,
                                    std::string_view verifier,
                                    std::uint16_t redirect_port = kOAuthRedirectPort);
// The PKCE challenge of a verifier: 43 characters of base64url without padding.
std::string oauth_code_challenge(std::string_view verifier);
// The decoded query pairs of the request line of an HTTP request; empty without a query.
FormPairs oauth_read_redirect(std::string_view request);
// `count` characters drawn uniformly from the unreserved characters of URLs.
std::string oauth_random_text(std::size_t count);

}  // namespace quillon::engine::cloud
