// The OneDrive backend against a Graph fake written from the service's documented behaviour
// (tests/support/fake_onedrive.hpp) and the fake OAuth service: connect and the drive, token
// renewal, every national cloud, listings (pages, hostile names, shared folders), folder
// operations, renames and moves, deletion, transfers compared by SHA-256, resumed downloads,
// upload sessions resumed after a cut, their retries and failures, and cancelling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_fixture.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/onedrive/backend.hpp"
#include "engine/cloud/pager.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_onedrive.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using onedrive::NationalClouds;
using onedrive::OneDriveBackend;
using test::FakeOneDrive;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One MiB is 1048576 bytes, which hold three whole units of 320 KiB, or 983040 bytes. The value
// must stay in step with the chunk_size that use_fake sets, because the tests compute part counts
// and byte ranges from it.
constexpr std::uint64_t kPart = 983040;  // chunk_size 1 (MiB)
// The stored token travels as JSON in the password field of the credentials. It has no expiry, so
// connecting uses it as it is, and the Graph fake accepts "fresh-access" until a test revokes it.
constexpr std::string_view kToken =
    R"({"access_token":"fresh-access","token_type":"Bearer","refresh_token":"stored-refresh"})";

core::ServerPath path(std::string_view text) {
  // The parse result is used unchecked, so the text must be a valid absolute path.
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// The default prefix is the path the backend uses when no tenant is set; a test with a tenant has
// to pass its own.
test::FakeOAuthServer::Settings oauth_settings(std::string prefix = "/common/oauth2/v2.0") {
  test::FakeOAuthServer::Settings settings;
  settings.path_prefix = std::move(prefix);
  return settings;
}
// A token endpoint that renews without handing out a new refresh token.
test::FakeOAuthServer::Settings renewing() {
  test::FakeOAuthServer::Settings settings = oauth_settings();
  // With no refresh token in the reply, the backend must go on using the stored one. The test of
  // rejected tokens relies on that when it renews a second time.
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"Bearer","expires_in":3600})";
  return settings;
}

// Runs a backend against local fakes of Graph and of the sign-in service. The helpers wait for an
// operation to finish and return its result, after which a test compares the log, the recorded
// requests and the state of the fake drive. lines() and graph_requests() use up what they return,
// so many tests call them once after connecting just to discard the traffic so far.
class OneDriveTest : public CloudTest {
 protected:
  OneDriveTest() { use_fake({}); }

  // Starts over with a new fake, a new site and new credentials. Settings made earlier with set()
  // are lost, so a test has to make them after this call.
  void use_fake(FakeOneDrive::Settings settings) {
    // The old backend goes before the fake whose address it was given.
    backend_.reset();
    fake_ = std::make_unique<FakeOneDrive>(std::move(settings));
    site_ = core::Server{};
    site_.protocol = core::kProtocolOneDrive;
    // With no host of its own the site takes its API origin from the cloud table, which remake()
    // points at the fake.
    site_.host = "";
    site_.port = 443;
    core::server_set_extra_setting(site_, "client_id", "quillon-test-client");
    core::server_set_extra_setting(site_, "chunk_size", "1");
    credentials_ = core::Credentials{};
    credentials_.logon_type = core::LogonType::Password;
    credentials_.user = "alice";
    credentials_.password = std::string(kToken);
    remake();
  }
  // A backend whose four clouds all sign in at the fake OAuth service and reach the fake.
  void remake() {
    // The addresses are read from the running fakes, so fake_ must already be in place. The new
    // backend has no connection yet, and the test has to call connect().
    const onedrive::NationalCloud cloud{"", oauth_.service().base_url(), fake_->origin()};
    backend_ =
        std::make_unique<OneDriveBackend>(NationalClouds{cloud, cloud, cloud, cloud}, no_browser());
  }
  // The tests that use this as it stands must manage with the stored token: an attempt to open a
  // browser is recorded as a failure. The browser tests start from the same settings and replace
  // the opener.
  static SignInSettings no_browser() {
    SignInSettings settings;
    settings.browser_timeout = 3s;
    settings.read_timeout = 300ms;
    settings.open_browser = [](const std::string&) { ADD_FAILURE() << "a browser was opened"; };
    settings.redirect_port = test::test_redirect_port();
    return settings;
  }
  // This changes site_ alone, which the backend gets to see in connect(). A setting made on a live
  // connection therefore needs another connect() before it has an effect.
  void set(std::string_view key, std::string_view value) {
    core::server_set_extra_setting(site_, key, value);
  }

  CommandResult connect() { return run(backend_->connect(context(), site_, credentials_)); }
  ListResult list(std::string_view folder, std::string text = "") {
    return run(backend_->list(context(), path(folder), text, false, false, false));
  }
  // In the names returned, a folder carries a closing slash, as in "sub/". The order is that of
  // the listing, so tests can compare it exactly.
  std::vector<std::string> listed(std::string_view folder) {
    auto listing = list(folder);
    EXPECT_TRUE(listing) << folder;
    return names_of(listing);
  }
  CommandResult mkdir(std::string_view folder) {
    return run(backend_->mkdir(context(), path(folder)));
  }
  CommandResult rmdir(std::string_view parent, std::string name) {
    return run(backend_->rmdir(context(), path(parent), name));
  }
  CommandResult remove(std::string_view folder, std::vector<std::string> names) {
    return run(backend_->delete_files(context(), path(folder), names));
  }
  CommandResult rename(std::string_view from, std::string from_name, std::string_view to,
                       std::string to_name) {
    return run(backend_->rename(context(), path(from), from_name, path(to), to_name));
  }
  // The defaults describe a download from the root folder that neither resumes nor keeps the time.
  // A missing size means that the caller doesn't know how long the remote file is, which matters
  // to the resume rules.
  struct Transfer {
    std::string folder = "/";
    std::string name;
    std::filesystem::path local;
    bool upload = false;
    bool resume = false;
    bool preserve = false;
    std::optional<std::uint64_t> size{};
  };
  CommandResult transfer(const Transfer& t, std::optional<CommandContext> ctx = std::nullopt) {
    TransferRequest request;
    request.local_path = t.local.string();
    request.remote_dir = path(t.folder);
    request.remote_name = t.name;
    request.size = t.size;
    request.settings.upload = t.upload;
    request.settings.resume = t.resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = t.preserve;
    return run(backend_->transfer(ctx ? *ctx : context(), request));
  }

  // Log lines since the last call, as "! text" for errors and "  text" for the rest.
  std::vector<std::string> lines() {
    std::vector<EngineEventPair> pairs;
    // Draining has two side effects that tests depend on: logged_ and renewals_ are filled here
    // and nowhere else. Call lines() before looking at either, even when its result isn't needed.
    events_rx_.drain(pairs);
    std::vector<std::string> out;
    for (auto& [id, event] : pairs) {
      if (auto* log = std::get_if<LogMessage>(&event)) {
        // Log lines of other kinds, such as the record of a request, reach logged_ but not the
        // returned list.
        logged_.push_back(log->text);
        if (log->kind == core::LogKind::Error) out.push_back("! " + log->text);
        if (log->kind == core::LogKind::Status) out.push_back("  " + log->text);
      }
      if (auto* renewed = std::get_if<SignInRenewed>(&event)) renewals_.push_back(renewed->secret);
    }
    return out;
  }
  // The Graph requests since the last call, as "METHOD target".
  std::vector<std::string> graph_requests() {
    std::vector<std::string> out;
    for (const auto& r : fake_->graph().requests()) out.push_back(r.method + " " + r.target);
    // The record is cleared after it is copied out. A test that needs headers or bodies reads
    // fake_->graph().requests() instead, which leaves the record in place.
    fake_->graph().clear();
    return out;
  }
  // File contents go to a server of their own, apart from Graph. Unlike graph_requests() this
  // leaves the record as it is, so a test that counts requests clears it first.
  std::vector<RecordedRequest> content_requests(std::string_view method) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_->content().requests()) {
      if (r.method == method) out.push_back(std::move(r));
    }
    return out;
  }
  // Builds a target on the account's own drive: own(":/P") is the item P below the root, and
  // own("/children") is the list of the root itself.
  std::string own(std::string_view rest) {
    return fmt::format("/v1.0/drives/{}/root{}", FakeOneDrive::kDriveId, rest);
  }

  // Members are built in this order, so the test clock is installed before the services and the
  // backend exist, and it is removed after they are gone. The clock keeps the waits asked of it,
  // which tests read with waits().
  std::shared_ptr<ManualCloudClock> clock_ = std::make_shared<ManualCloudClock>(kStart);
  ScopedCloudClock scoped_clock_{clock_};
  test::FakeOAuthServer oauth_{renewing()};
  // Declared before the backend, the fake outlives it when the fixture is taken down.
  std::unique_ptr<FakeOneDrive> fake_;
  std::unique_ptr<OneDriveBackend> backend_;
  core::Server site_;
  core::Credentials credentials_;
  std::vector<std::string> renewals_;
  std::vector<std::string> logged_;  // every log line, of every kind
  test::TempDir local_;
};

