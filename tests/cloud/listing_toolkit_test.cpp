// The listing pieces every service shares: the pager on hostile page sequences and at the
// bounds of a whole listing, pages asked for by number, the listing-name check on hostile names,
// and the path-to-id cache (exact names, case policy, names it refuses to hold, find_child on a
// miss, subtree erase, "Several items are called {name}.").
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_fixture.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/folder_walk.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/listing.hpp"
#include "support/resident_memory.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using Pages = std::vector<Page<int>>;

class ListingToolkitTest : public CloudTest {
 protected:
  // Pages served by index of the request (then a failure); records the pointers asked for.
  // Each request moves the cloud clock on by `per_page`. With `two_steps`, each page's items
  // are read in the second step, and `asked` also records when ("read <pointer>"), and when the
  // request, set going on the executor as the request layer does, went ("sent <pointer>").
  CloudResult<std::vector<int>> fetch_all(const Pages& pages, std::vector<std::string>& asked,
                                          ListingBounds bounds = {},
                                          std::chrono::seconds per_page = 1s,
                                          bool two_steps = false) {
    return run([](CommandContext ctx, const Pages& pages, std::vector<std::string>& asked,
                  ListingBounds bounds, std::chrono::seconds per_page, ManualCloudClock& clock,
                  bool two_steps) -> Task<CloudResult<std::vector<int>>> {
      std::size_t index = 0;
      std::function<Task<CloudResult<Page<int>>>(const std::optional<std::string>&)> fetch =
          [&](const std::optional<std::string>& next) -> Task<CloudResult<Page<int>>> {
        const std::string pointer = next.value_or("<first>");
        asked.push_back(pointer);
        clock.advance(per_page);
        if (index >= pages.size()) co_return std::unexpected(CommandResult::Failed);
        Page<int> page = pages[index++];
        if (two_steps) {
          const auto executor = co_await asio::this_coro::executor;
          asio::post(executor, [&asked, pointer] { asked.push_back("sent " + pointer); });
          page.take = [&asked, pointer,
                       read = PageItems<int>{std::move(page.items), page.skipped}] {
            asked.push_back("read " + pointer);
            return CloudResult<PageItems<int>>(read);
          };
          page.items.clear();
          page.skipped = 0;
        }
        co_return page;
      };
      auto listed = co_await cloud_fetch_pages<int>(ctx, std::move(fetch), bounds);
      // Whatever was set going has gone before `asked` is read.
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      co_return listed;
    }(context(), pages, asked, bounds, per_page, *clock_, two_steps));
  }

  std::shared_ptr<ManualCloudClock> clock_ =
      std::make_shared<ManualCloudClock>(std::chrono::system_clock::time_point{});
  ScopedCloudClock scoped_{clock_};
};

// Pages 1, 2, ... of one entry each, each pointing to the next, for ever.
Pages endless(std::size_t count) {
  Pages out;
  for (std::size_t i = 1; i <= count; ++i) {
    out.push_back({{static_cast<int>(i)}, fmt::format("m{}", i)});
  }
  return out;
}

