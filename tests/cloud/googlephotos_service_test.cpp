// The Google Photos backend against a Photos Library API written from the service's documented
// behaviour (no Google server is reachable here), on the same origin as the fake OAuth service:
// sign-in and the one renewal of a rejected token, the virtual tree with its date folders,
// searches page by page with duplicate names told apart, own and shared albums (duplicate titles
// too), uploads into upload/ and own albums, downloads of every folder that lists media, and
// every refusal with its sentence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/googlephotos/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "google_fixture.hpp"
#include "support/fake_google_photos.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using googlephotos::GooglePhotosBackend;
using nlohmann::json;
using test::FakeGooglePhotos;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared whole with the logged line once a renewed token has been refused as well, so any change
// to the backend's wording has to be made here too.
constexpr const char* kRejected =
    "Google Photos didn't accept the sign-in. Check that the Photos Library API is enabled for "
    "your client ID.";

// Splits at each slash and drops empty pieces, so a leading, doubled or trailing slash adds no
// segment and "/" gives the root. For "/media/by-year" the scan finds an empty piece at 0, "media"
// from 1 to 6, then no further slash, so the end (14) stands in for one and "by-year" is taken. A
// name that itself holds a slash can't be passed through here.
core::ServerPath photos_path(std::string_view text) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > pos) out.segments.emplace_back(text.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// Midnight UTC of the date plus twelve hours. At noon the calendar date stays the same for UTC
// offsets from -12 hours up to just under +12, so an item lands in the day folder its date names.
std::chrono::system_clock::time_point day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours(12);
}

// Joins one backend to the fake Photos service, which is mounted on the OAuth fake inherited from
// the base, so a single request log covers both. The helpers turn text paths into server paths and
// run each backend call to its result; tests connect first, call forget(), then count only the
// requests that follow.
class GooglePhotosTest : public GoogleTest {
 protected:
  // Members are built before the constructor body runs, so backend_ already exists here. A test
  // that makes a second backend has to call set_up() on it itself.
  GooglePhotosTest() { set_up(backend_); }

  void set_up(GooglePhotosBackend& backend) { backend.set_sign_in_settings(no_browser()); }
  // The port is read from the running fake. The client id is padded with spaces on purpose, since
  // the sign-in test expects it trimmed. Settings given by the caller are applied last and replace
  // a default with the same key.
  core::Server site(std::vector<std::pair<std::string, std::string>> settings = {}) {
    core::Server server;
    server.protocol = core::kProtocolGooglePhotos;
    server.host = "http://127.0.0.1/";
    server.port = oauth_.service().port();
    core::server_set_extra_setting(server, "client_id", " quillon-test-client ");
    for (const auto& [key, value] : settings) server.extra_settings.insert_or_assign(key, value);
    return server;
  }
  // The stored token travels in the password field. With the default lifetime of 3600 seconds,
  // sign-in sends it as it is and asks for no grant.
  static core::Credentials credentials(std::int64_t valid_for = 3600) {
    core::Credentials out;
    out.logon_type = core::LogonType::Password;
    out.password = stored_token(valid_for);
    return out;
  }
  // Connects the shared backend_. Tests call it again on the same object to switch settings, so
  // whatever the backend keeps across a reconnect is still there afterwards.
  CommandResult connect(std::vector<std::pair<std::string, std::string>> settings = {}) {
    return connect(backend_, std::move(settings));
  }
  CommandResult connect(GooglePhotosBackend& backend,
                        std::vector<std::pair<std::string, std::string>> settings = {}) {
    return run(backend.connect(context(), site(std::move(settings)), credentials()));
  }
  // Many callers go straight to ->entries, which relies on the listing having succeeded; expected
  // failures are read with result_of() instead.
  ListResult list(std::string_view folder, std::string text = "") {
    return run(backend_.list(context(), photos_path(folder), text, false, false, false));
  }
  // Folder and name stay separate, so only the folder is split at slashes and the name reaches the
  // backend unchanged. Preserving times is always on, which is what lets the download test compare
  // the local file's time with the item's creation time.
  CommandResult transfer(GooglePhotosBackend& backend, const std::filesystem::path& local,
                         std::string_view folder, std::string name, bool upload) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = photos_path(folder);
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.preserve_times = true;
    return run(backend.transfer(context(), request));
  }
  CommandResult transfer(const std::filesystem::path& local, std::string_view folder,
                         std::string name, bool upload) {
    return transfer(backend_, local, folder, std::move(name), upload);
  }
  CommandResult mkdir(std::string_view folder) {
    return run(backend_.mkdir(context(), photos_path(folder)));
  }
  // Takes the parent and the last part of the path apart: removing /upload/a/b is
  // rmdir("/upload/a", "b").
  CommandResult rmdir(std::string_view parent, std::string name) {
    return run(backend_.rmdir(context(), photos_path(parent), name));
  }
  // Passes all names in one call and gets one result for the lot, so a test that mixes good and
  // missing names has to look at the album to see what was really removed.
  CommandResult remove(std::string_view folder, std::vector<std::string> names) {
    return run(backend_.delete_files(context(), photos_path(folder), names));
  }

  // This name hides the base overload, hence the qualified call. Connecting already sends a
  // request, so exact request counts hold only when this is called between connecting and the step
  // under test.
  void forget() { GoogleTest::forget(oauth_.service()); }
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view prefix) {
    return GoogleTest::requests(oauth_.service(), method, prefix);
  }
  // One parsed body per search, in the order sent, so its size is also the number of pages fetched
  // since the last forget(). A body that isn't JSON makes the parser throw and fails the test.
  std::vector<json> search_bodies() {
    std::vector<json> out;
    for (const auto& request : requests("POST", "/v1/mediaItems:search")) {
      out.push_back(json::parse(request.body));
    }
    return out;
  }

  // Built from the inherited oauth_, which exists first because the base class is constructed
  // first. Members are destroyed in reverse order, so the backend goes before the fake it talks
  // to; keep backend_ declared after photos_.
  FakeGooglePhotos photos_{oauth_};
  GooglePhotosBackend backend_;
  test::TempDir local_;
};

