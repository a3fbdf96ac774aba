// The Pixeldrain backend: node addresses and listing entries as tables, and the backend against
// a filesystem served by a fake written from Pixeldrain's interface as the backend uses it (no
// Pixeldrain server runs here): the own filesystem and shared folders, the error "value"
// table, names no path may hold refused before any address is built, folder and file changes,
// and transfers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/pixeldrain/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_pixeldrain.hpp"
#include "support/partial_download.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using pixeldrain::PixeldrainBackend;
using test::FakePixeldrain;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- Pure pieces -------------------------------------------------------------------------

TEST(PixeldrainParts, EachPieceOfANodesPathIsEncodedOnItsOwn) {
  // A missing name addresses the folder itself, which is how the first row reaches the bare root.
  // The text column stays unencoded, while the URL column percent-encodes each byte outside
  // letters, digits and ~-._, so the two-byte é becomes %C3%A9. The slashes between pieces must
  // survive, and ? and # must not, or they would start a query or a fragment.
  const struct {
    std::vector<std::string> segments;
    std::optional<std::string> name;
    std::string text;
    std::string url;
  } cases[] = {
      {{}, std::nullopt, "/me", "B/filesystem/me"},
      {{"Photos 2024"},
       "a+b.jpg",
       "/me/Photos 2024/a+b.jpg",
       "B/filesystem/me/Photos%202024/a%2Bb.jpg"},
      {{"100%"},
       "\xc3\xa9t\xc3\xa9~-._",
       "/me/100%/\xc3\xa9t\xc3\xa9~-._",
       "B/filesystem/me/100%25/%C3%A9t%C3%A9~-._"},
      {{"a&b=c"}, "?#", "/me/a&b=c/?#", "B/filesystem/me/a%26b%3Dc/%3F%23"},
  };
  // The URL is built from the joined text, not from the separate pieces, so by then a slash inside
  // a name could no longer be told from a separator. That is why such names have to be refused
  // earlier.
  for (const auto& c : cases) {
    const auto text = pixeldrain::pixeldrain_path_text("me", c.segments, c.name);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(pixeldrain::pixeldrain_filesystem_url("B", text), c.url);
  }
  // Only the exact names "." and ".." are path steps; "..." is an ordinary name. The explicit
  // length of 3 keeps the bytes after the NUL, since a plain literal would end at "a" and pass as
  // usable.
  const std::pair<std::string, bool> names[] = {
      {"a", true},  {" ", true},   {"...", true},  {"", false},
      {".", false}, {"..", false}, {"a/b", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& [name, usable] : names) {
    EXPECT_EQ(pixeldrain::pixeldrain_name_usable(name), usable) << name;
  }
}

TEST(PixeldrainParts, ChildrenBecomeEntriesWhenTheyAreFilesOrFolders) {
  // The first four rows must survive, the last four must not: "folder" is not the type word in
  // use, y has no type, and the final two lack a name that is a string. A bad size or time costs
  // an entry that field only, not its place in the listing.
  const json children = json::parse(R"([
    {"name":"d","type":"dir","file_size":9,"modified":"2024-05-06T07:08:09.5Z"},
    {"name":"f","type":"file","file_size":12,"modified":"soon"},
    {"name":"neg","type":"file","file_size":-1},
    {"name":"frac","type":"file","file_size":1.5},
    {"name":"x","type":"folder"},
    {"name":"y"},
    {"type":"file"},
    {"name":7,"type":"file"}])");
  std::vector<DirEntry> entries;
  for (const auto& child : children) {
    if (auto entry = pixeldrain::pixeldrain_read_file(child)) entries.push_back(*entry);
  }
  ASSERT_EQ(entries.size(), 4u);
  // The folder's file_size of 9 is dropped, as a folder carries no size, and the half second in
  // its time is cut off rather than rounded.
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_FALSE(entries[0].size);
  EXPECT_EQ(
      entries[0].mtime,
      core::FileTime(std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} +
                     std::chrono::hours(7) + std::chrono::minutes(8) + std::chrono::seconds(9)));
  EXPECT_EQ(entries[1].size, 12u);
  // "soon" can't be read as a time, so the field stays empty instead of holding a made-up date.
  // Likewise -1 and 1.5 below give no size, where a plain conversion to an unsigned integer would
  // yield a huge or shortened number.
  EXPECT_FALSE(entries[1].mtime);
  EXPECT_FALSE(entries[2].size);
  EXPECT_FALSE(entries[3].size);
}

