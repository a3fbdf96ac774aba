// The SugarSync backend against an account written from the XML API the backend relies on (no
// SugarSync account can be reached here): addresses, escaping and entries; sign-in with the
// developer app's keys, access tokens renewed ahead of their expiry, listings in pages and
// references followed only on the service's own server, paths without case with the exact name
// first, folder and file operations with Deleted Files, and transfers that remove what a failed
// or cancelled upload made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/sugarsync/backend.hpp"
#include "support/fake_sugarsync.hpp"
#include "support/partial_download.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using sugarsync::SugarSyncBackend;
using test::FakeSugarSync;
using ::testing::ElementsAre;

// --- Pure pieces -------------------------------------------------------------------------

TEST(SugarSyncParts, AddressesAndEscaping) {
  const struct {
    std::string host;
    std::uint16_t port;
    std::string url;
  } hosts[] = {
      {"", 443, "https://api.sugarsync.com"},
      {" API.SugarSync.com ", 8443, "https://api.sugarsync.com"},
      {"http://sync.example//", 0, "http://sync.example"},
      {"sync.example", 8443, "https://sync.example:8443"},
      {"https://sync.example:9000/", 443, "https://sync.example:9000"},
      {"HTTP://sync.example", 0, "http://sync.example"},
  };
  for (const auto& h : hosts) {
    EXPECT_EQ(sugarsync::sugarsync_base_url(h.host, h.port), h.url) << h.host;
  }

  EXPECT_EQ(sugarsync::sugarsync_xml_escape("&<>\"'"), "&amp;&lt;&gt;&quot;&apos;");
  EXPECT_EQ(sugarsync::sugarsync_xml_escape("a&amp;b \u00e9"), "a&amp;amp;b \u00e9");
  EXPECT_EQ(sugarsync::sugarsync_xml_body("<a/>"), R"(<?xml version="1.0" encoding="UTF-8"?><a/>)");

  const struct {
    std::string url;
    bool same;
  } addresses[] = {
      {"https://h.example", true},          {"https://h.example/folder/1", true},
      {"https://h.example.evil/x", false},  {"https://h.examplex", false},
      {"http://h.example/folder/1", false}, {"https://H.example/folder/1", false},
  };
  for (const auto& a : addresses) {
    EXPECT_EQ(sugarsync::sugarsync_same_server("https://h.example", a.url), a.same) << a.url;
  }
}

TEST(SugarSyncParts, EntriesOfAFolder) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<collectionContents>
    <collection type="folder"><displayName> Photos </displayName><ref>https://h/folder/1</ref>
      <timeCreated>2024-05-01T10:00:00.000Z</timeCreated></collection>
    <file><displayName>a</displayName><ref>https://h/file/2</ref><size>+12</size>
      <lastModified>junk</lastModified></file>
    <file><displayName>b</displayName><ref>https://h/file/3</ref><size>-1</size></file>
    <file><displayName>c</displayName><ref>https://h/file/4</ref><size>1x</size></file>
    <file><displayName>d</displayName><ref>https://h/file/5</ref><size>+</size></file>
    <file><displayName></displayName><ref>https://h/file/6</ref></file>
    <file><displayName>e</displayName></file>
    <!-- a comment --><other><displayName>f</displayName><ref>https://h/x/7</ref></other>
  </collectionContents>)"));
  std::vector<sugarsync::SugarSyncItem> items;
  for (const auto element : doc.document_element().children()) {
    if (auto item = sugarsync::sugarsync_read_item(element)) items.push_back(*item);
  }
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].name, "Photos");
  EXPECT_TRUE(items[0].is_dir);
  EXPECT_FALSE(items[0].size);
  EXPECT_EQ(items[0].modified,
            core::FileTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) +
                std::chrono::hours(10));
  EXPECT_EQ(items[1].size, 12u);
  EXPECT_FALSE(items[1].modified);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(items[i].size) << items[i].name;
}

// --- Against the fake account ------------------------------------------------------------