TEST_F(GooglePhotosTest, TheProtocolBuildsTheBackend) {
  // Registration has to come before make_backend(). The rest of the test never connects, so these
  // answers must not depend on a session.
  register_cloud_services();
  EXPECT_NE(dynamic_cast<GooglePhotosBackend*>(make_backend(core::kProtocolGooglePhotos).get()),
            nullptr);
  EXPECT_FALSE(backend_.can_resume(false));
  EXPECT_FALSE(backend_.can_resume(true));
  EXPECT_EQ(run(backend_.chmod(context(), photos_path("/upload"), "a", "644")),
            CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.raw_command(context(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("Google Photos has no file permissions to change"));
  EXPECT_TRUE(logged("Google Photos can't take raw commands."));
}

// --- Sign-in ---------------------------------------------------------------------------------

TEST_F(GooglePhotosTest, SignInUsesTheSitesOriginAndChecksTheAccount) {
  // Sign-in proves the token with one cheap request, an album page of size 1. The site's host
  // carries a scheme and a trailing slash; both the API base and the token address have to be
  // derived from it together with the port.
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::string authority = fmt::format("127.0.0.1:{}", oauth_.service().port());
  EXPECT_EQ(backend_.api_base(), "http://" + authority + "/v1");
  EXPECT_EQ(backend_.token_url(), "http://" + authority + "/token");
  EXPECT_TRUE(backend_.plain_http());
  EXPECT_TRUE(logged("Opening a connection to " + authority + "\u2026"));
  EXPECT_TRUE(logged("Signed in to Google Photos"));
  const auto checks = requests("GET", "/v1/albums");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].query, "pageSize=1");
  EXPECT_EQ(checks[0].header("Authorization"), "Bearer old-access");
  // An accepted token is used as it stands: no grant means the token endpoint was not asked for a
  // new one.
  EXPECT_TRUE(oauth_.grants().empty());

  // The scopes: three to read only, five otherwise; the client id trimmed.
  const OAuthClient full = backend_.oauth_client();
  EXPECT_EQ(full.client_id, "quillon-test-client");
  const std::string prefix = "https://www.googleapis.com/auth/";
  EXPECT_EQ(full.scopes, (std::vector<std::string>{"openid", "profile",
                                                   prefix + "photoslibrary.readonly.appcreateddata",
                                                   prefix + "photoslibrary.appendonly",
                                                   prefix + "photoslibrary.edit.appcreateddata"}));
  EXPECT_EQ(full.token_url, backend_.token_url());
  // Only the exact value "1" turns read-only on; "0", an empty value and "yes" all keep the five
  // scopes. Each round reconnects because the OAuth client reflects the site of the latest
  // connect.
  for (const auto& [value, count] :
       std::vector<std::pair<std::string, std::size_t>>{{"1", 3}, {"0", 5}, {"", 5}, {"yes", 5}}) {
    ASSERT_EQ(connect({{"read_only", value}}), CommandResult::Ok);
    EXPECT_EQ(backend_.oauth_client().scopes.size(), count) << value;
  }
}

