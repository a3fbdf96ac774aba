// The Sia renterd backend against FakeRenterd (no renterd runs here): the bus state and bucket
// checks of the connect, one folder level per listing in pages, folders as keys ending with "/",
// deletion batches, renames that never replace, and files moved both ways and resumed.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cloud_fixture.hpp"
#include "core/percent.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/services.hpp"
#include "engine/cloud/sia/backend.hpp"
#include "engine/factory.hpp"
#include "support/fake_renterd.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using sia::sia_is_local_address;

class SiaServiceTest : public CloudTest {
 protected:
  core::Server site(std::string bucket = {}) {
    core::Server server;
    server.protocol = core::kProtocolSia;
    server.host = fmt::format("127.0.0.1:{}", service_.port());
    // The port is already part of the host text, so the separate field stays 0. The bucket setting
    // is left out when empty, which lets the backend use its own default.
    server.port = 0;
    if (!bucket.empty()) core::server_set_extra_setting(server, "bucket", bucket);
    return server;
  }
  CommandResult connect(core::Server server, std::string password = "sia-pass") {
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.password = std::move(password);
    // The service here speaks plain HTTP, so this consent has to be recorded for the host before
    // connect runs.
    remember_plain_http(server.host);
    return run(sia_.connect(context(), server, credentials));
  }
  static core::ServerPath path(std::vector<std::string> segments) {
    core::ServerPath out = core::server_path_root(core::ServerType::Unix);
    out.segments = std::move(segments);
    return out;
  }
  ListResult list(std::vector<std::string> segments) {
    return run(sia_.list(context(), path(std::move(segments)), "", false, false, false));
  }
  CommandResult transfer(const std::filesystem::path& local, std::vector<std::string> folder,
                         std::string name, bool upload, bool resume = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    return run(sia_.transfer(context(), request));
  }
  // Folders get a trailing slash so that one comparison covers both name and kind. The listing is
  // dereferenced unchecked: assert that it succeeded first.
  std::vector<std::string> names(const ListResult& listing) {
    std::vector<std::string> out;
    for (const auto& entry : listing->entries)
      out.push_back(entry.name + (entry.is_dir ? "/" : ""));
    return out;
  }
  // Reading the log takes the lines out, so they are gathered in seen_ and several checks can look
  // at the same ones. A match needs the whole line, and a line once seen stays seen until the test
  // ends: a true result doesn't prove that the latest step wrote it.
  bool logged(std::string_view text) {
    for (auto& line : log_texts()) seen_.push_back(std::move(line));
    return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
  }
  std::vector<RecordedRequest> with_method(std::string_view method) {
    std::vector<RecordedRequest> out;
    for (auto& request : service_.requests()) {
      if (request.method == method) out.push_back(std::move(request));
    }
    return out;
  }

  FakeHttpService service_;
  // Built on service_, which therefore has to be declared before it.
  test::FakeRenterd node_{service_};
  sia::SiaBackend sia_;
  std::vector<std::string> seen_;
  test::TempDir local_;
};

