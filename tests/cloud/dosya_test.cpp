// The dosya.dev backend against a dosya.dev account written from the JSON interface the backend
// relies on (no account can be reached here): the API base, ids, the "ok" envelope and its
// sentences, entry lookups, times, part layouts and download links; then the workspace choice,
// paged listings, the path cache, folder operations, deletes, renames that never replace, round
// trips whole and in parts, the busy wait for an upload slot, downloads through redirect links
// with resume, and the clean-up of failed sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/dosya/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_dosya.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using dosya::DosyaBackend;
using nlohmann::json;
using test::FakeDosya;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- Pure pieces -------------------------------------------------------------------------

TEST(DosyaParts, TheApiBaseNamesOnePortAtMost) {
  // A port inside the host text wins over the separate port, so "api.example:8443" with 9000 keeps
  // 8443.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string base;
  } cases[] = {
      {"  ", 0, "https://dosya.dev"},
      {"///", 443, "https://dosya.dev"},
      {"api.example/", 0, "https://api.example"},
      {"api.example", 443, "https://api.example"},
      {"api.example", 8443, "https://api.example:8443"},
      {"https://api.example", 443, "https://api.example"},
      {"https://api.example", 0, "https://api.example"},
      {"http://127.0.0.1:81", 9000, "http://127.0.0.1:81"},
      {"api.example:8443", 9000, "https://api.example:8443"},
      {"https://[::1]:81/", 82, "https://[::1]:81"},
  };
  // Blanks and slashes alone give the service's own address. Without a scheme https is taken, and
  // 443 is left out as its default. The colons inside "[::1]" must not be read as a port; the 81
  // after the bracket is one.
  for (const auto& c : cases) EXPECT_EQ(dosya::dosya_base_url(c.host, c.port), c.base) << c.host;
}

TEST(DosyaParts, IdsAndEntryLookups) {
  // An id has 1 to 128 letters, digits, "-" or "_". Ids become part of request paths, so a slash
  // or a dot in one could lead to another address.
  for (const std::string& good : std::vector<std::string>{"a", "A-z_09", std::string(128, 'x')}) {
    EXPECT_TRUE(dosya::dosya_id_valid(good)) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(129, 'x'), "a.b", "a/b", "a b", "\xc3\xa9"}) {
    EXPECT_FALSE(dosya::dosya_id_valid(bad)) << bad;
  }
  // A page's entries: named ones only, the folders of the first page alone.
  std::string text =
      R"({"ok":true,"pagination":{"total_pages":3},"folders":[{"id":"d","name":"D"},7],)"
      R"("files":[{"name":12,"id":"n"},{"name":"Doc","id":"1"},{"name":"doc","id":"2"},)"
      R"({"name":"doc","id":3},"doc"]})";
  // The last argument says whether this is the first page; the same text is read once more below
  // as a later page, and then its folders are dropped.
  auto page = dosya::dosya_read_page(200, text, true);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total_pages, 3u);
  // All five elements of the array count here, including the one with a number as its name and the
  // bare "doc" that is no object, although only three become files.
  EXPECT_EQ(page->file_elements, 5u);
  // Each of the five elements adds its id and a slash. The number 3 is no text id and "doc" has
  // none, so those two add a slash alone: "n/", "1/", "2/", "/", "/".
  EXPECT_EQ(page->fingerprint, "n/1/2///");
  ASSERT_EQ(page->folders.size(), 1u);
  EXPECT_EQ(page->folders[0].id, "d");
  ASSERT_EQ(page->files.size(), 3u);
  // A file whose id isn't text stays in the list without one, so it can be shown but not
  // addressed.
  EXPECT_FALSE(page->files[2].id);
  // Names are compared by case, and of two files named "doc" the first is taken, with id 2.
  EXPECT_EQ(dosya::dosya_find_by_name(page->files, "doc")->id, "2");
  EXPECT_EQ(dosya::dosya_find_by_name(page->files, "Doc")->id, "1");
  // The number 12 isn't turned into the text "12", so that entry had no name to be found by.
  EXPECT_FALSE(dosya::dosya_find_by_name(page->files, "12"));
  EXPECT_FALSE(dosya::dosya_find_by_name({}, "doc"));
  EXPECT_TRUE(dosya::dosya_read_page(200, text, false)->folders.empty());
  // Anything else is what the envelope's reader makes of it.
  const struct {
    std::uint16_t status;
    std::string body;
    CommandResult kind;
    std::string line;
  } refused[] = {
      {200, R"({"ok":false,"files":[{"name":"a"}],"error":"nope"})", CommandResult::Failed,
       "dosya.dev returned 200 OK: nope"},
      {200, R"({"ok":true,"files":[)", CommandResult::Failed,
       R"(dosya.dev returned 200 OK: {"ok":true,"files":[)"},
      {200, "", CommandResult::Failed, "dosya.dev returned 200 OK: "},
      {500, R"({"ok":true,"files":[]})", CommandResult::TimedOut,
       R"(dosya.dev returned 500 Internal Server Error: {"ok":true,"files":[]})"},
  };
  // Both the status and the envelope must be good. A 200 with "ok" false fails although it has
  // files, and a 500 fails although "ok" is true. When the body has no error sentence, or is cut
  // off, the line quotes the body itself.
  for (const auto& c : refused) {
    std::string body = c.body;
    const auto read = dosya::dosya_read_page(c.status, body, true);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().error.kind, c.kind) << c.body;
    EXPECT_EQ(read.error().line, c.line) << c.body;
  }
  // The labels end up in the message that asks for a workspace ID. An id that isn't text shows as
  // "?", and a missing name leaves the brackets empty.
  EXPECT_THAT(
      dosya::dosya_workspace_labels({json{{"id", 12}, {"name", "Team"}}, json{{"id", "w1"}}}),
      ElementsAre("? (Team)", "w1 ()"));
  EXPECT_TRUE(dosya::dosya_workspace_labels({}).empty());
}

