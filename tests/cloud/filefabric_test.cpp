// The File Fabric backend against a fabric written from the remote-procedure calls the backend
// relies on (no appliance can be reached here): form bodies, numbers, times, the uploader's
// address and folder elements; sign-in with the permanent token, busy replies waited out, expired
// session tokens renewed once, listings in pages, paths found without regard to case, folder and
// file operations with background tasks, and transfers with their abort and resume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "support/fake_filefabric.hpp"
#include "support/fake_oauth.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using filefabric::FileFabricBackend;
using nlohmann::json;
using ::testing::ElementsAre;

// --- Pure pieces -------------------------------------------------------------------------

TEST(FileFabricParts, FormBodiesAndTheUploaderAddress) {
  // The WHATWG form serializer's own example set: space as "+", "*-._" kept, the rest escaped.
  EXPECT_EQ(filefabric::filefabric_form_body("f", "*", {{"name", "a b+c/\u00e9~*"}}),
            "function=f&token=*&apiformat=json&name=a+b%2Bc%2F%C3%A9%7E*");
  // With no extra fields the body ends right after apiformat, with no dangling "&". The order
  // function, token, apiformat is also what calls() below relies on when it reads the function
  // from the first pair and drops the first three.
  EXPECT_EQ(filefabric::filefabric_form_body("getFolderContents", "t-1", {}),
            "function=getFolderContents&token=t-1&apiformat=json");

  const struct {
    std::string base;
    std::string name;
    std::optional<std::string> url;
  } addresses[] = {
      // base64("???") is "Pz8/": its "/" stays inside the one segment.
      {"https://f.example", "???", "https://f.example/cgi-bin/uploader/uploader1.cgi/Pz8%2F?UC1"},
      {"https://f.example:8443/sub", "a",
       "https://f.example:8443/sub/cgi-bin/uploader/"
       "uploader1.cgi/YQ==?UC1"},
      {"https://f.example", "\u00e9>", "https://f.example/cgi-bin/uploader/uploader1.cgi/w6k+?UC1"},
      {"not a url", "a", std::nullopt},
  };
  for (const auto& a : addresses) {
    EXPECT_EQ(filefabric::filefabric_uploader_url(a.base, a.name, "UC1"), a.url) << a.name;
  }
}

