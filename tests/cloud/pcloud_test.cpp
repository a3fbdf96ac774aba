// The pCloud backend: its pure pieces as tables, and the backend against an account served in
// two regions by a fake written from pCloud's method interface (no pCloud server runs here):
// sign-in with the region fallback, listings, folder and file changes, and transfers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/pcloud/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_pcloud.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using pcloud::PCloudBackend;
using test::FakePCloud;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- Pure pieces -------------------------------------------------------------------------

TEST(PCloudParts, HostsOfTheServiceAreNamesBelowItsDomain) {
  // A name counts with at least one label in front of the domain, whatever its case:
  // "p-1.c2.pcloud.com" passes, "pcloud.com" alone does not. Hyphens may stand inside a label but
  // not at its edge, and an empty label or an underscore fails. The suffix has to begin at a dot,
  // so "evilpcloud.com" fails although it ends in the same letters, and a port fails too because
  // the check takes a bare name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"api.pcloud.com", true},
      {"EAPI.PCloud.Com", true},
      {"p-1.c2.pcloud.com", true},
      {"pcloud.com", false},
      {".pcloud.com", false},
      {"-a.pcloud.com", false},
      {"a-.pcloud.com", false},
      {"a..b.pcloud.com", false},
      {"a_b.pcloud.com", false},
      {"pcloud.com.evil.org", false},
      {"evilpcloud.com", false},
      {"a.pcloud.com:443", false},
      {"", false},
  };
  for (const auto& [host, accepted] : cases) {
    EXPECT_EQ(pcloud::is_pcloud_host(host, "pcloud.com"), accepted) << host;
  }
}

TEST(PCloudParts, TheApiBaseComesFromTheRegionOrTheSite) {
  const pcloud::PCloudHosts hosts;
  // The region matters for an empty host or one below the service's domain. It is compared
  // exactly: "EU" and " eu " both fall back to the US address. The host is treated more loosely,
  // with blanks trimmed and case ignored, so " MY.pcloud.com " with "eu" gives the EU address. Any
  // other host is kept: https is added when no scheme is given, trailing slashes go, port 0 adds
  // nothing, and port 80 is left out after http.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string region;
    std::string base;
  } cases[] = {
      {"", 0, "eu", "https://eapi.pcloud.com"},
      {"", 0, "EU", "https://api.pcloud.com"},
      {"", 0, " eu ", "https://api.pcloud.com"},
      {"", 0, "", "https://api.pcloud.com"},
      {" MY.pcloud.com ", 0, "eu", "https://eapi.pcloud.com"},
      {"files.example.org/", 8443, "eu", "https://files.example.org:8443"},
      {"http://files.example.org", 80, "us", "http://files.example.org"},
      {"https://files.example.org//", 0, "us", "https://files.example.org"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcloud::pcloud_api_base(c.host, c.port, c.region, hosts), c.base) << c.host;
  }
}

TEST(PCloudParts, ResultNumbersMapToTheEnginesResults) {
  // A code comes out for an integer other than zero. Success (0), a missing "result", a fraction,
  // a number in quotes and a reply that is no object all give nullopt, so a caller can't tell a
  // malformed "result" from success by this value alone.
  const struct {
    std::string reply;
    std::optional<std::int64_t> code;
  } replies[] = {
      {R"({"result":0})", std::nullopt},
      {R"({"metadata":{}})", std::nullopt},
      {R"({"result":1.5})", std::nullopt},
      {R"({"result":"2005"})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"result":2005})", 2005},
      {R"({"result":-1})", -1},
  };
  for (const auto& r : replies) {
    EXPECT_EQ(pcloud::pcloud_result_code(json::parse(r.reply)), r.code) << r.reply;
  }
  // The number's range decides, with exceptions inside it: 2005 is a plain Failed although 2000,
  // 2008, 2094 and 2095 are final. Both 4000 and 5999 give TimedOut, while 6000 lies just past
  // that range and is Failed again, as is a negative number.
  const std::vector<std::pair<std::int64_t, CommandResult>> kinds = {
      {1000, CommandResult::FailedFinal}, {2000, CommandResult::FailedFinal},
      {2008, CommandResult::FailedFinal}, {2094, CommandResult::FailedFinal},
      {2095, CommandResult::FailedFinal}, {4000, CommandResult::TimedOut},
      {5999, CommandResult::TimedOut},    {6000, CommandResult::Failed},
      {2005, CommandResult::Failed},      {-1, CommandResult::Failed},
  };
  for (const auto& [code, kind] : kinds)
    EXPECT_EQ(pcloud::pcloud_api_error_kind(code), kind) << code;
}