TEST_F(ListingToolkitTest, AListingIsCompleteOrFailsWithItsSentence) {
  struct Case {
    const char* name;
    Pages pages;
    ListingBounds bounds;
    std::vector<int> items;  // a complete listing's
    std::vector<std::string> asked;
    std::string failure;  // the sentence of a listing that fails
    // Read in two steps, the page asked for besides (ahead of a failure that only reading the
    // page before it shows).
    std::string ahead = {};
  };
  const std::vector<Case> cases = {
      {"one page", {{{1, 2}, std::nullopt}}, {}, {1, 2}, {"<first>"}, ""},
      {"three pages",
       {{{1}, "a"}, {{2}, "b"}, {{3}, std::nullopt}},
       {},
       {1, 2, 3},
       {"<first>", "a", "b"},
       ""},
      {"an empty last page", {{{1}, "a"}, {{}, std::nullopt}}, {}, {1}, {"<first>", "a"}, ""},
      {"skipped entries are no empty page",
       {{{1}, "a"}, {{}, "b", 3}, {{4}, std::nullopt}},
       {},
       {1, 4},
       {"<first>", "a", "b"},
       ""},
      {"an empty page with a next",
       {{{1}, "a"}, {{}, "b"}, {{9}, std::nullopt}},
       {},
       {},
       {"<first>", "a"},
       std::string(kListingEmptyPage),
       "b"},
      {"an empty page followed where the service sends them",
       {{{1}, "a"}, {{}, "b"}, {{9}, std::nullopt}},
       {.follow_empty_pages = true},
       {1, 9},
       {"<first>", "a", "b"},
       ""},
      {"markers that cycle",
       {{{1}, "a"}, {{2}, "b"}, {{3}, "a"}, {{9}, std::nullopt}},
       {},
       {},
       {"<first>", "a", "b"},
       std::string(kListingRepeatedMarker)},
      {"a marker that points to itself",
       {{{1}, "same"}, {{2}, "same"}},
       {},
       {},
       {"<first>", "same"},
       std::string(kListingRepeatedMarker)},
      {"the page cap",
       endless(4),
       {.pages = 3},
       {},
       {"<first>", "m1", "m2"},
       listing_pages_failure(3)},
      {"the entry cap",
       {{{1, 2}, "a"}, {{3, 4}, "b"}, {{5}, std::nullopt}},
       {.entries = 4},
       {},
       {"<first>", "a", "b"},
       listing_entries_failure(4)},
      {"the cap on what entries hold",
       {{{1, 2}, "a"}, {{3, 4}, "b"}, {{5}, std::nullopt}},
       {.bytes = 3 * sizeof(int)},
       {},
       {"<first>", "a"},
       listing_bytes_failure(3 * sizeof(int)),
       "b"},
      {"empty pages followed for longer than the quiet limit",
       {{{1}, "a"}, {{}, "b"}, {{}, "c"}, {{}, "d"}, {{9}, std::nullopt}},
       {.quiet = 2s, .follow_empty_pages = true},
       {},
       {"<first>", "a", "b", "c"},
       listing_quiet_failure(2s),
       "d"},
  };
  for (const bool two_steps : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, two_steps ? ", read in two steps" : ""));
      std::vector<std::string> asked;
      auto listed = fetch_all(c.pages, asked, c.bounds, 1s, two_steps);
      std::vector<std::string> expected = c.asked;
      if (two_steps) {
        std::erase_if(asked, [](const std::string& step) {
          return step.starts_with("read ") || step.starts_with("sent ");
        });
        if (!c.ahead.empty()) expected.push_back(c.ahead);
      }
      EXPECT_EQ(asked, expected);
      if (c.failure.empty()) {
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(*listed, c.items);
        EXPECT_EQ(log_texts(), std::vector<std::string>{});
      } else {
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error(), CommandResult::Failed);
        EXPECT_EQ(log_texts(), std::vector<std::string>{c.failure});
      }
    }
  }
  // Read in two steps, each page is read while the one it points to is asked for, once that
  // request has gone.
  std::vector<std::string> order;
  ASSERT_TRUE(fetch_all({{{1}, "a"}, {{2}, "b"}, {{3}, std::nullopt}}, order, {}, 1s, true));
  EXPECT_EQ(order, (std::vector<std::string>{"<first>", "a", "sent <first>", "sent a",
                                             "read <first>", "b", "sent b", "read a", "read b"}));
  // A failed page ends the listing with its failure.
  std::vector<std::string> asked;
  auto failed = fetch_all({{{1}, "a"}}, asked);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CommandResult::Failed);
}

TEST_F(ListingToolkitTest, ANeverEndingListingStopsAtItsBounds) {
  // One entry every 10 seconds keeps the quiet limit away; the entry cap stops it.
  std::vector<std::string> asked;
  auto listed = fetch_all(endless(100), asked, {.entries = 50}, 10s);
  ASSERT_FALSE(listed);
  EXPECT_EQ(asked.size(), 51u);
  // A listing whose pages come slower than the quiet limit fails on the first late page.
  asked.clear();
  log_texts();
  listed = fetch_all(endless(100), asked, {}, kListingQuietLimit + 1s);
  ASSERT_FALSE(listed);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(log_texts(), std::vector<std::string>{listing_quiet_failure(kListingQuietLimit)});
  // A test may lower every listing's bounds below what the listing asks for.
  {
    ScopedListingBounds lower({.pages = 5});
    asked.clear();
    listed = fetch_all(endless(100), asked, {.pages = 50});
    ASSERT_FALSE(listed);
    EXPECT_EQ(asked.size(), 5u);
    EXPECT_EQ(log_texts(), std::vector<std::string>{listing_pages_failure(5)});
  }
  asked.clear();
  EXPECT_FALSE(fetch_all(endless(100), asked, {.pages = 50}));
  EXPECT_EQ(asked.size(), 50u);
}