TEST(FileFabricParts, TimesAndElements) {
  const auto may_day =
      core::FileTime(std::chrono::sys_days(std::chrono::year(2024) / std::chrono::May / 1)) +
      std::chrono::hours(10);
  // One exact shape is read: date, a single space, time to the second. A zone letter, a fraction,
  // a "T", a day missing from the calendar (30 February), hour 24 and empty text all give no time
  // rather than a near guess.
  const struct {
    std::string text;
    std::optional<core::FileTime> time;
  } times[] = {
      {"2024-05-01 10:00:00", may_day},
      {"2024-05-01 10:00:00Z", std::nullopt},
      {"2024-05-01 10:00:00.5", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-02-30 10:00:00", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& t : times)
    EXPECT_EQ(filefabric::filefabric_parse_time(t.text), t.time) << t.text;
  // The milliseconds are cut off, not rounded: 10:00:00.999 stays 10:00:00, where rounding would
  // give 10:00:01.
  EXPECT_EQ(filefabric::filefabric_time_text(may_day + std::chrono::milliseconds(999)),
            "2024-05-01 10:00:00");

  // Each element tries one variation: type as number or as text, a size on a folder, trash as a
  // boolean or as text, an unknown type, no type, and a numeric id. The total is text with blanks
  // and a sign, and still reads as 8.
  std::string page_text = R"({"status":"ok","statusmessage":" fine ","total":" +8 ","filelist":[
    {"fi_id":"1","fi_name":"d","fi_type":1,"fi_size":"9"},
    {"fi_id":"2","fi_name":"f","fi_type":"0","fi_size":"12","fi_localtime":"2024-05-01 10:00:00Z",
     "fi_modified":"2024-05-01 10:00:00","fi_contenttype":"text/plain"},
    {"fi_id":"3","fi_name":"g","fi_type":0},
    {"fi_id":"4","fi_name":"t","fi_type":0,"trash":true},
    {"fi_id":"5","fi_name":"k","fi_type":0,"trash":"true"},
    {"fi_id":"6","fi_name":"x","fi_type":2},
    {"fi_id":"7","fi_name":"y"},
    {"fi_id":8,"fi_name":"z","fi_type":1}]})";
  const auto page = filefabric::filefabric_read_page(page_text);
  ASSERT_TRUE(page);
  std::vector<std::string> read;
  for (const auto& item : page->items) {
    read.push_back((item.is_dir ? "d " : "f ") + item.name + " " + item.id);
  }
  // Of eight elements five survive. Number 4 is in the trash, 6 has an unknown type and 7 has
  // none. Number 5 stays because the text "true" is not the boolean, and the last keeps its place
  // with an empty id because its id is a number and not text.
  EXPECT_THAT(read, ElementsAre("d d 1", "f f 2", "f g 3", "f k 5", "d z "));
  // The folder carries "9" as its size in the text, yet a size is reported for files alone. The
  // file "g" below has none because the field is absent, which must stay distinct from a size of
  // 0.
  EXPECT_FALSE(page->items[0].size);
  EXPECT_EQ(page->items[1].size, 12u);
  EXPECT_EQ(page->items[1].modified, may_day);
  EXPECT_EQ(page->items[1].content_type, "text/plain");
  EXPECT_FALSE(page->items[2].size);
  EXPECT_EQ(page->envelope.status, "ok");
  EXPECT_EQ(page->envelope.message, " fine ");
  // The two counts differ from items.size() on purpose: listed counts all 8 raw elements,
  // outside_trash leaves out the trashed one and so gives 7, while unreadable elements still count
  // in both. A folder holding something unreadable therefore doesn't look empty.
  EXPECT_EQ(page->listed, 8u);
  EXPECT_EQ(page->outside_trash, 7u);
  EXPECT_EQ(page->total, 8u);

  // The head a listing reads before the items (to ask for the next page early) says the same,
  // and the envelope of a refusal, which holds no list, reads from the same walk.
  for (const auto reader :
       {&filefabric::filefabric_read_page, &filefabric::filefabric_read_page_head}) {
    // Each reader gets a copy of its own, so nothing one of them does to its buffer can change
    // what the other sees.
    std::string text = page_text;
    const auto head = reader(text);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->envelope.status, "ok");
    EXPECT_EQ(head->envelope.message, " fine ");
    EXPECT_EQ(head->listed, 8u);
    EXPECT_EQ(head->total, 8u);
    std::string expired = R"({"status":"login_token_expired","statusmessage":"Expired"})";
    const auto refused = reader(expired);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->envelope.status, "login_token_expired");
    EXPECT_EQ(refused->envelope.message, "Expired");
    EXPECT_EQ(refused->listed, 0u);
    EXPECT_FALSE(refused->total);
    // Cut off inside the list, the text already holds a good status. Both readers must still
    // refuse it, or half a page would pass for a whole one.
    std::string garbled = R"({"status":"ok","filelist":[)";
    EXPECT_FALSE(reader(garbled));
  }
}

// --- Against the fake fabric -------------------------------------------------------------

class FileFabricTest : public DriveTest {
 protected:
  // The body runs once all members exist, so the fake already has an address to give.
  FileFabricTest() { site_ = site(core::kProtocolFileFabric, fake_.service().base_url()); }
  // Each test using this fixture ends with this check, so a request the fake objected to fails the
  // test even when the backend's results looked right. The members are still alive while this body
  // runs.
  ~FileFabricTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  using DriveTest::connect;
  // The blanks around the default token are deliberate: the sign-in test expects "perm-token" to
  // be sent, so the backend has to trim what was entered.
  CommandResult connect(std::string token = " perm-token ") {
    return connect(backend_, site_, credentials("", std::move(token)));
  }
  // The calls sent since the last clear, each with its fields after the fixed three.
  std::vector<std::vector<std::pair<std::string, std::string>>> calls(std::string_view function) {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (auto& r : fake_.service().requests()) {
      if (r.path != "/api/rpc.php") continue;
      auto pairs = test::parse_form(r.body);
      // Bodies with fewer than three pairs are passed over, which also keeps begin() + 3 below
      // within range.
      if (pairs.size() < 3 || pairs[0].second != function) continue;
      out.emplace_back(pairs.begin() + 3, pairs.end());
    }
    return out;
  }
  // An absent field comes back as "(none)", so a test can tell it from one sent empty: a listing
  // of the top folder sends fi_pid as "", while its first page sends no "from" at all.
  std::string field(const std::vector<std::pair<std::string, std::string>>& fields,
                    std::string_view name) {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return "(none)";
  }
  std::optional<test::FakeItem> remote(std::string_view path) {
    return fake_.store().resolve(path);
  }
  std::string folder(const std::string& parent, const std::string& name) {
    return fake_.store().add_folder(parent, name);
  }
  // Waits for the withdrawals sent from a task of their own (at most a few seconds).
  std::size_t aborted_after_wait(std::size_t count) {
    // At most 100 rounds of 50 ms, each cut short by the next request. The real count is returned,
    // not the awaited one, so a caller comparing for equality also notices one withdrawal too
    // many.
    for (int i = 0; i < 100 && fake_.aborted_uploads() < count; ++i) {
      fake_.service().wait_requests(fake_.service().request_count() + 1, 50ms);
    }
    return fake_.aborted_uploads();
  }
  std::size_t puts() {
    std::size_t out = 0;
    for (auto& r : fake_.service().requests()) out += r.method == "PUT";
    return out;
  }