TEST(PCloudParts, ItemsBecomeEntries) {
  // Seven items go in and six entries come out: the one whose name is the number 42 is dropped.
  // The indices below therefore shift by one from there on, and "both", the fifth item, is
  // entries[3].
  const json contents = json::parse(R"([
    {"name":"dir","isfolder":true,"size":99,"modified":"Thu, 02 Jan 2020 03:04:05 +0000"},
    {"name":"neg","size":-1},
    {"name":"frac","size":1.5,"isfolder":"yes"},
    {"name":42},
    {"name":"both","size":7,"modified":"2020-01-02T03:04:05Z","created":"2019-01-01T00:00:00Z"},
    {"name":"created only","created":"2019-01-01T00:00:00Z"},
    {"name":"bad time","modified":"soon","created":"2019-01-01T00:00:00Z"}])");
  std::vector<DirEntry> entries;
  pcloud::pcloud_append_items(entries, &contents);
  // A null pointer stands for a reply without contents and must add nothing; the count of six is
  // checked after both calls to prove it.
  pcloud::pcloud_append_items(entries, nullptr);
  ASSERT_EQ(entries.size(), 6u);
  const auto day = std::chrono::sys_days{std::chrono::year{2020} / 1 / 2};
  // 03:04:05 UTC on 2 January 2020, the instant that both date formats in the items above have to
  // give.
  const core::FileTime at(day + std::chrono::hours(3) + std::chrono::minutes(4) +
                          std::chrono::seconds(5));
  EXPECT_TRUE(entries[0].is_dir);
  // A folder's size is ignored even when the reply has one, here 99.
  EXPECT_FALSE(entries[0].size);
  EXPECT_EQ(entries[0].mtime, at);
  // A negative size and a fractional one leave the size unset rather than rounding it or turning
  // it into a huge unsigned number.
  EXPECT_FALSE(entries[1].size);
  // "isfolder" has to be the JSON value true; the string "yes" leaves the item a file.
  EXPECT_FALSE(entries[2].is_dir);
  EXPECT_FALSE(entries[2].size);
  EXPECT_EQ(entries[3].name, "both");
  EXPECT_EQ(entries[3].size, 7u);
  // "modified" wins over "created" when both are there, and the ISO form is read as well as the
  // one with the weekday.
  EXPECT_EQ(entries[3].mtime, at);
  // Without "modified" the creation time stands in.
  EXPECT_EQ(entries[4].mtime,
            core::FileTime(std::chrono::sys_days{std::chrono::year{2019} / 1 / 1}));
  // A "modified" that can't be read does not fall back to "created": the entry has no time at all,
  // and its precision says so.
  EXPECT_FALSE(entries[5].mtime);
  EXPECT_EQ(entries[5].mtime_precision, kTimePrecisionNone);
}

TEST(PCloudParts, DownloadLinksAreTrustedByTheirHost) {
  // A link's host is accepted in two ways: as a name below the domain, which always gives https,
  // or as an exact match with the API's own host and port, which keeps the API's scheme. That is
  // why "files.example.org" is refused for an API on port 8443. The path must start with a slash,
  // or host and path would run together in the URL.
  const struct {
    std::string api;
    std::string host;
    std::string path;
    std::optional<std::string> url;
  } cases[] = {
      {"https://api.pcloud.com", "c123.pcloud.com", "/x/f", "https://c123.pcloud.com/x/f"},
      // A host trusted through the domain never gets plain http from a site's http API.
      {"http://files.example.org:80", "c1.pcloud.com", "/f", "https://c1.pcloud.com/f"},
      {"http://files.example.org:80", "files.example.org:80", "/f",
       "http://files.example.org:80/f"},
      {"https://files.example.org:8443", "files.example.org", "/f", std::nullopt},
      {"https://api.pcloud.com", "evil.org", "/f", std::nullopt},
      {"https://api.pcloud.com", "c1.pcloud.com", "f", std::nullopt},
      {"https://api.pcloud.com", "", "/f", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcloud::pcloud_download_url(c.api, c.host, c.path, "pcloud.com"), c.url) << c.host;
  }
}

