// The Jottacloud backend: its pure pieces as tables, and the backend against a platform written
// from the service's behaviour (no Jottacloud server runs here): the personal-login-token
// sign-in and its saved record, a partner's browser sign-in renewed by refresh, the XML
// listings, the changes, and transfers by MD5 with the service's resume position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/restricted_names.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_jottacloud.hpp"
#include "support/partial_download.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using jottacloud::JottacloudBackend;
using jottacloud::JottacloudSaved;
using nlohmann::json;
using test::FakeJottacloud;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Swaps the two characters in which the URL alphabet differs from the standard one and leaves any
// "=" padding in place, so a caller that wants the unpadded form has to strip it.
std::string base64url(std::string_view text) {
  std::string out = test::base64(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// --- Pure pieces -------------------------------------------------------------------------

TEST(JottacloudParts, PersonalLoginTokensAreStrictBase64UrlOfThreeTexts) {
  // This text is 65 bytes long, 21 groups of three with two bytes left over, so its base64 form
  // ends in three characters and one "=". A change to its length can remove the padding and stop
  // the test at the assertion below.
  const std::string good = R"({"username":"u","well_known_link":"https://x/w","auth_token":"s"})";
  const std::string padded = base64url(good);  // ends with "="
  ASSERT_TRUE(padded.ends_with('='));
  std::string unpadded = padded;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Padding is optional and surrounding white space is ignored, but all three members must be
  // there as texts, and an empty link counts as missing. In the row ending in "B", the last
  // character holds four data bits and two spare ones that must be zero; "B" is 000001 and sets a
  // spare bit.
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {padded, true},
      {"  " + unpadded + "\n", true},
      {test::base64("{\"username\":\"u\",\"well_known_link\":\"https://x/w?>>>\","
                    "\"auth_token\":\"s~~~\"}"),
       false},  // the standard alphabet's "+" and "/"
      {base64url(R"({"username":"u","well_known_link":"","auth_token":"s"})"), false},
      {base64url(R"({"username":"u","auth_token":"s"})"), false},
      {base64url(R"({"username":1,"well_known_link":"w","auth_token":"s"})"), false},
      {base64url(R"(["u","w","s"])"), false},
      {unpadded.substr(0, unpadded.size() - 1) + "B", false},  // bits past the end
      {"", false},
  };
  for (const auto& c : cases) {
    const auto token = jottacloud::jottacloud_read_login_token(c.text);
    EXPECT_EQ(token.has_value(), c.readable) << c.text;
    // A readable row must decode to the same three values whichever spelling it used. Testing the
    // token first keeps a wrongly refused row from dereferencing an empty optional.
    if (token && c.readable) {
      EXPECT_EQ(token->username, "u");
      EXPECT_EQ(token->well_known_link, "https://x/w");
      EXPECT_EQ(token->auth_token, "s");
    }
  }
}

TEST(JottacloudParts, SavedSignInIsAPureReadAndWritePair) {
  // The quote inside the access token makes the writer escape it and the reader undo that. The
  // values stand in member order, which is also the order of the keys in the text.
  const JottacloudSaved saved{"a\"1",        "bearer",          "r", "2030-01-01T00:00:00+00:00",
                              "https://t/x", "0123456789abcdef"};
  const std::string text = jottacloud::jottacloud_saved_to_json(saved);
  // The whole text is compared, so key order and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(text, R"({"access_token":"a\"1","token_type":"bearer","refresh_token":"r",)"
                  R"("expiry":"2030-01-01T00:00:00+00:00","token_url":"https://t/x",)"
                  R"("login":"0123456789abcdef"})");
  EXPECT_EQ(jottacloud::jottacloud_saved_from_json(text), saved);
  // Members left empty are still written, as empty strings, so the record has the same six keys
  // whatever it holds.
  EXPECT_EQ(
      jottacloud::jottacloud_saved_to_json(JottacloudSaved{"a"}),
      R"({"access_token":"a","token_type":"","refresh_token":"","expiry":"","token_url":"","login":""})");

  // The reader ignores keys it doesn't know, even with nested values, but needs an access token. A
  // key given twice or a known key of the wrong type makes it refuse the whole record; it doesn't
  // read the rest and carry on.
  const std::vector<std::pair<std::string, bool>> reads = {
      {R"({"access_token":"a","other":[1,{"x":2}]})", true},
      {R"({"token_type":"bearer"})", false},
      {R"({"access_token":"a","access_token":"b"})", false},
      {R"({"access_token":"a","login":1})", false},
      {R"(["access_token"])", false},
      {"not json", false},
  };
  for (const auto& [read, usable] : reads) {
    EXPECT_EQ(jottacloud::jottacloud_saved_from_json(read).has_value(), usable) << read;
  }
}

TEST(JottacloudParts, LoginFingerprintIsTheStartOfTheMd5) {
  // RFC 1321: MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  EXPECT_EQ(jottacloud::jottacloud_login_fingerprint("abc"), "900150983cd24fb0");
  // White space around the login token is dropped before hashing, so pasting the same token again
  // with a stray newline gives the same fingerprint and still matches the saved sign-in.
  EXPECT_EQ(jottacloud::jottacloud_login_fingerprint(" abc\n"), "900150983cd24fb0");
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e.
  EXPECT_EQ(jottacloud::jottacloud_login_fingerprint(""), "d41d8cd98f00b204");
}

