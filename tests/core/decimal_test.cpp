// Signed decimal numbers as services write them in texts (times in seconds or milliseconds).
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace quillon::core {
namespace {

TEST(DecimalTest, SignedNumbersWithinSixtyFourBits) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"12.5", std::nullopt},
      {"1 2", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_i64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace quillon::core
