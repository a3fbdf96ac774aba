// The Yandex Disk backend: its pure pieces as tables, and the backend against a disk written
// from the REST interface's behaviour (no Yandex server runs here): sign-in, paged listings
// (including a server that ignores the offset), folder and file changes with the operations
// that finish later, and transfers through links with the upload's time kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/services.hpp"
#include "engine/cloud/yandex/backend.hpp"
#include "engine/factory.hpp"
#include "support/fake_yandex.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using test::FakeYandex;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using yandex::YandexBackend;
using yandex::YandexEndpoints;

// --- Pure pieces -------------------------------------------------------------------------

TEST(YandexParts, EndpointsComeFromTheSiteOrTheBuiltInHosts) {
  // The default-constructed hosts carry the built-in addresses. An empty host and the API's own
  // host name, whatever its case, outer spaces or explicit 443, both end at that pair, where the
  // token address sits on a separate host. A different host gets both addresses on its own origin.
  const yandex::YandexHosts hosts;
  const struct {
    std::string host;
    std::uint16_t port;
    YandexEndpoints endpoints;
  } cases[] = {
      {"", 0, {"https://cloud-api.yandex.net/v1/disk", "https://oauth.yandex.com/token"}},
      {" Cloud-API.Yandex.NET ",
       443,
       {"https://cloud-api.yandex.net/v1/disk", "https://oauth.yandex.com/token"}},
      {"http://disk.example.org/",
       8080,
       {"http://disk.example.org:8080/v1/disk", "http://disk.example.org:8080/token"}},
      {"disk.example.org",
       443,
       {"https://disk.example.org/v1/disk", "https://disk.example.org/token"}},
      {"https://disk.example.org",
       0,
       {"https://disk.example.org/v1/disk", "https://disk.example.org/token"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yandex::yandex_endpoints(c.host, c.port, hosts), c.endpoints) << c.host;
  }
}

TEST(YandexParts, PathsUrlsOriginsAndLinks) {
  // The root keeps its slash after the prefix. The optional last argument is a leaf name joined
  // behind the folder segments, and segments stay unescaped here, as "b c" shows.
  EXPECT_EQ(yandex::yandex_disk_path("disk:", {}), "disk:/");
  EXPECT_EQ(yandex::yandex_disk_path("disk:", {"a", "b c"}, "d"), "disk:/a/b c/d");
  EXPECT_EQ(yandex::yandex_disk_path("app:", {}, "x"), "app:/x");
  // Escaping happens only when the address is built, so a path must not be encoded beforehand.
  // Here ":" becomes %3A, "/" becomes %2F and the space becomes %20 rather than "+". Without
  // parameters the "?" still ends the address, as the next check shows.
  EXPECT_EQ(yandex::yandex_api_url("https://h/v1/disk", "/resources", {{"path", "disk:/a b"}}),
            "https://h/v1/disk/resources?path=disk%3A%2Fa%20b");
  EXPECT_EQ(yandex::yandex_api_url("https://h/v1/disk", "", {}), "https://h/v1/disk?");

  // Origins are compared as text elsewhere, so they need one spelling: the host goes to lower
  // case, the path is cut, and a port that is the scheme's default (443 for https, 80 for http) is
  // dropped while 8080 stays. Other schemes and text that is no URL have no origin.
  const std::vector<std::pair<std::string, std::optional<std::string>>> origins = {
      {"https://Cloud-API.yandex.net:443/v1/disk/operations/1", "https://cloud-api.yandex.net"},
      {"http://h:8080/x", "http://h:8080"},
      {"http://h:80/x", "http://h"},
      {"ftp://h/x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [text, origin] : origins)
    EXPECT_EQ(yandex::yandex_origin_url(text), origin) << text;

  // A transfer link may lead to another host than the interface; what counts is the scheme. An
  // https interface takes no http link, an http interface takes one, and an empty link is refused.
  EXPECT_TRUE(yandex::yandex_link_trusted("https://api", "https://downloader.example/x"));
  EXPECT_FALSE(yandex::yandex_link_trusted("https://api", "http://downloader.example/x"));
  EXPECT_TRUE(yandex::yandex_link_trusted("http://api", "http://downloader.example/x"));
  EXPECT_FALSE(yandex::yandex_link_trusted("https://api", ""));
}

TEST(YandexParts, ResourcesBecomeEntriesWithTheKeptTimeFirst) {
  // Gives the whole hour of 1 January 2024 in UTC, so at(2) is 02:00:00 that day and the rows can
  // name times by their hour.
  const auto at = [](int hour) {
    return core::FileTime(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} +
                          std::chrono::hours(hour));
  };
  // The kept time wins over "modified" and loses its fraction: 02:00:00.123456789 is read as
  // at(2), not at(1). A kept value that isn't a string (7) falls back to "modified", but a string
  // that can't be parsed ("never") leaves the entry without a time. Folders drop their size, a
  // negative size counts as unknown, and an item of another type or without a name is not listed.
  const struct {
    std::string item;
    bool listed;
    std::optional<std::uint64_t> size;
    std::optional<core::FileTime> time;
  } cases[] = {
      {R"({"name":"d","type":"dir","size":5})", true, std::nullopt, std::nullopt},
      {R"({"name":"f","type":"file","size":5,"modified":"2024-01-01T01:00:00+00:00",
          "custom_properties":{"rclone_modified":"2024-01-01T02:00:00.123456789Z"}})",
       true, 5, at(2)},
      {R"({"name":"f","type":"file","modified":"2024-01-01T01:00:00Z",
          "custom_properties":{"rclone_modified":7}})",
       true, std::nullopt, at(1)},
      {R"({"name":"f","type":"file","modified":"2024-01-01T01:00:00Z",
          "custom_properties":{"rclone_modified":"never"}})",
       true, std::nullopt, std::nullopt},
      {R"({"name":"f","type":"file","size":-1,"modified":"Mon, 01 Jan 2024 03:00:00 +0000"})", true,
       std::nullopt, at(3)},
      {R"({"name":"l","type":"link"})", false, std::nullopt, std::nullopt},
      {R"({"type":"file"})", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto entry = yandex::yandex_read_resource(json::parse(c.item));
    // This must be an ASSERT: the checks below read through the entry, and a row that should be
    // left out has none.
    ASSERT_EQ(entry.has_value(), c.listed) << c.item;
    if (!entry) continue;
    EXPECT_EQ(entry->size, c.size) << c.item;
    EXPECT_EQ(entry->mtime, c.time) << c.item;
    // The precision has to agree with the time. An entry without a time says None, so that nobody
    // compares an mtime that isn't there.
    EXPECT_EQ(entry->mtime_precision, c.time ? kTimePrecisionSecond : kTimePrecisionNone);
  }
}

