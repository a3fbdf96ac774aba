#pragma once
// The dialog on top of the stack, looked up by its kind.
#include <vector>

#include "gui/state/dialog.hpp"

namespace quillon::gui {

// The dialog on top of the stack as the given kind, or null.
template <class Dialog>
Dialog* top_dialog_as(const std::vector<AppDialogPtr>& dialogs) {
  return dialogs.empty() ? nullptr : dynamic_cast<Dialog*>(dialogs.back().get());
}

}  // namespace quillon::gui
