// The Linkbox backend: its pure pieces as tables, and the backend against an account served by
// a fake written from Linkbox's interface (no Linkbox server runs here): the two sign-ins and
// the renewal of a session, listings in pages, folder and file changes, downloads through the
// local end and uploads that are registered and awaited before an old copy goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/linkbox/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "oauth_drive_fixture.hpp"
#include "support/fake_drive_kit.hpp"
#include "support/fake_linkbox.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using linkbox::LinkboxBackend;
using linkbox::LinkboxItem;
using nlohmann::json;
using test::FakeLinkbox;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- Pure pieces -------------------------------------------------------------------------

TEST(LinkboxParts, AddressesAndTheirFormEncodedQueries) {
  const linkbox::LinkboxHosts hosts;
  const struct {
    std::string host;
    std::uint16_t port;
    std::string url;
  } sites[] = {
      {"", 0, "https://www.linkbox.to/api/"},
      {" box.example.org/ ", 8443, "https://box.example.org:8443/api/"},
      {"box.example.org", 443, "https://box.example.org/api/"},
      {"http://127.0.0.1:9000", 21, "http://127.0.0.1:9000/api/"},
  };
  for (const auto& c : sites) {
    core::Server site;
    site.host = c.host;
    site.port = c.port;
    EXPECT_EQ(linkbox::linkbox_api_url(site, hosts), c.url) << c.host;
  }
  // Form encoding, not plain percent encoding: the space turns into a plus, so a real plus has to
  // become %2B or it would be read back as a space. The star stays bare, the tilde becomes %7E,
  // and the accented letter is encoded as its two UTF-8 bytes.
  EXPECT_EQ(linkbox::linkbox_request_url("https://h/api/", "user/login_email",
                                         {{"email", "a+b@x.org"}, {"pwd", "p w*~\xc3\xa9"}}),
            "https://h/api/user/login_email?email=a%2Bb%40x.org&pwd=p+w*%7E%C3%A9");
  // Without parameters there is no trailing question mark.
  EXPECT_EQ(linkbox::linkbox_request_url("https://h/api/", "open/x", {}), "https://h/api/open/x");
  // A base that cannot be parsed gives no address at all, rather than a broken one with the query
  // added to it.
  EXPECT_FALSE(linkbox::linkbox_request_url("not a url ", "x", {{"a", "b"}}));
}