// --- Connect and sign-in -----------------------------------------------------------------

TEST_F(OneDriveTest, ConnectOpensTheDriveAndNamesIt) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_THAT(lines(), ElementsAre("  Opening a connection to " + fake_->origin() + "\u2026",
                                   "  Connected to personal drive \"OneDrive\" of Alice Example"));
  EXPECT_TRUE(oauth_.grants().empty());  // the stored token was still good
  EXPECT_EQ(backend_->drive().drive_id, FakeOneDrive::kDriveId);
  EXPECT_EQ(backend_->drive().api_base, fake_->origin() + "/v1.0");
  // Without a drive ID the account's default drive is asked for, and this one request is the whole
  // of connecting.
  EXPECT_EQ(graph_requests(), std::vector<std::string>{"GET /v1.0/me/drive"});

  // A drive named by the site: its id is one path segment.
  set("drive_id", FakeOneDrive::kDriveId);
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The "!" in the drive ID is escaped as %21.
  EXPECT_EQ(graph_requests(), std::vector<std::string>{"GET /v1.0/drives/b%21OwnDrive0123"});
  lines();

  set("drive_id", "no such drive");
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  // The same backend was connected a moment ago. A failed connect must not leave that earlier
  // connection in use.
  EXPECT_FALSE(backend_->is_connected());
  EXPECT_THAT(lines(), ::testing::IsSupersetOf(
                           {"! OneDrive: The resource could not be found. (itemNotFound)",
                            "! Could not open the drive. Check the drive ID and the account's "
                            "permissions."}));

  // A drive reply without an id or a name: the setting names it.
  fake_->graph().script("GET", "/v1.0/drives/x",
                        {FakeResponse::json(R"({"driveType":"business"})")});
  set("drive_id", "x");
  // The reply lacks both fields, so "x" from the setting serves as the ID for later requests and
  // as the name in the log.
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_THAT(lines(), Contains("  Connected to business drive \"x\""));
  EXPECT_EQ(backend_->drive().drive_id, "x");
  set("drive_id", "");
  fake_->graph().script("GET", "/v1.0/me/drive", {FakeResponse::json("{}")});
  // Here neither the reply nor the setting gives an ID, so no item could be addressed, and
  // connecting fails for good.
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_THAT(lines(), Contains("! The server didn't return a drive ID."));

  // A server that stays busy: no sentence about the drive id.
  fake_->graph().script("GET", "/v1.0/me/drive",
                        std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  // Four busy replies use up the tries. The result is TimedOut rather than FailedFinal, because
  // the fault isn't in the settings, and advice to check the drive ID would mislead.
  EXPECT_EQ(connect(), CommandResult::TimedOut);
  EXPECT_THAT(lines(), Not(Contains(HasSubstr("Could not open the drive"))));

  // Settings refused before anything is sent.
  fake_->graph().clear();
  set("client_id", "  ");
  // The ID is trimmed before it is checked, so one made of blanks counts as missing.
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_THAT(lines(), Contains("! No client ID set. Enter your registered app's client ID in the "
                                "site's settings."));
  set("client_id", "quillon-test-client");
  // The client ID is valid again, which leaves the address as the reason for the next refusal:
  // plain http is turned down for this host, although the fake itself is reached by http on the
  // local machine.
  site_.host = "http://graph.contoso.example";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  // Nothing was recorded since the clear above, so both refusals came before the first request.
  EXPECT_EQ(fake_->graph().request_count(), 0u);

  // The last connect failed, yet both calls answer Unsupported: the service lacks these operations
  // whatever the state of the connection.
  EXPECT_EQ(run(backend_->chmod(context(), path("/"), "a", "644")), CommandResult::Unsupported);
  EXPECT_EQ(run(backend_->raw_command(context(), "x")), CommandResult::Unsupported);
  EXPECT_THAT(lines(), ::testing::IsSupersetOf({"! OneDrive has no file permissions to change",
                                                "! OneDrive can't take raw commands."}));
}

// A request refused with 401 is answered by one renewal and one repeat. The test goes through the
// three outcomes in turn: the repeat is accepted, the repeat is refused too, and no renewal is
// possible for lack of a refresh token.
TEST_F(OneDriveTest, ARejectedTokenIsRenewedOnceAndOnlyWithARefreshToken) {
  // The stored access token is no longer accepted; the refresh token gets a new one.
  credentials_.password =
      R"({"access_token":"stale","token_type":"Bearer","refresh_token":"stored-refresh"})";
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_THAT(lines(), Contains("  Access token rejected, getting a new one\u2026"));
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
  // The text after << is evaluated only when the check fails, so front() isn't called on an empty
  // list.
  EXPECT_TRUE(oauth_.refusals().empty()) << oauth_.refusals().front();
  std::vector<std::string> sent;
  for (const auto& r : fake_->graph().requests()) sent.push_back(*r.header("Authorization"));
  // The same request goes out twice, first with the stored token and then with the renewed one.
  EXPECT_EQ(sent, (std::vector<std::string>{"Bearer stale", "Bearer fresh-access"}));
  // The renewed token is announced once as an event, so that it can be stored. The call to lines()
  // above has already moved it into renewals_.
  ASSERT_EQ(renewals_.size(), 1u);
  EXPECT_EQ(oauth_token_from_json(renewals_[0])->access_token, "fresh-access");

  // A second 401 to the same request is not renewed again.
  fake_->revoke_tokens();
  EXPECT_FALSE(list("/"));
  EXPECT_THAT(lines(), Contains("! OneDrive: Access token has expired or is not yet valid. "
                                "(InvalidAuthenticationToken)"));
  EXPECT_EQ(oauth_.grants().size(), 2u);

  // Without a refresh token a 401 is not renewed at all.
  remake();
  credentials_.password = R"({"access_token":"stale","token_type":"Bearer"})";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_THAT(lines(), Not(Contains(HasSubstr("Access token rejected"))));
  // The count is still two, so the sign-in service wasn't asked again.
  EXPECT_EQ(oauth_.grants().size(), 2u);
}

