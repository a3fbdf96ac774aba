// OAuth: the token record's JSON and validity, the encoders, the redirect reader, token
// requests against the fake token endpoint (which checks every form body byte for byte), and
// the browser sign-in on the fixed loopback port with the fake service and a fake browser.
#include "engine/cloud/oauth.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <thread>

#include "cloud_fixture.hpp"
#include "engine/cloud/timestamps.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using std::chrono::system_clock;

// Gives the expiry text for a moment counted from now, for tokens a test wants valid or expired.
// The result is dereferenced unchecked, so the lifetime must be one that oauth_expiry_text turns
// into text.
std::string expiry_in(std::chrono::seconds from_now) {
  return *oauth_expiry_text(system_clock::now(), from_now.count());
}

TEST(OAuthToken, JsonIsWrittenCompactlyAndReadsBack) {
  struct Case {
    Token token;
    const char* json;
  };
  const Case cases[] = {
      {{"a", "", "", ""}, R"({"access_token":"a","token_type":""})"},
      {{"a", "Bearer", "r", "2025-03-01T10:15:30.1234567+00:00"},
       R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","expiry":"2025-03-01T10:15:30.1234567+00:00"})"},
      {{"", "", "r", ""}, R"({"access_token":"","token_type":"","refresh_token":"r"})"},
      {{"q\"\\/\b\f\n\r\t\x01\x1f\xc3\xa9", "", "", ""},
       "{\"access_token\":\"q\\\"\\\\/"
       "\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9\",\"token_type\":\"\"}"},
  };
  for (const Case& c : cases) {
    // The same text is used in both directions, so member order and spacing are fixed exactly, and
    // a member left out has to read back as an empty string.
    EXPECT_EQ(oauth_token_to_json(c.token), c.json);
    EXPECT_EQ(oauth_token_from_json(c.json), c.token) << c.json;
  }
}

TEST(OAuthToken, ReadingRefusesWhatIsNotAToken) {
  // One non-empty token, access or refresh, is enough; with both empty or both missing the text is
  // refused. A known member of the wrong type, a repeated member and text after the object are
  // refused as well. Unknown members of whatever shape are skipped, and white space around the
  // object is accepted.
  const std::pair<const char*, std::optional<Token>> cases[] = {
      {"", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {R"({"token_type":"x"})", std::nullopt},
      {R"({"access_token":"a"} x)", std::nullopt},
      {R"({"access_token":"","refresh_token":""})", std::nullopt},
      {R"({"access_token":"a","refresh_token":null})", std::nullopt},
      {R"({"access_token":5})", std::nullopt},
      {R"({"access_token":"a","access_token":"b"})", std::nullopt},
      {R"({"access_token":"a","expiry":{"nested":1}})", std::nullopt},
      {" \n{\"access_token\":\"a\"}\t\r\n ", Token{"a", "", "", ""}},
      {R"({"expiry":"e","extra":{"deep":[1,2,{"x":null}]},"n":1.5,"access_token":"a"})",
       Token{"a", "", "", "e"}},
      {R"({"access_token":"","refresh_token":"r"})", Token{"", "", "r", ""}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(oauth_token_from_json(text), expected) << text;
}

TEST(OAuthToken, ValidityLeavesTenSecondsOfMargin) {
  // The clock is read once, so the expiries below share one starting point. Validity is judged
  // against a later reading, which is why the valid case has 12 seconds: with a margin of 10, the
  // loop has about two seconds to reach it. The case at 9 seconds is inside the margin from the
  // start and can only get older.
  const auto now = system_clock::now();
  auto at = [&](std::int64_t seconds) { return *oauth_expiry_text(now, seconds); };
  // An empty expiry means the token does not expire, but an expiry that cannot be read, such as a
  // bare number or 30 February, makes it invalid. The years 1, 2999 and 9999 lie outside what a
  // 64-bit nanosecond clock can hold (roughly 1677 to 2262), so the comparison must not overflow
  // into the wrong answer.
  const std::pair<Token, bool> cases[] = {
      {{"a", "", "", ""}, true},
      {{"", "", "r", ""}, false},
      {{"a", "", "", "2000-01-01T00:00:00Z"}, false},
      {{"a", "", "", at(9)}, false},
      {{"a", "", "", at(12)}, true},
      {{"a", "", "", at(-5)}, false},
      {{"a", "", "", "soon"}, false},
      {{"a", "", "", "1700000000"}, false},
      {{"a", "", "", "2999-01-01T02:00:00+02:00"}, true},
      {{"a", "", "", "9999-12-31T23:59:59Z"}, true},
      {{"a", "", "", "2999-02-30T00:00:00Z"}, false},
      {{"a", "", "", "0001-01-01T00:00:00Z"}, false},
  };
  for (const auto& [token, valid] : cases)
    EXPECT_EQ(oauth_token_is_valid(token), valid) << token.expiry;
  // An offset is the same instant in UTC.
  EXPECT_EQ(parse_rfc3339("2025-03-01T12:15:30+02:00"), parse_rfc3339("2025-03-01T10:15:30Z"));
}

TEST(OAuthToken, ExpiryTextUsesTheShortestExactFraction) {
  // The base is 10:00:00 UTC on 1 March 2025. With the lifetime of 60 seconds added below, the
  // expected texts read 10:01:00.
  const auto base = system_clock::time_point(
                        std::chrono::sys_days(std::chrono::year(2025) / std::chrono::March / 1)) +
                    std::chrono::hours(10);
  using std::chrono::nanoseconds;
  // The fraction has 0, 3, 6 or 9 digits, whichever is the fewest that loses nothing. 123456000 ns
  // fits in six digits, but 123456700 ns would lose its last 700 ns there and so takes nine.
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), "2025-03-01T10:01:00+00:00"},
      {nanoseconds(500'000'000), "2025-03-01T10:01:00.500+00:00"},
      {nanoseconds(123'456'000), "2025-03-01T10:01:00.123456+00:00"},
      {nanoseconds(123'456'700), "2025-03-01T10:01:00.123456700+00:00"},
  };
  for (const auto& [fraction, text] : cases) {
    // The cast is needed because the clock's own tick may be coarser than a nanosecond, and then
    // the sum would not convert to its time point implicitly.
    EXPECT_EQ(
        oauth_expiry_text(base + std::chrono::duration_cast<system_clock::duration>(fraction), 60),
        text);
  }
  // Absurd lifetimes still give a usable expiry: far ahead, or long past.
  EXPECT_TRUE(oauth_token_is_valid({"a", "", "", *oauth_expiry_text(base, INT64_MAX)}));
  // Adding the lowest 64-bit lifetime to the base would overflow if done directly. The result
  // still has to be a text, since it is dereferenced here, and it has to lie in the past.
  EXPECT_FALSE(oauth_token_is_valid({"a", "", "", *oauth_expiry_text(base, INT64_MIN)}));
}

