// The Files.com backend against a Files.com site written from the REST interface the backend
// relies on (no Files.com site can be reached here): addresses, item paths and the names they
// refuse, cursors, entries, part descriptors and ETag records; sign-in by key or session, listings
// in cursor pages, folder operations with deletions tried again and moves polled, multi-part
// uploads through the links the site hands out, downloads with resume, and the error sentences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/timestamps.hpp"
#include "support/fake_filescom.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using filescom::FilesComBackend;
using filescom::FilesComPart;
using nlohmann::json;
using test::FakeFilesCom;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(FilesComParts, AddressesAndItemPaths) {
  const struct {
    std::string host;
    std::uint16_t port;
    std::string base;
  } bases[] = {
      {"  acme.files.com// ", 0, "https://acme.files.com/api/rest/v1"},
      {"acme", 0, "https://acme.files.com/api/rest/v1"},
      {"acme.example:8443", 9000, "https://acme.example:8443/api/rest/v1"},
      {"http://files.example", 8080, "http://files.example:8080/api/rest/v1"},
      {"http://files.example", 80, "http://files.example/api/rest/v1"},
      {"https://files.example", 443, "https://files.example/api/rest/v1"},
      {"https://files.example", 444, "https://files.example:444/api/rest/v1"},
      {"", 0, "https://app.files.com/api/rest/v1"},
      {"http://", 0, "http://app.files.com/api/rest/v1"},
      {"HTTP://x.example", 0, "http://x.example/api/rest/v1"},
  };
  for (const auto& b : bases)
    EXPECT_EQ(filescom::filescom_base_url(b.host, b.port), b.base) << b.host;

  using Path = std::expected<std::string, std::string>;
  const struct {
    std::vector<std::string> segments;
    std::optional<std::string> name;
    Path path;
  } paths[] = {
      {{"a b", "c/d"}, "\xc3\xa9.txt", "a%20b/c%2Fd/%C3%A9.txt"},
      {{}, std::nullopt, ""},
      {{"x"}, std::nullopt, "x"},
      {{}, "~!$&'()*+,;=@[]^|-._", "~!$&'()*+,;=@[]^|-._"},
      {{}, " \"#%/<>?\\`{}", "%20%22%23%25%2F%3C%3E%3F%5C%60%7B%7D"},
      {{}, std::string("\x01\x7f", 2), "%01%7F"},
      {{"a", ".."}, "x", std::unexpected("Files.com can't take the name \"..\".")},
      {{"a"}, ".", std::unexpected("Files.com can't take the name \".\".")},
      {{"a\tb"}, std::nullopt, std::unexpected("Files.com can't take the name \"a\\x09b\".")},
      {{}, "a\nb", std::unexpected("Files.com can't take the name \"a\\x0Ab\".")},
      {{}, "a\rb", std::unexpected("Files.com can't take the name \"a\\x0Db\".")},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(filescom::filescom_api_url(p.segments, p.name), p.path) << p.name.value_or("-");
  }
}