// Runs four complete clouds side by side and checks that the region setting sends both sign-in and
// Graph requests to exactly one of them. The others must see no request, or a token could reach a
// cloud it wasn't issued for.
TEST_F(OneDriveTest, EveryNationalCloudHasItsOwnEndpoints) {
  struct Cloud {
    std::unique_ptr<FakeOneDrive> graph;
    std::unique_ptr<test::FakeOAuthServer> sign_in;
  };
  std::map<std::string, Cloud> clouds;
  for (const char* region : {"global", "us", "de", "cn"}) {
    FakeOneDrive::Settings settings;
    // Only this fake is set up for the addressing by parameter that the Chinese cloud needs.
    settings.china = std::string(region) == "cn";
    Cloud cloud{std::make_unique<FakeOneDrive>(settings),
                std::make_unique<test::FakeOAuthServer>(oauth_settings())};
    // The apostrophe and the blank are written differently in the two forms of address, so one
    // folder name is enough to tell them apart.
    cloud.graph->drive().add_folder("root", "It's here");
    clouds.emplace(region, std::move(cloud));
  }
  auto entry = [&](const char* region) {
    return onedrive::NationalCloud{region, clouds[region].sign_in->service().base_url(),
                                   clouds[region].graph->origin()};
  };
  const NationalClouds table{entry("global"), entry("us"), entry("de"), entry("cn")};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"global", "global"}, {"", "global"}, {"US", "global"}, {"uk", "global"},
      {" us ", "us"},       {"de", "de"},   {"cn", "cn"},
  };
  for (const auto& [setting, region] : cases) {
    SCOPED_TRACE("region [" + setting + "]");
    // Clearing all four clouds makes the counts below belong to this case alone.
    for (auto& [name, cloud] : clouds) {
      cloud.graph->graph().clear();
      cloud.sign_in->service().clear();
    }
    // The fixture's own backend has the same address in all four places of its table, so each case
    // builds one from the table above.
    OneDriveBackend backend(table, no_browser());
    set("region", setting);
    // An expired token: the sign-in renews it at the cloud's own token endpoint.
    credentials_.password = R"({"access_token":"old","token_type":"Bearer",)"
                            R"("refresh_token":"stored-refresh","expiry":"2000-01-01T00:00:00Z"})";
    ASSERT_EQ(run(backend.connect(context(), site_, credentials_)), CommandResult::Ok);
    auto listing = run(backend.list(context(), path("/It's here"), "", false, false, false));
    ASSERT_TRUE(listing);
    EXPECT_EQ(backend.drive().china, region == "cn");
    for (auto& [name, cloud] : clouds) {
      const bool chosen = name == region;
      // The expired token costs one request to the sign-in service. Graph gets two, one to open
      // the drive and one for the listing; a folder directly below the root needs no look-up
      // first.
      EXPECT_EQ(cloud.sign_in->service().request_count(), chosen ? 1u : 0u) << name;
      EXPECT_EQ(cloud.graph->graph().request_count(), chosen ? 2u : 0u) << name;
      EXPECT_TRUE(cloud.graph->refusals().empty()) << cloud.graph->refusals().front();
    }
    const auto requests = clouds[region].graph->graph().requests();
    // As a parameter the apostrophe is doubled to %27%27, the blank becomes "+", and the page size
    // follows with "&". In the path they are %27 and %20, and the page size opens the query.
    EXPECT_EQ(requests[1].target,
              region == "cn"
                  ? fmt::format("/v1.0/drives/{}/root/children('@a1')/children?@a1=%27It%27%27s+"
                                "here%27&$top=1000",
                                FakeOneDrive::kDriveId)
                  : fmt::format("/v1.0/drives/{}/root:/It%27s%20here:/children?$top=1000",
                                FakeOneDrive::kDriveId));
    EXPECT_EQ(clouds[region].sign_in->service().requests()[0].path, "/common/oauth2/v2.0/token");
    lines();
  }
}

// --- Listings ----------------------------------------------------------------------------

TEST_F(OneDriveTest, ListingsComeInPagesAndDropUnusableNames) {
  const std::string big = fake_->drive().add_folder("root", "Big");
  // The padding to four digits makes the order by name the same as the order by number, so the
  // last entry is f2499.
  for (int i = 0; i < 2500; ++i) fake_->drive().add_file(big, fmt::format("f{:04}", i), "x");
  const std::string odd = fake_->drive().add_folder("root", "Odd");
  for (const char* stored :
       {"a\uff1ab", "x\uff0fy", "n\u2400ul", "\uff0e", "tab\u2409", "end\uff0e", "\u2420lead"}) {
    // On reading, these become "a:b", "x/y", a name with a NUL, ".", a name with a tab, "end." and
    // " lead". The second to the fifth can't be used as local names, which makes the four skipped
    // entries reported below.
    fake_->drive().add_file(odd, stored, "");
  }
  fake_->drive().add_folder(odd, "sub");
  // A notebook is left out without a word: it is neither listed nor counted among the skipped
  // names.
  fake_->add_notebook(odd, "Notes");
  ASSERT_EQ(connect(), CommandResult::Ok);
  graph_requests();
  lines();

  auto listing = list("/Big");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 2500u);
  EXPECT_EQ(listing->entries.back().name, "f2499");
  EXPECT_EQ(listing->entries.front().size, 1u);
  const auto pages = graph_requests();
  // 2500 entries at 1000 to a page take three requests, and the last one starts at entry 2000.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], "GET " + own(":/Big:/children?$top=1000"));
  EXPECT_EQ(pages[2], "GET " + own(":/Big:/children?$top=1000&$skiptoken=2000"));
  EXPECT_EQ(backend_->home_path(), path("/Big"));
  lines();

  // In the service's order; NUL, a control character, "/" and "." never reach a local path.
  EXPECT_THAT(listed("/Odd"), ElementsAre("a:b", "end.", "sub/", " lead"));
  EXPECT_THAT(lines(), ElementsAre("  Listing /Odd\u2026",
                                   "! Skipped 4 entries whose names cannot be used, such as "
                                   "\"n\\x00ul\".",
                                   "  Listed /Odd"));
}

TEST_F(OneDriveTest, ARepeatedOrForeignNextPageFailsTheListing) {
  fake_->drive().add_folder("root", "P");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // A next page that is the first page again, which points to itself again.
  const std::string first = fake_->origin() + own(":/P:/children?$top=1000");
  // The first request gets a link to this same address and follows it. The second reply names the
  // address again, which is now known, so the listing fails after two requests instead of running
  // for ever.
  const auto looping = FakeResponse::json(json{
      {"value", {{{"name", "one"}, {"file", json::object()}}}},
      {"@odata.nextLink", first}}.dump());
  fake_->graph().script("GET", own(":/P:/children"), {looping, looping});
  graph_requests();
  EXPECT_EQ(list("/P").error(), CommandResult::Failed);
  EXPECT_THAT(lines(), Contains("! " + std::string(kListingRepeatedMarker)));
  EXPECT_EQ(graph_requests().size(), 2u);
  fake_->graph().script(
      "GET", own(":/P:/children"),
      {FakeResponse::json(json{{"value", {{{"name", "one"}, {"file", json::object()}}}},
                               {"@odata.nextLink", "https://elsewhere.example/v1.0/next"}}
                              .dump())});
  // A listing that can't be completed fails as a whole, without handing out the entry it already
  // has.
  EXPECT_EQ(list("/P").error(), CommandResult::Failed);
  EXPECT_THAT(lines(), Contains(HasSubstr("! The server named a next page outside")));
  // One request was sent, so the foreign link wasn't followed. Graph requests carry the access
  // token, which following it would have taken to another host.
  EXPECT_EQ(graph_requests().size(), 1u);
}

TEST_F(OneDriveTest, SharedFoldersAreAddressedOnTheSharersDrive) {
  // The folder and its files live on the sharer's drive. The account's own drive gets nothing but
  // an entry that points there, under a name of its own.
  const std::string team = fake_->sharer().add_folder("root", "Team");
  fake_->sharer().add_file(team, "report.txt", "quarterly");
  const std::string sub = fake_->sharer().add_folder(team, "sub");
  fake_->sharer().add_file(sub, "deep.txt", "deep");
  fake_->add_shared_folder("root", "Shared", team);
  ASSERT_EQ(connect(), CommandResult::Ok);
  graph_requests();
  const std::string remote =
      fmt::format("/v1.0/drives/{}/items/{}", FakeOneDrive::kSharerDriveId, team);

  // The first operation below the shared folder looks it up once, then works on the sharer's
  // drive; a second one looks up nothing.
  EXPECT_THAT(listed("/Shared/sub"), ElementsAre("deep.txt"));
  // The look-up yields the sharer's drive ID and the folder's item ID, and the rest of the path is
  // then addressed from that item.
  EXPECT_THAT(graph_requests(),
              ElementsAre("GET " + own(":/Shared"), "GET " + remote + ":/sub:/children?$top=1000"));
  const auto local = local_ / "report.txt";
  ASSERT_EQ(transfer({.folder = "/Shared", .name = "report.txt", .local = local}),
            CommandResult::Ok);
  EXPECT_EQ(test::read_file(local), "quarterly");
  // What the listing learned serves the download too, so a single request fetches the file.
  EXPECT_THAT(graph_requests(), ElementsAre("GET " + remote + ":/report.txt:/content"));

  // Listed, the shared folder is a folder whose own listing goes to the sharer's item.
  ASSERT_EQ(connect(), CommandResult::Ok);
  graph_requests();
  EXPECT_THAT(listed("/"), ElementsAre("Shared/"));
  EXPECT_THAT(listed("/Shared"), ElementsAre("report.txt", "sub/"));
  // Two requests cover both listings; no look-up of the name comes between them.
  EXPECT_THAT(graph_requests(), ElementsAre("GET " + own("/children?$top=1000"),
                                            "GET " + remote + "/children?$top=1000"));

  // A first segment the service does not know is looked up again next time.
  EXPECT_FALSE(list("/Missing/x"));
  EXPECT_FALSE(list("/Missing/y"));
  // Each of the two calls makes a look-up and then a listing, both in vain. Had the failed look-up
  // been remembered, the second call would have sent one request and the total would be three.
  EXPECT_EQ(graph_requests().size(), 4u);

  // Business drives never look up.
  set("drive_type", "business");
  ASSERT_EQ(connect(), CommandResult::Ok);
  graph_requests();
  EXPECT_FALSE(list("/Shared/sub"));
  // With the setting the path is used on the own drive as it stands. The listing fails, since sub
  // exists on the sharer's drive and not below the entry here.
  EXPECT_THAT(graph_requests(), ElementsAre("GET " + own(":/Shared/sub:/children?$top=1000")));
}