TEST(DosyaParts, RepliesPassOnlyWithTheOkEnvelope) {
  // Longer than the 300 characters that an error line quotes of a body, so the last case shows the
  // cut.
  const std::string html(1000, '<');
  const struct {
    std::uint16_t status;
    std::string body;
    CommandResult kind;
    std::optional<std::string> line;
  } cases[] = {
      {200, R"({"ok":true,"x":1})", CommandResult::Ok, std::nullopt},
      {200, R"({"ok":false,"error":" nope "})", CommandResult::Failed,
       "dosya.dev returned 200 OK: nope"},
      {201, R"({"x":1})", CommandResult::Failed, R"(dosya.dev returned 201 Created: {"x":1})"},
      {401, R"({"ok":false,"error":"bad key"})", CommandResult::FailedFinal,
       "dosya.dev didn't accept the API key. Create a new one under API keys in your dosya.dev "
       "profile."},
      {403, R"({"error":"no"})", CommandResult::FailedFinal,
       "dosya.dev returned 403 Forbidden: no"},
      {404, "", CommandResult::Failed, "dosya.dev returned 404 Not Found: "},
      {409, R"({"error":"x","error_code":"concurrent_upload_limit"})", CommandResult::Failed,
       std::nullopt},
      {429, R"({"error":"slow"})", CommandResult::TimedOut,
       "dosya.dev returned 429 Too Many Requests: slow"},
      {599, R"({"error":7})", CommandResult::TimedOut,
       R"(dosya.dev returned 599 <unknown status code>: {"error":7})"},
      {418, html, CommandResult::Failed,
       "dosya.dev returned 418 I'm a teapot: " + html.substr(0, 300)},
  };
  // 401 and 403 are final, since trying again with the same key won't help. 429 and the 5xx codes
  // count as timed out, and the other refusals as failed. The error text is trimmed when it is a
  // string; the number 7 isn't one, so the whole body is quoted. A 201 without "ok" fails as well.
  for (const auto& c : cases) {
    const auto verdict = dosya::dosya_read_reply(c.status, c.body);
    EXPECT_EQ(verdict.value.has_value(), c.kind == CommandResult::Ok) << c.status;
    // The error is compared for refusals alone, as a reply that passes has a value instead.
    if (c.kind != CommandResult::Ok) {
      EXPECT_EQ(verdict.error.kind, c.kind) << c.status;
    }
    EXPECT_EQ(verdict.line, c.line) << c.status;
  }
  // The busy reply has no line of its own but hands on its code. By that code an upload can tell a
  // full service, where it waits, from another conflict.
  EXPECT_EQ(
      dosya::dosya_read_reply(409, R"({"error_code":"concurrent_upload_limit"})").error.error_code,
      "concurrent_upload_limit");
}