// A page asked for by number: its entries' fingerprint and whether another follows.
struct Numbered {
  std::size_t items;
  std::string fingerprint;
  bool more;
};

TEST_F(ListingToolkitTest, NumberedPagesGoOnByOneAndAPageSentAgainFails) {
  struct Case {
    const char* name;
    std::vector<Numbered> pages;
    std::vector<std::uint64_t> asked;
    std::string failure;  // the sentence of a listing that fails
  };
  const std::vector<Case> cases = {
      {"one page", {{2, "a/b/", false}}, {1}, ""},
      {"three pages", {{1, "a/", true}, {1, "b/", true}, {1, "c/", false}}, {1, 2, 3}, ""},
      {"a server that ignores the number",
       {{1, "a/", true}, {1, "a/", true}, {1, "c/", false}},
       {1, 2},
       std::string(kListingRepeatedPage)},
      {"an empty page that claims more",
       {{1, "a/", true}, {0, "", true}, {1, "c/", false}},
       {1, 2},
       std::string(kListingEmptyPage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> asked;
    auto walked = run([](CommandContext ctx, const std::vector<Numbered>& pages,
                         std::vector<std::uint64_t>& asked) -> Task<CloudResult<void>> {
      co_return co_await cloud_walk_numbered_pages(
          ctx, [&](std::uint64_t number) -> Task<CloudResult<NumberedPage>> {
            asked.push_back(number);
            if (number > pages.size()) {
              co_return std::unexpected(CommandResult::Failed);
            }
            const Numbered& page = pages[number - 1];
            co_return NumberedPage{page.items, 0, page.fingerprint, page.more};
          });
    }(context(), c.pages, asked));
    EXPECT_EQ(asked, c.asked);
    if (c.failure.empty()) {
      EXPECT_TRUE(walked.has_value());
      EXPECT_EQ(log_texts(), std::vector<std::string>{});
    } else {
      ASSERT_FALSE(walked.has_value());
      EXPECT_EQ(walked.error(), CommandResult::Failed);
      EXPECT_EQ(log_texts(), std::vector<std::string>{c.failure});
    }
  }
}

// The entries of a large listing, made and freed on a worker thread as the engine's are, with
// a later allocation still held (which keeps the heap from shrinking by itself): the freed
// memory stays with the process until it is given back.
TEST(ListingMemory, TheMemoryOfAFreedListingIsGivenBack) {
  constexpr std::size_t kNames = 1'000'000;
  constexpr std::size_t kFreed = 64u << 20;  // of the ~140 MiB the names take
  const std::uint64_t before = quillon::test::resident_bytes();
  std::unique_ptr<std::string> held;
  std::thread([&held] {
    std::vector<std::string> names;
    names.reserve(kNames);
    for (std::size_t i = 0; i < kNames; ++i) names.push_back(fmt::format("{:0>100}", i));
    held = std::make_unique<std::string>(200, 'x');
  }).join();
  const std::uint64_t freed = quillon::test::resident_bytes();
  ASSERT_GT(freed, before + kFreed) << "the heap gave the names back by itself";
  EXPECT_GE(give_back_free_heap(), kFreed);
  EXPECT_LT(quillon::test::resident_bytes(), freed - kFreed);
}

TEST(ListingBytes, WhatAnEntryHoldsCountsItsTexts) {
  DirEntry entry;
  const std::size_t empty = cloud_held_bytes(entry);
  entry.name = std::string(1000, 'n');
  entry.link_target = std::string(500, 't');
  EXPECT_EQ(cloud_held_bytes(entry), empty + 1500);
  const auto value = nlohmann::json::parse(R"({"name":"abcdef","ids":["xyz",1]})");
  EXPECT_GE(cloud_held_bytes(value), 4 + 6 + 3 + 3);
  struct Record {
    std::string id;
    std::string name;
    bool is_dir = false;
  };
  const Record record{std::string(100, 'i'), std::string(200, 'n')};
  EXPECT_EQ(cloud_held_bytes(record), sizeof(Record) + 300);
  EXPECT_EQ(cloud_held_bytes(std::optional<Record>(record)), sizeof(std::optional<Record>) + 300);
  EXPECT_EQ(cloud_held_bytes(std::optional<Record>()), sizeof(std::optional<Record>));
}

TEST_F(ListingToolkitTest, TheNameCheckDropsHostileNamesAndLogsOnce) {
  struct Case {
    std::string name;
    bool usable;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"report.txt", true, "\"report.txt\""},
      {"caf\xc3\xa9 \xe2\x82\xac", true, "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"...", true, "\"...\""},
      {".hidden", true, "\".hidden\""},
      {"say \"hi\"", true, "\"say \\\"hi\\\"\""},
      {"", false, "\"\""},
      {".", false, "\".\""},
      {"..", false, "\"..\""},
      {"a/b", false, "\"a/b\""},
      {"/", false, "\"/\""},
      {std::string("nul\0x", 5), false, "\"nul\\x00x\""},
      {"tab\there", false, "\"tab\\x09here\""},
      {"line\nfeed", false, "\"line\\x0Afeed\""},
      {"del\x7f", false, "\"del\\x7F\""},
      {"c1\xc2\x85", false, "\"c1\\xC2\\x85\""},
      {"esc\x1b[31m", false, "\"esc\\x1B[31m\""},
      {"bad\xff", true, "\"bad\\xFF\""},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted_name(c.name));
    EXPECT_EQ(listing_name_usable(c.name), c.usable);
    EXPECT_EQ(quoted_name(c.name), c.quoted);
    names.push_back(c.name);
  }
  const std::size_t dropped = drop_unusable_names(
      context(), names, [](const std::string& n) -> std::string_view { return n; });
  EXPECT_EQ(dropped, 11u);
  EXPECT_EQ(names, (std::vector<std::string>{"report.txt", "caf\xc3\xa9 \xe2\x82\xac", "...",
                                             ".hidden", "say \"hi\"", "bad\xff"}));
  EXPECT_EQ(log_texts(), std::vector<std::string>{
                             "Skipped 11 entries whose names cannot be used, such as \"\"."});
  std::vector<std::string> clean = {"a", "b"};
  EXPECT_EQ(drop_unusable_names(context(), clean,
                                [](const std::string& n) -> std::string_view { return n; }),
            0u);
  EXPECT_TRUE(log_texts().empty());
}

