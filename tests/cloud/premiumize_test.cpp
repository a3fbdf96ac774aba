// The premiumize.me backend: its pure pieces as tables, and the backend against an account
// served by a fake written from premiumize.me's API (no premiumize.me server runs here), in
// API-key and OAuth modes: sign-in and renewal, one-reply listings with encoded names, folder
// and file changes, downloads through the local end and uploads that keep the old file until
// the new one has arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/premiumize/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "oauth_drive_fixture.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_premiumize.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using premiumize::PremiumizeBackend;
using premiumize::PremiumizeItem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The UTF-8 bytes of U+FF02 and U+FF3C, the forms in which a double quote and a backslash are
// stored at the service. Tests build remote names with them, while names passed to the backend or
// read from its listings and log use the plain characters.
constexpr std::string_view kFullWidthQuote = "\xef\xbc\x82";
constexpr std::string_view kFullWidthBackslash = "\xef\xbc\xbc";

// --- Pure pieces -------------------------------------------------------------------------

TEST(PremiumizeParts, ItemsAreReadWithTheirNamesDecoded) {
  using core::FileTime;
  // The item a listing of that one element holds.
  const auto read_item = [](std::string element,
                            bool links = true) -> std::optional<PremiumizeItem> {
    std::string reply = R"({"status":"success","content":[)" + element + "]}";
    auto listing = premiumize::premiumize_read_listing(reply, links);
    // Asserted for refused elements too: one bad item must not make the whole reply unreadable. A
    // nullopt from this helper therefore means that the item was dropped, not that the listing
    // failed.
    EXPECT_TRUE(listing && listing->status == "success") << element;
    if (!listing || listing->items.empty()) return std::nullopt;
    return listing->items.front();
  };
  EXPECT_EQ(
      read_item(
          R"({"type":"file","id":"i","name":"a\uff3cb","size":5,"created_at":1700000000,"link":"https://dl"})"),
      (PremiumizeItem{5, "i", "https://dl", false, "a\\b",
                      FileTime(std::chrono::seconds(1700000000))}));
  // A listing of names leaves the link out and reads every other member as before.
  EXPECT_EQ(
      read_item(
          R"({"link":"https://dl","type":"file","id":"i","name":"n","size":5,"created_at":1700000000})",
          false),
      (PremiumizeItem{5, "i", "", false, "n", FileTime(std::chrono::seconds(1700000000))}));
  // Optional members of the wrong kind are left out without losing the item: a numeric link reads
  // as an empty one, and 1e3, not written as an integer, gives no modification time.
  EXPECT_EQ(read_item(R"({"type":"folder","id":"i","name":"n","link":3,"created_at":1e3})"),
            (PremiumizeItem{std::nullopt, "i", "", true, "n", std::nullopt}));
  // Type and id decide whether an item exists at all. An unknown type, a missing id and an id that
  // is a number rather than a string each drop it.
  EXPECT_FALSE(read_item(R"({"type":"torrent","id":"i","name":"n"})"));
  EXPECT_FALSE(read_item(R"({"type":"file","name":"n"})"));
  EXPECT_FALSE(read_item(R"({"type":"file","id":1,"name":"n"})"));
  // A negative size and a time at the very top of the signed 64-bit range read as unknown, and the
  // item stays in the listing.
  EXPECT_EQ(read_item(R"({"type":"file","id":"i","name":"n","size":-4})")->size, std::nullopt);
  EXPECT_EQ(read_item(R"({"type":"file","id":"i","name":"n","created_at":9223372036854775807})")
                ->modified,
            std::nullopt);

  // The status the listing's refusal is told by comes from the same walk.
  std::string refused = R"({"status":"error","message":"Folder not found","content":[]})";
  // An error status still yields a listing, so the caller must look at status before it uses the
  // items. No listing at all is kept for replies that cannot be parsed.
  const auto listing = premiumize::premiumize_read_listing(refused);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, "error");
  EXPECT_EQ(listing->message, "Folder not found");
  // Cut off after the first item, with the array and the outer object still open. The status was
  // already read as success by then, yet the reply as a whole must be rejected.
  std::string garbled = R"({"status":"success","content":[{"type":"file"})";
  EXPECT_FALSE(premiumize::premiumize_read_listing(garbled));
}

