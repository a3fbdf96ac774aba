// The Huawei Drive backend against a Drive Kit account written from the REST interface the
// backend relies on (no account can be reached here): endpoints and regions, error texts,
// items and the Range of a 308; then the sign-in with its token renewed once after a 401, the
// move to the account's region, paged listings through the path cache, folder operations,
// deletes that never take a folder's tree, renames and moves that never replace, round trips as
// one multipart request or through a resumable session, and downloads with resume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_huawei.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using huaweidrive::HuaweiDriveBackend;
using huaweidrive::HuaweiEndpoints;
using huaweidrive::HuaweiHosts;
using nlohmann::json;
using test::FakeHuaweiDrive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(HuaweiDriveParts, EndpointsAndRegions) {
  // A host counts only if it is typed with its scheme: " some.host/ " falls back to the built-in
  // addresses just like an empty one. An address with a scheme serves both API and sign-in, and
  // the flag that is then true marks it as the user's own choice.
  const HuaweiHosts hosts;
  const struct {
    std::string host;
    HuaweiEndpoints endpoints;
  } cases[] = {
      {"",
       {"https://driveapis.cloud.huawei.com.cn",
        "https://oauth-login.cloud.huawei.com/oauth2/v3/token", false}},
      {" some.host/ ",
       {"https://driveapis.cloud.huawei.com.cn",
        "https://oauth-login.cloud.huawei.com/oauth2/v3/token", false}},
      {" http://127.0.0.1:8080// ",
       {"http://127.0.0.1:8080", "http://127.0.0.1:8080/oauth2/v3/token", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(huaweidrive::huawei_endpoints(c.host, hosts), c.endpoints) << c.host;
  }
  // A region is given either by its name, in lower case, or as the host itself. Anything else,
  // including a value that is not a string, gives no host, and the caller keeps the one it has.
  const std::pair<json, std::optional<std::string>> domains[] = {
      {"aala", hosts.aala},    {"europe", hosts.europe}, {hosts.russia, hosts.russia},
      {"china", hosts.china},  {"Europe", std::nullopt}, {"mars", std::nullopt},
      {json(3), std::nullopt},
  };
  for (const auto& [domain, host] : domains) {
    EXPECT_EQ(huaweidrive::huawei_regional_host(&domain, hosts), host) << domain.dump();
  }
  // A null pointer stands for a reply without the field.
  EXPECT_FALSE(huaweidrive::huawei_regional_host(nullptr, hosts));
}

// Checks how replies are read, leaning on odd input: each reader must give a usable value or a
// clear nothing, because its callers build names, sizes and offsets from it.
TEST(HuaweiDriveParts, ErrorTextsQueriesItemsAndRanges) {
  // Not JSON and longer than the limit, so the raw body becomes the error text and is cut after
  // 300 characters.
  const std::string long_text(400, 'x');
  const struct {
    std::string body;
    std::string text;
  } errors[] = {
      {R"({"error":{"errorDetail":[{"description":" first "}],"message":"m"}})", "first"},
      {R"({"error":{"errorDetail":[],"message":" m "}})", "m"},
      {long_text, long_text.substr(0, 300)},
      {"", ""},
  };
  for (const auto& e : errors) {
    // Parsing without exceptions gives a discarded value for a body that is not JSON, and the
    // function then falls back on the raw text passed beside it.
    EXPECT_EQ(huaweidrive::huawei_error_text(json::parse(e.body, nullptr, false), e.body), e.text)
        << e.body;
  }
  // The name is placed between single quotes in a query, so a quote inside it would end the string
  // early. The backslash needs escaping too, as it is the escape sign.
  EXPECT_EQ(huaweidrive::huawei_query_escape(R"(a'b\c)"), R"(a\'b\\c)");

  // A size may arrive as a number or as a string of digits. A sign, a fraction or a space leaves
  // it unset, but the item is still listed. A folder loses its size even when one is sent.
  // Recycled items and items without a name are dropped.
  const struct {
    std::string item;
    bool listed;
    bool folder;
    std::optional<std::uint64_t> size;
  } items[] = {
      {R"({"id":"1","fileName":"f","size":12})", true, false, 12},
      {R"({"id":"1","fileName":"f","size":"12"})", true, false, 12},
      {R"({"id":"1","fileName":"f","size":"+12"})", true, false, std::nullopt},
      {R"({"id":"1","fileName":"f","size":"-1"})", true, false, std::nullopt},
      {R"({"id":"1","fileName":"f","size":-1})", true, false, std::nullopt},
      {R"({"id":"1","fileName":"f","size":1.5})", true, false, std::nullopt},
      {R"({"id":"1","fileName":"f","size":"1 2"})", true, false, std::nullopt},
      {R"({"id":"1","fileName":"d","size":5,"mimeType":"application/vnd.huawei-apps.folder"})",
       true, true, std::nullopt},
      {R"({"id":"1","fileName":"f","recycled":true})", false, false, std::nullopt},
      {R"({"id":"1","fileName":""})", false, false, std::nullopt},
  };
  for (const auto& c : items) {
    std::string reply = R"({"files":[)" + c.item + "]}";
    const auto page = huaweidrive::huawei_read_page(reply);
    ASSERT_TRUE(page) << c.item;
    // listed counts what the reply held, including items that are then dropped, so a page whose
    // items were all left out can be told from an empty one.
    EXPECT_EQ(page->listed, 1u) << c.item;
    ASSERT_EQ(page->items.size(), c.listed ? 1u : 0u) << c.item;
    if (!c.listed) continue;
    EXPECT_EQ(page->items[0].is_dir, c.folder) << c.item;
    EXPECT_EQ(page->items[0].size, c.size) << c.item;
  }
  std::string timed = R"({"files":[{"fileName":"f","editedTime":"2024-05-01T12:00:00Z"},"x"],)"
                      R"("nextPageToken":"t2"})";
  const auto page = huaweidrive::huawei_read_page(timed);
  ASSERT_TRUE(page && page->items.size() == 1);
  // The bare string "x" is no item, yet it counts as listed: two in the reply, one in the result.
  EXPECT_EQ(page->listed, 2u);
  EXPECT_EQ(page->items[0].modified, parse_cloud_timestamp("2024-05-01T12:00:00Z"));
  EXPECT_EQ(page->next, "t2");
  // A reply cut off in the middle must fail as a whole, as an empty page would look like an empty
  // folder.
  std::string garbled = R"({"files":[{"fileName":"f"})";
  EXPECT_FALSE(huaweidrive::huawei_read_page(garbled));

  // The range names the last stored byte, while the result is the offset to go on from, so
  // "bytes=0-99" gives 100. A range that doesn't start at 0 leaves a gap at the front and gives
  // nothing, as does one with stray characters.
  const std::pair<std::string, std::optional<std::uint64_t>> ranges[] = {
      {"bytes=0-99", 100},        {" bytes=0-0 ", 1},           {"bytes=5-9", std::nullopt},
      {"bytes=0-", std::nullopt}, {"bytes=0-1x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [range, end] : ranges) {
    EXPECT_EQ(huaweidrive::huawei_stored_end(range), end) << range;
  }
}

// --- Against the fake account ------------------------------------------------------------

class HuaweiDriveTest : public DriveTest {
 protected:
  explicit HuaweiDriveTest(bool tls = false) : fake_(tls) {}
  // Anything the fake account noted as a problem fails the test here, even when the test's own
  // checks passed. The members still exist at this point, since they are destroyed after the
  // destructor's body.
  ~HuaweiDriveTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  // An empty host means the fake service's own address. The entries of settings_ are applied last
  // and only when a server is built, so a test must fill them in before it connects.
  core::Server huawei_site(std::string host = {}) {
    core::Server s =
        site(core::kProtocolHuaweiDrive, host.empty() ? fake_.service().base_url() + "/" : host);
    core::server_set_extra_setting(s, "client_id", FakeHuaweiDrive::kClientId);
    core::server_set_extra_setting(s, "client_secret", FakeHuaweiDrive::kClientSecret);
    for (const auto& [key, value] : settings_) core::server_set_extra_setting(s, key, value);
    return s;
  }
  // Each call issues a new pair of tokens and passes them in the stored JSON form, so connecting
  // needs no sign-in in a browser.
  core::Credentials signed_in() {
    const auto [access, refresh] = fake_.issue_tokens();
    return credentials("", oauth_token_to_json(Token{access, "Bearer", refresh, ""}));
  }
  CommandResult connect_account() { return connect(drive_, huawei_site(), signed_in()); }
  // Matches the start of the path, so "/drive/v1/files" also finds requests for single items and
  // for the root. Tests that want listings alone must compare the path exactly.
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.starts_with(path)) out.push_back(r);
    }
    return out;
  }
  // The listing must hold a value. The prefix "d " or "f " puts the kind into the compared text.
  std::vector<std::string> names(const ListResult& listed) {
    std::vector<std::string> out;
    for (const auto& e : listed->entries) out.push_back((e.is_dir ? "d " : "f ") + e.name);
    return out;
  }
  // The path must exist in the store, because the result is read without a check. After an upload
  // that replaced an item, ask again, as the id may have changed.
  std::string id_of(std::string_view path) { return fake_.store().resolve(path)->id; }

  // Declared before the backend, so it is destroyed after it and the service outlives the client
  // that may still hold connections.
  FakeHuaweiDrive fake_;
  std::map<std::string, std::string> settings_;
  HuaweiDriveBackend drive_;
};

