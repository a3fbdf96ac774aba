/*
 * Packs the local filter rules into a predicate that a folder walk can call for each entry. The
 * rules and switches are copied when the predicate is made, so later edits to the live data do not
 * reach a walk already under way.
 */
#include "gui/filters/upload_filter.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"

namespace quillon::gui {

bool UploadFilter::operator()(const UploadFilterEntry& entry) const {
  std::optional<std::chrono::system_clock::time_point> modified;
  if (entry.modified) {
    modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*entry.modified);
  }
  // An unknown size is passed as 0 with its flag false, which keeps it apart from a file that is
  // really empty.
  return storage::filter_apply_to_entry(
      filters, enabled, entry.name, entry.path, entry.is_folder, entry.size.has_value(),
      static_cast<std::int64_t>(entry.size.value_or(0)), modified);
}

UploadFilter upload_filter_new(const storage::FilterData& data) {
  UploadFilter filter;
  filter.filters = data.filters;
  if (const auto* switches = storage::filter_current_switches(data, storage::FilterSide::Local)) {
    filter.enabled = *switches;
  }
  return filter;
}

// Taken by value: the rules and switches go when the call returns.
bool upload_filter_call_once(UploadFilter filter, const UploadFilterEntry& entry) {
  return filter(entry);
}

ScanFilter gui_upload_scan_filter(const Workspace& workspace, const storage::FilterData& live) {
  if (workspace.tabs.empty() || !gui_active_tab(workspace).filter) return scan_filter_keep_all();
  // Copies of the returned function share this one constant filter instead of duplicating the
  // rules.
  auto filter = std::make_shared<const UploadFilter>(upload_filter_new(live));
  return [filter](std::string_view name, const std::filesystem::path& path, bool is_folder,
                  std::optional<std::uint64_t> size, std::optional<core::FileTime> modified) {
    return (*filter)(UploadFilterEntry{name, path, is_folder, size, modified});
  };
}

}  // namespace quillon::gui
