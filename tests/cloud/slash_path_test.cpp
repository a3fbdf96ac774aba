// The absolute path text of services that name items by path.
#include "engine/cloud/slash_path.hpp"

#include <gtest/gtest.h>

namespace quillon::engine::cloud {
namespace {

TEST(SlashPath, SegmentsAndANameAreJoinedBelowTheRoot) {
  EXPECT_EQ(cloud_slash_path({}), "/");
  EXPECT_EQ(cloud_slash_path({"a", "b"}), "/a/b");
  EXPECT_EQ(cloud_slash_path({"a", "b"}, "c"), "/a/b/c");
  EXPECT_EQ(cloud_slash_path({}, "n"), "/n");
  EXPECT_EQ(cloud_slash_path({"a b", "%2F"}), "/a b/%2F");
}

}  // namespace
}  // namespace quillon::engine::cloud
