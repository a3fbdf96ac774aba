// The 1Fichier backend: its pure pieces as tables, and the backend against an account served by
// a fake written from 1Fichier's API as the backend uses it (no 1Fichier server runs here):
// sign-in, how replies are judged (flood protection waited out), listings through the folder
// cache, folder and file changes, and transfers with the upload server check and the old
// copies removed only once the new file is confirmed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/fichier/backend.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_fichier.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using fichier::FichierBackend;
using fichier::FichierFile;
using nlohmann::json;
using test::FakeFichier;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- Pure pieces -------------------------------------------------------------------------

TEST(FichierParts, TheErrorNumberIsUpToThreeDigitsAfterTheFirstHash) {
  // The digits must follow the first hash directly, and later hashes aren't tried: "# 374" and
  // "see #a, then #374" give nothing. Reading stops after three digits, so "#3741" is 374, and
  // leading zeros don't change the base, so "#007" is 7.
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"Flood detected #374", 374},
      {"Error #3741 somewhere", 374},
      {"#41", 41},
      {"# 374", std::nullopt},
      {"see #a, then #374", std::nullopt},
      {"no number", std::nullopt},
      {"", std::nullopt},
      {"#007", 7},
  };
  for (const auto& [reason, number] : cases) {
    EXPECT_EQ(fichier::fichier_error_number(reason), number) << reason;
  }
}

TEST(FichierParts, UploadServersMustBeNamesBelowTheDomain) {
  // The name must end in a dot plus the domain, in lower case, with something before it.
  // "evil1fichier.com" ends in the same letters but lacks the dot, and "up.1fichier.com.evil.org"
  // has the domain in the middle. A scheme, port or path makes the text something other than a
  // bare host name, so it is refused too.
  const std::pair<std::string, bool> cases[] = {
      {"up-3.1fichier.com", true},
      {"a.b.1fichier.com", true},
      {"1fichier.com", false},
      {"up-3.1FICHIER.com", false},
      {"up-3.1fichier.com:443", false},
      {"https://up.1fichier.com", false},
      {"up.1fichier.com/x", false},
      {"evil1fichier.com", false},
      {"up.1fichier.com.evil.org", false},
      {"", false},
  };
  for (const auto& [host, own] : cases) {
    EXPECT_EQ(fichier::fichier_is_own_host(host, "1fichier.com"), own) << host;
  }
}

TEST(FichierParts, FilesOfANameAreTheItemsWithThatExactFilenameAndALink) {
  // The first two items differ only in case. The next two lack a usable link, one having none and
  // the other a number. The following three have a link but a size that is not a whole number from
  // zero up, and the last three have no filename of the right type or are not objects.
  const json items = json::parse(R"([
    {"filename":"a.txt","url":"u1","size":5},
    {"filename":"A.txt","url":"u2","size":5},
    {"filename":"a.txt","size":7},
    {"filename":"a.txt","url":7},
    {"filename":"a.txt","url":"u3","size":-1},
    {"filename":"a.txt","url":"u4","size":1.5},
    {"filename":"a.txt","url":"u5","size":"12"},
    {"filename":5,"url":"u6"},
    {"url":"u7"},
    "a.txt"])");
  // A bad size doesn't drop the file, because the link alone is enough to act on it: -1, 1.5 and
  // "12" each give a record whose size is unknown. Records come out in the order of the items.
  EXPECT_THAT(fichier::fichier_records_by_name(items, "a.txt"),
              ElementsAre(FichierFile{"u1", 5}, FichierFile{"u3", std::nullopt},
                          FichierFile{"u4", std::nullopt}, FichierFile{"u5", std::nullopt}));
  // An empty name matches nothing, so the item with a link but no filename is not taken for a file
  // with an empty name.
  EXPECT_TRUE(fichier::fichier_records_by_name(items, "").empty());
  EXPECT_TRUE(fichier::fichier_records_by_name(json::array(), "a.txt").empty());
  // Anything but an array counts as no items rather than as an error.
  EXPECT_TRUE(fichier::fichier_records_by_name(json::object(), "a.txt").empty());
}

