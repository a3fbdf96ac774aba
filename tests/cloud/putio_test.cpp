// The put.io backend: its pure pieces as tables (tus metadata pinned by putio_kat.py), and the
// backend against an account served by a fake written from put.io's API and tus endpoint (no
// put.io server runs here): sign-in, listings in pages, folder and file changes, downloads and
// tus uploads with their recovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/pager.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "putio_fixture.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using putio::PutIoBackend;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- Pure pieces -------------------------------------------------------------------------

TEST(PutIoParts, SitesGoToTheServiceOrToTheServerTheyName) {
  // A host that is empty or is the service's own name, in capitals or with blanks around it,
  // yields the hosts unchanged. Another server gets its three addresses from its name: "/v2" for
  // the API, "/files/" beside it for uploads, and the token path below "/v2". https is assumed
  // where no scheme is written, trailing slashes go, and a port inside the host wins over the port
  // field, so box.example.org:8443 with 8080 stays on 8443.
  const putio::PutIoHosts hosts;
  const struct {
    std::string host;
    std::uint16_t port;
    putio::PutIoBases bases;
  } cases[] = {
      {"", 0, {hosts.api, hosts.upload, hosts.token}},
      {" API.PUT.IO ", 443, {hosts.api, hosts.upload, hosts.token}},
      {"http://files.example.org/",
       8080,
       {"http://files.example.org:8080/v2", "http://files.example.org:8080/files/",
        "http://files.example.org:8080/v2/oauth2/access_token"}},
      // No ":0", no second port, and the scheme's own port left unwritten.
      {"https://api.put.io",
       0,
       {"https://api.put.io/v2", "https://api.put.io/files/",
        "https://api.put.io/v2/oauth2/access_token"}},
      {"box.example.org//",
       443,
       {"https://box.example.org/v2", "https://box.example.org/files/",
        "https://box.example.org/v2/oauth2/access_token"}},
      {"box.example.org:8443",
       8080,
       {"https://box.example.org:8443/v2", "https://box.example.org:8443/files/",
        "https://box.example.org:8443/v2/oauth2/access_token"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(putio::putio_bases(c.host, c.port, hosts), c.bases) << c.host;
  }
}

TEST(PutIoParts, ItemsNeedAnIntegerIdAndATextName) {
  using namespace std::chrono;
  // Builds the time h hours into 1 March 2024, UTC, which is how a time without a "Z" must be read
  // too.
  const auto at = [](int h) { return core::FileTime(sys_days{year{2024} / 3 / 1} + hours(h)); };
  // The first three are kept. A folder loses its size, and "created_at" stands in where
  // "updated_at" is absent. In the third, "folder" in small letters doesn't make a folder, the
  // size of -1 becomes none, and an unreadable "updated_at" gives no time, although "created_at"
  // could be read. The last four are refused for an ID that is text or a fraction type, a name
  // that is a number, and an entry that isn't an object.
  const struct {
    std::string text;
    std::optional<putio::PutIoItem> item;
  } cases[] = {
      {R"({"id":7,"name":"a","file_type":"VIDEO","size":5,"updated_at":"2024-03-01T02:00:00"})",
       putio::PutIoItem{7, "a", false, 5, at(2)}},
      {R"({"id":-3,"name":"d","file_type":"FOLDER","size":5,"created_at":"2024-03-01T01:00:00Z"})",
       putio::PutIoItem{-3, "d", true, std::nullopt, at(1)}},
      {R"({"id":8,"name":"f","file_type":"folder","size":-1,"updated_at":"soon","created_at":"2024-03-01T01:00:00"})",
       putio::PutIoItem{8, "f", false, std::nullopt, std::nullopt}},
      {R"({"id":"7","name":"a"})", std::nullopt},
      {R"({"id":7.0,"name":"a"})", std::nullopt},
      {R"({"id":7,"name":1})", std::nullopt},
      {R"([7])", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string reply = R"({"files":[)" + c.text + "]}";
    const auto page = putio::putio_read_page(reply);
    ASSERT_TRUE(page) << c.text;
    ASSERT_EQ(page->items.size(), c.item ? 1u : 0u) << c.text;
    // A refused entry is counted and doesn't fail the page, so one bad item can't hide the rest of
    // a folder.
    EXPECT_EQ(page->skipped, c.item ? 0u : 1u) << c.text;
    if (c.item) {
      EXPECT_EQ(page->items[0], *c.item) << c.text;
    }
  }
  // Only text that isn't empty leads to a next page; an empty, null or numeric cursor ends the
  // listing. The last reply has no "files" at all and is still a page.
  const std::pair<std::string, std::optional<std::string>> cursors[] = {
      {R"({"files":[],"cursor":"c2"})", "c2"},
      {R"({"files":[],"cursor":""})", std::nullopt},
      {R"({"files":[],"cursor":null})", std::nullopt},
      {R"({"cursor":7})", std::nullopt},
  };
  for (const auto& [text, cursor] : cursors) {
    std::string reply = text;
    const auto page = putio::putio_read_page(reply);
    ASSERT_TRUE(page) << text;
    EXPECT_EQ(page->next, cursor) << text;
  }
  // The first item is complete, but the reply is cut off after it, so there is no page: a
  // truncated reply mustn't pass for a short folder.
  std::string garbled = R"({"files":[{"id":7,"name":"a"}],)";
  EXPECT_FALSE(putio::putio_read_page(garbled));
}

// Each pair is a key, a space and the Base64 of its value, with commas between the pairs. Without
// a time the whole "updated-at" pair is left out, rather than sent with no value.
TEST(PutIoParts, TusMetadataMatchesTheIndependentEncoding) {
  // From tests/cloud/putio_kat.py.
  EXPECT_EQ(putio::putio_upload_metadata("report.pdf", 0, std::nullopt),
            "name cmVwb3J0LnBkZg==,no-torrent dHJ1ZQ==,parent_id MA==");
  EXPECT_EQ(
      putio::putio_upload_metadata("Gr\u00fc\u00dfe & co.txt", 123456789, "2024-02-29T23:59:58Z"),
      "name R3LDvMOfZSAmIGNvLnR4dA==,no-torrent dHJ1ZQ==,parent_id MTIzNDU2Nzg5,"
      "updated-at MjAyNC0wMi0yOVQyMzo1OTo1OFo=");
  using namespace std::chrono;
  // The 999 milliseconds are cut off, not rounded, or the text would show the next day.
  EXPECT_EQ(putio::putio_time_text(core::FileTime(sys_days{year{2024} / 2 / 29} + hours(23) +
                                                  minutes(59) + seconds(58) + milliseconds(999))),
            "2024-02-29T23:59:58Z");
  // The number is written as eight small hex digits with leading zeros, so 7 becomes 00000007, and
  // the file's own name stays readable at the end.
  EXPECT_EQ(putio::putio_temporary_name("report.pdf", 0x0a1b2c3d), ".quillon-0a1b2c3d-report.pdf");
  EXPECT_EQ(putio::putio_temporary_name("x", 7), ".quillon-00000007-x");
}

TEST(PutIoParts, HeaderNumbersAndTrustedLinks) {
  // Blanks around the number and one sign are accepted; the rest of the value must be decimal
  // digits. 9223372036854775808 is one above the largest 64-bit value and gives nothing, instead
  // of wrapping or being clamped.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> numbers = {
      {"42", 42},
      {" +42\t", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+-1", std::nullopt},
      {"4 2", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& [value, want] : numbers) {
    EXPECT_EQ(putio::putio_header_number(value), want) << value;
  }
  EXPECT_EQ(putio::putio_header_number(std::nullopt), std::nullopt);
  // Download links may lead to another host, so only the scheme is compared: https passes, and
  // http passes only when the API itself is reached over http, as it is with the fake. An empty
  // link or another scheme is refused in both settings.
  EXPECT_TRUE(putio::putio_link_trusted("https://x/y", "https://api.put.io/v2"));
  EXPECT_TRUE(putio::putio_link_trusted("http://x/y", "http://127.0.0.1:1/v2"));
  EXPECT_FALSE(putio::putio_link_trusted("http://x/y", "https://api.put.io/v2"));
  EXPECT_FALSE(putio::putio_link_trusted("", "http://127.0.0.1:1/v2"));
  EXPECT_FALSE(putio::putio_link_trusted("ftp://x/y", "http://127.0.0.1:1/v2"));
}

// --- The backend against the fake ----------------------------------------------------------

TEST_F(PutIoTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The object that owns the backend is a temporary that lives until the comparison is over, so
  // the cast pointer is still valid when it is checked.
  EXPECT_NE(dynamic_cast<PutIoBackend*>(make_backend(core::kProtocolPutIo).get()), nullptr);
}

TEST_F(PutIoTest, ASignedInSiteNamesItsAccount) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  auto [renewed, lines] = events();
  // The stored token was accepted as it stood, so there is no new one to save.
  EXPECT_TRUE(renewed.empty());
  EXPECT_TRUE(has_line(
      lines, fmt::format("Opening a connection to 127.0.0.1:{}\u2026", oauth_.service().port())));
  EXPECT_TRUE(has_line(lines, "Signed in as alice"));
  const auto account = calls("GET", "/v2/account/info");
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0].header("Authorization"), "Bearer stored-access");

  // Replaces the fake's account reply with one that succeeds but names nobody. The sign-in must
  // still hold, with "?" in place of the name.
  fake_.service().route("GET", "/v2/account/info", [](const RecordedRequest&) {
    return FakeResponse::json(R"({"status":"OK","info":{}})");
  });
  PutIoBackend anonymous;
  prepare(anonymous);
  ASSERT_EQ(connect_with(anonymous), CommandResult::Ok);
  EXPECT_TRUE(has_line(events().second, "Signed in as ?"));
}

// The first half lets only the renewed token in: the listing is refused, the token renewed by one
// "refresh_token" grant, the request repeated, and the new token reported once so that it can be
// saved.
TEST_F(PutIoTest, ARejectedTokenIsRenewedOnceSavedAndASecondRefusalFails) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();
  fake_.accept_tokens({"fresh-access"});
  ASSERT_TRUE(list({}));
  auto [renewed, lines] = events();
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].access_token, "fresh-access");

  // The backend now holds the renewed pair, so the sign-in service has to honour "fresh-refresh"
  // for the next renewal to work. The account then refuses whatever token comes of it.
  oauth_.set_refresh_token("fresh-refresh");
  fake_.accept_tokens({});
  fake_.service().clear();
  EXPECT_EQ(list_outcome({}), CommandResult::FailedFinal);
  // One request with the old token and one with the renewed one. A third would mean that renewals
  // can go round without end.
  EXPECT_EQ(calls("GET", "/v2/files/list").size(), 2u);
}

