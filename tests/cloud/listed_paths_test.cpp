// Paths of services whose folders are listed whole: the cache answers exact names only, other
// spellings list the folder and the exact name wins, two children equal without case are
// refused for a name that matches neither exactly, and a listing replaces what the cache held
// below the folder.
#include "engine/cloud/listed_paths.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

#include "cloud_fixture.hpp"
#include "core/unicode.hpp"
#include "oauth_drive_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using Segments = std::vector<std::string>;

class ListedPathsTest : public CloudTest {
 protected:
  ListedPathsTest() {
    tree_["root"] = {{"d1", "Docs", true}, {"f9", "top.txt", false}};
    tree_["d1"] = {{"r1", "Report", false}, {"r2", "report", false}, {"s1", "Sub", true}};
    tree_["s1"] = {{"n1", "notes", false}};
    list_ = [this](const Segments& folder,
                   const CachedItem& item) -> Task<CloudResult<std::vector<CachedItem>>> {
      listed_.push_back(item.id);
      const auto children = tree_[item.id];
      refresh_cached_children(cache_, folder, children);
      co_return children;
    };
  }

  std::optional<CachedItem> resolve(Segments path) {
    auto item = run(resolve_listed_path(context(), cache_, std::move(path), list_));
    if (!item) {
      failed_ = true;
      return std::nullopt;
    }
    return *item;
  }

  std::map<std::string, std::vector<CachedItem>> tree_;
  PathCache cache_{NameCase::Insensitive, {"root", "", true}};
  ListChildren list_;
  std::vector<std::string> listed_;
  bool failed_ = false;
};

