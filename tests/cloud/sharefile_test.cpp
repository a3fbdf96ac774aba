// The ShareFile backend against a ShareFile account written from the REST interface the
// backend relies on (no ShareFile account can be reached here): the account address, chunk
// sizes and chunk addresses, items, sign-in and its renewal, listings, folder operations with
// moves under a temporary name, transfers through checked transfer addresses that never get the
// bearer, standard and threaded uploads with MD5 per chunk and for the file, and the error
// sentences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/list_items.hpp"
#include "engine/cloud/sharefile/backend.hpp"
#include "engine/cloud/timestamps.hpp"
#include "oauth_drive_fixture.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_sharefile.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using sharefile::ShareFileBackend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(ShareFileParts, AccountAddressesAndChunks) {
  const std::vector<std::tuple<std::string, std::uint16_t, std::string>> addresses = {
      {"  acme.sharefile.com/ ", 0, "https://acme.sharefile.com"},
      {"http://acme.example//", 8080, "http://acme.example:8080"},
      {"acme.sharefile.com", 443, "https://acme.sharefile.com"},
      {"acme.sharefile.com", 444, "https://acme.sharefile.com:444"},
      {"acme.example/sub", 8443, "https://acme.example:8443/sub"},
      {"///", 0, ""},
      {"   ", 0, ""},
  };
  for (const auto& [host, port, url] : addresses) {
    EXPECT_EQ(sharefile::sharefile_account_url(host, port), url) << host;
  }
  // A wished size is rounded down to a power of two and held between 262144 bytes and 2048 MiB: 96
  // and 100 MiB both become 64 MiB, 5000 MiB becomes 2048 MiB, and a single byte is raised to
  // 262144.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes = {
      {1 * kMiB, 1 * kMiB},     {3 * kMiB, 2 * kMiB},
      {96 * kMiB, 64 * kMiB},   {100 * kMiB, 64 * kMiB},
      {128 * kMiB, 128 * kMiB}, {5000 * kMiB, 2048 * kMiB},
      {262144, 262144},         {1, 262144},
  };
  for (const auto& [bytes, chunk] : sizes) {
    EXPECT_EQ(sharefile::sharefile_chunk_size(bytes), chunk) << bytes;
  }
  // A file of 200 MiB in chunks of 64 MiB: four chunks, the last one of 8 MiB.
  EXPECT_THAT(
      sharefile::sharefile_chunk_layout(200 * kMiB, 64 * kMiB),
      ElementsAre(std::pair(0ull, 67108864ull), std::pair(67108864ull, 67108864ull),
                  std::pair(134217728ull, 67108864ull), std::pair(201326592ull, 8388608ull)));
  // An empty file has no chunks in the layout. It still reaches the account, because a file of
  // that size goes up in one standard request, as the round trip test shows.
  EXPECT_TRUE(sharefile::sharefile_chunk_layout(0, 64 * kMiB).empty());
  // The address already has a query, so the parameters go on with an ampersand; the next case has
  // none and starts with a question mark. The offset fits the layout above: index 3 times 67108864
  // is 201326592.
  EXPECT_EQ(
      sharefile::sharefile_chunk_address("https://x/up?id=1", 3, 201326592, "ab", std::nullopt),
      "https://x/up?id=1&index=3&byteOffset=201326592&hash=ab&fmt=json");
  // The optional pair is the size and hash of the whole file. Giving it adds finish=true, which
  // turns the chunk into the closing one, so a chunk that isn't the last must pass nullopt.
  EXPECT_EQ(sharefile::sharefile_chunk_address(
                "https://x/up", 0, 0, "cd", std::pair<std::uint64_t, std::string>(209715200, "ef")),
            "https://x/up?index=0&byteOffset=0&hash=cd&fmt=json&finish=true&fileSize=209715200&"
            "fileHash=ef");
}

