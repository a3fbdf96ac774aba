// Renames sent as separate requests: which steps go out for a new name, a new parent or both,
// and how a failed step after the temporary name puts the item's own name back or names it.
#include "engine/cloud/rename_steps.hpp"

#include <gtest/gtest.h>

#include <set>

#include "drive_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class RenameStepsTest : public DriveTest {
 protected:
  // Runs the steps with the requests numbered in `failing` (from 1) refused; the requests
  // sent, each "{step} {name}" or "move".
  std::vector<std::string> rename(std::string to_name, bool moved, std::set<std::size_t> failing,
                                  CloudResult<void>& outcome) {
    std::vector<std::string> sent;
    auto answer = [&sent, &failing]() -> CloudResult<void> {
      if (failing.contains(sent.size())) return std::unexpected(CommandResult::Failed);
      return {};
    };
    const RenameSteps steps{
        .from_dir = unix_path({"a"}),
        .from_name = "x",
        .to_dir = unix_path({moved ? "b" : "a"}),
        .to_name = std::move(to_name),
        .parent_changed = moved,
        .temporary = "tmp1",
        .set_name = [&](std::string_view name, RenameStep step) -> Task<CloudResult<void>> {
          sent.push_back(fmt::format("{} {}", static_cast<int>(step), name));
          co_return answer();
        },
        .move = [&]() -> Task<CloudResult<void>> {
          sent.push_back("move");
          co_return answer();
        }};
    outcome = run(cloud_rename_in_steps(ctx(), steps));
    return sent;
  }
};

TEST_F(RenameStepsTest, EachChangeSendsItsStepsAndAFailureAfterTheTemporaryNameIsMended) {
  using Steps = std::vector<std::string>;
  const struct {
    std::string to_name;
    bool moved;
    std::set<std::size_t> failing;
    Steps sent;
    std::string line;  // the error line, when the item's name was mended
  } cases[] = {
      {"y", false, {}, {"1 y"}, ""},
      {"x", true, {}, {"move"}, ""},
      {"y", true, {}, {"0 tmp1", "move", "1 y"}, ""},
      {"y", false, {1}, {"1 y"}, ""},
      {"x", true, {1}, {"move"}, ""},
      {"y", true, {1}, {"0 tmp1"}, ""},
      {"y",
       true,
       {2},
       {"0 tmp1", "move", "2 x"},
       "/a/x could not be moved to /b/y; its temporary name tmp1 was changed back to x."},
      {"y",
       true,
       {2, 3},
       {"0 tmp1", "move", "2 x"},
       "/a/x could not be moved to /b/y; it is left as /a/tmp1."},
      {"y",
       true,
       {3},
       {"0 tmp1", "move", "1 y", "2 x"},
       "/a/x could not be moved to /b/y; its temporary name tmp1 was changed back to x."},
      {"y",
       true,
       {3, 4},
       {"0 tmp1", "move", "1 y", "2 x"},
       "/a/x could not be moved to /b/y; it is left as /b/tmp1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sent));
    forget();
    CloudResult<void> outcome;
    EXPECT_EQ(rename(c.to_name, c.moved, c.failing, outcome), c.sent);
    EXPECT_EQ(outcome.has_value(), c.failing.empty());
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line));
    }
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