TEST(OAuthUrls, PairsAuthorizationUrlAndChallenge) {
  // No pairs give an empty text without a stray separator, and an empty value keeps its equals
  // sign. A space becomes %20 and not a plus, while a real plus becomes %2B, so the two cannot be
  // confused by the reader.
  EXPECT_EQ(oauth_encode_pairs({}), "");
  EXPECT_EQ(oauth_encode_pairs({{"a b", "x&y=z+\xc3\xa9"}, {"empty", ""}}),
            "a%20b=x%26y%3Dz%2B%C3%A9&empty=");

  // The space in the client ID and the two scopes show the encoding at work: the scopes are joined
  // by one space, which arrives as %20. The extra pair comes last in the address, after the scope.
  OAuthClient oauth{"https://auth.example/authorize", "", {"files.read", "offline"}, "id 1", "",
                    {{"access_type", "offline"}}};
  const std::string verifier(64, 'v');
  const std::string challenge = oauth_code_challenge(verifier);
  EXPECT_EQ(challenge, test::pkce_challenge(verifier));
  // The S256 challenge is a SHA-256 digest of 32 bytes in URL-safe base64 without padding: 256
  // bits at 6 bits a character need 43 characters, where padding would make it 44.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(oauth_authorization_url(oauth, "st", verifier),
            "https://auth.example/authorize?response_type=code&client_id=id%201&redirect_uri="
            "http%3A%2F%2F127.0.0.1%3A53682%2F&state=st&code_challenge=" +
                challenge +
                "&code_challenge_method=S256&scope=files.read%20offline&access_type=offline");
  // An address that already has a query is continued with an ampersand instead of a second
  // question mark. With no scopes, the scope parameter disappears entirely and is not sent empty.
  oauth.auth_url += "?prompt=login";
  oauth.scopes.clear();
  EXPECT_EQ(oauth_authorization_url(oauth, "st", verifier),
            "https://auth.example/authorize?prompt=login&response_type=code&client_id=id%201&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2F&state=st&code_challenge=" +
                challenge + "&code_challenge_method=S256&access_type=offline");
}