TEST_F(GooglePhotosTest, ARejectedTokenIsRenewedOnceThenTheSignInIsRefused) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // A held token past its expiry is still sent: the service decides.
  clock_->advance(std::chrono::hours(2));
  forget();
  // The token was good for 3600 seconds and the clock has moved 7200. Listing /album is used
  // because it needs a request, whereas the root would be answered without one and prove nothing.
  ASSERT_TRUE(list("/album"));
  EXPECT_EQ(requests("GET", "/v1/albums")[0].header("Authorization"), "Bearer old-access");
  EXPECT_TRUE(oauth_.grants().empty());

  // Once refused, one renewal and the request again.
  photos_.accept_tokens({"fresh-access"});
  forget();
  // The shared albums are listed here because the own albums were read a moment ago and are kept:
  // a second /album listing would send nothing and never meet the refusal.
  ASSERT_TRUE(list("/shared-album"));
  EXPECT_TRUE(logged("Access token rejected, getting a new one\u2026"));
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
  // The last request is the one to check, since the first attempt carried the old token and was
  // turned down.
  EXPECT_EQ(requests("GET", "/v1/sharedAlbums").back().header("Authorization"),
            "Bearer fresh-access");

  // Refused after the renewal too: the sign-in is refused.
  photos_.accept_tokens({});
  // A new backend has no token renewed earlier. With an empty accept list the fake refuses the
  // stored token and the renewed one alike, so the failure is final.
  GooglePhotosBackend other;
  set_up(other);
  forget();
  EXPECT_EQ(run(other.connect(context(), site(), credentials(3600))), CommandResult::FailedFinal);
  EXPECT_TRUE(logged(kRejected));
  EXPECT_FALSE(other.is_connected());

  // A busy service at the check: the connection is not kept.
  photos_.accept_tokens({"old-access"});
  oauth_.service().script("GET", "/v1/albums",
                          std::vector<FakeResponse>(4, FakeResponse::text(429, "slow")));
  // Being throttled gives TimedOut, not the final failure of a refused token. backend_ was
  // connected before this call, so the check also shows that the earlier session doesn't survive a
  // failed reconnect.
  EXPECT_EQ(connect(), CommandResult::TimedOut);
  EXPECT_FALSE(backend_.is_connected());
}

// --- The tree ----------------------------------------------------------------------------------