TEST(JottacloudParts, ListingTimesUseTheServiceLayout) {
  using std::chrono::sys_days;
  const auto day = sys_days{std::chrono::year{2020} / 1 / 2};
  // The layout has a "-" before the "T" and must end in "Z" or a numeric offset. Times come out in
  // UTC: 03:04:05+0100 is one hour ahead, so it reads as 02:04:05. The ordinary ISO form, a
  // missing zone and trailing text are refused with no value.
  const struct {
    std::string text;
    std::optional<core::FileTime> time;
  } cases[] = {
      {"2020-01-02-T03:04:05Z",
       day + std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5)},
      {" 2020-01-02-T03:04:05+0100 ",
       day + std::chrono::hours(2) + std::chrono::minutes(4) + std::chrono::seconds(5)},
      {"2020-01-02T03:04:05Z", std::nullopt},
      {"2020-01-02-T03:04:05", std::nullopt},
      {"2020-01-02-T03:04:05Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jottacloud::jottacloud_parse_time(c.text), c.time) << c.text;
}

TEST(JottacloudParts, SegmentsTakeTheirStoredForms) {
  // A forbidden character is stored as its full-width twin. A name that already holds such a twin
  // gets the quote character U+201B in front, and U+201B itself is doubled; otherwise a real ":"
  // and a real full-width colon would share one stored name and decoding couldn't tell them apart.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b", "a\uFF1Ab"},          {"\uFF1A", "\u201B\uFF1A"},   {"\u201B", "\u201B\u201B"},
      {"100%?", "100\uFF05\uFF1F"}, {"plain name", "plain name"},
  };
  for (const auto& [name, stored] : cases) {
    // Both directions are checked on the same row, so a change to one that the other doesn't
    // follow shows up here.
    EXPECT_EQ(jottacloud::encode_restricted_segments({name}), std::vector<std::string>{stored})
        << name;
    EXPECT_EQ(decode_restricted_chars(stored, jottacloud::kRestricted), name) << name;
  }
  EXPECT_EQ(jottacloud::append_slash_segments("P", {"x", "y"}), "P/x/y");
  EXPECT_EQ(jottacloud::append_slash_segments("P", {}), "P");
  // The base is taken as it is: a trailing slash isn't merged with the one that is added.
  EXPECT_EQ(jottacloud::append_slash_segments("P/", {"x"}), "P//x");
  // With no base each segment still gets its slash, which gives an absolute path; with no segments
  // either, the result is empty and not "/".
  EXPECT_EQ(jottacloud::append_slash_segments(std::nullopt, {"x", "y"}), "/x/y");
  EXPECT_EQ(jottacloud::append_slash_segments(std::nullopt, {}), "");
}

TEST(JottacloudParts, FolderDocumentsListLiveCompletedItems) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<folder name="top">
      <folders>
        <folder name="sub"/><folder name="gone" deleted="true"/><folder/>
        <folder name="a&#xFF1A;b"/>
      </folders>
      <files>
        <file name="ok.txt"><currentRevision><state>COMPLETED</state><size>+12</size>
          <modified>2020-01-02-T03:04:05Z</modified></currentRevision></file>
        <file name="half"><currentRevision><state>INCOMPLETE</state></currentRevision></file>
        <file name="norev"/>
        <file name="odd"><currentRevision><state>COMPLETED</state><size>1x</size>
          <modified>yesterday</modified></currentRevision></file>
        <file name="trash" deleted="true"><currentRevision><state>COMPLETED</state>
          </currentRevision></file>
      </files>
      <files><file name="second group"/></files>
    </folder>)"));
  // Four entries remain, folders ahead of files. The deleted and nameless folders drop out, as do
  // the unfinished file, the one without a revision, the deleted one, and the second files group,
  // since just the first group is read.
  const auto entries = jottacloud::jottacloud_parse_listing(doc.document_element());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "sub");
  EXPECT_TRUE(entries[0].is_dir);
  // The stored full-width colon comes back as ":", so callers see the user's name for the folder
  // and not the service's.
  EXPECT_EQ(entries[1].name, "a:b");
  EXPECT_EQ(entries[2].name, "ok.txt");
  // A leading "+" is accepted in a size, so "+12" reads as 12.
  EXPECT_EQ(entries[2].size, 12u);
  EXPECT_EQ(entries[2].mtime_precision, kTimePrecisionSecond);
  EXPECT_EQ(entries[3].name, "odd");
  // A size such as "1x" or an unreadable time leaves that value unset but keeps the entry: the
  // file exists, and hiding it would be worse than showing it without details.
  EXPECT_FALSE(entries[3].size);
  EXPECT_FALSE(entries[3].mtime);

  pugi::xml_document files_only;
  // The two groups are independent: a document with no folders element still lists its files.
  ASSERT_TRUE(files_only.load_string(R"(<folder><files><file name="f"><currentRevision>
      <state>COMPLETED</state></currentRevision></file></files></folder>)"));
  EXPECT_EQ(jottacloud::jottacloud_parse_listing(files_only.document_element()).size(), 1u);
  pugi::xml_document empty;
  ASSERT_TRUE(empty.load_string("<folder/>"));
  EXPECT_TRUE(jottacloud::jottacloud_parse_listing(empty.document_element()).empty());
}

TEST(JottacloudParts, TheTokenGoesOnlyToTheApiHostAndTheDomain) {
  const std::string api = "https://api.jottacloud.com";
  // An address qualifies when its host is the domain itself or ends in a dot and the domain,
  // compared without regard to case. The dot matters: "evil-jottacloud.com" ends in the same
  // letters but is a different domain, and "jottacloud.com.example" merely starts with them.
  const struct {
    std::string upload;
    bool allowed;
  } cases[] = {
      {"https://api.jottacloud.com/upload/1", true},
      {"https://UP.Jottacloud.com/x", true},
      {"https://jottacloud.com/x", true},
      {"https://evil-jottacloud.com/x", false},
      {"https://jottacloud.com.example/x", false},
      {"https://example.org/x", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jottacloud::jottacloud_upload_token_allowed(api, c.upload, "jottacloud.com"),
              c.allowed)
        << c.upload;
  }
}