TEST(ShareFileParts, ItemsAndNames) {
  // Nine elements, of which four survive: three files and the folder. The link, the untyped item,
  // the file without an id, the file without a name and the bare number are passed over without
  // failing the reply. The odata.count of 8 doesn't match the nine elements either, and the read
  // still succeeds.
  std::string reply = R"({"odata.count":8,"value":[
    {"odata.type":"ShareFile.Api.Models.File","Id":"f1","Name":"a\uff1ab","FileSizeBytes":0,"ClientModifiedDate":"2024-05-01T09:30:00Z","CreationDate":"2020-01-01T00:00:00Z"},
    {"odata.type":"ShareFile.Api.Models.File","Id":"f2","FileName":"only file name","FileSizeBytes":12.5,"ClientModifiedDate":"garbled","CreationDate":"2020-01-01T00:00:00Z"},
    {"odata.type":"ShareFile.Api.Models.File","Id":"f3","Name":"neg","FileSizeBytes":-1},
    {"odata.type":"ShareFile.Api.Models.Folder","Id":"d1","Name":"dir","FileSizeBytes":99},
    {"odata.type":"ShareFile.Api.Models.Link","Id":"l1","Name":"link"},
    {"Id":"x","Name":"untyped"},
    {"odata.type":"ShareFile.Api.Models.File","Name":"no id"},
    {"odata.type":"ShareFile.Api.Models.File","Id":"n"}, 7]})";
  auto read = sharefile::sharefile_read_items(reply);
  ASSERT_TRUE(read) << read.error();
  const std::vector<CloudListItem>& parsed = *read;
  ASSERT_EQ(parsed.size(), 4u);
  // The full-width colon that stands in for a character the service won't store is turned back
  // into a plain one, the reverse of what sharefile_name_body does below.
  EXPECT_EQ(parsed[0].name, "a:b");
  // Zero is a known size and must stay apart from an absent one, which the fractional 12.5 and the
  // negative -1 below turn into.
  EXPECT_EQ(parsed[0].size, 0u);
  EXPECT_EQ(parsed[0].modified, parse_cloud_timestamp("2024-05-01T09:30:00Z"));
  EXPECT_EQ(parsed[1].name, "only file name");
  EXPECT_FALSE(parsed[1].size);
  // A client date that can't be parsed falls back to the creation date instead of leaving the item
  // undated.
  EXPECT_EQ(parsed[1].modified, parse_cloud_timestamp("2020-01-01T00:00:00Z"));
  EXPECT_FALSE(parsed[2].size);
  EXPECT_TRUE(parsed[3].is_dir);
  EXPECT_EQ(parsed[3].id, "d1");
  // The trailing comma makes this invalid JSON. The whole reply is then an error, unlike a single
  // odd element, so a damaged listing can't pass for a short one.
  std::string garbled = R"({"value":[{"odata.type":"ShareFile.Api.Models.File",]})";
  EXPECT_FALSE(sharefile::sharefile_read_items(garbled));
  // Both name fields carry the encoded name. The literals are split after the escape because b is
  // a hex digit: written together, \x9ab would be read as one escape.
  EXPECT_EQ(sharefile::sharefile_name_body("a:b?"), json({{"FileName",
                                                           "a\xef\xbc\x9a"
                                                           "b\xef\xbc\x9f"},
                                                          {"Name",
                                                           "a\xef\xbc\x9a"
                                                           "b\xef\xbc\x9f"}}));
}

// --- Against the fake account ------------------------------------------------------------

test::FakeOAuthServer::Settings sharefile_oauth() {
  auto settings = test::FakeShareFile::oauth_settings();
  // This reply is what a renewal yields. Its token differs from the stored one, so a test can
  // accept one and refuse the other to tell them apart.
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"bearer","expires_in":3600})";
  return settings;
}