  test::FakeFileFabric fake_;
  core::Server site_;
  FileFabricBackend backend_;
  // Initialised from fake_, so it has to stay declared after it; members are built in the order of
  // their declaration.
  std::string root_ = fake_.top();
};

TEST_F(FileFabricTest, SignsInWithThePermanentToken) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(backend_.base_url(), fake_.service().base_url());
  EXPECT_TRUE(logged(fmt::format("Opening a connection to {}\u2026", fake_.service().base_url())));
  EXPECT_TRUE(logged("Connected to Acme Fabric 3.1"));
  EXPECT_TRUE(logged("Getting a session token\u2026"));
  EXPECT_TRUE(logged("Signed in"));
  EXPECT_EQ(field(calls("getTokenByAuthToken").at(0), "authtoken"), "perm-token");
  // Neither the permanent token nor the session token may show up in the log.
  EXPECT_FALSE(any_line_holds("perm-token"));
  EXPECT_FALSE(any_line_holds("sess-1"));

  // One session token serves every call until it is 3300 seconds old.
  fake_.service().clear();
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_TRUE(calls("getTokenByAuthToken").empty());
  // The age counts from the sign-in. At 3299 seconds the token is still used, and one second
  // later, at exactly 3300, the next listing fetches a second one.
  clock_->advance(std::chrono::seconds(3299));
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_EQ(fake_.tokens_issued(), 1u);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_EQ(fake_.tokens_issued(), 2u);
  // Three listings made three folder calls, so the renewal came before the third call was sent and
  // not after a refusal that had to be repeated.
  EXPECT_EQ(calls("getFolderContents").size(), 3u);

  // The address the user typed: a port of its own stays, the site's is added where it names
  // none.
  const std::string host = fake_.service().base_url().substr(7);  // "127.0.0.1:port"
  const std::string bare = host.substr(0, host.find(':'));
  // The site's port is 9000 in the first row but loses to the port inside the address. 443 is left
  // out as the default of https, 8443 is added, and 0 adds nothing. Blanks and trailing slashes
  // go, a path such as "/sub" stays, and an address without a scheme becomes https.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string url;
  } hosts[] = {
      {" http://" + host + "// ", 9000, "http://" + host},
      {"https://" + bare + "/", 443, "https://" + bare},
      {bare, 8443, "https://" + bare + ":8443"},
      {bare + "/sub", 0, "https://" + bare + "/sub"},
  };
  for (const auto& h : hosts) {
    FileFabricBackend other;
    // Only the first is the fake's own address; the others fail after the address is set.
    connect(other, site(core::kProtocolFileFabric, h.host, h.port), credentials("", "perm-token"));
    EXPECT_EQ(other.base_url(), h.url) << h.host;
  }
}

