// The offset paging loop: the offsets it asks for, where a listing ends (the last page), and
// where it fails with its sentence (an empty page that claims more, a page sent twice, the
// bounds of a whole listing), with pages read whole and pages read in two steps.
#include "engine/cloud/offset_pager.hpp"

#include <gtest/gtest.h>

#include "drive_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class OffsetPagerTest : public DriveTest {
 protected:
  // Pages of `sizes` items named by their position; `more` on every page but the last unless
  // `endless`; with `repeat` every page after the first is the first again; with `two_steps`
  // each page's items and fingerprint come from its second step.
  CloudResult<std::vector<int>> fetch_all(std::vector<std::uint64_t> sizes, bool endless,
                                          bool repeat, bool two_steps, ListingBounds bounds = {}) {
    return run(cloud_fetch_offset_pages<int>(
        ctx(),
        [&](std::uint64_t offset) -> Task<CloudResult<OffsetPage<int>>> {
          offsets_.push_back(offset);
          const std::size_t index = offsets_.size() - 1;
          OffsetPage<int> page;
          const std::uint64_t start = repeat ? 0 : offset;
          const std::uint64_t size = index < sizes.size() ? sizes[index] : 0;
          for (std::uint64_t i = 0; i < size; ++i)
            page.items.push_back(static_cast<int>(start + i));
          page.count = size;
          page.more = endless || index + 1 < sizes.size();
          page.fingerprint = std::to_string(start) + "+" + std::to_string(size);
          if (two_steps) {
            page.take = [items = std::move(page.items), fingerprint = std::move(page.fingerprint)] {
              return CloudResult<OffsetPageItems<int>>(OffsetPageItems<int>{items, fingerprint});
            };
            page.items.clear();
            page.fingerprint.clear();
          }
          co_return page;
        },
        bounds));
  }
  std::vector<std::uint64_t> offsets_;
};

TEST_F(OffsetPagerTest, TheOffsetMovesByWhatEachPageHeld) {
  for (const bool two_steps : {false, true}) {
    SCOPED_TRACE(two_steps ? "two steps" : "whole pages");
    offsets_.clear();
    const auto all = fetch_all({3, 3, 1}, false, false, two_steps);
    ASSERT_TRUE(all);
    EXPECT_EQ(offsets_, (std::vector<std::uint64_t>{0, 3, 6}));
    EXPECT_EQ(*all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    // An empty folder is one empty last page.
    offsets_.clear();
    const auto none = fetch_all({0}, false, false, two_steps);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(OffsetPagerTest, AListingThatCannotEndFailsWithItsSentence) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    bool repeat;
    ListingBounds bounds;
    std::size_t asked;
    // Pages asked for ahead in two steps: where only a page's items show the failure.
    std::size_t ahead;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"an empty page that claims more", {2}, false, {}, 2, 0, std::string(kListingEmptyPage)},
      {"a page sent twice", {4, 4, 4}, true, {}, 2, 1, std::string(kListingRepeatedPage)},
      {"the page cap", {1, 1, 1, 1, 1}, false, {.pages = 3}, 3, 0, listing_pages_failure(3)},
      {"the entry cap", {2, 2, 2}, false, {.entries = 3}, 2, 1, listing_entries_failure(3)},
  };
  for (const bool two_steps : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (two_steps ? ", two steps" : ""));
      offsets_.clear();
      log_texts();
      const auto all = fetch_all(c.sizes, true, c.repeat, two_steps, c.bounds);
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error(), CommandResult::Failed);
      EXPECT_EQ(offsets_.size(), c.asked + (two_steps ? c.ahead : 0));
      EXPECT_EQ(log_texts(), std::vector<std::string>{c.failure});
    }
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