class SugarSyncTest : public DriveTest {
 protected:
  SugarSyncTest() {
    site_ = site(core::kProtocolSugarSync, fake_.service().base_url());
    core::server_set_extra_setting(site_, "app_id", FakeSugarSync::kApp);
    core::server_set_extra_setting(site_, "access_key_id", FakeSugarSync::kKeyId);
    core::server_set_extra_setting(site_, "private_access_key", FakeSugarSync::kPrivateKey);
  }
  ~SugarSyncTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  using DriveTest::connect;
  CommandResult connect(SugarSyncBackend& backend) {
    return connect(backend, site_, credentials(" me@example.com ", FakeSugarSync::kPassword));
  }
  CommandResult connect() { return connect(backend_); }
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view fragment = "") {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.target.find(fragment) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::optional<test::FakeItem> remote(std::string_view path) {
    return fake_.store().resolve(path);
  }
  std::string folder(const std::string& parent, const std::string& name) {
    return fake_.store().add_folder(parent, name);
  }
  bool removed_after_wait(std::string_view path) {
    for (int i = 0; i < 100 && remote(path); ++i) {
      fake_.service().wait_requests(fake_.service().request_count() + 1, 50ms);
    }
    return !remote(path);
  }

  FakeSugarSync fake_;
  core::Server site_;
  SugarSyncBackend backend_;
  std::string root_ = fake_.top();
};

TEST_F(SugarSyncTest, SignsInWithTheAppsKeys) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::string base = fake_.service().base_url();
  EXPECT_EQ(backend_.base_url(), base);
  EXPECT_EQ(backend_.sync_folders_ref(), base + "/folder/root");
  EXPECT_EQ(backend_.deleted_ref(), base + "/folder/deleted");
  EXPECT_TRUE(logged(fmt::format("Opening a connection to {}\u2026", base.substr(7))));
  EXPECT_TRUE(logged("Signed in as me@example.com"));
  // The password's "&<>\"'" reached the service escaped once (the fake compares it whole).
  EXPECT_THAT(calls("POST", "/app-authorization").at(0).body,
              ::testing::HasSubstr("<password>p&amp;&lt;&gt;&quot;&apos;w</password>"));
  EXPECT_EQ(calls("GET", "/user").at(0).header("Authorization"), base + "/authorization/a1");
  EXPECT_FALSE(any_line_holds("/authorization/a1"));
  EXPECT_FALSE(any_line_holds("private&key"));
  run(backend_.disconnect(ctx()));
  EXPECT_FALSE(backend_.home_path());
}