TEST(LinkboxParts, ItemsAndReplies) {
  using core::FileTime;
  // An empty item means the row is dropped. Numbers must have the right JSON type: in the second
  // row the text pid "3", the size -1 and the fractional time 1.5 each become unset, yet the item
  // itself survives. A folder's size of 10 is ignored, while time 0 is a real time, the epoch. A
  // name that is not text, or a row that is not an object, gives no item.
  const struct {
    std::string text;
    std::optional<LinkboxItem> item;
  } items[] = {
      {R"({"type":"sdir","name":"Rock","id":7,"pid":3,"size":10,"ctime":0})",
       LinkboxItem{7, 3, "", "Rock", true, std::nullopt, FileTime(std::chrono::seconds(0)), ""}},
      {R"({"type":"video","name":"","item_id":"it1","pid":"3","size":-1,"ctime":1.5,"url":"https://d"})",
       LinkboxItem{std::nullopt, std::nullopt, "it1", "", false, std::nullopt, std::nullopt,
                   "https://d"}},
      {R"({"type":"dir","name":5})", std::nullopt},
      {R"("name")", std::nullopt},
  };
  for (const auto& c : items) {
    std::string reply = R"({"status":1,"data":{"list":[)" + c.text + "]}}";
    const auto page = linkbox::linkbox_read_list_page(reply);
    ASSERT_TRUE(page && page->accepted()) << c.text;
    // The listed count is of what the reply held, not of what was kept: the two dropped rows still
    // count as 1, so a page's fullness can be told even when some of its items are unusable.
    EXPECT_EQ(page->listed, 1u) << c.text;
    ASSERT_EQ(page->items.size(), c.item ? 1u : 0u) << c.text;
    if (c.item) {
      EXPECT_EQ(page->items[0], *c.item) << c.text;
    }
  }
  // A listing's page carries its own status: the refusals read as the replies' below.
  const struct {
    // Only the integer 1 is acceptance. The text "1" and the real 1.0 leave the status unset and
    // refuse the page, although its items are still counted. A list that is null, missing or an
    // object counts as 0 items, and null or missing does not turn an accepted page into a refusal.
    std::string text;
    bool accepted;
    std::optional<std::int64_t> status;
    std::string message;
    std::size_t listed;
  } pages[] = {
      {R"({"status":1,"data":{"list":[{"name":"a"},{"name":"b"}]}})", true, 1, "", 2},
      {R"({"msg":"m","status":"1","data":{"list":[{"name":"a"}]}})", false, std::nullopt, "m", 1},
      {R"({"status":1.0,"data":{"list":{}}})", false, std::nullopt, "", 0},
      {R"({"status":1,"data":{"list":null}})", true, 1, "", 0},
      {R"({"status":1})", true, 1, "", 0},
      {R"({"status":600,"msg":"session expired"})", false, 600, "session expired", 0},
      {R"([1])", false, std::nullopt, "", 0},
  };
  // The head a listing reads before the items (to ask for the next page early) says the same.
  for (const auto read : {&linkbox::linkbox_read_list_page, &linkbox::linkbox_read_list_head}) {
    for (const auto& c : pages) {
      // The row is const and serves both readers, so each read works on a copy of its own.
      std::string reply = c.text;
      const auto page = read(reply);
      ASSERT_TRUE(page) << c.text;
      EXPECT_EQ(page->accepted(), c.accepted) << c.text;
      EXPECT_EQ(page->status, c.status) << c.text;
      EXPECT_EQ(page->message, c.message) << c.text;
      EXPECT_EQ(page->listed, c.listed) << c.text;
    }
    // The last brace is missing. The item before it is complete, but a cut-off reply must give no
    // page at all, or a listing could pass for whole when it is not.
    std::string garbled = R"({"status":1,"data":{"list":[{"name":"a"}]})";
    EXPECT_FALSE(read(garbled));
  }
  // Here a status that is not an integer is reported as 0 instead of unset, which is where the
  // "Linkbox error 0" lines further down come from. The status in the accepted row is filler,
  // since the checks on it run only for refusals.
  const struct {
    std::string text;
    bool accepted;
    std::int64_t status;
    std::string message;
  } replies[] = {
      {R"({"status":1,"data":{}})", true, 0, ""},
      {R"({"status":"1","msg":"m"})", false, 0, "m"},
      {R"({"status":1.0})", false, 0, ""},
      {R"({"status":600,"msg":"exists"})", false, 600, "exists"},
      {R"([1])", false, 0, ""},
      {R"(1)", false, 0, ""},
  };
  for (const auto& c : replies) {
    const auto reply = linkbox::linkbox_read_reply(json::parse(c.text));
    EXPECT_EQ(std::holds_alternative<json>(reply), c.accepted) << c.text;
    if (const auto* refused = std::get_if<linkbox::LinkboxRefusal>(&reply)) {
      EXPECT_EQ(refused->status, c.status) << c.text;
      EXPECT_EQ(refused->message, c.message) << c.text;
    }
  }
}

// --- The backend against the fake ----------------------------------------------------------

class LinkboxTest : public OAuthDriveTest<LinkboxBackend> {
 protected:
  // The token and the email are padded with blanks on purpose, so each test that signs in with
  // these settings also relies on their being trimmed. The password has no padding added, because
  // it must be sent exactly as given.
  LinkboxTest() {
    site_.protocol = core::kProtocolLinkbox;
    // The base URL carries scheme and port, so the site's own port can stay unset.
    site_.host = fake_.service().base_url();
    core::server_set_extra_setting(site_, "token", std::string(" ") + FakeLinkbox::kToken + " ");
    credentials_.logon_type = core::LogonType::Password;
    credentials_.user = std::string(" ") + FakeLinkbox::kEmail + "\t";
    credentials_.password = FakeLinkbox::kPassword;
  }
  // Runs after each test: a problem the fake has noted fails the test even when the test's own
  // checks pass.
  ~LinkboxTest() override { EXPECT_THAT(fake_.problems(), IsEmpty()); }

