// The Google Cloud Storage backend against a fake of the service's JSON API written from its
// documented behaviour (no Google service is reachable here): sign-in with a service account
// (the fake checks the JWT's RS256 signature with the test key's public half) or through the
// browser, the token reused and renewed, bucket and object listings page by page with hostile
// names, folders, deletes and renames, transfers compared by SHA-256 around the 16 MiB chunk,
// resumed downloads, resumable sessions that recover after a failed chunk, and cancels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend_test.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/gcs/backend.hpp"
#include "engine/cloud/pager.hpp"
#include "support/fake_gcs.hpp"
#include "support/fake_oauth.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

namespace fs = std::filesystem;
using gcs::GcsBackend;
using nlohmann::json;
using test::FakeGcs;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kChunk = 16ull << 20;

class GcsTest : public BackendTest<GcsBackend> {
 protected:
  GcsTest() {
    gcs::set_gcs_hosts({.storage_host = "storage.invalid",
                        .auth_url = "https://accounts.invalid/o/oauth2/auth",
                        .token_url = fake_.token_url()});
    fake_.add_bucket("b");
    test::write_file(dir_ / "key.json", fake_.key_file(test::RsaPemForm::Pkcs8));
    site_.protocol = core::kProtocolGcs;
    set("endpoint", fake_.endpoint());
    set("service_account_file", (dir_ / "key.json").string());
    set("project_number", FakeGcs::kProject);
    credentials_.logon_type = core::LogonType::Password;
    backend_.set_sign_in_settings(quick_sign_in());
  }

  // No browser opens in these tests; a sign-in that needs one gives up at once.
  static SignInSettings quick_sign_in() {
    SignInSettings quick;
    quick.browser_timeout = std::chrono::milliseconds(200);
    quick.read_timeout = std::chrono::milliseconds(200);
    quick.open_browser = [](const std::string&) {};
    quick.redirect_port = test::test_redirect_port();
    return quick;
  }
  ~GcsTest() override { gcs::set_gcs_hosts({}); }

  std::size_t count(std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.starts_with(prefix)) ++n;
    }
    return n;
  }

  std::shared_ptr<ManualCloudClock> clock_ = std::make_shared<ManualCloudClock>(kStart);
  ScopedCloudClock scoped_clock_{clock_};
  test::TempDir dir_;
  FakeGcs fake_;
};

// --- Sign-in -----------------------------------------------------------------------------

TEST_F(GcsTest, AServiceAccountSignsInWithASignedJwtInEitherPemForm) {
  for (const auto form : {test::RsaPemForm::Pkcs8, test::RsaPemForm::Pkcs1}) {
    test::write_file(dir_ / "key.json", fake_.key_file(form, "key-1", fake_.token_url()));
    ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(log_texts());
    EXPECT_TRUE(fake_.refusals().empty()) << fake_.refusals().front();
    EXPECT_EQ(fake_.last_jwt_header(), R"({"alg":"RS256","kid":"key-1","typ":"JWT"})");
    const json claims = json::parse(fake_.last_jwt_claims());
    EXPECT_EQ(claims["iat"], 1893456000);  // the cloud clock's 2030-01-01
    EXPECT_EQ(claims["aud"], fake_.token_url());
    EXPECT_THAT(
        log_texts(),
        ElementsAre(fmt::format("Opening a connection to {}\u2026", fake_.endpoint()),
                    fmt::format("Requesting an access token for {}\u2026", FakeGcs::kClientEmail),
                    HasSubstr("POST"), HasSubstr("200"), HasSubstr("GET"), HasSubstr("200"),
                    "Connected to Google Cloud Storage"));
    EXPECT_EQ(backend_.home_path(), unix_path({}));
  }
  // Without "private_key_id" the header has no "kid"; without "token_uri" the standard
  // endpoint takes the request and is the audience.
  test::write_file(dir_ / "key.json", fake_.key_file(test::RsaPemForm::Pkcs8, ""));
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(fake_.last_jwt_header(), R"({"alg":"RS256","typ":"JWT"})");
  // The probe asks for one item of the project's buckets, or of the site's bucket.
  const auto requests = fake_.service().requests();
  EXPECT_EQ(requests.back().target,
            fmt::format("/storage/v1/b?project={}&maxResults=1", FakeGcs::kProject));
  set("bucket", "b");
  set("user_project", "billing 1");
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(fake_.service().requests().back().target,
            "/storage/v1/b/b/o?maxResults=1&userProject=billing%201");
}