TEST(PremiumizeParts, AddressesAndQueries) {
  const premiumize::PremiumizeHosts hosts;
  const struct {
    std::string host;
    std::uint16_t port;
    std::string base;
  } sites[] = {
      {"", 0, "https://www.premiumize.me"},
      {"WWW.Premiumize.ME/", 0, "https://www.premiumize.me"},
      {"api.example.org", 8443, "https://api.example.org:8443"},
      {"http://127.0.0.1:9000", 0, "http://127.0.0.1:9000"},
  };
  // An empty host and the service's own name, in any case and with a trailing slash, give the
  // default address. Another host gets https and its port, and an address that already has a
  // scheme keeps it, which is what lets the fixture point the backend at a plain-HTTP fake on
  // loopback.
  for (const auto& c : sites) {
    core::Server site;
    site.host = c.host;
    site.port = c.port;
    EXPECT_EQ(premiumize::premiumize_base_url(site, hosts), c.base) << c.host;
  }
  // The key goes last and is percent-encoded like the other values: in "k/+" the slash becomes %2F
  // and the plus %2B, since a bare plus in a query is often read as a space.
  EXPECT_EQ(premiumize::premiumize_query({{"includebreadcrumbs", "false"}, {"id", "a b"}}, "k/+"),
            "includebreadcrumbs=false&id=a%20b&apikey=k%2F%2B");
  EXPECT_EQ(premiumize::premiumize_query({}, "key"), "apikey=key");
  // With no key the parameter is left out entirely rather than sent empty. This is the OAuth case,
  // where the credential travels in the Authorization header.
  EXPECT_EQ(premiumize::premiumize_query({}, ""), "");
}

// --- The backend against the fake ----------------------------------------------------------

class PremiumizeTest : public OAuthDriveTest<PremiumizeBackend> {
 protected:
  // The blanks around the key are deliberate: the requests checked below carry
  // "apikey=premiumize-key", so the backend has to trim what the user pasted. The host is the
  // fake's own address, and a test that needs another mode changes site_ or credentials_ before it
  // connects.
  PremiumizeTest() {
    site_.protocol = core::kProtocolPremiumize;
    site_.host = oauth_.service().base_url();
    credentials_.user.clear();
    credentials_.password = " premiumize-key ";
    prepare(backend_);
  }
  // Runs after each test body, so a test also fails when its own checks pass but the fake has
  // noted a problem. It has to be an EXPECT: the fatal ASSERT macros return from the function and
  // do not compile in a destructor.
  ~PremiumizeTest() override { EXPECT_THAT(fake_.problems(), IsEmpty()); }

  // The opener does nothing and the wait is one second, so a test that reaches the browser sign-in
  // by mistake fails soon instead of opening a real browser. Call it on any further backend before
  // connecting it.
  void prepare(PremiumizeBackend& backend) {
    SignInSettings settings;
    settings.browser_timeout = 1s;
    settings.open_browser = [](const std::string&) {};
    settings.redirect_port = test::test_redirect_port();
    backend.set_sign_in_settings(settings);
  }
  // Both parts are needed: a stored token without a client id is not taken as an OAuth sign-in, as
  // the mode table below shows. Call it before connect().
  void oauth_mode() {
    core::server_set_extra_setting(site_, "client_id", "quillon-test-client");
    credentials_.password = stored_token();
  }
  // Matches the start of the path, without the query, so "/dl/" finds a download whatever follows
  // it. The requests stay in the order they arrived, which callers rely on when they take the
  // first or the last.
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view prefix) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // Looks into the fake's store directly and not through the backend, so paths must be spelled
  // with the stored, full-width characters.
  std::optional<test::FakeItem> remote(std::string_view path) {
    return fake_.store().resolve(path);
  }
  // Makes the missing levels of the path and returns the id of the last one, ready to be passed to
  // add_file() as the parent.
  std::string folder(const std::string& path) { return fake_.store().make_folders(path); }

  // The order of these three members matters: fake_ attaches itself to the HTTP service inside
  // oauth_, and root_ is read from fake_. The sign-in and the API share that one service, so one
  // request log covers both.
  test::FakeOAuthServer oauth_;
  test::FakePremiumize fake_{&oauth_.service()};
  std::string root_ = fake_.store().root();
};