TEST(OAuthUrls, RandomTextsUseTheUnreservedCharacters) {
  const std::string a = oauth_random_text(64);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(
      a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
      std::string::npos);
  // Two draws of 64 characters agree only by a chance too small to matter, so equal texts mean
  // that the generator repeats itself.
  EXPECT_NE(a, oauth_random_text(64));
  // Every character turns up, so none is left out of the draw.
  const std::string many = oauth_random_text(20'000);
  // The alphabet has 26 + 26 + 10 + 4 = 66 characters. An even draw of 20,000 gives each about 300
  // turns, so a missing one points to a faulty range and not to bad luck.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 66u);
}

TEST(OAuthRedirect, QueryOfTheRequestLineIsDecoded) {
  using P = FormPairs;
  // Only the target on the first line counts, with or without the protocol after it. A plus and
  // %20 both read as a space, and a pair is split at its first equals sign, so d=1=2 gives the
  // value 1=2. Empty pieces between ampersands are dropped, but an empty name with a value is
  // kept. The byte 0xFF is not valid UTF-8 and comes back as the replacement character, EF BF BD.
  const std::pair<const char*, P> cases[] = {
      {"GET /?code=a%2Fb&state=s HTTP/1.1\r\nHost: x\r\n\r\n", P{{"code", "a/b"}, {"state", "s"}}},
      {"GET /any/path?error=access_denied&error_description=Not+now%20thanks HTTP/1.1\r\n",
       P{{"error", "access_denied"}, {"error_description", "Not now thanks"}}},
      {"GET /favicon.ico HTTP/1.1\r\n", P{}},
      {"GET /?a&&b=&=c&d=1=2 HTTP/1.1", P{{"a", ""}, {"b", ""}, {"", "c"}, {"d", "1=2"}}},
      {"GET\t  /?x=%FF HTTP/1.1", P{{"x", "\xef\xbf\xbd"}}},
      {"GET /?x=1", P{{"x", "1"}}},
      {"", P{}},
      {"GET", P{}},
      {"GET /?line=1\nGET /?line=2", P{{"line", "1"}}},
  };
  for (const auto& [text, pairs] : cases) EXPECT_EQ(oauth_read_redirect(text), pairs) << text;
}

// ---------------------------------------------------------------------------------------
// Token requests and sign-in against the fake service

class OAuthTest : public CloudTest {
 protected:
  // Points a client at the fake server. The secret has to equal the one in that server's settings
  // when a test sets one; the other tests leave it empty.
  OAuthClient oauth_for(const test::FakeOAuthServer& server, std::string secret = {}) {
    return OAuthClient{server.auth_url(),     server.token_url(), {"files"},
                       "quillon-test-client", std::move(secret),  {}};
  }
  // Runs one token request to its end and returns its result. The coroutine takes everything as
  // parameters because those are kept in its own frame; captures would live in the temporary
  // lambda, which can be gone before the coroutine finishes.
  CloudResult<Token> request(const OAuthClient& oauth, FormPairs pairs) {
    return run([](CommandContext ctx, HttpClientPtr http, OAuthClient oauth,
                  FormPairs pairs) -> asio::awaitable<CloudResult<Token>> {
      co_return co_await oauth_request_token(ctx, http, oauth, pairs);
    }(context(), client(), oauth, std::move(pairs)));
  }
  // Runs a whole sign-in the way a site would start it, with the stored token's JSON in the
  // password field. A given browser replaces the opener in the settings and must outlive the call.
  // With a null browser the opener from the settings stays, which for fast() does nothing, so no
  // redirect ever comes.
  CloudResult<Token> sign_in(const OAuthClient& oauth, std::string stored,
                             test::FakeBrowser* browser, SignInSettings settings = fast()) {
    if (browser) settings.open_browser = browser->opener();
    core::Server server;
    server.host = "drive.example";
    core::Credentials credentials;
    credentials.user = "someone";
    credentials.password = std::move(stored);
    return run([](CommandContext ctx, HttpClientPtr http, OAuthClient oauth, core::Server server,
                  core::Credentials credentials,
                  SignInSettings settings) -> asio::awaitable<CloudResult<Token>> {
      co_return co_await oauth_sign_in(ctx, http, oauth, server, credentials, settings);
    }(context(), client(), oauth, server, credentials, settings));
  }
  // Limits short enough that a sign-in which hangs fails the test within seconds. Tests that need
  // a longer wait raise the single limits on their own copy.
  static SignInSettings fast() {
    SignInSettings s;
    s.browser_timeout = 3s;
    s.read_timeout = 300ms;
    s.open_browser = [](const std::string&) {};
    s.redirect_port = test::test_redirect_port();
    return s;
  }
  // The renewed sign-ins sent, and the log lines.
  std::pair<std::vector<SignInRenewed>, std::vector<std::string>> events() {
    // Draining takes the events out of the queue, so each call reports only what came since the
    // one before. A test that needs both the renewals and the log lines must take them from one
    // call.
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    std::pair<std::vector<SignInRenewed>, std::vector<std::string>> out;
    for (auto& [id, event] : pairs) {
      if (auto* r = std::get_if<SignInRenewed>(&event)) out.first.push_back(*r);
      if (auto* l = std::get_if<LogMessage>(&event)) out.second.push_back(l->text);
    }
    return out;
  }
};

TEST_F(OAuthTest, TokenRepliesAreReadByTheirRules) {
  struct Case {
    const char* reply;
    std::uint16_t status;
    std::optional<std::int64_t> lifetime;  // none: no expiry expected
    std::optional<CommandResult> error;
  };
  // A lifetime counts as a whole number, also inside a string and with a sign. 3600.0, 1h and
  // 18446744073709551615, which is 2^64 - 1 and too large for a signed 64-bit number, give a token
  // without an expiry instead of an error. A JSON reply without a usable access token is final, as
  // are 401 and 403, while a 400 or a body that is not JSON is an ordinary failure.
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":3600})", 200, 3600, {}},
      {R"({"access_token":"a","expires_in":"3600"})", 200, 3600, {}},
      {R"({"access_token":"a","expires_in":"+60"})", 200, 60, {}},
      {R"({"access_token":"a","expires_in":-30})", 200, -30, {}},
      {R"({"access_token":"a","expires_in":3600.0})", 200, {}, {}},
      {R"({"access_token":"a","expires_in":"1h"})", 200, {}, {}},
      {R"({"access_token":"a","expires_in":18446744073709551615})", 200, {}, {}},
      {R"({"access_token":"a","unknown":[1]})", 200, {}, {}},
      {R"([])", 200, {}, CommandResult::FailedFinal},
      {R"({"access_token":null})", 200, {}, CommandResult::FailedFinal},
      {R"({"access_token":7})", 200, {}, CommandResult::FailedFinal},
      {R"({"error":"x"})", 400, {}, CommandResult::Failed},
      {R"({"error":"x"})", 401, {}, CommandResult::FailedFinal},
      {R"({"error":"x"})", 403, {}, CommandResult::FailedFinal},
      {"not json", 200, {}, CommandResult::Failed},
  };
  FakeHttpService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The route is set again for each case on the same service and replaces the reply of the case
    // before. The case is captured by value, so the handler does not depend on the loop variable.
    service.route("POST", "/token",
                  [c](const RecordedRequest&) { return FakeResponse::json(c.reply, c.status); });
    OAuthClient oauth{"", service.url("/token"), {}, "", "", {}};
    // The moment at which the request reads the clock is unknown, but it lies between these two
    // readings. The expiry is therefore checked as a range: for 3600 it must fall from before +
    // 3600 s to after + 3600 s.
    const auto before = system_clock::now();
    auto token = request(oauth, {{"grant_type", "refresh_token"}, {"refresh_token", "r t"}});
    const auto after = system_clock::now();
    if (c.error) {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error(), *c.error);
      // Of the final failures, those with status 200 are the replies that were read but held no
      // access token, and only they are checked for this sentence.
      if (c.status == 200 && *c.error == CommandResult::FailedFinal) {
        auto lines = log_texts();
        EXPECT_EQ(lines.back(), "The token response contained no access token.");
      }
      continue;
    }
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->access_token, "a");
    EXPECT_EQ(token->token_type, "");
    EXPECT_EQ(token->refresh_token, "");
    if (!c.lifetime) {
      EXPECT_EQ(token->expiry, "");
      continue;
    }
    auto expiry = parse_rfc3339(token->expiry);
    ASSERT_TRUE(expiry.has_value()) << token->expiry;
    EXPECT_TRUE(token->expiry.ends_with("+00:00"));
    EXPECT_GE(*expiry, before + std::chrono::seconds(*c.lifetime));
    EXPECT_LE(*expiry, after + std::chrono::seconds(*c.lifetime));
  }
  // The body: the caller's pairs, then the client ID even when empty, never in a header.
  auto requests = service.requests();
  // The first recorded request belongs to the first case, but the pairs sent are the same for all
  // of them.
  EXPECT_EQ(requests.front().body, "grant_type=refresh_token&refresh_token=r%20t&client_id=");
  EXPECT_EQ(requests.front().header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests.front().has_header("Authorization"));
}

