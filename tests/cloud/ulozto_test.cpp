// The Uloz.to backend against an account served by a fake written from Uloz.to's user API as the
// backend uses it (no Uloz.to server runs here): the sign-in and its one renewal, the service's
// error numbers kept with the failure, folder slugs found by search and cached, paged listings,
// folder and file changes, and transfers: links that carry the tokens only where they may, and
// uploads checked by MD5, placed and confirmed before the file they replace is deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/services.hpp"
#include "engine/cloud/ulozto/backend.hpp"
#include "engine/factory.hpp"
#include "support/fake_drive_kit.hpp"
#include "support/fake_ulozto.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using test::FakeUlozTo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ulozto::UlozToBackend;

// The code is taken as JSON rather than as a number, so a test can also send what the service
// should not: a fraction such as 1.5 or the text "30001".
FakeResponse ulozto_error(std::uint16_t status, const json& code, std::string message) {
  return FakeResponse::json(json{{"error", code}, {"message", std::move(message)}}.dump(), status);
}

TEST(UlozToParts, TokensGoOnlyToTheServicesDomainOrTheApi) {
  const struct {
    std::string link;
    bool takes;
  } cases[] = {
      {"https://uloz.to/f", true},
      {"https://dl3.uloz.to/f?x=1", true},
      {"http://dl3.uloz.to/f", false},
      {"https://evil-uloz.to/f", false},
      {"https://uloz.to.evil.org/f", false},
      {"http://127.0.0.1:8080/dl/x", true},
      {"http://127.0.0.1:8081/dl/x", false},
      {"https://127.0.0.1:8080/dl/x", false},
      {"not a link", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_may_carry_service_token(c.link, "uloz.to", "http://127.0.0.1:8080"), c.takes)
        << c.link;
  }
  // An API base that can't be parsed matches no link, not even one that the proper base above
  // would have let through.
  EXPECT_FALSE(url_may_carry_service_token("http://127.0.0.1:8080/x", "uloz.to", "::"));
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty account, no
// trash, an unconnected backend and sign-ins counted from the beginning. Expected values such as
// "session-1" rest on this.
class UlozToTest : public DriveTest {
 protected:
  // The blank before the application token is deliberate input: the sign-in test compares the
  // header sent with the bare token, which holds only if the backend trims the setting. The same
  // goes for the blanks round the user name in account().
  core::Server own_site(std::string hard_delete = "0") {
    core::Server server = site(core::kProtocolUlozto, "http://127.0.0.1", fake_.service().port());
    core::server_set_extra_setting(server, "app_token", std::string(" ") + FakeUlozTo::kAppToken);
    core::server_set_extra_setting(server, "hard_delete", hard_delete);
    return server;
  }
  // The password gets no blanks round it, unlike the user name, because it is sent exactly as
  // typed: "pa ss" keeps its inner space in the sign-in body.
  core::Credentials account(std::string password = FakeUlozTo::kPassword) {
    return credentials(std::string(" ") + FakeUlozTo::kUser + " ", std::move(password));
  }
  CommandResult connect_own() { return connect(backend_, own_site(), account()); }
  // The listing is dereferenced without a check, so a caller has to assert that it succeeded
  // first. The "d " and "f " prefixes let one comparison cover kind, name and order.
  std::vector<std::string> names(const ListResult& listed) {
    std::vector<std::string> out;
    for (const auto& entry : listed->entries) {
      out.push_back((entry.is_dir ? "d " : "f ") + entry.name);
    }
    return out;
  }
  // The requests made since the last look, as "METHOD path".
  std::vector<std::string> calls_since(std::size_t& seen) {
    // The argument is a position in the fake's whole call log and is moved to the end here. With 3
    // on entry and 5 calls logged, entries 3 and 4 come back and it becomes 5, so the next look
    // starts after them.
    const auto all = fake_.calls();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }
  // Folder lists are asked under /v9/ and file lists under /v8/, which is why a reply scripted for
  // "/v9/" hits the folder half of a listing. The logged calls carry no query, so a search for one
  // name and a full listing look the same; tests that must tell them apart read the request's
  // query or target.
  static std::string folders_of(const std::string& slug) {
    return "GET /v9/user/anna/folder/" + slug + "/folder-list";
  }
  static std::string files_of(const std::string& slug) {
    return "GET /v8/user/anna/folder/" + slug + "/file-list";
  }

  // Declared before the backend on purpose of lifetime: members are destroyed in reverse order, so
  // the backend goes first, while the server it talks to still exists.
  FakeUlozTo fake_;
  UlozToBackend backend_;
};

TEST_F(UlozToTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The temporary pointer lives until the end of the full expression, so the cast looks at a live
  // object. A missing backend and one of another type both give nullptr and fail the check.
  EXPECT_NE(dynamic_cast<UlozToBackend*>(make_backend(core::kProtocolUlozto).get()), nullptr);
}

TEST_F(UlozToTest, TheSiteGivesTheAddressAndTheDeleteMode) {
  // An empty host falls back to the service's own API address, and 443 is left out for https while
  // 8443 is appended. Deleting for good needs the setting to be exactly "1": "true", "yes" and
  // even " 1" with a blank leave the trash in use, since this setting is not trimmed.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string hard_delete;
    std::string api;
    bool hard;
  } cases[] = {
      {"", 0, "1", "https://apis.uloz.to", true},
      {"https://api.example.org", 443, "true", "https://api.example.org", false},
      {"api.example.org/", 443, " 1", "https://api.example.org", false},
      {"api.example.org/", 8443, "yes", "https://api.example.org:8443", false},
  };
  for (const auto& c : cases) {
    core::Server server = site(core::kProtocolUlozto, c.host, c.port);
    core::server_set_extra_setting(server, "hard_delete", c.hard_delete);
    UlozToBackend backend;
    // Without the application token the site is refused once the address is worked out.
    EXPECT_EQ(connect(backend, server, account()), CommandResult::FailedFinal) << c.host;
    EXPECT_EQ(backend.api_base(), c.api) << c.host;
    EXPECT_EQ(backend.hard_delete(), c.hard) << c.host;
  }
  EXPECT_TRUE(logged_error("Uloz.to needs your user name, password and an application token."));

  // The site is complete here, token included, so each refusal comes from the account alone. A
  // user name of nothing but blanks counts as empty.
  const std::pair<std::string, std::string> missing[] = {
      {"", FakeUlozTo::kPassword}, {"  ", FakeUlozTo::kPassword}, {FakeUlozTo::kUser, ""}};
  for (const auto& [user, password] : missing) {
    EXPECT_EQ(connect(backend_, own_site(), credentials(user, password)),
              CommandResult::FailedFinal);
  }
  // Missing details are found before anything is sent, so even the attempts against the fake's own
  // address left no request there.
  EXPECT_EQ(fake_.service().request_count(), 0u);

  // The application token is a secret: it never goes out in the clear to another computer.
  core::Server plain = site(core::kProtocolUlozto, "http://api.example.org", 80);
  core::server_set_extra_setting(plain, "app_token", "t");
  EXPECT_EQ(connect(backend_, plain, account()), CommandResult::FailedFinal);
  // The refusal comes before the connection is announced.
  EXPECT_FALSE(any_line_holds("Opening a connection"));
}

