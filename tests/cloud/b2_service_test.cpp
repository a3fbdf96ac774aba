// The Backblaze B2 backend against a fake of the native B2 API written from its documented
// behaviour (no Backblaze service is reachable here): sign-in with an application key, keys
// restricted to buckets, one new sign-in after a refused token, buckets and folders listed page
// by page with hostile names, folders, deletes that hide or remove every version, renames by
// copy, transfers compared by SHA-256 around the part size, uploads that retry on a fresh URL,
// large files that go on after a failed part or are cancelled, and resumed downloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend_test.hpp"
#include "engine/cloud/b2/backend.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/pager.hpp"
#include "support/fake_b2.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

namespace fs = std::filesystem;
using b2::B2Backend;
using nlohmann::json;
using test::FakeB2;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using quillon::test::kMiB;

// Each test gets its own fake service with the bucket "b", a temporary folder and a hand-driven
// clock, so waits between retries take no real time. Settings changed with set() are followed by
// connect() in these tests, because the backend takes them up when it signs in.
class B2Test : public BackendTest<B2Backend> {
 protected:
  B2Test() {
    fake_.add_bucket("b");
    site_.protocol = core::kProtocolB2;
    site_.host = fake_.base_url();
    credentials_.logon_type = core::LogonType::Password;
    // The leading spaces make each successful sign-in also show that the key ID is trimmed.
    credentials_.user = std::string("  ") + FakeB2::kKeyId;
    credentials_.password = FakeB2::kKey;
  }

  // Compares the whole path, so a call whose name merely begins the same isn't counted. Sign-ins
  // go to /b2api/v4/ and fall outside it. Requests add up over the whole test, refused and
  // repeated ones included, so later checks must allow for earlier calls.
  std::size_t calls(std::string_view name) {
    std::size_t n = 0;
    for (const auto& r : fake_.service().requests()) {
      if (r.path == "/b2api/v1/" + std::string(name)) ++n;
    }
    return n;
  }

  // Must stay above scoped_clock_: members are initialised in the order they are declared, and
  // scoped_clock_ is built from this pointer.
  std::shared_ptr<ManualCloudClock> clock_ = std::make_shared<ManualCloudClock>(kStart);
  ScopedCloudClock scoped_clock_{clock_};
  test::TempDir dir_;
  FakeB2 fake_;
};

// --- Sign-in -----------------------------------------------------------------------------

TEST_F(B2Test, AnApplicationKeySignsInAndChoosesTheBucket) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The exact list shows that connecting costs a single request, the sign-in; the buckets aren't
  // fetched until the root is listed.
  EXPECT_THAT(
      log_texts(),
      ElementsAre(fmt::format("Opening a connection to {}\u2026", fake_.base_url()),
                  HasSubstr("GET"), HasSubstr("200"), "Connected, listing buckets at the root"));
  EXPECT_TRUE(backend_.is_connected());
  EXPECT_EQ(backend_.api_url(), fake_.base_url() + "/b2api/v1");
  EXPECT_EQ(backend_.download_url(), fake_.base_url());

  // Trailing slashes of the reply's apiUrl and of a download setting made of slashes.
  fake_.set_api_url(fake_.base_url() + "//");
  set("download_url", " // ");
  set("bucket", "  b ");
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(backend_.api_url(), fake_.base_url() + "/b2api/v1");
  // Once spaces and slashes are trimmed, the download setting is empty, so the address from the
  // sign-in reply is used.
  EXPECT_EQ(backend_.download_url(), fake_.base_url());
  EXPECT_EQ(backend_.bucket(), "b");
  EXPECT_THAT(log_texts(), Contains("Connected to bucket b"));
}