TEST_F(PremiumizeTest, TheProtocolBuildsTheBackend) {
  // The protocol must be registered before make_backend() can find it.
  register_cloud_services();
  EXPECT_NE(dynamic_cast<PremiumizeBackend*>(make_backend(core::kProtocolPremiumize).get()),
            nullptr);
}

TEST_F(PremiumizeTest, TheModeComesFromThePassword) {
  const std::string token = stored_token();
  // The mode depends on the password and the client id together. A token with a client id signs in
  // with a bearer header, while the same token without one is neither used nor sent as a key: it
  // is reported as a missing key before any request.
  const struct {
    std::string password;
    std::string client_id;
    CommandResult result;
    std::string line;
    std::string query;  // of the account call; empty: none made
    std::optional<std::string> bearer;
  } cases[] = {
      {" premiumize-key\t", "", CommandResult::Ok, "Signed in as customer 1234567",
       "apikey=premiumize-key", std::nullopt},
      {"  " + token + " ", "quillon-test-client", CommandResult::Ok,
       "Signed in as customer 1234567", "", "Bearer stored-access"},
      {"wrong-key", "", CommandResult::FailedFinal,
       "premiumize.me didn't accept the sign-in. Check the API key.", "apikey=wrong-key",
       std::nullopt},
      {token, "", CommandResult::FailedFinal,
       "No API key set. Copy it from your premiumize.me account page into the site's API key "
       "field.",
       "", std::nullopt},
      {"", "", CommandResult::FailedFinal,
       "No API key set. Copy it from your premiumize.me account page into the site's API key "
       "field.",
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // Clears the log so that account[0] belongs to this case. Setting the client id on each pass,
    // even to an empty value, undoes what the case before left in site_.
    fake_.service().clear();
    core::server_set_extra_setting(site_, "client_id", c.client_id);
    credentials_.password = c.password;
    PremiumizeBackend backend;
    prepare(backend);
    EXPECT_EQ(connect_with(backend), c.result);
    EXPECT_TRUE(has_line(events().second, c.line));
    const auto account = calls("GET", "/api/account/info");
    // An empty query alone does not mean that no call was made, because the OAuth case has one
    // too. A case expects silence when it has no bearer either.
    if (c.query.empty() && !c.bearer) {
      EXPECT_TRUE(account.empty());
      continue;
    }
    ASSERT_FALSE(account.empty());
    // In OAuth mode the query is empty and the expected target is "/api/account/info?", with the
    // question mark still there.
    EXPECT_EQ(account[0].target, "/api/account/info?" + c.query);
    EXPECT_EQ(account[0].header("Authorization"), c.bearer);
  }
}

TEST_F(PremiumizeTest, OAuthTokensAreRenewedOnceAfterARefusalAndKeysNever) {
  oauth_mode();
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Takes the messages of the sign-in out of the queue, so that the counts below cover the listing
  // alone.
  events();
  fake_.accept_tokens({"fresh-access"});
  // The stored token is refused, one refresh grant is made and the listing is sent again with
  // "fresh-access". The caller sees a plain success, and the new token arrives as an event so that
  // it can be saved.
  ASSERT_TRUE(list({}));
  auto [renewed, lines] = events();
  EXPECT_EQ(count_line(lines, "Access token rejected, getting a new one\u2026"), 1u);
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].access_token, "fresh-access");

  oauth_.set_refresh_token("fresh-refresh");
  // Now no token is accepted, not even a newly issued one. The listing goes out twice, once before
  // and once after the renewal, and then the failure is final; without that limit the two steps
  // would repeat for ever.
  fake_.accept_tokens({});
  fake_.service().clear();
  EXPECT_EQ(list_outcome({}), CommandResult::FailedFinal);
  EXPECT_EQ(calls("GET", "/api/folder/list").size(), 2u);

  // In API-key mode a refused key is not sent again.
  PremiumizeBackend keyed;
  // The site still has the client id from oauth_mode(), but a password that is not a token is
  // taken as a key. The sign-in can succeed in no other way here, since the fake accepts no tokens
  // at this point.
  prepare(keyed);
  credentials_.password = "premiumize-key";
  ASSERT_EQ(connect_with(keyed), CommandResult::Ok);
  fake_.set_api_key("other");
  fake_.service().clear();
  // Called on keyed directly because the fixture's list helpers work on backend_.
  EXPECT_EQ(run(keyed.list(pooled(), oauth_unix_path({}), "", false, false, false)).error(),
            CommandResult::FailedFinal);
  EXPECT_EQ(calls("GET", "/api/folder/list").size(), 1u);
}