TEST(SiaParts, OnlyLoopbackAddressesCountAsThisComputer) {
  struct Case {
    std::string address;
    bool local;
  };
  // Blanks, letter case, a user part, a port and a path don't matter. What is left must be
  // localhost, ::1 or a full IPv4 address starting with 127, each number at most 255. Looking at
  // the start alone would let 127.0.0.1.nip.io through, which is an ordinary host name.
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {" localhost:9980 ", true},
      {"LOCALHOST/renterd", true},
      {"127.1.2.3:1", true},
      {"[::1]:9980", true},
      {"user@127.0.0.1", true},
      {"localhost.example.net", false},
      {"127.example.net", false},
      {"127.0.0.1.nip.io", false},
      {"[::1].example.net", false},
      {"128.0.0.1", false},
      {"127.0.0.256", false},
      {"example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sia_is_local_address(c.address), c.local) << c.address;
}

TEST(SiaParts, KeysAndObjectAddresses) {
  // A folder path ends with a slash at every depth and the root is a lone slash, while a file key
  // has no slash at the end. That is how the two kinds of key are told apart.
  EXPECT_EQ(sia::sia_join_path({}), "/");
  EXPECT_EQ(sia::sia_join_path({"photos"}, "x"), "/photos/x/");
  EXPECT_EQ(sia::sia_file_key({"photos", "2024"}, "a.jpg"), "/photos/2024/a.jpg");
  // The leading slash is dropped and the inner ones become %2F, so the whole key travels as one
  // path segment. The address is relative; "api/" and any path of the site come before it.
  EXPECT_EQ(sia::sia_object_url("default", "/photos/2024/a.jpg"),
            "worker/object/photos%2F2024%2Fa.jpg?bucket=default");
  EXPECT_EQ(sia::sia_object_url("my bucket", "//a b"), "worker/object/a%20b?bucket=my%20bucket");
}

TEST(SiaParts, ObjectsBecomeEntriesOfOneLevel) {
  // Five of the eleven elements become entries of /a/. The folder itself, the deeper sub/g.txt,
  // the empty name in /a//, the key outside /a/ and the two elements without a text key give
  // nothing.
  const json objects = json::parse(R"([
    {"key": "/a/"}, {"key": "/a/f.txt", "size": 5, "modTime": "2024-05-01T10:20:30Z"},
    {"key": "/a/sub/", "size": 5, "modTime": "2024-05-01T10:20:30Z"}, {"key": "/a/sub/g.txt"},
    {"key": "/a//"}, {"key": "/a/fraction", "size": 5.0}, {"key": "/a/negative", "size": -1},
    {"key": "/a/undated", "modTime": "soon"}, {"key": 7}, "text", {"key": "/b/x"}])");
  std::vector<DirEntry> entries;
  for (const auto& object : objects) {
    if (auto entry = sia::sia_object_to_entry(object, "/a/")) entries.push_back(*entry);
  }
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "f.txt");
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_EQ(entries[0].mtime_precision, kTimePrecisionSecond);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_TRUE(entries[1].is_dir);
  // The object for sub came with a size and a time, but a folder entry carries neither.
  EXPECT_FALSE(entries[1].size);
  EXPECT_FALSE(entries[1].mtime);
  EXPECT_EQ(entries[2].name, "fraction");
  // A size has to be a whole number that isn't negative. 5.0 is a floating-point value in JSON
  // terms, so the entry stays and its size is unknown, just as with -1.
  EXPECT_FALSE(entries[2].size);
  EXPECT_FALSE(entries[3].size);
  // An unreadable time doesn't drop the entry; the time is left out and the precision says that
  // there is none.
  EXPECT_FALSE(entries[4].mtime);
  EXPECT_EQ(entries[4].mtime_precision, kTimePrecisionNone);
}

TEST_F(SiaServiceTest, TheProtocolBuildsTheBackend) {
  // The registration has to come first, since make_backend finds the backend by protocol.
  register_cloud_services();
  EXPECT_NE(dynamic_cast<sia::SiaBackend*>(make_backend(core::kProtocolSia).get()), nullptr);
}

TEST_F(SiaServiceTest, ConnectChecksThePasswordAndTheBucket) {
  core::Server with_path = site();
  // The path added to the host makes this connect fail, but the request is still recorded, and its
  // path is what the test is after.
  with_path.host = fmt::format("localhost:{}/renterd/", service_.port());
  // The path of the address comes before "api/".
  EXPECT_NE(connect(with_path), CommandResult::Ok);
  EXPECT_EQ(service_.requests().back().path, "/renterd/api/bus/state");
  service_.clear();

  // A bucket name of blanks counts as none, so the default bucket is used. Its check is the last
  // request of the connect, after the state.
  ASSERT_EQ(connect(site("   ")), CommandResult::Ok);
  EXPECT_TRUE(logged("Connected to renterd v1.1.0"));
  EXPECT_EQ(sia_.bucket(), "default");
  EXPECT_FALSE(service_.requests().front().tls);
  EXPECT_EQ(service_.requests().back().path, "/api/bus/bucket/default");

  EXPECT_EQ(connect(site(), ""), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Enter the renterd API password."));
  EXPECT_EQ(connect(site(), "wrong"), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("renterd refused the API password. Check it and try again."));
  // The password is right this time and the bucket is missing, which is also final. The backend
  // was connected earlier in this test, so the last check shows that a failed connect leaves no
  // old connection standing.
  EXPECT_EQ(connect(site("photos")), CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged("renterd has no bucket called photos. Create it first or pick another in "
             "the site settings."));
  EXPECT_FALSE(sia_.is_connected());
}

TEST_F(SiaServiceTest, StateRepliesThatAreNotAcceptedFailTheConnect) {
  struct Case {
    FakeResponse reply;
    CommandResult result;
    std::string line;
  };
  // A 403 is final, and a 200 that isn't JSON is a plain failure. An empty JSON object is enough
  // to connect, only without a version to log.
  const std::vector<Case> cases = {
      {FakeResponse::text(403, "no"), CommandResult::FailedFinal,
       "The server returned 403 Forbidden: no"},
      {FakeResponse::text(200, "<html>"), CommandResult::Failed, ""},
      {FakeResponse::json("{}"), CommandResult::Ok, ""},
  };
  for (const auto& c : cases) {
    service_.route("GET", "/api/bus/state", [reply = c.reply](auto&) { return reply; });
    EXPECT_EQ(connect(site()), c.result) << c.reply.body;
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line));
    }
    EXPECT_FALSE(logged("Connected to renterd v1.1.0"));
  }
}

