// The Zoho WorkDrive backend against a WorkDrive account written from the API the backend
// relies on (no WorkDrive account can be reached here): the servers of each region, the names
// uploads carry, upload ids, cursors, rejected tokens read from their body, items, sign-in to My
// Space or a chosen root, listings in cursor pages, paths under exact names, folder and file
// operations with renames that never replace and mend a failed move, form and streamed
// uploads, downloads with resume, and the error sentences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/zoho/backend.hpp"
#include "oauth_drive_fixture.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_zoho.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zoho::ZohoBackend;
using zoho::ZohoNameUse;
using zoho::ZohoRejection;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(ZohoParts, EachRegionAndEachNamedServerGiveTheFourServers) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string region;
    zoho::ZohoEndpoints endpoints;
  };
  // Without a host of its own, a site spreads over four servers that share the region as their
  // ending: interface, downloads, uploads and accounts.
  const auto region = [](std::string r) {
    return zoho::ZohoEndpoints{
        "https://workdrive.zoho." + r + "/api/v1", "https://download.zoho." + r + "/v1/workdrive",
        "https://upload.zoho." + r + "/workdrive-api/v1", "https://accounts.zoho." + r};
  };
  // A named server plays all four parts, told apart by path. This is what lets one fake server
  // stand in for the whole service in the tests below.
  const auto named = [](std::string base) {
    return zoho::ZohoEndpoints{base + "/api/v1", base + "/v1/workdrive", base + "/workdrive-api/v1",
                               base};
  };
  // A blank region means "com", and spaces around one are cut. Zoho's own host name, in any case
  // and with a slash, doesn't count as a named server, so "jp" still picks the hosts. A real named
  // server wins over the region, as the row with "eu" shows. Port 443 disappears under https,
  // while 8443 stays.
  const std::vector<Case> cases = {
      {"", 0, "", region("com")},
      {"", 0, "   ", region("com")},
      {"", 0, " eu ", region("eu")},
      {"", 0, "com.au", region("com.au")},
      {"WorkDrive.Zoho.COM/", 0, "jp", region("jp")},
      {"files.example.com", 0, "eu", named("https://files.example.com")},
      {"files.example.com", 443, "", named("https://files.example.com")},
      {"files.example.com", 8443, "", named("https://files.example.com:8443")},
      {" http://127.0.0.1:8080/ ", 0, "", named("http://127.0.0.1:8080")},
  };
  for (const auto& c : cases) {
    core::Server site;
    site.host = c.host;
    site.port = c.port;
    // An empty region leaves the setting out altogether, so the first row tests a missing setting
    // and the second a blank one.
    if (!c.region.empty()) core::server_set_extra_setting(site, "region", c.region);
    EXPECT_EQ(zoho::zoho_endpoints(site), c.endpoints) << c.host << " " << c.region;
  }
  // A region goes into every host name, the sign-in's included: only one of Zoho's is taken.
  for (const std::string region : {"com.evil.example", "evil.example/", " com.au.evil "}) {
    core::Server site;
    core::server_set_extra_setting(site, "region", region);
    const auto endpoints = zoho::zoho_endpoints(site);
    // The error is read next, which is only valid when there are no endpoints; hence the ASSERT.
    ASSERT_FALSE(endpoints) << region;
    // The sentence quotes the region after trimming, so " com.au.evil " is shown without its
    // spaces. It also shows that starting with a real region is not enough: the whole value has to
    // match.
    EXPECT_EQ(endpoints.error(), "Zoho has no region \"" +
                                     std::string(core::trim_unicode_whitespace(region)) +
                                     "\". Pick one from the list.");
  }
}

TEST(ZohoParts, NamesTravelFormEncodedOnceOrTwice) {
  // Form encoding turns a space into "+", so a real "+" must become %2B to stay distinct. Other
  // characters are encoded byte by byte in UTF-8, which gives two escapes for the accented letter,
  // and "%" is encoded as well, so text that looks encoded survives.
  const std::vector<std::pair<std::string, std::string>> form = {
      {"a b", "a+b"},         {"a+b", "a%2Bb"},         {"a/b", "a%2Fb"},
      {"\xc3\xa9", "%C3%A9"}, {"-._~Az09", "-._~Az09"}, {"%20", "%2520"},
  };
  for (const auto& [text, encoded] : form) EXPECT_EQ(zoho::zoho_form_encode(text), encoded) << text;
  // A name in the form upload's query is encoded twice: "a b.txt" becomes "a+b.txt" and then
  // "a%2Bb.txt". The stream header takes one pass. Mixing up the two would store files under names
  // with stray "+" or "%" in them.
  const struct {
    std::string name;
    ZohoNameUse use;
    std::string wire;
  } names[] = {
      {"a b.txt", ZohoNameUse::FormQuery, "a%2Bb.txt"},
      {"\xc3\xa4.txt", ZohoNameUse::FormQuery, "%25C3%25A4.txt"},
      {"a+b.txt", ZohoNameUse::FormQuery, "a%252Bb.txt"},
      {"a b.txt", ZohoNameUse::StreamHeader, "a+b.txt"},
      {"a+b.txt", ZohoNameUse::StreamHeader, "a%2Bb.txt"},
      {"\xc3\xa4.txt", ZohoNameUse::StreamHeader, "%C3%A4.txt"},
  };
  for (const auto& n : names) EXPECT_EQ(zoho::zoho_upload_name(n.name, n.use), n.wire) << n.name;
}

