/*
 * Runs one frame without drawing: engine events, shortcuts, a confirmed quit, a close request,
 * then the dialogs. The dialogs come last, so a quit confirmed in one of them is saved and carried
 * out by the next frame.
 */
#include "gui/frame_headless.hpp"

#include "gui/app_state.hpp"
#include "gui/commands.hpp"
#include "gui/quit.hpp"
#include "gui/shortcuts.hpp"

namespace quillon::gui {

namespace {

void run_dialog_stack(AppState& state, FrameInput& input) {
  // Taking the stack out lets a dialog open others while it is shown; those land in the emptied
  // list and go on top afterwards.
  std::vector<AppDialogPtr> taken = std::move(state.dialogs);
  state.dialogs.clear();
  std::vector<AppDialogPtr> kept;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const bool topmost = i + 1 == taken.size();
    Ui ui(input, topmost);
    const bool finished = taken[i]->show(ui, state);
    // Escape closes only the topmost dialog, and only if it has not finished by itself.
    if (topmost && !finished && input.count(Key::Escape) > 0) {
      taken[i]->on_close(state);
    } else if (!finished) {
      kept.push_back(std::move(taken[i]));
    }
  }
  for (AppDialogPtr& pushed : state.dialogs) kept.push_back(std::move(pushed));
  state.dialogs = std::move(kept);
}

}  // namespace

void gui_app_update_headless(AppState& state, FrameInput& input, bool close_request) {
  gui_handle_engine_events(state);
  if (state.dialogs.empty() && !input.keyboard_focus_taken) {
    for (AppCommand& command : shortcut_take_matches(input.presses)) {
      gui_execute_command(state, std::move(command));
    }
  }
  if (state.quit_confirmed && !state.close_requested) {
    gui_save_state(state);
    state.close_requested = true;
  }
  if (close_request && !state.quit_confirmed) gui_request_exit(state);
  state.attention_requested = false;
  run_dialog_stack(state, input);
}

}  // namespace quillon::gui
