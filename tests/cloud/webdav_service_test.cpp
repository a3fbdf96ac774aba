// The WebDAV backend against the scriptable HTTP service, for what Apache cannot show: the
// sign-in headers, probe outcomes and redirect rules of the connect, the Nextcloud chunked
// upload with its 423 and 404 answers, and the SharePoint Online sign-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/unicode.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/services.hpp"
#include "engine/cloud/webdav/urls.hpp"
#include "engine/factory.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"
#include "webdav_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using test::sequence;

// The same text that multistatus() formats with no responses, kept as a constant for a route
// handler that builds its own reply for each request.
constexpr std::string_view kEmptyMultistatus =
    "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"></d:multistatus>";

// `responses` goes in as raw XML, so callers pass whole <d:response> elements with their hrefs
// already percent-encoded. Left empty, it is a well-formed 207 with nothing in it, which the
// backend's connect accepts as a good probe reply.
FakeResponse multistatus(std::string_view responses = {}) {
  return FakeResponse::xml(
      fmt::format("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">{}</d:multistatus>",
                  responses),
      207);
}

// The empty <d:resourcetype/> is what makes the entry a file. The href is written as given, so a
// test can pass a relative one ("a"), an absolute one or an encoded one to see how the backend
// reads it.
std::string file_response(std::string_view href, std::uint64_t size) {
  return fmt::format(
      "<d:response><d:href>{}</d:href><d:propstat><d:prop><d:getcontentlength>{}"
      "</d:getcontentlength><d:resourcetype/></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
      "</d:propstat></d:response>",
      href, size);
}

// The <d:collection/> inside the resource type marks a folder; no length is given for it. The
// closing "/" of the href is up to the caller.
std::string folder_response(std::string_view href) {
  return fmt::format(
      "<d:response><d:href>{}</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
      "</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
      "</d:response>",
      href);
}

// The requests keep the order in which the service lists them, so at(0) is the first of that
// method and back() the latest. The result is a list of its own: a test that sends more calls this
// again to see the new ones.
std::vector<RecordedRequest> with_method(const FakeHttpService& service, std::string_view method) {
  std::vector<RecordedRequest> out;
  for (auto& request : service.requests()) {
    if (request.method == method) out.push_back(std::move(request));
  }
  return out;
}

// Serves a site at /dav/ whose root answers an empty 207. The fixture does not connect: each test
// does so itself, which lets one check what happens before any connect, and lets others route the
// root anew first.
class WebDavServiceTest : public WebDavTest {
 protected:
  // A sequence goes on giving its last reply, so this single one answers the probe of every
  // connect a test makes until the test routes the address again.
  WebDavServiceTest() { service_.route("PROPFIND", "/dav/", sequence({multistatus()})); }
  // The address has no closing "/" here, yet the backend asks for "/dav/" and sends it as the
  // Referer: it completes the folder's address itself.
  core::Server dav_site() { return site(service_.url("/dav")); }

  FakeHttpService service_;
};

TEST(WebDavServices, BothWebDavProtocolsBuildTheBackend) {
  register_cloud_services();
  for (const core::Protocol protocol : {core::kProtocolWebDav, core::kProtocolWebDavs}) {
    BackendPtr backend = make_backend(protocol);
    // make_backend() returns a pointer to the common base, so the cast is what shows the concrete
    // type; it gives null for any other backend.
    EXPECT_NE(dynamic_cast<webdav::WebDavBackend*>(backend.get()), nullptr) << protocol;
    EXPECT_FALSE(backend->is_connected());
  }
}

// The sign-in is chosen from the user, the secret and the logon type together, with the bearer
// token set in every case. A user with an empty secret still gets Basic; no user and no secret
// falls to the token; an anonymous logon sends no Authorization at all, even with a token or a
// user and password at hand.
TEST_F(WebDavServiceTest, TheSiteSignsInAsItsSettingsSay) {
  struct Case {
    const char* user;
    const char* secret;
    core::LogonType logon;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {"a", "", core::LogonType::Password, "Basic YTo="},
      {"", "", core::LogonType::Password, "Bearer tok"},
      {"", "", core::LogonType::Anonymous, std::nullopt},
      {"u", "p", core::LogonType::Anonymous, std::nullopt},
  };
  for (const auto& c : cases) {
    // Drops the requests recorded so far but keeps the routes, so that at(0) below is this
    // connect's probe and the root still answers.
    service_.clear();
    core::Server server = dav_site();
    // The spaces are there on purpose: the header must come out as "Bearer tok", so the setting is
    // trimmed before use.
    core::server_set_extra_setting(server, "bearer_token", " tok ");
    // A name and its value parted by a comma; the backend has to send them as one header, X-Key:
    // abc.
    core::server_set_extra_setting(server, "headers", "X-Key,abc");
    auto credentials = password(c.user, c.secret);
    credentials.logon_type = c.logon;
    ASSERT_EQ(connect(server, credentials), CommandResult::Ok) << c.user;
    const auto probe = service_.requests().at(0);
    EXPECT_EQ(probe.header("Authorization"), c.authorization) << c.user;
    EXPECT_EQ(probe.header("Depth"), "0");
    EXPECT_EQ(probe.header("X-Key"), "abc");
    EXPECT_EQ(probe.header("Referer"), service_.url("/dav/"));
    // Pins the length of the whole PROPFIND body, so a change to the properties the probe asks
    // for, or to their spelling, needs this number changed too.
    EXPECT_EQ(probe.body.size(), 176u);
  }
  EXPECT_TRUE(logged("Connected to 127.0.0.1"));
}

