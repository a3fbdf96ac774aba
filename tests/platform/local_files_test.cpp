// Renames that never replace and deletes that never follow links, on real temporary trees.
#include "platform/local_files.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quillon::platform {
namespace {

namespace fs = std::filesystem;

TEST(LocalFiles, RenameNeverReplacesWhatStandsAtTheTarget) {
  test::TempDir dir("quillon-files");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make_target;  // none: the target is free
  };
  // To a test that follows links, the broken link looks like a free name, so it shows that the
  // link itself counts as something standing there.
  const std::vector<Case> taken = {
      {"a file", [](const fs::path& p) { test::write_file(p, "kept"); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"a broken link", [](const fs::path& p) { fs::create_symlink("/nowhere", p); }},
  };
  // Both kinds of source are tried because a plain POSIX rename silently replaces a file with a
  // file, and an empty folder with a folder.
  for (const bool folder_source : {false, true}) {
    for (const Case& c : taken) {
      SCOPED_TRACE(std::string(c.name) + (folder_source ? " (folder moved)" : " (file moved)"));
      const fs::path from = dir / "from";
      const fs::path to = dir / "to";
      // A refused rename leaves both ends standing, so each round has to clear them before
      // building its own pair.
      fs::remove_all(from);
      fs::remove_all(to);
      if (folder_source) {
        test::write_file(from / "inner", "moved");
      } else {
        test::write_file(from, "moved");
      }
      c.make_target(to);
      // symlink_status describes the link itself; status would follow it to /nowhere and report
      // nothing there.
      const auto before = fs::symlink_status(to).type();
      auto renamed = rename_no_replace(from, to);
      ASSERT_FALSE(renamed);
      EXPECT_EQ(renamed.error(), std::generic_category().message(EEXIST));
      EXPECT_TRUE(fs::exists(fs::symlink_status(from)));
      EXPECT_EQ(fs::symlink_status(to).type(), before);
      if (before == fs::file_type::regular) {
        EXPECT_EQ(test::read_file(to), "kept");
      }
    }
  }
  test::write_file(dir / "free-from", "x");
  ASSERT_TRUE(rename_no_replace(dir / "free-from", dir / "sub-free"));
  EXPECT_EQ(test::read_file(dir / "sub-free"), "x");
  EXPECT_FALSE(fs::exists(dir / "free-from"));
}

TEST(LocalFiles, DeletingALinkToAFolderRemovesOnlyTheLink) {
  test::TempDir dir("quillon-files");
  test::write_file(dir / "target" / "precious.txt", "keep me");
  fs::create_directory_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(delete_local_path(dir / "link"));
  // Asked through symlink_status, so a link left behind would be seen whatever became of its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(test::read_file(dir / "target" / "precious.txt"), "keep me");

  // A tree holding a link to a folder outside it: the tree goes, the outside stays.
  test::write_file(dir / "tree" / "a" / "f", "f");
  // The link sits two levels down, so the recursive part of the delete meets it, not just the
  // first step.
  fs::create_directory_symlink(dir / "target", dir / "tree" / "a" / "out");
  ASSERT_TRUE(delete_local_path(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(test::read_file(dir / "target" / "precious.txt"), "keep me");

  // Deleting what is not there is an error, not a silent success.
  auto missing = delete_local_path(dir / "missing");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace quillon::platform
