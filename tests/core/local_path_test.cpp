/*
 * Checks how a typed local path is expanded and how a single name becomes a child of a local
 * folder. Expansion reads environment variables, so tests that depend on one set it through an
 * EnvGuard first.
 */
#include "core/local_path.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"

namespace quillon::core {
namespace {

using quillon::test::EnvGuard;

// ~ counts only as the first character, and only when it ends the text or a slash of either kind
// follows; what comes after it is kept as typed.
TEST(LocalPath, ExpandsTheHomePrefix) {
  EnvGuard home("HOME", "/home/tester");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"~", "/home/tester"},
      {"~/a", "/home/tester/a"},
      {"~\\a", "/home/tester\\a"},
      {"~a", "~a"},
      {"a/~", "a/~"},
      {"/x/~/y", "/x/~/y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_local_path(c.in).string(), c.out) << c.in;
  EXPECT_EQ(local_home_dir(), "/home/tester");
}

// A name runs over letters and _, so $HOME.bak stops at the dot. $$ stands for one $, hence $$$QA
// is $ followed by 1; a $ with no name after it vanishes.
TEST(LocalPath, ExpandsVariables) {
  EnvGuard home("HOME", "C:\\Users\\me");
  EnvGuard unset("QUILLON_TEST_UNSET", nullptr);
  EnvGuard a("QA", "1");
  EnvGuard b("QB", "2");
  EnvGuard underscore("_QX", "u");
  EnvGuard accented("Q\xC3\xA9", "acc");
  EnvGuard bad("QBAD", "\xFF");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"$HOME\\x", "C:\\Users\\me\\x"},
      {"$$HOME", "$HOME"},
      {"$QUILLON_TEST_UNSET/x", "/x"},
      {"a$", "a"},
      {"a$-b", "a-b"},
      {"$ x", " x"},
      {"$_QX", "u"},
      {"$HOME.bak", "C:\\Users\\me.bak"},
      {"$QA$QB", "12"},
      {"$QA/$QB", "1/2"},
      {"$Q\xC3\xA9/x", "acc/x"},  // names may hold non-ASCII letters
      {"$QBAD/x", "/x"},          // a value that is not valid UTF-8 gives nothing
      {"$$$QA", "$1"},
      {"no variables", "no variables"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_local_path(c.in).string(), c.out) << c.in;
}

// The home folder goes in first and variables are expanded afterwards: ~/x becomes /h$QA/x and
// then /h1/x.
TEST(LocalPath, HomeFolderInsertedTextIsExpandedToo) {
  EnvGuard a("QA", "1");
  EXPECT_EQ(expand_local_path("~/x", "/h$QA").string(), "/h1/x");
  // Without a profile folder the home folder is "/": ~/x gives //x.
  EXPECT_EQ(expand_local_path("~/x", "/").string(), "//x");
}

TEST(LocalPath, HomeFallsBackToTheRootForAnUnusableProfile) {
  EnvGuard home("HOME", "/bad\xFF");
  EXPECT_EQ(local_home_dir(), "/");
}

TEST(LocalPath, SafeFileNames) {
  // ":" is an ordinary character of a name on this platform (object keys such as a:b).
  for (const char* name :
       {"a.txt", ".hidden", "...", "CON", "name. ", "a b", "\xC3\xA9", "a:b", "C:x", ":"}) {
    EXPECT_TRUE(is_safe_local_file_name(name)) << name;
  }
  // The explicit length keeps the zero byte in the name; as a C string it would end after the a
  // and pass as an ordinary name.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
        std::string("a\0b", 3), std::string("/"), std::string("../x"), std::string("line\nbreak"),
        std::string("\x1b[31mred"), std::string("tab\t"), std::string("del\x7f")}) {
    EXPECT_FALSE(is_safe_local_file_name(name)) << name;
  }
}

TEST(LocalPath, ChildPathStaysInsideTheFolder) {
  const std::filesystem::path folder = "/tmp/downloads";
  EXPECT_EQ(local_child_path(folder, "a.txt"), std::filesystem::path("/tmp/downloads/a.txt"));
  // Compared as text because path equality ignores doubled separators, which would hide a second
  // slash after the folder.
  EXPECT_EQ(local_child_path("/tmp/downloads/", "...")->string(), "/tmp/downloads/...");
  // Bytes kept from a server's name are named as the window shows them.
  EXPECT_EQ(local_child_path(folder, "caf\xEF\x9F\xA9.txt"),
            std::filesystem::path("/tmp/downloads/caf\xEF\xBF\xBD.txt"));
  // An unsafe name yields no path at all instead of a corrected one, so .. cannot lead out of the
  // folder.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("../../etc/passwd"),
        std::string("/etc/passwd"), std::string("sub/x"), std::string("..\\x"),
        std::string("a\0b", 3)}) {
    EXPECT_EQ(local_child_path(folder, name), std::nullopt) << name;
  }
  EXPECT_EQ(local_child_path(folder, "C:evil"), std::filesystem::path("/tmp/downloads/C:evil"));
}

}  // namespace
}  // namespace quillon::core
