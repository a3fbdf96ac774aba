#pragma once
// The dialog on top of the stack, looked up by its kind.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/events.hpp"
#include "gui/dialog.hpp"
#include "gui/prompt_dispatch.hpp"
#include "storage/filters.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

// The dialog on top of the stack as the given kind, or null.
template <class Dialog>
Dialog* top_dialog_as(const std::vector<AppDialogPtr>& dialogs) {
  return dialogs.empty() ? nullptr : dynamic_cast<Dialog*>(dialogs.back().get());
}

}  // namespace quillon::gui
