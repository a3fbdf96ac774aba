// The HiDrive backend: its pure pieces as tables, and the backend against a HiDrive written
// from the API's behaviour (no HiDrive server runs here): sign-in with the root check and
// token renewal, paged listings with percent-encoded names, folder and file changes, uploads
// whole and in chunks (an overwrite through a temporary name), and resumed downloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/hidrive/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_hidrive.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using hidrive::HiDriveBackend;
using nlohmann::json;
using test::FakeHiDrive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(HiDriveParts, PathsHangBelowTheRootPrefix) {
  // Slashes at the end of the prefix are cut before the segments are joined on, so "/team//" and
  // "x" give "/team/x". If nothing remains of an empty path, the result is "/", never an empty
  // text. A prefix without a leading slash stays as it is.
  const struct {
    std::string prefix;
    std::vector<std::string> segments;
    std::string path;
  } cases[] = {
      {"/", {}, "/"},          {"/", {"a", "b"}, "/a/b"},
      {"/team/", {}, "/team"}, {"/team//", {"x"}, "/team/x"},
      {"root", {}, "root"},    {"root", {"name"}, "root/name"},
      {"", {}, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hidrive::hidrive_trim_path(c.prefix, c.segments), c.path) << c.prefix;
  }
  // Only the exact text "ro" asks for read access. Anything else, "RO" included, gets read and
  // write, so a caller has to trim the setting first.
  EXPECT_EQ(hidrive::hidrive_scope("ro"), "ro,user");
  EXPECT_EQ(hidrive::hidrive_scope("RO"), "rw,user");
  EXPECT_EQ(hidrive::hidrive_scope("read"), "rw,user");
  EXPECT_EQ(hidrive::hidrive_scope(""), "rw,user");
}

