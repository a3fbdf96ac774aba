#include "engine/cloud/json_numbers.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quillon::engine::cloud {

std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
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

std::int64_t cloud_cut_to_int64(double value) {
  if (std::isnan(value)) return 0;
  const double cut = std::trunc(value);
  if (cut >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (cut <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cut);
}

}  // namespace quillon::engine::cloud