TEST_F(SugarSyncTest, SignInFailuresSaySo) {
  const std::string base = fake_.service().base_url();
  const struct {
    std::string name;
    std::function<void(core::Server&)> arrange;
    CommandResult result;
    std::string line;
  } cases[] = {
      {"no key", [](core::Server& s) { core::server_set_extra_setting(s, "access_key_id", "  "); },
       CommandResult::FailedFinal,
       "Enter the App ID, Access Key ID and Private Access Key of your SugarSync developer app."},
      {"refused", [](core::Server& s) { core::server_set_extra_setting(s, "app_id", "/sc/other"); },
       CommandResult::FailedFinal,
       "SugarSync didn't accept the sign-in. Check your email address, password and the app's "
       "keys."},
      {"no refresh token",
       [this](core::Server&) {
         fake_.service().script("POST", "/app-authorization", {FakeResponse::text(201, "")});
       },
       CommandResult::FailedFinal, "SugarSync returned no refresh token."},
      {"non-ASCII refresh token",
       [this, base](core::Server&) {
         fake_.service().script("POST", "/app-authorization",
                                {FakeResponse::text(201, "").with_header(
                                    "Location", base + "/app-authorization/\xc3\xa9")});
       },
       CommandResult::FailedFinal, "SugarSync returned no refresh token."},
      {"no access token",
       [this](core::Server&) {
         fake_.service().script("POST", "/authorization", {FakeResponse::xml("<authorization/>")});
       },
       CommandResult::FailedFinal, "SugarSync returned no access token."},
      {"foreign sync folders",
       [this](core::Server&) {
         fake_.service().script(
             "GET", "/user",
             {FakeResponse::xml(
                 "<user><syncfolders>https://elsewhere.example/f/contents</syncfolders></user>")});
       },
       CommandResult::Failed,
       "SugarSync returned an unexpected Sync Folders address: "
       "https://elsewhere.example/f/contents"},
      {"short sync folders",
       [this](core::Server&) {
         fake_.service().script(
             "GET", "/user",
             {FakeResponse::xml("<user><syncfolders>contents</syncfolders></user>")});
       },
       CommandResult::Failed, "SugarSync returned an unexpected Sync Folders address: contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    fake_.service().clear();
    core::Server server = site_;
    c.arrange(server);
    SugarSyncBackend backend;
    EXPECT_EQ(connect(backend, server, credentials("me@example.com", FakeSugarSync::kPassword)),
              c.result);
    EXPECT_FALSE(backend.is_connected());
    EXPECT_TRUE(logged_error(c.line));
    if (c.name == "no key") {
      EXPECT_EQ(fake_.service().request_count(), 0u);
    }
  }
  forget();
  site_.host = "http://sync.example.com";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(any_line_holds("is plain HTTP"));
}

TEST_F(SugarSyncTest, AccessTokensAreRenewedAheadOfTheirExpiryAndOnceAfterA401) {
  // Whole seconds, so that an expiration text names the instant exactly.
  const auto now = clock_->now();
  clock_->advance(std::chrono::seconds(1) - (now - std::chrono::floor<std::chrono::seconds>(now)));
  auto expiring_in = [this](std::chrono::seconds ahead) {
    fake_.set_expiration(test::utc_seconds(clock_->now() + ahead));
  };
  expiring_in(std::chrono::seconds(300));
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(fake_.access_tokens_issued(), 1u);
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_EQ(fake_.access_tokens_issued(), 1u);
  clock_->advance(std::chrono::seconds(1));  // now 299 s ahead
  expiring_in(std::chrono::seconds(3600));
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_EQ(fake_.access_tokens_issued(), 2u);
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_EQ(fake_.access_tokens_issued(), 2u);

  // A refusal of a live token is mended once with a new one from the refresh token, and the
  // request sent again; a second refusal in a row is the request's failure.
  fake_.service().script("GET", "/folder/root/contents", {FakeResponse::text(401, "Expired")});
  forget();
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_EQ(fake_.access_tokens_issued(), 3u);
  EXPECT_EQ(calls("GET", "/folder/root/contents").back().header("Authorization"),
            fake_.service().base_url() + "/authorization/a3");
  fake_.service().script("GET", "/folder/root/contents",
                         {FakeResponse::text(401, "Expired"), FakeResponse::text(401, "Expired")});
  forget();
  EXPECT_FALSE(list(backend_, {}));
  EXPECT_EQ(fake_.access_tokens_issued(), 4u);
  EXPECT_TRUE(any_line_holds("401"));

  // Without an expiration a token serves one request.
  fake_.set_expiration(std::nullopt);
  clock_->advance(std::chrono::hours(1));
  ASSERT_TRUE(list(backend_, {}));
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_EQ(fake_.access_tokens_issued(), 6u);
}

TEST_F(SugarSyncTest, ListsInPagesAndFollowsOnlyItsOwnServer) {
  fake_.set_page_size(3);
  const std::string photos = folder(root_, "Photos");
  for (int i = 0; i < 6; ++i) fake_.store().add_file(photos, fmt::format("p{}", i), "123");
  fake_.store().add_file(photos, "..", "x");
  fake_.store().add_file(photos, "a&b", "x");
  folder(photos, "Inner");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  forget();
  auto listing = list(backend_, {"photos"});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 8u);
  EXPECT_TRUE(logged("Skipped 1 entry whose names cannot be used, such as \"..\"."));
  EXPECT_EQ(calls("GET", "/folder/" + photos + "/contents").size(), 3u);
  EXPECT_THAT(calls("GET", "/folder/" + photos + "/contents").back().query, "max=500&start=6");
  const auto a = std::find_if(listing->entries.begin(), listing->entries.end(),
                              [](const DirEntry& e) { return e.name == "a&b"; });
  ASSERT_NE(a, listing->entries.end());
  EXPECT_EQ(a->size, 1u);
  EXPECT_EQ(a->mtime_precision, kTimePrecisionSecond);
  EXPECT_EQ(backend_.home_path(), unix_path({"photos"}));
  // Browsing down resolves from the cache.
  fake_.service().clear();
  ASSERT_TRUE(list(backend_, {"Photos", "Inner"}));
  EXPECT_EQ(fake_.service().request_count(), 1u);

  EXPECT_FALSE(list(backend_, {"photos", "nowhere", "deeper"}));
  EXPECT_TRUE(logged_error("The folder /photos/nowhere doesn't exist."));

  // Of two folders that differ only in case, the exact name wins.
  const std::string lower_photos = folder(root_, "photos");
  fake_.store().add_file(lower_photos, "only-here", "1");
  SugarSyncBackend fresh;
  ASSERT_EQ(connect(fresh), CommandResult::Ok);
  EXPECT_THAT(entry_names(*list(fresh, {"photos"})), ElementsAre("f only-here"));
  EXPECT_EQ(list(fresh, {"Photos"})->entries.size(), 8u);
  forget();
  EXPECT_EQ(transfer(fresh, local_ / "x", {}, "PHOTOS", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Several items are called PHOTOS."));

  // References on another server are never followed.
  fake_.foreign_refs(true);
  SugarSyncBackend misled;
  ASSERT_EQ(connect(misled), CommandResult::Ok);
  fake_.service().clear();
  forget();
  EXPECT_FALSE(list(misled, {"Photos"}));
  EXPECT_TRUE(
      logged_error("SugarSync returned a link to another server; Quillon won't follow it."));
  EXPECT_EQ(calls("GET", "/folder/" + photos).size(), 0u);

  // A page that is not XML.
  fake_.foreign_refs(false);
  fake_.service().script("GET", "/folder/root/contents", {FakeResponse::text(200, "<a>")});
  EXPECT_FALSE(list(backend_, {}));
  EXPECT_TRUE(any_line_holds("isn't valid XML"));
  EXPECT_EQ(backend_.home_path(), unix_path({"Photos", "Inner"}));
}

TEST_F(SugarSyncTest, FolderOperations) {
  const std::string top = folder(root_, "Top");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  EXPECT_EQ(mkdir(backend_, {"new"}), CommandResult::Ok);
  EXPECT_EQ(mkdir(backend_, {"top", "mid", "leaf"}), CommandResult::Ok);
  EXPECT_TRUE(remote("/new"));
  EXPECT_TRUE(remote("/Top/mid/leaf"));
  const auto posts = calls("POST", "/folder/");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].header("X-SugarSync-API-Version"), "1.5");
  EXPECT_THAT(posts[0].body, ::testing::HasSubstr("<syncFolder><displayName>new"));
  EXPECT_FALSE(posts[1].header("X-SugarSync-API-Version"));
  EXPECT_THAT(posts[1].body, ::testing::HasSubstr("<folder><displayName>mid"));
  fake_.service().clear();
  EXPECT_EQ(mkdir(backend_, {"Top", "mid", "leaf"}), CommandResult::Ok);
  EXPECT_TRUE(calls("POST").empty());
  fake_.omit_location(true);
  EXPECT_EQ(mkdir(backend_, {"Top", "x&y"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("SugarSync didn't return the new folder's ID."));
  EXPECT_TRUE(remote("/Top/x&y"));  // the name went out escaped
  fake_.omit_location(false);
  fake_.store().add_file(top, "f", "");
  EXPECT_EQ(mkdir(backend_, {"Top", "f", "g"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A file named f already exists"));

  fake_.service().clear();
  EXPECT_EQ(rmdir(backend_, {}, "/"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The root folder can't be removed."));
  EXPECT_EQ(fake_.service().request_count(), 0u);
  EXPECT_EQ(rmdir(backend_, {"Top"}, "mid"), CommandResult::Failed);  // holds an empty folder
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  EXPECT_EQ(rmdir(backend_, {"Top", "mid"}, "leaf"), CommandResult::Ok);
  EXPECT_FALSE(remote("/Top/mid/leaf"));
  EXPECT_FALSE(list(backend_, {"Top", "mid", "leaf"}));

  // Deleted files go to Deleted Files under the name asked for, unless deleted for good.
  fake_.store().add_file(top, "readme", "r");
  fake_.store().add_file(top, "three", "3");
  forget();
  EXPECT_EQ(remove(backend_, {"Top"}, {"README", "two", "mid", "three"}), CommandResult::Failed);
  EXPECT_THAT(fake_.deleted_files(), ElementsAre("README", "three"));
  EXPECT_TRUE(logged_error("/Top/two doesn't exist."));
  EXPECT_TRUE(logged_error("/Top/mid doesn't exist."));
  EXPECT_TRUE(remote("/Top/mid"));
  core::server_set_extra_setting(site_, "hard_delete", "1");
  SugarSyncBackend for_good;
  ASSERT_EQ(connect(for_good), CommandResult::Ok);
  EXPECT_EQ(remove(for_good, {"Top"}, {"f"}), CommandResult::Ok);
  EXPECT_FALSE(remote("/Top/f"));
  EXPECT_EQ(fake_.deleted_files().size(), 2u);
  EXPECT_EQ(calls("DELETE", "/file/").size(), 1u);
  // A refused sign-in stops the loop.
  fake_.store().add_file(top, "a", "1");
  fake_.store().add_file(top, "b", "1");
  fake_.service().script("DELETE", "/file/", {FakeResponse::text(403, "no")});
  EXPECT_EQ(remove(for_good, {"Top"}, {"a", "b"}), CommandResult::FailedFinal);
  EXPECT_TRUE(remote("/Top/b"));
}

TEST_F(SugarSyncTest, RenamesNeverReplaceAndDropTheCachedSubtree) {
  const std::string a = folder(root_, "a");
  const std::string b = folder(root_, "b");
  fake_.store().add_file(a, "x", "x");
  fake_.store().add_file(b, "Taken", "t");
  folder(folder(folder(a, "dir"), "deep"), "deeper");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"a"}, "x"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"b"}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/b/taken already exists."));
  EXPECT_EQ(remote("/b/Taken")->bytes, "t");
  EXPECT_EQ(rename(backend_, {"a"}, "X", {"b"}, "moved"), CommandResult::Ok);
  EXPECT_EQ(remote("/b/moved")->bytes, "x");
  EXPECT_EQ(calls("PUT", "/file/").size(), 1u);
  EXPECT_EQ(rename(backend_, {"b"}, "moved", {}, "in-root"), CommandResult::Ok);
  EXPECT_TRUE(remote("/in-root"));
  EXPECT_EQ(rename(backend_, {"a"}, "dir", {}, "dir"), CommandResult::Failed);
  EXPECT_TRUE(logged_error(
      "SugarSync can't move a folder into Sync Folders; create a new folder there instead."));

  ASSERT_TRUE(list(backend_, {"a", "dir", "deep", "deeper"}));
  EXPECT_EQ(rename(backend_, {"a"}, "dir", {"a"}, "dir2"), CommandResult::Ok);
  EXPECT_FALSE(list(backend_, {"a", "dir", "deep", "deeper"}));
  EXPECT_TRUE(logged_error("The folder /a/dir doesn't exist."));
  ASSERT_TRUE(list(backend_, {"a", "dir2", "deep", "deeper"}));
  EXPECT_EQ(rename(backend_, {"a"}, "gone", {"b"}, "z"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/a/gone doesn't exist."));
}

TEST_F(SugarSyncTest, TransfersRoundTrip) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (const std::uint64_t size : round_trip_sizes(65536)) {
    SCOPED_TRACE(size);
    const auto source = local_file(fmt::format("up-{}", size), size, size + 11);
    const std::string name = fmt::format("f{}.bin", size);
    ASSERT_EQ(transfer(backend_, source, {"in", "here"}, name, true), CommandResult::Ok);
    EXPECT_EQ(remote("/in/here/" + name)->bytes, bytes_of(source));
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(transfer(backend_, back, {"in", "here"}, name, false), CommandResult::Ok);
    EXPECT_EQ(bytes_of(back), bytes_of(source));
  }
  // Over a file of the same name in another case: its content replaced, nothing made.
  fake_.service().clear();
  const auto other = local_file("other", 100, 9);
  ASSERT_EQ(transfer(backend_, other, {"in", "here"}, "F0.BIN", true), CommandResult::Ok);
  EXPECT_EQ(remote("/in/here/f0.bin")->bytes, bytes_of(other));
  EXPECT_TRUE(calls("POST").empty());
  EXPECT_EQ(calls("PUT", "/data").size(), 1u);

  // Resumed from the local copy's end; nothing asked for when it is complete.
  const std::string content(1000, 'q');
  fake_.store().add_file(root_, "r", content);
  test::write_partial_download(local_ / "r", content.substr(0, 400));
  fake_.service().clear();
  ASSERT_EQ(transfer(backend_, local_ / "r", {}, "r", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(local_ / "r"), content);
  EXPECT_EQ(calls("GET", "/data").at(0).header("range"), "bytes=400-");
  fake_.service().clear();
  test::mark_partial_download(local_ / "r");
  ASSERT_EQ(transfer(backend_, local_ / "r", {}, "r", false, true), CommandResult::Ok);
  EXPECT_TRUE(calls("GET", "/data").empty());
}

TEST_F(SugarSyncTest, TransferFailuresLeaveNothingBehind) {
  folder(root_, "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  EXPECT_EQ(transfer(backend_, local_ / "d", {}, "dir", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/dir doesn't exist."));
  EXPECT_EQ(transfer(backend_, local_ / "d", {}, "none", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/none doesn't exist."));
  fake_.service().clear();
  EXPECT_EQ(transfer(backend_, local_file("s", 5), {}, "DIR", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/DIR is a folder."));
  EXPECT_TRUE(calls("POST").empty());
  EXPECT_EQ(transfer(backend_, local_ / "missing", {}, "s", true), CommandResult::FailedFinal);
  fake_.omit_location(true);
  EXPECT_EQ(transfer(backend_, local_file("s", 5), {}, "s", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("SugarSync returned no address for the new file."));
  fake_.omit_location(false);
  fake_.store().remove(remote("/s")->id);

  // The content refused after the entry was made: the entry is removed again.
  const auto source = local_file("big", 300000, 4);
  fake_.service().script("PUT", "/file/", {FakeResponse::text(503, "busy")});
  EXPECT_EQ(transfer(backend_, source, {}, "big", true), CommandResult::TimedOut);
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_TRUE(removed_after_wait("/big"));

  ASSERT_EQ(connect(), CommandResult::Ok);
  auto slow = FakeResponse::text(204, "");
  slow.head_delay = 5s;
  fake_.service().script("PUT", "/file/", {std::move(slow)});
  auto cancel = cancel_once([this] { return !calls("PUT", "/data").empty(); }, 20ms);
  fake_.service().clear();
  EXPECT_EQ(transfer(backend_, source, {}, "big2", true), CommandResult::Cancelled);
  EXPECT_TRUE(removed_after_wait("/big2"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