TEST_F(B2Test, RestrictedKeysOpenTheirBucketOrRefuseAnother) {
  fake_.restrict_to({"only"});
  ASSERT_EQ(connect(), CommandResult::Ok);
  // No bucket is set here: a key limited to one bucket opens it by itself.
  EXPECT_EQ(backend_.bucket(), "only");
  EXPECT_THAT(log_texts(), Contains("Connected to bucket only"));

  fake_.restrict_to({"one", "two"});
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Taken after connect() so that the sign-in isn't counted. The two bucket names are already
  // known from the sign-in, which is why the root can be listed and "three" turned down without a
  // request.
  const std::size_t before = fake_.service().request_count();
  auto root = list(unix_path({}));
  ASSERT_TRUE(root.has_value());
  EXPECT_THAT(entry_names(*root), ElementsAre("d one", "d two"));
  EXPECT_EQ(mkdir({"three"}), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains("Bucket three not found"));
  EXPECT_EQ(fake_.service().request_count(), before);  // neither asked the service

  set("bucket", "three");
  // The bucket setting is checked against the names the key allows, so connecting fails for good
  // and doesn't leave a connection whose later calls would be refused.
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_THAT(log_texts(), Contains("This application key only allows the bucket(s) one, two, so "
                                    "it can't open three."));
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(B2Test, SignInRefusalsSayWhy) {
  // A row with a reply replaces the fake's own sign-in answer. The last row has the right key but
  // a reply with a token and nothing else, which must not count as signed in.
  const struct {
    std::string user, password;
    std::optional<FakeResponse> reply;
    CommandResult result;
    std::string line;
  } cases[] = {
      {"   ", "key", std::nullopt, CommandResult::FailedFinal,
       "Enter the application key ID and the application key."},
      {FakeB2::kKeyId, "", std::nullopt, CommandResult::FailedFinal,
       "Enter the application key ID and the application key."},
      {FakeB2::kKeyId, "wrong", std::nullopt, CommandResult::FailedFinal,
       "Sign-in failed. Check the application key ID and application key."},
      {FakeB2::kKeyId, FakeB2::kKey, FakeResponse::json(R"({"authorizationToken":"t"})"),
       CommandResult::FailedFinal, "The server's b2_authorize_account reply couldn't be read"},
  };
  for (const auto& c : cases) {
    credentials_.user = c.user;
    credentials_.password = c.password;
    if (c.reply) fake_.service().script("GET", "/b2api/v4/", {*c.reply});
    EXPECT_EQ(connect(), c.result) << c.line;
    // The reason has to be the last line, whatever was logged on the way to it.
    EXPECT_EQ(log_texts().back(), c.line);
    EXPECT_FALSE(backend_.is_connected());
  }
  // An application key of spaces is sent as typed.
  credentials_.user = FakeB2::kKeyId;
  credentials_.password = "   ";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  // The fake has accepted no sign-in so far; the row with the right key was answered by the
  // scripted reply.
  EXPECT_EQ(fake_.sign_ins(), 0u);
  // Downloads carry the account's token: never to a plain http address across the network.
  credentials_.password = FakeB2::kKey;
  core::server_set_extra_setting(site_, "download_url", "http://192.0.2.7/cdn/");
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  // The quoted address has lost its trailing slash, so trimming comes before the https check.
  EXPECT_EQ(log_texts().back(),
            "The custom download URL \"http://192.0.2.7/cdn\" is not an https address, so it "
            "is not used. Correct it in the site's settings, or leave it empty for the service's "
            "own.");
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(B2Test, ARefusedTokenSignsInAgainOnceAndRefusesChmod) {
  // Before any connect there is no client: not connected, not busy.
  auto early = list(unix_path({"b"}));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), CommandResult::NotConnected);
  EXPECT_THAT(log_texts(), Contains("Not connected."));

  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.add_file("b", "a.txt", "hello");
  // The backend still holds its old token, so the next call is refused with 401, signs in again
  // and is then repeated. The caller sees only the successful listing.
  fake_.expire_tokens();
  auto listed = list(unix_path({"b"}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(entry_names(*listed), ElementsAre("f a.txt"));
  // One sign-in from connect() and one from the renewal.
  EXPECT_EQ(fake_.sign_ins(), 2u);
  EXPECT_EQ(count_lines("Authorisation token expired, signing in again\u2026"), 1u);

  // A download renews the same way.
  fake_.expire_tokens();
  ASSERT_EQ(transfer(false, dir_ / "a.txt", {"b"}, "a.txt"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(dir_ / "a.txt"), "hello");
  EXPECT_EQ(fake_.sign_ins(), 3u);

  // A second refusal ends the call through the error reply.
  fake_.service().script("POST", "/b2api/v1/b2_list_file_names",
                         {FakeResponse::text(401, "{}"), FakeResponse::text(401, "{}")});
  auto refused = list(unix_path({"b"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CommandResult::FailedFinal);
  // The body "{}" has neither a code nor a message, so the code reads "unknown" and the text after
  // it is empty.
  EXPECT_THAT(log_texts(), Contains("The server returned 401: unknown: "));

  // The lambda captures nothing and takes the backend and context as parameters. Parameters live
  // in the coroutine's frame, whereas captures would live in the lambda object, which is a
  // temporary here.
  auto refusals = run([](B2Backend& b, CommandContext ctx) -> Task<std::vector<CommandResult>> {
    std::vector<CommandResult> out;
    const core::ServerPath folder = unix_path({"b"});
    out.push_back(co_await b.chmod(ctx, folder, "a.txt", "644"));
    out.push_back(co_await b.raw_command(ctx, "HELP"));
    co_return out;
  }(backend_, pooled()));
  EXPECT_EQ(refusals, (std::vector{CommandResult::Unsupported, CommandResult::Unsupported}));
  // The exact match also shows that no request line was logged: both commands are refused without
  // asking the service.
  EXPECT_THAT(log_texts(),
              ElementsAre("B2 has no file permissions to change", "B2 can't take raw commands."));
}

// --- Listings ----------------------------------------------------------------------------

TEST_F(B2Test, FoldersAreListedPageByPageWithoutMarkersOrHiddenFiles) {
  fake_.add_bucket("c");
  ASSERT_EQ(connect(), CommandResult::Ok);
  auto buckets = list(unix_path({}));
  ASSERT_TRUE(buckets.has_value());
  EXPECT_THAT(entry_names(*buckets), ElementsAre("d b", "d c"));

  fake_.set_page_size(2);
  fake_.add_file("b", "d/.bzEmpty", "");
  fake_.add_file("b", "d/a.txt", "12345", "1700000000123");
  fake_.add_file("b", "d/deeper/x", "");
  fake_.add_file("b", "d/gone.txt", "x");
  fake_.add_file("b", "d/z.txt", "z");
  fake_.add_file("b",
                 "d/\xEF\xBC\xBC"
                 "back",
                 "");                                              // a "\" in the name
  fake_.add_file("b", "d/tab\xE2\x90\x89name", "");                // decodes with a tab
  fake_.add_file("b", "d/\xEF\xBC\x8E\xEF\xBC\x8E", "");           // ".."
  // The name stays in the bucket with a hide marker on top, so the listing below must leave it
  // out.
  ASSERT_EQ(remove({"b", "d"}, {"gone.txt"}), CommandResult::Ok);  // hidden
  auto listed = list(unix_path({"b", "d"}));
  ASSERT_TRUE(listed.has_value());
  // The order is that of the stored names, not the decoded ones. The backslash is stored as bytes
  // starting with 0xEF, so "\back" sorts after "z.txt". The names that decode to one with a tab
  // and to ".." are the two skipped entries.
  EXPECT_THAT(entry_names(*listed), ElementsAre("f a.txt", "d deeper", "f z.txt", "f \\back"));
  EXPECT_EQ(listed->entries[0].size, 5u);
  EXPECT_EQ(listed->entries[0].mtime, core::FileTime(std::chrono::milliseconds(1700000000123)));
  EXPECT_THAT(log_texts(),
              Contains(HasSubstr("Skipped 2 entries whose names cannot be used, such as")));
  // The total also shows that listing the buckets and hiding gone.txt did without this call.
  EXPECT_EQ(calls("b2_list_file_names"), 4u);  // seven entries, two a page
  EXPECT_EQ(backend_.home_path(), unix_path({"b", "d"}));

  // A marker alone is an empty folder; a page that names its own start again fails the listing.
  fake_.add_file("b", "empty/.bzEmpty", "");
  auto empty = list(unix_path({"b", "empty"}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  const std::string loop = R"({"files":[{"fileName":"d/a.txt","action":"upload"}],)"
                           R"("nextFileName":"d/a.txt"})";
  // The first reply's marker is new and is followed; the second reply gives the same one, which
  // would go round for ever if it weren't noticed. One scripted reply wouldn't show the loop.
  fake_.service().script("POST", "/b2api/v1/b2_list_file_names",
                         {FakeResponse::json(loop), FakeResponse::json(loop)});
  auto looped = list(unix_path({"b", "d"}));
  ASSERT_FALSE(looped.has_value());
  EXPECT_THAT(log_texts(), Contains(std::string(kListingRepeatedMarker)));
}

// --- Folders, deletes and renames --------------------------------------------------------

TEST_F(B2Test, BucketsAndFolderMarkersAreMadeAndRemoved) {
  fake_.take_bucket_name("taken");
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(mkdir({}), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains("The root folder always exists"));
  EXPECT_EQ(mkdir({"fresh"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.has_bucket("fresh"));
  EXPECT_TRUE(fake_.names("fresh").empty());
  // Creates the missing bucket on the way. B2 has no folders of its own, so "sub" exists through
  // an empty marker file.
  EXPECT_EQ(mkdir({"newer", "sub"}), CommandResult::Ok);
  EXPECT_EQ(fake_.names("newer"), std::vector<std::string>{"sub/.bzEmpty"});
  EXPECT_EQ(fake_.info_millis("newer", "sub/.bzEmpty"), "1893456000000");
  // Reading the log empties it, so the exact match below sees just the lines of the next command.
  log_texts();
  EXPECT_EQ(mkdir({"taken"}), CommandResult::Failed);
  // The buckets are listed first to see whether the name is already there. "taken" isn't among
  // this account's buckets, so the clash shows up only when the creation is refused.
  EXPECT_THAT(log_texts(),
              ElementsAre(HasSubstr("b2_list_buckets"), HasSubstr("200"),
                          "Creating bucket taken\u2026", HasSubstr("POST"), HasSubstr("400"),
                          "Bucket names are shared across all B2 accounts, and this one is taken.",
                          "The server returned 400: duplicate_bucket_name: Bucket name is already "
                          "in use."));

  fake_.add_file("b", "full/x", "x");
  // The contents are checked first, because removing the marker wouldn't remove the files, and the
  // folder would still be there.
  EXPECT_EQ(rmdir({"b"}, "full"), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains("Folder /b/full isn't empty"));
  EXPECT_EQ(rmdir({"newer"}, "sub"), CommandResult::Ok);
  // Removing a folder hides its marker like any other file, so the marker's upload stays as an
  // older version.
  EXPECT_EQ(fake_.versions("newer", "sub/.bzEmpty"), (std::vector<std::string>{"upload", "hide"}));
  // A folder without files or a marker leaves no trace in B2, so there is nothing to remove and
  // the result is Ok.
  EXPECT_EQ(rmdir({"b"}, "nothing"), CommandResult::Ok);
  EXPECT_EQ(rmdir({}, "fresh"), CommandResult::Ok);
  EXPECT_FALSE(fake_.has_bucket("fresh"));
  EXPECT_EQ(rmdir({}, "b"), CommandResult::Failed);  // the service refuses a bucket with files
  EXPECT_THAT(log_texts(), Contains(HasSubstr("cannot_delete_non_empty_bucket")));

  set("bucket", "b");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // With a bucket set for the site, the empty path stands for that bucket itself, which must not
  // be deleted from under the open connection.
  EXPECT_EQ(rmdir({}, ""), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains("The bucket this site opens can't be removed"));
}

TEST_F(B2Test, DeletesHideOrRemoveEveryVersionOfExactlyThatName) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.add_file("b", "a", "1");
  fake_.add_file("b", "c", "3");
  // The missing name makes the result Failed but doesn't stop the run: "c", which comes after it,
  // is hidden too.
  EXPECT_EQ(remove({"b"}, {"a", "missing", "c"}), CommandResult::Failed);
  EXPECT_EQ(fake_.versions("b", "a"), (std::vector<std::string>{"upload", "hide"}));
  EXPECT_EQ(fake_.versions("b", "c"), (std::vector<std::string>{"upload", "hide"}));
  EXPECT_EQ(remove({"b"}, {"a"}), CommandResult::Ok);  // already hidden: no error
  // Still one upload and one hide marker; a second delete doesn't add another marker.
  EXPECT_EQ(fake_.versions("b", "a").size(), 2u);

  // "TRUE" is not "true": the file is hidden.
  set("hard_delete", "TRUE");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.add_file("b", "kept", "k");
  EXPECT_EQ(remove({"b"}, {"kept"}), CommandResult::Ok);
  EXPECT_EQ(fake_.versions("b", "kept"), (std::vector<std::string>{"upload", "hide"}));

  set("hard_delete", " 1 ");
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (int i = 0; i < 250; ++i) fake_.add_file("b", "many", std::to_string(i));
  // Comes right after "many" in the version listing and starts with the same letters, so matching
  // by prefix would destroy it.
  fake_.add_file("b", "many.bak", "other");
  log_texts();
  EXPECT_EQ(remove({"b"}, {"many"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.versions("b", "many").empty());
  EXPECT_EQ(fake_.versions("b", "many.bak"), std::vector<std::string>{"upload"});
  // The 250 versions span three pages, and the page markers have to be followed until the name is
  // used up. Each version then takes a delete call of its own.
  EXPECT_EQ(calls("b2_list_file_versions"), 3u);
  EXPECT_EQ(calls("b2_delete_file_version"), 250u);
  EXPECT_EQ(remove({"b"}, {"never"}), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains("File never not found"));

  // Pages of versions whose markers cycle (A, B, A) end the removal with the listing's
  // failure.
  const auto page = [](const char* id) {
    return FakeResponse::json(json{
        {"files", {{{"fileName", "cycled.other"}, {"fileId", "o"}}}},
        {"nextFileName", "cycled"},
        {"nextFileId", id}}.dump());
  };
  // Comparing a marker with just the one before it would miss this loop, since A, B, A has no
  // equal neighbours. The check must remember earlier markers as well.
  fake_.service().script("POST", "/b2api/v1/b2_list_file_versions",
                         {page("A"), page("B"), page("A")});
  EXPECT_EQ(remove({"b"}, {"cycled"}), CommandResult::Failed);
  EXPECT_THAT(log_texts(), Contains(std::string(kListingRepeatedMarker)));
  // Three pages for "many", one for "never" and three for "cycled".
  EXPECT_EQ(calls("b2_list_file_versions"), 3u + 1u + 3u);
}

TEST_F(B2Test, RenamesCopyThenRemoveAndNeverReplace) {
  fake_.add_bucket("c");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.add_file("b", "a.txt", "content", "1600000000000");
  fake_.add_file("b", "taken.txt", "taken");
  fake_.add_file("b", "dir/inside", "");
  // The target is in another bucket and in a folder without a marker. The copy must carry the
  // modification time over, and the source goes only after the copy exists.
  EXPECT_EQ(rename({"b"}, "a.txt", {"c", "x"}, "a.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.file("c", "x/a.txt"), "content");
  EXPECT_EQ(fake_.info_millis("c", "x/a.txt"), "1600000000000");
  EXPECT_FALSE(fake_.file("b", "a.txt"));

  fake_.add_file("b", "other.txt", "other");
  // Copying and then removing would delete the file when source and target are the same, so this
  // case has to be caught before anything is sent.
  const std::size_t before = fake_.service().request_count();
  EXPECT_EQ(rename({"b"}, "other.txt", {"b"}, "other.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), before);  // onto itself: nothing is sent
  EXPECT_EQ(fake_.versions("b", "other.txt"), std::vector<std::string>{"upload"});

  expect_renames({
      {{"b"},
       "other.txt",
       {"b"},
       "taken.txt",
       CommandResult::Failed,
       "/b/taken.txt already exists."},
      {{"b"},
       "dir",
       {"b"},
       "moved",
       CommandResult::Unsupported,
       "B2 can't rename folders; move the files one by one."},
      {{"b"}, "missing", {"b"}, "m", CommandResult::Failed, "File /b/missing not found"},
      {{}, "b", {}, "z", CommandResult::Unsupported, "Buckets can't be renamed"},
  });
  // After the refused renames both the source and the file in the way keep their contents.
  EXPECT_EQ(fake_.file("b", "taken.txt"), "taken");
  EXPECT_EQ(fake_.file("b", "other.txt"), "other");
}

// --- Transfers ---------------------------------------------------------------------------

TEST_F(B2Test, FilesGoBothWaysWholeOrInPartsWithTheirTimes) {
  set("chunk_size", "5");
  set("upload_cutoff", "5");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::uint64_t part = 5 * kMiB;
  // Sizes on both sides of the 5 MiB cutoff. The first four go whole, part + 1 takes 2 parts and 2
  // * part + 7 takes 3, which gives the two large files counted below.
  const std::uint64_t sizes[] = {0, 1, part - 1, part, part + 1, 2 * part + 7};
  for (const std::uint64_t size : sizes) {
    // The space and the plus sign in the name need escaping, in the upload as well as in the
    // download.
    const std::string name = fmt::format("f {}+.bin", size);
    test::write_random_file(dir_ / name, size, size + 3);
    fs::last_write_time(dir_ / name, std::chrono::file_clock::from_sys(
                                         std::chrono::sys_time<std::chrono::milliseconds>(
                                             std::chrono::milliseconds(1700000000250))));
    ASSERT_EQ(transfer(true, dir_ / name, {"b", "up"}, name), CommandResult::Ok) << size;
    EXPECT_EQ(fake_.info_millis("b", "up/" + name), "1700000000250") << size;
    ASSERT_EQ(transfer(false, dir_ / ("back " + name), {"b", "up"}, name, false, true),
              CommandResult::Ok)
        << size;
    EXPECT_EQ(test::sha256_of_file(dir_ / ("back " + name)), test::sha256_of_file(dir_ / name))
        << size;
    const auto written =
        std::chrono::file_clock::to_sys(fs::last_write_time(dir_ / ("back " + name)));
    // The file clock may count finer than milliseconds, so the time is cut down to the unit B2
    // stores before comparing.
    EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(written).time_since_epoch().count(),
              1700000000250)
        << size;
  }
  // The streamed text is evaluated only when the expectation fails, so front() isn't called on an
  // empty list.
  EXPECT_TRUE(fake_.refusals().empty()) << fake_.refusals().front();
  EXPECT_EQ(calls("b2_start_large_file"), 2u);
  EXPECT_EQ(calls("b2_finish_large_file"), 2u);
  EXPECT_THAT(log_texts(), Contains("Uploading in 3 parts of 5 MiB"));

  // A file whose time lies before 1970 is sent with 0; one uploaded elsewhere without the
  // time downloads with its upload time.
  test::write_file(dir_ / "old.txt", "old");
  fs::last_write_time(dir_ / "old.txt", std::chrono::file_clock::from_sys(
                                            std::chrono::sys_seconds(std::chrono::seconds(-100))));
  ASSERT_EQ(transfer(true, dir_ / "old.txt", {"b"}, "old.txt"), CommandResult::Ok);
  // The time -100000 ms can't be sent as it is: a header time below zero is read as no time at
  // all.
  EXPECT_EQ(fake_.info_millis("b", "old.txt"), "0");
  fake_.add_file("b", "elsewhere.txt", "e");
  ASSERT_EQ(transfer(false, dir_ / "elsewhere.txt", {"b"}, "elsewhere.txt", false, true),
            CommandResult::Ok);
  const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(dir_ / "elsewhere.txt"));
  EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(written).time_since_epoch().count(),
            fake_.upload_timestamp("b", "elsewhere.txt"));

  // A path without a bucket has nowhere to store the file, so the upload is refused.
  EXPECT_EQ(transfer(true, dir_ / "old.txt", {}, "old.txt"), CommandResult::Failed);
  EXPECT_THAT(log_texts(),
              Contains("Files can only be stored inside a bucket. Open a bucket first."));
}

TEST_F(B2Test, UploadsTryThreeTimesOnFreshUploadUrls) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_file(dir_ / "a.txt", "data");
  fake_.fail_uploads({503, 503});
  ASSERT_EQ(transfer(true, dir_ / "a.txt", {"b"}, "a.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.file("b", "a.txt"), "data");
  // Each attempt asks for its own URL: two that met the 503s and the one that worked.
  EXPECT_EQ(calls("b2_get_upload_url"), 3u);
  EXPECT_EQ(count_lines("Retrying with a new upload URL\u2026"), 2u);
  // One wait of a second before each retry, recorded by the manual clock.
  EXPECT_EQ(clock_->waits(), (std::vector<std::chrono::nanoseconds>(2, std::chrono::seconds(1))));

  fake_.fail_uploads({503, 503, 503});
  // The third failure ends the upload. It counts as a lost connection, not as a refusal, which is
  // why the backend is no longer connected and the test has to connect again.
  EXPECT_EQ(transfer(true, dir_ / "a.txt", {"b"}, "b.txt"), CommandResult::TimedOut);
  EXPECT_FALSE(fake_.file("b", "b.txt"));
  EXPECT_FALSE(backend_.is_connected());

  ASSERT_EQ(connect(), CommandResult::Ok);
  log_texts();
  // A 403 is the service's decision and a fresh URL wouldn't change it, so there is no retry.
  fake_.fail_uploads({403});
  EXPECT_EQ(transfer(true, dir_ / "a.txt", {"b"}, "c.txt"), CommandResult::FailedFinal);
  EXPECT_EQ(count_lines("Retrying with a new upload URL\u2026"), 0u);
}

TEST_F(B2Test, ALargeFileGoesOnAfterAFailedPartAndIsCancelledWhenItCannot) {
  set("chunk_size", "5");
  set("upload_cutoff", "5");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // 15 MiB, which makes exactly three parts of 5 MiB.
  test::write_random_file(dir_ / "big.bin", 3 * 5 * kMiB, 11);
  // The second part's first attempt fails: a new part URL, and the upload goes on.
  std::atomic<int> parts{0};
  // Counts requests, not part numbers. The upload makes four: part 1, part 2 refused with 503,
  // part 2 again, then part 3. Requests that aren't failed on purpose go on to the fake's own
  // handler.
  fake_.service().route_prefix("POST", "/upload_part/", [&](const RecordedRequest& r) {
    if (++parts == 2) return FakeResponse::json(R"({"code":"service_unavailable"})", 503);
    return fake_.answer(r);
  });
  ASSERT_EQ(transfer(true, dir_ / "big.bin", {"b"}, "big.bin"), CommandResult::Ok);
  // The stored bytes are written to a file so that two hashes are compared; a mismatch then prints
  // two short strings, not 15 MiB of data.
  EXPECT_EQ(test::sha256_of_file(dir_ / "big.bin"), [&] {
    test::write_file(dir_ / "stored.bin", *fake_.file("b", "big.bin"));
    return test::sha256_of_file(dir_ / "stored.bin");
  }());
  // A part URL is kept from part to part and replaced only after a failure, hence two for three
  // parts.
  EXPECT_EQ(calls("b2_get_upload_part_url"), 2u);
  EXPECT_EQ(fake_.open_large_files(), 0u);

  // A refused part ends the upload, and the large file is cancelled.
  parts = 0;
  fake_.service().route_prefix("POST", "/upload_part/", [&](const RecordedRequest& r) {
    if (++parts == 2) return FakeResponse::json(R"({"code":"access_denied"})", 403);
    return fake_.answer(r);
  });
  log_texts();
  EXPECT_EQ(transfer(true, dir_ / "big.bin", {"b"}, "refused.bin"), CommandResult::FailedFinal);
  EXPECT_THAT(log_texts(), Contains("Cancelling the unfinished large file\u2026"));
  // The transfer may return before the service has seen the cancel request, so the test polls for
  // it, for at most 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200 && fake_.cancelled_large_files() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fake_.cancelled_large_files(), 1u);
  // An unfinished large file would keep its uploaded parts in the account, so none may stay open.
  EXPECT_EQ(fake_.open_large_files(), 0u);
  EXPECT_FALSE(fake_.file("b", "refused.bin"));

  // A cancel in the middle leaves nothing behind either.
  fake_.service().route_prefix("POST", "/upload_part/", [&](const RecordedRequest& r) {
    cancel_->raise();
    return fake_.answer(r);
  });
  EXPECT_EQ(transfer(true, dir_ / "big.bin", {"b"}, "cancelled.bin"), CommandResult::Cancelled);
  // The count goes on from the refused upload above, so this one brings it to 2.
  for (int i = 0; i < 200 && fake_.cancelled_large_files() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fake_.cancelled_large_files(), 2u);
  EXPECT_FALSE(fake_.file("b", "cancelled.bin"));
}

TEST_F(B2Test, DownloadsResume) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::string content = "0123456789abcdefghij";
  fake_.add_file("b", "r.txt", content);
  // With 10 of 20 bytes present the download goes on at offset 10, and the content check shows
  // that the rest is appended in the right place. With all 20 present there is nothing left to
  // fetch, and that must end in Ok, not in an error.
  const struct {
    std::string local;
    std::string line;
  } cases[] = {
      {"0123456789", "Resuming from byte 10"},
      {content, "The local copy is already complete"},
  };
  for (const auto& c : cases) {
    test::write_partial_download(dir_ / "r.txt", c.local);
    ASSERT_EQ(transfer(false, dir_ / "r.txt", {"b"}, "r.txt", true), CommandResult::Ok);
    EXPECT_EQ(test::read_file(dir_ / "r.txt"), content);
    EXPECT_THAT(log_texts(), Contains(c.line));
  }
  // A failed download must not leave an empty file behind that could pass for the real one.
  EXPECT_EQ(transfer(false, dir_ / "none.txt", {"b"}, "none.txt"), CommandResult::Failed);
  EXPECT_FALSE(fs::exists(dir_ / "none.txt"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
