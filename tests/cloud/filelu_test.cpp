// The FileLu backend: its pure pieces as tables, and the backend against an account served by a
// fake written from FileLu's key interface as the backend uses it (no FileLu server runs here):
// the key first in every query and never in the log, "status" 200 as a number only, listings
// whose folders are matched to their parent by path, folder and file changes, and transfers:
// resumed downloads, whole and chunked uploads, and a replaced file removed only once the new
// one is confirmed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/filelu/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_filelu.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using filelu::FileLuBackend;
using nlohmann::json;
using test::FakeFileLu;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// These helpers do no I/O, so each rule is checked with literal values. The tests below then rely
// on them when they compare whole queries.
TEST(FileLuParts, PathsUploadServersAndChildFolders) {
  // The root is the empty text as a folder path but still gives a leading slash to a file in it.
  // Nothing is escaped at this stage: the space and the "&" stay as they are until the query is
  // encoded.
  EXPECT_EQ(filelu::filelu_folder_path(unix_path({})), "");
  EXPECT_EQ(filelu::filelu_folder_path(unix_path({"docs", "2024"})), "/docs/2024");
  EXPECT_EQ(filelu::filelu_file_path(unix_path({}), "a.txt"), "/a.txt");
  EXPECT_EQ(filelu::filelu_file_path(unix_path({"docs", "a b"}), "c&d"), "/docs/a b/c&d");

  const struct {
    std::string server;
    bool accepted;
  } servers[] = {
      {"https://up7.example.net/cgi-bin/upload", true},
      {"https://up7.example.net:8443/x", true},
      {"http://127.0.0.1:8080/upload", true},
      {"http://127.0.0.1:8081/upload", false},
      {"http://up7.example.net/upload", false},
      {"ftp://127.0.0.1:8080/upload", false},
      {"up7.example.net/upload", false},
  };
  for (const auto& c : servers) {
    EXPECT_EQ(filelu::filelu_upload_server_url(c.server, "http://127.0.0.1:8080/rclone"),
              c.accepted ? std::optional<std::string>(c.server) : std::nullopt)
        << c.server;
  }

  // The items cover the ways a folder can describe itself. "deep" belongs to /Photos and not to
  // the root, "//Music" has no name and takes it from its path, and the item with both texts empty
  // is dropped. "loose" has no path to compare, so it is kept whichever folder is asked for. The
  // last one has a number as its name and lies under /Other, so none of the parents asked for here
  // gets it.
  const json result = json::parse(R"({"folders":[
      {"name":"Photos","path":"/Photos"},
      {"name":"deep","path":"/Photos/2024"},
      {"path":"//Music"},
      {"name":"self","path":"/Docs"},
      {"name":"","path":""},
      {"name":"loose"},
      {"name":7,"path":"/Other/x"}]})");
  EXPECT_THAT(filelu::filelu_child_folders(result, ""),
              ElementsAre("Photos", "Music", "self", "loose"));
  // /Photos itself is in the reply too, but a folder is not its own child, so only what lies one
  // level below it is left, plus the item without a path.
  EXPECT_THAT(filelu::filelu_child_folders(result, "Photos"), ElementsAre("deep", "loose"));
  EXPECT_THAT(filelu::filelu_child_folders(result, "Docs"), ElementsAre("loose"));
  // An object where the array should be counts as no folders, not as an error.
  EXPECT_TRUE(filelu::filelu_child_folders(json::parse(R"({"folders":{}})"), "").empty());
}

// The query of every call is form-encoded as the WHATWG URL standard says; the expected texts
// come from an independent script of that serialiser.
TEST(FileLuParts, QueriesAreFormEncoded) {
  // A space turns into "+", so a real "+" has to become %2B or the two could not be told apart.
  // Text beyond ASCII is escaped byte by byte, as the four bytes of the emoji show. Only "*-._"
  // pass among the punctuation listed here; "~" is escaped.
  const struct {
    QueryPair pair;
    std::string text;
  } cases[] = {
      {{"folder_path", "/Fotos 2024/\xc3\xa9"}, "folder_path=%2FFotos+2024%2F%C3%A9"},
      {{"q", "!'()~"}, "q=%21%27%28%29%7E"},
      {{"a", "line\nbreak\r"}, "a=line%0Abreak%0D"},
      {{"empty", ""}, "empty="},
      {{"k+y", "a=b&c"}, "k%2By=a%3Db%26c"},
      {{"emoji", "\xf0\x9f\x98\x80"}, "emoji=%F0%9F%98%80"},
      {{"safe", "*-._"}, "safe=*-._"},
  };
  // The same pairs are also sent as one list, which must equal the single texts joined by "&" in
  // the same order. The order matters because the key has to come first in real queries.
  std::vector<QueryPair> all;
  std::string joined;
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencode({c.pair}), c.text) << c.text;
    all.push_back(c.pair);
    joined += (joined.empty() ? "" : "&") + c.text;
  }
  EXPECT_EQ(form_urlencode(all), joined);
}

