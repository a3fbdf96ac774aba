// The Internet Archive backend against a web host and an IAS3 endpoint written from the
// archive's documented replies: base addresses, the identifier rule, folders read from an
// item's flat file list, the key and item checks of the connect, the prompt for the secret
// key, transfers with the archive's headers and resume, redirects, and the file operations
// that the S3-like endpoint offers, with renames that never replace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend_test.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/internetarchive/backend.hpp"
#include "engine/cloud/internetarchive/items.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "engine/prompt.hpp"
#include "support/fake_internet_archive.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"
#include "support/utc.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using namespace internetarchive;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test::utc;

// Checks the address, identifier and file-list helpers on fixed inputs, then runs the backend
// against two local HTTP services that share one in-memory archive. The web service answers
// metadata reads and downloads, while the S3-like one checks the keys and takes uploads, copies
// and deletes. Because the two are recorded separately, a test can show which side a command used,
// or that it was refused before a request went out. Tests clear those records just before the step
// they measure, and connect again after changing credentials.
TEST(InternetArchiveParts, AddressesAndIdentifiers) {
  // Surrounding spaces and trailing slashes go first. A scheme that is present is kept, even http,
  // and https is added where there is none. If nothing is left, as with "///", the default host
  // passed as second argument is used.
  const std::pair<const char*, const char*> bases[] = {
      {"  http://127.0.0.1:8080/// ", "http://127.0.0.1:8080"},
      {"mirror.example.net/", "https://mirror.example.net"},
      {"", "https://archive.org"},
      {"///", "https://archive.org"},
  };
  for (const auto& [text, base] : bases) EXPECT_EQ(archive_https_url(text, kWebHost), base);
  // The same function serves both hosts; just the default differs.
  EXPECT_EQ(archive_https_url(" ", kIas3Host), "https://s3.us.archive.org");

  // The length limit is 100: a hundred characters pass and 101 don't. A dot is fine inside but not
  // in front, and an accented letter is refused even though it is a letter.
  const std::pair<std::string, bool> items[] = {
      {"my-photos-2024", true},
      {"A.b_c-9", true},
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {".hidden", false},
      {"", false},
      {"bad id", false},
      {"caf\xC3\xA9", false},
      {"a/b", false},
  };
  for (const auto& [item, valid] : items) EXPECT_EQ(archive_is_valid_item(item), valid) << item;

  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  // At the root with no item set there is no item to work on, which is reported as an empty name
  // and not as an error.
  EXPECT_EQ(archive_resolve_item("", folder).item, "");
  folder.segments = {"my-item"};
  // Without a fixed item the first folder is the item and the rest is the prefix within it, here
  // nothing.
  EXPECT_EQ(archive_resolve_item("", folder).item, "my-item");
  EXPECT_EQ(archive_resolve_item("", folder).prefix, "");
  folder.segments = {"photos", "2024"};
  // With a fixed item the whole folder is the prefix: "photos/2024" stays complete. Without one,
  // the last check below takes "photos" as the item and leaves "2024".
  EXPECT_EQ(archive_resolve_item("fixed", folder).item, "fixed");
  EXPECT_EQ(archive_resolve_item("fixed", folder).prefix, "photos/2024");
  EXPECT_EQ(archive_resolve_item("", folder).prefix, "2024");

  // Slashes separate folders and stay, as does "~". Other special characters are escaped byte by
  // byte in UTF-8, so "é" becomes two escapes, and "+" is escaped so that it can't be read as a
  // space.
  EXPECT_EQ(archive_encode_path("photos/2024/a b~é+&?#%.jpg"),
            "photos/2024/a%20b~%C3%A9%2B%26%3F%23%25.jpg");
  // Python: datetime(2024,5,1,10,0,0,500000,tzinfo=utc).strftime("%Y-%m-%dT%H:%M:%S.%f") +
  // "000Z"
  EXPECT_EQ(archive_time_text(utc(2024, 5, 1, 10, 0, 0, std::chrono::milliseconds(500))),
            "2024-05-01T10:00:00.500000000Z");
  // The fraction has nine digits, padded in front: 7 nanoseconds give .000000007.
  EXPECT_EQ(archive_time_text(utc(1999, 12, 31, 23, 59, 59, std::chrono::nanoseconds(7))),
            "1999-12-31T23:59:59.000000007Z");
}

