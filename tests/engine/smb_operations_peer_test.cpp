// The SMB backend's share list, folder listings and folder and file operations against
// Samba's smbd on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/server.hpp"
#include "engine/smb/backend.hpp"
#include "net_test_harness.hpp"
#include "support/smb_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::smb {
namespace {

namespace fs = std::filesystem;
using net_testing::NetHarness;
using ::testing::Contains;
using ::testing::Not;

core::ServerPath path_of(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

std::vector<std::string> names_of(const DirListing& listing) {
  std::vector<std::string> out;
  for (const auto& entry : listing.entries) out.push_back(entry.name);
  return out;
}

// A folder smbd (serving as the mapped account) may write into.
void make_writable_dir(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
}

class SmbOperationsPeer : public ::testing::Test {
 protected:
  void start(test::SmbdOptions options = {}) {
    if (auto why = test::smbd_unavailable()) FAIL() << *why;
    peer_ = std::make_unique<test::SmbPeer>(std::move(options));
    h_.new_command();
    ASSERT_EQ(h_.run(backend_.connect(h_.ctx, peer_->site(), test::SmbPeer::test_login())),
              CommandResult::Ok)
        << h_.log_text() << peer_->output();
  }
  ListResult list(std::string_view path, std::string_view text = "") {
    h_.new_command();
    return h_.run(backend_.list(h_.ctx, path_of(path), text, false, false, false));
  }
  template <class T>
  CommandResult run(Task<T> op) {
    h_.new_command();
    return h_.run(std::move(op));
  }
  fs::path share() const { return peer_->share_dir(); }

  NetHarness h_;
  SmbBackend backend_;
  std::unique_ptr<test::SmbPeer> peer_;
};

TEST_F(SmbOperationsPeer, ShareListKeepsVisibleDiskSharesAcrossFragments) {
  // Enough shares that the answer spans several fragments.
  test::SmbdOptions options;
  options.extra_shares = {"hidden$"};
  for (int i = 0; i < 150; ++i) options.extra_shares.push_back(fmt::format("many{:03}", i));
  ASSERT_NO_FATAL_FAILURE(start(options));
  const auto root = list("/");
  ASSERT_TRUE(root) << h_.log_text();
  const auto names = names_of(*root);
  EXPECT_EQ(names.size(), 151u) << h_.log_text();
  EXPECT_THAT(names, Contains("share"));
  EXPECT_THAT(names, Contains("many149"));
  EXPECT_THAT(names, Not(Contains("hidden$")));
  EXPECT_THAT(names, Not(Contains("IPC$")));
  for (const auto& entry : root->entries) {
    EXPECT_TRUE(entry.is_dir);
    EXPECT_FALSE(entry.size);
    EXPECT_FALSE(entry.mtime);
  }
  EXPECT_THAT(h_.log_lines(), Contains("0 Listed /"));
  EXPECT_EQ(backend_.home_path(), path_of("/"));
  // A hidden share is still reached by name.
  test::write_file(peer_->extra_share_dir("hidden$") / "inside", "x");
  const auto hidden = list("/hidden$");
  ASSERT_TRUE(hidden) << h_.log_text();
  EXPECT_EQ(names_of(*hidden), std::vector<std::string>{"inside"});
}

TEST_F(SmbOperationsPeer, ListsLargeFoldersAndReportsFailures) {
  ASSERT_NO_FATAL_FAILURE(start());
  fs::create_directories(share() / "big" / "sub");
  for (int i = 0; i < 10000; ++i) {
    test::write_file(share() / "big" / fmt::format("file {:05}.dat", i), std::string(i % 7, 'x'));
  }
  const auto big = list("/share", "big");
  ASSERT_TRUE(big) << h_.log_text();
  EXPECT_EQ(big->entries.size(), 10001u);
  EXPECT_EQ(big->path, path_of("/share/big"));
  const auto file = std::find_if(big->entries.begin(), big->entries.end(),
                                 [](const DirEntry& e) { return e.name == "file 00006.dat"; });
  ASSERT_NE(file, big->entries.end());
  EXPECT_EQ(file->size, 6u);
  EXPECT_FALSE(file->is_dir);
  EXPECT_TRUE(file->mtime);
  const auto sub = std::find_if(big->entries.begin(), big->entries.end(),
                                [](const DirEntry& e) { return e.name == "sub"; });
  ASSERT_NE(sub, big->entries.end());
  EXPECT_TRUE(sub->is_dir);
  EXPECT_FALSE(sub->size);
  EXPECT_EQ(backend_.home_path(), path_of("/share/big"));

  const auto empty = list("/share/big/sub");
  ASSERT_TRUE(empty) << h_.log_text();
  EXPECT_TRUE(empty->entries.empty());

  struct Case {
    std::string path;
    std::string line;
  };
  test::write_file(share() / "plain", "x");
  const Case cases[] = {
      {"/share/missing", "1 Could not list /share/missing: not found"},
      {"/noshare", "1 Could not list /noshare: the server has no share with that name"},
      {"/share/plain", "1 Could not list /share/plain: it isn't a folder"},
  };
  for (const auto& c : cases) {
    const auto failed = list(c.path);
    ASSERT_FALSE(failed) << c.path;
    EXPECT_EQ(failed.error(), CommandResult::Failed) << c.path;
    EXPECT_THAT(h_.log_lines(), Contains(c.line)) << h_.log_text();
    EXPECT_TRUE(backend_.is_connected());
  }
  // A failed listing leaves the home path where it was.
  EXPECT_EQ(backend_.home_path(), path_of("/share/big/sub"));
}

TEST_F(SmbOperationsPeer, MakesAndRemovesFolders) {
  ASSERT_NO_FATAL_FAILURE(start());
  make_writable_dir(share() / "a");
  EXPECT_EQ(run(backend_.mkdir(h_.ctx, path_of("/share/a/b/c"))), CommandResult::Ok)
      << h_.log_text();
  EXPECT_TRUE(fs::is_directory(share() / "a" / "b" / "c"));

  struct Refusal {
    std::string path;
    std::string line;
  };
  const Refusal refusals[] = {
      {"/share/a", "1 Could not create folder /share/a: something with that name already exists"},
      {"/share",
       "1 Could not create folder /share: shares can't be created; create folders "
       "inside a share"},
      {"/", "1 Could not create folder /: shares can't be created; create folders inside a share"},
      // A backslash would make two levels of one name.
      {"/share/x\\y",
       "1 Could not create folder /share/x\\y: names on SMB shares can't contain "
       "a backslash or a NUL character"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(run(backend_.mkdir(h_.ctx, path_of(r.path))), CommandResult::Failed) << r.path;
    EXPECT_THAT(h_.log_lines(), Contains(r.line)) << h_.log_text();
  }
  EXPECT_FALSE(fs::exists(share() / "x"));

  EXPECT_EQ(run(backend_.rmdir(h_.ctx, path_of("/share/a"), "b")), CommandResult::Failed);
  EXPECT_THAT(h_.log_lines(),
              Contains("1 Could not remove folder /share/a/b: the folder isn't empty"));
  EXPECT_TRUE(fs::is_directory(share() / "a" / "b" / "c"));
  EXPECT_EQ(run(backend_.rmdir(h_.ctx, path_of("/share/a/b"), "c")), CommandResult::Ok)
      << h_.log_text();
  EXPECT_FALSE(fs::exists(share() / "a" / "b" / "c"));
  EXPECT_EQ(run(backend_.rmdir(h_.ctx, path_of("/"), "share")), CommandResult::Failed);
  EXPECT_THAT(h_.log_lines(), Contains("1 Shares can't be removed."));
  EXPECT_TRUE(fs::exists(share()));
  EXPECT_TRUE(backend_.is_connected());
}

TEST_F(SmbOperationsPeer, DeletesFilesAndGoesOnPastAFailure) {
  ASSERT_NO_FATAL_FAILURE(start());
  test::write_file(share() / "one", "1");
  fs::create_directories(share() / "two");
  test::write_file(share() / "three", "3");
  const std::vector<std::string> names{"one", "two", "missing", "three"};
  EXPECT_EQ(run(backend_.delete_files(h_.ctx, path_of("/share"), names)), CommandResult::Failed);
  EXPECT_FALSE(fs::exists(share() / "one"));
  EXPECT_FALSE(fs::exists(share() / "three"));
  EXPECT_TRUE(fs::is_directory(share() / "two"));
  EXPECT_THAT(h_.log_lines(), Contains("1 Could not delete /share/missing: not found"));
  EXPECT_THAT(h_.log_lines(), Contains(::testing::StartsWith("1 Could not delete /share/two: ")));
  EXPECT_EQ(run(backend_.delete_files(h_.ctx, path_of("/share"), {})), CommandResult::Ok);
}

TEST_F(SmbOperationsPeer, RenamesWithinOneShare) {
  ASSERT_NO_FATAL_FAILURE(start({.extra_shares = {"other"}}));
  test::write_file(share() / "a", "A");
  test::write_file(share() / "taken", "T");
  make_writable_dir(share() / "dir");
  // Share names compare without ASCII case; a move into a folder is a rename.
  EXPECT_EQ(run(backend_.rename(h_.ctx, path_of("/SHARE"), "a", path_of("/share/dir"), "b")),
            CommandResult::Ok)
      << h_.log_text();
  EXPECT_EQ(test::read_file(share() / "dir" / "b"), "A");
  EXPECT_FALSE(fs::exists(share() / "a"));

  struct Refusal {
    std::string from_dir, from, to_dir, to, line;
  };
  const Refusal refusals[] = {
      {"/share/dir", "b", "/share", "taken",
       "1 Could not rename /share/dir/b: something with that name already exists"},
      {"/share/dir", "b", "/other", "b",
       "1 Could not rename /share/dir/b: files can only be renamed or moved within one share"},
      {"/", "share", "/", "share2",
       "1 Could not rename /share: files can only be renamed or moved within one share"},
      {"/share/dir", "b", "/share", "x\\y",
       "1 Could not rename /share/dir/b: names on SMB shares can't contain a backslash or a NUL "
       "character"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(run(backend_.rename(h_.ctx, path_of(r.from_dir), r.from, path_of(r.to_dir), r.to)),
              CommandResult::Failed)
        << r.line;
    EXPECT_THAT(h_.log_lines(), Contains(r.line)) << h_.log_text();
  }
  EXPECT_EQ(test::read_file(share() / "dir" / "b"), "A");
  EXPECT_EQ(test::read_file(share() / "taken"), "T");

  EXPECT_EQ(run(backend_.chmod(h_.ctx, path_of("/share"), "taken", "644")),
            CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.raw_command(h_.ctx, "ls")), CommandResult::Unsupported);
}

TEST(SmbOperationsNoSession, FailsWithNotConnected) {
  NetHarness h;
  SmbBackend backend;
  h.new_command();
  const auto listed = h.run(backend.list(h.ctx, path_of("/"), "", false, false, false));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), CommandResult::TimedOut);
  EXPECT_THAT(h.log_lines(), Contains("1 Could not list the shares: not connected"));
  EXPECT_THAT(h.log_lines(),
              Contains("0 Type /sharename in the path box to open a share directly."));
  h.new_command();
  EXPECT_EQ(h.run(backend.mkdir(h.ctx, path_of("/share/a"))), CommandResult::TimedOut);
  EXPECT_THAT(h.log_lines(), Contains("1 Could not create folder /share/a: not connected"));
}

}  // namespace
}  // namespace quillon::engine::smb
