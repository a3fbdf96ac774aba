// The HTTP folder listing against the scriptable HTTP service, for what a stock web server
// does not show on demand: sign-in headers, each kind of probe answer, the limit of eight
// probes in flight, redirects of the folder page, and the answers a resumed download meets.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/cloud/services.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/factory.hpp"
#include "httpindex_fixture.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using test::sequence;

// The HTML type matters: the backend refuses to read links from a page sent as anything else.
FakeResponse page(std::string body) {
  return FakeResponse::text(200, std::move(body), "text/html; charset=UTF-8");
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, so a missing download shows up as a content mismatch.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class HttpIndexServiceTest : public HttpIndexTest {
 protected:
  HttpIndexServiceTest() {
    // An empty folder page is enough for connect to succeed. Tests that need links register the
    // same path again with their own page.
    service_.route("GET", "/pub/", [](auto&) { return page(""); });
  }

  // The address has no trailing slash; the backend adds it, which is why the service sees requests
  // for /pub/.
  core::Server pub(std::vector<std::pair<std::string, std::string>> settings = {}) {
    return site(service_.url("/pub"), std::move(settings));
  }

  FakeHttpService service_;
  test::TempDir local_;
};

TEST(HttpIndexServices, TheProtocolBuildsTheBackend) {
  // The factory can build the backend only after the cloud services have registered themselves.
  register_cloud_services();
  BackendPtr backend = make_backend(core::kProtocolHttpIndex);
  EXPECT_NE(dynamic_cast<httpindex::HttpIndexBackend*>(backend.get()), nullptr);
}

// The logon type decides first: Anonymous sends nothing even though a name and a password are
// filled in. After that the user name decides, so an empty name sends nothing, while an empty
// password is still sent along with its name.
TEST_F(HttpIndexServiceTest, BasicAuthorizationGoesOnlyWithAUserName) {
  struct Case {
    core::Credentials credentials;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {account("anna", "pw", core::LogonType::Anonymous), std::nullopt},
      {account("", "pw"), std::nullopt},
      {account("anna", ""), "Basic YW5uYTo="},
      {account("anna", "pw"), "Basic YW5uYTpwdw=="},
  };
  for (const auto& c : cases) {
    // Drops the requests recorded for the case before but keeps the routes, so that the count of
    // one below belongs to this connect alone.
    service_.clear();
    ASSERT_EQ(connect(pub(), c.credentials), CommandResult::Ok);
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/pub/");
    EXPECT_EQ(requests[0].header("Authorization"), c.authorization) << c.credentials.user;
  }
}

// One failure comes from the address alone and the other from the server's 401. Both are final,
// and the backend must not count itself as connected afterwards.
TEST_F(HttpIndexServiceTest, ConnectFailuresAreReported) {
  EXPECT_EQ(connect(site("ftp://127.0.0.1/")), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Only http:// and https:// addresses can be used, not ftp://"));
  service_.route("GET", "/locked/", [](auto&) { return FakeResponse::text(401, "no"); });
  EXPECT_EQ(connect(site(service_.url("/locked"))), CommandResult::FailedFinal);
  EXPECT_FALSE(index_.is_connected());
}

// Links without a trailing slash are probed with HEAD, and the answer decides what becomes of
// each. "missing" has no HEAD route, so its 404 drops the link without a log line, while the 403
// of "forbidden" drops it with one. "sub/" is a folder by its slash alone.
TEST_F(HttpIndexServiceTest, ProbesTurnAnswersIntoEntries) {
  service_.route("GET", "/pub/", [](auto&) {
    return page(
        "<a href=\"plain\">p</a><a href=\"undated\">u</a><a href=\"missing\">m</a>"
        "<a href=\"forbidden\">f</a><a href=\"docs\">d</a><a href=\"sub/\">sub</a>");
  });
  const auto head = [&](std::string path, FakeResponse response) {
    // An answer to HEAD carries no body, so the size has to come from the declared length.
    response.body.clear();
    service_.route("HEAD", "/pub/" + path, [response](auto&) { return response; });
  };
  FakeResponse sized = FakeResponse::text(200, "", "application/octet-stream");
  sized.content_length = 1234;
  head("plain", FakeResponse(sized).with_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"));
  head("undated", FakeResponse(sized).with_header("Last-Modified", "yesterday"));
  head("forbidden", FakeResponse::text(403, ""));
  head("docs", FakeResponse::text(200, "", "TEXT/HTML; charset=utf-8"));

  // The same answers are read under both settings: with no_slash on, a probe that returns an HTML
  // type turns the link into a folder. The type is matched without regard to case, as "TEXT/HTML"
  // shows.
  for (const bool no_slash : {false, true}) {
    ASSERT_EQ(connect(pub({{"no_slash", no_slash ? "1" : "0"}})), CommandResult::Ok);
    auto listing = list({});
    ASSERT_TRUE(listing);
    std::vector<std::string> names;
    // The expected order is the same in both rounds: "docs" keeps its place among the probed links
    // even when it turns out to be a folder.
    for (const auto& entry : listing->entries) names.push_back(entry.name);
    // Folders from the page come first, then the probed files in page order.
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "plain", "undated", "docs"}));
    auto entries = by_name(*listing);
    EXPECT_EQ(entries["plain"].size, 1234u);
    EXPECT_EQ(entries["plain"].mtime_precision, kTimePrecisionSecond);
    EXPECT_EQ(entries["plain"].mtime, parse_cloud_timestamp("Wed, 21 Oct 2015 07:28:00 GMT"));
    EXPECT_EQ(entries["undated"].size, 1234u);
    // "yesterday" is not a date, so the time stays unset with no precision, and the entry is kept
    // with its size.
    EXPECT_FALSE(entries["undated"].mtime);
    EXPECT_EQ(entries["undated"].mtime_precision, kTimePrecisionNone);
    EXPECT_EQ(entries.contains("docs/"), no_slash);
    EXPECT_EQ(entries.contains("docs"), !no_slash);
    EXPECT_TRUE(logged("Skipping a link: the server returned 403 Forbidden"));
    EXPECT_FALSE(logged("Skipping a link: the server returned 404 Not Found"));
  }
}

