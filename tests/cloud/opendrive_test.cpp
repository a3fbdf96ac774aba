// The OpenDrive backend against an OpenDrive account written from the JSON interface the
// backend relies on (no account can be reached here): the API base, whole numbers sent as
// numbers or texts, listing replies and names matched without case; then the sign-in and its
// session (renewed once after a 401, never shown in the log), listings through the path cache,
// folder operations, deletes, renames and moves that never replace, chunked round trips,
// downloads with resume, and the file made for a failed upload removed again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_opendrive.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using opendrive::OpenDriveBackend;
using test::FakeOpenDrive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(OpenDriveParts, TheApiBaseNamesOnePortAtMost) {
  const struct {
    std::string host;
    std::uint16_t port;
    std::string base;
  } cases[] = {
      {"", 443, "https://dev.opendrive.com/api/v1"},
      {"  \t", 8080, "https://dev.opendrive.com/api/v1"},
      {"DEV.OpenDrive.COM", 8443, "https://dev.opendrive.com/api/v1"},
      {"http://127.0.0.1//", 8080, "http://127.0.0.1:8080/api/v1"},
      {"https://drive.example", 443, "https://drive.example/api/v1"},
      {"drive.example", 0, "https://drive.example/api/v1"},
      {"drive.example:9000", 8080, "https://drive.example:9000/api/v1"},
      {"HTTP://drive.example", 80, "http://drive.example/api/v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opendrive::opendrive_base_url(c.host, c.port), c.base) << c.host;
  }
}

TEST(OpenDriveParts, WholeNumbersComeAsNumbersOrTexts) {
  const struct {
    json value;
    std::optional<std::int64_t> number;
  } cases[] = {
      {" 42 ", 42},
      {"+7", 7},
      {"-", std::nullopt},
      {"+-3", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {18446744073709551615ull, std::nullopt},
      {-5, -5},
      {3.0, std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opendrive::json_as_integer(&c.value), c.number) << c.value.dump();
  }
  EXPECT_FALSE(opendrive::json_as_integer(nullptr));
}

TEST(OpenDriveParts, ListingsReadFoldersThenFilesAndNamesMatchWithoutCase) {
  std::string reply = R"({
    "Files":[{"FileId":"f1","Name":"a.txt","Size":"12","DateModified":"0"},
             {"FileId":"f2","Name":"neg","Size":-3},
             {"FileId":"f3","Name":"nosize"},
             {"Name":"noid"},
             {"FileId":"f4","Name":5}],
    "Folders":[{"FolderID":"d1","Name":"Docs","DateModified":1700000000},
               {"FolderID":"d2"}]})";
  const auto read = opendrive::opendrive_read_listing(reply);
  ASSERT_TRUE(read) << read.error();
  const std::vector<CloudListItem>& items = *read;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].name, "Docs");
  EXPECT_TRUE(items[0].is_dir);
  EXPECT_FALSE(items[0].size);
  EXPECT_EQ(items[0].modified, cloud_time_from_epoch_seconds(1700000000));
  EXPECT_EQ(items[1].id, "f1");
  EXPECT_EQ(items[1].size, 12u);
  EXPECT_EQ(items[1].modified, cloud_time_from_epoch_seconds(0));
  EXPECT_FALSE(items[2].size);  // a negative size is none
  EXPECT_FALSE(items[3].size);
  std::string no_array = R"({"Files":{}})";
  EXPECT_TRUE(opendrive::opendrive_read_listing(no_array)->empty());
  std::string garbled = R"({"Files":[{"FileId":"f1",}]})";
  EXPECT_FALSE(opendrive::opendrive_read_listing(garbled));

  const std::vector<CloudListItem> named = {{std::nullopt, "1", false, "Report.PDF", std::nullopt},
                                            {std::nullopt, "2", false, "docs", std::nullopt},
                                            {std::nullopt, "3", true, "DOCS", std::nullopt},
                                            {std::nullopt, "4", false, "Ärger", std::nullopt}};
  EXPECT_EQ((*opendrive::opendrive_find_by_name(named, "report.pdf"))->id, "1");
  EXPECT_EQ((*opendrive::opendrive_find_by_name(named, "docs"))->id, "2");
  EXPECT_EQ((*opendrive::opendrive_find_by_name(named, "äRGER"))->id, "4");
  EXPECT_EQ((*opendrive::opendrive_find_by_name(named, "docs", true))->id, "3");
  EXPECT_FALSE(*opendrive::opendrive_find_by_name(named, "missing"));
  EXPECT_EQ(opendrive::opendrive_find_by_name(named, "Docs").error(),
            "Several items are called Docs.");
}

