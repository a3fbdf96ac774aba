#pragma once
// Drawing the dialog stack: one floating window per dialog, bottom first, each inside the
// common chrome (its own title bar and close control). Only the topmost takes input; Escape
// or the close control dismisses a dialog (its `on_close` runs), a finished dialog is dropped.
// Dialogs pushed while the stack is drawn go on top, from the next frame on.
#include <optional>
#include <string_view>
#include <utility>

#include "gui/geometry.hpp"
#include "gui/input.hpp"
#include "gui/widget_probe.hpp"

namespace quillon::gui {

struct AppState;
class AppDialog;
class Ui;

void gui_draw_dialog_stack(AppState& state, FrameInput& input, WidgetProbe* probe);

// A dialog's initial size in points: a default size is cut to the main window less 40 by 100
// and then raised to at least 640 by 420; none gives a width of 560 and the content's height
// (0 here).
Vec2 dialog_initial_size(std::optional<std::pair<float, float>> default_size, Vec2 main_window);
// The chrome's minimum content width for a title: characters times 7.5 plus 40 points.
float dialog_min_content_width(std::string_view title);

// The chrome around one dialog's content for this frame: reserves and paints the title bar
// and the close control (which clears `open`), disables the content unless topmost, and calls
// `show`; sets `done` from its result.
void gui_dialog_chrome(Ui& ui, bool topmost, std::string_view title, AppDialog& dialog,
                       AppState& state, bool& open, bool& done);

}  // namespace quillon::gui
