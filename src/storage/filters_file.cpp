// filters.xml: the filters and the filter sets.
#include "core/decimal.hpp"
#include "storage/filters.hpp"
#include "storage/paths.hpp"

namespace quillon::storage {

namespace {

constexpr std::string_view kMatchTypeNames[] = {"All", "Any", "None", "NotAll"};

MatchType match_type_from_text(std::string_view text) {
  if (text == "Any") return MatchType::Any;
  if (text == "None") return MatchType::None;
  if (text == "NotAll") return MatchType::NotAll;
  return MatchType::All;
}

bool flag_or(const XmlElement& parent, std::string_view name, bool fallback) {
  auto n = xml_first_child_int(parent, name);
  return n ? *n != 0 : fallback;
}

std::optional<Filter> read_filter(const XmlElement& element) {
  Filter filter;
  filter.name = xml_first_child_text(element, "Name").value_or(std::string());
  if (filter.name.empty()) return std::nullopt;
  filter.filter_files = flag_or(element, "ApplyToFiles", true);
  filter.filter_dirs = flag_or(element, "ApplyToDirs", true);
  filter.match_type =
      match_type_from_text(xml_first_child_text(element, "MatchType").value_or(std::string()));
  filter.match_case = flag_or(element, "MatchCase", false);
  if (const XmlElement* conditions = element.first_child("Conditions")) {
    for (const XmlElement* c : conditions->children_named("Condition")) {
      auto type = xml_first_child_int(*c, "Type");
      if (!type) continue;
      FilterCondition condition;
      condition.kind =
          *type >= 0 && *type <= 5 ? static_cast<FilterKind>(*type) : FilterKind::Filename;
      condition.condition =
          static_cast<std::int32_t>(xml_first_child_int(*c, "Condition").value_or(0));
      condition.value = xml_first_child_text(*c, "Value").value_or(std::string());
      filter_condition_parse_value(condition);
      filter.conditions.push_back(std::move(condition));
    }
  }
  return filter;
}

}  // namespace

std::optional<FilterData> filters_read(const XmlElement& root) {
  const XmlElement* filters = root.first_child("Filters");
  if (filters == nullptr) return std::nullopt;
  FilterData data;
  for (const XmlElement* element : filters->children_named("Filter")) {
    if (auto filter = read_filter(*element)) data.filters.push_back(std::move(*filter));
  }
  if (const XmlElement* sets = root.first_child("Sets")) {
    const std::string* current = sets->attribute("Current");
    const auto current_value =
        current ? core::parse_decimal_u64(*current, core::DecimalSign::PlusAllowed) : std::nullopt;
    data.current_set = current_value ? static_cast<std::size_t>(*current_value) : 0;
    for (const XmlElement* set_element : sets->children_named("Set")) {
      FilterSet set;
      const std::string* name = set_element->attribute("name");
      if (name != nullptr && !name->empty()) {
        set.name = *name;
      } else {
        set.name = data.sets.empty() ? std::string("Custom filter set")
                                     : "Set " + std::to_string(data.sets.size());
      }
      for (const XmlElement* item : set_element->children_named("Item")) {
        set.local.push_back(flag_or(*item, "Local", false));
        set.remote.push_back(flag_or(*item, "Remote", false));
      }
      data.sets.push_back(std::move(set));
    }
  }
  filter_data_normalize(data);
  return data;
}

XmlElement filters_write_filters(std::span<const Filter> filters) {
  XmlElement out;
  out.name = "Filters";
  for (const auto& filter : filters) {
    XmlElement& f = out.append_child("Filter");
    xml_append_text_child(f, "Name", filter.name);
    xml_append_text_child(f, "ApplyToFiles", filter.filter_files ? "1" : "0");
    xml_append_text_child(f, "ApplyToDirs", filter.filter_dirs ? "1" : "0");
    const auto type = static_cast<std::size_t>(filter.match_type);
    xml_append_text_child(f, "MatchType",
                          std::string(type < 4 ? kMatchTypeNames[type] : kMatchTypeNames[0]));
    xml_append_text_child(f, "MatchCase", filter.match_case ? "1" : "0");
    XmlElement& conditions = f.append_child("Conditions");
    for (const auto& c : filter.conditions) {
      XmlElement& condition = conditions.append_child("Condition");
      xml_append_text_child(condition, "Type", std::to_string(static_cast<std::int32_t>(c.kind)));
      xml_append_text_child(condition, "Condition", std::to_string(c.condition));
      xml_append_text_child(condition, "Value", c.value);
    }
  }
  return out;
}

XmlElement filters_write_sets(const FilterData& data) {
  FilterData normalized = data;
  filter_data_normalize(normalized);
  XmlElement out;
  out.name = "Sets";
  out.set_attribute("Current", std::to_string(normalized.current_set));
  for (const auto& set : normalized.sets) {
    XmlElement& s = out.append_child("Set");
    s.set_attribute("name", set.name);
    for (std::size_t i = 0; i < normalized.filters.size(); ++i) {
      XmlElement& item = s.append_child("Item");
      xml_append_text_child(item, "Local", set.local[i] ? "1" : "0");
      xml_append_text_child(item, "Remote", set.remote[i] ? "1" : "0");
    }
  }
  return out;
}

std::expected<FilterData, std::string> filters_load() {
  auto root = xml_load_file(resolve_config_dir() / "filters.xml");
  if (!root) return std::unexpected(xml_file_error_into_string(std::move(root.error())));
  if (auto data = filters_read(*root)) return std::move(*data);
  return filter_builtin_sets();
}

std::expected<void, std::string> filters_save(const FilterData& data,
                                              const core::Options& options) {
  if (kiosk_blocks_writing(options)) return {};
  XmlElement root = xml_new_root();
  root.append_child(filters_write_filters(data.filters));
  root.append_child(filters_write_sets(data));
  if (auto saved = xml_save_file(resolve_config_dir() / "filters.xml", root); !saved) {
    return std::unexpected(xml_file_error_into_string(std::move(saved.error())));
  }
  return {};
}

}  // namespace quillon::storage