TEST(PCloudParts, UploadQueriesCarryTheTimeFrom1970On) {
  // The 900 milliseconds are cut off, not rounded: 1700000000.9 is sent as 1700000000.
  const core::FileTime later(std::chrono::seconds(1700000000) + std::chrono::milliseconds(900));
  EXPECT_EQ(
      pcloud::pcloud_upload_query({"a", "b"}, "c d", later),
      (std::vector<QueryPair>{
          {"path", "/a/b"}, {"filename", "c d"}, {"nopartial", "1"}, {"mtime", "1700000000"}}));
  // One second before 1970 the "mtime" pair is left out and the other three stay.
  EXPECT_EQ(pcloud::pcloud_upload_query({}, "x", core::FileTime(std::chrono::seconds(-1))).size(),
            3u);
  // The root is a single slash, and a name below it gets that one slash, not two.
  EXPECT_EQ(pcloud::pcloud_path_text({}), "/");
  EXPECT_EQ(pcloud::pcloud_path_text({}, "n"), "/n");
}

// --- Against the fake account ------------------------------------------------------------

class PCloudTest : public DriveTest {
 protected:
  // The flag decides whether the fake speaks TLS. Tests on the site's own address use plain http;
  // the region tests need TLS because the service's addresses are built with https.
  explicit PCloudTest(bool tls = false) : fake_(tls) {}

  // A site on the US service's own address (its host given in the site).
  core::Server pcloud_site(std::string host = {}, std::uint16_t port = 0) {
    core::Server server = site(core::kProtocolPCloud, std::move(host), port);
    core::server_set_extra_setting(server, "client_id", FakePCloud::kClientId);
    core::server_set_extra_setting(server, "client_secret", FakePCloud::kClientSecret);
    return server;
  }
  // The scheme is written out because a host without one would get https, which the fake doesn't
  // speak here.
  core::Server own_site() { return pcloud_site("http://127.0.0.1", fake_.us().port()); }
  // An expiry in the year 2000 makes the connect renew the token first. An empty one means no
  // known expiry, so the token is used as it is until the server turns it down.
  core::Credentials signed_in(bool expired = false) {
    const auto [access, refresh] = fake_.issue_tokens();
    Token token{access, "bearer", refresh, expired ? "2000-01-01T00:00:00Z" : ""};
    return credentials("", oauth_token_to_json(token));
  }
  CommandResult connect_own() { return connect(pcloud_, own_site(), signed_in()); }
  // The result is dereferenced without a check, so a test has to assert that the listing succeeded
  // before it calls this.
  std::vector<std::string> names(const ListResult& listed) {
    std::vector<std::string> out;
    for (const auto& entry : listed->entries) out.push_back(entry.name);
    return out;
  }
  // A recorded call starts with the method's name, and the text up to the first space is kept.
  // Without a space, find gives npos and substr keeps the whole text.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& call : fake_.calls()) out.push_back(call.substr(0, call.find(' ')));
    return out;
  }

  FakePCloud fake_;
  PCloudBackend pcloud_;
};

class PCloudRegionTest : public PCloudTest {
 protected:
  // The base class comes first, so the fake already exists when its two hosts are read. They
  // replace the service's real addresses in pcloud_ alone; a test that makes another backend has
  // to set them on it again.
  PCloudRegionTest() : PCloudTest(true) {
    pcloud_.set_hosts({.us_api = fake_.us_host(), .eu_api = fake_.eu_host()});
  }
};

TEST_F(PCloudTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The backend made here is a temporary that lives to the end of this statement, so the cast
  // pointer may be compared but not kept.
  EXPECT_NE(dynamic_cast<PCloudBackend*>(make_backend(core::kProtocolPCloud).get()), nullptr);
}

