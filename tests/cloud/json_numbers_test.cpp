// Whole numbers of JSON replies: only numbers written without fraction or exponent that fit
// 64 signed bits count.
#include "engine/cloud/json_numbers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillon::engine::cloud {
namespace {

using nlohmann::json;

TEST(JsonNumbers, OnlyWholeNumbersThatFitCount) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {R"({"n":42})", 42},
      {R"({"n":-5})", -5},
      {R"({"n":0})", 0},
      {R"({"n":9223372036854775807})", INT64_MAX},
      {R"({"n":-9223372036854775808})", INT64_MIN},
      {R"({"n":9223372036854775808})", std::nullopt},
      {R"({"n":1.0})", std::nullopt},
      {R"({"n":1.5})", std::nullopt},
      {R"({"n":1e3})", std::nullopt},
      {R"({"n":"1"})", std::nullopt},
      {R"({"n":true})", std::nullopt},
      {R"({"n":null})", std::nullopt},
      {R"({"m":1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(json_int64_member(json::parse(text), "n"), want) << text;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud
