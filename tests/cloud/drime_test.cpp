// The Drime backend against a Drime account written from the REST interface the backend relies
// on (no account can be reached here): the API base, page sizes, entries, part sizes and
// extensions; then sign-in and its error replies, paged listings through the path cache,
// folder operations, deletes to the trash or for good, renames and moves that never replace,
// round trips as one form or as multipart uploads to signed addresses without the token,
// downloads through relative links with resume, and the abort of failed uploads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/services.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/factory.hpp"
#include "support/fake_drime.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using drime::DrimeBackend;
using nlohmann::json;
using test::FakeDrime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(DrimeParts, TheApiBaseNamesOnePortAtMost) {
  // An empty host, or a bare "/", means the public service, and the port argument is then ignored,
  // as the 8443 row shows. Otherwise a port written in the host wins over the argument: ":9000"
  // with 8080 stays 9000. The scheme's own port (443 or 80) is left out of the URL, and another
  // port goes before the path, so "/sub/" follows ":8443".
  const struct {
    std::string host;
    std::uint16_t port;
    std::string base;
  } cases[] = {
      {"", 0, "https://app.drime.cloud/"},
      {"/", 8443, "https://app.drime.cloud/"},
      {"APP.Drime.Cloud", 0, "https://app.drime.cloud/"},
      {"drive.example/", 0, "https://drive.example/"},
      {"drive.example", 443, "https://drive.example/"},
      {"drive.example", 8443, "https://drive.example:8443/"},
      {"http://drive.example", 80, "http://drive.example/"},
      {"http://drive.example", 8080, "http://drive.example:8080/"},
      {"http://drive.example:9000", 8080, "http://drive.example:9000/"},
      {"https://drive.example/sub/", 8443, "https://drive.example:8443/sub/"},
      {"HTTP://drive.example", 0, "http://drive.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(drime::drime_base_url(c.host, c.port), c.base) << c.host;
}

TEST(DrimeParts, PageSizesEntriesAndParts) {
  // Blanks around the number and a leading plus are accepted. Zero, negative numbers, text and
  // values beyond 32 bits fall back to 1000 instead of being clamped: 4294967295 is kept, while
  // one more gives 1000.
  const std::pair<std::string, std::uint64_t> pages[] = {
      {"+250", 250}, {" 7 ", 7}, {"0", 1000},          {"-5", 1000},
      {"abc", 1000}, {"", 1000}, {"4294967296", 1000}, {"4294967295", 4294967295ull},
      {"+", 1000},
  };
  for (const auto& [text, size] : pages) EXPECT_EQ(drime::drime_page_size(text), size) << text;

  // The four entries differ in one awkward way each: a numeric id on a folder that also claims a
  // size, the same id as a string on an empty file, a fractional id with a capitalised type and a
  // negative size, and a name that is a number.
  const json entries = json::parse(R"([
    {"id":42,"name":"a","type":"folder","file_size":9},
    {"id":"42","name":"b","type":"file","file_size":0,"updated_at":"2024-05-01T12:00:00Z"},
    {"id":1.5,"name":"c","type":"Folder","file_size":-1},
    {"id":7,"name":8}])");
  // Ids may arrive as a number or as a string, and both must give the same text, since that text
  // is what later requests send. A fraction such as 1.5 is no id and gives an empty string.
  EXPECT_EQ(drime::drime_id_text(entries[0]), "42");
  EXPECT_EQ(drime::drime_id_text(entries[1]), "42");
  EXPECT_EQ(drime::drime_id_text(entries[2]), "");
  // The listing's page reader takes the same entries from a page's text, ids as drime_id_text
  // reads them, an element that is no object counted with every member absent.
  std::string text = R"({"current_page":1,"last_page":2,"data":)" + entries.dump() + R"(})";
  // The text ends in "]}", so inserting two characters before the end puts [1] inside the data
  // array as its fifth element.
  text.insert(text.size() - 2, R"(,[1])");
  const auto page = drime::drime_read_page(text);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->current_page, 1u);
  EXPECT_EQ(page->last_page, 2u);
  ASSERT_EQ(page->entries.size(), 5u);
  EXPECT_EQ(page->entries[0].id, "42");
  EXPECT_EQ(page->entries[1].id, "42");
  EXPECT_EQ(page->entries[2].id, "");
  // The element [1] keeps its place in the page with no name, so the count of entries read still
  // matches what the server sent.
  EXPECT_FALSE(page->entries[4].name);
  const auto folder = drime::drime_read_item(page->entries[0]);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_dir);
  // The folder's file_size of 9 is dropped, whereas the empty file below keeps its 0: a size of
  // zero and an unknown size are different results.
  EXPECT_FALSE(folder->size);
  const auto file = drime::drime_read_item(page->entries[1]);
  EXPECT_EQ(file->size, 0u);
  EXPECT_EQ(file->modified, parse_cloud_timestamp("2024-05-01T12:00:00Z"));
  // The type is compared exactly, so "Folder" with a capital is taken as a file. Its size of -1 is
  // treated as unknown, not converted to a huge unsigned number.
  EXPECT_FALSE(drime::drime_read_item(page->entries[2])->is_dir);
  EXPECT_FALSE(drime::drime_read_item(page->entries[2])->size);
  // The name here is the number 8. Without a text name there is nothing to list, so no item
  // results.
  EXPECT_FALSE(drime::drime_read_item(page->entries[3]));
  // The array and the outer object are left unclosed. A truncated reply has to be an error, or a
  // listing cut short would pass for a complete one.
  std::string broken = R"({"data":[{"name":"a"})";
  EXPECT_FALSE(drime::drime_read_page(broken));

  // The chosen part size is raised to at least 5 MiB, so 2 MiB becomes 5 MiB, and raised again
  // when the file would need more than 10,000 parts. For 100,000,000,000 bytes, 5 MiB parts would
  // number 19,074, so the size becomes 100,000,000,000 / 10,000 = 10,000,000 bytes.
  EXPECT_EQ(drime::drime_part_size(5 * kMiB, 12 * kMiB), 5 * kMiB);
  EXPECT_EQ(drime::drime_part_size(2 * kMiB, 12 * kMiB), 5 * kMiB);
  EXPECT_EQ(drime::drime_part_size(64 * kMiB, 12 * kMiB), 64 * kMiB);
  EXPECT_EQ(drime::drime_part_size(5 * kMiB, 100000000000ull), 10000000u);
  // The extension is what follows the last dot. A dot that starts the name or ends it gives none,
  // so ".profile" and "a." both yield an empty string.
  const std::pair<std::string, std::string> extensions[] = {
      {"archive.tar.gz", "gz"}, {".profile", ""}, {"README", ""}, {"..", ""}, {"a.", ""}};
  for (const auto& [name, extension] : extensions) {
    EXPECT_EQ(drime::drime_extension(name), extension) << name;
  }
}