TEST_F(GooglePhotosTest, FixedAndDatedFoldersNeedNoRequest) {
  ASSERT_EQ(connect({{"start_year", "abc"}}), CommandResult::Ok);
  forget();
  // The order is the tree's own and not alphabetical; names_of() marks folders with a trailing
  // slash.
  EXPECT_EQ(names_of(list("/")),
            (std::vector<std::string>{"media/", "album/", "shared-album/", "upload/", "feature/"}));
  EXPECT_EQ(names_of(list("/media")),
            (std::vector<std::string>{"all/", "by-year/", "by-month/", "by-day/"}));
  EXPECT_EQ(names_of(list("/feature")), std::vector<std::string>{"favorites/"});
  // From 2000 (the setting is no number) to the clock's year, 2030.
  const auto years = list("/media/by-year");
  ASSERT_TRUE(years);
  // Both ends count: 2030 - 2000 + 1 = 31.
  ASSERT_EQ(years->entries.size(), 31u);
  EXPECT_EQ(years->entries.front().name, "2000");
  EXPECT_EQ(years->entries.back().name, "2030");
  EXPECT_EQ(list("/media/by-month/2024")->entries.size(), 12u);
  // The day folders follow the real calendar: 365 for 2023 and 366 for the leap year 2024.
  EXPECT_EQ(list("/media/by-day/2023")->entries.size(), 365u);
  EXPECT_EQ(list("/media/by-day/2024")->entries.size(), 366u);
  // No method or prefix filter here, so a request of any kind made by the listings above would
  // fail the test.
  EXPECT_TRUE(oauth_.service().requests().empty());
  // The home path follows the last folder listed with success, which is the by-day/2024 listing
  // above. Adding another listing in between changes the expected value.
  EXPECT_EQ(backend_.home_path(), photos_path("/media/by-day/2024"));

  // A start year after the clock's year, 2031 against 2030, gives an empty range and not an error.
  ASSERT_EQ(connect({{"start_year", "2031"}}), CommandResult::Ok);
  EXPECT_TRUE(list("/media/by-year")->entries.empty());

  forget();
  EXPECT_EQ(result_of(list("/media/x")), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder not found: /media/x"));
  // The failed listing of /media/x leaves the home path at the last good one, by-year.
  EXPECT_EQ(backend_.home_path(), photos_path("/media/by-year"));
}

TEST_F(GooglePhotosTest, SearchesPageThroughEverythingAndNameDuplicatesApart) {
  const std::string id1 = photos_.add_item("IMG_0001.jpg", "one", day(2024, 3, 15));
  const std::string id2 = photos_.add_item("IMG_0001.jpg", "two", day(2024, 3, 16));
  photos_.add_item("IMG_0002.jpg", "three", day(2023, 7, 1), "image/jpeg", true);
  photos_.add_item("a/b.jpg", "slash", day(2022, 1, 1));
  photos_.add_item("old.jpg", "archived", day(2024, 3, 15), "image/jpeg", false, true);
  photos_.add_item("bad\x01name.jpg", "control", day(2024, 3, 15));
  // The first limit is for albums and the second for media, so searches return two new items a
  // page however many are asked for.
  photos_.set_page_limits(50, 2);
  photos_.set_repeat_last(true);  // every page repeats the last item of the one before
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  const auto all = list("/media/all");
  // Every item sharing a name gets its id before the extension, not just the second, while an item
  // that is merely repeated by paging counts once and keeps its plain name. A slash in a file name
  // becomes the full-width slash U+FF0F. The literal is split because the b after \x8F would
  // otherwise be read as another hex digit.
  EXPECT_EQ(names_of(all), (std::vector<std::string>{"IMG_0001 {" + id1 + "}.jpg",
                                                     "IMG_0001 {" + id2 + "}.jpg", "IMG_0002.jpg",
                                                     "a\xEF\xBC\x8F"
                                                     "b.jpg"}));
  EXPECT_TRUE(logged("Skipped 1 entry whose names cannot be used, such as \"bad\\x01name.jpg\"."));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->entries[0].mtime, std::chrono::floor<std::chrono::seconds>(day(2024, 3, 15)));
  // The size is absent, not zero, so a listed photo can't be mistaken for an empty file.
  EXPECT_FALSE(all->entries[0].size);
  const auto bodies = search_bodies();
  // Five of the six items aren't archived, and at two a page that takes three searches. Each page
  // is far shorter than the 100 asked for, so the end must be told by the missing page token and
  // not by a short page.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], (json{{"pageSize", 100}, {"filters", {{"includeArchivedMedia", false}}}}));
  EXPECT_EQ(bodies[1]["pageToken"], "p2");

  // Archived media only when the site asks; the date and favourite folders search so.
  ASSERT_EQ(connect({{"include_archived", "1"}}), CommandResult::Ok);
  forget();
  // Three items carry this date: the first IMG_0001.jpg, old.jpg, and the one with a control
  // character, which is skipped. That leaves two.
  EXPECT_EQ(list("/media/by-day/2024/2024-03-15")->entries.size(), 2u);
  EXPECT_EQ(search_bodies()[0],
            (json{{"pageSize", 100},
                  {"filters",
                   {{"includeArchivedMedia", true},
                    {"dateFilter",
                     {{"dates", json::array({{{"year", 2024}, {"month", 3}, {"day", 15}}})}}}}}}));
  EXPECT_EQ(names_of(list("/feature/favorites")), std::vector<std::string>{"IMG_0002.jpg"});
  // The first IMG_0001.jpg, its namesake of 16 March and the archived old.jpg make three; the
  // unusable name is left out again.
  EXPECT_EQ(list("/media/by-year/2024")->entries.size(), 3u);
}

TEST_F(GooglePhotosTest, AlbumsAreFoldersWithTheirIdsWhereTitlesRepeat) {
  const std::string photo = photos_.add_item("trip.jpg", "t", day(2023, 5, 1));
  const std::string a1 = photos_.add_album("Holiday", true);
  const std::string b2 = photos_.add_album("Holiday", true);
  // After the title come whether the app made the album, whether it is shared, and the items it
  // holds.
  photos_.add_album("Trips", true, false, {photo});
  // A slash in a title nests the album: this one appears as "Day 1" inside Trips.
  photos_.add_album("Trips/Day 1", true);
  photos_.add_album("Family", false, true, {photo});
  photos_.add_album("bell\x07", true);
  photos_.set_page_limits(2, 100);
  photos_.set_repeat_last(true);
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  // Trips and "Trips/Day 1" give one folder at this level. Both albums titled Holiday carry their
  // id, so neither can be opened by mistake for the other.
  EXPECT_EQ(names_of(list("/album")),
            (std::vector<std::string>{"Holiday {" + a1 + "}/", "Holiday {" + b2 + "}/", "Trips/"}));
  EXPECT_TRUE(logged("Skipped 1 entry whose names cannot be used, such as \"bell\\x07\"."));
  // An album that also holds albums: the folders first, then its media.
  EXPECT_EQ(names_of(list("/album/Trips")), (std::vector<std::string>{"Day 1/", "trip.jpg"}));
  // An album search sends the album id and no filters at all, unlike the searches under media/.
  // Index 2 is Trips, the third album added.
  EXPECT_EQ(search_bodies().back(), (json{{"albumId", photos_.albums()[2].id}, {"pageSize", 100}}));
  EXPECT_TRUE(list("/album/Trips/Day 1")->entries.empty());
  // Albums are read once; shared ones apart from own ones.
  EXPECT_EQ(requests("GET", "/v1/albums").size(), 3u);  // pages of two; each later one repeats one
  EXPECT_TRUE(requests("GET", "/v1/sharedAlbums").empty());
  EXPECT_EQ(names_of(list("/shared-album")), std::vector<std::string>{"Family/"});
  EXPECT_EQ(names_of(list("/shared-album/Family")), std::vector<std::string>{"trip.jpg"});
  EXPECT_EQ(requests("GET", "/v1/albums").size(), 3u);

  forget();
  EXPECT_EQ(result_of(list("/album/Nope")), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder not found: /album/Nope"));
}

TEST_F(GooglePhotosTest, AnAccountWithoutAlbumsListsAlbumEmpty) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // With no albums at all these two folders still exist and list as empty, where an unknown album
  // gives "Folder not found".
  EXPECT_TRUE(list("/album")->entries.empty());
  EXPECT_TRUE(list("/shared-album")->entries.empty());
}