// A 207 alone is not enough: its body has to be a multistatus, or the connect fails for good. A
// 401 and a 404 are final too, each with its own line, while a 500 is reported as TimedOut, with
// the body's text ("down") put after the status.
TEST_F(WebDavServiceTest, TheProbeDecidesWhetherTheConnectHolds) {
  struct Case {
    FakeResponse reply;
    CommandResult result;
    std::string line;
  };
  const Case cases[] = {
      {multistatus(), CommandResult::Ok, "Connected to 127.0.0.1"},
      {FakeResponse::xml("<html><body/></html>", 207), CommandResult::FailedFinal,
       "This doesn't look like a WebDAV server (its PROPFIND reply couldn't be read: "
       "unexpected <html> element)"},
      {FakeResponse::text(401, ""), CommandResult::FailedFinal, "Sign-in failed"},
      {FakeResponse::text(404, ""), CommandResult::FailedFinal,
       "The WebDAV folder /dav/ doesn't exist on the server"},
      {FakeResponse::text(500, "down"), CommandResult::TimedOut,
       "The server returned 500 Internal Server Error: down"},
  };
  for (const auto& c : cases) {
    // Replaces the route of the fixture, and on later turns that of the case before.
    service_.route("PROPFIND", "/dav/", sequence({c.reply}));
    EXPECT_EQ(connect(dav_site(), password("u", "p")), c.result) << c.line;
    // The first case leaves the backend connected, so the second also shows that a failed connect
    // does not leave the earlier connection standing.
    EXPECT_EQ(dav_.is_connected(), c.result == CommandResult::Ok) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

TEST_F(WebDavServiceTest, OnlyReadsFollowRedirectsAndOnlyWithinTheSite) {
  // A second service at another address, which would answer any request with a good listing. If
  // the backend went there the connect would succeed, so both its result and the count of zero
  // tell.
  FakeHttpService elsewhere;
  elsewhere.fallback([](const RecordedRequest&) { return multistatus(); });
  // This redirect stays on the same service, so the probe follows it and the connect holds on the
  // strength of the reply from /moved/.
  service_.route("PROPFIND", "/dav/", sequence({FakeResponse::redirect(301, "/moved/")}));
  service_.route("PROPFIND", "/moved/", sequence({multistatus()}));
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);

  // A folder's DELETE that the server redirects is never sent again.
  service_.route("DELETE", "/dav/folder", sequence({FakeResponse::redirect(301, "/dav/folder/")}));
  // Set to succeed on purpose: if the DELETE were sent on to the new address, the delete would be
  // reported as Ok and two requests would be counted.
  service_.route("DELETE", "/dav/folder/", sequence({FakeResponse::text(204, "")}));
  EXPECT_EQ(delete_files(path({}), {"folder"}), CommandResult::Failed);
  EXPECT_EQ(with_method(service_, "DELETE").size(), 1u);
  EXPECT_TRUE(logged("The server returned 301 Moved Permanently"));

  // The same probe as at the start of the test, now pointed at the other service: the connect
  // fails and that service sees no request, so no credentials reach it either.
  service_.route("PROPFIND", "/dav/", sequence({FakeResponse::redirect(302, elsewhere.url("/"))}));
  EXPECT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Failed);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// Of the seven responses, two become entries. The folder itself is left out, "a" is taken once
// although it comes in two forms, "deep/b" is no direct child, and the names that decode to ".."
// or hold a zero byte are unusable.
TEST_F(WebDavServiceTest, ListingTakesEachDirectChildOnceAndOnlyUsableNames) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  service_.route(
      "PROPFIND", "/dav/sub/",
      sequence({multistatus(
          folder_response("/dav/sub/") + file_response("a", 1) + file_response("/dav/sub/a", 2) +
          file_response("/dav/sub/deep/b", 3) + file_response("/dav/sub/%2E%2E", 4) +
          file_response("/dav/sub/x%00y", 5) + file_response("/dav/sub/c%20d", 6))}));
  auto listing = list(path({"sub"}));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 2u);
  EXPECT_EQ(listing->entries[0].name, "a");
  // Tells which of the two responses for "a" was kept: the first, with size 1, not the absolute
  // href with size 2.
  EXPECT_EQ(listing->entries[0].size, 1u);
  // The href's %20 is decoded into the name that the listing shows.
  EXPECT_EQ(listing->entries[1].name, "c d");
  EXPECT_EQ(dav_.home_path(), path({"sub"}));
  // Depth 1 asks for the folder and its direct children, where the connect's probe asks with 0 for
  // the folder alone.
  EXPECT_EQ(with_method(service_, "PROPFIND").back().header("Depth"), "1");
}

// A drop folder the server will not list (its PROPFIND refused): a name in it is told apart by a
// PROPFIND of that name alone, there or not.
TEST_F(WebDavServiceTest, ANameInAFolderThatCannotBeListedIsLookedAtAlone) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  // The refusal concerns the folder only. The name inside it has a route of its own, so a look
  // that went through the listing would fail where a look at the name succeeds.
  service_.route("PROPFIND", "/dav/drop/", sequence({FakeResponse::text(403, "Forbidden")}));
  service_.route("PROPFIND", "/dav/drop/there.txt",
                 sequence({multistatus(file_response("/dav/drop/there.txt", 5))}));
  EXPECT_FALSE(list(path({"drop"})));

  // The result has two layers: the outer one says whether the look itself worked, the inner one
  // whether the name is there. Hence the two ASSERTs before the entry is read.
  const auto there = run(dav_.look_at_name(context(), path({"drop"}), "there.txt"));
  ASSERT_TRUE(there);
  ASSERT_TRUE(*there);
  EXPECT_EQ((*there)->name, "there.txt");
  EXPECT_FALSE((*there)->is_dir);
  EXPECT_EQ(with_method(service_, "PROPFIND").back().header("Depth"), "0");
  // No route is set for new.txt. The answer it gets counts as a successful look that found
  // nothing, so the outer result holds and the inner one is empty; an error here would make a free
  // name look like a failed look.
  const auto missing = run(dav_.look_at_name(context(), path({"drop"}), "new.txt"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(with_method(service_, "PROPFIND").back().target, "/dav/drop/new.txt");
}

// What ends the batch is the kind of failure. A 404 for one name is that name's own trouble, so
// the rest are still tried and the whole is reported as Failed; a 503 speaks for the server, so
// the batch ends there as TimedOut and the connection is given up.
TEST_F(WebDavServiceTest, DeletingGoesOnAfterAFailureButStopsWhenTheServerIsDown) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  service_.route("DELETE", "/dav/1", sequence({FakeResponse::text(204, "")}));
  service_.route("DELETE", "/dav/3", sequence({FakeResponse::text(204, "")}));
  service_.route("DELETE", "/dav/2", sequence({FakeResponse::text(404, "")}));
  EXPECT_EQ(delete_files(path({}), {"1", "2", "3"}), CommandResult::Failed);
  // Three requests for three names: the one after the 404 was sent, and the 404 was not asked
  // again.
  EXPECT_EQ(with_method(service_, "DELETE").size(), 3u);
  EXPECT_TRUE(dav_.is_connected());

  // Only the recorded requests go; the 204 routes for 1 and 3 stay, so name 3 would still be
  // deleted if the backend went on to it.
  service_.clear();
  service_.route("DELETE", "/dav/2", sequence({FakeResponse::text(503, "")}));
  EXPECT_EQ(delete_files(path({}), {"1", "2", "3"}), CommandResult::TimedOut);
  // The last DELETE is for name 2, however often that one was tried, which shows that name 3 was
  // never reached.
  EXPECT_EQ(with_method(service_, "DELETE").back().path, "/dav/2");
  EXPECT_FALSE(dav_.is_connected());
}

