// The Quatrix backend against a Quatrix account written from the JSON API the backend relies on
// (no Quatrix account can be reached here): listing times, entries, Content-Range and mtime
// texts, the account check, listings with project folders, folder operations that look at a
// folder's content and renames that never replace, chunked uploads that replace a file only
// once the new one is complete and remove what a failed or cancelled upload left, downloads with
// resume, and the error sentences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/quatrix/backend.hpp"
#include "support/fake_quatrix.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using quatrix::QuatrixBackend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(QuatrixParts, TimesRangesAndKeys) {
  using std::chrono::microseconds;
  // Each value is parsed as JSON, so the quoted digits test a string, which gives no time, as null
  // does. Fractions are rounded to the nearest microsecond and not cut: .2500005 s becomes 250001
  // µs, .4999994 s becomes 499999 µs, and -1.0000005 s rounds away from zero to -1000001 µs. 1e300
  // is a valid number but far beyond what a file time can hold.
  const struct {
    std::string value;
    std::optional<core::FileTime> time;
  } times[] = {
      {"1700000000", core::FileTime(std::chrono::seconds(1700000000))},
      {"1700000000.2500005", core::FileTime(microseconds(1700000000250001))},
      {"-1.0000005", core::FileTime(microseconds(-1000001))},
      {"0.4999994", core::FileTime(microseconds(499999))},
      {"1e300", std::nullopt},
      {"\"1700000000\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& t : times)
    EXPECT_EQ(quatrix::quatrix_time(json::parse(t.value)), t.time) << t.value;

  // The file time is kept in 100-nanosecond steps: 1700000000.2500009 s cuts to .250000.
  const struct {
    // Going out, a time is cut to six decimals where a time coming in is rounded: 999 ns is less
    // than one microsecond and gives 0.000000. A time before 1970 is written as zero, without a
    // sign.
    core::FileTime time;
    std::string text;
  } mtimes[] = {
      {core::FileTime(std::chrono::nanoseconds(1700000000250000900)), "1700000000.250000"},
      {core::FileTime(std::chrono::seconds(5)), "5.000000"},
      {core::FileTime(std::chrono::nanoseconds(999)), "0.000000"},
      {core::FileTime(std::chrono::seconds(-1)), "0.000000"},
  };
  for (const auto& m : mtimes) EXPECT_EQ(quatrix::quatrix_mtime_text(m.time), m.text);

  // The arguments are offset, length and total, while the header names the last byte inclusively:
  // 0 + 10485760 - 1 = 10485759.
  EXPECT_EQ(quatrix::quatrix_content_range(0, 10485760, 26214400), "bytes 0-10485759/26214400");
  // A last chunk may be shorter than the rest and must end one below the total: 20971520 + 5242880
  // - 1 = 26214399.
  EXPECT_EQ(quatrix::quatrix_content_range(20971520, 5242880, 26214400),
            "bytes 20971520-26214399/26214400");
  // A slash would split a URL path, and a question mark or hash would end it, so a key holding one
  // of them is refused, as is an empty key.
  for (const auto& [key, usable] : std::vector<std::pair<std::string, bool>>{
           {"abc-1", true}, {"", false}, {"a/b", false}, {"a?b", false}, {"a#b", false}}) {
    EXPECT_EQ(quatrix::quatrix_usable_key(key), usable) << key;
  }
}

TEST(QuatrixParts, EntriesByType) {
  // The items cover each way an entry is read or dropped. One without a name is left out, and so
  // is one whose type is unknown; "DD" shows that the whole type text must match and not just its
  // first letter.
  const json items = json::parse(R"([
    {"name":"d","type":"D","size":1000,"modified":1600000000,"modified_ms":1700000000},
    {"name":"f","type":"F","size":12,"modified":1600000000,"modified_ms":1700000000},
    {"name":"g","type":"F","size":1000.0,"modified":1600000000},
    {"name":"h","type":"F","size":-5},
    {"name":"p","type":"S"},
    {"name":"t","type":"T"},
    {"type":"F"},
    {"name":"x","type":"X"},
    {"name":"dd","type":"DD"}])");
  // Gives the entries that could be read, in their order, each with its kind in front. Items that
  // yield no entry vanish here, so the lists below also prove what is dropped.
  auto names = [&](bool skip) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      if (auto entry = quatrix::quatrix_read_entry(item, skip)) {
        out.push_back((entry->is_dir ? "d " : "f ") + entry->name);
      }
    }
    return out;
  };
  EXPECT_THAT(names(false), ElementsAre("d d", "f f", "f g", "f h", "d p", "d t"));
  // The second argument drops type S alone; type T stays a folder in both lists.
  EXPECT_THAT(names(true), ElementsAre("d d", "f f", "f g", "f h", "d t"));
  const auto folder = quatrix::quatrix_read_entry(items[0], false);
  // A folder has no size even though its item says 1000.
  EXPECT_FALSE(folder->size);
  // For a folder `modified` counts and `modified_ms` is passed over; the file below has the same
  // two values and takes the other one.
  EXPECT_EQ(folder->mtime, core::FileTime(std::chrono::seconds(1600000000)));
  const auto file = quatrix::quatrix_read_entry(items[1], false);
  EXPECT_EQ(file->size, 12u);
  EXPECT_EQ(file->mtime, core::FileTime(std::chrono::seconds(1700000000)));
  // A file without `modified_ms` falls back to `modified`.
  EXPECT_EQ(quatrix::quatrix_read_entry(items[2], false)->mtime,
            core::FileTime(std::chrono::seconds(1600000000)));
  // 1000.0 is a whole number of bytes, as every size reads it.
  EXPECT_EQ(quatrix::quatrix_read_entry(items[2], false)->size, 1000u);
  // A negative size means no size; it must not wrap round to a huge unsigned number.
  EXPECT_FALSE(quatrix::quatrix_read_entry(items[3], false)->size);
}