TEST(HiDriveParts, MembersBecomeEntriesWithTheirNamesDecoded) {
  // A row without a name expects the member to be dropped as a whole; in the other rows an empty
  // size or time means that just this field is missing.
  const struct {
    std::string member;
    std::optional<std::string> name;
    std::optional<std::uint64_t> size;
    std::optional<core::FileTime> time;
  } cases[] = {
      {R"({"type":"file","name":"a%20b","size":3,"mtime":0})", "a b", 3, core::FileTime{}},
      {R"({"type":"file","name":"100%","size":-1})", "100%", std::nullopt, std::nullopt},
      {R"({"type":"file","name":"%zz","size":1.5})", "%zz", std::nullopt, std::nullopt},
      {R"({"type":"file","name":"r%C3%A9sum%C3%A9"})", "r\u00e9sum\u00e9", std::nullopt,
       std::nullopt},
      {R"({"type":"file","name":"bad%FFbyte"})", "bad\uFFFDbyte", std::nullopt, std::nullopt},
      {R"({"type":"dir","name":"d","size":9,"mtime":-1})", "d", std::nullopt,
       core::FileTime(std::chrono::seconds(-1))},
      {R"({"type":"file","name":"f","mtime":1.5})", "f", std::nullopt, std::nullopt},
      {R"({"type":"file","name":"f","mtime":99999999999999999})", "f", std::nullopt, std::nullopt},
      {R"({"type":"symlink","name":"l"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"name":"untyped"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"type":"file","name":5})", std::nullopt, std::nullopt, std::nullopt},
      {R"("text")", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Decoding never loses a file: an invalid escape such as "%zz" stays as text, and a byte that
    // isn't UTF-8 becomes the replacement character. A time must be a whole number in range, where
    // 0 is a real time and -1 the second before it. Anything but a file or folder with a text name
    // gives no entry.
    const auto entry = hidrive::hidrive_read_item(json::parse(c.member));
    // An ASSERT, because the lines below read through the optional and its expected name.
    ASSERT_EQ(entry.has_value(), c.name.has_value()) << c.member;
    if (!entry) continue;
    EXPECT_EQ(entry->name, *c.name) << c.member;
    EXPECT_EQ(entry->size, c.size) << c.member;
    EXPECT_EQ(entry->mtime, c.time) << c.member;
  }
}

// --- Against the fake HiDrive ------------------------------------------------------------

class HiDriveTest : public DriveTest {
 protected:
  // Points a site at the fake with the client pair that it knows; a test adds its own settings on
  // top.
  core::Server hidrive_site(std::vector<std::pair<std::string, std::string>> settings = {}) {
    core::Server server = site(core::kProtocolHiDrive, fake_.base_url());
    core::server_set_extra_setting(server, "client_id", FakeHiDrive::kClientId);
    core::server_set_extra_setting(server, "client_secret", FakeHiDrive::kClientSecret);
    for (const auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return server;
  }
  // Issues a new token pair from the fake. The expired variant has an expiry in the year 2000, so
  // that the backend has to renew it while it signs in.
  core::Credentials signed_in(bool expired = false) {
    const auto [access, refresh] = fake_.issue_tokens();
    return credentials("", oauth_token_to_json(Token{access, "Bearer", refresh,
                                                     expired ? "2000-01-01T00:00:00Z" : ""}));
  }
  // Chunks of 1 MiB above a cut-off of 1 MiB, so that a few MiB show every path.
  CommandResult connect_small(HiDriveBackend& backend) {
    return connect(backend, hidrive_site({{"chunk_size", "1"}, {"upload_cutoff", "1"}}),
                   signed_in());
  }
  // Waits on the fake (never a blind sleep) until `done` holds, at most ten seconds.
  template <class Done>
  bool eventually(Done done) {
    // Each round waits for one more request than there are now, but for no longer than 50 ms, and
    // then asks `done` again. A change that comes without a request is therefore noticed as well.
    // Tests use it for cleanup that may still be running when a transfer has returned.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      fake_.service().wait_requests(fake_.service().request_count() + 1,
                                    std::chrono::milliseconds(50));
    }
    return true;
  }
  // The queries come back as they were sent, still percent-encoded, and count from the last
  // clear() of the fake's service.
  std::vector<std::string> queries(const std::string& method, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& request : fake_.requests_to(method, path)) out.push_back(request.query);
    return out;
  }

  // Declared before the backend, so it is destroyed after it: members go in reverse order, and the
  // backend never outlives the server it talks to.
  FakeHiDrive fake_;
  HiDriveBackend drive_;
};

TEST_F(HiDriveTest, TheProtocolBuildsTheBackend) {
  // The services have to be registered first, so that make_backend has something to build for this
  // protocol.
  register_cloud_services();
  EXPECT_NE(dynamic_cast<HiDriveBackend*>(make_backend(core::kProtocolHiDrive).get()), nullptr);
}