TEST_F(WebDavServiceTest, RenameNeverReplacesAndCreatesAMissingTargetFolder) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  service_.route("PROPFIND", "/dav/a.txt", sequence({multistatus(file_response("/dav/a.txt", 3))}));
  // One sequence serves both renames. The first takes the 409, makes the folder and gets the 201
  // on its second MOVE; the second rename takes the 412.
  service_.route("MOVE", "/dav/a.txt",
                 sequence({FakeResponse::text(409, ""), FakeResponse::text(201, ""),
                           FakeResponse::text(412, "")}));
  service_.route("MKCOL", "/dav/n/", sequence({FakeResponse::text(201, "")}));
  EXPECT_EQ(rename(path({}), "a.txt", path({"n"}), "b.txt"), CommandResult::Ok);
  const auto moves = with_method(service_, "MOVE");
  ASSERT_EQ(moves.size(), 2u);
  // moves[1] is the MOVE repeated after the MKCOL: it has to carry the same full target address
  // and the same refusal to overwrite as a first one.
  EXPECT_EQ(moves[1].header("Destination"), service_.url("/dav/n/b.txt"));
  // With "F" the server itself refuses to replace an existing target and answers 412, so there is
  // no gap between a check and the move in which another file could slip in.
  EXPECT_EQ(moves[1].header("Overwrite"), "F");
  EXPECT_EQ(with_method(service_, "MKCOL").size(), 1u);

  // The 412 is turned into a line that names the target by its path on the site, not by the
  // status.
  EXPECT_EQ(rename(path({}), "a.txt", path({"n"}), "b.txt"), CommandResult::Failed);
  EXPECT_TRUE(logged("/n/b.txt already exists."));
}

// A server that answers a folder's address with the file of that name (the closing "/"
// ignored): the file is no folder to list, to empty or to remove, and a MKCOL it refuses as
// taken is a file in the way, not the folder asked for.
TEST_F(WebDavServiceTest, AFileAtAFoldersAddressIsNoFolder) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  const auto file = [] { return multistatus(file_response("/dav/plain", 5)); };
  // The folder's address answers 207 with an entry that is a file. The status says success, so
  // only the entry's type can tell the backend that there is no folder here.
  service_.route("PROPFIND", "/dav/plain/", sequence({file(), file()}));
  service_.route("PROPFIND", "/dav/plain", sequence({file()}));
  service_.route("MKCOL", "/dav/plain/", sequence({FakeResponse::text(405, "")}));
  // This would succeed if it were sent, so the empty DELETE list below shows that rmdir looked at
  // the entry first and stopped.
  service_.route("DELETE", "/dav/plain/", sequence({FakeResponse::text(204, "")}));

  EXPECT_FALSE(list(path({"plain"})));
  EXPECT_TRUE(logged("Folder /plain not found"));
  EXPECT_EQ(rmdir(path({}), "plain"), CommandResult::Failed);
  EXPECT_TRUE(with_method(service_, "DELETE").empty()) << "the file was deleted as a folder";
  // The 405 only says that the name is taken. What takes it is found by a look at the address
  // without the closing "/", which gives a file here and a folder in the case below.
  EXPECT_NE(mkdir(path({"plain"})), CommandResult::Ok);
  EXPECT_TRUE(logged("A file named plain already exists"));

  // A folder that is there already is taken as it is.
  service_.route("MKCOL", "/dav/made/", sequence({FakeResponse::text(405, "")}));
  // The same 405 as for plain, but the look now finds a collection, so mkdir has what it was asked
  // for and returns Ok.
  service_.route("PROPFIND", "/dav/made", sequence({multistatus(folder_response("/dav/made/"))}));
  EXPECT_EQ(mkdir(path({"made"})), CommandResult::Ok);
}

// Apache answers the MKCOL that loses a race with another connection 403, so the folder is
// looked at again; a look that loses the connection says nothing of it: the loss is the
// result, and the folder is not failed as refused (its files would all fail with it, untried).
TEST_F(WebDavServiceTest, AFolderWhoseSecondLookLosesTheConnectionIsNotRefused) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  const test::TempDir dir;
  const auto local = (dir / "a.bin").string();
  test::write_file(local, "abc");
  FakeResponse reset;
  // The connection is reset before any of the reply's head is sent, so the backend gets no status
  // at all to judge the folder by.
  reset.play = FakeResponse::Play::ResetBeforeHead;
  service_.route("MKCOL", "/dav/new/", sequence({FakeResponse::text(403, "")}));
  // Every try of the look meets a reset, so retrying cannot turn it into an answer.
  service_.route("PROPFIND", "/dav/new/", sequence({reset, reset, reset}));
  CommandContext ctx = context();
  ctx.makes_upload_folders = true;
  EXPECT_EQ(transfer(ctx, transfer_request(local, path({"new"}), "a.bin", true)),
            CommandResult::TimedOut);
  // The events are taken from the queue directly, since what matters is that no FolderRefused
  // event is among them; a look at the log lines would not show that.
  std::vector<EngineEventPair> pairs;
  events_rx_.drain(pairs);
  EXPECT_TRUE(std::none_of(pairs.begin(), pairs.end(), [](const EngineEventPair& pair) {
    return std::holds_alternative<FolderRefused>(pair.second);
  })) << "the folder was failed as refused";
  // With the folder's state unknown, the file's content is not sent.
  EXPECT_TRUE(with_method(service_, "PUT").empty());
}

