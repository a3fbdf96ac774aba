#pragma once
// File filters: named rules made of conditions on an entry's name, size, attributes,
// permissions, path or date that hide matching entries from the file lists; the filter sets
// that switch filters on per pane; and filters.xml that keeps both.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "storage/xml.hpp"

namespace re2 {
class RE2;
}

namespace quillon::storage {

// What makes a filter hide an entry.
enum class MatchType : std::uint8_t {
  All = 0,     // every condition matches
  Any = 1,     // at least one condition matches
  None = 2,    // no condition matches
  NotAll = 3,  // not every condition matches
};

// What a condition tests. Any value other than 0 to 3 and 5 is tested like Path.
enum class FilterKind : std::int32_t {
  Filename = 0,
  Filesize = 1,
  Attribute = 2,
  Permission = 3,
  Path = 4,
  Date = 5,
};

// Comparison codes of the text kinds (Filename, Path).
namespace text_code {
inline constexpr std::int32_t kContains = 0;
inline constexpr std::int32_t kEquals = 1;
inline constexpr std::int32_t kBeginsWith = 2;
inline constexpr std::int32_t kEndsWith = 3;
inline constexpr std::int32_t kMatchesRegex = 4;
inline constexpr std::int32_t kDoesNotContain = 5;
inline constexpr std::int32_t kDoesNotEqual = 6;
}  // namespace text_code

// Attribute bits in this program's own numbering (the caller supplies an entry's attributes in
// it).
namespace attribute_bit {
inline constexpr std::int64_t kArchive = 1;
inline constexpr std::int64_t kCompressed = 2;
inline constexpr std::int64_t kEncrypted = 4;
inline constexpr std::int64_t kHidden = 8;
inline constexpr std::int64_t kReadOnly = 16;
inline constexpr std::int64_t kSystem = 32;
}  // namespace attribute_bit

using FilterDate = std::chrono::year_month_day;

struct FilterCondition {
  FilterKind kind = FilterKind::Filename;
  std::int32_t condition = 0;  // the comparison code; its meaning depends on the kind
  std::string value;           // as the user typed it
  // Derived from `value` by filter_condition_parse_value; never stored.
  std::int64_t number = -1;
  std::optional<FilterDate> date;

  friend bool operator==(const FilterCondition&, const FilterCondition&) = default;
};

struct Filter {
  std::string name;
  bool filter_files = true;
  bool filter_dirs = true;
  bool match_case = false;
  MatchType match_type = MatchType::All;
  std::vector<FilterCondition> conditions;

  friend bool operator==(const Filter&, const Filter&) = default;
};

// Which filters are on for each pane: one flag per filter, in the filters' order.
struct FilterSet {
  std::string name;
  std::vector<bool> local;
  std::vector<bool> remote;

  friend bool operator==(const FilterSet&, const FilterSet&) = default;
};

struct FilterData {
  std::vector<Filter> filters;
  std::vector<FilterSet> sets;
  std::size_t current_set = 0;

  friend bool operator==(const FilterData&, const FilterData&) = default;
};

enum class FilterSide : std::uint8_t { Local, Remote };

// A compiled regular expression shared between the thread's cache and running matches.
class FilterRegex {
 public:
  explicit FilterRegex(std::unique_ptr<re2::RE2> re);
  ~FilterRegex();
  FilterRegex(const FilterRegex&) = delete;
  FilterRegex& operator=(const FilterRegex&) = delete;