TEST_F(HiDriveTest, SignInChecksTheRootPrefix) {
  ASSERT_EQ(connect(drive_, hidrive_site(), signed_in()), CommandResult::Ok);
  EXPECT_EQ(drive_.api_base(), fake_.base_url() + "/2.1");
  EXPECT_EQ(drive_.sign_in_base(), fake_.base_url());
  EXPECT_TRUE(logged(fmt::format("Opening a connection to {}/2.1\u2026", fake_.base_url())));
  EXPECT_TRUE(logged("Signed in"));
  // Exactly one look at the root prefix belongs to the sign-in, even for the plain "/", and it
  // asks for no more than name and type.
  EXPECT_THAT(queries("GET", "/2.1/meta"), ElementsAre("path=%2F&fields=name%2Ctype"));
  // These are the sizes used when the site sets none. The cut-off of 96 MiB is two chunks.
  EXPECT_EQ(drive_.chunk_size(), 48 * kMiB);
  EXPECT_EQ(drive_.upload_cutoff(), 96 * kMiB);

  fake_.add_folder("/team");
  fake_.add_file("/root", "a file");
  // One prefix is a folder, one meets a file and one leads nowhere; the last two have to fail in
  // the same way.
  const struct {
    std::string prefix;
    bool ok;
  } prefixes[] = {{"/team/", true}, {"root", false}, {"/nowhere", false}};
  for (const auto& p : prefixes) {
    // A new backend for each row, because a connection left over from the row before could hide a
    // refused one. The log is emptied for the same reason.
    HiDriveBackend backend;
    forget();
    EXPECT_EQ(connect(backend, hidrive_site({{"root_prefix", p.prefix}}), signed_in()) ==
                  CommandResult::Ok,
              p.ok)
        << p.prefix;
    if (p.ok) continue;
    EXPECT_TRUE(logged_error(fmt::format(
        "The root prefix {} isn't a folder on your HiDrive. Check the site's advanced settings.",
        hidrive::hidrive_trim_path(p.prefix, {}))));
    EXPECT_TRUE(logged_error(
        "HiDrive didn't accept the sign-in. Check the client ID and secret, or sign in again."));
    EXPECT_FALSE(backend.is_connected());
  }

  // An expired token is refreshed with the access the site asks for.
  HiDriveBackend read_only;
  // The three settings are all off in some way: the scope has blanks around it, 4096 MiB is more
  // than one request may carry and is lowered to the limit, and a cut-off of 0 gives the default
  // of 96 MiB.
  ASSERT_EQ(connect(read_only,
                    hidrive_site(
                        {{"scope_access", " ro "}, {"chunk_size", "4096"}, {"upload_cutoff", "0"}}),
                    signed_in(true)),
            CommandResult::Ok);
  // The count covers the sign-ins above too, so it also proves that tokens which hadn't expired
  // were used without a refresh.
  EXPECT_EQ(fake_.refreshes().size(), 1u);
  EXPECT_THAT(read_only.oauth().scopes, ElementsAre("ro,user"));
  EXPECT_THAT(drive_.oauth().scopes, ElementsAre("rw,user"));
  EXPECT_EQ(drive_.oauth().auth_url, fake_.base_url() + "/client/authorize");
  EXPECT_EQ(drive_.oauth().token_url, fake_.base_url() + "/oauth2/token");
  EXPECT_EQ(read_only.chunk_size(), hidrive::kMaxRequestBytes);
  EXPECT_EQ(read_only.upload_cutoff(), 96 * kMiB);
}

TEST_F(HiDriveTest, ARejectedTokenIsRenewedOnce) {
  ASSERT_EQ(connect(drive_, hidrive_site(), signed_in()), CommandResult::Ok);
  // The tokens lose their worth on the server's side only. The backend can't know until a request
  // comes back with 401, which is the path under test.
  fake_.expire_access_tokens();
  forget();
  ASSERT_TRUE(list(drive_, {}));
  EXPECT_TRUE(logged("Access token rejected, getting a new one\u2026"));
  EXPECT_EQ(fake_.refreshes().size(), 1u);
  // The new token is passed on once, so that the session can keep it in place of the rejected one.
  ASSERT_EQ(renewals().size(), 1u);

  // The second 401 arrives after the token was renewed, so another renewal wouldn't help. The
  // refresh count goes from 1 to 2, not further, which shows that the backend gives up with a
  // final failure instead of going round again.
  fake_.service().script("GET", "/2.1/dir",
                         {FakeResponse::text(401, "no"), FakeResponse::text(401, "no")});
  EXPECT_EQ(list(drive_, {}).error(), CommandResult::FailedFinal);
  EXPECT_EQ(fake_.refreshes().size(), 2u);
}