TEST_F(PutIoTest, ASignInTheServiceRefusesSaysSo) {
  fake_.accept_tokens({});
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_TRUE(has_line(events().second,
                       "put.io didn't accept the sign-in. Sign out in the site's settings and "
                       "connect again."));
  // Without a client ID nothing is asked of anyone.
  core::server_set_extra_setting(site_, "client_id", "");
  // The saved token goes as well, so that the new backend has nothing to connect with and must
  // turn to a sign-in, which is where the client ID is needed.
  credentials_.password.clear();
  PutIoBackend unset;
  prepare(unset);
  EXPECT_EQ(connect_with(unset), CommandResult::FailedFinal);
  EXPECT_TRUE(has_line(events().second,
                       "No client ID set. Enter your registered app's client ID in the site's "
                       "settings."));
}

// Adds nothing to the fixture; the separate suite name lets a test filter pick or leave out the
// sign-in through a browser.
class PutIoBrowserSignInTest : public PutIoTest {};

TEST_F(PutIoBrowserSignInTest, TheBrowserSignsInAtTheServiceWhateverServerTheSiteNames) {
  // The site names the server by another name: its API and token endpoint go there, the
  // browser still goes to the service's own sign-in page.
  site_.host = "http://localhost";
  site_.port = oauth_.service().port();
  credentials_.password.clear();
  test::FakeBrowser browser;
  SignInSettings settings;
  settings.browser_timeout = 20s;
  settings.open_browser = browser.opener();
  settings.redirect_port = test::test_redirect_port();
  // Replaces the settings from prepare(), whose opener does nothing and whose limit is one second,
  // and must happen before connect() starts the sign-in.
  backend_.set_sign_in_settings(settings);
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(browser.opened_url().starts_with(oauth_.auth_url() + "?"));
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"authorization_code"});
  EXPECT_TRUE(oauth_.refusals().empty());
  // Stays false if the token endpoint is never called, so a missing exchange fails the test just
  // as one sent to the wrong name does.
  bool token_on_site = false;
  for (const auto& r : oauth_.service().requests()) {
    if (r.path == "/v2/oauth2/access_token") {
      token_on_site = r.header("Host") == fmt::format("localhost:{}", site_.port);
    }
  }
  EXPECT_TRUE(token_on_site);
  EXPECT_EQ(backend_.bases().api, fmt::format("http://localhost:{}/v2", site_.port));
  auto [renewed, lines] = events();
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].access_token, "fresh-access");
}