// Runs the backend against a local OAuth service with a ShareFile account on top of it. A test
// puts items straight into the account's store, acts through the helpers of the base class, then
// checks the results, the log lines and the recorded requests.
class ShareFileTest : public OAuthDriveTest<ShareFileBackend> {
 protected:
  ShareFileTest() {
    site_.protocol = core::kProtocolShareFile;
    site_.host = oauth_.service().base_url();
    core::server_set_extra_setting(site_, "client_id", "quillon-test-client");
    // Both settings count in MiB, as the first test confirms. Such low values let files of a few
    // MiB reach the threaded upload with several chunks.
    core::server_set_extra_setting(site_, "upload_cutoff", "1");
    core::server_set_extra_setting(site_, "chunk_size", "1");
    SignInSettings settings;
    // The opener does nothing, so no test starts a real browser, and a sign-in that waits for one
    // gives up after a second instead of holding up the run.
    settings.browser_timeout = 1s;
    settings.open_browser = [](const std::string&) {};
    settings.redirect_port = test::test_redirect_port();
    backend_.set_sign_in_settings(settings);
  }
  // The account notes requests that break its rules, and each test ends by requiring that it noted
  // none. A test can therefore fail here although its own expectations held.
  ~ShareFileTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  // Picks the recorded requests by method and by a piece of the path, in the order they are
  // recorded. The query isn't searched. Call clear() on the service first when a count should
  // cover a single step.
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view fragment) {
    std::vector<RecordedRequest> out;
    for (auto& r : oauth_.service().requests()) {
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

  // The order of these members matters: the account is built on the OAuth service, and root_ asks
  // the finished account for its folder. Members are built in the order they are declared,
  // whatever the constructor says.
  test::FakeOAuthServer oauth_{sharefile_oauth()};
  test::FakeShareFile fake_{oauth_};
  std::string root_ = fake_.personal_folders();
};

TEST_F(ShareFileTest, ConnectsToThePersonalFoldersOrTheChosenRoot) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(backend_.root_id(), root_);
  EXPECT_EQ(backend_.api_base(), oauth_.service().base_url() + "/sf/v3");
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "Signed in"));
  EXPECT_TRUE(has_line(
      lines, fmt::format("Opening a connection to {}/sf/v3\u2026", oauth_.service().base_url())));
  EXPECT_EQ(backend_.chunk_size(), 1 * kMiB);
  EXPECT_EQ(backend_.upload_cutoff(), 1 * kMiB);

  // A second backend with its own root. The blanks around the id are trimmed and the id is taken
  // as given: connecting sends no request, so a wrong id would show only at the first operation.
  ShareFileBackend chosen;
  core::server_set_extra_setting(site_, "root_folder_id", " top ");
  oauth_.service().clear();
  ASSERT_EQ(connect_with(chosen), CommandResult::Ok);
  EXPECT_EQ(chosen.root_id(), "top");
  EXPECT_EQ(oauth_.service().request_count(), 0u);
}

TEST_F(ShareFileTest, SignInFailuresSaySo) {
  // This host reduces to an empty account address, so connect stops with a final failure before it
  // sends anything.
  site_.host = " // ";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(has_line(events().second,
                       "Enter your ShareFile account address, e.g. mycompany.sharefile.com."));
  EXPECT_EQ(oauth_.service().request_count(), 0u);

  site_.host = oauth_.service().base_url();
  // With no token accepted, a renewed one is refused as well, so the failure is final and the
  // backend must not count as connected.
  fake_.accept_tokens({});
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_TRUE(has_line(events().second,
                       "ShareFile didn't accept the sign-in. Check the account address, client "
                       "ID and secret, or sign in again."));

  // sharefile_account_url keeps an http scheme that was typed in, as the address table shows, so
  // the refusal of a plain HTTP account has to come from connect itself.
  site_.host = "http://files.example.com";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_THAT(events().second, ::testing::Contains(HasSubstr("is plain HTTP")));

  site_.host = oauth_.service().base_url();
  fake_.accept_tokens({"stored-access"});
  // The token is good here, but the reply has no item id to use as the root. That gives Failed,
  // not FailedFinal, unlike the sign-in and address errors above.
  oauth_.service().script("GET", "/sf/v3/Items", {FakeResponse::json("{}")});
  EXPECT_EQ(connect(), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "ShareFile didn't say where your Personal Folders are"));
}

