// The Internxt backend against an Internxt account written from the drive and network
// interfaces' behaviour (no Internxt server runs here; support/fake_internxt.hpp): the sign-in
// with its sealed texts and an optional two-factor code, paged listings, folder and file
// operations, and transfers whose ciphertext the fake keeps and opens with its own cipher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/protocol.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "prompted_fixture.hpp"
#include "support/fake_internxt.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

// Its own namespace: its helpers share names with those of the files compiled beside it.
namespace quillon::engine::cloud::testing::internxt_checks {
namespace {

using internxt::InternxtBackend;
using nlohmann::json;
using test::FakeInternxt;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An empty list of segments is the root; {"a", "b"} is /a/b.
core::ServerPath internxt_path(std::vector<std::string> segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = std::move(segments);
  return out;
}

// Joins one fake account, one backend pointed at it and a scratch directory. A test fills the
// fake, calls connect(), usually clear()s what the sign-in left behind, runs one operation through
// a helper below, and then looks at three things: the result, the lines logged and the requests or
// items the fake holds.
class InternxtTest : public PromptedCloudTest {
 protected:
  // The application secret is set through a free function and not per backend, so it outlives a
  // test. The destructor takes it back, or a later test would run with a secret it never asked
  // for.
  InternxtTest() { internxt::set_internxt_app_secret(FakeInternxt::kAppSecret); }
  ~InternxtTest() override { internxt::set_internxt_app_secret(std::nullopt); }

  // Signs in with the fake's own account unless told otherwise. The explicit http scheme in the
  // host matters: a bare host would be taken as https, which this loopback server isn't addressed
  // by.
  CommandResult connect(std::string user = FakeInternxt::kEmail,
                        std::string password = FakeInternxt::kPassword) {
    core::Server server;
    server.protocol = core::kProtocolInternxt;
    server.host = "http://127.0.0.1";
    server.port = fake_.port();
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = std::move(user);
    credentials.password = std::move(password);
    return run(internxt_.connect(ctx(), server, credentials));
  }
  ListResult list(std::vector<std::string> segments) {
    return run(internxt_.list(ctx(), internxt_path(std::move(segments)), "", false, false, false));
  }
  // One helper for both directions: with upload false, `local` is the target and the same remote
  // folder and name are the source. `resume` asks to go on from what the target already holds.
  CommandResult transfer(const std::filesystem::path& local, std::vector<std::string> folder,
                         std::string name, bool upload, bool resume = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = internxt_path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    return run(internxt_.transfer(ctx(), request));
  }
  // Folder and name are given apart on both sides, so a move, a rename and both at once are the
  // same call.
  CommandResult rename(std::vector<std::string> from, std::string from_name,
                       std::vector<std::string> to, std::string to_name) {
    return run(internxt_.rename(ctx(), internxt_path(std::move(from)), from_name,
                                internxt_path(std::move(to)), to_name));
  }
  // Matches the start of the path; the query is held apart and doesn't count. A short prefix takes
  // in everything below it: "/drive/folders" also finds the listing requests under
  // "/drive/folders/v2", so callers that want the creations filter by method.
  std::vector<RecordedRequest> requests_to(std::string_view prefix) {
    std::vector<RecordedRequest> out;
    for (auto& request : fake_.service().requests()) {
      if (request.path.starts_with(prefix)) out.push_back(std::move(request));
    }
    return out;
  }
  // Drops the recorded requests and the logged lines together, so that counts afterwards cover the
  // next operation alone. Scripted replies and routes stay in force: some tests set them first and
  // clear afterwards.
  void clear() {
    fake_.service().clear();
    forget();
  }
  // A failed listing gives no names, so the matcher reports a mismatch and the missing value is
  // never read.
  static std::vector<std::string> names(const ListResult& listing) {
    std::vector<std::string> out;
    if (listing) {
      for (const auto& entry : listing->entries) out.push_back(entry.name);
    }
    return out;
  }