TEST(InternetArchiveParts, FoldersComeFromTheFlatFileList) {
  // The list mixes good names with ones that can't become an entry: an empty folder part, a
  // trailing slash, a number as name and no name. Sizes come as text, as a number, as a fraction
  // and not at all.
  const json files = json::parse(R"([
    {"name":"a.txt","size":"1234"}, {"name":"docs/b.txt","size":1234},
    {"name":"docs/c.txt","size":"12.5"}, {"name":"docs/sub/d.txt"}, {"name":"docs//x"},
    {"name":"docs/"}, {"name":7}, {"size":"3"}, {"name":"Docs/e.txt"}])");
  // Marks folders with "d" and files with "f", so that one comparison covers name, kind and order.
  const auto names = [](const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back((entry.is_dir ? "d " : "f ") + entry.name);
    return out;
  };
  const auto top = archive_folder_entries(files, "");
  // Several files lie below docs, but the folder appears once. "Docs" is a folder of its own
  // because names are compared with case.
  EXPECT_THAT(names(top), ElementsAre("f a.txt", "d docs", "d Docs"));
  EXPECT_EQ(top[0].size, 1234u);
  const auto docs = archive_folder_entries(files, "docs");
  // "docs//x" and "docs/" add nothing, and d.txt shows up here just as the folder "sub".
  EXPECT_THAT(names(docs), ElementsAre("f b.txt", "f c.txt", "d sub"));
  EXPECT_EQ(docs[0].size, 1234u);
  // "12.5" isn't a whole number of bytes. The file is still listed, with its size unknown.
  EXPECT_FALSE(docs[1].size);
  EXPECT_TRUE(archive_folder_has_entries(files, "docs"));
  // The path of a file doesn't count as a folder.
  EXPECT_FALSE(archive_folder_has_entries(files, "docs/sub/d.txt"));
  // "doc" is the beginning of "docs", but a folder matches by its whole name up to the slash.
  EXPECT_FALSE(archive_folder_has_entries(files, "doc"));
  EXPECT_TRUE(archive_has_file(files, "docs/sub/d.txt"));
  // The reverse of the folder check: a folder that exists through its files isn't itself a file.
  EXPECT_FALSE(archive_has_file(files, "docs/sub"));

  struct Case {
    const char* file;
    // An empty optional means the helper has to report the value as unknown, not as zero.
    std::optional<std::uint64_t> size;
    std::optional<core::FileTime> time;
  };
  // 2024-05-01 10:00:00 UTC is 1714557600 seconds after 1970, the number used in the mtime rows
  // below.
  const auto may_first = utc(2024, 5, 1, 10, 0, 0);
  // Sizes must be plain digits: a sign is refused, even "+", while the largest 64-bit value still
  // fits. For times, rclone-mtime is preferred over mtime and may be a list, where "soon" is
  // passed over for the next value that parses. If none does, mtime is used, with spaces trimmed
  // and fractions kept, so "1714557600.5" is half a second past ten.
  const Case cases[] = {
      {R"({"size":"7"})", 7, std::nullopt},
      {R"({"size":"+7"})", std::nullopt, std::nullopt},
      {R"({"size":"-1"})", std::nullopt, std::nullopt},
      {R"({"size":"+"})", std::nullopt, std::nullopt},
      {R"({"size":-1})", std::nullopt, std::nullopt},
      {R"({"size":"18446744073709551615"})", 18446744073709551615ull, std::nullopt},
      {R"({"rclone-mtime":["soon","2024-05-01T10:00:00Z"],"mtime":"1"})", std::nullopt, may_first},
      {R"({"rclone-mtime":"2024-05-01T10:00:00Z"})", std::nullopt, may_first},
      {R"({"mtime":"1714557600.5"})", std::nullopt, may_first + std::chrono::milliseconds(500)},
      {R"({"rclone-mtime":"never","mtime":" 1714557600 "})", std::nullopt, may_first},
      {R"({"mtime":"yesterday"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const json file = json::parse(c.file);
    EXPECT_EQ(archive_file_size(file), c.size) << c.file;
    EXPECT_EQ(archive_file_time(file), c.time) << c.file;
  }
}