// --- Against the fake filesystem ---------------------------------------------------------

class PixeldrainTest : public DriveTest {
 protected:
  // The explicit http scheme matters: a host given without one is taken as https, as the address
  // table below shows.
  core::Server own_site() {
    return site(core::kProtocolPixeldrain, "http://127.0.0.1", fake_.service().port());
  }
  // The user name stays empty because the key alone identifies the account; it travels in the
  // password's place.
  core::Credentials key(std::string value = FakePixeldrain::kKey) {
    return credentials("", std::move(value));
  }
  CommandResult connect_own() { return connect(backend_, own_site(), key()); }
  // The result is dereferenced unchecked, so callers assert that the listing succeeded first. The
  // prefix lets one string comparison cover both kind and name, and the order of the reply is
  // kept.
  std::vector<std::string> names(const ListResult& listed) {
    std::vector<std::string> out;
    for (const auto& entry : listed->entries) {
      out.push_back((entry.is_dir ? "d " : "f ") + entry.name);
    }
    return out;
  }

  // Declared before the backend so that it is destroyed after it: members go in reverse order, and
  // the backend's connection must not outlive the server it talks to.
  FakePixeldrain fake_;
  PixeldrainBackend backend_;
};

TEST_F(PixeldrainTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  EXPECT_NE(dynamic_cast<PixeldrainBackend*>(make_backend(core::kProtocolPixeldrain).get()),
            nullptr);
}

TEST_F(PixeldrainTest, TheSiteGivesTheAddressAndTheRootFolder) {
  // An empty host falls back to the public service. Port 443 is left out of an https address while
  // 8443 stays in. The root setting loses surrounding blanks and slashes, so " /abc/ " becomes
  // abc, and "//", with nothing left, becomes me just as an empty setting does.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string root_setting;
    std::string api;
    std::string root;
  } cases[] = {
      {"", 0, "", "https://pixeldrain.com/api", "me"},
      {"https://files.example.org", 443, " /abc/ ", "https://files.example.org/api", "abc"},
      {"files.example.org/", 443, "//", "https://files.example.org/api", "me"},
      {"files.example.org/", 8443, "", "https://files.example.org:8443/api", "me"},
  };
  // Each row gets its own backend, so no address or root carries over from the row before.
  for (const auto& c : cases) {
    core::Server server = site(core::kProtocolPixeldrain, c.host, c.port);
    core::server_set_extra_setting(server, "root_folder_id", c.root_setting);
    PixeldrainBackend backend;
    // A missing key with a shared folder, or a refused one, still works the address out.
    connect(backend, server, key(""));
    EXPECT_EQ(backend.api_base(), c.api) << c.host;
    EXPECT_EQ(backend.root_id(), c.root) << c.host;
  }
  // The log isn't cleared inside the loop, so the line may come from whichever row has me as its
  // root; the abc row alone would not produce it.
  EXPECT_TRUE(logged_error(
      "Enter your Pixeldrain API key. Without one only shared folders can be opened."));

  // A slash that remains inside the setting after trimming would make it a path rather than one
  // ID. The refusal comes even with a valid key, and the count of zero shows that the sign-in was
  // not tried first.
  core::Server nested = own_site();
  core::server_set_extra_setting(nested, "root_folder_id", "a/b");
  forget();
  EXPECT_EQ(connect(backend_, nested, key()), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("The root folder must be me or a single shared folder ID."));
  EXPECT_EQ(fake_.service().request_count(), 0u);
}