TEST_F(ShareFileTest, ARejectedTokenIsRenewedOnceAndASecondRefusalFails) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();
  // From here the account refuses the token used to connect and takes the one from token_reply, so
  // the listing can only succeed after a renewal.
  fake_.accept_tokens({"fresh-access"});
  ASSERT_TRUE(list({}));
  auto [renewed, lines] = events();
  EXPECT_EQ(count_line(lines, "Access token rejected, getting a new one\u2026"), 1u);
  // The new token is reported once through the events, which is how it gets out of the backend.
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].access_token, "fresh-access");
  // Neither the stored nor the renewed token matches now. Two listing requests are expected: the
  // refused one and one repeat after the renewal. A third would mean that the backend keeps
  // renewing in a loop.
  fake_.accept_tokens({"none"});
  oauth_.service().clear();
  EXPECT_EQ(list_outcome({}), CommandResult::FailedFinal);
  EXPECT_EQ(calls("GET", "/Children").size(), 2u);
}

TEST_F(ShareFileTest, ListsWithDecodedNamesAndDropsTheUnusable) {
  const std::string docs = folder(root_, "Docs");
  fake_.store().add_file(docs,
                         "a\xef\xbc\x9a"
                         "b",
                         "ab");
  // Names that differ only in case are separate entries and must both be listed. The name ".."
  // added below would lead out of the folder and is dropped.
  fake_.store().add_file(docs, "Same", "1");
  fake_.store().add_file(docs, "same", "2");
  fake_.store().add_file(docs, "..", "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  auto listing = list({"Docs"});
  ASSERT_TRUE(listing);
  // The order is by byte value, so the capital S comes before both lower-case names, and
  // entries[1] is the file of two bytes.
  EXPECT_THAT(names(listing), ElementsAre("Same", "a:b", "same"));
  EXPECT_EQ(listing->entries[1].size, 2u);
  EXPECT_EQ(backend_.home_path(), oauth_unix_path({"Docs"}));
  const auto children = calls("GET", "/Children");
  ASSERT_FALSE(children.empty());
  // The query is compared as raw text, so the order of the selected fields counts as well as their
  // names. Here %24 is the dollar sign and %2C the comma between fields.
  EXPECT_EQ(children[0].query,
            "%24select=odata.count%2CFileCount%2CName%2CFileName%2CCreationDate%2CIsHidden%"
            "2CFileSizeBytes%2Codata.type%2CId%2CHash%2CClientModifiedDate");
  // The lookup by name has to respect case: the content "2" belongs to "same", while "Same" holds
  // "1".
  ASSERT_EQ(download(local_ / "lower", {"Docs"}, "same"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "lower"), "2");
  events();
  const auto missing = list({"Docs", "missing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Folder /Docs/missing not found"));
  // A failed listing leaves the home path at the last folder that was listed.
  EXPECT_EQ(backend_.home_path(), oauth_unix_path({"Docs"}));
}

TEST_F(ShareFileTest, FolderOperations) {
  const std::string a = folder(root_, "a");
  fake_.store().add_file(a, "keep", "k");
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();
  // Folder a exists and b and c don't, so mkdir makes two levels and logs one line for each.
  // Repeating the call succeeds without a single creation request.
  EXPECT_EQ(mkdir({"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(remote("/a/b/c"));
  auto lines = events().second;
  EXPECT_EQ(count_line(lines, "Creating folder b\u2026"), 1u);
  EXPECT_EQ(count_line(lines, "Creating folder c\u2026"), 1u);
  oauth_.service().clear();
  EXPECT_EQ(mkdir({"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(calls("POST", "/Folder").empty());
  EXPECT_EQ(mkdir({"a", "b", "Odd:name"}), CommandResult::Ok);
  EXPECT_TRUE(remote("/a/b/Odd\xef\xbc\x9aname"));

  oauth_.service().clear();
  // The root is refused before any request is made, so the check doesn't depend on the service.
  EXPECT_EQ(rmdir({}, "/"), CommandResult::Failed);
  EXPECT_EQ(oauth_.service().request_count(), 0u);
  EXPECT_TRUE(has_line(events().second, "The root folder can't be removed."));
  EXPECT_EQ(rmdir({}, "a"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The folder isn't empty."));
  // A child whose name no listing shows still makes the folder hold something.
  const std::string odd = folder(root_, "odd");
  fake_.store().add_file(odd, "..", "x");
  EXPECT_EQ(rmdir({}, "odd"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The folder isn't empty."));
  EXPECT_TRUE(remote("/odd"));
  EXPECT_EQ(rmdir({"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(remote("/a/b/c"));

  fake_.store().add_file(a, "one", "1");
  fake_.store().add_file(a, "three", "3");
  // The list mixes two real files with a missing name and a folder. Deletion goes on past both
  // misfits, so "three" is gone although it comes last, and the overall result is still Failed. A
  // folder counts as a file that wasn't found.
  EXPECT_EQ(delete_files({"a"}, {"one", "two", "b", "three"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/a/one"));
  EXPECT_FALSE(remote("/a/three"));
  EXPECT_TRUE(remote("/a/b"));
  lines = events().second;
  EXPECT_TRUE(has_line(lines, "File /a/two not found"));
  EXPECT_TRUE(has_line(lines, "File /a/b not found"));
}

TEST_F(ShareFileTest, RenamesAndMovesNeverReplaceAndPutANameBack) {
  const std::string a = folder(root_, "a");
  const std::string b = folder(root_, "b");
  fake_.store().add_file(a, "x", "x");
  fake_.store().add_file(a, "y", "y");
  fake_.store().add_file(b, "taken", "t");
  const std::string moving = folder(a, "dir");
  fake_.store().add_file(moving, "inner", "i");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Fills the path cache with the folder and its content, so that the checks after the move can
  // show both old paths being forgotten.
  ASSERT_TRUE(list({"a", "dir"}));

  oauth_.service().clear();
  // The lookup of the target would find the item itself if case were ignored. A change of case
  // must pass as a plain rename with one PATCH and no temporary name.
  EXPECT_EQ(rename({"a"}, "x", {"a"}, "X"), CommandResult::Ok);  // only the case changes
  EXPECT_EQ(calls("PATCH", "/Items(").size(), 1u);
  EXPECT_EQ(remote("/a/X")->bytes, "x");
  oauth_.service().clear();
  // Renaming an item to its present name and folder succeeds without any request.
  EXPECT_EQ(rename({"a"}, "X", {"a"}, "X"), CommandResult::Ok);
  EXPECT_EQ(oauth_.service().request_count(), 0u);
  EXPECT_EQ(rename({"a"}, "X", {"a"}, "y"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "/a/y already exists."));
  EXPECT_EQ(remote("/a/y")->bytes, "y");

  // A folder to another folder under a new name: a temporary name, the move, the final name.
  oauth_.service().clear();
  EXPECT_EQ(rename({"a"}, "dir", {"b"}, "renamed"), CommandResult::Ok);
  const auto patches = calls("PATCH", "/Items(");
  ASSERT_EQ(patches.size(), 3u);
  // The temporary name is the final one with a dot and more behind it. While it is in force, the
  // move can't clash with an item called dir or renamed in either folder.
  EXPECT_THAT(patches[0].body, HasSubstr("renamed."));
  // The move changes the parent alone; the name goes in requests of its own before and after it.
  EXPECT_EQ(patches[1].body, json({{"Parent", {{"Id", b}}}}).dump());
  EXPECT_EQ(patches[2].body, sharefile::sharefile_name_body("renamed").dump());
  EXPECT_TRUE(remote("/b/renamed/inner"));
  EXPECT_FALSE(backend_.cache().find({"a", "dir"}));
  EXPECT_FALSE(backend_.cache().find({"a", "dir", "inner"}));
  // The id is the one the folder had before, so it was moved, not copied, and the cache knows it
  // under its new path.
  EXPECT_EQ(backend_.cache().find({"b", "renamed"})->id, moving);

  // The final name is taken at the target: the item gets its own name back.
  EXPECT_EQ(rename({"a"}, "y", {"b"}, "taken"), CommandResult::Failed);
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "/b/taken already exists."));
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::AllOf(HasSubstr("/a/y could not be moved to /b/taken; "
                                                             "its temporary name taken."),
                                                   HasSubstr("was changed back to y."))));
  EXPECT_EQ(remote("/b/taken")->bytes, "t");
  EXPECT_EQ(remote("/b/y")->bytes, "y");
  EXPECT_FALSE(remote("/a/y"));  // moved, with its own name
  // The three are taken, renamed and y; an item left under a temporary name would make a fourth.
  EXPECT_EQ(fake_.store().children(b).size(), 3u);
}

TEST_F(ShareFileTest, TransfersRoundTripAtEverySize) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The sizes sit around the cutoff of 1 MiB. Up to and including 1 MiB an upload is standard; one
  // byte more makes it threaded with two chunks, and 3 MiB + 5 bytes takes four.
  const std::vector<std::uint64_t> sizes = {0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    // Without this the counts below would include the requests of earlier sizes, and at(0) would
    // read the first round's upload request.
    oauth_.service().clear();
    const auto source = local_ / fmt::format("up-{}", size);
    test::write_random_file(source, size, size + 3);
    const std::string name = fmt::format("f:{}.bin", size);
    // The folder In isn't there in the first round, so the upload has to create it. The colon in
    // the name is stored in its full-width form and turned back for the download.
    ASSERT_EQ(upload(source, {"In"}, name), CommandResult::Ok);
    auto stored = remote(fmt::format("/In/f\xef\xbc\x9a{}.bin", size));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, test::read_file(source));
    const json upload_request = json::parse(calls("POST", "/Upload2").at(0).body);
    EXPECT_EQ(upload_request["method"], size > kMiB ? "threaded" : "standard");
    const auto chunks = calls("POST", "/xfer/upload/");
    // The chunk count is rounded up: for 3145733 bytes, (3145733 + 1048575) / 1048576 gives 4. A
    // standard upload sends one request even for an empty file and needs no finish call.
    EXPECT_EQ(chunks.size(), size > kMiB ? (size + kMiB - 1) / kMiB : 1u);
    EXPECT_EQ(calls("POST", "/xfer/finish/").size(), size > kMiB ? 1u : 0u);
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(download(back, {"In"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
  auto [renewed, lines] = events();
  EXPECT_TRUE(has_line(lines, "Transfer complete, 1 bytes"));
  EXPECT_TRUE(has_line(lines, "Transfer complete"));
  // Each upload is announced once.
  for (const std::uint64_t size : sizes) {
    const auto source = local_ / fmt::format("up-{}", size);
    EXPECT_EQ(count_line(lines, "Uploading " + source.string()), 1u) << size;
  }
}

TEST_F(ShareFileTest, TransferAddressesAreCheckedAndResumesFollowTheRule) {
  std::string content(1000, 'r');
  fake_.store().add_file(root_, "f", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The first 400 of 1000 bytes are already here, so the resumed download has to ask for the range
  // from 400. A second resume finds the copy whole and says so.
  test::write_partial_download(local_ / "f", content.substr(0, 400));
  ASSERT_EQ(download(local_ / "f", {}, "f", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "f"), content);
  EXPECT_EQ(calls("GET", "/xfer/download/").back().header("Range"), "bytes=400-");
  ASSERT_EQ(download(local_ / "f", {}, "f", true), CommandResult::Ok);
  EXPECT_TRUE(has_line(events().second, "The local copy is already complete"));

  // Another origin over plain HTTP is refused before anything local is touched.
  test::FakeHttpService elsewhere;
  fake_.set_transfer_base(elsewhere.base_url());
  EXPECT_EQ(download(local_ / "new", {}, "f"), CommandResult::Failed);
  // The address is checked before the local file is opened, so a refusal leaves no empty file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(local_ / "new"));
  test::write_file(local_ / "u", "upload");
  EXPECT_EQ(upload(local_ / "u", {}, "u"), CommandResult::Failed);
  EXPECT_EQ(count_line(events().second,
                       "The server gave a transfer address that isn't secure or couldn't be read"),
            2u);
  // Nothing at all reached the other service, so neither the file's content nor the bearer went
  // there.
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(ShareFileTest, UploadRefusalsHaveTheirSentences) {
  const std::string docs = folder(root_, "Docs");
  folder(docs, "sub");
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_TRUE(list({"Docs"}));
  test::write_file(local_ / "s", "small");
  events();
  oauth_.service().clear();
  // The name belongs to a folder, and the refusal comes before an upload address is even asked
  // for.
  EXPECT_EQ(upload(local_ / "s", {"Docs"}, "sub"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "A folder named sub already exists"));
  EXPECT_TRUE(calls("POST", "/Upload2").empty());

  // The error code is printed as JSON: null when absent, in quotes when it is a string, bare when
  // it is a number. Only a real boolean true counts as a refusal; the string "true" falls through
  // to the check for a file, which wants a value entry with an id that isn't empty.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {R"({"error":true})", "ShareFile refused the upload: no reason given (null)"},
      {R"({"error":true,"errorMessage":"quota","errorCode":"Q1"})",
       "ShareFile refused the upload: quota (\"Q1\")"},
      {R"({"error":true,"errorMessage":"quota","errorCode":507})",
       "ShareFile refused the upload: quota (507)"},
      {R"({"error":false,"value":[]})", "The server's upload reply named no file"},
      {R"({"error":false,"value":[{"id":""}]})", "The server's upload reply named no file"},
      {R"({"error":"true"})", "The server's upload reply named no file"},
  };
  for (const auto& [reply, line] : replies) {
    oauth_.service().script("POST", "/xfer/upload/", {FakeResponse::json(reply)});
    EXPECT_EQ(upload(local_ / "s", {"Docs"}, "s"), CommandResult::Failed) << reply;
    EXPECT_TRUE(has_line(events().second, line)) << reply;
  }
  // The last argument keeps the upload from creating the folder, so a missing one is an error
  // here, unlike in the round trip test.
  EXPECT_EQ(upload(local_ / "s", {"Nowhere"}, "s", false), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Folder /Nowhere not found"));
}

TEST_F(ShareFileTest, AChunkTheServiceStaysBusyWithEndsTheConnection) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // One byte over 2 MiB makes three chunks. The first is taken and the next meets a 503, so the
  // upload fails halfway.
  test::write_random_file(local_ / "big", 2 * kMiB + 1, 12);
  oauth_.service().script("POST", "/xfer/upload/",
                          {FakeResponse::json("{}"), FakeResponse::text(503, "busy")});
  EXPECT_EQ(upload(local_ / "big", {}, "big"), CommandResult::TimedOut);
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_FALSE(backend_.home_path());
  // Without the finish call the chunks already sent are never put together into a file.
  EXPECT_TRUE(calls("POST", "/xfer/finish/").empty());
}

TEST_F(ShareFileTest, ACancelledUploadLeavesNoFileBehind) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_random_file(local_ / "big", 3 * kMiB, 13);
  auto slow = FakeResponse::json("{}");
  // The delay holds the second chunk's reply back long enough for the cancel to arrive while that
  // request is still open. The predicate below waits until two chunks have been recorded.
  slow.head_delay = 5s;
  oauth_.service().script("POST", "/xfer/upload/", {FakeResponse::json("{}"), std::move(slow)});
  auto cancel = cancel_once([this] { return calls("POST", "/xfer/upload/").size() >= 2; }, 20ms);
  EXPECT_EQ(upload(local_ / "big", {}, "big"), CommandResult::Cancelled);
  EXPECT_FALSE(remote("/big"));
  EXPECT_TRUE(calls("POST", "/xfer/finish/").empty());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