// no_head wins over no_slash. Without a probe nobody learns the type of "docs", so it stays a
// file, and "missing.txt" is listed because its absence goes unnoticed.
TEST_F(HttpIndexServiceTest, WithoutProbesEveryLinkIsAFileWithoutSize) {
  service_.route("GET", "/pub/", [](auto&) {
    return page("<a href=\"missing.txt\">m</a><a href=\"docs\">d</a><a href=\"sub/\">s</a>");
  });
  ASSERT_EQ(connect(pub({{"no_head", "1"}, {"no_slash", "1"}})), CommandResult::Ok);
  auto listing = list({});
  ASSERT_TRUE(listing);
  auto entries = by_name(*listing);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries["missing.txt"].size);
  EXPECT_FALSE(entries["missing.txt"].mtime);
  EXPECT_TRUE(entries.contains("docs"));
  EXPECT_TRUE(entries.contains("sub/"));
  for (const auto& request : service_.requests()) EXPECT_NE(request.method, "HEAD");
}

TEST_F(HttpIndexServiceTest, AtMostEightProbesAreInFlight) {
  std::string links;
  for (int i = 0; i < 40; ++i) links += fmt::format("<a href=\"f{}\">f</a>", i);
  service_.route("GET", "/pub/", [links](auto&) { return page(links); });
  // The counters are shared with the handler, which holds its own references and may run on
  // several threads at once.
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  service_.route_prefix("HEAD", "/pub/f", [in_flight, most](auto&) {
    const int now = ++*in_flight;
    // Raises the highest count seen without a lock. A failed exchange reloads seen with the
    // current value, and the loop ends as soon as that is no lower than now. With now at 5 and
    // most moved from 4 to 6 by another thread, it stops and leaves the 6.
    for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
    }
    // Holds each probe long enough for others to overlap with it; instant answers might never show
    // more than one in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --*in_flight;
    FakeResponse out = FakeResponse::text(200, "");
    out.content_length = 5;
    out.no_length = false;
    return out;
  });
  ASSERT_EQ(connect(pub()), CommandResult::Ok);
  auto listing = list({});
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 40u);
  // Probes may finish in any order, but the entries must come out in the order of the page.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(listing->entries[i].name, fmt::format("f{}", i));
  // More than one shows that probes do run side by side, without which the upper limit would prove
  // nothing.
  EXPECT_GT(most->load(), 1);
  EXPECT_LE(most->load(), 8);
}

