#pragma once
// The hiding rules as a walk over a remote tree applies them to each entry it meets.
#include <vector>

#include "engine/listing.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

// The filter state of a remote pane and its test of one entry during recursive operations:
// the first active filter that matches skips the entry.
struct RemoteFilterState {
  std::vector<storage::Filter> filters;
  std::vector<bool> active;  // one per filter, in order
};
bool remote_entry_passes_filters(const RemoteFilterState& state, const engine::DirEntry& entry);

}  // namespace quillon::gui