class PremiumizeBrowserSignInTest : public PremiumizeTest {};

TEST_F(PremiumizeBrowserSignInTest, AnEmptyKeyWithAClientSignsInThroughTheBrowser) {
  core::server_set_extra_setting(site_, "client_id", "quillon-test-client");
  credentials_.password.clear();
  test::FakeBrowser browser;
  SignInSettings settings;
  // Longer than the fixture's one second, because here the redirect really has to come back. These
  // settings replace the ones the constructor gave to backend_.
  settings.browser_timeout = 20s;
  settings.open_browser = browser.opener();
  settings.redirect_port = test::test_redirect_port();
  backend_.set_sign_in_settings(settings);
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(browser.opened_url().starts_with(oauth_.auth_url() + "?"));
  auto [renewed, lines] = events();
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(calls("GET", "/api/account/info").back().header("Authorization"),
            "Bearer fresh-access");
  // The next connect starts in OAuth mode with the saved token.
  credentials_.password = oauth_token_to_json(renewed[0]);
  PremiumizeBackend again;
  // The browser opener is inert again, so this connect can succeed only with the saved token.
  prepare(again);
  ASSERT_EQ(connect_with(again), CommandResult::Ok);
  EXPECT_TRUE(again.api_key().empty());
  // Still the single grant from the browser sign-in: the second connect neither renewed the token
  // nor asked for a new one.
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"authorization_code"});
}

TEST_F(PremiumizeTest, ListingsDecodeNamesAndReplaceTheCachedFolder) {
  const std::string docs = fake_.store().add_folder(root_, "Docs");
  fake_.store().add_file(docs, "a" + std::string(kFullWidthQuote) + "b", "12345");
  // A name that would point outside the folder. The listing leaves it out and says so in the log.
  fake_.store().add_file(docs, "..", "x");
  fake_.store().add_folder(docs, "Sub");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  // The folder is stored as "Docs" and asked for as "docs". Names match without case, so the root
  // is listed first to find the id, and the folder is then listed by that id: two calls, the first
  // without an id parameter.
  auto listing = list({"docs"});
  ASSERT_TRUE(listing);
  EXPECT_THAT(names(listing), ElementsAre("Sub/", "a\"b"));
  EXPECT_EQ(listing->entries[1].size, 5u);
  EXPECT_FALSE(listing->entries[0].size);
  const auto lists = calls("GET", "/api/folder/list");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].query, "includebreadcrumbs=false&apikey=premiumize-key");
  EXPECT_EQ(lists[1].query,
            fmt::format("includebreadcrumbs=false&id={}&apikey=premiumize-key", docs));
  EXPECT_TRUE(
      has_line(events().second, "Skipped 1 entry whose names cannot be used, such as \"..\"."));
  // Listing a folder also caches its subfolders, and the cache ignores case as well.
  EXPECT_TRUE(backend_.cache().find({"Docs", "sub"}));

  // A listing of Docs replaces what was cached below it.
  fake_.store().remove(fake_.store().resolve("/Docs/Sub")->id);
  // Sub was removed behind the backend's back, so its cache entry is stale until this listing.
  ASSERT_TRUE(list({"Docs"}));
  EXPECT_FALSE(backend_.cache().find({"Docs", "Sub"}));

  // Two names equal without case: each is found by its own spelling, a third is refused.
  fake_.store().add_file(docs, "Report", "1");
  // An exact spelling wins over a match without case, so "report" fetches the content "2".
  // "REPORT" matches both files and neither exactly, and picking one could hand over the wrong
  // file, so it fails.
  fake_.store().add_file(docs, "report", "2");
  ASSERT_TRUE(list({"Docs"}));
  EXPECT_EQ(download(local_ / "r", {"Docs"}, "report"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "r"), "2");
  EXPECT_EQ(download(local_ / "r", {"Docs"}, "REPORT"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Several items are called REPORT."));

  fake_.service().script("GET", "/api/folder/list",
                         {FakeResponse::json(R"({"status":"success"})")});
  // A success without a content member counts as an empty folder, not as an unreadable reply. As
  // this is the root, everything cached below it goes, which leaves the cache empty.
  listing = list({});
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->entries.empty());
  EXPECT_EQ(backend_.cache().size(), 0u);
}

