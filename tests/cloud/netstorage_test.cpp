// The Akamai NetStorage backend against the fake upload account, which recomputes every
// request's ACS signature: settings and the check listing, the dir reply's entries, listing,
// uploads and downloads compared by SHA-256 with resume, folders, deletion and renames.
#include "engine/cloud/netstorage/netstorage.hpp"

#include <gtest/gtest.h>

#include <set>

#include "azure_fixture.hpp"
#include "support/fake_netstorage.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using netstorage::NetStorageBackend;
using test::FakeNetStorage;

// The encoder leaves "/" and "~" alone and percent-encodes each remaining special byte in
// uppercase hex: a space becomes %20, "+" becomes %2B, and the two UTF-8 bytes c3 a9 become
// %C3%A9.
TEST(NetStorageSigningTest, SignatureAndPathEncoding) {
  EXPECT_EQ(netstorage::netstorage_encode_path("/123456/a b/c~d/\xc3\xa9+x.txt"),
            "/123456/a%20b/c~d/%C3%A9%2Bx.txt");
  // The time and the unique id are passed in, not read from a clock or generator, so the same
  // inputs must give the same data line and signature on each run.
  const auto auth = netstorage::netstorage_sign("key1", "abcdefghij", "/123456/dir/a.txt",
                                                "version=1&action=download", 1700000000, 42);
  EXPECT_EQ(auth.data, "5, 0.0.0.0, 0.0.0.0, 1700000000, 42, key1");
  // HMAC-SHA256 of the data, path and action line under the key, computed independently:
  // printf '%s' "5, 0.0.0.0, 0.0.0.0, 1700000000, 42, key1/123456/dir/a.txt
  // x-akamai-acs-action:version=1&action=download
  // " | openssl dgst -sha256 -hmac abcdefghij -binary | base64
  EXPECT_EQ(auth.signature, "exQ1T9ch79NsLrAzUDxzqOmSKiRYpCeT8PpFGPSGml4=");
}

TEST(NetStorageSigningTest, DirReplyEntries) {
  // Ten elements, of which five must survive. Each of the others breaks one rule: a name with a
  // slash, an unknown type, an empty name, base64 with wrong padding, and an element that isn't
  // "file".
  const std::string body =
      "<stat directory=\"/123456\">"
      "<file type=\"file\" name=\"a\" size=\"12\" mtime=\"1700000000\"/>"
      "<file type=\"dir\" name_base64=\"YiBj\"/>"
      "<file type=\"file\" name=\"x/y\"/>"
      "<file type=\"weird\" name=\"d\"/>"
      "<file type=\"file\" name=\"\"/>"
      "<file type=\"symlink\" name=\"l\" size=\"+7\" mtime=\"-5\"/>"
      "<file type=\"file\" name=\"n\" size=\"-1\" mtime=\"99999999999999999999\"/>"
      "<file type=\"file\" name_base64=\"YiBj\" name=\"\"/>"
      "<file type=\"file\" name_base64=\"YiBj=\"/>"
      "<other type=\"file\" name=\"o\"/>"
      "</stat>";
  auto entries = netstorage::netstorage_parse_dir(body);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 5u);
  const auto& a = (*entries)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.size, 12u);
  EXPECT_EQ(a.mtime, core::FileTime(std::chrono::seconds(1700000000)));
  EXPECT_FALSE(a.is_dir);
  EXPECT_EQ((*entries)[1].name, "b c");
  EXPECT_TRUE((*entries)[1].is_dir);
  // A missing size stays unset instead of turning into 0.
  EXPECT_FALSE((*entries)[1].size.has_value());
  EXPECT_EQ((*entries)[2].name, "l");
  // A leading plus sign is accepted in a number, and a negative mtime gives a time before 1970.
  EXPECT_EQ((*entries)[2].size, 7u);
  EXPECT_EQ((*entries)[2].mtime, core::FileTime(std::chrono::seconds(-5)));
  EXPECT_EQ((*entries)[3].name, "n");
  // A negative size and an mtime too large for 64 bits cost the entry only those two fields; the
  // entry itself is kept.
  EXPECT_FALSE((*entries)[3].size || (*entries)[3].mtime);
  // name_base64 wins even when an empty plain name follows it. The same name already stands at
  // index 1, so the parser doesn't merge duplicates.
  EXPECT_EQ((*entries)[4].name, "b c");
  // Truncated XML must be an error, since an empty result would look like an empty folder.
  EXPECT_FALSE(netstorage::netstorage_parse_dir("<stat><file").has_value());
}