// Long names are checked a word at a time: a byte that makes a name unusable is found wherever
// it stands, and one that only starts a sequence to look at does not make it so.
TEST(ListingNames, AnUnusableByteIsFoundAtEveryPlaceOfALongName) {
  struct Case {
    std::string bytes;
    bool usable;
  };
  const Case cases[] = {
      {std::string(1, '\0'), false}, {"\x1f", false},    {"\x7f", false}, {"/", false},
      {"\xc2\x85", false},           {"\xc2\xa0", true}, {"\xc2", true},  {"\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string name(20, 'a');
      name.insert(at, c.bytes);
      SCOPED_TRACE(quoted_name(name));
      EXPECT_EQ(listing_name_usable(name), c.usable);
    }
  }
}

TEST(PathCacheTest, PickChildPrefersTheExactNameAndRefusesAmbiguity) {
  struct Case {
    std::vector<std::string_view> names;
    std::string_view wanted;
    NameCase policy;
    std::optional<std::size_t> index;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"a", "B", "c"}, "B", NameCase::Exact, 1, ""},
      {{"a", "B", "c"}, "b", NameCase::Exact, std::nullopt, ""},
      {{"a", "B", "c"}, "b", NameCase::Insensitive, 1, ""},
      {{"Report", "report", "REPORT"}, "report", NameCase::Insensitive, 1, ""},
      {{"Report", "REPORT"},
       "report",
       NameCase::Insensitive,
       std::nullopt,
       "Several items are called report."},
      {{"\xc3\x84rger"}, "\xc3\xa4rger", NameCase::Insensitive, 0, ""},
      {{}, "x", NameCase::Insensitive, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto picked = pick_child(c.names, c.wanted, c.policy);
    if (c.error.empty()) {
      ASSERT_TRUE(picked.has_value()) << picked.error();
      EXPECT_EQ(*picked, c.index);
    } else {
      ASSERT_FALSE(picked.has_value());
      EXPECT_EQ(picked.error(), c.error);
    }
  }
}

using Segments = std::vector<std::string>;

