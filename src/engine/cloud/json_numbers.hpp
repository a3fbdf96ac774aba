#pragma once
// Whole numbers in JSON replies, read strictly: a number written without fraction
// or exponent that fits the type counts; a text of digits, a boolean, 1.0 or 1e3 does not.
//
//   auto id = json_int64_member(item, "id");  // none for "id": "12" or "id": 1.5
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace quillon::engine::cloud {

// The value as a signed 64-bit number; none for anything else.
std::optional<std::int64_t> json_int64(const nlohmann::json& value);
// The member of that name as a signed 64-bit number; none when missing or not one.
std::optional<std::int64_t> json_int64_member(const nlohmann::json& object, const char* name);

// The double a JSON number's text (valid by the grammar) stands for, the one reading of every
// reader: the nearest one, except that a number too small for a double and not 0 (1e-400) is
// the smallest one of its sign, so that it never reads as 0 nor as any whole number; one too
// large is an infinity (the reply's rule refuses those first).
double cloud_json_real(std::string_view token);
// The power of ten of a JSON number's first significant digit (2 for 123, -3 for 0.00123 and
// 1.23e-3); none for a zero.
std::optional<long long> cloud_json_number_power(std::string_view token);

// A number with a fraction or an exponent as a whole one: cut toward zero, held at the 64-bit
// limits, NaN as 0 (for the services that send times as such numbers).
std::int64_t cloud_cut_to_int64(double value);

}  // namespace quillon::engine::cloud
