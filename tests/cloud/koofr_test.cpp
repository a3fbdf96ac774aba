// The Koofr backend: its pure pieces as tables, and the backend against an account written
// from Koofr's interface (no Koofr server runs here): sign-in with the mount chosen, listings,
// folder and file changes, multipart uploads with their time, and resumed downloads.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "drive_fixture.hpp"
#include "engine/cloud/koofr/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/cloud/slash_path.hpp"
#include "engine/factory.hpp"
#include "engine/session.hpp"
#include "engine/speed_limiter.hpp"
#include "support/fake_koofr.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using koofr::KoofrBackend;
using nlohmann::json;
using test::FakeKoofr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- Pure pieces -------------------------------------------------------------------------

TEST(KoofrParts, TheBaseAddressComesFromTheProviderOrTheSite) {
  // The default hosts are the ones the table expects when the site names none; a blank host counts
  // as none.
  const koofr::KoofrHosts hosts;
  const struct {
    std::string host;
    std::uint16_t port;
    std::string provider;
    std::string base;
  } cases[] = {
      {"", 0, "", "https://app.koofr.net"},
      {" ", 0, "other", "https://app.koofr.net"},
      {"", 443, "digistorage", "https://storage.rcs-rds.ro"},
      {"http://k.example.org/", 8080, "", "http://k.example.org:8080"},
      {"http://k.example.org", 80, "", "http://k.example.org"},
      {"http://k.example.org", 0, "", "http://k.example.org"},
      {"http://k.example.org", 443, "", "http://k.example.org"},
      {"HTTP://k.example.org", 8080, "", "http://k.example.org:8080"},
      {"k.example.org:9000", 8443, "", "https://k.example.org:9000"},
      {"https://k.example.org//", 443, "", "https://k.example.org"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(koofr::koofr_base_url(c.host, c.port, c.provider, hosts), c.base) << c.host;
  }
}

TEST(KoofrParts, AddressesCarryTheMountAndABareFlag) {
  // The mount ID is a path segment and is encoded as one: "m 1" becomes m%201. The third argument
  // decides whether the address starts with /content, as it does for the put below.
  EXPECT_EQ(koofr::koofr_api_url("https://k", "m 1", false, "list", {{"path", "/"}}),
            "https://k/api/v2/mounts/m%201/files/list?path=%2F");
  // overwriteIgnoreNonexisting is written without an equals sign, while "e", just as empty, keeps
  // its own. The bare form thus depends on the name and not on the empty value.
  EXPECT_EQ(
      koofr::koofr_api_url(
          "https://k", "m", true, "put",
          {{"path", "/x"}, {"overwriteIgnoreNonexisting", ""}, {"overwrite", "true"}, {"e", ""}}),
      "https://k/content/api/v2/mounts/m/files/put?path=%2Fx&overwriteIgnoreNonexisting&"
      "overwrite=true&e=");
}

TEST(KoofrParts, ItemsAndMounts) {
  const struct {
    std::string item;
    bool listed;
    // Absent for a negative or fractional size, and for a folder even when the reply gives one, as
    // the 9 of "d" shows.
    std::optional<std::uint64_t> size;
    // Milliseconds since 1970. 0 is a real time and differs from an absent one, -1 is the
    // millisecond before 1970, and the fractional 1.5 gives no time at all.
    std::optional<core::FileTime> time;
  } cases[] = {
      {R"({"name":"f","type":"file","size":3,"modified":0})", true, 3, core::FileTime{}},
      {R"({"name":"f","type":"file","modified":1500})", true, std::nullopt,
       core::FileTime(std::chrono::milliseconds(1500))},
      {R"({"name":"f","type":"file","size":-2,"modified":-1})", true, std::nullopt,
       core::FileTime(std::chrono::milliseconds(-1))},
      {R"({"name":"f","type":"file","size":1.5,"modified":1.5})", true, std::nullopt, std::nullopt},
      {R"({"name":"d","type":"dir","size":9})", true, std::nullopt, std::nullopt},
      {R"({"name":7,"type":"file"})", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto entry = koofr::koofr_read_item(json::parse(c.item));
    // An item whose name isn't a string is dropped as a whole, so there is nothing further to
    // compare for it.
    ASSERT_EQ(entry.has_value(), c.listed) << c.item;
    if (!entry) continue;
    EXPECT_EQ(entry->size, c.size) << c.item;
    EXPECT_EQ(entry->mtime, c.time) << c.item;
  }

  // The primary mount "b" isn't the first, so taking the first would show. The third entry is
  // primary as well but has no ID to address it by.
  const json reply = json::parse(R"({"mounts":[{"id":"a","isPrimary":false},
      {"id":"b","isPrimary":true,"name":"B"},{"isPrimary":true}]})");
  EXPECT_EQ(koofr::koofr_pick_mount(reply, "")->value("id", ""), "b");
  EXPECT_EQ(koofr::koofr_pick_mount(reply, "a")->value("id", ""), "a");
  // An ID that was asked for and isn't there gives nothing; the primary mount doesn't step in for
  // it.
  EXPECT_FALSE(koofr::koofr_pick_mount(reply, "c"));
  EXPECT_FALSE(koofr::koofr_pick_mount(json::parse(R"({"mounts":[{"isPrimary":true}]})"), ""));
  EXPECT_FALSE(koofr::koofr_pick_mount(json::parse("{}"), ""));
}