class NetStorageTest : public AzureBackendTest {
 protected:
  core::Server site(std::string path = "/123456/") {
    core::Server server;
    server.protocol = core::kProtocolNetStorage;
    // The trailing slashes have to be trimmed on connecting: base_url() is later compared with the
    // bare endpoint.
    server.host = fake_.endpoint() + "//";
    core::server_set_extra_setting(server, "path", path);
    return server;
  }
  core::Credentials key(std::string name = FakeNetStorage::kKeyName,
                        std::string secret = FakeNetStorage::kKey) {
    core::Credentials credentials;
    credentials.user = std::move(name);
    credentials.password = std::move(secret);
    return credentials;
  }
  // ASSERT_EQ needs a function that returns void, and its failure leaves only this helper, not the
  // calling test.
  void connect_ok() {
    ASSERT_EQ(connect(backend_, site(), key()), CommandResult::Ok) << logs_text();
  }
  std::string logs_text() {
    std::string out;
    for (const auto& line : seen_logs()) out += line + "\n";
    return out;
  }

  // Declared before the backend, so it is destroyed after it and the backend never outlives the
  // account it talks to.
  FakeNetStorage fake_;
  NetStorageBackend backend_;
};

TEST_F(NetStorageTest, ConnectsWithTheCheckListingAndRefusesWhatCannotWork) {
  connect_ok();
  EXPECT_TRUE(logged("Connecting to NetStorage\u2026"));
  EXPECT_TRUE(logged("Connected"));
  EXPECT_EQ(backend_.cp_code_path(), "/123456");
  EXPECT_EQ(backend_.base_url(), fake_.endpoint());
  // Connecting alone sets no home path; a successful listing does, as the next test shows.
  EXPECT_FALSE(backend_.home_path().has_value());

  // The first three paths hold an empty, "." or ".." segment and get the path message, and the
  // fourth row lacks a key name. The last two rows are well formed and fail on the status the fake
  // account returns: 403 for a wrong key, 404 for an unknown path.
  const struct {
    core::Server server;
    core::Credentials credentials;
    std::string line;
  } refusals[] = {
      {site(" 123456//x "), key(), "Enter your CP code (and folder) as the path, e.g. /123456."},
      {site("./123456"), key(), "Enter your CP code (and folder) as the path, e.g. /123456."},
      {site("123456/.."), key(), "Enter your CP code (and folder) as the path, e.g. /123456."},
      {site(), key(""), "Enter the upload account's key name as user and its key as password."},
      {site(), key(FakeNetStorage::kKeyName, "wrong"), "The server returned 403 Forbidden"},
      {site("/999"), key(), "The server returned 404 Not Found"},
  };
  for (const auto& r : refusals) {
    NetStorageBackend backend;
    EXPECT_EQ(connect(backend, r.server, r.credentials), CommandResult::FailedFinal) << r.line;
    EXPECT_FALSE(backend.is_connected());
    EXPECT_TRUE(logged(r.line)) << r.line << "\n" << logs_text();
  }
  // A host of nothing but spaces counts as no host.
  core::Server empty = site();
  empty.host = "  ";
  NetStorageBackend backend;
  EXPECT_EQ(connect(backend, empty, key()), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Enter the NetStorage HTTP API host name, e.g. "));

  // A redirect is not followed: it fails like any other status outside 200-299.
  fake_.service().route("GET", "/123456/moved", [](const test::RecordedRequest&) {
    return test::FakeResponse::redirect(302, "/123456");
  });
  const std::size_t before = fake_.service().request_count();
  EXPECT_EQ(list(backend_, "/moved").error(), CommandResult::Failed);
  // Exactly one more request proves that the redirect's target, which exists and would have
  // listed, was not asked for.
  EXPECT_EQ(fake_.service().request_count(), before + 1);
}

TEST_F(NetStorageTest, ListsTransfersAndResumes) {
  fake_.add_folder("/123456/a b");
  fake_.add_file("/123456/a b/\xc3\xa9t\xc3\xa9.txt", "summer", 1700000000);
  connect_ok();
  // Paths are relative to the configured "/123456". Folders are shown with a trailing slash and
  // files with their size, so "summer" gives ":6" below.
  EXPECT_EQ(listed(backend_, "/"), std::vector<std::string>{"a b/"});
  EXPECT_EQ(backend_.home_path(), remote("/"));
  EXPECT_EQ(listed(backend_, "/a b"), std::vector<std::string>{"\xc3\xa9t\xc3\xa9.txt:6"});
  // The home path follows the latest listing, from "/" to "/a b".
  EXPECT_EQ(backend_.home_path(), remote("/a b"));

  const auto source = local_ / "source.bin";
  test::write_random_file(source, 300000, 5);
  ASSERT_EQ(transfer(backend_, true, source, "/a b", "up load.bin"), CommandResult::Ok)
      << logs_text();
  EXPECT_EQ(fake_.file("/123456/a b/up load.bin"), test::read_file(source));
  // The upload carries the local file's time. With no time stored, value_or(0) makes this check
  // fail.
  EXPECT_GT(fake_.file_mtime("/123456/a b/up load.bin").value_or(0), 1600000000);
  const auto copy = local_ / "copy.bin";
  ASSERT_EQ(transfer(backend_, false, copy, "/a b", "up load.bin"), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source));

  // Two requests in the same second still differ in their unique id.
  const auto ids = fake_.unique_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  const auto partial = local_ / "partial.bin";
  // Written with the same last argument as the source, so these 1000 bytes must be its first 1000.
  // The resume appends after them, and the hashes below match only if that holds.
  test::write_random_file(partial, 1000, 5);
  test::mark_partial_download(partial);
  forget_logs();
  ASSERT_EQ(transfer(backend_, false, partial, "/a b", "up load.bin", true), CommandResult::Ok);
  // The range starts at the local size: 1000 bytes are there, so the byte at offset 1000 is the
  // first one wanted.
  EXPECT_EQ(fake_.service().requests().back().header("Range"), "bytes=1000-");
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  // The local file now has all 300000 bytes, so resuming again succeeds with nothing left to
  // fetch.
  ASSERT_EQ(transfer(backend_, false, partial, "/a b", "up load.bin", true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));

  // A file from before 1970 is sent without a time.
  const auto old = local_ / "old.txt";
  test::write_file(old, "x");
  // The time set is second 0 itself, so the epoch too is sent without a time. The conversion is
  // needed because the file clock may count from another epoch than the system clock.
  std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::from_sys(
                                            std::chrono::sys_seconds(std::chrono::seconds(0))));
  ASSERT_EQ(transfer(backend_, true, old, "/", "old.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().requests().back().header("X-Akamai-ACS-Action"),
            "version=1&action=upload");
}

