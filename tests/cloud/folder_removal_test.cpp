// The folder a removal names: resolved from the folder it was given and announced, the root
// refused before anything is sent.
#include "engine/cloud/folder_removal.hpp"

#include <gtest/gtest.h>

#include "backend_test.hpp"
#include "engine/cloud/sentences.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class FolderRemovalTest : public CloudTest {};

TEST_F(FolderRemovalTest, TheRootIsRefusedAndOthersAreAnnounced) {
  const CommandContext ctx = context();
  const struct {
    std::vector<std::string> folder;
    std::string text;
    std::optional<std::vector<std::string>> target;
    std::string line;
  } cases[] = {
      {{"a"}, "b", std::vector<std::string>{"a", "b"}, "Removing folder /a/b"},
      {{"a", "b"}, "../c", std::vector<std::string>{"a", "c"}, "Removing folder /a/c"},
      {{}, "/x/y", std::vector<std::string>{"x", "y"}, "Removing folder /x/y"},
      {{}, "..", std::nullopt, "The root folder can't be removed."},
      {{"a"}, "..", std::nullopt, "The root folder can't be removed."},
      {{}, "/", std::nullopt, "The root folder can't be removed."},
  };
  for (const auto& c : cases) {
    const auto target = cloud_folder_to_remove(ctx, unix_path(c.folder), c.text, kRootRemoval);
    ASSERT_EQ(target.has_value(), c.target.has_value()) << c.text;
    if (target) {
      EXPECT_EQ(target->segments, *c.target);
    } else {
      EXPECT_EQ(target.error(), CommandResult::Failed);
    }
    EXPECT_EQ(log_texts(), std::vector<std::string>{c.line}) << c.text;
  }
  // A folder marked empty counts as the root.
  core::ServerPath none;
  EXPECT_EQ(cloud_folder_to_remove(ctx, none, "z", kRootRemoval)->segments,
            std::vector<std::string>{"z"});
}

TEST_F(FolderRemovalTest, ANamedFolderIsResolvedOrRefusedInTheServicesWords) {
  const CommandContext ctx = context();
  const struct {
    core::ServerPath parent;
    std::string name;
    std::string_view unresolved;
    std::optional<std::vector<std::string>> folder;
    std::vector<std::string> lines;
  } cases[] = {
      {unix_path(std::vector<std::string>{"a"}),
       "b",
       kInvalidFolderPath,
       std::vector<std::string>{"a", "b"},
       {}},
      {unix_path(std::vector<std::string>{"a", "b"}),
       "..",
       kPathCantBeResolved,
       std::vector<std::string>{"a"},
       {}},
      {unix_path(std::vector<std::string>{}),
       "..",
       kPathCantBeResolved,
       std::vector<std::string>{},
       {}},
      // An empty parent names no folder: a relative name resolves to nothing.
      {core::ServerPath{}, "x", kInvalidFolderPath, std::nullopt, {"Invalid folder path: x"}},
      {core::ServerPath{},
       "x",
       kPathCantBeResolved,
       std::nullopt,
       {"The path x can't be resolved"}},
      {core::ServerPath{}, "/x", kPathCantBeResolved, std::vector<std::string>{"x"}, {}},
  };
  for (const auto& c : cases) {
    const auto folder = cloud_named_folder(ctx, c.parent, c.name, c.unresolved);
    ASSERT_EQ(folder.has_value(), c.folder.has_value()) << c.name;
    if (folder) {
      EXPECT_EQ(folder->segments, *c.folder);
    } else {
      EXPECT_EQ(folder.error(), CommandResult::Failed);
    }
    EXPECT_EQ(log_texts(), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
