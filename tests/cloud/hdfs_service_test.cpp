// The HDFS backend against FakeHdfs, a small WebHDFS cluster (no Hadoop runs here) whose name
// node redirects reads and writes to a data node on another port, so every data request
// changes origin.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ranges>
#include <set>

#include "cloud_fixture.hpp"
#include "core/percent.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/hdfs/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_hdfs.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;

class HdfsServiceTest : public CloudTest {
 protected:
  core::Server site(std::string path = {}) {
    core::Server server;
    server.protocol = core::kProtocolHdfs;
    server.host = fmt::format("127.0.0.1:{}{}", cluster_.name_.port(), path);
    server.port = 0;
    return server;
  }
  CommandResult connect(core::Server server, std::string user = " anna ",
                        std::string password = "gate-pass",
                        core::LogonType type = core::LogonType::Password) {
    core::Credentials credentials;
    credentials.logon_type = type;
    credentials.user = std::move(user);
    credentials.password = std::move(password);
    remember_plain_http(server.host);
    return run(hdfs_.connect(context(), server, credentials));
  }
  static core::ServerPath path(std::vector<std::string> segments) {
    core::ServerPath out = core::server_path_root(core::ServerType::Unix);
    out.segments = std::move(segments);
    return out;
  }
  ListResult list(std::vector<std::string> segments) {
    return run(hdfs_.list(context(), path(std::move(segments)), "", false, false, false));
  }
  CommandResult transfer(const std::filesystem::path& local, std::vector<std::string> folder,
                         std::string name, bool upload, bool resume = false,
                         std::optional<std::uint64_t> size = std::nullopt, bool preserve = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = path(std::move(folder));
    request.remote_name = std::move(name);
    request.size = size;
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = preserve;
    return run(hdfs_.transfer(context(), request));
  }
  bool logged(std::string_view text) {
    for (auto& line : log_texts()) seen_.push_back(std::move(line));
    return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
  }
  std::vector<RecordedRequest> ops(std::string_view op) {
    std::vector<RecordedRequest> out;
    for (auto& r : cluster_.name_.requests()) {
      if (test::hdfs_query_value(r.query, "op") == op) out.push_back(std::move(r));
    }
    return out;
  }

  test::FakeHdfs cluster_;
  hdfs::HdfsBackend hdfs_;
  std::vector<std::string> seen_;
  test::TempDir local_;
};

TEST(HdfsParts, FileStatusesBecomeEntries) {
  const auto parse = [](std::string text) {
    return hdfs::hdfs_parse_file_status(json::parse(text));
  };
  auto file = parse(R"({"pathSuffix":"a b","type":"FILE","length":0,"modificationTime":1500,
                        "permission":"644","owner":"anna","group":"staff"})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "a b");
  EXPECT_EQ(file->size, 0u);
  EXPECT_EQ(file->mtime, core::FileTime(std::chrono::milliseconds(1500)));
  EXPECT_EQ(file->mtime_precision, kTimePrecisionSecond);
  EXPECT_EQ(file->permissions, "-644");
  EXPECT_EQ(file->owner, "anna staff");
  auto dir = parse(R"({"pathSuffix":"d","type":"DIRECTORY","length":0,"owner":"anna",
                       "permission":"755","modificationTime":-1000})");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_dir);
  EXPECT_FALSE(dir->size);
  EXPECT_EQ(dir->permissions, "d755");
  EXPECT_EQ(dir->owner, "anna");
  EXPECT_EQ(dir->mtime, core::FileTime(std::chrono::seconds(-1)));
  auto odd = parse(R"({"pathSuffix":"x","type":"directory","length":-5,
                       "modificationTime":1.5,"permission":7})");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->is_dir);
  EXPECT_FALSE(odd->size);
  EXPECT_FALSE(odd->mtime);
  EXPECT_EQ(odd->permissions, "");
  EXPECT_FALSE(parse(R"({"pathSuffix":"x","modificationTime":9223372036854775808})")->mtime);
  EXPECT_FALSE(parse(R"({"pathSuffix":""})"));
  EXPECT_FALSE(parse(R"({"type":"FILE"})"));
  EXPECT_EQ(hdfs::hdfs_form_encode({{"op", "LISTSTATUS_BATCH"}, {"startAfter", "a b#c/d"}}),
            "op=LISTSTATUS_BATCH&startAfter=a+b%23c%2Fd");
  EXPECT_EQ(hdfs::hdfs_path_text({}), "/");
  EXPECT_EQ(hdfs::hdfs_path_text({"a", "b"}, "c"), "/a/b/c");
}