// There is no connect in this test. The permission change and the raw command are refused as
// Unsupported rather than NotConnected, so that refusal does not depend on a connection; the
// listing, which WebDAV can do, is what reports the missing one.
TEST_F(WebDavServiceTest, PermissionsAndRawCommandsAreRefusedWithoutTheNetwork) {
  EXPECT_EQ(run(dav_.chmod(context(), path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_EQ(run(dav_.raw_command(context(), "SITE x")), CommandResult::Unsupported);
  EXPECT_EQ(list(path({})).error(), CommandResult::NotConnected);
  EXPECT_TRUE(logged("WebDAV has no file permissions to change"));
  EXPECT_TRUE(logged("This server type can't do that"));
  EXPECT_TRUE(logged("Not connected."));
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(WebDavServiceTest, AResumedDownloadTakesOnlyTheRangeItAskedFor) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  test::TempDir dir;
  const auto local = (dir / "f.bin").string();
  // 1000 bytes are already there, so the continuation starts at offset 1000, the byte after the
  // last one: "bytes=1000-".
  test::write_partial_download(local, std::string(1000, 'x'));
  service_.route(
      "GET", "/dav/f.bin",
      sequence({FakeResponse::text(206, "abc").with_header("Content-Range", "bytes 0-2/1003")}));
  // The whole file is asked for once more; a server that still sends only its first bytes
  // fails, and the local file stays as it was.
  EXPECT_EQ(transfer(local, path({}), "f.bin", false, true), CommandResult::Failed);
  const auto gets = with_method(service_, "GET");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].header("Range"), "bytes=1000-");
  // The retry for the whole file carries no Range, so a server that handles ranges badly gets the
  // chance to send everything from the start.
  EXPECT_FALSE(gets[1].has_header("Range"));
  EXPECT_TRUE(logged("The server's reply doesn't continue the local file"));
  // Neither the refused continuation nor the failed whole download may touch the bytes already on
  // disk.
  EXPECT_EQ(test::read_file(local), std::string(1000, 'x'));
}

// A fresh download's GET goes out while its local target is looked at and is heard only once
// the target is ready: one GET for the file with its lines in their order, a first answer that
// asks for another try is asked again as any, and a target that cannot be opened says only that,
// even while the server keeps its answer back.
TEST_F(WebDavServiceTest, AFreshDownloadsGetIsHeardOnceItsTargetIsReady) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  test::TempDir dir;
  // A regular file that the blocked case uses as if it were a folder: opening "plain/blocked"
  // under it fails with "Not a directory".
  test::write_file(dir / "plain", "a file, not a folder");
  struct Case {
    std::string name;
    std::vector<FakeResponse> replies;
    bool blocked;  // the target's folder is a file
    CommandResult result;
    // Counts the GET lines in the log, and for the cases that succeed also the GETs at the
    // service. For the blocked case it is the log alone that must show none.
    std::size_t gets;
  };
  const Case cases[] = {
      {"whole", {FakeResponse::text(200, "abc")}, false, CommandResult::Ok, 1},
      {"again",
       {FakeResponse::text(503, "busy"), FakeResponse::text(200, "abc")},
       false,
       CommandResult::Ok,
       2},
      {"blocked", {FakeResponse::stall()}, true, CommandResult::FailedFinal, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.route("GET", "/dav/" + c.name, sequence(c.replies));
    const auto local = c.blocked ? dir / "plain" / c.name : dir / c.name;
    // The service is not cleared between the cases, so the GETs are counted as a difference from
    // here.
    const std::size_t sent = with_method(service_, "GET").size();
    // Called for its effect, not its answer: it takes the waiting events into seen_. Without it,
    // lines still queued from before would be counted after the mark.
    logged("");
    const std::size_t mark = seen_.size();
    EXPECT_EQ(transfer(local.string(), path({}), c.name, false), c.result);
    logged("");
    const std::vector<std::string> lines(seen_.begin() + static_cast<std::ptrdiff_t>(mark),
                                         seen_.end());
    std::vector<std::string> asked;
    for (const auto& line : lines) {
      if (line.starts_with("GET ")) asked.push_back(line);
    }
    EXPECT_EQ(asked, std::vector<std::string>(c.gets, "GET " + service_.url("/dav/" + c.name)));
    if (c.blocked) {
      // The whole log is compared, so a line about the early GET or its missing answer would fail
      // the case. The stalled server also shows that the failure does not wait for a reply.
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "Downloading /" + c.name,
                           "Could not open the local file " + local.string() + ": Not a directory",
                           "Transfer failed"}));
      // The early GET must not lead to a local file being made.
      EXPECT_FALSE(std::filesystem::exists(local));
      // The number of GETs at the service is not checked here, because one may have been sent
      // before the target was found to be unusable.
      continue;
    }
    EXPECT_EQ(with_method(service_, "GET").size() - sent, c.gets);
    // The checks below read the first, the second and the last line but one; with fewer than three
    // lines they would not be apart from the ends.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Downloading /" + c.name);
    EXPECT_EQ(lines[1], asked.front());
    EXPECT_EQ(lines.end()[-2], "200 OK");
    EXPECT_EQ(test::read_file(local), "abc");
  }
}