// --- Against the fake account ------------------------------------------------------------

class KoofrTest : public DriveTest {
 protected:
  // Without a mount the setting is left out altogether, which is the case where the backend has to
  // pick the primary one.
  core::Server koofr_site(std::string mount = {}) {
    core::Server server = site(core::kProtocolKoofr, fake_.base_url());
    if (!mount.empty()) core::server_set_extra_setting(server, "mount_id", mount);
    return server;
  }
  CommandResult connect_koofr(KoofrBackend& backend, std::string user = FakeKoofr::kEmail,
                              std::string password = FakeKoofr::kPassword) {
    return connect(backend, koofr_site(), credentials(std::move(user), std::move(password)));
  }
  // The query strings as they were sent, still encoded, so the expectations below spell a slash as
  // %2F.
  std::vector<std::string> queries(const std::string& operation) {
    std::vector<std::string> out;
    for (const auto& request : fake_.requests_to(operation)) out.push_back(request.query);
    return out;
  }

  // Sends the command to a session and waits for its end: its result and its log.
  std::pair<CommandResult, std::string> in_session(const EngineHandle& session,
                                                   EngineCommand command) {
    EXPECT_TRUE(session.send(std::move(command)));
    std::string log;
    // The deadline turns a command that never ends into a test failure with its log, in place of a
    // test run that hangs.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto pair = events_rx_.try_receive();
      if (!pair) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (const auto* line = std::get_if<LogMessage>(&pair->second)) log += line->text + "\n";
      // The first CommandFinished counts as this command's, whichever session it came from: the
      // other half of the pair isn't looked at. Commands must therefore run one at a time, even
      // across sessions, and CacheCommand, which tests send without waiting, must bring no such
      // event.
      if (const auto* done = std::get_if<CommandFinished>(&pair->second)) {
        return {done->result, log};
      }
    }
    ADD_FAILURE() << "the command did not finish" << log;
    return {CommandResult::Failed, log};
  }
  // Services are registered before the session starts, and the fake's plain http address is
  // remembered so that connecting to it raises no question. Sessions made here share one event
  // channel but have a speed limiter each.
  EngineHandle new_session(std::uint64_t id = 1) {
    register_cloud_services();
    remember_plain_http(fake_.base_url());
    return spawn_engine_session(id, options_, runtime_.handle(), events_tx_,
                                std::make_shared<SpeedLimiter>(options_), trust_store());
  }

  // Declared before the backend and so destroyed after it: the server is still there while the
  // backend goes.
  FakeKoofr fake_;
  KoofrBackend koofr_;
};

TEST_F(KoofrTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The cast gives null for a backend of another type, so this checks the type and not just that
  // something was built.
  EXPECT_NE(dynamic_cast<KoofrBackend*>(make_backend(core::kProtocolKoofr).get()), nullptr);
}