TEST(DosyaParts, TimesLayoutsAndLinks) {
  std::string times =
      R"({"ok":true,"files":[{"name":"zero","updated_at":0},{"name":"late","updated_at":1.9},)"
      R"({"name":"early","updated_at":-1.5},{"name":"text","updated_at":"5"},)"
      R"({"name":"huge","updated_at":1e300},{"name":"big","updated_at":18446744073709551615},)"
      R"({"name":"missing"}]})";
  // Read as a later page; the text has no pagination and no folders, and that is no failure.
  const auto timed = dosya::dosya_read_page(200, times, false);
  ASSERT_TRUE(timed);
  // Zero is a real time, the epoch, and not a missing one. Fractions are cut toward zero: 1.9
  // gives 1 and -1.5 gives -1. Text, values too large for a file time and a missing field give no
  // time, and the file stays in the list.
  const std::optional<core::FileTime> expected[] = {core::FileTime{},
                                                    core::FileTime(std::chrono::seconds(1)),
                                                    core::FileTime(std::chrono::seconds(-1)),
                                                    std::nullopt,
                                                    std::nullopt,
                                                    std::nullopt,
                                                    std::nullopt};
  ASSERT_EQ(timed->files.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(timed->files[i].time, expected[i]) << timed->files[i].name;
  }

  // The number of parts must be the size divided by the part size, rounded up. For 10 bytes in
  // parts of 4 that is 3: two parts hold just 8 bytes, and with four the last would be empty. The
  // last two rows use part sizes near the top of 64 bits, where 2^63 times 4 no longer fits.
  const struct {
    std::uint64_t part, parts, size;
    bool valid;
  } layouts[] = {
      {4, 3, 10, true},
      {4, 2, 10, false},
      {4, 4, 10, false},
      {0, 3, 10, false},
      {4, 0, 10, false},
      {10, 1, 10, true},
      {1ull << 62, 2, (1ull << 62) + 1, true},
      {1ull << 63, 4, 10, false},
  };
  for (const auto& l : layouts) {
    EXPECT_EQ(dosya::dosya_part_layout_valid(l.part, l.parts, l.size), l.valid)
        << l.part << " x " << l.parts;
  }

  // Relative links are resolved against this address, so its port 8443 has to reappear in the
  // first result.
  const std::string asked = "https://api.example:8443/api/files/f1/download";
  const struct {
    std::optional<std::string> location;
    std::optional<std::string> link;
  } links[] = {
      {"/blob/f1?sig=ab", "https://api.example:8443/blob/f1?sig=ab"},
      {"/blob/f1?sig=a b", std::nullopt},
      {"//cdn.example/x", "https://cdn.example/x"},
      {"https://cdn.example/x", "https://cdn.example/x"},
      {"http://cdn.example/x", std::nullopt},
      {"ftp://cdn.example/x", std::nullopt},
      // An address without a host names no server to fetch from.
      {"https:///x", std::nullopt},
      {"https://:8443/x", std::nullopt},
      {"https://cdn.example/\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // "//cdn.example/x" takes the https of the address that was asked. A link from https down to
  // http is refused, and so are blanks and bytes outside ASCII, which a valid address would have
  // escaped.
  for (const auto& l : links) {
    EXPECT_EQ(dosya::dosya_download_link(asked, l.location), l.link) << l.location.value_or("-");
  }
  // When the service itself was asked over plain http, an http link is accepted, even on another
  // port. The tests against the local fake depend on this.
  EXPECT_EQ(dosya::dosya_download_link("http://127.0.0.1:5/api", "http://127.0.0.1:6/b"),
            "http://127.0.0.1:6/b");
}

// --- Against the fake account ------------------------------------------------------------

class DosyaTest : public DriveTest {
 protected:
  // Runs after each test of this fixture, so whatever the fake noted as a problem fails the test
  // even if its own checks passed. It has to be EXPECT, since an ASSERT can't be used in a
  // destructor.
  ~DosyaTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  // An empty workspace leaves the choice to the key; a test that wants a fixed one passes its id.
  core::Server dosya_site(std::string workspace = "") {
    core::Server s = site(core::kProtocolDosya, fake_.service().base_url());
    core::server_set_extra_setting(s, "workspace_id", workspace);
    return s;
  }
  CommandResult connect_account() { return connect(dosya_, dosya_site(), key_); }
  // The path is matched by its beginning, so "/api/files" also catches "/api/files/f1/download".
  // Callers that mean the listing alone must subtract or add a slash.
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.starts_with(path)) out.push_back(r);
    }
    return out;
  }
  // Both kinds of request are GETs below /api/files, so the downloads are taken off the total.
  std::size_t listings() { return calls("GET", "/api/files").size() - downloads(); }
  std::size_t downloads() {
    std::size_t n = 0;
    for (auto& r : calls("GET", "/api/files/")) n += r.path.ends_with("/download") ? 1 : 0;
    return n;
  }
  std::size_t count_of(std::string_view text) {
    std::size_t n = 0;
    // The first two characters of a line are a mark in front of the text and are cut off before
    // comparing. A line shorter than that would throw.
    for (const auto& line : lines()) n += line.substr(2) == text ? 1 : 0;
    return n;
  }
  // The session may be deleted after the transfer has already returned, so this polls in real
  // time, up to 500 times 10 ms, or 5 seconds. Only the latest session is looked at.
  bool aborted_eventually() {
    for (int i = 0; i < 500; ++i) {
      const auto sessions = fake_.sessions();
      if (!sessions.empty() && sessions.back().aborted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared before dosya_, so the backend is destroyed first, while the service it talks to is
  // still there.
  FakeDosya fake_;
  // The blanks around the key are there on purpose: the sign-ins below succeed only if they are
  // trimmed.
  core::Credentials key_ = credentials("", std::string(" ") + FakeDosya::kKey + " ");
  DosyaBackend dosya_;
};

TEST_F(DosyaTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The registration above must come first, as it is what makes the protocol known to the factory.
  EXPECT_NE(dynamic_cast<DosyaBackend*>(make_backend(core::kProtocolDosya).get()), nullptr);
}

TEST_F(DosyaTest, TheKeyChoosesItsOnlyWorkspace) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  EXPECT_TRUE(
      logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.service().port())));
  EXPECT_TRUE(logged("Signed in to workspace ws_1"));
  const auto requests = fake_.service().requests();
  // The first request lists the workspaces and can't name one yet, so it has no workspace header.
  // The second checks the chosen workspace and carries it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/workspaces");
  EXPECT_FALSE(requests[0].has_header("X-Dosya-Workspace"));
  EXPECT_EQ(requests[1].path, "/api/workspaces/ws_1");
  EXPECT_EQ(requests[1].header("X-Dosya-Workspace"), "ws_1");
  // The key travels with the requests but must not show up in the log.
  EXPECT_FALSE(any_line_holds(FakeDosya::kKey));

  // A workspace set in the site is checked alone.
  DosyaBackend chosen;
  fake_.service().clear();
  ASSERT_EQ(connect(chosen, dosya_site(" ws_1 "), key_), CommandResult::Ok);
  // With the workspace given there is nothing to list, which leaves the check. The blanks in "
  // ws_1 " are trimmed first.
  EXPECT_EQ(fake_.service().request_count(), 1u);

  const struct {
    int workspaces;
    std::string line;
  } refused[] = {
      {3,
       "This API key reaches several workspaces. Enter one of these as the workspace ID: "
       "ws_1 (Mine), ws_2 (Team), ws_3 (Team)"},
      {0, "This API key can't reach any dosya.dev workspace."},
  };
  // With several workspaces the backend doesn't pick one but lists them with their ids, which are
  // needed to tell the two named "Team" apart. Either failure is final, because the same key would
  // give the same answer.
  for (const auto& c : refused) {
    fake_.set_workspaces(c.workspaces);
    // A new backend each round, so nothing from an earlier sign-in can help this one.
    DosyaBackend backend;
    forget();
    EXPECT_EQ(connect(backend, dosya_site(), key_), CommandResult::FailedFinal);
    EXPECT_TRUE(logged_error(c.line)) << c.line;
    EXPECT_FALSE(backend.is_connected());
  }
}

