// The offset paging loop: the offsets it asks for, and where it stops (the last page, an empty
// page, a page sent twice, the cap).
#include "engine/cloud/offset_pager.hpp"

#include <gtest/gtest.h>

#include "drive_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class OffsetPagerTest : public DriveTest {
 protected:
  // Pages of `sizes` items named by their position; `more` on every page but the last unless
  // `endless`; with `repeat` every page after the first is the first again.
  PagedItems<int> fetch_all(std::vector<std::uint64_t> sizes, bool endless, bool repeat,
                            std::size_t cap = kMaxListingPages) {
    auto result = run(cloud_fetch_offset_pages<int>(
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
          co_return page;
        },
        cap));
    EXPECT_TRUE(result);
    return *result;
  }
  std::vector<std::uint64_t> offsets_;
};

TEST_F(OffsetPagerTest, TheOffsetMovesByWhatEachPageHeld) {
  const auto all = fetch_all({3, 3, 1}, false, false);
  EXPECT_EQ(offsets_, (std::vector<std::uint64_t>{0, 3, 6}));
  EXPECT_EQ(all.items, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(all.complete);
}

TEST_F(OffsetPagerTest, AnEmptyPageEndsTheListing) {
  const auto all = fetch_all({2}, true, false);
  EXPECT_EQ(offsets_, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(all.items.size(), 2u);
  EXPECT_TRUE(all.complete);
}

TEST_F(OffsetPagerTest, APageSentTwiceEndsTheListingWithASentence) {
  const auto all = fetch_all({4, 4, 4}, true, true);
  EXPECT_EQ(offsets_.size(), 2u);
  EXPECT_EQ(all.items, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(all.complete);
  EXPECT_TRUE(logged_error("The server sent the same page twice; the listing stops there."));
}

TEST_F(OffsetPagerTest, TheCapEndsTheListingWithASentence) {
  const auto all = fetch_all({1, 1, 1, 1, 1}, true, false, 3);
  EXPECT_EQ(offsets_.size(), 3u);
  EXPECT_FALSE(all.complete);
  EXPECT_TRUE(logged_error("The listing stopped after 3 pages; the folder may hold more entries."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