// --- Folder operations -------------------------------------------------------------------

TEST_F(OneDriveTest, MkdirMakesEveryMissingLevel) {
  fake_->drive().add_folder("root", "a");
  fake_->drive().add_file("root", "f", "file");
  ASSERT_EQ(connect(), CommandResult::Ok);
  lines();
  graph_requests();

  // The path is made from the top down, one request for each level. A name that is already taken
  // is looked at: a folder there lets the work go on, a file ends it.
  EXPECT_EQ(mkdir("/a/b/c"), CommandResult::Ok);
  EXPECT_THAT(lines(), ElementsAre("  Creating folder /a/b/c\u2026", "  Creating folder a\u2026",
                                   "  Creating folder b\u2026", "  Creating folder c\u2026"));
  EXPECT_TRUE(fake_->drive().resolve("/a/b/c"));
  // a is taken (409) and looked at; a/b's parent is a path of two segments, whose first one
  // is looked up once on a personal drive.
  const auto sent = fake_->graph().requests();
  ASSERT_EQ(sent.size(), 5u);
  // The conflict rule "fail" makes the service report a taken name instead of choosing another
  // one. The keys stand in alphabetical order because the JSON library sorts them.
  EXPECT_EQ(sent[0].body, R"({"@name.conflictBehavior":"fail","folder":{},"name":"a"})");
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "GET " + own(":/a"));
  EXPECT_EQ(sent[2].method + " " + sent[2].target, "POST " + own(":/a:/children"));
  EXPECT_EQ(sent[3].method + " " + sent[3].target, "GET " + own(":/a"));
  EXPECT_EQ(sent[4].method + " " + sent[4].target, "POST " + own(":/a/b:/children"));

  graph_requests();
  // Making a path that exists succeeds, so callers needn't check for it first.
  EXPECT_EQ(mkdir("/a/b/c"), CommandResult::Ok);
  EXPECT_THAT(lines(), ElementsAre("  Creating folder /a/b/c\u2026", "  Creating folder a\u2026",
                                   "  Creating folder b\u2026", "  Creating folder c\u2026"));
  // The first level is a file, so the call fails there and b isn't tried.
  EXPECT_EQ(mkdir("/f/b"), CommandResult::Failed);
  EXPECT_THAT(lines(), Contains("! A file named f already exists"));
  graph_requests();
  // The root has no level to make, and the call succeeds without a request.
  EXPECT_EQ(mkdir("/"), CommandResult::Ok);
  EXPECT_TRUE(graph_requests().empty());
  EXPECT_EQ(mkdir("/ends in ."), CommandResult::Ok);
  // The closing full stop is stored as its full-width form.
  EXPECT_TRUE(fake_->drive().resolve("/ends in \uff0e"));
  EXPECT_TRUE(fake_->refusals().empty()) << fake_->refusals().front();
}

TEST_F(OneDriveTest, RmdirRemovesOnlyEmptyFolders) {
  const std::string x = fake_->drive().add_folder("root", "x");
  // The notebook is hidden from listings, so x looks empty to the user. It must still count as
  // content, or removing the folder would take the notebook with it.
  fake_->add_notebook(x, "Notes");
  fake_->drive().add_folder("root", "e");
  fake_->drive().add_folder("root", "p");
  ASSERT_EQ(connect(), CommandResult::Ok);
  lines();
  graph_requests();
  EXPECT_EQ(rmdir("/", "x"), CommandResult::Failed);
  EXPECT_THAT(lines(), Contains("! Folder /x isn't empty"));
  // What holds the name is looked at first: a removal of a folder never takes a file.
  EXPECT_THAT(graph_requests(),
              ElementsAre("GET " + own(":/x"), "GET " + own(":/x:/children?$top=1")));
  // An empty name below the root means the root itself, which is refused without a request.
  EXPECT_EQ(rmdir("/", ""), CommandResult::Failed);
  EXPECT_THAT(lines(), Contains("! The root folder can't be removed."));
  EXPECT_TRUE(graph_requests().empty());
  EXPECT_EQ(rmdir("/", "e"), CommandResult::Ok);
  set("hard_delete", " 1 ");
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(rmdir("/", "p"), CommandResult::Ok);
  // The first folder was removed before hard_delete was set and went to the recycle bin, the
  // second one after it. The blanks around the setting do no harm.
  EXPECT_EQ(fake_->recycled(), std::vector<std::string>{"e"});
  EXPECT_EQ(fake_->purged(), std::vector<std::string>{"p"});
}