TEST_F(OAuthTest, AClientIdOfSpacesFailsBeforeAnythingElse) {
  OAuthClient oauth{"", "", {}, "   ", "", {}};
  // The stored token has no expiry and would be valid by itself, and both addresses are empty. The
  // client ID is still what gets reported, which shows that it is checked before either of them.
  auto token = sign_in(oauth, oauth_token_to_json({"a", "", "", ""}), nullptr);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), CommandResult::FailedFinal);
  auto [renewed, lines] = events();
  EXPECT_TRUE(renewed.empty());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "No client ID set. Enter your registered app's client ID in the site's "
                       "settings."});
}

TEST_F(OAuthTest, AValidStoredTokenIsUsedAsItIs) {
  test::FakeOAuthServer server;
  // Sixty seconds is well beyond the ten-second margin, so no refresh is due even if the test runs
  // slowly.
  const Token stored{"a", "Bearer", "r", expiry_in(60s)};
  auto token = sign_in(oauth_for(server), oauth_token_to_json(stored), nullptr);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, stored);
  auto [renewed, lines] = events();
  EXPECT_TRUE(renewed.empty());
  EXPECT_TRUE(lines.empty());
  // No request at all reached the server, so the token was judged by its expiry alone.
  EXPECT_EQ(server.service().request_count(), 0u);
}