TEST_F(NetStorageTest, FoldersDeletionAndRenames) {
  fake_.add_folder("/123456/a");
  fake_.add_folder("/123456/c");
  fake_.add_file("/123456/a/b.txt", "b");
  fake_.add_file("/123456/a/one", "1");
  fake_.add_file("/123456/a/three", "3");
  connect_ok();

  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/a/new"))), CommandResult::Ok);
  EXPECT_TRUE(fake_.has_folder("/123456/a/new"));
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/a"), "new")), CommandResult::Ok);
  EXPECT_FALSE(fake_.has_folder("/123456/a/new"));
  const std::size_t before = fake_.service().request_count();
  // "." in the root and ".." in "/a" both lead to the root. Each is refused before a request goes
  // out, which the unchanged count shows.
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/"), ".")), CommandResult::Failed);
  EXPECT_TRUE(logged("The root folder can't be removed"));
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/a"), "..")), CommandResult::Failed);
  EXPECT_EQ(fake_.service().request_count(), before);

  EXPECT_EQ(run(backend_.rename(pooled(), remote("/a"), "b.txt", remote("/c"), "b.txt")),
            CommandResult::Ok);
  // The destination is the full path including "/123456". As a value within the action its slashes
  // are encoded as %2F, unlike those of a request path.
  EXPECT_EQ(fake_.service().requests().back().header("X-Akamai-ACS-Action"),
            "version=1&action=rename&destination=%2F123456%2Fc%2Fb.txt");
  EXPECT_EQ(fake_.file("/123456/c/b.txt"), "b");
  // Renaming a file to its own name and folder succeeds.
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/c"), "b.txt", remote("/c"), "b.txt")),
            CommandResult::Ok);
  EXPECT_TRUE(logged("Renaming /c/b.txt to /c/b.txt"));

  // The second of three is missing: the third is still deleted, the failure reported.
  EXPECT_EQ(run(backend_.delete_files(pooled(), remote("/a"), {"one", "two", "three"})),
            CommandResult::Failed);
  EXPECT_FALSE(fake_.file("/123456/a/one") || fake_.file("/123456/a/three"));

  // No file "x" exists here: the answer is Unsupported whatever the name.
  EXPECT_EQ(run(backend_.chmod(pooled(), remote("/a"), "x", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("NetStorage has no file permissions to change"));
  run(backend_.disconnect(pooled()));
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_FALSE(backend_.home_path().has_value());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
