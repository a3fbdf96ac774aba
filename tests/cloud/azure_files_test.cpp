// The Azure Files backend against the fake share, which recomputes every request's Shared Key
// signature: sign-in, listing in pages with folders and mapped names, uploads in ranges and
// downloads compared by SHA-256, resume, folders made with their parents, deletion, renames,
// and the clean-up of an upload that failed or was cancelled.
#include <gtest/gtest.h>

#include "azure_fixture.hpp"
#include "engine/cloud/azure/files_backend.hpp"
#include "support/fake_azure_files.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using azure::AzureFilesBackend;
using test::FakeAzureFiles;

class AzureFilesTest : public AzureBackendTest {
 protected:
  core::Server site(std::string chunk_mib = "") {
    core::Server server;
    server.protocol = core::kProtocolAzureFiles;
    server.host = share_.endpoint();
    server.port = 0;
    core::server_set_extra_setting(server, "share_name", FakeAzureFiles::kShare);
    if (!chunk_mib.empty()) core::server_set_extra_setting(server, "chunk_size", chunk_mib);
    return server;
  }
  core::Credentials key(std::string password = FakeAzureFiles::kKey) {
    core::Credentials credentials;
    credentials.user = FakeAzureFiles::kAccount;
    credentials.password = std::move(password);
    return credentials;
  }
  void connect_ok(std::string chunk_mib = "") {
    ASSERT_EQ(connect(backend_, site(chunk_mib), key()), CommandResult::Ok) << testing_logs();
  }
  std::string testing_logs() {
    std::string out;
    for (const auto& line : seen_logs()) out += line + "\n";
    return out;
  }
  std::size_t requests_with(std::string_view method, std::string_view query_part) {
    std::size_t n = 0;
    for (const auto& r : share_.service().requests()) {
      if (r.method == method && r.query.find(query_part) != std::string::npos) ++n;
    }
    return n;
  }

  FakeAzureFiles share_;
  AzureFilesBackend backend_;
};

TEST_F(AzureFilesTest, SignsInWithKeyOrSasAndRefusesAWrongKey) {
  connect_ok();
  EXPECT_TRUE(logged("Connected to share share"));
  EXPECT_FALSE(backend_.home_path().has_value());

  // A SAS URL in the password field: the user name is not used, the share not appended twice.
  AzureFilesBackend sas;
  core::Credentials credentials;
  credentials.password =
      share_.endpoint() + FakeAzureFiles::kShare + "?" + FakeAzureFiles::kSasQuery;
  EXPECT_EQ(connect(sas, site(), credentials), CommandResult::Ok);
  EXPECT_EQ(sas.connection()->base_url, share_.endpoint() + "share");
  EXPECT_EQ(listed(sas, "/"), std::vector<std::string>{});
  for (const auto& line : seen_logs()) EXPECT_EQ(line.find("fakesignature"), line.npos) << line;

  AzureFilesBackend wrong;
  EXPECT_EQ(connect(wrong, site(), key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")),
            CommandResult::FailedFinal);
  EXPECT_FALSE(wrong.is_connected());
  EXPECT_TRUE(logged(FakeAzureFiles::kAuthMessage));
  EXPECT_TRUE(logged("Sign-in failed. Check the account name and key, or the SAS URL."));

  struct Refusal {
    std::string password;
    std::string share;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"not base64!", "share", "The account key is missing or isn't valid base64."},
      {"http", "share", "The SAS URL isn't valid; it must be a URL with a signature"},
      {FakeAzureFiles::kKey, "", "No share name set in the site's settings."},
      {FakeAzureFiles::kKey, "other", "Share other not found (ShareNotFound)."},
  };
  for (const auto& r : refusals) {
    AzureFilesBackend backend;
    core::Server server = site();
    core::server_set_extra_setting(server, "share_name", r.share);
    EXPECT_EQ(connect(backend, server, key(r.password)), CommandResult::FailedFinal) << r.message;
    EXPECT_TRUE(logged(r.message)) << r.message;
  }
  // Without an endpoint the account name becomes part of the host: only as one label.
  const std::size_t before = share_.service().requests().size();
  for (const char* account : {"evil.example/x#", "Upper", "-edge", "a.b"}) {
    AzureFilesBackend backend;
    core::Server server = site();
    server.host.clear();
    core::Credentials credentials = key();
    credentials.user = account;
    EXPECT_EQ(connect(backend, server, credentials), CommandResult::FailedFinal) << account;
    EXPECT_TRUE(
        logged("The account name can't be part of a server address; enter the endpoint "
               "instead."))
        << account;
  }
  EXPECT_EQ(share_.service().requests().size(), before);
}

