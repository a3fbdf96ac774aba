// The WebDAV backend against Apache's mod_dav, over plain HTTP and over TLS: listings of
// awkward names, folders made with their parents and removed only when empty, the redirect
// Apache gives a folder's DELETE, renames that never replace, and files of 0 B, 1 B and
// 100 MiB moved both ways and compared by SHA-256, with a resumed download.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/apache_peer.hpp"
#include "support/temp_dir.hpp"
#include "webdav_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

namespace fs = std::filesystem;

class WebDavApacheTest : public WebDavTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    try {
      peer_.emplace(test::start_apache({.tls = GetParam()}));
    } catch (const std::exception& error) {
      FAIL() << "Apache did not start: " << error.what();
    }
    ASSERT_EQ(
        connect(site(peer_->url(), GetParam() ? core::kProtocolWebDavs : core::kProtocolWebDav),
                password(peer_->user, peer_->password)),
        CommandResult::Ok);
  }

  fs::path served(const std::string& relative) const { return peer_->root / relative; }

  std::optional<test::ApachePeer> peer_;
  test::TempDir local_;
};

TEST_P(WebDavApacheTest, AWrongPasswordIsFinal) {
  EXPECT_EQ(connect(site(peer_->url(), GetParam() ? core::kProtocolWebDavs : core::kProtocolWebDav),
                    password(peer_->user, "wrong")),
            CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Sign-in failed"));
  EXPECT_FALSE(dav_.is_connected());
}

TEST_P(WebDavApacheTest, ListingShowsAwkwardNamesAsTheyAre) {
  peer_->write("with space.txt", "abc");
  peer_->write("100% sure.txt", "");
  peer_->write("caf\xC3\xA9 \xC3\xBCn\xC3\xAF.txt", "x");
  peer_->make_dir("sub dir");
  peer_->write("sub dir/inner #1.txt", "12345");

  auto listing = list(path({}));
  ASSERT_TRUE(listing);
  std::map<std::string, DirEntry> by_name;
  for (const auto& entry : listing->entries) by_name[entry.name] = entry;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name.at("with space.txt").size, 3u);
  EXPECT_EQ(by_name.at("100% sure.txt").size, 0u);
  EXPECT_EQ(by_name.at("caf\xC3\xA9 \xC3\xBCn\xC3\xAF.txt").size, 1u);
  EXPECT_TRUE(by_name.at("sub dir").is_dir);
  EXPECT_FALSE(by_name.at("sub dir").size);
  EXPECT_EQ(by_name.at("with space.txt").mtime_precision, kTimePrecisionSecond);

  auto inner = list(path({"sub dir"}));
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->entries.size(), 1u);
  EXPECT_EQ(inner->entries[0].name, "inner #1.txt");
  EXPECT_EQ(inner->entries[0].size, 5u);

  EXPECT_FALSE(list(path({"missing"})));
  EXPECT_TRUE(logged("Folder /missing not found"));
}