TEST_F(OneDriveTest, DeletionGoesToTheRecycleBinUnlessHardDeleteIsSet) {
  // After trimming, exactly "true" and "1" ask for permanent deletion. Other spellings, even
  // "TRUE" and "yes", keep the recycle bin, so a mistyped setting errs on the side that can be
  // undone.
  const std::vector<std::pair<std::string, bool>> settings = {
      {"true", true}, {"1", true}, {" 1 ", true}, {"0", false}, {"yes", false}, {"TRUE", false}};
  for (const auto& [value, permanent] : settings) {
    fake_->drive().add_file("root", "doomed", "x");
    set("hard_delete", value);
    // hard_delete is read from the site on connecting, so each value needs a new connection.
    ASSERT_EQ(connect(), CommandResult::Ok);
    graph_requests();
    EXPECT_EQ(remove("/", {"doomed"}), CommandResult::Ok) << value;
    // The look that finds a file at the name, then its removal.
    const auto sent = fake_->graph().requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "GET " + own(":/doomed"));
    EXPECT_EQ(sent[1].method + " " + sent[1].target,
              permanent ? "POST " + own(":/doomed:/permanentDelete") : "DELETE " + own(":/doomed"))
        << value;
    if (permanent) {
      // The request has no body and has to say so with a length of zero.
      EXPECT_EQ(sent[1].header("Content-Length"), "0");
    }
  }
  // Three of the six settings delete for good, and the other three recycle.
  EXPECT_EQ(fake_->purged().size(), 3u);
  EXPECT_EQ(fake_->recycled().size(), 3u);

  // A name that fails on its own does not stop the others; a busy server does.
  set("hard_delete", "0");
  for (const char* name : {"a", "c", "d", "f"}) fake_->drive().add_file("root", name, "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  lines();
  // The missing name makes the whole call report Failed, although a and c are deleted.
  EXPECT_EQ(remove("/", {"a", "missing", "c"}), CommandResult::Failed);
  EXPECT_THAT(lines(),
              ::testing::IsSupersetOf({"  Deleting /a", "  Deleting /missing", "  Deleting /c"}));
  EXPECT_FALSE(fake_->drive().resolve("/c"));
  fake_->graph().script("DELETE", own(":/d"),
                        std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  // Four busy replies exhaust the tries for d. The result is TimedOut, f isn't touched, and the
  // connection is given up.
  EXPECT_EQ(remove("/", {"d", "f"}), CommandResult::TimedOut);
  EXPECT_TRUE(fake_->drive().resolve("/f"));
  EXPECT_FALSE(backend_->is_connected());
}

TEST_F(OneDriveTest, RenamesAndMovesNeverReplace) {
  const std::string docs = fake_->drive().add_folder("root", "Documents");
  fake_->drive().add_file(docs, "a.txt", "A");
  fake_->drive().add_file(docs, "c.txt", "C");
  const std::string archive = fake_->drive().add_folder("root", "Archive");
  const std::string team = fake_->sharer().add_folder("root", "Team");
  fake_->add_shared_folder("root", "Shared", team);
  ASSERT_EQ(connect(), CommandResult::Ok);
  lines();
  graph_requests();

  EXPECT_EQ(rename("/Documents", "a.txt", "/Documents", "b.txt"), CommandResult::Ok);
  auto sent = fake_->graph().requests();
  ASSERT_EQ(sent.size(), 3u);  // Documents looked up once, the item, the PATCH
  // The rule travels in the query of the request. It makes the service refuse a taken name, so no
  // separate check is needed that could be out of date by the time of the rename.
  EXPECT_EQ(sent[2].method + " " + sent[2].target,
            "PATCH " + own(":/Documents/a.txt?@microsoft.graph.conflictBehavior=fail"));
  const json body = json::parse(sent[2].body);
  EXPECT_EQ(body["name"], "b.txt");
  EXPECT_TRUE(body["fileSystemInfo"].is_object());
  // The folder stays the same, so no parent is sent; a move further down does send one.
  EXPECT_FALSE(body.contains("parentReference"));
  EXPECT_THAT(lines(), Contains("  Renaming /Documents/a.txt to /Documents/b.txt"));
  graph_requests();

  // Source and target are the same, which succeeds without asking the server.
  EXPECT_EQ(rename("/Documents", "b.txt", "/Documents", "b.txt"), CommandResult::Ok);
  EXPECT_TRUE(graph_requests().empty());

  // The service compares names without regard to letter case, so C.TXT collides with c.txt. The
  // general hint about a notebook is followed by a line that names the path.
  EXPECT_EQ(rename("/Documents", "b.txt", "/Documents", "C.TXT"), CommandResult::Failed);
  EXPECT_THAT(lines(),
              ::testing::IsSupersetOf({"! OneDrive: An item with the same name already exists. "
                                       "(nameAlreadyExists) Is it a OneNote notebook?",
                                       "! /Documents/C.TXT already exists."}));
  EXPECT_EQ(fake_->drive().resolve("/Documents/c.txt")->bytes, "C");
  graph_requests();

  EXPECT_EQ(rename("/Documents", "b.txt", "/Archive", "q:?.txt"), CommandResult::Ok);
  sent = fake_->graph().requests();
  // A move asks for the item and for the target folder before the PATCH, because the new parent is
  // given by drive ID and item ID and not by its path. Documents needs no further look-up.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[2].body)["parentReference"],
            (json{{"driveId", FakeOneDrive::kDriveId}, {"id", archive}}));
  // In a JSON body the name has its stored form with full-width characters, but no percent
  // escapes.
  EXPECT_EQ(json::parse(sent[2].body)["name"], "q\uff1a\uff1f.txt");
  EXPECT_EQ(fake_->drive().resolve("/Archive/q\uff1a\uff1f.txt")->bytes, "A");
  graph_requests();

  // Drive ids that differ only in letter case are one drive; a folder without an id is none.
  fake_->graph().script(
      "GET", own(":/Archive"),
      {FakeResponse::json(json{{"id", archive},
                               {"folder", json::object()},
                               {"parentReference", {{"driveId", "B!OWNDRIVE0123"}}}}
                              .dump())});
  EXPECT_EQ(rename("/Documents", "c.txt", "/Archive", "c.txt"), CommandResult::Ok);
  EXPECT_TRUE(fake_->drive().resolve("/Archive/c.txt"));
  // This rename and the move after it bring the file back to Documents under the name d.txt, where
  // the next two cases need it.
  EXPECT_EQ(rename("/Archive", "c.txt", "/Archive", "d.txt"), CommandResult::Ok);
  EXPECT_EQ(rename("/Archive", "d.txt", "/Documents", "d.txt"), CommandResult::Ok);
  fake_->graph().script("GET", own(":/Archive"), {FakeResponse::json(R"({"folder":{}})")});
  EXPECT_EQ(rename("/Documents", "d.txt", "/Archive", "d.txt"), CommandResult::Failed);
  EXPECT_THAT(lines(), Contains("! Could not find the target folder."));
  graph_requests();

  // Into a folder that lives on another drive: refused before anything changes.
  EXPECT_EQ(rename("/Documents", "d.txt", "/Shared", "d.txt"), CommandResult::Unsupported);
  EXPECT_THAT(lines(), Contains("! OneDrive can't move items between drives."));
  // Looking at the folders is allowed, but no change may have been sent.
  for (const auto& r : fake_->graph().requests()) EXPECT_NE(r.method, "PATCH");

  // A renamed shared folder is forgotten with everything below it.
  EXPECT_THAT(listed("/"), Contains("Shared/"));
  listed("/Shared");
  // The entry must be there before the rename. Otherwise its absence afterwards would prove
  // nothing.
  ASSERT_NE(backend_->remote_folders().find({"Shared"}, 1), nullptr);
  EXPECT_EQ(rename("/", "Shared", "/", "Old"), CommandResult::Ok);
  EXPECT_EQ(backend_->remote_folders().find({"Shared"}, 1), nullptr);
  EXPECT_TRUE(fake_->refusals().empty()) << fake_->refusals().front();
}

// --- Transfers ---------------------------------------------------------------------------

TEST_F(OneDriveTest, RoundTripsKeepEveryByte) {
  fake_->drive().add_folder("root", "up");
  set("drive_type", "business");  // no first-segment lookups among the requests
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The sizes lie on both sides of a part's edge. Nothing at all needs no part; one byte, a byte
  // less than a part and a full part need one; one byte more needs two; and the last size needs
  // three.
  for (const std::uint64_t size :
       std::vector<std::uint64_t>{0, 1, kPart - 1, kPart, kPart + 1, 2 * kPart + 5}) {
    SCOPED_TRACE(size);
    const auto source = local_ / fmt::format("source-{}", size);
    test::write_random_file(source, size, size);
    const std::chrono::sys_seconds stamp = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} +
                                           std::chrono::hours(8) + std::chrono::minutes(30);
    // File times use a clock of their own, so the calendar time has to be converted before it is
    // set.
    const auto when = std::chrono::file_clock::from_sys(stamp);
    std::filesystem::last_write_time(source, when);
    fake_->content().clear();
    graph_requests();
    lines();
    const std::string name = fmt::format("file-{}.bin", size);
    ASSERT_EQ(transfer({.folder = "/up", .name = name, .local = source, .upload = true}),
              CommandResult::Ok);
    EXPECT_THAT(lines(), Contains(fmt::format("  Transfer complete, {} bytes in 0 seconds", size)));
    const auto parts = content_requests("PUT");
    // Adding a part less one byte before dividing rounds up: kPart + 1 gives two parts, and an
    // empty file gives none.
    EXPECT_EQ(parts.size(), (size + kPart - 1) / kPart);
    for (const auto& part : parts) {
      // Parts go to the upload URL, which is enough to admit them. The access token stays with the
      // requests to Graph.
      EXPECT_FALSE(part.has_header("Authorization"));
      EXPECT_FALSE(part.has_header("Content-Type"));
    }
    // The name was looked at first (a folder there is refused).
    auto graph = graph_requests();
    std::erase_if(graph, [](const std::string& line) { return line.starts_with("GET "); });
    // An empty file has no bytes for a session to carry, so it is sent in one request to Graph,
    // and a second one sets its time. A session needs no such PATCH, and the check below still
    // finds the source's time on the item.
    if (size == 0) {
      EXPECT_THAT(graph, ElementsAre("PUT " + own(":/up/file-0.bin:/content?@microsoft.graph."
                                                  "conflictBehavior=replace"),
                                     "PATCH " + own(":/up/file-0.bin")));
    } else {
      EXPECT_THAT(graph, ElementsAre("POST " + own(":/up/" + name + ":/createUploadSession")));
    }
    const auto item = fake_->drive().resolve("/up/" + name);
    ASSERT_TRUE(item);
    EXPECT_EQ(fake_->modified_time(item->id), "2024-05-01T08:30:00.000Z");

    const auto copy = local_ / fmt::format("copy-{}", size);
    ASSERT_EQ(transfer({.folder = "/up", .name = name, .local = copy, .size = size}),
              CommandResult::Ok);
    // Equal digests of source and copy cover the upload and the download at once.
    EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source));
    EXPECT_THAT(lines(), Contains(fmt::format("  Transfer complete, {} bytes in 0 seconds", size)));
  }
  // The same name again replaces the file; asking to resume sends it whole.
  const auto source = local_ / "source-1";
  // The local file is written again with different contents, one byte longer than a part, to tell
  // the new version from the old.
  test::write_random_file(source, kPart + 1, 99);
  ASSERT_EQ(
      transfer(
          {.folder = "/up", .name = "FILE-1.bin", .local = source, .upload = true, .resume = true}),
      CommandResult::Ok);
  EXPECT_THAT(lines(), Contains("  This server type can't resume uploads, so the whole file is "
                                "being uploaded"));
  EXPECT_EQ(fake_->drive().resolve("/up/file-1.bin")->bytes.size(), kPart + 1);
  // The folder still holds six files: FILE-1.bin replaced file-1.bin and didn't become a seventh.
  EXPECT_EQ(fake_->drive().children(fake_->drive().resolve("/up")->id).size(), 6u);
  EXPECT_TRUE(fake_->refusals().empty()) << fake_->refusals().front();
  EXPECT_EQ(fake_->open_sessions(), 0u);
  // The upload URL is the session's credential: the log names only its host.
  lines();
  EXPECT_THAT(logged_, Contains(::testing::AllOf(::testing::StartsWith("PUT http://127.0.0.1:"),
                                                 ::testing::EndsWith("/{hidden}"))));
  EXPECT_THAT(logged_, Not(Contains(HasSubstr("/upload/"))));
}