// --- Against the fake account ------------------------------------------------------------

class QuatrixTest : public DriveTest {
 protected:
  QuatrixTest() { site_ = site(core::kProtocolQuatrix, fake_.service().base_url()); }
  // Runs after every test of this fixture, so a request the fake objected to fails the test even
  // when the backend's own result looked right. The members are still alive here, as they are
  // destroyed after this body.
  ~QuatrixTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  using DriveTest::connect;
  // The spaces around the default key are deliberate: the sign-in test expects the bare key in the
  // Authorization header, so the backend has to trim it.
  CommandResult connect(std::string key = " api-key ") {
    return connect(backend_, site_, credentials("", std::move(key)));
  }
  // Matches the fragment anywhere in the path and keeps the order of arrival, so at(0) is the
  // earliest match and back() the latest. Tests that count calls or take the first one clear the
  // service beforehand, so that earlier requests don't mix in.
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view fragment) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.find(fragment) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& r : fake_.service().requests()) {
      // The nine characters cut off are "/api/1.0/", which leaves for example "file/id". A path
      // shorter than that would throw.
      out.push_back(r.method + " " + r.path.substr(9) + (r.body.empty() ? "" : " " + r.body));
    }
    return out;
  }
  // Looks straight into the fake's store and not through the backend, so a check on the outcome
  // sends no request and doesn't rely on the code under test.
  std::optional<test::FakeItem> remote(std::string_view path) {
    return fake_.store().resolve(path);
  }
  std::string folder(const std::string& parent, const std::string& name) {
    return fake_.store().add_folder(parent, name);
  }
  // Waits for the clean-up requests sent from a task of their own, until `count` items were
  // deleted (at most a few seconds).
  bool deleted_at_least(std::size_t count) {
    // At most 100 waits of 50 ms, so five seconds. Each round waits for one more request than has
    // arrived so far and then counts the deletions again.
    for (int i = 0; i < 100 && fake_.deleted().size() < count; ++i) {
      fake_.service().wait_requests(fake_.service().request_count() + 1, 50ms);
    }
    return fake_.deleted().size() >= count;
  }

  // Must stay the first member: root_ is initialised from it, and members are initialised in the
  // order they are declared.
  test::FakeQuatrix fake_;
  core::Server site_;
  QuatrixBackend backend_;
  std::string root_ = fake_.store().root();
};