TEST_F(OAuthTest, RefreshKeepsTheOldRefreshTokenWhenNoNewOneComes) {
  for (bool new_refresh : {true, false}) {
    SCOPED_TRACE(new_refresh);
    test::FakeOAuthServer::Settings settings;
    // The ampersand would split the form body if the secret were sent unencoded, and the fake
    // server would then refuse the request.
    settings.client_secret = "s3cr&t";
    if (!new_refresh) settings.token_reply = R"({"access_token":"fresh-access","expires_in":60})";
    test::FakeOAuthServer server(settings);
    // The expiry in the past rules out using the token as it is, and the refresh token makes a
    // renewal possible without a browser.
    const Token stored{"old", "Bearer", "stored-refresh", "2000-01-01T00:00:00Z"};
    auto token = sign_in(oauth_for(server, "s3cr&t"), oauth_token_to_json(stored), nullptr);
    ASSERT_TRUE(token.has_value());
    // The message after the check is built only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
    EXPECT_EQ(server.grants(), std::vector<std::string>{"refresh_token"});
    EXPECT_EQ(token->access_token, "fresh-access");
    // Without a new refresh token in the reply the old one must be carried over; otherwise the
    // next renewal would have nothing to send and the user would have to sign in again.
    EXPECT_EQ(token->refresh_token, new_refresh ? "fresh-refresh" : "stored-refresh");
    auto [renewed, lines] = events();
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_EQ(renewed[0].server.host, "drive.example");
    EXPECT_EQ(renewed[0].user, "someone");
    // The event carries the whole token as JSON, in the form that is stored as the password, so it
    // must read back as the token that was returned.
    EXPECT_EQ(oauth_token_from_json(renewed[0].secret), *token);
    EXPECT_EQ(lines.front(), "Refreshing the access token\u2026");
    // Both new tokens begin with this prefix, so one search per line shows that neither was
    // written to the log.
    for (const auto& line : lines) EXPECT_EQ(line.find("fresh-"), std::string::npos) << line;
  }
}

// A sign-in or token address that is not https (or http to this computer) reaches neither the
// browser nor a token request: no file, no program's scheme, no plain http across the network.
TEST_F(OAuthTest, OnlyHttpsSignInAddressesAreUsed) {
  test::FakeOAuthServer server;
  const Token stored{"old", "Bearer", "stored-refresh", "2000-01-01T00:00:00Z"};
  struct Case {
    std::string auth_url;
    std::string token_url;
    const char* refused;  // what the error line names
  };
  // The trailing # in the first address would turn the query appended to it into a fragment; the
  // error line names the address without it. An address with no scheme is refused like one with
  // the wrong scheme.
  const Case cases[] = {
      {"file:///home/someone/x.desktop#", server.token_url(),
       "The authorization URL \"file:///home/someone/x.desktop\""},
      {"javascript:alert(1)", server.token_url(), "The authorization URL"},
      {"http://192.0.2.55/authorize", server.token_url(), "The authorization URL"},
      {"/authorize", server.token_url(), "The authorization URL"},
      {server.auth_url(), "file:///etc/passwd", "The token URL"},
      {server.auth_url(), "http://192.0.2.55/token", "The token URL \"http://192.0.2.55/token\""},
      {server.auth_url(), "ftp://192.0.2.55/token", "The token URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth_url + " " + c.token_url);
    OAuthClient oauth = oauth_for(server);
    oauth.auth_url = c.auth_url;
    oauth.token_url = c.token_url;
    std::vector<std::string> opened;
    SignInSettings settings = fast();
    settings.open_browser = [&](const std::string& url) { opened.push_back(url); };
    settings.redirect_port = test::test_redirect_port();
    // A bad token address is refused at the renewal, then again before the browser opens.
    const bool token_case = std::string_view(c.refused).starts_with("The token URL");
    // The token cases need an expired token with a refresh token, so that the renewal is tried
    // first. The others start with nothing stored and go straight to the browser step.
    auto token = sign_in(oauth, token_case ? oauth_token_to_json(stored) : "", nullptr, settings);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), CommandResult::FailedFinal);
    EXPECT_TRUE(opened.empty());
    auto [renewed, lines] = events();
    EXPECT_TRUE(renewed.empty());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.refused)) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(
        "is not an https address, so it is not used. Correct it in the site's settings, or leave "
        "it empty for the service's own."))
        << lines.back();
    // The invitation to use the browser must not appear either: the addresses are checked before
    // the sign-in is announced.
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("Sign in using the browser"), std::string::npos) << line;
    }
  }
  // None of the cases obtained a token, although each had one address of the pair that was valid.
  EXPECT_TRUE(server.grants().empty());
}