TEST(PathCacheTest, SubtreeEraseTakesTheItemAndItsDescendantsOnly) {
  PathCache cache(NameCase::Exact, {"root", "", true});
  const std::vector<Segments> paths = {{"a"},  {"a", "x"}, {"a", "x", "y"}, {"a.txt"},  {"a-2"},
                                       {"a!"}, {"ab"},     {"b"},           {"b", "a"}, {"a0"}};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(cache.put(paths[i], {std::to_string(i), paths[i].back(), true}));
  }
  cache.erase_subtree({"a"});
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    const bool gone = i <= 2;
    EXPECT_EQ(cache.find(paths[i]).has_value(), !gone);
  }
  EXPECT_EQ(cache.size(), paths.size() - 3);
  EXPECT_EQ(cache.find({}), (CachedItem{"root", "", true}));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find({})->id, "root");
}

// A listing refreshed again gives each child back under its exact name, whether the cache's key
// spells that name already (lower case, or any name of an exact cache) or not, and whether a
// child's spelling changed between the listings.
TEST(PathCacheTest, RefreshedChildrenKeepTheirExactNames) {
  for (const NameCase policy : {NameCase::Exact, NameCase::Insensitive}) {
    SCOPED_TRACE(policy == NameCase::Exact ? "exact" : "without case");
    PathCache cache(policy, {"root", "", true});
    const std::vector<CachedItem> first = {{"1", "report.pdf", false},
                                           {"2", "Notes with a long name.txt", false},
                                           {"3", "lower case folder name", true},
                                           {"4", "x", false}};
    const std::vector<CachedItem> second = {{"1", "REPORT.pdf", false},
                                            {"2", "notes with a long name.txt", false},
                                            {"3", "lower case folder name", true},
                                            {"5", "x", false}};
    for (const auto* listing : {&first, &second, &first}) {
      cache.replace_children({"docs"}, *listing);
      for (const CachedItem& child : *listing) {
        EXPECT_EQ(cache.find({"docs", child.name}), child);
      }
    }
    ASSERT_TRUE(cache.put({"docs", "x"}, {"6", "x", false}));
    ASSERT_TRUE(cache.put({"docs", "Added Later"}, {"7", "Added Later", false}));
    EXPECT_EQ(cache.find({"docs", "x"}), (CachedItem{"6", "x", false}));
    EXPECT_EQ(cache.find({"docs", "Added Later"}), (CachedItem{"7", "Added Later", false}));
    EXPECT_EQ(cache.size(), 5u);
  }
}

// A listing of a folder with more files than the cache keeps leaves only its folders held (and
// drops the files held there before); at the bound every child is held.
TEST(PathCacheTest, TheFilesOfAHugeFolderAreNotHeld) {
  for (const std::size_t files : {PathCache::kMostListedFiles, PathCache::kMostListedFiles + 1}) {
    SCOPED_TRACE(files);
    PathCache cache(NameCase::Exact, {"root", "", true});
    ASSERT_TRUE(cache.put({"big", "old.txt"}, {"o", "old.txt", false}));
    std::vector<CachedItem> children = {{"d1", "sub", true}};
    for (std::size_t i = 0; i < files; ++i) {
      children.push_back({fmt::format("f{}", i), fmt::format("file {}", i), false});
    }
    children.push_back({"d2", "other", true});
    cache.replace_children({"big"}, children);
    EXPECT_EQ(cache.find({"big", "sub"}), children.front());
    EXPECT_EQ(cache.find({"big", "other"}), children.back());
    EXPECT_FALSE(cache.find({"big", "old.txt"}));
    const bool held = files <= PathCache::kMostListedFiles;
    EXPECT_EQ(cache.find({"big", "file 7"}).has_value(), held);
    EXPECT_EQ(cache.size(), held ? files + 2 : 2u);
  }
}