// Every test gets its own fake service and its own backend, both unconnected at first. A test
// connects through connect_own() or connect_small_parts(), then compares what the backend reported
// with what the fake received and now holds.
class FileLuTest : public DriveTest {
 protected:
  // Both sizes are texts in MiB, as the site's settings store them. Left empty, they give the
  // backend's defaults of 500 MiB for the cutoff and 64 MiB for a part, so small test files then
  // go up whole.
  core::Server own_site(std::string cutoff = "", std::string chunk = "") {
    core::Server server = site(core::kProtocolFileLu, "http://127.0.0.1", fake_.service().port());
    core::server_set_extra_setting(server, "upload_cutoff", cutoff);
    core::server_set_extra_setting(server, "chunk_size", chunk);
    return server;
  }
  // The spaces around the key are deliberate test data: the queries compared below hold
  // "key=rc-key", so the backend must trim what the user pasted.
  core::Credentials key(std::string value = std::string(" ") + FakeFileLu::kKey + " ") {
    return credentials("", std::move(value));
  }
  CommandResult connect_own() { return connect(backend_, own_site(), key()); }
  // Parts of 1 MiB above a cutoff of 1 MiB.
  CommandResult connect_small_parts() { return connect(backend_, own_site("1", "1"), key()); }
  // The prefix tells folders from files, and the order of the listing is kept, so ElementsAre on
  // the result checks the sorting as well. The listing is dereferenced without a check, so assert
  // that it succeeded first.
  std::vector<std::string> names(const ListResult& listed) {
    std::vector<std::string> out;
    for (const auto& entry : listed->entries) {
      out.push_back((entry.is_dir ? "d " : "f ") + entry.name);
    }
    return out;
  }
  // Returns the calls made after the first "seen" ones and moves the mark to the end, so a second
  // use with the same variable starts where this one stopped. The mark must come from the same
  // fake's list of calls.
  std::vector<std::string> calls_since(std::size_t& seen) {
    const auto all = fake_.calls();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }
  // A path that was never requested gives an empty text, so the comparison fails with a readable
  // message where back() on an empty list would be undefined behaviour.
  std::string last_query(const std::string& path) {
    const auto sent = fake_.requests_to(path);
    return sent.empty() ? "" : sent.back().query;
  }

  // Declared before the backend, so it is destroyed after it: the backend can still have an open
  // connection to the service when its own destructor runs.
  FakeFileLu fake_;
  FileLuBackend backend_;
};

TEST_F(FileLuTest, TheProtocolBuildsTheBackend) {
  // The registration has to come before make_backend(). The cast gives null both for a missing
  // backend and for one of another type, so one check covers the two. The temporary that owns the
  // backend lives until the end of the statement, which is long enough for the cast.
  register_cloud_services();
  EXPECT_NE(dynamic_cast<FileLuBackend*>(make_backend(core::kProtocolFileLu).get()), nullptr);
}