// --- Against the fake account ------------------------------------------------------------

class OpenDriveTest : public DriveTest {
 protected:
  ~OpenDriveTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  core::Server opendrive_site() {
    core::Server s = site(core::kProtocolOpenDrive, fake_.service().base_url());
    for (const auto& [key, value] : settings_) core::server_set_extra_setting(s, key, value);
    return s;
  }
  CommandResult connect_account() { return connect(drive_, opendrive_site(), account_); }
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.starts_with(path)) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> names(const ListResult& listed) {
    std::vector<std::string> out;
    for (const auto& e : listed->entries) out.push_back((e.is_dir ? "d " : "f ") + e.name);
    return out;
  }
  std::string id_of(std::string_view path) { return fake_.store().resolve(path)->id; }

  FakeOpenDrive fake_;
  std::map<std::string, std::string> settings_;
  core::Credentials account_ = credentials(" anna ", FakeOpenDrive::kPassword);
  OpenDriveBackend drive_;
};

TEST_F(OpenDriveTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  EXPECT_NE(dynamic_cast<OpenDriveBackend*>(make_backend(core::kProtocolOpenDrive).get()), nullptr);
}

TEST_F(OpenDriveTest, SignsInAndKeepsTheSessionOutOfTheLog) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as Anna A."));
  const auto login = calls("POST", "/api/v1/session/login.json");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, R"({"passwd":" secret pass ","username":"anna"})");

  ASSERT_TRUE(list(drive_, {}));
  // The session id travels percent-encoded in the path; the log shows where it stands.
  EXPECT_EQ(calls("GET", "/api/v1/folder/list.json/").back().path,
            "/api/v1/folder/list.json/sess%2F1%2Bx/0");
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("/api/v1/folder/list.json/{hidden}/0")));
  EXPECT_FALSE(any_line_holds("sess%2F1"));
  EXPECT_FALSE(any_line_holds("sess/1"));
  EXPECT_FALSE(any_line_holds("secret pass"));

  const struct {
    core::Credentials account;
    std::string line;
    bool sent;
  } refused[] = {
      {credentials("   ", "pw"), "Enter your OpenDrive user name and password.", false},
      {credentials("anna", ""), "Enter your OpenDrive user name and password.", false},
      {credentials("anna", "secret pass"), "OpenDrive didn't accept the user name or password.",
       true},
  };
  for (const auto& r : refused) {
    OpenDriveBackend other;
    fake_.service().clear();
    forget();
    EXPECT_EQ(connect(other, opendrive_site(), r.account), CommandResult::FailedFinal) << r.line;
    EXPECT_TRUE(logged_error(r.line)) << r.line;
    EXPECT_EQ(fake_.service().request_count() > 0, r.sent) << r.line;
    EXPECT_FALSE(other.is_connected());
  }

  for (const std::string reply : {R"({"SessionID":""})", R"({"UserName":"x"})"}) {
    fake_.service().script("POST", "/api/v1/session/login.json", {FakeResponse::json(reply)});
    OpenDriveBackend other;
    forget();
    EXPECT_EQ(connect(other, opendrive_site(), account_), CommandResult::FailedFinal) << reply;
    EXPECT_TRUE(logged_error("OpenDrive returned no session.")) << reply;
  }
  fake_.service().script("POST", "/api/v1/session/login.json",
                         {FakeResponse::json(R"({"SessionID":"sess/1+x"})")});
  OpenDriveBackend unnamed;
  forget();
  ASSERT_EQ(connect(unnamed, opendrive_site(), account_), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as anna"));
}