// Two names that differ only in case are two items. Without case, a lookup takes the exact name
// and answers another spelling only while one item has it; nothing below twins is held (their
// children would share folded paths), and dropping a subtree takes every spelling of it.
TEST(PathCacheTest, NamesDifferingOnlyInCaseAreTwoItems) {
  PathCache exact(NameCase::Exact, {"root", "", true});
  PathCache folded(NameCase::Insensitive, {"root", "", true});
  for (PathCache* cache : {&exact, &folded}) {
    ASSERT_TRUE(cache->put({"Work"}, {"w1", "Work", true}));
    ASSERT_TRUE(cache->put({"Work", "Q1"}, {"q1", "Q1", true}));
    ASSERT_TRUE(cache->put({"Workshop"}, {"w3", "Workshop", true}));
  }
  // One item: found under any spelling without case.
  EXPECT_EQ(folded.find({"WORK", "q1"})->id, "q1");
  EXPECT_FALSE(exact.find({"WORK", "q1"}));

  for (PathCache* cache : {&exact, &folded}) {
    ASSERT_TRUE(cache->put({"WORK"}, {"w2", "WORK", true}));
    ASSERT_TRUE(cache->put({"WORK", "Q1"}, {"q2", "Q1", true}));
    EXPECT_EQ(cache->find({"Work"})->id, "w1");
    EXPECT_EQ(cache->find({"WORK"})->id, "w2");
    EXPECT_FALSE(cache->find({"work"}));
    EXPECT_EQ(cache->find({"Workshop"})->id, "w3");
  }
  // Exact: four paths. Without case the twins share a folded path, and what was below the
  // first of them is gone with nothing kept below either.
  EXPECT_EQ(exact.find({"Work", "Q1"})->id, "q1");
  EXPECT_EQ(exact.find({"WORK", "Q1"})->id, "q2");
  EXPECT_EQ(exact.size(), 5u);
  EXPECT_FALSE(folded.find({"Work", "Q1"}));
  EXPECT_FALSE(folded.find({"WORK", "Q1"}));
  EXPECT_EQ(folded.size(), 3u);

  exact.erase_subtree({"Work"});
  EXPECT_EQ(exact.find({"WORK", "Q1"})->id, "q2");
  EXPECT_EQ(exact.size(), 3u);
  folded.erase_subtree({"work"});
  EXPECT_FALSE(folded.find({"WORK"}));
  EXPECT_EQ(folded.size(), 1u);
  // A spelling written apart (NFD) folds like the precomposed one.
  ASSERT_TRUE(folded.put({"Caf\xc3\xa9"}, {"c1", "Caf\xc3\xa9", true}));
  EXPECT_EQ(folded.find({"CAFE\xcc\x81"})->id, "c1");
}

class PathCacheResolveTest : public CloudTest {};