// The browser sign-in listens on the one fixed loopback port: these tests hold a CTest
// resource lock on it.
class OAuthSignInTest : public OAuthTest {};

TEST_F(OAuthSignInTest, BrowserSignInExchangesTheCodeWithItsVerifier) {
  test::FakeOAuthServer server;
  test::FakeBrowser browser;
  // The code goes to a host other than the sign-in page's: the log names both.
  OAuthClient oauth = oauth_for(server);
  // The nine characters of the numeric address are replaced by the name. Both reach the same fake
  // server, but as texts the hosts differ, and that is what brings up the third log line.
  oauth.token_url.replace(oauth.token_url.find("127.0.0.1"), 9, "localhost");
  auto token = sign_in(oauth, "", &browser);
  ASSERT_TRUE(token.has_value()) << fmt::format("{}", fmt::join(events().second, " | "));
  EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
  EXPECT_EQ(server.grants(), std::vector<std::string>{"authorization_code"});
  EXPECT_EQ(token->access_token, "fresh-access");
  EXPECT_EQ(token->token_type, "Bearer");
  auto replies = browser.replies();
  ASSERT_EQ(replies.size(), 1u);
  // The reply is compared whole, so the length has to follow the wording: 30 bytes of opening
  // tags, 66 of text and 18 of closing tags make 114. A change to the sentence changes the number
  // too.
  EXPECT_EQ(replies[0],
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            "114\r\nConnection: close\r\n\r\n<!doctype html><html><body><p>Sign-in complete. You "
            "can close this window and return to Quillon.</p></body></html>");
  auto authorization = server.last_authorization();
  // The pairs are read by position below, in the order the authorization address has them:
  // response_type, client_id, redirect_uri, state, code_challenge, code_challenge_method, scope.
  // Stopping here on a shorter list keeps the indexing in range.
  ASSERT_GE(authorization.size(), 7u);
  EXPECT_EQ(authorization[3].first, "state");
  EXPECT_EQ(authorization[3].second.size(), 32u);
  EXPECT_EQ(authorization[5],
            (std::pair<std::string, std::string>{"code_challenge_method", "S256"}));
  auto [renewed, lines] = events();
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].secret, oauth_token_to_json(*token));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Sign in using the browser window that just opened.");
  EXPECT_EQ(lines[1], "If no browser window opened, visit " + browser.opened_url());
  EXPECT_EQ(lines[2], "Signing in at 127.0.0.1; the sign-in code goes to localhost.");
  for (const auto& line : lines) EXPECT_EQ(line.find("fresh-"), std::string::npos) << line;
}

TEST_F(OAuthSignInTest, StrayConnectionsAreAnsweredAndTheSignInWaitsOn) {
  using Knock = test::FakeBrowser::Knock;
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  test::FakeOAuthServer server;
  // The knocks come before the real redirect. The split request sends its first piece without the
  // state, and the silent one connects and sends nothing.
  test::FakeBrowser browser(
      {{Knock::Favicon, Knock::WrongState, Knock::SplitRequest, Knock::Silent}});
  // Connections are answered side by side: the silent one, opened before the redirect, does
  // not hold the redirect back for its read limit.
  SignInSettings settings = fast();
  // The read limit is above the 15 seconds allowed below on purpose. If the silent connection held
  // the redirect back until its limit, the sign-in would take 20 seconds and the time check would
  // fail.
  settings.read_timeout = 20s;
  settings.browser_timeout = 30s;
  const auto started = std::chrono::steady_clock::now();
  auto token = sign_in(oauth_for(server), "", &browser, settings);
  ASSERT_TRUE(token.has_value()) << fmt::format("{}", fmt::join(events().second, " | "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  auto replies = browser.replies();
  // Four knocks and the real redirect make five entries. The silent connection is the last of
  // them, after the redirect's reply, because it ends only when the listener closes.
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], not_found);  // the icon
  EXPECT_EQ(replies[1], not_found);  // another state
  EXPECT_EQ(replies[2], not_found);  // judged on the first piece, which lacks the state
  EXPECT_TRUE(replies[3].starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(replies[4], "");  // the silent connection was closed unanswered with the sign-in
}

// The descriptors the test process may still open, for the time of a test.
class DescriptorRoom {
 public:
  // Saves the present limit before lowering it, since the destructor and set() both work from the
  // saved value. The room is counted from the descriptors open at this moment, so servers and
  // browsers made earlier are already included.
  explicit DescriptorRoom(rlim_t room) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    set(open_now() + room);
  }
  // A copy would put the old limit back when it is destroyed, while the first object still counts
  // on the lowered one.
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;
  ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // Lowers only the soft limit and leaves the hard one as it was, so the old value can be restored
  // without privileges. The limit bounds the numbers of new descriptors; those already open above
  // it keep working. A failed check here returns from this function only and does not stop the
  // caller.
  void set(rlim_t limit) {
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // Counts the entries of /proc/self/fd, one for each open descriptor, including the one that the
  // listing itself holds while it runs. This needs a system with a Linux-style /proc.
  static rlim_t open_now() {
    rlim_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++count;
    }
    return count;
  }

 private:
  rlimit saved_{};
};