TEST_F(FileLuTest, TheSiteGivesTheAddressAndTheUploadSizes) {
  // An empty host means the public service. Trailing slashes go, port 443 is left out of an https
  // address and 8443 stays. Sizes that are "0", negative or no number fall back to the defaults,
  // while "+2" reads as 2 MiB.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string cutoff;
    std::string chunk;
    std::string api;
    std::uint64_t cutoff_bytes;
    std::uint64_t chunk_bytes;
  } cases[] = {
      {"", 0, "", "", "https://filelu.com/rclone", 500 * kMiB, 64 * kMiB},
      {"https://api.example.org", 443, "0", "x", "https://api.example.org/rclone", 500 * kMiB,
       64 * kMiB},
      {"api.example.org//", 0, "10", "+2", "https://api.example.org/rclone", 10 * kMiB, 2 * kMiB},
      {"api.example.org", 8443, "-1", "1", "https://api.example.org:8443/rclone", 500 * kMiB, kMiB},
  };
  for (const auto& c : cases) {
    core::Server server = site(core::kProtocolFileLu, c.host, c.port);
    core::server_set_extra_setting(server, "upload_cutoff", c.cutoff);
    core::server_set_extra_setting(server, "chunk_size", c.chunk);
    // A new backend for each row, so that a size or address left from the row before can't make a
    // later one pass.
    FileLuBackend backend;
    // Without a key the site is refused once the address is worked out, before any request.
    EXPECT_EQ(connect(backend, server, key("  ")), CommandResult::FailedFinal) << c.host;
    EXPECT_EQ(backend.api_base(), c.api) << c.host;
    EXPECT_EQ(backend.upload_cutoff(), c.cutoff_bytes) << c.host;
    EXPECT_EQ(backend.chunk_size(), c.chunk_bytes) << c.host;
  }
  EXPECT_TRUE(logged_error("Enter your FileLu Rclone key from My Account on filelu.com."));
  // None of the rows may have reached the fake, whatever their host was.
  EXPECT_EQ(fake_.service().request_count(), 0u);

  // The key travels in the query: never in the clear to another computer.
  EXPECT_EQ(connect(backend_, site(core::kProtocolFileLu, "http://api.example.org", 80), key()),
            CommandResult::FailedFinal);
  // The refusal comes before the line that announces a connection, so the log must not hold it for
  // this site, nor for any of the sites in the loop above.
  EXPECT_FALSE(any_line_holds("Opening a connection"));
}

TEST_F(FileLuTest, TheKeyGoesFirstInEveryQueryAndNeverIntoTheLog) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  EXPECT_TRUE(logged(
      fmt::format("Opening a connection to 127.0.0.1:{}/rclone\u2026", fake_.service().port())));
  EXPECT_TRUE(logged("Signed in as anna@example.org"));
  // The spaces that key() puts around the value are gone here.
  EXPECT_EQ(last_query("/rclone/account/info"), "key=rc-key");
  ASSERT_TRUE(list(backend_, {}));
  // The root is sent as an empty folder_path, not as "/" and not by leaving the parameter out.
  EXPECT_EQ(last_query("/rclone/folder/list"), "key=rc-key&folder_path=");
  // A name with a space and an "&" shows why the path must be encoded: a bare "&" would end the
  // value, and the service would see the path "/a b" followed by another parameter.
  fake_.add_folder("/a b&c");
  ASSERT_TRUE(list(backend_, {"a b&c"}));
  EXPECT_EQ(last_query("/rclone/folder/list"), "key=rc-key&folder_path=%2Fa+b%26c");
  EXPECT_FALSE(any_line_holds(FakeFileLu::kKey));

  // The result is an array here, so there is no account name to read. That alone must not fail the
  // sign-in, as the status is still 200; the log shows "?" in place of the name.
  fake_.service().script("GET", "/rclone/account/info",
                         {FakeResponse::json(R"({"status":200,"result":[]})")});
  FileLuBackend anonymous;
  forget();
  ASSERT_EQ(connect(anonymous, own_site(), key()), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as ?"));
}