TEST_F(FileFabricTest, SignInFailuresSaySo) {
  // An empty host means the fake's own address, while " " is a blank one typed by the user. In the
  // expected lines the leading 1 goes with errors and 0 with ordinary progress.
  const struct {
    std::string host;
    std::string token;
    std::function<void()> arrange;
    CommandResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {" ", "t", [] {}, CommandResult::FailedFinal, {"1 Enter the address of your File Fabric."}},
      {"",
       "   ",
       [] {},
       CommandResult::FailedFinal,
       {"1 Enter your permanent authentication token as the password."}},
      {"",
       "wrong",
       [] {},
       CommandResult::FailedFinal,
       {"1 The Fabric reported an error: Invalid token (error)",
        "1 The Fabric didn't accept the token. Create a new permanent token and enter it as the "
        "password."}},
      {"",
       "perm-token",
       [this] {
         // The replies are used in order: the first describes the site, the second answers the
         // token call. The site names no version, hence the trailing space in "Connected to S ",
         // and an "ok" with an empty token must still end the sign-in.
         fake_.service().script("POST", "/api/rpc.php",
                                {FakeResponse::json(R"({"status":"ok","sitetitle":"S"})"),
                                 FakeResponse::json(R"({"status":"ok","token":""})")});
       },
       CommandResult::FailedFinal,
       {"0 Connected to S ", "1 The Fabric returned no session token."}},
      {"",
       "perm-token",
       [this] { fake_.service().script("POST", "/api/rpc.php", {FakeResponse::json("{}")}); },
       CommandResult::Failed,
       {"1 The Fabric reported an error:  ()"}},
      {"",
       "perm-token",
       [this] {
         fake_.service().script("POST", "/api/rpc.php",
                                std::vector<FakeResponse>(4, FakeResponse::text(503, "later")));
       },
       CommandResult::TimedOut,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " " + (c.lines.empty() ? "" : c.lines.back()));
    // The log and the recorded requests start afresh for each row; otherwise a line from an
    // earlier row could satisfy Contains, and the count of zero requests below would not hold.
    forget();
    fake_.service().clear();
    c.arrange();
    core::Server server = site_;
    if (!c.host.empty()) server.host = c.host;
    FileFabricBackend backend;
    EXPECT_EQ(connect(backend, server, credentials("", c.token)), c.result);
    EXPECT_FALSE(backend.is_connected());
    for (const auto& line : c.lines) EXPECT_THAT(lines(), ::testing::Contains(line));
    // A blank address or token is refused before anything is sent.
    if (c.host == " " || c.token == "   ") {
      EXPECT_EQ(fake_.service().request_count(), 0u);
    }
  }
  forget();
  // The fake is reached over plain HTTP as well, but on 127.0.0.1. A host elsewhere is refused,
  // and for good, since trying again would not change the address.
  site_.host = "http://fabric.example.com";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(any_line_holds("is plain HTTP"));
}

TEST_F(FileFabricTest, BusyRepliesAreWaitedOutThreeTimes) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Waits recorded while connecting are skipped, so the comparison below covers the listing alone.
  const auto before = clock_->waits().size();
  forget();
  fake_.busy(3);
  ASSERT_TRUE(list(backend_, {}));
  // A named copy, so that begin() and end() below belong to the same container.
  auto waits = clock_->waits();
  EXPECT_THAT(
      std::vector(waits.begin() + before, waits.end()),
      ElementsAre(std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8)));
  const auto sent = lines();
  EXPECT_EQ(std::count(sent.begin(), sent.end(),
                       "0 The Fabric is busy with an earlier operation, retrying\u2026"),
            3);

  forget();
  // One busy reply more than the three waits cover: the listing fails with the Fabric's own
  // message and status, but the connection is kept, unlike after the repeated 503 replies in
  // FolderOperations.
  fake_.busy(4);
  EXPECT_FALSE(list(backend_, {}));
  EXPECT_TRUE(logged_error("The Fabric reported an error: busy (error_background)"));
  EXPECT_TRUE(backend_.is_connected());
}

TEST_F(FileFabricTest, AnExpiredSessionIsRenewedOnce) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.expire_tokens(1);
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_EQ(fake_.tokens_issued(), 2u);
  // The renewed token is kept for the next calls.
  ASSERT_TRUE(list(backend_, {}));
  EXPECT_EQ(fake_.tokens_issued(), 2u);

  forget();
  // Both the current token and its replacement are called expired. The count goes from 2 to 3 and
  // not to 4, which shows that a single renewal is tried per call and that the backend can't loop
  // here.
  fake_.expire_tokens(2);
  EXPECT_FALSE(list(backend_, {}));
  EXPECT_EQ(fake_.tokens_issued(), 3u);
  EXPECT_TRUE(logged_error("The Fabric called its new session token expired as well."));
}