TEST_F(HdfsServiceTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  EXPECT_NE(dynamic_cast<hdfs::HdfsBackend*>(make_backend(core::kProtocolHdfs).get()), nullptr);
}

TEST_F(HdfsServiceTest, ConnectSignsInAsTheHadoopUser) {
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  auto probe = cluster_.name_.requests().back();
  EXPECT_EQ(probe.target, "/webhdfs/v1/?op=GETFILESTATUS&user.name=anna");
  EXPECT_EQ(probe.header("Authorization"), "Basic YW5uYTpnYXRlLXBhc3M=");
  EXPECT_FALSE(hdfs_.home_path());

  cluster_.name_.clear();
  EXPECT_NE(connect(site("/gateway/default")), CommandResult::Ok);
  EXPECT_TRUE(cluster_.name_.requests().back().target.starts_with(
      "/gateway/default/webhdfs/v1/?op=GETFILESTATUS"));

  cluster_.name_.clear();
  ASSERT_EQ(connect(site(), "anna", ""), CommandResult::Ok);
  EXPECT_FALSE(cluster_.name_.requests().back().has_header("Authorization"));
  EXPECT_EQ(connect(site(), "anna", "pw", core::LogonType::Anonymous), CommandResult::FailedFinal);
  EXPECT_EQ(cluster_.name_.requests().back().target, "/webhdfs/v1/?op=GETFILESTATUS");
  EXPECT_TRUE(
      logged("The name node refused the sign-in. Check the user name (and password, "
             "behind a gateway)."));

  cluster_.name_.route("GET", "/webhdfs/v1/", [](auto&) { return FakeResponse::json("{}"); });
  EXPECT_EQ(connect(site()), CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged("This doesn't look like a WebHDFS server. Check the address and HTTP port "
             "(9870 on Hadoop 3)."));
  EXPECT_FALSE(hdfs_.is_connected());
}

TEST_F(HdfsServiceTest, ListingsPageWithBatchesOrFallBackToOneRequest) {
  for (int i = 0; i < 5; ++i) cluster_.files[fmt::format("/d/f {}", i)] = "12345";
  cluster_.folders.insert("/d");
  cluster_.folders.insert("/d/sub");
  cluster_.page_size = 2;
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  auto listing = list({"d"});
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 6u);
  EXPECT_EQ(listing->entries[0].name, "f 0");
  EXPECT_EQ(listing->entries[0].size, 5u);
  EXPECT_EQ(listing->entries[5].name, "sub");
  EXPECT_TRUE(listing->entries[5].is_dir);
  const auto pages = ops("LISTSTATUS_BATCH");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[1].target, "/webhdfs/v1/d?op=LISTSTATUS_BATCH&user.name=anna&startAfter=f+1");
  EXPECT_EQ(hdfs_.home_path(), path({"d"}));

  cluster_.batch = false;
  cluster_.name_.clear();
  ASSERT_EQ(list({"d"})->entries.size(), 6u);
  ASSERT_EQ(list({})->entries.size(), 1u);
  EXPECT_EQ(ops("LISTSTATUS_BATCH").size(), 1u);
  EXPECT_EQ(ops("LISTSTATUS").size(), 2u);
}

