/*
 * Runs the countdown that comes before a power action and starts the action when the time is up.
 * Each drawn frame works out the seconds left afresh from the clock and the fixed deadline, so
 * skipped or late frames can't make it drift. At zero the dialog calls its starter, which by
 * default runs the action on a thread of its own.
 */
#include "gui/transfers/queue_events.hpp"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <string>
#include <thread>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/completion.hpp"
#include "storage/detail/log.hpp"

namespace quillon::gui {

using platform::PowerAction;

std::int64_t queue_events_remaining(std::chrono::steady_clock::time_point deadline,
                                    std::chrono::steady_clock::time_point now) {
  if (now >= deadline) return 0;
  // The cast drops fractions: 9.7 s left gives 9, and 0.9 s left already gives 0, which is when
  // the dialog acts.
  return std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
}

std::string_view queue_events_action_word(PowerAction action) {
  switch (action) {
    case PowerAction::Sleep:
      return "suspend";
    case PowerAction::ShutDown:
      return "shut down";
    case PowerAction::Restart:
      break;
  }
  return "reboot";
}

void queue_events_run_action(platform::ProcessLauncher& launcher, PowerAction action) {
  if (auto ran = queue::run_power_action(launcher, action); !ran) {
    storage::detail::diagnostic_logger(kQueueEventsLogTarget)->warn("{}", ran.error());
  }
}

PowerActionStarter queue_events_thread_starter() {
  return [](PowerAction action) {
    // The action is captured by value because the detached thread outlives this call.
    std::thread([action] {
      queue_events_run_action(platform::system_process_launcher(), action);
    }).detach();
  };
}

bool QueueEventsDialog::draw(Ui& ui) {
  const std::int64_t remaining = queue_events_remaining(deadline_, clock_());
  ImGui::Dummy(ImVec2(Ui::pt(320), 0));
  const ThemePalette& p = ui.palette();
  gui_sized_text(ui, std::to_string(remaining), 28, p.text, TextStyle::Strong13);
  ui.text_colored(
      "seconds until this computer will " + std::string(queue_events_action_word(action_)) + ".",
      p.text_muted);
  ui.request_repaint(std::chrono::milliseconds(250));
  ui.space(10);
  // Cancel is tested before the zero check, so a click in the very frame that reaches zero still
  // stops the action.
  if (ui.primary_button("Cancel")) return true;
  if (remaining == 0) {
    if (start_) start_(action_);
    return true;
  }
  return false;
}

void gui_open_queue_countdown(DialogStack& dialogs, PowerAction action, SteadyClock clock,
                              PowerActionStarter start) {
  const auto deadline = clock() + kQueueCountdown;
  gui_push_dialog(dialogs, std::make_unique<QueueEventsDialog>(deadline, action, std::move(clock),
                                                               std::move(start)));
}

}  // namespace quillon::gui