TEST(JottacloudParts, AllocationBodiesKeepTheirOrder) {
  EXPECT_EQ(jottacloud::jottacloud_allocation_body(5, "2024-05-06T07:08:09Z", "abc",
                                                   "/jfs/Jotta/Archive/a\uFF1Ab"),
            "{\"bytes\":5,\"created\":\"2024-05-06T07:08:09Z\",\"md5\":\"abc\","
            "\"modified\":\"2024-05-06T07:08:09Z\",\"path\":\"/jfs/Jotta/Archive/a\uFF1Ab\"}");
}

// --- Against the fake platform -----------------------------------------------------------

class JottacloudTest : public DriveTest {
 protected:
  // Points the site at the fake platform and then lays the given pairs over it as extra settings,
  // so a test names just the settings it is about.
  core::Server jotta_site(std::vector<std::pair<std::string, std::string>> settings = {}) {
    core::Server server = site(core::kProtocolJottacloud, fake_.base_url());
    for (const auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return server;
  }
  // Signs in with a fresh personal login token; the saved record is kept for later connects.
  CommandResult sign_in_fresh(JottacloudBackend& backend) {
    // Each call takes a new token from the fake, because a login token is accepted once. It is
    // kept in login_ so that reconnect() can present the same one again.
    login_ = fake_.login_token();
    const CommandResult result =
        connect(backend, jotta_site({{"login_token", login_}}), credentials("", ""));
    // A sign-in that fails before it has a record to hand out leaves the previous saved_
    // untouched.
    if (!renewals().empty()) saved_ = renewals().back().secret;
    return result;
  }
  // Presents the used login token together with the record made from it. This works without a
  // token request because the record's fingerprint matches that login token.
  CommandResult reconnect(JottacloudBackend& backend) {
    return connect(backend, jotta_site({{"login_token", login_}}), credentials("", saved_));
  }
  // Builds a saved record around tokens the fake will honour, with an expiry the given time from
  // now; a negative lifetime gives one that has already passed. Its login field is empty, and the
  // tests using it set no login token in the site.
  std::string saved_with(std::chrono::seconds lifetime) {
    const auto [access, refresh] = fake_.issue_tokens();
    JottacloudSaved saved{
        access,
        "bearer",
        refresh,
        *oauth_expiry_text(cloud_now(), lifetime.count()),
        fake_.base_url() + "/auth/realms/jottacloud/protocol/openid-connect/token",
        ""};
    return jottacloud::jottacloud_saved_to_json(saved);
  }
  // Matches on the start of the path alone; the query is a separate member. The tests take back()
  // as the latest request, so one that looks at [0] or counts requests has to mind what was sent
  // earlier or call clear() first.
  std::vector<RecordedRequest> to(std::string_view path_start) {
    std::vector<RecordedRequest> out;
    for (auto& request : fake_.service().requests()) {
      if (request.path.starts_with(path_start)) out.push_back(std::move(request));
    }
    return out;
  }

  // Declared ahead of the backend, so it is destroyed after it and the backend never outlives the
  // platform it talks to.
  FakeJottacloud fake_;
  JottacloudBackend jotta_;
  // The login token of the latest sign_in_fresh().
  std::string login_;
  // The secret from the latest renewal that sign_in_fresh() saw, in the form a later connect takes
  // as its password.
  std::string saved_;
};

TEST_F(JottacloudTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // dynamic_cast of a null pointer gives null, so a factory that returns nothing fails the
  // expectation here and doesn't crash.
  EXPECT_NE(dynamic_cast<JottacloudBackend*>(make_backend(core::kProtocolJottacloud).get()),
            nullptr);
}

TEST_F(JottacloudTest, ALoginTokenIsUsedOnceAndTheSavedSignInTakesOver) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  EXPECT_TRUE(logged(fmt::format("Opening a connection to {}/jfs\u2026", fake_.base_url())));
  EXPECT_TRUE(logged("Signing in with the personal login token\u2026"));
  EXPECT_TRUE(logged("Signed in as ola@example.com"));
  ASSERT_EQ(fake_.token_forms().size(), 1u);
  // The form is compared whole. The user name and the one-time password both come out of the
  // decoded login token, not from the credentials, which are empty.
  EXPECT_EQ(fake_.token_forms()[0],
            "client_id=tjgogrie&grant_type=password&password=one-time-1&scope=openid%20offline_"
            "access&username=ola");
  // The one-time secret must not show up in any log line, though the sign-in itself is logged.
  EXPECT_FALSE(any_line_holds("one-time-1"));
  const auto saved = jottacloud::jottacloud_saved_from_json(saved_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, jotta_.access_token());
  // The fingerprint ties the record to the login token it came from without storing that token. It
  // is what lets the next connection see whether the site still holds the same one.
  EXPECT_EQ(saved->login, jottacloud::jottacloud_login_fingerprint(login_));
  EXPECT_EQ(saved->token_url,
            fake_.base_url() + "/auth/realms/jottacloud/protocol/openid-connect/token");
  EXPECT_THAT(saved->expiry, HasSubstr("+00:00"));
  EXPECT_EQ(to("/account/v1/customer")[0].header("Authorization"), "Bearer " + saved->access_token);

  // The next connection, with the same (used) login token still in the site, sends no token
  // request at all.
  JottacloudBackend again;
  // This clears the recorded renewals as well as the log, so the check for no renewals below
  // speaks of the second connection alone.
  forget();
  ASSERT_EQ(reconnect(again), CommandResult::Ok);
  EXPECT_EQ(fake_.token_forms().size(), 1u);
  EXPECT_TRUE(renewals().empty());

  // A new login token pasted into the site replaces the saved sign-in.
  JottacloudBackend pasted;
  // The old record is passed along with the new login token. Their fingerprints differ, so the
  // record is set aside although its access token is still good, and a second password grant is
  // sent where a refresh might be expected.
  const std::string fresh = fake_.login_token();
  ASSERT_EQ(connect(pasted, jotta_site({{"login_token", fresh}}), credentials("", saved_)),
            CommandResult::Ok);
  EXPECT_THAT(fake_.grants(), ElementsAre("password", "password"));
}