TEST(ZohoParts, UploadIdsCursorsRejectionsAndItems) {
  std::array<std::uint8_t, 16> bytes{};
  // Multiplying by 17 (0x11) gives bytes whose two hex digits are equal, 0x00 to 0xff, so any
  // digit that moved or changed is visible in the text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  // 00 11 22 ... ff: the 13th and 17th digit (6 and 8) dropped, "4" and "a" in their place.
  EXPECT_EQ(zoho::zoho_upload_id(bytes), "00112233-4455-4677-a899-aabbccddeeff");

  // The cursor is the page[next] parameter of the "next" link, form-decoded: "a+b%2Fc" gives "a
  // b/c". The link may be relative, and the first of two values counts. It is taken only if
  // has_next is the boolean true; the string "true", a missing or unparsable link, and one without
  // the parameter all mean the last page.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cursors = {
      {R"({"links":{"cursor":{"has_next":true,"next":"https://x/f?page%5Blimit%5D=1000&page%5Bnext%5D=a+b%2Fc"}}})",
       "a b/c"},
      {R"({"links":{"cursor":{"has_next":true,"next":"/f?page%5Bnext%5D=1&page%5Bnext%5D=2"}}})",
       "1"},
      {R"({"links":{"cursor":{"has_next":false,"next":"/f?page%5Bnext%5D=1"}}})", std::nullopt},
      {R"({"links":{"cursor":{"has_next":"true","next":"/f?page%5Bnext%5D=1"}}})", std::nullopt},
      {R"({"links":{"cursor":{"has_next":true}}})", std::nullopt},
      {R"({"links":{"cursor":{"has_next":true,"next":"/f?page%5Blimit%5D=1"}}})", std::nullopt},
      {R"({"links":{"cursor":{"has_next":true,"next":"http://[x"}}})", std::nullopt},
      {R"({"links":{"cursor":{"has_next":true,"next":7}}})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
  };
  for (const auto& [reply, cursor] : cursors) {
    // The readers get a string they may change, so each is given its own copy and the row stays
    // intact for the failure message.
    std::string text = reply;
    const auto page = zoho::zoho_read_page(text);
    ASSERT_TRUE(page) << reply;
    EXPECT_EQ(page->next, cursor) << reply;
    // The cursor read ahead of the items (the listing's first step) is the same.
    std::string again = reply;
    const auto next = zoho::zoho_read_page_next(again);
    ASSERT_TRUE(next) << reply;
    EXPECT_EQ(*next, cursor) << reply;
  }
  // The reply lacks its last brace. The text is set again before the second reader, so that one
  // judges the same input whatever the first did to it. Both must fail: a cut reply must not pass
  // for a short page.
  std::string garbled = R"({"data":[{"id":"z"}])";
  EXPECT_FALSE(zoho::zoho_read_page(garbled));
  garbled = R"({"data":[{"id":"z"}])";
  EXPECT_FALSE(zoho::zoho_read_page_next(garbled));

  // R008 is looked for first and wins even when the scope error stands beside it, also in a body
  // that isn't JSON. The scope error is known by its title, not its id: F7003 alone means an
  // expired token, as does an empty body. This order decides whether a token is renewed.
  const std::vector<std::pair<std::string, ZohoRejection>> rejections = {
      {R"({"errors":[{"id":"R008"}]})", ZohoRejection::MissingItem},
      {R"({"errors":[{"id":"F7003","title":"INVALID_OAUTHSCOPE"}]})", ZohoRejection::MissingScope},
      {"INVALID_OAUTHSCOPE R008", ZohoRejection::MissingItem},
      {R"({"errors":[{"id":"F7003"}]})", ZohoRejection::Expired},
      {"", ZohoRejection::Expired},
  };
  for (const auto& [body, meaning] : rejections) {
    EXPECT_EQ(zoho::zoho_read_rejection(body), meaning) << body;
  }

  using core::FileTime;
  // A time may be a number or a string, with a sign: "-1000" is one second before 1970. A
  // fraction, a lone "-" or a number too large for 64 bits gives no time, yet the item stays. Only
  // the boolean true makes a folder. A negative size is unknown. An item without a text id, or
  // whose attributes aren't an object, can't be used and is skipped.
  const std::pair<const char*, std::optional<CloudListItem>> items[] = {
      {R"({"id":"z","attributes":{"name":"n","is_folder":true,"storage_info":{"size_in_bytes":9},"modified_time_in_millisecond":1700000000123}})",
       CloudListItem{9, "z", true, "n", FileTime(std::chrono::milliseconds(1700000000123))}},
      {R"({"id":"z","attributes":{"name":"n","is_folder":"yes","modified_time_in_millisecond":"1700000000000"}})",
       CloudListItem{std::nullopt, "z", false, "n", FileTime(std::chrono::seconds(1700000000))}},
      {R"({"id":"z","attributes":{"name":"n","modified_time_in_millisecond":"-1000"}})",
       CloudListItem{std::nullopt, "z", false, "n", FileTime(std::chrono::seconds(-1))}},
      {R"({"id":"z","attributes":{"name":"n","modified_time_in_millisecond":"+5"}})",
       CloudListItem{std::nullopt, "z", false, "n", FileTime(std::chrono::milliseconds(5))}},
      {R"({"id":"z","attributes":{"name":"n","storage_info":{"size_in_bytes":-1},"modified_time_in_millisecond":1.5e12}})",
       CloudListItem{std::nullopt, "z", false, "n", std::nullopt}},
      {R"({"id":"z","attributes":{"name":"n","modified_time_in_millisecond":"-"}})",
       CloudListItem{std::nullopt, "z", false, "n", std::nullopt}},
      {R"({"id":"z","attributes":{"name":"n","modified_time_in_millisecond":"99999999999999999999"}})",
       CloudListItem{std::nullopt, "z", false, "n", std::nullopt}},
      {R"({"id":"z","attributes":"n"})", std::nullopt},
      {R"({"attributes":{"name":"n"}})", std::nullopt},
      {R"({"id":1,"attributes":{"name":"n"}})", std::nullopt},
  };
  for (const auto& [text, item] : items) {
    std::string reply = std::string(R"({"data":[)") + text + "]}";
    const auto page = zoho::zoho_read_page(reply);
    ASSERT_TRUE(page) << text;
    // An item is either read or counted as skipped, never both and never neither. The count
    // matters because the listing reports how many it left out. The ASSERT also guards the access
    // to the first item below.
    ASSERT_EQ(page->items.size(), item ? 1u : 0u) << text;
    EXPECT_EQ(page->skipped, item ? 0u : 1u) << text;
    if (item) {
      EXPECT_EQ(page->items[0], *item) << text;
    }
  }
}

// --- Against the fake account ------------------------------------------------------------

// Renewed tokens keep the stored refresh token.
test::FakeOAuthServer::Settings zoho_oauth() {
  auto settings = test::FakeZoho::oauth_settings();
  // The reply has no refresh_token on purpose. Its access token, "fresh-access", is the one the
  // renewal test later tells the fake to accept.
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"Zoho-oauthtoken","expires_in":3600})";
  return settings;
}

