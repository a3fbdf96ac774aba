#pragma once
// The dialog stack's interface: every dialog, message box and question of the main window is
// an AppDialog pushed on top of the dialog stack (gui_push_dialog, gui/state/window_parts.hpp). The
// frame draws each inside the common chrome (gui/dialogs/dialog_stack.hpp); only the topmost takes
// input.
//
// A dialog is built in three parts (gui/dialogs/text_prompt.hpp is the pattern to copy):
// - a model: plain data copied from the state when the dialog opens;
// - pure update functions: (model, what the user did) -> new model and an outcome, tested
//   directly without a window;
// - a draw function: (Ui&, model) -> what the user did this frame, drawn through Ui so that
//   the widget probe sees it.
// `show` joins them and is the only place that writes back into the application state, and
// only on the user's confirmation. Headless tests drive the whole dialog through
// HeadlessFrames (gui/shell/headless_frames.hpp): push it, run frames, click by label.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gui/widgets/ui.hpp"

namespace quillon::gui {

struct AppState;

class AppDialog {
 public:
  AppDialog();
  virtual ~AppDialog() = default;
  virtual std::string title() const = 0;
  // Width and height in points; none lets the window size itself to its content.
  virtual std::optional<std::pair<float, float>> default_size() const { return std::nullopt; }
  virtual bool resizable() const { return false; }
  // Draws the body for this frame; true when the dialog has finished and is to be removed.
  virtual bool show(Ui& ui, AppState& state) = 0;
  // The user dismissed the dialog (its close control or Escape) instead of finishing it.
  virtual void on_close(AppState& state) { (void)state; }

  // The session of the tab this dialog is a question about, 0 when it asks about no tab. While
  // it is open that tab's panes take no actions, so the answer meets the tab as it was asked
  // about (gui/prompts/tab_reply.hpp).
  std::uint64_t asked_for_session() const { return asked_for_session_; }
  void set_asked_for_session(std::uint64_t session) { asked_for_session_ = session; }
  // Unique in the run: the toolkit's window of this dialog, which keeps its place and size from
  // frame to frame, is never one another dialog had (one that closed below it, say).
  std::uint64_t serial() const { return serial_; }

 private:
  std::uint64_t asked_for_session_ = 0;
  std::uint64_t serial_;
};

using AppDialogPtr = std::unique_ptr<AppDialog>;

}  // namespace quillon::gui