TEST_F(GcsTest, SettingsThatCannotSignInAreRefusedBeforeAnyRequest) {
  test::write_file(dir_ / "user.json", R"({"type":"authorized_user","client_email":"a",)"
                                       R"("private_key":"k"})");
  test::write_file(dir_ / "untyped.json", R"({"client_email":"a","private_key":"k"})");
  test::write_file(dir_ / "broken.json", R"({"client_email":"a"})");
  const struct {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string line;
  } cases[] = {
      {{{"client_id", "app"}},
       "Set either a service account key file or an OAuth client ID for this site, not both."},
      {{{"service_account_file", ""}},
       "Set a service account key file, or your OAuth app's client ID for browser sign-in, in "
       "the site's settings."},
      {{{"project_number", ""}},
       "Enter the project number (to list buckets) or a bucket name in the site's settings."},
      {{{"service_account_file", (dir_ / "none.json").string()}},
       fmt::format("Could not read the service account key file {}: No such file or directory",
                   (dir_ / "none.json").string())},
      {{{"service_account_file", (dir_ / "broken.json").string()}},
       "The service account key file is not valid JSON: the member \"private_key\" is missing"},
      {{{"service_account_file", (dir_ / "user.json").string()}},
       "The key file is of type authorized_user, but a service account key (\"service_account\") "
       "is needed."},
      {{{"service_account_file", (dir_ / "untyped.json").string()}},
       "The key file is of type , but a service account key (\"service_account\") is needed."},
  };
  const core::Server good = site_;
  for (const auto& c : cases) {
    site_ = good;
    for (const auto& [key, value] : c.settings) set(key, value);
    EXPECT_EQ(connect(), CommandResult::FailedFinal) << c.line;
    EXPECT_EQ(log_texts(), std::vector<std::string>{c.line});
    EXPECT_FALSE(backend_.is_connected());
  }
  EXPECT_EQ(fake_.service().request_count(), 0u);
}

TEST_F(GcsTest, TokenEndpointRefusalsAndLifetimes) {
  struct Case {
    std::vector<FakeResponse> replies;  // the request layer sends a busy request four times
    CommandResult result;
    bool refused_line;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")), CommandResult::TimedOut,
       false, ""},
      {{FakeResponse::json(R"({"error":"invalid_grant"})", 400)},
       CommandResult::FailedFinal,
       true,
       ""},
      {{FakeResponse::json(R"({"error":"unauthorized"})", 401)},
       CommandResult::FailedFinal,
       true,
       ""},
      {{FakeResponse::json(R"({"access_token":"","expires_in":3600})")},
       CommandResult::FailedFinal,
       false,
       "The token response contained no access token."},
      {{FakeResponse::json(R"({"expires_in":3600})")},
       CommandResult::FailedFinal,
       false,
       "The token response contained no access token."},
  };
  const std::string refused =
      "The service account was refused. Check that the key is valid and hasn't been deleted.";
  for (const auto& c : cases) {
    fake_.service().script("POST", "/token", c.replies);
    EXPECT_EQ(connect(), c.result) << c.replies.front().body;
    const auto lines = log_texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), c.refused_line ? 1 : 0)
        << c.replies.front().body;
    if (!c.last_line.empty()) {
      EXPECT_EQ(lines.back(), c.last_line);
    }
    EXPECT_FALSE(backend_.is_connected());
  }
  EXPECT_EQ(count("GET", "/storage"), 0u);

  // A lifetime the reply gives as a fraction, a text or not at all counts as 3600 s: the token
  // serves until ten seconds before that, then a new JWT is signed.
  for (const char* lifetime : {"3599.5", "\"60\"", "null"}) {
    std::string reply = fmt::format(R"({{"access_token":"lived","expires_in":{}}})", lifetime);
    fake_.service().script("POST", "/token", {FakeResponse::json(reply)});
    fake_.accept_token("lived");
    ASSERT_EQ(connect(), CommandResult::Ok) << lifetime;
    const std::size_t asked = count("POST", "/token");
    clock_->advance(std::chrono::seconds(3589));
    ASSERT_TRUE(list(unix_path({"b"})).has_value());
    EXPECT_EQ(count("POST", "/token"), asked) << lifetime;
    clock_->advance(std::chrono::seconds(2));
    ASSERT_TRUE(list(unix_path({"b"})).has_value());
    EXPECT_EQ(count("POST", "/token"), asked + 1) << lifetime;
  }
  // A negative lifetime serves the request at hand and is renewed for the next one.
  fake_.service().script("POST", "/token",
                         {FakeResponse::json(R"({"access_token":"brief","expires_in":-5})")});
  fake_.accept_token("brief");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::size_t asked = count("POST", "/token");
  ASSERT_TRUE(list(unix_path({"b"})).has_value());
  EXPECT_EQ(count("POST", "/token"), asked + 1);
}