// --- Against the fake account ------------------------------------------------------------

class DrimeTest : public DriveTest {
 protected:
  // Runs after every test of this fixture, so a test fails if the fake recorded a problem with a
  // request, even when all the checks in its own body passed.
  ~DrimeTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  // Reads settings_ at the time of the call. A test has to fill settings_ before it connects;
  // changing the map later has no effect on a backend that is already connected.
  core::Server drime_site() {
    core::Server s = site(core::kProtocolDrime, fake_.service().base_url());
    for (const auto& [key, value] : settings_) core::server_set_extra_setting(s, key, value);
    return s;
  }
  CommandResult connect_account() { return connect(drime_, drime_site(), token_); }
  // Matches the start of the path, and the query is held apart from it. The records are copied, so
  // a result stays valid after the service's log is cleared.
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.starts_with(path)) out.push_back(r);
    }
    return out;
  }
  // Dereferences the result without checking it, so callers must assert that the listing succeeded
  // first. The prefix lets one string comparison cover both name and kind.
  std::vector<std::string> names(const ListResult& listed) {
    std::vector<std::string> out;
    for (const auto& e : listed->entries) out.push_back((e.is_dir ? "d " : "f ") + e.name);
    return out;
  }
  // Gives an id in the form requests carry it. The path must already exist in the store, because
  // the lookup is dereferenced unchecked.
  std::string wire(std::string_view path) {
    return FakeDrime::wire_id(fake_.store().resolve(path)->id);
  }
  // Polls for up to about 5 seconds (500 tries, 10 ms apart), so an abort that arrives after the
  // transfer has returned is still seen. It looks at the latest upload alone, so an earlier
  // aborted one doesn't count once a newer one exists.
  bool aborted_eventually() {
    for (int i = 0; i < 500; ++i) {
      const auto uploads = fake_.uploads();
      if (!uploads.empty() && uploads.back().aborted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared before drime_ so that it is destroyed after it: members go in reverse order, and the
  // backend's connections need the fake still there while they close.
  FakeDrime fake_;
  std::map<std::string, std::string> settings_;
  // The blank and the newline around the token stand for a careless paste. Sign-in works with it
  // only if the backend trims the password.
  core::Credentials token_ = credentials("", std::string(" ") + FakeDrime::kToken + "\n");
  DrimeBackend drime_;
};

TEST_F(DrimeTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The cast gives null both when no backend is made and when it is of another class, so one check
  // covers both.
  EXPECT_NE(dynamic_cast<DrimeBackend*>(make_backend(core::kProtocolDrime).get()), nullptr);
}

TEST_F(DrimeTest, SignsInWithTheTokenAndNamesTheSpaceInUse) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  EXPECT_TRUE(logged(fmt::format("Opening a connection to {}\u2026", fake_.service().base_url())));
  EXPECT_TRUE(logged("Signed in. 5 MiB used of 10240 MiB"));
  EXPECT_EQ(calls("GET", "/api/v1/user/space-usage").size(), 1u);
  EXPECT_FALSE(any_line_holds(FakeDrime::kToken));

  // The usage figures serve the log line. A reply with a negative count must not turn a good token
  // into a failed sign-in.
  fake_.service().script("GET", "/api/v1/user/space-usage",
                         {FakeResponse::json(R"({"used":-1,"available":10})")});
  DrimeBackend plain;
  forget();
  ASSERT_EQ(connect(plain, drime_site(), token_), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in"));

  // The request log is emptied here so that the count of 0 below proves a blank token is refused
  // before anything goes over the network.
  fake_.service().clear();
  forget();
  EXPECT_EQ(connect(plain, drime_site(), credentials("", "  ")), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("Enter your Drime access token as the password."));
  EXPECT_EQ(fake_.service().request_count(), 0u);

  forget();
  EXPECT_EQ(connect(plain, drime_site(), credentials("", "expired")), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("Drime returned 401 Unauthorized: Unauthenticated."));
  EXPECT_TRUE(logged_error(
      "Drime didn't accept the access token. Create a new one and enter it as the password."));
  // This backend signed in successfully earlier in the test, so the check also proves that a
  // failed sign-in leaves no older connection in place.
  EXPECT_FALSE(plain.is_connected());

  // A workspace goes with every request.
  settings_["workspace_id"] = " 12 ";
  // The setting's blanks are dropped: " 12 " has to appear as workspaceId=12 in the query.
  fake_.expect_workspace("12");
  fake_.store().put_file("/f", "x");
  DrimeBackend team;
  ASSERT_EQ(connect(team, drime_site(), token_), CommandResult::Ok);
  ASSERT_TRUE(list(team, {}));
  EXPECT_THAT(calls("GET", "/api/v1/drive/file-entries").back().query, HasSubstr("workspaceId=12"));
}

TEST_F(DrimeTest, ErrorRepliesGiveTheirSentenceAndKind) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const std::string html(1000, 'h');
  // A JSON reply contributes its "message", and any other body its own text, cut to 300
  // characters. 403 is final, whereas 404 and 418 are plain failures that leave the session usable
  // for the next case.
  const struct {
    FakeResponse reply;
    std::string line;
    CommandResult result;
  } cases[] = {
      {FakeResponse::json(R"({"message":"Forbidden."})", 403),
       "Drime returned 403 Forbidden: Forbidden.", CommandResult::FailedFinal},
      {FakeResponse::json(R"({"message":"Gone"})", 404), "Drime returned 404 Not Found: Gone",
       CommandResult::Failed},
      {FakeResponse::text(418, html), "Drime returned 418 I'm a teapot: " + html.substr(0, 300),
       CommandResult::Failed},
  };
  for (const auto& c : cases) {
    fake_.service().script("GET", "/api/v1/drive/file-entries", {c.reply});
    forget();
    EXPECT_EQ(list(drime_, {}).error(), c.result) << c.line;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
  }
  // Several 503 replies are queued because one request may be repeated. With too few, a repeat
  // could reach the fake's normal listing and succeed. Once the tries are spent, the result is
  // TimedOut and the connection is given up.
  fake_.service().script("GET", "/api/v1/drive/file-entries",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  EXPECT_EQ(list(drime_, {}).error(), CommandResult::TimedOut);
  EXPECT_FALSE(drime_.is_connected());
}

TEST_F(DrimeTest, ListingsPageAndStopWhereThePagesDo) {
  // File number i holds i bytes, which is why entry 4 is expected to have size 4. With "sub" and
  // the badly named file, /a has 7 entries, so pages of 2 make 4 requests, the last with one
  // entry.
  for (int i = 0; i < 5; ++i) fake_.store().put_file(fmt::format("/a/f{}", i), std::string(i, 'x'));
  fake_.store().make_folders("/a/sub");
  // The control character makes this name unusable. The entry is left out of the result and
  // reported in the log, and the rest of the listing still succeeds.
  fake_.store().put_file("/a/bad\x01", "x");
  settings_["list_chunk"] = "+2";
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  auto listed = list(drime_, {}, "/a");
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(listed), ElementsAre("f f0", "f f1", "f f2", "f f3", "f f4", "d sub"));
  EXPECT_EQ(listed->entries[4].size, 4u);
  EXPECT_TRUE(listed->entries[0].mtime);
  const auto pages = calls("GET", "/api/v1/drive/file-entries");
  ASSERT_EQ(pages.size(), 5u);  // the top level, then four pages of /a
  // The top level is asked for without a folderId; only a folder below it is named by id.
  EXPECT_EQ(pages[0].query, "perPage=2&page=1");
  EXPECT_EQ(pages[4].query, "perPage=2&page=4&folderId=" + wire("/a"));
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("Skipped 1 entry whose")));

  // /a is cached: listing it again lists it alone.
  fake_.service().clear();
  ASSERT_TRUE(list(drime_, {"a"}));
  EXPECT_THAT(calls("GET", "/api/v1/drive/file-entries")[0].query, HasSubstr("folderId="));

  // An empty page that "last_page" says is not the last fails the listing.
  fake_.set_empty_page(2);
  fake_.service().clear();
  forget();
  EXPECT_FALSE(list(drime_, {"a"}));
  EXPECT_TRUE(logged_error(kListingEmptyPage));
  // Two requests show that paging stopped at the empty second page instead of going on to pages 3
  // and 4 or returning the first page as if it were all.
  EXPECT_EQ(calls("GET", "/api/v1/drive/file-entries").size(), 2u);
  fake_.set_empty_page(0);

  // If the server answers with a page number other than the one requested, going on could repeat
  // or miss entries, so the listing fails instead.
  fake_.set_wrong_current_page(true);
  forget();
  EXPECT_EQ(list(drime_, {"a"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("This folder has more entries than Drime will list."));
  fake_.set_wrong_current_page(false);

  forget();
  EXPECT_EQ(list(drime_, {}, "/nowhere").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder not found: /nowhere"));
  // Names are matched exactly.
  forget();
  EXPECT_EQ(list(drime_, {}, "/A").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder not found: /A"));
}

TEST_F(DrimeTest, FoldersAreMadeUnderTheirParentsAndRemovedWhenEmpty) {
  fake_.store().make_folders("/a");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  ASSERT_EQ(mkdir(drime_, {"a", "b", "c"}), CommandResult::Ok);
  // /a exists, so two folders are created for the three names. The second request needs the id of
  // the folder made by the first, hence the fixed order.
  const auto made = calls("POST", "/api/v1/folders");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].body, fmt::format(R"({{"name":"b","parentId":"{}"}})", wire("/a")));
  EXPECT_EQ(made[1].body, fmt::format(R"({{"name":"c","parentId":"{}"}})", wire("/a/b")));
  ASSERT_EQ(mkdir(drime_, {"top"}), CommandResult::Ok);
  // A folder at the top level is sent without any parentId member, not with an empty one.
  EXPECT_EQ(calls("POST", "/api/v1/folders").back().body, R"({"name":"top"})");
  fake_.service().clear();
  // Making a folder that is already there succeeds and sends no create request, so repeating the
  // call leaves no duplicates.
  ASSERT_EQ(mkdir(drime_, {"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(calls("POST", "/api/v1/folders").empty());

  // ".." from the top level resolves to the root again, so the refusal must act on the resolved
  // path, not on the text typed.
  for (const std::string text : {"/", ".."}) {
    forget();
    EXPECT_EQ(rmdir(drime_, {}, text), CommandResult::Failed);
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
  }
  forget();
  EXPECT_EQ(rmdir(drime_, {"a"}, "b"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  // The check for contents comes before any delete request. Otherwise "b" would go to the trash
  // together with "c".
  EXPECT_TRUE(calls("POST", "/api/v1/file-entries/delete").empty());
  ASSERT_EQ(rmdir(drime_, {"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_THAT(fake_.trashed(), ElementsAre("c"));
  EXPECT_FALSE(drime_.cache().find({"a", "b", "c"}));
}

TEST_F(DrimeTest, DeletesGoToTheTrashOrForGood) {
  fake_.store().put_file("/d/a", "1");
  fake_.store().put_file("/d/c", "1");
  fake_.store().make_folders("/d/sub");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  // A missing name and a folder are each reported, and the batch carries on: "c" comes after both
  // and is still deleted. The overall result is Failed because some names were.
  EXPECT_EQ(remove(drime_, {"d"}, {"a", "b", "sub", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File not found: /d/b"));
  EXPECT_TRUE(logged_error("File not found: /d/sub"));
  EXPECT_THAT(fake_.trashed(), ElementsAre("a", "c"));
  const auto once = calls("POST", "/api/v1/file-entries/delete");
  // Each file gets its own request, and no request is sent for the two names that failed.
  ASSERT_EQ(once.size(), 2u);
  EXPECT_EQ(once[0].body,
            fmt::format(R"({{"deleteForever":false,"entryIds":["{}"]}})", wire("/d/a")));

  settings_["hard_delete"] = "1";
  DrimeBackend hard;
  fake_.store().put_file("/e/a", "1");
  ASSERT_EQ(connect(hard, drime_site(), token_), CommandResult::Ok);
  fake_.service().clear();
  ASSERT_EQ(remove(hard, {"e"}, {"a"}), CommandResult::Ok);
  // With hard_delete, one file takes two delete requests, against one per file when it goes to the
  // trash.
  EXPECT_EQ(calls("POST", "/api/v1/file-entries/delete").size(), 2u);
  EXPECT_FALSE(fake_.store().resolve("/e/a"));

  fake_.store().put_file("/e/b", "1");
  // The error that gets logged is for "a", although "b" is written first in the reply, and its
  // value is a list instead of a text. Neither detail may hide the failure.
  fake_.set_delete_errors(R"({"b":"locked","a":["x"]})");
  forget();
  EXPECT_EQ(remove(hard, {"e"}, {"b"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Drime couldn't delete a: "));
  fake_.set_delete_errors(std::nullopt);

  fake_.store().put_file("/e/c", "1");
  // A 401 makes the whole call FailedFinal, not the plain Failed that a missing name gives, and
  // "c" has to survive it.
  fake_.service().script("POST", "/api/v1/file-entries/delete",
                         {FakeResponse::json(R"({"message":"no"})", 401)});
  EXPECT_EQ(remove(hard, {"e"}, {"b", "c"}), CommandResult::FailedFinal);
  EXPECT_TRUE(fake_.store().resolve("/e/c"));
}

TEST_F(DrimeTest, RenamesAndMovesNeverReplace) {
  auto& store = fake_.store();
  store.put_file("/a/x", "x");
  store.make_folders("/b");
  store.put_file("/b/taken", "keep");
  store.make_folders("/a/dir/deep");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  // The cases run in order and each starts where the last one left the file: /a/x, /a/y, /b/y,
  // /a/z. When folder and name both change, the file takes a temporary name first, so it can't
  // collide with a "z" in /b or a "y" in /a on the way. Renaming to the same place sends nothing.
  const struct {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    std::vector<std::string> calls;
  } cases[] = {
      {{"a"}, "x", {"a"}, "y", {"rename y"}},
      {{"a"}, "y", {"b"}, "y", {"move"}},
      {{"b"}, "y", {"a"}, "z", {"rename z.", "move", "rename z"}},
      {{"a"}, "z", {"a"}, "z", {}},
  };
  for (const auto& c : cases) {
    fake_.service().clear();
    ASSERT_EQ(rename(drime_, c.from, c.from_name, c.to, c.to_name), CommandResult::Ok)
        << c.from_name;
    std::vector<std::string> sent;
    for (const auto& r : fake_.service().requests()) {
      if (r.path == "/api/v1/file-entries/move") sent.push_back("move");
      // A rename travels as another method with this override header, so it is recognised by the
      // header and not by its method.
      if (r.header("X-HTTP-Method-Override") == "PUT") {
        const std::string name = json::parse(r.body)["name"];
        // The temporary name begins with "z." and its remainder isn't fixed, so longer names are
        // cut to two characters for the comparison.
        sent.push_back("rename " + (name.size() > 2 ? name.substr(0, 2) : name));
      }
    }
    EXPECT_EQ(sent, c.calls) << c.from_name << " to " << c.to_name;
  }
  EXPECT_EQ(store.file_bytes("/a/z"), "x");
  const auto moves = calls("POST", "/api/v1/file-entries/move");
  EXPECT_TRUE(moves.empty());  // cleared with the last case

  forget();
  EXPECT_EQ(rename(drime_, {"a"}, "z", {"b"}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/b/taken already exists."));
  EXPECT_EQ(store.file_bytes("/b/taken"), "keep");
  forget();
  EXPECT_EQ(rename(drime_, {"a"}, "gone", {"a"}, "other"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Not found: /a/gone"));

  // A renamed folder leaves the cache with everything below it.
  ASSERT_TRUE(list(drime_, {}, "/a/dir/deep"));
  // Proves the deep folder was cached. Without this, the checks after the rename would also pass
  // on a cache that had never held it.
  ASSERT_TRUE(drime_.cache().find({"a", "dir", "deep"}));
  ASSERT_EQ(rename(drime_, {"a"}, "dir", {"a"}, "folder"), CommandResult::Ok);
  EXPECT_FALSE(drime_.cache().find({"a", "dir"}));
  EXPECT_FALSE(drime_.cache().find({"a", "dir", "deep"}));
  // The new path has to be looked up afresh, which shows that the folder's contents are still
  // reachable after its old entries were dropped.
  ASSERT_TRUE(list(drime_, {}, "/a/folder/deep"));
}

TEST_F(DrimeTest, FilesMakeTheRoundTripAsOneFormOrInParts) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  fake_.store().make_folders("/up");
  // The sizes are built around the 5 MiB cut-off, and each file gets its own seed, so mixing up
  // two files would change the hash.
  for (const std::uint64_t size : round_trip_sizes(5 * kMiB)) {
    const auto source = local_file(fmt::format("s{}", size), size, size + 3);
    const std::string name = fmt::format("f{}.bin", size);
    ASSERT_EQ(transfer(drime_, source, {"up"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(drime_, back, {"up"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  // Four sizes up to the cut-off as forms, two above it in parts of 5 MiB.
  const auto forms = fake_.forms();
  ASSERT_EQ(forms.size(), 4u);
  // The first file is empty and still goes out as a form. The pairs are compared as a sequence, so
  // the order of the fields counts too, and workspaceId is present though empty.
  EXPECT_EQ(forms[0],
            (std::vector<std::pair<std::string, std::string>>{
                {"parentId", wire("/up")}, {"relativePath", "f0.bin"}, {"workspaceId", ""}}));
  const auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].parts.size(), 4u);
  EXPECT_EQ(json::parse(uploads[1].create)["extension"], "bin");
  // The entry's filename is U2.bin, not the name given to the transfer, and the extension is sent
  // on its own beside it.
  EXPECT_EQ(json::parse(uploads[1].entry)["filename"], "U2.bin");
  EXPECT_EQ(json::parse(uploads[1].entry)["clientExtension"], "bin");

  // A file replaced: the new one first, then the old one to the trash.
  const auto again = local_file("again", 10, 77);
  ASSERT_EQ(transfer(drime_, again, {"up"}, "f1.bin", true), CommandResult::Ok);
  EXPECT_THAT(fake_.trashed(), ElementsAre("f1.bin"));
  // Reading the name back shows that it now leads to the new file of 10 bytes and not to the
  // trashed one.
  ASSERT_EQ(transfer(drime_, local_ / "again.back", {"up"}, "f1.bin", false), CommandResult::Ok);
  EXPECT_EQ(bytes_of(local_ / "again.back"), bytes_of(again));

  forget();
  // This kind of upload doesn't create its target folder, so a missing one is an error.
  EXPECT_EQ(upload_into_existing(drime_, again, {"nope"}, "x"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder not found: /nope"));
  fake_.store().make_folders("/up/dir");
  forget();
  // A folder of the same name must not be treated as the old file to replace, since that would
  // send it to the trash with its contents.
  EXPECT_EQ(transfer(drime_, again, {"up"}, "dir", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A folder called dir already exists here."));
}

TEST_F(DrimeTest, PartsGoOnlyToUsableLinksAndAFailureAborts) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  // 11 MiB is above the cut-off and makes three parts, of 5, 5 and 1 MiB.
  const auto source = local_file("s", 11 * kMiB, 5);
  fake_.omit_etags(true);
  ASSERT_EQ(transfer(drime_, source, {}, "s", true), CommandResult::Ok);
  // A part reply without an ETag doesn't stop the upload. The part is still listed, with an empty
  // ETag.
  EXPECT_THAT(fake_.uploads().back().complete, HasSubstr(R"({"ETag":"","PartNumber":1})"));
  fake_.omit_etags(false);

  // An empty field leaves the fake's normal behaviour alone. The first row signs links with a
  // scheme other than HTTP; the second returns two links for three parts, without part numbers.
  const struct {
    std::string base;
    std::string sign_reply;
  } unusable[] = {
      {"ftp://127.0.0.1:1", ""},
      {"", R"({"urls":[{"url":"https://a/1"},{"url":"https://a/2"}]})"},
  };
  for (const auto& u : unusable) {
    if (!u.base.empty()) fake_.set_part_base(u.base);
    if (!u.sign_reply.empty()) {
      fake_.service().script("POST", "/api/v1/s3/multipart/batch-sign-part-urls",
                             {FakeResponse::json(u.sign_reply)});
    }
    forget();
    EXPECT_EQ(transfer(drime_, source, {}, "t", true), CommandResult::Failed);
    EXPECT_TRUE(logged_error("Drime returned no usable upload link."));
    EXPECT_TRUE(aborted_eventually());
    fake_.set_part_base(fake_.storage().base_url());
  }

  // The first part is accepted and the second refused, so the failure comes with data already
  // stored. The upload must be aborted and no file may appear under the name.
  fake_.storage().script("PUT", "/part/",
                         {FakeResponse::text(200, ""), FakeResponse::text(403, "no")});
  EXPECT_EQ(transfer(drime_, source, {}, "t", true), CommandResult::FailedFinal);
  EXPECT_TRUE(aborted_eventually());
  EXPECT_FALSE(fake_.store().resolve("/t"));
}

TEST_F(DrimeTest, DownloadsFollowRelativeLinksOnlyAndResume) {
  const std::string content(300, 'q');
  fake_.store().put_file("/f", content);
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const std::string id = fake_.store().resolve("/f")->id;
  // Links with and without a leading slash must reach the same path on the API's own host.
  for (const std::string& link : {"files/" + id + "/content", "/files/" + id + "/content"}) {
    fake_.set_entry_url(link);
    const auto target = local_ / "plain";
    ASSERT_EQ(transfer(drime_, target, {}, "f", false), CommandResult::Ok) << link;
    EXPECT_EQ(bytes_of(target), content);
    EXPECT_EQ(fake_.service().requests().back().path, "/files/" + id + "/content");
  }
  const auto target = local_ / "r";
  // With 100 of the 300 bytes present, the request has to start at offset 100, the first byte
  // still missing.
  test::write_partial_download(target, content.substr(0, 100));
  ASSERT_EQ(transfer(drime_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(fake_.service().requests().back().header("Range"), "bytes=100-");
  EXPECT_EQ(bytes_of(target), content);
  // The server now sends the whole file despite the range. The 2 bytes on disk must be discarded:
  // appending would give 302 bytes instead of 300.
  fake_.ignore_ranges(true);
  test::write_partial_download(target, "qq");
  forget();
  ASSERT_EQ(transfer(drime_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);
  EXPECT_TRUE(
      logged("The server ignored the resume request, so the whole file is being "
             "downloaded"));
  // The target already holds all 300 bytes, so resuming has nothing left to fetch and must send no
  // request for the content.
  test::mark_partial_download(target);
  fake_.service().clear();
  forget();
  ASSERT_EQ(transfer(drime_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(calls("GET", "/files/").empty());

  // "//elsewhere.example/f" starts with a slash like an accepted link, but by URL rules it names
  // another host, so a check for a leading slash alone would let it through.
  for (const std::string link : {"https://elsewhere.example/f", "//elsewhere.example/f", ""}) {
    fake_.set_entry_url(link);
    forget();
    EXPECT_EQ(transfer(drime_, local_ / "g", {}, "f", false), CommandResult::Failed) << link;
    EXPECT_TRUE(logged_error("Drime returned no usable download link for this file.")) << link;
  }
  forget();
  EXPECT_EQ(transfer(drime_, local_ / "g", {}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File not found: /missing"));
}

TEST_F(DrimeTest, PermissionsAndRawCommandsAreRefused) {
  // No account is connected in this test: the refusals have to come from the backend itself,
  // without a session.
  EXPECT_EQ(run(drime_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Drime has no file permissions to change"));
  EXPECT_EQ(run(drime_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Drime can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