TEST_F(PixeldrainTest, AKeySignsInAndASharedFolderOpensWithoutOne) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  EXPECT_TRUE(logged(
      fmt::format("Opening a connection to 127.0.0.1:{}/api\u2026", fake_.service().port())));
  EXPECT_TRUE(logged("Signed in as anna"));
  // Basic authentication joins user and password with a colon, so an empty user leaves the colon
  // in front of the key.
  EXPECT_EQ(fake_.service().requests().back().header("Authorization"),
            "Basic " + test::base64(std::string(":") + FakePixeldrain::kKey));

  fake_.share("sh4r3d", "/Shared");
  fake_.add_file("/Shared/in.txt", "x");
  core::Server shared = own_site();
  core::server_set_extra_setting(shared, "root_folder_id", "sh4r3d");
  PixeldrainBackend keyless;
  // Taken before the keyless connect, to show that connecting to a shared folder sends nothing. A
  // wrong ID therefore can't be noticed until the first listing.
  const std::size_t requests = fake_.service().request_count();
  forget();
  // A key made of blanks counts as no key, so the two spaces must not be sent as a credential.
  ASSERT_EQ(connect(keyless, shared, key("  ")), CommandResult::Ok);
  EXPECT_TRUE(logged("Opening a shared folder without signing in"));
  EXPECT_EQ(fake_.service().request_count(), requests);
  auto listed = list(keyless, {});
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(listed), ElementsAre("f in.txt"));
  // The header is still sent without a key; it then encodes just the colon.
  EXPECT_EQ(fake_.service().requests().back().header("Authorization"),
            "Basic " + test::base64(":"));

  PixeldrainBackend refused;
  forget();
  EXPECT_EQ(connect(refused, own_site(), key("wrong")), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error(
      "Pixeldrain didn't accept the API key. Check it under API keys on https://pixeldrain.com."));
  EXPECT_FALSE(refused.is_connected());

  // The sign-in reply is valid JSON but names no user. That must not fail the connection, so the
  // log falls back to a question mark.
  fake_.service().script("GET", "/api/user", {FakeResponse::json("{}")});
  PixeldrainBackend anonymous;
  forget();
  ASSERT_EQ(connect(anonymous, own_site(), key()), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as ?"));
}

