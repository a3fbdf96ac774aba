#pragma once
// Drawing the dialog stack: one floating window per dialog, bottom first, each inside the
// common chrome (its own title bar and close control). Only the topmost takes input; Escape
// or the close control dismisses a dialog (its `on_close` runs), a finished dialog is dropped.
// Dialogs pushed while the stack is drawn go on top, from the next frame on. The stack runs a
// dialog through the frame, which holds the state the dialog is drawn against.
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "gui/state/window_parts.hpp"
#include "gui/widgets/geometry.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/widget_probe.hpp"

namespace quillon::gui {

class Ui;

// How a dialog of the stack is drawn (AppDialog::show) and dismissed (AppDialog::on_close).
struct DialogRunner {
  std::function<bool(AppDialog&, Ui&)> show;
  std::function<void(AppDialog&)> close;
};

void gui_draw_dialog_stack(DialogStack& dialogs, const DialogRunner& run, FrameInput& input,
                           WidgetProbe* probe);

// A dialog's initial size in points: a default size is cut to the main window less 40 by 100
// and then raised to at least 640 by 420; none gives a width of 560 and the content's height
// (0 here).
Vec2 dialog_initial_size(std::optional<std::pair<float, float>> default_size, Vec2 main_window);
// The chrome's minimum content width for a title: characters times 7.5 plus 40 points.
float dialog_min_content_width(std::string_view title);

// A resizable dialog's body that fills the window above its footer (the button rows under it).
// The footer's height is measured as it is drawn and used from the next frame on, so the body
// never pushes a button row out of the window nor brings up a scrollbar, whatever the style's
// sizes; the first frame uses the guess.
class DialogFooter {
 public:
  explicit DialogFooter(float guess_points) : guess_points_(guess_points) {}
  // The body's height in pixels: the room left in the window less the footer, at least
  // `min_points`.
  float body_height(float min_points) const;
  // Around the footer's drawing, which must end the dialog's content.
  void begin();
  void end();

 private:
  float guess_points_;
  float measured_ = 0;  // pixels, 0 until drawn once
  float top_ = 0;
};

// The chrome around one dialog's content for this frame: reserves and paints the title bar
// and the close control (which clears `open`), disables the content unless topmost, and calls
// `run.show`; sets `done` from its result.
void gui_dialog_chrome(Ui& ui, bool topmost, std::string_view title, AppDialog& dialog,
                       const DialogRunner& run, bool& open, bool& done);

}  // namespace quillon::gui
