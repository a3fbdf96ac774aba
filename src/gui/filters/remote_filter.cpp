/*
 * Tests one remote entry against the switched-on filters in order and reports whether a recursive
 * walk keeps it; the first match ends the search with false.
 */
#include "gui/filters/remote_filter.hpp"

#include <optional>

namespace quillon::gui {

bool remote_entry_passes_filters(const RemoteFilterState& state, const engine::DirEntry& entry) {
  if (state.filters.empty()) return true;
  std::optional<storage::FilterDate> date;
  if (entry.mtime) {
    // The local calendar day of the time; an entry whose zone the system cannot give is tested
    // without a time.
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(*entry.mtime));
    std::tm local{};
    if (localtime_r(&t, &local) != nullptr) {
      // The C fields count years from 1900 and months from 0, so 124, 1 and 29 become 29 February
      // 2024.
      date =
          std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                      std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                      std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
    }
  }
  for (std::size_t i = 0; i < state.filters.size(); ++i) {
    // Filters beyond the end of a shorter active list count as off.
    if (i >= state.active.size() || !state.active[i]) continue;
    const bool size_known = entry.size.has_value();
    // A missing size goes in as -1 together with a false flag.
    if (storage::filter_matches(state.filters[i], entry.name, "", entry.is_dir, size_known,
                                size_known ? static_cast<std::int64_t>(*entry.size) : -1, 0, date,
                                entry.permissions)) {
      return false;
    }
  }
  return true;
}

}  // namespace quillon::gui