TEST_F(GcsTest, ARefusedTokenIsRenewedOnceAndTheRequestSentAgain) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.add_object("b", "a.txt", "hello");
  log_texts();
  fake_.expire_tokens();
  auto listed = list(unix_path({"b"}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(entry_names(*listed), ElementsAre("f a.txt"));
  EXPECT_EQ(fake_.tokens_issued(), 2u);
  EXPECT_THAT(log_texts(), Contains("Access token expired, getting a new one\u2026"));

  // An upload's streamed body is opened again for the second attempt.
  test::write_file(dir_ / "up.txt", "streamed again");
  fake_.expire_tokens();
  ASSERT_EQ(transfer(true, dir_ / "up.txt", {"b"}, "up.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.object("b", "up.txt"), "streamed again");

  // A second refusal ends the request.
  fake_.service().script("GET", "/storage/v1/b/b/o",
                         {FakeResponse::text(401, "no"), FakeResponse::text(401, "no")});
  auto refused = list(unix_path({"b"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CommandResult::FailedFinal);
}

TEST_F(GcsTest, BrowserSignInKeepsAValidTokenAndRefreshesAnExpiredOne) {
  test::FakeOAuthServer::Settings refreshable;
  refreshable.token_reply =
      R"({"access_token":"fresh-access","token_type":"Bearer","refresh_token":"stored-refresh",)"
      R"("expires_in":3600})";
  test::FakeOAuthServer oauth(refreshable);
  gcs::set_gcs_hosts({.storage_host = "storage.invalid",
                      .auth_url = oauth.auth_url(),
                      .token_url = oauth.token_url()});
  fake_.accept_token("fresh-access");
  fake_.accept_token("saved-access");
  set("service_account_file", "");
  set("client_id", "quillon-test-client");

  // A saved token that is still good serves without a request to the token endpoint.
  credentials_.password = oauth_token_to_json(
      {"saved-access", "Bearer", "stored-refresh", "2030-01-01T01:00:00+00:00"});
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(log_texts());
  EXPECT_TRUE(oauth.grants().empty());

  // An expired one is refreshed, and the new token is sent to be saved into the site.
  credentials_.password =
      oauth_token_to_json({"old-access", "Bearer", "stored-refresh", "2029-12-31T23:00:00+00:00"});
  GcsBackend fresh;
  fresh.set_sign_in_settings(quick_sign_in());
  ASSERT_EQ(connect(fresh), CommandResult::Ok) << ::testing::PrintToString(log_texts());
  EXPECT_EQ(oauth.grants(), std::vector<std::string>{"refresh_token"});
  EXPECT_TRUE(oauth.refusals().empty());

  // A 401 later refreshes the token again and repeats the request.
  fake_.service().script("GET", "/storage/v1/b/b/o", {FakeResponse::text(401, "expired")});
  auto listed = list(fresh, unix_path({"b"}));
  EXPECT_TRUE(listed.has_value());
  EXPECT_EQ(oauth.grants(), (std::vector<std::string>{"refresh_token", "refresh_token"}));
}

class GcsBrowserSignInTest : public GcsTest {};

TEST_F(GcsBrowserSignInTest, WithoutASavedTokenTheBrowserSignsIn) {
  test::FakeOAuthServer oauth;
  test::FakeBrowser browser;
  gcs::set_gcs_hosts({.storage_host = "storage.invalid",
                      .auth_url = oauth.auth_url(),
                      .token_url = oauth.token_url()});
  fake_.accept_token("fresh-access");
  set("service_account_file", "");
  set("client_id", "quillon-test-client");
  SignInSettings settings;
  settings.browser_timeout = std::chrono::seconds(5);
  settings.read_timeout = std::chrono::milliseconds(300);
  settings.open_browser = browser.opener();
  settings.redirect_port = test::test_redirect_port();
  backend_.set_sign_in_settings(settings);
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(log_texts());
  EXPECT_EQ(oauth.grants(), std::vector<std::string>{"authorization_code"});
  const auto query = oauth.last_authorization();
  EXPECT_THAT(query, Contains(std::pair<std::string, std::string>{"scope", gcs::kGcsScope}));
  EXPECT_THAT(query, Contains(std::pair<std::string, std::string>{"access_type", "offline"}));
  EXPECT_THAT(query, Contains(std::pair<std::string, std::string>{"prompt", "consent"}));
}

// --- Listings ----------------------------------------------------------------------------

TEST_F(GcsTest, BucketsAndFoldersAreListedPageByPage) {
  for (const char* name : {"c", "d", "e", "f"}) fake_.add_bucket(name);
  fake_.set_page_size(2);
  ASSERT_EQ(connect(), CommandResult::Ok);
  auto buckets = list(unix_path({}));
  ASSERT_TRUE(buckets.has_value());
  EXPECT_THAT(entry_names(*buckets), ElementsAre("d b", "d c", "d d", "d e", "d f"));
  EXPECT_EQ(count("GET", "/storage/v1/b"), 4u);  // the probe and three pages

  const std::string slash = "\xEF\xBC\x8F";
  fake_.add_object("b", "photos/", "");                 // the folder's own marker
  fake_.add_object("b", "photos/2024/x.jpg", "12345");  // a common prefix
  fake_.add_object("b", "photos/empty/", "");           // a subfolder's marker
  fake_.add_object("b", "photos/a.jpg", "abc", R"({"mtime":"2024-01-02T03:04:05+02:00"})");
  fake_.add_object("b", "photos/a" + slash + "b", "ab");    // a "/" typed in a name
  fake_.add_object("b", "photos/bad\xE2\x90\x80name", "");  // decodes with a NUL
  fake_.add_object("b", "photos/x", "");
  fake_.add_object("b", "photos/x/inner", "");
  auto listed = list(unix_path({"b", "photos"}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(entry_names(*listed), ElementsAre("d 2024", "f a.jpg", "d empty", "d x"));
  const auto& a = listed->entries[1];
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(a.mtime, core::FileTime(std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} +
                                    std::chrono::hours(1) + std::chrono::minutes(4) +
                                    std::chrono::seconds(5)));
  EXPECT_EQ(a.mtime_precision, kTimePrecisionSecond);
  EXPECT_THAT(log_texts(),
              Contains(HasSubstr("Skipped 2 entries whose names cannot be used, such as")));
  EXPECT_EQ(backend_.home_path(), unix_path({"b", "photos"}));
  const auto pages = fake_.service().requests();
  EXPECT_THAT(pages.back().target, HasSubstr("prefix=photos%2F&delimiter=%2F&maxResults=1000"));

  // A site with a bucket lists its top level at the root.
  set("bucket", "b");
  ASSERT_EQ(connect(), CommandResult::Ok);
  auto root = list(unix_path({}));
  ASSERT_TRUE(root.has_value());
  EXPECT_THAT(entry_names(*root), ElementsAre("d photos"));
}

TEST_F(GcsTest, ARepeatedTokenOrAFailedPageDiscardsTheListing) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::string page =
      R"({"items":[{"name":"a","size":"1"}],"prefixes":["d/"],"nextPageToken":"same"})";
  fake_.service().script("GET", "/storage/v1/b/b/o",
                         {FakeResponse::json(page), FakeResponse::json(page)});
  auto listed = list(unix_path({"b"}));
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(log_texts(), Contains(std::string(kListingRepeatedMarker)));
  EXPECT_EQ(count("GET", "/storage/v1/b/b/o"), 2u);

  // A marker among the items and a prefix of the same name give one folder; an object and a
  // folder of the same name give the folder (prefixes come first).
  fake_.service().script(
      "GET", "/storage/v1/b/b/o",
      {FakeResponse::json(R"({"prefixes":["x/","e/"],"items":[{"name":"e/"},{"name":"x"}]})")});
  listed = list(unix_path({"b"}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(entry_names(*listed), ElementsAre("d x", "d e"));

  fake_.set_page_size(1);
  for (const char* name : {"1", "2", "3"}) fake_.add_object("b", name, "");
  ASSERT_TRUE(list(unix_path({"b"})).has_value());
  fake_.service().script("GET", "/storage/v1/b/b/o",
                         {FakeResponse::json(R"({"items":[{"name":"1"}],"nextPageToken":"1"})"),
                          FakeResponse::json(R"({"items":[{"name":"2"}],"nextPageToken":"2"})"),
                          FakeResponse::text(503, ""), FakeResponse::text(503, ""),
                          FakeResponse::text(503, ""), FakeResponse::text(503, "")});
  auto failed = list(unix_path({"b"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CommandResult::TimedOut);
  EXPECT_FALSE(backend_.is_connected());
  // The folder listed last goes with the connection, as every service's does.
  EXPECT_EQ(backend_.home_path(), std::nullopt);
}

// --- Folders, deletes and renames --------------------------------------------------------

TEST_F(GcsTest, BucketsAndFolderMarkersAreMadeAndRemoved) {
  set("location", "eu");
  set("storage_class", "NEARLINE");
  set("bucket_policy_only", "1");
  set("bucket_acl", "publicRead");
  ASSERT_EQ(connect(), CommandResult::Ok);
  log_texts();
  EXPECT_EQ(mkdir({"b"}), CommandResult::Ok);
  EXPECT_THAT(log_texts(), Contains("Bucket b already exists"));
  EXPECT_EQ(mkdir({"newbucket"}), CommandResult::Ok);
  EXPECT_EQ(fake_.last_bucket_body(),
            R"({"iamConfiguration":{"uniformBucketLevelAccess":{"enabled":true}},)"
            R"("location":"eu","name":"newbucket","storageClass":"NEARLINE"})");
  EXPECT_EQ(fake_.service().requests().back().query, fmt::format("project={}", FakeGcs::kProject));
  EXPECT_EQ(mkdir({}), CommandResult::Failed);

  EXPECT_EQ(mkdir({"b", "a", "new"}), CommandResult::Ok);
  ASSERT_EQ(fake_.object("b", "a/new/"), "");
  const json marker = json::parse(fake_.last_description());
  EXPECT_EQ(marker["name"], "a/new/");
  EXPECT_EQ(marker["metadata"]["goog-reserved-file-mtime"], "1893456000");
  EXPECT_FALSE(marker.contains("storageClass"));
  set("directory_markers", "True");
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(mkdir({"b", "off"}), CommandResult::Ok);
  EXPECT_FALSE(fake_.object("b", "off/"));
  EXPECT_THAT(log_texts(),
              Contains("Folder markers are off, so the folder appears once it contains a file."));

  fake_.add_object("b", "full/x.txt", "x");
  EXPECT_EQ(rmdir({"b"}, "full"), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains("Folder /b/full isn't empty"));
  EXPECT_EQ(rmdir({"b", "a"}, "new"), CommandResult::Ok);  // only its marker
  EXPECT_FALSE(fake_.object("b", "a/new/"));
  EXPECT_EQ(rmdir({"b"}, "never"), CommandResult::Ok);  // no marker: 404 is fine
  EXPECT_EQ(rmdir({}, "b"), CommandResult::Failed);     // the service refuses a full bucket
  EXPECT_EQ(rmdir({}, "newbucket"), CommandResult::Ok);
  EXPECT_FALSE(fake_.has_bucket("newbucket"));
  EXPECT_EQ(rmdir({}, ""), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains("This folder can't be removed."));
}

TEST_F(GcsTest, DeletesGoOnPastAMissingFileAndStopWhenTheServiceIsBusy) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.add_object("b", "1", "");
  fake_.add_object("b", "3", "");
  EXPECT_EQ(remove({"b"}, {"1", "2", "3"}), CommandResult::Failed);
  EXPECT_TRUE(fake_.objects("b").empty());

  fake_.add_object("b", "1", "");
  fake_.add_object("b", "3", "");
  fake_.service().script("DELETE", "/storage/v1/b/b/o/2",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "")));
  EXPECT_EQ(remove({"b"}, {"1", "2", "3"}), CommandResult::TimedOut);
  EXPECT_EQ(fake_.objects("b"), std::vector<std::string>{"3"});
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(GcsTest, RenamesRewriteInStepsAndNeverReplace) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.add_object("b", "a.txt", "content", R"({"mtime":"2020-01-01T00:00:00Z"})");
  fake_.add_object("b", "taken.txt", "taken");
  fake_.add_object("b", "other.txt", "other");
  fake_.add_object("b", "dir/inside", "");
  fake_.add_bucket("c");
  fake_.set_rewrite_steps(4);
  EXPECT_EQ(rename({"b"}, "a.txt", {"b", "c"}, "a.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.objects("b"),
            (std::vector<std::string>{"c/a.txt", "dir/inside", "other.txt", "taken.txt"}));
  EXPECT_EQ(count("POST", "/storage/v1/b/b/o/a.txt/rewriteTo"), 4u);
  EXPECT_TRUE(fake_.refusals().empty()) << fake_.refusals().front();

  fake_.set_rewrite_steps(1);
  expect_renames({
      {{"b"},
       "other.txt",
       {"b"},
       "taken.txt",
       CommandResult::Failed,
       "/b/taken.txt already exists."},
      {{"b"},
       "taken.txt",
       {"b"},
       "taken.txt",
       CommandResult::Ok,
       "Renaming /b/taken.txt to /b/taken.txt"},
      {{"b"},
       "dir",
       {"b"},
       "moved",
       CommandResult::Unsupported,
       "Google Cloud Storage can't rename folders, only files."},
      {{"b"}, "missing", {"b"}, "m2", CommandResult::Failed, "File /b/missing not found"},
      {{}, "b", {}, "x", CommandResult::Unsupported, "Buckets can't be renamed."},
      {{"b"}, "other.txt", {"c"}, "c", CommandResult::Ok, ""},
  });
  EXPECT_EQ(fake_.object("b", "taken.txt"), "taken");
  EXPECT_FALSE(fake_.object("b", "other.txt"));
  EXPECT_EQ(fake_.object("c", "c"), "other");

  // A copy that stops without a token leaves the source in place.
  fake_.add_object("b", "s", "s");
  fake_.service().script("POST", "/storage/v1/b/b/o/s/rewriteTo",
                         {FakeResponse::json(R"({"done":false})")});
  EXPECT_EQ(rename({"b"}, "s", {"b"}, "t"), CommandResult::Failed);
  EXPECT_THAT(log_texts(),
              Contains("The copy didn't finish and the server gave no way to continue it."));
  EXPECT_EQ(fake_.object("b", "s"), "s");

  // A copy the server keeps asking to go on with stops: on a token it sent before (not only
  // the last one), and after twelve hours of rounds with new tokens.
  const auto more = [](const char* token) {
    return FakeResponse::json(json{{"done", false}, {"rewriteToken", token}}.dump());
  };
  fake_.service().script("POST", "/storage/v1/b/b/o/s/rewriteTo",
                         {more("A"), more("B"), more("A")});
  EXPECT_EQ(rename({"b"}, "s", {"b"}, "t"), CommandResult::Failed);
  EXPECT_THAT(log_texts(),
              Contains("The copy did not finish: the server sent the same token twice."));
  std::atomic<int> rounds = 0;
  fake_.service().route_prefix(
      "POST", "/storage/v1/b/b/o/s/rewriteTo", [&](const RecordedRequest&) {
        clock_->advance(std::chrono::hours(1));
        return FakeResponse::json(
            json{{"done", false}, {"rewriteToken", fmt::format("t{}", ++rounds)}}.dump());
      });
  EXPECT_EQ(rename({"b"}, "s", {"b"}, "t"), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains("The copy did not finish within 43200 seconds."));
  EXPECT_EQ(rounds, 13);
  EXPECT_EQ(fake_.object("b", "s"), "s");
  EXPECT_FALSE(fake_.object("b", "t"));
}

// --- Transfers ---------------------------------------------------------------------------

TEST_F(GcsTest, UploadsAndDownloadsKeepEveryByteAroundTheChunkSize) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::uint64_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 5};
  for (const std::uint64_t size : sizes) {
    const std::string name = fmt::format("f{}.bin", size);
    test::write_random_file(dir_ / name, size, size + 1);
    const std::size_t sessions = fake_.sessions();
    ASSERT_EQ(transfer(true, dir_ / name, {"b", "up"}, name), CommandResult::Ok) << size;
    EXPECT_EQ(fake_.sessions() - sessions, size > kChunk ? 1u : 0u) << size;
    ASSERT_EQ(transfer(false, dir_ / ("back-" + name), {"b", "up"}, name), CommandResult::Ok)
        << size;
    EXPECT_EQ(test::sha256_of_file(dir_ / ("back-" + name)), test::sha256_of_file(dir_ / name))
        << size;
  }
  EXPECT_TRUE(fake_.refusals().empty()) << fake_.refusals().front();
  const auto requests = fake_.service().requests();
  std::vector<std::string> ranges;
  for (const auto& r : requests) {
    if (r.path.starts_with("/upload/session/") && r.body.size() > 0) {
      ranges.push_back(r.header("Content-Range").value_or(""));
    }
  }
  EXPECT_THAT(ranges, Contains("bytes 0-16777215/16777217"));
  EXPECT_THAT(ranges, Contains("bytes 16777216-16777216/16777217"));
  // Each upload carries the file's time and only the members it needs.
  const json description = json::parse(fake_.last_description());
  EXPECT_EQ(description.size(), 2u);
  EXPECT_TRUE(description["metadata"].contains("goog-reserved-file-mtime"));
  EXPECT_EQ(fake_.chunk_bearers(), std::vector<bool>(fake_.chunk_bearers().size(), true));

  // Outside a bucket there is nowhere to put a file.
  EXPECT_EQ(transfer(true, dir_ / "f1.bin", {}, "f1.bin"), CommandResult::Failed);
  EXPECT_THAT(log_texts(),
              Contains("Files can only be stored inside a bucket. Open a bucket first."));
}

TEST_F(GcsTest, DownloadsResumeAndKeepTheObjectsTime) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::string content = "0123456789abcdefghij";
  fake_.add_object("b", "r.txt", content, R"({"mtime":"2021-06-07T08:09:10.500000000Z"})");
  const struct {
    std::string local;
    std::string line;
  } cases[] = {
      {"0123456789", "Resuming from byte 10"},
      {content, "The local copy is already complete"},
      {"", ""},
  };
  for (const auto& c : cases) {
    test::write_partial_download(dir_ / "r.txt", c.local);
    ASSERT_EQ(transfer(false, dir_ / "r.txt", {"b"}, "r.txt", true, true), CommandResult::Ok);
    EXPECT_EQ(test::read_file(dir_ / "r.txt"), content);
    const auto lines = log_texts();
    if (!c.line.empty()) {
      EXPECT_THAT(lines, Contains(c.line));
    }
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Resuming from byte 0"))));
    const auto written = fs::last_write_time(dir_ / "r.txt");
    const auto utc = std::chrono::file_clock::to_sys(written);
    EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(utc).time_since_epoch().count(),
              1623053350500);
  }
  EXPECT_EQ(fake_.service().requests().back().header("Range"), std::nullopt);

  // A service that answers the range with the whole object: the file is written again.
  test::write_partial_download(dir_ / "r.txt", "XXXXXXXXXX");
  fake_.service().script("GET", "/storage/v1/b/b/o/r.txt",
                         {FakeResponse::text(200, content, "application/octet-stream")});
  ASSERT_EQ(transfer(false, dir_ / "r.txt", {"b"}, "r.txt", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(dir_ / "r.txt"), content);
}

TEST_F(GcsTest, AResumableSessionRecoversAfterFailedChunksThreeTimes) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::uint64_t size = 3 * kChunk + 7;
  test::write_random_file(dir_ / "big.bin", size, 9);
  // A busy reply to the second chunk: the service is asked what it has, and the upload goes
  // on from there.
  std::atomic<int> chunks{0};
  fake_.service().route_prefix("PUT", "/upload/session/", [&](const RecordedRequest& r) {
    if (!r.body.empty() && ++chunks == 2) return FakeResponse::text(503, "busy");
    return fake_.answer(r);
  });
  ASSERT_EQ(transfer(true, dir_ / "big.bin", {"b"}, "big.bin"), CommandResult::Ok);
  EXPECT_EQ(fake_.object("b", "big.bin")->size(), size);
  const auto lines = log_texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Upload chunk failed, asking the server how much it received\u2026"),
            1);

  // Four failures in one upload end it as busy, even though each query showed progress.
  chunks = 0;
  fake_.service().route_prefix("PUT", "/upload/session/", [&](const RecordedRequest& r) {
    if (!r.body.empty() && ++chunks % 2 == 0) return FakeResponse::text(503, "busy");
    return fake_.answer(r);
  });
  test::write_random_file(dir_ / "bigger.bin", 5 * kChunk, 10);
  EXPECT_EQ(transfer(true, dir_ / "bigger.bin", {"b"}, "bigger.bin"), CommandResult::TimedOut);
  EXPECT_FALSE(fake_.object("b", "bigger.bin"));
  EXPECT_FALSE(backend_.is_connected());

  // A session that has expired (404 to the status query) ends the upload.
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().route_prefix("PUT", "/upload/session/", [&](const RecordedRequest& r) {
    if (!r.body.empty()) return FakeResponse::text(503, "busy");
    return FakeResponse::json(R"({"error":{"code":404,"message":"gone"}})", 404);
  });
  EXPECT_EQ(transfer(true, dir_ / "big.bin", {"b"}, "again.bin"), CommandResult::Failed);
}

TEST_F(GcsTest, TheBearerGoesToASessionOnlyOnTheApisOrigin) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_random_file(dir_ / "big.bin", kChunk + 1, 3);
  // "localhost" names the same service, but not the API's origin.
  fake_.set_session_base(fmt::format("http://localhost:{}", fake_.service().port()));
  ASSERT_EQ(transfer(true, dir_ / "big.bin", {"b"}, "big.bin"), CommandResult::Ok);
  EXPECT_EQ(fake_.chunk_bearers(), (std::vector<bool>{false, false}));
  // A session address that is no URL is refused before any byte is sent.
  fake_.set_session_base("ftp://127.0.0.1");
  EXPECT_EQ(transfer(true, dir_ / "big.bin", {"b"}, "big2.bin"), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains("The server didn't return an upload session."));
}

TEST_F(GcsTest, ACancelledUploadLeavesNoObject) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_random_file(dir_ / "big.bin", 4 * kChunk, 5);
  fake_.service().route_prefix("PUT", "/upload/session/", [&](const RecordedRequest& r) {
    if (!r.body.empty()) cancel_->raise();
    return fake_.answer(r);
  });
  EXPECT_EQ(transfer(true, dir_ / "big.bin", {"b"}, "big.bin"), CommandResult::Cancelled);
  EXPECT_FALSE(fake_.object("b", "big.bin"));
  EXPECT_EQ(fake_.finished_sessions(), 0u);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
