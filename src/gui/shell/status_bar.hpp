#pragma once
// The status bar at the bottom of the main window: the active tab's state and latest status
// message on the left; on the right the queue summary, the bandwidth-cap button, the two
// traffic lights and the connection-security icon.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tls_details.hpp"
#include "gui/app_command.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

struct ConnectionTab;
class Ui;

// The left part's text: while the tab's session waits for the user's answer to a question, or
// `question_waits` (one of a session whose lines the tab shows, gui_question_waits_for_active_tab),
// "Waiting for your answer…"; else the newest Note or Error line of the tab's log that still
// holds (none before `status_from`), or, when there is none, what the queue is doing
// ("Transferring 2 files…", with `queue_running` items under way) or the connection state's
// name ("Not connected", "Connecting…", "Connected"). A retry notice shows with the error line
// right before it.
inline constexpr std::string_view kRetryNotice = "Retrying in ";
inline constexpr std::string_view kWaitingForAnswer = "Waiting for your answer\u2026";
struct StatusMessage {
  std::string text;
  bool error = false;
  bool connected = false;
};
StatusMessage status_bar_message_of(const ConnectionTab& tab, std::uint64_t queue_running = 0,
                                    bool question_waits = false);

// The traffic lights' memory: the totals seen last and when each last changed.
struct TrafficLights {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::optional<std::chrono::steady_clock::time_point> received_at;
  std::optional<std::chrono::steady_clock::time_point> sent_at;
};
struct LightsShown {
  bool download = false;  // green
  bool upload = false;
};
// A light is green for 200 milliseconds after its total last changed.
inline constexpr std::chrono::milliseconds kTrafficLightOn{200};
LightsShown traffic_lights_update(TrafficLights& memory, std::uint64_t received, std::uint64_t sent,
                                  std::chrono::steady_clock::time_point now);

// The security icon of a connected tab: closed lock when encrypted (TLS details or SFTP), open
// lock otherwise; none while not connected.
struct SecurityIcon {
  bool encrypted = false;
  std::string tooltip;
};
std::optional<SecurityIcon> status_bar_security(const ConnectionTab& tab);

// The status bar view.
std::optional<AppCommand> gui_status_bar(Ui& ui, AppServices& services, Workspace& workspace,
                                         ViewStateStore& views, DialogStack& dialogs);

}  // namespace quillon::gui