// User and system time of the whole process, all threads together, so a loop spinning on failed
// system calls shows up as well. 1 s and 250,000 us count as 1.25.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Another local process holding hundreds of idle connections to the redirect port, with the
// program near its limit of open files: the listener holds only a few (the oldest go), and the
// real redirect that comes after them is answered.
TEST_F(OAuthSignInTest, AnIdleCrowdAtTheDescriptorLimitDoesNotKeepTheRedirectOut) {
  test::FakeOAuthServer server;
  test::FakeBrowser::Settings crowded;
  // Far more connections than the room of 48 descriptors set below, so a listener that kept them
  // all would run out before the redirect arrives.
  crowded.idle_crowd = 300;
  test::FakeBrowser browser(crowded);
  SignInSettings settings = fast();
  // Longer than the ten seconds for the whole sign-in, so the crowd cannot simply time out and
  // make way; room has to come from dropping the oldest.
  settings.read_timeout = 30s;  // each idle connection would be held this long
  settings.browser_timeout = 10s;
  // Declared outside the block so that it survives the lowered limit. The starting value is a
  // failure, so the check below passes only on a result from the sign-in itself.
  CloudResult<Token> token = std::unexpected(CommandResult::Failed);
  {
    // The block ends the lowered limit as soon as the sign-in returns, before the checks and the
    // reading of the replies need descriptors of their own.
    DescriptorRoom room(48);
    token = sign_in(oauth_for(server), "", &browser, settings);
  }
  ASSERT_TRUE(token.has_value()) << fmt::format("{}", fmt::join(events().second, " | "));
  const auto replies = browser.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].starts_with("HTTP/1.1 200 OK\r\n")) << replies[0];
}

// With no descriptor left at all, the listener waits between refused accepts instead of
// spinning, and takes the redirect once descriptors are free again.
TEST_F(OAuthSignInTest, ARefusedAcceptWaitsAndTheSignInGoesOnWaitingForTheRedirect) {
  test::FakeOAuthServer server;
  // Empty until the browser calls before_crowd, and declared before the browser because both
  // callbacks use it by reference.
  std::optional<DescriptorRoom> room;
  // A negative start lets the later check for at least zero show that after_crowd really ran and
  // measured something.
  double spent = -1;
  test::FakeBrowser::Settings crowded;
  crowded.idle_crowd = 2;  // pending, never taken while no descriptor is free
  crowded.before_crowd = [&] {
    // The first step saves the limit and the second lowers it to 3. New descriptors could then
    // only be numbered 0 to 2, which the standard streams normally occupy, so an accept finds none
    // free.
    room.emplace(0);
    room->set(3);
  };
  crowded.after_crowd = [&] {
    // The listener meets refused accepts for the whole second measured here. A loop without a
    // pause would use close to a full CPU second; one that waits stays far below the 0.3 allowed.
    // Only then does the reset give the descriptors back.
    const double before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    spent = cpu_seconds() - before;
    room.reset();
  };
  test::FakeBrowser browser(crowded);
  SignInSettings settings = fast();
  // Has to outlast the second without descriptors and still leave time for the redirect that
  // follows.
  settings.browser_timeout = 15s;
  auto token = sign_in(oauth_for(server), "", &browser, settings);
  ASSERT_TRUE(token.has_value()) << fmt::format("{}", fmt::join(events().second, " | "));
  EXPECT_GE(spent, 0);
  EXPECT_LT(spent, 0.3) << "CPU seconds spent in one second with no descriptor free";
  const auto replies = browser.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].starts_with("HTTP/1.1 200 OK\r\n")) << replies[0];
}

TEST_F(OAuthSignInTest, ARefusalIsReportedWithItsDescription) {
  for (bool described : {true, false}) {
    test::FakeOAuthServer::Settings settings;
    // The fake service sends the browser back with an error instead of a code, so no token request
    // follows.
    settings.error = "access_denied";
    if (described) settings.error_description = "The user said no";
    test::FakeOAuthServer server(settings);
    test::FakeBrowser browser;
    auto token = sign_in(oauth_for(server), "", &browser);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), CommandResult::FailedFinal);
    auto replies = browser.replies();
    ASSERT_EQ(replies.size(), 1u);
    // The page for a refusal is fixed to the byte as well: 30 + 47 + 18 = 95. It names no reason;
    // that goes to the log.
    EXPECT_TRUE(replies[0].ends_with(
        "Content-Length: 95\r\nConnection: close\r\n\r\n<!doctype html><html><body><p>Sign-in was "
        "refused. You can close this window.</p></body></html>"));
    auto [renewed, lines] = events();
    EXPECT_TRUE(renewed.empty());
    // The description is preferred, and the bare error code takes its place when there is none.
    EXPECT_EQ(lines.back(),
              described ? "Sign-in failed: The user said no" : "Sign-in failed: access_denied");
  }
}

