// The Google Drive backend against a Drive v3 service written from the API's documented
// behaviour (no Google server is reachable here), with sign-in through the fake OAuth service:
// tokens kept, refreshed and renewed once; Google's rate limits waited out on the test's clock;
// listings page by page with shortcuts, Google documents and hostile names; shared drives and
// Shared with me; paths resolved through the folder-id cache; folder operations, removal and
// renames; uploads in one request and through resumable sessions that survive interruptions;
// downloads with resume and exports of Google documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/cloud/googledrive/backend.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "google_fixture.hpp"
#include "support/fake_google_drive.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using googledrive::GoogleDriveBackend;
using nlohmann::json;
using test::FakeGoogleDrive;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
using quillon::test::kMiB;

// Builds a path from segments that are already split and in the form a listing shows. They are not
// parsed again, so a name with a fullwidth slash stays one segment, and an empty list is the top
// folder.
core::ServerPath drive_path(std::vector<std::string> segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = std::move(segments);
  return out;
}

// Gives the first value of a query parameter, or "(none)" when it is absent, so that a test can
// tell a parameter that was not sent from one sent empty.
std::string query_value(const RecordedRequest& request, std::string_view key) {
  for (const auto& [name, value] : test::parse_form(request.query)) {
    if (name == key) return value;
  }
  return "(none)";
}

// Joins a Drive service, a backend and a scratch folder, and wraps the backend's coroutines in
// calls that run to their end and return the outcome. Tests usually fill the service, connect,
// call forget() to drop the sign-in's traffic, act, and then look at the requests, the log and the
// stored items.
class GoogleDriveTest : public GoogleTest {
 protected:
  // The host given here is only a default for sites without one, and site() names 127.0.0.1. The
  // sign-in addresses come from the base class's `oauth_`, which exists by now because bases are
  // built before members.
  GoogleDriveTest()
      : backend_(googledrive::DriveEndpoints{"unused.invalid", oauth_.auth_url(),
                                             oauth_.token_url(),
                                             "https://www.googleapis.com/auth/"}) {
    // The spreadsheet lists csv ahead of xlsx on purpose: a backend that took the service's first
    // format instead of the preferred one would show it under the wrong extension.
    drive_.set_export_formats({{FakeGoogleDrive::kDocument, {kDocx, "application/pdf"}},
                               {FakeGoogleDrive::kSpreadsheet, {"text/csv", kXlsx}},
                               {FakeGoogleDrive::kDrawing, {"application/pdf"}}});
    backend_.set_sign_in_settings(no_browser());
  }

  // Settings are written into the map as they are, after the client id, so a test can store an
  // empty value or replace the id. The loopback host makes the backend use plain http on the
  // service's port.
  core::Server site(std::vector<std::pair<std::string, std::string>> settings = {}) {
    core::Server server;
    server.protocol = core::kProtocolGoogleDrive;
    server.host = "127.0.0.1";
    server.port = drive_.port();
    core::server_set_extra_setting(server, "client_id", "quillon-test-client");
    for (const auto& [key, value] : settings) {
      server.extra_settings.insert_or_assign(key, value);
    }
    return server;
  }
  // The stored token travels in the password field as JSON. Each call signs in with "old-access"
  // again unless another token is given, even when the backend renewed its token earlier in the
  // test.
  CommandResult connect(std::vector<std::pair<std::string, std::string>> settings = {},
                        std::string token = stored_token()) {
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "someone";
    credentials.password = std::move(token);
    return run(backend_.connect(context(), site(std::move(settings)), credentials));
  }
  ListResult list(std::vector<std::string> segments, std::string text = "") {
    return run(
        backend_.list(context(), drive_path(std::move(segments)), text, false, false, false));
  }
  // `local` is the source of an upload and the target of a download. Making missing remote folders
  // is off unless asked for, so a test sees the plain "not found" first.
  CommandResult transfer(const std::filesystem::path& local, std::vector<std::string> folder,
                         std::string name, bool upload, bool resume = false,
                         bool make_dirs = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = drive_path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = true;
    request.settings.make_remote_dir = make_dirs;
    return run(backend_.transfer(context(), request));
  }
  CommandResult mkdir(std::vector<std::string> segments) {
    return run(backend_.mkdir(context(), drive_path(std::move(segments))));
  }
  CommandResult rmdir(std::vector<std::string> parent, std::string name) {
    return run(backend_.rmdir(context(), drive_path(std::move(parent)), name));
  }
  CommandResult remove(std::vector<std::string> folder, std::vector<std::string> names) {
    return run(backend_.delete_files(context(), drive_path(std::move(folder)), names));
  }
  CommandResult rename(std::vector<std::string> from, std::string from_name,
                       std::vector<std::string> to, std::string to_name) {
    return run(backend_.rename(context(), drive_path(std::move(from)), from_name,
                               drive_path(std::move(to)), to_name));
  }
  CloudResult<std::string> resolve(std::vector<std::string> segments) {
    // The lambda is a coroutine and a temporary, so it captures nothing: captures would live in
    // the lambda object, while parameters are kept in the coroutine's own frame. The reference
    // stays good because the fixture outlives the run.
    return run([](GoogleDriveBackend& b, CommandContext ctx,
                  core::ServerPath p) -> Task<CloudResult<std::string>> {
      co_return co_await b.drive_resolve_folder_id(ctx, p, false);
    }(backend_, context(), drive_path(std::move(segments))));
  }

  // This and requests() below hide the base class's functions of the same name and fill in this
  // fixture's service. A test with its own service has to clear that one itself.
  void forget() { GoogleTest::forget(drive_.service()); }
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view prefix) {
    return GoogleTest::requests(drive_.service(), method, prefix);
  }
  // Counts the look-ups of a folder by name as well as the pages of a listing, since both are
  // queries on the same path. Calls on a single file also start with this prefix and would be
  // counted too.
  std::size_t listings() { return requests("GET", "/drive/v3/files").size(); }
  std::filesystem::path local_file(const std::string& name, std::uint64_t size,
                                   std::uint64_t seed = 1) {
    const auto file = local_ / name;
    test::write_random_file(file, size, seed);
    return file;
  }

  // Members are destroyed in reverse order, so the backend goes while this service, and the OAuth
  // service in the base class, are still there.
  FakeGoogleDrive drive_;
  GoogleDriveBackend backend_;
  test::TempDir local_;
};