TEST_F(JottacloudTest, SignInFailuresSayWhatToDo) {
  const struct {
    std::string login;
    std::string password;
    std::string line;
  } cases[] = {
      {"", "",
       "No personal login token set. Generate one in the security settings of your account and "
       "paste it into the site's settings."},
      {"not base64 !", "",
       "The personal login token couldn't be read. Copy it again from the security settings of "
       "your account."},
      {base64url(json{{"username", "ola"},
                      {"well_known_link", "http://192.0.2.1/auth/realms/x/.well-known/x"},
                      {"auth_token", "s"}}
                     .dump()),
       "", "The sign-in address isn't secure"},
      // A saved record without token_url is ignored, so the missing login token shows.
      {"", R"({"access_token":"a","token_url":""})",
       "No personal login token set. Generate one in the security settings of your account and "
       "paste it into the site's settings."},
  };
  // The log is cleared and a new backend made for each row, so a line left by an earlier row can't
  // satisfy a later one.
  for (const auto& c : cases) {
    JottacloudBackend backend;
    forget();
    EXPECT_EQ(connect(backend, jotta_site({{"login_token", c.login}}), credentials("", c.password)),
              CommandResult::FailedFinal)
        << c.line;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
    EXPECT_FALSE(backend.is_connected());
  }
  // All four are refused before the token endpoint is asked, so a login token is not used up by a
  // sign-in that can't succeed.
  EXPECT_TRUE(fake_.token_forms().empty());

  // A login token works once: the second use is refused by the service.
  const std::string token = fake_.login_token();
  // Both connect with empty credentials, so the second has no saved sign-in to fall back on and
  // must present the used token.
  JottacloudBackend first, second;
  ASSERT_EQ(connect(first, jotta_site({{"login_token", token}}), credentials("", "")),
            CommandResult::Ok);
  forget();
  EXPECT_EQ(connect(second, jotta_site({{"login_token", token}}), credentials("", "")),
            CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error(
      "The personal login token wasn't accepted. It works only once: generate a new one and "
      "paste it into the site's settings."));
}

TEST_F(JottacloudTest, ASavedSignInIsRefreshedTenSecondsBeforeItsEnd) {
  // The limit itself counts as too late: with 11 seconds left the token is used as it is, with
  // exactly 10 it is refreshed, and so is one that ended 5 seconds ago.
  const struct {
    std::chrono::seconds lifetime;
    bool refreshed;
  } cases[] = {{std::chrono::seconds(11), false},
               {std::chrono::seconds(10), true},
               {std::chrono::seconds(-5), true}};
  for (const auto& c : cases) {
    JottacloudBackend backend;
    const std::string saved = saved_with(c.lifetime);
    // The fake's list of grants grows over the rows, so each row compares against the count before
    // its own connect.
    const std::size_t before = fake_.grants().size();
    forget();
    ASSERT_EQ(connect(backend, jotta_site(), credentials("", saved)), CommandResult::Ok);
    EXPECT_EQ(fake_.grants().size() - before, c.refreshed ? 1u : 0u) << c.lifetime.count();
    EXPECT_EQ(logged("Refreshing the access token\u2026"), c.refreshed);
    if (c.refreshed) {
      const auto renewed = jottacloud::jottacloud_saved_from_json(renewals().at(0).secret);
      ASSERT_TRUE(renewed);
      // The token address has to be carried into the new record, since a later refresh reads it
      // from there; a record without it is ignored.
      EXPECT_EQ(renewed->token_url, jottacloud::jottacloud_saved_from_json(saved)->token_url);
      EXPECT_NE(renewed->access_token, jottacloud::jottacloud_saved_from_json(saved)->access_token);
    }
  }

  // A refresh the service refuses leaves the saved sign-in and asks for a new login token.
  fake_.refuse_refreshes();
  JottacloudBackend refused;
  forget();
  // One second is inside the ten-second margin, so this connect has to refresh and meets the
  // refusal.
  EXPECT_EQ(connect(refused, jotta_site(), credentials("", saved_with(std::chrono::seconds(1)))),
            CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error(
      "The saved sign-in has expired. Generate a new personal login token and paste it into the "
      "site's settings."));
  // No record is handed out on failure, so the caller has nothing with which to overwrite the one
  // it stored.
  EXPECT_TRUE(renewals().empty());
}

TEST_F(JottacloudTest, ARejectedTokenIsRenewedOnceForEveryKindOfRequest) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  fake_.add_file("/a.txt", "hello");
  // The service forgets the tokens while the backend's own expiry time still lies ahead, so the
  // renewal is set off by the 401 and not by the clock.
  fake_.expire_access_tokens();
  forget();
  ASSERT_TRUE(list(jotta_, {}));
  EXPECT_TRUE(logged("Access token rejected, getting a new one\u2026"));
  EXPECT_THAT(fake_.grants(), ElementsAre("password", "refresh_token"));
  ASSERT_EQ(renewals().size(), 1u);

  // The download and the allocation renew the same way.
  fake_.expire_access_tokens();
  const auto target = local_ / "a.txt";
  // The last argument chooses the direction: false downloads into the local path, true uploads
  // from it.
  ASSERT_EQ(transfer(jotta_, target, {}, "a.txt", false), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), "hello");
  fake_.expire_access_tokens();
  ASSERT_EQ(transfer(jotta_, target, {}, "b.txt", true), CommandResult::Ok);
  EXPECT_EQ(fake_.file("/b.txt"), "hello");
  // One password grant and three refreshes: one each for the listing, the download and the upload.
  EXPECT_EQ(fake_.grants().size(), 4u);

  // A second 401 is not renewed again: the status fails the operation.
  fake_.service().script("GET", "/jfs/",
                         {FakeResponse::text(401, "no"), FakeResponse::text(401, "no")});
  forget();
  EXPECT_EQ(list(jotta_, {}).error(), CommandResult::FailedFinal);
  EXPECT_EQ(fake_.grants().size(), 5u);
  EXPECT_TRUE(logged_error("The server returned 401 Unauthorized: no"));
}