TEST_F(KoofrTest, SignInChoosesTheMount) {
  // Spaces around the email address must not spoil the sign-in.
  ASSERT_EQ(connect_koofr(koofr_, std::string(" ") + FakeKoofr::kEmail + " "), CommandResult::Ok);
  EXPECT_TRUE(
      logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.service().port())));
  EXPECT_TRUE(logged("Signed in, using Koofr"));
  // The site names no mount, so this one was chosen by its primary mark.
  EXPECT_EQ(koofr_.mount_id(), FakeKoofr::kPrimary);

  KoofrBackend other;
  ASSERT_EQ(connect(other, koofr_site(FakeKoofr::kOther),
                    credentials(FakeKoofr::kEmail, FakeKoofr::kPassword)),
            CommandResult::Ok);
  EXPECT_EQ(other.mount_id(), FakeKoofr::kOther);

  // A mount that was asked for but is missing and an account without a primary one end differently
  // in the log, yet both are final and leave the backend unconnected.
  const struct {
    std::string mount;
    std::string mounts;
    std::string line;
  } refusals[] = {
      {"nope", "", "There's no mount with ID nope on this account."},
      {"", R"({"mounts":[{"id":"x","isPrimary":false}]})",
       "No primary mount was found on this account."},
      {"", R"({})", "No primary mount was found on this account."},
  };
  for (const auto& r : refusals) {
    // An empty text keeps the account's own mounts. What is set here stays for the rows after it,
    // so the row that needs the original mounts has to come first.
    if (!r.mounts.empty()) fake_.set_mounts(json::parse(r.mounts));
    KoofrBackend backend;
    // The last two rows expect the same sentence; without this the earlier row's line would
    // satisfy the later one.
    forget();
    EXPECT_EQ(
        connect(backend, koofr_site(r.mount), credentials(FakeKoofr::kEmail, FakeKoofr::kPassword)),
        CommandResult::FailedFinal);
    EXPECT_TRUE(logged_error(r.line)) << r.line;
    EXPECT_FALSE(backend.is_connected());
  }
}

TEST_F(KoofrTest, RefusedSignInsSayWhatToUse) {
  // Starts the request count from zero, so that the check for no requests covers just this
  // sign-in.
  fake_.service().clear();
  // A blank user name is refused before anything is sent.
  EXPECT_EQ(connect_koofr(koofr_, "   "), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("Enter your email address and an app password."));
  EXPECT_EQ(fake_.service().request_count(), 0u);

  forget();
  // A wrong password does reach the server: its 401 is logged, and beside it the advice on which
  // password to use.
  EXPECT_EQ(connect_koofr(koofr_, FakeKoofr::kEmail, " app pass word "),
            CommandResult::FailedFinal);
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("The server returned 401 Unauthorized")));
  EXPECT_TRUE(logged_error(
      "The sign-in was refused. Check the email address and use an app password, not your "
      "account password."));
  EXPECT_FALSE(koofr_.is_connected());
}