// --- Folder operations -------------------------------------------------------------------------

TEST_F(GooglePhotosTest, FoldersAreMadeOnlyUnderUploadAndAlbum) {
  photos_.add_album("Trips", true);
  ASSERT_EQ(connect(), CommandResult::Ok);
  struct Case {
    std::string path;
    CommandResult result;
    std::string line;  // the error logged, if any
  };
  // The cases run in order on one connection, and what they leave behind is used below: the
  // folders a and b under upload/ and the album New/Sub. Making a folder that already exists
  // counts as success.
  const std::vector<Case> cases = {
      {"/upload/a/b", CommandResult::Ok, ""},
      {"/album", CommandResult::Ok, ""},
      {"/shared-album", CommandResult::Ok, ""},
      {"/shared-album/x", CommandResult::Failed, "Shared albums can't be created here."},
      {"/media/all", CommandResult::Ok, ""},
      {"/media/by-year/2020", CommandResult::Ok, ""},
      {"/media/x", CommandResult::Failed,
       "New folders can only be made under album/ (as albums) or upload/."},
      {"/feature/x", CommandResult::Failed,
       "New folders can only be made under album/ (as albums) or upload/."},
      {"/album/Trips", CommandResult::Ok, ""},
      {"/album/New/Sub", CommandResult::Ok, ""},
  };
  for (const auto& c : cases) {
    forget();
    EXPECT_EQ(mkdir(c.path), c.result) << c.path;
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.path;
    }
  }
  forget();
  // The "Creating album" line appears even when the album is found and nothing is sent, so that
  // line alone doesn't prove a creation.
  EXPECT_EQ(mkdir("/album/Trips"), CommandResult::Ok);
  EXPECT_TRUE(logged("Creating album Trips\u2026"));
  EXPECT_TRUE(requests("POST", "/v1/albums").empty());  // Trips is there already
  // An existing album is not made again; a new one is titled by its path.
  EXPECT_EQ(photos_.albums().size(), 2u);
  // One album is made for the whole path; the missing parent New gets no album of its own and
  // exists only as the first part of this title.
  EXPECT_EQ(photos_.albums()[1].title, "New/Sub");
  EXPECT_EQ(names_of(list("/upload")), std::vector<std::string>{"a/"});
  EXPECT_EQ(names_of(list("/upload/a")), std::vector<std::string>{"b/"});
  EXPECT_EQ(names_of(list("/album/New")), std::vector<std::string>{"Sub/"});

  // Only empty folders made under upload/ can go.
  EXPECT_EQ(rmdir("/upload", "a"), CommandResult::Failed);
  EXPECT_TRUE(logged("The folder isn't empty."));
  EXPECT_EQ(rmdir("/upload/a", "b"), CommandResult::Ok);
  EXPECT_EQ(rmdir("/upload", "a"), CommandResult::Ok);
  // The upload/ root itself and a folder never made under it are refused with the same sentence as
  // places outside upload/.
  for (const auto& [parent, name] : std::vector<std::pair<std::string, std::string>>{
           {"/", "upload"}, {"/upload", "x"}, {"/", "media"}, {"/shared-album", "x"}}) {
    forget();
    EXPECT_EQ(rmdir(parent, name), CommandResult::Failed) << name;
    EXPECT_TRUE(logged("This folder can't be removed.")) << name;
  }
  EXPECT_EQ(rmdir("/album", "Trips"), CommandResult::Failed);
  EXPECT_TRUE(
      logged("Google Photos doesn't let apps delete albums. Delete it in Google Photos instead."));
  // The folder a was removed above, so the answer comes from the operation being unsupported and
  // not from looking up the source.
  EXPECT_EQ(
      run(backend_.rename(context(), photos_path("/upload"), "a", photos_path("/upload"), "b")),
      CommandResult::Unsupported);
  EXPECT_TRUE(logged("Google Photos can't rename or move files."));
}