  // True when the expression matches anywhere in the text.
  bool search(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// --- Matching --------------------------------------------------------------------------------

// True when the filter hides the entry. `attributes` in the numbering above; `permissions` a
// text such as "drwxr-xr-x" (its last 9 characters count).
bool filter_matches(const Filter& filter, std::string_view name, std::string_view path, bool is_dir,
                    bool size_known, std::int64_t size, std::int64_t attributes,
                    std::optional<FilterDate> date, std::string_view permissions);
// One entry as the filters read it.
struct FilterEntry {
  std::string_view name;
  std::string_view path;
  bool is_dir = false;
  bool size_known = false;
  std::int64_t size = 0;
  std::int64_t attributes = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  std::string_view permissions;
};
// True when a filter switched on in `enabled` hides the entry (filter_matches on each). The
// lower-cased name and path, the local date and the permission bits are worked out at most
// once for all the filters, and only when a condition reads them.
bool filter_hides_entry(std::span<const Filter> filters, const std::vector<bool>& enabled,
                        const FilterEntry& entry);
// The switched-on filters of `enabled` made ready once for many entries (each text
// condition's value lower-cased, each expression compiled, the zone's offset read once a day
// of the entries' times): `hides` tells what filter_hides_entry tells. It reads the filters where
// they are, which must outlive it, and serves one thread.
class FilterMatcher {
 public:
  FilterMatcher(std::span<const Filter> filters, const std::vector<bool>& enabled);
  ~FilterMatcher();
  FilterMatcher(FilterMatcher&&) noexcept;
  FilterMatcher& operator=(FilterMatcher&&) noexcept;

  // Whether a filter is switched on at all.
  bool active() const;
  bool hides(const FilterEntry& entry) const;

  class LocalDates;

 private:
  struct Prepared;
  std::vector<Prepared> prepared_;
  std::unique_ptr<LocalDates> dates_;
  // Room for the lower-cased name and path, reused from one entry to the next.
  mutable std::string name_buffer_;
  mutable std::string path_buffer_;
};
// One Filename or Path condition against one text.
bool filter_condition_matches_text(const FilterCondition& condition, std::string_view text,
                                   bool match_case);
// The thread's compiled expression for the pattern ("(?i)" prefixed when not case-sensitive);
// null when the pattern is invalid. The cache is emptied when it holds more than 64 entries.
std::shared_ptr<const FilterRegex> filter_regex_lookup(std::string_view pattern,
                                                       bool case_sensitive);
// The number of entries in this thread's cache.
std::size_t filter_regex_cache_size();
// True when the entry stays visible: no filter switched on in `enabled` hides it.
bool filter_apply_to_entry(std::span<const Filter> filters, const std::vector<bool>& enabled,
                           std::string_view name, const std::filesystem::path& path, bool is_dir,
                           bool size_known, std::int64_t size,
                           std::optional<std::chrono::system_clock::time_point> modified);
// The calendar date of the instant in the system's local time zone; none when it has none.
std::optional<FilterDate> filter_local_date(std::chrono::system_clock::time_point when);
// The switches of one side of the current set (the first set's when the index is out of
// range); none without sets.
const std::vector<bool>* filter_current_switches(const FilterData& data, FilterSide side);
// The permission bits of a permission text (0 for a text under 9 characters).
std::int64_t filter_permission_bits(std::string_view permissions);

// Refreshes `number` or `date` from `value`.
void filter_condition_parse_value(FilterCondition& condition);
std::vector<FilterCondition> filter_conditions_from_values(std::span<const std::string> values,
                                                           FilterKind kind, std::int32_t code);

// The checks a filter passes before the filter dialog keeps it.
std::expected<void, std::string> filter_validate(const Filter& filter);
std::expected<void, std::string> filter_name_validate(std::span<const Filter> filters,
                                                      std::string_view name, bool editing,
                                                      std::size_t index);

// --- Filter sets -----------------------------------------------------------------------------

// At least one set, one flag per filter in every set, a valid current set.
void filter_data_normalize(FilterData& data);
std::expected<void, std::string> filter_set_name_validate(const FilterData& data,
                                                          std::string_view name, bool editing,
                                                          std::size_t index);
// Appends a set with the current set's flags; its index.
std::expected<std::size_t, std::string> filter_set_add(FilterData& data, std::string_view name);
std::expected<void, std::string> filter_set_rename(FilterData& data, std::size_t index,
                                                   std::string_view name);
std::expected<void, std::string> filter_set_remove(FilterData& data, std::size_t index);
// Removes one filter and its flag from every set.
void filter_remove(FilterData& data, std::size_t index);
// Sets every flag of one side of the current set.
void filter_set_select_all(FilterData& data, FilterSide side, bool on);
// The filters and the one set of a new installation.
FilterData filter_builtin_sets();

// --- filters.xml -----------------------------------------------------------------------------

// The data of filters.xml in the settings folder; the built-in sets when it has no Filters.
std::expected<FilterData, std::string> filters_load();
// Writes filters.xml; nothing under "Kiosk mode" 2.
std::expected<void, std::string> filters_save(const FilterData& data, const core::Options& options);
// The data of a loaded document; none when it has no Filters element.
std::optional<FilterData> filters_read(const XmlElement& root);
XmlElement filters_write_filters(std::span<const Filter> filters);
XmlElement filters_write_sets(const FilterData& data);

}  // namespace quillon::storage
