/*
 * Builds transfer queues in memory, saves them with queue_save, reads them back with queue_load
 * and compares the result, or puts hand-written XML in queue.xml to see what the loader accepts.
 * Saving takes the groups, the fixture's lock and the option store. Loading takes no arguments and
 * returns groups plus an optional message. The tests share state through the file itself, so the
 * steps inside a test depend on their order. The options matter too: one decides whether passwords
 * are kept, and a kiosk mode of 2 turns a save into a successful no-op.
 */
#include "storage/queue_file.hpp"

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

// The base class supplies dir, options and lock. It is constructed before this struct's own
// members, so file can be derived from dir in its initializer.
struct QueueFixture : testutil::ConfigDirFixture {
  fs::path file = dir / "queue.xml";

  // The loader gives this one text both for a queue with dropped items and for a file it can't
  // parse, so tests compare the whole string, path included.
  std::string load_message() const {
    return "Could not fully load the transfer list from " + file.string() +
           ".\nSome transfers may be missing.";
  }
};

// The fixed password lets the round trip check that credentials come back as well as the host.
core::Site server(std::string host) { return testutil::password_site(std::move(host), "pw"); }

// The result is empty when the text doesn't parse. Callers that dereference it directly must pass
// a path that is valid in Unix style.
std::optional<core::ServerPath> unix_path(const char* text) {
  return core::server_path_parse(text, core::ServerType::Unix);
}

