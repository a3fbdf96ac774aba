// The Box backend against a Box service written from the content API the backend relies on (no
// Box service can be reached here): names, entries and conflicts, the process-wide renewal of
// tokens shared by backends of one app (a browser sign-in of one account never stalls
// another), the account check, listings in pages, paths resolved exact name first, folder and
// file operations, uploads in one request and through sessions with SHA-1 digests and a commit
// that waits, downloads with resume, and the error sentences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/timestamps.hpp"
#include "oauth_drive_fixture.hpp"
#include "support/fake_box.hpp"
#include "support/fake_oauth.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using box::BoxBackend;
using box::BoxItem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint64_t kKiB = 1024;

// --- Pure pieces -------------------------------------------------------------------------

TEST(BoxParts, NamesTravelEncodedAndComeBackAsTheyWere) {
  // Read as pairs of name and stored form. The sequence \xe2\x80\x9b works as an escape: it goes
  // before a character that would otherwise decode to something else, and is doubled when the name
  // holds it. Of trailing spaces the last one alone is replaced, and a slash or a zero byte passes
  // unchanged. The zero-byte row gives its length explicitly, since a plain literal would end at
  // that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {".", "\xef\xbc\x8e"},
      {"..", "\xef\xbc\x8e\xef\xbc\x8e"},
      {"\xef\xbc\x8e", "\xe2\x80\x9b\xef\xbc\x8e"},
      {"\xef\xbc\x8e\xef\xbc\x8e", "\xe2\x80\x9b\xef\xbc\x8e\xe2\x80\x9b\xef\xbc\x8e"},
      {"draft ", "draft\xe2\x90\xa0"},
      {"two  ", "two \xe2\x90\xa0"},
      {"x\xe2\x90\xa0", "x\xe2\x80\x9b\xe2\x90\xa0"},
      {"\xe2\x90\xa0mid", "\xe2\x90\xa0mid"},
      {"a\\b",
       "a\xef\xbc\xbc"
       "b"},
      {"\xef\xbc\xbc", "\xe2\x80\x9b\xef\xbc\xbc"},
      {"c\x01\x1f", "c\xe2\x90\x81\xe2\x90\x9f"},
      {"d\x7f", "d\xe2\x90\xa1"},
      {"\xe2\x90\x81\xe2\x90\xa1", "\xe2\x80\x9b\xe2\x90\x81\xe2\x80\x9b\xe2\x90\xa1"},
      {"\xe2\x80\x9b", "\xe2\x80\x9b\xe2\x80\x9b"},
      {"a/b", "a/b"},
      {std::string("n\0l", 3), std::string("n\0l", 3)},
      {"q\xe2\x80\x9b ", "q\xe2\x80\x9b\xe2\x80\x9b\xe2\x90\xa0"},
      {"q\xe2\x80\x9b\xe2\x90\xa0", "q\xe2\x80\x9b\xe2\x80\x9b\xe2\x80\x9b\xe2\x90\xa0"},
  };
  for (const auto& [name, encoded] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(box::box_encode_name(name), encoded);
    EXPECT_EQ(box::box_decode_name(encoded), name);
  }
  // Decoding alone: an escape before an ordinary character is kept as it is. This can't be a row
  // above, because encoding the result would double the escape.
  EXPECT_EQ(box::box_decode_name("\xe2\x80\x9bq"), "\xe2\x80\x9bq");
}

TEST(BoxParts, EntriesAndConflicts) {
  // Ten elements, of which five are kept. The trashed file, the web link, the numeric id, the
  // entry without a name and the bare string make up the five skipped ones.
  std::string reply = R"({"total_count":10,"entries":[
    {"type":"file","id":"1","name":"a.txt","size":"1024","content_modified_at":"2024-05-01T12:34:56Z","modified_at":"2020-01-01T00:00:00Z"},
    {"type":"file","id":"2","name":"b","size":12.7,"item_status":null,"modified_at":"2024-05-01T00:00:00-02:00"},
    {"type":"file","id":"3","name":"c","size":-4},
    {"type":"file","id":"4","name":"d","size":1e30,"content_modified_at":"not a time"},
    {"type":"folder","id":"5","name":"dir","size":99},
    {"type":"file","id":"6","name":"gone","item_status":"trashed"},
    {"type":"web_link","id":"7","name":"link"},
    {"type":"file","id":8,"name":"numeric id"},
    {"type":"file","id":"9"},
    "text"],"next_marker":"m2"})";
  auto page = box::box_read_page(reply);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->skipped, 5u);
  EXPECT_EQ(page->next, "m2");
  const std::vector<BoxItem>& items = page->items;
  // A page without entries adds nothing; an empty marker is none.
  std::string bare = R"({"next_marker":""})";
  auto empty = box::box_read_page(bare);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->next);
  std::string garbled = R"({"entries":[{"type":"file",}]})";
  EXPECT_FALSE(box::box_read_page(garbled));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].size, 1024u);
  // The content time wins over modified_at, which says 2020 for this entry.
  EXPECT_EQ(items[0].modified, parse_cloud_timestamp("2024-05-01T12:34:56Z"));
  // A size that is not a whole number of bytes in range is no size; the entry stays listed.
  EXPECT_FALSE(items[1].size);
  // Without a content time modified_at is used, converted to UTC: midnight at an offset of -02:00
  // is 02:00 UTC.
  EXPECT_EQ(items[1].modified, parse_cloud_timestamp("2024-05-01T02:00:00Z"));
  EXPECT_FALSE(items[2].size);
  EXPECT_FALSE(items[3].size);
  // A time that can't be read leaves the entry without one, but does not drop the entry.
  EXPECT_FALSE(items[3].modified);
  const auto listed = box::box_items_to_entries(items);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_TRUE(listed[4].is_dir);
  // The reply gave the folder a size of 99, which is not passed on for a directory.
  EXPECT_FALSE(listed[4].size);
  EXPECT_EQ(listed[0].mtime_precision, kTimePrecisionSecond);
  // Entry 3 has no time at all, so its precision must say so, or a comparison would treat a
  // missing time as one exact to the second.
  EXPECT_EQ(listed[2].mtime_precision, kTimePrecisionNone);
  EXPECT_TRUE(box::box_items_to_entries({}).empty());

  using Conflict = std::optional<std::pair<std::string, std::string>>;
  // The conflicts may come as one object or as an array, whose first element counts. The id must
  // be a string, so 15 gives no conflict, while a type that is no string merely becomes empty.
  const std::vector<std::pair<std::string, Conflict>> conflicts = {
      {R"({"context_info":{"conflicts":{"type":"file","id":"11"}}})", std::pair{"11", "file"}},
      {R"({"context_info":{"conflicts":[{"type":"folder","id":"12"},{"id":"13"}]}})",
       std::pair{"12", "folder"}},
      {R"({"context_info":{"conflicts":[{"id":"14","type":7}]}})", std::pair{"14", ""}},
      {R"({"context_info":{"conflicts":[]}})", std::nullopt},
      {R"({"context_info":{"conflicts":{"id":15}}})", std::nullopt},
      {R"({"context_info":{}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, conflict] : conflicts) {
    EXPECT_EQ(box::box_conflict_item(json::parse(text)), conflict) << text;
  }
}