TEST_F(PCloudTest, ASignedInSiteNamesItsAccount) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  EXPECT_TRUE(logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.us().port())));
  EXPECT_TRUE(logged("Signed in as anna@example.com"));
  const auto userinfo = fake_.requests_to("userinfo");
  ASSERT_EQ(userinfo.size(), 1u);
  // The query is empty: the token travels in the Authorization header, not in the address.
  EXPECT_EQ(userinfo[0].target, "/userinfo?");
  EXPECT_THAT(userinfo[0].header("Authorization"),
              ::testing::Optional(HasSubstr("Bearer pc-access-")));

  // An expired token is refreshed with the app's secret and saved to the site.
  PCloudBackend refreshed;
  forget();
  ASSERT_EQ(connect(refreshed, own_site(), signed_in(true)), CommandResult::Ok);
  ASSERT_EQ(renewals().size(), 1u);
  // The saved secret must read back as a token, because the next connect parses the same text.
  EXPECT_TRUE(oauth_token_from_json(renewals()[0].secret));

  // No "email": a question mark stands in.
  fake_.us().route("GET", "/userinfo",
                   [](const RecordedRequest&) { return FakeResponse::json(R"({"result":0})"); });
  PCloudBackend anonymous;
  forget();
  ASSERT_EQ(connect(anonymous, own_site(), signed_in()), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as ?"));
}

TEST_F(PCloudTest, ARejectedTokenIsRenewedOnce) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // One scripted 401 answers the first request; the repeat after the renewal reaches the fake's
  // normal listing and succeeds.
  fake_.us().script("GET", "/listfolder", {FakeResponse::text(401, "expired")});
  ASSERT_TRUE(list(pcloud_, {}));
  EXPECT_EQ(renewals().size(), 1u);
  EXPECT_EQ(fake_.requests_to("oauth2_token").size(), 1u);
  // Now the repeat is turned down too. The backend renews once more for this new listing and then
  // gives up, so the count of token requests goes from 1 to 2 and no further.
  fake_.us().script("GET", "/listfolder",
                    {FakeResponse::text(401, "expired"), FakeResponse::text(401, "expired")});
  EXPECT_EQ(list(pcloud_, {}).error(), CommandResult::FailedFinal);
  EXPECT_EQ(fake_.requests_to("oauth2_token").size(), 2u);
}

TEST_F(PCloudTest, ARefusedSignInOnAnOwnHostIsFinal) {
  // The site names the US server while the account lives in the EU, so the sign-in gets error
  // 2000. A host given in the site leaves no other region to try, hence the single "userinfo"
  // request below.
  fake_.set_account_region("eu");
  ASSERT_EQ(connect_own(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("pCloud error 2000: Log in failed."));
  EXPECT_TRUE(logged_error(
      "pCloud didn't accept the sign-in. Sign out in the site's settings and connect again."));
  EXPECT_EQ(fake_.requests_to("userinfo").size(), 1u);
  EXPECT_FALSE(pcloud_.is_connected());

  // Without a client ID nothing is asked.
  core::Server bare = own_site();
  // A blank counts as no client ID, just like an empty value.
  core::server_set_extra_setting(bare, "client_id", " ");
  forget();
  EXPECT_EQ(connect(pcloud_, bare, signed_in()), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error(
      "No client ID set. Enter your registered app's client ID in the site's settings."));
}

TEST_F(PCloudRegionTest, AnAccountInTheOtherRegionIsFoundThere) {
  // The site names no host, so the US server is asked first and its refusal leads on to the EU
  // one.
  fake_.set_account_region("eu");
  ASSERT_EQ(connect(pcloud_, pcloud_site(), signed_in()), CommandResult::Ok);
  EXPECT_TRUE(logged(fmt::format("Trying {}\u2026", fake_.eu_host())));
  EXPECT_TRUE(logged(
      fmt::format("Your account is served by {}. Set Region in the site's settings to match.",
                  fake_.eu_host())));
  // The switch has to last beyond the sign-in: the listing and the download below go to this base.
  EXPECT_EQ(pcloud_.api_base(), "https://" + fake_.eu_host());
  fake_.add_file("/f.txt", "regional");
  ASSERT_TRUE(list(pcloud_, {}));
  EXPECT_EQ(fake_.eu().requests().back().path, "/listfolder");

  // Downloads come from the region's own host, over https.
  const auto target = local_ / "f.txt";
  ASSERT_EQ(transfer(pcloud_, target, {}, "f.txt", false), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), "regional");
  EXPECT_TRUE(fake_.eu().requests().back().tls);

  // When neither region knows the account, the sign-in is refused.
  fake_.set_account_region("nowhere");
  // A new backend starts with the default hosts, so it needs the fake's before it connects.
  PCloudBackend lost;
  lost.set_hosts({.us_api = fake_.us_host(), .eu_api = fake_.eu_host()});
  forget();
  EXPECT_EQ(connect(lost, pcloud_site(), signed_in()), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error(
      "pCloud didn't accept the sign-in. Sign out in the site's settings and connect again."));
}