TEST_F(OAuthSignInTest, ARefusedRefreshFallsBackToTheBrowser) {
  test::FakeOAuthServer::Settings settings;
  // The stored token below has expired and its refresh is answered with 400. That must not end the
  // sign-in, because the user can still sign in anew.
  settings.refresh_status = 400;
  test::FakeOAuthServer server(settings);
  test::FakeBrowser browser;
  const Token stored{"old", "", "stored-refresh", "2000-01-01T00:00:00Z"};
  auto token = sign_in(oauth_for(server), oauth_token_to_json(stored), &browser);
  ASSERT_TRUE(token.has_value());
  // The refused refresh is not among the grants, so the token came from the code exchange alone.
  EXPECT_EQ(server.grants(), std::vector<std::string>{"authorization_code"});
  auto [renewed, lines] = events();
  ASSERT_EQ(renewed.size(), 1u);
  // The lines are read by index up to 5, so a shorter log has to stop the test here.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Refreshing the access token\u2026");
  EXPECT_TRUE(lines[3].starts_with("The server returned 400 Bad Request")) << lines[3];
  EXPECT_EQ(lines[4], "Refreshing the token failed, signing in again\u2026");
  EXPECT_EQ(lines[5], "Sign in using the browser window that just opened.");
}

TEST_F(OAuthSignInTest, APortInUseTimeoutAndCancelEndTheSignIn) {
  test::FakeOAuthServer server;
  {
    asio::io_context io;
    // Holds the port for the length of this block. It must be released before the next sign-in,
    // which would otherwise fail with the same error instead of timing out.
    asio::ip::tcp::acceptor taken(
        io, {asio::ip::make_address("127.0.0.1"), test::test_redirect_port()});
    auto token = sign_in(oauth_for(server), "", nullptr);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), CommandResult::FailedFinal);
    EXPECT_EQ(events().second,
              std::vector<std::string>{"Could not listen on port " +
                                       std::to_string(test::test_redirect_port()) +
                                       " for the sign-in redirect: Address already in use"});
  }
  SignInSettings quick = fast();
  // Nobody opens the address, so the wait for the redirect runs its full length; 200 ms keeps the
  // test short.
  quick.browser_timeout = 200ms;
  auto timed_out = sign_in(oauth_for(server), "", nullptr, quick);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), CommandResult::FailedFinal);
  EXPECT_EQ(events().second.back(), "Sign-in timed out.");

  // The limit is now far beyond the cancel at 200 ms, so the sign-in can only end through the
  // cancel, and its result must be Cancelled and not the final failure of a timeout.
  quick.browser_timeout = 30s;
  auto canceller = cancel_after(200ms);
  auto cancelled = sign_in(oauth_for(server), "", nullptr, quick);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), CommandResult::Cancelled);
  EXPECT_EQ(events().second.size(), 3u);  // the three sign-in notes, nothing more
  // The listener is gone: a browser calling back now finds nobody.
  asio::io_context io;
  asio::ip::tcp::socket late(io);
  boost::system::error_code ec;
  // The overload with an error code reports the refused connection without throwing. A successful
  // connect would mean that the cancelled sign-in had left its listener open.
  late.connect({asio::ip::make_address("127.0.0.1"), test::test_redirect_port()}, ec);
  EXPECT_TRUE(ec);
}

TEST_F(OAuthSignInTest, AFailedCodeExchangeKeepsTheRequestsCategory) {
  test::FakeOAuthServer::Settings settings;
  // The exchange itself is answered, but the reply has a token type and no access token. That is a
  // final failure, and the sign-in must pass it on unchanged.
  settings.token_reply = R"({"token_type":"Bearer"})";
  test::FakeOAuthServer server(settings);
  test::FakeBrowser browser;
  auto token = sign_in(oauth_for(server), "", &browser);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), CommandResult::FailedFinal);
  // The browser already saw the completion page.
  EXPECT_TRUE(browser.replies().at(0).find("Sign-in complete.") != std::string::npos);
  auto [renewed, lines] = events();
  // No renewal may be announced after a failed exchange, since there is no token to store.
  EXPECT_TRUE(renewed.empty());
  EXPECT_EQ(lines.back(), "The token response contained no access token.");
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