TEST(BoxParts, AddressesAndPartLayouts) {
  const box::BoxHosts hosts;
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string api, upload;
  };
  // Blanks, trailing slashes and letter case don't matter when the host is compared with the
  // service's own, which gives the default pair. Port 443 is left out of the address and 8443 is
  // kept. A host with a scheme keeps that scheme, and the upload base gains /api before the
  // version.
  const std::vector<Case> cases = {
      {"", 0, hosts.api, hosts.upload},
      {"  API.BOX.COM// ", 443, hosts.api, hosts.upload},
      {"box.example", 0, "https://box.example/2.0", "https://box.example/api/2.0"},
      {"box.example", 8443, "https://box.example:8443/2.0", "https://box.example:8443/api/2.0"},
      {"box.example/", 443, "https://box.example/2.0", "https://box.example/api/2.0"},
      {"http://127.0.0.1:9/", 0, "http://127.0.0.1:9/2.0", "http://127.0.0.1:9/api/2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(box::box_bases(c.host, c.port, hosts), std::pair(c.api, c.upload)) << c.host;
  }
  // Both ends of a range are inclusive. With 10 bytes in parts of 4 the last part holds the two
  // bytes 8 and 9, and a total that divides evenly, as below, gets no empty part at its end.
  EXPECT_THAT(box::box_part_ranges(10, 4),
              ElementsAre("bytes 0-3/10", "bytes 4-7/10", "bytes 8-9/10"));
  EXPECT_THAT(box::box_part_ranges(8, 4), ElementsAre("bytes 0-3/8", "bytes 4-7/8"));
  // 52428801 is 50 MiB and one byte. Six full parts of 8 MiB cover 50331648 bytes, so the seventh
  // carries the remaining 2097153.
  EXPECT_THAT(box::box_part_ranges(52428801, 8388608),
              ElementsAre("bytes 0-8388607/52428801", "bytes 8388608-16777215/52428801",
                          "bytes 16777216-25165823/52428801", "bytes 25165824-33554431/52428801",
                          "bytes 33554432-41943039/52428801", "bytes 41943040-50331647/52428801",
                          "bytes 50331648-52428800/52428801"));
  // No bytes means no ranges, so an empty file has no part to send.
  EXPECT_TRUE(box::box_part_ranges(0, 4).empty());
}

TEST(BoxParts, NewerTokensAreTakenOverAlongTheirChain) {
  // A slot belongs to a token address and a client id together. It is held by reference, so the
  // renewals recorded below are seen by later lookups with the same pair.
  auto& slot = box::box_token_slot("https://chain.example/token", "chain-client");
  // Token n holds refresh token r{n}, and that is the key under which its successor is recorded.
  auto token = [](int n) {
    return oauth_token_to_json({fmt::format("a{}", n), "bearer", fmt::format("r{}", n), ""});
  };
  // Links r0 to token 1, r1 to token 2 and so on up to r69 to token 70, which makes 70 links, more
  // than one lookup follows.
  for (int n = 0; n < 70; ++n) box::box_record_renewal(slot, fmt::format("r{}", n), token(n + 1));
  // Starting at token 68, r68 leads to token 69 and r69 to token 70. Nothing is recorded under
  // r70, so the walk ends there.
  EXPECT_EQ(box::box_take_over(slot, token(68)), token(70));
  EXPECT_EQ(box::box_take_over(slot, token(0)), token(64));  // a chain stops after 64 links
  // Text that can't be read as a token has no refresh token to look up and comes back unchanged.
  EXPECT_EQ(box::box_take_over(slot, "not a token"), "not a token");
  EXPECT_EQ(box::box_take_over(slot, token(70)), token(70));
  // The slots of other apps know nothing of it.
  EXPECT_EQ(
      box::box_take_over(box::box_token_slot("https://chain.example/token", "other"), token(0)),
      token(0));
}

// --- Against the fake service ------------------------------------------------------------