TEST_F(UlozToTest, SignInTakesTheSessionAndTheRootFolder) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  EXPECT_TRUE(
      logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.service().port())));
  EXPECT_TRUE(logged("Signed in as anna"));
  const auto session = fake_.requests_to("/v6/session");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].method, "PUT");
  // The blanks that account() puts round the user name are gone, and the password is unchanged.
  EXPECT_EQ(session[0].body, R"({"login":"anna","password":"pa ss"})");
  EXPECT_EQ(session[0].header("X-Auth-Token"), FakeUlozTo::kAppToken);
  // There is no user token yet when the session is asked for; the application token alone goes
  // with this request.
  EXPECT_FALSE(session[0].has_header("X-User-Token"));
  ASSERT_TRUE(list(backend_, {}));
  // A listing asks for folders first and files second, so the last request recorded is the file
  // list. The first page carries no offset.
  EXPECT_EQ(fake_.service().requests().back().header("X-User-Token"), "session-1");
  EXPECT_EQ(fake_.service().requests().back().target,
            "/v8/user/anna/folder/root/file-list?status=ok&limit=500");

  // A root folder of the site's own; blanks count as none.
  const std::string own = fake_.add_folder("/Mine");
  fake_.add_file("/Mine/in.txt", "x");
  // With the slug of /Mine as the setting, that folder takes the place of the root the sign-in
  // names, so its file is listed at the top. With blanks the account's own root is used and /Mine
  // itself shows up as a folder.
  for (const auto& [setting, listed] :
       {std::pair<std::string, std::string>{own, "f in.txt"}, {"   ", "d Mine"}}) {
    core::Server server = own_site();
    core::server_set_extra_setting(server, "root_folder_slug", setting);
    UlozToBackend backend;
    ASSERT_EQ(connect(backend, server, account()), CommandResult::Ok);
    auto entries = list(backend, {});
    ASSERT_TRUE(entries);
    EXPECT_THAT(names(entries), ElementsAre(listed)) << setting;
  }
}