TEST_F(PremiumizeTest, FoldersAreMadeLevelByLevelAndRemovedOnlyWhenEmpty) {
  folder("/x");
  fake_.store().add_file(root_, "file", "f");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.service().clear();
  // "X" is found as the existing "x", so only the two lower levels are created. The same path in
  // other case then creates nothing: the log has not been cleared, and the count is still two.
  ASSERT_EQ(mkdir({"X", "a\"b", "z"}), CommandResult::Ok);
  const auto made = calls("POST", "/api/folder/create");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(remote("/x/a" + std::string(kFullWidthQuote) + "b/z"));
  EXPECT_TRUE(has_line(events().second, "Creating folder a\"b\u2026"));
  ASSERT_EQ(mkdir({"x", "A\"B", "z"}), CommandResult::Ok);
  EXPECT_EQ(calls("POST", "/api/folder/create").size(), 2u);
  // A file in the middle of the path stops the creation, since nothing can be made below it.
  EXPECT_EQ(mkdir({"file", "in"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "A file named file already exists"));
  // A creation whose reply gives an empty id made no folder this client could name.
  fake_.service().script("POST", "/api/folder/create",
                         {FakeResponse::json(R"({"status":"success","id":""})")});
  EXPECT_EQ(mkdir({"x", "blank"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The server created the folder but returned no ID"));
  // A folder cached under an empty id would send later calls for it to the wrong place, so it must
  // not be remembered.
  EXPECT_FALSE(backend_.cache().find({"x", "blank"}));

  EXPECT_EQ(rmdir({}, "x"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The folder isn't empty."));
  // A child whose name no listing shows still makes the folder hold something.
  fake_.store().add_file(folder("/odd"), "..", "x");
  // The emptiness check has to count the raw items of the reply. Going by the visible entries,
  // this folder would look empty and its hidden file would be deleted with it.
  EXPECT_EQ(rmdir({}, "odd"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The folder isn't empty."));
  EXPECT_TRUE(remote("/odd"));
  ASSERT_EQ(rmdir({"x", "a\"b"}, "z"), CommandResult::Ok);
  EXPECT_FALSE(remote("/x/a" + std::string(kFullWidthQuote) + "b/z"));
  // An empty parent path with an empty name stands for the root itself.
  EXPECT_EQ(rmdir({}, ""), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The root folder can't be removed."));
  // A file is not removed through rmdir: it is reported as a folder that was not found.
  EXPECT_EQ(rmdir({}, "file"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Folder /file not found"));
}

TEST_F(PremiumizeTest, DeletesGoOnPastMissingNamesAndStopWhenTheServiceIsBusy) {
  for (const std::string name : {"a", "c", "d", "e"}) fake_.store().add_file(root_, name, name);
  folder("/dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // "A" finds the file "a" without case. "b" does not exist and "dir" is a folder, which a file
  // deletion reports as not found, yet "c" after them is still deleted. One failure is enough to
  // make the whole result Failed.
  EXPECT_EQ(delete_files({}, {"A", "b", "dir", "c"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/a"));
  EXPECT_FALSE(remote("/c"));
  EXPECT_TRUE(remote("/dir"));
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "File /b not found"));
  EXPECT_TRUE(has_line(lines, "File /dir not found"));

  fake_.service().script("POST", "/api/item/delete",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  // The busy replies outlast the retries for "d". That ends the batch instead of moving on to "e",
  // and the backend drops its connection together with the home path it had learned.
  EXPECT_EQ(delete_files({}, {"d", "e"}), CommandResult::TimedOut);
  EXPECT_TRUE(remote("/e"));
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_FALSE(backend_.home_path());
}

TEST_F(PremiumizeTest, RenamesNeverReplaceAndAMoveThatRenamesTravelsUnderAnotherName) {
  const std::string a = folder("/a");
  folder("/b");
  fake_.store().add_file(a, "one", "1");
  fake_.store().add_file(a, "two", "2");
  fake_.store().add_file(a, "three", "3");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The cases run in order on one store and build on each other: the second leaves the file as
  // "ONE", which the fifth starts from, and the third puts "two" into /b, which is what "TWO" then
  // collides with. A change of case alone is a real rename and not a collision with itself.
  const struct {
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    CommandResult result;
    std::vector<std::string> calls;  // after the lookups
    std::string line;
  } cases[] = {
      {"one", {"a"}, "one", CommandResult::Ok, {}, ""},
      {"one", {"a"}, "ONE", CommandResult::Ok, {"/item/rename"}, ""},
      {"two", {"b"}, "two", CommandResult::Ok, {"/folder/paste"}, ""},
      {"three",
       {"b"},
       "drei",
       CommandResult::Ok,
       {"/item/rename", "/folder/paste", "/item/rename"},
       ""},
      {"ONE", {"b"}, "TWO", CommandResult::Failed, {}, "/b/TWO already exists."},
      {"missing", {"a"}, "x", CommandResult::Failed, {}, "File /a/missing not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_name + " " + c.to_name);
    // Both folders are listed first so that the backend knows their current content.
    ASSERT_TRUE(list({"a"}));
    ASSERT_TRUE(list({"b"}));
    fake_.service().clear();
    // Remembers where this case starts in the list of API calls. Listings are skipped below, so a
    // case compares only the calls that change something.
    const std::size_t before = fake_.calls().size();
    EXPECT_EQ(rename({"a"}, c.from_name, c.to, c.to_name), c.result);
    std::vector<std::string> changes;
    const auto all = fake_.calls();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i] != "/folder/list") changes.push_back(all[i]);
    }
    EXPECT_EQ(changes, c.calls);
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(events().second, c.line));
    }
  }
  EXPECT_TRUE(remote("/a/ONE"));
  EXPECT_EQ(remote("/b/two")->bytes, "2");
  EXPECT_EQ(remote("/b/drei")->bytes, "3");
}

TEST_F(PremiumizeTest, FilesMakeTheRoundTripAndNamesTravelEncoded) {
  folder("/In");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Covers the empty file, a single byte, both sides of the 64 KiB mark and three bytes more than
  // 1 MiB (1048576 + 3), so that a length that is no round multiple is included.
  for (const std::uint64_t size : std::vector<std::uint64_t>{0, 1, 65535, 65536, 1048579}) {
    SCOPED_TRACE(size);
    const auto source = local_ / fmt::format("up-{}", size);
    test::write_random_file(source, size, size + 9);
    // For size 1 the name is: file "1" a\b.bin. It is stored with both quotes and the backslash in
    // full width, and the download then asks for it by the plain name again.
    const std::string name = fmt::format("file \"{}\" a\\b.bin", size);
    ASSERT_EQ(upload(source, {"In"}, name), CommandResult::Ok);
    const std::string stored = fmt::format("/In/file {}{}{} a{}b.bin", kFullWidthQuote, size,
                                           kFullWidthQuote, kFullWidthBackslash);
    ASSERT_TRUE(remote(stored));
    EXPECT_EQ(remote(stored)->bytes, test::read_file(source));
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(download(back, {"In"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
  const auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "Transfer complete, 1048579 bytes"));
  EXPECT_EQ(calls("POST", "/upload").back().header("Authorization"), std::nullopt);
}

TEST_F(PremiumizeTest, AnUploadKeepsTheOldFileAsideUntilTheNewOneHasArrived) {
  fake_.store().add_file(root_, "x", "old");
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_file(local_ / "new", "new bytes");
  ASSERT_EQ(upload(local_ / "new", {}, "x"), CommandResult::Ok);
  EXPECT_EQ(remote("/x")->bytes, "new bytes");
  // A single child shows that the old file, set aside during the upload, was deleted once the new
  // one was in place.
  EXPECT_EQ(fake_.store().children(root_).size(), 1u);

  // The upload fails: the old file gets its name back.
  fake_.service().script("POST", "/upload",
                         {FakeResponse::json(R"({"status":"error","message":"full"})")});
  // The scripted refusal is an ordinary JSON reply whose status member says "error", so the
  // backend has to judge the upload by the body and then undo the renaming.
  test::write_file(local_ / "newer", "newer bytes");
  EXPECT_EQ(upload(local_ / "newer", {}, "x"), CommandResult::Failed);
  EXPECT_EQ(remote("/x")->bytes, "new bytes");
  EXPECT_EQ(fake_.store().children(root_).size(), 1u);
  EXPECT_TRUE(has_line(events().second, "premiumize.me refused the request: full"));

  // A name with a semicolon goes up under a name of the program's, then gets its own.
  ASSERT_EQ(upload(local_ / "newer", {}, "a;b"), CommandResult::Ok);
  EXPECT_EQ(remote("/a;b")->bytes, "newer bytes");
  const auto form = test::parse_multipart_form(calls("POST", "/upload").back());
  ASSERT_TRUE(form);
  // The second part of the form is the file. Its name is the temporary one, so the real name "a;b"
  // never appears in the multipart header.
  EXPECT_THAT(*(*form)[1].file_name, ::testing::MatchesRegex("quillon-upload-[a-z0-9]{16}"));
  // "x" and "a;b" and nothing else: the temporary name is gone after the rename.
  EXPECT_EQ(fake_.store().children(root_).size(), 2u);
}

TEST_F(PremiumizeTest, UploadsRefuseWhatTheyCannotPlace) {
  fake_.store().add_folder(root_, "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_file(local_ / "f", "data");
  // The clash with a folder is found without regard to case and before anything is sent up.
  EXPECT_EQ(upload(local_ / "f", {}, "DIR"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "A folder named DIR already exists"));
  // The last argument says whether missing folders may be created. Without it the upload fails on
  // the missing path; with it both levels are made first.
  EXPECT_EQ(upload(local_ / "f", {"new", "deep"}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Folder /new/deep not found"));
  ASSERT_EQ(upload(local_ / "f", {"new", "deep"}, "f", true), CommandResult::Ok);
  EXPECT_EQ(remote("/new/deep/f")->bytes, "data");

  fake_.service().script(
      "POST", "/api/folder/uploadinfo",
      {FakeResponse::json(
           R"({"status":"success","token":"t","url":"http://elsewhere.example/up"})"),
       FakeResponse::json(R"({"status":"success","token":"t"})")});
  // The two scripted replies are used up in order, one by each attempt: first an upload address
  // that is plain HTTP on another host, then a reply with no address at all.
  EXPECT_EQ(upload(local_ / "f", {}, "g"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The server gave an upload address that isn't secure"));
  EXPECT_EQ(upload(local_ / "f", {}, "g"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The server's upload reply couldn't be read"));
  EXPECT_FALSE(remote("/g"));
}

TEST_F(PremiumizeTest, ACancelledUploadPutsTheOldFileBack) {
  fake_.store().add_file(root_, "big", "old");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "big";
  test::write_random_file(source, 32u << 20, 4);
  fake_.service().script("POST", "/upload", {FakeResponse::stall()});
  // Waits until the upload request has reached the fake, so the old file is already set aside when
  // the cancel comes. The reply is stalled, so the upload cannot finish first.
  auto canceller = cancel_once([&] { return !calls("POST", "/upload").empty(); }, 50ms);
  EXPECT_EQ(upload(source, {}, "big"), CommandResult::Cancelled);
  // Giving the old file its name back takes a request of its own, which must still go out although
  // the command has been cancelled.
  EXPECT_EQ(remote("/big")->bytes, "old");
  EXPECT_EQ(fake_.store().children(root_).size(), 1u);
}

TEST_F(PremiumizeTest, DownloadsResumeAndTakeTheLocalEndsWordOnA416) {
  std::string content(4000, 'x');
  // The letters repeat every 23 bytes, so a tail joined at the wrong place shows up. Byte 1500 is
  // 'a' + 5, because 1500 = 65 * 23 + 5, and a transfer that started again at byte 0 would put an
  // 'a' there.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  fake_.store().add_file(root_, "Movie.mkv", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  test::write_partial_download(local_ / "m", content.substr(0, 1500));
  ASSERT_EQ(download(local_ / "m", {}, "movie.MKV", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "m"), content);
  EXPECT_EQ(calls("GET", "/dl/").back().header("Range"), "bytes=1500-");

  // Without a size from the listing: a 416 naming the local length means complete, another
  // length means the whole file again.
  fake_.omit_sizes(true);
  // The complete file of 4000 bytes now passes for a partial one. With no size to compare, the
  // backend asks for "bytes=4000-" and learns from the 416 that nothing is left.
  test::mark_partial_download(local_ / "m");
  fake_.service().clear();
  ASSERT_EQ(download(local_ / "m", {}, "Movie.mkv", true), CommandResult::Ok);
  EXPECT_EQ(calls("GET", "/dl/").back().header("Range"), "bytes=4000-");
  EXPECT_TRUE(has_line(events().second, "The local copy is already complete"));
  // 4004 local bytes against 4000 at the service: the lengths differ, so the local copy cannot be
  // a part of this file and is fetched again from the start.
  test::write_partial_download(local_ / "longer", content + "tail");
  ASSERT_EQ(download(local_ / "longer", {}, "Movie.mkv", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "longer"), content);

  fake_.service().script("GET", "/dl/", {FakeResponse::text(416, "")});
  test::write_partial_download(local_ / "bare", content);
  // A 416 that names no length confirms nothing about the local copy, and the download must still
  // end with the full content.
  ASSERT_EQ(download(local_ / "bare", {}, "Movie.mkv", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "bare"), content);
}

TEST_F(PremiumizeTest, DownloadsTakeOnlyLinksTheyTrust) {
  fake_.store().add_file(root_, "f", "data");
  fake_.store().add_folder(root_, "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // A folder's name does not count as a file to download, and a missing parent is reported the
  // same way, with the full path of the file.
  EXPECT_EQ(download(local_ / "d", {}, "dir"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "File /dir not found"));
  EXPECT_EQ(download(local_ / "d", {"nowhere"}, "f"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "File /nowhere/f not found"));
  fake_.service().script(
      "GET", "/api/folder/list",
      {FakeResponse::json(
          R"({"status":"success","content":[{"type":"file","id":"x","name":"f","link":"http://elsewhere.example/f"}]})")});
  // The link in the listing is plain HTTP on another host. It is refused before the local file is
  // opened, so no empty file is left behind.
  EXPECT_EQ(download(local_ / "f", {}, "f"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The server gave no usable download link for this file"));
  EXPECT_FALSE(std::filesystem::exists(local_ / "f"));
}

// Neither call needs a sign-in: this test never connects, and both are refused with their own line
// in the log.
TEST_F(PremiumizeTest, PermissionsAndRawCommandsAreRefused) {
  EXPECT_EQ(run(backend_.chmod(pooled(), oauth_unix_path({}), "a", "644")),
            CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.raw_command(pooled(), "x")), CommandResult::Unsupported);
  auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "premiumize.me has no file permissions to change"));
  EXPECT_TRUE(has_line(lines, "premiumize.me can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