// The fixture joins the real backend to a fake account served by the same server as the sign-in.
// Tests change the store through fake_, act through the inherited helpers, and check both the
// remote state and the requests that were sent.
class ZohoTest : public OAuthDriveTest<ZohoBackend> {
 protected:
  ZohoTest() {
    site_.protocol = core::kProtocolZoho;
    // A site with a named host sends all four kinds of request there, so this one address puts
    // interface, uploads, downloads and sign-in on the fake.
    site_.host = oauth_.service().base_url();
    core::server_set_extra_setting(site_, "client_id", "quillon-test-client");
    // No test here signs in through a browser. If a change sends one there, nothing is opened and
    // the wait ends after a second instead of holding up the run.
    SignInSettings settings;
    settings.browser_timeout = 1s;
    settings.open_browser = [](const std::string&) {};
    settings.redirect_port = test::test_redirect_port();
    backend_.set_sign_in_settings(settings);
  }
  // The fake notes requests it finds wrong while a test runs. Checking at the end makes such a
  // note fail the test even when the backend's result looked right. The members still exist while
  // this body runs.
  ~ZohoTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  std::vector<RecordedRequest> calls(std::string_view method, std::string_view fragment) {
    std::vector<RecordedRequest> out;
    for (auto& r : oauth_.service().requests()) {
      // The fragment may stand anywhere in the path, so "/upload" finds form and stream uploads
      // alike, while "/stream/upload" finds only streams. Choose it long enough when two requests
      // must be told apart.
      if (r.method == method && r.path.find(fragment) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& r : oauth_.service().requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::optional<test::FakeItem> remote(std::string_view path) {
    // Reads the fake's store directly, so a check doesn't depend on the backend's cache or its own
    // path lookup.
    return fake_.store().resolve(path);
  }
  std::string folder(const std::string& parent, const std::string& name) {
    return fake_.store().add_folder(parent, name);
  }

  // The order of these three matters: fake_ is built on oauth_, and root_ is read from fake_.
  // Members are initialised in the order they are declared.
  test::FakeOAuthServer oauth_{zoho_oauth()};
  test::FakeZoho fake_{oauth_};
  std::string root_ = fake_.my_space();
};

TEST_F(ZohoTest, SignsInAndFindsMySpaceOrTheChosenRoot) {
  // With several teams the first is taken, and the log says which one and how to choose another.
  // That costs four requests: the user, the teams, the member in the team, and that member's
  // private space.
  fake_.set_account("TEAM", {"Team One", "Team Two", "Team Three"});
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(backend_.root_id(), root_);
  EXPECT_THAT(paths(),
              ElementsAre("GET /api/v1/users/me", "GET /api/v1/users/u1/teams",
                          "GET /api/v1/teams/t1/currentuser", "GET /api/v1/users/m1/privatespace"));
  auto lines = events().second;
  EXPECT_TRUE(has_line(
      lines, fmt::format("Opening a connection to {}/api/v1\u2026", oauth_.service().base_url())));
  EXPECT_TRUE(has_line(lines, "Signed in as alice@example.com"));
  EXPECT_TRUE(has_line(
      lines, "Using My Space in team Team One; enter a root folder ID to use another one"));
  EXPECT_EQ(backend_.upload_cutoff(), 10 * kMiB);
  const auto sent = calls("GET", "/users/me").at(0);
  EXPECT_EQ(sent.header("Authorization"), "Zoho-oauthtoken stored-access");
  EXPECT_EQ(sent.header("Accept"), "application/vnd.api+json");

  // A personal account has no team to look through, so two requests are enough.
  fake_.set_account("PERSONAL", {});
  oauth_.service().clear();
  ZohoBackend personal;
  ASSERT_EQ(connect_with(personal), CommandResult::Ok);
  EXPECT_THAT(paths(), ElementsAre("GET /api/v1/users/me", "GET /api/v1/users/u1/privatespace"));

  // The cutoff is given in MiB and never falls below 10: "4" and "0" are raised to it, and text
  // that isn't a number counts as unset. "64" is taken as it stands.
  const std::vector<std::pair<std::string, std::uint64_t>> cutoffs = {
      {"4", 10 * kMiB}, {"64", 64 * kMiB}, {"0", 10 * kMiB}, {"abc", 10 * kMiB}};
  // A chosen root is used after trimming and ends the search for My Space: only the user is asked
  // for, which still proves the token.
  core::server_set_extra_setting(site_, "root_folder_id", " team-folder ");
  for (const auto& [setting, bytes] : cutoffs) {
    core::server_set_extra_setting(site_, "upload_cutoff", setting);
    oauth_.service().clear();
    ZohoBackend chosen;
    ASSERT_EQ(connect_with(chosen), CommandResult::Ok);
    EXPECT_EQ(chosen.root_id(), "team-folder");
    EXPECT_EQ(chosen.upload_cutoff(), bytes) << setting;
    EXPECT_THAT(paths(), ElementsAre("GET /api/v1/users/me"));
  }
}

TEST_F(ZohoTest, SignInFailuresSaySo) {
  const std::string refused =
      "Zoho didn't accept the sign-in. Check the region, client ID and secret, or sign in again.";
  // Two lines are expected: the particular reason and then the general refusal. The result is
  // final, as trying again can't give the account a team.
  fake_.set_account("TEAM", {});
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_FALSE(backend_.is_connected());
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines,
                       "Your Zoho account has no WorkDrive team. Enter a root folder ID in the "
                       "site's settings."));
  EXPECT_TRUE(has_line(lines, refused));

  fake_.set_account("PERSONAL", {});
  // The reply is well formed but lists no space, so there is no root to work from and the
  // connection fails.
  oauth_.service().script("GET", "/api/v1/users/u1/privatespace",
                          {FakeResponse::json(R"({"data":[]})")});
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(
      has_line(events().second,
               "Couldn't find your My Space. Enter a root folder ID in the site's settings."));

  // No token is accepted now, neither the stored nor a renewed one, which leaves just the general
  // sentence.
  fake_.accept_tokens({});
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(has_line(events().second, refused));

  // Tokens would cross the network unencrypted to this host, so the attempt ends with a line that
  // names plain HTTP.
  site_.host = "http://files.example.com";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_THAT(events().second, ::testing::Contains(HasSubstr("is plain HTTP")));
}

TEST_F(ZohoTest, ARejectedTokenIsReadRenewedOnceAndASecondRefusalFails) {
  fake_.set_account("PERSONAL", {});
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Takes the events of signing in out of the way, so the checks below see only what the listings
  // cause.
  events();
  // Both bodies come with status 401 but neither means an old token. In the first, R008 outweighs
  // the scope title, so only this one item fails; in the second, the permission is missing for
  // everything, so the failure is final.
  const struct {
    std::string body;
    CommandResult result;
    std::string line;
  } bodies[] = {
      {R"({"errors":[{"id":"R008","title":"INVALID_OAUTHSCOPE"}]})", CommandResult::Failed,
       "The item doesn't exist or you have no access to it"},
      {R"({"errors":[{"id":"F7001","title":"INVALID_OAUTHSCOPE"}]})", CommandResult::FailedFinal,
       "The sign-in lacks a permission Quillon needs. Sign out in the site's settings and "
       "connect again."},
  };
  for (const auto& b : bodies) {
    oauth_.service().script("GET", "/api/v1/files/", {FakeResponse::json(b.body, 401)});
    EXPECT_EQ(list_outcome({}), b.result);
    auto [renewed, lines] = events();
    // No renewal may have happened: a new token would carry the same permissions and earn the same
    // answer.
    EXPECT_TRUE(renewed.empty());
    EXPECT_TRUE(has_line(lines, b.line));
  }

  // Now the stored token really is out of date. The listing succeeds after one renewal, which is
  // also passed on so that the new token can be stored.
  fake_.accept_tokens({"fresh-access"});
  ASSERT_TRUE(list({}));
  auto [renewed, lines] = events();
  EXPECT_EQ(count_line(lines, "Access token rejected, getting a new one\u2026"), 1u);
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].access_token, "fresh-access");

  fake_.accept_tokens({"none"});
  oauth_.service().clear();
  EXPECT_EQ(list_outcome({}), CommandResult::FailedFinal);
  // Two requests: the first try and one more with the renewed token. A second refusal ends it, so
  // a server that turns down every token can't cause an endless loop.
  EXPECT_EQ(calls("GET", "/api/v1/files/").size(), 2u);
  test::write_file(local_ / "u", "u");
  oauth_.service().clear();
  EXPECT_EQ(upload(local_ / "u", {}, "u"), CommandResult::FailedFinal);
  EXPECT_EQ(calls("POST", "/upload").size(), 1u);  // an upload is not sent twice
  events();
}