// Three groups go out and two come back, because a group without entries isn't written. Downloads
// and uploads of both files and folders are covered, with optional fields set and unset.
TEST_F(QueueFixture, RoundTripOfEveryItemKind) {
  SavedQueueEntry file_down;
  file_down.local_file = "/home/me/a.txt";
  file_down.remote_file = "a.txt";
  file_down.remote_path = unix_path("/srv/files");
  // Larger than 4294967295, so a size squeezed through 32 bits anywhere on the way would fail the
  // comparison.
  file_down.size = 12345678901ull;
  file_down.error_count = 3;
  file_down.data_type = 2;
  file_down.overwrite_action = 7;
  file_down.priority = -4;
  // Copied after the fields above are set, so the upload inherits the error count of 3, the data
  // type of 2 and the overwrite action of 7. What follows changes just the parts that should
  // differ.
  SavedQueueEntry file_up = file_down;
  file_up.download = false;
  // An unknown size has to come back as unknown, not as 0.
  file_up.size.reset();
  file_up.priority = 2;
  SavedQueueEntry folder_down;
  folder_down.folder = true;
  folder_down.remote_path = unix_path("/srv/dir");
  SavedQueueEntry folder_up;
  folder_up.folder = true;
  folder_up.download = false;
  folder_up.local_file = "/home/me/d\xe9j\xe0 vu";  // a Latin-1 folder name: not UTF-8
  folder_up.priority = 5;
  // The byte \xff isn't valid UTF-8, and "%41" would become "A" if the loader took the percent
  // sign of a plain name for an escape. The name has to return byte for byte.
  file_up.remote_file = "raw \xff%41 name";

  // The group without entries sits in the middle on purpose: once it is skipped, saved group 2 is
  // loaded as group 1, which the comparisons below rely on.
  std::vector<SavedQueueGroup> groups = {{server("one.example"), {file_down, folder_down}},
                                         {server("empty.example"), {}},
                                         {server("two.example"), {file_up, folder_up}}};
  groups[2].site.credentials.user = "\n";  // white space alone is a value too
  core::options_set_int(*options, OptionId::PromptPasswordSave, 1);  // passwords are kept
  ASSERT_TRUE(queue_save(groups, lock, *options));
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("empty.example"), std::string::npos);
  // These fragments pin the element names and number formats on disk, which a round trip alone
  // can't do: a renamed element would still load if reader and writer changed together.
  for (const char* expected :
       {"<Queue>", "<File>", "<Folder>", "<LocalFile>/home/me/a.txt</LocalFile>",
        "<RemoteFile>a.txt</RemoteFile>", "<Size>12345678901</Size>", "<ErrorCount>3</ErrorCount>",
        "<DataType>2</DataType>", "<OverwriteAction>7</OverwriteAction>", "<Priority>-4</Priority>",
        "<Download>0</Download>", "<Pass encoding=\"base64\">"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // Items follow the site's own fields inside its Server element.
  EXPECT_LT(text.find("<Host>one.example</Host>"), text.find("<File>"));

  auto loaded = queue_load();
  EXPECT_FALSE(loaded.message);
  // Asserted, not merely expected, since the lines below index into the vector.
  ASSERT_EQ(loaded.groups.size(), 2u);
  EXPECT_EQ(loaded.groups[0].site.server, groups[0].site.server);
  EXPECT_EQ(loaded.groups[0].site.credentials.password, "pw");
  EXPECT_EQ(loaded.groups[0].entries, groups[0].entries);
  EXPECT_EQ(loaded.groups[1].entries, groups[2].entries);
  EXPECT_EQ(loaded.groups[1].site.credentials.user, "\n");
}

// The server folder of every item comes back as it was, in every path style: a VMS folder that
// begins with "[" keeps its empty device prefix apart from a VMS folder without one.
TEST_F(QueueFixture, RemotePathsOfEveryStyleRoundTrip) {
  using core::ServerType;
  // The parser returns an optional, so a path that fails to parse would be stored here as empty.
  // The loop asserts each one before using it.
  const std::optional<core::ServerPath> paths[] = {
      core::server_path_parse("[A]", ServerType::Vms),
      core::server_path_parse("[000000]", ServerType::Vms),
      core::server_path_parse("[A.B]", ServerType::Detect),
      core::server_path_parse("DISK$USER:[JOHN.MAIL]", ServerType::Vms),
      core::server_path_root(ServerType::Vms),
      core::server_path_parse("C:\\Program Files", ServerType::Dos),
      core::server_path_parse("\\share", ServerType::Dos),
      core::server_path_parse("host:/ata0", ServerType::VxWorks),
      core::server_path_parse("'SYS1.PARMLIB'", ServerType::Mvs),
      core::server_path_parse("/ a/b ", ServerType::Unix),
  };
  SavedQueueGroup group{server("h"), {}};
  // Every path is used twice, for a file download and a folder upload, so both element kinds carry
  // it. Ten paths make twenty entries in one group.
  for (const auto& path : paths) {
    ASSERT_TRUE(path);
    SavedQueueEntry file;
    file.local_file = "/l";
    file.remote_file = "f";
    file.remote_path = path;
    SavedQueueEntry folder;
    folder.folder = true;
    folder.download = false;
    folder.local_file = "/d";
    folder.remote_path = path;
    group.entries.push_back(file);
    group.entries.push_back(folder);
  }
  // Passes the single group as a pointer and a length of 1, without building a vector.
  ASSERT_TRUE(queue_save({&group, 1}, lock, *options));
  auto loaded = queue_load();
  EXPECT_FALSE(loaded.message);
  ASSERT_EQ(loaded.groups.size(), 1u);
  EXPECT_EQ(loaded.groups[0].entries, group.entries) << read_file(file);
}

TEST_F(QueueFixture, UnusableEntriesAreDroppedWithAMessage) {
  // RemotePath holds the safe-string form of a path, not the text a user would type, so the XML
  // below has to embed this converted value.
  const std::string rp = core::server_path_to_safe_string(*unix_path("/r"));
  // Item by item: file f has no remote path and is dropped; g is kept; the download folder is kept
  // without a local path, but the upload folder is dropped for lacking one; the folder without a
  // Download element counts as a download and is kept; file h has an unreadable path and is
  // dropped. Three entries remain. The second server has an empty host, so its otherwise complete
  // file goes with it.
  write_file(file,
             "<Quillon3><Queue>"
             "<Server><Host>h</Host><Protocol>1</Protocol>"
             "<File><LocalFile>/l</LocalFile><RemoteFile>f</RemoteFile></File>"
             "<File><LocalFile>/l</LocalFile><RemoteFile>g</RemoteFile><RemotePath>" +
                 rp +
                 "</RemotePath><Size>-1</Size><ErrorCount>-3</ErrorCount>"
                 "<OverwriteAction>9</OverwriteAction><DataType>3</DataType></File>"
                 "<Folder><Download>1</Download><RemotePath>" +
                 rp +
                 "</RemotePath></Folder>"
                 "<Folder><Download>0</Download><RemotePath>" +
                 rp +
                 "</RemotePath></Folder>"
                 "<Folder><RemotePath>" +
                 rp +
                 "</RemotePath><Priority>4294967295</Priority></Folder>"
                 "<File><LocalFile>/l</LocalFile><RemoteFile>h</RemoteFile>"
                 "<RemotePath>bad safe string</RemotePath></File>"
                 "</Server>"
                 "<Server><Host></Host><File><LocalFile>/l</LocalFile><RemoteFile>x</RemoteFile>"
                 "<RemotePath>" +
                 rp +
                 "</RemotePath></File></Server>"
                 "</Queue></Quillon3>");
  auto loaded = queue_load();
  EXPECT_EQ(loaded.message, load_message());
  ASSERT_EQ(loaded.groups.size(), 1u);
  const auto& entries = loaded.groups[0].entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].remote_file, "g");
  EXPECT_TRUE(entries[0].download);  // no Download element: a download
  // Out-of-range numbers cost the field, not the item: a size of -1 becomes unknown, an error
  // count of -3 becomes 0, and overwrite action 9 and data type 3 become 0, whereas 7 and 2
  // survive the round trip test.
  EXPECT_FALSE(entries[0].size);
  EXPECT_EQ(entries[0].error_count, 0u);
  EXPECT_EQ(entries[0].overwrite_action, 0);
  EXPECT_EQ(entries[0].data_type, 0);
  // The item has no Priority element, so this is the default.
  EXPECT_EQ(entries[0].priority, 2);
  EXPECT_TRUE(entries[1].folder);
  EXPECT_EQ(entries[1].remote_path, unix_path("/r"));
  EXPECT_EQ(entries[2].priority, -1);  // low 32 bits
}