TEST_F(QuatrixTest, ConnectsWithTheKeyAndItsSettings) {
  core::server_set_extra_setting(site_, "hard_delete", "1");
  core::server_set_extra_setting(site_, "chunk_size", "25");
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(backend_.base_url(), fake_.service().base_url());
  // The setting is a text that counts in MiB, so "25" becomes 25 * kMiB bytes.
  EXPECT_EQ(backend_.chunk_size(), 25 * kMiB);
  EXPECT_TRUE(backend_.hard_delete());
  EXPECT_FALSE(backend_.skip_project_folders());
  EXPECT_EQ(calls("GET", "/profile/info").at(0).header("Authorization"), "Bearer api-key");
  EXPECT_TRUE(logged(fmt::format("Opening a connection to {}\u2026", fake_.service().base_url())));
  EXPECT_TRUE(logged("Signed in. 5120 MiB used of 10240 MiB"));

  // Only the text "1" turns a switch on; "true" and "yes" leave it off. The chunk column holds the
  // fallback: the loop sets chunk_size to "abc" for the "1" row and to "0" for the others, and
  // neither is usable, so all three end at 10 MiB.
  const struct {
    std::string value;
    bool on;
    std::uint64_t chunk;
  } settings[] = {{"true", false, 10 * kMiB}, {"yes", false, 10 * kMiB}, {"1", true, 10 * kMiB}};
  for (const auto& s : settings) {
    core::server_set_extra_setting(site_, "skip_project_folders", s.value);
    core::server_set_extra_setting(site_, "chunk_size", s.value == "1" ? "abc" : "0");
    QuatrixBackend other;
    ASSERT_EQ(connect(other, site_, credentials("", "api-key")), CommandResult::Ok);
    EXPECT_EQ(other.skip_project_folders(), s.on) << s.value;
    EXPECT_EQ(other.chunk_size(), s.chunk);
  }
}