// Without the session's listing, an upload looks at its name with one request of its path,
// however many pages the folder's listing would take, and a folder there is refused before
// anything is sent.
TEST_F(OneDriveTest, AnUploadLooksAtItsNameByItsPath) {
  // The folder gets 26 entries, which take three pages of ten to list. A single GET therefore
  // proves that the upload didn't list it.
  use_fake({.page_size = 10});
  const std::string big = fake_->drive().add_folder("root", "big");
  for (int i = 0; i < 25; ++i) fake_->drive().add_file(big, fmt::format("f{:02}", i), "x");
  fake_->drive().add_folder(big, "taken");
  set("drive_type", "business");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "s";
  test::write_file(source, "small");
  graph_requests();
  ASSERT_EQ(transfer({.folder = "/big", .name = "new", .local = source, .upload = true}),
            CommandResult::Ok);
  auto graph = graph_requests();
  EXPECT_EQ(std::count_if(graph.begin(), graph.end(),
                          [](const std::string& line) { return line.starts_with("GET "); }),
            1)
      << ::testing::PrintToString(graph);
  EXPECT_THAT(graph, Contains("GET " + own(":/big/new")));

  lines();
  fake_->content().clear();
  EXPECT_EQ(transfer({.folder = "/big", .name = "taken", .local = source, .upload = true}),
            CommandResult::Failed);
  EXPECT_THAT(lines(), Contains("! A folder named taken already exists"));
  EXPECT_THAT(graph_requests(), ElementsAre("GET " + own(":/big/taken")));
  // The look at the name ended the upload, and no byte was sent.
  EXPECT_TRUE(content_requests("PUT").empty());
}

TEST_F(OneDriveTest, ResumedDownloadsFollowTheResumeRules) {
  std::string remote(10000, '\0');
  // The contents run through the lower-case alphabet again and again. The foreign file below does
  // the same in capitals, so it differs from the first byte on.
  for (std::size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>('a' + i % 26);
  fake_->drive().add_file("root", "r.bin", remote);
  struct Case {
    std::string name;
    std::size_t present;  // bytes of the remote file already here (12000: a longer local copy)
    bool ignore_ranges;
    std::optional<std::uint64_t> size;
    std::optional<std::string> range;  // sent with the content request; none: nothing sent
    std::string line;
    bool foreign = false;  // the bytes here are another file's, not this download's run
  };
  // With 4000 of 10000 bytes here, 6000 are still to come. When the full size is known and
  // present, nothing is fetched. When it is unknown, the request for bytes from 10000 on shows
  // that there are none. For the longer copy the same question at 12000 reveals that it doesn't
  // fit, and the file is fetched from its start.
  const std::vector<Case> cases = {
      {"continued", 4000, false, 10000, "bytes=4000-",
       "  Transfer complete, 6000 bytes in 0 seconds"},
      {"range ignored", 4000, true, 10000, "bytes=4000-",
       "  The server can't resume, so the download is starting again"},
      {"complete, size known", 10000, false, 10000, std::nullopt,
       "  The local copy is already complete"},
      {"complete, size unknown", 10000, false, std::nullopt, "bytes=10000-",
       "  The local copy is already complete"},
      {"longer than the remote", 12000, false, std::nullopt, "bytes=12000-",
       "  Transfer complete, 10000 bytes in 0 seconds"},
      // It is compared with the server's bytes from the file's start on (no range), which then
      // go beside it: the line counts that body alone.
      {"another file", 8000, false, 10000, std::nullopt,
       "  Transfer complete, 10000 bytes in 0 seconds", true},
  };
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = local_ / ("r-" + std::to_string(c.present) + c.name);
    if (c.foreign) {
      std::string other(c.present, '\0');
      for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<char>('A' + i % 26);
      test::write_file(target, other);
    } else {
      // The copy is cut to the wanted length or, for 12000 bytes, extended by 2000 times "z" that
      // the remote file doesn't have.
      test::write_partial_download(target, c.present <= remote.size()
                                               ? remote.substr(0, c.present)
                                               : remote + std::string(2000, 'z'));
    }
    fake_->ignore_ranges(c.ignore_ranges);
    fake_->content().clear();
    lines();
    ASSERT_EQ(transfer({.name = "r.bin", .local = target, .resume = true, .size = c.size}),
              CommandResult::Ok);
    EXPECT_THAT(lines(), Contains(c.line));
    // Whichever way a case goes, the result must be the remote file exactly, with nothing left of
    // the foreign or surplus bytes.
    EXPECT_EQ(test::read_file(target), remote);
    const auto gets = content_requests("GET");
    if (c.range) {
      ASSERT_FALSE(gets.empty());
      // The range tells how the download began; later requests of the same case aren't compared.
      EXPECT_EQ(gets[0].header("Range"), c.range);
      EXPECT_FALSE(gets[0].has_header("Authorization"));
    } else if (c.foreign) {
      ASSERT_FALSE(gets.empty());
      EXPECT_FALSE(gets[0].has_header("Range"));
    } else {
      EXPECT_TRUE(gets.empty());
    }
  }
  EXPECT_TRUE(fake_->refusals().empty()) << fake_->refusals().front();
}

TEST_F(OneDriveTest, DownloadsKeepTheItemsTimeWhenAsked) {
  fake_->drive().add_file("root", "t.txt", "timed");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_->graph().script("GET", own(":/t.txt"),
                        {FakeResponse::json(json{
                            {"name", "t.txt"},
                            {"file", json::object()},
                            {"fileSystemInfo", {{"lastModifiedDateTime", "2021-02-03T04:05:06Z"}}}}
                                                .dump())});
  const auto local = local_ / "t.txt";
  ASSERT_EQ(transfer({.name = "t.txt", .local = local, .preserve = true}), CommandResult::Ok);
  const auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(local));
  // Both sides are compared in whole seconds, which a file system may store along with a fraction.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(written),
            std::chrono::sys_days{std::chrono::year{2021} / 2 / 3} + std::chrono::hours(4) +
                std::chrono::minutes(5) + std::chrono::seconds(6));

  // The item cannot be read: the file keeps the time it was written at.
  fake_->graph().script("GET", own(":/t.txt"), {FakeResponse::text(404, "")});
  const auto other = local_ / "t2.txt";
  // The contents have arrived by then, so failing to learn the time doesn't fail the transfer.
  ASSERT_EQ(transfer({.name = "t.txt", .local = other, .preserve = true}), CommandResult::Ok);
  EXPECT_EQ(test::read_file(other), "timed");
  // The first file was set back to 2021, so a file left with the present time must be the newer of
  // the two.
  EXPECT_GT(std::filesystem::last_write_time(other), std::filesystem::last_write_time(local));
}