// As a download's bytes have all arrived, the GET of the fresh download queued behind it goes
// out; that download takes its reply only when it would send that very request, and hears it in
// its own turn. A resumed download is not sent ahead: its range waits for its local file.
TEST_F(WebDavServiceTest, TheNextDownloadsGetGoesOutAheadAndOnlyThatDownloadTakesIt) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  test::TempDir dir;
  for (const std::string name : {"a", "b", "c", "d"}) {
    // Each file holds its own name three times ("bbb" for b), so a reply handed to the wrong
    // download shows in the local file.
    service_.route("GET", "/dav/" + name, sequence({FakeResponse::text(200, name + name + name)}));
  }
  const auto request = [&](const std::string& name, bool resume = false) {
    return transfer_request((dir / name).string(), path({}), name, false, resume);
  };
  // Downloads `name` with `next` queued behind it, after `started` was started of it ahead;
  // what it started of `next`.
  const auto download = [&](const std::string& name, const TransferRequest* next,
                            std::shared_ptr<StartedAhead> started) {
    CommandContext ctx = context();
    // What the download before this one sent ahead; null for the first of the chain.
    ctx.started_ahead = std::move(started);
    ctx.ahead = std::make_shared<TransferAhead>();
    // Hands out a pointer, not a copy, so the request it points to has to outlive the transfer.
    // That is why b, c and resumed are named variables below.
    ctx.ahead->next = [next] { return next; };
    logged("");
    const std::size_t mark = seen_.size();
    EXPECT_EQ(transfer(ctx, request(name)), CommandResult::Ok) << name;
    logged("");
    std::vector<std::string> gets;
    for (auto it = seen_.begin() + static_cast<std::ptrdiff_t>(mark); it != seen_.end(); ++it) {
      if (it->starts_with("GET ")) gets.push_back(*it);
    }
    // The log of each download holds its own GET alone: the one sent ahead for the next file is
    // not mentioned until that file's turn, even though it has already gone out.
    EXPECT_EQ(gets, std::vector<std::string>{"GET " + service_.url("/dav/" + name)}) << name;
    EXPECT_EQ(test::read_file(dir / name), name + name + name);
    // The caller passes this to the next download(), which is how the reply travels from one
    // transfer to the next.
    return std::move(ctx.ahead->started);
  };
  // Counts what reached the service, which the log cannot tell, as it shows one GET line for a
  // download whether its request was sent ahead or not.
  const auto gets_of = [&](const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : with_method(service_, "GET")) n += r.path == "/dav/" + name;
    return n;
  };

  const TransferRequest b = request("b");
  auto started = download("a", &b, nullptr);
  ASSERT_NE(started, nullptr);
  const TransferRequest c = request("c");
  // b takes the reply that was started during a, and in the same run starts c, so a download can
  // both use an early reply and leave one.
  started = download("b", &c, std::move(started));
  EXPECT_EQ(gets_of("b"), 1u);  // the one sent ahead
  ASSERT_NE(started, nullptr);
  // What was sent for c is no reply for d.
  const TransferRequest resumed = request("a", true);
  // d is given what was started for c. The requests differ, so d sends its own GET and gets "ddd".
  // Null comes back because the request behind it is a resumed one, for which nothing is started.
  EXPECT_EQ(download("d", &resumed, std::move(started)), nullptr);
  EXPECT_EQ(gets_of("d"), 1u);
  // The one GET for a is from the first download in the chain; the resumed request for it was not
  // sent ahead.
  EXPECT_EQ(gets_of("a"), 1u);
}

TEST_F(WebDavServiceTest, AnUploadOfAMissingFileSaysItCouldNotReadIt) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  test::TempDir dir;
  const auto local = (dir / "gone.bin").string();
  // Counted after the connect, so that its probe is not taken for a request of the upload.
  const std::size_t before = service_.request_count();
  EXPECT_EQ(transfer(local, path({}), "gone.bin", true), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Could not read the local file " + local + ": No such file or directory"));
  EXPECT_EQ(service_.request_count(), before);
}

// The upload's first line shows its local path as valid text (a byte no character begins with
// replaced), and its last line says how long it took.
TEST_F(WebDavServiceTest, AnUploadSaysItsLocalPathAsTextAndItsTime) {
  ASSERT_EQ(connect(dav_site(), password("u", "p")), CommandResult::Ok);
  test::TempDir dir;
  // The byte 0xff never occurs in valid UTF-8, so this path can name a file but cannot be shown as
  // it is. The remote name is a plain one, which keeps the odd byte out of the address.
  const auto local = (dir / "odd\xff.bin").string();
  test::write_file(local, "abc");
  service_.route("PUT", "/dav/odd.bin", sequence({FakeResponse::text(201, "")}));
  EXPECT_EQ(transfer(local, path({}), "odd.bin", true), CommandResult::Ok);
  EXPECT_TRUE(logged("Uploading " + core::utf8_repair(local)));
  // The raw path must not get into the log as well; the file is still opened by it, as the upload
  // succeeds.
  EXPECT_FALSE(logged("Uploading " + local));
  // The time differs from run to run, so just the beginning of the line is given, and it has to
  // come up once.
  EXPECT_EQ(count_logged("Transfer complete in ", true), 1u);
  EXPECT_EQ(with_method(service_, "PUT").size(), 1u);
}

// --- Nextcloud chunked upload -----------------------------------------------------------

class ChunkedUploadTest : public WebDavTest {
 protected:
  // 2,621,440 bytes: two full chunks of 1,048,576 and a last one of 524,288, so both the full and
  // the short chunk are covered.
  static constexpr std::uint64_t kSize = (5u << 20) / 2;  // 2.5 chunks of 1 MiB