TEST(FilesComParts, CursorsEntriesDescriptorsAndEtags) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> cursor;
  } cursors[] = {
      {{{"x-files-cursor-next", "n1"}, {"x-files-cursor", "p1"}}, "n1"},
      {{{"X-Files-Cursor", "p1"}}, "p1"},
      {{{"x-files-cursor-next", "a\tb c"}}, "a\tb c"},
      {{{"x-files-cursor-next", "\xc3\xa9"}}, std::nullopt},
      {{{"x-files-cursor-next", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cursors) {
    HttpHeaders headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    EXPECT_EQ(filescom::filescom_next_cursor(headers), c.cursor);
  }

  std::string items = R"([
    {"display_name":"d","type":"directory","size":5,"provided_mtime":"2024-05-01T12:30:00Z","mtime":"2020-01-01T00:00:00Z"},
    {"display_name":"f","type":"file","size":7,"mtime":" 2024-05-01T12:30:00+02:00 "},
    {"display_name":"g","size":-1,"provided_mtime":"yesterday","mtime":"2020-01-01T00:00:00Z"},
    {"display_name":"h","size":1.5},
    {"display_name":3},
    {"type":"file"}, "junk"])";
  const auto page = filescom::filescom_read_page(items);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->skipped, 3u);
  const std::vector<DirEntry>& entries = page->entries;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_FALSE(entries[0].size);
  EXPECT_EQ(entries[0].mtime, parse_rfc3339("2024-05-01T12:30:00Z"));
  EXPECT_EQ(entries[1].size, 7u);
  EXPECT_EQ(entries[1].mtime, parse_rfc3339("2024-05-01T10:30:00Z"));
  EXPECT_FALSE(entries[2].size);
  EXPECT_FALSE(entries[2].mtime);  // a provided time that does not read is not replaced
  EXPECT_FALSE(entries[3].size);
  std::string other = R"({"display_name":"x"})";
  const auto none = filescom::filescom_read_page(other);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty() && none->skipped == 0);
  // An empty body is no page at all.
  std::string nothing;
  EXPECT_FALSE(filescom::filescom_read_page(nothing));
  std::string garbled = R"([{"display_name":"d"})";
  EXPECT_FALSE(filescom::filescom_read_page(garbled));

  const auto parts = filescom::filescom_read_parts(json::parse(R"([
    {"ref":"r","upload_uri":"https://up/1","http_method":"post","partsize":10,"part_number":7,
     "headers":{"x-b":"2","x-a":"1","Content-Length":"9","Host":"elsewhere","x-num":5,"bad name":"x","x-nl":"a\nb"}},
    {"upload_uri":"https://up/2","http_method":"NOT A METHOD"},
    "junk"])"));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0],
            (FilesComPart{"r", "https://up/1", "POST", 10, 7, {{"x-a", "1"}, {"x-b", "2"}}}));
  EXPECT_EQ(parts[1],
            (FilesComPart{std::nullopt, "https://up/2", "PUT", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(filescom::filescom_read_parts(json::parse(R"({"ref":"one"})")).size(), 1u);
  EXPECT_TRUE(filescom::filescom_read_parts(json::parse("[]")).empty());

  EXPECT_EQ(filescom::filescom_etag_record("\"abc\"", 1), json({{"etag", "abc"}, {"part", "1"}}));
  EXPECT_EQ(filescom::filescom_etag_record("abc", 12), json({{"etag", "abc"}, {"part", "12"}}));
}

// --- Against the fake site ---------------------------------------------------------------

class FilesComTest : public DriveTest {
 protected:
  using DriveTest::connect;
  ~FilesComTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  CommandResult connect_key(FilesComBackend& backend, std::string key = " key-1 ") {
    return connect(backend, site(core::kProtocolFilesCom, fake_.service().base_url()),
                   credentials("", std::move(key)));
  }
  CommandResult connect() { return connect_key(backend_); }
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view fragment) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.find(fragment) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::optional<test::FakeItem> remote(std::string_view path) {
    return fake_.store().resolve(path);
  }
  std::string folder(const std::string& parent, const std::string& name) {
    return fake_.store().add_folder(parent, name);
  }

  FakeFilesCom fake_;
  FilesComBackend backend_;
  std::string root_ = fake_.store().root();
};

TEST_F(FilesComTest, SignsInWithAKeyOrASession) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(backend_.sign_in_header(), "X-FilesAPI-Key");
  EXPECT_TRUE(calls("POST", "/sessions").empty());
  EXPECT_EQ(calls("GET", "/folders/").at(0).header("X-FilesAPI-Key"), "key-1");
  EXPECT_EQ(calls("GET", "/folders/").at(0).query, "per_page=1");
  EXPECT_TRUE(logged(fmt::format("Opening a connection to {}\u2026", fake_.service().base_url())));
  EXPECT_TRUE(logged("Signed in"));

  FilesComBackend session;
  fake_.service().clear();
  ASSERT_EQ(connect(session, site(core::kProtocolFilesCom, fake_.service().base_url()),
                    credentials(" alice ", " secret ")),
            CommandResult::Ok);
  EXPECT_EQ(session.sign_in_header(), "X-FilesAPI-Auth");
  EXPECT_EQ(calls("POST", "/sessions").at(0).body, R"({"password":" secret ","username":"alice"})");
  EXPECT_EQ(calls("GET", "/folders/").at(0).header("X-FilesAPI-Auth"), "sess-1");
  EXPECT_FALSE(any_line_holds("sess-1"));
  EXPECT_FALSE(any_line_holds("key-1"));
}

