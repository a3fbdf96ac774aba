/*
 * Checks two small lists kept in the configuration directory, recentservers.xml and bookmarks.xml,
 * by saving, loading and comparing, and by loading hand-written XML. Both loaders return their
 * list together with an error field, and both savers obey the kiosk option. The server list is
 * also cut to ten and needs the fixture's lock, which the bookmark saver doesn't take. The last
 * test needs no files: it runs the validation of a bookmark against an existing list.
 */
#include "storage/recent_bookmarks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "test_util.hpp"

namespace quillon::storage {
namespace {

namespace fs = std::filesystem;
using core::OptionId;
using test::read_file;
using test::write_file;

using ListsFixture = testutil::ConfigDirFixture;

// The index goes into both host and password, so an entry that moved or got another entry's
// password shows up: h3 must come with pw3.
core::Site numbered(int i) {
  core::Site site;
  site.server.host = "h" + std::to_string(i);
  site.credentials.user = "u";
  site.credentials.password = "pw" + std::to_string(i);
  site.credentials.logon_type = core::LogonType::Password;
  return site;
}

// A null remote means a bookmark without a server folder. directory_comparison isn't a parameter
// and keeps its default, which the saved file shows as 0.
core::Bookmark bookmark(std::string name, std::string local, const char* remote,
                        bool sync = false) {
  core::Bookmark b;
  b.name = std::move(name);
  b.local_dir = std::move(local);
  if (remote != nullptr) b.remote_dir = core::server_path_parse(remote, core::ServerType::Unix);
  b.sync_browsing = sync;
  return b;
}

TEST_F(ListsFixture, RecentServersKeepTen) {
  std::vector<core::Site> sites;
  // Hosts h0 to h11, two more than are kept. The cut falls at the end of the list, so h9 is the
  // last to survive.
  for (int i = 0; i < 12; ++i) sites.push_back(numbered(i));
  core::options_set_int(*options, OptionId::PromptPasswordSave, 1);  // passwords are kept
  ASSERT_TRUE(recent_servers_save(sites, lock, *options));
  auto loaded = recent_servers_load();
  ASSERT_FALSE(loaded.error);
  ASSERT_EQ(loaded.sites.size(), 10u);
  EXPECT_EQ(loaded.sites[9].server.host, "h9");
  EXPECT_EQ(loaded.sites[3].credentials.password, "pw3");

  // A file of 12 readable entries after one without a host gives the next ten.
  std::string text = "<Quillon><RecentServers><Server><Host></Host></Server>";
  // The server without a host comes first in the file and must not use up one of the ten places:
  // r0 to r9 are loaded, not r0 to r8.
  for (int i = 0; i < 12; ++i) text += "<Server><Host>r" + std::to_string(i) + "</Host></Server>";
  write_file(dir / "recentservers.xml", text + "</RecentServers></Quillon>");
  loaded = recent_servers_load();
  ASSERT_EQ(loaded.sites.size(), 10u);
  EXPECT_EQ(loaded.sites.front().server.host, "r0");
  EXPECT_EQ(loaded.sites.back().server.host, "r9");

  // Kiosk mode 1 keeps the servers but not their passwords.
  core::options_set_locked(*options, OptionId::KioskMode, "1");
  // PromptPasswordSave is still 1 from above, so it is kiosk mode alone that removes the passwords
  // here.
  ASSERT_TRUE(recent_servers_save(sites, lock, *options));
  EXPECT_EQ(read_file(dir / "recentservers.xml").find("<Pass"), std::string::npos);

  write_file(dir / "recentservers.xml", "<Quillon><RecentServers>");
  // Unclosed elements make the whole file unreadable. The error is set and no partial list is
  // returned.
  loaded = recent_servers_load();
  EXPECT_TRUE(loaded.error);
  EXPECT_TRUE(loaded.sites.empty());
}

TEST_F(ListsFixture, BookmarksRoundTripAndOlderFiles) {
  // One bookmark has both folders and a name that needs XML escaping, one has just the local side
  // and one just the remote side.
  const std::vector<core::Bookmark> list = {bookmark("Site & <logs>", "/var/log", "/logs", true),
                                            bookmark("Local only", "/tmp", nullptr),
                                            bookmark("Remote only", "", "/srv")};
  ASSERT_TRUE(bookmarks_save(list, *options));
  const std::string text = read_file(dir / "bookmarks.xml");
  // The local-only bookmark still writes its RemoteDir, as an empty element, and the reader has to
  // turn that back into no folder.
  for (const char* expected :
       {"<Bookmarks>", "<Bookmark>", "<Name>Site &amp; &lt;logs&gt;</Name>",
        "<LocalDir>/var/log</LocalDir>", "<RemoteDir />", "<SyncBrowsing>1</SyncBrowsing>",
        "<DirectoryComparison>0</DirectoryComparison>"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  auto loaded = bookmarks_load();
  ASSERT_FALSE(loaded.error);
  EXPECT_EQ(loaded.bookmarks, list);

  // A missing name and an empty name both drop the bookmark. In the third one bad values cost just
  // their own field: "x" reads as false, 2 as true, and the folder "junk" as none.
  write_file(dir / "bookmarks.xml",
             "<Quillon3><Bookmarks>"
             "<Bookmark><LocalDir>/no/name</LocalDir></Bookmark>"
             "<Bookmark><Name></Name><LocalDir>/empty/name</LocalDir></Bookmark>"
             "<Bookmark><Name>kept</Name><SyncBrowsing>x</SyncBrowsing>"
             "<DirectoryComparison>2</DirectoryComparison><RemoteDir>junk</RemoteDir></Bookmark>"
             "</Bookmarks></Quillon3>");
  loaded = bookmarks_load();
  ASSERT_EQ(loaded.bookmarks.size(), 1u);
  EXPECT_EQ(loaded.bookmarks[0].name, "kept");
  EXPECT_FALSE(loaded.bookmarks[0].sync_browsing);
  EXPECT_TRUE(loaded.bookmarks[0].directory_comparison);
  EXPECT_FALSE(loaded.bookmarks[0].remote_dir);
}

TEST_F(ListsFixture, KioskModeTwoChangesNeitherFile) {
  // The old contents aren't XML, so any rewrite, even of an empty list, would change them visibly.
  write_file(dir / "bookmarks.xml", "old bookmarks");
  write_file(dir / "recentservers.xml", "old recent");
  core::options_set_locked(*options, OptionId::KioskMode, "2");
  // Both savers report success although they write nothing.
  ASSERT_TRUE(bookmarks_save(std::vector{bookmark("b", "/x", nullptr)}, *options));
  ASSERT_TRUE(recent_servers_save(std::vector{numbered(1)}, lock, *options));
  EXPECT_EQ(read_file(dir / "bookmarks.xml"), "old bookmarks");
  EXPECT_EQ(read_file(dir / "recentservers.xml"), "old recent");
}

TEST(BookmarkValidate, RulesInOrder) {
  const std::vector<core::Bookmark> list = {bookmark("Logs", "/var/log", "/logs"),
                                            bookmark("Other", "/x", nullptr)};
  // editing is the index of the bookmark being changed, whose own name doesn't count as a clash;
  // without a value the candidate is new. An empty expected means the candidate is accepted.
  struct Case {
    core::Bookmark candidate;
    std::optional<std::size_t> editing;
    std::optional<std::string> expected;
  };
  // The first row breaks two rules, a blank name and no path, and the name is reported. "Logs" is
  // fine when editing index 0, which is itself, but clashes when editing index 1. Names are
  // compared exactly: "logs" and "Logs " both pass beside "Logs". Following folders with one side
  // missing has a message of its own.
  const Case cases[] = {
      {bookmark("   ", "", nullptr), std::nullopt, "Give the bookmark a name."},
      {bookmark("Logs", "/a", nullptr), std::nullopt, "A bookmark with that name already exists."},
      {bookmark("Logs", "/a", nullptr), 0, std::nullopt},
      {bookmark("Logs", "/a", nullptr), 1, "A bookmark with that name already exists."},
      {bookmark("logs", "/a", nullptr), std::nullopt, std::nullopt},
      {bookmark("Logs ", "/a", nullptr), std::nullopt, std::nullopt},
      {bookmark("New", "", nullptr), std::nullopt,
       "Enter a local or remote path; a bookmark can't be empty."},
      {bookmark("New", "", "/srv", true), std::nullopt,
       "Following folders needs a folder on both sides."},
      {bookmark("New", "/a", nullptr, true), std::nullopt,
       "Following folders needs a folder on both sides."},
      {bookmark("New", "/a", "/srv", true), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bookmark_validate(list, c.candidate, c.editing), c.expected) << c.candidate.name;
  }
}

}  // namespace
}  // namespace quillon::storage