  // Requests whose path starts with the prefix, in the order they arrived. Tests call clear() on
  // the service first when they want to count from a given point.
  std::vector<RecordedRequest> calls(std::string_view prefix) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // Method and path of each request without the query, for checks on the order of different calls.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& r : fake_.service().requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Looks straight into the fake's store, so it adds no request to the log and bypasses the
  // backend's cache. Names are matched by exact case here, unlike in the backend.
  std::optional<test::FakeItem> remote(std::string_view path) {
    return fake_.store().resolve(path);
  }
  std::filesystem::path local_file(const std::string& name, std::uint64_t size) {
    const auto path = local_ / name;
    test::write_random_file(path, size, size + 5);
    return path;
  }

  FakeLinkbox fake_;
  // Must stay below fake_: members are initialised in the order they are declared, and this one
  // reads the fake's store.
  std::string root_ = fake_.store().root();
};

TEST_F(LinkboxTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The temporary that owns the backend lives until the end of the statement, so the cast looks at
  // a live object.
  EXPECT_NE(dynamic_cast<LinkboxBackend*>(make_backend(core::kProtocolLinkbox).get()), nullptr);
}

TEST_F(LinkboxTest, SignsInWithTheEmailAndKeepsThePasswordAsTyped) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto lines = events().second;
  EXPECT_TRUE(has_line(lines, fmt::format("Opening a connection to 127.0.0.1:{}/api\u2026",
                                          fake_.service().port())));
  EXPECT_TRUE(has_line(lines, fmt::format("Signed in as {}", FakeLinkbox::kEmail)));
  // The fake numbers its sessions by sign-in, so the token tells how many sign-ins it took to get
  // here.
  EXPECT_EQ(backend_.session_token(), "session-1");
  const auto sign_in = calls("/api/user/login_email");
  ASSERT_EQ(sign_in.size(), 1u);
  // The email has lost the blanks the constructor put around it. The password's own plus and space
  // are encoded as %2B and a plus. The API token has no part in the sign-in; it is used for the
  // open/ requests.
  EXPECT_EQ(sign_in[0].query,
            "email=anna%2Bbox%40example.com&pwd=p%2Bss+word&platform=web&pf=web&lan=en");
}