TEST_F(FilesComTest, SignInFailuresSaySo) {
  const struct {
    std::string user;
    std::string password;
    std::function<void()> arrange;
    CommandResult result;
    std::string line;
  } cases[] = {
      {"", "", [] {}, CommandResult::FailedFinal,
       "Enter your Files.com password, or an API key with the user name left empty."},
      {"", "wrong", [] {}, CommandResult::FailedFinal,
       "Files.com returned 401 Unauthorized: Bad key"},
      {"alice", "wrong", [] {}, CommandResult::FailedFinal,
       "Files.com returned 401 Unauthorized: Invalid credentials"},
      {"alice", " secret ",
       [this] {
         fake_.service().script("POST", "/api/rest/v1/sessions",
                                {FakeResponse::json(R"({"id":5})")});
       },
       CommandResult::FailedFinal, "Files.com didn't open a session."},
      {"alice", " secret ",
       [this] {
         fake_.service().script("POST", "/api/rest/v1/sessions",
                                {FakeResponse::json(R"({"id":""})")});
       },
       CommandResult::FailedFinal, "Files.com didn't open a session."},
      {"", "key-1",
       [this] {
         fake_.service().script("GET", "/api/rest/v1/folders/",
                                {FakeResponse::text(404, "<html>gone</html>")});
       },
       CommandResult::FailedFinal, "Files.com returned 404 Not Found: <html>gone</html>"},
      {"", "key-1",
       [this] {
         fake_.service().script("GET", "/api/rest/v1/folders/",
                                std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
       },
       CommandResult::TimedOut, "Files.com returned 503 Service Unavailable: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    forget();
    c.arrange();
    FilesComBackend backend;
    EXPECT_EQ(connect(backend, site(core::kProtocolFilesCom, fake_.service().base_url()),
                      credentials(c.user, c.password)),
              c.result);
    EXPECT_FALSE(backend.is_connected());
    EXPECT_TRUE(logged_error(c.line));
  }
  forget();
  EXPECT_EQ(connect(backend_, site(core::kProtocolFilesCom, "http://files.example.com"),
                    credentials("", "key-1")),
            CommandResult::FailedFinal);
  EXPECT_TRUE(any_line_holds("is plain HTTP"));
}

TEST_F(FilesComTest, ListsInCursorPagesFromEitherHeader) {
  const std::string big = folder(root_, "big");
  for (int i = 0; i < 25; ++i) fake_.store().add_file(big, fmt::format("f{:02}", i), "xy");
  folder(big, "sub");
  fake_.store().add_file(root_, "..", "x");
  fake_.set_page_size(10);
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (auto header : {FakeFilesCom::CursorHeader::Next, FakeFilesCom::CursorHeader::Plain,
                      FakeFilesCom::CursorHeader::Both}) {
    fake_.set_cursor_header(header);
    fake_.service().clear();
    auto listing = list(backend_, {"big"});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->entries.size(), 26u);
    EXPECT_EQ(listing->entries[0].size, 2u);
    const auto pages = calls("GET", "/folders/big");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].query, "per_page=1000");
    EXPECT_EQ(pages[1].query, "per_page=1000&cursor=at+10");
    EXPECT_EQ(pages[2].query, "per_page=1000&cursor=at+20");
  }
  fake_.repeat_cursors(true);
  forget();
  EXPECT_FALSE(list(backend_, {"big"}));
  EXPECT_EQ(calls("GET", "/folders/big").size(), 3u + 2u);
  EXPECT_TRUE(logged_error(kListingRepeatedMarker));
  auto top = list(backend_, {"big"}, "..");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->entries.size(), 1u);
  EXPECT_EQ(top->entries[0].name, "big");
  EXPECT_EQ(backend_.home_path(), unix_path({}));
  forget();
  EXPECT_FALSE(list(backend_, {"a\tb"}));
  EXPECT_TRUE(logged_error("Files.com can't take the name \"a\\x09b\"."));
}