// Before any connect, and after a connect its settings refused, operations say "Not
// connected." and send nothing; a transfer says it between its opening and closing lines.
TEST_F(AzureFilesTest, WithoutAConnectionOperationsSayNotConnected) {
  AzureFilesBackend refused;
  core::Server no_share = site();
  core::server_set_extra_setting(no_share, "share_name", "");
  EXPECT_EQ(connect(refused, no_share, key()), CommandResult::FailedFinal);
  for (AzureFilesBackend* backend : {&backend_, &refused}) {
    forget_logs();
    EXPECT_EQ(list(*backend, "/").error(), CommandResult::NotConnected);
    EXPECT_EQ(run(backend->mkdir(pooled(), remote("/a"))), CommandResult::NotConnected);
    EXPECT_EQ(seen_logs(), (std::vector<std::string>{"Not connected.", "Not connected."}));
    forget_logs();
    EXPECT_EQ(transfer(*backend, false, local_ / "x", "/", "x"), CommandResult::NotConnected);
    EXPECT_EQ(seen_logs(),
              (std::vector<std::string>{"Downloading /x", "Not connected.", "Transfer failed"}));
  }
  EXPECT_EQ(share_.service().request_count(), 0u);
}

TEST_F(AzureFilesTest, ListsInPagesWithFoldersAndMappedNames) {
  share_.set_page_size(2);
  share_.add_folder("docs");
  share_.add_file("a.txt", "abc");
  share_.add_file("b\uFF1Ac", "12345");
  share_.add_file("name\uFF0E", "");
  share_.add_file("sl\uFF0Fash", "x");  // decodes to a name with "/": never listed
  connect_ok();
  EXPECT_EQ(listed(backend_, "/"),
            (std::vector<std::string>{"a.txt:3", "b:c:5", "docs/", "name.:0"}));
  EXPECT_EQ(requests_with("GET", "comp=list&include=Timestamps"), 3u);
  EXPECT_EQ(backend_.home_path(), remote("/"));
  EXPECT_EQ(list(backend_, "/missing").error(), CommandResult::Failed);
}

TEST_F(AzureFilesTest, UploadsInRangesAndDownloadsTheSameBytes) {
  connect_ok("1");
  const auto source = local_ / "source.bin";
  test::write_random_file(source, 2621440 + 7, 42);  // two and a half ranges of 1 MiB, and more
  ASSERT_EQ(transfer(backend_, true, source, "/new/deeper", "data.bin"), CommandResult::Ok)
      << testing_logs();
  EXPECT_TRUE(share_.has_folder("new") && share_.has_folder("new/deeper"));
  EXPECT_TRUE(logged("Created folder /new/deeper"));
  EXPECT_EQ(requests_with("PUT", "comp=range"), 3u);
  EXPECT_TRUE(share_.file_time("new/deeper/data.bin").has_value());

  const auto copy = local_ / "copy.bin";
  ASSERT_EQ(transfer(backend_, false, copy, "/new/deeper", "data.bin"), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source));

  // Resume: the local file holds the first 1000 bytes.
  const auto partial = local_ / "partial.bin";
  test::write_random_file(partial, 1000, 42);
  test::mark_partial_download(partial);
  forget_logs();
  ASSERT_EQ(transfer(backend_, false, partial, "/new/deeper", "data.bin", true), CommandResult::Ok);
  EXPECT_TRUE(logged("Resuming from byte 1000"));
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));

  // An empty file: create and properties, no range.
  const auto empty = local_ / "empty";
  test::write_file(empty, "");
  const std::size_t ranges = requests_with("PUT", "comp=range");
  ASSERT_EQ(transfer(backend_, true, empty, "/", "empty"), CommandResult::Ok);
  EXPECT_EQ(requests_with("PUT", "comp=range"), ranges);
  EXPECT_EQ(share_.file("empty"), "");
}