// Every fixture signs in with an app of its own: the renewals a process records are kept for
// its whole run, and a later test must not take over an earlier one's tokens.
test::FakeOAuthServer::Settings box_oauth() {
  // Static, so the count runs on across the fixtures of the process: the first gets box-app-1, the
  // next box-app-2. As token slots are keyed by client id, this is what keeps their renewals
  // apart.
  static std::atomic<int> apps{0};
  test::FakeOAuthServer::Settings settings;
  settings.client_id = fmt::format("box-app-{}", ++apps);
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"bearer","refresh_token":"fresh-refresh","expires_in":3600})";
  return settings;
}

// Ties a backend to two local servers, one for sign-in and one for the Box calls. The stored token
// stays in use until a test makes the fake refuse it, ages it or clears it. A test calls connect()
// first, then clears the recorded requests or takes the events, so that its counts cover just the
// step it is about.
class BoxTest : public OAuthDriveTest<BoxBackend> {
 protected:
  // The members are already built when this body runs, so both servers can be asked for their
  // addresses. Every site setting must be written before a connect.
  BoxTest() {
    site_.protocol = core::kProtocolBox;
    site_.host = fake_.service().base_url();
    configure(site_);
    prepare(backend_);
  }
  // Each test therefore also fails when the fake noted a problem with a request, even if the
  // test's own checks passed.
  ~BoxTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  void configure(core::Server& site) {
    core::server_set_extra_setting(site, "client_id", oauth_settings_.client_id);
    core::server_set_extra_setting(site, "token_url", oauth_.token_url());
    core::server_set_extra_setting(site, "auth_url", oauth_.auth_url());
  }
  // A browser sign-in that a test did not plan opens nothing and gives up after one second instead
  // of hanging the run. A test that makes a further backend has to call this for it too.
  void prepare(BoxBackend& backend) {
    SignInSettings settings;
    settings.browser_timeout = 1s;
    settings.open_browser = [](const std::string&) {};
    settings.redirect_port = test::test_redirect_port();
    backend.set_sign_in_settings(settings);
  }
  // The prefix decides what is counted: "/2.0/folders/" with its slash matches requests about an
  // existing folder, but not the creation, which goes to "/2.0/folders".
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view prefix) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // Looks into the fake's store directly, so the answer depends neither on the backend's cache nor
  // on its view of the listing.
  std::optional<test::FakeItem> remote(std::string_view path) {
    return fake_.store().resolve(path);
  }
  std::string folder(const std::string& parent, const std::string& name) {
    return fake_.store().add_folder(parent, name);
  }

  // The order of these members matters. The server is built from the settings, and root_ is read
  // from fake_, so each must be declared after what it uses.
  test::FakeOAuthServer::Settings oauth_settings_ = box_oauth();
  test::FakeOAuthServer oauth_{oauth_settings_};
  test::FakeBox fake_;
  std::string root_ = fake_.store().root();
};

TEST_F(BoxTest, ConnectsAndReportsTheAccount) {
  // The blanks are there on purpose: the fake expects the user as "42", without them.
  core::server_set_extra_setting(site_, "impersonate", " 42 ");
  fake_.expect_as_user("42");
  ASSERT_EQ(connect(), CommandResult::Ok);
  auto [renewed, lines] = events();
  // The stored token is still good, so connecting neither renews it nor asks the sign-in server
  // for anything.
  EXPECT_TRUE(renewed.empty());
  EXPECT_TRUE(oauth_.grants().empty());
  EXPECT_THAT(lines,
              ::testing::IsSupersetOf(
                  {fmt::format("Opening a connection to {}/2.0\u2026", fake_.service().base_url()),
                   std::string("Signed in as alice@example.com"),
                   std::string("Storage used: 1024 of 10240 MiB"), std::string("Acting as user 42"),
                   std::string("Connected")}));
  // With no setting the cutoff is 50 MiB: 50 * 1024 * 1024 = 52428800.
  EXPECT_EQ(backend_.upload_cutoff(), 52428800u);
  EXPECT_FALSE(backend_.home_path());
}

TEST_F(BoxTest, TheCutoffIsNeverBelowTheServicesMinimum) {
  // The setting counts in MiB. "10" would be 10485760 bytes and is raised to 50000000, "100" gives
  // 104857600, and an empty or unreadable value falls back to 50 MiB.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 52428800}, {"50", 52428800}, {"10", 50000000}, {"100", 104857600}, {"x", 52428800}};
  for (const auto& [value, cutoff] : cases) {
    BoxBackend backend;
    prepare(backend);
    core::server_set_extra_setting(site_, "upload_cutoff", value);
    ASSERT_EQ(connect_with(backend), CommandResult::Ok);
    EXPECT_EQ(backend.upload_cutoff(), cutoff) << value;
  }
}

TEST_F(BoxTest, ARejectedTokenIsRenewedOnceSavedAndASecondRefusalFails) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();
  // From here on the fake refuses the stored token the connect succeeded with, so the next call is
  // the one that runs into the refusal.
  fake_.accept_tokens({"fresh-access"});
  ASSERT_TRUE(list({}));
  auto [renewed, lines] = events();
  EXPECT_EQ(count_line(lines, "Access token rejected, getting a new one\u2026"), 1u);
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].access_token, "fresh-access");
  // The credentials the backend holds must carry the new refresh token as well, or the next
  // renewal would present the old one.
  EXPECT_EQ(oauth_token_from_json(backend_.held_credentials().password)->refresh_token,
            "fresh-refresh");

  // A refusal the renewal does not mend: one renewal, one resend, then the sign-in fails.
  oauth_.set_refresh_token("fresh-refresh");
  // No sign-in hands out a token called "none", so the renewed token is refused just like the old
  // one.
  fake_.accept_tokens({"none"});
  fake_.service().clear();
  EXPECT_EQ(list_outcome({}), CommandResult::FailedFinal);
  // The first request and its single resend. The two grants below include the one from the first
  // half of the test.
  EXPECT_EQ(calls("GET", "/2.0/folders/").size(), 2u);
  EXPECT_EQ(oauth_.grants().size(), 2u);
}

