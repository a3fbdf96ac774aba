// The HTTP folder listing against Apache's mod_autoindex pages, over plain HTTP and TLS: names
// that need escaping or character references in the page, sizes and times from HEAD, files
// downloaded whole and resumed and compared by SHA-256.
#include <gtest/gtest.h>

#include <filesystem>

#include "httpindex_fixture.hpp"
#include "support/partial_download.hpp"
#include "support/apache_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

namespace fs = std::filesystem;

class HttpIndexApacheTest : public HttpIndexTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    try {
      peer_.emplace(test::start_apache({.tls = GetParam(), .index_pages = true}));
    } catch (const std::exception& error) {
      FAIL() << "Apache did not start: " << error.what();
    }
  }

  CommandResult connect_peer(std::string password = {}) {
    return connect(site(peer_->url()),
                   account(peer_->user, password.empty() ? peer_->password : password));
  }

  std::optional<test::ApachePeer> peer_;
  test::TempDir local_;
};

TEST_P(HttpIndexApacheTest, AWrongPasswordIsFinal) {
  EXPECT_EQ(connect_peer("wrong"), CommandResult::FailedFinal);
  EXPECT_FALSE(index_.is_connected());
}

TEST_P(HttpIndexApacheTest, PagesListTheirChildrenWithSizesAndTimes) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"with space.txt", "abc"},
      {"100% sure.txt", ""},
      {"R&D <draft>.txt", "12345"},
      {"quote\"s and 'apostrophes'.txt", "q"},
      {"caf\xC3\xA9 \xC3\xBCn\xC3\xAF.txt", "x"},
      {"what?.txt", "??"},
      {"#hash.txt", "#"},
      {"dots..txt", "d"},
  };
  for (const auto& [name, content] : files) peer_->write(name, content);
  peer_->make_dir("sub dir");
  peer_->write("sub dir/inner.txt", "inner!");
  ASSERT_EQ(connect_peer(), CommandResult::Ok);

  auto listing = list({});
  ASSERT_TRUE(listing);
  auto entries = by_name(*listing);
  ASSERT_EQ(entries.size(), files.size() + 1);
  for (const auto& [name, content] : files) {
    ASSERT_TRUE(entries.contains(name)) << name;
    // Apache answers the HEAD of an empty file without a Content-Length: no size is known.
    const std::optional<std::uint64_t> size =
        content.empty() ? std::nullopt : std::optional<std::uint64_t>(content.size());
    EXPECT_EQ(entries[name].size, size) << name;
    const auto on_disk = std::chrono::file_clock::to_sys(fs::last_write_time(peer_->root / name));
    EXPECT_EQ(entries[name].mtime, std::chrono::floor<std::chrono::seconds>(on_disk)) << name;
  }
  EXPECT_TRUE(entries.contains("sub dir/"));

  auto inner = list({"sub dir"});
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->entries.size(), 1u);
  EXPECT_EQ(inner->entries[0].name, "inner.txt");
  EXPECT_EQ(inner->entries[0].size, 6u);

  EXPECT_EQ(list({"missing"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /missing not found"));
}

TEST_P(HttpIndexApacheTest, FilesComeDownUnchangedAndResume) {
  const std::pair<const char*, std::uint64_t> files[] = {
      {"empty.bin", 0}, {"one.bin", 1}, {"some file.bin", 5u << 20}};
  for (const auto& [name, size] : files) {
    const fs::path source = local_ / (std::string("source ") + name);
    test::write_random_file(source, size, size + 3);
    peer_->write(std::string("d/") + name, test::read_file(source));
  }
  ASSERT_EQ(connect_peer(), CommandResult::Ok);
  for (const auto& [name, size] : files) {
    const fs::path copy = local_ / name;
    ASSERT_EQ(download(copy.string(), {"d"}, name), CommandResult::Ok) << name;
    EXPECT_EQ(test::sha256_of_file(copy),
              test::sha256_of_file(local_ / (std::string("source ") + name)))
        << name;
  }

  const fs::path source = local_ / "source some file.bin";
  const fs::path partial = local_ / "partial.bin";
  const std::uint64_t size = 5u << 20;
  test::write_random_file(partial, 300000, size + 3);  // the first 300000 bytes of the file
  test::mark_partial_download(partial);
  ASSERT_EQ(download(partial.string(), {"d"}, "some file.bin", true), CommandResult::Ok);
  EXPECT_TRUE(logged("Resuming from byte 300000"));
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));

  ASSERT_EQ(download(partial.string(), {"d"}, "some file.bin", true, size), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));

  // A longer local file is not a finished copy of this one: it is replaced.
  test::write_random_file(partial, size + 100, 1);
  ASSERT_EQ(download(partial.string(), {"d"}, "some file.bin", true, size), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
}

INSTANTIATE_TEST_SUITE_P(Apache, HttpIndexApacheTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quillon::engine::cloud::testing