TEST_F(FilesComTest, FolderOperations) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  fake_.service().clear();
  EXPECT_EQ(mkdir(backend_, {}), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  EXPECT_EQ(mkdir(backend_, {"a", "b c"}), CommandResult::Ok);
  EXPECT_TRUE(remote("/a/b c"));
  EXPECT_EQ(calls("POST", "/folders/").at(0).path, "/api/rest/v1/folders/a/b%20c");
  EXPECT_EQ(mkdir(backend_, {"a", "b c"}), CommandResult::Ok);
  EXPECT_TRUE(logged("Creating folder /a/b c\u2026"));
  EXPECT_FALSE(any_line_holds("returned 422"));

  EXPECT_EQ(rmdir(backend_, {}, "/"), CommandResult::Failed);
  EXPECT_EQ(rmdir(backend_, {}, ".."), CommandResult::Failed);
  EXPECT_EQ(rmdir(backend_, {"a"}, "b\nc"), CommandResult::Failed);
  fake_.store().add_file(fake_.store().resolve("/a/b c")->id, "f", "1");
  forget();
  fake_.service().clear();
  EXPECT_EQ(rmdir(backend_, {"a"}, "b c"), CommandResult::Failed);
  EXPECT_EQ(calls("DELETE", "/files/").size(), 4u);
  EXPECT_EQ(clock_->waits().size(), 3u);
  fake_.store().remove(fake_.store().resolve("/a/b c/f")->id);
  fake_.linger_folders(2);
  fake_.service().clear();
  EXPECT_EQ(rmdir(backend_, {"a"}, "b c"), CommandResult::Ok);
  EXPECT_EQ(calls("DELETE", "/files/").size(), 3u);
  EXPECT_FALSE(remote("/a/b c"));
  auto waits = clock_->waits();
  ASSERT_GE(waits.size(), 5u);
  EXPECT_EQ(waits[3], 500ms);
  EXPECT_EQ(waits[4], 1000ms);

  const std::string a = fake_.store().resolve("/a")->id;
  fake_.store().add_file(a, "one", "1");
  fake_.store().add_file(a, "three", "3");
  forget();
  EXPECT_EQ(remove(backend_, {"a"}, {"one", "two", "..", "three"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/a/one"));
  EXPECT_FALSE(remote("/a/three"));
  EXPECT_TRUE(remote("/a"));
  EXPECT_TRUE(logged("Deleting /a/two"));
  EXPECT_TRUE(logged_error("Files.com returned 404 Not Found: Not Found"));
  EXPECT_TRUE(logged_error("Files.com can't take the name \"..\"."));
  fake_.service().script("DELETE", "/api/rest/v1/files/", {FakeResponse::text(401, "no")});
  fake_.store().add_file(a, "x", "1");
  EXPECT_EQ(remove(backend_, {"a"}, {"x", "x"}), CommandResult::FailedFinal);
  EXPECT_EQ(calls("DELETE", "/files/a/x").size(), 1u);
}

TEST_F(FilesComTest, RenamesMoveWithoutReplacingAndMigrationsArePolled) {
  const std::string a = folder(root_, "a");
  folder(root_, "b");
  fake_.store().add_file(a, "x", "x");
  fake_.store().add_file(a, "y", "y");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"a"}, "x"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  forget();
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"a"}, "y"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/a/y already exists."));
  EXPECT_EQ(remote("/a/y")->bytes, "y");
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"b"}, "z w"), CommandResult::Ok);
  EXPECT_EQ(calls("POST", "/file_actions/move/").back().body, R"({"destination":"b/z w"})");
  EXPECT_EQ(remote("/b/z w")->bytes, "x");

  fake_.set_migration(2);
  fake_.service().clear();
  const auto before = clock_->waits().size();
  EXPECT_EQ(rename(backend_, {"a"}, "y", {"b"}, "y"), CommandResult::Ok);
  EXPECT_EQ(calls("GET", "/file_migrations/").size(), 3u);
  EXPECT_EQ(clock_->waits().size() - before, 2u);

  fake_.set_migration(0, true);
  forget();
  EXPECT_EQ(rename(backend_, {"b"}, "y", {"a"}, "y"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Files.com couldn't finish the move."));
  fake_.set_migration(1000);
  fake_.service().clear();
  EXPECT_EQ(rename(backend_, {"a"}, "y", {"b"}, "y"), CommandResult::Failed);
  EXPECT_EQ(calls("GET", "/file_migrations/").size(), 600u);
  EXPECT_TRUE(logged_error("Files.com is taking too long to finish the move."));
}

TEST_F(FilesComTest, UploadsInPartsAndDownloadsRoundTrip) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::uint64_t part = kMiB;
  const struct {
    std::size_t per_reply;
    bool as_object;
    std::string method;
  } plans[] = {{0, false, "PUT"}, {1, true, "post"}, {2, false, "PUT"}};
  for (const auto& plan : plans) {
    fake_.set_parts(part, plan.per_reply, plan.as_object, plan.method);
    for (const std::uint64_t size : round_trip_sizes(part)) {
      SCOPED_TRACE(fmt::format("{} bytes, {} per reply", size, plan.per_reply));
      fake_.service().clear();
      const auto source = local_file(fmt::format("up-{}", size), size, size + 5);
      const std::string name = fmt::format("f {}.bin", size);
      ASSERT_EQ(transfer(backend_, source, {"In"}, name, true), CommandResult::Ok);
      EXPECT_EQ(remote("/In/" + name)->bytes, bytes_of(source));
      const std::uint64_t parts = std::max<std::uint64_t>(1, (size + part - 1) / part);
      EXPECT_EQ(calls(plan.method == "post" ? "POST" : "PUT", "/link/up/").size(), parts);
      const std::size_t begins = calls("POST", "/file_actions/begin_upload/").size();
      EXPECT_EQ(begins, plan.per_reply == 0 ? 1u : (parts + plan.per_reply - 1) / plan.per_reply);
      const auto back = local_ / fmt::format("down-{}", size);
      ASSERT_EQ(transfer(backend_, back, {"In"}, name, false), CommandResult::Ok);
      EXPECT_EQ(bytes_of(back), bytes_of(source));
    }
  }
  EXPECT_EQ(calls("POST", "/file_actions/begin_upload/").at(0).body,
            fmt::format(R"({{"mkdir_parents":true,"size":{}}})", 3 * part + 17));
  EXPECT_THAT(fake_.last_etags(), HasSubstr(R"({"etag":"etag-1","part":"1"})"));
  EXPECT_THAT(fake_.last_mtime(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  EXPECT_TRUE(logged("Transfer complete"));
}

TEST_F(FilesComTest, UploadRefusalsHaveTheirSentences) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_file("s", 10);
  const struct {
    std::string reply;
    std::string line;
  } begins[] = {
      {"[]", "Files.com didn't start the upload."},
      {R"([{"upload_uri":"https://x"}])", "Files.com didn't start the upload."},
      {R"(["ref"])", "Files.com didn't start the upload."},
      {R"({"ref":"r","upload_uri":"ftp://x"})", "Files.com returned no usable upload link."},
      {R"({"ref":"r"})", "Files.com returned no usable upload link."},
  };
  for (const auto& b : begins) {
    SCOPED_TRACE(b.reply);
    forget();
    fake_.service().script("POST", "/api/rest/v1/file_actions/begin_upload/",
                           {FakeResponse::json(b.reply)});
    EXPECT_EQ(transfer(backend_, source, {}, "s", true), CommandResult::Failed);
    EXPECT_TRUE(logged_error(b.line));
  }
  fake_.set_parts(4, 1);
  fake_.answer_more_parts("[]");
  forget();
  EXPECT_EQ(transfer(backend_, source, {}, "s", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Files.com didn't return the next upload part."));
  EXPECT_EQ(calls("PUT", "/link/up/").size(), 1u);
  EXPECT_FALSE(remote("/s"));

  forget();
  EXPECT_EQ(transfer(backend_, local_ / "missing", {}, "s", true), CommandResult::FailedFinal);
  EXPECT_TRUE(any_line_holds("Could not read the local file"));
}

TEST_F(FilesComTest, DownloadsCheckTheLinkAndResumeByTheRule) {
  const std::string content(10, 'r');
  fake_.store().add_file(root_, "f", content);
  folder(root_, "d");
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_partial_download(local_ / "f", content);
  fake_.service().clear();
  ASSERT_EQ(transfer(backend_, local_ / "f", {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(calls("GET", "/link/dl/").empty());
  test::write_partial_download(local_ / "f", content.substr(0, 4));
  ASSERT_EQ(transfer(backend_, local_ / "f", {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(calls("GET", "/link/dl/").back().header("Range"), "bytes=4-");
  EXPECT_EQ(bytes_of(local_ / "f"), content);
  ASSERT_EQ(transfer(backend_, local_ / "g", {}, "f", false), CommandResult::Ok);
  EXPECT_FALSE(calls("GET", "/link/dl/").back().has_header("Range"));

  forget();
  EXPECT_EQ(transfer(backend_, local_ / "d", {}, "d", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/d is a folder."));
  fake_.set_link_base("ftp://files.example");
  EXPECT_EQ(transfer(backend_, local_ / "h", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Files.com returned no usable download link for this file."));
  EXPECT_FALSE(std::filesystem::exists(local_ / "h"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