// A name that could not be one segment of a path is never held: a folder called "b/c" would
// stand for /b/c. The refusal says which name, and the caller's form logs it.
TEST_F(PathCacheResolveTest, NamesThatCannotBeOneSegmentAreRefused) {
  using namespace std::string_literals;
  PathCache cache(NameCase::Insensitive, {"root", "", true});
  const std::vector<std::string> hostile = {"",      ".",      "..",      "b/c",       "/",
                                            "a\0b"s, "tab\tx", "del\x7f", "c1\xc2\x85"};
  for (const auto& name : hostile) {
    SCOPED_TRACE(quoted_name(name));
    const std::string sentence = quoted_name(name) + " cannot be used as a name.";
    auto as_segment = cache.put({name}, {"id", "fine", true});
    ASSERT_FALSE(as_segment);
    EXPECT_EQ(as_segment.error(), sentence);
    auto deeper = cache.put({"ok", name, "below"}, {"id", "below", false});
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(), sentence);
    auto as_name = cache.put({"fine"}, {"id", name, true});
    ASSERT_FALSE(as_name);
    EXPECT_EQ(as_name.error(), sentence);
  }
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.find({"b", "c"}));

  auto logged = cache.put(context(), {"b/c"}, {"id", "b/c", true});
  ASSERT_FALSE(logged);
  EXPECT_EQ(logged.error(), CommandResult::Failed);
  EXPECT_EQ(log_texts().back(), "\"b/c\" cannot be used as a name.");
  EXPECT_TRUE(cache.put(context(), {"b c", "d"}, {"id", "d", true}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(PathCacheResolveTest, AMissAsksFindChildPerSegmentAndKeepsTheExactName) {
  // The service's tree: root → Docs → Report.PDF, and a folder whose name no path can hold;
  // names matched without case.
  std::vector<std::pair<std::string, std::string>> asked;
  PathCache::FindChild find =
      [&](const CachedItem& parent,
          std::string_view name) -> Task<CloudResult<std::optional<CachedItem>>> {
    asked.emplace_back(parent.id, std::string(name));
    std::vector<std::string_view> names;
    std::vector<CachedItem> children;
    if (parent.id == "root") children = {{"d1", "Docs", true}, {"d2", "docs-old", true}};
    if (parent.id == "d1") children = {{"f1", "Report.PDF", false}, {"f2", "notes", false}};
    // A service that answers a lookup with an item of another name.
    if (parent.id == "d2") children = {{"x1", "..", true}};
    for (const auto& c : children) names.push_back(c.name);
    auto picked = pick_child(names, name, NameCase::Insensitive);
    if (!picked) co_return std::unexpected(CommandResult::Failed);
    if (!*picked) co_return parent.id == "d2" ? std::optional(children[0]) : std::nullopt;
    co_return children[**picked];
  };
  PathCache cache(NameCase::Insensitive, {"root", "", true});
  auto resolve = [&](Segments segments) {
    return run(
        [](PathCache& cache, CommandContext ctx, Segments segments,
           const PathCache::FindChild& find) -> Task<CloudResult<std::optional<CachedItem>>> {
          co_return co_await cache.resolve(ctx, segments, find);
        }(cache, context(), std::move(segments), find));
  };

  auto item = resolve({"docs", "report.pdf"});
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item, (CachedItem{"f1", "Report.PDF", false}));
  EXPECT_EQ(asked.size(), 2u);
  // Cached now, under any spelling.
  item = resolve({"DOCS", "REPORT.pdf"});
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->name, "Report.PDF");
  EXPECT_EQ(asked.size(), 2u);
  // A missing segment and a path through a file give none.
  EXPECT_FALSE(*resolve({"docs", "missing"}));
  EXPECT_FALSE(*resolve({"docs", "report.pdf", "below"}));
  EXPECT_EQ(asked.size(), 3u);
  // An answer the cache cannot hold ends the walk with the refusal.
  auto refused = resolve({"docs-old", "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandResult::Failed);
  EXPECT_EQ(log_texts().back(), "\"..\" cannot be used as a name.");
  EXPECT_EQ(asked.size(), 5u);
  // Renaming Docs drops it and what is under it: the next resolve asks again.
  EXPECT_EQ(cache.size(), 3u);
  cache.erase_subtree({"Docs"});
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_TRUE(*resolve({"docs", "notes"}));
  EXPECT_EQ(asked.size(), 7u);
}

// A walk lists a folder only where the cache misses, and one listing serves all its
// subfolders; a failed listing ends the walk with its failure.
TEST_F(PathCacheResolveTest, AWalkListsAParentOnlyOnAMiss) {
  // root -> a -> b -> c, and root -> z.
  const std::map<std::string, std::vector<CachedItem>> tree = {
      {"root", {{"a", "a", true}, {"z", "z", true}}},
      {"a", {{"b", "b", true}}},
      {"b", {{"c", "c", true}}},
  };
  PathCache cache(NameCase::Exact, {"root", "", true});
  std::vector<std::string> listed;
  bool broken = false;
  ListSubfolders list = [&](const Segments& path,
                            const CachedItem& folder) -> Task<CloudResult<void>> {
    listed.push_back(folder.id);
    if (broken) co_return std::unexpected(CommandResult::TimedOut);
    if (auto children = tree.find(folder.id); children != tree.end()) {
      for (const auto& child : children->second) {
        Segments at = path;
        at.push_back(child.name);
        EXPECT_TRUE(cache.put(at, child));
      }
    }
    co_return CloudResult<void>{};
  };
  auto walk = [&](Segments segments) {
    return run([](PathCache& cache, Segments segments,
                  const ListSubfolders& list) -> Task<CloudResult<std::optional<CachedItem>>> {
      co_return co_await cloud_walk_folders(cache, segments, list);
    }(cache, std::move(segments), list));
  };
  EXPECT_EQ((*walk({}))->id, "root");
  EXPECT_TRUE(listed.empty());
  EXPECT_EQ((*walk({"a", "b"}))->id, "b");
  EXPECT_EQ(listed, (std::vector<std::string>{"root", "a"}));
  EXPECT_EQ((*walk({"a", "b", "c"}))->id, "c");
  EXPECT_EQ((*walk({"z"}))->id, "z");
  EXPECT_EQ(listed, (std::vector<std::string>{"root", "a", "b"}));
  EXPECT_FALSE(*walk({"a", "nope", "c"}));
  broken = true;
  EXPECT_EQ(walk({"a", "b", "c", "d"}).error(), CommandResult::TimedOut);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