TEST_F(OpenDriveTest, AnExpiredSessionIsRenewedOncePerRequest) {
  fake_.store().put_file("/a/f", "x");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  fake_.expire_sessions();
  forget();
  auto listed = list(drive_, {}, "/a");
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(listed), ElementsAre("f f"));
  EXPECT_EQ(fake_.sign_ins(), 2u);
  EXPECT_TRUE(logged("The session expired, signing in again\u2026"));
  // The new session goes into every later request.
  fake_.service().clear();
  ASSERT_TRUE(list(drive_, {"a"}));
  EXPECT_EQ(calls("GET", "/api/v1/folder/list.json/").back().path,
            "/api/v1/folder/list.json/sess%2F2%2Bx/" + id_of("/a"));

  // A 401 to the repeated request ends it.
  const auto expired = FakeResponse::json(R"({"error":{"code":401,"message":"Expired"}})", 401);
  fake_.service().script("GET", "/api/v1/folder/list.json/", {expired, expired});
  EXPECT_EQ(list(drive_, {"a"}).error(), CommandResult::FailedFinal);
  EXPECT_EQ(fake_.sign_ins(), 3u);

  // A new sign-in that fails gives its own result.
  fake_.expire_sessions();
  fake_.service().script("POST", "/api/v1/session/login.json",
                         {FakeResponse::text(503, "busy"), FakeResponse::text(503, "busy"),
                          FakeResponse::text(503, "busy"), FakeResponse::text(503, "busy")});
  EXPECT_EQ(list(drive_, {"a"}).error(), CommandResult::TimedOut);
  EXPECT_FALSE(drive_.is_connected());
}