TEST_F(PutIoTest, ListsInPagesAndLeavesHostileNamesOut) {
  // Docs holds seven entries, so they come as a, b, ".." then c, "x/y", d and then e: one list
  // request and two continuations. The two names that can't be used fall in different pages, which
  // checks that the count of skipped entries is summed over the whole listing.
  fake_.set_page_size(3);
  const std::string docs = fake_.store().add_folder(root_, "Docs");
  for (const std::string name : {"a", "b", "..", "c", "x/y", "d", "e"}) {
    fake_.store().add_file(docs, name, name);
  }
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  auto listing = list({"Docs"});
  ASSERT_TRUE(listing);
  EXPECT_THAT(names(listing), ElementsAre("a", "b", "c", "d", "e"));
  // Each file's content is its own name, so "a" is one byte long.
  EXPECT_EQ(listing->entries[0].size, 1u);
  EXPECT_TRUE(listing->entries[0].mtime);
  EXPECT_EQ(calls("GET", "/v2/files/list").size(), 2u);  // the root, then Docs
  const auto more = calls("POST", "/v2/files/list/continue");
  ASSERT_EQ(more.size(), 2u);
  // The second continuation starts after six entries. The colon in the cursor has to be escaped in
  // the form body; the backend asks for 1000 entries a page whatever the fake hands out.
  EXPECT_EQ(more[1].body, fmt::format("cursor=c6%3A{}&per_page=1000", docs));
  auto [renewed, lines] = events();
  EXPECT_TRUE(has_line(lines, "Skipped 2 entries whose names cannot be used, such as \"..\"."));
  EXPECT_EQ(backend_.home_path()->segments, std::vector<std::string>{"Docs"});

  // A cursor given twice fails the listing instead of looping.
  fake_.service().script(
      "POST", "/v2/files/list/continue",
      {FakeResponse::json(R"({"files":[{"id":90,"name":"z"}],"cursor":"loop"})"),
       FakeResponse::json(R"({"files":[{"id":91,"name":"w"}],"cursor":"loop"})")});
  // The list request itself gets the fake's own first page; the two scripted continuations then
  // both answer with "loop", and the second one ends the listing. What was read up to there isn't
  // returned as if it were the folder's content.
  EXPECT_FALSE(list({"Docs"}));
  std::tie(renewed, lines) = events();
  EXPECT_TRUE(has_line(lines, kListingRepeatedMarker));
}

