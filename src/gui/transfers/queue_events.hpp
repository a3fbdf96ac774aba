#pragma once
// "Transfers done": the countdown the window shows when the finished queue is to suspend, shut
// down or reboot the computer. The user has ten seconds to cancel; closing the window cancels
// too. The clock and the start of the power action are given to the window, so that tests
// run the countdown in milliseconds and record the program it would start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "gui/dialogs/clock.hpp"
#include "gui/state/parts_dialog.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace quillon::gui {

struct AppState;

// Starts the power action without making the window wait for it.
using PowerActionStarter = std::function<void(platform::PowerAction)>;

inline constexpr std::chrono::seconds kQueueCountdown{10};
inline constexpr const char* kQueueEventsLogTarget = "quillon::gui::dialogs::queue_events";

// Whole seconds from `now` to the deadline, truncated; 0 once it has passed.
std::int64_t queue_events_remaining(std::chrono::steady_clock::time_point deadline,
                                    std::chrono::steady_clock::time_point now);
// "suspend", "shut down" or "reboot".
std::string_view queue_events_action_word(platform::PowerAction action);

// Runs the action's program and waits for it; a failure is a warning in the diagnostic log
// and nothing else.
void queue_events_run_action(platform::ProcessLauncher& launcher, platform::PowerAction action);
// The starter the window uses: a detached thread that runs the action with the system's
// launcher.
PowerActionStarter queue_events_thread_starter();

class QueueEventsDialog final : public PartsDialog<> {
 public:
  QueueEventsDialog(std::chrono::steady_clock::time_point deadline, platform::PowerAction action,
                    SteadyClock clock, PowerActionStarter start)
      : deadline_(deadline), action_(action), clock_(std::move(clock)), start_(std::move(start)) {}
  std::string title() const override { return "Transfers done"; }
  platform::PowerAction action() const { return action_; }

 private:
  bool draw(Ui& ui) override;

  std::chrono::steady_clock::time_point deadline_;
  platform::PowerAction action_;
  SteadyClock clock_;
  PowerActionStarter start_;
};

// Pushes the countdown with its deadline ten seconds from the clock's now.
void gui_open_queue_countdown(DialogStack& dialogs, platform::PowerAction action,
                              SteadyClock clock = steady_now,
                              PowerActionStarter start = queue_events_thread_starter());

}  // namespace quillon::gui