TEST_F(BoxTest, ASignInTheServiceRefusesSaysSo) {
  // With an empty list no token is accepted, not even a renewed one.
  fake_.accept_tokens({});
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_TRUE(has_line(events().second,
                       "Box didn't accept the sign-in. Check the client ID and secret, or sign in "
                       "again."));
}

// A sign-in that fails on this computer, before Box has said anything, ends with its own reason:
// not with Box's advice about a refused sign-in.
TEST_F(BoxTest, ASignInThatFailsHereEndsWithItsOwnReason) {
  credentials_.password.clear();  // no token yet: the browser sign-in it is
  // The test counts on prepare() getting this same port, since the second case blocks it before
  // the backend tries to listen.
  const std::uint16_t port = test::test_redirect_port();
  struct Case {
    std::string auth_url;
    bool port_taken;
    std::string last;
  };
  const Case cases[] = {
      {"http://sign-in.example/authorize", false,
       "The authorization URL \"http://sign-in.example/authorize\" is not an https address, so "
       "it is not used. Correct it in the site's settings, or leave it empty for the service's "
       "own."},
      {oauth_.auth_url(), true,
       fmt::format("Could not listen on port {} for the sign-in redirect: Address already in use",
                   port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    core::server_set_extra_setting(site_, "auth_url", c.auth_url);
    // Both live inside the loop, so the port is free again after each pass. The acceptor comes
    // after the io_context because it must be destroyed first.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io);
    if (c.port_taken) {
      const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
      boost::system::error_code ignored;  // held by another test meanwhile: taken as well
      taken.open(at.protocol(), ignored);
      taken.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ignored);
      taken.bind(at, ignored);
      // Listening is what makes the port count as taken: on Linux two sockets that both set
      // reuse_address may bind one port as long as neither of them listens.
      taken.listen(boost::asio::socket_base::max_listen_connections, ignored);
    }
    BoxBackend backend;
    prepare(backend);
    EXPECT_NE(connect_with(backend), CommandResult::Ok);
    const std::vector<std::string> lines = events().second;
    ASSERT_FALSE(lines.empty());
    // The last line is compared, because it is the reason the user is left with.
    EXPECT_EQ(lines.back(), c.last);
    for (const std::string& line : lines) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("didn't accept"))) << line;
    }
  }
}

TEST_F(BoxTest, BackendsOfOneAccountShareOneRenewal) {
  // Both hold a token that has run out; the first renews it, the second takes the new one over
  // (its refresh token would no longer work on the real service).
  credentials_.password = oauth_token_to_json(
      {"stored-access", "bearer", "stored-refresh", *oauth_expiry_text(kDriveStart, -60)});
  // It shares site_ and thus the client id and token address, which leads it to the same token
  // slot as backend_.
  BoxBackend second;
  prepare(second);
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_EQ(connect_with(second), CommandResult::Ok);
  // One grant for two connects: the first backend refreshed, and the second found the successor
  // recorded under stored-refresh.
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
  EXPECT_EQ(second.access_token(), "fresh-access");
}

TEST_F(BoxTest, ARefusalMetByTwoBackendsIsMendedByOneRenewal) {
  BoxBackend second;
  prepare(second);
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_EQ(connect_with(second), CommandResult::Ok);
  // Shows that the second backend still holds the old token before the fake starts to refuse it.
  // Otherwise the test would not prove the takeover.
  ASSERT_EQ(second.access_token(), "stored-access");
  fake_.accept_tokens({"fresh-access"});
  ASSERT_TRUE(list({}));
  // The second finds the stored token renewed by the first and uses it without a refresh.
  ASSERT_TRUE(run(second.list(pooled(), oauth_unix_path({}), "", false, false, false)));
  EXPECT_EQ(second.access_token(), "fresh-access");
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
}

// A browser sign-in of one account holds no lock: another account of the same app renews
// meanwhile.
class BoxBrowserSignInTest : public BoxTest {};