TEST_F(FileLuTest, OnlyTheNumber200IsSuccessAndAReasonAboutTheKeyRefusesIt) {
  const std::string refusal = "). Check the Rclone key under My Account on filelu.com.";
  // The text "200" and the number 200.5 both come close to success and must still fail. The two
  // rows whose message speaks of the key or of authorisation, in whatever case, end as FailedFinal
  // with advice about the key. A message that is missing or no text becomes "unknown error". The
  // last two rows never get as far as a status: one body is no JSON, the other came with HTTP 403.
  const struct {
    FakeResponse reply;
    std::string line;
    CommandResult result;
  } cases[] = {
      {FakeResponse::json(R"({"status":"200","msg":"text status"})"), "FileLu error: text status",
       CommandResult::Failed},
      {FakeResponse::json(R"({"status":200.5,"msg":"half"})"), "FileLu error: half",
       CommandResult::Failed},
      {FakeResponse::json(R"({"status":403,"msg":"Wrong Key"})"),
       "FileLu didn't accept the API key (Wrong Key" + refusal, CommandResult::FailedFinal},
      {FakeResponse::json(R"({"status":401,"msg":"not AUTHorised"})"),
       "FileLu didn't accept the API key (not AUTHorised" + refusal, CommandResult::FailedFinal},
      {FakeResponse::json(R"({"status":500})"), "FileLu error: unknown error",
       CommandResult::Failed},
      {FakeResponse::json(R"({"status":500,"msg":7})"), "FileLu error: unknown error",
       CommandResult::Failed},
      {FakeResponse::text(200, "<html>"),
       "FileLu's reply isn't valid JSON: ", CommandResult::Failed},
      {FakeResponse::text(403, "no"), "The server returned ", CommandResult::FailedFinal},
  };
  for (const auto& c : cases) {
    fake_.service().script("GET", "/rclone/account/info", {c.reply});
    forget();
    EXPECT_EQ(connect_own(), c.result) << c.line;
    EXPECT_TRUE(any_line_holds("1 " + c.line)) << c.line;
    EXPECT_FALSE(backend_.is_connected()) << c.line;
  }
  // Four replies are queued so that repeated attempts of the same request meet 503 as well; with
  // fewer, a later attempt could reach the fake's normal answer and succeed.
  fake_.service().script("GET", "/rclone/account/info",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "")));
  forget();
  EXPECT_EQ(connect_own(), CommandResult::TimedOut);
}