TEST(FichierParts, ListingTimesAreUtcSecondsInOneLayout) {
  // A leap day two seconds before midnight, so a slip in the calendar or in the time zone would
  // show up as a different date.
  const core::FileTime at(std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} +
                          std::chrono::hours(23) + std::chrono::minutes(59) +
                          std::chrono::seconds(58));
  // Spaces around the text are dropped, but a "T", a "Z" or a fraction of a second makes it
  // unreadable, as does a day that doesn't exist, like 30 February. The number 1709251198 is the
  // very same instant as a count since 1970 and still gives no time, because a string is required.
  const std::pair<json, std::optional<core::FileTime>> cases[] = {
      {"2024-02-29 23:59:58", at},
      {" 2024-02-29 23:59:58 ", at},
      {"2024-02-29T23:59:58", std::nullopt},
      {"2024-02-29 23:59:58Z", std::nullopt},
      {"2024-02-29 23:59:58.5", std::nullopt},
      {"2024-02-30 00:00:00", std::nullopt},
      {1709251198, std::nullopt},
  };
  for (const auto& [value, time] : cases) {
    EXPECT_EQ(fichier::fichier_time(value), time) << value.dump();
  }
  // Ids are whole numbers that fit 64 signed bits.
  const json ids = json::parse(R"({"a":12,"b":-3,"c":1.5,"d":18446744073709551615,"e":"12"})");
  EXPECT_EQ(json_int64_member(ids, "a"), 12);
  EXPECT_EQ(json_int64_member(ids, "b"), -3);
  // 1.5 is not whole, 18446744073709551615 is whole but above the signed limit, "12" is text, and
  // the last key isn't there. Each gives no value instead of a rounded, wrapped or converted one.
  for (const char* key : {"c", "d", "e", "missing"}) {
    EXPECT_FALSE(json_int64_member(ids, key)) << key;
  }
}

// --- Against the fake account ------------------------------------------------------------

class FichierTest : public DriveTest {
 protected:
  // The fake speaks plain HTTP unless a derived fixture asks for TLS.
  explicit FichierTest(bool tls = false) : fake_(tls) {}

  // A site on the fake's own address: the API and the upload server at one origin.
  core::Server own_site() {
    return site(core::kProtocolFichier, "http://127.0.0.1", fake_.service().port());
  }
  // The key travels in the password's place with an empty user name. Tests pass another value to
  // see it refused or treated as missing.
  core::Credentials key(std::string value = FakeFichier::kKey) {
    return credentials("", std::move(value));
  }
  CommandResult connect_own() { return connect(backend_, own_site(), key()); }
  // The kind goes in front of each name, so one matcher checks names, kinds and order together.
  // The listing is dereferenced without a check, so callers must assert that it succeeded first.
  std::vector<std::string> names(const ListResult& listed) {
    std::vector<std::string> out;
    for (const auto& entry : listed->entries)
      out.push_back((entry.is_dir ? "d " : "f ") + entry.name);
    return out;
  }
  // The API paths called since the last look, without their bodies.
  std::vector<std::string> calls_since(std::size_t& seen) {
    // The caller keeps "seen" as a position in the fake's whole call log. Each entry is cut at its
    // first space, where the body starts, and the position then moves to the end. Calling this and
    // ignoring the result therefore skips everything logged so far, such as the sign-in.
    const auto all = fake_.calls();
    std::vector<std::string> out;
    for (std::size_t i = seen; i < all.size(); ++i)
      out.push_back(all[i].substr(0, all[i].find(' ')));
    seen = all.size();
    return out;
  }

  // Declared before the backend and so destroyed after it: the server outlives the client that may
  // still hold connections to it.
  FakeFichier fake_;
  FichierBackend backend_;
};

// The service's own hosts: the fake over TLS as the API host, its upload servers named below
// "localhost" (which reaches loopback) on the fake's port.
class FichierOwnHostTest : public FichierTest {
 protected:
  FichierOwnHostTest() : FichierTest(true) {
    // Set in the constructor, before a test can connect. The API host and the upload port come
    // from the running fake, whose port is known only at run time.
    backend_.set_hosts(
        {.api = fake_.host(), .web = "localhost", .upload_port = fake_.service().port()});
  }
  // Hides the base fixture's version. With no host given, the backend uses the service's hosts set
  // above, and the stricter rules for them apply, instead of treating the fake as a custom
  // address.
  CommandResult connect_own() { return connect(backend_, site(core::kProtocolFichier), key()); }
};

TEST_F(FichierTest, TheProtocolBuildsTheBackend) {
  // The factory is asked by protocol, so the cloud services have to be registered before it can
  // build this one.
  register_cloud_services();
  EXPECT_NE(dynamic_cast<FichierBackend*>(make_backend(core::kProtocolFichier).get()), nullptr);
}