TEST_F(OpenDriveTest, ListingsWalkFoldersWithoutCaseAndCacheThem) {
  auto& store = fake_.store();
  store.put_file("/Photos/2024/b.jpg", "bb");
  store.put_file("/Photos/a.jpg", "a");
  store.put_file("/Photos/bad\x01name", "x");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  auto listed = list(drive_, {}, "/photos");
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(listed), ElementsAre("d 2024", "f a.jpg"));
  EXPECT_EQ(listed->entries[1].size, 1u);
  EXPECT_TRUE(logged("Listed /photos"));
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("Skipped 1 entry whose")));
  EXPECT_EQ(drive_.home_path()->segments, (std::vector<std::string>{"photos"}));

  // The sub-folders of a listing are cached: going down lists the folder alone.
  fake_.service().clear();
  ASSERT_TRUE(list(drive_, {"Photos", "2024"}));
  ASSERT_EQ(calls("GET", "/api/v1/folder/list.json/").size(), 1u);
  EXPECT_THAT(calls("GET", "/api/v1/folder/list.json/")[0].path,
              ::testing::EndsWith("/" + id_of("/Photos/2024")));

  ASSERT_TRUE(list(drive_, {}));
  EXPECT_TRUE(drive_.home_path()->segments.empty());

  forget();
  EXPECT_EQ(list(drive_, {}, "/Photos/none/deeper").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder /Photos/none doesn't exist."));
  forget();
  EXPECT_EQ(list(drive_, {}, "/Photos/a.jpg").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder /Photos/a.jpg doesn't exist."));
}

TEST_F(OpenDriveTest, FoldersAreMadeFromTheTopAndRemovedWhenEmpty) {
  fake_.store().make_folders("/a");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  ASSERT_EQ(mkdir(drive_, {"a", "b", "c"}), CommandResult::Ok);
  const auto made = calls("POST", "/api/v1/folder.json");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].body,
            fmt::format(R"({{"folder_is_public":0,"folder_name":"b","folder_public_display":0,)"
                        R"("folder_public_dnl":0,"folder_public_upl":0,"folder_sub_parent":"{}",)"
                        R"("session_id":"sess/1+x"}})",
                        id_of("/a")));
  EXPECT_TRUE(fake_.store().resolve("/a/b/c"));
  fake_.service().clear();
  ASSERT_EQ(mkdir(drive_, {"a", "b", "c"}), CommandResult::Ok);
  ASSERT_EQ(mkdir(drive_, {}), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  // Another spelling finds the folder that is there.
  ASSERT_EQ(mkdir(drive_, {"A", "B"}), CommandResult::Ok);
  EXPECT_TRUE(calls("POST", "/api/v1/folder.json").empty());

  fake_.service().script("POST", "/api/v1/folder.json", {FakeResponse::json("{}")});
  forget();
  EXPECT_EQ(mkdir(drive_, {"a", "new"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("OpenDrive returned no ID for the new folder."));

  for (const std::string text : {"/", ".."}) {
    forget();
    EXPECT_EQ(rmdir(drive_, {}, text), CommandResult::Failed);
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
  }
  forget();
  EXPECT_EQ(rmdir(drive_, {"a"}, "b"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  forget();
  EXPECT_EQ(rmdir(drive_, {"a"}, "nothing"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder /a/nothing doesn't exist."));
  EXPECT_TRUE(calls("POST", "/api/v1/folder/remove.json").empty());
  ASSERT_EQ(rmdir(drive_, {"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(fake_.store().resolve("/a/b/c"));
  EXPECT_FALSE(drive_.cache().find({"a", "b", "c"}));
}

TEST_F(OpenDriveTest, DeletesTakeFilesOnlyAndStopOnAHardFailure) {
  fake_.store().put_file("/d/a", "1");
  fake_.store().put_file("/d/c", "1");
  fake_.store().make_folders("/d/sub");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const std::string a = id_of("/d/a");
  EXPECT_EQ(remove(drive_, {"d"}, {"A", "b", "sub", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/d/b doesn't exist."));
  EXPECT_TRUE(logged_error("/d/sub doesn't exist."));
  EXPECT_FALSE(fake_.store().resolve("/d/a"));
  EXPECT_FALSE(fake_.store().resolve("/d/c"));
  EXPECT_TRUE(fake_.store().resolve("/d/sub"));
  const auto deleted = calls("DELETE", "/api/v1/file.json/");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].path, "/api/v1/file.json/sess%2F1%2Bx/" + a);

  // The folder is listed once for all the names.
  for (const std::string name : {"p", "q", "r"}) fake_.store().put_file("/d/" + name, "1");
  fake_.service().clear();
  ASSERT_EQ(remove(drive_, {"d"}, {"p", "q", "r"}), CommandResult::Ok);
  EXPECT_EQ(calls("GET", "/api/v1/folder/list.json/").size(), 1u);
  EXPECT_EQ(calls("DELETE", "/api/v1/file.json/").size(), 3u);

  fake_.store().put_file("/d/x", "1");
  fake_.store().put_file("/d/y", "1");
  fake_.service().script("DELETE", "/api/v1/file.json/",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  EXPECT_EQ(remove(drive_, {"d"}, {"x", "y"}), CommandResult::TimedOut);
  EXPECT_TRUE(fake_.store().resolve("/d/y"));
  EXPECT_FALSE(drive_.is_connected());
}

TEST_F(OpenDriveTest, RenamesAndMovesNeverReplace) {
  auto& store = fake_.store();
  store.put_file("/a/x", "x");
  store.make_folders("/b");
  store.put_file("/b/taken", "keep");
  store.make_folders("/a/dir/deep");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const struct {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    std::string call;
  } cases[] = {
      {{"a"}, "x", {"a"}, "y", "/api/v1/file/rename.json"},
      {{"a"}, "y", {"a"}, "Y", "/api/v1/file/rename.json"},
      {{"a"}, "Y", {"b"}, "z", "/api/v1/file/move_copy.json"},
      {{"b"}, "z", {"b"}, "z", ""},
      {{"a"}, "dir", {"b"}, "moved", "/api/v1/folder/move_copy.json"},
      {{"b"}, "moved", {"b"}, "dir", "/api/v1/folder/rename.json"},
  };
  for (const auto& c : cases) {
    fake_.service().clear();
    ASSERT_EQ(rename(drive_, c.from, c.from_name, c.to, c.to_name), CommandResult::Ok)
        << c.from_name;
    std::vector<std::string> posted;
    for (const auto& r : fake_.service().requests()) {
      if (r.method == "POST") posted.push_back(r.path);
    }
    EXPECT_EQ(posted, c.call.empty() ? std::vector<std::string>{} : std::vector{c.call})
        << c.from_name << " to " << c.to_name;
  }
  EXPECT_EQ(store.file_bytes("/b/z"), "x");
  EXPECT_TRUE(store.resolve("/b/dir/deep"));
  const auto moved = calls("POST", "/api/v1/folder/move_copy.json");
  EXPECT_TRUE(moved.empty());  // cleared with the last case

  store.put_file("/a/w", "w");
  fake_.service().clear();
  ASSERT_EQ(rename(drive_, {"a"}, "w", {"b"}, "v"), CommandResult::Ok);
  EXPECT_EQ(json::parse(calls("POST", "/api/v1/file/move_copy.json")[0].body),
            (json{{"dst_folder_id", id_of("/b")},
                  {"move", "true"},
                  {"new_file_name", "v"},
                  {"overwrite_if_exists", "false"},
                  {"session_id", "sess/1+x"},
                  {"src_file_id", id_of("/b/v")}}));

  forget();
  EXPECT_EQ(rename(drive_, {"b"}, "z", {"b"}, "TAKEN"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/b/TAKEN already exists."));
  EXPECT_EQ(store.file_bytes("/b/taken"), "keep");
  forget();
  EXPECT_EQ(rename(drive_, {"a"}, "gone", {"a"}, "other"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/a/gone doesn't exist."));
  fake_.service().clear();
  forget();
  EXPECT_EQ(rename(drive_, {"b"}, "z", {"b"}, std::string(256, 'n')), CommandResult::Failed);
  EXPECT_TRUE(logged_error("This name is too long for OpenDrive (255 bytes at most)."));
  EXPECT_EQ(fake_.service().request_count(), 0u);
  ASSERT_EQ(rename(drive_, {"b"}, "z", {"b"}, std::string(255, 'n')), CommandResult::Ok);

  // A renamed folder leaves the cache with everything below it.
  ASSERT_TRUE(list(drive_, {}, "/b/dir/deep"));
  ASSERT_TRUE(drive_.cache().find({"b", "dir", "deep"}));
  ASSERT_EQ(rename(drive_, {"b"}, "dir", {"b"}, "folder"), CommandResult::Ok);
  EXPECT_FALSE(drive_.cache().find({"b", "dir"}));
  EXPECT_FALSE(drive_.cache().find({"b", "dir", "deep"}));
  ASSERT_TRUE(list(drive_, {}, "/b/folder/deep"));
}

TEST_F(OpenDriveTest, FilesMakeTheRoundTripInChunks) {
  settings_["chunk_size"] = "1";
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  fake_.store().make_folders("/up");
  for (const std::uint64_t size : round_trip_sizes(kMiB)) {
    const auto source = local_file(fmt::format("s{}", size), size, size + 3);
    const std::string name = fmt::format("f{}.bin", size);
    ASSERT_EQ(transfer(drive_, source, {"up"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(drive_, back, {"up"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  // No chunk for the empty file; 1, 1, 1, 2 and 4 chunks for the others.
  const auto chunks = fake_.chunks();
  ASSERT_EQ(chunks.size(), 9u);
  EXPECT_EQ(chunks[4].at("chunk_offset"), "1048576");
  EXPECT_EQ(chunks[4].at("chunk_size"), "1");
  EXPECT_EQ(chunks[4].at("file_data"), "1");
  EXPECT_EQ(chunks[5].at("session_id"), "sess/1+x");
  EXPECT_EQ(chunks.back().at("chunk_size"), "17");
  const std::string id = id_of("/up/f0.bin");
  const auto time = std::filesystem::last_write_time(local_ / "s0");
  const auto seconds = std::chrono::floor<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(time).time_since_epoch());
  EXPECT_EQ(fake_.mtime(id), std::to_string(seconds.count()));

  // A file of the same name in another case is written in place; a folder of the name in
  // another case is the same name to the service, and the upload is refused before it is sent.
  const auto again = local_file("again", 10, 77);
  fake_.service().clear();
  ASSERT_EQ(transfer(drive_, again, {"up"}, "F1.BIN", true), CommandResult::Ok);
  EXPECT_TRUE(calls("POST", "/api/v1/upload/create_file.json").empty());
  EXPECT_EQ(fake_.store().file_bytes("/up/f1.bin"), bytes_of(again));
  fake_.store().make_folders("/up/Dir");
  fake_.service().clear();
  EXPECT_EQ(transfer(drive_, again, {"up"}, "dir", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A folder named dir already exists"));
  EXPECT_TRUE(calls("POST", "/api/v1/upload/create_file.json").empty());
  EXPECT_FALSE(fake_.store().file_bytes("/up/dir"));

  // Names: sent as they are, with "_" for what would end the form's header line.
  const std::string odd = "q\"uo\nte";
  fake_.service().clear();
  ASSERT_EQ(transfer(drive_, again, {"up"}, odd, true), CommandResult::Ok);
  EXPECT_EQ(json::parse(calls("POST", "/api/v1/upload/create_file.json")[0].body)["file_name"],
            odd);
  EXPECT_EQ(fake_.chunks().back().at("filename"), "q_uo_te");
  std::string long_name;
  for (int i = 0; i < 128; ++i) long_name += "\xc3\xa4";
  fake_.service().clear();
  forget();
  EXPECT_EQ(transfer(drive_, again, {"up"}, long_name, true), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("This file name is too long for OpenDrive (255 bytes at most)."));
  EXPECT_EQ(fake_.service().request_count(), 0u);
  forget();
  EXPECT_EQ(upload_into_existing(drive_, again, {"none"}, "x"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder /none doesn't exist."));
  forget();
  EXPECT_EQ(transfer(drive_, local_ / "missing", {"up"}, "x", true), CommandResult::FailedFinal);
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("Could not read the local file")));
}

TEST_F(OpenDriveTest, AShortChunkFailsTheUploadAndRemovesTheNewFile) {
  settings_["chunk_size"] = "1";
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const auto source = local_file("s", kMiB + 5, 9);
  // Fewer bytes than were sent, or no count at all.
  for (const std::optional<std::int64_t> written :
       {std::optional<std::int64_t>(100), std::optional<std::int64_t>()}) {
    if (written) {
      fake_.short_write(written);
    } else {
      fake_.service().script("POST", "/api/v1/upload/upload_file_chunk.json",
                             {FakeResponse::json("{}")});
    }
    forget();
    EXPECT_EQ(transfer(drive_, source, {}, "s", true), CommandResult::Failed);
    EXPECT_TRUE(
        logged_error(fmt::format("OpenDrive stored only part of a chunk ({} of 1048576 "
                                 "bytes).",
                                 written.value_or(0))));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !fake_.store().resolve("/s");
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
  }

  // A file that was there before keeps its content when writing over it fails.
  fake_.store().put_file("/old", "keep");
  fake_.short_write(1);
  EXPECT_EQ(transfer(drive_, source, {}, "old", true), CommandResult::Failed);
  EXPECT_EQ(fake_.store().file_bytes("/old"), "keep");

  fake_.service().script("POST", "/api/v1/upload/create_file.json", {FakeResponse::json("{}")});
  forget();
  EXPECT_EQ(transfer(drive_, source, {}, "t", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("OpenDrive returned no ID for the new file."));
}

TEST_F(OpenDriveTest, DownloadsResumeByRange) {
  const std::string content(300, 'q');
  fake_.store().put_file("/f", content);
  fake_.store().make_folders("/dir");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const auto target = local_ / "r";
  test::write_partial_download(target, content.substr(0, 100));
  ASSERT_EQ(transfer(drive_, target, {}, "F", false, true), CommandResult::Ok);
  const auto got = calls("GET", "/api/v1/download/file.json/").back();
  EXPECT_EQ(got.header("Range"), "bytes=100-");
  EXPECT_EQ(got.query, "session_id=sess%2F1%2Bx");
  EXPECT_EQ(bytes_of(target), content);
  EXPECT_FALSE(any_line_holds("sess%2F1"));

  fake_.service().script("GET", "/api/v1/download/file.json/", {FakeResponse::text(200, content)});
  test::write_partial_download(target, "qq");
  forget();
  ASSERT_EQ(transfer(drive_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);
  EXPECT_TRUE(
      logged("The server ignored the resume request, so the whole file is being downloaded"));

  test::mark_partial_download(target);
  fake_.service().clear();
  forget();
  ASSERT_EQ(transfer(drive_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(calls("GET", "/api/v1/download/file.json/").empty());

  for (const std::string name : {"missing", "dir"}) {
    forget();
    EXPECT_EQ(transfer(drive_, local_ / "g", {}, name, false), CommandResult::Failed);
    EXPECT_TRUE(logged_error("/" + name + " doesn't exist.")) << name;
  }
}

TEST_F(OpenDriveTest, PermissionsAndRawCommandsAreRefused) {
  EXPECT_EQ(run(drive_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("OpenDrive has no file permissions to change."));
  EXPECT_EQ(run(drive_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("OpenDrive can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