TEST_F(GooglePhotosTest, FilesAreRemovedFromOwnAlbumsOnly) {
  const std::string one = photos_.add_item("one.jpg", "1", day(2024, 1, 1));
  const std::string three = photos_.add_item("three.jpg", "3", day(2024, 1, 3));
  const std::string trips = photos_.add_album("Trips", true, false, {one, three});
  photos_.add_album("Trips/2023", true);
  photos_.add_album("Folder/Inner", true);
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  // The missing two.jpg makes the overall result a failure but doesn't stop the work: three.jpg
  // comes after it and is still removed.
  EXPECT_EQ(remove("/album/Trips", {"one.jpg", "two.jpg", "three.jpg"}), CommandResult::Failed);
  EXPECT_TRUE(photos_.album(trips)->items.empty());
  EXPECT_TRUE(logged("Removing /album/Trips/one.jpg from the album"));
  EXPECT_TRUE(logged("Not found: /album/Trips/two.jpg"));
  // The trailing slash in the prefix keeps out plain album creation, which posts to /v1/albums.
  // Two requests are expected because each file found is removed in a request of its own.
  const auto removals = requests("POST", "/v1/albums/");
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0].path, "/v1/albums/" + trips + ":batchRemoveMediaItems");
  EXPECT_EQ(json::parse(removals[0].body), (json{{"mediaItemIds", json::array({one})}}));
  // The photos stay in the library.
  EXPECT_EQ(photos_.item_count(), 2u);

  for (const char* folder : {"/media/all", "/shared-album/x", "/upload", "/album"}) {
    forget();
    EXPECT_EQ(remove(folder, {"one.jpg"}), CommandResult::Failed) << folder;
    EXPECT_TRUE(
        logged("Google Photos only lets apps remove files from albums. The photos stay "
               "in your library."))
        << folder;
  }
  // No album is titled Folder; it exists only as the first part of "Folder/Inner". It can be
  // listed, but there is no album to remove from, hence a different error.
  EXPECT_EQ(remove("/album/Folder", {"x.jpg"}), CommandResult::Failed);
  EXPECT_TRUE(logged("Album not found: Folder"));
}

// --- Transfers ---------------------------------------------------------------------------------

TEST_F(GooglePhotosTest, FilesRoundTripThroughUpload) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_EQ(mkdir("/upload/x"), CommandResult::Ok);
  // An empty file, a single byte, and one byte more than 1 MiB (1048576 + 1). Each has to go out
  // as a single upload request with an exact length, zero included.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1048577}}) {
    const std::string name = fmt::format("f{}.jpg", size);
    const auto source = local_ / name;
    test::write_random_file(source, size, size + 3);
    forget();
    ASSERT_EQ(transfer(source, "/upload", name, true), CommandResult::Ok) << size;
    const auto raw = requests("POST", "/v1/uploads");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].header("X-Goog-Upload-File-Name"), name);
    EXPECT_EQ(raw[0].header("Content-Length"), std::to_string(size));
    const auto create = json::parse(requests("POST", "/v1/mediaItems:batchCreate")[0].body);
    // The upload token can't be known beforehand, so it is copied from the body itself. This line
    // therefore checks only the shape of the request, including that no album id is sent; the byte
    // comparison below shows that the token led to the right content.
    EXPECT_EQ(create,
              (json{{"newMediaItems",
                     json::array({{{"description", ""},
                                   {"simpleMediaItem",
                                    {{"uploadToken", create["newMediaItems"][0]["simpleMediaItem"]
                                                           ["uploadToken"]}}}}})}}));
    EXPECT_EQ(photos_.item(photos_.item_id(name))->bytes, test::read_file(source));
    EXPECT_TRUE(logged("Transfer complete"));

    // Downloaded back in this connection without a search.
    const auto back = local_ / ("back-" + name);
    forget();
    ASSERT_EQ(transfer(back, "/upload", name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
    EXPECT_TRUE(requests("POST", "/v1/mediaItems:search").empty());
    EXPECT_TRUE(logged("Downloading /upload/" + name));
  }
  // The same name twice is listed once, with the second upload's size.
  const auto again = local_ / "again";
  test::write_file(again, "12345");
  ASSERT_EQ(transfer(again, "/upload", "f1.jpg", true), CommandResult::Ok);
  const auto listing = list("/upload");
  // The files were first uploaded as f0, f1, f1048577. Uploading f1.jpg again moves it to the end,
  // which is why the size check can take the last entry.
  EXPECT_EQ(names_of(listing),
            (std::vector<std::string>{"x/", "f0.jpg", "f1048577.jpg", "f1.jpg"}));
  EXPECT_EQ(listing->entries.back().size, 5u);

  // After a reconnect upload/ still lists, but its files are found under media/ only.
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The folder x and the three files are remembered across the reconnect of the same backend; only
  // the means to download them is gone.
  EXPECT_EQ(list("/upload")->entries.size(), 4u);
  forget();
  EXPECT_EQ(transfer(local_ / "late", "/upload", "f0.jpg", false), CommandResult::Failed);
  EXPECT_TRUE(
      logged("Files in upload/ can only be downloaded in the session that uploaded them. "
             "Find them under media/ instead."));

  // Uploads elsewhere than upload/, its folders and own albums are refused.
  for (const char* folder : {"/", "/media/all", "/album", "/shared-album/x", "/upload/never"}) {
    forget();
    EXPECT_EQ(transfer(again, folder, "f.jpg", true), CommandResult::Failed) << folder;
    EXPECT_TRUE(logged("Files can only be uploaded to upload/ or to an album under album/."))
        << folder;
  }
}

