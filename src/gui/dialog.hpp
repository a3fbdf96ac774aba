#pragma once
// The dialog stack's interface: every dialog, message box and question of the main window is
// an AppDialog pushed on top of the application state's stack. Only the topmost one takes
// input.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gui/ui.hpp"

namespace quillon::gui {

struct AppState;

class AppDialog {
 public:
  virtual ~AppDialog() = default;
  virtual std::string title() const = 0;
  // Width and height in points; none lets the window size itself to its content.
  virtual std::optional<std::pair<float, float>> default_size() const { return std::nullopt; }
  virtual bool resizable() const { return false; }
  // Draws the body for this frame; true when the dialog has finished and is to be removed.
  virtual bool show(Ui& ui, AppState& state) = 0;
  // The user dismissed the dialog (its close control or Escape) instead of finishing it.
  virtual void on_close(AppState& state) { (void)state; }
};

using AppDialogPtr = std::unique_ptr<AppDialog>;

// Puts the dialog on top of the stack.
void gui_push_dialog(AppState& state, AppDialogPtr dialog);

}  // namespace quillon::gui