TEST_F(BoxBrowserSignInTest, OneAccountSigningInNeverStallsAnother) {
  std::promise<std::string> opened;
  auto opened_url = opened.get_future();
  BoxBackend waiting;
  SignInSettings settings;
  settings.browser_timeout = 30s;
  // A promise can be set once, so this also relies on the browser being opened a single time.
  settings.open_browser = [&opened](const std::string& url) { opened.set_value(url); };
  settings.redirect_port = test::test_redirect_port();
  waiting.set_sign_in_settings(settings);
  // Without a stored token there is nothing to refresh, which leaves the browser sign-in.
  core::Credentials none = credentials_;
  none.password.clear();

  // This connect is spawned directly, without a lambda that copies its arguments, so the context,
  // the credentials and the backend are locals that last until it has ended.
  const CommandContext ctx = pooled();
  auto strand = runtime_.handle()->make_strand();
  auto signing_in = asio::co_spawn(*strand, waiting.connect(ctx, site_, none), asio::use_future);
  // Once the address is there, the sign-in has reached the point where it waits for its user. The
  // other account must not start before that, or the test would not cover the wait.
  ASSERT_EQ(opened_url.wait_for(20s), std::future_status::ready);

  // The other account's token has run out: it is refreshed while the first waits for its user.
  credentials_.password = oauth_token_to_json(
      {"stored-access", "bearer", "stored-refresh", *oauth_expiry_text(kDriveStart, -60)});
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(backend_.access_token(), "fresh-access");
  // A wait of zero seconds just reads the state: the first sign-in is still pending although the
  // other connect has finished, so neither waited for the other.
  EXPECT_EQ(signing_in.wait_for(0s), std::future_status::timeout);

  test::FakeBrowser browser;
  // Now the waiting sign-in gets its user: the fake browser follows the address and the redirect
  // ends the wait.
  browser.opener()(opened_url.get());
  ASSERT_EQ(signing_in.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(signing_in.get(), CommandResult::Ok);
  // The order is the proof: the refresh was granted before the code of the sign-in that had
  // started earlier.
  EXPECT_EQ(oauth_.grants(), (std::vector<std::string>{"refresh_token", "authorization_code"}));
  EXPECT_TRUE(oauth_.refusals().empty());
}

TEST_F(BoxTest, ListsInPagesAndKeepsNamesThatDifferOnlyInCaseApart) {
  // The five files below come in pages of 2, 2 and 1, which accounts for the three listing
  // requests.
  fake_.set_page_size(2);
  const std::string docs = folder(root_, "Docs");
  fake_.store().add_file(docs, "Report", "upper");
  fake_.store().add_file(docs, "report", "lower");
  fake_.store().add_file(docs, "draft\xe2\x90\xa0", "draft");
  fake_.store().add_file(docs, "\xef\xbc\x8e", "dot");
  fake_.store().add_file(docs, "bad\x02", "control");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  auto listing = list({"Docs"});
  ASSERT_TRUE(listing);
  // Two files are missing here. One has a stored name that decodes to ".", the other holds a raw
  // control character; these are the two the log reports as skipped.
  EXPECT_THAT(names(listing), ElementsAre("Report", "draft ", "report"));
  EXPECT_EQ(calls("GET", "/2.0/folders/" + docs).size(), 3u);
  // A successful listing makes its folder the home path, which was empty after the connect.
  EXPECT_EQ(backend_.home_path(), oauth_unix_path({"Docs"}));
  EXPECT_THAT(events().second, ::testing::Contains(HasSubstr("Skipped 2 entries")));

  // Each spelling finds its own file; a third one is refused.
  fake_.service().clear();
  ASSERT_EQ(download(local_ / "upper", {"Docs"}, "Report"), CommandResult::Ok);
  ASSERT_EQ(download(local_ / "lower", {"Docs"}, "report"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "upper"), "upper");
  EXPECT_EQ(test::read_file(local_ / "lower"), "lower");
  // REPORT matches no name exactly and two when case is ignored, so the backend refuses instead of
  // picking one.
  EXPECT_EQ(download(local_ / "third", {"Docs"}, "REPORT"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Several items are called REPORT."));
  // Here the folder is found although its case differs, since Docs is the one candidate. The file
  // is asked for by its decoded name, with the real trailing space.
  EXPECT_EQ(download(local_ / "space", {"docs"}, "draft "), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "space"), "draft");
}

TEST_F(BoxTest, PathsResolveFromTheCacheAndAMissingNameAsksEachTime) {
  const std::string docs = folder(root_, "Docs");
  fake_.store().add_file(docs, "a.txt", "a");
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_TRUE(list({"Docs"}));
  // The listing above has put Docs and its file into the cache. Clearing the requests here makes
  // the zero below mean that the download walked no folder.
  fake_.service().clear();
  ASSERT_EQ(download(local_ / "a.txt", {"Docs"}, "a.txt"), CommandResult::Ok);
  EXPECT_EQ(calls("GET", "/2.0/folders/").size(), 0u);
  EXPECT_EQ(download(local_ / "m", {"Docs"}, "missing"), CommandResult::Failed);
  // The second try asks the service again, which gives the two listings counted below. A name that
  // was not found is not remembered, so a file added meanwhile can be found.
  EXPECT_EQ(download(local_ / "m", {"Docs"}, "missing"), CommandResult::Failed);
  EXPECT_EQ(calls("GET", "/2.0/folders/" + docs).size(), 2u);
  EXPECT_TRUE(has_line(events().second, "File /Docs/missing not found"));
  // The name exists but belongs to a file, so as a folder it counts as not found.
  EXPECT_EQ(list_outcome({"Docs", "a.txt"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Folder /Docs/a.txt not found"));
}

TEST_F(BoxTest, FoldersAreMadeLevelByLevelAndRemovedOnlyWhenEmpty) {
  // Level a is there already, so mkdir creates b and c, and the log has a line for each of these
  // two.
  const std::string a = folder(root_, "a");
  fake_.store().add_file(root_, "file", "f");
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();
  EXPECT_EQ(mkdir({"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(remote("/a/b/c"));
  EXPECT_THAT(events().second, ::testing::IsSupersetOf({std::string("Creating folder /a/b/c\u2026"),
                                                        std::string("Creating folder b\u2026"),
                                                        std::string("Creating folder c\u2026")}));
  // All three levels are in the cache now, and the root needs no creation, so neither call below
  // sends a request.
  fake_.service().clear();
  EXPECT_EQ(mkdir({"a", "b", "c"}), CommandResult::Ok);
  EXPECT_EQ(mkdir({}), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);

  // A file can't serve as a level of the path, so the walk stops before sub is tried.
  EXPECT_EQ(mkdir({"file", "sub"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "A file named file already exists"));

  // Another client made the folder a moment ago: the conflict names it and it is used.
  const std::string raced = folder(a, "raced");
  fake_.service().script(
      "POST", "/2.0/folders",
      {FakeResponse::json(
          fmt::format(
              R"({{"type":"error","status":409,"context_info":{{"conflicts":[{{"type":"folder","id":"{}"}}]}}}})",
              raced),
          409)});
  fake_.store().remove(raced);  // the listing before the creation does not see it yet
  EXPECT_EQ(mkdir({"a", "raced"}), CommandResult::Ok);
  // The id came from the conflict reply. The cache must hold it, because later calls address the
  // folder by id and not by path.
  EXPECT_EQ(backend_.cache().find({"a", "raced"})->id, raced);
  // A creation whose reply gives an empty id made no folder this client could name.
  fake_.service().script("POST", "/2.0/folders",
                         {FakeResponse::json(R"({"type":"folder","id":"","name":"blank"})", 201)});
  // The status is 201, yet without an id the folder can't be addressed, so the call fails and
  // nothing may enter the cache.
  EXPECT_EQ(mkdir({"a", "blank"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The server created the folder but returned no ID"));
  EXPECT_FALSE(backend_.cache().find({"a", "blank"}));

  EXPECT_EQ(rmdir({}, "/"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The root folder can't be removed."));
  EXPECT_EQ(rmdir({"a"}, "b"), CommandResult::Failed);  // c is still inside
  EXPECT_TRUE(remote("/a/b"));
  // Whatever the result, the cache forgets the folder; the next walk asks for it again.
  EXPECT_FALSE(backend_.cache().find({"a", "b"}));
  // With c in it b could not go, but c itself is empty and can.
  EXPECT_EQ(rmdir({"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(remote("/a/b/c"));
  EXPECT_FALSE(backend_.cache().find({"a", "b", "c"}));
}

TEST_F(BoxTest, DeletesRenamesAndMoves) {
  const std::string a = folder(root_, "a");
  const std::string b = folder(root_, "b");
  // Each file holds its own name as content, so the bytes tell later which file sits at a path.
  for (const char* name : {"1", "3", "4", "5", "x", "taken"}) fake_.store().add_file(a, name, name);
  folder(a, "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();

  // One failure does not stop the loop: 1 and 3 are deleted although 2 is missing and dir is a
  // folder, which this operation treats as no such file. The result is still Failed.
  EXPECT_EQ(delete_files({"a"}, {"1", "2", "dir", "3"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/a/1"));
  EXPECT_FALSE(remote("/a/3"));
  EXPECT_TRUE(remote("/a/dir"));
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "File /a/2 not found"));
  EXPECT_TRUE(has_line(lines, "File /a/dir not found"));

  // A service that stays busy ends the loop and the connection.
  fake_.service().script("DELETE", "/2.0/files/",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  // The four busy replies are used up by file 4 alone. The operation then gives up, so file 5 is
  // not tried, and a new connect is needed before going on.
  EXPECT_EQ(delete_files({"a"}, {"4", "5"}), CommandResult::TimedOut);
  EXPECT_TRUE(remote("/a/5"));
  EXPECT_FALSE(backend_.is_connected());
  ASSERT_EQ(connect(), CommandResult::Ok);

  fake_.service().clear();
  EXPECT_EQ(rename({"a"}, "x", {"b"}, "y"), CommandResult::Ok);
  EXPECT_EQ(remote("/b/y")->bytes, "x");
  const auto put = calls("PUT", "/2.0/files/");
  ASSERT_EQ(put.size(), 1u);
  // One request carries the new name and the new parent together, so there is no moment at which
  // the file has moved but kept its old name. The json type sorts its keys, which makes the text
  // comparable.
  EXPECT_EQ(put[0].body, (json{{"name", "y"}, {"parent", {{"id", b}}}}.dump()));
  fake_.service().clear();
  ASSERT_EQ(download(local_ / "y", {"b"}, "y"), CommandResult::Ok);  // from the cache
  EXPECT_EQ(calls("GET", "/2.0/folders/").size(), 0u);

  // The target exists, so the rename is refused and the file there keeps its content, as checked
  // below.
  EXPECT_EQ(rename({"a"}, "taken", {"a"}, "5"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "/a/5 already exists."));
  EXPECT_EQ(remote("/a/5")->bytes, "5");
  fake_.service().clear();
  // A rename onto itself succeeds without a request; it must not run into the check for an
  // existing target.
  EXPECT_EQ(rename({"a"}, "5", {"a"}, "5"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);

  // Puts dir into the cache, so that the check after the move shows the old path being forgotten
  // and not merely never known.
  ASSERT_TRUE(list({"a", "dir"}));
  EXPECT_EQ(rename({"a"}, "dir", {}, "moved"), CommandResult::Ok);
  EXPECT_EQ(calls("PUT", "/2.0/folders/").size(), 1u);
  EXPECT_TRUE(remote("/moved"));
  EXPECT_FALSE(backend_.cache().find({"a", "dir"}));
  EXPECT_EQ(rename({"a"}, "gone", {}, "g"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "File /a/gone not found"));
}

TEST_F(BoxTest, TransfersRoundTripAtEverySize) {
  // Small limits let small files reach the session path. Set directly, the cutoff is not raised to
  // the minimum that applies to the site's setting, and the connect leaves it in place.
  backend_.set_upload_cutoff(64 * kKiB);
  fake_.set_part_size(16 * kKiB);
  ASSERT_EQ(connect(), CommandResult::Ok);
  // An empty file, a single byte, both sides of the cutoff with the cutoff itself, and a size that
  // fills no whole number of parts.
  const std::vector<std::uint64_t> sizes = {
      0, 1, 64 * kKiB - 1, 64 * kKiB, 64 * kKiB + 1, 200 * kKiB + 3};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    fake_.service().clear();
    const auto source = local_ / fmt::format("up-{}", size);
    test::write_random_file(source, size, size + 1);
    const std::string name = fmt::format("file {}.bin", size);
    // Neither folder exists at first; the first upload creates them and the later ones find them.
    ASSERT_EQ(upload(source, {"In", "Deep"}, name), CommandResult::Ok);
    auto stored = remote("/In/Deep/" + name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, test::read_file(source));
    // Each upload asks the service once beforehand whether it would take the file, whichever way
    // the content then travels.
    EXPECT_EQ(calls("OPTIONS", "/2.0/files/content").size(), 1u);
    const auto parts = calls("PUT", "/api/2.0/files/upload_sessions/");
    // The cutoff itself still goes in one request; a session starts one byte above it.
    if (size <= 64 * kKiB) {
      EXPECT_EQ(calls("POST", "/api/2.0/files/content").size(), 1u);
      EXPECT_TRUE(parts.empty());
    } else {
      // Rounds up. For 65537 bytes that is (65537 + 16383) / 16384 = 5 parts, the last being the
      // single byte 65536-65536/65537.
      ASSERT_EQ(parts.size(), (size + 16 * kKiB - 1) / (16 * kKiB));
      EXPECT_EQ(parts.back().header("Content-Range"),
                fmt::format("bytes {}-{}/{}", (parts.size() - 1) * 16 * kKiB, size - 1, size));
    }
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(download(back, {"In", "Deep"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
  // The same name again: a new version of that file, in one request and through a session.
  const auto id = remote("/In/Deep/file 1.bin")->id;
  test::write_file(local_ / "v2", "second version");
  fake_.service().clear();
  ASSERT_EQ(upload(local_ / "v2", {"In", "Deep"}, "file 1.bin"), CommandResult::Ok);
  EXPECT_EQ(calls("POST", "/api/2.0/files/" + id + "/content").size(), 1u);
  test::write_random_file(local_ / "v3", 100 * kKiB, 77);
  ASSERT_EQ(upload(local_ / "v3", {"In", "Deep"}, "file 1.bin"), CommandResult::Ok);
  EXPECT_EQ(calls("POST", "/api/2.0/files/" + id + "/upload_sessions").size(), 1u);
  EXPECT_EQ(remote("/In/Deep/file 1.bin")->id, id);
  EXPECT_EQ(remote("/In/Deep/file 1.bin")->bytes, test::read_file(local_ / "v3"));
  EXPECT_EQ(fake_.open_sessions(), 0u);
}

TEST_F(BoxTest, ACommitStillProcessingIsAskedAgainAfterItsWait) {
  backend_.set_upload_cutoff(kKiB);
  fake_.set_part_size(kKiB);
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_random_file(local_ / "f", 3 * kKiB, 5);
  // Whole seconds are taken, with blanks and a plus sign allowed. A fraction, a date, an empty
  // value or no header gives 10 seconds, and 600 is cut down to 60.
  const std::vector<std::pair<std::optional<std::string>, std::chrono::seconds>> cases = {
      {"30", 30s}, {" +7 ", 7s},        {"7.5", 10s}, {"Wed, 21 Oct 2015 07:28:00 GMT", 10s},
      {"", 10s},   {std::nullopt, 10s}, {"600", 60s}};
  for (const auto& [retry_after, wait] : cases) {
    SCOPED_TRACE(retry_after.value_or("none"));
    fake_.set_commit_waits(2, retry_after);
    const auto before = clock_->waits().size();
    ASSERT_EQ(upload(local_ / "f", {}, "f"), CommandResult::Ok);
    const auto waits = clock_->waits();
    // The fake answers two commits with "not yet", so there are two waits before the third commit
    // succeeds. Counting from before leaves out the waits of earlier cases.
    ASSERT_EQ(waits.size(), before + 2);
    EXPECT_EQ(waits[before], wait);
    EXPECT_EQ(waits[before + 1], wait);
  }
  EXPECT_TRUE(
      has_line(events().second, "Waiting 7 seconds for the server to process the upload\u2026"));

  // Parts the service has not all taken in yet: the same commit again after 10 seconds.
  fake_.service().clear();
  // The slash at the end of the path keeps this reply for the commit. Without it the request that
  // creates the session would match as well.
  fake_.service().script("POST", "/api/2.0/files/upload_sessions/",
                         {FakeResponse::text(400, R"({"code":"parts_mismatch"})")});
  const auto before = clock_->waits().size();
  ASSERT_EQ(upload(local_ / "f", {}, "g"), CommandResult::Ok);
  ASSERT_EQ(clock_->waits().size(), before + 1);
  EXPECT_EQ(clock_->waits().back(), 10s);
  const auto commits = calls("POST", "/api/2.0/files/upload_sessions/");
  ASSERT_EQ(commits.size(), 2u);
  // The commit is sent again unchanged, with the same part list and the same digest; the parts
  // themselves are not uploaded a second time.
  EXPECT_EQ(commits[0].body, commits[1].body);
  EXPECT_EQ(commits[0].header("Digest"), commits[1].header("Digest"));
}

TEST_F(BoxTest, ASessionThatFailsOrIsCancelledIsAbandoned) {
  backend_.set_upload_cutoff(kKiB);
  fake_.set_part_size(kKiB);
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_random_file(local_ / "f", 4 * kKiB, 6);

  // The first part is taken and the second refused, so the upload fails with a session open that
  // has to be given up.
  fake_.service().script("PUT", "/api/2.0/files/upload_sessions/",
                         {FakeResponse::json("{}"), FakeResponse::text(403, "denied")});
  EXPECT_EQ(upload(local_ / "f", {}, "f"), CommandResult::FailedFinal);

  // The commit's reply is held back for five seconds, which leaves time for the cancel to arrive
  // while the upload waits for it.
  auto slow = FakeResponse::json("{}", 202);
  slow.head_delay = 5s;
  fake_.service().script("POST", "/api/2.0/files/upload_sessions/S", {std::move(slow)});
  // Cancels only after the commit request has been seen, so the parts are already uploaded and the
  // cancel meets the last step.
  auto cancel = cancel_once(
      [this] { return !calls("POST", "/api/2.0/files/upload_sessions/S").empty(); }, 20ms);
  EXPECT_EQ(upload(local_ / "f", {}, "f"), CommandResult::Cancelled);
  EXPECT_FALSE(remote("/f"));
  cancel.join();
  // Both sessions are abandoned in the background, the cancelled one included.
  const auto deletes = [this] { return calls("DELETE", "/api/2.0/files/upload_sessions/").size(); };
  // The count asked for is far beyond what this test sends, so the call serves as a 10 ms pause.
  // The loop gives the background deletes up to about five seconds.
  for (int i = 0; i < 500 && deletes() < 2; ++i) fake_.service().wait_requests(1 << 20, 10ms);
  EXPECT_EQ(fake_.aborted_sessions(), 2u);
  EXPECT_EQ(fake_.open_sessions(), 0u);
}

TEST_F(BoxTest, UploadFailuresHaveTheirSentences) {
  backend_.set_upload_cutoff(kKiB);
  const std::string docs = folder(root_, "Docs");
  folder(docs, "sub");
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_random_file(local_ / "big", 3 * kKiB, 8);
  test::write_file(local_ / "small", "small");
  events();

  // Part sizes that can't be used: one byte over 512 MiB, zero and a fraction. The last two
  // replies lack the id or the part size.
  const std::vector<std::string> sessions = {
      R"({"id":"S","part_size":536870913})", R"({"id":"S","part_size":0})",
      R"({"id":"S","part_size":12.5})", R"({"part_size":1024})", R"({"id":"S"})"};
  for (const auto& reply : sessions) {
    fake_.service().script("POST", "/api/2.0/files/upload_sessions",
                           {FakeResponse::json(reply, 201)});
    // At 3 KiB the file is over the cutoff of 1 KiB and opens a session, while small, with its
    // five bytes, goes in one request further down.
    EXPECT_EQ(upload(local_ / "big", {"Docs"}, "big"), CommandResult::Failed) << reply;
    EXPECT_TRUE(has_line(events().second, "The server's upload session reply couldn't be read"));
  }
  EXPECT_EQ(upload(local_ / "small", {"Docs"}, "sub"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "A folder named sub already exists"));
  // The last argument turns off the creation of missing folders, so the upload fails and leaves no
  // folder behind.
  EXPECT_EQ(upload(local_ / "small", {"Nowhere"}, "small", false), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Folder /Nowhere not found"));
  EXPECT_FALSE(remote("/Nowhere"));
  // Without a file id there is nothing to address the file by later, so both replies count as
  // failures despite their status 201, and the cache stays without an entry.
  for (const char* reply : {R"({"entries":[]})", R"({"entries":[{"type":"file","id":""}]})"}) {
    fake_.service().script("POST", "/api/2.0/files/content", {FakeResponse::json(reply, 201)});
    EXPECT_EQ(upload(local_ / "small", {"Docs"}, "small"), CommandResult::Failed) << reply;
    EXPECT_TRUE(has_line(events().second, "The server's upload reply named no file")) << reply;
    EXPECT_FALSE(backend_.cache().find({"Docs", "small"})) << reply;
  }
  // Meant for the commit. Unlike parts_mismatch this code is not a reason to try again, so the
  // status and the body end up in the log.
  fake_.service().script("POST", "/api/2.0/files/upload_sessions/",
                         {FakeResponse::text(400, "{\"code\":\"bad_digest\"}")});
  fake_.set_part_size(kKiB);
  EXPECT_EQ(upload(local_ / "big", {"Docs"}, "big2"), CommandResult::Failed);
  EXPECT_TRUE(
      has_line(events().second, "The server returned 400 Bad Request: {\"code\":\"bad_digest\"}"));
  fake_.service().script("POST", "/api/2.0/files/upload_sessions/",
                         {FakeResponse::json(R"({"entries":[{"type":"file","id":""}]})", 201)});
  EXPECT_EQ(upload(local_ / "big", {"Docs"}, "big3"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The server's commit reply named no file"));
  // The local file does not exist, which gives FailedFinal and not the Failed of the cases above.
  EXPECT_EQ(upload(local_ / "missing", {"Docs"}, "m"), CommandResult::FailedFinal);
}

TEST_F(BoxTest, ResumedDownloadsAndABusyServer) {
  std::string content(1000, 'c');
  fake_.store().add_file(root_, "f", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_partial_download(local_ / "f", content.substr(0, 600));
  ASSERT_EQ(download(local_ / "f", {}, "f", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "f"), content);
  // 600 of the 1000 bytes are on disk already, so the request asks for the rest from offset 600.
  EXPECT_EQ(calls("GET", "/2.0/files/").back().header("Range"), "bytes=600-");
  // A resume of a file that is already whole must leave it alone: there is no byte left to ask
  // for, and the content is compared again below.
  ASSERT_EQ(download(local_ / "f", {}, "f", true), CommandResult::Ok);
  EXPECT_TRUE(has_line(events().second, "The local copy is already complete"));
  EXPECT_EQ(test::read_file(local_ / "f"), content);

  // Sets the home path, so that finding it empty after the failure shows that it was reset.
  ASSERT_TRUE(list({}));
  fake_.service().script("GET", "/2.0/folders/",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  // Four busy replies exhaust the attempts. The listing ends as TimedOut and the backend drops its
  // connection, so the download at the end is refused as not connected.
  EXPECT_EQ(list_outcome({}), CommandResult::TimedOut);
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_FALSE(backend_.home_path());
  EXPECT_EQ(download(local_ / "g", {}, "f"), CommandResult::NotConnected);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