TEST_F(ZohoTest, ListsInCursorPagesAndDropsTheUnusable) {
  const std::string big = folder(root_, "big");
  for (int i = 0; i < 2500; ++i) fake_.store().add_file(big, fmt::format("f{:04}", i), "x");
  folder(root_, "sub");
  // Neither name can be a local file's: ".." would lead out of the folder and the other holds a
  // line break. Both are left out and counted together in one line.
  fake_.store().add_file(root_, "..", "x");
  fake_.store().add_file(root_, "a\nb", "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  auto top = list({});
  ASSERT_TRUE(top);
  EXPECT_THAT(names(top), ElementsAre("big/", "sub/"));
  // A folder carries no size in a listing, whatever the service says about its contents.
  EXPECT_FALSE(top->entries[0].size);
  EXPECT_TRUE(
      has_line(events().second, "Skipped 2 entries whose names cannot be used, such as \"..\"."));

  oauth_.service().clear();
  // The fake hands out at most 1000 items at a time, so 2500 take three requests. The first starts
  // at "0"; the fake's cursors contain a space, "p 1000", which shows that a cursor is decoded
  // from the link and encoded again, as %20.
  fake_.set_page_size(1000);
  auto listing = list({"big"});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 2500u);
  EXPECT_EQ(listing->entries[7].size, 1u);
  EXPECT_TRUE(listing->entries[7].mtime);
  const auto pages = calls("GET", "/files");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].query, "page%5Blimit%5D=1000&page%5Bnext%5D=0");
  EXPECT_EQ(pages[1].query, "page%5Blimit%5D=1000&page%5Bnext%5D=p%201000");
  EXPECT_EQ(pages[2].query, "page%5Blimit%5D=1000&page%5Bnext%5D=p%202000");
  EXPECT_EQ(backend_.home_path(), oauth_unix_path({"big"}));

  fake_.repeat_cursors(true);
  oauth_.service().clear();
  EXPECT_EQ(list_outcome({"big"}), CommandResult::Failed);
  // The second page names the same cursor as the first. The listing stops there and fails, as
  // following it would fetch the same page for ever.
  EXPECT_EQ(calls("GET", "/files").size(), 2u);
  EXPECT_TRUE(has_line(events().second, kListingRepeatedMarker));

  EXPECT_EQ(list_outcome({"missing"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Folder /missing not found"));
  // A listing that fails leaves the home path alone; it still names the last folder that was
  // listed whole.
  EXPECT_EQ(backend_.home_path(), oauth_unix_path({"big"}));
}

TEST_F(ZohoTest, FolderOperations) {
  const std::string a = folder(root_, "a");
  fake_.store().add_file(a, "keep", "k");
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();
  EXPECT_EQ(mkdir({"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(remote("/a/b/c"));
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "Creating folder /a/b/c\u2026"));
  EXPECT_EQ(count_line(lines, "Creating folder b\u2026"), 1u);
  EXPECT_EQ(count_line(lines, "Creating folder c\u2026"), 1u);
  // "a" exists, so only "b" and "c" are created, one request each. The log has one line for the
  // path asked for and one for each folder that is really made.
  EXPECT_EQ(calls("POST", "/api/v1/files").size(), 2u);
  oauth_.service().clear();
  EXPECT_EQ(mkdir({"a", "b", "c"}), CommandResult::Ok);
  // The ids of all three folders are in the cache from the call before, so the path is known to
  // exist without asking again.
  EXPECT_EQ(oauth_.service().request_count(), 0u);
  EXPECT_EQ(mkdir({"a", "keep", "x"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "A file named keep already exists"));
  // A creation whose reply gives an empty id made no folder this client could name.
  oauth_.service().script(
      "POST", "/api/v1/files",
      {FakeResponse::json(R"({"data":{"id":"","attributes":{"name":"blank"}}})", 201)});
  EXPECT_EQ(mkdir({"a", "blank"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The server created the folder but returned no ID"));
  // An empty id in the cache would be used as the parent of later requests, so the failed creation
  // must leave no entry.
  EXPECT_FALSE(backend_.cache().find({"a", "blank"}));

  oauth_.service().clear();
  EXPECT_EQ(rmdir({}, "/"), CommandResult::Failed);
  // ".." from /a is the root, just as "/" is. Both are recognised from the path alone, before any
  // request.
  EXPECT_EQ(rmdir({"a"}, ".."), CommandResult::Failed);
  EXPECT_EQ(count_line(events().second, "The root folder can't be removed."), 2u);
  EXPECT_EQ(oauth_.service().request_count(), 0u);
  EXPECT_EQ(rmdir({}, "a"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The folder isn't empty."));
  // A file's name is answered as a folder that isn't there, so this call can't delete a file.
  EXPECT_EQ(rmdir({"a"}, "keep"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Folder /a/keep not found"));
  EXPECT_EQ(rmdir({"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(remote("/a/b/c"));
  // The cache has to forget a removed folder; otherwise making it again would be answered from the
  // cache and create nothing.
  EXPECT_FALSE(backend_.cache().find({"a", "b", "c"}));

  fake_.store().add_file(a, "one", "1");
  const std::string three = fake_.store().add_file(a, "three", "3");
  // "two" is missing and "b" is a folder, and both are reported as files not found. The batch goes
  // on after each, so "three" at the end is still deleted and only the result tells that something
  // failed.
  EXPECT_EQ(delete_files({"a"}, {"one", "two", "b", "three"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/a/one"));
  EXPECT_FALSE(remote("/a/three"));
  EXPECT_TRUE(remote("/a/b"));
  EXPECT_EQ(fake_.trashed().back(), three);
  lines = events().second;
  EXPECT_TRUE(has_line(lines, "Deleting /a/two"));
  EXPECT_TRUE(has_line(lines, "File /a/two not found"));
  EXPECT_TRUE(has_line(lines, "File /a/b not found"));
}

TEST_F(ZohoTest, RenamesNeverReplaceAndAFailedMovePutsTheNameBack) {
  const std::string a = folder(root_, "a");
  const std::string b = folder(root_, "b");
  fake_.store().add_file(a, "x", "x");
  fake_.store().add_file(a, "y", "y");
  fake_.store().add_file(b, "taken", "t");
  const std::string moving = folder(a, "dir");
  fake_.store().add_file(moving, "inner", "i");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Puts /a/dir and what lies in it into the cache. Without this, the later checks that these
  // entries are gone would pass on an empty cache.
  ASSERT_TRUE(list({"a", "dir"}));

  // The rows build on each other: the first turns "x" into "X", and the later ones start from
  // there, so their order must stay. A change of name alone or of folder alone is one PATCH, no
  // change at all is none, and a taken target is refused before any. Doing both takes three: a
  // temporary name, the move, then the final name.
  const struct {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    CommandResult result;
    std::vector<std::string> sent;  // the PATCH requests
  } cases[] = {
      {{"a"}, "x", {"a"}, "X", CommandResult::Ok, {"PATCH /api/v1/files/"}},
      {{"a"}, "X", {"a"}, "X", CommandResult::Ok, {}},
      {{"a"}, "X", {"a"}, "y", CommandResult::Failed, {}},
      {{"a"}, "X", {"b"}, "X", CommandResult::Ok, {"PATCH /api/v1/files"}},
      {{"b"}, "X", {"b"}, "taken", CommandResult::Failed, {}},
      {{"a"},
       "dir",
       {"b"},
       "renamed",
       CommandResult::Ok,
       {"PATCH /api/v1/files/", "PATCH /api/v1/files", "PATCH /api/v1/files/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_name + " to " + c.to_name);
    oauth_.service().clear();
    EXPECT_EQ(rename(c.from, c.from_name, c.to, c.to_name), c.result);
    std::vector<std::string> patches;
    for (const auto& r : calls("PATCH", "/api/v1/files")) {
      // Renames go to the item's own address and moves to the collection's. The item's id is cut
      // off here so that rows can be compared without knowing it.
      patches.push_back(r.method + " " + (r.path == "/api/v1/files" ? r.path : "/api/v1/files/"));
    }
    EXPECT_EQ(patches, c.sent);
  }
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "/a/y already exists."));
  EXPECT_TRUE(has_line(lines, "/b/taken already exists."));
  EXPECT_EQ(remote("/a/y")->bytes, "y");
  EXPECT_EQ(remote("/b/taken")->bytes, "t");
  EXPECT_EQ(remote("/b/X")->bytes, "x");
  EXPECT_TRUE(remote("/b/renamed/inner"));
  // Moving a folder changes the path of all it holds, so the old path and those below it must
  // leave the cache. The id stays the same through the move, which the check on /b/renamed shows.
  EXPECT_FALSE(backend_.cache().find({"a", "dir"}));
  EXPECT_FALSE(backend_.cache().find({"a", "dir", "inner"}));
  EXPECT_EQ(backend_.cache().find({"b", "renamed"})->id, moving);

  // Moving and renaming at once: a refused move leaves the item under its own name.
  fake_.fail_moves(403);
  // From here on every PATCH counts: the temporary name, the move the fake refuses with 403, and
  // the change back.
  oauth_.service().clear();
  EXPECT_EQ(rename({"a"}, "y", {"b"}, "z"), CommandResult::FailedFinal);
  const auto patches = calls("PATCH", "/api/v1/files");
  ASSERT_EQ(patches.size(), 3u);
  // The temporary name has a random ending, so it is taken from the request that was sent and then
  // looked for in the log line, which must name the very same one.
  const std::string temporary = json::parse(patches[0].body)["data"]["attributes"]["name"];
  EXPECT_THAT(temporary, ::testing::MatchesRegex("quillonTemp[a-z0-9]{8}"));
  EXPECT_EQ(json::parse(patches[2].body)["data"]["attributes"]["name"], "y");
  EXPECT_TRUE(has_line(events().second,
                       fmt::format("/a/y could not be moved to /b/z; its temporary name {} was "
                                   "changed back to y.",
                                   temporary)));
  EXPECT_EQ(remote("/a/y")->bytes, "y");
}

TEST_F(ZohoTest, TransfersRoundTripAsFormsOrStreams) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::uint64_t cutoff = 10 * kMiB;
  // The sizes sit on both sides of the 10 MiB limit. 10485759 bytes still go as a form; 10485760
  // and 10485761 are streamed, as a file of exactly the cutoff counts as large.
  const std::vector<std::uint64_t> sizes = {0, 1, cutoff - 1, cutoff, cutoff + 1};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    oauth_.service().clear();
    const auto source = local_ / fmt::format("up-{}", size);
    test::write_random_file(source, size, size + 3);
    const std::string name = fmt::format("a b {}.bin", size);
    // The folder In doesn't exist before the first round: an upload creates its missing parent
    // unless told otherwise, and later rounds find it there.
    ASSERT_EQ(upload(source, {"In"}, name), CommandResult::Ok);
    EXPECT_EQ(remote("/In/" + name)->bytes, test::read_file(source));
    const auto forms = calls("POST", "/api/v1/upload");
    const auto streams = calls("POST", "/stream/upload");
    EXPECT_EQ(forms.size(), size < cutoff ? 1u : 0u);
    EXPECT_EQ(streams.size(), size < cutoff ? 0u : 1u);
    if (!forms.empty()) {
      // The form carries the name twice in different dress: encoded two times in the query, where
      // the spaces become %2B, and as plain text in the body. The stream's header has it encoded
      // once, with "+" for a space.
      EXPECT_THAT(forms[0].query, HasSubstr(fmt::format("filename=a%2Bb%2B{}.bin&", size)));
      EXPECT_THAT(forms[0].body, HasSubstr(fmt::format("filename=\"{}\"", name)));
    } else {
      EXPECT_EQ(streams[0].header("x-filename"), fmt::format("a+b+{}.bin", size));
    }
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(download(back, {"In"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
  // Only streamed uploads carry an upload id. Two of the five sizes are streamed, and each needs
  // an id of its own.
  EXPECT_EQ(fake_.upload_ids().size(), 2u);
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "Transfer complete, 1 bytes"));
  EXPECT_TRUE(has_line(lines, "Transfer complete"));
  // Each upload is announced once.
  for (const std::uint64_t size : sizes) {
    const auto source = local_ / fmt::format("up-{}", size);
    EXPECT_EQ(count_line(lines, "Uploading " + source.string()), 1u) << size;
  }
}

TEST_F(ZohoTest, DownloadsResumeByTheRule) {
  const std::string content(3000, 'r');
  fake_.store().add_file(root_, "f", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  // 1000 of 3000 bytes are there, so the download asks from offset 1000 on, and the joined file
  // must equal the whole.
  test::write_partial_download(local_ / "f", content.substr(0, 1000));
  ASSERT_EQ(download(local_ / "f", {}, "f", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "f"), content);
  EXPECT_EQ(calls("GET", "/download/").back().header("Range"), "bytes=1000-");
  // The file is now complete and the remote size is known to be 3000, so there is nothing left to
  // fetch and the log says so.
  ASSERT_EQ(download(local_ / "f", {}, "f", true, 3000), CommandResult::Ok);
  EXPECT_TRUE(has_line(events().second, "The local copy is already complete"));

  EXPECT_EQ(download(local_ / "nothing", {}, "missing"), CommandResult::Failed);
  // The remote file is looked up before the local one is created, so a failed download leaves no
  // empty file.
  EXPECT_FALSE(std::filesystem::exists(local_ / "nothing"));
  EXPECT_TRUE(has_line(events().second, "File /missing not found"));
}

TEST_F(ZohoTest, UploadRefusalsHaveTheirSentences) {
  const std::string docs = folder(root_, "Docs");
  folder(docs, "sub");
  fake_.store().add_file(root_, "plain", "p");
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_TRUE(list({"Docs"}));
  test::write_file(local_ / "s", "small");
  events();
  oauth_.service().clear();
  // The upload is announced first, as every service's is; a refusal then says its sentence.
  const std::string announced = "Uploading " + (local_ / "s").string();
  EXPECT_EQ(upload(local_ / "s", {"Docs"}, "sub"), CommandResult::Failed);
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "A folder named sub already exists"));
  EXPECT_EQ(count_line(lines, announced), 1u);
  // The last argument turns off the making of missing parents, so the absent folder is an error
  // here, unlike in the round trip.
  EXPECT_EQ(upload(local_ / "s", {"Nowhere"}, "s", false), CommandResult::Failed);
  lines = events().second;
  EXPECT_TRUE(has_line(lines, "Folder /Nowhere not found"));
  EXPECT_EQ(count_line(lines, announced), 1u);
  // A file stands where the folder should be. Parents may be created in this call, but a file
  // can't serve as one, so it fails like a missing folder.
  EXPECT_EQ(upload(local_ / "s", {"plain"}, "s"), CommandResult::Failed);
  lines = events().second;
  EXPECT_TRUE(has_line(lines, "Folder /plain not found"));
  EXPECT_EQ(count_line(lines, announced), 1u);
  // All three refusals fell before anything was changed: no content was sent and no folder was
  // made.
  EXPECT_TRUE(calls("POST", "/upload").empty());
  EXPECT_TRUE(calls("POST", "/api/v1/files").empty());

  // The upload succeeded by its status, but the reply gives no usable id: once the list is
  // missing, once the id is empty. Without an id the file can't be addressed later, so it counts
  // as failed and isn't cached.
  for (const char* reply : {R"({"data":{}})", R"({"data":[{"attributes":{"resource_id":""}}]})"}) {
    oauth_.service().script("POST", "/api/v1/upload", {FakeResponse::json(reply)});
    EXPECT_EQ(upload(local_ / "s", {"Docs"}, "s"), CommandResult::Failed) << reply;
    EXPECT_TRUE(has_line(events().second, "The server's upload reply named no file")) << reply;
    EXPECT_FALSE(backend_.cache().find({"Docs", "s"})) << reply;
  }
  // A local file that can't be opened is final: another attempt would meet the same.
  EXPECT_EQ(upload(local_ / "missing", {"Docs"}, "s"), CommandResult::FailedFinal);
}

TEST_F(ZohoTest, ACancelledUploadLeavesNothingBehind) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // 11 MiB is over the 10 MiB cutoff, so the upload takes the stream route, which is the one
  // scripted to answer late.
  test::write_random_file(local_ / "big", 11 * kMiB, 13);
  auto slow = FakeResponse::json("{}");
  slow.head_delay = 5s;
  oauth_.service().script("POST", "/workdrive-api/v1/stream/upload", {std::move(slow)});
  // The cancel waits until the fake has seen the upload and then 20 ms more, so it falls within
  // the five seconds before the reply and not ahead of the request.
  auto cancel = cancel_once([this] { return !calls("POST", "/stream/upload").empty(); }, 20ms);
  EXPECT_EQ(upload(local_ / "big", {}, "big"), CommandResult::Cancelled);
  EXPECT_FALSE(remote("/big"));
}

TEST_F(ZohoTest, TheRefusalsSendNothing) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();
  oauth_.service().clear();
  EXPECT_EQ(run(backend_.chmod(pooled(), oauth_unix_path({}), "x", "644")),
            CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.raw_command(pooled(), "LIST")), CommandResult::Unsupported);
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "Zoho WorkDrive has no file permissions to change"));
  EXPECT_TRUE(has_line(lines, "Zoho WorkDrive can't take raw commands."));
  EXPECT_EQ(oauth_.service().request_count(), 0u);
  // Disconnecting drops the home path, and a listing afterwards reports NotConnected instead of
  // signing in again by itself.
  run(backend_.disconnect(pooled()));
  EXPECT_FALSE(backend_.home_path());
  EXPECT_EQ(list_outcome({}), CommandResult::NotConnected);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
