#pragma once
// The filter an upload's walk over local folders applies while filtering is on in the tab: it
// owns copies of the rules and of the current set's switches for local files, so it moves to
// the walk's thread and the window may change the filters while the walk runs.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "gui/walks/folder_scan.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

struct Workspace;

// One local entry as the walk reports it.
struct UploadFilterEntry {
  std::string_view name;
  const std::filesystem::path& path;
  bool is_folder = false;
  std::optional<std::uint64_t> size;
  std::optional<core::FileTime> modified;
};

struct UploadFilter {
  std::vector<storage::Filter> filters;
  std::vector<bool> enabled;  // the current set's switches for local files; empty: none on

  // True keeps the entry (no switched-on rule matches it), false leaves it out.
  bool operator()(const UploadFilterEntry& entry) const;
};

// Copies of the rules and of the current set's local switches (the first set when the index
// is out of range; none without sets).
UploadFilter upload_filter_new(const storage::FilterData& data);
// The one-shot form: gives the predicate's answer for the entry and releases its data.
bool upload_filter_call_once(UploadFilter filter, const UploadFilterEntry& entry);
// What an upload's walk keeps: the filter of the active tab's rules while filtering is on in
// it, every entry otherwise.
ScanFilter gui_upload_scan_filter(const Workspace& workspace, const storage::FilterData& live);

}  // namespace quillon::gui