  // Connects at once, so each test starts with a signed-in Nextcloud site and big.bin on disk.
  // Making and removing the chunk folder succeed by default; the PUT and MOVE routes are left to
  // the test, as their answers are what the tests differ in.
  ChunkedUploadTest() {
    service_.route("PROPFIND", "/remote.php/dav/files/u/", sequence({multistatus()}));
    service_.route_prefix("MKCOL", "/remote.php/dav/uploads/u/",
                          sequence({FakeResponse::text(201, "")}));
    service_.route_prefix("DELETE", "/remote.php/dav/uploads/u/",
                          sequence({FakeResponse::text(204, "")}));
    // The site's address names the user's files folder. The chunks go to /uploads/u/ beside it,
    // which the backend has to work out from this address.
    server_ = site(service_.url("/remote.php/dav/files/u"));
    core::server_set_extra_setting(server_, "vendor", "nextcloud");
    // Counted in MiB: the value 1 gives chunks of 1,048,576 bytes.
    core::server_set_extra_setting(server_, "nextcloud_chunk_size", "1");
    // An EXPECT because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(connect(server_, password("u", "p")), CommandResult::Ok);
    // Random content lets a chunk that is repeated or out of its place show when the chunks are
    // joined and compared.
    test::write_random_file(dir_ / "big.bin", kSize, 7);
  }

  CommandResult upload() {
    return transfer((dir_ / "big.bin").string(), path({"d"}), "big.bin", true);
  }

  FakeHttpService service_;
  core::Server server_;
  test::TempDir dir_;
};

TEST_F(ChunkedUploadTest, ChunksThenOneMoveThatCarriesTheFilesHeaders) {
  service_.route_prefix("PUT", "/remote.php/dav/uploads/u/",
                        sequence({FakeResponse::text(201, "")}));
  service_.route_prefix("MOVE", "/remote.php/dav/uploads/u/",
                        sequence({FakeResponse::text(201, "")}));
  ASSERT_EQ(upload(), CommandResult::Ok);

  // The folder's name is made by the backend, so it is read from the MKCOL. It ends in "/", which
  // is why the chunk names can simply be put after it.
  const auto folder = with_method(service_, "MKCOL").at(0).path;
  EXPECT_TRUE(folder.starts_with("/remote.php/dav/uploads/u/rclone-chunked-upload-")) << folder;
  const auto puts = with_method(service_, "PUT");
  ASSERT_EQ(puts.size(), 3u);
  // Each chunk is named by its first and last byte, both counted in and padded with zeros to 15
  // digits, so that the order of the names is the order of the bytes. The last runs from 2,097,152
  // to 2,621,439: 524,288 bytes.
  const std::pair<std::string, std::uint64_t> chunks[] = {
      {"000000000000000-000000001048575", 1u << 20},
      {"000000001048576-000000002097151", 1u << 20},
      {"000000002097152-000000002621439", kSize - (2u << 20)},
  };
  std::string joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(puts[i].path, folder + chunks[i].first);
    EXPECT_EQ(puts[i].body.size(), chunks[i].second);
    // The checksum and the time belong to the whole file. On a chunk they would be wrong, so they
    // go out once, with the MOVE that joins the chunks.
    EXPECT_FALSE(puts[i].has_header("OC-Checksum"));
    EXPECT_FALSE(puts[i].has_header("X-OC-Mtime"));
    joined += puts[i].body;
  }
  EXPECT_EQ(joined, test::read_file(dir_ / "big.bin"));
  const auto move = with_method(service_, "MOVE").at(0);
  // The source of the MOVE is the name ".file" in the chunk folder, which no PUT created: it
  // stands for all the chunks joined.
  EXPECT_EQ(move.path, folder + ".file");
  EXPECT_EQ(move.header("Destination"), service_.url("/remote.php/dav/files/u/d/big.bin"));
  EXPECT_TRUE(move.header("OC-Checksum").value_or("").starts_with("SHA1:"));
  // "SHA1:" is 5 characters and a SHA-1 in hex is 40, together 45.
  EXPECT_EQ(move.header("OC-Checksum")->size(), 45u);
  EXPECT_TRUE(move.has_header("X-OC-Mtime"));
}

// The checksum is taken before the upload: a pipe is refused at once, where opening it to read
// would wait for a writer that never comes, and nothing is sent.
TEST_F(ChunkedUploadTest, TheChecksumOfAPipeIsRefusedUnread) {
  const auto pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The fixture has already connected, so the count starts after that.
  const std::size_t before = service_.request_count();
  EXPECT_EQ(transfer(pipe.string(), path({"d"}), "pipe", true), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Could not read the local file " + pipe.string() + ": not a regular file"));
  EXPECT_EQ(service_.request_count(), before);
}

// A 423 to the MOVE means that the server is still joining the chunks. A 404 after it means that
// the chunks are gone, so the target's size decides: equal is Ok, one byte short is Failed. A 404
// with no 423 before it proves nothing and is asked again, up to ten MOVEs. A 503 to a chunk is
// retried, and four of them end the upload before any MOVE.
TEST_F(ChunkedUploadTest, BusyAnswersAndTheAssemblyWait) {
  const FakeResponse created = FakeResponse::text(201, "");
  const FakeResponse busy = FakeResponse::text(503, "");
  const FakeResponse locked = FakeResponse::text(423, "");
  const FakeResponse gone = FakeResponse::text(404, "");
  struct Case {
    std::string name;
    // Taken in order, the last one repeating: a single busy reply therefore means that every chunk
    // request is answered 503.
    std::vector<FakeResponse> chunk_replies;
    std::vector<FakeResponse> move_replies;
    // The size that a PROPFIND of the target reports, which is what the backend has to compare
    // with the local file once the chunk folder is gone.
    std::uint64_t size_on_server;
    CommandResult result;
    std::size_t moves;
    bool cleanup;  // the upload's folder is removed
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"locked twice, then done",
       {created},
       {locked, locked, gone},
       kSize,
       CommandResult::Ok,
       3,
       false,
       {"Waiting 5 seconds for the server to assemble the chunks\u2026",
        "Waiting 10 seconds for the server to assemble the chunks\u2026"}},
      {"done but incomplete",
       {created},
       {locked, gone},
       kSize - 1,
       CommandResult::Failed,
       2,
       false,
       {"The server could not assemble the uploaded chunks"}},
      {"never assembled",
       {created},
       {gone},
       kSize,
       CommandResult::Failed,
       10,
       true,
       {"The server could not assemble the uploaded chunks", "Transfer failed"}},
      {"busy twice", {busy, busy, created}, {created}, kSize, CommandResult::Ok, 1, false, {}},
      {"busy four times",
       {busy},
       {created},
       kSize,
       CommandResult::TimedOut,
       0,
       true,
       {"Transfer failed"}},
  };
  for (const auto& c : cases) {
    service_.clear();
    // Connects again only if the case before cost the connection; an extra connect would do no
    // harm but is not needed.
    ASSERT_TRUE(dav_.is_connected() || connect(server_, password("u", "p")) == CommandResult::Ok);
    service_.route_prefix("PUT", "/remote.php/dav/uploads/u/", sequence(c.chunk_replies));
    service_.route_prefix("MOVE", "/remote.php/dav/uploads/u/", sequence(c.move_replies));
    service_.route("PROPFIND", "/remote.php/dav/files/u/d/big.bin",
                   sequence({multistatus(
                       file_response("/remote.php/dav/files/u/d/big.bin", c.size_on_server))}));
    EXPECT_EQ(upload(), c.result) << c.name;
    EXPECT_EQ(with_method(service_, "MOVE").size(), c.moves) << c.name;
    for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << c.name << ": " << line;
    // A failed upload removes its own folder and nothing else, from a task of its own.
    for (int i = 0; c.cleanup && i < 500 && with_method(service_, "DELETE").empty(); ++i) {
      // Up to 500 looks 10 ms apart give the removal about 5 seconds. If it still has not come,
      // the count below fails the case.
      std::this_thread::sleep_for(10ms);
    }
    const auto deletes = with_method(service_, "DELETE");
    // The zero matters as much as the one: where the server has joined the chunks, or has at least
    // started to, the backend leaves the folder alone.
    ASSERT_EQ(deletes.size(), c.cleanup ? 1u : 0u) << c.name;
    if (c.cleanup) {
      EXPECT_EQ(deletes[0].path, with_method(service_, "MKCOL").at(0).path) << c.name;
    }
    // Two of the cases expect the same "could not assemble" line, so without this the later one
    // could be met by the line of the earlier.
    seen_.clear();
  }
}