TEST_F(DosyaTest, AMissingOrRefusedKeySaysSo) {
  fake_.service().clear();
  EXPECT_EQ(connect(dosya_, dosya_site(), credentials("", " \t")), CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged_error("Enter your dosya.dev API key from the API keys section of your profile."));
  // A key of blanks is empty once trimmed, so it is refused before anything is sent.
  EXPECT_EQ(fake_.service().request_count(), 0u);
  forget();
  EXPECT_EQ(connect(dosya_, dosya_site(), credentials("", "wrong")), CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged_error("dosya.dev didn't accept the API key. Create a new one under API keys "
                   "in your dosya.dev profile."));
  // A refused key gets the one sentence that says what to do, without a second line quoting the
  // raw reply.
  EXPECT_THAT(lines(), ::testing::Not(::testing::Contains(HasSubstr("dosya.dev returned"))));
  EXPECT_FALSE(dosya_.is_connected());
}

TEST_F(DosyaTest, ListingsPageThroughFilesAndCacheFolders) {
  auto& store = fake_.store();
  const std::string a = store.make_folders("/a/b/c");
  // File i has i bytes, so f0 is empty and f4 has 4. The size checked below thus also tells that
  // the entry is the right one.
  for (int i = 0; i < 5; ++i) store.put_file(fmt::format("/a/f{}", i), std::string(i, 'x'));
  store.put_file("/a/bad\x01name", "x");
  // Six files, counting the one with the control character, make three pages of two.
  fake_.set_page_size(2);
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  fake_.service().clear();
  auto listed = list(dosya_, {}, "/a");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& e : listed->entries) names.push_back((e.is_dir ? "d " : "f ") + e.name);
  // The name with the control character isn't listed; it is counted in the line about skipped
  // entries instead.
  EXPECT_THAT(names, ElementsAre("d b", "f f0", "f f1", "f f2", "f f3", "f f4"));
  EXPECT_EQ(listed->entries[5].size, 4u);
  EXPECT_TRUE(listed->entries[0].mtime);
  // The root (no folder_id), then a's three pages.
  const auto pages = calls("GET", "/api/files");
  ASSERT_EQ(pages.size(), 4u);
  // The backend asks for 500 entries a page but gets 2, so it must go on by the page count of the
  // reply and not by its own page size.
  EXPECT_EQ(pages[0].query, "workspace_id=ws_1&per_page=500&page=1&sort=name&dir=asc");
  EXPECT_THAT(pages[3].query, HasSubstr("page=3&sort=name&dir=asc&folder_id=id"));
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("Skipped 1 entry whose")));
  EXPECT_TRUE(logged("Listed /a"));

  // /a/b is known from a's listing; /a/b/c needs b's listing only.
  fake_.service().clear();
  ASSERT_TRUE(list(dosya_, {"a", "b"}, "c"));
  EXPECT_EQ(listings(), 2u);  // b, then c itself

  // Unusable entries stay out of the listing and the cache.
  fake_.service().script(
      "GET", "/api/files",
      {FakeResponse::json(json{
          {"ok", true},
          {"folders", json::array({json{{"id", std::string(129, 'i')}, {"name", "long"}},
                                   json{{"id", "d1"}, {"name", 5}},
                                   json{{"id", "d2"}, {"name", "fine"}, {"created_at", "x"}}})},
          {"files", json::array({json{{"name", "s"}, {"size_bytes", -1}},
                                 json{{"name", "t"}, {"size_bytes", 1.5}}})}}
                              .dump())});
  // The scripted reply holds a folder with an id of 129 characters, one with a number for a name,
  // and a usable one. The first two are dropped. A time that is text, or a size that is negative
  // or fractional, costs the entry just that value and not its place in the listing.
  auto odd = list(dosya_, {});
  ASSERT_TRUE(odd);
  names.clear();
  for (const auto& e : odd->entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("fine", "s", "t"));
  EXPECT_FALSE(odd->entries[0].mtime);
  EXPECT_FALSE(odd->entries[1].size);
  EXPECT_FALSE(odd->entries[2].size);
  EXPECT_TRUE(dosya_.cache().find({"fine"}));
  // An id that can't be used must not be cached either, or later calls below that folder would
  // send it.
  EXPECT_FALSE(dosya_.cache().find({"long"}));

  forget();
  EXPECT_EQ(list(dosya_, {}, "/nowhere").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /nowhere not found"));
  // Names are matched exactly.
  forget();
  EXPECT_EQ(list(dosya_, {}, "/A").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /A not found"));
}

TEST_F(DosyaTest, FoldersAreMadeUnderTheirParentsAndRemovedWhenEmpty) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  // One call makes both levels, the upper one first, because the second request needs the id that
  // the first one returned.
  ASSERT_EQ(mkdir(dosya_, {"a", "b"}), CommandResult::Ok);
  const auto made = calls("POST", "/api/folders");
  ASSERT_EQ(made.size(), 2u);
  // The body is compared as text, so the order of its fields counts. The root has no id and is
  // sent as null.
  EXPECT_EQ(made[0].body, R"({"name":"a","parent_id":null,"workspace_id":"ws_1"})");
  EXPECT_EQ(json::parse(made[1].body)["parent_id"], fake_.store().resolve("/a")->id);
  EXPECT_TRUE(fake_.store().resolve("/a/b"));
  fake_.service().clear();
  ASSERT_EQ(mkdir(dosya_, {"a", "b"}), CommandResult::Ok);
  // Making a folder that is already there succeeds without sending a creation.
  EXPECT_TRUE(calls("POST", "/api/folders").empty());

  // Both texts lead to the root when read from the root, and both are refused before a request
  // goes out.
  for (const std::string text : {"/", ".."}) {
    fake_.service().clear();
    forget();
    EXPECT_EQ(rmdir(dosya_, {}, text), CommandResult::Failed) << text;
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
    EXPECT_EQ(fake_.service().request_count(), 0u);
  }
  forget();
  // The folder still holds "b". The service decides that and not the backend, so the log has its
  // 409 reply and then the plain sentence.
  EXPECT_EQ(rmdir(dosya_, {}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("dosya.dev returned 409 Conflict: Folder is not empty"));
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  // After the refused removal nothing below the folder is left in the cache, so the next removal
  // of "b" has to look it up afresh.
  EXPECT_FALSE(dosya_.cache().find({"a", "b"}));

  // The service finishes a removal later: asked again a second apart.
  fake_.delay_removals(2);
  // Two replies say that the removal isn't finished and the third confirms it: three requests with
  // two waits between them, on the test's clock and not in real time.
  ASSERT_EQ(rmdir(dosya_, {"a"}, "b"), CommandResult::Ok);
  EXPECT_FALSE(fake_.store().resolve("/a/b"));
  EXPECT_EQ(clock_->waits(), std::vector<std::chrono::nanoseconds>(2, std::chrono::seconds(1)));
  // Far more delays than the backend has patience for, so it gives up after 30 requests.
  fake_.delay_removals(1000);
  forget();
  EXPECT_EQ(rmdir(dosya_, {}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("dosya.dev is still removing the folder. Try again in a moment."));
  // The record was last cleared in the loop over "/" and "..". Since then came one refused
  // removal, three for "b" and thirty for the one that was given up.
  EXPECT_EQ(calls("DELETE", "/api/folders/").size(), 30u + 3u + 1u);
}

TEST_F(DosyaTest, DeletesGoOnAfterAMissingFileAndStopWhenBusy) {
  fake_.store().put_file("/d/a", "1");
  fake_.store().put_file("/d/c", "1");
  fake_.trash_first(true);
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  // The missing "b" makes the result a failure, but it must not keep "c" from being deleted after
  // it.
  EXPECT_EQ(remove(dosya_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /d/b not found"));
  EXPECT_FALSE(fake_.store().resolve("/d/a"));
  EXPECT_FALSE(fake_.store().resolve("/d/c"));
  EXPECT_EQ(calls("DELETE", "/api/files/").size(), 4u);  // each in the trash, then for good

  // The folder's pages are read once for all the names.
  for (const std::string name : {"p", "q", "r", "s", "t"})
    fake_.store().put_file("/f/" + name, "1");
  const std::string f = fake_.store().resolve("/f")->id;
  fake_.set_page_size(2);
  fake_.service().clear();
  EXPECT_EQ(remove(dosya_, {"f"}, {"p", "r", "t"}), CommandResult::Ok);
  std::size_t pages = 0;
  // Counts the listings of this one folder by its id at the end of the query, so those that find
  // the folder from the root don't count. Five files in pages of two make three.
  for (const auto& r : calls("GET", "/api/files")) pages += r.query.ends_with("folder_id=" + f);
  EXPECT_EQ(pages, 3u);
  for (const std::string name : {"p", "r", "t"}) EXPECT_FALSE(fake_.store().resolve("/f/" + name));
  EXPECT_TRUE(fake_.store().resolve("/f/q"));
  EXPECT_TRUE(fake_.store().resolve("/f/s"));

  fake_.store().put_file("/e/a", "1");
  fake_.store().put_file("/e/b", "1");
  // Four busy answers are enough to end the deletion of the first file. That "b" is still there
  // shows the rest wasn't tried, and a service that stays busy also ends the connection.
  fake_.service().script("DELETE", "/api/files/",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  EXPECT_EQ(remove(dosya_, {"e"}, {"a", "b"}), CommandResult::TimedOut);
  EXPECT_TRUE(fake_.store().resolve("/e/b"));
  EXPECT_FALSE(dosya_.is_connected());
}

TEST_F(DosyaTest, RenamesSendOneRequestAndNeverReplace) {
  auto& store = fake_.store();
  store.put_file("/a/x.txt", "x");
  store.make_folders("/a/sub/deep");
  store.make_folders("/b");
  store.put_file("/b/taken", "keep");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  // Puts "/a/sub" into the cache, so the check after the loop can show that moving the folder took
  // the old path out.
  ASSERT_TRUE(list(dosya_, {}, "/a/sub"));

  // The cases build on one another: the second moves the "y.txt" that the first one made, and the
  // fourth moves the folder that the third renamed. Their order can't be changed.
  const struct {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    std::vector<std::string> sent;
  } cases[] = {
      {{"a"},
       "x.txt",
       {"a"},
       "y.txt",
       {"PUT /api/files/move {\"folder_id\":\"A\",\"name\":\"y.txt\"}"}},
      {{"a"}, "y.txt", {"b"}, "y.txt", {"PUT /api/files/move {\"folder_id\":\"B\"}"}},
      {{"a"}, "sub", {"a"}, "renamed", {"PUT /api/folders/rename {\"name\":\"renamed\"}"}},
      {{"a"},
       "renamed",
       {},
       "top",
       {"PUT /api/folders/move {\"name\":\"top\",\"parent_id\":null}"}},
  };
  // Ids stay the same through renames, so they are taken once here and used to make the requests
  // readable.
  const std::string a = store.resolve("/a")->id;
  const std::string b = store.resolve("/b")->id;
  for (const auto& c : cases) {
    fake_.service().clear();
    ASSERT_EQ(rename(dosya_, c.from, c.from_name, c.to, c.to_name), CommandResult::Ok)
        << c.from_name;
    std::vector<std::string> sent;
    for (const auto& r : fake_.service().requests()) {
      // Lookups are left out; the rule under test is that one changing request does the work.
      if (r.method != "PUT") continue;
      // The search starts behind "/api/", so it finds the slash in front of the id.
      // "/api/files/ID/move" then becomes "/api/files/move", with the part behind the last slash
      // added back.
      const auto id_at = r.path.find('/', 5);
      std::string path = r.path.substr(0, id_at) + r.path.substr(r.path.rfind('/'));
      std::string body = r.body;
      // The ids differ from run to run, so they are replaced by the letters the expected texts
      // use.
      for (const auto& [id, mark] : {std::pair(a, "A"), std::pair(b, "B")}) {
        for (auto at = body.find(id); at != std::string::npos; at = body.find(id)) {
          body.replace(at, id.size(), mark);
        }
      }
      sent.push_back(r.method + " " + path + " " + body);
    }
    // A file goes through "move" even when just its name changes, and the name is left out when it
    // stays the same. A folder that stays in place uses "rename"; one that goes to the root is
    // moved with a null parent.
    EXPECT_EQ(sent, c.sent) << c.from_name;
  }
  EXPECT_TRUE(store.resolve("/top/deep"));
  EXPECT_FALSE(dosya_.cache().find({"a", "sub"}));
  ASSERT_TRUE(list(dosya_, {}, "/top/deep"));

  forget();
  // The name is already taken in the folder, so the rename is refused and the file there keeps its
  // bytes.
  EXPECT_EQ(rename(dosya_, {"b"}, "y.txt", {"b"}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/b/taken already exists."));
  EXPECT_EQ(store.file_bytes("/b/taken"), "keep");
  fake_.service().clear();
  // A rename onto itself would find its own name taken. It counts as done instead, and nothing is
  // sent.
  EXPECT_EQ(rename(dosya_, {"b"}, "taken", {"b"}, "taken"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
}

TEST_F(DosyaTest, FilesMakeTheRoundTripWholeAndInParts) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  constexpr std::uint64_t kPart = 256 * 1024;
  // Part size 0 makes the fake take files whole, so the first round has no parts. The second round
  // sends the same names again in parts of 256 KiB.
  for (const std::uint64_t part : {std::uint64_t{0}, kPart}) {
    fake_.set_part_size(part);
    for (const std::uint64_t size : round_trip_sizes(kPart)) {
      // Empty files can't be stored by the service; the refusal is checked at the end of this
      // test.
      if (size == 0) continue;
      // The part size is in the local name too, so the second round can't read back a copy left by
      // the first.
      const auto source = local_file(fmt::format("s{}-{}", part, size), size, size + part);
      const std::string name = fmt::format("f{}", size);
      ASSERT_EQ(transfer(dosya_, source, {"up", "deep"}, name, true), CommandResult::Ok) << size;
      const auto back = local_ / fmt::format("b{}-{}", part, size);
      ASSERT_EQ(transfer(dosya_, back, {"up", "deep"}, name, false), CommandResult::Ok) << size;
      EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
    }
  }
  const auto sessions = fake_.sessions();
  EXPECT_TRUE(sessions[0].parts.empty());
  // Four parts of 262144 bytes mean that the last file has more than 786432 and at most 1048576
  // bytes.
  EXPECT_EQ(sessions.back().parts.size(), 4u);
  // The second round replaced the first round's files, naming them.
  EXPECT_TRUE(json::parse(sessions.back().init).contains("file_id"));
  EXPECT_FALSE(json::parse(sessions[0].init).contains("file_id"));
  // "/up" and "/up/deep" are made by the first upload; the ones after it find them.
  EXPECT_EQ(calls("POST", "/api/folders").size(), 2u);

  // The source time is the file's, in whole seconds rounded down.
  const auto early = local_file("early", 10, 5);
  // Half a second before the epoch has to become -1 and not 0. Uploads round down, unlike the
  // times in listings, which are cut toward zero.
  std::filesystem::last_write_time(
      early, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                 std::chrono::milliseconds(-500))));
  ASSERT_EQ(transfer(dosya_, early, {}, "early", true), CommandResult::Ok);
  EXPECT_EQ(fake_.sessions().back().mtime, "-1");
  EXPECT_EQ(json::parse(fake_.sessions().back().init)["folder_id"], nullptr);

  const auto empty = local_ / "empty";
  test::write_file(empty, "");
  fake_.service().clear();
  forget();
  // The size is checked before the target folder, so "/new" isn't created for a file that can't be
  // sent.
  EXPECT_EQ(transfer(dosya_, empty, {"new"}, "empty", true), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("dosya.dev can't store empty files."));
  EXPECT_EQ(fake_.service().request_count(), 0u);
}

TEST_F(DosyaTest, PartLayoutsAreCheckedBeforeAnyPartGoes) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const auto ten = local_file("ten", 10, 1);
  fake_.set_resumable(R"({"part_size":4,"total_parts":3})");
  // Ten bytes go as 4, 4 and 2. The parts are numbered from 1, so number 3 is the short one.
  ASSERT_EQ(transfer(dosya_, ten, {}, "ten", true), CommandResult::Ok);
  const auto sent = fake_.sessions().back().parts;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.at(1).size(), 4u);
  EXPECT_EQ(sent.at(3).size(), 2u);
  EXPECT_EQ(fake_.store().file_bytes("/ten"), bytes_of(ten));

  const struct {
    std::string resumable;
    std::string line;
  } impossible[] = {
      {R"({"part_size":4,"total_parts":2})",
       "dosya.dev asked for an impossible part layout (2 parts of 4 bytes for 10 bytes)."},
      {R"({"part_size":4,"total_parts":4})",
       "dosya.dev asked for an impossible part layout (4 parts of 4 bytes for 10 bytes)."},
      {R"({"part_size":4.0,"total_parts":"3"})",
       "dosya.dev asked for an impossible part layout (0 parts of 0 bytes for 10 bytes)."},
      {R"(false)",
       "dosya.dev asked for an impossible part layout (0 parts of 0 bytes for 10 bytes)."},
  };
  // 4.0 is no whole number in JSON terms and "3" is text, so both read as 0, just like a layout
  // that is no object. The message shows the values as they were read.
  for (const auto& c : impossible) {
    fake_.set_resumable(c.resumable);
    forget();
    EXPECT_EQ(transfer(dosya_, ten, {}, "ten", true), CommandResult::Failed) << c.resumable;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
    // The layout arrives in the reply that opens the session, so the session already exists when
    // the layout is refused and has to be deleted.
    EXPECT_TRUE(aborted_eventually()) << c.resumable;
    EXPECT_TRUE(fake_.sessions().back().parts.empty());
  }
}

TEST_F(DosyaTest, BusyUploadSlotsAreWaitedForTenMinutesAtMost) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const auto source = local_file("s", 100, 2);
  // Two refusals and then a free slot: one line and one wait of 5 seconds for each refusal.
  fake_.refuse_sessions(2);
  ASSERT_EQ(transfer(dosya_, source, {}, "s", true), CommandResult::Ok);
  EXPECT_EQ(count_of("All upload slots on dosya.dev are busy, waiting\u2026"), 2u);
  EXPECT_EQ(clock_->waits(), std::vector<std::chrono::nanoseconds>(2, std::chrono::seconds(5)));

  fake_.refuse_sessions(1000);
  forget();
  EXPECT_EQ(transfer(dosya_, source, {}, "s", true), CommandResult::Failed);
  // 120 waits of 5 seconds are 600 seconds, or ten minutes. The clock still holds the two waits
  // from before, while the log was emptied, so the next count is 120 alone.
  EXPECT_EQ(clock_->waits().size(), 2u + 120u);
  EXPECT_EQ(count_of("All upload slots on dosya.dev are busy, waiting\u2026"), 120u);
}

TEST_F(DosyaTest, DownloadsFollowTheRedirectLinkAndResume) {
  const std::string content(300, 'q');
  fake_.store().put_file("/f", content);
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  // The link may be a full address, lead to another host, or be a path on the service itself, and
  // the same bytes must arrive in all three cases.
  for (const auto form : {FakeDosya::LinkForm::Absolute, FakeDosya::LinkForm::OtherHost,
                          FakeDosya::LinkForm::SamePath}) {
    fake_.set_link_form(form);
    const auto target = local_ / fmt::format("f{}", static_cast<int>(form));
    ASSERT_EQ(transfer(dosya_, target, {}, "f", false), CommandResult::Ok);
    EXPECT_EQ(bytes_of(target), content);
  }
  // Two of the three downloads were fetched from the separate content server.
  EXPECT_EQ(fake_.content().request_count(), 2u);
  fake_.set_link_form(FakeDosya::LinkForm::OtherHost);

  const auto target = local_ / "r";
  test::write_partial_download(target, content.substr(0, 100));
  ASSERT_EQ(transfer(dosya_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(fake_.content().requests().back().header("Range"), "bytes=100-");
  EXPECT_EQ(bytes_of(target), content);
  // The server now sends the whole file in spite of the range, so the two bytes on disk must be
  // overwritten. As the content is nothing but "q", appending would show in the length alone: 302
  // instead of 300.
  fake_.ignore_ranges(true);
  test::write_partial_download(target, "qq");
  forget();
  ASSERT_EQ(transfer(dosya_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);
  EXPECT_TRUE(
      logged("The server ignored the resume request, so the whole file is being downloaded"));
  // The listed size says the copy is whole: no link is asked for.
  const std::size_t asked = downloads();
  // The finished copy of 300 bytes is marked as partial again, so the resume must notice by the
  // size that nothing is missing.
  test::mark_partial_download(target);
  forget();
  ASSERT_EQ(transfer(dosya_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_EQ(downloads(), asked);

  // Links that cannot be used.
  fake_.set_location("ftp://127.0.0.1/x");
  forget();
  // An ftp address can't be followed, so the redirect itself is reported as the failure.
  EXPECT_EQ(transfer(dosya_, local_ / "g", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The server returned 302 Found"));
  // A good envelope without a Location is a different failure and has its own sentence.
  fake_.service().script("GET", "/api/files/", {FakeResponse::json(R"({"ok":true})")});
  forget();
  EXPECT_EQ(transfer(dosya_, local_ / "g", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("dosya.dev didn't give a download link for this file."));
  // A link is followed whatever the status that carries it.
  fake_.set_location(std::nullopt);
  const std::string id = fake_.store().resolve("/f")->id;
  // Even a 404 is followed when it has a usable Location, so the link is looked at before the
  // status.
  fake_.service().script(
      "GET", "/api/files/" + id,
      {FakeResponse::text(404, "").with_header("Location", fake_.content().url("/blob/" + id))});
  ASSERT_EQ(transfer(dosya_, local_ / "h", {}, "f", false), CommandResult::Ok);
  EXPECT_EQ(bytes_of(local_ / "h"), content);

  forget();
  EXPECT_EQ(transfer(dosya_, local_ / "g", {}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /missing not found"));
}

TEST_F(DosyaTest, AFailedPartDeletesTheSession) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  fake_.set_part_size(4);
  const auto source = local_file("s", 10, 7);
  // Parts of 4 bytes make three of this file. The first is accepted and the second gets a 503, and
  // that one reply ends the transfer.
  fake_.service().script("PUT", "/api/upload/",
                         {FakeResponse::json(R"({"ok":true})"), FakeResponse::text(503, "busy")});
  EXPECT_EQ(transfer(dosya_, source, {}, "s", true), CommandResult::TimedOut);
  EXPECT_TRUE(aborted_eventually());
  EXPECT_FALSE(dosya_.is_connected());
  // The part that was accepted must not leave a file behind in the account.
  EXPECT_FALSE(fake_.store().resolve("/s"));

  // A cancel in the middle deletes the session as well.
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  auto slow = FakeResponse::json(R"({"ok":true})");
  // Holds back the reply to the second part for 5 seconds, so the cancel arrives while the request
  // is still under way.
  slow.head_delay = 5s;
  fake_.service().script("PUT", "/api/upload/",
                         {FakeResponse::json(R"({"ok":true})"), std::move(slow)});
  // The record wasn't cleared, so the two parts of the failed upload count as well. The fourth PUT
  // is the delayed one.
  auto cancel = cancel_once([this] { return calls("PUT", "/api/upload/").size() >= 4; }, 20ms);
  EXPECT_EQ(transfer(dosya_, source, {}, "s", true), CommandResult::Cancelled);
  EXPECT_TRUE(aborted_eventually());
  // One session from the failed upload and one from the cancelled one, so the deletion seen just
  // above belongs to the second.
  EXPECT_EQ(fake_.sessions().size(), 2u);
  EXPECT_FALSE(fake_.store().resolve("/s"));
}

TEST_F(DosyaTest, PermissionsAndRawCommandsAreRefused) {
  // No connect comes first: both refusals are given without a connection. Permissions get the
  // general line and raw commands one that names the service.
  EXPECT_EQ(run(dosya_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("This server type can't do that"));
  EXPECT_EQ(run(dosya_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("dosya.dev can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