TEST_F(HdfsServiceTest, FilesGoThroughTheDataNodeWithoutTheSignIn) {
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  for (const std::uint64_t size : {0ull, 1ull, 2ull << 20}) {
    const auto source = local_.path() / fmt::format("source-{}", size);
    test::write_random_file(source, size, size + 11);
    ASSERT_EQ(transfer(source, {"up"}, "a #1", true), CommandResult::Ok) << size;
    EXPECT_EQ(cluster_.files.at("/up/a #1").size(), size);
    const auto copy = local_.path() / fmt::format("copy-{}", size);
    ASSERT_EQ(transfer(copy, {"up"}, "a #1", false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source)) << size;
  }
  EXPECT_EQ(ops("CREATE").back().target,
            "/webhdfs/v1/up/a%20%231?op=CREATE&user.name=anna&overwrite=true");
  EXPECT_EQ(ops("OPEN").back().target, "/webhdfs/v1/up/a%20%231?op=OPEN&user.name=anna&offset=0");
  EXPECT_TRUE(ops("SETTIMES").empty());
  for (const auto& r : cluster_.data_.requests()) EXPECT_FALSE(r.has_header("Authorization"));

  // Times go across both ways when asked.
  const auto source = local_.path() / "source-1";
  std::filesystem::last_write_time(source,
                                   std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                       std::chrono::sys_days(std::chrono::year(2020) / 1 / 2))));
  ASSERT_EQ(transfer(source, {}, "timed", true, false, std::nullopt, true), CommandResult::Ok);
  EXPECT_EQ(cluster_.times["/timed"], 1577923200000);
  const auto copy = local_.path() / "timed";
  ASSERT_EQ(transfer(copy, {}, "timed", false, false, std::nullopt, true), CommandResult::Ok);
  EXPECT_EQ(std::chrono::file_clock::to_sys(std::filesystem::last_write_time(copy)),
            std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(2020) / 1 / 2)));
}

TEST_F(HdfsServiceTest, ResumedDownloadsAreCheckedAgainstTheRemoteSize) {
  const std::string remote = "0123456789abcdefghij";
  cluster_.files["/r"] = remote;
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  struct Case {
    std::string name;
    std::string local;
    std::optional<std::uint64_t> size;
    bool honour_offset;
    std::string line;
    std::size_t opens;
  };
  const std::vector<Case> cases = {
      {"appended", "0123456789", remote.size(), true, "Resuming from byte 10", 1},
      {"complete", remote, remote.size(), true, "The local copy is already complete", 0},
      // Longer than the remote file: the local end starts it over from byte 0.
      {"longer", remote + "stale", remote.size(), true, "", 1},
      {"offset ignored", "0123456789", remote.size(), false,
       "The local copy doesn't match the file on the server, so the whole file is being "
       "downloaded",
       2},
      {"size unknown", "0123", std::nullopt, true, "Resuming from byte 4", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.honour_offset = c.honour_offset;
    cluster_.name_.clear();
    const auto local = local_.path() / c.name;
    test::write_partial_download(local, c.local);
    ASSERT_EQ(transfer(local, {}, "r", false, true, c.size), CommandResult::Ok);
    EXPECT_EQ(test::read_file(local), remote);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line));
    }
    EXPECT_EQ(ops("OPEN").size(), c.opens);
  }
}

TEST_F(HdfsServiceTest, DataNodeAddressesAreChecked) {
  cluster_.files["/f"] = "data";
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  const auto redirect_to = [&](std::string location) {
    cluster_.name_.route("GET", "/webhdfs/v1/f", [location](const RecordedRequest& r) {
      if (test::hdfs_query_value(r.query, "op") != "OPEN") return FakeResponse::text(400, "");
      return FakeResponse::redirect(307, location);
    });
  };
  redirect_to("ftp://127.0.0.1/f");
  EXPECT_EQ(transfer(local_.path() / "a", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged("The name node sent an invalid data node address"));
  // A relative location is read against the name node's address.
  redirect_to("/direct");
  cluster_.name_.route("GET", "/direct", [](auto&) { return FakeResponse::text(200, "moved"); });
  EXPECT_EQ(transfer(local_.path() / "b", {}, "f", false), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_.path() / "b"), "moved");
  // A gateway that answers the read itself.
  cluster_.name_.route("GET", "/webhdfs/v1/f",
                       [](auto&) { return FakeResponse::text(200, "gateway data"); });
  EXPECT_EQ(transfer(local_.path() / "c", {}, "f", false), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_.path() / "c"), "gateway data");
  // A gateway that answers CREATE without saying where the data goes.
  cluster_.name_.route("PUT", "/webhdfs/v1/g", [](auto&) { return FakeResponse::json("{}"); });
  EXPECT_EQ(transfer(local_.path() / "c", {}, "g", true), CommandResult::Failed);
  EXPECT_TRUE(logged("The name node didn't say where to send the file"));
}

