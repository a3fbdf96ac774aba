/*
 * Takes whole numbers from parsed JSON values, and doubles from a number's own text. The text
 * reading leans on the power of ten of the first significant digit, which tells a true zero from a
 * tiny number and an overflow from an underflow. Doubles are cut to 64-bit integers separately.
 */
#include "engine/cloud/json_numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quillon::engine::cloud {

std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
  // Tested first because is_number_integer is true for unsigned values too: 2^63 would otherwise
  // come out negative.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> json_int64_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  return json_int64(*it);
}

std::optional<long long> cloud_json_number_power(std::string_view token) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (first < last && *first == '-') ++first;
  const char* exponent = std::find_if(first, last, [](char c) { return c == 'e' || c == 'E'; });
  // Without a point this stops at `exponent`, where the whole digits end: "123" gives 3 - 0 - 1 =
  // 2, "0.00123" gives -(4 - 1) = -3.
  const char* point = std::find(first, exponent, '.');
  const char* nonzero = std::find_if(first, exponent, [](char c) { return c != '0' && c != '.'; });
  if (nonzero == exponent) return std::nullopt;
  long long power = nonzero < point ? point - nonzero - 1 : -(nonzero - point);
  if (exponent != last) {
    const char* e = exponent + 1;
    const bool minus = e < last && *e == '-';
    if (e < last && (*e == '+' || *e == '-')) ++e;
    // Held well inside the type: past a billion, no double tells the powers apart.
    long long written = 0;
    for (; e < last && written < 1'000'000'000; ++e) written = written * 10 + (*e - '0');
    power += minus ? -written : written;
  }
  return power;
}

double cloud_json_real(std::string_view token) {
  double value = 0;
  const auto read = std::from_chars(token.data(), token.data() + token.size(), value);
  const bool negative = token.starts_with('-');
  const auto power = cloud_json_number_power(token);
  if (!power) return negative ? -0.0 : 0.0;
  // from_chars reports overflow and underflow alike; the power's sign parts them: 1e400 becomes
  // infinity, 1e-400 goes on to the smallest double.
  if (read.ec == std::errc::result_out_of_range) {
    if (*power >= 0) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    value = 0;  // below the doubles: as the smallest one, just below
  }
  if (value == 0) {
    const double least = std::numeric_limits<double>::denorm_min();
    return negative ? -least : least;
  }
  return value;
}

std::int64_t cloud_cut_to_int64(double value) {
  if (std::isnan(value)) return 0;
  const double cut = std::trunc(value);
  // As a double this limit rounds to 2^63, so >= also stops 2^63 itself, whose cast would be
  // undefined.
  if (cut >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (cut <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cut);
}

}  // namespace quillon::engine::cloud