TEST_F(FileLuTest, ListingsKeepTheFoldersRightBelowAndTheFiles) {
  // Only the deeper folder is added. The listing of the root must still show "Photos", and must
  // not show "2024", which lies two levels down.
  fake_.add_folder("/Photos/2024");
  fake_.add_file("/Photos/a.jpg", "12345");
  // A hex escape in C++ runs as far as hex digits follow. It ends here because "n" is none; a name
  // going on with a letter from a to f would be swallowed into the escape.
  fake_.add_file("/Photos/bad\x7fname", "x");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  auto root = list(backend_, {});
  ASSERT_TRUE(root);
  EXPECT_THAT(names(root), ElementsAre("d Photos"));
  forget();
  auto photos = list(backend_, {}, "Photos");
  ASSERT_TRUE(photos);
  EXPECT_THAT(names(photos), ElementsAre("d 2024", "f a.jpg"));
  EXPECT_EQ(photos->entries[1].size, 5u);
  EXPECT_TRUE(logged("Listed /Photos"));
  // The control character is written out as \x7F, so a raw one never reaches the log, and the user
  // learns that one entry is absent from the listing.
  EXPECT_TRUE(
      logged_error("Skipped 1 entry whose names cannot be used, such as \"bad\\x7Fname\"."));
  EXPECT_EQ(backend_.home_path(), unix_path({"Photos"}));

  // Folders of another parent, the folder itself and items without a name are left out.
  fake_.service().script("GET", "/rclone/folder/list", {FakeResponse::json(R"({"status":200,
      "result":{"folders":[{"name":"x","path":"/Other/x"},{"name":"me","path":"/Photos"},
                           {"path":"/Photos/fromPath"},{"name":"y","path":"/Photos/y"}],
                "files":[{"name":"n","size":-1},{"size":3},{"name":"s","size":4}]}})")});
  auto odd = list(backend_, {"Photos"});
  ASSERT_TRUE(odd);
  EXPECT_THAT(names(odd), ElementsAre("d fromPath", "d y", "f n", "f s"));
  // Index 2 is the file "n", after the two folders. A size of -1 leaves the size unknown; cast to
  // the unsigned type it would show as an enormous file.
  EXPECT_FALSE(odd->entries[2].size);

  forget();
  EXPECT_EQ(list(backend_, {"none"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("FileLu error: Folder not found"));
}

TEST_F(FileLuTest, FoldersAndFilesChangeByPathAndRenamesAreRefused) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // The mark is taken after connecting, so the calls of the sign-in are not counted against mkdir.
  std::size_t seen = fake_.calls().size();
  // The root is there already, so making it succeeds without asking the service.
  EXPECT_EQ(mkdir(backend_, {}), CommandResult::Ok);
  EXPECT_TRUE(calls_since(seen).empty());
  ASSERT_EQ(mkdir(backend_, {"a", "b c"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/a/b c"));
  EXPECT_EQ(last_query("/rclone/folder/create"), "key=rc-key&folder_path=%2Fa%2Fb+c");

  // Both texts lead to the root when they start from the root. The refusal must come before any
  // request, since a delete with an empty path would be left to the service to interpret.
  for (const std::string text : {"/", ".."}) {
    forget();
    seen = fake_.calls().size();
    EXPECT_EQ(rmdir(backend_, {}, text), CommandResult::Failed);
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
    EXPECT_TRUE(calls_since(seen).empty());
  }
  forget();
  EXPECT_EQ(rmdir(backend_, {}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  // The emptiness is found out before the delete is sent, so the service never gets the chance to
  // remove a folder along with its contents.
  EXPECT_EQ(fake_.count("GET /rclone/folder/delete"), 0u);
  // A file counts as content just as the subfolder did above. Once it is removed, the same rmdir
  // goes through.
  fake_.add_file("/a/b c/f", "1");
  EXPECT_EQ(rmdir(backend_, {"a"}, "b c"), CommandResult::Failed);
  ASSERT_EQ(remove(backend_, {"a", "b c"}, {"f"}), CommandResult::Ok);
  ASSERT_EQ(rmdir(backend_, {"a"}, "b c"), CommandResult::Ok);
  EXPECT_FALSE(fake_.exists("/a/b c"));

  fake_.add_file("/d/a", "1");
  fake_.add_file("/d/c", "1");
  forget();
  // "b" doesn't exist and stands between two files that do. The batch goes on past it, so "a" and
  // "c" are both gone, yet the result as a whole is Failed.
  EXPECT_EQ(remove(backend_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged("Deleting /d/b"));
  EXPECT_TRUE(logged_error("FileLu error: File not found"));
  EXPECT_TRUE(fake_.files("/d/a").empty());
  EXPECT_TRUE(fake_.files("/d/c").empty());
  fake_.add_file("/d/e", "1");
  // Unlike a refusal, a lost connection ends the batch. "e" is named twice on purpose: had the
  // backend gone on after using up the scripted replies, the fake itself would have answered the
  // second "e" and deleted the file.
  fake_.service().script("GET", "/rclone/file/remove",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "")));
  EXPECT_EQ(remove(backend_, {"d"}, {"e", "e"}), CommandResult::TimedOut);
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_EQ(fake_.files("/d/e").size(), 1u);

  // The failure above dropped the connection, so the checks that follow need a new one.
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  seen = fake_.calls().size();
  forget();
  EXPECT_EQ(rename(backend_, {"d"}, "e", {"d"}, "f"), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error(
      "FileLu can't rename or move files and folders. Download and upload again instead."));
  // The refusal is made locally. No call at all means that no copy under the new name was begun
  // either.
  EXPECT_TRUE(calls_since(seen).empty());
  EXPECT_EQ(run(backend_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("This server type can't do that"));
  EXPECT_EQ(run(backend_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("FileLu can't take raw commands."));
}

TEST_F(FileLuTest, FilesMakeTheRoundTripWholeOrInParts) {
  ASSERT_EQ(connect_small_parts(), CommandResult::Ok);
  // Each size goes up and comes back under its own name, and the hashes of the two local files are
  // compared, so a part that is lost, doubled or out of order shows up.
  for (const std::uint64_t size : round_trip_sizes(kMiB)) {
    const auto source = local_file(fmt::format("s{}", size), size, size + 5);
    const std::string name = fmt::format("f {}", size);
    ASSERT_EQ(transfer(backend_, source, {"up", "deep"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(backend_, back, {"up", "deep"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  // Up to the cutoff one form; a byte more goes in parts.
  EXPECT_EQ(fake_.count("POST /upload"), 4u);
  EXPECT_EQ(fake_.count("POST /mp"), 2u);
  const auto form = fake_.requests_to("/upload").back();
  EXPECT_THAT(form.body, HasSubstr("name=\"fld_path\"\r\n\r\n/up/deep\r\n"));
  EXPECT_THAT(form.body, HasSubstr("name=\"utype\"\r\n\r\nprem\r\n"));
  // The last form sent carried the file of 1048576 bytes, which is exactly the cutoff of 1 MiB: a
  // file of that size still goes whole.
  EXPECT_THAT(form.body, HasSubstr("name=\"file_0\"; filename=\"f 1048576\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n"));
  // The upload goes to an address that the service names in its reply, so the key must not travel
  // along in that query.
  EXPECT_FALSE(form.query.find(FakeFileLu::kKey) != std::string::npos);
  EXPECT_EQ(form.body_size, form.body.size());

  // 2.5 parts: 1 MiB, 1 MiB, half a MiB, each with the session's headers, then the completion.
  const auto source = local_file("p", 5 * kMiB / 2, 9);
  // The round trips have already sent requests to the same path; the count taken here is the
  // offset of this upload's first part.
  std::size_t before = fake_.requests_to("/mp").size();
  ASSERT_EQ(transfer(backend_, source, {}, "parts", true), CommandResult::Ok);
  const auto sent = fake_.requests_to("/mp");
  ASSERT_EQ(sent.size(), before + 4);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& part = sent[before + i];
    EXPECT_EQ(part.method, "PUT");
    // Parts are numbered from 1, and the ID in the query must be the one in the header. If the
    // header is missing, "?" takes its place and the comparison fails.
    EXPECT_EQ(part.query, fmt::format("partNumber={}&uploadId={}", i + 1,
                                      part.header("X-RC-Upload-Id").value_or("?")));
    EXPECT_EQ(part.header("X-RC-Part-No"), std::to_string(i + 1));
    // The last part carries only what is left, with no padding: 2.5 MiB gives 1 MiB twice and then
    // 512 KiB.
    EXPECT_EQ(part.body.size(), i < 2 ? kMiB : kMiB / 2);
  }
  EXPECT_EQ(sent.back().method, "POST");
  EXPECT_EQ(sent.back().query, "");
  // The completion names its target in a header and leaves the query empty.
  EXPECT_EQ(sent.back().header("X-Object-Path"), "/parts");
  EXPECT_THAT(fake_.files("/parts"), ElementsAre(bytes_of(source)));
  // The root folder is never made.
  EXPECT_EQ(last_query("/rclone/multipart/init"), "key=rc-key&filename=parts&folder_path=");
}

TEST_F(FileLuTest, DownloadsResumeFromTheDirectLink) {
  const std::string content(400, 'p');
  fake_.add_file("/f", content);
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto target = local_ / "f";
  // 150 of the 400 bytes are already here, so the request must ask for the rest from offset 150,
  // the first byte that is missing.
  test::write_partial_download(target, content.substr(0, 150));
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  const auto fetched = fake_.service().requests().back();
  EXPECT_THAT(fetched.path, ::testing::StartsWith("/dl/"));
  EXPECT_EQ(fetched.header("Range"), "bytes=150-");
  // The link is used as given, without the key being added.
  EXPECT_EQ(fetched.query, "");
  EXPECT_EQ(bytes_of(target), content);

  std::size_t seen = fake_.calls().size();
  // The partial file now has all 400 bytes. The backend still asks for the link, but then fetches
  // nothing: a range starting at 400 would lie past the end of the file.
  test::mark_partial_download(target);
  forget();
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(logged("Transfer complete"));
  EXPECT_THAT(calls_since(seen), ElementsAre("GET /rclone/file/direct_link"));

  fake_.ignore_ranges(true);
  // The third byte is wrong on purpose. The server ignores the range and sends the whole file, so
  // the download must start over: appending would give 403 bytes, and keeping the old start would
  // leave the "Q" in place.
  test::write_partial_download(target, "ppQ");
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);

  // A link with another scheme, a result without a link and a reply without a result all end the
  // same way, although each has the status 200.
  for (const std::string reply : {R"({"status":200,"result":{"url":"ftp://x/f"}})",
                                  R"({"status":200,"result":{"size":3}})", R"({"status":200})"}) {
    fake_.service().script("GET", "/rclone/file/direct_link", {FakeResponse::json(reply)});
    forget();
    EXPECT_EQ(transfer(backend_, local_ / "g", {}, "f", false), CommandResult::Failed) << reply;
    EXPECT_TRUE(logged_error("FileLu didn't give a download link for this file.")) << reply;
  }
  forget();
  EXPECT_EQ(transfer(backend_, local_ / "g", {}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("FileLu error: File not found"));
  // None of the failed downloads may leave an empty or partial file under the target's name.
  EXPECT_FALSE(std::filesystem::exists(local_ / "g"));
}

TEST_F(FileLuTest, AReplacedFileIsRemovedOnlyOnceTheNewOneIsConfirmed) {
  ASSERT_EQ(connect_small_parts(), CommandResult::Ok);
  fake_.add_file("/f", "old");
  const std::string small(100, 's');
  // One byte over the cutoff of 1 MiB, so this file goes in two parts, while the small one goes as
  // a single form.
  const std::string big(kMiB + 1, 'b');
  test::write_file(local_ / "small", small);
  test::write_file(local_ / "big", big);
  // Each step arranges one fault for the upload that follows, in the order in which an upload
  // would meet them. Where the line is empty only the failure itself is checked. The address with
  // "localhost" is refused even though it leads to the same machine, because its host is not
  // written like the API's.
  const struct {
    std::string what;
    std::string local;
    std::function<void()> break_it;
    std::string line;
  } steps[] = {
      {"no upload server", "small",
       [&] {
         fake_.service().script("GET", "/rclone/upload/server",
                                {FakeResponse::json(R"({"status":200,"result":"x"})")});
       },
       "FileLu didn't offer a usable upload server."},
      {"upload server in the clear elsewhere", "small",
       [&] { fake_.set_upload_base(fmt::format("http://localhost:{}", fake_.service().port())); },
       "FileLu didn't offer a usable upload server."},
      {"form refused", "small",
       [&] { fake_.service().script("POST", "/upload", {FakeResponse::text(400, "")}); }, ""},
      {"verdict not OK", "small",
       [&] {
         // The verdict is compared exactly: "ok" in lower case is not a confirmation, even with
         // HTTP 200.
         fake_.service().script("POST", "/upload",
                                {FakeResponse::json(R"([{"file_status":"ok"}])")});
       },
       "FileLu didn't accept the upload: ok"},
      {"no verdict", "small",
       [&] { fake_.service().script("POST", "/upload", {FakeResponse::json("[]")}); },
       "FileLu didn't accept the upload: no answer"},
      {"no multipart session", "big",
       [&] {
         // The status is fine, but the result holds only a server, which is not enough to begin
         // sending parts.
         fake_.service().script(
             "GET", "/rclone/multipart/init",
             {FakeResponse::json(R"({"status":200,"result":{"server":"https://x/mp"}})")});
       },
       "FileLu didn't start the multipart upload."},
      {"part refused", "big",
       [&] { fake_.service().script("PUT", "/mp", {FakeResponse::text(400, "")}); }, ""},
      {"completion 200 instead of 202", "big",
       [&] { fake_.service().script("POST", "/mp", {FakeResponse::text(200, "")}); },
       "FileLu didn't confirm the multipart upload."},
      {"completion refused", "big",
       [&] { fake_.service().script("POST", "/mp", {FakeResponse::text(404, "")}); }, ""},
  };
  for (const auto& step : steps) {
    // Some faults cost the connection, and a step that began without one would fail for the wrong
    // reason.
    if (!backend_.is_connected()) {
      ASSERT_EQ(connect_small_parts(), CommandResult::Ok);
    }
    step.break_it();
    forget();
    EXPECT_NE(transfer(backend_, local_ / step.local, {}, "f", true), CommandResult::Ok)
        << step.what;
    if (!step.line.empty()) {
      EXPECT_TRUE(logged_error(step.line)) << step.what;
    }
    // Only the first file at the path is compared, whatever else a failed step may have left
    // there. The count of removals below runs over the whole test, so it must still be 0 after the
    // last step.
    EXPECT_EQ(fake_.files("/f").front(), "old") << step.what;
    EXPECT_EQ(fake_.count("GET /rclone/file/remove"), 0u) << step.what;
    // The step with "localhost" changes the fake for good, unlike the scripted replies, so the
    // address is put back after every step.
    fake_.set_upload_base(fake_.service().base_url());
  }

  // Whole and in parts: the new file stands beside the old one before the old one goes.
  for (const auto& [local, bytes] :
       {std::pair<std::string, std::string>{"small", small}, {"big", big}}) {
    std::size_t seen = fake_.calls().size();
    ASSERT_EQ(transfer(backend_, local_ / local, {}, "f", true), CommandResult::Ok) << local;
    const auto calls = calls_since(seen);
    // This has to stop the test, because the indexes below count back from the end and would wrap
    // round on a shorter list.
    ASSERT_GE(calls.size(), 4u);
    // The new file is looked up in a listing first, and the removal comes right after it. One more
    // call follows the removal, which is where the backend can see what is left.
    EXPECT_EQ(calls[calls.size() - 3], "GET /rclone/folder/list") << local;
    EXPECT_EQ(calls[calls.size() - 2], "GET /rclone/file/remove") << local;
    EXPECT_THAT(fake_.files("/f"), ElementsAre(bytes)) << local;
  }

  // The service removes "the file at this path" while two stand there: when it takes the new
  // one, or when their sizes can't tell which it took, the upload says so.
  fake_.remove_newest(true);
  // The new file has 100 bytes. Against an old one of 3 bytes, the size of the file that remains
  // proves that the wrong one went; against an old one of 100 bytes it proves nothing, so the
  // message is more careful.
  const struct {
    std::string old_bytes;
    std::string line;
  } twins[] = {
      {"old", "FileLu removed the new /g instead of the earlier one."},
      {std::string(small.size(), 'o'),
       "FileLu removed one of the files called /g; the one that remains may be the earlier one, "
       "of the same size."},
  };
  for (const auto& twin : twins) {
    fake_.add_file("/g", twin.old_bytes);
    forget();
    EXPECT_EQ(transfer(backend_, local_ / "small", {}, "g", true), CommandResult::Failed);
    EXPECT_TRUE(logged_error(twin.line)) << twin.line;
    // The upload is reported as failed although its bytes did arrive, because the path holds the
    // earlier content again.
    EXPECT_THAT(fake_.files("/g"), ElementsAre(twin.old_bytes));
    // Clears the path, so that the next round starts with a single old file.
    ASSERT_EQ(run(backend_.delete_files(ctx(), unix_path({}), {"g"})), CommandResult::Ok);
  }
}

TEST_F(FileLuTest, AnUnreadableOrCancelledUploadLeavesTheOldFile) {
  fake_.add_file("/f", "old");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  forget();
  EXPECT_EQ(transfer(backend_, local_ / "absent", {}, "f", true), CommandResult::FailedFinal);
  EXPECT_TRUE(any_line_holds("Could not read the local file"));

  // The cancel comes once the upload's request has arrived: one raised before the transfer
  // began (a slow machine writing the local file) would not be the transfer's.
  auto posted = std::make_shared<std::atomic<bool>>(false);
  fake_.service().route_prefix("POST", "/upload", [posted](const RecordedRequest&) {
    posted->store(true);
    return FakeResponse::stall();
  });
  // 32 MiB lies below the default cutoff of 500 MiB, so it goes as one form to the route that
  // stalls. With no answer coming, only the cancel can end the transfer.
  const auto big = local_file("big", 32 * kMiB);
  {
    auto canceller =
        cancel_once([posted] { return posted->load(); }, std::chrono::milliseconds(20));
    EXPECT_EQ(transfer(backend_, big, {}, "f", true), CommandResult::Cancelled);
  }
  EXPECT_THAT(fake_.files("/f"), ElementsAre("old"));

  // In parts: a part stalls, the cancel ends it, and nothing is completed.
  FileLuBackend parts;
  // A second backend with parts of 1 MiB, because the first one would send this file whole.
  ASSERT_EQ(connect(parts, own_site("1", "1"), key()), CommandResult::Ok);
  fake_.service().route_prefix("PUT", "/mp",
                               [](const RecordedRequest&) { return FakeResponse::stall(); });
  auto second = cancel_after(std::chrono::milliseconds(300));
  EXPECT_EQ(transfer(parts, local_file("parts", 4 * kMiB), {}, "f", true),
            CommandResult::Cancelled);
  const auto sent = fake_.requests_to("/mp");
  // The file has four parts, but only the first was sent. So parts go one after another, the
  // cancelled one isn't tried again, and no POST to complete the upload follows.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_THAT(fake_.files("/f"), ElementsAre("old"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