TEST_F(HdfsServiceTest, AnEncryptedNameNodeNeverSendsDataInClear) {
  FakeHttpService secure({.tls = true});
  secure.route_prefix("GET", "/webhdfs/v1/", [&](const RecordedRequest& r) {
    if (test::hdfs_query_value(r.query, "op") == "GETFILESTATUS") {
      return FakeResponse::json(R"({"FileStatus":{"pathSuffix":""}})");
    }
    return FakeResponse::redirect(307, cluster_.data_.url("/data/f?op=OPEN&offset=0"));
  });
  core::Server server = site();
  server.host = secure.url("/");
  ASSERT_EQ(connect(server), CommandResult::Ok);
  EXPECT_EQ(transfer(local_.path() / "f", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged("The name node sent an invalid data node address"));
  EXPECT_EQ(cluster_.data_.request_count(), 0u);

  // A gateway that names a plain http data node in its JSON answer is refused the same way.
  secure.route_prefix("PUT", "/webhdfs/v1/", [&](const RecordedRequest&) {
    return FakeResponse::json(
        fmt::format(R"({{"Location":"{}"}})", cluster_.data_.url("/data/up?op=CREATE")));
  });
  test::write_file(local_.path() / "up", "secret");
  seen_.clear();
  EXPECT_EQ(transfer(local_.path() / "up", {}, "up", true), CommandResult::Failed);
  EXPECT_TRUE(logged("The name node sent an invalid data node address"));
  EXPECT_EQ(cluster_.data_.request_count(), 0u);
}

TEST_F(HdfsServiceTest, FolderAndFileOperations) {
  cluster_.files = {{"/docs/x", "x"}, {"/docs/z", "z"}, {"/docs/taken", "t"}};
  cluster_.folders.insert("/docs");
  ASSERT_EQ(connect(site()), CommandResult::Ok);
  EXPECT_EQ(run(hdfs_.mkdir(context(), path({"a", "b"}))), CommandResult::Ok);
  EXPECT_TRUE(cluster_.folders.contains("/a/b"));
  EXPECT_EQ(run(hdfs_.rmdir(context(), path({}), "a")), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /a not found"));
  EXPECT_EQ(ops("DELETE").back().target, "/webhdfs/v1/a?op=DELETE&user.name=anna&recursive=false");
  EXPECT_EQ(run(hdfs_.rmdir(context(), path({"a"}), "b")), CommandResult::Ok);

  EXPECT_EQ(run(hdfs_.delete_files(context(), path({"docs"}), {"x", "y", "z"})),
            CommandResult::Failed);
  EXPECT_TRUE(logged("File /docs/y not found"));
  EXPECT_FALSE(cluster_.files.contains("/docs/z"));

  cluster_.files["/docs/x"] = "x";
  EXPECT_EQ(run(hdfs_.rename(context(), path({"docs"}), "x", path({"docs"}), "taken")),
            CommandResult::Failed);
  EXPECT_TRUE(logged("/docs/taken already exists."));
  EXPECT_EQ(cluster_.files["/docs/taken"], "t");
  EXPECT_EQ(run(hdfs_.rename(context(), path({"docs"}), "nope", path({"docs"}), "free")),
            CommandResult::Failed);
  EXPECT_TRUE(
      logged("Could not rename /docs/nope to /docs/free. Check that it exists and the new "
             "name isn't taken."));
  EXPECT_EQ(run(hdfs_.rename(context(), path({"docs"}), "x", path({"a"}), "moved")),
            CommandResult::Ok);
  EXPECT_EQ(cluster_.files["/a/moved"], "x");

  for (const auto& [mode, ok] : std::vector<std::pair<std::string, bool>>{{"755", true},
                                                                          {"0755", true},
                                                                          {"7", true},
                                                                          {" 644 ", true},
                                                                          {"", false},
                                                                          {"12345", false},
                                                                          {"75a", false},
                                                                          {"8", false}}) {
    cluster_.name_.clear();
    EXPECT_EQ(run(hdfs_.chmod(context(), path({"a"}), "moved", mode)),
              ok ? CommandResult::Ok : CommandResult::Failed)
        << mode;
    EXPECT_EQ(cluster_.name_.request_count(), ok ? 1u : 0u) << mode;
  }
  EXPECT_TRUE(logged("Enter the permissions as an octal number such as 755"));
  EXPECT_EQ(run(hdfs_.raw_command(context(), "x")), CommandResult::Unsupported);

  run(hdfs_.disconnect(context()));
  EXPECT_EQ(run(hdfs_.mkdir(context(), path({"q"}))), CommandResult::NotConnected);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