TEST_F(FichierTest, TheSitesHostGivesTheApiAddress) {
  // An empty host, or one of only spaces and slashes, means the service itself. The service's own
  // API name is matched in any case and its port is ignored, so 8080 has no effect there. Other
  // hosts get https by default, 443 is left out of the address, and a port written in the host
  // wins: 8081 is used, not 9000.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string api;
    bool custom;
  } cases[] = {
      {"", 0, "https://api.1fichier.com/v1", false},
      {" // ", 0, "https://api.1fichier.com/v1", false},
      {"API.1fichier.COM/", 8080, "https://api.1fichier.com/v1", false},
      {"files.example.org/", 8080, "https://files.example.org:8080/v1", true},
      {"files.example.org", 443, "https://files.example.org/v1", true},
      {"http://127.0.0.1:8081", 9000, "http://127.0.0.1:8081/v1", true},
  };
  for (const auto& c : cases) {
    // A new backend for each row, so an address left from the row before can't make this one pass.
    FichierBackend backend;
    // Without a key nothing is sent, but the address is worked out.
    EXPECT_EQ(connect(backend, site(core::kProtocolFichier, c.host, c.port), key(" ")),
              CommandResult::FailedFinal);
    EXPECT_EQ(backend.api_url(), c.api) << c.host;
    // The custom origin is set just for hosts that aren't the service's own, which decides how
    // upload servers and download links are judged later.
    EXPECT_EQ(backend.custom_origin().has_value(), c.custom) << c.host;
  }
  EXPECT_TRUE(
      logged_error("Enter your 1Fichier API key from Parameters \u2192 API on "
                   "https://1fichier.com."));
  EXPECT_EQ(fake_.service().request_count(), 0u);
  // The key never crosses a network in the clear.
  EXPECT_EQ(connect(backend_, site(core::kProtocolFichier, "http://files.example.org"), key()),
            CommandResult::FailedFinal);
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(FichierTest, ASignInNamesTheAccountAndARefusedKeyIsFinal) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  EXPECT_TRUE(
      logged(fmt::format("Opening a connection to 127.0.0.1:{}/v1\u2026", fake_.service().port())));
  EXPECT_TRUE(logged("Signed in as anna@example.com"));
  const auto info = fake_.requests_to("/v1/user/info.cgi");
  ASSERT_EQ(info.size(), 1u);
  // The call has no parameters but still sends an empty JSON object as its body, with the key in
  // the header.
  EXPECT_EQ(info[0].body, "{}");
  EXPECT_EQ(info[0].header("Authorization"), "Bearer fichier-key");

  FichierBackend anonymous;
  // A reply without an account address is still a good sign-in. The log then shows "?" in place of
  // the name.
  fake_.service().script("POST", "/v1/user/info.cgi", {FakeResponse::json("{}")});
  forget();
  ASSERT_EQ(connect(anonymous, own_site(), key()), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as ?"));

  FichierBackend refused;
  forget();
  EXPECT_EQ(connect(refused, own_site(), key(" other ")), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error(
      "1Fichier didn't accept the API key. Check it under Parameters \u2192 API on 1fichier.com."));
  EXPECT_FALSE(refused.is_connected());
  // The rejected key must not turn up in any log line, including the error about it.
  EXPECT_FALSE(any_line_holds("other"));
}

TEST_F(FichierTest, RepliesAreJudgedByTheirStatusTextAndErrorNumber) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // Longer than the 300 characters of a reply that the error line quotes, so the 404 row below
  // shows the cut.
  const std::string long_text(400, 'x');
  // A 401 is final, since asking again with the same key can't help, while the other rows are
  // plain failures. The status and message are found with either spelling of their keys, and a
  // "KO" turns even a 200 into a failure. The text "null" parses as JSON but holds no object, so
  // it is reported like HTML.
  const struct {
    FakeResponse reply;
    std::string line;
    CommandResult result;
  } cases[] = {
      {FakeResponse::json(R"({"status":"ko","message":"Bad things #93"})", 401),
       "1Fichier refused the sign-in: Bad things #93. Check the API key.",
       CommandResult::FailedFinal},
      {FakeResponse::json(R"({"Status":"KO","Message":" Not allowed "})", 403),
       "1Fichier returned 403 Forbidden: Not allowed", CommandResult::Failed},
      {FakeResponse::json(R"({"status":"KO","message":"Folder not found #510"})"),
       "1Fichier returned 200 OK: Folder not found #510", CommandResult::Failed},
      {FakeResponse::text(404, long_text),
       "1Fichier returned 404 Not Found: " + long_text.substr(0, 300), CommandResult::Failed},
      {FakeResponse::text(200, "null"), "1Fichier's reply isn't valid JSON.",
       CommandResult::Failed},
      {FakeResponse::text(200, "<html>"), "1Fichier's reply isn't valid JSON.",
       CommandResult::Failed},
  };
  for (const auto& c : cases) {
    // A root listing asks for folders first, so the scripted reply meets the first request. One is
    // enough for each row, as these failures end the command without another try.
    fake_.service().script("POST", "/v1/folder/ls.cgi", {c.reply});
    forget();
    EXPECT_EQ(list(backend_, {}).error(), c.result) << c.line;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
  }
  // A busy service is asked again and then reported busy; the backend lets its client go.
  fake_.service().script(
      "POST", "/v1/folder/ls.cgi",
      std::vector<FakeResponse>(4, FakeResponse::json(R"({"message":"x"})", 503)));
  forget();
  // All four scripted replies are 503, so the repeated tries keep meeting a busy service and never
  // reach the fake's normal answer. The result is a timeout rather than a plain failure.
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::TimedOut);
  EXPECT_TRUE(logged_error("1Fichier returned 503 Service Unavailable: x"));
  EXPECT_FALSE(backend_.is_connected());

  // An empty 200 is no reply, never a listing of nothing.
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // The body is a single space, which must not be read as an empty folder: a caller could then
  // take existing files for missing ones.
  fake_.service().script("POST", "/v1/folder/ls.cgi", {FakeResponse::text(200, " ")});
  forget();
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("1Fichier's reply isn't valid JSON."));
}

