// The first step of a rename: its log line, and a rename onto the item itself told apart.
#include "engine/cloud/rename_log.hpp"

#include <gtest/gtest.h>

#include "drive_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class RenameLogTest : public DriveTest {};

TEST_F(RenameLogTest, ARenameOntoItselfIsToldApart) {
  const struct {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    bool itself;
    std::string line;
  } cases[] = {
      {{"a"}, "x", {"a"}, "x", true, "Renaming /a/x to /a/x"},
      {{"a"}, "x", {"a"}, "X", false, "Renaming /a/x to /a/X"},
      {{"a"}, "x", {"b"}, "x", false, "Renaming /a/x to /b/x"},
      {{}, "x", {}, "y", false, "Renaming /x to /y"},
  };
  for (const auto& c : cases) {
    forget();
    EXPECT_EQ(
        cloud_rename_onto_itself(ctx(), unix_path(c.from), c.from_name, unix_path(c.to), c.to_name),
        c.itself)
        << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
