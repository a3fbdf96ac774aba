// Folder paths of services that look one child up by name: cached segments cost nothing, each
// missing one costs one lookup, folders are made level by level only when asked for, names
// match byte for byte, nothing is looked up below a folder just made, and a missing folder
// without making names the whole path.
#include "engine/cloud/folder_chain.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cloud_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using Segments = std::vector<std::string>;

core::ServerPath path_of(Segments segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = std::move(segments);
  return out;
}

class FolderChainTest : public CloudTest {
 protected:
  FolderChainTest() {
    folders_["root"] = {{"a1", "a", true}, {"A1", "A", true}, {"f1", "file", false}};
    find_ = [this](const CachedItem& parent,
                   std::string_view name) -> Task<CloudResult<std::optional<CachedItem>>> {
      looked_up_.push_back(parent.id + ":" + std::string(name));
      for (const auto& child : folders_[parent.id]) {
        if (child.name == name) co_return child;
      }
      co_return std::optional<CachedItem>();
    };
    make_ = [this](const CachedItem& parent,
                   const std::string& name) -> Task<CloudResult<std::string>> {
      const std::string id = "m" + std::to_string(++made_);
      folders_[parent.id].push_back({id, name, true});
      co_return id;
    };
  }

  CloudResult<std::string> resolve(Segments segments, bool making) {
    return run(cloud_folder_chain_id(context(), cache_, path_of(std::move(segments)), find_,
                                     making ? &make_ : nullptr));
  }

  std::map<std::string, std::vector<CachedItem>> folders_;
  PathCache cache_{NameCase::Exact, {"root", "", true}};
  PathCache::FindChild find_;
  MakeFolder make_;
  std::vector<std::string> looked_up_;
  int made_ = 0;
};

TEST_F(FolderChainTest, SegmentsAreLookedUpOnceAndMadeOnlyWhenAsked) {
  struct Case {
    Segments path;
    bool making;
    std::optional<std::string> id;
    std::vector<std::string> looked_up;
  };
  const std::vector<Case> cases = {
      {{}, false, "root", {}},
      {{"a"}, false, "a1", {"root:a"}},
      {{"a"}, false, "a1", {}},
      {{"A"}, false, "A1", {"root:A"}},  // another spelling is another folder
      {{"a", "b", "c"}, false, std::nullopt, {"a1:b"}},
      {{"a", "b", "c"}, true, "m2", {"a1:b"}},  // nothing to look up below a new folder
      {{"a", "b", "c"}, false, "m2", {}},
      {{"file"}, false, std::nullopt, {"root:file"}},  // a file is no folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    looked_up_.clear();
    auto id = resolve(c.path, c.making);
    EXPECT_EQ(id ? std::optional<std::string>(*id) : std::nullopt, c.id);
    EXPECT_EQ(looked_up_, c.looked_up);
  }
  EXPECT_EQ(made_, 2);
}

TEST_F(FolderChainTest, AMissingFolderNamesTheWholePathAndFailuresPassOn) {
  EXPECT_EQ(resolve({"a", "x", "y"}, false).error(), CommandResult::Failed);
  EXPECT_EQ(log_texts().back(), "Folder /a/x/y not found");

  make_ = [](const CachedItem&, const std::string&) -> Task<CloudResult<std::string>> {
    co_return std::unexpected(CommandResult::TimedOut);
  };
  EXPECT_EQ(resolve({"a", "x"}, true).error(), CommandResult::TimedOut);
  // What was found before the failure stays known.
  looked_up_.clear();
  EXPECT_EQ(resolve({"a"}, false), "a1");
  EXPECT_TRUE(looked_up_.empty());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