// One file passes through three states in turn: missing, cut short, then valid. The kiosk step
// needs the valid file left by the save before it.
TEST_F(QueueFixture, MissingDamagedAndKioskFiles) {
  auto none = queue_load();
  EXPECT_TRUE(none.groups.empty());
  // A missing file is an ordinary empty queue, so there is nothing to report.
  EXPECT_FALSE(none.message);

  write_file(file, "<Quillon><Queue><Server>");
  auto damaged = queue_load();
  EXPECT_TRUE(damaged.groups.empty());
  EXPECT_EQ(damaged.message, load_message());
  // Loading leaves the damaged bytes alone. They move aside only when a save needs the name.
  EXPECT_EQ(read_file(file), "<Quillon><Queue><Server>");

  // An empty queue writes an empty Queue element; the damaged file is kept aside.
  ASSERT_TRUE(queue_save({}, lock, *options));
  EXPECT_NE(read_file(file).find("<Queue />"), std::string::npos) << read_file(file);
  EXPECT_EQ(read_file(dir / "queue.xml.unreadable"), "<Quillon><Queue><Server>");

  core::options_set_locked(*options, OptionId::KioskMode, "2");
  const std::string before = read_file(file);
  SavedQueueEntry e;
  e.folder = true;
  e.remote_path = unix_path("/x");
  const std::vector<SavedQueueGroup> groups = {{server("h"), {e}}};
  // Kiosk mode 2 reports success without writing, so callers can't tell a skipped save from a real
  // one by the result.
  ASSERT_TRUE(queue_save(groups, lock, *options));
  EXPECT_EQ(read_file(file), before);
}

TEST_F(QueueFixture, SaveFailureMessage) {
  // A directory occupies the name queue.xml~, and the file inside keeps it from being removed as
  // an empty one. That is enough to make the save fail, even for an empty queue.
  fs::create_directory(dir / "queue.xml~");
  write_file(dir / "queue.xml~" / "x", "");
  auto saved = queue_save({}, lock, *options);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Could not fully save the transfer list to " + file.string() +
                               ".\nSome transfers may not have been saved.");
}

}  // namespace
}  // namespace quillon::storage