TEST_F(FichierTest, FloodProtectionIsWaitedOutAndAWaitCanBeCancelled) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  fake_.add_file("/a.txt", "x");
  const FakeResponse flood = FakeResponse::json(R"({"status":"KO","message":"Flood #374"})");
  // Only the first request is blocked. The retry after the wait reaches the fake's normal listing
  // and finds the file.
  fake_.service().script("POST", "/v1/folder/ls.cgi", {flood});
  forget();
  auto listed = list(backend_, {});
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(listed), ElementsAre("f a.txt"));
  // Waits are recorded by the test's clock, so the length can be checked exactly.
  EXPECT_THAT(clock_->waits(), ElementsAre(std::chrono::seconds(60)));
  EXPECT_TRUE(
      logged("1Fichier has temporarily blocked requests (flood protection). Waiting a "
             "minute before trying again\u2026"));

  // Still blocked after the waits: reported as a busy service.
  fake_.service().script("POST", "/v1/folder/ls.cgi",
                         {flood, flood, FakeResponse::json(R"({"status":"ko","message":"#412"})")});
  forget();
  // Two blocked replies are each followed by a wait, and the third ends the command. That third
  // one carries #412 and a lower-case "ko", so it shows that this number counts as flood
  // protection too.
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::TimedOut);
  EXPECT_TRUE(
      logged_error("1Fichier has temporarily blocked requests (flood protection). Wait a "
                   "minute and try again."));
  // One wait from the first listing plus two from this one.
  EXPECT_EQ(clock_->waits().size(), 3u);

  // A cancel during the wait ends the command at once.
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  fake_.service().route("POST", "/v1/folder/ls.cgi", [this, flood](const RecordedRequest&) {
    // Raised while the request is being answered, so the cancel is already there when the backend
    // turns to waiting.
    cancel_->raise();
    return flood;
  });
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::Cancelled);
  // Still three: the blocked reply added no further minute.
  EXPECT_EQ(clock_->waits().size(), 3u);
}