TEST_F(JottacloudTest, PartnerServicesSignInThroughTheirRealm) {
  // The stored token has run out: the partner's token endpoint renews it.
  const auto [access, refresh] = fake_.issue_tokens();
  // The expiry lies far in the past, so connecting must refresh before it can ask for the account.
  Token stored{access, "bearer", refresh, "2000-01-01T00:00:00Z"};
  // The spaces around the service key are dropped, but its letter case counts, as the "Telia_no"
  // sign-in further down shows.
  ASSERT_EQ(connect(jotta_, jotta_site({{"service", " telia_no "}}),
                    credentials("", oauth_token_to_json(stored))),
            CommandResult::Ok);
  const auto config = to("/auth/realms/get/.well-known/openid-configuration");
  ASSERT_EQ(config.size(), 1u);
  // The realm's configuration is fetched without a token, since the stored one has run out and the
  // address for renewing it comes from this very answer.
  EXPECT_FALSE(config[0].has_header("Authorization"));
  ASSERT_EQ(fake_.token_forms().size(), 1u);
  EXPECT_THAT(fake_.token_forms()[0], HasSubstr("client_id=desktop"));
  ASSERT_EQ(renewals().size(), 1u);
  // Partner sign-ins are saved in the general OAuth token form, not in the record that personal
  // login tokens use.
  EXPECT_TRUE(oauth_token_from_json(renewals()[0].secret));
  EXPECT_TRUE(logged("Signed in as ola@example.com"));

  // A 401 marks the token used up and refreshes it.
  fake_.expire_access_tokens();
  ASSERT_TRUE(list(jotta_, {}));
  EXPECT_EQ(fake_.token_forms().size(), 2u);

  // "Telia_no" is no key: it signs in with a login token, and there is none.
  JottacloudBackend other;
  forget();
  EXPECT_EQ(connect(other, jotta_site({{"service", "Telia_no"}}), credentials("", "")),
            CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error(
      "No personal login token set. Generate one in the security settings of your account and "
      "paste it into the site's settings."));

  // Without a site host, a partner whose sign-in server Quillon does not know is refused
  // before anything is sent.
  JottacloudBackend unknown;
  // Built with site() directly because jotta_site() always fills in the fake's address, and a site
  // host would serve as the sign-in server.
  core::Server plain = site(core::kProtocolJottacloud);
  core::server_set_extra_setting(plain, "service", "elko");
  forget();
  EXPECT_EQ(connect(unknown, plain, credentials("", "")), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error(
      "The sign-in server of ELKO Cloud (Iceland) isn't known. Enter its host name under "
      "Sign-in server in the site's advanced settings."));
}

TEST_F(JottacloudTest, TheAccountMustNameItsUser) {
  // The user name becomes a segment of each file address, so one with a slash is refused like a
  // missing one, and an e-mail address can't take its place. For the log line the user name is
  // enough when no e-mail address is given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"username":"a/b"})", "The service didn't say which account this is"},
      {R"({"email":"x"})", "The service didn't say which account this is"},
      {R"({"username":"ola"})", "Signed in as ola"},
  };
  for (const auto& [reply, line] : cases) {
    // The handler keeps its own copy of the reply because the route belongs to the fixture and
    // outlives this table.
    fake_.service().route("GET", "/account/v1/customer", [reply = reply](const RecordedRequest&) {
      return FakeResponse::json(reply);
    });
    JottacloudBackend backend;
    forget();
    const CommandResult result = sign_in_fresh(backend);
    // The expected result is read from the expected line: a row whose line starts with "Signed"
    // must connect, the others must fail and leave the backend disconnected.
    EXPECT_EQ(result == CommandResult::Ok, line.starts_with("Signed")) << reply;
    EXPECT_TRUE(logged(line)) << reply;
    EXPECT_EQ(backend.is_connected(), result == CommandResult::Ok);
  }
}

TEST_F(JottacloudTest, ListingsShowStoredNamesDecodedAndSkipWhatIsNotThere) {
  fake_.add_folder("/Docs/a\uFF1Ab");
  fake_.add_file("/Docs/r\u00e9sum\u00e9.txt", "12345");
  fake_.add_file("/Docs/half.bin", "xx");
  fake_.mark_incomplete("/Docs/half.bin");
  fake_.add_file("/Docs/trash.txt", "x");
  fake_.mark_deleted("/Docs/trash.txt");
  fake_.add_file("/Docs/..", "hostile");
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  forget();
  auto listed = list(jotta_, {"Docs"});
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& entry : listed->entries) names.push_back(entry.name);
  // The unfinished and the deleted file are left out without a word, as they don't exist for the
  // user. The ".." entry is left out too, but that one is counted in the notice below, because a
  // real item is being hidden.
  EXPECT_THAT(names, ElementsAre("a:b", "r\u00e9sum\u00e9.txt"));
  EXPECT_EQ(listed->entries[1].size, 5u);
  EXPECT_TRUE(logged("Listing /Docs\u2026"));
  EXPECT_TRUE(logged("Listed /Docs"));
  EXPECT_TRUE(logged_error("Skipped 1 entry whose names cannot be used, such as \"..\"."));
  EXPECT_EQ(jotta_.home_path(), unix_path({"Docs"}));
  EXPECT_EQ(to("/jfs/")[0].path, "/jfs/ola/Jotta/Archive/Docs");

  // The stored name is what the address carries.
  ASSERT_TRUE(list(jotta_, {"Docs", "a:b"}));
  // The ":" is first turned into its stored form U+FF1A, and the three UTF-8 bytes of that are
  // then percent-encoded: EF BC 9A.
  EXPECT_EQ(to("/jfs/").back().path, "/jfs/ola/Jotta/Archive/Docs/a%EF%BC%9Ab");

  fake_.add_folder("/Gone");
  fake_.mark_deleted("/Gone");
  // A folder that was never there and one in the trash get the same answer, although the service
  // still knows the second.
  for (const std::string missing : {"Nope", "Gone"}) {
    forget();
    EXPECT_EQ(list(jotta_, {missing}).error(), CommandResult::Failed);
    EXPECT_TRUE(logged_error("Folder /" + missing + " not found"));
  }
}