TEST_F(GooglePhotosTest, DownloadsFindTheirItemByNameOrId) {
  const std::string photo = photos_.add_item("photo.jpg", "photo bytes", day(2024, 2, 2));
  const std::string video =
      photos_.add_item("clip.mp4", "video bytes", day(2024, 2, 3), "video/mp4");
  const std::string twin = photos_.add_item("photo.jpg", "twin bytes", day(2024, 2, 4));
  ASSERT_EQ(connect(), CommandResult::Ok);
  // A name never listed makes the folder be listed first; a listed one does not.
  forget();
  ASSERT_EQ(transfer(local_ / "clip.mp4", "/media/all", "clip.mp4", false), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "clip.mp4"), "video bytes");
  // The single search is the listing made to find the name.
  EXPECT_EQ(search_bodies().size(), 1u);
  // The suffix added to the item's base address depends on the media type: "=dv" for the video
  // here, "=d" for the photo below.
  EXPECT_EQ(requests("GET", "/content/")[0].path, "/content/" + video + "=dv");
  EXPECT_TRUE(requests("GET", "/content/")[0].has_header("Authorization"));
  forget();
  // Two items are called photo.jpg, so the plain name would be ambiguous and the listed form with
  // the id is used.
  const std::string shown = "photo {" + photo + "}.jpg";
  ASSERT_EQ(transfer(local_ / "p.jpg", "/media/all", shown, false), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "p.jpg"), "photo bytes");
  EXPECT_TRUE(search_bodies().empty());
  EXPECT_EQ(requests("GET", "/content/")[0].path, "/content/" + photo + "=d");
  // The creation time becomes the file's time.
  EXPECT_EQ(std::chrono::file_clock::to_sys(std::filesystem::last_write_time(local_ / "p.jpg")),
            std::chrono::floor<std::chrono::seconds>(day(2024, 2, 2)));
  // A name with the id in braces is found without a listing in any folder.
  forget();
  ASSERT_EQ(transfer(local_ / "t.jpg", "/media/by-year/2024", "photo {" + twin + "}.jpg", false),
            CommandResult::Ok);
  EXPECT_TRUE(search_bodies().empty());

  forget();
  EXPECT_EQ(transfer(local_ / "n.jpg", "/media/all", "none.jpg", false), CommandResult::Failed);
  EXPECT_TRUE(logged("Not found: /media/all/none.jpg"));
  // A base URL on another host than Google's content host or the API gets no bearer.
  FakeHttpService elsewhere;
  elsewhere.route_prefix("GET", "/c/", [](const RecordedRequest&) {
    return FakeResponse::text(200, "elsewhere bytes", "image/jpeg");
  });
  // The folder was listed while the old base was in force, yet the next download goes to the new
  // one: the address is read afresh for a download and not kept from the listing.
  photos_.set_content_base(elsewhere.url("/c"));
  forget();
  ASSERT_EQ(transfer(local_ / "e.jpg", "/media/all", shown, false), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "e.jpg"), "elsewhere bytes");
  ASSERT_EQ(elsewhere.request_count(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].has_header("Authorization"));
  photos_.set_content_base("ftp://elsewhere.example/c");
  forget();
  // An address that isn't HTTP is refused before any content request is sent.
  EXPECT_EQ(transfer(local_ / "c.mp4", "/media/all", "clip.mp4", false), CommandResult::Failed);
  EXPECT_TRUE(logged("Google Photos returned no usable download address."));
  EXPECT_TRUE(requests("GET", "/content/").empty());
}