TEST_P(WebDavApacheTest, FoldersAreMadeWithParentsAndRemovedOnlyWhenEmpty) {
  EXPECT_EQ(mkdir(path({"a", "b c", "d"})), CommandResult::Ok);
  EXPECT_TRUE(fs::is_directory(served("a/b c/d")));
  EXPECT_EQ(mkdir(path({"a"})), CommandResult::Ok);  // already there

  EXPECT_EQ(rmdir(path({"a"}), "b c"), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /a/b c isn't empty"));
  EXPECT_EQ(rmdir(path({"a", "b c"}), "d"), CommandResult::Ok);
  EXPECT_FALSE(fs::exists(served("a/b c/d")));
  EXPECT_EQ(rmdir(path({}), "/"), CommandResult::Failed);

  // Apache redirects a folder's DELETE without the final "/"; following it would remove the
  // folder with everything in it.
  peer_->write("a/b c/keep.txt", "keep");
  EXPECT_EQ(delete_files(path({"a"}), {"b c"}), CommandResult::Failed);
  EXPECT_EQ(test::read_file(served("a/b c/keep.txt")), "keep");
  EXPECT_TRUE(dav_.is_connected());
}

TEST_P(WebDavApacheTest, DeletingFilesGoesOnPastAMissingOne) {
  peer_->write("x.txt", "x");
  peer_->write("y z.txt", "y");
  EXPECT_EQ(delete_files(path({}), {"x.txt", "missing.txt", "y z.txt"}), CommandResult::Failed);
  EXPECT_FALSE(fs::exists(served("x.txt")));
  EXPECT_FALSE(fs::exists(served("y z.txt")));
  EXPECT_EQ(delete_files(path({}), {}), CommandResult::Ok);
}

TEST_P(WebDavApacheTest, RenamesMoveButNeverReplace) {
  peer_->write("a.txt", "a");
  peer_->write("taken.txt", "taken");
  peer_->write("folder/inner.txt", "inner");

  EXPECT_EQ(rename(path({}), "a.txt", path({}), "b%.txt"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(served("b%.txt")), "a");
  EXPECT_FALSE(fs::exists(served("a.txt")));

  EXPECT_EQ(rename(path({}), "b%.txt", path({}), "taken.txt"), CommandResult::Failed);
  EXPECT_TRUE(logged("/taken.txt already exists"));
  EXPECT_EQ(test::read_file(served("taken.txt")), "taken");
  EXPECT_EQ(test::read_file(served("b%.txt")), "a");

  peer_->make_dir("new place");
  EXPECT_EQ(rename(path({}), "folder", path({"new place"}), "moved"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(served("new place/moved/inner.txt")), "inner");
  EXPECT_FALSE(fs::exists(served("folder")));
  EXPECT_EQ(rename(path({}), "gone.txt", path({}), "x.txt"), CommandResult::Failed);
  EXPECT_TRUE(logged("/gone.txt not found"));
}

TEST_P(WebDavApacheTest, FilesGoBothWaysUnchanged) {
  const std::pair<const char*, std::uint64_t> files[] = {
      {"empty.bin", 0}, {"one.bin", 1}, {"big file.bin", 100u << 20}};
  for (const auto& [name, size] : files) {
    const fs::path source = local_ / name;
    test::write_random_file(source, size, size + 1);
    const std::string expected = test::sha256_of_file(source);
    // The first upload meets the missing folder and creates it.
    ASSERT_EQ(transfer(source.string(), path({"up load"}), name, true), CommandResult::Ok) << name;
    EXPECT_EQ(test::sha256_of_file(served(std::string("up load/") + name)), expected) << name;

    const fs::path copy = local_ / (std::string("copy of ") + name);
    ASSERT_EQ(transfer(copy.string(), path({"up load"}), name, false), CommandResult::Ok) << name;
    EXPECT_EQ(test::sha256_of_file(copy), expected) << name;
  }
}

TEST_P(WebDavApacheTest, ADownloadResumesWhereTheLocalCopyEnds) {
  const fs::path source = local_ / "source.bin";
  test::write_random_file(source, (1u << 20) + 123, 9);
  peer_->write("r.bin", test::read_file(source));
  const fs::path partial = local_ / "r.bin";
  test::write_random_file(partial, 300000, 9);  // the first 300000 bytes of the same file

  ASSERT_EQ(transfer(partial.string(), path({}), "r.bin", false, true), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  EXPECT_FALSE(
      logged("The server ignored the resume request, so the whole file is being "
             "downloaded"));

  // Apache's 416 does not say the file's size: the complete copy is recognised all the same.
  ASSERT_EQ(transfer(partial.string(), path({}), "r.bin", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));

  // A local file longer than the remote one is not taken for a complete copy: the whole file
  // is fetched again beside it and takes its place.
  test::write_random_file(partial, (1u << 20) + 200, 9);
  ASSERT_EQ(transfer(partial.string(), path({}), "r.bin", false, true), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  EXPECT_TRUE(
      logged("The local copy doesn't match the file on the server, so the whole file is being "
             "downloaded"));
}

INSTANTIATE_TEST_SUITE_P(Apache, WebDavApacheTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quillon::engine::cloud::testing