TEST_F(SiaServiceTest, ListingsFollowThePagesOfOneLevel) {
  // With two objects to a page the keys come as /a/ and f0, f1 and f2, f3 and f4, then sub/, which
  // makes four requests. The first marker is therefore f0, and the folder's own key uses up a
  // place without becoming an entry.
  for (int i = 0; i < 5; ++i) node_.objects[fmt::format("/a/f{}.txt", i)] = "12345";
  node_.objects["/a/"] = "";
  node_.objects["/a/sub/"] = "";
  node_.objects["/a/sub/g.txt"] = "g";
  node_.page_size = 2;
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  service_.clear();
  auto listing = list({"a"});
  ASSERT_TRUE(listing);
  EXPECT_EQ(names(listing),
            (std::vector<std::string>{"f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "sub/"}));
  const auto pages = service_.requests();
  ASSERT_EQ(pages.size(), 4u);
  // The backend asks for 1000 objects, yet has to follow the markers however few a page brings.
  // The delimiter keeps the listing to one level, so sub/g.txt shows up only as sub/.
  EXPECT_EQ(pages[0].target,
            "/api/bus/objects/a%2F?bucket=default&delimiter=%2F&limit=1000&marker=");
  EXPECT_TRUE(pages[1].target.ends_with("marker=%2Fa%2Ff0.txt")) << pages[1].target;
  EXPECT_EQ(sia_.home_path(), path({"a"}));

  // A node that hands out the same marker again fails the listing.
  service_.route_prefix("GET", "/api/bus/objects/", [](auto&) {
    return FakeResponse::json(R"({"objects":[{"key":"/x"}],"hasMore":true,"nextMarker":"m"})");
  });
  // The first reply hands out the marker m and the second repeats it. Two requests are the limit
  // here: going on would ask for the same page forever.
  service_.clear();
  EXPECT_FALSE(list({}));
  EXPECT_EQ(service_.request_count(), 2u);
  EXPECT_TRUE(logged(kListingRepeatedMarker));
}

TEST_F(SiaServiceTest, FoldersAreMadeLevelByLevelAndRemovedOnlyWhenEmpty) {
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  service_.clear();
  // Each level gets its own empty object, parents first, so every folder on the way exists as a
  // key of its own.
  ASSERT_EQ(run(sia_.mkdir(context(), path({"a", "b", "c"}))), CommandResult::Ok);
  const auto puts = with_method("PUT");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].target, "/api/worker/object/a%2F?bucket=default");
  EXPECT_EQ(puts[1].target, "/api/worker/object/a%2Fb%2F?bucket=default");
  EXPECT_EQ(puts[2].target, "/api/worker/object/a%2Fb%2Fc%2F?bucket=default");
  EXPECT_EQ(puts[2].header("Content-Length"), "0");

  node_.objects["/a/b/file"] = "x";
  EXPECT_EQ(run(sia_.rmdir(context(), path({"a"}), "b")), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /a/b isn't empty"));
  // The check for content comes before the removal, so a folder that isn't empty causes no POST.
  EXPECT_TRUE(with_method("POST").empty());
  node_.objects.erase("/a/b/file");
  // The key of the subfolder c, made by mkdir above, also counts as content, so it has to go as
  // well before b can be removed. The parent /a/ must survive.
  node_.objects.erase("/a/b/c/");
  EXPECT_EQ(run(sia_.rmdir(context(), path({"a"}), "b")), CommandResult::Ok);
  EXPECT_FALSE(node_.objects.contains("/a/b/"));
  EXPECT_TRUE(node_.objects.contains("/a/"));
}

TEST_F(SiaServiceTest, DeletionGoesOnPastMissingFilesButNotPastARefusal) {
  node_.objects = {{"/docs/x", "x"}, {"/docs/z", "z"}};
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  // The missing y is logged and makes the result Failed, but z after it is still deleted.
  EXPECT_EQ(run(sia_.delete_files(context(), path({"docs"}), {"x", "y", "z"})),
            CommandResult::Failed);
  EXPECT_TRUE(logged("/docs/y not found"));
  EXPECT_TRUE(node_.objects.empty());

  node_.objects = {{"/docs/x", "x"}, {"/docs/z", "z"}};
  // A 401 for y, unlike a missing file, stops the run with a final failure, which is why z is
  // still there at the end.
  service_.route("DELETE", "/api/worker/object/docs%2Fy",
                 [](auto&) { return FakeResponse::text(401, "no"); });
  EXPECT_EQ(run(sia_.delete_files(context(), path({"docs"}), {"x", "y", "z"})),
            CommandResult::FailedFinal);
  EXPECT_TRUE(node_.objects.contains("/docs/z"));
}

TEST_F(SiaServiceTest, RenamesMoveFilesAndFoldersButNeverReplace) {
  node_.objects = {{"/a.txt", "a"}, {"/taken.txt", "t"}, {"/dir/", ""}, {"/dir/in.txt", "i"}};
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  service_.clear();
  EXPECT_EQ(run(sia_.rename(context(), path({}), "a.txt", path({}), "b.txt")), CommandResult::Ok);
  EXPECT_EQ(with_method("POST").size(), 1u);
  EXPECT_EQ(node_.objects["/b.txt"], "a");

  // The target exists, so the rename fails and both objects keep their content.
  EXPECT_NE(run(sia_.rename(context(), path({}), "b.txt", path({}), "taken.txt")),
            CommandResult::Ok);
  EXPECT_EQ(node_.objects["/taken.txt"], "t");
  EXPECT_EQ(node_.objects["/b.txt"], "a");

  service_.clear();
  EXPECT_EQ(run(sia_.rename(context(), path({}), "dir", path({"new"}), "place")),
            CommandResult::Ok);
  const auto posts = with_method("POST");
  ASSERT_EQ(posts.size(), 2u);
  // A folder is moved by its key prefix in "multi" mode, which takes the keys below it along, and
  // force is false so that nothing at the target is overwritten. The bodies are compared as parsed
  // JSON, so the order of the fields doesn't matter.
  EXPECT_EQ(json::parse(posts[1].body), json({{"bucket", "default"},
                                              {"force", false},
                                              {"from", "/dir/"},
                                              {"mode", "multi"},
                                              {"to", "/new/place/"}}));
  EXPECT_EQ(node_.objects["/new/place/in.txt"], "i");

  service_.clear();
  // Both operations are answered without asking the node, as the request count at the end
  // confirms.
  EXPECT_EQ(run(sia_.chmod(context(), path({}), "x", "644")), CommandResult::Unsupported);
  EXPECT_EQ(run(sia_.raw_command(context(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("Sia has no file permissions to change"));
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(SiaServiceTest, FilesGoBothWaysAndDownloadsResume) {
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  // The sizes are nothing, one byte and 3 MiB. The last is 3145728 bytes, the number in the file
  // name used further down.
  for (const std::uint64_t size : {0ull, 1ull, 3ull << 20}) {
    const auto source = local_.path() / fmt::format("source-{}", size);
    test::write_random_file(source, size, size + 5);
    ASSERT_EQ(transfer(source, {"up"}, "file name", true), CommandResult::Ok) << size;
    const auto copy = local_.path() / fmt::format("copy-{}", size);
    ASSERT_EQ(transfer(copy, {"up"}, "file name", false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source)) << size;
  }
  EXPECT_EQ(with_method("PUT").front().header("Content-Length"), "0");

  const auto source = local_.path() / "source-3145728";
  const auto partial = local_.path() / "partial";
  // The seed is the one the 3 MiB source was written with, so these 1000 bytes are the start of
  // that source. With other bytes the resumed file couldn't match its hash.
  test::write_random_file(partial, 1000, (3ull << 20) + 5);
  test::mark_partial_download(partial);
  service_.clear();
  ASSERT_EQ(transfer(partial, {"up"}, "file name", false, true), CommandResult::Ok);
  EXPECT_EQ(with_method("GET").front().header("Range"), "bytes=1000-");
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  // The local copy now has the full length, so a further resume succeeds and only logs that there
  // is nothing left to fetch.
  ASSERT_EQ(transfer(partial, {"up"}, "file name", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));

  // A local file that isn't there is a final failure, and so is a 401 from the node in the upload
  // below.
  EXPECT_EQ(transfer(local_.path() / "missing", {}, "x", true), CommandResult::FailedFinal);
  service_.route_prefix("PUT", "/api/worker/object/",
                        [](auto&) { return FakeResponse::text(401, "no"); });
  EXPECT_EQ(transfer(source, {}, "x", true), CommandResult::FailedFinal);

  // After the disconnect, transfers and folder operations report NotConnected rather than a
  // failure of their own.
  run(sia_.disconnect(context()));
  EXPECT_EQ(transfer(source, {}, "x", false), CommandResult::NotConnected);
  EXPECT_EQ(run(sia_.mkdir(context(), path({"q"}))), CommandResult::NotConnected);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