TEST_F(GooglePhotosTest, UploadsIntoAlbumsTheAppMade) {
  const std::string foreign = photos_.add_album("Theirs", false);
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "pic.jpg";
  test::write_file(source, "picture");

  // An album that does not exist yet is made, then the file goes into it.
  forget();
  ASSERT_EQ(transfer(source, "/album/Holiday", "pic.jpg", true), CommandResult::Ok);
  const auto albums = photos_.albums();
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[1].title, "Holiday");
  ASSERT_EQ(albums[1].items.size(), 1u);
  EXPECT_EQ(json::parse(requests("POST", "/v1/mediaItems:batchCreate")[0].body)["albumId"],
            albums[1].id);
  EXPECT_EQ(names_of(list("/album/Holiday")), std::vector<std::string>{"pic.jpg"});
  // Own albums were read once, for the upload. The listing after it needs no second read because
  // the created album was added to what the backend already holds.
  EXPECT_EQ(requests("GET", "/v1/albums").size(), 1u);  // the new album was known at once

  forget();
  // The album exists and can be listed, but the app didn't make it, so the upload is refused and
  // the album stays empty.
  EXPECT_EQ(transfer(source, "/album/Theirs", "pic.jpg", true), CommandResult::Failed);
  EXPECT_TRUE(logged("Google Photos only lets Quillon add files to albums it created."));
  EXPECT_TRUE(photos_.album(foreign)->items.empty());

  // A refused item, a name the header cannot carry, a missing local file.
  photos_.fail_next_create(3, std::nullopt);
  forget();
  EXPECT_EQ(transfer(source, "/upload", "pic.jpg", true), CommandResult::Failed);
  // The refusal comes with a code but no message, so the sentence falls back to "no reply" and
  // puts the code in brackets.
  EXPECT_TRUE(logged("Google Photos didn't add the file: no reply (3)"));
  forget();
  // The file name is sent in a request header, where a line break can't stand. The check comes
  // before any bytes go out, as the empty upload log shows.
  EXPECT_EQ(transfer(source, "/upload", "line\nbreak.jpg", true), CommandResult::Failed);
  EXPECT_TRUE(logged("This file name can't be sent to Google Photos."));
  EXPECT_TRUE(requests("POST", "/v1/uploads").empty());
  // A local file that can't be read is a final failure, unlike the refusals above, which give
  // plain Failed.
  EXPECT_EQ(transfer(local_ / "missing.jpg", "/upload", "m.jpg", true), CommandResult::FailedFinal);
  EXPECT_THAT(lines(), Contains(HasSubstr("Could not read the local file")));

  // Replies that lack what they must hold.
  oauth_.service().script("POST", "/v1/uploads", {FakeResponse::text(200, " \n")});
  forget();
  // A reply with status 200 but only whitespace in it counts as having no token.
  EXPECT_EQ(transfer(source, "/upload", "pic.jpg", true), CommandResult::Failed);
  EXPECT_TRUE(logged("Google Photos returned no upload token."));
  oauth_.service().script("POST", "/v1/albums", {FakeResponse::json(R"({"title":"Lost"})")});
  forget();
  // The scripted reply has a title but no id. Without an id the album couldn't be addressed later,
  // so success at the HTTP level isn't enough.
  EXPECT_EQ(mkdir("/album/Lost"), CommandResult::Failed);
  EXPECT_TRUE(logged("Google Photos didn't return the new album."));

  // A new album whose reply has no title keeps the title asked for.
  photos_.set_untitled_album_replies(true);
  ASSERT_EQ(mkdir("/album/Named"), CommandResult::Ok);
  // "Lost" is absent, so the failed creation left nothing in the remembered albums, while "Named"
  // shows the title taken from the requested path.
  EXPECT_EQ(names_of(list("/album")), (std::vector<std::string>{"Theirs/", "Holiday/", "Named/"}));
}

// An upload takes two steps: the bytes are sent first, and only batchCreate turns them into a
// library item. A cancel during the first step must keep the second from being sent.
TEST_F(GooglePhotosTest, ACancelInTheMiddleOfAnUploadAddsNothing) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The stalled reply holds the upload open, so the cancel, which waits until the request has been
  // recorded, lands while the transfer is still in progress.
  oauth_.service().script("POST", "/v1/uploads", {FakeResponse::stall()});
  const auto source = local_ / "big.jpg";
  test::write_random_file(source, 1 << 20, 9);
  auto canceller = cancel_once([this] { return !requests("POST", "/v1/uploads").empty(); },
                               std::chrono::milliseconds(50));
  EXPECT_EQ(transfer(source, "/upload", "big.jpg", true), CommandResult::Cancelled);
  EXPECT_EQ(photos_.item_count(), 0u);
  EXPECT_TRUE(requests("POST", "/v1/mediaItems:batchCreate").empty());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