class InternetArchiveTest : public BackendTest<InternetArchiveBackend> {
 protected:
  // The access key has spaces around it on purpose. The header checked in the connect test, "LOW
  // AK:SK", shows that they are trimmed.
  InternetArchiveTest() {
    site_.protocol = core::kProtocolInternetArchive;
    site_.host = web_.base_url();
    set("endpoint", s3_.base_url());
    credentials_.logon_type = core::LogonType::Password;
    credentials_.user = " AK ";
    credentials_.password = "SK";
  }
  // The subscripts create the item and the file if they don't exist yet, so a test needn't set up
  // the item first. The key is the path inside the item, without a leading slash.
  void add(const std::string& item, const std::string& key, std::string bytes) {
    std::lock_guard lock(archive_.mutex);
    archive_.items[item].files[key].bytes = std::move(bytes);
  }
  bool has(const std::string& item, const std::string& key) {
    std::lock_guard lock(archive_.mutex);
    return archive_.items[item].files.contains(key);
  }
  // Compares whole lines. Lines read so far stay in seen_, so a message can also be found after
  // later checks have read the log.
  bool logged(std::string_view text) {
    for (auto& line : log_texts()) seen_.push_back(std::move(line));
    return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
  }
  bool logged_start(std::string_view start) {
    // Called for its side effect: it moves new log lines into seen_. Its result isn't used.
    logged("");
    return std::any_of(seen_.begin(), seen_.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
  }
  // Gives method and target for the S3-like service since its records were last cleared, in the
  // order sent. Tests use it to pin the sequence of a change, or to show that nothing was sent.
  std::vector<std::string> s3_requests() const {
    std::vector<std::string> out;
    for (const auto& r : s3_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // The two services must be declared before archive_, which takes references to both when it is
  // built.
  FakeHttpService web_;
  FakeHttpService s3_;
  test::FakeInternetArchive archive_{web_, s3_};
  test::TempDir local_;
  std::vector<std::string> seen_;
};

TEST_F(InternetArchiveTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The cast has to find the exact backend type, so a factory entry that built another backend
  // would fail here.
  EXPECT_NE(
      dynamic_cast<InternetArchiveBackend*>(make_backend(core::kProtocolInternetArchive).get()),
      nullptr);
}

TEST_F(InternetArchiveTest, ConnectChecksTheKeysAndTheItem) {
  add("my-item", "a.txt", "a");
  set("item", " /my-item/ ");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The setting was " /my-item/ "; spaces and slashes are trimmed, which leaves the bare
  // identifier.
  EXPECT_EQ(backend_.item(), "my-item");
  // Deriving is on when the setting was never given.
  EXPECT_TRUE(backend_.derive());
  // One request to the S3-like service proves the keys, and the item is then looked up through the
  // metadata on the web host.
  EXPECT_THAT(s3_requests(), ElementsAre("GET /"));
  EXPECT_EQ(s3_.requests()[0].header("Authorization"), "LOW AK:SK");
  EXPECT_EQ(web_.requests().back().target, "/metadata/my-item");
  EXPECT_TRUE(logged("Connected"));

  struct Case {
    std::string name;
    std::string item;
    std::string derive;
    core::LogonType logon;
    std::string user, secret;
    CommandResult result;
    std::string line;
    // Tells whether the backend should end up holding keys. This is independent of the result:
    // wrong keys are still held after the refused connect.
    bool keys;
  };
  {
    std::lock_guard lock(archive_.mutex);
    archive_.items["gone"].dark = true;
    // The bare subscript creates an item without files.
    archive_.items["empty"];
  }
  // An anonymous logon succeeds with a wrong secret because the secret isn't used, and a blank
  // access key has the same effect as having none. An item without files is accepted, unlike one
  // that doesn't exist or was taken down. Invalid identifiers are reported with the text as typed.
  const std::vector<Case> cases = {
      {"wrong keys", "", "", core::LogonType::Password, "AK", "bad", CommandResult::FailedFinal,
       "The archive didn't accept the IAS3 keys", true},
      {"anonymous sends no keys", "my-item", "0", core::LogonType::Anonymous, "AK", "bad",
       CommandResult::Ok, "Connected", false},
      {"a blank access key is no key", "", "false", core::LogonType::Password, "  ", "SK",
       CommandResult::Ok, "Connected", false},
      {"missing item", "nothing-here", "", core::LogonType::Password, "AK", "SK",
       CommandResult::FailedFinal, "Item nothing-here doesn't exist", true},
      {"dark item", "gone", "", core::LogonType::Password, "AK", "SK", CommandResult::FailedFinal,
       "Item gone isn't available (it has been taken down)", true},
      {"item without files", "empty", "", core::LogonType::Password, "AK", "SK", CommandResult::Ok,
       "Connected", true},
      {"invalid item", ".dot", "", core::LogonType::Password, "AK", "SK",
       CommandResult::FailedFinal, ".dot isn't a valid item identifier", true},
      {"too long", std::string(101, 'x'), "", core::LogonType::Password, "AK", "SK",
       CommandResult::FailedFinal, std::string(101, 'x') + " isn't a valid item identifier", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("item", c.item);
    set("item_derive", c.derive);
    credentials_.logon_type = c.logon;
    credentials_.user = c.user;
    credentials_.password = c.secret;
    // Both records are cleared for each row, so the header and count checks below see this connect
    // alone.
    s3_.clear();
    web_.clear();
    EXPECT_EQ(connect(), c.result);
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(backend_.is_connected(), c.result == CommandResult::Ok);
    EXPECT_EQ(backend_.has_keys(), c.keys);
    // Just "0" switches deriving off; an empty value and even "false" leave it on.
    EXPECT_EQ(backend_.derive(), c.derive != "0");
    // Metadata requests carry the keys too, whenever there are any.
    for (const auto& r : web_.requests()) EXPECT_EQ(r.has_header("Authorization"), c.keys);
    // The S3-like service is contacted at connect to check keys, so without keys it must stay
    // untouched.
    if (!c.keys) {
      EXPECT_EQ(s3_.request_count(), 0u);
    }
  }

  // Keys never travel in the clear to another computer.
  site_.host = "http://archive.example.net";
  credentials_ = {};
  credentials_.logon_type = core::LogonType::Password;
  credentials_.user = "AK";
  credentials_.password = "SK";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(InternetArchiveTest, TheSecretKeyIsAskedThroughThePromptChannel) {
  credentials_.logon_type = core::LogonType::Ask;
  credentials_.password.clear();
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed);
    s3_.clear();
    // The two answers differ in the last field as well as in the text: the second one cancels the
    // prompt. That ends in Cancelled, not in a failed logon.
    const auto [prompt, result] = connect_answering(
        typed ? PasswordAnswer{"SK", std::nullopt, false} : PasswordAnswer{"", std::nullopt, true});
    ASSERT_TRUE(prompt);
    // The prompt shows the access key already trimmed.
    EXPECT_EQ(prompt->user, "AK");
    EXPECT_EQ(prompt->flags, 0);
    EXPECT_EQ(result, typed ? CommandResult::Ok : CommandResult::Cancelled);
    if (typed) {
      ASSERT_EQ(s3_.request_count(), 1u);
      EXPECT_EQ(s3_.requests()[0].header("Authorization"), "LOW AK:SK");
    } else {
      // After a cancel the keys aren't tried.
      EXPECT_EQ(s3_.request_count(), 0u);
    }
  }
}

TEST_F(InternetArchiveTest, ListingsReadTheItemsMetadata) {
  add("my-item", "a.txt", "aaa");
  add("my-item", "docs/b.txt", "b");
  add("my-item", "docs/sub/d.txt", "d");
  {
    std::lock_guard lock(archive_.mutex);
    // These names can't be shown as entries: an empty folder part, a control character and "..".
    // The listing of docs below must leave them out and keep the usable ones.
    archive_.items["my-item"].extra =
        json::parse(R"([{"name":"docs//x"},{"name":"docs/\u0001bell"},{"name":"docs/.."}])");
  }
  ASSERT_EQ(connect(), CommandResult::Ok);
  // No item is set, so the root can't be filled. The listing still succeeds, empty, and the log
  // says how to go on.
  auto root = list(unix_path({}));
  ASSERT_TRUE(root);
  EXPECT_THAT(root->entries, IsEmpty());
  EXPECT_TRUE(logged(
      "The archive can't list items. Open /identifier (for example /nasa) or set the Item field "
      "in the site's settings."));
  EXPECT_EQ(backend_.home_path(), unix_path({}));

  auto top = list(unix_path({"my-item"}));
  ASSERT_TRUE(top);
  EXPECT_THAT(entry_names(*top), ElementsAre("f a.txt", "d docs"));
  EXPECT_EQ(top->entries[0].size, 3u);
  // The second argument names a subfolder to open below the given path.
  auto docs = list(unix_path({"my-item"}), "docs");
  ASSERT_TRUE(docs);
  EXPECT_THAT(entry_names(*docs), ElementsAre("f b.txt", "d sub"));
  EXPECT_TRUE(logged("Listing /my-item/docs\u2026"));
  // The home path follows the listing into the subfolder.
  EXPECT_EQ(backend_.home_path(), unix_path({"my-item", "docs"}));

  EXPECT_EQ(list(unix_path({"bad id"})).error(), CommandResult::Failed);
  EXPECT_TRUE(logged("bad id isn't a valid item identifier"));
  EXPECT_EQ(list(unix_path({"no-such-item"})).error(), CommandResult::Failed);
  EXPECT_TRUE(logged("Item no-such-item doesn't exist"));
  // Neither failed listing moved the home path away from the last folder that opened.
  EXPECT_EQ(backend_.home_path(), unix_path({"my-item", "docs"}));
}

TEST_F(InternetArchiveTest, FilesMakeTheRoundTripWithTheArchivesHeaders) {
  set("item", "my-item");
  set("item_derive", "0");
  // The item has to exist before the connect, which fails for a set item that the archive doesn't
  // know.
  add("my-item", "first.txt", "1");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Empty files are allowed here. The other sizes are one byte, exactly 64 KiB, one byte more, and
  // 3 MiB.
  for (const std::size_t size : {0u, 1u, 65536u, 65537u, 3u << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The product alone repeats every 256 bytes. The shifted term makes later stretches differ:
    // byte 0 is 0 and byte 512 is 1, so data put in the wrong place alters the hash.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const auto up = local_.path() / fmt::format("up-{}", size);
    const auto down = local_.path() / fmt::format("down-{}", size);
    test::write_file(up, bytes);
    s3_.clear();
    ASSERT_EQ(transfer(true, up, {"photos", "2024"}, fmt::format("a b {}.jpg", size)),
              CommandResult::Ok);
    const auto put = s3_.requests().back();
    // The fixed item comes first although the transfer names just the folders inside it, and each
    // space is sent as %20.
    EXPECT_EQ(put.path, fmt::format("/my-item/photos/2024/a%20b%20{}.jpg", size));
    EXPECT_EQ(put.header("x-archive-queue-derive"), "0");
    // The hint is the exact size in bytes, written in decimal, also for the empty file.
    EXPECT_EQ(put.header("x-archive-size-hint"), std::to_string(size));
    web_.clear();
    ASSERT_EQ(transfer(false, down, {"photos", "2024"}, fmt::format("a b {}.jpg", size)),
              CommandResult::Ok);
    // Downloads are asked of the web host, below /download, and not of the service that took the
    // upload.
    EXPECT_EQ(web_.requests().back().path,
              fmt::format("/download/my-item/photos/2024/a%20b%20{}.jpg", size));
    EXPECT_EQ(test::sha256_of_file(down), test::sha256_of_file(up));
  }
  EXPECT_EQ(archive_.last_derive, "0");
  EXPECT_TRUE(logged("Transfer complete; the archive may take a few minutes to list the file"));
  // The upload's time comes back in the listing.
  const auto stamp = std::filesystem::last_write_time(local_.path() / "up-1");
  auto listing = list(unix_path({"photos", "2024"}));
  ASSERT_TRUE(listing);
  const auto it = std::find_if(listing->entries.begin(), listing->entries.end(),
                               [](const DirEntry& e) { return e.name == "a b 1.jpg"; });
  // Asserted before the iterator is used; reading through end() would be undefined.
  ASSERT_NE(it, listing->entries.end());
  ASSERT_TRUE(it->mtime);
  // The local clock can be finer than a second, so its time is cut to whole seconds before the
  // comparison.
  EXPECT_EQ(*it->mtime, std::chrono::time_point_cast<std::chrono::seconds>(
                            std::chrono::file_clock::to_sys(stamp)));
}

TEST_F(InternetArchiveTest, TransfersOutsideAnItemOrWithoutKeysAreRefused) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto local = local_.path() / "x";
  test::write_file(local, "x");
  // Cleared after the connect, so that the sum of both counts further down proves the refusals
  // came before a request was sent.
  s3_.clear();
  web_.clear();
  // At the root there is no item that could take the file.
  EXPECT_EQ(transfer(true, local, {}, "x"), CommandResult::Failed);
  EXPECT_EQ(transfer(false, local_.path() / "y", {"bad id"}, "x"), CommandResult::Failed);
  EXPECT_TRUE(logged("Files live inside an item. Open an item first."));
  // The length 3 is needed for the last name: without it the string would end at the zero byte and
  // become the valid name "a".
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    EXPECT_EQ(transfer(true, local, {"my-item"}, name), CommandResult::Failed);
    EXPECT_EQ(transfer(false, local_.path() / "y", {"my-item"}, name), CommandResult::Failed);
  }
  EXPECT_TRUE(logged("Invalid file name: \"..\""));
  EXPECT_EQ(s3_.request_count() + web_.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(local_.path() / "y"));

  credentials_.logon_type = core::LogonType::Anonymous;
  // The backend takes over the anonymous logon with this connect.
  ASSERT_EQ(connect(), CommandResult::Ok);
  add("my-item", "pub.txt", "public");
  // An upload is a change and needs keys, whereas the download below works without them and sends
  // no Authorization header.
  EXPECT_EQ(transfer(true, local, {"my-item"}, "x"), CommandResult::Failed);
  EXPECT_TRUE(logged(
      "Changes need your IAS3 keys; enter them as user and password in the site's settings."));
  ASSERT_EQ(transfer(false, local_.path() / "pub", {"my-item"}, "pub.txt"), CommandResult::Ok);
  EXPECT_FALSE(web_.requests().back().has_header("Authorization"));
  // Counted since the clear near the top, so the anonymous connect didn't reach the S3-like
  // service either.
  EXPECT_EQ(s3_.request_count(), 0u);
}

TEST_F(InternetArchiveTest, DownloadsResumeAndFollowOnlyTheArchivesRedirects) {
  std::string remote(1000, 'r');
  // The letters repeat every 26 bytes, so byte 400 is 'k' (400 % 26 = 10). Joining the parts at a
  // slightly wrong place would break the sequence.
  for (std::size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>('a' + i % 26);
  add("my-item", "f.bin", remote);
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto local = local_.path() / "f.bin";
  test::write_partial_download(local, remote.substr(0, 400));
  web_.clear();
  ASSERT_EQ(transfer(false, local, {"my-item"}, "f.bin", true), CommandResult::Ok);
  // 400 bytes are present, so the request starts at offset 400 and brings the other 600.
  EXPECT_EQ(web_.requests().back().header("Range"), "bytes=400-");
  EXPECT_EQ(test::read_file(local), remote);
  // Whole: a 416 naming the local length.
  ASSERT_EQ(transfer(false, local, {"my-item"}, "f.bin", true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_EQ(test::read_file(local), remote);
  // A server that ignores the range restarts the file beside it.
  web_.route("GET", "/download/my-item/f.bin",
             [&](auto&) { return FakeResponse::text(200, remote, "application/octet-stream"); });
  // These four bytes don't occur in the remote file. If they were kept as a beginning, the
  // comparison below would fail.
  test::write_partial_download(local, "XXXX");
  ASSERT_EQ(transfer(false, local, {"my-item"}, "f.bin", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local), remote);
  EXPECT_TRUE(
      logged("The server ignored the resume request, so the whole file is being downloaded"));
  // An empty local file asks for everything.
  test::write_partial_download(local, "");
  web_.clear();
  ASSERT_EQ(transfer(false, local, {"my-item"}, "f.bin", true), CommandResult::Ok);
  // With nothing to continue from, no range is sent.
  EXPECT_FALSE(web_.requests().back().has_header("Range"));

  // The web host's own redirects are followed; another host's are reported.
  web_.route("GET", "/download/my-item/moved.bin", [&](auto&) {
    return FakeResponse::redirect(302, web_.url("/download/my-item/f.bin"));
  });
  ASSERT_EQ(transfer(false, local_.path() / "moved", {"my-item"}, "moved.bin"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_.path() / "moved"), remote);
  web_.route("GET", "/download/my-item/away.bin", [&](auto&) {
    // The redirect points at the S3-like service under another host name, so following it would
    // show up in that service's count.
    return FakeResponse::redirect(302, fmt::format("http://localhost:{}/x", s3_.port()));
  });
  s3_.clear();
  EXPECT_EQ(transfer(false, local_.path() / "away", {"my-item"}, "away.bin"),
            CommandResult::Failed);
  EXPECT_EQ(s3_.request_count(), 0u);
  // Just the start is compared, because the rest of the message isn't fixed here.
  EXPECT_TRUE(logged_start("The server returned 302 Found"));
}

TEST_F(InternetArchiveTest, FoldersExistOnlyThroughTheirFiles) {
  add("my-item", "docs/a.txt", "a");
  ASSERT_EQ(connect(), CommandResult::Ok);
  s3_.clear();
  // Nothing is created, but the command succeeds with an explanation. The listing below confirms
  // that the new folder isn't there.
  EXPECT_EQ(mkdir({"my-item", "new-folder"}), CommandResult::Ok);
  EXPECT_TRUE(
      logged("The archive has no empty folders; this one appears once you upload a file into it"));
  EXPECT_EQ(mkdir({"bad id"}), CommandResult::Failed);
  // The root can't be made as a folder; there is no item name to judge.
  EXPECT_EQ(mkdir({}), CommandResult::Failed);
  EXPECT_TRUE(logged("Item names may only use letters, digits, - _ and ."));
  auto top = list(unix_path({"my-item"}));
  ASSERT_TRUE(top);
  EXPECT_THAT(entry_names(*top), ElementsAre("d docs"));

  // Deleting the folder would mean deleting its files, so it is refused while there are any.
  EXPECT_EQ(rmdir({"my-item"}, "docs"), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /my-item/docs isn't empty"));
  // A folder without files doesn't exist in the archive, so removing one has nothing to do and
  // succeeds.
  EXPECT_EQ(rmdir({"my-item"}, "gone"), CommandResult::Ok);
  EXPECT_EQ(rmdir({}, "my-item"), CommandResult::Unsupported);
  EXPECT_TRUE(
      logged("Items can't be deleted here; ask the archive to remove it, or delete its files"));
  // The identifier is checked before the kind of target: an invalid one is Failed, while a valid
  // item is Unsupported.
  EXPECT_EQ(rmdir({}, "bad id"), CommandResult::Failed);
  // Making and removing folders was settled without one request to the S3-like service.
  EXPECT_EQ(s3_.request_count(), 0u);
  EXPECT_EQ(run(backend_.chmod(context(), unix_path({}), "x", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("The Internet Archive has no file permissions to change"));
  EXPECT_EQ(run(backend_.raw_command(context(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("This server type can't do that"));
}

TEST_F(InternetArchiveTest, DeletesGoOnPastAMissingFileButNotPastABusyServer) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  struct Case {
    // The reply to the delete of the middle file; the files before and after it are answered by
    // the fake archive.
    FakeResponse second;
    CommandResult result;
    bool third_deleted;
  };
  // A missing file spoils the result, but the rest is still deleted. A busy server or a refusal
  // stops the run, since the next file would likely meet the same, and the third file stays.
  const std::vector<Case> cases = {
      {FakeResponse::text(404, "NoSuchKey"), CommandResult::Failed, true},
      {FakeResponse::text(503, "busy"), CommandResult::TimedOut, false},
      {FakeResponse::text(403, "no"), CommandResult::FailedFinal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second.status);
    // Each row starts from a fresh connection, whatever the previous reply did to the old one.
    ASSERT_EQ(connect(), CommandResult::Ok);
    add("my-item", "d/one", "1");
    add("my-item", "d/three", "3");
    // The handler takes the row by copy because it stays registered after this turn of the loop.
    s3_.route("DELETE", "/my-item/d/two", [c](auto&) { return c.second; });
    EXPECT_EQ(remove({"my-item", "d"}, {"one", "two", "three"}), c.result);
    EXPECT_FALSE(has("my-item", "d/one"));
    // The third file tells whether the run went on after the second.
    EXPECT_EQ(has("my-item", "d/three"), !c.third_deleted);
  }
  EXPECT_TRUE(logged("Deleting two"));

  ASSERT_EQ(connect(), CommandResult::Ok);
  s3_.clear();
  EXPECT_EQ(remove({}, {"x"}), CommandResult::Failed);
  EXPECT_TRUE(logged("Files live inside an item"));
  // Names that would leave the folder or hold a slash are refused before a request is made.
  EXPECT_EQ(remove({"my-item"}, {"..", "/"}), CommandResult::Failed);
  EXPECT_EQ(s3_.request_count(), 0u);
}

TEST_F(InternetArchiveTest, RenamesCopyThenDeleteAndNeverReplace) {
  add("my-item", "docs/a.txt", "a");
  add("my-item", "docs/taken.txt", "t");
  add("my-item", "docs/sub/in.txt", "i");
  ASSERT_EQ(connect(), CommandResult::Ok);
  s3_.clear();
  ASSERT_EQ(rename({"my-item", "docs"}, "a.txt", {"my-item", "docs"}, "b.txt"), CommandResult::Ok);
  // The copy has to come first. If the delete led and the copy then failed, the file would be
  // lost.
  EXPECT_THAT(s3_requests(), ElementsAre("PUT /my-item/docs/b.txt", "DELETE /my-item/docs/a.txt"));
  // The source is given as a full path that starts with the item.
  EXPECT_EQ(s3_.requests()[0].header("x-amz-copy-source"), "/my-item/docs/a.txt");
  EXPECT_TRUE(logged("Renaming my-item/docs/a.txt to my-item/docs/b.txt"));
  EXPECT_TRUE(has("my-item", "docs/b.txt"));
  EXPECT_FALSE(has("my-item", "docs/a.txt"));

  s3_.clear();
  // A target is taken if a file or a folder has that name. Renaming to the same name succeeds with
  // nothing to do, and folders and items can't be renamed at all. The last name holds a zero byte,
  // so it is built with an explicit length.
  expect_renames({
      {{"my-item", "docs"},
       "b.txt",
       {"my-item", "docs"},
       "taken.txt",
       CommandResult::Failed,
       "taken.txt already exists."},
      {{"my-item", "docs"},
       "b.txt",
       {"my-item"},
       "docs",
       CommandResult::Failed,
       "docs already exists."},
      {{"my-item", "docs"}, "b.txt", {"my-item", "docs"}, "b.txt", CommandResult::Ok, ""},
      {{"my-item"},
       "docs",
       {"my-item"},
       "papers",
       CommandResult::Unsupported,
       "The archive can't rename folders"},
      {{}, "my-item", {}, "other-item", CommandResult::Unsupported, "Items can't be renamed"},
      {{"my-item", "docs"},
       "b.txt",
       {"my-item", "docs"},
       "..",
       CommandResult::Failed,
       "Invalid file name: \"..\""},
      {{"my-item", "docs"},
       "b.txt",
       {"my-item", "docs"},
       std::string("x\0y", 3),
       CommandResult::Failed,
       ""},
  });
  // None of these rows, not even the successful one, got as far as a copy or a delete.
  EXPECT_THAT(s3_requests(), IsEmpty());
  EXPECT_EQ(archive_.items["my-item"].files["docs/taken.txt"].bytes, "t");

  // Into another item, which the copy makes.
  ASSERT_EQ(rename({"my-item", "docs"}, "b.txt", {"new-item"}, "b.txt"), CommandResult::Ok);
  EXPECT_TRUE(has("new-item", "b.txt"));
  EXPECT_FALSE(has("my-item", "docs/b.txt"));

  credentials_.logon_type = core::LogonType::Anonymous;
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Without keys both changes are refused, which gives one log line each and so the count of two
  // below.
  EXPECT_EQ(rename({"new-item"}, "b.txt", {"new-item"}, "c.txt"), CommandResult::Failed);
  EXPECT_EQ(remove({"new-item"}, {"b.txt"}), CommandResult::Failed);
  EXPECT_EQ(
      count_lines("Changes need your IAS3 keys; enter them as user and password in the site's "
                  "settings."),
      2u);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