TEST_F(PCloudTest, ErrorRepliesAreLoggedWithTheirNumber) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const struct {
    std::string reply;
    std::vector<std::string> lines;
    CommandResult result;
  } cases[] = {
      {R"({"result":2005,"error":"Directory does not exist."})",
       {"pCloud error 2005: Directory does not exist."},
       CommandResult::Failed},
      {R"({"result":2008})",
       {"pCloud error 2008: unknown error", "Your pCloud storage is full."},
       CommandResult::FailedFinal},
      {R"({"result":4000,"error":"Too many login tries."})",
       {"pCloud error 4000: Too many login tries."},
       CommandResult::TimedOut},
  };
  for (const auto& c : cases) {
    // Each row gets its own connected backend, since the TimedOut row drops the connection. The
    // reply is scripted after the connect so that the listing receives it.
    PCloudBackend backend;
    ASSERT_EQ(connect(backend, own_site(), signed_in()), CommandResult::Ok);
    fake_.us().script("GET", "/listfolder", {FakeResponse::json(c.reply)});
    forget();
    EXPECT_EQ(list(backend, {}).error(), c.result) << c.reply;
    for (const auto& line : c.lines) EXPECT_TRUE(logged_error(line)) << line;
    // Of the three results only TimedOut ends the connection; after Failed or FailedFinal the
    // backend can still be used.
    EXPECT_EQ(backend.is_connected(), c.result != CommandResult::TimedOut);
  }
}

TEST_F(PCloudTest, ListingsGiveTheReplysEntries) {
  fake_.add_folder("/Docs/sub");
  fake_.add_file("/Docs/a.txt", "12345");
  // The name holds a control character, and the listing must leave such an entry out: the folder
  // has three items, but two names are expected. ElementsAre also fixes their order.
  fake_.add_file("/Docs/a\x01.txt", "ctl");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  auto listed = list(pcloud_, {}, "/Docs");
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(listed), ElementsAre("a.txt", "sub"));
  EXPECT_EQ(listed->entries[0].size, 5u);
  EXPECT_EQ(fake_.requests_to("listfolder").back().query, "path=%2FDocs");
  EXPECT_TRUE(logged("Listed /Docs"));
  EXPECT_EQ(pcloud_.home_path(), unix_path({"Docs"}));

  // The ".." is resolved before anything is sent: from /Docs the request names the root, with the
  // slash encoded as %2F.
  ASSERT_TRUE(list(pcloud_, {"Docs"}, ".."));
  EXPECT_EQ(fake_.requests_to("listfolder").back().query, "path=%2F");
  // A success without "metadata" is an empty folder, not a failure.
  fake_.us().script("GET", "/listfolder", {FakeResponse::json(R"({"result":0})")});
  forget();
  auto empty = list(pcloud_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(logged("Listed /"));
}