  // Declared before the backend and so destroyed after it: the server is still there while the
  // backend is torn down.
  FakeInternxt fake_;
  InternxtBackend internxt_;
  test::TempDir local_;
};

TEST_F(InternxtTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The pointer is null both when the factory has no backend for the protocol and when it gives
  // one of another type.
  EXPECT_NE(dynamic_cast<InternxtBackend*>(make_backend(core::kProtocolInternxt).get()), nullptr);
}

// --- Sign-in ------------------------------------------------------------------------------

TEST_F(InternxtTest, ASignInUnlocksTheBucketKey) {
  // The spaces around the address are dropped before it is used, and the log line below shows it
  // without them.
  ASSERT_EQ(connect(" grace@example.com "), CommandResult::Ok);
  EXPECT_TRUE(logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.port())));
  EXPECT_TRUE(logged("Signed in as grace@example.com"));
  const auto access = requests_to("/drive/auth/cli/login/access");
  ASSERT_EQ(access.size(), 1u);
  // There is no token yet at this step; it comes with the reply.
  EXPECT_FALSE(access[0].has_header("Authorization"));
  const json body = json::parse(access[0].body);
  // The password travels as a sealed text. 192 digits are what 64 hex characters seal to: 16 bytes
  // of header and salt and 80 of cipher text, twice over for hex.
  EXPECT_EQ(body["password"].get<std::string>().size(), 192u);
  EXPECT_FALSE(body.contains("tfa"));
  // The bucket key of the account's mnemonic and bucket (e2e_drives_kat.py).
  EXPECT_EQ(crypto::hex_lower(internxt_.bucket_key()),
            "2b9203fdd428ca17a844410a86d282df06f6cfdf29e70d9ddf502ff9078c4737");
  // Two credentials come out of one sign-in: the network interface has its own authorization,
  // apart from the token of the drive interface.
  EXPECT_EQ(internxt_.network_auth(), fake_.bridge_auth());
  EXPECT_EQ(internxt_.api_token(), FakeInternxt::kToken);
  run(internxt_.disconnect(ctx()));
  EXPECT_FALSE(internxt_.is_connected());
  // Closing the connection overwrites the key and leaves its 32 bytes in place. The length has to
  // be checked as well, since all_of is true for an empty range and would pass without showing
  // that anything was overwritten.
  EXPECT_EQ(internxt_.bucket_key().size(), 32u);
  EXPECT_TRUE(std::all_of(internxt_.bucket_key().begin(), internxt_.bucket_key().end(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST_F(InternxtTest, TheTwoFactorCodeIsAskedWhenTheAccountHasOne) {
  fake_.set_two_factor("654321");
  // The answer is queued before connect(), which asks for the code while it runs. Its spaces must
  // be gone in the request.
  answer_with({" 654321 "});
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(json::parse(requests_to("/drive/auth/cli/login/access")[0].body)["tfa"], "654321");
  EXPECT_TRUE(prompts()[0].instruction.starts_with("Your Internxt account uses two-factor"));
  // Closed: the sign-in ends there, without a line of its own.
  clear();
  // An empty answer stands for a prompt that was closed. The question comes before the access
  // request, so closing it means that the password is never sent.
  answer_with({std::nullopt});
  EXPECT_EQ(connect(), CommandResult::Cancelled);
  EXPECT_TRUE(requests_to("/drive/auth/cli/login/access").empty());
  EXPECT_TRUE(errors().empty());
  // A "tfa" that is not the boolean true asks nothing.
  fake_.set_two_factor(std::nullopt);
  clear();
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(prompts().empty());
}

TEST_F(InternxtTest, RefusedSignInsSayWhy) {
  // One refused sign-in: `setup` changes the fake's reply and may be empty, and `line` is the
  // message that must be among the errors.
  struct Case {
    const char* name;
    std::function<void(FakeInternxt&)> setup;
    std::string user, password;
    std::string line;
  };
  const Case cases[] = {
      {"unknown account", nullptr, "who@example.com", FakeInternxt::kPassword,
       "Internxt didn't accept the email address"},
      {"wrong password", nullptr, FakeInternxt::kEmail, "nope",
       "Internxt didn't accept the email address, password or code"},
      {"mnemonic with a capital",
       [](FakeInternxt& f) {
         // Sealed with the right password, so it opens without trouble; what is refused is the
         // text inside, one word of 95 characters with a capital. The user gets the same message
         // as for keys that don't decrypt.
         f.set_sign_in_member("mnemonic", internxt::encrypt_salted_aes_text(
                                              std::string("Abandon") + std::string(11 * 8, 'x'),
                                              FakeInternxt::kPassword));
       },
       FakeInternxt::kEmail, FakeInternxt::kPassword,
       "Couldn't decrypt your Internxt keys. Check the password."},
      {"no token",
       [](FakeInternxt& f) {
         // Both members are overridden, so that neither can serve as the token this case wants to
         // be absent.
         f.set_sign_in_member("newToken", nullptr, true);
         f.set_sign_in_member("token", nullptr, true);
       },
       FakeInternxt::kEmail, FakeInternxt::kPassword, "Internxt's sign-in reply is incomplete"},
      {"bucket of odd length", [](FakeInternxt& f) { f.set_sign_in_member("bucket", "abc"); },
       FakeInternxt::kEmail, FakeInternxt::kPassword, "Internxt's sign-in reply is incomplete"},
      {"root with a dot", [](FakeInternxt& f) { f.set_sign_in_member("rootFolderId", "a.b"); },
       FakeInternxt::kEmail, FakeInternxt::kPassword, "Internxt's sign-in reply is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server and a backend for this case alone: a changed sign-in reply must not carry over into
    // the next case, and the fixture's own pair stays untouched for the checks after the loop.
    FakeInternxt fresh;
    if (c.setup) c.setup(fresh);
    InternxtBackend backend;
    core::Server server;
    server.protocol = core::kProtocolInternxt;
    server.host = "http://127.0.0.1";
    server.port = fresh.port();
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = c.user;
    credentials.password = c.password;
    forget();
    // The final kind of failure is asked for, not the plain Failed of a single operation that went
    // wrong.
    EXPECT_EQ(run(backend.connect(ctx(), server, credentials)), CommandResult::FailedFinal);
    EXPECT_THAT(errors(), Contains(c.line));
    EXPECT_FALSE(backend.is_connected());
  }
  // Nothing is sent without a user name or without the application secret.
  for (const bool secret : {true, false}) {
    // One thing is wrong in each round: first a blank user name with the secret set, then a good
    // user name with an empty secret. The message then tells which check stopped the sign-in.
    internxt::set_internxt_app_secret(secret ? FakeInternxt::kAppSecret : "");
    clear();
    EXPECT_EQ(connect(secret ? "  " : FakeInternxt::kEmail), CommandResult::FailedFinal);
    // Both checks come before the network is touched, so not even a first request goes out.
    EXPECT_EQ(fake_.service().request_count(), 0u);
    EXPECT_THAT(errors(),
                ElementsAre(secret ? std::string("Enter the email address of your Internxt account")
                                   : std::string("This build of Quillon has no Internxt "
                                                 "application secret, which the sign-in "
                                                 "needs. Set QUILLON_INTERNXT_APP_SECRET "
                                                 "when building it.")));
  }
}

// --- Listings and folders -----------------------------------------------------------------

TEST_F(InternxtTest, ListingsComePageByPageFoldersFirst) {
  // With two items to a page, the seven folders added here, two of them with bad names, take pages
  // of 2, 2, 2 and 1, which makes four requests. The five file items take three.
  fake_.set_page_size(2);
  for (const char* name : {"d1", "d2", "d3", "d4", "d5"}) fake_.add_folder(fake_.root(), name);
  fake_.add_file(fake_.root(), "a.txt", "aa");
  fake_.add_file(fake_.root(), "README", "r");
  // An item in the trash must leave no entry, although its name is a good one.
  fake_.add_raw_item(fake_.root(), false,
                     {{"uuid", "gone"}, {"plainName", "old"}, {"status", "TRASHED"}});
  fake_.add_raw_item(fake_.root(), false, {{"uuid", "c1"}, {"plainName", "bell\x07"}});
  fake_.add_raw_item(fake_.root(), false, {{"uuid", "c2"}, {"plainName", "a/b"}});
  fake_.add_raw_item(fake_.root(), true, {{"uuid", "c3"}, {"plainName", ""}});
  fake_.add_raw_item(fake_.root(), true, {{"uuid", "c4"}, {"plainName", "back\\slash"}});
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The sign-in's requests go first, so that the page counts below belong to this listing.
  clear();
  const auto listing = list({});
  ASSERT_TRUE(listing.has_value());
  // Folders precede files, and README precedes a.txt although it was added later. Names that hold
  // a control character, a slash or a backslash, and the empty one, are missing, since none could
  // be used as a path segment.
  EXPECT_THAT(names(listing), ElementsAre("d1", "d2", "d3", "d4", "d5", "README", "a.txt"));
  // Entry 6 is a.txt, the last one, with the two bytes "aa".
  EXPECT_EQ(listing->entries[6].size, 2u);
  EXPECT_TRUE(listing->entries[0].mtime.has_value());
  const auto folders = requests_to("/drive/folders/v2/content/root/folders");
  ASSERT_EQ(folders.size(), 4u);
  // The cursor is opaque to the client and holds "+", "/" and "=". It has to be percent-encoded
  // when it goes back: a bare "+" in a query may be read as a space, and the server would not know
  // the cursor.
  EXPECT_THAT(folders[1].query, HasSubstr("&cursor=p%2B2%2F%3D"));
  EXPECT_EQ(requests_to("/drive/folders/v2/content/root/files").size(), 3u);
  EXPECT_THAT(errors(), Contains(HasSubstr("Skipped 1 entry whose names cannot be used")));
  EXPECT_THAT(errors(), Contains(HasSubstr("Skipped 2 entries whose names cannot be used")));

  // A reply without its list fails the whole listing.
  fake_.service().script("GET", "/drive/folders/v2/content/root/files",
                         {FakeResponse::json(R"({"files": null})")});
  forget();
  // The folders alone are not handed out as a result. A listing with its files missing would look
  // complete, and a caller could take those files for deleted.
  EXPECT_EQ(list({}).error(), CommandResult::Failed);
  EXPECT_THAT(errors(), Contains("Internxt's listing reply is incomplete"));
}

TEST_F(InternxtTest, FoldersAreMadeRemovedAndRenamed) {
  // The service allows two folders of one name, so the backend has to cope with it; "twice" is
  // there for that. The file in "full" is what makes its removal fail.
  const std::string a = fake_.add_folder(fake_.root(), "a");
  const std::string full = fake_.add_folder(fake_.root(), "full");
  fake_.add_file(full, "f.txt", "x");
  fake_.add_folder(fake_.root(), "twice");
  fake_.add_folder(fake_.root(), "twice");
  ASSERT_EQ(connect(), CommandResult::Ok);
  clear();
  // "a" exists already, so two folders have to be made. The second needs the id that the reply to
  // the first one gave, which the parent ids below check.
  ASSERT_EQ(run(internxt_.mkdir(ctx(), internxt_path({"a", "b", "c"}))), CommandResult::Ok);
  const auto creates = requests_to("/drive/folders");
  std::vector<json> bodies;
  for (const auto& request : creates) {
    // The prefix also matches the GET requests that looked the parents up; those have no JSON body
    // to parse.
    if (request.method == "POST") bodies.push_back(json::parse(request.body));
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["parentFolderUuid"], a);
  EXPECT_EQ(bodies[1]["parentFolderUuid"], fake_.store().resolve("/a/b")->id);
  // A new folder gets one moment for both times.
  EXPECT_EQ(bodies[0]["creationTime"], bodies[0]["modificationTime"]);
  EXPECT_TRUE(fake_.store().resolve("/a/b/c").has_value());
  // A segment that is no one folder's name says so, and nothing is made.
  clear();
  EXPECT_EQ(run(internxt_.mkdir(ctx(), internxt_path({"a", ".."}))), CommandResult::Failed);
  // One line, which names the bad segment and not the whole path.
  EXPECT_THAT(errors(), ElementsAre(".. can't be a folder name."));
  for (const auto& request : fake_.service().requests()) EXPECT_NE(request.method, "POST");

  // The empty name with the root as its parent is the root itself. "twice" fits two folders, and a
  // removal must not pick one of them.
  for (const auto& [name, line] : std::vector<std::pair<std::string, std::string>>{
           {"full", "The folder isn't empty."},
           {"", "The root folder can't be removed."},
           {"twice", "Several items are called twice."}}) {
    forget();
    EXPECT_EQ(run(internxt_.rmdir(ctx(), internxt_path({}), name)), CommandResult::Failed);
    EXPECT_THAT(errors(), Contains(line));
  }
  ASSERT_EQ(run(internxt_.rmdir(ctx(), internxt_path({"a", "b"}), "c")), CommandResult::Ok);
  EXPECT_FALSE(fake_.store().resolve("/a/b/c").has_value());
  // After a removal the whole cache of folder ids is empty. A kept id could lead a later operation
  // on the same path to a folder that is gone.
  EXPECT_EQ(internxt_.folder_cache().size(), 0u);

  // Renamed in place (the whole name), moved, and never onto a taken name.
  ASSERT_EQ(rename({}, "a", {}, "a.old"), CommandResult::Ok);
  EXPECT_EQ(fake_.store().get(a)->name, "a.old");
  // The name stays and only the parent changes: a plain move.
  ASSERT_EQ(rename({}, "a.old", {"full"}, "a.old"), CommandResult::Ok);
  EXPECT_EQ(fake_.store().get(a)->parent, full);
  clear();
  // A rename onto itself succeeds without a change on the server. The item found under the target
  // name is the source, so it must not count as a name already taken.
  ASSERT_EQ(rename({"full"}, "f.txt", {"full"}, "f.txt"), CommandResult::Ok);
  for (const auto& request : fake_.service().requests()) EXPECT_EQ(request.method, "GET");
  forget();
  // The name is held by the folder that was moved in above. A file can't take it either, although
  // the two are of different kinds.
  EXPECT_EQ(rename({"full"}, "f.txt", {"full"}, "a.old"), CommandResult::Failed);
  EXPECT_THAT(errors(), ElementsAre("a.old already exists."));
  // These names would mean another place in a path, so they are refused before the rename and
  // given back in the message as they were typed.
  for (const std::string& bad : {std::string(".."), std::string("a\\b"), std::string("x/y")}) {
    forget();
    EXPECT_EQ(rename({"full"}, "f.txt", {"full"}, bad), CommandResult::Failed);
    EXPECT_THAT(errors(), ElementsAre("Invalid file name: " + bad));
  }
}

TEST_F(InternxtTest, FilesAreRenamedMovedAndDeleted) {
  const std::string other = fake_.add_folder(fake_.root(), "other");
  const std::string draft = fake_.add_file(fake_.root(), "notes.draft.txt", "n");
  const std::string one = fake_.add_file(fake_.root(), "1.txt", "1");
  const std::string three = fake_.add_file(fake_.root(), "3.txt", "3");
  // A folder whose name looks like that of a file, for the delete below.
  fake_.add_folder(fake_.root(), "dir.txt");
  ASSERT_EQ(connect(), CommandResult::Ok);
  clear();
  // A new folder and a new name at once go out as one PATCH, so there is no state in between where
  // just one of them has changed.
  ASSERT_EQ(rename({}, "notes.draft.txt", {"other"}, "summary.old.txt"), CommandResult::Ok);
  const auto patches = requests_to("/drive/files/" + draft);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  // The whole body is compared, so a further member would fail the test. The name is split at its
  // last dot: "summary.old" and "txt".
  EXPECT_EQ(json::parse(patches[0].body),
            (json{{"destinationFolder", other}, {"name", "summary.old"}, {"type", "txt"}}));
  EXPECT_EQ(fake_.store().get(draft)->name, "summary.old.txt");

  // One missing name doesn't stop the others: 1.txt and 3.txt are deleted although 2.txt isn't
  // there. dir.txt is a folder and counts as not found, so deleting files can't take a folder with
  // all it holds. The overall result still is Failed.
  EXPECT_EQ(
      run(internxt_.delete_files(ctx(), internxt_path({}), {"1.txt", "2.txt", "3.txt", "dir.txt"})),
      CommandResult::Failed);
  EXPECT_FALSE(fake_.store().get(one).has_value());
  EXPECT_FALSE(fake_.store().get(three).has_value());
  EXPECT_THAT(errors(), ElementsAre("Not found: /2.txt", "Not found: /dir.txt"));
  // A server that stays busy ends the delete and the connection.
  fake_.service().script("GET", "/drive/folders/v2/content", {FakeResponse::text(503, "busy")});
  // The two calls queue four busy replies, so a request that is repeated meets 503 again and not
  // the fake's normal answer.
  fake_.service().script("GET", "/drive/folders/v2/content",
                         {FakeResponse::text(503, "busy"), FakeResponse::text(503, "busy"),
                          FakeResponse::text(503, "busy")});
  // The result tells of the server and not of a missing file: with no listing to go by, neither
  // name can be called not found.
  EXPECT_EQ(run(internxt_.delete_files(ctx(), internxt_path({"other"}), {"summary.old.txt", "x"})),
            CommandResult::TimedOut);
  EXPECT_FALSE(internxt_.is_connected());
}

// --- Transfers ------------------------------------------------------------------------------

TEST_F(InternxtTest, FilesRoundTripEncryptedInOnePieceOrInParts) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Parts of 64 KiB from 256 KiB on, so that parts are seen at a test's size.
  internxt_.set_part_plan(256 * 1024, 64 * 1024);
  // The sizes stand on both sides of each border: empty, one byte, the largest file sent whole,
  // the smallest one sent in parts (exactly four), and 300001 bytes, which are four full parts and
  // a last one of 37857.
  for (const std::uint64_t size :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{256 * 1024 - 1},
        std::uint64_t{256 * 1024}, std::uint64_t{300'001}}) {
    SCOPED_TRACE(size);
    const std::string name = fmt::format("f{}.bin", size);
    const auto source = local_ / ("src-" + name);
    test::write_random_file(source, size, size + 3);
    clear();
    ASSERT_EQ(transfer(source, {}, name, true), CommandResult::Ok);
    const auto stored = fake_.store().resolve("/" + name);
    ASSERT_TRUE(stored.has_value());
    // The fake opens the stored cipher text with its own cipher, so an error that the backend
    // makes both ways, in sealing and in opening, would still be seen.
    EXPECT_EQ(fake_.content(stored->id), test::read_file(source));
    const auto record = fake_.record(stored->id);
    EXPECT_EQ(record->body["size"], size);
    // An empty file has a record in the drive but no content in the network, hence no fileId and,
    // further down, no upload started.
    EXPECT_EQ(record->body.contains("fileId"), size > 0);
    const auto starts = requests_to("/network/v2/buckets");
    if (size == 0) {
      EXPECT_TRUE(starts.empty());
    } else {
      // Rounded up: (300001 + 65535) / 65536 gives 5. One byte below the limit it is a single
      // part, although 64 KiB pieces would make four.
      const std::size_t parts = size < 256 * 1024 ? 1 : (size + 65535) / 65536;
      EXPECT_THAT(starts[0].query, HasSubstr(fmt::format("multiparts={}", parts)));
      // One request for each part, so nothing was sent twice.
      EXPECT_EQ(requests_to("/storage/up").size(), parts);
    }
    // Downloaded under another name, so that the source stays as it was for the comparison.
    const auto back = local_ / ("back-" + name);
    ASSERT_EQ(transfer(back, {}, name, false), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
}

TEST_F(InternxtTest, DownloadsResumeAtAnyByteAndAreChecked) {
  std::string content(300'000, '\0');
  // The bytes repeat after 251, which shares no factor with the 16-byte cipher blocks, so content
  // continued at a wrong block offset doesn't match by chance.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
  const std::string id = fake_.add_file(fake_.root(), "data.bin", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  const struct {
    const char* name;
    std::string local;
    std::optional<std::string> range;
  } cases[] = {
      {"odd offset", content.substr(0, 100'003), "bytes=100003-"},
      {"offset 7", content.substr(0, 7), "bytes=7-"},
      {"longer", content + "tail", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name also names its file, so the cases don't share a target.
    const auto target = local_ / c.name;
    test::write_partial_download(target, c.local);
    clear();
    ASSERT_EQ(transfer(target, {}, "data.bin", false, true), CommandResult::Ok);
    EXPECT_EQ(test::read_file(target), content);
    const auto gets = requests_to("/storage/get/");
    ASSERT_FALSE(gets.empty());
    // The first request counts: it must ask for exactly the bytes that are missing, or for
    // everything where no range is expected.
    EXPECT_EQ(gets[0].header("Range"), c.range);
  }

  // Ciphertext that does not match the hash the network keeps is never kept: a new file is
  // gone, a resumed one goes back to what it held.
  std::string cipher = *fake_.ciphertext(id);
  // One flipped bit. In counter mode it changes that one plain byte and nothing before or after
  // it, so the length stays right and only the hash can tell.
  cipher[150'000] = static_cast<char>(cipher[150'000] ^ 1);
  fake_.set_ciphertext(id, cipher);
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    const auto target = local_ / (resumed ? "tampered-resumed" : "tampered-new");
    // The 1000 bytes already there are good ones and the changed byte lies far behind them, so the
    // failure comes from the part fetched now.
    if (resumed) test::write_partial_download(target, content.substr(0, 1000));
    forget();
    EXPECT_EQ(transfer(target, {}, "data.bin", false, resumed), CommandResult::Failed);
    EXPECT_THAT(errors(),
                Contains("The downloaded file doesn't match the hash Internxt keeps for it"));
    if (resumed) {
      EXPECT_EQ(test::read_file(target), content.substr(0, 1000));
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
  // Without a hash to check, the ciphertext is taken as it comes: Internxt's has no MAC.
  fake_.set_keep_hash(false);
  const auto unchecked = local_ / "unchecked";
  ASSERT_EQ(transfer(unchecked, {}, "data.bin", false), CommandResult::Ok);
  const std::string got = test::read_file(unchecked);
  EXPECT_NE(got, content);
  // The changed byte is at 150000, so everything ahead of it decrypts as before.
  EXPECT_EQ(got.substr(0, 150'000), content.substr(0, 150'000));
}

// A size the listing gives in no form a size is read in is no size, never 0 bytes: the file is
// fetched, its length comes from the network and its content is held to the network's hash.
TEST_F(InternxtTest, AFileWithoutAReadableSizeIsFetchedAndChecked) {
  const std::string content = "the file's own bytes\n";
  // None of these is read as a size. The last one is the true length, 21, and fails for its spaces
  // alone.
  const json sizes[] = {nullptr, "abc", -1, 2.5, "", " 21 "};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    ids.push_back(fake_.add_file(fake_.root(), fmt::format("odd-{}.txt", i), content));
    fake_.set_listed_size(ids.back(), sizes[i]);
  }
  // The last file also gets a changed byte, to show that a file without a listed size is still
  // held to its hash.
  std::string cipher = *fake_.ciphertext(ids.back());
  cipher[3] = static_cast<char>(cipher[3] ^ 1);
  fake_.set_ciphertext(ids.back(), cipher);
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i].dump());
    const auto target = local_ / fmt::format("odd-{}.txt", i);
    // The local text has 34 bytes and the remote one 21, so a target that was written over but not
    // cut would keep a tail and differ.
    test::write_file(target, "a local file the download replaces");
    forget();
    const bool tampered = i + 1 == std::size(sizes);
    EXPECT_EQ(transfer(target, {}, fmt::format("odd-{}.txt", i), false),
              tampered ? CommandResult::Failed : CommandResult::Ok);
    if (tampered) {
      EXPECT_THAT(errors(),
                  Contains("The downloaded file doesn't match the hash Internxt keeps for it"));
    } else {
      EXPECT_EQ(test::read_file(target), content);
    }
  }
}

TEST_F(InternxtTest, AnUploadOverAFileKeepsTheOldOneUntilTheNewRecordExists) {
  const std::string old = fake_.add_file(fake_.root(), "notes.txt", "old text");
  fake_.add_file(fake_.root(), "README", "old readme");
  fake_.add_folder(fake_.root(), "photos");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "new";
  // The same source serves each upload below, so the content tells the new file from the old one.
  test::write_file(source, "new text");
  clear();
  ASSERT_EQ(transfer(source, {}, "notes.txt", true), CommandResult::Ok);
  // The old file is moved aside by a rename of its record alone; its content isn't sent again.
  const auto metas = requests_to("/drive/files/" + old + "/meta");
  ASSERT_EQ(metas.size(), 1u);
  const json aside = json::parse(metas[0].body);
  // The mark goes into the name and the type stays "txt", so a file left aside would still have
  // its extension.
  EXPECT_TRUE(aside["plainName"].get<std::string>().starts_with("notes.quillon-old-"));
  EXPECT_EQ(aside["type"], "txt");
  // The old file is deleted once the new record is there. Up to then its content could still be
  // found under the name set aside.
  EXPECT_FALSE(fake_.store().get(old).has_value());
  const auto stored = fake_.store().resolve("/notes.txt");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(fake_.content(stored->id), "new text");
  EXPECT_EQ(fake_.record(stored->id)->body["name"], "notes");

  // When the new record cannot be made, the old file gets its name back.
  const std::string readme = fake_.store().resolve("/README")->id;
  // Four failures are queued, so that a repeated request fails as well. They cover POST on this
  // path, which leaves the request that gives the old name back free to succeed.
  fake_.service().script("POST", "/drive/files",
                         {FakeResponse::text(500, "down"), FakeResponse::text(500, "down"),
                          FakeResponse::text(500, "down"), FakeResponse::text(500, "down")});
  clear();
  EXPECT_EQ(transfer(source, {}, "README", true), CommandResult::TimedOut);
  // Found by its id: it is the old file itself under its old name, not a copy.
  EXPECT_EQ(fake_.store().get(readme)->name, "README");
  EXPECT_EQ(fake_.content(readme), "old readme");

  // A folder of that name, or a name no file can have, stops the upload before any byte goes.
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (const auto& [name, line] : std::vector<std::pair<std::string, std::string>>{
           {"photos", "A folder called photos is already there"},
           {"..", "Invalid file name: .."},
           {"a\\b", "Invalid file name: a\\b"}}) {
    // Clears the sign-in and the case before, so that an empty list of network requests speaks for
    // this upload alone.
    clear();
    EXPECT_EQ(transfer(source, {}, name, true), CommandResult::Failed);
    // The reason comes first and the general line second, with nothing else between or after them.
    EXPECT_THAT(errors(), ElementsAre(line, "Transfer failed"));
    EXPECT_TRUE(requests_to("/network/").empty());
  }
}

TEST_F(InternxtTest, ACancelledUploadMakesNoRecord) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  internxt_.set_part_plan(256 * 1024, 64 * 1024);
  const auto source = local_ / "big";
  // 400000 bytes in parts of 64 KiB make seven, so parts are still to come when the third one
  // hangs.
  test::write_random_file(source, 400'000, 9);
  // The third part never gets an answer.
  fake_.service().route_prefix("PUT", "/storage/", [this](const RecordedRequest& request) {
    // Part paths count from 0, so "/2" is the third. The others are answered with an ETag, as a
    // finished part is.
    return request.path.ends_with("/2")
               ? FakeResponse::stall()
               : FakeResponse::text(200, "", "").with_header("ETag", "\"e\"");
  });
  clear();
  // Set up before the transfer, which doesn't return until it ends. The condition asks for exactly
  // three requests: with the third one hanging, the count stays there, and the cancel falls into a
  // part that is under way.
  auto cancel = cancel_once([this] { return requests_to("/storage/").size() == 3; }, 100ms);
  EXPECT_EQ(transfer(source, {}, "big.bin", true), CommandResult::Cancelled);
  EXPECT_FALSE(fake_.store().resolve("/big.bin").has_value());
  // The upload is never finished in the network either, so neither side keeps a file that lacks
  // parts.
  EXPECT_TRUE(requests_to("/network/v2/buckets/0123456789abcdef01234567/files/finish").empty());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing::internxt_checks