TEST_F(UlozToTest, RefusedAndBrokenSignInsSayWhy) {
  const std::string long_text(400, 'q');
  // A JSON error puts the service's message in the brackets; a body that isn't JSON leaves just
  // the status there. The four 503 replies answer the first try and its three retries: with three,
  // the fake's own route would answer the last try and the sign-in would succeed. A refusal is
  // final, exhausted retries count as a time-out, and a reply that lacks the token or the root
  // folder is an ordinary failure.
  const struct {
    std::vector<FakeResponse> replies;
    std::string line;
    CommandResult result;
  } cases[] = {
      {{ulozto_error(401, 10001, "Wrong login or password")},
       "Uloz.to didn't accept the sign-in (Wrong login or password). Check the user name, "
       "password and application token.",
       CommandResult::FailedFinal},
      {{FakeResponse::text(401, "nope")},
       "Uloz.to didn't accept the sign-in (401). Check the user name, password and application "
       "token.",
       CommandResult::FailedFinal},
      {{FakeResponse::json(R"({"token_id":""})")},
       "Uloz.to didn't return a session token.",
       CommandResult::Failed},
      {std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")),
       "Uloz.to returned 503 Service Unavailable while signing in.", CommandResult::TimedOut},
      {{FakeResponse::json(R"({"token_id":"t","session":{"user":{"login":"anna"}}})")},
       "Uloz.to didn't say which folder is your root folder.",
       CommandResult::Failed},
  };
  for (const auto& c : cases) {
    // Scripted replies are used up one by one before the fake's own route answers, so a case must
    // consume its whole list. A reply left over would answer the next case's sign-in instead.
    fake_.service().script("PUT", "/v6/session", c.replies);
    forget();
    EXPECT_EQ(connect_own(), c.result) << c.line;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
    EXPECT_FALSE(backend_.is_connected()) << c.line;
  }
  EXPECT_FALSE(any_line_holds(FakeUlozTo::kPassword));

  // Without a login in the reply, the user name stands for it.
  fake_.service().script(
      "PUT", "/v6/session",
      {FakeResponse::json(
          R"({"token_id":"session-x","session":{"user":{"root_folder_slug":"r"}}})")});
  forget();
  EXPECT_EQ(connect_own(), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as anna"));
}

TEST_F(UlozToTest, AnExpiredSessionIsRenewedOnceARequest) {
  fake_.add_file("/a", "1");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  fake_.expire_sessions();
  forget();
  // The folder request is turned down because the session has expired, a new sign-in follows, and
  // the same request is sent again with the new token. The caller sees just a successful listing.
  auto listed = list(backend_, {});
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(listed), ElementsAre("f a"));
  EXPECT_TRUE(logged("Uloz.to session expired, signing in again\u2026"));
  // One sign-in for the connection and one for the renewal.
  EXPECT_EQ(fake_.sign_ins(), 2);
  EXPECT_EQ(fake_.service().requests().back().header("X-User-Token"), "session-2");

  // A second expiry within one request is reported, not renewed again.
  fake_.service().script(
      "GET", "/v9/",
      {ulozto_error(401, 70001, "Session expired"), ulozto_error(401, 70001, "Session expired")});
  forget();
  // The first 70001 uses up the request's one renewal; the repeated request meets the second
  // 70001, which becomes the result. Without that limit, a service that keeps answering 70001
  // would keep the backend signing in for ever.
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("Uloz.to returned 401 Unauthorized (error 70001): Session expired"));
  // The connection, the renewal further up and the one just made. The second 70001 added none.
  EXPECT_EQ(fake_.sign_ins(), 3);

  // A renewal the service refuses fails the request and leaves no session behind.
  fake_.expire_sessions();
  // The expired session makes the next listing ask for a renewal, and this reply refuses it, so
  // the sign-in's failure is what the listing returns.
  fake_.service().script("PUT", "/v6/session", {ulozto_error(401, 10001, "Locked")});
  forget();
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged_error("Uloz.to didn't accept the sign-in (Locked). Check the user name, password and "
                   "application token."));
  // So the 70001 that follows is not renewed either.
  fake_.service().script("GET", "/v9/", {ulozto_error(401, 70001, "Session expired")});
  // The count is taken here and compared afterwards, so the check holds whatever the refused
  // renewal above added to it.
  const int sign_ins = fake_.sign_ins();
  forget();
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::FailedFinal);
  EXPECT_FALSE(logged("Uloz.to session expired, signing in again\u2026"));
  EXPECT_EQ(fake_.sign_ins(), sign_ins);
}

TEST_F(UlozToTest, FailedRequestsKeepTheServicesErrorNumber) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const std::string long_text(400, 'z');
  // An error number is shown only if it is a whole number other than 0: the fraction 1.5 and the
  // text "30001" are left out, and the text does not count as the folder-missing number either.
  // Messages lose the blanks round them, an empty one still leaves the colon and space, and a body
  // that isn't JSON is cut to its first 300 characters, here out of 400.
  const struct {
    std::vector<FakeResponse> replies;
    std::string line;
    CommandResult result;
  } cases[] = {
      {{ulozto_error(400, 1234, " bad ")},
       "Uloz.to returned 400 Bad Request (error 1234): bad",
       CommandResult::Failed},
      {{ulozto_error(403, 0, "no")},
       "Uloz.to returned 403 Forbidden: no",
       CommandResult::FailedFinal},
      {{ulozto_error(404, 1.5, "half")},
       "Uloz.to returned 404 Not Found: half",
       CommandResult::Failed},
      {{ulozto_error(404, "30001", "text")},
       "Uloz.to returned 404 Not Found: text",
       CommandResult::Failed},
      {{ulozto_error(404, 7, "")},
       "Uloz.to returned 404 Not Found (error 7): ",
       CommandResult::Failed},
      {{FakeResponse::text(418, long_text)},
       "Uloz.to returned 418 I'm a teapot: " + long_text.substr(0, 300),
       CommandResult::Failed},
      {std::vector<FakeResponse>(4, ulozto_error(502, 5, "gateway")),
       "Uloz.to returned 502 Bad Gateway (error 5): gateway", CommandResult::TimedOut},
  };
  for (const auto& c : cases) {
    // Some of these failures end the session, so the next case signs in again where needed.
    // Otherwise it would fail for want of a connection and not for its own reply.
    if (!backend_.is_connected()) {
      ASSERT_EQ(connect_own(), CommandResult::Ok);
    }
    // The folder list is the first request of a listing, so the failure comes before any file list
    // is asked for.
    fake_.service().script("GET", "/v9/", c.replies);
    forget();
    EXPECT_EQ(list(backend_, {}).error(), c.result) << c.line;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
    EXPECT_FALSE(logged_error("The folder doesn't exist on Uloz.to.")) << c.line;
  }
  // The last case spent all its tries on 502 replies, and that closes the connection.
  EXPECT_FALSE(backend_.is_connected());

  // Only the number 30001 says the folder is gone.
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // The same status as three of the cases above; the whole number 30001 alone makes the difference
  // and adds the second line to the log.
  fake_.service().script("GET", "/v9/", {ulozto_error(404, 30001, "Folder not found")});
  forget();
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Uloz.to returned 404 Not Found (error 30001): Folder not found"));
  EXPECT_TRUE(logged_error("The folder doesn't exist on Uloz.to."));
}

