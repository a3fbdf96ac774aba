/*
 * Works out the per-user folders, the program's own path and the temporary folder under set
 * environments and compares them with fixed expectations. The environment tests put HOME, the XDG
 * variables or TMPDIR in place through EnvGuard objects, which must stay in scope while the folder
 * functions are called.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"

namespace quillon::platform {
namespace {

using quillon::test::EnvGuard;

TEST(Folders, XdgVariablesWinWhenAbsolute) {
  EnvGuard home("HOME", "/home/u");
  EnvGuard config("XDG_CONFIG_HOME", "/cfg");
  EnvGuard data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/cfg"));
  EXPECT_EQ(local_app_data_dir(), std::filesystem::path("/data"));
  EXPECT_EQ(profile_dir(), std::filesystem::path("/home/u"));
}

TEST(Folders, FallBackToHomeWhenUnsetBlankOrRelative) {
  EnvGuard home("HOME", "/home/u");
  // The null entry leaves the variable unset. A relative value counts as no answer, so all three
  // give the folders under HOME.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    EnvGuard config("XDG_CONFIG_HOME", value);
    EnvGuard data("XDG_DATA_HOME", value);
    EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/home/u/.config"));
    EXPECT_EQ(local_app_data_dir(), std::filesystem::path("/home/u/.local/share"));
  }
}

TEST(Folders, ProgramFileIsThisTestBinary) {
  auto file = program_file();
  ASSERT_TRUE(file.has_value());
  // rfind from position 0 matches only at the start, so the binary's name may continue after the
  // prefix.
  EXPECT_EQ(file->filename().string().rfind("test_platform", 0), 0u);
  EXPECT_EQ(program_dir(), file->parent_path());
}

TEST(Folders, TempDirHonoursTmpdirOnlyWhenItExists) {
  {
    EnvGuard tmp("TMPDIR", "/definitely/not/here");
    EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
  }
  auto dir = std::filesystem::temp_directory_path() / "quillon-folders-test";
  std::filesystem::create_directories(dir);
  EnvGuard tmp("TMPDIR", dir.c_str());
  EXPECT_EQ(temp_dir(), dir);
  std::filesystem::remove(dir);
}

}  // namespace
}  // namespace quillon::platform