TEST_F(GoogleDriveTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The backend made here is a temporary that lives to the end of the statement, long enough for
  // the cast and the comparison; its pointer must not be kept beyond that.
  EXPECT_NE(dynamic_cast<GoogleDriveBackend*>(make_backend(core::kProtocolGoogleDrive).get()),
            nullptr);
  EXPECT_FALSE(backend_.can_resume(true));
  EXPECT_TRUE(backend_.can_resume(false));
  // No sign-in came before, so these two answer Unsupported without needing a connection.
  EXPECT_EQ(run(backend_.chmod(context(), drive_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.raw_command(context(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("Google Drive has no file permissions to change"));
  EXPECT_TRUE(logged("Google Drive can't take raw commands."));
}

// --- Sign-in -----------------------------------------------------------------------------

TEST_F(GoogleDriveTest, SignInKeepsAValidTokenAndRefreshesOneAboutToExpire) {
  // `grants` lists the grant types the OAuth service must have seen, in order. An empty list means
  // the token was used without asking that service at all.
  struct Case {
    std::string name;
    std::int64_t valid_for;
    std::vector<std::string> grants;
    std::string bearer;
  };
  const std::vector<Case> cases = {
      {"valid for an hour", 3600, {}, "Bearer old-access"},
      // Expiring in 5 seconds counts as expired: refreshed before the first request.
      {"expires in 5 seconds", 5, {"refresh_token"}, "Bearer fresh-access"},
  };
  for (const auto& c : cases) {
    // Each round has its own OAuth service and backend, so the grants of one case can't be counted
    // in the next. The Drive service is shared, which is why its record is cleared below.
    test::FakeOAuthServer oauth;
    GoogleDriveBackend backend(
        googledrive::DriveEndpoints{"unused.invalid", oauth.auth_url(), oauth.token_url(), "p/"});
    drive_.service().clear();
    core::Credentials credentials;
    credentials.password = stored_token(c.valid_for);
    ASSERT_EQ(run(backend.connect(context(), site(), credentials)), CommandResult::Ok) << c.name;
    EXPECT_EQ(oauth.grants(), c.grants) << c.name;
    const auto about = requests("GET", "/drive/v3/about");
    // One request in both cases: the token about to expire is exchanged before Drive is asked, not
    // after a refusal.
    ASSERT_EQ(about.size(), 1u);
    EXPECT_EQ(about[0].header("Authorization"), c.bearer) << c.name;
    EXPECT_EQ(query_value(about[0], "fields"), "user(displayName,emailAddress),exportFormats");
  }
  EXPECT_TRUE(logged("Opening a connection to 127.0.0.1\u2026"));
  EXPECT_TRUE(logged("Signed in as user@example.com"));
}

TEST_F(GoogleDriveTest, ARejectedTokenIsRenewedOnceThenTheSignInIsRefused) {
  // The service no longer takes the stored token: one forced renewal, by the refresh token,
  // although its expiry has not passed.
  drive_.accept_tokens({"fresh-access"});
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
  const auto about = requests("GET", "/drive/v3/about");
  // The first request went out with "old-access" and was refused; the second repeats it with the
  // renewed token.
  ASSERT_EQ(about.size(), 2u);
  EXPECT_EQ(about[1].header("Authorization"), "Bearer fresh-access");

  // A second refusal after the renewal ends the sign-in.
  drive_.accept_tokens({"nothing"});
  forget();
  // The stored token is refused, it is renewed, and "fresh-access" is refused as well. That ends
  // the sign-in as final, where another renewal would only go round in a circle.
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("The server returned 401: Invalid Credentials"));
  EXPECT_TRUE(logged("Access denied. Clear the site's saved password to sign in again."));
  EXPECT_FALSE(backend_.is_connected());

  // Without a client id nothing is sent.
  forget();
  core::Credentials credentials;
  credentials.password = stored_token();
  core::Server no_client = site();
  no_client.extra_settings.erase("client_id");
  EXPECT_EQ(run(backend_.connect(context(), no_client, credentials)), CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged("No client ID set. Enter your registered app's client ID in the site's settings."));
  // The client id is checked before anything else is sent, even though the stored token alone
  // would have been good for an hour.
  EXPECT_TRUE(requests("GET", "/drive/v3/about").empty());
}

TEST_F(GoogleDriveTest, TheAccountAndTheSharedDriveAreNamed) {
  // With neither a display name nor an address in the reply, the log still names someone, and the
  // sign-in does not fail for it.
  drive_.set_user(std::nullopt, std::nullopt);
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as unknown user"));

  const std::string team = drive_.add_shared_drive("Team");
  forget();
  // The spaces round the drive's id check that it is trimmed: untrimmed, it would not equal the
  // root id compared below.
  ASSERT_EQ(connect({{"team_drive", " " + team + " "}}), CommandResult::Ok);
  const auto all = lines();
  const auto signed_in = std::find(all.begin(), all.end(), "0 Signed in as unknown user");
  // This must hold before the iterator is used, because the check after it reads the line that
  // follows. The shared drive has to be named directly after the account.
  ASSERT_NE(signed_in, all.end());
  EXPECT_EQ(*(signed_in + 1), "0 Using shared drive " + team);
  EXPECT_EQ(backend_.root_id(), team);

  // A root folder id wins over the shared drive and names no shared drive.
  forget();
  ASSERT_EQ(connect({{"team_drive", team}, {"root_folder_id", "id9"}}), CommandResult::Ok);
  EXPECT_EQ(backend_.root_id(), "id9");
  EXPECT_THAT(lines(), Not(Contains("0 Using shared drive " + team)));
}

// --- Requests: rate limits -----------------------------------------------------------------

FakeResponse rate_limited(const char* reason = "userRateLimitExceeded") {
  // Status, code and message are the same whatever the reason, so a test that changes the reason
  // shows that this text alone decides between waiting and giving up.
  json body = {{"error",
                {{"errors", json::array({{{"reason", reason}}})},
                 {"code", 403},
                 {"message", "Rate Limit Exceeded"}}}};
  return FakeResponse::json(body.dump(), 403);
}

TEST_F(GoogleDriveTest, RateLimitsAreWaitedOutFiveTimesOnTheClock) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  drive_.add_folder("root", "Docs");

  // Five rate-limited replies, then the listing: five waits of 1, 2, 4, 8 and 16 seconds and
  // up to 999 ms each, none of them slept.
  drive_.service().script("GET", "/drive/v3/files", std::vector<FakeResponse>(5, rate_limited()));
  // Measured on the real clock. The five waits come to at least 31 seconds, so a run that ends
  // within five seconds can't have slept them.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(names_of(list({})), std::vector<std::string>{"Docs/"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const auto waits = clock_->waits();
  ASSERT_EQ(waits.size(), 5u);
  // Shifting 1000 by n doubles the wait each time: the last one, n = 4, must lie from 16000 up to
  // but not including 17000 milliseconds. The random part keeps the exact value open.
  for (std::size_t n = 0; n < waits.size(); ++n) {
    EXPECT_GE(waits[n], std::chrono::milliseconds(1000 << n)) << n;
    EXPECT_LT(waits[n], std::chrono::milliseconds((1000 << n) + 1000)) << n;
  }
  // The log names the whole seconds and leaves out the random part, so these lines can be compared
  // exactly.
  for (int seconds : {1, 2, 4, 8, 16}) {
    EXPECT_TRUE(logged(fmt::format("Rate limit reached, retrying in {} seconds\u2026", seconds)));
  }

  // A sixth one is reported and the listing fails as busy, which drops the connection.
  forget();
  // Five of the six replies use up the waits and the sixth finds none left. The count starts
  // afresh with each request, as the five waits spent by the listing above don't shorten this one.
  drive_.service().script("GET", "/drive/v3/files", std::vector<FakeResponse>(6, rate_limited()));
  EXPECT_EQ(result_of(list({})), CommandResult::TimedOut);
  EXPECT_TRUE(logged("The server returned 403: Rate Limit Exceeded"));
  EXPECT_FALSE(backend_.is_connected());

  // Any other refusal is not retried.
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  drive_.service().script("GET", "/drive/v3/files", {rate_limited("insufficientFilePermissions")});
  EXPECT_EQ(result_of(list({})), CommandResult::FailedFinal);
  // The connection had to be made again above, since the busy failure dropped it. A single query
  // shows that the refusal was taken as the answer.
  EXPECT_EQ(listings(), 1u);
}

TEST_F(GoogleDriveTest, ACancelDuringARateLimitWaitEndsTheRequest) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The cancel is raised while the service is still answering, so it is already set when the
  // backend would begin to wait. One recorded query proves that the request was not sent again.
  drive_.service().route("GET", "/drive/v3/files", [this](const RecordedRequest&) {
    cancel_->raise();
    return rate_limited();
  });
  EXPECT_EQ(result_of(list({})), CommandResult::Cancelled);
  EXPECT_EQ(listings(), 1u);
}

// --- Listings ------------------------------------------------------------------------------

TEST_F(GoogleDriveTest, FoldersAreListedPageByPage) {
  drive_.set_page_limit(1000);
  const std::string big = drive_.add_folder("root", "Big");
  // The numbers are padded to four digits so that f2499 is last whether names are ordered as text
  // or by when they were added. With a limit of 1000 the 2500 files make pages of 1000, 1000 and
  // 500.
  for (int i = 0; i < 2500; ++i) drive_.add_file(big, fmt::format("f{:04}", i), "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  const auto listing = list({"Big"});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 2500u);
  EXPECT_EQ(listing->entries.back().name, "f2499");
  EXPECT_EQ(listing->entries.front().size, 1u);

  // One lookup of Big, then three pages; the third carries the second's token.
  const auto pages = requests("GET", "/drive/v3/files");
  // Index 0 is the look-up of the folder's name, so the first page is index 1 and the third is
  // index 3. The first page must carry no token at all.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(query_value(pages[1], "q"), "'" + big + "' in parents and trashed=false");
  EXPECT_EQ(query_value(pages[1], "pageSize"), "1000");
  EXPECT_EQ(query_value(pages[1], "pageToken"), "(none)");
  EXPECT_EQ(query_value(pages[3], "pageToken"), "p2000");
  EXPECT_EQ(query_value(pages[1], "fields"),
            "nextPageToken,files(id,name,mimeType,size,modifiedTime,parents,shortcutDetails)");
  EXPECT_EQ(query_value(pages[1], "driveId"), "(none)");
  EXPECT_TRUE(logged("Listing /Big\u2026"));
  EXPECT_TRUE(logged("Listed /Big"));
  EXPECT_EQ(backend_.home_path(), drive_path({"Big"}));

  // A server that names the same page token again is not followed round: the listing fails.
  drive_.set_repeated_page_token(true);
  forget();
  EXPECT_FALSE(list({"Big"}));
  // The folder's id is cached by now, so both queries are pages: the second gets back the token it
  // was sent with, and the listing stops there instead of asking for ever.
  EXPECT_EQ(listings(), 2u);
  EXPECT_TRUE(logged(kListingRepeatedMarker));
}

TEST_F(GoogleDriveTest, ShortcutsDocumentsAndHostileNamesAreListedSafely) {
  const std::string target = drive_.add_folder("root", "Target");
  drive_.add_file(target, "inside.txt", "in");
  drive_.add_shortcut("root", "To target", target);
  // A shortcut without a target can't be acted on, so it is left out of the listing. It is not
  // counted among the skipped names, and neither is the form, whose type has no export.
  drive_.add_shortcut("root", "Dangling", "");
  drive_.add_document("root", "Plan", FakeGoogleDrive::kDocument, "plan");
  drive_.add_document("root", "Budget", FakeGoogleDrive::kSpreadsheet, "1,2");
  drive_.add_document("root", "Form", "application/vnd.google-apps.form", "?");
  drive_.add_file("root", "a/b", "slash");
  drive_.add_file("root", "..", "dots");
  drive_.add_file("root", ".", "dot");
  // An empty name and one with a control character can't be used as a path segment. These are the
  // two entries the log counts, and the empty one, met first, is its example.
  drive_.add_file("root", "", "empty");
  drive_.add_file("root", "bell\x07", "control");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  const auto listing = list({});
  ASSERT_TRUE(listing);
  // Documents carry the first default extension their type offers; a type that offers none
  // (or that the account did not list) is not shown; a shortcut lists as its target.
  EXPECT_THAT(names_of(listing),
              ::testing::UnorderedElementsAre("Target/", "To target/", "Plan.docx", "Budget.xlsx",
                                              "a\xEF\xBC\x8F"
                                              "b",
                                              "\xEF\xBC\x8E\xEF\xBC\x8E", "\xEF\xBC\x8E"));
  for (const auto& entry : listing->entries) {
    // The size of an export is not known before it is made, so the entry must carry none rather
    // than a zero.
    if (entry.name == "Plan.docx") {
      EXPECT_FALSE(entry.size);
    }
  }
  EXPECT_TRUE(logged("Skipped 2 entries whose names cannot be used, such as \"\"."));

  // Paths through the shortcut lead into its target, without asking for it again.
  forget();
  EXPECT_EQ(names_of(list({"To target"})), std::vector<std::string>{"inside.txt"});
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(query_value(requests("GET", "/drive/v3/files")[0], "q"),
            "'" + target + "' in parents and trashed=false");
}

TEST_F(GoogleDriveTest, SharedDrivesAreListedWithTheirDriveOnEveryRequest) {
  const std::string team = drive_.add_shared_drive("Team");
  const std::string reports = drive_.add_folder(team, "Reports");
  drive_.add_file(reports, "q1.pdf", "q1");
  ASSERT_EQ(connect({{"team_drive", team}}), CommandResult::Ok);
  forget();
  EXPECT_EQ(names_of(list({"Reports"})), std::vector<std::string>{"q1.pdf"});
  const auto pages = requests("GET", "/drive/v3/files");
  // One query looks up Reports and one lists it. Both have to carry the drive's parameters, or the
  // look-up would fail before the listing began.
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& page : pages) {
    EXPECT_EQ(query_value(page, "driveId"), team);
    EXPECT_EQ(query_value(page, "corpora"), "drive");
    EXPECT_EQ(query_value(page, "supportsAllDrives"), "true");
    EXPECT_EQ(query_value(page, "includeItemsFromAllDrives"), "true");
  }
  // The shared drive's own id serves as the parent of its top folders. The look-up admits
  // shortcuts besides folders, because a shortcut may lead to a folder.
  EXPECT_EQ(query_value(pages[0], "q"),
            "'" + team +
                "' in parents and trashed=false and (name='Reports') and "
                "(mimeType='application/vnd.google-apps.folder' or "
                "mimeType='application/vnd.google-apps.shortcut')");

  // Uploads, downloads and removal on the shared drive go the same way.
  const auto source = local_file("up.bin", 1000);
  EXPECT_EQ(transfer(source, {"Reports"}, "up.bin", true), CommandResult::Ok);
  // The upload is fetched back under another local name, so the hashes compare what the service
  // kept with the source and not a file with itself.
  EXPECT_EQ(transfer(local_ / "back.bin", {"Reports"}, "up.bin", false), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(local_ / "back.bin"), test::sha256_of_file(source));
  EXPECT_EQ(remove({"Reports"}, {"up.bin"}), CommandResult::Ok);
}

TEST_F(GoogleDriveTest, SharedWithMeListsWhatOthersShared) {
  // The folder has no parent in this account, so a query by parent would never show it; it can be
  // found only as something shared.
  const std::string shared = drive_.add_folder("", "From Ann");
  drive_.share(shared);
  drive_.add_folder("root", "Mine");
  // A root folder id is set as well, to show that it gives way: the root id below is empty, which
  // stands for Shared with me.
  ASSERT_EQ(connect({{"shared_with_me", "yes"}, {"root_folder_id", "root"}}), CommandResult::Ok);
  EXPECT_EQ(backend_.root_id(), "");
  forget();
  EXPECT_EQ(names_of(list({})), std::vector<std::string>{"From Ann/"});
  const auto top = requests("GET", "/drive/v3/files");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(query_value(top[0], "q"), "sharedWithMe=true and trashed=false");
  EXPECT_EQ(query_value(top[0], "driveId"), "(none)");

  // Nothing can be made at the top, but inside a shared folder it can.
  forget();
  EXPECT_EQ(mkdir({"New"}), CommandResult::Failed);
  EXPECT_TRUE(logged("Nothing can be created at the top level of Shared with me."));
  EXPECT_EQ(transfer(local_file("f.txt", 3), {}, "f.txt", true), CommandResult::Failed);
  // The refusal comes before anything is sent, for the folder and for the file alike. Inside "From
  // Ann" there is a real parent id to create under, so the next call goes through.
  EXPECT_TRUE(requests("POST", "/").empty());
  EXPECT_EQ(mkdir({"From Ann", "Sub"}), CommandResult::Ok);
  EXPECT_EQ(drive_.children(shared).size(), 1u);
}

// --- Paths -----------------------------------------------------------------------------------

TEST_F(GoogleDriveTest, ResolvedFoldersAreAskedForOnce) {
  const std::string a = drive_.add_folder("root", "a");
  const std::string b = drive_.add_folder(a, "b");
  const std::string c = drive_.add_folder(b, "c");
  drive_.add_folder(c, "d");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  EXPECT_EQ(resolve({"a", "b", "c"}), c);
  // One query for each segment, since each look-up needs the id of the folder above it.
  EXPECT_EQ(listings(), 3u);
  forget();
  EXPECT_EQ(resolve({"a", "b", "c"}), c);
  EXPECT_EQ(listings(), 0u);
  // A listing remembers its subfolders.
  ASSERT_TRUE(list({"a", "b", "c"}));
  forget();
  // This folder was never looked up by name; its id came along with the listing of its parent.
  EXPECT_TRUE(resolve({"a", "b", "c", "d"}));
  EXPECT_EQ(listings(), 0u);
  // A disconnect forgets them.
  run(backend_.disconnect(context()));
  // Ids belong to the account and root of one connection. If they outlived it, a path could lead
  // into a folder of the former account.
  EXPECT_EQ(backend_.folder_ids().size(), 0u);
  EXPECT_FALSE(backend_.home_path());
}

TEST_F(GoogleDriveTest, NamesWithQuotesBackslashesAndSlashesAreFound) {
  const std::string odd = drive_.add_folder("root", R"(O'Brien \ Co/op)");
  drive_.add_file(odd, "it's.txt", "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The path holds the shown name with the fullwidth slash. To find the folder, the look-up must
  // first turn that back into "/" and then escape the quote and the backslash, leaving the slash
  // alone.
  const std::string shown = "O'Brien \\ Co\xEF\xBC\x8Fop";
  EXPECT_EQ(names_of(list({shown})), std::vector<std::string>{"it's.txt"});
  EXPECT_EQ(transfer(local_ / "it.txt", {shown}, "it's.txt", false), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "it.txt"), "x");
}

TEST_F(GoogleDriveTest, AFolderBeforeAFileOfTheSameNameHidesTheFile) {
  drive_.add_folder("root", "same");
  drive_.add_file("root", "same", "file");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  // The folder was added first and takes the name, so the download finds no file there. It must
  // fail rather than fetch the folder or quietly pick the item behind it.
  EXPECT_EQ(transfer(local_ / "same", {}, "same", false), CommandResult::Failed);
  EXPECT_TRUE(logged("File /same not found"));
  EXPECT_EQ(result_of(list({"missing"})), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /missing not found"));
}

// --- Folder operations -----------------------------------------------------------------------

TEST_F(GoogleDriveTest, MkdirMakesEveryMissingFolderOnce) {
  const std::string a = drive_.add_folder("root", "a");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  // The folder "a" exists, so it is looked up and not created; the missing ones are made from the
  // top down, because each needs its parent's id.
  EXPECT_EQ(mkdir({"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(logged("Creating folder b\u2026"));
  EXPECT_TRUE(logged("Creating folder c\u2026"));
  const auto made = requests("POST", "/drive/v3/files");
  ASSERT_EQ(made.size(), 2u);
  // The first request makes the upper folder, under the id of "a". The bodies are compared as
  // parsed JSON, so the order of the keys doesn't matter.
  EXPECT_EQ(json::parse(made[0].body), (json{{"name", "b"},
                                             {"mimeType", "application/vnd.google-apps.folder"},
                                             {"parents", json::array({a})}}));
  EXPECT_EQ(query_value(made[0], "fields"), "id");
  ASSERT_EQ(drive_.children(a).size(), 1u);

  // Both are cached: making the folder again sends nothing.
  forget();
  EXPECT_EQ(mkdir({"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(drive_.service().requests().empty());
  // A folder made at a file's name stands beside the file, which stays.
  const std::string file = drive_.add_file("root", "paper", "kept");
  forget();
  EXPECT_EQ(mkdir({"paper"}), CommandResult::Ok);
  const auto papers = drive_.store().find("root", "paper");
  ASSERT_EQ(papers.size(), 2u);
  // One of the two is a folder and the other a file. Drive allows several items of one name in a
  // folder, so creating does not replace.
  EXPECT_NE(papers[0].is_dir, papers[1].is_dir);
  EXPECT_EQ(drive_.item(file)->bytes, "kept");
  // A slash in a shown name is sent as one.
  forget();
  EXPECT_EQ(mkdir({"x\xEF\xBC\x8Fy"}), CommandResult::Ok);
  EXPECT_EQ(json::parse(requests("POST", "/drive/v3/files")[0].body)["name"], "x/y");
}

TEST_F(GoogleDriveTest, RmdirRemovesEmptyFoldersAndShortcutsOnly) {
  const std::string empty = drive_.add_folder("root", "empty");
  const std::string full = drive_.add_folder("root", "full");
  drive_.add_file(full, "keep.txt", "keep");
  const std::string docs_only = drive_.add_folder("root", "docs only");
  drive_.add_document(docs_only, "Form", "application/vnd.google-apps.form", "");
  const std::string link = drive_.add_shortcut("root", "link", full);
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The listing fills the folder cache, so the check further down proves that the removal took the
  // entry out and not that it was never there.
  ASSERT_TRUE(list({}));
  forget();

  EXPECT_EQ(rmdir({}, "empty"), CommandResult::Ok);
  EXPECT_TRUE(drive_.trashed(empty));
  const auto trashed = requests("PATCH", "/drive/v3/files/");
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed[0].body, R"({"trashed":true})");
  EXPECT_TRUE(logged("Removing folder /empty"));
  // A cached id left behind would send later calls on this path into a folder that is in the
  // trash.
  EXPECT_FALSE(backend_.folder_ids().find({"empty"}));

  // A folder holds what the listing leaves out too: a document without an export.
  for (const char* name : {"full", "docs only"}) {
    // To a listing, "docs only" looks empty, because its form has no export. The emptiness check
    // therefore has to ask for what the folder really holds, or the form would go into the trash
    // with it.
    EXPECT_EQ(rmdir({}, name), CommandResult::Failed) << name;
    EXPECT_TRUE(logged(fmt::format("Folder /{} isn't empty", name)));
  }
  EXPECT_FALSE(drive_.trashed(full));
  EXPECT_FALSE(drive_.trashed(docs_only));

  // A shortcut goes without a look into its full target.
  EXPECT_EQ(rmdir({}, "link"), CommandResult::Ok);
  // The shortcut's own id is the one trashed. Using the id it leads to would have removed the full
  // folder and its file.
  EXPECT_TRUE(drive_.trashed(link));
  EXPECT_FALSE(drive_.trashed(full));
  EXPECT_EQ(rmdir({}, "nowhere"), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /nowhere not found"));

  // Without the trash the folder is deleted for good.
  const std::string other = drive_.add_folder("root", "other");
  ASSERT_EQ(connect({{"use_trash", "0"}}), CommandResult::Ok);
  forget();
  EXPECT_EQ(rmdir({}, "other"), CommandResult::Ok);
  // A trashed item can still be found in the service; after a real deletion there is none, which
  // is what this checks.
  EXPECT_FALSE(drive_.item(other));
  const auto deleted = requests("DELETE", "/drive/v3/files/");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].body, "");
  EXPECT_EQ(deleted[0].query, "supportsAllDrives=true");
}

TEST_F(GoogleDriveTest, DeleteGoesOnPastAMissingNameButNotPastARefusal) {
  const std::string one = drive_.add_file("root", "one", "1");
  const std::string three = drive_.add_file("root", "three", "3");
  ASSERT_EQ(connect({{"use_trash", "Yes"}}), CommandResult::Ok);  // "Yes" is not yes
  forget();
  // A missing name makes the whole call fail, but only after the names that follow have been
  // tried: "one" and "three" are both gone. They are gone for good, since "Yes" doesn't switch the
  // trash on.
  EXPECT_EQ(remove({}, {"one", "two", "three"}), CommandResult::Failed);
  EXPECT_FALSE(drive_.item(one));
  EXPECT_FALSE(drive_.item(three));
  EXPECT_TRUE(logged("Deleting /one"));
  EXPECT_TRUE(logged("File /two not found"));

  // A sign-in that stays refused ends the loop at once.
  drive_.add_file("root", "a", "a");
  drive_.add_file("root", "b", "b");
  drive_.accept_tokens({"nothing"});
  forget();
  // A refused sign-in would meet the other names just the same, so the loop stops at the first.
  // Both files are still there, and the second was not even announced in the log.
  EXPECT_EQ(remove({}, {"a", "b"}), CommandResult::FailedFinal);
  EXPECT_THAT(lines(), Not(Contains("0 Deleting /b")));
  EXPECT_EQ(drive_.children("root").size(), 2u);

  // An item that is gone already: the service's 404 and its sentence.
  drive_.accept_tokens({"old-access", "fresh-access"});
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The id is handed over directly, because a path to a missing item would already fail at the
  // look-up and never reach the service's 404. As above, the coroutine takes its arguments as
  // parameters and captures nothing.
  EXPECT_FALSE(run([](GoogleDriveBackend& b, CommandContext ctx) -> Task<bool> {
    co_return (co_await b.drive_remove_item(ctx, "id-missing")).has_value();
  }(backend_, context())));
  EXPECT_TRUE(logged("The server returned 404: File not found: id-missing"));
}

TEST_F(GoogleDriveTest, RenamesNeverReplaceAndMovesCarryBothParents) {
  const std::string from = drive_.add_folder("root", "from");
  const std::string to = drive_.add_folder("root", "to");
  const std::string report = drive_.add_document(from, "Report", FakeGoogleDrive::kDocument, "r");
  const std::string file = drive_.add_file(from, "a.txt", "a");
  // The same name in both folders sets up the refused move further down.
  drive_.add_file(to, "taken.txt", "t");
  drive_.add_file(from, "taken.txt", "t2");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();

  // A document shown as Report.docx named Notes.docx is called Notes; in place the query names
  // no parents.
  EXPECT_EQ(rename({"from"}, "Report.docx", {"from"}, "Notes.docx"), CommandResult::Ok);
  // The ".docx" belongs to the shown export and not to Drive's name, so it is taken off the new
  // name; otherwise a listing would show Notes.docx.docx.
  EXPECT_EQ(drive_.item(report)->name, "Notes");
  auto patches = requests("PATCH", "/drive/v3/files/" + report);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"name":"Notes"})");
  EXPECT_EQ(patches[0].query, "supportsAllDrives=true&fields=id");
  EXPECT_TRUE(logged("Renaming /from/Report.docx to /from/Notes.docx"));

  // A move keeps the name and names both parents.
  forget();
  EXPECT_EQ(rename({"from"}, "a.txt", {"to"}, "a.txt"), CommandResult::Ok);
  // The old parent has to be taken away in the same request, or the file would be left in both
  // folders.
  EXPECT_EQ(drive_.parents(file), std::vector<std::string>{to});
  patches = requests("PATCH", "/drive/v3/files/" + file);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(query_value(patches[0], "addParents"), to);
  EXPECT_EQ(query_value(patches[0], "removeParents"), from);
  EXPECT_EQ(patches[0].body, R"({"name":"a.txt"})");

  // Onto a name that exists: refused, nothing changed. Onto itself: nothing sent.
  forget();
  // Drive itself would accept a second item of that name, so the backend has to look at the target
  // first and refuse before it sends a PATCH.
  EXPECT_EQ(rename({"from"}, "taken.txt", {"to"}, "taken.txt"), CommandResult::Failed);
  EXPECT_TRUE(logged("taken.txt already exists."));
  EXPECT_TRUE(requests("PATCH", "/").empty());
  forget();
  // After the move above the file is in "to", so source and target are the same place. That counts
  // as done, without even a look-up.
  EXPECT_EQ(rename({"to"}, "a.txt", {"to"}, "a.txt"), CommandResult::Ok);
  EXPECT_TRUE(drive_.service().requests().empty());
  EXPECT_EQ(rename({"to"}, "missing", {"to"}, "new"), CommandResult::Failed);
  EXPECT_TRUE(logged("/to/missing not found"));

  // A shown slash is sent as a slash; a renamed folder's cached subtree is forgotten.
  EXPECT_EQ(rename({}, "from", {}, "f\xEF\xBC\x8Fm"), CommandResult::Ok);
  EXPECT_EQ(drive_.item(from)->name, "f/m");
  // If the old path stayed cached, it would still resolve although no folder has that name any
  // more.
  EXPECT_FALSE(backend_.folder_ids().find({"from"}));
}

// --- Transfers -------------------------------------------------------------------------------

TEST_F(GoogleDriveTest, FilesRoundTripAtEverySize) {
  // Both settings count in MiB, so the cutoff and the chunk size fall on the same byte, and sizes
  // one below, at and one above it cover both sides of the choice.
  ASSERT_EQ(connect({{"upload_cutoff", "1"}, {"chunk_size", "1"}}), CommandResult::Ok);
  const std::vector<std::uint64_t> sizes = {0, 1, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB / 2};
  for (std::uint64_t size : sizes) {
    const std::string name = fmt::format("file-{}.bin", size);
    // The seed changes with the size, so the files don't share their contents.
    const auto source = local_file(name, size, size + 1);
    // Clearing here and not at the end leaves the last round's requests in place, which the check
    // of the ranges after the loop depends on.
    forget();
    ASSERT_EQ(transfer(source, {}, name, true), CommandResult::Ok) << size;
    EXPECT_TRUE(logged(fmt::format("Transfer complete, {} bytes", size))) << size;
    const auto stored = drive_.store().find("root", name);
    ASSERT_EQ(stored.size(), 1u) << size;
    EXPECT_EQ(stored[0].bytes, test::read_file(source)) << size;
    EXPECT_EQ(drive_.sent_type(stored[0].id), "application/octet-stream");
    // The local modification time goes along.
    EXPECT_THAT(drive_.sent_time(stored[0].id),
                ::testing::MatchesRegex(
                    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{9}Z"));
    // Below the cutoff one multipart request; from it on a session in 1 MiB chunks.
    const bool resumable = size >= kMiB;
    const auto uploads = requests("POST", "/upload/drive/v3/files");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(query_value(uploads[0], "uploadType"), resumable ? "resumable" : "multipart");
    // The division is rounded up: 1 MiB takes one chunk, one byte more takes two, and 2621440
    // bytes take (2621440 + 1048575) / 1048576 = 3.
    EXPECT_EQ(requests("PUT", "/upload/").size(), resumable ? (size + kMiB - 1) / kMiB : 0u);

    const auto back = local_ / ("back-" + name);
    ASSERT_EQ(transfer(back, {}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  // The chunks of 2.5 MiB: each range ends with the total, the last at its last byte.
  const auto chunks = requests("PUT", "/upload/");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].header("Content-Range"), "bytes 0-1048575/2621440");
  EXPECT_EQ(chunks[1].header("Content-Range"), "bytes 1048576-2097151/2621440");
  EXPECT_EQ(chunks[2].header("Content-Range"), "bytes 2097152-2621439/2621440");
}

TEST_F(GoogleDriveTest, MultipartBodiesCarryTheMetadataAndAnExistingFileIsReplacedInPlace) {
  const std::string existing = drive_.add_file("root", "Letter.DOCX", "old");
  drive_.add_document("root", "Plan", FakeGoogleDrive::kDocument, "plan");
  drive_.add_folder("root", "box");
  ASSERT_EQ(connect(), CommandResult::Ok);

  // An empty file: the body is the head and the tail only.
  forget();
  ASSERT_EQ(transfer(local_file("empty", 0), {},
                     "new\xEF\xBC\x8F"
                     "name",
                     true),
            CommandResult::Ok);
  auto upload = requests("POST", "/upload/drive/v3/files")[0];
  const std::string type = upload.header("Content-Type").value_or("");
  ASSERT_THAT(type, ::testing::StartsWith("multipart/related; boundary=quillon"));
  const std::string boundary = type.substr(type.find('=') + 1);
  // The boundary is the word "quillon" followed by 16 more characters, read here from the header
  // so that the body can be checked against the same value.
  EXPECT_EQ(boundary.size(), 7u + 16u);
  EXPECT_EQ(upload.header("Content-Length"), std::to_string(upload.body.size()));
  // With no content, the blank line that ends the part's headers is followed directly by the line
  // break and closing boundary. The length sent has to count these framing bytes as well, which
  // the line above checks.
  EXPECT_THAT(upload.body, ::testing::EndsWith("\r\nContent-Type: application/octet-stream\r\n\r\n"
                                               "\r\n--" +
                                               boundary + "--\r\n"));
  const auto made = drive_.store().find("root", "new/name");
  ASSERT_EQ(made.size(), 1u);

  // Over a plain file: PATCH on its id with only the time; the content type by extension.
  forget();
  const auto letter = local_file("letter", 10);
  ASSERT_EQ(transfer(letter, {}, "Letter.DOCX", true), CommandResult::Ok);
  upload = requests("PATCH", "/upload/drive/v3/files/" + existing)[0];
  EXPECT_THAT(upload.body, HasSubstr(R"({"modifiedTime":")"));
  // The metadata leaves the name out, so replacing the contents can't rename the file.
  EXPECT_THAT(upload.body, Not(HasSubstr("\"name\"")));
  EXPECT_EQ(drive_.item(existing)->bytes, test::read_file(letter));
  // The type follows the remote name: the local file is called "letter" and has no extension to go
  // by.
  EXPECT_EQ(drive_.sent_type(existing), kDocx);

  // Over a document's or a folder's name: a new file beside it, which Drive keeps with the
  // other under one name; the folder stays as it was.
  for (const char* name : {"Plan.docx", "box"}) {
    forget();
    ASSERT_EQ(transfer(letter, {}, name, true), CommandResult::Ok) << name;
    EXPECT_EQ(requests("POST", "/upload/drive/v3/files").size(), 1u) << name;
  }
  const auto boxes = drive_.store().find("root", "box");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[0].is_dir, boxes[1].is_dir);
}

TEST_F(GoogleDriveTest, ExportNamesNeverStandForTheDocumentInAnUploadOrADelete) {
  const std::string plan = drive_.add_document("root", "Plan", FakeGoogleDrive::kDocument, "p");
  ASSERT_EQ(connect({{"use_trash", "0"}}), CommandResult::Ok);
  const auto letter = local_file("letter", 10);

  // The first upload of the export's name adds a file beside the document; the second finds
  // that file and writes over it.
  for (int round = 0; round < 2; ++round) {
    forget();
    ASSERT_EQ(transfer(letter, {}, "Plan.docx", true), CommandResult::Ok) << round;
  }
  // The record was cleared at the start of the second round, so this speaks of that round alone:
  // nothing new was created, and the PATCH below went to the file made in the first.
  EXPECT_EQ(requests("POST", "/upload/drive/v3/files").size(), 0u);
  const auto files = drive_.store().find("root", "Plan.docx");
  // The document is stored under "Plan", so the store finds one item called Plan.docx, the
  // uploaded file.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(requests("PATCH", "/upload/drive/v3/files/" + files[0].id).size(), 1u);

  // A delete of the name takes that file; once it is gone the document is refused, never
  // destroyed.
  ASSERT_EQ(remove({}, {"Plan.docx"}), CommandResult::Ok);
  EXPECT_FALSE(drive_.item(files[0].id));
  forget();
  EXPECT_EQ(remove({}, {"Plan.docx"}), CommandResult::Failed);
  EXPECT_THAT(lines(), Contains("1 Plan.docx is a Google document shown under the name of its "
                                "export; it is only downloaded."));
  // The refusal happens before a DELETE is sent. With the trash switched off there would be no way
  // back for the document.
  EXPECT_TRUE(requests("DELETE", "/drive/v3/files/").empty());
  ASSERT_TRUE(drive_.item(plan));
  EXPECT_FALSE(drive_.trashed(plan));
}

TEST_F(GoogleDriveTest, NamesShownAsAnotherNameAreActedOnByTheirOwnId) {
  // Drive names that hold U+FF0F or are the fullwidth dots themselves are shown as they are,
  // as a name with "/" or a dot would be: a query for the decoded name can't find them.
  const std::string wide = drive_.add_file("root",
                                           "a\xEF\xBC\x8F"
                                           "b",
                                           "wide");
  const std::string dots = drive_.add_file("root", "\xEF\xBC\x8E\xEF\xBC\x8E", "dots");
  ASSERT_EQ(connect({{"use_trash", "0"}}), CommandResult::Ok);
  const auto got = local_ / "got";
  // The shown name decodes to "a/b", which no item is called at this point. The file is still
  // found, because its stored name is already the shown one.
  ASSERT_EQ(transfer(got, {},
                     "a\xEF\xBC\x8F"
                     "b",
                     false),
            CommandResult::Ok);
  EXPECT_EQ(test::read_file(got), "wide");
  // Decoding would turn this name into "..", which matches nothing here. The removal has to reach
  // the file by the id of the item that is shown this way.
  ASSERT_EQ(remove({}, {"\xEF\xBC\x8E\xEF\xBC\x8E"}), CommandResult::Ok);
  EXPECT_FALSE(drive_.item(dots));

  // Beside a file called "a/b" the shown name is shared: a read takes one, a delete neither.
  drive_.add_file("root", "a/b", "slash");
  forget();
  EXPECT_EQ(remove({}, {"a\xEF\xBC\x8F"
                        "b"}),
            CommandResult::Failed);
  EXPECT_THAT(lines(), Contains("1 Several items are called a\xEF\xBC\x8F"
                                "b."));
  // When two items answer to one shown name, a delete can't tell which was meant, so it removes
  // neither. Reading the wrong one does no lasting harm, and so is allowed.
  EXPECT_TRUE(requests("DELETE", "/drive/v3/files/").empty());
  EXPECT_TRUE(drive_.item(wide));
}

TEST_F(GoogleDriveTest, UploadsMakeMissingFoldersWhenTheQueueAsks) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_file("f", 5);
  // The first missing folder is the one reported, and without leave to create folders nothing is
  // made on the way.
  EXPECT_EQ(transfer(source, {"x", "y"}, "f", true), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /x not found"));
  // The last argument allows the missing folders to be made; the one before it is the resume flag.
  EXPECT_EQ(transfer(source, {"x", "y"}, "f", true, false, true), CommandResult::Ok);
  EXPECT_TRUE(drive_.store().resolve("/x/y/f"));
  EXPECT_EQ(transfer(local_ / "missing", {}, "f", true), CommandResult::FailedFinal);
  EXPECT_THAT(lines(), Contains(HasSubstr("Could not read the local file")));
}

TEST_F(GoogleDriveTest, ResumableUploadsSurviveInterruptions) {
  // `fault` is applied to a service made for the case, and `status` holds the texts without their
  // kind digit. An empty list means no interruption was logged, which goes both for a short range,
  // simply continued, and for errors that end the upload at once.
  struct Case {
    std::string name;
    std::function<void(FakeGoogleDrive&)> fault;
    CommandResult result;
    std::vector<std::string> status;  // interruption lines, in order
  };
  // Lost connections and a 503 are waited out for 2, 4 and 8 seconds, and the fourth interruption
  // ends the upload. A 410 or a 400 is not waited out. The failing cases end as TimedOut, the
  // outcome a fresh attempt may follow, while a short range costs nothing.
  const std::vector<Case> cases = {
      {"connection dropped in the second chunk",
       [](FakeGoogleDrive& d) { d.interrupt_chunk(1, FakeResponse::reset()); },
       CommandResult::Ok,
       {"Upload interrupted, resuming in 2 seconds\u2026"}},
      {"a short Range", [](FakeGoogleDrive& d) { d.keep_short_once(1000); }, CommandResult::Ok, {}},
      {"a busy chunk",
       [](FakeGoogleDrive& d) { d.interrupt_chunk(0, FakeResponse::text(503, "busy")); },
       CommandResult::Ok,
       {"Upload interrupted, resuming in 2 seconds\u2026"}},
      {"the session is gone",
       [](FakeGoogleDrive& d) { d.interrupt_chunk(1, FakeResponse::text(410, "gone")); },
       CommandResult::TimedOut,
       {}},
      {"a bad request",
       [](FakeGoogleDrive& d) { d.interrupt_chunk(1, FakeResponse::text(400, "bad")); },
       CommandResult::TimedOut,
       {}},
      {"four interruptions",
       [](FakeGoogleDrive& d) {
         // Four chunk requests in a row are cut off: the first three use up the waits, and the
         // fourth finds none left.
         for (std::size_t i = 0; i < 4; ++i) d.interrupt_chunk(i, FakeResponse::reset());
       },
       CommandResult::TimedOut,
       {"Upload interrupted, resuming in 2 seconds\u2026",
        "Upload interrupted, resuming in 4 seconds\u2026",
        "Upload interrupted, resuming in 8 seconds\u2026"}},
      // Every byte confirmed, yet never finished: bounded by the interruptions.
      {"a session that never finishes",
       [](FakeGoogleDrive& d) { d.set_never_finish(true); },
       CommandResult::TimedOut,
       {"Upload interrupted, resuming in 2 seconds\u2026",
        "Upload interrupted, resuming in 4 seconds\u2026",
        "Upload interrupted, resuming in 8 seconds\u2026"}},
  };
  // Five bytes short of 3 MiB, so the third chunk is not a full one and its end must be worked out
  // from the file's size.
  const auto source = local_file("big.bin", 3 * kMiB - 5);
  int round = 0;
  for (const auto& c : cases) {
    FakeGoogleDrive drive;
    GoogleDriveBackend backend(
        googledrive::DriveEndpoints{"unused.invalid", oauth_.auth_url(), oauth_.token_url(), "p/"});
    auto server = site({{"upload_cutoff", "1"}, {"chunk_size", "1"}});
    // site() fills in the port of the fixture's own service, so it has to be replaced by the one
    // made for this case.
    server.port = drive.port();
    core::Credentials credentials;
    credentials.password = stored_token();
    ASSERT_EQ(run(backend.connect(context(), server, credentials)), CommandResult::Ok);
    // The fault is set after the sign-in, so that it can touch the upload alone.
    c.fault(drive);
    // Gathering the pending log lines before clearing keeps the sign-in's from turning up in the
    // check below. The fixture's forget() would clear the record of the other service.
    lines();
    lines_.clear();
    const std::string name = fmt::format("big{}.bin", round++);
    TransferRequest request;
    request.local_path = source.string();
    request.remote_dir = drive_path({});
    request.remote_name = name;
    request.settings.upload = true;
    EXPECT_EQ(run(backend.transfer(context(), request)), c.result) << c.name;
    std::vector<std::string> status;
    for (const auto& line : lines()) {
      // Cuts off the kind digit and the space, so what is left can be compared with the bare texts
      // of the case.
      if (line.find("Upload interrupted") != std::string::npos) status.push_back(line.substr(2));
    }
    EXPECT_EQ(status, c.status) << c.name;
    const auto stored = drive.store().find("root", name);
    if (c.result == CommandResult::Ok) {
      ASSERT_EQ(stored.size(), 1u) << c.name;
      EXPECT_EQ(stored[0].bytes, test::read_file(source)) << c.name;
    } else {
      // A session that was never finished leaves no file behind, not even a part of one.
      EXPECT_TRUE(stored.empty()) << c.name;
    }
  }
}

TEST_F(GoogleDriveTest, AnInterruptedChunkResumesWhereTheSessionSaysAndQueriesAreBounded) {
  // At 8 MiB for both cutoff and chunk, the 20 MiB file goes as two full chunks and one of 4 MiB.
  ASSERT_EQ(connect({{"upload_cutoff", "8"}, {"chunk_size", "8"}}), CommandResult::Ok);
  drive_.interrupt_chunk(1, FakeResponse::reset());
  const auto source = local_file("twenty", 20 * kMiB);
  forget();
  ASSERT_EQ(transfer(source, {}, "twenty", true), CommandResult::Ok);
  std::vector<std::string> ranges;
  for (const auto& put : requests("PUT", "/upload/")) {
    ranges.push_back(put.header("Content-Range").value_or(""));
  }
  // After the dropped second chunk: the state asked for, then from byte 8388608 on.
  EXPECT_THAT(ranges, ElementsAre("bytes 0-8388607/20971520", "bytes 8388608-16777215/20971520",
                                  "bytes */20971520", "bytes 8388608-16777215/20971520",
                                  "bytes 16777216-20971519/20971520"));
  // A single wait of exactly two seconds: unlike the rate-limit waits, this one has no random
  // part, so it can be compared as it is.
  EXPECT_EQ(clock_->waits(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
}

TEST_F(GoogleDriveTest, TheTokenGoesOnlyToSessionsOnTheApiItself) {
  FakeHttpService elsewhere;
  // Sessions are now announced at a second service's address. An upload that simply followed it
  // would send the file, and the bearer token with it, to that address.
  drive_.set_session_base(elsewhere.base_url());
  ASSERT_EQ(connect({{"upload_cutoff", "1"}}), CommandResult::Ok);
  forget();
  EXPECT_EQ(transfer(local_file("big", kMiB), {}, "big", true), CommandResult::FailedFinal);
  // Not one request arrived, so the address was checked before anything went out, and not just the
  // token left off.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_THAT(lines(), Contains(HasSubstr("which is not the API's own address")));

  // A session start that names no session at all.
  drive_.service().script("POST", "/upload/drive/v3/files", {FakeResponse::json("{}")});
  forget();
  EXPECT_EQ(transfer(local_file("big", kMiB), {}, "big", true), CommandResult::Failed);
  EXPECT_TRUE(logged("The server didn't return an upload session."));
  // Without a session address there is nowhere to send a chunk, so the upload ends after its first
  // request.
  EXPECT_TRUE(requests("PUT", "/").empty());
}

TEST_F(GoogleDriveTest, ACancelInTheMiddleOfAnUploadLeavesNothingBehind) {
  ASSERT_EQ(connect({{"upload_cutoff", "1"}, {"chunk_size", "1"}}), CommandResult::Ok);
  // The second chunk is never answered, so the upload is sure to be in the middle of a request
  // when the cancel comes.
  drive_.interrupt_chunk(1, FakeResponse::stall());
  // The cancel waits for two recorded PUTs, so the first chunk has been sent by then. The result
  // is held in a variable so that it lives on while the transfer runs.
  auto canceller = cancel_once([this] { return requests("PUT", "/upload/").size() >= 2; },
                               std::chrono::milliseconds(50));
  EXPECT_EQ(transfer(local_file("big", 3 * kMiB), {}, "big", true), CommandResult::Cancelled);
  EXPECT_TRUE(drive_.store().find("root", "big").empty());
}

TEST_F(GoogleDriveTest, DownloadsResumeByTheOneRule) {
  const std::string content(5000, 'z');
  drive_.add_file("root", "f.bin", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  struct Case {
    std::string name;
    std::string local;                 // what the local file holds before
    std::optional<std::string> range;  // the Range sent, none: no GET
  };
  // With 1200 bytes held, numbered 0 to 1199, the next one asked for is 1200. An empty optional
  // means no GET is sent, whereas "(none)" means a GET without a Range header.
  const std::vector<Case> cases = {
      {"a partial copy continues", content.substr(0, 1200), "bytes=1200-"},
      {"a complete copy sends nothing", content, std::nullopt},
      {"no copy starts from the beginning", "", "(none)"},
  };
  for (const auto& c : cases) {
    const auto local = local_ / "f.bin";
    // Each case starts without the copy the last one finished, or the third would find a complete
    // file instead of none.
    std::filesystem::remove(local);
    if (!c.local.empty()) test::write_partial_download(local, c.local);
    forget();
    ASSERT_EQ(transfer(local, {}, "f.bin", false, true), CommandResult::Ok) << c.name;
    EXPECT_EQ(test::read_file(local), content) << c.name;
    const auto gets = requests("GET", "/drive/v3/files/");
    if (!c.range) {
      EXPECT_TRUE(gets.empty()) << c.name;
      EXPECT_TRUE(logged("The local copy is already complete")) << c.name;
      continue;
    }
    ASSERT_EQ(gets.size(), 1u) << c.name;
    EXPECT_EQ(gets[0].header("Range").value_or("(none)"), *c.range) << c.name;
    EXPECT_EQ(query_value(gets[0], "alt"), "media");
  }
  // A server that ignores the range sends the whole file, which replaces the part.
  drive_.service().script("GET", "/drive/v3/files/", {FakeResponse::text(200, content)});
  test::write_partial_download(local_ / "f.bin", content.substr(0, 10));
  ASSERT_EQ(transfer(local_ / "f.bin", {}, "f.bin", false, true), CommandResult::Ok);
  // Had the reply been added to the ten bytes already there, the file would hold 5010 bytes; a 200
  // has to start it over.
  EXPECT_EQ(test::read_file(local_ / "f.bin"), content);
}

TEST_F(GoogleDriveTest, GoogleDocumentsDownloadInEveryListedFormat) {
  // One document type per row of the table, each offering only that row's MIME type.
  std::map<std::string, std::vector<std::string>> formats;
  std::string preferred;
  for (const auto& row : googledrive::kDriveExportTypes) {
    // Each row gets a document type of its own, so each document has one format to offer and can't
    // be shown under another row's extension.
    const std::string type = "application/vnd.google-apps.t-" + std::string(row.extension);
    // One of the types carries a charset, which must not keep it from matching its row.
    formats[type] = {std::string(row.mime_type) +
                     (row.extension == "txt" ? "; charset=utf-8" : "")};
    drive_.add_document("root", "doc-" + std::string(row.extension), type, "text");
    // This leaves a comma at the end of the setting, which is harmless because empty pieces are
    // dropped when the list is read.
    preferred += std::string(row.extension) + ",";
  }
  // The formats come with the reply to the sign-in, so they have to be in place before connect().
  drive_.set_export_formats(formats);
  ASSERT_EQ(connect({{"export_formats", preferred}}), CommandResult::Ok);
  EXPECT_EQ(list({})->entries.size(), googledrive::kDriveExportTypes.size());
  for (const auto& row : googledrive::kDriveExportTypes) {
    const std::string shown =
        "doc-" + std::string(row.extension) + "." + std::string(row.extension);
    const auto local = local_ / shown;
    // An export is never resumed: a part of an earlier one goes.
    test::write_file(local, "stale part");
    forget();
    ASSERT_EQ(transfer(local, {}, shown, false, true), CommandResult::Ok) << shown;
    // The service writes the requested type into what it exports, so this proves the format as
    // well as the contents, and that nothing of the stale part is left.
    EXPECT_EQ(test::read_file(local), "exported as " + std::string(row.mime_type) + ":text");
    const auto gets = requests("GET", "/drive/v3/files/");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_THAT(gets[0].path, ::testing::EndsWith("/export"));
    EXPECT_EQ(query_value(gets[0], "mimeType"), row.mime_type);
    EXPECT_FALSE(gets[0].has_header("Range")) << shown;
  }
}

TEST_F(GoogleDriveTest, ATokenThatRunsOutBetweenChunksIsRenewed) {
  ASSERT_EQ(connect({{"upload_cutoff", "1"}, {"chunk_size", "1"}}), CommandResult::Ok);
  // The service drops the token after the session started.
  drive_.interrupt_chunk(1,
                         FakeResponse::json(R"({"error":{"message":"Invalid Credentials"}})", 401));
  // Three bytes over 2 MiB make three chunks, so one is still to come after the refused second and
  // shows which token is used from then on.
  const auto source = local_file("t.bin", 2 * kMiB + 3);
  ASSERT_EQ(transfer(source, {}, "t.bin", true), CommandResult::Ok);
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
  // The whole file arrived, so the refused chunk was sent again with the new token and not
  // skipped, within the same transfer.
  EXPECT_EQ(drive_.store().find("root", "t.bin")[0].bytes, test::read_file(source));
  EXPECT_EQ(requests("PUT", "/upload/").back().header("Authorization"), "Bearer fresh-access");
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