TEST(YandexParts, KeptTimesHaveNineFractionDigits) {
  // The two checks differ by 42 nanoseconds. A whole second still gets nine zeros, and 42 is
  // padded on the left to 000000042; without the padding it would read as 0.42 seconds.
  const auto second = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} +
                      std::chrono::hours(7) + std::chrono::minutes(8) + std::chrono::seconds(9);
  EXPECT_EQ(yandex::yandex_time_text(core::FileTime(second)), "2024-05-06T07:08:09.000000000Z");
  EXPECT_EQ(yandex::yandex_time_text(core::FileTime(second) + std::chrono::nanoseconds(42)),
            "2024-05-06T07:08:09.000000042Z");
}

// --- Against the fake disk ---------------------------------------------------------------

class YandexTest : public DriveTest {
 protected:
  // The fake needs its scheme when it is built, so the TLS choice comes in through the
  // constructor. Tests on this fixture use the default, plain HTTP.
  explicit YandexTest(bool tls = false) : fake_(tls) {}

  // Builds a site that points at the fake, with its client ID. The extra pairs are set after it,
  // in the order given.
  core::Server yandex_site(std::vector<std::pair<std::string, std::string>> settings = {}) {
    core::Server server = site(core::kProtocolYandex, fake_.base_url());
    core::server_set_extra_setting(server, "client_id", FakeYandex::kClientId);
    for (const auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return server;
  }
  // Asks the fake for a token pair and stores it as the JSON a finished sign-in would leave, so a
  // test connects without a browser. Each call asks for tokens anew.
  core::Credentials signed_in() {
    const auto [access, refresh] = fake_.issue_tokens();
    return credentials("", oauth_token_to_json(Token{access, "bearer", refresh, ""}));
  }
  CommandResult connect_fresh(YandexBackend& backend,
                              std::vector<std::pair<std::string, std::string>> settings = {}) {
    return connect(backend, yandex_site(std::move(settings)), signed_in());
  }
  // Returns "METHOD query" for each request the fake saw at this path, with the query still
  // percent-encoded. The expected strings below are therefore written encoded too. Requests from
  // earlier steps are included unless the test cleared the fake's service first.
  std::vector<std::string> queries(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& request : fake_.requests_to(path))
      out.push_back(request.method + " " + request.query);
    return out;
  }

