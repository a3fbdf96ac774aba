#include "core/options.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/decimal.hpp"
#include "core/unicode.hpp"

namespace quillon::core {
namespace {

bool in_table(OptionId id) { return static_cast<std::size_t>(id) < kOptionCount; }

std::int64_t clamp_to_range(const OptionDef& def, std::int64_t value) {
  if (def.kind != OptionKind::Number || def.min >= def.max) return value;
  return std::clamp(value, def.min, def.max);
}

}  // namespace

OptionsPtr options_store_new() { return std::make_shared<Options>(); }

std::string options_get_string(const Options& options, OptionId id) {
  {
    std::shared_lock lock(options.values_lock_);
    if (auto it = options.values_.find(id); it != options.values_.end()) return it->second;
  }
  return std::string(options_definition(id).default_value);
}

std::int64_t options_get_int(const Options& options, OptionId id) {
  const OptionDef def = options_definition(id);
  const std::string text = options_get_string(options, id);
  std::optional<std::int64_t> value = parse_decimal_i64(trim_unicode_whitespace(text));
  if (!value) value = parse_decimal_i64(def.default_value);
  return clamp_to_range(def, value.value_or(0));
}

void options_set_string(Options& options, OptionId id, std::string_view value) {
  options_set_string_owned(options, id, std::string(value));
}

void options_set_string_owned(Options& options, OptionId id, std::string value) {
  if (!in_table(id) || options_is_locked(options, id)) return;
  std::unique_lock lock(options.values_lock_);
  auto [it, inserted] = options.values_.try_emplace(id);
  if (!inserted && it->second == value) return;
  it->second = std::move(value);
  options.dirty.store(true);
}

void options_set_int(Options& options, OptionId id, std::int64_t value) {
  options_set_string_owned(options, id,
                           std::to_string(clamp_to_range(options_definition(id), value)));
}

void options_set_locked(Options& options, OptionId id, std::string_view value) {
  if (!in_table(id)) return;
  {
    std::unique_lock lock(options.values_lock_);
    options.values_.insert_or_assign(id, std::string(value));
  }
  std::unique_lock lock(options.locked_lock_);
  options.locked_.insert(id);
}

bool options_is_locked(const Options& options, OptionId id) {
  std::shared_lock lock(options.locked_lock_);
  return options.locked_.contains(id);
}

void options_toggle_bool(Options& options, OptionId id) {
  options_set_string(options, id, options_get_int(options, id) == 0 ? "1" : "0");
}

std::vector<std::pair<OptionId, std::string>> options_sorted_values(const Options& options) {
  std::vector<std::pair<OptionId, std::string>> result;
  {
    std::shared_lock lock(options.values_lock_);
    result.reserve(options.values_.size());
    for (const auto& [id, text] : options.values_) {
      if (!options_definition(id).not_saved) result.emplace_back(id, text);
    }
  }
  std::ranges::sort(result, {}, &std::pair<OptionId, std::string>::first);
  return result;
}

}  // namespace quillon::core