TEST_F(KoofrTest, ListingsAndFolderChanges) {
  fake_.store().put_file("/a/f.txt", "12");
  fake_.store().put_file("/file", "x");
  // The server may hold a name with a line break; the listing below has to leave it out.
  fake_.store().put_file("/bad\nname", "x");
  ASSERT_EQ(connect_koofr(koofr_), CommandResult::Ok);

  auto root = list(koofr_, {});
  ASSERT_TRUE(root);
  std::vector<std::string> names;
  for (const auto& entry : root->entries) names.push_back(entry.name);
  EXPECT_THAT(names, ElementsAre("a", "file"));
  EXPECT_EQ(queries("list").back(), "path=%2F");
  EXPECT_EQ(koofr_.home_path(), unix_path({}));

  fake_.service().clear();
  // /a exists already through its file. Each level is looked up from the top down, and only the
  // missing ones are made. The query of a folder request names the parent: path=/a makes b, and
  // path=/a/b makes c.
  ASSERT_EQ(mkdir(koofr_, {"a", "b", "c"}), CommandResult::Ok);
  EXPECT_THAT(queries("info"), ElementsAre("path=%2Fa", "path=%2Fa%2Fb", "path=%2Fa%2Fb%2Fc"));
  EXPECT_THAT(queries("folder"), ElementsAre("path=%2Fa", "path=%2Fa%2Fb"));
  EXPECT_TRUE(fake_.exists("/a/b/c"));
  forget();
  // A file in the place of a parent folder stops the command with a sentence that names it, and
  // nothing is made below it.
  EXPECT_EQ(mkdir(koofr_, {"file", "x"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A file named file already exists"));
  EXPECT_FALSE(fake_.exists("/file/x"));

  fake_.service().clear();
  EXPECT_EQ(rmdir(koofr_, {}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  // The refusal comes from the backend's own look at the folder: no remove request goes out that
  // could take the contents along.
  EXPECT_TRUE(queries("remove").empty());
  // From the root, ".." leads to the root again, which must never be sent for removal.
  EXPECT_EQ(rmdir(koofr_, {}, ".."), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The root folder can't be removed."));
  ASSERT_EQ(rmdir(koofr_, {"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(fake_.exists("/a/b/c"));
}

TEST_F(KoofrTest, DeletesAndRenames) {
  fake_.store().put_file("/d/a", "1");
  fake_.store().put_file("/d/c", "1");
  fake_.store().put_file("/taken", "keep");
  fake_.store().put_file("/x", "x");
  fake_.store().make_folders("/dir");
  ASSERT_EQ(connect_koofr(koofr_), CommandResult::Ok);

  // "b" doesn't exist. Its failure makes the whole result Failed but doesn't stop the rest: three
  // requests are sent and "c" is gone.
  EXPECT_EQ(remove(koofr_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_EQ(queries("remove").size(), 3u);
  EXPECT_FALSE(fake_.exists("/d/c"));
  fake_.store().put_file("/e/a", "1");
  fake_.store().put_file("/e/b", "1");
  // Only the next DELETE is answered with 401. A refused sign-in would hit every further file as
  // well, so the command ends there and "b" is left standing.
  fake_.service().script("DELETE", "/api/v2/", {FakeResponse::text(401, "")});
  EXPECT_EQ(remove(koofr_, {"e"}, {"a", "b"}), CommandResult::FailedFinal);
  EXPECT_TRUE(fake_.exists("/e/b"));

  // Moving to another folder under another name takes a single request: the query holds the old
  // path, the body the mount and the full new path.
  ASSERT_EQ(rename(koofr_, {}, "x", {"dir"}, "y"), CommandResult::Ok);
  const auto moves = fake_.requests_to("move");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].query, "path=%2Fx");
  EXPECT_EQ(json::parse(moves[0].body),
            (json{{"toMountId", FakeKoofr::kPrimary}, {"toPath", "/dir/y"}}));
  EXPECT_EQ(fake_.file("/dir/y"), "x");

  forget();
  EXPECT_EQ(rename(koofr_, {"dir"}, "y", {}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/taken already exists."));
  EXPECT_EQ(fake_.file("/taken"), "keep");
  // Still the one move from before: the taken name was noticed without asking the server to move
  // anything.
  EXPECT_EQ(fake_.requests_to("move").size(), 1u);
}

TEST_F(KoofrTest, FilesMakeTheRoundTripWithTheirTime) {
  ASSERT_EQ(connect_koofr(koofr_), CommandResult::Ok);
  fake_.store().make_folders("/x");
  // Each size goes up and comes down again, and the hashes of both local files are compared, so a
  // part lost or doubled on either way shows.
  for (const std::uint64_t size : round_trip_sizes(1u << 20)) {
    const auto source = local_file(fmt::format("s{}", size), size, size);
    const std::string name = fmt::format("f {}", size);
    ASSERT_EQ(transfer(koofr_, source, {"x"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(koofr_, back, {"x"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  const auto puts = fake_.requests_to("put");
  // The last size is 3145745, three times 1048576 plus 17, and the expected query depends on it.
  // The comparison stops after "modified=", as that value follows the source file's own time.
  EXPECT_THAT(puts.back().query,
              ::testing::StartsWith("path=%2Fx&filename=f%203145745&info=true&"
                                    "overwriteIgnoreNonexisting&autorename=false&overwrite=true&"
                                    "modified="));
  // Times in whole milliseconds since 1970, before it negative.
  for (const auto& [seconds, nanos, ms] :
       {std::tuple<long, long, std::int64_t>{1, 500000000, 1500}, {-1, 0, -1000}}) {
    const auto timed = local_file("timed", 10);
    // utimensat takes the access time first and the modification time second. It has to run after
    // the file is written, since writing sets a new time. One second and 500000000 nanoseconds
    // make 1500 ms.
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, timed.c_str(), times, 0), 0);
    ASSERT_EQ(transfer(koofr_, timed, {"x"}, "timed", true), CommandResult::Ok);
    EXPECT_EQ(fake_.modified("/x/timed"), ms);
  }
}

// The upload's one request carries the file's bytes: the folders it goes into are made before
// it, unless the session's listing shows the folder there, which the upload then takes as it is.
TEST_F(KoofrTest, AnUploadMakesItsFoldersFirstUnlessAListingShowsThem) {
  ASSERT_EQ(connect_koofr(koofr_), CommandResult::Ok);
  const auto source = local_file("s", 10);
  fake_.service().clear();
  ASSERT_EQ(transfer(koofr_, source, {"a", "b"}, "f", true), CommandResult::Ok);
  // One request per missing level, each naming the parent: "a" is made in the root, then "b" in
  // /a.
  EXPECT_EQ(queries("folder"), (std::vector<std::string>{"path=%2F", "path=%2Fa"}));
  ASSERT_EQ(fake_.requests_to("put").size(), 1u);
  // The put being the last request shows that both folders were made before it.
  EXPECT_TRUE(fake_.service().requests().back().path.ends_with("/files/put"));
  EXPECT_EQ(fake_.store().file_bytes("/a/b/f"), bytes_of(source));

  fake_.service().clear();
  auto request = transfer_request(source, {"a", "b"}, "g", true);
  // An empty list differs from none: it says that the folder was listed and holds nothing of this
  // name. The upload then needs neither a look at the folder nor one at the file.
  request.listed_namesakes = std::vector<DirEntry>{};
  ASSERT_EQ(run(koofr_.transfer(ctx(), request)), CommandResult::Ok);
  EXPECT_TRUE(fake_.requests_to("info").empty());
  EXPECT_TRUE(fake_.requests_to("folder").empty());
  EXPECT_EQ(fake_.store().file_bytes("/a/b/g"), bytes_of(source));
}

// The folder an upload made or found is taken as there by the next uploads into it while a
// listing made when it was seen would be taken for theirs: not by one queued after that, nor
// after a rename, a removal or a deletion (any may have taken it away), a failed upload or a
// new connection.
TEST_F(KoofrTest, UploadsIntoTheFolderTheLastOneSawAskNothingOfIt) {
  ASSERT_EQ(connect_koofr(koofr_), CommandResult::Ok);
  const auto source = local_file("s", 10);
  // Gives each upload a new name, so no earlier file is in its way. The first two, f0 and f1, are
  // the ones renamed and deleted further down.
  int uploads = 0;
  // The requests about the folder and the folders above it (the look at the name aside).
  const auto folder_requests = [&](std::optional<std::chrono::steady_clock::time_point> since) {
    auto request = transfer_request(source, {"a", "b"}, fmt::format("f{}", uploads++), true);
    request.listed_since = since;
    // Cleared for each upload, so that the count covers this one alone.
    fake_.service().clear();
    EXPECT_EQ(run(koofr_.transfer(ctx(), request)), CommandResult::Ok);
    std::size_t about_folders = fake_.requests_to("folder").size();
    for (const auto& query : queries("info")) {
      // Adds one for each lookup of /a or /a/b. The lookup of the file's own path is expected at
      // any time and isn't counted.
      about_folders += query == "path=%2Fa" || query == "path=%2Fa%2Fb";
    }
    return about_folders;
  };
  // Taken before the first upload, so every sighting of the folder is later than this time and may
  // be relied on by uploads queued at it.
  const auto queued = std::chrono::steady_clock::now();
  EXPECT_GT(folder_requests(queued), 0u) << "the first upload made no folder";
  EXPECT_EQ(fake_.store().file_bytes("/a/b/f0"), bytes_of(source));
  EXPECT_EQ(folder_requests(queued), 0u);
  // An upload that gives no time relies on the last sighting too.
  EXPECT_EQ(folder_requests(std::nullopt), 0u);
  // This time is later than the last sighting, so the folder is looked up again; that makes a new
  // sighting, which the next line uses.
  EXPECT_GT(folder_requests(std::chrono::steady_clock::now()), 0u) << "queued after it was seen";
  EXPECT_EQ(folder_requests(queued), 0u);

  const core::ServerPath b = unix_path({"a", "b"});
  // The results of the first three are not looked at. The removal names a folder that was never
  // made, so even an attempt without effect has to make the backend forget what it saw.
  const std::pair<const char*, std::function<void()>> between[] = {
      {"a rename", [&] { run(koofr_.rename(ctx(), b, "f0", b, "renamed")); }},
      {"a removal", [&] { run(koofr_.rmdir(ctx(), b, "none")); }},
      {"a deletion", [&] { run(koofr_.delete_files(ctx(), b, {"f1"})); }},
      {"a failed upload",
       [&] {
         // The local source doesn't exist, so the upload fails.
         const auto missing = transfer_request(local_ / "missing", {"a", "b"}, "m", true);
         EXPECT_NE(run(koofr_.transfer(ctx(), missing)), CommandResult::Ok);
       }},
      {"a new connection", [&] { EXPECT_EQ(connect_koofr(koofr_), CommandResult::Ok); }},
  };
  for (const auto& [what, operation] : between) {
    SCOPED_TRACE(what);
    operation();
    // The first upload after the operation asks again, and the second relies on what the first one
    // saw. So each operation starts from a known folder and is tested on its own.
    EXPECT_GT(folder_requests(queued), 0u);
    EXPECT_EQ(folder_requests(queued), 0u);
  }
}

// A folder upload of a new folder as the window sends it through a session: the empty listing
// of each server folder the walk took for absent, believed once the session finds the folder
// absent still, then the files. The folders are made and every file lands.
TEST_F(KoofrTest, AFolderUploadThroughASessionMakesTheNewFolders) {
  const EngineHandle session = new_session();
  const auto finished = [&](EngineCommand command) {
    return in_session(session, std::move(command));
  };
  const auto connected = finished(
      ConnectCommand{koofr_site(), credentials(FakeKoofr::kEmail, FakeKoofr::kPassword), false});
  ASSERT_EQ(connected.first, CommandResult::Ok) << connected.second;

  // One time for the listings and for all the uploads, as if the whole folder upload had been
  // queued at once.
  const auto listed_at = std::chrono::steady_clock::now();
  const core::ServerPath walked = unix_path({"new"});
  const std::vector<std::pair<std::vector<std::string>, std::string>> files = {
      {{"new"}, "top.txt"},
      {{"new", "a"}, "x.txt"},
      {{"new", "a"}, "y.txt"},
      {{"new", "b"}, "z.txt"}};
  // Runs once per file, so the empty listing of new/a is sent twice; a repeat must do no harm.
  for (const auto& [folder, name] : files) {
    DirListing none = dir_listing_new(unix_path(folder));
    none.hidden_included = true;
    // The last field is the top folder of the walk and stays "new" for the folders below it.
    // Nothing is awaited here: in_session waits only for the uploads that follow.
    EXPECT_TRUE(session.send(CacheCommand{std::move(none), listed_at, walked}));
  }
  for (const auto& [folder, name] : files) {
    SCOPED_TRACE(name);
    const auto source = local_file(name, 12);
    TransferRequest request = transfer_request(source, folder, name, true);
    request.listed_since = listed_at;
    // Under Ask a file found at the name would need an answer, and in_session gives none. The
    // upload can end well only if the name is seen to be free.
    request.settings.exists_action = FileExistsAction::Ask;
    const auto sent = finished(TransferCommand{request});
    EXPECT_EQ(sent.first, CommandResult::Ok) << sent.second;
    // Read straight from the account's store, so the check doesn't rest on the backend's own
    // download.
    EXPECT_EQ(fake_.store().file_bytes(cloud_slash_path(folder, name)), bytes_of(source));
  }
}

// Random steps (fixed seeds) of a queue's uploads into folders that may be missing, on a plain
// site and on an encrypted one, beside what changes the folders under it: a folder upload's walk
// handing over the empty listings of folders it took for absent, another session deleting a
// folder's files and the folder, or making a folder at an upload's name, and the queue's session
// connecting again. After every upload: one reported complete is the source byte for byte, as
// another session downloads it, and one not reported complete met a folder at its name, which
// still stands; every file uploaded since its folder last went is still whole.
class KoofrUploadInvariant : public KoofrTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KoofrUploadInvariant, AnUploadReportedCompleteIsTheSourceWhateverTheFoldersDid) {
  core::Server site = koofr_site();
  if (GetParam()) {
    core::server_set_extra_setting(site, "crypt_enabled", "true");
    core::server_set_extra_setting(site, "crypt_password", "pw");
    core::server_set_extra_setting(site, "crypt_remote", "/vault");
    // The encrypted site lives below this folder, so it is made before either session connects.
    fake_.store().make_folders("/vault");
  }
  const auto signed_in = credentials(FakeKoofr::kEmail, FakeKoofr::kPassword);
  // The first session uploads throughout; the second makes the changes behind its back and also
  // does the downloads that check the result.
  const EngineHandle queue = new_session(1);
  const EngineHandle other = new_session(2);
  for (const EngineHandle* session : {&queue, &other}) {
    const auto connected = in_session(*session, ConnectCommand{site, signed_in, false});
    ASSERT_EQ(connected.first, CommandResult::Ok) << connected.second;
  }

  using Folder = std::vector<std::string>;
  using File = std::pair<Folder, std::string>;
  // Few folders and names on purpose, so that the steps keep meeting the same paths. "sub" lies in
  // f0, which can't be removed while it is there.
  const std::vector<Folder> folders = {{"f0"}, {"f1"}, {"f0", "sub"}};
  const std::vector<std::string> names = {"a.txt", "b.txt"};
  std::map<File, std::string> uploaded;  // what the server must hold, as the user names it
  std::set<File> folders_at_names;       // where a folder stands at a file's name
  // True for the folder itself and for those under it: {"f0","sub"} is below {"f0"}. The sizes are
  // compared first, as std::equal reads as many elements of inner as top has.
  const auto below = [](const Folder& inner, const Folder& top) {
    return inner.size() >= top.size() && std::equal(top.begin(), top.end(), inner.begin());
  };
  // Reads a file back through the other session, so encrypted names and contents need no separate
  // treatment. A failed download gives no value, which never equals the expected bytes.
  const auto fetched = [&](const File& file) {
    const auto target = local_ / "fetched";
    // Takes away the previous download, so its bytes can't pass for this one's.
    fs::remove(target);
    auto request = transfer_request(target, file.first, file.second, false);
    request.settings.exists_action = FileExistsAction::Overwrite;
    const auto got = in_session(other, TransferCommand{request});
    return got.first == CommandResult::Ok ? std::optional(test::read_file(target)) : std::nullopt;
  };

  // A fixed seed for each kind of site makes a failing run repeatable. The distribution's
  // algorithm is left open by the C++ standard, so another standard library may draw other steps.
  std::mt19937 draw(GetParam() ? 0x5eed2u : 0x5eed1u);
  const auto pick = [&](std::size_t count) {
    // Both bounds are inclusive, hence count - 1; count must not be 0.
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(draw);
  };
  for (int step = 0; step < 40; ++step) {
    const Folder& folder = folders[pick(folders.size())];
    const File file{folder, names[pick(names.size())]};
    // 0 deletes, 1 makes a folder at a file's name, 2 connects again, 3 to 5 upload after handing
    // over an empty listing, and 6 to 9 upload without one.
    const std::size_t kind = pick(10);
    SCOPED_TRACE(
        fmt::format("step {}: kind {}, {}", step, kind, cloud_slash_path(folder, file.second)));
    if (kind == 0) {
      // Another session deletes the folder's files, then the folder (refused while it holds a
      // folder).
      std::vector<std::string> files;
      // Takes the files directly in this folder; those in f0/sub are left alone when f0 is drawn.
      for (const auto& [held, bytes] : uploaded) {
        if (held.first == folder) files.push_back(held.second);
      }
      if (!files.empty()) {
        ASSERT_EQ(in_session(other, DeleteCommand{unix_path(folder), files}).first,
                  CommandResult::Ok);
        std::erase_if(uploaded, [&](const auto& held) { return held.first.first == folder; });
      }
      // The parent of {"f0"} is the empty list, which stands for the root; that of {"f0","sub"} is
      // {"f0"}.
      const Folder parent(folder.begin(), folder.end() - 1);
      // A refusal is a normal outcome here, for instance while f0 still holds "sub". The books
      // change only when the folder really went.
      if (in_session(other, RmdirCommand{unix_path(parent), folder.back()}).first ==
          CommandResult::Ok) {
        std::erase_if(uploaded, [&](const auto& held) { return below(held.first.first, folder); });
        std::erase_if(folders_at_names, [&](const File& at) { return below(at.first, folder); });
      }
      continue;
    }
    if (kind == 1) {
      // Another session makes a folder at the upload's name, where no file stands.
      if (uploaded.contains(file)) continue;
      Folder at = folder;
      at.push_back(file.second);
      // Noted only on success, since the set decides below whether an upload is allowed to fail.
      if (in_session(other, MkdirCommand{unix_path(at)}).first == CommandResult::Ok) {
        folders_at_names.insert(file);
      }
      continue;
    }
    if (kind == 2) {
      // The queue's session connects again.
      in_session(queue, DisconnectCommand{});
      ASSERT_EQ(in_session(queue, ConnectCommand{site, signed_in, false}).first, CommandResult::Ok);
      continue;
    }
    // Taken before the listing is handed over and used for both, so the upload counts as queued at
    // the moment the listing was made.
    const auto queued = std::chrono::steady_clock::now();
    // The listing may well be false: it calls the folder empty even when earlier uploads lie in
    // it. The upload has to come out right all the same.
    if (kind <= 5) {
      // As a folder upload's walk that took the folder for absent hands it over.
      DirListing none = dir_listing_new(unix_path(folder));
      none.hidden_included = true;
      EXPECT_TRUE(queue.send(CacheCommand{std::move(none), queued, unix_path({folder.front()})}));
    }
    // The step number makes each content different, so an older version left at the same name
    // would be noticed.
    const std::string bytes = fmt::format("step {} of {}", step, file.second);
    test::write_file(local_ / "source", bytes);
    auto request = transfer_request(local_ / "source", folder, file.second, true);
    request.listed_since = queued;
    // An older file at the name is no obstacle, which leaves a folder there as the only accepted
    // reason to fail.
    request.settings.exists_action = FileExistsAction::Overwrite;
    const auto sent = in_session(queue, TransferCommand{request});
    if (sent.first == CommandResult::Ok) {
      EXPECT_FALSE(folders_at_names.contains(file)) << "reported complete onto a folder";
      // Recorded only after a reported success; a failed upload leaves the expected contents as
      // they were.
      uploaded[file] = bytes;
    } else {
      EXPECT_TRUE(folders_at_names.contains(file)) << "an upload failed with nothing in its way:\n"
                                                   << sent.second;
    }
    // Checks every file and not just the new one, as an upload may damage its neighbours. The
    // steps that don't upload skip this, so their effects come to light at the next upload.
    for (const auto& [held, kept] : uploaded) {
      EXPECT_EQ(fetched(held), std::optional(kept)) << cloud_slash_path(held.first, held.second);
    }
  }
}

// Bool() runs the test for false and true; the function turns these into readable test names,
// which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sites, KoofrUploadInvariant, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Encrypted") : std::string("Plain");
                         });

TEST_F(KoofrTest, DownloadsResume) {
  fake_.store().put_file("/f", std::string(2000, 'k'));
  ASSERT_EQ(connect_koofr(koofr_), CommandResult::Ok);
  const auto target = local_ / "f";
  // The partial file already has all 2000 bytes, so the download is completed without a get
  // request.
  test::write_partial_download(target, std::string(2000, 'k'));
  fake_.service().clear();
  ASSERT_EQ(transfer(koofr_, target, {}, "f", false, true, 2000), CommandResult::Ok);
  EXPECT_TRUE(fake_.requests_to("get").empty());

  // With 500 of 2000 bytes present, the request asks for the rest from offset 500, and the result
  // has to be whole and not just the missing 1500 bytes.
  test::write_partial_download(target, std::string(500, 'k'));
  ASSERT_EQ(transfer(koofr_, target, {}, "f", false, true, 2000), CommandResult::Ok);
  EXPECT_EQ(fake_.requests_to("get").back().header("Range"), "bytes=500-");
  EXPECT_EQ(bytes_of(target), std::string(2000, 'k'));
  // The complete file from before is still there, but without the resume flag it must not lead to
  // a Range header.
  ASSERT_EQ(transfer(koofr_, target, {}, "f", false), CommandResult::Ok);
  EXPECT_FALSE(fake_.requests_to("get").back().has_header("Range"));
}

TEST_F(KoofrTest, ADownloadOfAMissingFileNamesIt) {
  ASSERT_EQ(connect_koofr(koofr_), CommandResult::Ok);
  EXPECT_EQ(transfer(koofr_, local_ / "m", {"d"}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /d/missing not found"));
  // The failed download must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(local_ / "m"));
}

TEST_F(KoofrTest, ACancelledUploadLeavesNoFile) {
  ASSERT_EQ(connect_koofr(koofr_), CommandResult::Ok);
  const auto big = local_file("big", 32u << 20);
  // Set after connecting, and only for uploads, which go under /content/. The reply never comes,
  // so the transfer can end only through the cancellation.
  fake_.service().route_prefix("POST", "/content/",
                               [](const RecordedRequest&) { return FakeResponse::stall(); });
  // The cancellation fires 200 ms later from outside the transfer, which by then is waiting on the
  // stalled upload of 32 MiB.
  auto canceller = cancel_after(std::chrono::milliseconds(200));
  EXPECT_EQ(transfer(koofr_, big, {}, "big", true), CommandResult::Cancelled);
  EXPECT_FALSE(fake_.exists("/big"));
}

TEST_F(KoofrTest, PermissionsAndRawCommandsAreRefused) {
  // The backend isn't connected in this test: both refusals have to come without a sign-in, as
  // Unsupported and not as a failure.
  EXPECT_EQ(run(koofr_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Koofr has no file permissions to change."));
  EXPECT_EQ(run(koofr_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Koofr can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