  // Declared before the backend, so it is destroyed after it: the backend never outlives the
  // server it talks to.
  FakeYandex fake_;
  YandexBackend disk_;
};

class YandexTlsTest : public YandexTest {
 protected:
  // Starts the same fake with TLS, so the interface's address is https and the rule about plain
  // links applies.
  YandexTlsTest() : YandexTest(true) {}
};

TEST_F(YandexTest, TheProtocolBuildsTheBackend) {
  // The registration comes first, as make_backend is then asked for this protocol. The object it
  // returns is a temporary, so the cast pointer is only compared with null and not kept.
  register_cloud_services();
  EXPECT_NE(dynamic_cast<YandexBackend*>(make_backend(core::kProtocolYandex).get()), nullptr);
}

TEST_F(YandexTest, SignInNamesTheAccount) {
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  EXPECT_TRUE(
      logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.service().port())));
  EXPECT_TRUE(logged("Signed in as ivan"));
  const auto account = fake_.requests_to("/v1/disk");
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0].query, "fields=user,total_space,used_space");
  // The header uses the scheme word "OAuth" although the stored token calls itself "bearer"; the
  // backend doesn't copy the token's type into the header.
  EXPECT_THAT(account[0].header("Authorization"),
              ::testing::Optional(HasSubstr("OAuth ya-access-")));
  // Signing in alone sets no home folder. The first listing does, as the paging test checks.
  EXPECT_FALSE(disk_.home_path());

  // The name in the log is a courtesy: a reply without a user, or one that isn't JSON at all,
  // still connects and shows "?". Only the line differs between the rows, not the result.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {R"({"user":{"display_name":"Ivan I."}})", "Signed in as Ivan I."},
      {R"({"total_space":1})", "Signed in as ?"},
      {"not json", "Signed in as ?"},
  };
  for (const auto& [reply, line] : replies) {
    fake_.service().script("GET", "/v1/disk", {FakeResponse::json(reply)});
    YandexBackend backend;
    // Two rows expect the same "Signed in as ?" line. Without dropping the earlier log, the last
    // row would pass on the line its predecessor wrote.
    forget();
    EXPECT_EQ(connect_fresh(backend), CommandResult::Ok) << reply;
    EXPECT_TRUE(logged(line)) << reply;
  }

  // Unlike an unreadable reply, a 403 for the account ends the connection attempt for good and
  // leaves the backend disconnected.
  fake_.service().script("GET", "/v1/disk", {FakeResponse::text(403, "forbidden")});
  YandexBackend refused;
  forget();
  EXPECT_EQ(connect_fresh(refused), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error(
      "Yandex Disk didn't accept the sign-in. Sign out in the site's settings and connect again."));
  EXPECT_FALSE(refused.is_connected());
}

TEST_F(YandexTest, ARejectedTokenIsRefreshedOnce) {
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  // The tokens expire after the connection stands, so it is the listing that meets the refusal. It
  // must still succeed, with one renewal reported and one request to the token address.
  fake_.expire_access_tokens();
  ASSERT_TRUE(list(disk_, {}));
  ASSERT_EQ(renewals().size(), 1u);
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);
}

