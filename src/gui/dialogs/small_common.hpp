#pragma once
// What the small windows share: their fixed-width column and the test whether a window a
// deferred answer belongs to is still open.
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// Widens the window's content to a column of `width` points.
void small_window_column(float width);

// True while the dialog is on the dialog stack.
inline bool dialog_is_open(const DialogStack& dialogs, const AppDialog* dialog) {
  for (const auto& open : dialogs) {
    if (open.get() == dialog) return true;
  }
  return false;
}

}  // namespace quillon::gui