TEST_F(UlozToTest, ListingsShowFoldersThenFilesAndCacheTheFolders) {
  fake_.add_folder("/Photos/2024");
  fake_.add_file("/Photos/a \"b\"+%.jpg", "12345");
  // The name holds a control character, 0x7F; the escape ends there because "n" is not a hex
  // digit. Such a name is left out of the listing, counted, and shown in escaped form in the log
  // line below.
  fake_.add_file("/Photos/bad\x7fname", "x");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  auto root = list(backend_, {});
  ASSERT_TRUE(root);
  EXPECT_THAT(names(root), ElementsAre("d Photos"));
  // Taken after the root's listing, so the requests counted below are those of /Photos alone.
  std::size_t seen = fake_.calls().size();
  forget();
  auto photos = list(backend_, {}, "/Photos");
  ASSERT_TRUE(photos);
  EXPECT_THAT(names(photos), ElementsAre("d 2024", "f a \"b\"+%.jpg"));
  EXPECT_EQ(photos->entries[1].size, 5u);
  EXPECT_TRUE(photos->entries[1].mtime);
  EXPECT_TRUE(logged("Listed /Photos"));
  EXPECT_TRUE(
      logged_error("Skipped 1 entry whose names cannot be used, such as \"bad\\x7Fname\"."));
  const std::string slug = fake_.store().resolve("/Photos")->id;
  // The root's listing cached Photos; Photos' listing cached 2024.
  EXPECT_THAT(calls_since(seen), ElementsAre(folders_of(slug), files_of(slug)));
  // Two levels down, and still just the two list requests for the folder itself: both names on the
  // way come from the cache, so no search is sent.
  ASSERT_TRUE(list(backend_, {"Photos", "2024"}));
  const std::string sub = fake_.store().resolve("/Photos/2024")->id;
  EXPECT_THAT(calls_since(seen), ElementsAre(folders_of(sub), files_of(sub)));
  // After the listing, the folder just listed is what home_path() gives.
  EXPECT_EQ(backend_.home_path(), unix_path({"Photos", "2024"}));

  forget();
  EXPECT_EQ(list(backend_, {"Photos", "none"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /Photos/none not found"));

  // Items without a slug, or without a usable size, as the service may send them.
  fake_.service().script(
      "GET", "/v9/",
      {FakeResponse::json(R"({"subfolders":[{"name":"noslug"},{"name":"ok","slug":"s1"}]})")});
  fake_.service().script(
      "GET", "/v8/",
      {FakeResponse::json(R"({"items":[{"name":"neg","slug":"f","filesize":-4},{"slug":"x"}]})")});
  // Both incomplete entries are dropped and the listing still succeeds: the folder without a slug
  // could not be addressed later, and the file without a name could not be shown. The file with
  // size -4 stays, with its size unknown.
  auto odd = list(backend_, {});
  ASSERT_TRUE(odd);
  EXPECT_THAT(names(odd), ElementsAre("d ok", "f neg"));
  EXPECT_FALSE(odd->entries[1].size);
}

TEST_F(UlozToTest, ListingsComeInPagesOf500WithTheOffsetSoFar) {
  // Exactly one full page of files against one folder short of a page, to show both ways in which
  // paging ends.
  for (int i = 0; i < 500; ++i) fake_.add_file(fmt::format("/many/{:04}", i), "");
  for (int i = 0; i < 499; ++i) fake_.add_folder(fmt::format("/many/d{:04}", i));
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  ASSERT_TRUE(list(backend_, {}));
  const std::size_t before = fake_.service().request_count();
  auto listed = list(backend_, {"many"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->entries.size(), 999u);
  const auto requests = fake_.service().requests();
  std::vector<std::string> targets;
  for (std::size_t i = before; i < requests.size(); ++i) {
    // Cuts the target down to what follows "/folder/", which is 8 characters long, so
    // "/v9/user/anna/folder/ID/folder-list?..." becomes "ID/folder-list?...".
    targets.push_back(requests[i].target.substr(requests[i].target.find("/folder/") + 8));
  }
  const std::string slug = fake_.store().resolve("/many")->id;
  // 499 folders are fewer than the limit, so one request is enough. 500 files fill the page, so a
  // second request is needed to learn that nothing follows.
  EXPECT_THAT(targets, ElementsAre(slug + "/folder-list?status=ok&limit=500",
                                   slug + "/file-list?status=ok&limit=500",
                                   slug + "/file-list?status=ok&limit=500&offset=500"));

  // A service that sends the same full page whatever the offset fails the listing.
  json page = json::array();
  // 500 entries make the page full, so the backend has to ask for another. As that one is the same
  // again, only noticing the repetition can end the loop.
  for (int i = 0; i < 500; ++i) page.push_back({{"name", fmt::format("n{}", i)}, {"slug", "s"}});
  // This handler ignores the query, and therefore the offset. It stays in force for the rest of
  // the test, unlike a scripted reply, which answers once.
  fake_.service().route_prefix("GET", "/v8/", [page](const RecordedRequest&) {
    return FakeResponse::json(json{{"items", page}}.dump());
  });
  forget();
  EXPECT_FALSE(list(backend_, {"many"}));
  EXPECT_TRUE(logged_error(kListingRepeatedPage));
}

TEST_F(UlozToTest, FoldersAreFoundBySearchMadeLevelByLevelAndRemovedWhenEmpty) {
  fake_.add_folder("/a");
  // A second name that starts with the first. If the search for "a" settled on this folder, /a/b/c
  // would not exist afterwards.
  fake_.add_folder("/ab");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  std::size_t seen = fake_.calls().size();
  // The root is there already, so making it succeeds without asking the service.
  EXPECT_EQ(mkdir(backend_, {}), CommandResult::Ok);
  EXPECT_TRUE(calls_since(seen).empty());
  ASSERT_EQ(mkdir(backend_, {"a", "b", "c"}), CommandResult::Ok);
  const std::string a = fake_.store().resolve("/a")->id;
  const std::string b = fake_.store().resolve("/a/b")->id;
  EXPECT_TRUE(fake_.exists("/a/b/c"));
  // Each name is looked at whole (folders and files) before it is made, below a folder made
  // just now too (another client may have made it first).
  EXPECT_THAT(calls_since(seen),
              ElementsAre(folders_of("root"), folders_of(a), folders_of(a), files_of(a),
                          "POST /v6/user/anna/folder", folders_of(b), folders_of(b), files_of(b),
                          "POST /v6/user/anna/folder"));
  const auto made = fake_.requests_to("/v6/user/anna/folder");
  // The folder made last is c, and its parent is the slug the service returned for b a moment
  // before.
  EXPECT_EQ(made.back().body, json({{"name", "c"}, {"parent_folder_slug", b}}).dump());
  // Nine requests were made by the call above, so counting back 8 from the end gives the second of
  // them: the search for b inside a. A change in the number of requests above moves this index.
  EXPECT_EQ(fake_.service().requests()[fake_.service().request_count() - 8].query,
            "status=ok&limit=500&search_query=b");
  // Everything made is cached: the deepest folder is reached without a request.
  ASSERT_EQ(mkdir(backend_, {"a", "b", "c", "d"}), CommandResult::Ok);
  const std::string c = fake_.store().resolve("/a/b/c")->id;
  EXPECT_THAT(calls_since(seen),
              ElementsAre(folders_of(c), folders_of(c), files_of(c), "POST /v6/user/anna/folder"));

  // The reply reports success but has no slug. Without one the folder can't serve as the parent of
  // y, so the call stops at x.
  fake_.service().script("POST", "/v6/user/anna/folder", {FakeResponse::json("{}")});
  forget();
  EXPECT_EQ(mkdir(backend_, {"x", "y"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Uloz.to didn't return the new folder's ID."));

  // Taken from the root, both texts lead back to the root, and the refusal comes before any
  // request.
  for (const std::string text : {"/", ".."}) {
    forget();
    seen = fake_.calls().size();
    EXPECT_EQ(rmdir(backend_, {}, text), CommandResult::Failed);
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
    EXPECT_TRUE(calls_since(seen).empty());
  }
  forget();
  // Finding the subfolder c is enough to refuse, so b's files are not asked for and no removal is
  // sent.
  EXPECT_EQ(rmdir(backend_, {"a"}, "b"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  EXPECT_THAT(calls_since(seen), ElementsAre(folders_of(b)));
  // The failed removal forgot b and below: b is looked up again.
  const std::string d = fake_.store().resolve("/a/b/c/d")->id;
  ASSERT_EQ(rmdir(backend_, {"a", "b", "c"}, "d"), CommandResult::Ok);
  // The folder a is still cached, so the search for b inside it comes first; nothing is asked of
  // the root.
  EXPECT_EQ(calls_since(seen)[0], folders_of(a));
  EXPECT_EQ(fake_.requests_to("/v5/user/anna/folder-list").back().body,
            json({{"slugs", {d}}}).dump());
  EXPECT_FALSE(fake_.exists("/a/b/c/d"));
  // Added directly to the fake, without the backend's knowledge. The removal is still refused,
  // because emptiness is checked with the service and not taken from the cache.
  fake_.add_file("/a/b/c/f", "1");
  EXPECT_EQ(rmdir(backend_, {"a", "b"}, "c"), CommandResult::Failed);
  EXPECT_TRUE(fake_.exists("/a/b/c/f"));
  // A folder that differs in letter case only is another folder.
  forget();
  EXPECT_EQ(rmdir(backend_, {}, "A"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /A not found"));
}

TEST_F(UlozToTest, DeletesGoToTheTrashOrForGood) {
  fake_.add_file("/d/b", "1");
  fake_.add_file("/d/c", "1");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  forget();
  // A missing name does not stop the loop: b and c are still deleted, and the miss of a decides
  // the result.
  EXPECT_EQ(remove(backend_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /d/a not found"));
  // The fake notes trashed files by ID and leaves them in its store, so their paths still resolve
  // here.
  EXPECT_THAT(fake_.trash(), UnorderedElementsAre(fake_.store().resolve("/d/b")->id,
                                                  fake_.store().resolve("/d/c")->id));

  UlozToBackend hard;
  ASSERT_EQ(connect(hard, own_site("1"), account()), CommandResult::Ok);
  const std::string e = fake_.add_file("/d/e", "1");
  ASSERT_EQ(remove(hard, {"d"}, {"e"}), CommandResult::Ok);
  // Deleting for good takes two DELETE requests to the same address; in the mode tested above,
  // files stop at the trash.
  EXPECT_EQ(fake_.count("DELETE /v6/file/" + e + "/private"), 2u);
  EXPECT_FALSE(fake_.store().get(e));

  // A failing second request is the result; a refusal stops the loop at once.
  const std::string f = fake_.add_file("/d/f", "1");
  fake_.add_file("/d/g", "1");
  // The first request succeeds and the second fails, so the deletion as a whole has to be reported
  // as failed.
  fake_.service().script("DELETE", "/v6/file/",
                         {FakeResponse::text(204, ""), ulozto_error(404, 1, "gone")});
  forget();
  EXPECT_EQ(remove(hard, {"d"}, {"f"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Uloz.to returned 404 Not Found (error 1): gone"));
  // Both DELETE requests met scripted replies, and the fake's own count does not include those.
  // Zero here does not mean that nothing was sent.
  EXPECT_EQ(fake_.count("DELETE /v6/file/" + f + "/private"), 0u);
  fake_.service().script("DELETE", "/v6/file/", {ulozto_error(403, 1, "no")});
  // There is one scripted refusal but the name is given twice. If the loop went on, the second
  // request would reach the fake's own route and the file would be deleted, which the next check
  // would show.
  EXPECT_EQ(remove(hard, {"d"}, {"g", "g"}), CommandResult::FailedFinal);
  EXPECT_EQ(fake_.files("/d/g").size(), 1u);
}

TEST_F(UlozToTest, RenamesSendWhatChangesAndNeverReplace) {
  const std::string file = fake_.add_file("/x", "x");
  fake_.add_folder("/dir/inner");
  fake_.add_folder("/to");
  fake_.add_file("/to/taken", "keep");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const std::string to = fake_.store().resolve("/to")->id;
  // Each case starts where the one before left the file, so their order matters: /x becomes /y,
  // then /to/y, then /z. The body names the folder only when it changes and the name only when it
  // changes.
  const struct {
    std::vector<std::string> from_dir;
    std::string from;
    std::vector<std::string> to_dir;
    std::string name;
    std::string body;
  } cases[] = {
      {{}, "x", {}, "y", R"({"name":"y"})"},
      {{}, "y", {"to"}, "y", R"({"folder_slug":")" + to + R"("})"},
      {{"to"}, "y", {}, "z", R"({"folder_slug":"root","name":"z"})"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(rename(backend_, c.from_dir, c.from, c.to_dir, c.name), CommandResult::Ok) << c.body;
    // The slug stays the same through all three steps, so one address collects every request and
    // the last is the current one.
    const auto sent = fake_.requests_to("/v8/file/" + file + "/private").back();
    EXPECT_EQ(sent.method, "PATCH");
    EXPECT_EQ(sent.body, c.body);
  }
  EXPECT_EQ(fake_.files("/z"), std::vector<std::string>{"x"});

  // One name is taken by a file and the other by a folder; either kind blocks the rename.
  for (const std::string taken : {"taken", "inner"}) {
    forget();
    EXPECT_EQ(rename(backend_, {}, "z", {taken == "inner" ? "dir" : "to"}, taken),
              CommandResult::Failed);
    EXPECT_TRUE(any_line_holds("already exists")) << taken;
  }
  EXPECT_EQ(fake_.files("/to/taken"), std::vector<std::string>{"keep"});

  // A folder: moved first, then renamed; the cache forgets where it stood.
  std::size_t seen = fake_.calls().size();
  ASSERT_EQ(rename(backend_, {}, "dir", {"to"}, "moved"), CommandResult::Ok);
  const auto calls = calls_since(seen);
  // Guards the index below: with fewer than two calls the unsigned subtraction would wrap round.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "PATCH /v6/user/anna/folder-list/parent-folder");
  EXPECT_THAT(calls.back(), HasSubstr("PATCH /v7/user/anna/folder/"));
  EXPECT_TRUE(fake_.exists("/to/moved/inner"));
  forget();
  // The folder still exists under its old slug. Had the cache kept the old path, this listing
  // would succeed and show the moved folder.
  EXPECT_EQ(list(backend_, {"dir"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /dir not found"));

  // Onto itself nothing is sent; a file beside a folder of its name is the one renamed.
  seen = fake_.calls().size();
  EXPECT_EQ(rename(backend_, {"to"}, "moved", {"to"}, "moved"), CommandResult::Ok);
  EXPECT_TRUE(calls_since(seen).empty());
  // The fake allows a file and a folder of one name in the same place, so the rename has to
  // choose. It takes the file, and the folder with its content stays.
  fake_.add_file("/to/moved", "file");
  ASSERT_EQ(rename(backend_, {"to"}, "moved", {"to"}, "renamed"), CommandResult::Ok);
  EXPECT_EQ(fake_.files("/to/renamed"), std::vector<std::string>{"file"});
  EXPECT_TRUE(fake_.exists("/to/moved/inner"));
}

TEST_F(UlozToTest, FilesMakeTheRoundTripCheckedByMd5) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  for (const std::uint64_t size : round_trip_sizes(256u << 10)) {
    const auto source = local_file(fmt::format("s{}", size), size, size + 3);
    const std::string name = fmt::format("f {}", size);
    // The target folders don't exist before the first round, so the upload makes them.
    ASSERT_EQ(transfer(backend_, source, {"up", "deep"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(backend_, back, {"up", "deep"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  // The upload link is the authorisation: the file goes out without the tokens, in a form whose
  // file name loses its quotes and line breaks while the placed name keeps them.
  const std::string odd = "a\"b\r\nc";
  ASSERT_EQ(transfer(backend_, local_file("odd", 0), {}, odd, true), CommandResult::Ok);
  const auto posted = fake_.requests_to("/upload").back();
  EXPECT_FALSE(posted.has_header("X-Auth-Token"));
  EXPECT_FALSE(posted.has_header("X-User-Token"));
  // Inside the form's header a quote would end the file name early and a line break would end the
  // header line, so they are dropped there.
  EXPECT_THAT(posted.body, HasSubstr("name=\"file\"; filename=\"abc\"\r\n"));
  EXPECT_THAT(posted.header("Content-Type").value_or(""),
              ::testing::MatchesRegex("multipart/form-data; boundary=quillon[0-9a-f]{16}"));
  EXPECT_EQ(posted.body_size, posted.body.size());
  // The placing request is JSON, which can escape such characters, so the full name arrives this
  // way and the file resolves under it.
  const auto placed = json::parse(fake_.requests_to("/v8/file-list/private").back().body);
  EXPECT_EQ(placed["name"], odd);
  EXPECT_TRUE(fake_.store().resolve("/" + odd));
}

TEST_F(UlozToTest, DownloadLinksResumeAndCarryTheTokensOnlyWhereTheyMay) {
  const std::string content(400, 'p');
  fake_.add_file("/f", content);
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto target = local_ / "f";
  ASSERT_EQ(transfer(backend_, target, {}, "f", false), CommandResult::Ok);
  auto fetched = fake_.service().requests().back();
  EXPECT_THAT(fetched.target, ::testing::StartsWith("/dl/"));
  // The link already has a query, so the hash is joined to it with "&" and not with a second "?".
  EXPECT_THAT(fetched.query, HasSubstr("x=1&hash=h-"));
  // The link points at the address the backend uses as its API, so it may carry the session.
  EXPECT_EQ(fetched.header("X-User-Token"), "session-1");

  // The same server under another name is another origin: the tokens stay home.
  fake_.set_link_base(fmt::format("http://localhost:{}", fake_.service().port()));
  // With 150 of 400 bytes on disk, the request has to ask for the range from byte 150 on, and the
  // joined file has to equal the whole.
  test::write_partial_download(target, content.substr(0, 150));
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true, 400), CommandResult::Ok);
  fetched = fake_.service().requests().back();
  EXPECT_EQ(fetched.header("Range"), "bytes=150-");
  EXPECT_FALSE(fetched.has_header("X-Auth-Token"));
  EXPECT_FALSE(fetched.has_header("X-User-Token"));
  EXPECT_EQ(bytes_of(target), content);

  const std::size_t before = fake_.service().request_count();
  // The local file holds all 400 bytes and is marked as partial again. As the expected size is
  // reached, no download link is asked for.
  test::mark_partial_download(target);
  forget();
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true, 400), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(logged("Transfer complete"));
  // Finding the file is all it costs.
  EXPECT_EQ(fake_.service().request_count(), before + 1);

  fake_.ignore_ranges(true);
  // The last byte is wrong on purpose. The server now answers a range request with the whole file,
  // so the backend has to start over: appending to these three bytes, or keeping them, would leave
  // the Q in the result.
  test::write_partial_download(target, "ppQ");
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);

  // A link of a scheme other than http or https and a reply with no link at all end the same way,
  // before anything is fetched.
  const struct {
    std::string reply;
    std::string line;
  } links[] = {
      {R"({"link":"ftp://x/f"})", "Uloz.to didn't give a download link for this file."},
      {R"({"hash":"h"})", "Uloz.to didn't give a download link for this file."},
  };
  for (const auto& c : links) {
    fake_.service().script("POST", "/v5/file/download-link/vipdata", {FakeResponse::json(c.reply)});
    forget();
    EXPECT_EQ(transfer(backend_, local_ / "g", {}, "f", false), CommandResult::Failed);
    EXPECT_TRUE(logged_error(c.line));
  }
  forget();
  EXPECT_EQ(transfer(backend_, local_ / "g", {}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /missing not found"));
}

TEST_F(UlozToTest, AReplacedFileIsDeletedOnlyOnceTheNewOneIsConfirmed) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const std::string old_slug = fake_.add_file("/f", "old");
  // Each step sets up one fault just before its transfer, going roughly from the first stage of an
  // upload to the last. An empty line means that no particular message is checked.
  const struct {
    std::string what;
    std::function<void()> break_it;
    std::string line;
  } steps[] = {
      {"no link",
       [&] { fake_.service().script("POST", "/v5/upload/link", {FakeResponse::json("{}")}); },
       "Uloz.to didn't give an upload link."},
      {"unusable link",
       [&] {
         // The address has no scheme or host, so there is nowhere to send the file.
         fake_.service().script(
             "POST", "/v5/upload/link",
             {FakeResponse::json(R"({"upload_url":"up?token=x","private_slug":"b"})")});
       },
       "Uloz.to gave an unusable upload link."},
      {"upload refused",
       [&] { fake_.service().script("POST", "/upload", {FakeResponse::text(500, "")}); }, ""},
      {"md5 differs", [&] { fake_.report_md5("0123456789abcdef0123456789abcdef"); },
       "The file Uloz.to received doesn't match the local file (MD5 differs)."},
      {"md5 in capitals",
       [&] {
         // This is the right digest for the 100 bytes that are sent, with its letters in capitals.
         // It is still refused: the comparison tells capitals from small letters.
         std::string upper = test::md5_hex(std::string(100, 'n'));
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         fake_.report_md5(upper);
       },
       "The file Uloz.to received doesn't match the local file (MD5 differs)."},
      {"no slug",
       [&] {
         // The MD5 is right, so the check before this one passes and the missing slug is what
         // fails.
         fake_.service().script(
             "POST", "/upload",
             {FakeResponse::json(json{{"md5", test::md5_hex(std::string(100, 'n'))}}.dump())});
       },
       "Uloz.to didn't confirm the upload."},
      {"placed twice",
       [&] {
         // One file was sent for placing, so the answer has to be a list of exactly one entry. Two
         // entries fail, and so does the object in the next step.
         fake_.service().script("PATCH", "/v8/file-list/private",
                                {FakeResponse::json(R"([{"slug":"a"},{"slug":"b"}])")});
       },
       "Uloz.to gave an unexpected answer when placing the file."},
      {"placed as an object",
       [&] {
         fake_.service().script("PATCH", "/v8/file-list/private", {FakeResponse::json("{}")});
       },
       "Uloz.to gave an unexpected answer when placing the file."},
      {"placing refused",
       [&] {
         fake_.service().script("PATCH", "/v8/file-list/private",
                                {ulozto_error(400, 1, "Bad placing")});
       },
       "Uloz.to returned 400 Bad Request (error 1): Bad placing"},
      {"confirmation refused",
       [&] {
         // The latest point of failure: the file has been sent, checked and placed, and the old
         // one must still be there.
         fake_.service().script("PATCH", "/v8/upload-batch/private/",
                                {ulozto_error(400, 1, "Bad confirmation")});
       },
       "Uloz.to returned 400 Bad Request (error 1): Bad confirmation"},
  };
  test::write_file(local_ / "n", std::string(100, 'n'));
  for (const auto& step : steps) {
    if (!backend_.is_connected()) {
      ASSERT_EQ(connect_own(), CommandResult::Ok);
    }
    step.break_it();
    forget();
    EXPECT_NE(transfer(backend_, local_ / "n", {}, "f", true), CommandResult::Ok) << step.what;
    if (!step.line.empty()) {
      EXPECT_TRUE(logged_error(step.line)) << step.what;
    }
    // Three views of the same rule: the old file exists, nothing is in the trash, and no DELETE
    // for it reached the fake.
    EXPECT_TRUE(fake_.store().get(old_slug)) << step.what;
    EXPECT_TRUE(fake_.trash().empty()) << step.what;
    EXPECT_EQ(fake_.count("DELETE /v6/file/" + old_slug + "/private"), 0u) << step.what;
    // Takes back the false digest. Left in place, it would make every later step fail at the MD5
    // check and not at its own fault.
    fake_.report_md5(std::nullopt);
  }

  ASSERT_EQ(connect_own(), CommandResult::Ok);
  std::size_t seen = fake_.calls().size();
  ASSERT_EQ(transfer(backend_, local_ / "n", {}, "f", true), CommandResult::Ok);
  auto calls = calls_since(seen);
  ASSERT_GE(calls.size(), 4u);
  // The order is the point: the DELETE for the old file comes last, after the confirmation. A
  // failure at an earlier call therefore leaves the user with the old copy.
  EXPECT_THAT(std::vector<std::string>(calls.end() - 4, calls.end()),
              ElementsAre("POST /upload", "PATCH /v8/file-list/private",
                          ::testing::StartsWith("PATCH /v8/upload-batch/private/"),
                          "DELETE /v6/file/" + old_slug + "/private"));
  // The service keeps files of one name side by side; the old one is in the trash now.
  EXPECT_THAT(fake_.files("/f"), ::testing::Contains(std::string(100, 'n')));
  EXPECT_THAT(fake_.trash(), ElementsAre(old_slug));
}

TEST_F(UlozToTest, AnUnreadableOrCancelledUploadLeavesTheOldFile) {
  fake_.add_file("/f", "old");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  forget();
  // A local file that can't be read is a final failure, as trying again would not help.
  EXPECT_EQ(transfer(backend_, local_ / "absent", {}, "f", true), CommandResult::FailedFinal);
  EXPECT_TRUE(any_line_holds("Could not read the local file"));

  // The cancel comes once the upload's request has arrived: one raised before the transfer
  // began (a slow machine writing the local file) would not be the transfer's.
  auto posted = std::make_shared<std::atomic<bool>>(false);
  // The handler records the arrival and then leaves the request without an answer, so the transfer
  // can end only through the cancel. The flag is shared by this handler and the canceller's
  // condition, so it lives as long as either of them.
  fake_.service().route_prefix("POST", "/upload", [posted](const RecordedRequest&) {
    posted->store(true);
    return FakeResponse::stall();
  });
  const auto big = local_file("big", 32u << 20);
  auto canceller = cancel_once([posted] { return posted->load(); }, std::chrono::milliseconds(20));
  EXPECT_EQ(transfer(backend_, big, {}, "f", true), CommandResult::Cancelled);
  EXPECT_THAT(fake_.files("/f"), ElementsAre("old"));
  EXPECT_TRUE(fake_.trash().empty());
}

TEST_F(UlozToTest, PermissionsAndRawCommandsAreRefused) {
  // No connection has been made in this test. The answer is still Unsupported, so these two calls
  // are refused without looking at the connection; the listing at the end shows what a supported
  // call returns instead.
  EXPECT_EQ(run(backend_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("This server type can't do that"));
  EXPECT_EQ(run(backend_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Uloz.to can't take raw commands."));
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::NotConnected);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