TEST_F(YandexTest, ListingsPageUntilTheFolderIsWhole) {
  // 2500 names at 1000 a page make three pages of 1000, 1000 and 500, at offsets 0, 1000 and 2000.
  // The second folder holds exactly one full page, the case in which the count alone can't tell
  // whether more follows.
  for (int i = 0; i < 2500; ++i) fake_.add_file(fmt::format("/big/f{:04}", i), "x");
  for (int i = 0; i < 1000; ++i) fake_.add_file(fmt::format("/even/f{:04}", i), "x");
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);

  auto big = list(disk_, {"big"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->entries.size(), 2500u);
  EXPECT_THAT(queries("/v1/disk/resources"),
              ElementsAre("GET path=disk%3A%2Fbig&limit=1000&offset=0",
                          "GET path=disk%3A%2Fbig&limit=1000&offset=1000",
                          "GET path=disk%3A%2Fbig&limit=1000&offset=2000"));
  EXPECT_TRUE(logged("Listed /big"));
  // The home path follows the folder that was listed last with success, here the one whose three
  // pages were just joined.
  EXPECT_EQ(disk_.home_path(), unix_path({"big"}));

  // A full page with "total" is the last; without "total" one more page says so.
  fake_.service().clear();
  ASSERT_EQ(list(disk_, {"even"})->entries.size(), 1000u);
  EXPECT_EQ(queries("/v1/disk/resources").size(), 1u);
  fake_.omit_total(true);
  // The counts below are totals since the last clear, so each listing of the same folder needs its
  // own; otherwise the second would count three requests.
  fake_.service().clear();
  ASSERT_EQ(list(disk_, {"even"})->entries.size(), 1000u);
  EXPECT_EQ(queries("/v1/disk/resources").size(), 2u);

  // A server that ignores the offset would send the first page for ever.
  fake_.ignore_offset(true);
  forget();
  // The repeated page makes the whole listing fail instead of returning the first 1000 names as if
  // they were the folder. "total" is still left out here, so the end can't be known from a count.
  EXPECT_FALSE(list(disk_, {"big"}));
  EXPECT_TRUE(logged_error(kListingRepeatedPage));

  // Names no local file may have are left out.
  fake_.add_file("/odd/..", "x");
  fake_.add_file("/odd/fine", "x");
  forget();
  // The fake still ignores offsets and omits "total". The listing succeeds all the same because
  // two names are a short page, which ends it without a second request that would repeat the
  // first.
  auto odd = list(disk_, {"odd"});
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->entries.size(), 1u);
  EXPECT_TRUE(logged_error("Skipped 1 entry whose names cannot be used, such as \"..\"."));

  fake_.add_file("/plain.txt", "x");
  forget();
  // The service answers a file's path as readily as a folder's, so the backend has to tell them
  // apart. The error is Failed, not FailedFinal: the connection stays usable.
  EXPECT_EQ(list(disk_, {"plain.txt"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/plain.txt is a file, not a folder."));
}

TEST_F(YandexTest, TheAppFolderIsTheRootOfAnAppOnlySite) {
  fake_.add_file("/Applications/Quillon/mine.txt", "m");
  ASSERT_EQ(connect_fresh(disk_, {{"app_folder", "1"}}), CommandResult::Ok);
  EXPECT_EQ(disk_.path_root(), "app:");
  auto listed = list(disk_, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].name, "mine.txt");
  // The "&" directly after the encoded "app:/" pins the end of the path: the app folder is
  // addressed as a root of its own, not as /Applications/Quillon under the disk.
  EXPECT_THAT(queries("/v1/disk/resources").back(), HasSubstr("path=app%3A%2F&"));

  // The setting is matched exactly. Neither "true" nor "1" with a leading space turns it on, so
  // these sites see the whole disk just as "0" does.
  for (const std::string value : {"true", " 1", "0"}) {
    YandexBackend other;
    ASSERT_EQ(connect_fresh(other, {{"app_folder", value}}), CommandResult::Ok);
    EXPECT_EQ(other.path_root(), "disk:") << value;
  }
}

TEST_F(YandexTest, FoldersAreMadeWithTheirParentsAndRemovedWhenEmpty) {
  fake_.add_folder("/a");
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  fake_.service().clear();
  // The root exists already, so making it succeeds without a request.
  EXPECT_EQ(mkdir(disk_, {}), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  ASSERT_EQ(mkdir(disk_, {"a", "b", "c"}), CommandResult::Ok);
  // Each level is looked at first (a file there is refused), then made.
  std::vector<std::string> made = queries("/v1/disk/resources");
  // The looks are dropped from the record to leave the changes. /a was there before, so only /a/b
  // and /a/b/c are created, parent first.
  std::erase_if(made, [](const std::string& query) { return query.starts_with("GET "); });
  EXPECT_THAT(made, ElementsAre("PUT path=disk%3A%2Fa%2Fb", "PUT path=disk%3A%2Fa%2Fb%2Fc"));
  EXPECT_TRUE(fake_.exists("/a/b/c"));
  // Making a folder that exists is a success, which lets callers ask for a path without checking
  // it.
  EXPECT_EQ(mkdir(disk_, {"a", "b", "c"}), CommandResult::Ok);

  fake_.add_file("/a/f.txt", "1");
  forget();
  EXPECT_EQ(rmdir(disk_, {}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  EXPECT_EQ(rmdir(disk_, {"a"}, "f.txt"), CommandResult::Failed);  // a file holds no items
  // ".." from the top resolves to the root itself and is refused there, before it could become a
  // delete of the whole disk.
  EXPECT_EQ(rmdir(disk_, {}, ".."), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The root folder can't be removed."));
  ASSERT_EQ(rmdir(disk_, {"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(fake_.exists("/a/b/c"));
  EXPECT_THAT(queries("/v1/disk/resources").back(),
              "DELETE path=disk%3A%2Fa%2Fb%2Fc&permanently=false");
}

TEST_F(YandexTest, DeletesGoToTheTrashOrForGoodAndWaitForTheService) {
  for (const char* name : {"/d/a", "/d/c", "/h/a"}) fake_.add_file(name, "1");
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  forget();
  // "b" doesn't exist. The batch reports Failed for it but goes on, so "c" after it is deleted as
  // well, and the missing name is still announced in the log.
  EXPECT_EQ(remove(disk_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_FALSE(fake_.exists("/d/a"));
  EXPECT_FALSE(fake_.exists("/d/c"));
  EXPECT_TRUE(logged("Deleting /d/b"));

  YandexBackend hard;
  ASSERT_EQ(connect_fresh(hard, {{"hard_delete", "1"}}), CommandResult::Ok);
  // The fake answers "in progress" twice and then "done", which makes three status requests. Only
  // two waits of one second lie between them, because the first request goes out at once.
  fake_.set_async(2);
  ASSERT_EQ(remove(hard, {"h"}, {"a"}), CommandResult::Ok);
  EXPECT_THAT(queries("/v1/disk/resources").back(), "DELETE path=disk%3A%2Fh%2Fa&permanently=true");
  EXPECT_EQ(fake_.operation_polls(), 3);
  EXPECT_EQ(clock_->waits(), std::vector<std::chrono::nanoseconds>(2, std::chrono::seconds(1)));

  fake_.add_file("/d/x", "1");
  // The first 401 leads to a new token and a second try; the second 401 is final. Unlike a missing
  // file, that stops the batch, so /d/y is never asked for and survives.
  fake_.service().script("DELETE", "/v1/disk/resources",
                         {FakeResponse::text(401, "no"), FakeResponse::text(401, "no")});
  fake_.add_file("/d/y", "1");
  EXPECT_EQ(remove(disk_, {"d"}, {"x", "y"}), CommandResult::FailedFinal);
  EXPECT_TRUE(fake_.exists("/d/y"));
}

TEST_F(YandexTest, OperationsAreWaitedForWithinBounds) {
  fake_.add_file("/f", "1");
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);

  // A link to another origin is refused before any poll.
  fake_.set_async(0);
  // Transfer links may name another host, but an operation link must have the interface's own
  // origin, since its status requests go through the signed-in session. This address differs in
  // host and port.
  fake_.set_operation_base("http://127.0.0.2:1/v1/disk");
  forget();
  EXPECT_EQ(remove(disk_, {}, {"f"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Yandex Disk returned an operation link Quillon doesn't trust."));
  EXPECT_EQ(fake_.operation_polls(), 0);

  fake_.set_operation_base(fake_.base_url() + "/v1/disk");
  fake_.add_file("/g", "1");
  fake_.set_async(1, "failed");
  forget();
  EXPECT_EQ(remove(disk_, {}, {"g"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Yandex Disk couldn't finish the operation."));

  // An operation that never ends gets 600 status requests, one second apart.
  fake_.add_file("/h", "1");
  fake_.set_async(100000);
  // The counter runs on from the failed operation above, so the bound is checked as a difference.
  const int before = fake_.operation_polls();
  forget();
  EXPECT_EQ(remove(disk_, {}, {"h"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Yandex Disk is still working on the operation; check again later."));
  EXPECT_EQ(fake_.operation_polls() - before, 600);

  // A cancel during the wait ends it.
  fake_.add_file("/i", "1");
  const CommandContext cancelled = ctx();
  // The cancel is up before the delete starts, and the fake's operation is still set to stay
  // unfinished. The result has to be Cancelled, not the Failed that running out of status requests
  // gives.
  cancel_->raise();
  EXPECT_EQ(run(disk_.delete_files(cancelled, unix_path({}), {"i"})), CommandResult::Cancelled);
}

TEST_F(YandexTest, RenamesNeverReplace) {
  fake_.add_file("/a.txt", "a");
  fake_.add_file("/taken", "keep");
  fake_.add_folder("/dir");
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  ASSERT_EQ(rename(disk_, {}, "a.txt", {"dir"}, "b.txt"), CommandResult::Ok);
  // The request itself says overwrite=false, so the service refuses a taken name even if the name
  // appeared a moment before the move.
  EXPECT_EQ(queries("/v1/disk/resources/move").back(),
            "POST from=disk%3A%2Fa.txt&path=disk%3A%2Fdir%2Fb.txt&overwrite=false");
  EXPECT_EQ(fake_.file("/dir/b.txt"), "a");

  forget();
  EXPECT_EQ(rename(disk_, {"dir"}, "b.txt", {}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/taken already exists."));
  EXPECT_EQ(fake_.file("/taken"), "keep");

  fake_.service().clear();
  // Renaming an item to its own path is already done. Sending it would only earn the "already
  // exists" refusal.
  EXPECT_EQ(rename(disk_, {}, "taken", {}, "taken"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);

  fake_.set_async(1);
  // The move is accepted first and finished later; the rename returns once the operation has
  // ended, so the file can be read under its new name right away.
  ASSERT_EQ(rename(disk_, {}, "taken", {}, "moved"), CommandResult::Ok);
  EXPECT_EQ(fake_.file("/moved"), "keep");
}

TEST_F(YandexTest, FilesMakeTheRoundTripWithTheirTime) {
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  fake_.add_folder("/up");
  // The sizes lie around a 1 MiB buffer. The last is 3 * 1048576 + 17 = 3145745 bytes, which is
  // where the name f3145745 in the link check below comes from.
  for (const std::uint64_t size : round_trip_sizes(1u << 20)) {
    const auto source = local_file(fmt::format("s{}", size), size, size);
    const std::string name = fmt::format("f{}", size);
    ASSERT_EQ(transfer(disk_, source, {"up"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(disk_, back, {"up"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
    const auto kept = fake_.kept_time("/up/" + name);
    ASSERT_TRUE(kept) << size;
    // Only the length is compared, as each source has its own modified time. The 30 characters
    // show that all nine fraction digits were sent.
    EXPECT_EQ(kept->size(), std::string("2024-05-06T07:08:09.123456789Z").size());
  }
  const auto links = fake_.requests_to("/v1/disk/resources/upload");
  EXPECT_EQ(links.back().query, "path=disk%3A%2Fup%2Ff3145745&overwrite=true");
  auto listed = list(disk_, {"up"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->entries[0].mtime_precision, kTimePrecisionSecond);

  // An upload whose link names an operation waits for it before the time is kept.
  fake_.set_upload_operation(true);
  fake_.set_async(1);
  // With one unfinished answer there are at least two status requests: one that says "in progress"
  // and one that ends the wait.
  ASSERT_EQ(transfer(disk_, local_ / "s1", {"up"}, "op", true), CommandResult::Ok);
  EXPECT_GE(fake_.operation_polls(), 2);

  // A time the service refuses to keep does not fail the upload.
  fake_.service().script("PATCH", "/v1/disk/resources", {FakeResponse::text(400, "no")});
  forget();
  ASSERT_EQ(transfer(disk_, local_ / "s1", {"up"}, "untimed", true), CommandResult::Ok);
  EXPECT_TRUE(logged("Could not keep the file's modified time"));
  EXPECT_TRUE(logged("Transfer complete"));
}

// Without the session's listing, an upload looks at its name with one request of the path,
// however many pages the folder's listing would take, and a folder there is refused before its
// link is asked for.
TEST_F(YandexTest, AnUploadLooksAtItsNameByItsPath) {
  // This folder would take three listing pages. The single GET with limit=1 expected below shows
  // that the upload's cost doesn't grow with the folder.
  for (int i = 0; i < 2500; ++i) fake_.add_file(fmt::format("/big/f{:04}", i), "x");
  fake_.add_folder("/big/taken");
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  const auto source = local_file("s", 10);
  fake_.service().clear();
  ASSERT_EQ(transfer(disk_, source, {"big"}, "new", true), CommandResult::Ok);
  EXPECT_THAT(queries("/v1/disk/resources"),
              ElementsAre("GET path=disk%3A%2Fbig%2Fnew&limit=1", HasSubstr("PATCH ")));
  // An existing file, unlike a folder, may be replaced: the look at the name passes and the new
  // bytes take over.
  ASSERT_EQ(transfer(disk_, source, {"big"}, "f0001", true), CommandResult::Ok);
  EXPECT_EQ(fake_.file("/big/f0001"), bytes_of(source));

  fake_.service().clear();
  EXPECT_EQ(transfer(disk_, source, {"big"}, "taken", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A folder named taken already exists"));
  EXPECT_THAT(queries("/v1/disk/resources"), ElementsAre("GET path=disk%3A%2Fbig%2Ftaken&limit=1"));
  EXPECT_TRUE(fake_.requests_to("/v1/disk/resources/upload").empty());
}

TEST_F(YandexTest, DownloadsResumeFromTheirLink) {
  fake_.add_file("/f", std::string(3000, 'y'));
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  const auto target = local_ / "f";
  // A local copy longer than the remote one is no copy of it: the file is fetched whole.
  test::write_partial_download(target, std::string(3500, 'y'));
  ASSERT_EQ(transfer(disk_, target, {}, "f", false, true, 3000), CommandResult::Ok);
  // No Range header means that the 3500 local bytes were thrown away. Resuming from 3500 would
  // have asked for a start beyond the end of a 3000-byte file.
  EXPECT_FALSE(fake_.content().requests().back().has_header("Range"));
  EXPECT_EQ(bytes_of(target), std::string(3000, 'y'));
  // A whole one is not fetched at all, though the link is asked for.
  test::mark_partial_download(target);
  fake_.content().clear();
  ASSERT_EQ(transfer(disk_, target, {}, "f", false, true, 3000), CommandResult::Ok);
  EXPECT_EQ(fake_.content().request_count(), 0u);
  // Only the content server's record was cleared, so this counts the links of both transfers so
  // far: one for the full fetch and one for the copy that was already whole.
  EXPECT_EQ(fake_.requests_to("/v1/disk/resources/download").size(), 2u);

  test::write_partial_download(target, std::string(1000, 'y'));
  ASSERT_EQ(transfer(disk_, target, {}, "f", false, true), CommandResult::Ok);
  // 1000 bytes are there, so the request starts at offset 1000 and the remaining 2000 are
  // appended. No remote size is passed this time; the resume works without it.
  EXPECT_EQ(fake_.content().requests().back().header("Range"), "bytes=1000-");
  EXPECT_EQ(bytes_of(target), std::string(3000, 'y'));

  test::write_partial_download(target, "");
  ASSERT_EQ(transfer(disk_, target, {}, "f", false, true), CommandResult::Ok);
  // An empty partial file has nothing to continue from, so the download asks for the whole file as
  // a first try would.
  EXPECT_FALSE(fake_.content().requests().back().has_header("Range"));
}

TEST_F(YandexTest, ACancelledUploadLeavesNoFile) {
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  const auto big = local_file("big", 32u << 20);
  // The content server takes the request but never answers, which keeps the upload open until the
  // cancel arrives 200 ms later, whatever the machine's speed.
  fake_.content().route_prefix("PUT", "/up/",
                               [](const RecordedRequest&) { return FakeResponse::stall(); });
  auto canceller = cancel_after(std::chrono::milliseconds(200));
  EXPECT_EQ(transfer(disk_, big, {}, "big", true), CommandResult::Cancelled);
  EXPECT_FALSE(fake_.exists("/big"));
  // No time was kept either (the one request there looked at the name before the upload).
  EXPECT_THAT(queries("/v1/disk/resources"), Each(StartsWith("GET ")));
}

TEST_F(YandexTlsTest, PlainLinksFromAnHttpsInterfaceAreRefused) {
  fake_.add_file("/f", "x");
  fake_.set_link_base("http://" + fake_.content().base_url().substr(8));
  ASSERT_EQ(connect_fresh(disk_), CommandResult::Ok);
  fake_.content().clear();
  EXPECT_EQ(transfer(disk_, local_ / "f", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Yandex Disk returned a transfer link Quillon doesn't trust."));
  // The refusal comes before the link is used: nothing reached the content server.
  EXPECT_EQ(fake_.content().request_count(), 0u);
}

TEST_F(YandexTest, PermissionsAndRawCommandsAreRefused) {
  // The backend isn't connected in this test. Both refusals are answered as Unsupported without a
  // session, not as NotConnected.
  EXPECT_EQ(run(disk_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Yandex Disk has no file permissions to change."));
  EXPECT_EQ(run(disk_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Yandex Disk can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