// Covers the checks between the answer for a folder and the reading of its links: the status, the
// content type, and where a redirect led.
TEST_F(HttpIndexServiceTest, FolderPagesAreCheckedBeforeTheirLinksAreRead) {
  service_.route("GET", "/pub/text/", [](auto&) { return FakeResponse::text(200, "<a href=x>"); });
  // This answer has a 200 status and a link but no content type. That is refused as well, and the
  // message then ends in an empty type.
  service_.route("GET", "/pub/bare/", [](auto&) {
    FakeResponse out;
    out.body = "<a href=x>";
    return out;
  });
  service_.route("GET", "/pub/moved/", [this](auto&) {
    return FakeResponse::redirect(301, service_.url("/pub/target"));
  });
  service_.route("GET", "/pub/target", [](auto&) { return page("<a href=\"t.txt\">t</a>"); });
  // Stands under the folder that was asked for. Links resolved against /pub/target would be probed
  // as /pub/t.txt, get a 404 and vanish from the listing.
  service_.route("HEAD", "/pub/moved/t.txt", [](auto&) { return FakeResponse::text(200, ""); });
  service_.route("GET", "/pub/away/",
                 [](auto&) { return FakeResponse::redirect(302, "http://localhost:1/pub/"); });
  ASSERT_EQ(connect(pub()), CommandResult::Ok);

  EXPECT_EQ(list({"text"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged("/text isn't a folder listing page (the server sent text/plain)"));
  EXPECT_EQ(list({"bare"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged("/bare isn't a folder listing page (the server sent )"));
  EXPECT_EQ(list({"gone"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /gone not found"));
  // A redirect to a page without "/" resolves the links against the folder asked for.
  auto moved = list({"moved"});
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->entries.size(), 1u);
  EXPECT_EQ(moved->entries[0].name, "t.txt");
  // The folder becomes the home path under the name it was asked for, not under the redirect's
  // target.
  EXPECT_EQ(index_.home_path(), path({"moved"}));
  // A redirect off the site is not followed: the 302 is the answer.
  EXPECT_FALSE(list({"away"}));
  EXPECT_TRUE(logged("The server returned 302 Found"));
}

TEST_F(HttpIndexServiceTest, ChangesAreRefused) {
  ASSERT_EQ(connect(pub()), CommandResult::Ok);
  // Clears the request made by connect, so that the count of zero at the end shows that each
  // refusal is decided without contacting the server.
  service_.clear();
  EXPECT_EQ(run(index_.mkdir(context(), path({"a"}))), CommandResult::Failed);
  EXPECT_EQ(run(index_.delete_files(context(), path({}), {"a"})), CommandResult::Failed);
  EXPECT_EQ(run(index_.rmdir(context(), path({}), "a")), CommandResult::Failed);
  EXPECT_EQ(run(index_.rename(context(), path({}), "a", path({}), "b")), CommandResult::Failed);
  EXPECT_EQ(run(index_.chmod(context(), path({}), "a", "644")), CommandResult::Failed);
  EXPECT_EQ(run(index_.raw_command(context(), "SITE x")), CommandResult::Unsupported);
  TransferRequest upload;
  upload.local_path = local_.path() / "x";
  upload.remote_dir = path({});
  upload.remote_name = "x";
  upload.settings.upload = true;
  // An upload fails finally, while the other changes give a plain Failed and a raw command gives
  // Unsupported.
  EXPECT_EQ(run(index_.transfer(context(), upload)), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("This site is read only, so files can't be uploaded, changed or deleted."));
  EXPECT_TRUE(logged("This server type can't do that"));
  EXPECT_EQ(service_.request_count(), 0u);

  // After a disconnect a transfer must be turned away before it touches the network or the local
  // file.
  run(index_.disconnect(context()));
  EXPECT_EQ(download(local_.path() / "y", {}, "y"), CommandResult::NotConnected);
}

// Each case starts from a partial local file and checks three things together: the final bytes,
// the result and the line that tells the user which way was taken. The remote file has 20 bytes,
// so a partial file of 10 asks for the range from byte 10.
TEST_F(HttpIndexServiceTest, ResumedDownloadsFollowTheServersAnswer) {
  const std::string remote = "0123456789abcdefghij";
  struct Case {
    std::string name;
    std::string local;  // what the local file holds before
    std::optional<std::uint64_t> listed_size;
    std::function<FakeResponse(const RecordedRequest&)> answer;
    std::string expected;
    std::string note;
  };
  const auto ranged = [remote](const RecordedRequest& request) {
    auto range = request.header("Range");
    if (!range) return FakeResponse::text(200, remote, "application/octet-stream");
    // Skips the six characters of "bytes="; the number then ends at the "-", so "bytes=10-" gives
    // 10.
    const std::size_t from = std::stoul(range->substr(6));
    if (from >= remote.size()) {
      return FakeResponse::text(416, "").with_header("Content-Range",
                                                     fmt::format("bytes */{}", remote.size()));
    }
    FakeResponse out = FakeResponse::text(206, remote.substr(from), "application/octet-stream");
    out.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", from, remote.size() - 1, remote.size()));
    return out;
  };
  const auto no_ranges = [remote](const RecordedRequest&) {
    return FakeResponse::text(200, remote, "application/octet-stream");
  };
  // A 416 without Content-Range says nothing about the size, so the backend has to fall back on
  // the size from the listing, if there is one.
  const auto bare_416 = [remote](const RecordedRequest& request) {
    if (request.header("Range")) return FakeResponse::text(416, "");
    return FakeResponse::text(200, remote, "application/octet-stream");
  };
  // "complete" asks from byte 20, hears that the size is 20 and stops. "stale longer" has 25 bytes
  // against 20 and starts again from nothing. The last two get the bare 416: the listed size of 20
  // settles the first, while 21 bytes without any known size can't be confirmed and are fetched
  // anew.
  const std::vector<Case> cases = {
      {"appended", "0123456789", std::nullopt, ranged, remote, "Resuming from byte 10"},
      {"ignored", "XXXXXXXXXX", std::nullopt, no_ranges, remote,
       "The server ignored the resume request, so the whole file is being downloaded"},
      {"complete", remote, std::nullopt, ranged, remote, "The local copy is already complete"},
      {"stale longer", remote + "stale", std::nullopt, ranged, remote,
       "The local copy doesn't match the file on the server, so the whole file is being "
       "downloaded"},
      {"complete by listing", remote, remote.size(), bare_416, remote,
       "The local copy is already complete"},
      {"unknown size", remote + "x", std::nullopt, bare_416, remote,
       "The local copy doesn't match the file on the server, so the whole file is being "
       "downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.route("GET", "/pub/file.bin", c.answer);
    ASSERT_EQ(connect(pub()), CommandResult::Ok);
    // One local file for each case, so that no case finds the finished download of another.
    const std::string local = (local_.path() / ("file-" + c.name)).string();
    test::write_partial_download(local, c.local);
    EXPECT_EQ(download(local, {}, "file.bin", true, c.listed_size), CommandResult::Ok);
    EXPECT_EQ(read_file(local), c.expected);
    EXPECT_TRUE(logged(c.note));
  }
}

// The route holds the encoded name, so the download succeeds only if the backend turns the space
// into %20 in the request.
TEST_F(HttpIndexServiceTest, DownloadsKeepTheServersTimeWhenAsked) {
  service_.route("GET", "/pub/dir/a%20b.txt", [](auto&) {
    return FakeResponse::text(200, "hello", "text/plain")
        .with_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
  });
  ASSERT_EQ(connect(pub()), CommandResult::Ok);
  for (const bool preserve : {false, true}) {
    const auto local = local_.path() / (preserve ? "kept" : "fresh");
    ASSERT_EQ(download(local.string(), {"dir"}, "a b.txt", false, std::nullopt, preserve),
              CommandResult::Ok);
    EXPECT_EQ(read_file(local.string()), "hello");
    const auto written = std::filesystem::last_write_time(local);
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared with a calendar date.
    const auto since = std::chrono::file_clock::to_sys(written);
    // Any date before 2016 can only come from the Last-Modified header, since a file written
    // without it carries the time of the test run.
    const bool is_2015 = since < std::chrono::sys_days(std::chrono::year(2016) / 1 / 1);
    EXPECT_EQ(is_2015, preserve);
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