// A MOVE answered 404 before any 423 waits the first wait again instead of doubling it: ten
// such answers take about 45 s of waiting, not the 375 s of a doubling wait. With the waits
// scaled to a hundredth here: about 0.45 s against 3.75 s.
TEST_F(ChunkedUploadTest, TheAssemblyWaitDoublesOnlyAfterALock) {
  // Has to come before the upload, whose waits it shortens; the number of tries stays at ten.
  set_retry_wait_scale(0.01);
  service_.route_prefix("PUT", "/remote.php/dav/uploads/u/",
                        sequence({FakeResponse::text(201, "")}));
  service_.route_prefix("MOVE", "/remote.php/dav/uploads/u/",
                        sequence({FakeResponse::text(404, "")}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(), CommandResult::Failed);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(with_method(service_, "MOVE").size(), 10u);
  // Ten MOVEs have nine waits between them: 9 x 5 s is 45 s, or 450 ms at this scale.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  // Lies between the 0.45 s of equal waits and the 3.75 s of doubling ones, with room left for a
  // slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// --- SharePoint Online ------------------------------------------------------------------

class SharePointTest : public WebDavTest {
 protected:
  // The service speaks TLS because the sign-in refuses an endpoint that is not https, so a plain
  // one would fail every test of it.
  SharePointTest() : service_(FakeHttpService::Config{.tls = true}) {
    dav_.set_connection(client(), "https://contoso.sharepoint.com/sites/x/", "sharepoint", 0);
    // The name and password hold the characters that XML needs escaped; put into the token request
    // as they are, they would break it.
    dav_.set_sharepoint_account("me&you", "p<w\"'", core::Server{});
  }

  // Runs the sign-in against the local service in place of the endpoints that sharepoint_sign_in()
  // would choose from the site's address. The first endpoint gives the token, the second takes it
  // and gives the cookies.
  CloudResult<void> sign_in(std::string token_path = "/extSTS.srf") {
    webdav::WebDavBackend::SharePointEndpoints endpoints{
        service_.url(token_path), service_.url("/_forms/default.aspx?wa=wsignin1.0")};
    return run(dav_.sharepoint_sign_in_at(context(), endpoints));
  }

  // The token goes in with any spaces around it, which the cases use. The namespace addresses "t"
  // and "w" are made up, so a reader that insisted on particular ones for these elements would
  // find no token.
  static FakeResponse token_reply(std::string_view token) {
    return FakeResponse::xml(
        fmt::format("<S:Envelope xmlns:S=\"http://www.w3.org/2003/05/soap-envelope\"><S:Body>"
                    "<wst:RequestSecurityTokenResponse xmlns:wst=\"t\"><wst:RequestedSecurityToken>"
                    "<wsse:BinarySecurityToken xmlns:wsse=\"w\">{}</wsse:BinarySecurityToken>"
                    "</wst:RequestedSecurityToken></wst:RequestSecurityTokenResponse></S:Body>"
                    "</S:Envelope>",
                    token));
  }

  FakeHttpService service_;
};

// Both cookies are needed, in whichever order they come: the header keeps the server's order,
// drops other cookies such as x=y, and leaves out attributes such as path. A token of blanks
// counts as none, and a fault is reported with its code and reason although its status is 500.
TEST_F(SharePointTest, TheTokenBuysTheTwoCookies) {
  struct Case {
    std::string name;
    FakeResponse token;
    std::vector<std::string> cookies;
    std::optional<std::string> cookie_header;
    std::string line;
  };
  const Case cases[] = {
      {"both cookies",
       token_reply(" tok "),
       {"FedAuth=1; path=/; secure", "rtFa=2; path=/"},
       "FedAuth=1; rtFa=2",
       ""},
      {"other order", token_reply("tok"), {"rtFa=2", "x=y", "FedAuth=1"}, "rtFa=2; FedAuth=1", ""},
      {"one cookie",
       token_reply("tok"),
       {"FedAuth=1"},
       std::nullopt,
       "SharePoint sign-in failed: the server didn't return the sign-in cookies"},
      {"empty token",
       token_reply(" "),
       {},
       std::nullopt,
       "SharePoint sign-in failed: no token in response"},
      {"fault",
       FakeResponse::xml("<S:Envelope xmlns:S=\"s\"><S:Body><S:Fault><S:Code><S:Value>"
                         "S:Sender</S:Value></S:Code><S:Reason><S:Text>Bad password</S:Text>"
                         "</S:Reason></S:Fault></S:Body></S:Envelope>",
                         500),
       {},
       std::nullopt,
       "SharePoint sign-in failed: S:Sender: Bad password"},
  };
  for (const auto& c : cases) {
    service_.clear();
    service_.route("POST", "/extSTS.srf", sequence({c.token}));
    // The cookies sit on the redirect itself, so they have to be read from this reply and not from
    // the page that it points to.
    FakeResponse page = FakeResponse::redirect(302, "/");
    for (const auto& cookie : c.cookies) page.headers.emplace_back("Set-Cookie", cookie);
    service_.route("POST", "/_forms/default.aspx", sequence({page}));
    const auto result = sign_in();
    // A case without a cookie header is one that has to fail, so the optional serves as the
    // expected outcome too.
    EXPECT_EQ(result.has_value(), c.cookie_header.has_value()) << c.name;
    if (c.cookie_header) {
      EXPECT_EQ(dav_.sharepoint_cookie(), c.cookie_header) << c.name;
      const auto posts = with_method(service_, "POST");
      ASSERT_EQ(posts.size(), 2u) << c.name;
      // Every one of the four special characters has to come out as its entity, in the name as
      // well as in the password.
      EXPECT_NE(posts[0].body.find("<o:Username>me&amp;you</o:Username><o:Password>"
                                   "p&lt;w&quot;&#39;</o:Password>"),
                std::string::npos);
      EXPECT_NE(posts[0].body.find("https://contoso.sharepoint.com/sites/x/"), std::string::npos);
      // The first case sends " tok " in the XML, and the second POST has to carry it without the
      // spaces, as its whole body.
      EXPECT_EQ(posts[1].body, "tok");
      EXPECT_EQ(posts[1].header("Content-Type"), "text/xml");
      // The cookie then signs every request to the site.
      EXPECT_EQ(dav_.request("GET", "https://contoso.sharepoint.com/x").headers().get("Cookie"),
                *c.cookie_header);
    } else {
      EXPECT_TRUE(logged(c.line)) << c.name;
    }
  }
}

TEST_F(SharePointTest, CredentialsNeverGoOverPlainHttp) {
  FakeHttpService plain;
  // Only the token endpoint is plain http, but it is the one that the name and password would go
  // to; the count of zero shows that the refusal comes before anything is sent.
  webdav::WebDavBackend::SharePointEndpoints endpoints{plain.url("/extSTS.srf"),
                                                       service_.url("/_forms/default.aspx")};
  EXPECT_FALSE(run(dav_.sharepoint_sign_in_at(context(), endpoints)));
  EXPECT_EQ(plain.request_count(), 0u);

  // From here on the sign-in chooses its endpoints from the site's address, so the address itself
  // is judged: first for its scheme, then, with https, for its domain. Both refusals are final, as
  // trying again would change nothing.
  dav_.set_connection(client(), "http://contoso.sharepoint.com/", "sharepoint", 0);
  EXPECT_EQ(run(dav_.sharepoint_sign_in(context())).error(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("SharePoint sign-in needs an https:// address"));
  dav_.set_connection(client(), "https://intranet.example.net/", "sharepoint", 0);
  EXPECT_EQ(run(dav_.sharepoint_sign_in(context())).error(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("SharePoint sign-in doesn't support the domain intranet.example.net"));
}

// The cookies last 12 hours: an operation after that buys them again from the same service
// before it goes on; one before it sends no sign-in.
TEST_F(SharePointTest, CookiesOlderThanTwelveHoursAreBoughtAgain) {
  auto clock =
      std::make_shared<ManualCloudClock>(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
  // Put in place before the sign-in, so that the time at which the cookies were bought is read
  // from this clock too and their age moves only with advance().
  ScopedCloudClock scoped(clock);
  // Moves the site onto the local service, so that the listings below reach the PROPFIND route;
  // the other SharePoint tests never send a request to the site.
  dav_.set_connection(client(), service_.url("/sites/x/"), "sharepoint", 0);
  int tokens = 0;
  // Counts the tokens handed out, which is the number of sign-ins made.
  service_.route("POST", "/extSTS.srf", [&](const RecordedRequest&) {
    ++tokens;
    return token_reply("tok");
  });
  service_.route("POST", "/_forms/default.aspx", [](const RecordedRequest&) {
    FakeResponse page = FakeResponse::redirect(302, "/");
    page.headers.emplace_back("Set-Cookie", "FedAuth=1");
    page.headers.emplace_back("Set-Cookie", "rtFa=2");
    return page;
  });
  service_.route("PROPFIND", "/sites/x/", [](const RecordedRequest&) {
    return FakeResponse::xml(std::string(kEmptyMultistatus), 207);
  });
  // Besides buying the first cookies, this gives the backend the endpoints it goes back to for the
  // renewal, which is why a second sign-in shows in `tokens`.
  ASSERT_TRUE(sign_in());
  ASSERT_EQ(tokens, 1);
  core::ServerPath root = core::server_path_root(core::ServerType::Unix);
  // One second short of the limit: the cookies still count as good and the listing goes out with
  // no sign-in.
  clock->advance(std::chrono::hours(12) - std::chrono::seconds(1));
  ASSERT_TRUE(list(root));
  EXPECT_EQ(tokens, 1);
  // Now 12 hours and 1 second after the purchase, so the listing first signs in again and then
  // succeeds.
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(list(root));
  EXPECT_EQ(tokens, 2);
  // The age is counted from the renewal, not from the first sign-in, or each listing from here on
  // would buy new cookies.
  ASSERT_TRUE(list(root));
  EXPECT_EQ(tokens, 2);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