TEST_F(PCloudTest, FoldersAreMadeLevelByLevelAndRemovedWhenEmpty) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // The sign-in's requests are cleared so that the count below shows the root needing none: it
  // exists already, and making it succeeds at once.
  fake_.us().clear();
  EXPECT_EQ(mkdir(pcloud_, {}), CommandResult::Ok);
  EXPECT_EQ(fake_.us().request_count(), 0u);
  ASSERT_EQ(mkdir(pcloud_, {"a", "b", "c"}), CommandResult::Ok);
  const auto made = fake_.requests_to("createfolderifnotexists");
  // One request for each level, parents first: /a, /a/b, /a/b/c.
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].query, "path=%2Fa");
  EXPECT_EQ(made[2].query, "path=%2Fa%2Fb%2Fc");
  EXPECT_TRUE(fake_.exists("/a/b/c"));

  // The first level succeeds and the second reports full storage, so the third is not asked for: 3
  // requests from before plus 2 make 5.
  fake_.us().script(
      "POST", "/createfolderifnotexists",
      {FakeResponse::json(R"({"result":0})"), FakeResponse::json(R"({"result":2008})")});
  EXPECT_EQ(mkdir(pcloud_, {"x", "y", "z"}), CommandResult::FailedFinal);
  EXPECT_EQ(fake_.requests_to("createfolderifnotexists").size(), 5u);

  forget();
  // From the root, both texts lead back to the root itself, which is refused with a message of its
  // own.
  for (const std::string text : {"/", ".."}) {
    EXPECT_EQ(rmdir(pcloud_, {}, text), CommandResult::Failed) << text;
  }
  EXPECT_TRUE(logged_error("The root folder can't be removed."));
  // /a/b still holds c, so the service refuses; c is empty and can go.
  EXPECT_EQ(rmdir(pcloud_, {"a"}, "b"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("pCloud error 2006: Folder is not empty."));
  ASSERT_EQ(rmdir(pcloud_, {"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(fake_.exists("/a/b/c"));
}

TEST_F(PCloudTest, DeletesGoOnAfterAMissingFileAndStopWhenTheServiceIsBusy) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // "a" is left out on purpose. Its deletion fails, yet b and c are still tried, and the one
  // failure makes the whole result Failed.
  fake_.add_file("/d/b", "1");
  fake_.add_file("/d/c", "1");
  forget();
  EXPECT_EQ(remove(pcloud_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_EQ(fake_.requests_to("deletefile").size(), 3u);
  EXPECT_TRUE(logged("Deleting /d/a"));
  EXPECT_FALSE(fake_.exists("/d/c"));

  fake_.add_file("/e/a", "1");
  fake_.add_file("/e/b", "1");
  // Code 4000 on the first file stops the run and drops the connection. One more request makes 4,
  // and /e/b is never tried.
  fake_.us().script("POST", "/deletefile", {FakeResponse::json(R"({"result":4000})")});
  EXPECT_EQ(remove(pcloud_, {"e"}, {"a", "b"}), CommandResult::TimedOut);
  EXPECT_EQ(fake_.requests_to("deletefile").size(), 4u);
  EXPECT_FALSE(pcloud_.is_connected());
  EXPECT_TRUE(fake_.exists("/e/b"));
}

TEST_F(PCloudTest, RenamesTryFoldersAfterFilesAndNeverReplace) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  fake_.add_folder("/old");
  fake_.add_file("/x.txt", "x");
  fake_.add_file("/taken", "keep");
  // The backend isn't told that "old" is a folder: it tries the file method first and the folder
  // method when that fails, so both appear among the calls.
  ASSERT_EQ(rename(pcloud_, {}, "old", {}, "new"), CommandResult::Ok);
  EXPECT_THAT(methods(), ::testing::IsSupersetOf({"renamefile", "renamefolder"}));
  EXPECT_EQ(fake_.requests_to("renamefolder")[0].query, "path=%2Fold&topath=%2Fnew");
  EXPECT_TRUE(fake_.exists("/new"));

  forget();
  EXPECT_EQ(rename(pcloud_, {}, "x.txt", {}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/taken already exists."));
  EXPECT_EQ(fake_.file("/taken"), "keep");
  // Still the one request from the first rename: the taken name is noticed before a rename is
  // sent, which keeps the file there from being replaced.
  EXPECT_EQ(fake_.requests_to("renamefile").size(), 1u);

  const std::size_t before = fake_.calls().size();
  // Source and target are the same, so there is nothing to do and no request goes out.
  EXPECT_EQ(rename(pcloud_, {}, "x.txt", {}, "x.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.calls().size(), before);

  EXPECT_EQ(rename(pcloud_, {}, "gone", {}, "other"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("pCloud error 2005: Directory does not exist."));
}

TEST_F(PCloudTest, FilesMakeTheRoundTripAtEverySize) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  fake_.add_folder("/up");
  for (const std::uint64_t size : round_trip_sizes(1u << 20)) {
    const auto source = local_file(fmt::format("s{}", size), size, size);
    const std::string name = fmt::format("f{}", size);
    ASSERT_EQ(transfer(pcloud_, source, {"up"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(pcloud_, back, {"up"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
    EXPECT_TRUE(fake_.mtime("/up/" + name)) << size;
  }
  const auto uploads = fake_.requests_to("uploadfile");
  EXPECT_EQ(uploads[0].method, "POST");  // the empty file, as a form
  // A file with content is sent as the body of a PUT; the empty one above takes the form instead.
  // The sizes begin with 0 and 1, which is why these two uploads can be picked by index.
  EXPECT_EQ(uploads[1].method, "PUT");
  EXPECT_THAT(uploads[1].query, HasSubstr("path=%2Fup&filename=f1&nopartial=1&mtime="));
  // The file's bytes are fetched from a link, not from an API method, and the account's token must
  // not go along with that request.
  for (const auto& request : fake_.us().requests()) {
    if (request.path.starts_with("/dl/")) {
      EXPECT_FALSE(request.has_header("Authorization"));
    }
  }

  // The form's file name cannot break its header line; the query keeps the name.
  test::write_file(local_ / "empty", "");
  ASSERT_EQ(transfer(pcloud_, local_ / "empty", {"up"}, "a\"b", true), CommandResult::Ok);
  EXPECT_THAT(fake_.requests_to("uploadfile").back().body, HasSubstr("filename=\"a_b\""));
  EXPECT_TRUE(fake_.exists("/up/a\"b"));
}

TEST_F(PCloudTest, DownloadsResumeAndTrustOnlyTheirHosts) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const std::string content(200, 'q');
  fake_.add_file("/f", content);
  const auto target = local_ / "f";
  // The local part has 100 bytes and the transfer is told to expect 100, so it ends as complete
  // even though the file on the server has 200.
  test::write_partial_download(target, content.substr(0, 100));
  forget();
  ASSERT_EQ(transfer(pcloud_, target, {}, "f", false, true, 100), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_EQ(bytes_of(target).size(), 100u);

  // The same 100 bytes are marked as partial again. With 200 expected, the backend asks for the
  // rest from offset 100, and the joined file must equal the whole content.
  test::mark_partial_download(target);
  fake_.us().clear();
  ASSERT_EQ(transfer(pcloud_, target, {}, "f", false, true, 200), CommandResult::Ok);
  EXPECT_EQ(fake_.us().requests().back().header("Range"), "bytes=100-");
  EXPECT_EQ(bytes_of(target), content);

  // The server now answers a range request with the whole file. The 7 wrong bytes have to be
  // overwritten from the start; appending would leave 207 bytes with the wrong ones in front.
  fake_.ignore_ranges(true);
  test::write_partial_download(target, "qqWRONG");
  ASSERT_EQ(transfer(pcloud_, target, {}, "f", false, true, 200), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);

  fake_.set_link_host("evil.example");
  fake_.us().clear();
  forget();
  EXPECT_EQ(transfer(pcloud_, local_ / "g", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("pCloud returned a download link Quillon doesn't trust."));
  // The one request is the one that asks for the link. The refusal comes before any bytes are
  // fetched.
  EXPECT_EQ(fake_.us().request_count(), 1u);
}

TEST_F(PCloudTest, ACancelledUploadLeavesNoFile) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto big = local_file("big", 32u << 20);
  // The reply never comes, so the upload is still waiting when the cancel arrives after 200 ms,
  // however fast the machine is.
  fake_.us().route("PUT", "/uploadfile",
                   [](const RecordedRequest&) { return FakeResponse::stall(); });
  auto canceller = cancel_after(std::chrono::milliseconds(200));
  EXPECT_EQ(transfer(pcloud_, big, {}, "big", true), CommandResult::Cancelled);
  EXPECT_FALSE(fake_.exists("/big"));
}

TEST_F(PCloudTest, PermissionsAndRawCommandsAreRefused) {
  // No connect comes first: both calls are refused without a connection, each with its own
  // message.
  EXPECT_EQ(run(pcloud_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("pCloud has no file permissions to change."));
  EXPECT_EQ(run(pcloud_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("pCloud can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