TEST_F(LinkboxTest, SignInsThatCannotWorkSaySo) {
  const std::string needs =
      "Linkbox needs your email, password and API token. The token is on your Linkbox account "
      "page.";
  // FailedFinal is for what another attempt cannot mend: missing details or a refused email and
  // password. A reply that is accepted but lacks a token, or is not JSON, is a plain Failed. When
  // the refusal has no message, "sign-in failed" takes its place.
  const struct {
    std::string token;
    std::string user;
    std::string password;
    std::optional<FakeResponse> reply;
    CommandResult result;
    std::string line;
  } cases[] = {
      {"  ", FakeLinkbox::kEmail, FakeLinkbox::kPassword, std::nullopt, CommandResult::FailedFinal,
       needs},
      {FakeLinkbox::kToken, " ", FakeLinkbox::kPassword, std::nullopt, CommandResult::FailedFinal,
       needs},
      {FakeLinkbox::kToken, FakeLinkbox::kEmail, "wrong", std::nullopt, CommandResult::FailedFinal,
       "Linkbox didn't accept the email and password: wrong email or password"},
      {FakeLinkbox::kToken, FakeLinkbox::kEmail, FakeLinkbox::kPassword,
       FakeResponse::json(R"({"status":0})"), CommandResult::FailedFinal,
       "Linkbox didn't accept the email and password: sign-in failed"},
      {FakeLinkbox::kToken, FakeLinkbox::kEmail, FakeLinkbox::kPassword,
       FakeResponse::json(R"({"status":1,"data":{"token":""}})"), CommandResult::Failed,
       "Linkbox didn't return a session token."},
      {FakeLinkbox::kToken, FakeLinkbox::kEmail, FakeLinkbox::kPassword,
       FakeResponse::text(200, "<html>"), CommandResult::Failed,
       "Linkbox's reply isn't valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fake_.service().clear();
    core::server_set_extra_setting(site_, "token", c.token);
    credentials_.user = c.user;
    credentials_.password = c.password;
    // A scripted reply takes the place of the fake's own answer to the matching request.
    if (c.reply) fake_.service().script("GET", "/api/user/login_email", {*c.reply});
    // A new backend for each case, so no session or cache is carried over from the one before.
    LinkboxBackend backend;
    EXPECT_EQ(connect_with(backend), c.result);
    EXPECT_FALSE(backend.is_connected());
    const auto lines = events().second;
    // Compared by prefix, because the line about invalid JSON goes on with details that are not
    // fixed here.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(c.line); }));
    // Missing details are noticed before anything is sent.
    if (c.line == needs) {
      EXPECT_TRUE(fake_.service().requests().empty());
    }
  }
}

TEST_F(LinkboxTest, AListingRenewsAnExpiredSessionOnce) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The backend still holds session-1 and learns that it is dead only from the refused listing. It
  // then signs in again and repeats the listing, so the caller sees a success.
  fake_.expire_sessions();
  ASSERT_TRUE(list({}));
  EXPECT_EQ(count_line(events().second, "Linkbox session expired, signing in again\u2026"), 1u);
  EXPECT_EQ(backend_.session_token(), "session-2");

  // Two refusals in a row: the first leads to a new sign-in, the second answers the repeated
  // listing and is final. Without that limit, a server that refuses each new session would keep
  // the backend signing in for ever.
  fake_.service().script("GET", "/api/file/my_file_list/web",
                         {FakeResponse::json(R"({"status":-1,"msg":"please login first"})"),
                          FakeResponse::json(R"({"status":-1,"msg":"please login first"})")});
  EXPECT_EQ(list_outcome({}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Linkbox error -1: please login first"));
  // One sign-in for the connection, one for the expired session and one for the refusal just
  // scripted.
  EXPECT_EQ(fake_.sign_ins(), 3u);
}

TEST_F(LinkboxTest, RefusedApiTokenRequestsSayWhy) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // A message about an invalid token is FailedFinal, as the user has to change the setting. The
  // other refusals are Failed and show the status as read: the text "1" and the real 1.0 do not
  // count as success and are shown as error 0.
  const struct {
    FakeResponse reply;
    CommandResult result;
    std::string line;
  } cases[] = {
      {FakeResponse::json(R"({"status":0,"msg":"Token is invalid"})"), CommandResult::FailedFinal,
       "Linkbox didn't accept the API token (Token is invalid). Copy it again from your Linkbox "
       "account page."},
      {FakeResponse::json(R"({"status":"1","msg":"done"})"), CommandResult::Failed,
       "Linkbox error 0: done"},
      {FakeResponse::json(R"({"status":1.0})"), CommandResult::Failed, "Linkbox error 0: "},
      {FakeResponse::json(R"({"status":600,"msg":"exists"})"), CommandResult::Failed,
       "Linkbox error 600: exists"},
  };
  for (const auto& c : cases) {
    fake_.service().script("GET", "/api/open/folder_create", {c.reply});
    EXPECT_EQ(mkdir({"new"}), c.result);
    EXPECT_TRUE(has_line(events().second, c.line)) << c.line;
  }
  // The scripted replies stood in for the fake's own handling, and none of them was taken for a
  // created folder.
  EXPECT_FALSE(remote("/new"));
}

TEST_F(LinkboxTest, ListsInPagesOfAThousandAndKeepsOnlyTheFoldersItems) {
  const std::string big = fake_.store().add_folder(root_, "Big");
  // Exactly one full page. A full page cannot tell whether more follows, so the backend has to ask
  // for a second one, which comes back empty.
  for (int i = 0; i < 1000; ++i) fake_.store().add_file(big, fmt::format("f{:04}", i), "x");
  fake_.store().add_file(root_, "..", "x");
  fake_.store().add_folder(root_, "Small");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  auto listing = list({"big"});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 1000u);
  const auto pages = calls("/api/file/my_file_list/web");
  ASSERT_EQ(pages.size(), 3u);  // the root, then Big: a full page and an empty one
  // The pid is the folder's number, and listings carry the session token, not the API token.
  EXPECT_EQ(pages[2].query,
            fmt::format("token=session-1&pid={}&pageNo=2&pageSize=1000", fake_.folder_id("/Big")));

  // Items naming another folder are left out; hostile names too.
  fake_.service().script(
      "GET", "/api/file/my_file_list/web",
      {FakeResponse::json(fmt::format(
          R"({{"status":1,"data":{{"list":[{{"type":"video","name":"mine","pid":0,"item_id":"a"}},{{"type":"video","name":"theirs","pid":99,"item_id":"b"}},{{"type":"video","name":"text pid","pid":"0","item_id":"c"}},{{"type":"sdir","name":"Shared","id":5,"pid":0}},{{"type":"video","name":"..","pid":0}}]}}}})"))});
  // Two of the five scripted items remain, those whose pid is the number 0, the root's. The item
  // with pid 99 belongs elsewhere, and the text "0" is not read as a number, so it does not match
  // either.
  listing = list({});
  ASSERT_TRUE(listing);
  EXPECT_THAT(names(listing), ElementsAre("mine", "Shared/"));
  // The count is 1, for the ".." entry: items left out because of their pid are not reported as
  // skipped.
  EXPECT_TRUE(
      has_line(events().second, "Skipped 1 entry whose names cannot be used, such as \"..\"."));
}