TEST_F(HuaweiDriveTest, TheProtocolBuildsTheBackend) {
  // Registration has to come first, or the factory knows no builder for this protocol.
  register_cloud_services();
  EXPECT_NE(dynamic_cast<HuaweiDriveBackend*>(make_backend(core::kProtocolHuaweiDrive).get()),
            nullptr);
}

TEST_F(HuaweiDriveTest, SignsInAndRenewsARejectedTokenOnce) {
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  EXPECT_TRUE(
      logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.service().port())));
  EXPECT_TRUE(logged("Signed in as Li Wei"));
  EXPECT_EQ(drive_.api_url(), fake_.service().base_url() + "/drive/v1");
  EXPECT_EQ(drive_.cache().root().id, fake_.store().root());
  // The access token must not reach the log in any line.
  EXPECT_FALSE(any_line_holds("hw-access"));

  // A rejected token is renewed once, and the new one kept.
  fake_.expire_access_tokens();
  // The tokens have just been made invalid at the service while the backend still holds the old
  // one, so the next request is the one that meets the 401.
  forget();
  ASSERT_TRUE(list(drive_, {}));
  EXPECT_TRUE(logged("Access token rejected, getting a new one\u2026"));
  // Exactly one renewal: the request is repeated with the new token, and that token is stored for
  // later connections.
  ASSERT_EQ(renewals().size(), 1u);
  EXPECT_THAT(calls("POST", "/oauth2/v3/token").back().body, HasSubstr("grant_type=refresh_token"));

  const auto rejected = FakeResponse::json(R"({"error":{"message":"Token invalid"}})", 401);
  // Two rejections in a row: the first leads to a renewal, and the second, which comes with the
  // new token, ends the attempt. Renewing again could go on without end.
  fake_.service().script("GET", "/drive/v1/files", {rejected, rejected});
  forget();
  EXPECT_EQ(list(drive_, {}).error(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("Huawei Drive error (401): Token invalid"));

  // Each row replaces one answer of the connection steps. A root without an id is useless, since
  // every path starts from it. The 403 that names the unsigned agreement brings a second line
  // telling the user what to do, and is final. A 404 with a plain text body is reported with that
  // text and is not final.
  const struct {
    std::string path;
    FakeResponse reply;
    std::vector<std::string> lines;
    CommandResult result;
  } failures[] = {
      {"/drive/v1/files/root",
       FakeResponse::json(R"({"id":""})"),
       {"Huawei Drive didn't say where your files start."},
       CommandResult::Failed},
      {"/drive/v1/about",
       FakeResponse::json(
           R"({"error":{"errorDetail":[{"description":"21074033 AGREEMENT_NOT_SIGNED"}]}})", 403),
       {"Huawei Drive error (403): 21074033 AGREEMENT_NOT_SIGNED",
        "Open Huawei Drive once on a phone or at cloud.huawei.com and accept its terms, then try "
        "again."},
       CommandResult::FailedFinal},
      {"/drive/v1/about",
       FakeResponse::text(404, "gone"),
       {"Huawei Drive error (404): gone"},
       CommandResult::Failed},
  };
  for (const auto& f : failures) {
    fake_.service().script("GET", f.path, {f.reply});
    // A fresh backend for each row, so that no state from an earlier connection can hide the
    // failure.
    HuaweiDriveBackend other;
    forget();
    EXPECT_EQ(connect(other, huawei_site(), signed_in()), f.result) << f.path;
    for (const auto& line : f.lines) EXPECT_TRUE(logged_error(line)) << line;
    EXPECT_FALSE(other.is_connected());
  }
  // A missing display name is no reason to fail; the log shows "?" in its place.
  fake_.service().script("GET", "/drive/v1/about", {FakeResponse::json(R"({"user":{}})")});
  HuaweiDriveBackend unnamed;
  forget();
  ASSERT_EQ(connect(unnamed, huawei_site(), signed_in()), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as ?"));
}

// The built-in hosts are reached over https, so replacing them with local ones needs a fake that
// speaks TLS.
class HuaweiDriveTlsTest : public HuaweiDriveTest {
 protected:
  HuaweiDriveTlsTest() : HuaweiDriveTest(true) {}
};

TEST_F(HuaweiDriveTlsTest, TheAccountsRegionTakesOverTheService) {
  const std::string port = std::to_string(fake_.service().port());
  HuaweiHosts hosts;
  hosts.api = "localhost:" + port;
  hosts.sign_in = "localhost:" + port;
  hosts.europe = "127.0.0.1:" + port;
  // A known region name or its host moves the API there. An unknown region or none leaves it at
  // the default host. In the last row the address was typed with its scheme, and that choice
  // stands even though the account reports "europe".
  const struct {
    std::optional<std::string> domain;
    std::string host;
    std::string api;
  } cases[] = {
      {"europe", "", "https://127.0.0.1:" + port + "/drive/v1"},
      {"127.0.0.1:" + port, "", "https://127.0.0.1:" + port + "/drive/v1"},
      {"mars", "", "https://localhost:" + port + "/drive/v1"},
      {std::nullopt, "", "https://localhost:" + port + "/drive/v1"},
      {"europe", "https://localhost:" + port, "https://localhost:" + port + "/drive/v1"},
  };
  for (const auto& c : cases) {
    fake_.set_domain(c.domain);
    HuaweiDriveBackend regional;
    regional.set_hosts(hosts);
    fake_.service().clear();
    // huawei_site turns an empty host into the fake's address, which would count as typed by the
    // user. A name without a scheme is passed instead, so that the backend uses the hosts set
    // above.
    ASSERT_EQ(
        connect(regional, huawei_site(c.host.empty() ? "driveapis.example" : c.host), signed_in()),
        CommandResult::Ok)
        << c.api;
    EXPECT_EQ(regional.api_url(), c.api);
    // Nine is the length of "/drive/v1", which is cut off to get the origin.
    EXPECT_EQ(regional.upload_url(), c.api.substr(0, c.api.size() - 9) + "/upload/drive/v1");
    // The root is asked for where the region stands.
    const auto requests = fake_.service().requests();
    ASSERT_FALSE(requests.empty());
    // The request for the root comes last, after the region is known. An id fetched from the
    // default host before the move might not belong to the regional service.
    EXPECT_EQ(requests.back().path, "/drive/v1/files/root");
    EXPECT_EQ(requests.back().header("Host"), c.api.substr(8, c.api.size() - 8 - 9)) << c.api;
  }
}

// Folder /a holds seven items: five files, one folder and a file with a control character in its
// name. At two items a page that makes four requests, and the root with its single item adds one.
TEST_F(HuaweiDriveTest, ListingsPageAndWalkThroughTheCache) {
  for (int i = 0; i < 5; ++i) fake_.store().put_file(fmt::format("/a/f{}", i), std::string(i, 'x'));
  fake_.store().make_folders("/a/sub/deep");
  fake_.store().put_file("/a/bad\x01", "x");
  fake_.set_page_size(2);
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  auto listed = list(drive_, {}, "/a");
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(listed), ElementsAre("f f0", "f f1", "f f2", "f f3", "f f4", "d sub"));
  // The file f4 was made with four bytes.
  EXPECT_EQ(listed->entries[4].size, 4u);
  EXPECT_TRUE(listed->entries[0].mtime);
  // The name with the control character is left out of the listing, but the user is told that
  // something is missing.
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("Skipped 1 entry whose")));
  std::vector<RecordedRequest> pages;
  for (auto& r : calls("GET", "/drive/v1/files")) {
    // The prefix match also returns the request for the root item made while connecting, so the
    // exact path is asked for here.
    if (r.path == "/drive/v1/files") pages.push_back(r);
  }
  ASSERT_EQ(pages.size(), 5u);  // the root, then four pages of /a
  EXPECT_THAT(pages[1].query,
              HasSubstr("queryParam=%27" + id_of("/a") + "%27%20in%20parentFolder"));
  // The fourth page starts after the six items of the first three.
  EXPECT_THAT(pages[4].query, HasSubstr("&pageToken=6"));
  EXPECT_EQ(drive_.home_path()->segments, (std::vector<std::string>{"a"}));

  fake_.service().clear();
  ASSERT_TRUE(list(drive_, {"a", "sub"}));
  // The listing of /a already gave the id of "sub", so a single request is enough and the root and
  // /a are not read again.
  EXPECT_EQ(calls("GET", "/drive/v1/files").size(), 1u);

  // A page token sent twice fails the listing.
  fake_.service().script(
      "GET", "/drive/v1/files",
      {FakeResponse::json(R"({"files":[{"id":"x","fileName":"x"}],"nextPageToken":"t"})"),
       FakeResponse::json(R"({"files":[{"id":"y","fileName":"y"}],"nextPageToken":"t"})")});
  forget();
  // Following the same token again would fetch the same page for ever. The listing fails as a
  // whole instead of returning the part that was read.
  EXPECT_FALSE(list(drive_, {"a", "sub", "deep"}));
  EXPECT_TRUE(logged_error(kListingRepeatedMarker));

  forget();
  EXPECT_EQ(list(drive_, {}, "/a/none/deeper").error(), CommandResult::Failed);
  // The message names the first part that is missing, /a/none, and not the whole path asked for.
  EXPECT_TRUE(logged_error("The folder /a/none doesn't exist."));
  forget();
  EXPECT_EQ(list(drive_, {}, "/a/f1").error(), CommandResult::Failed);
  // A file in the place of a folder is reported the same way as a missing one.
  EXPECT_TRUE(logged_error("The folder /a/f1 doesn't exist."));
  // Names are matched exactly.
  forget();
  EXPECT_EQ(list(drive_, {}, "/A").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder /A doesn't exist."));
}