TEST_F(PixeldrainTest, FailedRepliesAreReadForTheServicesValue) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const std::string long_text(400, 'z');
  // The blanks around the message show that it is trimmed before it is logged: " told " ends up as
  // "told".
  const auto value = [](std::string code, std::uint16_t status) {
    return FakeResponse::json(json{{"value", code}, {"message", " told "}}.dump(), status);
  };
  // A known value decides the line and the result ahead of the status: path_not_found gives Failed
  // even with a 500, which is queued four times to cover the repeated tries. Values match by exact
  // case, so Path_Not_Found falls back to the generic line. There the status decides, and 401 is
  // final while 404 is not. Of a 400-character body, 300 characters are kept.
  const struct {
    std::vector<FakeResponse> replies;
    std::string line;
    CommandResult result;
  } cases[] = {
      {{value("path_not_found", 404)},
       "The file or folder doesn't exist on Pixeldrain.",
       CommandResult::Failed},
      {std::vector<FakeResponse>(4, value("path_not_found", 500)),
       "The file or folder doesn't exist on Pixeldrain.", CommandResult::Failed},
      {{value("permission_denied", 403)},
       "You don't have permission to do that on Pixeldrain.",
       CommandResult::FailedFinal},
      {{value("directory_not_empty", 422)}, "The folder isn't empty.", CommandResult::Failed},
      {{value("node_already_exists", 409)},
       "A file or folder with that name already exists.",
       CommandResult::Failed},
      {{value("authentication_failed", 401)},
       "Pixeldrain didn't accept the API key. Check it under API keys on https://pixeldrain.com.",
       CommandResult::FailedFinal},
      {{value("Path_Not_Found", 404)},
       "Pixeldrain returned 404 Not Found: told",
       CommandResult::Failed},
      {{value("unheard_of", 401)},
       "Pixeldrain returned 401 Unauthorized: told",
       CommandResult::FailedFinal},
      {{FakeResponse::text(400, long_text)},
       "Pixeldrain returned 400 Bad Request: " + long_text.substr(0, 300),
       CommandResult::Failed},
  };
  // The connection made at the top serves every row, so these failures, the final ones included,
  // must leave it usable.
  for (const auto& c : cases) {
    fake_.service().script("GET", "/api/filesystem/", c.replies);
    forget();
    EXPECT_EQ(list(backend_, {}).error(), c.result) << c.line;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
  }
  // With no value to read, four 503 replies in a row count as a lost connection: the result is
  // TimedOut and the backend disconnects. This has to come last, because the rows above need the
  // connection.
  fake_.service().script("GET", "/api/filesystem/",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, " busy ")));
  forget();
  EXPECT_EQ(list(backend_, {}).error(), CommandResult::TimedOut);
  EXPECT_TRUE(logged_error("Pixeldrain returned 503 Service Unavailable: busy"));
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(PixeldrainTest, ListingsAskForTheNodesStatAndRefuseAFile) {
  fake_.add_folder("/Photos 2024/sub");
  fake_.add_file("/Photos 2024/a+b%.jpg", "12345");
  // The hex escape ends at 7f because n is not a hex digit, so the name holds one DEL control
  // character followed by "name".
  fake_.add_file("/Photos 2024/bad\x7fname", "x");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  auto listed = list(backend_, {}, "/Photos 2024");
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(listed), ElementsAre("f a+b%.jpg", "d sub"));
  EXPECT_EQ(listed->entries[0].size, 5u);
  // One unusable name is left out and reported while the rest of the listing still succeeds. The
  // log line shows the control character in escaped form, not raw.
  EXPECT_TRUE(
      logged_error("Skipped 1 entry whose names cannot be used, such as \"bad\\x7Fname\"."));
  EXPECT_EQ(fake_.calls().back(), "GET /api/filesystem/me/Photos%202024?stat");
  EXPECT_EQ(backend_.home_path(), unix_path({"Photos 2024"}));

  forget();
  // The stat reply describes the addressed node itself, which is how a file is told from an empty
  // folder. The message uses the readable path, the request the encoded one.
  EXPECT_EQ(list(backend_, {"Photos 2024"}, "a+b%.jpg").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/Photos 2024/a+b%.jpg is a file, not a folder"));
  EXPECT_EQ(fake_.calls().back(), "GET /api/filesystem/me/Photos%202024/a%2Bb%25.jpg?stat");

  // A base index beyond the path skips the check; a reply without children lists nothing.
  fake_.service().script(
      "GET", "/api/filesystem/",
      {FakeResponse::json(R"({"path":[{"type":"file"}],"base_index":3,"children":[]})"),
       FakeResponse::json(R"({"path":[]})")});
  // This takes the first scripted reply. Its single path element is a file, so an index of 0 would
  // have been refused; index 3 points past the end and must not be read. The next call takes the
  // second reply.
  EXPECT_TRUE(list(backend_, {}));
  auto empty = list(backend_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

TEST_F(PixeldrainTest, NamesNoPathMayHoldAreRefusedBeforeAnyRequest) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  fake_.add_file("/keep", "k");
  // Counted after signing in, so what follows must add nothing to it.
  const std::size_t before = fake_.service().request_count();
  const std::vector<std::string> refused = {"..", ".", "", "a/b", std::string("a\0b", 3)};
  for (const auto& name : refused) {
    forget();
    EXPECT_EQ(transfer(backend_, local_ / "x", {}, name, false), CommandResult::Failed);
    // The local file has to exist here, so that the upload can fail because of the remote name and
    // not because of a missing source.
    EXPECT_EQ(transfer(backend_, local_file("up", 3), {}, name, true), CommandResult::Failed);
    EXPECT_EQ(remove(backend_, {}, {name}), CommandResult::Failed);
    EXPECT_EQ(rename(backend_, {}, "keep", {}, name), CommandResult::Failed);
    EXPECT_TRUE(any_line_holds("Pixeldrain can't take the name ")) << name;
  }
  EXPECT_EQ(fake_.service().request_count(), before);
  EXPECT_EQ(fake_.file("/keep"), "k");
}

TEST_F(PixeldrainTest, FoldersAndFilesChangeByPath) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const std::size_t before = fake_.calls().size();
  // An empty path is the root, which is there already, so success needs no request.
  EXPECT_EQ(mkdir(backend_, {}), CommandResult::Ok);
  EXPECT_EQ(fake_.calls().size(), before);
  // One request creates both levels, so a missing parent needs no separate step.
  ASSERT_EQ(mkdir(backend_, {"a b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/a b/c"));
  const auto posted = fake_.service().requests().back();
  EXPECT_EQ(posted.target, "/api/filesystem/me/a%20b/c");
  EXPECT_THAT(posted.body, HasSubstr("name=\"action\"\r\n\r\nmkdirall\r\n"));

  // Seen from the root, both texts resolve to the root itself. The check therefore has to look at
  // the resolved path and not at the text it was given.
  for (const std::string text : {"/", ".."}) {
    forget();
    EXPECT_EQ(rmdir(backend_, {}, text), CommandResult::Failed);
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
  }
  forget();
  EXPECT_EQ(rmdir(backend_, {}, "a b"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  ASSERT_EQ(rmdir(backend_, {"a b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(fake_.exists("/a b/c"));

  fake_.add_file("/d/b", "1");
  fake_.add_file("/d/c", "1");
  forget();
  // The missing "a" comes first, yet c is gone afterwards: an ordinary failure is remembered for
  // the result while the remaining names are still tried.
  EXPECT_EQ(remove(backend_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The file or folder doesn't exist on Pixeldrain."));
  EXPECT_FALSE(fake_.exists("/d/c"));
  fake_.add_file("/d/e", "1");
  fake_.service().script("DELETE", "/api/filesystem/",
                         {FakeResponse::json(R"({"value":"permission_denied"})", 403)});
  // The name is given twice on purpose. The single scripted refusal meets the first attempt, and a
  // second would reach the fake and delete the file. That e still exists proves that a final
  // failure stops the loop.
  EXPECT_EQ(remove(backend_, {"d"}, {"e", "e"}), CommandResult::FailedFinal);
  EXPECT_TRUE(fake_.exists("/d/e"));
}

TEST_F(PixeldrainTest, RenamesSendTheTargetPathAsItStandsAndNeverReplace) {
  fake_.add_file("/x 1+%", "x");
  fake_.add_file("/taken", "keep");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // The folder "new dir" doesn't exist yet; make_parents has it created as part of the move.
  ASSERT_EQ(rename(backend_, {}, "x 1+%", {"new dir"}, "y 2+%"), CommandResult::Ok);
  EXPECT_EQ(fake_.file("/new dir/y 2+%"), "x");
  const auto posted = fake_.service().requests().back();
  EXPECT_EQ(posted.target, "/api/filesystem/me/x%201%2B%25");
  // The target is a form field, not part of an address, so it carries the plain path with the root
  // in front. Encoding it as the request address is encoded would put a literal %20 into the new
  // name.
  EXPECT_THAT(posted.body, HasSubstr("name=\"target\"\r\n\r\n/me/new dir/y 2+%\r\n"));
  EXPECT_THAT(posted.body, HasSubstr("name=\"make_parents\"\r\n\r\ntrue\r\n"));

  forget();
  EXPECT_EQ(rename(backend_, {"new dir"}, "y 2+%", {}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/taken already exists."));
  EXPECT_EQ(fake_.file("/taken"), "keep");
  const std::size_t before = fake_.calls().size();
  // Source and target are the same, so this has to be settled before the check for an existing
  // target, which would otherwise report the file as being in its own way.
  EXPECT_EQ(rename(backend_, {}, "taken", {}, "taken"), CommandResult::Ok);
  EXPECT_EQ(fake_.calls().size(), before);
}

TEST_F(PixeldrainTest, FilesMakeTheRoundTripWithTheirTime) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  for (const std::uint64_t size : round_trip_sizes(1u << 20)) {
    const auto source = local_file(fmt::format("s{}", size), size, size + 7);
    const std::string name = fmt::format("f {}+", size);
    // Neither folder is created beforehand; the upload makes its own parents. The name's blank and
    // plus sign must be encoded alike in both directions for the download to find it.
    ASSERT_EQ(transfer(backend_, source, {"up", "deep"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(backend_, back, {"up", "deep"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  test::write_file(local_ / "t", "t");
  // The file clock may count from another epoch than the system clock, so the time is converted,
  // not copied. It is a whole second, hence the .000 expected below.
  std::filesystem::last_write_time(
      local_ / "t", std::filesystem::file_time_type::clock::from_sys(
                        std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} +
                        std::chrono::hours(7) + std::chrono::minutes(8) + std::chrono::seconds(9)));
  ASSERT_EQ(transfer(backend_, local_ / "t", {}, "t", true), CommandResult::Ok);
  EXPECT_EQ(fake_.modified("/t"), "2024-05-06T07:08:09.000Z");
  // The colons of the time are encoded in the query, and the time travels with the upload itself:
  // no later request sets it.
  EXPECT_EQ(fake_.service().requests().back().query,
            "make_parents=true&modified=2024-05-06T07%3A08%3A09.000Z");
}

TEST_F(PixeldrainTest, DownloadsResume) {
  const std::string content(400, 'p');
  fake_.add_file("/f", content);
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto target = local_ / "f";
  // The partial copy already holds the full 400 bytes. With the expected size passed in, that is
  // enough to finish without asking the server.
  test::write_partial_download(target, content);
  const std::size_t before = fake_.service().request_count();
  forget();
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true, 400), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(logged("Transfer complete"));
  EXPECT_EQ(fake_.service().request_count(), before);

  // With 150 bytes on disk the request starts at offset 150, and the remaining 250 bytes are
  // appended.
  test::write_partial_download(target, content.substr(0, 150));
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true, 400), CommandResult::Ok);
  EXPECT_EQ(fake_.service().requests().back().header("Range"), "bytes=150-");
  EXPECT_EQ(bytes_of(target), content);

  fake_.ignore_ranges(true);
  // The server now answers with the whole file despite the range. The Q differs from the real
  // third byte, so appending would leave 403 bytes beginning with ppQ; the match below shows that
  // the copy was started over.
  test::write_partial_download(target, "ppQ");
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);

  forget();
  EXPECT_EQ(transfer(backend_, local_ / "g", {}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The file or folder doesn't exist on Pixeldrain."));
  // A refused download must not leave an empty local file behind.
  EXPECT_FALSE(std::filesystem::exists(local_ / "g"));
}

TEST_F(PixeldrainTest, AFailedOrCancelledUploadLeavesTheOldFile) {
  fake_.add_file("/f", "old");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // Four server errors without a value outlast the repeated tries, and the upload ends as
  // TimedOut. The old content must still be whole, as a failed upload may not truncate it.
  fake_.service().script("PUT", "/api/filesystem/",
                         std::vector<FakeResponse>(4, FakeResponse::text(500, "")));
  EXPECT_EQ(transfer(backend_, local_file("n", 100), {}, "f", true), CommandResult::TimedOut);
  EXPECT_EQ(fake_.file("/f"), "old");

  // Signing in again is needed because running out of tries drops the connection.
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // The cancel comes once the upload's request has arrived: one raised before the transfer
  // began (a slow machine writing the local file) would not be the transfer's.
  auto put = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared and atomic because the handler stays registered with the fake and may run
  // on another thread than the test. It is set before the stalled reply is returned, so the
  // canceller sees it while the transfer is still waiting.
  fake_.service().route_prefix("PUT", "/api/filesystem/", [put](const RecordedRequest&) {
    put->store(true);
    return FakeResponse::stall();
  });
  const auto big = local_file("big", 32u << 20);
  auto canceller = cancel_once([put] { return put->load(); }, std::chrono::milliseconds(20));
  EXPECT_EQ(transfer(backend_, big, {}, "f", true), CommandResult::Cancelled);
  EXPECT_EQ(fake_.file("/f"), "old");
}

TEST_F(PixeldrainTest, PermissionsAndRawCommandsAreRefused) {
  // No connect comes before these calls: both refusals hold without a connection. Permissions get
  // the general line, raw commands one that names the service.
  EXPECT_EQ(run(backend_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("This server type can't do that"));
  EXPECT_EQ(run(backend_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Pixeldrain can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