TEST_F(ListedPathsTest, ExactNamesComeFromTheCacheAndOtherSpellingsFromAListing) {
  struct Case {
    Segments path;
    std::optional<std::string> id;
    std::vector<std::string> listed;  // folders listed for this lookup
  };
  const std::vector<Case> cases = {
      {{"Docs", "report"}, "r2", {"root", "d1"}},
      {{"Docs", "report"}, "r2", {}},  // cached under its exact name
      {{"Docs", "Report"}, "r1", {}},  // its twin "report" is held apart
      {{"docs", "sub", "notes"}, "n1", {"root", "d1", "s1"}},
      {{"Docs", "Sub", "notes"}, "n1", {}},
      {{"Docs", "missing"}, std::nullopt, {"d1"}},
      {{"Docs", "missing"}, std::nullopt, {"d1"}},  // a missing name is asked for each time
      {{"top.txt", "below"}, std::nullopt, {}},     // a file stands where a folder is needed
      {{}, "root", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    listed_.clear();
    auto item = resolve(c.path);
    ASSERT_FALSE(failed_);
    EXPECT_EQ(item ? std::optional<std::string>(item->id) : std::nullopt, c.id);
    EXPECT_EQ(listed_, c.listed);
  }
}

TEST_F(ListedPathsTest, TwoChildrenEqualWithoutCaseAreRefusedForAThirdSpelling) {
  EXPECT_FALSE(resolve({"Docs", "REPORT"}));
  EXPECT_TRUE(failed_);
  EXPECT_EQ(log_texts().back(), "Several items are called REPORT.");
}

TEST_F(ListedPathsTest, ACacheOfExactNamesFindsNoOtherSpelling) {
  cache_ = PathCache(NameCase::Exact, {"root", "", true});
  EXPECT_EQ(resolve({"Docs", "Report"})->id, "r1");
  EXPECT_EQ(resolve({"Docs", "report"})->id, "r2");
  EXPECT_FALSE(resolve({"docs"}));
  EXPECT_FALSE(resolve({"Docs", "REPORT"}));
  EXPECT_FALSE(failed_);
}

TEST_F(ListedPathsTest, AListingReplacesWhatTheCacheHeldBelowTheFolder) {
  ASSERT_TRUE(resolve({"Docs", "Sub", "notes"}));
  tree_["d1"] = {{"s1", "Sub", true}};
  refresh_cached_children(cache_, {"Docs"}, tree_["d1"]);
  // The folder itself and its listed child stay; the child's own children and the names no
  // longer listed are gone.
  EXPECT_EQ(cache_.find({"Docs"})->id, "d1");
  EXPECT_EQ(cache_.find({"Docs", "Sub"})->id, "s1");
  EXPECT_FALSE(cache_.find({"Docs", "Sub", "notes"}));
  EXPECT_FALSE(cache_.find({"Docs", "report"}));
  // Children whose names differ only in case are kept apart; a name no path can hold is not
  // kept at all.
  refresh_cached_children(cache_, {}, {{"a", "X", false}, {"b", "x", false}, {"c", "b/c", true}});
  EXPECT_EQ(cache_.find({"X"})->id, "a");
  EXPECT_EQ(cache_.find({"x"})->id, "b");
  EXPECT_FALSE(cache_.find({"b", "c"}));
  EXPECT_EQ(cache_.size(), 2u);
}

// A folder's children replaced in one pass keep exactly what putting them one by one kept.
TEST(ListedPathsRefresh, OnePassKeepsWhatPutsOneByOneKeep) {
  const std::vector<CachedItem> children = {
      {"1", "X", false},
      {"2", "x", false},
      {"3", "Y", true},
      {"4", "\xc3\x89t\xc3\xa9", false},   // "Été"
      {"5", "\xc3\xa9t\xc3\xa9", false},   // "été"
      {"6", "E\xcc\x81t\xc3\xa9", false},  // "Été", decomposed
      {"7", "a", false},
      {"8", "a", false},
      {"9", "", false},
      {"10", "b/c", true},
      {"11", "..", true},
      {"12", "Docs", true},
  };
  const struct {
    NameCase policy;
    Segments folder;
    std::vector<std::pair<Segments, CachedItem>> held;  // in the cache before the listing
  } cases[] = {
      {NameCase::Insensitive,
       {},
       {{{"Docs"}, {"d", "Docs", true}}, {{"Docs", "n"}, {"n", "n", false}}}},
      {NameCase::Insensitive,
       {"Docs"},
       {{{"Docs"}, {"d", "Docs", true}},
        {{"Docs", "x"}, {"old", "x", false}},
        {{"Docs", "Y", "deep"}, {"z", "deep", false}},
        {{"Docs.txt"}, {"s", "Docs.txt", false}}}},
      // Below twins nothing is held, the folder's own entry aside.
      {NameCase::Insensitive,
       {"Twin", "In"},
       {{{"Twin"}, {"t1", "Twin", true}}, {{"twin"}, {"t2", "twin", true}}}},
      // Listed again: a child's entry taken over (its id, its twins), the others and what lay
      // below them gone.
      {NameCase::Insensitive,
       {"Docs"},
       {{{"Docs"}, {"d", "Docs", true}},
        {{"Docs", "a"}, {"o", "a", true}},
        {{"Docs", "a", "deep"}, {"z", "deep", false}},
        {{"Docs", "Gone"}, {"g", "Gone", false}},
        {{"Docs", "X"}, {"ox", "X", false}},
        {{"Docs", "x"}, {"oy", "x", false}},
        {{"Docs", "\xc3\xa9t\xc3\xa9"}, {"oe", "\xc3\xa9t\xc3\xa9", false}},
        {{"Docs", "\xc5\xbe"}, {"zz", "\xc5\xbe", true}}}},
      {NameCase::Exact,
       {"Docs"},
       {{{"Docs"}, {"d", "Docs", true}}, {{"Docs", "a"}, {"o", "a", false}}}},
      {NameCase::Exact,
       {"Docs"},
       {{{"Docs"}, {"d", "Docs", true}},
        {{"Docs", "X"}, {"ox", "X", false}},
        {{"Docs", "a", "deep"}, {"z", "deep", false}},
        {{"Docs", "b"}, {"ob", "b", false}}}},
      {NameCase::Exact, {"bad/name"}, {}},
  };
  for (const auto& c : cases) {
    PathCache one_pass(c.policy, {"root", "", true});
    PathCache one_by_one(c.policy, {"root", "", true});
    for (const auto& [path, item] : c.held) {
      (void)one_pass.put(path, item);
      (void)one_by_one.put(path, item);
    }
    one_pass.replace_children(c.folder, children);
    // The steps a refresh took before it made one pass.
    const std::optional<CachedItem> self =
        c.folder.empty() ? std::nullopt : one_by_one.find(c.folder);
    one_by_one.erase_subtree(c.folder);
    if (self) (void)one_by_one.put(c.folder, *self);
    for (const auto& child : children) {
      Segments path = c.folder;
      path.push_back(child.name);
      (void)one_by_one.put(path, child);
    }
    const std::string shown = fmt::format("{}", fmt::join(c.folder, "/"));
    EXPECT_EQ(one_pass.size(), one_by_one.size()) << shown;
    std::vector<Segments> probes = {c.folder,
                                    {"Docs", "n"},
                                    {"Docs.txt"},
                                    {"Docs", "Y", "deep"},
                                    {"Docs", "a", "deep"},
                                    {"Docs", "Gone"},
                                    {"Docs", "\xc5\xbe"},
                                    {"Docs", "b"}};
    for (const auto& child : children) {
      Segments path = c.folder;
      path.push_back(child.name);
      probes.push_back(path);
      path.back() = core::utf8_to_lower(child.name);
      probes.push_back(path);
    }
    for (const auto& probe : probes) {
      EXPECT_EQ(one_pass.find(probe), one_by_one.find(probe))
          << shown << " | " << fmt::format("{}", fmt::join(probe, "/"));
    }
  }
}

TEST_F(ListedPathsTest, MissingFoldersAreMadeInTurnAndAFileInTheWayIsRefused) {
  std::vector<std::string> made;
  const MakeFolder make = [&](const CachedItem& parent,
                              const std::string& name) -> Task<CloudResult<std::string>> {
    made.push_back(parent.id + "/" + name);
    const std::string id = "new-" + name;
    tree_[parent.id].push_back({id, name, true});
    co_return id;
  };
  auto made_path = [&](Segments path) {
    return run(make_listed_folders(context(), cache_, std::move(path), list_, make));
  };
  auto id = made_path({"Docs", "Sub", "x", "y"});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "new-y");
  EXPECT_EQ(made, (std::vector<std::string>{"s1/x", "new-x/y"}));
  const auto lines = log_texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Creating folder x\u2026"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Creating folder y\u2026"), 1);
  listed_.clear();
  EXPECT_EQ(*made_path({"Docs", "Sub", "x", "y"}), "new-y");  // all cached now
  EXPECT_TRUE(listed_.empty());
  EXPECT_EQ(*made_path({}), "root");

  auto blocked = made_path({"top.txt", "below"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), CommandResult::Failed);
  EXPECT_EQ(log_texts().back(), "A file named top.txt already exists");
  // A segment no folder can be called is refused before anything is looked up or made.
  for (const std::string bad : {"..", ".", "a/b", ""}) {
    made.clear();
    listed_.clear();
    auto refused = made_path({"Docs", "new", bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), CommandResult::Failed);
    EXPECT_EQ(log_texts().back(), fmt::format("{} can't be a folder name.", bad));
    EXPECT_TRUE(made.empty()) << bad;
    EXPECT_TRUE(listed_.empty()) << bad;
  }
  auto folder = run(listed_folder_id(context(), cache_, oauth_unix_path({"top.txt"}), list_));
  ASSERT_FALSE(folder);
  EXPECT_EQ(log_texts().back(), "Folder /top.txt not found");
}

TEST_F(ListedPathsTest, AnUploadGoesIntoTheFolderMadeOnlyWhenAllowed) {
  std::vector<std::string> made;
  const MakeFolder make = [&](const CachedItem& parent,
                              const std::string& name) -> Task<CloudResult<std::string>> {
    made.push_back(parent.id + "/" + name);
    tree_[parent.id].push_back({"new-" + name, name, true});
    co_return "new-" + name;
  };
  auto folder = [&](Segments path, bool make_missing) {
    return run(listed_upload_folder(context(), cache_, oauth_unix_path(std::move(path)),
                                    make_missing, list_, make));
  };
  EXPECT_EQ(*folder({"Docs", "Sub"}, false), "s1");
  EXPECT_FALSE(folder({"Docs", "x"}, false));
  EXPECT_EQ(log_texts().back(), "Folder /Docs/x not found");
  EXPECT_TRUE(made.empty());
  EXPECT_FALSE(folder({"top.txt"}, true));
  EXPECT_EQ(log_texts().back(), "Folder /top.txt not found");
  EXPECT_EQ(*folder({"Docs", "x"}, true), "new-x");
  EXPECT_EQ(made, (std::vector<std::string>{"d1/x"}));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