TEST_F(PutIoTest, PathsResolveFromTheCacheAndMatchNamesExactly) {
  const std::string a = fake_.store().add_folder(root_, "a");
  fake_.store().add_folder(a, "b");
  fake_.store().add_file(root_, "f.txt", "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Fills the cache with the IDs along the path, so the same listing below needs no lookup of the
  // root or of "a".
  ASSERT_TRUE(list({"a", "b"}));
  fake_.service().clear();
  ASSERT_TRUE(list({"a", "b"}));
  EXPECT_EQ(calls("GET", "/v2/files/list").size(), 1u);  // b itself only

  // Names differ by case, so "A" isn't "a". The message names the first level that can't be
  // entered: for /a/B/c that is /a/B, and c is never reached.
  const struct {
    std::vector<std::string> path;
    std::string line;
  } misses[] = {
      {{"A"}, "The folder /A doesn't exist."},
      {{"a", "B", "c"}, "The folder /a/B doesn't exist."},
      {{"f.txt", "x"}, "/f.txt is a file, not a folder."},
  };
  for (const auto& miss : misses) {
    EXPECT_EQ(list_outcome(miss.path), CommandResult::Failed);
    EXPECT_TRUE(has_line(events().second, miss.line)) << miss.line;
  }
  // A folder another client removed: its cached id is not known to the service any more.
  fake_.store().remove(fake_.store().resolve("/a/b")->id);
  // The path still resolves from the cache, so it is the service that reports the folder missing.
  // This message therefore names no path, unlike those above.
  EXPECT_EQ(list_outcome({"a", "b"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "That folder doesn't exist."));
}

TEST_F(PutIoTest, FoldersAreMadeLevelByLevelAndRemovedOnlyWhenEmpty) {
  fake_.store().add_folder(root_, "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  // The root is always there, so making it succeeds without a single request.
  ASSERT_EQ(mkdir({}), CommandResult::Ok);
  EXPECT_TRUE(fake_.service().requests().empty());
  ASSERT_EQ(mkdir({"x", "y", "z"}), CommandResult::Ok);
  const auto made = calls("POST", "/v2/files/create-folder");
  // "x" exists already, so only y and z are created. The parent in z's request is the ID that y
  // has just been given, which is why the levels must be made in order.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].body, fmt::format("name=y&parent_id={}", *fake_.id_of("/x")));
  EXPECT_EQ(made[1].body, fmt::format("name=z&parent_id={}", *fake_.id_of("/x/y")));
  ASSERT_EQ(mkdir({"x", "y", "z"}), CommandResult::Ok);
  // Still two: making a path that exists is a success and creates nothing.
  EXPECT_EQ(calls("POST", "/v2/files/create-folder").size(), 2u);

  EXPECT_EQ(rmdir({}, "x"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The folder isn't empty."));
  EXPECT_TRUE(remote("/x"));
  ASSERT_EQ(rmdir({"x", "y"}, "z"), CommandResult::Ok);
  EXPECT_FALSE(remote("/x/y/z"));
  // The removed folder's ID must leave the cache, or a later path through it would resolve to an
  // item that is gone.
  EXPECT_FALSE(backend_.cache().find({"x", "y", "z"}));
  EXPECT_EQ(rmdir({}, ""), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The root folder can't be removed."));
}

TEST_F(PutIoTest, DeletesGoOnAfterAMissingNameAndStopWhenTheServiceIsBusy) {
  for (const std::string name : {"a", "c", "d", "e"}) fake_.store().add_file(root_, name, name);
  fake_.store().add_folder(root_, "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // "b" is missing and "dir" is a folder, which a file deletion treats as missing too. Both are
  // reported and the call fails as a whole, yet "c", which comes after them, is still deleted.
  EXPECT_EQ(delete_files({}, {"a", "b", "dir", "c"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/a"));
  EXPECT_FALSE(remote("/c"));
  EXPECT_TRUE(remote("/dir"));
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "/b doesn't exist."));
  EXPECT_TRUE(has_line(lines, "/dir doesn't exist."));

  // The scripted replies come before the fake's own answers. A busy service ends the batch instead
  // of being reported name by name: the result is TimedOut, the connection is given up, and "e" is
  // still there.
  fake_.service().script("POST", "/v2/files/delete",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  EXPECT_EQ(delete_files({}, {"d", "e"}), CommandResult::TimedOut);
  EXPECT_TRUE(remote("/e"));
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(PutIoTest, RenamesNeverReplaceAndMovesCarryTheName) {
  const std::string a = fake_.store().add_folder(root_, "a");
  const std::string b = fake_.store().add_folder(root_, "b");
  fake_.store().add_file(a, "one", "1");
  fake_.store().add_file(a, "two", "2");
  fake_.store().add_folder(a, "sub");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Puts /a/sub in the cache, so that the last check can see it dropped.
  ASSERT_TRUE(list({"a", "sub"}));
  fake_.service().clear();
  // The cases build on each other and must run in this order: "uno" exists only after the first,
  // and the fifth collides with the "two" that the second has moved to b.
  const struct {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    CommandResult result;
    std::string line;
  } cases[] = {
      {{"a"}, "one", {"a"}, "uno", CommandResult::Ok, ""},
      {{"a"}, "two", {"b"}, "two", CommandResult::Ok, ""},
      {{"a"}, "uno", {"a"}, "uno", CommandResult::Ok, ""},
      {{"a"}, "missing", {"a"}, "x", CommandResult::Failed, "/a/missing doesn't exist."},
      {{"a"}, "uno", {"b"}, "two", CommandResult::Failed, "/b/two already exists."},
      {{"a"}, "sub", {"b"}, "moved", CommandResult::Ok, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rename(c.from, c.from_name, c.to, c.to_name), c.result) << c.from_name;
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(events().second, c.line)) << c.line;
    }
  }
  // Of the six cases only the first is a rename within a folder, and only the second and the last
  // are moves. Renaming "uno" to itself succeeds without a change request, and the two failures
  // are found before one is sent.
  EXPECT_EQ(calls("POST", "/v2/files/rename").size(), 1u);
  const auto moves = calls("POST", "/v2/files/move");
  ASSERT_EQ(moves.size(), 2u);
  // A move always sends the name, even when it stays the same, so a change of folder and name
  // takes one request.
  EXPECT_EQ(moves[0].body, fmt::format("file_id={}&parent_id={}&name=two", *fake_.id_of("/b/two"),
                                       *fake_.id_of("/b")));
  EXPECT_EQ(remote("/a/uno")->bytes, "1");
  EXPECT_TRUE(remote("/b/moved"));
  // The folder now lives at /b/moved, so its old path mustn't resolve from the cache any more.
  EXPECT_FALSE(backend_.cache().find({"a", "sub"}));
}

TEST_F(PutIoTest, FilesMakeTheRoundTripAtEverySize) {
  fake_.store().add_folder(root_, "In");
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (const std::uint64_t size : std::vector<std::uint64_t>{0, 1, 16 * kKiB - 1, 16 * kKiB,
                                                             16 * kKiB + 1, 3 * 16 * kKiB + 17}) {
    SCOPED_TRACE(size);
    // Starts the record afresh, so the counts below belong to this size alone.
    fake_.service().clear();
    const auto source = local_file(fmt::format("up-{}", size), size);
    const std::string name = fmt::format("file {}.bin", size);
    ASSERT_EQ(upload_file(source, {"In"}, name), CommandResult::Ok);
    EXPECT_EQ(remote("/In/" + name)->bytes, test::read_file(source));
    // An empty file is whole once its upload is made: no chunk follows.
    const auto patches = calls("PATCH", "/files/up");
    // Rounds the size up to whole chunks of 16384 bytes: 16384 needs one, 16385 two and 49169
    // four.
    EXPECT_EQ(patches.size(), (size + 16 * kKiB - 1) / (16 * kKiB));
    for (const auto& patch : patches) {
      EXPECT_EQ(patch.header("Authorization"), "Bearer stored-access");
    }
    // The replies to the chunks already say how far the upload has come, so an upload without
    // trouble never has to ask.
    EXPECT_EQ(calls("HEAD", "/files/").size(), 0u);
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(download(back, {"In"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
  const auto metadata = fake_.upload_metadata();
  ASSERT_FALSE(metadata.empty());
  // The doubled braces are fmt's way of writing single ones, so the pattern receives [0-9]{4} and
  // so on. The time comes from the local file and differs from run to run, so only its form is
  // checked.
  EXPECT_THAT(metadata.back(),
              ::testing::MatchesRegex(
                  fmt::format("name=file 49169\\.bin,no-torrent=true,parent_id={},updated-at="
                              "[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}T[0-9]{{2}}:[0-9]{{2}}:[0-9]{{2}}Z",
                              *fake_.id_of("/In"))));
  EXPECT_EQ(fake_.open_uploads(), 0u);
}

TEST_F(PutIoTest, AnUploadReplacesAFileOnlyOnceTheNewCopyIsWhole) {
  fake_.store().add_file(root_, "x", "old bytes");
  fake_.store().add_folder(root_, "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_file(local_ / "new", "new bytes");
  // The new bytes travel under a temporary name first, then the old file is removed and the
  // temporary one renamed. Two items at the end, x and dir, show that no temporary one is left
  // over.
  ASSERT_EQ(upload_file(local_ / "new", {}, "x"), CommandResult::Ok);
  EXPECT_EQ(remote("/x")->bytes, "new bytes");
  EXPECT_EQ(fake_.store().children(root_).size(), 2u);
  EXPECT_THAT(fake_.upload_metadata().back(), ::testing::StartsWith("name=.quillon-"));
  EXPECT_THAT(fake_.upload_metadata().back(), ::testing::HasSubstr("-x,no-torrent=true"));

  // The rename fails: the old copy is gone, the new one keeps its temporary name and says so.
  fake_.service().script("POST", "/v2/files/rename", {FakeResponse::text(400, "no")});
  test::write_file(local_ / "newer", "newer bytes");
  // This happens after the old copy is deleted, so the temporary item is the only one that holds
  // the file. It must not be cleaned up, and the user has to be told its name.
  EXPECT_EQ(upload_file(local_ / "newer", {}, "x"), CommandResult::Failed);
  EXPECT_FALSE(remote("/x"));
  const auto kept = fake_.store().children(root_);
  std::string temporary;
  for (const auto& item : kept) {
    if (item.name.starts_with(".quillon-")) temporary = item.name;
  }
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(remote("/" + temporary)->bytes, "newer bytes");
  EXPECT_TRUE(has_line(events().second, fmt::format("The new copy is kept as /{}.", temporary)));

  // Both refusals below must come before an upload is created, so the record is emptied here and
  // checked for a POST to the upload endpoint at the end.
  fake_.service().clear();
  EXPECT_EQ(upload_file(local_ / "new", {}, "dir"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "/dir is a folder."));
  // An upload makes no folder unless it is asked to.
  EXPECT_EQ(upload(local_ / "new", {"nope"}, "x", false), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The folder /nope doesn't exist."));
  EXPECT_TRUE(calls("POST", "/files/").empty());
  EXPECT_TRUE(remote("/dir")->is_dir);
}

TEST_F(PutIoTest, ATusUploadRecoversFromFailedChunksAndGivesUpOnTheFourth) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // 40 KiB needs three chunks, so an upload that recovers still has further chunks to send after
  // the failure.
  const auto source = local_file("f", 40 * kKiB);
  const auto fail = FakeResponse::text(500, "oops");
  // Looks like a success but claims that one byte arrived where 16384 were sent. The backend
  // mustn't carry on from either number and has to ask for the real offset.
  const auto short_offset = FakeResponse::text(204, "").with_header("Upload-Offset", "1");
  // After a failed chunk a HEAD asks how much arrived. Scripted replies keep the data from the
  // fake's store, so the answer is byte 0. Three failures cost three such questions and the upload
  // still succeeds; the fourth failure ends it without another question, hence three again in the
  // last case.
  const struct {
    std::vector<FakeResponse> patches;  // played before the fake's own answers
    CommandResult result;
    std::size_t heads;
    std::string line;
  } cases[] = {
      {{fail}, CommandResult::Ok, 1, "Resuming the upload from byte 0"},
      {{short_offset}, CommandResult::Ok, 1, "Resuming the upload from byte 0"},
      {{FakeResponse::text(409, "conflict"), fail, fail}, CommandResult::Ok, 3, ""},
      {{fail, fail, fail, fail}, CommandResult::TimedOut, 3, "The upload kept failing; giving up."},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    // A round that gives up can leave the backend disconnected, and the next one needs a
    // connection to start from.
    if (!backend_.is_connected()) {
      ASSERT_EQ(connect(), CommandResult::Ok);
    }
    fake_.service().clear();
    events();
    fake_.service().script("PATCH", "/files/up", c.patches);
    const std::string name = fmt::format("r{}", round++);
    EXPECT_EQ(upload_file(source, {}, name), c.result);
    EXPECT_EQ(calls("HEAD", "/files/up").size(), c.heads);
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(events().second, c.line));
    }
    // An upload that was given up must leave no item behind under its name.
    EXPECT_EQ(remote("/" + name).has_value(), c.result == CommandResult::Ok);
    if (c.result == CommandResult::Ok) {
      EXPECT_EQ(remote("/" + name)->bytes, test::read_file(source));
    }
  }
}

TEST_F(PutIoTest, UntrustedAddressesAndUnreadableRepliesStopTheUpload) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_file(local_ / "f", "data");
  // Leads to the very same fake server, but under "localhost" instead of 127.0.0.1. Only the
  // comparison of hosts can refuse it, which makes the rule for upload addresses stricter than the
  // one for download links.
  const std::string elsewhere =
      fmt::format("http://localhost:{}/files/up1", oauth_.service().port());
  // A creation without a Location gets the same message as one with a foreign address. In the
  // third case all 4 bytes are acknowledged, but no file ID comes with them, so the upload can't
  // count as done. In the fourth the server claims 5 bytes of a 4-byte file, an offset that can't
  // be resumed from.
  const struct {
    std::string method;
    std::string prefix;
    FakeResponse reply;
    CommandResult result;
    std::string line;
  } cases[] = {
      {"POST", "/files/", FakeResponse::text(201, "").with_header("Location", elsewhere),
       CommandResult::Failed, "put.io returned an upload address Quillon doesn't trust."},
      {"POST", "/files/", FakeResponse::text(201, ""), CommandResult::Failed,
       "put.io returned an upload address Quillon doesn't trust."},
      {"PATCH", "/files/up", FakeResponse::text(204, "").with_header("Upload-Offset", "4"),
       CommandResult::Failed, "put.io didn't return the new file's ID."},
      {"HEAD", "/files/up", FakeResponse::text(200, "").with_header("Upload-Offset", "5"),
       CommandResult::Failed, "put.io didn't say how much of the upload arrived."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fake_.service().clear();
    events();
    // The backend asks for the offset only after a chunk has failed, so a chunk has to fail before
    // the scripted HEAD reply is used.
    if (c.method == "HEAD")
      fake_.service().script("PATCH", "/files/up", {FakeResponse::text(500, "")});
    fake_.service().script(c.method, c.prefix, {c.reply});
    EXPECT_EQ(upload_file(local_ / "f", {}, "f"), c.result);
    EXPECT_TRUE(has_line(events().second, c.line));
    if (c.method == "POST") {
      // No chunk may follow a refused address, since a chunk carries the access token with it.
      EXPECT_TRUE(calls("PATCH", "/").empty());
    }
  }
  EXPECT_FALSE(remote("/f"));
}

TEST_F(PutIoTest, ACancelledChunkEndsTheUploadWithoutAskingWhatArrived) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_file("big", 64 * kKiB);
  // The chunk is never answered, so the upload can end only through the cancellation.
  fake_.service().script("PATCH", "/files/up", {FakeResponse::stall()});
  // Waits until the chunk's request has been recorded, so that the cancel hits a transfer under
  // way and not the steps before it. The named variable keeps the canceller alive while the upload
  // runs.
  auto canceller = cancel_once([&] { return !calls("PATCH", "/files/up").empty(); }, 50ms);
  EXPECT_EQ(upload_file(source, {}, "big"), CommandResult::Cancelled);
  EXPECT_TRUE(calls("HEAD", "/files/").empty());
  EXPECT_FALSE(remote("/big"));
}

TEST_F(PutIoTest, DownloadsResumeAndTakeOnlyLinksTheyTrust) {
  std::string content(3000, 'c');
  // The letters repeat every 26 bytes, and 1000 isn't a multiple of 26. Data appended from the
  // wrong offset, such as a whole file added to the partial one, would therefore not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  fake_.store().add_file(root_, "f", content);
  fake_.store().add_folder(root_, "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_partial_download(local_ / "f", content.substr(0, 1000));
  ASSERT_EQ(download(local_ / "f", {}, "f", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "f"), content);
  EXPECT_EQ(calls("GET", "/download/").back().header("Range"), "bytes=1000-");
  // The file is complete by now, so resuming again succeeds and only says so.
  ASSERT_EQ(download(local_ / "f", {}, "f", true), CommandResult::Ok);
  EXPECT_TRUE(has_line(events().second, "The local copy is already complete"));

  // A server that ignores the range sends the whole file, which replaces the partial copy.
  fake_.ignore_ranges(true);
  test::write_partial_download(local_ / "g", content.substr(0, 10));
  // Ten bytes are already there. Appending the full reply to them would give 3010 bytes, so the
  // transfer has to start the file again when the range wasn't honoured.
  ASSERT_EQ(download(local_ / "g", {}, "f", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "g"), content);

  // Only files can be downloaded, so a folder of that name is reported as missing.
  EXPECT_EQ(download(local_ / "d", {}, "dir"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "/dir doesn't exist."));
  // A successful reply without a link is treated like a link that isn't trusted.
  fake_.service().script("GET", fmt::format("/v2/files/{}/url", *fake_.id_of("/f")),
                         {FakeResponse::json(R"({"status":"OK"})")});
  EXPECT_EQ(download(local_ / "h", {}, "f"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "put.io returned a download link Quillon doesn't trust."));
  // The link is checked before the local file is opened, so a refusal leaves no empty file behind.
  EXPECT_FALSE(std::filesystem::exists(local_ / "h"));
}

TEST_F(PutIoTest, PermissionsAndRawCommandsAreRefused) {
  // Neither call needs a connection, so the test never signs in: both are refused at once, each
  // with a line that tells the user why.
  EXPECT_EQ(run(backend_.chmod(pooled(), oauth_unix_path({}), "a", "644")),
            CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.raw_command(pooled(), "x")), CommandResult::Unsupported);
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "put.io has no file permissions to change."));
  EXPECT_TRUE(has_line(lines, "put.io can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