TEST_F(OneDriveTest, AnUploadCutInAPartResumesWhereTheSessionStands) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::uint64_t size = 3 * kPart + 1234;
  const auto source = local_ / "cut.bin";
  test::write_random_file(source, size, 7);
  // The third part breaks off after 100000 bytes, which the session keeps.
  fake_->cut_part(3, 100000);
  lines();
  ASSERT_EQ(transfer({.name = "cut.bin", .local = source, .upload = true}), CommandResult::Ok);
  // Two whole parts and the piece of the third make 2 * 983040 + 100000 = 2066080 bytes.
  const std::uint64_t resumed = 2 * kPart + 100000;
  EXPECT_THAT(lines(), ::testing::IsSupersetOf(
                           {std::string("  Retrying in 2 seconds\u2026"),
                            fmt::format("  Resuming the upload from byte {}", resumed)}));
  const auto puts = content_requests("PUT");
  // Parts one and two, the one that was cut, and a last one. From byte 2066080 on 884274 bytes are
  // left, less than a full part, so one request carries them all. It starts in the middle of a
  // part's usual place.
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[2].header("Content-Range"),
            fmt::format("bytes {}-{}/{}", 2 * kPart, 3 * kPart - 1, size));
  EXPECT_EQ(puts[3].header("Content-Range"),
            fmt::format("bytes {}-{}/{}", resumed, size - 1, size));
  // The session is asked once where it stands; the answer decides the offset, not the count of
  // bytes sent.
  EXPECT_EQ(content_requests("GET").size(), 1u);
  EXPECT_EQ(clock_->waits(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
  const auto copy = local_ / "cut.copy";
  ASSERT_EQ(transfer({.name = "cut.bin", .local = copy}), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source));
}

TEST_F(OneDriveTest, FailedPartsAreRetriedThenTheSessionIsRemoved) {
  const auto source = local_ / "two.bin";
  // The file takes two parts, a full one and one of ten bytes, so a test can accept the first and
  // refuse the second.
  test::write_random_file(source, kPart + 10, 3);
  auto busy = [](std::uint16_t status, std::optional<std::string> retry_after = std::nullopt) {
    auto reply =
        FakeResponse::json(R"({"error":{"code":"serviceNotAvailable","message":"Busy"}})", status);
    if (retry_after) reply.headers.emplace_back("Retry-After", *retry_after);
    return reply;
  };
  struct Case {
    std::string name;
    std::vector<FakeResponse> parts;   // the first replies to parts
    std::vector<FakeResponse> status;  // the first replies to the session's status
    CommandResult result;
    std::vector<std::string> expected_lines;
    std::vector<std::chrono::seconds> waits;
  };
  // The ranges in a reply that accepts a part aren't followed: the upload goes on to the next part
  // although this one names byte 0. Only the answer to a question about the session's state moves
  // the offset back.
  const auto accepted = FakeResponse::json(R"({"nextExpectedRanges":["0-"]})", 202);
  const auto from_start = FakeResponse::json(R"({"nextExpectedRanges":["0-"]})");
  // Waits double from two seconds, and the fourth failure in a row ends the upload after 2, 4 and
  // 8. A Retry-After of 120 is cut to 60. An accepted part starts the waits at two seconds again,
  // so in the rewound case a second count is needed: two rounds with a refusal and a rewind each
  // make the four interruptions that stop it. A 401 to a part isn't answered by a renewal, since
  // parts carry no token.
  const std::vector<Case> cases = {
      {"Retry-After capped",
       {busy(503, "120")},
       {},
       CommandResult::Ok,
       {"  Retrying in 60 seconds\u2026", "  Resuming the upload from byte 0"},
       {60s}},
      {"four in a row",
       std::vector<FakeResponse>(4, busy(429)),
       {},
       CommandResult::TimedOut,
       {"! OneDrive: Busy (serviceNotAvailable)", "! Transfer failed"},
       {2s, 4s, 8s}},
      {"ranges unreadable",
       {busy(500)},
       {FakeResponse::json(R"({"nextExpectedRanges":[]})")},
       CommandResult::Failed,
       {"! Could not find out how much the server has received."},
       {2s}},
      {"range abc",
       {busy(500)},
       {FakeResponse::json(R"({"nextExpectedRanges":["abc-"]})")},
       CommandResult::Failed,
       {"! Could not find out how much the server has received."},
       {2s}},
      {"not renewed",
       {FakeResponse::json(R"({"error":{"code":"unauthenticated"}})", 401)},
       {},
       CommandResult::FailedFinal,
       {"! OneDrive: unauthenticated"},
       {}},
      {"expired",
       {FakeResponse::text(404, "")},
       {},
       CommandResult::TimedOut,
       {"! The upload session expired."},
       {}},
      // A part accepted, the next refused, and the session back before the accepted one: each
      // such round counts its failure and its rewind, however often parts are accepted.
      {"accepted, refused and rewound",
       {accepted, busy(503), accepted, busy(503)},
       {from_start, from_start},
       CommandResult::TimedOut,
       {"! The upload was interrupted 4 times without getting further, so it stops."},
       {2s, 2s}},
      {"complete too early",
       {FakeResponse::json(R"({"nextExpectedRanges":["0-"]})", 202),
        FakeResponse::json(R"({"nextExpectedRanges":["0-"]})", 202)},
       {},
       CommandResult::Failed,
       {"! The server didn't complete the upload."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps its sessions, files and scripted replies from reaching the
    // next one.
    use_fake({});
    // This clock takes the place of the fixture's for one round, so its list holds the waits of
    // this case alone.
    auto clock = std::make_shared<ManualCloudClock>(kStart);
    ScopedCloudClock scoped(clock);
    ASSERT_EQ(connect(), CommandResult::Ok);
    // The scripted replies come first; once they are used up, the fake answers by itself, which
    // lets the first case finish.
    fake_->content().script("PUT", "/upload/", c.parts);
    if (!c.status.empty()) fake_->content().script("GET", "/upload/", c.status);
    lines();
    EXPECT_EQ(transfer({.name = "two.bin", .local = source, .upload = true}), c.result);
    EXPECT_THAT(lines(), ::testing::IsSupersetOf(c.expected_lines));
    std::vector<std::chrono::nanoseconds> waits(c.waits.begin(), c.waits.end());
    EXPECT_EQ(clock->waits(), waits);
    EXPECT_THAT(lines(), Not(Contains(HasSubstr("Access token rejected"))));
    if (c.result == CommandResult::Ok) {
      // The stored bytes are written to a file so that both sides go through the same digest
      // function.
      EXPECT_EQ(test::sha256_of_file(source), [&] {
        const auto copy = local_ / "two.copy";
        test::write_file(copy, fake_->drive().resolve("/two.bin")->bytes);
        return test::sha256_of_file(copy);
      }());
    } else {
      // The session of a failed upload is removed, in the background.
      for (int i = 0; i < 200 && fake_->open_sessions() != 0; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(fake_->open_sessions(), 0u);
      EXPECT_FALSE(fake_->drive().resolve("/two.bin"));
      if (c.result == CommandResult::TimedOut) {
        // TimedOut stands for a server that can't be relied on at the moment, so the connection is
        // given up.
        EXPECT_FALSE(backend_->is_connected());
      }
    }
  }
}

TEST_F(OneDriveTest, ASessionWithoutAnUploadUrlFails) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "s.bin";
  test::write_random_file(source, 10, 1);
  fake_->graph().script("POST", own(":/s.bin:/createUploadSession"), {FakeResponse::json("{}")});
  // The session was created, but there is no address to send parts to, so the upload can't go on.
  EXPECT_EQ(transfer({.name = "s.bin", .local = source, .upload = true}), CommandResult::Failed);
  EXPECT_THAT(lines(), Contains("! The upload session has no upload URL."));
  // A local file that can't be read is a final failure, because trying again wouldn't help.
  EXPECT_EQ(transfer({.name = "s.bin", .local = local_ / "missing", .upload = true}),
            CommandResult::FailedFinal);
  EXPECT_THAT(lines(), Contains(HasSubstr("! Could not read the local file")));
}

TEST_F(OneDriveTest, CancellingAnUploadLeavesNothingBehind) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "big.bin";
  test::write_random_file(source, 3 * kPart, 5);
  // The first part is accepted and the second one gets no answer, so the upload hangs at a known
  // point.
  fake_->content().script("PUT", "/upload/",
                          {FakeResponse::json("{}", 202), FakeResponse::stall()});
  // The cancel comes 50 ms after the second request has arrived, while the upload is waiting for
  // its reply.
  auto canceller = cancel_once([&] { return fake_->content().request_count() >= 2; }, 50ms);
  EXPECT_EQ(transfer({.name = "big.bin", .local = source, .upload = true}),
            CommandResult::Cancelled);
  EXPECT_THAT(lines(), Contains("! Transfer cancelled"));
  for (int i = 0; i < 200 && fake_->open_sessions() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake_->open_sessions(), 0u);
  EXPECT_FALSE(fake_->drive().resolve("/big.bin"));
  // Cancelling is the user's wish and no fault of the server, so the connection stays open, unlike
  // after TimedOut.
  EXPECT_TRUE(backend_->is_connected());

  // A download cancelled in the middle of its body.
  fake_->drive().add_file("root", "gen.bin", "x");
  // The body is announced with 8 MiB and stops after one, so the cancel must interrupt a read that
  // has begun.
  auto stalling = FakeResponse::generated(8 << 20);
  stalling.stall_after = 1 << 20;
  fake_->content().script("GET", "/download/", {stalling});
  // The upload's requests are still on record, so the download is recognised by the count rising
  // above this value.
  const std::size_t before = fake_->content().request_count();
  auto again = cancel_once([&] { return fake_->content().request_count() > before; }, 100ms);
  EXPECT_EQ(transfer({.name = "gen.bin", .local = local_ / "gen.bin"}), CommandResult::Cancelled);
  EXPECT_THAT(lines(), Contains("! Transfer cancelled"));
}

// Takes each kind of operation once through the addressing by parameter, with an apostrophe and a
// blank in the folder names, which need quoting and escaping there.
TEST_F(OneDriveTest, TheChinaCloudNamesItemsAsParameters) {
  // This has to come before the region is set, because it replaces the site.
  use_fake({.china = true});
  set("region", "cn");
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(mkdir("/It's here/sub dir"), CommandResult::Ok);
  // An empty file and one of more than a part take the two ways of uploading, the single request
  // and the session.
  const auto empty = local_ / "empty";
  test::write_file(empty, "");
  ASSERT_EQ(transfer({.folder = "/It's here", .name = "e.txt", .local = empty, .upload = true}),
            CommandResult::Ok);
  const auto source = local_ / "c.bin";
  test::write_random_file(source, kPart + 3, 11);
  ASSERT_EQ(
      transfer({.folder = "/It's here/sub dir", .name = "c.bin", .local = source, .upload = true}),
      CommandResult::Ok);
  EXPECT_THAT(listed("/It's here"), ElementsAre("e.txt", "sub dir/"));
  const auto copy = local_ / "c.copy";
  ASSERT_EQ(transfer({.folder = "/It's here/sub dir", .name = "c.bin", .local = copy}),
            CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source));
  // The move gives the file a new folder and a new name in one step and leaves "sub dir" empty, so
  // that rmdir can remove it.
  EXPECT_EQ(rename("/It's here/sub dir", "c.bin", "/It's here", "moved.bin"), CommandResult::Ok);
  EXPECT_EQ(remove("/It's here", {"moved.bin", "e.txt"}), CommandResult::Ok);
  EXPECT_EQ(rmdir("/It's here", "sub dir"), CommandResult::Ok);
  EXPECT_THAT(listed("/It's here"), ElementsAre());
  EXPECT_TRUE(fake_->refusals().empty()) << fake_->refusals().front();
}