TEST_F(LinkboxTest, PathsMatchWithoutCaseAndComeFromTheCache) {
  const std::string music = fake_.store().add_folder(root_, "Music");
  const std::string rock = fake_.store().add_folder(music, "Rock");
  fake_.store().add_folder(rock, "2020");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Fills the cache: the way to Music shows Music's id, and its listing shows Rock's.
  ASSERT_TRUE(list({"Music"}));
  fake_.service().clear();
  ASSERT_TRUE(list({"Music", "Rock", "2020"}));
  // Music and Rock come from the cache: Rock is listed (to find 2020), then 2020 itself.
  EXPECT_EQ(calls("/api/file/my_file_list/web").size(), 2u);
  // Another spelling finds the same folders, each level listed to see that no exact name
  // stands beside them.
  fake_.service().clear();
  auto listing = list({"MUSIC", "ROCK", "2020"});
  ASSERT_TRUE(listing);
  // The listing reports the path as the caller spelled it, not as Linkbox stores it.
  EXPECT_EQ(listing->path.segments, (std::vector<std::string>{"MUSIC", "ROCK", "2020"}));
  // The root, Music, Rock and 2020, one request each.
  EXPECT_EQ(calls("/api/file/my_file_list/web").size(), 4u);
  EXPECT_EQ(list_outcome({"Music", "Jazz"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Folder /Music/Jazz not found"));
}

TEST_F(LinkboxTest, FoldersAreMadeInTurnAndForgottenWhenRemoved) {
  fake_.store().add_folder(root_, "a");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  // "A" matches the existing folder "a", so two folders are made, not three, and the first goes
  // under the id of "a".
  ASSERT_EQ(mkdir({"A", "b", "c"}), CommandResult::Ok);
  const auto made = calls("/api/open/folder_create");
  ASSERT_EQ(made.size(), 2u);
  // Changes go through the open/ requests, which carry the API token, where listings carry the
  // session token.
  EXPECT_EQ(made[0].query,
            fmt::format("token=api-token&name=b&pid={}&isShare=0&canInvite=1&canShare=1&"
                        "withBodyImg=1&desc=",
                        fake_.folder_id("/a")));
  EXPECT_TRUE(remote("/a/b/c"));
  // The root exists already, so making it succeeds.
  ASSERT_EQ(mkdir({}), CommandResult::Ok);

  // Added behind the backend's back, so the check for emptiness has to ask Linkbox and cannot rely
  // on what mkdir left behind.
  fake_.store().add_file(fake_.store().resolve("/a/b/c")->id, "f", "x");
  EXPECT_EQ(rmdir({"a", "b"}, "c"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The folder isn't empty."));
  // The path is absent from the cache even though the removal was refused, so the next use looks
  // it up afresh.
  EXPECT_FALSE(backend_.cache().find({"a", "b", "c"}));
  // The refusal is the backend's own: no delete request was sent that might have taken the
  // contents along.
  EXPECT_TRUE(calls("/api/open/folder_del").empty());
  // Still holds c, so it is refused for the same reason.
  ASSERT_EQ(rmdir({"a"}, "b"), CommandResult::Failed);
  fake_.store().remove(fake_.store().resolve("/a/b/c/f")->id);
  ASSERT_EQ(rmdir({"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(remote("/a/b/c"));
  EXPECT_EQ(rmdir({}, ""), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The root folder can't be removed."));

  fake_.service().script("GET", "/api/open/folder_create",
                         {FakeResponse::json(R"({"status":1,"data":{"dirId":0}})")});
  // The id 0 stands for the root in listings. Accepting it for a new folder would send later
  // changes to the root.
  EXPECT_EQ(mkdir({"a", "z"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Linkbox didn't return the new folder's ID."));
}

TEST_F(LinkboxTest, DeletesGoOnAfterAMissingNameAndRenamesAreRefused) {
  for (const std::string name : {"x", "z", "w"}) fake_.store().add_file(root_, name, name);
  fake_.store().add_folder(root_, "y");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // "X" finds x whatever its case, and y is a folder, so it is not found as a file. The failure is
  // remembered while the loop goes on to z, hence Failed with both files gone.
  EXPECT_EQ(delete_files({}, {"X", "y", "z"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/x"));
  EXPECT_FALSE(remote("/z"));
  EXPECT_TRUE(remote("/y"));
  EXPECT_TRUE(has_line(events().second, "File /y not found"));
  // Four busy replies outlast the attempts at the delete. The result is then TimedOut, and the
  // connection is given up as well.
  fake_.service().script("GET", "/api/open/file_del",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  EXPECT_EQ(delete_files({}, {"w"}), CommandResult::TimedOut);
  EXPECT_FALSE(backend_.is_connected());

  fake_.service().clear();
  EXPECT_EQ(rename({}, "w", {}, "v"), CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.chmod(pooled(), oauth_unix_path({}), "w", "644")),
            CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.raw_command(pooled(), "x")), CommandResult::Unsupported);
  const auto lines = events().second;
  EXPECT_TRUE(has_line(lines,
                       "Linkbox can't rename or move files and folders. Download and upload "
                       "again instead."));
  EXPECT_TRUE(has_line(lines, "This server type can't do that"));
  EXPECT_TRUE(has_line(lines, "Linkbox can't take raw commands."));
  // The three refusals need no server: they are given even now that the connection is gone.
  EXPECT_TRUE(fake_.service().requests().empty());
}

TEST_F(LinkboxTest, FilesMakeTheRoundTripProvedByTheirFirstTenMebibytes) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // One byte, the sizes around 256 KiB, and one byte more than 10 MiB. With the last, the checksum
  // covers 10485760 of the 10485761 bytes and only the size tells of the final one.
  for (const std::uint64_t size :
       std::vector<std::uint64_t>{1, 262143, 262144, 262145, (10u << 20) + 1}) {
    SCOPED_TRACE(size);
    fake_.service().clear();
    const auto source = local_file(fmt::format("up-{}", size), size);
    const std::string name = fmt::format("file {}.bin", size);
    // Neither folder exists on the first round, so the upload has to make both.
    ASSERT_EQ(upload(source, {"In", "Deep"}, name), CommandResult::Ok);
    EXPECT_EQ(remote("/In/Deep/" + name)->bytes, test::read_file(source));
    const auto asked = calls("/api/open/get_upload_url");
    ASSERT_EQ(asked.size(), 1u);
    const std::string bytes = test::read_file(source);
    // substr stops at the end of shorter content, so for the smaller files the checksum covers the
    // whole file.
    EXPECT_EQ(asked[0].query,
              fmt::format("token=api-token&fileMd5ofPre10m={}&fileSize={}",
                          test::md5_hex(std::string_view(bytes).substr(0, 10u << 20)), size));
    EXPECT_EQ(calls("/put/").size(), 1u);  // after the redirect of the signed address
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(download(back, {"In", "Deep"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
  test::write_file(local_ / "empty", "");
  fake_.service().clear();
  EXPECT_EQ(upload(local_ / "empty", {"Other"}, "empty"), CommandResult::FailedFinal);
  EXPECT_TRUE(has_line(events().second, "Linkbox can't store empty files."));
  // Refused before the target folder is made, so no stray "Other" is left behind.
  EXPECT_TRUE(fake_.service().requests().empty());
}

TEST_F(LinkboxTest, AnOldCopyGoesOnlyOnceTheNewOneIsListed) {
  // Differs from the uploaded name in case alone, which still makes it the old copy to replace.
  fake_.store().add_file(root_, "Report.TXT", "old");
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_file(local_ / "new", "new bytes");
  fake_.service().clear();
  ASSERT_EQ(upload(local_ / "new", {}, "report.txt"), CommandResult::Ok);
  EXPECT_FALSE(remote("/Report.TXT"));
  EXPECT_EQ(remote("/report.txt")->bytes, "new bytes");
  const auto order = paths();
  const auto registered = std::find(order.begin(), order.end(), "GET /api/open/folder_upload_file");
  const auto deleted = std::find(order.begin(), order.end(), "GET /api/open/file_del");
  // The two checks work together: find gives end() for a call that was not made, so a position
  // before a delete that is not end() proves that both calls happened, in this order.
  EXPECT_LT(registered, deleted);
  EXPECT_NE(deleted, order.end());

  // A registration Linkbox refuses leaves the old copy alone.
  fake_.service().script("GET", "/api/open/folder_upload_file",
                         {FakeResponse::json(R"({"status":0,"msg":"quota"})")});
  test::write_file(local_ / "newer", "newer bytes");
  EXPECT_EQ(upload(local_ / "newer", {}, "report.txt"), CommandResult::Failed);
  EXPECT_EQ(remote("/report.txt")->bytes, "new bytes");

  // Content Linkbox holds already is not sent again.
  fake_.service().clear();
  // The same bytes were sent by the first upload above. Linkbox recognises them by checksum and
  // size, so the new name is registered without a signed address or a PUT.
  ASSERT_EQ(upload(local_ / "new", {}, "copy.txt"), CommandResult::Ok);
  EXPECT_TRUE(calls("/sign/").empty());
  EXPECT_TRUE(calls("/put/").empty());
  EXPECT_TRUE(
      has_line(events().second, "Linkbox already has this content, so nothing needs to be sent"));
  EXPECT_EQ(remote("/copy.txt")->bytes, "new bytes");
}

// After the session's listing of the folder, an upload of a name it shows free lists the folder
// only to await the new file; one of a name it holds looks for the old copy first.
TEST_F(LinkboxTest, AListedFolderIsListedOnlyToAwaitTheUpload) {
  fake_.store().add_file(root_, "old.txt", "old");
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_TRUE(list({}));
  test::write_file(local_ / "new", "new bytes");
  fake_.service().clear();
  // The empty vector says the folder was listed and holds nothing by this name, which spares the
  // search for an old copy.
  ASSERT_EQ(upload(local_ / "new", {}, "fresh.txt", true, std::vector<DirEntry>{}),
            CommandResult::Ok);
  EXPECT_EQ(calls("/api/file/my_file_list/web").size(), 1u);
  EXPECT_EQ(remote("/fresh.txt")->bytes, "new bytes");

  DirEntry old;
  // Only the name is set, in another case than the stored one: the match has to ignore case here
  // as well.
  old.name = "OLD.txt";
  fake_.service().clear();
  ASSERT_EQ(upload(local_ / "new", {}, "old.txt", true, std::vector<DirEntry>{old}),
            CommandResult::Ok);
  // One listing to find the old copy's id, one to await the new file.
  EXPECT_EQ(calls("/api/file/my_file_list/web").size(), 2u);
  EXPECT_EQ(calls("/api/open/file_del").size(), 1u);
  EXPECT_EQ(remote("/old.txt")->bytes, "new bytes");
}

TEST_F(LinkboxTest, AnUploadAddressIsFollowedByHandAndRefusedWhenUnusable) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_file(local_ / "a", "aaa");
  // The signed address now takes the file itself, so the PUT goes there and not to /put/.
  fake_.redirect_uploads(false);
  ASSERT_EQ(upload(local_ / "a", {}, "a"), CommandResult::Ok);
  EXPECT_EQ(calls("/sign/").size(), 2u);  // the HEAD and the PUT
  fake_.redirect_uploads(true);

  // An address that is missing or cannot be parsed counts as not given. One that parses but has
  // another scheme, such as ftp, is called unusable.
  const struct {
    FakeResponse reply;
    std::string line;
  } cases[] = {
      {FakeResponse::json(R"({"status":1,"data":{"signUrl":"not a url"}})"),
       "Linkbox didn't give an upload URL."},
      {FakeResponse::json(R"({"status":1,"data":{}})"), "Linkbox didn't give an upload URL."},
      {FakeResponse::json(R"({"status":1,"data":{"signUrl":"ftp://h/x"}})"),
       "Linkbox gave an unusable upload URL."},
  };
  // New content on purpose: if it were already held, the redirect case below would finish without
  // ever asking the signed address.
  test::write_file(local_ / "b", "bbb");
  for (const auto& c : cases) {
    fake_.service().script("GET", "/api/open/get_upload_url", {c.reply});
    EXPECT_EQ(upload(local_ / "b", {}, "b"), CommandResult::Failed);
    EXPECT_TRUE(has_line(events().second, c.line)) << c.line;
  }
  // A redirect to another kind of address is not followed.
  fake_.service().script("HEAD", "/sign/", {FakeResponse::redirect(302, "ftp://h/x")});
  EXPECT_EQ(upload(local_ / "b", {}, "b"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Linkbox gave an unusable upload URL."));
  // Holds for the whole test, as the log was not cleared: the first upload went to /sign/, and the
  // refused ones sent no bytes.
  EXPECT_TRUE(calls("/put/").empty());
  EXPECT_FALSE(remote("/b"));
}

TEST_F(LinkboxTest, ARegisteredUploadIsAwaitedOnTheClock) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_file(local_ / "a", "slow");
  fake_.delay_registrations(5);
  // Marks where the upload's waits begin, so earlier ones are not compared.
  const auto before = clock_->waits().size();
  ASSERT_EQ(upload(local_ / "a", {}, "a"), CommandResult::Ok);
  // Taken once, so that both iterators below belong to the same container.
  const auto waits = clock_->waits();
  // The pause doubles each time, from 100 ms to 800 ms, which adds up to 1.5 s before the file is
  // seen.
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(waits.begin() + before, waits.end()),
            (std::vector<std::chrono::nanoseconds>{100ms, 200ms, 400ms, 800ms}));

  // More than the backend is willing to wait for. The bytes were accepted, but an upload that
  // cannot be seen in the folder is not reported as done.
  fake_.delay_registrations(11);
  test::write_file(local_ / "b", "slower");
  EXPECT_EQ(upload(local_ / "b", {}, "b"), CommandResult::Failed);
  EXPECT_TRUE(
      has_line(events().second,
               "Linkbox accepted the upload but the file hasn't appeared in the folder yet."));
}

TEST_F(LinkboxTest, ACancelledUploadRegistersNothing) {
  fake_.store().add_file(root_, "big", "old");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_file("big", 8u << 20);
  fake_.service().script("PUT", "/put/", {FakeResponse::stall()});
  // Waits until the PUT has arrived, so the cancel falls in the middle of the transfer. The
  // stalled reply keeps the upload from finishing first.
  auto canceller = cancel_once([&] { return !calls("/put/").empty(); }, 50ms);
  EXPECT_EQ(upload(source, {}, "big"), CommandResult::Cancelled);
  // Registration is what puts a file into the folder, so without it the old copy stays as it was.
  EXPECT_TRUE(calls("/api/open/folder_upload_file").empty());
  EXPECT_EQ(remote("/big")->bytes, "old");
}

TEST_F(LinkboxTest, DownloadsResumeWithABrowsersAgentAndNeedALink) {
  std::string content(2000, 'c');
  // The letters repeat every 19 bytes, and 500 is not a multiple of 19, so restarting at byte 0 or
  // joining at most wrong offsets would show up in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 19);
  fake_.store().add_file(root_, "f", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The first 500 bytes are the true ones, so the download has to ask for the rest from offset 500
  // and append it.
  test::write_partial_download(local_ / "f", content.substr(0, 500));
  ASSERT_EQ(download(local_ / "f", {}, "F", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "f"), content);
  const auto got = calls("/dl/").back();
  EXPECT_EQ(got.header("Range"), "bytes=500-");
  EXPECT_EQ(got.header("User-Agent"), std::string(linkbox::kLinkboxDownloadAgent));

  EXPECT_EQ(download(local_ / "g", {}, "missing"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "File /missing not found"));
  // A link of another scheme, one that is not text, and none at all: the item is found each time,
  // so the message is about the link and not about a missing file.
  for (const std::string link : {R"("url":"ftp://h/f",)", R"("url":5,)", ""}) {
    fake_.service().script(
        "GET", "/api/file/my_file_list/web",
        {FakeResponse::json(fmt::format(
            R"({{"status":1,"data":{{"list":[{{"type":"video","name":"f",{}"pid":0,"item_id":"x"}}]}}}})",
            link))});
    EXPECT_EQ(download(local_ / "h", {}, "f"), CommandResult::Failed) << link;
    EXPECT_TRUE(has_line(events().second, "Linkbox didn't give a download link for this file."));
  }
  // The failures come before the local file is created, or at least leave none behind.
  EXPECT_FALSE(std::filesystem::exists(local_ / "h"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