TEST_F(JottacloudTest, FoldersAreMadeRemovedAndRefusedAsThePartSays) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  // Drops the sign-in's requests so that the count below starts from zero.
  fake_.service().clear();
  // The root is there already, so making it succeeds without asking the service.
  EXPECT_EQ(mkdir(jotta_, {}), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  // The parent "x:y" doesn't exist yet and is made along with "deep".
  ASSERT_EQ(mkdir(jotta_, {"x:y", "deep"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/x\uFF1Ay/deep"));
  EXPECT_EQ(to("/jfs/").back().query, "mkDir=true");

  fake_.add_file("/full/f", "1");
  forget();
  EXPECT_EQ(rmdir(jotta_, {}, "full"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  // An empty name stands for the parent folder itself, which here is the root.
  EXPECT_EQ(rmdir(jotta_, {}, ""), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The root folder can't be removed."));
  EXPECT_EQ(rmdir(jotta_, {}, "nope"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /nope not found"));

  // Only deleted items and unfinished uploads inside: the folder counts as empty.
  fake_.add_file("/stale/t", "1");
  fake_.mark_deleted("/stale/t");
  fake_.add_file("/stale/u", "1");
  fake_.mark_incomplete("/stale/u");
  // The check for emptiness sees what a listing would show. Trash and half-sent uploads don't
  // appear there, so they can't block the removal with contents the user is unable to see.
  ASSERT_EQ(rmdir(jotta_, {}, "stale"), CommandResult::Ok);
  EXPECT_EQ(to("/jfs/").back().query, "dlDir=true");
  // Without hard_delete the folder moves to the trash, so the fake still holds it, marked as
  // deleted.
  EXPECT_TRUE(fake_.deleted("/stale"));

  JottacloudBackend hard;
  fake_.add_folder("/empty");
  // The site has no login token here, and the saved sign-in is accepted even though it carries the
  // fingerprint of one.
  ASSERT_EQ(connect(hard, jotta_site({{"hard_delete", "1"}}), credentials("", saved_)),
            CommandResult::Ok);
  ASSERT_EQ(rmdir(hard, {}, "empty"), CommandResult::Ok);
  EXPECT_EQ(to("/jfs/").back().query, "rmDir=true");
  // With hard_delete the folder is gone from the store altogether and not just marked.
  EXPECT_FALSE(fake_.store().resolve("/empty"));
}

TEST_F(JottacloudTest, DeletesGoOnPastAMissingFileAndStopOnARefusal) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  fake_.add_file("/d/a", "1");
  fake_.add_file("/d/c", "3");
  forget();
  // The missing "b" makes the whole result a failure, yet "c" after it is still deleted.
  EXPECT_EQ(remove(jotta_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged("Deleting /d/a"));
  EXPECT_TRUE(logged_error("File /d/b not found"));
  EXPECT_TRUE(fake_.deleted("/d/a"));
  EXPECT_TRUE(fake_.deleted("/d/c"));
  EXPECT_EQ(to("/jfs/").back().query, "dl=true");

  fake_.add_file("/e/a", "1");
  fake_.add_file("/e/b", "1");
  fake_.service().clear();
  fake_.service().script("POST", "/jfs/", {FakeResponse::text(403, "forbidden")});
  // A refusal is different from a missing file: it would likely meet the next name as well, so the
  // loop ends after one request and "b" stays.
  EXPECT_EQ(remove(jotta_, {"e"}, {"a", "b"}), CommandResult::FailedFinal);
  EXPECT_EQ(to("/jfs/").size(), 1u);
  EXPECT_TRUE(fake_.exists("/e/b"));
}

TEST_F(JottacloudTest, RenamesMoveWithTheTargetPathAndNeverReplace) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  fake_.add_file("/a/b/f.txt", "f");
  fake_.add_folder("/c");
  fake_.add_file("/c/taken", "keep");

  fake_.service().clear();
  // The arguments are the source folder and name, then the target folder and name. The folder
  // moves with its contents in one request.
  ASSERT_EQ(rename(jotta_, {"a"}, "b", {"c"}, "b"), CommandResult::Ok);
  const auto moves = to("/jfs/ola/Jotta/Archive/a/b/");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].method, "POST");
  // The target in the query starts at the user name, without the "/jfs" of the request address,
  // and its slashes are encoded as %2F. Folders use "mvDir", files "mv".
  EXPECT_EQ(moves[0].query, "mvDir=%2Fola%2FJotta%2FArchive%2Fc%2Fb");
  EXPECT_EQ(fake_.file("/c/b/f.txt"), "f");

  ASSERT_EQ(rename(jotta_, {"c", "b"}, "f.txt", {"c", "b"}, "g:1.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.file("/c/b/g\uFF1A1.txt"), "f");
  EXPECT_EQ(to("/jfs/").back().query, "mv=%2Fola%2FJotta%2FArchive%2Fc%2Fb%2Fg%EF%BC%9A1.txt");

  forget();
  // The target is looked at before moving, and a name in use fails the rename with both files left
  // as they were.
  EXPECT_EQ(rename(jotta_, {"c", "b"}, "g:1.txt", {"c"}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/c/taken already exists."));
  EXPECT_EQ(fake_.file("/c/taken"), "keep");

  fake_.service().clear();
  // Renaming something to itself succeeds without a request; otherwise it would find its own name
  // taken and fail.
  EXPECT_EQ(rename(jotta_, {"c"}, "taken", {"c"}, "taken"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);

  EXPECT_EQ(rename(jotta_, {}, "missing", {}, "other"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /missing not found"));
}

TEST_F(JottacloudTest, FilesMakeTheRoundTripAtEverySize) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  for (const std::uint64_t size : round_trip_sizes(1u << 20)) {
    // The ":" in the name and the space in the folder take both spellings through the upload and
    // the download.
    const std::string name = fmt::format("f{}:x", size);
    const auto source = local_file(fmt::format("up{}", size), size, size);
    forget();
    ASSERT_EQ(transfer(jotta_, source, {"r t"}, name, true), CommandResult::Ok) << size;
    EXPECT_TRUE(logged("Calculating the MD5 checksum\u2026"));
    EXPECT_TRUE(logged(fmt::format("Transfer complete, {} bytes", size)));
    const auto back = local_ / fmt::format("down{}", size);
    ASSERT_EQ(transfer(jotta_, back, {"r t"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  const auto allocation = fake_.allocations().back();
  // The allocation's path leaves out the user name that the other addresses carry, and the space
  // is not encoded because the path travels as JSON. The last size is three times 2^20 plus 17,
  // which is 3145745.
  EXPECT_EQ(allocation["path"], "/jfs/Jotta/Archive/r t/f3145745\uFF1Ax");
  EXPECT_EQ(allocation["md5"], test::md5_hex(bytes_of(local_ / "up3145745")));
  // No data request carried the token to the upload host outside the domain.
  for (const auto& request : fake_.data_requests())
    EXPECT_FALSE(request.has_header("Authorization"));
}

TEST_F(JottacloudTest, UploadsSendOnlyWhatTheServiceLacks) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  // RFC 1321: MD5("message digest") = f96b697d7cb7938d525a2f31aaf161d0.
  const auto digest = local_ / "digest";
  test::write_file(digest, "message digest");
  ASSERT_EQ(transfer(jotta_, digest, {}, "m", true), CommandResult::Ok);
  EXPECT_EQ(fake_.allocations().back()["md5"], "f96b697d7cb7938d525a2f31aaf161d0");

  // Content the service has already: one allocation, no data.
  const std::size_t data_before = fake_.data_requests().size();
  forget();
  // The same bytes under a new path: the service recognises them by MD5, so the allocation alone
  // creates the file.
  ASSERT_EQ(transfer(jotta_, digest, {"copy"}, "m2", true), CommandResult::Ok);
  EXPECT_TRUE(logged("The server already had this content, so nothing needed sending"));
  EXPECT_EQ(fake_.data_requests().size(), data_before);
  EXPECT_EQ(fake_.file("/copy/m2"), "message digest");

  // An upload that stopped after 1000 of 4000 bytes goes on from there.
  const auto big = local_file("big", 4000);
  fake_.add_partial_upload("/big", bytes_of(big), 1000);
  forget();
  ASSERT_EQ(transfer(jotta_, big, {}, "big", true), CommandResult::Ok);
  EXPECT_TRUE(logged("Resuming from byte 1000"));
  // The total counts the 1000 bytes the service already held, while the request below carries
  // 3000.
  EXPECT_TRUE(logged("Transfer complete, 4000 bytes"));
  const auto tail = fake_.data_requests().back();
  // Both ends of the range are inclusive, so the last position is 3999 for 4000 bytes.
  EXPECT_EQ(tail.header("Range"), "bytes=1000-3999");
  EXPECT_EQ(tail.header("Content-Length"), "3000");
  EXPECT_EQ(fake_.file("/big"), bytes_of(big));

  // An upload whose every byte arrived but which never completed is ended by an empty data
  // request, and only then does the file exist.
  const auto whole = local_file("whole", 300, 12);
  fake_.add_partial_upload("/whole", bytes_of(whole), 300);
  ASSERT_EQ(transfer(jotta_, whole, {}, "whole", true), CommandResult::Ok);
  // The start is the resume position 300 and the end is the size less one, 299. An end before the
  // start is how the empty rest comes out.
  EXPECT_EQ(fake_.data_requests().back().header("Range"), "bytes=300-299");
  EXPECT_EQ(fake_.data_requests().back().header("Content-Length"), "0");
  EXPECT_EQ(fake_.file("/whole"), bytes_of(whole));

  // A "resume_pos" that is no whole number starts at 0; one past the size asks for the empty
  // rest, which the service refuses when it holds less: no success without the file.
  const auto other = local_file("other", 300, 9);
  fake_.set_allocation_extra({{"resume_pos", -5}});
  ASSERT_EQ(transfer(jotta_, other, {}, "neg", true), CommandResult::Ok);
  EXPECT_FALSE(fake_.data_requests().back().has_header("Range"));
  fake_.set_allocation_extra({{"resume_pos", 1.5}});
  ASSERT_EQ(transfer(jotta_, local_file("other2", 300, 10), {}, "frac", true), CommandResult::Ok);
  EXPECT_FALSE(fake_.data_requests().back().has_header("Range"));
  // 999999 is cut down to the size, 300, which gives the same empty range as a complete upload
  // would.
  fake_.set_allocation_extra({{"resume_pos", 999999}});
  forget();
  EXPECT_EQ(transfer(jotta_, local_file("other3", 300, 11), {}, "full", true),
            CommandResult::Failed);
  EXPECT_EQ(fake_.data_requests().back().header("Range"), "bytes=300-299");
  EXPECT_FALSE(logged("Transfer complete"));
  // The service holds nothing of this file, so its refusal of the empty request must reach the
  // result.
  EXPECT_FALSE(fake_.file("/full").has_value());
}

TEST_F(JottacloudTest, UploadAddressesAreCheckedBeforeAnythingIsSent) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  const auto source = local_file("s", 100);

  // Plain http to another host is refused; to the API's own origin it is used with the token.
  fake_.set_upload_base("http://localhost:" + std::to_string(fake_.service().port()));
  forget();
  EXPECT_EQ(transfer(jotta_, source, {}, "s", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The server gave an upload address that isn't secure"));
  EXPECT_TRUE(fake_.data_requests().empty());

  // This route on the API's own service answers 201 when the token is present and 400 when it
  // isn't, so the successful transfer below proves that the token was sent.
  fake_.service().route_prefix("POST", "/upload/", [](const RecordedRequest& request) {
    return FakeResponse::text(request.has_header("Authorization") ? 201 : 400, "");
  });
  fake_.set_upload_base(fake_.base_url());
  EXPECT_EQ(transfer(jotta_, source, {}, "s", true), CommandResult::Ok);

  // An https host inside the platform's domain gets the token too.
  fake_.set_upload_base(fake_.upload_service().base_url().replace(8, 9, "localhost"));
  JottacloudBackend in_domain;
  // The domain is set before connecting and makes "localhost" count as the platform's own, which
  // lets the token go to the upload host.
  in_domain.set_hosts({.domain = "localhost"});
  ASSERT_EQ(connect(in_domain, jotta_site({{"login_token", login_}}), credentials("", saved_)),
            CommandResult::Ok);
  ASSERT_EQ(transfer(in_domain, source, {}, "t", true), CommandResult::Ok);
  EXPECT_EQ(fake_.data_requests().back().header("Authorization"),
            "Bearer " + in_domain.access_token());
  EXPECT_EQ(fake_.file("/t"), bytes_of(source));
}

TEST_F(JottacloudTest, DownloadsResumeAsTheResumeRuleSays) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  const std::string content(5000, 'z');
  fake_.add_file("/f", content);
  const auto target = local_ / "f";

  // Whole already: nothing is fetched.
  test::write_partial_download(target, content);
  fake_.service().clear();
  // The last two arguments ask for a resume and give the remote size. The partial file already has
  // 5000 bytes, so the download finishes without a request.
  ASSERT_EQ(transfer(jotta_, target, {}, "f", false, true, 5000), CommandResult::Ok);
  EXPECT_TRUE(to("/jfs/").empty());

  // Half there: the rest by range.
  test::write_partial_download(target, content.substr(0, 2000));
  ASSERT_EQ(transfer(jotta_, target, {}, "f", false, true, 5000), CommandResult::Ok);
  // 2000 bytes are there, so the request starts at position 2000 and leaves the end open.
  EXPECT_EQ(to("/jfs/").back().header("Range"), "bytes=2000-");
  EXPECT_EQ(to("/jfs/").back().query, "mode=bin");
  EXPECT_EQ(bytes_of(target), content);

  // A server that sends the whole file to a range: written afresh.
  fake_.ignore_ranges(true);
  // The partial file is wrong on purpose. Were the full answer appended to these 8 bytes, the
  // result would be 5008 bytes long and contain "WRONG"; matching the content shows that the file
  // was started again.
  test::write_partial_download(target, "zzzWRONG");
  forget();
  ASSERT_EQ(transfer(jotta_, target, {}, "f", false, true, 5000), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);

  forget();
  EXPECT_EQ(transfer(jotta_, local_ / "missing", {}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /missing not found"));
}

TEST_F(JottacloudTest, CancellingLeavesNothingBehind) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  // During the checksum: no request at all.
  const auto big = local_file("big", 64u << 20);
  fake_.service().clear();
  // The signal is raised before the transfer runs, so it meets the cancel while still on local
  // work and not even the allocation is sent.
  const CommandContext cancelled = ctx();
  cancel_->raise();
  EXPECT_EQ(run(jotta_.transfer(cancelled, transfer_request(big, {}, "big", true))),
            CommandResult::Cancelled);
  EXPECT_EQ(fake_.service().request_count(), 0u);

  // During the data request: the service keeps no file.
  cancel_ = std::make_shared<CancelSignal>();
  // The upload host never answers, so the cancel is the thing that ends the transfer. It waits for
  // an allocation to appear, which puts it after the service has learned of the file.
  fake_.upload_service().fallback([](const RecordedRequest&) { return FakeResponse::stall(); });
  auto canceller =
      cancel_once([&] { return !fake_.allocations().empty(); }, std::chrono::milliseconds(100));
  EXPECT_EQ(transfer(jotta_, big, {}, "big", true), CommandResult::Cancelled);
  EXPECT_FALSE(fake_.exists("/big"));
}

TEST_F(JottacloudTest, ABusyServiceDropsTheConnection) {
  ASSERT_EQ(sign_in_fresh(jotta_), CommandResult::Ok);
  // A listing that works comes first, so that the backend is known to be connected before the
  // checks that the connection and the home path are gone.
  ASSERT_TRUE(list(jotta_, {}));
  // 503 is queued four times so that repeats of the request meet it as well; a single one could be
  // hidden by a retry that succeeds.
  fake_.service().script("GET", "/jfs/", std::vector<FakeResponse>(4, FakeResponse::text(503, "")));
  EXPECT_EQ(list(jotta_, {}).error(), CommandResult::TimedOut);
  EXPECT_FALSE(jotta_.is_connected());
  EXPECT_FALSE(jotta_.home_path());
}

TEST_F(JottacloudTest, PermissionsAndRawCommandsAreRefused) {
  // No connection is made in this test: both refusals come from the backend itself and need no
  // sign-in.
  EXPECT_EQ(run(jotta_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Jottacloud has no file permissions to change"));
  EXPECT_EQ(run(jotta_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Jottacloud can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