// --- The browser sign-in (it listens on the one redirect port) -----------------------------

class OneDriveBrowserSignInTest : public OneDriveTest {
 protected:
  // A backend that signs in at `oauth` through `browser`, with no token stored.
  std::unique_ptr<OneDriveBackend> signing_in(test::FakeOAuthServer& oauth,
                                              test::FakeBrowser& browser) {
    // The same table as in remake(), but with the sign-in service of the test.
    const onedrive::NationalCloud cloud{"", oauth.service().base_url(), fake_->origin()};
    SignInSettings sign_in = no_browser();
    // Replaces the opener that reports a failure with one that follows the sign-in page.
    sign_in.open_browser = browser.opener();
    sign_in.redirect_port = test::test_redirect_port();
    // Without a stored token the backend has no choice but the browser. This changes the fixture's
    // credentials, which the test then passes to connect().
    credentials_.password.clear();
    return std::make_unique<OneDriveBackend>(NationalClouds{cloud, cloud, cloud, cloud}, sign_in);
  }
};

TEST_F(OneDriveBrowserSignInTest, SignsInAtTheTenantsEndpointsAndSavesTheToken) {
  // The tenant " my tenant " is trimmed and its inner blank escaped, which gives the first segment
  // of this path.
  auto settings = oauth_settings("/my%20tenant/oauth2/v2.0");
  // The blanks belong to the secret. The fake expects them, so a secret trimmed on the way would
  // be refused.
  settings.client_secret = " s3cret ";
  test::FakeOAuthServer tenant_oauth(settings);
  test::FakeBrowser browser;
  auto backend = signing_in(tenant_oauth, browser);
  set("tenant", " my tenant ");
  set("client_id", " quillon-test-client ");
  set("client_secret", " s3cret ");
  ASSERT_EQ(run(backend->connect(context(), site_, credentials_)), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  browser.replies();
  EXPECT_TRUE(tenant_oauth.refusals().empty()) << tenant_oauth.refusals().front();
  EXPECT_EQ(tenant_oauth.grants(), std::vector<std::string>{"authorization_code"});
  const auto asked = tenant_oauth.last_authorization();
  // Looks up a parameter of the sign-in page's address; a missing one reads as empty text and
  // fails the comparison.
  const auto value = [&](std::string_view key) {
    for (const auto& [k, v] : asked) {
      if (k == key) return v;
    }
    return std::string();
  };
  EXPECT_EQ(value("client_id"), "quillon-test-client");
  // The redirect address has to name the port on which the backend waits for the browser.
  EXPECT_EQ(value("redirect_uri"), oauth_redirect_uri(test::test_redirect_port()));
  EXPECT_EQ(value("scope"),
            "Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All "
            "offline_access");
  // Moves the announced token into renewals_.
  lines();
  ASSERT_EQ(renewals_.size(), 1u);
  // A new sign-in brings a refresh token of its own, and the secret handed out for storing must
  // include it.
  EXPECT_EQ(oauth_token_from_json(renewals_[0])->refresh_token, "fresh-refresh");
}

// The service sends the browser back with an error instead of a code. That is final: no token is
// asked for again, no secret is needed, and Graph isn't contacted at all.
TEST_F(OneDriveBrowserSignInTest, ARefusedSignInLeavesNoConnection) {
  auto settings = oauth_settings();
  settings.error = "access_denied";
  settings.error_description = "The user declined.";
  test::FakeOAuthServer refusing(settings);
  test::FakeBrowser browser;
  auto backend = signing_in(refusing, browser);
  EXPECT_EQ(run(backend->connect(context(), site_, credentials_)), CommandResult::FailedFinal);
  browser.replies();
  EXPECT_FALSE(backend->is_connected());
  EXPECT_EQ(fake_->graph().request_count(), 0u);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
