#pragma once
// A fake OAuth 2 service for the sign-in tests, on a FakeHttpService: an authorization
// endpoint that sends the browser back to the loopback redirect with a code (or an error),
// and a token endpoint that checks every form body byte for byte, the PKCE verifier against
// the challenge the authorization request carried, and answers with a scripted token reply.
//
// FakeBrowser stands in for the user's web browser: given the sign-in address, it follows it
// to the service and on to the redirect, on a thread of its own, and keeps the page it got.
// It can first knock on the loopback listener the way real browsers do (an icon request, a
// connection that sends nothing, a request with another state).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

// base64url without padding of SHA-256 of the text.
std::string pkce_challenge(std::string_view verifier);
// The decoded pairs of an application/x-www-form-urlencoded text.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

// The redirect port of the browser sign-in tests: one the system never hands out for other
// connections (its ephemeral range, read from /proc), so no listener or outgoing connection of
// another test can hold it. The sign-in tests of one run are serialised on it.
std::uint16_t test_redirect_port();

class FakeOAuthServer {
 public:
  struct Settings {
    std::string client_id = "quillon-test-client";
    std::string client_secret;  // empty: none expected
    std::string code = "auth code/+1";
    // Instead of a code, the authorization endpoint sends these error parameters.
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    // The reply of the token endpoint to a good request.
    std::string token_reply =
        R"({"access_token":"fresh-access","token_type":"Bearer","refresh_token":"fresh-refresh","expires_in":3600})";
    // The refresh token the token endpoint accepts.
    std::string refresh_token = "stored-refresh";
    // Status of a good refresh (400 refuses it).
    std::uint16_t refresh_status = 200;
    // The path before "/authorize" and "/token" (a tenant's "/common/oauth2/v2.0").
    std::string path_prefix;
    // Where the two endpoints are served (a service whose token endpoint sits below its API).
    std::string authorize_path = "/authorize";
    std::string token_path = "/token";
  };

  FakeOAuthServer();
  explicit FakeOAuthServer(Settings settings);

  std::string auth_url() const {
    return service_.url(settings_.path_prefix + settings_.authorize_path);
  }
  std::string token_url() const {
    return service_.url(settings_.path_prefix + settings_.token_path);
  }
  FakeHttpService& service() { return service_; }

  // The refresh token the token endpoint accepts from now on.
  void set_refresh_token(std::string token);

  // What the token endpoint refused, one line per refused request (empty when all were good).
  std::vector<std::string> refusals() const;
  // The grant types of the accepted token requests, in order.
  std::vector<std::string> grants() const;
  // The query pairs of the last authorization request.
  std::vector<std::pair<std::string, std::string>> last_authorization() const;

 private:
  FakeResponse authorize(const RecordedRequest& request);
  FakeResponse token(const RecordedRequest& request);

  Settings settings_;
  mutable std::mutex mutex_;
  std::string challenge_;
  std::string redirect_uri_;  // as the authorization request named it
  std::vector<std::pair<std::string, std::string>> authorization_;
  std::vector<std::string> refusals_;
  std::vector<std::string> grants_;
  FakeHttpService service_;
};

class FakeBrowser {
 public:
  enum class Knock : std::uint8_t {
    Favicon,      // GET /favicon.ico without a query
    Silent,       // connects and sends nothing for `silent_hold`
    WrongState,   // the redirect's query with another state
    SplitRequest  // the real redirect, its request line's rest sent after the first
                  // piece is answered
  };
  struct Settings {
    std::vector<Knock> knocks;
    std::chrono::milliseconds silent_hold{300};
    bool follow = true;  // false: opens nothing (the user never signs in)
    // Connections another local process opens to the redirect port and leaves idle before the
    // redirect comes, held until the redirect is answered.
    int idle_crowd = 0;
    // Called before the crowd connects and once all its connections are made, on the browser's
    // thread (a test's chance to change what the listener meets).
    std::function<void()> before_crowd = {};
    std::function<void()> after_crowd = {};
  };

  FakeBrowser();
  explicit FakeBrowser(Settings settings);
  ~FakeBrowser();

  // The opener to hand to the sign-in.
  std::function<void(const std::string&)> opener();

  // Waits for the browser thread; the replies it got from the loopback listener, in order
  // (an empty text for a connection that got none).
  std::vector<std::string> replies();
  std::string opened_url();

 private:
  void run(std::string url);

  Settings settings_;
  std::mutex mutex_;
  std::string opened_;
  std::vector<std::string> replies_;
  std::vector<std::thread> threads_;
};

}  // namespace quillon::test