TEST_F(HuaweiDriveTest, FoldersAreMadeUnderTheirParentsAndRemovedWhenEmpty) {
  fake_.store().make_folders("/a/b");
  fake_.store().put_file("/a/file", "x");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  ASSERT_EQ(mkdir(drive_, {"a", "b", "c"}), CommandResult::Ok);
  const auto made = calls("POST", "/drive/v1/files");
  ASSERT_EQ(made.size(), 1u);
  // The new folder is tied to its parent by id, not by path. The doubled braces are how fmt writes
  // a single one.
  EXPECT_EQ(made[0].body,
            fmt::format(R"({{"description":"folder","fileName":"c","mimeType":)"
                        R"("application/vnd.huawei-apps.folder","parentFolder":["{}"]}})",
                        id_of("/a/b")));
  EXPECT_TRUE(fake_.store().resolve("/a/b/c"));
  fake_.service().clear();
  // Making a folder that exists succeeds. Here the cache already knows it, and the root needs no
  // making, so neither call sends a request.
  ASSERT_EQ(mkdir(drive_, {"a", "b", "c"}), CommandResult::Ok);
  ASSERT_EQ(mkdir(drive_, {}), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  forget();
  EXPECT_EQ(mkdir(drive_, {"a", "file", "x"}), CommandResult::Failed);
  // An id alone doesn't tell a file from a folder, so the kind of each part is checked before
  // anything is made below it.
  EXPECT_TRUE(logged_error("A file called file is in the way."));

  // Both names lead back to the root when they are applied to it: "/" directly, and ".." because
  // the root has no parent. The check has to look at the resolved path rather than the typed text.
  for (const std::string text : {"/", ".."}) {
    forget();
    EXPECT_EQ(rmdir(drive_, {}, text), CommandResult::Failed);
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
  }
  forget();
  // The folder still holds "c". The backend lists it first and sends no DELETE, because deleting a
  // folder at the service could take its contents along.
  EXPECT_EQ(rmdir(drive_, {"a"}, "b"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  EXPECT_TRUE(calls("DELETE", "/drive/v1/files/").empty());
  // An empty first page that points to another is no proof that the folder is empty.
  fake_.service().script("GET", "/drive/v1/files",
                         {FakeResponse::json(R"({"files":[],"nextPageToken":"t"})")});
  forget();
  // The first page says nothing about the pages after it, so the removal fails rather than guess.
  EXPECT_EQ(rmdir(drive_, {"a"}, "b"), CommandResult::Failed);
  EXPECT_TRUE(logged_error(kListingEmptyPage));
  EXPECT_TRUE(calls("DELETE", "/drive/v1/files/").empty());
  ASSERT_EQ(rmdir(drive_, {"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(fake_.store().resolve("/a/b/c"));
  // The path must leave the cache as well, or a later mkdir of it would find the old id and report
  // success without making anything.
  EXPECT_FALSE(drive_.cache().find({"a", "b", "c"}));
}

TEST_F(HuaweiDriveTest, DeletesTakeFilesAndNeverAFoldersTree) {
  fake_.store().put_file("/d/a", "1");
  fake_.store().put_file("/d/c", "1");
  fake_.store().put_file("/d/sub/kept", "1");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  // A name that fails doesn't stop the ones after it: "b" is missing and "sub" is a folder, yet
  // "c" is still deleted. The overall result is Failed because some names were not handled.
  EXPECT_EQ(remove(drive_, {"d"}, {"a", "b", "sub", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("b doesn't exist."));
  EXPECT_TRUE(logged_error("/d/sub is a folder; remove it as a folder."));
  EXPECT_FALSE(fake_.store().resolve("/d/a"));
  EXPECT_FALSE(fake_.store().resolve("/d/c"));
  EXPECT_TRUE(fake_.store().resolve("/d/sub/kept"));
  EXPECT_EQ(calls("DELETE", "/drive/v1/files/").size(), 2u);

  // The folder is listed once for all the names.
  for (const std::string name : {"p", "q", "r"}) fake_.store().put_file("/d/" + name, "1");
  fake_.service().clear();
  ASSERT_EQ(remove(drive_, {"d"}, {"p", "q", "r"}), CommandResult::Ok);
  // One listing and three deletes. Looking up each name by itself would take six requests.
  EXPECT_EQ(fake_.service().request_count(), 4u);
  EXPECT_EQ(calls("DELETE", "/drive/v1/files/").size(), 3u);

  fake_.store().put_file("/d/x", "1");
  fake_.store().put_file("/d/y", "1");
  // A service that stays busy through the repeated tries ends the whole operation with TimedOut
  // and drops the connection, so "y" is still there, unlike after an error that concerns a single
  // name.
  fake_.service().script("DELETE", "/drive/v1/files/",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  EXPECT_EQ(remove(drive_, {"d"}, {"x", "y"}), CommandResult::TimedOut);
  EXPECT_TRUE(fake_.store().resolve("/d/y"));
  EXPECT_FALSE(drive_.is_connected());
}

TEST_F(HuaweiDriveTest, RenamesAndMovesNeverReplace) {
  auto& store = fake_.store();
  store.put_file("/a/x", "x");
  store.make_folders("/b");
  store.put_file("/b/taken", "keep");
  store.make_folders("/a/dir/deep");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const std::string a = id_of("/a");
  const std::string b = id_of("/b");
  // The rows build on one another: x becomes y in the same folder, y moves to /b as z, and z is
  // then renamed to itself. A rename sends only the new name, a move also swaps the parent ids in
  // the same request, and a rename to the same place sends nothing.
  const struct {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    std::vector<std::string> patches;
  } cases[] = {
      {{"a"}, "x", {"a"}, "y", {"fields=*"}},
      {{"a"}, "y", {"b"}, "z", {"fields=*&addParentFolder=" + b + "&removeParentFolder=" + a}},
      {{"b"}, "z", {"b"}, "z", {}},
  };
  for (const auto& c : cases) {
    // The patches are counted for each row alone.
    fake_.service().clear();
    ASSERT_EQ(rename(drive_, c.from, c.from_name, c.to, c.to_name), CommandResult::Ok)
        << c.from_name;
    std::vector<std::string> sent;
    for (const auto& r : calls("PATCH", "/drive/v1/files/")) {
      sent.push_back(r.query);
      EXPECT_EQ(r.body, (json{{"fileName", c.to_name}}.dump()));
    }
    EXPECT_EQ(sent, c.patches) << c.from_name << " to " << c.to_name;
  }
  EXPECT_EQ(store.file_bytes("/b/z"), "x");

  forget();
  // The target folder is checked before the PATCH, since the service can hold two items of one
  // name and would not refuse by itself.
  EXPECT_EQ(rename(drive_, {"b"}, "z", {"b"}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/b/taken already exists."));
  EXPECT_EQ(store.file_bytes("/b/taken"), "keep");
  forget();
  EXPECT_EQ(rename(drive_, {"a"}, "gone", {"a"}, "other"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("gone doesn't exist."));

  // The status says success, but the parent in the reply is not the folder asked for. The backend
  // compares the two and reports a failure instead of trusting the status.
  fake_.service().script("PATCH", "/drive/v1/files/",
                         {FakeResponse::json(R"({"id":"1","parentFolder":["elsewhere"]})")});
  forget();
  EXPECT_EQ(rename(drive_, {"b"}, "z", {"a"}, "z"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Huawei Drive didn't move the item."));

  // A renamed folder leaves the cache with everything below it.
  ASSERT_TRUE(list(drive_, {}, "/a/dir/deep"));
  // Fills the cache down to the deepest folder, so that the checks after the rename have something
  // to lose.
  ASSERT_TRUE(drive_.cache().find({"a", "dir", "deep"}));
  ASSERT_EQ(rename(drive_, {"a"}, "dir", {"a"}, "folder"), CommandResult::Ok);
  EXPECT_FALSE(drive_.cache().find({"a", "dir"}));
  // Without this the old path would still lead to the folder's id and look as if it existed.
  EXPECT_FALSE(drive_.cache().find({"a", "dir", "deep"}));
  // Walks the new name from /a, which has to be looked up again.
  ASSERT_TRUE(list(drive_, {}, "/a/folder/deep"));
}

TEST_F(HuaweiDriveTest, FilesMakeTheRoundTripInOneRequestOrASession) {
  // Both values are in MiB. The smallest values keep the files small while still crossing the
  // cut-off and filling several chunks.
  settings_["upload_cutoff"] = "1";
  settings_["chunk_size"] = "1";
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  fake_.store().make_folders("/up");
  for (const std::uint64_t size : round_trip_sizes(kMiB)) {
    const auto source = local_file(fmt::format("s{}", size), size, size + 3);
    const std::string name = fmt::format("f{}.bin", size);
    ASSERT_EQ(transfer(drive_, source, {"up"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(drive_, back, {"up"}, name, false), CommandResult::Ok) << size;
    // Checksums compare the two files, so an error prints a short value and not megabytes of data.
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  // Below the cut-off one request each (the empty file through the file interface); from it
  // on, chunks of 1 MiB naming the whole size.
  EXPECT_EQ(calls("POST", "/upload/drive/v1/files").size(), 5u);
  EXPECT_EQ(fake_.chunk_ranges().size(), 7u);
  // Both ends of a range are inclusive: the last 17 bytes after 3 MiB run from 3 MiB to 3 MiB +
  // 16, and the total is 3 MiB + 17.
  EXPECT_EQ(fake_.chunk_ranges().back(),
            fmt::format("bytes {}-{}/{}", 3 * kMiB, 3 * kMiB + 16, 3 * kMiB + 17));
  EXPECT_THAT(fake_.chunk_authorizations().back(), HasSubstr("Bearer hw-access-"));

  // A file over the old one is written in place, whichever way it goes.
  for (const std::uint64_t size : {std::uint64_t{10}, 2 * kMiB}) {
    const auto again = local_file(fmt::format("again{}", size), size, 77);
    fake_.service().clear();
    ASSERT_EQ(transfer(drive_, again, {"up"}, "f1.bin", true), CommandResult::Ok);
    EXPECT_EQ(fake_.store().file_bytes("/up/f1.bin"), bytes_of(again));
    EXPECT_EQ(calls("PUT", "/upload/drive/v1/files/" + id_of("/up/f1.bin")).size(), 1u);
  }
  // The store allows several items of one name, so reading the file back would not reveal a second
  // copy; the count does.
  EXPECT_EQ(fake_.store().find(id_of("/up"), "f1.bin").size(), 1u);

  // The cut-off is 20 MiB at most.
  settings_["upload_cutoff"] = "100";
  // The cut-off is taken over when the connection is made, so the changed setting needs a new
  // backend.
  HuaweiDriveBackend capped;
  ASSERT_EQ(connect(capped, huawei_site(), signed_in()), CommandResult::Ok);
  const auto big = local_file("big", 20 * kMiB, 3);
  fake_.service().clear();
  ASSERT_EQ(transfer(capped, big, {"up"}, "big", true), CommandResult::Ok);
  // A file of exactly 20 MiB goes through a session although the setting says 100. The last
  // request is then a chunk, without the upload type of a one-request upload in its query.
  EXPECT_EQ(fake_.service().requests().back().query.find("multipart"), std::string::npos);

  fake_.store().make_folders("/up/dir");
  forget();
  // The name is looked up before the upload, since the service could otherwise end up with a file
  // and a folder of the same name.
  EXPECT_EQ(transfer(drive_, big, {"up"}, "dir", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A folder called dir is in the way."));
  forget();
  EXPECT_EQ(upload_into_existing(drive_, big, {"none"}, "x"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder /none doesn't exist."));
}

// An empty file can't replace the content in place here: a new item is made through the file
// interface and the old one is deleted. That order matters, because a failure in between must
// leave the old content.
TEST_F(HuaweiDriveTest, AnEmptyFileIsMadeBeforeTheOldOneGoes) {
  fake_.store().put_file("/e", "old");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const auto empty = local_file("empty", 0);
  const std::string old = id_of("/e");

  fake_.service().script("POST", "/drive/v1/files",
                         {FakeResponse::json(R"({"error":{"message":"no"}})", 403)});
  forget();
  EXPECT_EQ(transfer(drive_, empty, {}, "e", true), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("Huawei Drive error (403): no"));
  // The 403 came before any delete, so the old file is untouched.
  EXPECT_EQ(fake_.store().file_bytes("/e"), "old");

  fake_.service().clear();
  ASSERT_EQ(transfer(drive_, empty, {}, "e", true), CommandResult::Ok);
  std::vector<std::string> order;
  for (const auto& r : fake_.service().requests()) {
    if (r.method == "POST" || r.method == "DELETE") order.push_back(r.method + " " + r.path);
  }
  // The old id was read before the upload, which shows that the delete hits the old item and not
  // the new one of the same name.
  EXPECT_THAT(order, ElementsAre("POST /drive/v1/files", "DELETE /drive/v1/files/" + old));
  EXPECT_EQ(fake_.store().file_bytes("/e"), "");
  // The item is looked up by id, as the path now leads to the new one.
  EXPECT_FALSE(fake_.store().get(old));
}

// After each chunk the service's answer decides where the next one starts. The source of 2 MiB and
// 5 bytes makes three chunks in an undisturbed session.
TEST_F(HuaweiDriveTest, SessionChunksAreCheckedAgainstWhatTheServiceStored) {
  settings_["upload_cutoff"] = "1";
  settings_["chunk_size"] = "1";
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const auto source = local_file("s", 2 * kMiB + 5, 9);

  // A 308 whose Range is short: the rest of the chunk goes again.
  fake_.keep_short(1000);
  ASSERT_EQ(transfer(drive_, source, {}, "short", true), CommandResult::Ok);
  EXPECT_EQ(fake_.store().file_bytes("/short"), bytes_of(source));
  // The service kept 1000 bytes of the first chunk, so the second starts at byte 1000 and again
  // spans a full MiB, up to byte 1,049,575. Going on from 1 MiB instead would leave a hole in the
  // file.
  EXPECT_EQ(fake_.chunk_ranges()[1],
            fmt::format("bytes 1000-{}/{}", 1000 + kMiB - 1, 2 * kMiB + 5));

  // The token never goes to a session on another origin.
  fake_.sessions_elsewhere(true);
  // The fake keeps the headers of all sessions, so only those after this mark belong to the upload
  // below.
  const std::size_t before = fake_.chunk_authorizations().size();
  ASSERT_EQ(transfer(drive_, source, {}, "elsewhere", true), CommandResult::Ok);
  const auto authorizations = fake_.chunk_authorizations();
  // Two chunks of 1 MiB and one of 5 bytes, each sent without the account's token.
  ASSERT_EQ(authorizations.size(), before + 3);
  for (std::size_t i = before; i < authorizations.size(); ++i) EXPECT_EQ(authorizations[i], "");
  EXPECT_EQ(fake_.store().file_bytes("/elsewhere"), bytes_of(source));
  fake_.sessions_elsewhere(false);

  // A final answer before the last chunk and a 308 after it both contradict what was sent, so
  // neither counts as success. The other two rows never get a session: one reply has no Location,
  // and the other names a scheme that is not HTTP.
  const struct {
    std::function<void()> arrange;
    std::string line;
  } failures[] = {
      {[&] { fake_.answer_early(true); }, "Huawei Drive ended the upload early."},
      {[&] { fake_.answer_last_with_308(true); }, "Huawei Drive didn't finish the upload."},
      {[&] {
         fake_.service().script("POST", "/upload/drive/v1/files", {FakeResponse::json("{}")});
       },
       "Huawei Drive didn't start the upload."},
      {[&] {
         fake_.service().script(
             "POST", "/upload/drive/v1/files",
             {FakeResponse::json("{}").with_header("Location", "ftp://127.0.0.1/session")});
       },
       "Huawei Drive didn't start the upload."},
  };
  for (const auto& f : failures) {
    f.arrange();
    forget();
    EXPECT_EQ(transfer(drive_, source, {}, "failed", true), CommandResult::Failed) << f.line;
    EXPECT_TRUE(logged_error(f.line)) << f.line;
    // A failed session leaves no item under the name, not even a partial one.
    EXPECT_FALSE(fake_.store().resolve("/failed")) << f.line;
    // Both switches stay on until they are turned off and would spoil the next row; scripted
    // replies are used up by themselves.
    fake_.answer_early(false);
    fake_.answer_last_with_308(false);
  }
}

TEST_F(HuaweiDriveTest, DownloadsResumeAndRenewTheirToken) {
  const std::string content(300, 'q');
  fake_.store().put_file("/f", content);
  fake_.store().make_folders("/dir");
  ASSERT_EQ(connect_account(), CommandResult::Ok);
  const auto target = local_ / "r";
  // 100 of the 300 bytes are there already. The token is expired before the transfer, so the
  // renewal falls into the resume.
  test::write_partial_download(target, content.substr(0, 100));
  fake_.expire_access_tokens();
  forget();
  ASSERT_EQ(transfer(drive_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(renewals().size(), 1u);
  const auto got = calls("GET", "/drive/v1/files/" + id_of("/f")).back();
  // This is the last request for the content, sent after the renewal. It must still carry the
  // range, or the whole file would be appended to the first 100 bytes.
  EXPECT_EQ(got.header("Range"), "bytes=100-");
  EXPECT_EQ(got.query, "form=content");
  EXPECT_EQ(bytes_of(target), content);

  // A 200 instead of a 206 means the body starts at byte 0. The two bytes already there must be
  // overwritten, as appending would give 302 bytes.
  fake_.service().script("GET", "/drive/v1/files/" + id_of("/f"),
                         {FakeResponse::text(200, content)});
  test::write_partial_download(target, "qq");
  forget();
  ASSERT_EQ(transfer(drive_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);
  EXPECT_TRUE(
      logged("The server ignored the resume request, so the whole file is being downloaded"));

  // Marks the finished file as a partial download again, so the resume starts with all 300 bytes
  // in place. The listing gives the same size, which is enough to stop without asking for the
  // content.
  test::mark_partial_download(target);
  fake_.service().clear();
  forget();
  ASSERT_EQ(transfer(drive_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(calls("GET", "/drive/v1/files/" + id_of("/f")).empty());

  // A folder has no content to fetch, so for a download its name counts as missing.
  for (const std::string name : {"missing", "dir"}) {
    forget();
    EXPECT_EQ(transfer(drive_, local_ / "g", {}, name, false), CommandResult::Failed);
    EXPECT_TRUE(logged_error(name + " doesn't exist.")) << name;
  }
  const auto rejected = FakeResponse::json(R"({"error":{"message":"expired"}})", 401);
  // The download follows the same rule as listings: the first 401 leads to a renewal and the
  // second ends the transfer for good.
  fake_.service().script("GET", "/drive/v1/files/" + id_of("/f"), {rejected, rejected});
  forget();
  EXPECT_EQ(transfer(drive_, local_ / "h", {}, "f", false), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("Huawei Drive error (401): expired"));
}

// The backend was never connected here, so both refusals come from the backend itself and don't
// depend on the account.
TEST_F(HuaweiDriveTest, PermissionsAndRawCommandsAreRefused) {
  EXPECT_EQ(run(drive_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Huawei Drive has no file permissions to change."));
  EXPECT_EQ(run(drive_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Huawei Drive can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