TEST_F(FichierTest, ListingsShowFoldersThenFilesAndKeepFolderIds) {
  fake_.add_folder("/Docs/Sub");
  // The hex escape ends at the "n", which is not a hex digit, so the name holds one control
  // character followed by "name".
  fake_.add_folder("/Docs/bad\x01name");
  fake_.add_file("/Docs/report.pdf", "12345");
  fake_.add_file("/Docs/..", "hostile");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  std::size_t seen = 0;
  calls_since(seen);

  auto listed = list(backend_, {}, "/Docs");
  ASSERT_TRUE(listed);
  // The folder with the control character and the file named ".." are left out. They are the two
  // skipped entries counted in the log.
  EXPECT_THAT(names(listed), ElementsAre("d Sub", "f report.pdf"));
  // Folders have a time but no size, and the size stays unset instead of being shown as 0.
  EXPECT_FALSE(listed->entries[0].size);
  EXPECT_TRUE(listed->entries[0].mtime);
  EXPECT_EQ(listed->entries[1].size, 5u);
  EXPECT_EQ(listed->entries[1].mtime_precision, kTimePrecisionSecond);
  EXPECT_TRUE(logged("Listed /Docs"));
  EXPECT_TRUE(any_line_holds("Skipped 2 entries whose names cannot be used"));
  EXPECT_EQ(backend_.home_path(), unix_path({"Docs"}));
  // The first call lists the root to find the id of Docs. The other two list the folders and the
  // files inside it.
  EXPECT_THAT(calls_since(seen), ElementsAre("/folder/ls.cgi", "/folder/ls.cgi", "/file/ls.cgi"));

  // The folders a listing showed need no lookup; a hostile name was not kept.
  ASSERT_TRUE(list(backend_, {"Docs"}, "Sub"));
  EXPECT_THAT(calls_since(seen), ElementsAre("/folder/ls.cgi", "/file/ls.cgi"));
  // Docs and Sub are kept. The folder with the unusable name would have made it three.
  EXPECT_EQ(backend_.folder_cache().size(), 2u);
  // Names match exactly: docs is not Docs.
  forget();
  EXPECT_EQ(list(backend_, {}, "/docs").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /docs not found"));

  // Unusable ids and sizes.
  fake_.service().script(
      "POST", "/v1/folder/ls.cgi",
      {FakeResponse::json(
          R"({"sub_folders":[{"name":"frac","id":1.5},{"name":"big","id":9223372036854775808},{"name":"ok","id":9}]})")});
  fake_.service().script(
      "POST", "/v1/file/ls.cgi",
      {FakeResponse::json(
          R"({"items":[{"filename":"neg","size":-1},{"filename":"none"},{"url":"x"}]})")});
  auto odd = list(backend_, {});
  ASSERT_TRUE(odd);
  // A folder can't be opened without its id, so 1.5 and 9223372036854775808, one above the signed
  // limit, drop their folders. A file with a bad or missing size is still listed, but one without
  // a name is not.
  EXPECT_THAT(names(odd), ElementsAre("d ok", "f neg", "f none"));
  // The size of -1 is treated as unknown.
  EXPECT_FALSE(odd->entries[1].size);
}

TEST_F(FichierTest, FoldersAreMadeLevelByLevelAndRemovedOnlyWhenEmpty) {
  fake_.add_folder("/a");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  std::size_t seen = 0;
  calls_since(seen);
  ASSERT_EQ(mkdir(backend_, {"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/a/b/c"));
  // Each name is looked at whole (folders and files) before it is made, below a folder made
  // just now too.
  EXPECT_THAT(calls_since(seen),
              ElementsAre("/folder/ls.cgi", "/folder/ls.cgi", "/folder/ls.cgi", "/file/ls.cgi",
                          "/folder/mkdir.cgi", "/folder/ls.cgi", "/folder/ls.cgi", "/file/ls.cgi",
                          "/folder/mkdir.cgi"));
  EXPECT_EQ(mkdir(backend_, {"a", "b", "c"}), CommandResult::Ok);
  // The folders made a moment ago are in the cache, so asking for them again succeeds without a
  // request.
  EXPECT_TRUE(calls_since(seen).empty());

  // From the root, ".." leads back to the root, so both texts name the same folder.
  for (const std::string text : {"/", ".."}) {
    forget();
    EXPECT_EQ(rmdir(backend_, {}, text), CommandResult::Failed) << text;
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
  }
  fake_.add_file("/a/b/c/f.txt", "x");
  forget();
  EXPECT_EQ(rmdir(backend_, {"a", "b"}, "c"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  // The folder is found to hold a file before any removal is sent, so the refusal doesn't depend
  // on the service.
  EXPECT_EQ(fake_.count("/folder/rm.cgi"), 0u);

  ASSERT_EQ(mkdir(backend_, {"a", "e"}), CommandResult::Ok);
  calls_since(seen);
  ASSERT_EQ(rmdir(backend_, {"a"}, "e"), CommandResult::Ok);
  // The id of the new folder is already known from making it, so no lookup of its parent comes
  // first. Both kinds of content are listed, because a folder holding just files or just folders
  // isn't empty either.
  EXPECT_THAT(calls_since(seen), ElementsAre("/folder/ls.cgi", "/file/ls.cgi", "/folder/rm.cgi"));
  EXPECT_FALSE(fake_.exists("/a/e"));
  // The removed folder is forgotten: making it again makes it.
  ASSERT_EQ(mkdir(backend_, {"a", "e"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/a/e"));
}

TEST_F(FichierTest, DeletesListTheFolderOnceAndGoOnAfterAMissingName) {
  fake_.add_file("/d/a", "1");
  // Two files of one name can stand side by side in a folder here, so a name alone doesn't pick
  // out a single file.
  fake_.add_file("/d/c", "1");
  fake_.add_file("/d/c", "2");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  std::size_t seen = 0;
  calls_since(seen);
  forget();
  // The missing b makes the whole command fail, but the names after it are still deleted.
  EXPECT_EQ(remove(backend_, {"d"}, {"a", "b", "c", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged("Deleting /d/b"));
  EXPECT_TRUE(logged_error("File /d/b not found"));
  EXPECT_TRUE(fake_.files("/d/c").empty());
  EXPECT_FALSE(fake_.exists("/d/a"));
  // One pair of calls lists /d for all four names. The three removals are a and the two copies of
  // c, while b costs no request.
  EXPECT_THAT(calls_since(seen), ElementsAre("/folder/ls.cgi", "/file/ls.cgi", "/file/rm.cgi",
                                             "/file/rm.cgi", "/file/rm.cgi"));
  // A file is removed by its link and not by its name, which is what tells copies of the same name
  // apart.
  EXPECT_EQ(fake_.calls()[3], R"(/file/rm.cgi {"files":[{"url":"https://1fichier.com/?id2"}]})");

  fake_.add_file("/e/a", "1");
  fake_.add_file("/e/b", "1");
  fake_.service().script("POST", "/v1/file/rm.cgi",
                         std::vector<FakeResponse>(4, FakeResponse::text(502, "")));
  // Unlike a missing name, a service that stays busy ends the command at the first file, so b is
  // never tried.
  EXPECT_EQ(remove(backend_, {"e"}, {"a", "b"}), CommandResult::TimedOut);
  EXPECT_TRUE(fake_.exists("/e/b"));
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(FichierTest, RenamesAndMovesNeverLandOnAnExistingName) {
  fake_.add_file("/x.txt", "x");
  fake_.add_file("/taken", "keep");
  fake_.add_folder("/dir/sub");
  fake_.add_folder("/other");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  std::size_t seen = 0;
  calls_since(seen);

  ASSERT_EQ(rename(backend_, {}, "x.txt", {}, "y.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.files("/y.txt"), std::vector<std::string>{"x"});
  ASSERT_EQ(rename(backend_, {}, "y.txt", {"other"}, "y.txt"), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/other/y.txt"));
  const auto calls = fake_.calls();
  EXPECT_THAT(calls, ::testing::Contains(HasSubstr(
                         R"(/file/rename.cgi {"pretty":1,"urls":[{"filename":"y.txt","url":)")));
  // A move sends the target name along, so moving and renaming take one call and the file is never
  // in the new folder under a wrong name.
  EXPECT_THAT(calls, ::testing::Contains(HasSubstr(R"("rename":"y.txt","urls":["https://)")));

  // Fills the cache with the ids of dir, sub and deep before the move, so that there is something
  // stale to forget.
  ASSERT_EQ(mkdir(backend_, {"dir", "sub", "deep"}), CommandResult::Ok);
  ASSERT_EQ(rename(backend_, {}, "dir", {"other"}, "moved"), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/other/moved/sub/deep"));
  EXPECT_THAT(fake_.calls().back(), HasSubstr(R"("destination_user":"","folder_id":)"));
  // The moved folder's old place is forgotten, with everything that was below it.
  ASSERT_EQ(mkdir(backend_, {"dir", "sub", "deep"}), CommandResult::Ok);
  // Had the old ids been kept, the folders would have seemed to exist already and nothing would
  // have been made under /dir.
  EXPECT_TRUE(fake_.exists("/dir/sub/deep"));

  const std::size_t before = fake_.calls().size();
  forget();
  EXPECT_EQ(rename(backend_, {"other"}, "y.txt", {}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/taken already exists."));
  // A folder holds the name as firmly as a file does, even when the thing being renamed is a file.
  EXPECT_EQ(rename(backend_, {}, "taken", {}, "other"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/other already exists."));
  EXPECT_EQ(fake_.files("/taken"), std::vector<std::string>{"keep"});
  // The two calls are the rename and the move at the start. Neither refusal got as far as changing
  // anything.
  EXPECT_EQ(fake_.count("/file/mv.cgi") + fake_.count("/file/rename.cgi"), 2u);

  const std::size_t checked = fake_.calls().size();
  EXPECT_GT(checked, before);
  // Renaming to the same place succeeds without a request. It has to be settled before the check
  // for an existing name, which would find the file itself.
  EXPECT_EQ(rename(backend_, {}, "taken", {}, "taken"), CommandResult::Ok);
  EXPECT_EQ(fake_.calls().size(), checked);
  forget();
  EXPECT_EQ(rename(backend_, {}, "gone", {}, "new"), CommandResult::Failed);
  // A source that is neither a file nor a folder is reported with the folder message.
  EXPECT_TRUE(logged_error("Folder /gone not found"));
}

TEST_F(FichierTest, FilesMakeTheRoundTripAndEmptyFilesAreRefused) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  for (const std::uint64_t size : round_trip_sizes(1u << 20)) {
    const auto source = local_file(fmt::format("s{}", size), size, size + 3);
    const std::string name = fmt::format("f{}", size);
    const auto back = local_ / fmt::format("b{}", size);
    if (size == 0) {
      forget();
      // Counted before the attempt, to show that an empty file is refused locally, before a folder
      // is made or an upload server asked for.
      const std::size_t requests = fake_.service().request_count();
      EXPECT_EQ(transfer(backend_, source, {"up"}, name, true), CommandResult::FailedFinal);
      EXPECT_TRUE(logged_error("1Fichier can't store empty files."));
      EXPECT_EQ(fake_.service().request_count(), requests);
      continue;
    }
    ASSERT_EQ(transfer(backend_, source, {"up"}, name, true), CommandResult::Ok) << size;
    ASSERT_EQ(transfer(backend_, back, {"up"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  // The form names the folder, then the file without the characters that would end its line.
  test::write_file(local_ / "q", "quoted");
  // The quote, the carriage return and the line feed are dropped, so the file is stored as "abc".
  // Left in, they would end the quoted name or its header line and spoil the form.
  ASSERT_EQ(transfer(backend_, local_ / "q", {"up"}, "a\"b\r\nc", true), CommandResult::Ok);
  EXPECT_EQ(fake_.files("/up/abc"), std::vector<std::string>{"quoted"});
  const auto posts = fake_.requests_to("/upload.cgi");
  EXPECT_EQ(posts.back().query, "id=UPL0ad1");
  // The folder's part has no further headers: a blank line follows its name, and then the value.
  EXPECT_THAT(posts.back().body, HasSubstr("name=\"did\"\r\n\r\n"));
  for (const auto& request : fake_.requests_to("/end.pl")) {
    EXPECT_EQ(request.header("Authorization"), "Bearer fichier-key");
  }
}

TEST_F(FichierTest, DownloadsResumeWithAFreshLinkAndNeverCarryTheKey) {
  const std::string content(300, 'q');
  fake_.add_file("/f", content);
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto target = local_ / "f";
  test::write_partial_download(target, content);
  forget();
  // The partial file already has all 300 bytes, so the transfer is done without asking for a link.
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(logged("Transfer complete"));
  EXPECT_EQ(fake_.count("/download/get_token.cgi"), 0u);

  test::write_partial_download(target, content.substr(0, 100));
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  // With 100 bytes on disk, the request starts at offset 100, the first byte still missing, and
  // leaves the end open.
  EXPECT_EQ(fake_.service().requests().back().header("Range"), "bytes=100-");
  EXPECT_EQ(bytes_of(target), content);

  fake_.ignore_ranges(true);
  // The server now sends the whole file in spite of the range. The seven bytes on disk differ from
  // the content, so the result is right only if they are replaced and not kept or added to.
  test::write_partial_download(target, "qqWRONG");
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);
  for (const auto& request : fake_.service().requests()) {
    if (request.path.starts_with("/dl/")) {
      // The link is enough to fetch the file, and the key should not go to whatever host a link
      // names.
      EXPECT_FALSE(request.has_header("Authorization"));
    }
  }
  EXPECT_THAT(fake_.calls().back(), HasSubstr(R"("single":1,"url":)"));

  // With the CDN setting the link is asked for through it.
  core::Server cdn = own_site();
  // The setting is read from the site when connecting, so the backend has to connect again for it
  // to take effect.
  core::server_set_extra_setting(cdn, "cdn", "1");
  ASSERT_EQ(connect(backend_, cdn, key()), CommandResult::Ok);
  ASSERT_EQ(transfer(backend_, local_ / "g", {}, "f", false), CommandResult::Ok);
  EXPECT_THAT(fake_.calls().back(), HasSubstr(R"({"cdn":1,"single":1,"url":)"));

  forget();
  EXPECT_EQ(transfer(backend_, local_ / "h", {}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /missing not found"));
  // A missing remote file must not leave an empty local one that looks like a finished download.
  EXPECT_FALSE(std::filesystem::exists(local_ / "h"));
}

TEST_F(FichierTest, AFailedUploadNeverRemovesTheOldCopies) {
  fake_.add_file("/d/n", "old one");
  fake_.add_file("/d/n", "old two");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto source = local_file("new", 5000);
  // The rows follow the order of an upload: the server offer, the upload itself, then the
  // confirmation. An offer fails without an id, with eleven characters in it, or with a hyphen. A
  // confirmation fails when its links are an empty array or not an array at all.
  const struct {
    std::string path;
    FakeResponse reply;
    std::string line;
  } failures[] = {
      {"/v1/upload/get_upload_server.cgi", FakeResponse::json(R"({"url":"up.localhost"})"),
       "1Fichier didn't offer an upload server."},
      {"/v1/upload/get_upload_server.cgi",
       FakeResponse::json(R"({"url":"up.localhost","id":"abcdefghijk"})"),
       "1Fichier returned an invalid upload ID."},
      {"/v1/upload/get_upload_server.cgi",
       FakeResponse::json(R"({"url":"up.localhost","id":"a-b"})"),
       "1Fichier returned an invalid upload ID."},
      {"/upload.cgi", FakeResponse::text(400, "refused"),
       "The server returned 400 Bad Request: refused"},
      {"/end.pl", FakeResponse::json(R"({"links":[]})"), "1Fichier didn't confirm the upload."},
      {"/end.pl", FakeResponse::json(R"({"links":{}})"), "1Fichier didn't confirm the upload."},
  };
  for (const auto& f : failures) {
    fake_.service().script("*", f.path, {f.reply});
    forget();
    EXPECT_EQ(transfer(backend_, source, {"d"}, "n", true), CommandResult::Failed) << f.line;
    EXPECT_TRUE(logged_error(f.line)) << f.line;
    // Checked after each stage, including a missing confirmation once the data has been sent.
    // Removing the old copies any earlier would lose both versions.
    EXPECT_EQ(fake_.files("/d/n"), (std::vector<std::string>{"old one", "old two"})) << f.line;
  }

  // Confirmed: both old copies go, the new one stays.
  ASSERT_EQ(transfer(backend_, source, {"d"}, "n", true), CommandResult::Ok);
  // The whole list is compared, so a leftover old copy would fail here as surely as a lost new
  // one.
  EXPECT_EQ(fake_.files("/d/n"), std::vector<std::string>{test::read_file(source)});
  // Into a new folder: nothing to remove.
  const std::size_t removals = fake_.count("/file/rm.cgi");
  ASSERT_EQ(transfer(backend_, source, {"fresh", "one"}, "n", true), CommandResult::Ok);
  EXPECT_EQ(fake_.count("/file/rm.cgi"), removals);
}

TEST_F(FichierTest, ACancelledUploadLeavesNothingBehind) {
  fake_.add_file("/big", "old");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // 32 MiB against a server that stalls, so the upload is still under way when the cancel comes
  // 300 ms later.
  const auto big = local_file("big", 32u << 20);
  fake_.service().route("POST", "/upload.cgi",
                        [](const RecordedRequest&) { return FakeResponse::stall(); });
  // Held in a variable so that it lives until the transfer has returned.
  auto canceller = cancel_after(std::chrono::milliseconds(300));
  EXPECT_EQ(transfer(backend_, big, {}, "big", true), CommandResult::Cancelled);
  EXPECT_EQ(fake_.files("/big"), std::vector<std::string>{"old"});
  EXPECT_EQ(fake_.count("/file/rm.cgi"), 0u);
}

TEST_F(FichierOwnHostTest, UploadsGoOnlyToTheServicesOwnServersOverTls) {
  fake_.add_file("/f", "old");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto source = local_file("s", 70000);
  ASSERT_EQ(transfer(backend_, source, {}, "f", true), CommandResult::Ok);
  const auto posted = fake_.requests_to("/upload.cgi");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].tls);
  // The connection goes to the offered name, on the upload port set by the fixture, not to the
  // API's address.
  EXPECT_EQ(posted[0].header("Host"), fmt::format("up.localhost:{}", fake_.service().port()));

  // The bare domain, capitals, a port added by the service and a foreign name: the same rules as
  // for the real domain, here with "localhost".
  const std::vector<std::string> refused = {"localhost", "up.LOCALHOST",
                                            fmt::format("up.localhost:{}", fake_.service().port()),
                                            "evil.example"};
  for (const auto& host : refused) {
    fake_.set_upload_server(host, "X1");
    forget();
    EXPECT_EQ(transfer(backend_, source, {}, "f", true), CommandResult::Failed) << host;
    EXPECT_TRUE(
        logged_error("1Fichier offered an unexpected upload server, so the upload was stopped."));
  }
  // Still the one upload from the start, so nothing was sent to the refused hosts.
  EXPECT_EQ(fake_.requests_to("/upload.cgi").size(), 1u);

  // Download links over plain http are refused on the service's own hosts.
  fake_.service().script(
      "POST", "/v1/download/get_token.cgi",
      {FakeResponse::json(R"({"url":"http://127.0.0.1:1/dl/x","status":"OK"})")});
  forget();
  // The reply itself is a success with status OK, so it is the link that is turned down. On a
  // custom plain address, as in the other fixture, http links are followed.
  EXPECT_EQ(transfer(backend_, local_ / "back", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("1Fichier didn't give a download link for this file."));
}

TEST_F(FichierTest, PermissionsAndRawCommandsAreRefused) {
  // The backend was never connected, so the refusal comes without a session and isn't reported as
  // a lost connection.
  EXPECT_EQ(run(backend_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("This server type can't do that"));
  EXPECT_EQ(run(backend_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("1Fichier can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
