// Times sent as counts since 1970: seconds and milliseconds read into the program's time within
// its range, and a local time written as whole seconds rounded down.
#include "engine/cloud/epoch_time.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/utc.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using namespace std::chrono;

using test::utc;

TEST(EpochTime, CountsBecomeTimesWithinRange) {
  EXPECT_EQ(cloud_time_from_epoch_seconds(0), utc(1970, 1, 1, 0, 0, 0));
  EXPECT_EQ(cloud_time_from_epoch_seconds(-1), utc(1969, 12, 31, 23, 59, 59));
  EXPECT_EQ(cloud_time_from_epoch_seconds(1700000000), utc(2023, 11, 14, 22, 13, 20));
  EXPECT_TRUE(cloud_time_from_epoch_seconds(9223372036));
  EXPECT_FALSE(cloud_time_from_epoch_seconds(9223372037));
  EXPECT_FALSE(cloud_time_from_epoch_seconds(-9223372037));
  EXPECT_EQ(cloud_time_from_epoch_millis(-1000), utc(1969, 12, 31, 23, 59, 59));
  EXPECT_EQ(cloud_time_from_epoch_millis(1700000000123), utc(2023, 11, 14, 22, 13, 20, 123ms));
  EXPECT_TRUE(cloud_time_from_epoch_millis(9223372036854));
  EXPECT_FALSE(cloud_time_from_epoch_millis(9223372036855));
  EXPECT_FALSE(cloud_time_from_epoch_millis(INT64_MAX));
}

TEST(EpochTime, LocalTimesAreWholeSecondsRoundedDown) {
  EXPECT_EQ(cloud_epoch_seconds_text(utc(1970, 1, 1, 0, 0, 1, 500ms)), "1");
  EXPECT_EQ(cloud_epoch_seconds_text(utc(1969, 12, 31, 23, 59, 59, 500ms)), "-1");
  EXPECT_EQ(cloud_epoch_seconds_text(utc(2023, 11, 14, 22, 13, 20)), "1700000000");
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