TEST_F(QuatrixTest, SignInFailuresSaySo) {
  const struct {
    std::string host;
    std::string key;
    std::function<void()> arrange;
    CommandResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {"  ",
       "k",
       [] {},
       CommandResult::FailedFinal,
       {"Enter your Quatrix account host, for example company.quatrix.it."}},
      {"",
       "   ",
       [] {},
       CommandResult::FailedFinal,
       {"Enter your Quatrix API key as the password."}},
      {"",
       "wrong",
       [] {},
       CommandResult::FailedFinal,
       {"Quatrix returned 401 Unauthorized: Invalid API key",
        "Quatrix didn't accept the API key. Check it and enter it as the password."}},
      {"",
       "api-key",
       [this] {
         fake_.service().script("GET", "/api/1.0/profile/info", {FakeResponse::json("{}", 404)});
       },
       CommandResult::FailedFinal,
       {"Quatrix couldn't find the file or folder."}},
      {"",
       "api-key",
       [this] {
         // Four answers are queued so that repeated tries of the request meet 503 as well. The
         // outcome is TimedOut, which sets a busy server apart from a refused key, which is
         // FailedFinal.
         fake_.service().script("GET", "/api/1.0/profile/info",
                                std::vector<FakeResponse>(4, FakeResponse::text(503, "later")));
       },
       CommandResult::TimedOut,
       {"Quatrix returned 503 Service Unavailable: later"}},
      {"",
       "api-key",
       [this] {
         // 1.5 is not a whole number of bytes. Unreadable usage figures must not stop a sign-in;
         // the connection still counts as made.
         fake_.service().script("GET", "/api/1.0/profile/info",
                                {FakeResponse::json(R"({"acc_used":1.5,"acc_limit":2})")});
       },
       CommandResult::Ok,
       {"Signed in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    forget();
    fake_.service().clear();
    c.arrange();
    core::Server server = site_;
    // An empty host in a case means that the fake's own address is kept.
    if (!c.host.empty()) server.host = c.host;
    QuatrixBackend backend;
    EXPECT_EQ(connect(backend, server, credentials("", c.key)), c.result);
    EXPECT_EQ(backend.is_connected(), c.result == CommandResult::Ok);
    for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    // A blank host or key is found out locally, before a request goes out.
    if (c.host == "  " || c.key == "   ") {
      EXPECT_EQ(fake_.service().request_count(), 0u);
    }
  }
  forget();
  site_.host = "http://quatrix.example.com";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(any_line_holds("is plain HTTP"));
}

TEST_F(QuatrixTest, ListsFoldersWithTheirProjects) {
  const std::string a = folder(root_, "a");
  const std::string project = folder(root_, "project");
  fake_.mark_project(project);
  fake_.store().add_file(a, "f", "12345");
  // A server may hand out any name. This one would point to the parent folder, so the listing
  // leaves it out and logs how many entries it skipped.
  fake_.store().add_file(a, "..", "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  auto top = list(backend_, {});
  ASSERT_TRUE(top);
  EXPECT_THAT(entry_names(*top), ElementsAre("d a", "d project"));
  auto inner = list(backend_, {"a"});
  ASSERT_TRUE(inner);
  EXPECT_THAT(entry_names(*inner), ElementsAre("f f"));
  EXPECT_EQ(inner->entries[0].size, 5u);
  EXPECT_TRUE(logged("Skipped 1 entry whose names cannot be used, such as \"..\"."));
  EXPECT_EQ(calls("POST", "/file/id").back().body, R"({"path":"a"})");
  // The home path follows the last folder listed with success. The failed listing below must leave
  // it where it is.
  EXPECT_EQ(backend_.home_path(), unix_path({"a"}));
  // "f" exists but is a file, and asking for it as a folder reads as a folder not found.
  EXPECT_FALSE(list(backend_, {"a", "f"}));
  EXPECT_TRUE(logged_error("Folder not found: /a/f"));
  EXPECT_EQ(backend_.home_path(), unix_path({"a"}));

  // The setting is changed on the site and tried with a second backend that connects afterwards;
  // the project folder is then gone from the same root listing.
  core::server_set_extra_setting(site_, "skip_project_folders", "1");
  QuatrixBackend skipping;
  ASSERT_EQ(connect(skipping, site_, credentials("", "api-key")), CommandResult::Ok);
  EXPECT_THAT(entry_names(*list(skipping, {})), ElementsAre("d a"));
}

TEST_F(QuatrixTest, FolderOperationsLookAtTheContent) {
  const std::string a = folder(root_, "a");
  fake_.store().add_file(a, "keep", "");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  fake_.service().clear();
  EXPECT_EQ(mkdir(backend_, {"a", "b", "c"}), CommandResult::Ok);
  const std::string b = remote("/a/b")->id;
  // The path is walked one level at a time: the root is looked up by the empty path, then each
  // name under its parent's id, and makedir goes out only where the lookup found nothing. "a"
  // exists and needs no makedir; "c" is looked up under the id that "b" has just received. The
  // bodies can be compared as text because nlohmann::json writes its keys in sorted order.
  EXPECT_THAT(
      sent(),
      ElementsAre(
          R"(POST file/id {"path":""})",
          fmt::format(R"(POST file/id {{"parent_id":"{}","path":"a"}})", root_),
          fmt::format(R"(POST file/id {{"parent_id":"{}","path":"b"}})", a),
          fmt::format(R"(POST file/makedir {{"name":"b","resolve":true,"target":"{}"}})", a),
          fmt::format(R"(POST file/id {{"parent_id":"{}","path":"c"}})", b),
          fmt::format(R"(POST file/makedir {{"name":"c","resolve":true,"target":"{}"}})", b)));
  EXPECT_TRUE(logged("Creating folder b\u2026"));
  EXPECT_TRUE(logged("Creating folder c\u2026"));
  fake_.service().clear();
  EXPECT_EQ(mkdir(backend_, {"a", "b"}), CommandResult::Ok);
  // Making a folder that is already there succeeds through the lookups alone.
  EXPECT_TRUE(calls("POST", "/file/makedir").empty());
  EXPECT_EQ(mkdir(backend_, {"a", "keep", "x"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A file called keep is in the way."));
  EXPECT_EQ(mkdir(backend_, {"a", "x/y"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("x/y can't be a folder name."));

  fake_.service().clear();
  // The parent path comes first and the name second. Neither "/" nor ".." names a child of the
  // parent, so both are refused before anything is sent.
  EXPECT_EQ(rmdir(backend_, {}, "/"), CommandResult::Failed);
  EXPECT_EQ(rmdir(backend_, {}, ".."), CommandResult::Failed);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  // "a" holds one empty file: its size is 0, its content is not empty.
  EXPECT_EQ(rmdir(backend_, {}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  EXPECT_TRUE(remote("/a/keep"));
  EXPECT_EQ(rmdir(backend_, {"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(remote("/a/b/c"));
  // The flag recorded with this deletion is false; the clean-up of a failed upload records true,
  // though that test sets no hard_delete either.
  EXPECT_EQ(fake_.deleted().back().second, false);

  fake_.store().add_file(a, "one", "1");
  fake_.store().add_file(a, "three", "3");
  forget();
  // A name that can't be deleted doesn't stop the rest: "three" goes although "two" is missing and
  // "b" is a folder, which this call must never delete. The result is Failed as soon as one name
  // failed.
  EXPECT_EQ(remove(backend_, {"a"}, {"one", "two", "b", "three"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/a/one"));
  EXPECT_FALSE(remote("/a/three"));
  EXPECT_TRUE(remote("/a/b"));
  EXPECT_TRUE(logged_error("File not found: /a/two"));
  EXPECT_TRUE(logged_error("File not found: /a/b"));
  fake_.store().add_file(a, "x", "1");
  fake_.store().add_file(a, "y", "1");
  fake_.service().script("POST", "/api/1.0/file/delete",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  // Here the batch does stop. A server that stays busy is a connection problem, not a fault of one
  // file, so "y" is left alone and the backend counts as disconnected.
  EXPECT_EQ(remove(backend_, {"a"}, {"keep", "x", "y"}), CommandResult::TimedOut);
  EXPECT_TRUE(remote("/a/y"));
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(QuatrixTest, RenamesNeverReplace) {
  const std::string a = folder(root_, "a");
  const std::string b = folder(root_, "b");
  fake_.store().add_file(a, "x", "x");
  fake_.store().add_file(b, "taken", "t");
  folder(a, "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"a"}, "x"), CommandResult::Ok);
  // A rename onto the same place is settled without asking the server.
  EXPECT_EQ(fake_.service().request_count(), 0u);
  forget();
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"b"}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/b/taken already exists."));
  // The target is looked up before the move, so a taken name is reported and no move is sent.
  EXPECT_TRUE(calls("POST", "/file/moveone").empty());
  EXPECT_EQ(remote("/b/taken")->bytes, "t");
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"b"}, "moved"), CommandResult::Ok);
  EXPECT_EQ(remote("/b/moved")->bytes, "x");
  EXPECT_EQ(rename(backend_, {"a"}, "dir", {"a"}, "dir2"), CommandResult::Ok);
  EXPECT_TRUE(remote("/a/dir2"));
  const json move = json::parse(calls("POST", "/file/moveone").back().body);
  // With resolve false and no resolve_mode the move itself doesn't ask for a replacement either,
  // which matters if the name is taken after the lookup. Only an upload's final move asks to
  // overwrite.
  EXPECT_EQ(move["resolve"], false);
  EXPECT_FALSE(move.contains("resolve_mode"));
  EXPECT_TRUE(move["mtime"].is_number());
  EXPECT_EQ(rename(backend_, {"a"}, "gone", {"b"}, "z"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Not found: /a/gone"));
}

TEST_F(QuatrixTest, UploadsInChunksAndReplacesOnlyOnceComplete) {
  core::server_set_extra_setting(site_, "chunk_size", "1");
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (const std::uint64_t size : round_trip_sizes(kMiB)) {
    SCOPED_TRACE(size);
    fake_.service().clear();
    const auto source = local_file(fmt::format("up-{}", size), size, size + 7);
    const std::string name = fmt::format("f{}.bin", size);
    ASSERT_EQ(transfer(backend_, source, {}, name, true), CommandResult::Ok);
    EXPECT_EQ(remote("/" + name)->bytes, bytes_of(source));
    const auto chunks = calls("POST", "/upload/chunked/");
    // Rounds up: one byte needs one chunk, kMiB + 1 bytes need two, and an empty file needs none,
    // which is why the header check below is skipped when there are no chunks.
    EXPECT_EQ(chunks.size(), (size + kMiB - 1) / kMiB);
    if (!chunks.empty()) {
      // The last chunk starts after the full ones and carries the remainder. For kMiB + 1 bytes
      // that is offset 1048576 and length 1, so "bytes 1048576-1048576/1048577".
      EXPECT_EQ(chunks.back().header("Content-Range"),
                quatrix::quatrix_content_range((chunks.size() - 1) * kMiB,
                                               size - (chunks.size() - 1) * kMiB, size));
    }
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(transfer(backend_, back, {}, name, false), CommandResult::Ok);
    EXPECT_EQ(bytes_of(back), bytes_of(source));
  }
  EXPECT_THAT(calls("GET", "/upload/finalize/").back().query,
              ::testing::MatchesRegex("mtime=[0-9]+\\.[0-9]{6}"));

  // Over an existing file: a new one under a temporary name, moved over the old.
  fake_.store().add_file(root_, "same", "old bytes");
  const auto source = local_file("same", 3000, 9);
  fake_.service().clear();
  ASSERT_EQ(transfer(backend_, source, {}, "same", true), CommandResult::Ok);
  EXPECT_EQ(remote("/same")->bytes, bytes_of(source));
  // The files from the loop and "same" make seven; a temporary file left behind would make eight.
  EXPECT_EQ(fake_.store().children(root_).size(), 7u);
  EXPECT_THAT(json::parse(calls("POST", "/upload/link").at(0).body)["name"].get<std::string>(),
              ::testing::StartsWith("same.quillon-"));
  const json move = json::parse(calls("POST", "/file/moveone").at(0).body);
  EXPECT_EQ(move["resolve_mode"], "overwrite");

  // A failed upload over it leaves the old file whole and the new one removed.
  fake_.report_size(5);
  forget();
  EXPECT_EQ(transfer(backend_, local_file("other", 10, 3), {}, "same", true),
            CommandResult::Failed);
  EXPECT_TRUE(logged_error("The upload is incomplete: Quatrix has 5 of 10 bytes."));
  EXPECT_EQ(remote("/same")->bytes, bytes_of(source));
  // The clean-up runs in a task of its own and may finish after transfer() has returned, so the
  // checks on the store wait for it.
  ASSERT_TRUE(deleted_at_least(1));
  EXPECT_TRUE(fake_.deleted().back().second);
  EXPECT_EQ(fake_.store().children(root_).size(), 7u);
}

// After the session's listing of a folder, an upload of a name the listing shows free is sent
// at once, into the folder that listing was made from; a folder moved since is looked up again.
TEST_F(QuatrixTest, AListedFolderTakesItsUploadsWithoutALook) {
  folder(root_, "a");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // This listing is what lets the upload below go without a lookup; it has to come first and on
  // the same backend.
  ASSERT_TRUE(list(backend_, {"a"}));
  const auto source = local_file("up", 10, 3);
  auto upload = [&](const std::string& name) {
    auto request = transfer_request(source, {"a"}, name, true);
    // An empty list says that the folder was listed and holds no entry of this name, which is
    // different from leaving the field unset.
    request.listed_namesakes = std::vector<DirEntry>{};
    return run(backend_.transfer(ctx(), request));
  };
  fake_.service().clear();
  ASSERT_EQ(upload("new.bin"), CommandResult::Ok);
  EXPECT_TRUE(calls("POST", "/file/id").empty());
  EXPECT_EQ(remote("/a/new.bin")->bytes, bytes_of(source));

  // The folder the listing named has gone: the upload looks it up and makes it anew.
  ASSERT_EQ(rename(backend_, {}, "a", {}, "b"), CommandResult::Ok);
  fake_.service().clear();
  EXPECT_EQ(upload("after.bin"), CommandResult::Ok);
  EXPECT_FALSE(calls("POST", "/file/id").empty());
  // The renamed folder is still there as "/b", so an upload that trusted the remembered folder
  // could land in it unnoticed. The file must be in a new "/a" instead.
  EXPECT_FALSE(remote("/b/after.bin"));
  EXPECT_EQ(remote("/a/after.bin")->bytes, bytes_of(source));
}

TEST_F(QuatrixTest, FailedAndCancelledUploadsLeaveNothingBehind) {
  core::server_set_extra_setting(site_, "chunk_size", "1");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_file("big", 3 * kMiB, 4);
  // The file makes three chunks of 1 MiB. The first is accepted and the next gets 403, so there is
  // already an unfinished upload to remove.
  fake_.fail_chunks_after(1, 403);
  EXPECT_EQ(transfer(backend_, source, {}, "big", true), CommandResult::FailedFinal);
  EXPECT_TRUE(deleted_at_least(1));
  EXPECT_FALSE(remote("/big"));

  // Moves the limit far beyond the three chunks of the next upload, which ends the failure set
  // above.
  fake_.fail_chunks_after(1000, 200);
  auto slow = FakeResponse::json("{}");
  slow.head_delay = 5s;
  // The failed upload has already sent two chunk requests. Without this clear the cancel condition
  // below would hold at once, before the new upload had begun.
  fake_.service().clear();
  // The first chunk is answered at once and the second is held for five seconds, so the cancel
  // arrives while a chunk is under way.
  fake_.service().script("POST", "/upload/chunked/", {FakeResponse::json("{}"), std::move(slow)});
  auto cancel = cancel_once([this] { return calls("POST", "/upload/chunked/").size() >= 2; }, 20ms);
  EXPECT_EQ(transfer(backend_, source, {}, "big2", true), CommandResult::Cancelled);
  // Deletions add up over the whole test: one from the failed upload and one from the cancelled
  // one.
  EXPECT_TRUE(deleted_at_least(2));
  EXPECT_FALSE(remote("/big2"));
}

TEST_F(QuatrixTest, UploadAndDownloadRefusals) {
  folder(root_, "dir");
  const std::string content(1000, 'q');
  fake_.store().add_file(root_, "f", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  fake_.service().clear();
  EXPECT_EQ(transfer(backend_, local_file("s", 5), {}, "dir", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A folder called dir already exists here."));
  // The clash with a folder is found before an upload link is requested, so there is nothing to
  // clean up.
  EXPECT_TRUE(calls("POST", "/upload/link").empty());
  // An upload makes no folder unless it is asked to.
  TransferRequest unmade = transfer_request(local_file("s", 5), {"nowhere"}, "s", true);
  unmade.settings.make_remote_dir = false;
  EXPECT_EQ(run(backend_.transfer(ctx(), unmade)), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder not found: /nowhere"));
  EXPECT_TRUE(calls("POST", "/file/makedir").empty());
  // The reply is well formed, but its key holds a slash and can't be used, so the upload ends
  // before a chunk is sent.
  fake_.service().script("POST", "/api/1.0/upload/link",
                         {FakeResponse::json(R"({"upload_key":"a/b"})")});
  EXPECT_EQ(transfer(backend_, local_file("s", 5), {}, "s", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Quatrix didn't start the upload."));
  EXPECT_EQ(transfer(backend_, local_ / "missing", {}, "s", true), CommandResult::FailedFinal);

  EXPECT_EQ(transfer(backend_, local_ / "d", {}, "dir", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File not found: /dir"));
  // A refused download must not leave an empty local file behind.
  EXPECT_FALSE(std::filesystem::exists(local_ / "d"));
  fake_.set_link_id("x?y");
  EXPECT_EQ(transfer(backend_, local_ / "g", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Quatrix returned no usable download link."));
  // Puts the fake's own link ids back; the resumed download further down needs a usable one.
  fake_.set_link_id(std::nullopt);

  test::write_partial_download(local_ / "r", content);
  fake_.service().clear();
  // The last argument asks for a resume. All 1000 bytes are already there, so no download link is
  // requested.
  ASSERT_EQ(transfer(backend_, local_ / "r", {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(calls("POST", "/download-link").empty());
  test::write_partial_download(local_ / "r", content.substr(0, 400));
  ASSERT_EQ(transfer(backend_, local_ / "r", {}, "f", false, true), CommandResult::Ok);
  // 400 bytes are kept, offsets count from zero, and so the first missing byte is number 400.
  EXPECT_EQ(calls("GET", "/file/download/").back().header("Range"), "bytes=400-");
  EXPECT_EQ(bytes_of(local_ / "r"), content);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