TEST_F(FileFabricTest, ListsInPagesAndFindsPathsWithoutCase) {
  fake_.set_page_size(4);
  // This folder ends up with 12 elements: f0 to f8, "gone", ".." and README.TXT. Leaving out the
  // trashed one and the unusable ".." gives the 10 entries expected below. The offsets still count
  // all 12, so they run 0, 4, 8, and the full last page leads to no further request.
  const std::string docs = folder(root_, "DOCS");
  for (int i = 0; i < 9; ++i) fake_.store().add_file(docs, fmt::format("f{}", i), "12345");
  const std::string gone = fake_.store().add_file(docs, "gone", "x");
  fake_.trash(gone);
  fake_.store().add_file(docs, "..", "x");
  fake_.store().add_file(docs, "README.TXT", "r");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  forget();

  auto listing = list(backend_, {"Docs"});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 10u);
  const auto f0 = std::find_if(listing->entries.begin(), listing->entries.end(),
                               [](const DirEntry& e) { return e.name == "f0"; });
  ASSERT_NE(f0, listing->entries.end());
  EXPECT_EQ(f0->size, 5u);
  EXPECT_EQ(f0->mtime_precision, kTimePrecisionSecond);
  EXPECT_TRUE(f0->mtime);
  EXPECT_TRUE(logged("Skipped 1 entry whose names cannot be used, such as \"..\"."));
  const auto pages = calls("getFolderContents");
  ASSERT_EQ(pages.size(), 4u);  // the top level, then 12 elements (one trashed) in pages of 4
  EXPECT_EQ(field(pages[0], "fi_pid"), "");
  EXPECT_EQ(field(pages[1], "fi_pid"), docs);
  EXPECT_EQ(field(pages[1], "from"), "(none)");
  EXPECT_EQ(field(pages[2], "from"), "4");
  EXPECT_EQ(field(pages[3], "from"), "8");
  // The path keeps the spelling that was asked for, not the stored "DOCS".
  EXPECT_EQ(backend_.home_path(), unix_path({"Docs"}));

  // A file is found by its exact name only.
  EXPECT_EQ(transfer(backend_, local_ / "r", {"docs"}, "Readme.txt", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File not found: /docs/Readme.txt"));

  // Of two folders that differ only in case, the exact name wins whichever comes first.
  const std::string lower_docs = folder(root_, "docs");
  fake_.store().add_file(lower_docs, "only-here", "1");
  // backend_ has already matched "docs" to the folder DOCS. A new backend has looked nothing up
  // yet, so it meets both folders at once and has to choose between them.
  FileFabricBackend fresh;
  ASSERT_EQ(connect(fresh, site_, credentials("", "perm-token")), CommandResult::Ok);
  auto exact = list(fresh, {"docs"});
  ASSERT_TRUE(exact);
  EXPECT_THAT(entry_names(*exact), ElementsAre("f only-here"));
  EXPECT_EQ(list(fresh, {"DOCS"})->entries.size(), 10u);

  // A reply without "total" is one page.
  fake_.service().script("POST", "/api/rpc.php", {FakeResponse::json(R"({"status":"ok","filelist":[
                           {"fi_id":"9","fi_name":"one","fi_type":"0","fi_size":"3"}]})")});
  auto single = list(backend_, {});
  ASSERT_TRUE(single);
  EXPECT_THAT(entry_names(*single), ElementsAre("f one"));
  EXPECT_FALSE(list(backend_, {"nowhere"}));
  EXPECT_TRUE(logged_error("Folder not found: /nowhere"));
}

TEST_F(FileFabricTest, FolderOperations) {
  const std::string a = folder(root_, "a");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  // "A" matches the existing folder "a", so two folders are created and not three, and the first
  // of them goes under the id of "a".
  EXPECT_EQ(mkdir(backend_, {"A", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(remote("/a/b/c"));
  EXPECT_TRUE(logged("Creating folder b\u2026"));
  EXPECT_TRUE(logged("Creating folder c\u2026"));
  EXPECT_EQ(calls("doCreateNewFolder").size(), 2u);
  EXPECT_EQ(field(calls("doCreateNewFolder").at(0), "fi_pid"), a);
  fake_.service().clear();
  // The ids learned while creating the folders are remembered, so repeating the call succeeds
  // without a single request.
  EXPECT_EQ(mkdir(backend_, {"a", "b", "c"}), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  fake_.store().add_file(a, "file", "");
  EXPECT_EQ(mkdir(backend_, {"a", "file", "x"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A file named file already exists"));
  // The first reply is the listing that shows "new" to be free; the second accepts the creation
  // but carries no id. Without an id the folder can't be used afterwards, so this counts as a
  // failure.
  fake_.service().script("POST", "/api/rpc.php",
                         {FakeResponse::json(R"({"status":"ok","filelist":[]})"),
                          FakeResponse::json(R"({"status":"ok","file":{}})")});
  EXPECT_EQ(mkdir(backend_, {"new"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The Fabric didn't return the new folder."));

  fake_.service().clear();
  EXPECT_EQ(rmdir(backend_, {}, "/"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The root folder can't be removed."));
  EXPECT_EQ(fake_.service().request_count(), 0u);
  // What is in the trash does not count; anything else does.
  const std::string b = remote("/a/b")->id;
  fake_.trash(remote("/a/b/c")->id);
  EXPECT_EQ(rmdir(backend_, {"a"}, "b"), CommandResult::Ok);
  EXPECT_FALSE(remote("/a/b"));
  EXPECT_TRUE(logged("Removing folder /a/b"));
  EXPECT_EQ(field(calls("doDeleteFolder").at(0), "fi_id"), b);
  EXPECT_EQ(rmdir(backend_, {}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  const std::string odd = folder(root_, "odd");
  // The first reply gives the id of "odd", the second its contents: one element of an unknown
  // type. It yields no readable item, yet it must count as content, or the folder would be deleted
  // with something in it.
  fake_.service().script(
      "POST", "/api/rpc.php",
      {FakeResponse::json(fmt::format(
           R"({{"status":"ok","total":1,"filelist":[{{"fi_id":"{}","fi_name":"odd","fi_type":1}}]}})",
           odd)),
       FakeResponse::json(
           R"({"status":"ok","total":1,"filelist":[{"fi_name":"x","fi_type":7}]})")});
  EXPECT_EQ(rmdir(backend_, {}, "odd"), CommandResult::Failed);
  EXPECT_TRUE(remote("/odd"));

  fake_.store().add_file(a, "one", "1");
  fake_.store().add_file(a, "three", "3");
  forget();
  // Two of the four names exist. A missing name makes the result Failed but doesn't stop the
  // others: "three" comes after the missing "two" and is still deleted.
  EXPECT_EQ(remove(backend_, {"a"}, {"one", "two", "three", "file2"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/a/one"));
  EXPECT_FALSE(remote("/a/three"));
  EXPECT_TRUE(logged_error("File not found: /a/two"));
  EXPECT_EQ(field(calls("doDeleteFile").at(0), "completedeletion"), "n");
  fake_.service().script("POST", "/api/rpc.php",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  EXPECT_EQ(remove(backend_, {"a"}, {"file"}), CommandResult::TimedOut);
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(FileFabricTest, RenamesWaitForTasksAndNeverReplace) {
  const std::string a = folder(root_, "a");
  const std::string b = folder(root_, "b");
  fake_.store().add_file(a, "x", "x");
  fake_.store().add_file(b, "Taken", "t");
  const std::string dir = folder(a, "dir");
  folder(folder(dir, "deep"), "deeper");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  // Source and target are the same, so this succeeds without asking the Fabric anything.
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"a"}, "x"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  forget();
  // The target is looked up first and the refusal comes before any move is sent, so the file
  // already there keeps its bytes.
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"b"}, "Taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/b/Taken already exists."));
  EXPECT_TRUE(calls("doMoveFiles").empty());
  EXPECT_EQ(remote("/b/Taken")->bytes, "t");

  // Moved and renamed: a temporary name, the move, the final name, each task waited for.
  fake_.set_task_polls(2);
  fake_.service().clear();
  forget();
  EXPECT_EQ(rename(backend_, {"a"}, "x", {"b"}, "moved"), CommandResult::Ok);
  EXPECT_EQ(remote("/b/moved")->bytes, "x");
  const auto renames = calls("doRenameFile");
  ASSERT_EQ(renames.size(), 2u);
  // The temporary name is the final one plus a dot and eight hex digits. A sequence that stopped
  // halfway would leave the file under that name.
  EXPECT_THAT(field(renames[0], "fi_name"), ::testing::MatchesRegex("moved\\.[0-9a-f]{8}"));
  EXPECT_EQ(field(renames[1], "fi_name"), "moved");
  EXPECT_EQ(field(calls("doMoveFiles").at(0), "dir_id"), b);
  // Three operations with three checks each: two that find the task still running and one that
  // finds it done.
  EXPECT_EQ(calls("getUserBackgroundTasks").size(), 9u);
  EXPECT_TRUE(logged("Waiting for the Fabric to finish\u2026"));

  // A folder's rename drops what was cached below it.
  fake_.set_task_polls(std::nullopt);
  // Fills the cache with the ids below "dir". Renaming keeps those ids valid, so if the cache were
  // not dropped, the old path would still list successfully afterwards instead of failing with
  // "Folder not found".
  ASSERT_TRUE(list(backend_, {"a", "dir", "deep", "deeper"}));
  EXPECT_EQ(rename(backend_, {"a"}, "dir", {"a"}, "dir2"), CommandResult::Ok);
  EXPECT_TRUE(calls("doRenameFolder").size() >= 1);
  EXPECT_FALSE(list(backend_, {"a", "dir", "deep", "deeper"}));
  EXPECT_TRUE(logged_error("Folder not found: /a/dir/deep/deeper"));
  ASSERT_TRUE(list(backend_, {"a", "dir2", "deep", "deeper"}));

  // A task that never ends is given up after 600 checks, with a sentence.
  fake_.set_task_polls(100000);
  forget();
  EXPECT_EQ(rename(backend_, {"a"}, "dir2", {"a"}, "dir3"), CommandResult::Failed);
  EXPECT_TRUE(logged_error(
      "The Fabric hadn't finished after 600 checks; the change may still be made later."));

  EXPECT_EQ(rename(backend_, {"a"}, "gone", {"b"}, "z"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Not found: /a/gone"));
}

TEST_F(FileFabricTest, TransfersRoundTrip) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Size 0 is handled separately below: an empty file is announced with a content type of its own
  // and is later recognised by it.
  for (const std::uint64_t size : round_trip_sizes(65536)) {
    SCOPED_TRACE(size);
    fake_.service().clear();
    const auto source = local_file(fmt::format("up-{}", size), size, size + 3);
    const std::string name = fmt::format("f{}.bin", size);
    // Nobody has created "in" or "here"; the first upload has to make them itself.
    ASSERT_EQ(transfer(backend_, source, {"in", "here"}, name, true), CommandResult::Ok);
    EXPECT_EQ(remote("/in/here/" + name)->bytes, bytes_of(source));
    const auto init = calls("doInitUpload").at(0);
    EXPECT_EQ(field(init, "fi_size"), std::to_string(size));
    EXPECT_EQ(field(init, "fi_contenttype"),
              size == 0 ? "application/vnd.rclone.empty.file" : "application/octet-stream");
    EXPECT_EQ(calls("doCompleteUpload").size(), 1u);
    // The type is put on the stored item by hand so that the download meets it. It then creates
    // the empty file without calling getFile, as the count of 0 below shows.
    if (size == 0)
      fake_.set_content_type(remote("/in/here/" + name)->id, "application/vnd.rclone.empty.file");
    const auto back = local_ / fmt::format("down-{}", size);
    fake_.service().clear();
    ASSERT_EQ(transfer(backend_, back, {"in", "here"}, name, false), CommandResult::Ok);
    EXPECT_EQ(bytes_of(back), bytes_of(source));
    EXPECT_EQ(calls("getFile").size(), size == 0 ? 0u : 1u);
  }

  // A name whose base64 holds "/" goes to the uploader as one segment.
  const auto small = local_file("small", 10, 5);
  ASSERT_EQ(transfer(backend_, small, {}, "???", true), CommandResult::Ok);
  EXPECT_EQ(remote("/???")->bytes, bytes_of(small));

  // Resumed: from where the local copy ends, and nothing asked for when it is complete.
  const std::string content(1000, 'q');
  fake_.store().add_file(root_, "r", content);
  // 400 of the 1000 bytes are already here. Comparing the whole content afterwards shows that the
  // rest was joined at the right place.
  test::write_partial_download(local_ / "r", content.substr(0, 400));
  fake_.service().clear();
  ASSERT_EQ(transfer(backend_, local_ / "r", {}, "r", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(local_ / "r"), content);
  fake_.service().clear();
  // The finished file is turned back into a partial one that already holds all 1000 bytes, so
  // resuming finds nothing left to fetch.
  test::mark_partial_download(local_ / "r");
  ASSERT_EQ(transfer(backend_, local_ / "r", {}, "r", false, true), CommandResult::Ok);
  EXPECT_TRUE(calls("getFile").empty());
}

TEST_F(FileFabricTest, TransferFailures) {
  fake_.store().add_file(root_, "f", "payload");
  // The content looks like a reply with a bad status. It must be saved as it is, while the "No
  // access" reply further down, a real refusal to the same kind of call, must be reported and not
  // saved.
  const std::string stored_json = fake_.store().add_file(root_, "data.json", R"({"status":"x"})");
  fake_.set_content_type(stored_json, "application/json");
  folder(root_, "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  EXPECT_EQ(transfer(backend_, local_ / "d", {}, "dir", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File not found: /dir"));
  // A file that is JSON itself comes down as it is.
  ASSERT_EQ(transfer(backend_, local_ / "j", {}, "data.json", false), CommandResult::Ok);
  EXPECT_EQ(bytes_of(local_ / "j"), R"({"status":"x"})");
  fake_.fail_get_file("No access");
  EXPECT_EQ(transfer(backend_, local_ / "g", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The Fabric reported an error: No access"));
  fake_.fail_get_file(std::nullopt);

  const auto source = local_file("s", 100, 2);
  // Success is the lower-case text "y" and nothing else: "Y" and true are both rejected. The size
  // may come as text or as a number, a missing one counts as 0, and even after "y" it has to match
  // the 100 bytes sent.
  const struct {
    std::string uploader;  // the PUT's reply
    std::string line;
  } rejections[] = {
      {R"({"success":"Y","filesize":"100"})", "The Fabric rejected the upload."},
      {R"({"success":true,"filesize":"100"})", "The Fabric rejected the upload."},
      {R"({"success":"y"})", "The upload is incomplete: 0 of 100 bytes arrived."},
      {R"({"success":"y","filesize":99})", "The upload is incomplete: 99 of 100 bytes arrived."},
  };
  // The fake's count of withdrawals keeps growing across the rows, so the expected value grows
  // with it, by exactly one for each rejected upload.
  std::size_t aborted = 0;
  for (const auto& r : rejections) {
    SCOPED_TRACE(r.uploader);
    forget();
    fake_.service().script("PUT", "/cgi-bin/uploader/", {FakeResponse::json(r.uploader)});
    EXPECT_EQ(transfer(backend_, source, {}, "s", true), CommandResult::Failed);
    EXPECT_TRUE(logged_error(r.line));
    ++aborted;
    EXPECT_EQ(aborted_after_wait(aborted), aborted);
    EXPECT_FALSE(remote("/s"));
  }
  // A failure before the upload code arrived has nothing to withdraw (the top folder needs no
  // request, so the one reply is the init's).
  // (The first is the look at the name before the upload, which finds nothing there in it.)
  fake_.service().script(
      "POST", "/api/rpc.php",
      {FakeResponse::json(R"({"status":"ok"})"), FakeResponse::json(R"({"status":"ok"})")});
  EXPECT_EQ(transfer(backend_, source, {}, "s", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The Fabric didn't start the upload."));
  EXPECT_EQ(fake_.aborted_uploads(), aborted);
  // A local file that can't be opened is final, whereas the Fabric's refusals above are plain
  // failures.
  EXPECT_EQ(transfer(backend_, local_ / "missing", {}, "s", true), CommandResult::FailedFinal);

  // A cancel in the middle of the PUT withdraws the upload too.
  auto slow = FakeResponse::json(R"({"success":"y","filesize":"100"})");
  // Holding back the reply for five seconds keeps the PUT open long enough for the cancel to land
  // inside it.
  slow.head_delay = 5s;
  fake_.service().script("PUT", "/cgi-bin/uploader/", {std::move(slow)});
  // The PUTs of the rejected uploads are still recorded, so the cancel has to wait for one more
  // than these; waiting for any PUT at all would fire before this upload had begun.
  const std::size_t before = puts();
  auto cancel = cancel_once([&] { return puts() > before; }, 20ms);
  EXPECT_EQ(transfer(backend_, source, {}, "s", true), CommandResult::Cancelled);
  // The transfer can return Cancelled before the withdrawal has arrived, hence the wait here too.
  EXPECT_EQ(aborted_after_wait(aborted + 1), aborted + 1);
  EXPECT_FALSE(remote("/s"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