TEST_F(HiDriveTest, ListingsPageByFiveThousandAndDropHostileNames) {
  // One folder fills a page exactly and the other goes one entry over, the two sides of the page
  // limit.
  const std::string five = fake_.add_folder("/five");
  const std::string more = fake_.add_folder("/more");
  for (int i = 0; i < 5000; ++i) fake_.store().add_file(five, fmt::format("f{:04}", i), "");
  for (int i = 0; i < 5001; ++i) fake_.store().add_file(more, fmt::format("f{:04}", i), "");
  ASSERT_EQ(connect(drive_, hidrive_site(), signed_in()), CommandResult::Ok);

  ASSERT_EQ(list(drive_, {"five"})->entries.size(), 5000u);
  // The page is full, yet no second request follows: the member count in the reply already says
  // that 5000 is the whole folder.
  EXPECT_EQ(fake_.requests_to("GET", "/2.1/dir").size(), 1u);
  EXPECT_THAT(fake_.requests_to("GET", "/2.1/dir")[0].query,
              HasSubstr("members=all&fields=nmembers%2Cmembers.name%2Cmembers.type%2Cmembers.id%"
                        "2Cmembers.size%2Cmembers.mtime&limit=0%2C5000"));
  // Empties the record of requests, so that the pages counted below belong to the next listing
  // alone.
  fake_.service().clear();
  ASSERT_EQ(list(drive_, {"more"})->entries.size(), 5001u);
  const auto pages = queries("GET", "/2.1/dir");
  ASSERT_EQ(pages.size(), 2u);
  // The limit is an offset and a count: the second page starts at entry 5000 and asks for up to
  // 5000 more, though one is left.
  EXPECT_THAT(pages[1], HasSubstr("limit=5000%2C5000"));
  EXPECT_EQ(drive_.home_path(), unix_path({"more"}));

  // A full page without "nmembers" is the last.
  fake_.service().script("GET", "/2.1/dir", {FakeResponse::json([] {
                           json members = json::array();
                           for (int i = 0; i < 5000; ++i) {
                             members.push_back({{"type", "file"}, {"name", fmt::format("x{}", i)}});
                           }
                           return json{{"members", members}}.dump();
                         }())});
  // Clearing the record leaves the scripted reply in place; otherwise the real folder would answer
  // with 5001 entries on two pages.
  fake_.service().clear();
  ASSERT_EQ(list(drive_, {"more"})->entries.size(), 5000u);
  EXPECT_EQ(queries("GET", "/2.1/dir").size(), 1u);

  fake_.add_folder("/odd");
  // The names are stored raw, so they are decoded on the way in. "x%2Fy" turns into a name with a
  // slash and "n%00" into one with a NUL, and neither can be a single path component. The other
  // two are kept.
  for (const char* name : {"x%2Fy", "n%00", "%zz", "a%20b"}) {
    fake_.add_raw_member("/odd", {{"type", "file"}, {"name", name}});
  }
  fake_.add_raw_member("/odd", {{"type", "symlink"}, {"name", "link"}});
  forget();
  auto odd = list(drive_, {"odd"});
  ASSERT_TRUE(odd);
  std::vector<std::string> names;
  for (const auto& entry : odd->entries) names.push_back(entry.name);
  EXPECT_THAT(names, ElementsAre("%zz", "a b"));
  // Two, not three: the symlink is left out by the item reader before names are checked and isn't
  // counted as skipped.
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("Skipped 2 entries")));

  forget();
  EXPECT_EQ(list(drive_, {"missing"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /missing not found"));
}

TEST_F(HiDriveTest, FoldersAreMadeLevelByLevel) {
  fake_.add_folder("/a");
  fake_.add_file("/file", "x");
  ASSERT_EQ(connect(drive_, hidrive_site(), signed_in()), CommandResult::Ok);
  fake_.service().clear();
  // The root is there by definition, so making it succeeds without asking the server.
  EXPECT_EQ(mkdir(drive_, {}), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);

  // /a exists, /a/b and /a/b/c do not: up by 404s, down by creations.
  ASSERT_EQ(mkdir(drive_, {"a", "b", "c"}), CommandResult::Ok);
  // The deepest folder is tried first, which costs one request when its parent exists. Here /a/b/c
  // fails, /a/b succeeds because /a is there, and then /a/b/c is tried again.
  EXPECT_THAT(queries("POST", "/2.1/dir"),
              ElementsAre("path=%2Fa%2Fb%2Fc", "path=%2Fa%2Fb", "path=%2Fa%2Fb%2Fc"));
  EXPECT_TRUE(fake_.exists("/a/b/c"));

  // An existing folder is no failure; a file in the way is.
  fake_.service().clear();
  EXPECT_EQ(mkdir(drive_, {"a"}), CommandResult::Ok);
  // One look at what holds the name tells the two cases apart: a folder counts as success, and a
  // file gives the error below.
  EXPECT_EQ(queries("GET", "/2.1/meta").size(), 1u);
  forget();
  EXPECT_EQ(mkdir(drive_, {"file"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A file named file already exists"));
}

TEST_F(HiDriveTest, RemovalsDeletesAndRenames) {
  fake_.add_file("/full/f", "1");
  fake_.add_folder("/empty");
  fake_.add_file("/d/a", "1");
  fake_.add_file("/d/c", "1");
  fake_.add_file("/taken", "keep");
  fake_.add_folder("/dir");
  ASSERT_EQ(connect(drive_, hidrive_site(), signed_in()), CommandResult::Ok);

  forget();
  // The check on the file afterwards matters as much as the result: the refusal must leave the
  // folder's content alone.
  EXPECT_EQ(rmdir(drive_, {}, "full"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  EXPECT_TRUE(fake_.exists("/full/f"));
  EXPECT_EQ(rmdir(drive_, {}, "/"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The root folder can't be removed."));
  ASSERT_EQ(rmdir(drive_, {}, "empty"), CommandResult::Ok);
  // With recursive=false the server itself refuses a folder that has content. A listing beforehand
  // would leave a gap in which a new file could appear and be lost.
  EXPECT_EQ(queries("DELETE", "/2.1/dir").back(), "path=%2Fempty&recursive=false");

  // "b" doesn't exist. The failure is remembered for the result, but the loop goes on, so three
  // requests go out and "c" is deleted after the failed one.
  EXPECT_EQ(remove(drive_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_EQ(queries("DELETE", "/2.1/file").size(), 3u);
  EXPECT_FALSE(fake_.exists("/d/c"));

  forget();
  EXPECT_EQ(rename(drive_, {"d"}, "x", {}, "y"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /d/x not found"));
  ASSERT_EQ(rename(drive_, {}, "dir", {}, "moved"), CommandResult::Ok);
  // A folder is moved through the address for folders, with both paths written from the root.
  EXPECT_EQ(queries("POST", "/2.1/dir/move").back(), "src=%2Fdir&dst=%2Fmoved");
  fake_.add_file("/f", "f");
  // A rename onto a taken name is refused, and the content checked below shows that the target
  // wasn't replaced.
  EXPECT_EQ(rename(drive_, {}, "f", {}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/taken already exists."));
  EXPECT_EQ(fake_.file("/taken"), "keep");
}

TEST_F(HiDriveTest, FilesMakeTheRoundTripWholeAndInChunks) {
  ASSERT_EQ(connect_small(drive_), CommandResult::Ok);
  fake_.add_folder("/up");
  // The sizes lie on both sides of the 1 MiB chunk, so the loop covers uploads in one request as
  // well as chunked ones.
  for (const std::uint64_t size : round_trip_sizes(kMiB)) {
    const auto source = local_file(fmt::format("s{}", size), size, size);
    const std::string name = fmt::format("f{}", size);
    fake_.service().clear();
    ASSERT_EQ(transfer(drive_, source, {"up"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(drive_, back, {"up"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
    EXPECT_TRUE(fake_.mtime("/up/" + name)) << size;
    // The first chunk travels with the request that creates the file, so only the later ones
    // count. For 2 MiB that is (2097152 - 1) / 1048576 = 1, and one byte more makes it 2. The
    // first branch also catches size 0, where size - 1 would wrap around.
    const std::size_t chunks = size <= kMiB ? 0 : (size - 1) / kMiB;
    EXPECT_EQ(fake_.requests_to("PATCH", "/2.1/file").size(), chunks) << size;
    // A chunked upload needs one more request for the file's time, since the time can only hold
    // once the last chunk is written. An upload in one request needs none.
    EXPECT_EQ(fake_.requests_to("PATCH", "/2.1/meta").size(), chunks > 0 ? 1u : 0u) << size;
  }
  // 3145728 is 3 * 1048576, the start of the fourth chunk, so the last size in the list is larger
  // than 3 MiB.
  EXPECT_THAT(queries("PATCH", "/2.1/file").back(), HasSubstr("offset=3145728"));
}

TEST_F(HiDriveTest, OverwritesNeverLoseTheOldFile) {
  ASSERT_EQ(connect_small(drive_), CommandResult::Ok);
  // A whole file: POST refused with 409, then PUT with the same query and body.
  fake_.add_file("/small", "old");
  const auto small = local_file("small", 100);
  ASSERT_EQ(transfer(drive_, small, {}, "small", true), CommandResult::Ok);
  const auto puts = fake_.requests_to("PUT", "/2.1/file");
  ASSERT_EQ(puts.size(), 1u);
  // The second request has to repeat the first one's query, or name and time could differ between
  // a new file and an overwritten one.
  EXPECT_EQ(puts[0].query, fake_.requests_to("POST", "/2.1/file").back().query);
  EXPECT_EQ(fake_.file("/small"), bytes_of(small));

  // A chunked file goes to a temporary name and replaces the target at the end.
  fake_.add_file("/big", "old");
  const auto big = local_file("big", 3 * kMiB + 5);
  ASSERT_EQ(transfer(drive_, big, {}, "big", true), CommandResult::Ok);
  EXPECT_EQ(fake_.file("/big"), bytes_of(big));
  // The list of files is compared in full, which proves that no temporary name is left next to the
  // target.
  EXPECT_THAT(fake_.files(), ElementsAre("/big", "/small"));

  // A chunk that fails: the temporary file is removed and the old file stays.
  const auto again = local_file("again", 3 * kMiB + 5, 7);
  fake_.service().clear();
  // The first later chunk is accepted and the second refused, so the failure hits a temporary file
  // that already holds data.
  fake_.service().script("PATCH", "/2.1/file",
                         {FakeResponse::json("{}", 200), FakeResponse::text(400, "refused")});
  EXPECT_EQ(transfer(drive_, again, {}, "big", true), CommandResult::Failed);
  // The old file has to be there with its bytes unchanged, which works only because no chunk was
  // ever written under its own name.
  EXPECT_EQ(fake_.file("/big"), bytes_of(big));
  // The transfer may return before the temporary file is gone, so the test waits for the count to
  // fall back to two.
  EXPECT_TRUE(eventually([&] { return fake_.files().size() == 2; }));
  EXPECT_THAT(fake_.files(), ElementsAre("/big", "/small"));
  // The removal has to name the temporary file, the target's name followed by ".quillon-", and not
  // the target.
  EXPECT_THAT(queries("DELETE", "/2.1/file").at(0), HasSubstr("big.quillon-"));
}

TEST_F(HiDriveTest, UploadsMakeMissingFoldersOnce) {
  ASSERT_EQ(connect_small(drive_), CommandResult::Ok);
  const auto source = local_file("s", 10);
  // Neither folder exists, so the upload is refused at first, both levels are made, and the file
  // is sent again.
  ASSERT_EQ(transfer(drive_, source, {"new", "deep"}, "s", true), CommandResult::Ok);
  EXPECT_EQ(fake_.file("/new/deep/s"), bytes_of(source));

  // A folder that stays missing fails after one try to make it.
  fake_.service().route("POST", "/2.1/dir",
                        [](const RecordedRequest&) { return FakeResponse::text(201, "{}"); });
  forget();
  EXPECT_EQ(transfer(drive_, source, {"ghost"}, "s", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /ghost not found"));
  // Both uploads are counted, as the record isn't cleared between them: two tries for the first
  // and two for the second. A fifth would mean that the backend kept trying against a folder that
  // never appears.
  EXPECT_EQ(queries("POST", "/2.1/file").size(), 4u);
}

// The look at what holds an upload's name takes the session's listing where the request
// carries it: the files of a folder upload go without a listing of the folder each, and a folder
// the listing shows at the name is refused before anything is sent.
TEST_F(HiDriveTest, UploadsTakeTheSessionsListingForTheirLook) {
  ASSERT_EQ(connect_small(drive_), CommandResult::Ok);
  fake_.add_folder("/up");
  fake_.add_folder("/up/taken");
  for (int i = 0; i < 40; ++i) fake_.add_file(fmt::format("/up/e{:02}", i), "e");
  const auto source = local_file("s", 10);
  // An empty list is not the same as none: it says that the session looked and found nothing under
  // the name, so the backend needn't look.
  std::vector<DirEntry> listed;
  // The first upload finds the folder for the path cache.
  auto first = transfer_request(source, {"up"}, "first", true);
  first.listed_namesakes = listed;
  ASSERT_EQ(run(drive_.transfer(ctx(), first)), CommandResult::Ok);
  for (int i = 0; i < 3; ++i) {
    // Cleared in each round, so that the single request counted below is this file's own.
    fake_.service().clear();
    auto request = transfer_request(source, {"up"}, fmt::format("n{}", i), true);
    request.listed_namesakes = listed;
    ASSERT_EQ(run(drive_.transfer(ctx(), request)), CommandResult::Ok);
    EXPECT_TRUE(fake_.requests_to("GET", "/2.1/dir").empty()) << "the folder was listed again";
    EXPECT_EQ(fake_.service().request_count(), 1u);  // the upload alone
  }
  DirEntry folder;
  folder.name = "taken";
  folder.is_dir = true;
  fake_.service().clear();
  auto onto = transfer_request(source, {"up"}, "taken", true);
  // The listing now holds a folder under the upload's name. That alone has to decide, and the
  // request count of zero below shows that the server wasn't asked.
  onto.listed_namesakes = std::vector<DirEntry>{folder};
  EXPECT_EQ(run(drive_.transfer(ctx(), onto)), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A folder named taken already exists"));
  EXPECT_EQ(fake_.service().request_count(), 0u);
  // Without the session's listing the backend looks for itself.
  onto.listed_namesakes.reset();
  EXPECT_EQ(run(drive_.transfer(ctx(), onto)), CommandResult::Failed);
  // Requests now go out, but they are only the backend's own look: no upload may follow once it
  // finds the folder.
  EXPECT_GT(fake_.service().request_count(), 0u);
  EXPECT_TRUE(fake_.requests_to("POST", "/2.1/file").empty());
}

TEST_F(HiDriveTest, ARejectedTokenDuringAChunkedUploadIsRenewed) {
  ASSERT_EQ(connect_small(drive_), CommandResult::Ok);
  const auto big = local_file("big", 2 * kMiB + 3);
  // Just one 401 is scripted, so the fake handles the repeated chunk as usual.
  fake_.service().script("PATCH", "/2.1/file", {FakeResponse::text(401, "expired")});
  ASSERT_EQ(transfer(drive_, big, {}, "big2", true), CommandResult::Ok);
  EXPECT_TRUE(logged("Access token rejected, getting a new one\u2026"));
  const auto patches = queries("PATCH", "/2.1/file");
  // Besides the creating request, 2 MiB + 3 bytes need two chunks. The third request is the
  // rejected one sent again with the same query, so the offset mustn't move on before a chunk is
  // accepted.
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0], patches[1]);
  EXPECT_EQ(fake_.file("/big2"), bytes_of(big));
}

TEST_F(HiDriveTest, ACancelledChunkedUploadIsCleanedUp) {
  ASSERT_EQ(connect_small(drive_), CommandResult::Ok);
  // 6 MiB would take five requests after the first. The route stalls the one at offset 3145728,
  // the third, so the upload can't finish before the cancel arrives.
  const auto big = local_file("big", 6 * kMiB);
  fake_.service().route("PATCH", "/2.1/file", [](const RecordedRequest& request) {
    if (request.query.find("offset=3145728") != std::string::npos) return FakeResponse::stall();
    return FakeResponse::json("{}");
  });
  // The cancel waits until two chunks have gone out, which makes sure that there is a partly
  // written file to clean up.
  auto canceller = cancel_once([&] { return fake_.requests_to("PATCH", "/2.1/file").size() >= 2; },
                               std::chrono::milliseconds(50));
  EXPECT_EQ(transfer(drive_, big, {}, "big", true), CommandResult::Cancelled);
  // The removal runs on its own after the cancel.
  EXPECT_TRUE(eventually([&] { return !fake_.exists("/big"); }));
  // The name was free, so the upload wrote to /big directly and not to a temporary name. The
  // removal therefore has to take away /big itself, and just once.
  EXPECT_THAT(queries("DELETE", "/2.1/file"), ElementsAre("path=%2Fbig"));
}

TEST_F(HiDriveTest, DownloadsResumeAndRenewWithTheirRange) {
  fake_.add_file("/f", std::string(4000, 'h'));
  ASSERT_EQ(connect(drive_, hidrive_site(), signed_in()), CommandResult::Ok);
  const auto target = local_ / "f";
  // The partial file already has the full 4000 bytes. The request asks for what follows byte 3999,
  // the last one, and finding nothing there has to count as complete, not as a failure.
  test::write_partial_download(target, std::string(4000, 'h'));
  forget();
  ASSERT_EQ(transfer(drive_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_EQ(fake_.requests_to("GET", "/2.1/file").back().header("Range"), "bytes=4000-");

  test::write_partial_download(target, std::string(1500, 'h'));
  // The resume and the renewal now meet in one transfer: the first request is rejected with 401
  // and has to be repeated.
  fake_.expire_access_tokens();
  ASSERT_EQ(transfer(drive_, target, {}, "f", false, true), CommandResult::Ok);
  const auto gets = fake_.requests_to("GET", "/2.1/file");
  // Both tries must ask from byte 1500. Without the range on the second one the whole file would
  // come back, although 1500 bytes are already on disk.
  EXPECT_EQ(gets[gets.size() - 1].header("Range"), "bytes=1500-");
  EXPECT_EQ(gets[gets.size() - 2].header("Range"), "bytes=1500-");
  EXPECT_EQ(bytes_of(target), std::string(4000, 'h'));

  // An empty partial file has nothing to go on from, so the download is a plain one without a
  // Range header.
  test::write_partial_download(target, "");
  ASSERT_EQ(transfer(drive_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_FALSE(fake_.requests_to("GET", "/2.1/file").back().has_header("Range"));

  forget();
  EXPECT_EQ(transfer(drive_, local_ / "g", {}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /missing not found"));
}

TEST_F(HiDriveTest, PermissionsAndRawCommandsAreRefused) {
  // The test never connects: both refusals come from the backend itself, without a sign-in or a
  // request.
  EXPECT_EQ(run(drive_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("HiDrive has no file permissions to change"));
  EXPECT_EQ(run(drive_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("HiDrive can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