// A resumed download appends only a reply that starts at the local length: a 206 from another
// byte or the whole file sent to a ranged request is fetched or written again from byte 0, a
// range that ends early is continued, and the file ends as the share holds it.
TEST_F(AzureFilesTest, AResumedDownloadAppendsOnlyAReplyThatContinuesTheLocalFile) {
  connect_ok();
  const std::string remote = "0123456789";
  const auto from_of = [](const RecordedRequest& r) -> std::optional<std::uint64_t> {
    auto range = r.header("x-ms-range");
    if (!range) return std::nullopt;
    return std::stoull(range->substr(6));
  };
  struct Case {
    const char* name;
    test::FakeHandler handler;
    std::size_t requests;
  };
  const Case cases[] = {
      {"206 from byte 0",
       [&](const RecordedRequest& r) {
         if (!from_of(r)) return FakeResponse::text(200, remote, "");
         return FakeResponse::text(206, remote, "").with_header("Content-Range", "bytes 0-9/10");
       },
       2},
      {"range ignored", [&](const RecordedRequest&) { return FakeResponse::text(200, remote, ""); },
       1},
      {"two bytes a reply",
       [&](const RecordedRequest& r) {
         const std::uint64_t from = from_of(r).value_or(0);
         const std::uint64_t last = std::min<std::uint64_t>(from + 1, remote.size() - 1);
         return FakeResponse::text(206, remote.substr(from, last - from + 1), "")
             .with_header("Content-Range", fmt::format("bytes {}-{}/10", from, last));
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    share_.service().clear();
    share_.service().route("GET", "/share/f.bin", c.handler);
    const auto local = local_ / "f.bin";
    test::write_partial_download(local, "01234");
    forget_logs();
    ASSERT_EQ(transfer(backend_, false, local, "/", "f.bin", true), CommandResult::Ok)
        << testing_logs();
    EXPECT_EQ(test::read_file(local), remote);
    EXPECT_EQ(share_.service().request_count(), c.requests);
    EXPECT_TRUE(logged("Transfer complete"));
  }
}

TEST_F(AzureFilesTest, AFailedOrCancelledUploadDeletesTheIncompleteFile) {
  connect_ok("1");
  const auto source = local_ / "source.bin";
  test::write_random_file(source, 3 << 20, 7);
  share_.fail_ranges_after(1, 403);
  EXPECT_EQ(transfer(backend_, true, source, "/", "broken.bin"), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Deleting the incomplete remote file"));
  EXPECT_TRUE(logged("Transfer failed"));
  EXPECT_FALSE(share_.file("broken.bin").has_value());

  share_.fail_ranges_after(SIZE_MAX, 500);
  share_.stall_ranges(true);
  auto canceller = cancel_after(300ms);
  EXPECT_EQ(transfer(backend_, true, source, "/", "cancelled.bin"), CommandResult::Cancelled);
  EXPECT_TRUE(logged("Transfer cancelled"));
  // The clean-up ran although the session's cancel signal had been raised.
  EXPECT_FALSE(share_.file("cancelled.bin").has_value());
}

// The Files client follows no redirect: a rename whose PUT is sent elsewhere by a 307 fails
// and never reaches the other host with the SAS of its rename source; a redirected download
// fails too.
TEST_F(AzureFilesTest, ARedirectedRequestIsNeverFollowed) {
  share_.add_file("a/one", "1");
  AzureFilesBackend sas;
  core::Credentials credentials;
  credentials.password =
      share_.endpoint() + FakeAzureFiles::kShare + "?" + FakeAzureFiles::kSasQuery;
  ASSERT_EQ(connect(sas, site(), credentials), CommandResult::Ok) << testing_logs();

  test::FakeHttpService elsewhere;
  elsewhere.fallback(
      [](const test::RecordedRequest&) { return test::FakeResponse::text(200, ""); });
  for (const char* method : {"PUT", "HEAD"}) {
    share_.service().route(method, "/share/a/two", [&](const test::RecordedRequest& r) {
      return test::FakeResponse::redirect(307, elsewhere.url(r.path + "?" + r.query));
    });
  }
  EXPECT_EQ(run(sas.rename(pooled(), remote("/a"), "one", remote("/a"), "two")),
            CommandResult::Failed);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(share_.file("a/one"), "1");
  EXPECT_TRUE(logged("The server returned 307 Temporary Redirect"));
  for (const auto& line : seen_logs()) EXPECT_EQ(line.find("fakesignature"), line.npos) << line;

  // Nor is one within the share: a download sent to another file gets the redirect, not that
  // file's bytes.
  for (const char* method : {"GET", "HEAD"}) {
    share_.service().route(method, "/share/a/three", [&](const test::RecordedRequest& r) {
      return test::FakeResponse::redirect(307, share_.service().url("/share/a/one?" + r.query));
    });
  }
  const auto three = local_ / "three";
  EXPECT_EQ(transfer(sas, false, three, "/a", "three"), CommandResult::Failed);
  EXPECT_FALSE(std::filesystem::exists(three) && test::read_file(three) == "1");
}

TEST_F(AzureFilesTest, FoldersDeletionAndRenames) {
  share_.add_folder("a");
  share_.add_file("a/one", "1");
  share_.add_file("a/two", "22");
  share_.add_file("a/three", "333");
  connect_ok();

  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/a/b/c"))), CommandResult::Ok);
  EXPECT_TRUE(share_.has_folder("a/b/c"));
  forget_logs();
  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/a/b/c"))), CommandResult::Ok);
  EXPECT_FALSE(logged("Created folder"));

  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/a"), "b")), CommandResult::Failed);
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/a/b"), "c")), CommandResult::Ok);
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/a"), "..")), CommandResult::Failed);
  EXPECT_TRUE(logged("The root folder can't be removed."));

  // Renaming onto an existing file never replaces it; onto itself sends nothing.
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/a"), "one", remote("/a"), "two")),
            CommandResult::Failed);
  EXPECT_EQ(share_.file("a/two"), "22");
  const std::size_t before = share_.service().request_count();
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/a"), "one", remote("/a"), "one")),
            CommandResult::Ok);
  EXPECT_EQ(share_.service().request_count(), before);
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/a"), "one", remote("/a/b"), "moved")),
            CommandResult::Ok);
  EXPECT_EQ(share_.file("a/b/moved"), "1");
  EXPECT_FALSE(share_.file("a/one").has_value());
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/a"), "b", remote("/"), "bee")),
            CommandResult::Ok);
  EXPECT_EQ(share_.file("bee/moved"), "1");
  for (const auto& r : share_.service().requests()) {
    if (r.query.find("comp=rename") == std::string::npos) continue;
    EXPECT_EQ(r.header("x-ms-file-rename-replace-if-exists"), "false");
    if (r.query.find("restype=directory") == std::string::npos) {
      EXPECT_EQ(r.header("x-ms-file-rename-ignore-readonly"), "false");
    }
  }

  // Deleting three names of which the second is missing tries all three.
  EXPECT_EQ(run(backend_.delete_files(pooled(), remote("/a"), {"two", "missing", "three"})),
            CommandResult::Failed);
  EXPECT_FALSE(share_.file("a/two") || share_.file("a/three"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
