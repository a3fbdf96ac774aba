/*
 * Draws the one-row status bar each frame and works out what it says. status_bar_message_of,
 * traffic_lights_update and status_bar_security turn plain state into small values without
 * touching the window; gui_status_bar calls them and paints the results. The left part runs from
 * the left edge inside a clip rectangle, while the right part is measured first and then set
 * against the right edge. Between frames the lights' memory lives in the view store. The cap
 * button and its menu answer through the returned command.
 */
#include "gui/shell/status_bar.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "core/protocol.hpp"
#include "gui/app_command.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/security/certificate_window.hpp"
#include "gui/state/services.hpp"
#include "gui/state/view_state.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;
using K = AppCommandKind;
using Clock = std::chrono::steady_clock;

// The default branch also catches a state added to the enum later, which reads as not connected
// until it gets its own case.
std::string_view state_name(TabConnectionState state) {
  switch (state) {
    case TabConnectionState::Connecting:
      return "Connecting…";
    case TabConnectionState::Connected:
      return "Connected";
    default:
      return "Not connected";
  }
}

// An icon in a cell of the given size (points) at the cursor, centred vertically in the row.
Rect icon_cell(float width, float height, float row) {
  // Dummy reserves the full row height, so hovering works over the whole row, while the returned
  // rectangle is only the icon's part. In a row of 24 pixels at one pixel per point, a 16-point
  // icon starts 4 pixels down.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(Ui::pt(width), row));
  const float top = at.y + (row - Ui::pt(height)) / 2;
  return Rect{{at.x, top}, {at.x + Ui::pt(width), top + Ui::pt(height)}};
}

void paint(IconKind kind, Rect area, Color color) {
  gui_paint_icon(ImGui::GetWindowDrawList(), kind, area, color);
}

// Must follow the cap button directly: BeginPopupContextItem reacts to a right click on the item
// submitted last. `pending` is written only when an entry is picked, and then replaces a command
// already in it.
void bandwidth_menu(Ui& ui, bool cap_on, std::optional<AppCommand>& pending) {
  if (!ImGui::BeginPopupContextItem("bandwidth_menu")) return;
  // MenuItem stands left of && so that the entry is drawn even while ui.enabled() is false; only
  // its effect is dropped.
  if (ImGui::MenuItem("Bandwidth cap", nullptr, cap_on) && ui.enabled()) {
    pending = AppCommand::plain(K::ToggleSpeedLimits);
  }
  ui.record_last("Bandwidth cap", WidgetRole::MenuItem, cap_on);
  if (ImGui::MenuItem("Set bandwidth cap…") && ui.enabled()) {
    pending = AppCommand::plain(K::ConfigureSpeedLimits);
  }
  ui.record_last("Set bandwidth cap…", WidgetRole::MenuItem);
  ImGui::EndPopup();
}

}  // namespace

StatusMessage status_bar_message_of(const ConnectionTab& tab, std::uint64_t queue_running,
                                    bool question_waits) {
  StatusMessage out;
  out.connected = tab.state == TabConnectionState::Connected;
  // The last line logged ("Connected, waiting for the server's greeting…", "Signed in") is not
  // what the session does while a question waits.
  if (tab.pending_prompt || question_waits) {
    out.text = kWaitingForAnswer;
    return out;
  }
  // Other log kinds are passed over in both loops, so they neither hide the newest message nor
  // part a retry notice from its error.
  const auto shown = [](const LogEntry& line) {
    return line.kind == core::LogKind::Status || line.kind == core::LogKind::Error;
  };
  for (std::size_t i = tab.message_log.size(); i > tab.status_from; --i) {
    const LogEntry& line = tab.message_log[i - 1];
    if (!shown(line)) continue;
    out.text = line.text;
    out.error = line.kind == core::LogKind::Error;
    // A retry notice alone ("Retrying in 4 seconds…") hides why: the failure it answers stays
    // beside it while the wait lasts.
    if (!out.error && line.text.starts_with(kRetryNotice)) {
      // Begins at the line before the notice. "Timed out" followed by "Retrying in 4 seconds…"
      // becomes "Timed out — Retrying in 4 seconds…", marked as an error.
      for (std::size_t j = i - 1; j > tab.status_from; --j) {
        const LogEntry& before = tab.message_log[j - 1];
        if (!shown(before)) continue;
        if (before.kind == core::LogKind::Error) {
          out.text = before.text + " \u2014 " + line.text;
          out.error = true;
        }
        // Only the nearest shown line counts: with a Status line in between, an older error is not
        // tied to this retry.
        break;
      }
    }
    return out;
  }
  // A tab that is still connecting keeps its state name, even with transfers under way.
  if (tab.state == TabConnectionState::NotConnected && queue_running > 0) {
    // The queue's own sessions are at work: "Not connected" would say nothing happens.
    out.text = queue_running == 1 ? std::string("Transferring 1 file\u2026")
                                  : fmt::format("Transferring {} files\u2026", queue_running);
    return out;
  }
  out.text = state_name(tab.state);
  return out;
}

// Totals are compared for inequality, not growth, so a counter that restarts lower lights up too.
// Zero totals on fresh memory light nothing.
LightsShown traffic_lights_update(TrafficLights& memory, std::uint64_t received, std::uint64_t sent,
                                  Clock::time_point now) {
  if (received != memory.received) {
    memory.received = received;
    memory.received_at = now;
  }
  if (sent != memory.sent) {
    memory.sent = sent;
    memory.sent_at = now;
  }
  // An empty time means no change was seen yet. The limit is exclusive: a change at 1000 ms is lit
  // at 1199 ms and dark at 1200 ms.
  const auto lit = [&](const std::optional<Clock::time_point>& at) {
    return at && now - *at < kTrafficLightOn;
  };
  return LightsShown{lit(memory.received_at), lit(memory.sent_at)};
}

// Without a site there is no protocol to read, so that case leaves early. TLS details alone give
// the closed lock; SFTP needs none, as it runs over SSH.
std::optional<SecurityIcon> status_bar_security(const ConnectionTab& tab) {
  if (tab.state != TabConnectionState::Connected || !tab.site) return std::nullopt;
  if (tab.tls || tab.site->server.protocol == core::kProtocolSftp) {
    return SecurityIcon{true, "Encrypted connection. Click for details."};
  }
  return SecurityIcon{false, std::string(core::protocol_short_name(tab.site->server.protocol)) +
                                 " (not encrypted)"};
}

std::optional<AppCommand> gui_status_bar(Ui& ui, AppServices& services, Workspace& workspace,
                                         ViewStateStore& views, DialogStack& dialogs) {
  const ThemePalette& p = ui.palette();
  const ConnectionTab& tab = gui_active_tab(workspace);
  const StatusMessage message =
      status_bar_message_of(tab, workspace.queue.index.transferring,
                            gui_question_waits_for_active_tab(workspace, dialogs));
  const bool cap_on = core::options_get_int(*services.options, OptionId::EnableSpeedLimits) != 0;
  const Color text = p.text;
  const Color dimmed = color_at(text, 0.5f);
  const float row = ImGui::GetFrameHeight();
  const float left_x = ImGui::GetCursorScreenPos().x;
  const float top = ImGui::GetCursorScreenPos().y;
  const float width = ImGui::GetContentRegionAvail().x;

  // Left part: the dot and the message, clipped to the room the right part leaves.
  const float room = std::max(0.0f, width - Ui::pt(260));
  // An error outranks the connection: a connected tab whose message is an error gets the danger
  // colour, while the dot's tooltip still names the connection state.
  const Color dot = message.error ? p.danger : message.connected ? p.success : p.text_muted;
  // The room leaves a fixed 260 points to the right part: at one pixel per point a bar 1000 wide
  // gives 740, and one narrower than 260 gives 0, not a negative width.
  ImGui::PushClipRect(ImVec2(left_x, top), ImVec2(left_x + room, top + row), true);
  const Rect dot_cell = icon_cell(10, 10, row);
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(dot_cell.center().x, dot_cell.center().y),
                                              Ui::pt(4), im_color(dot));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(state_name(tab.state)).c_str());
  ui.record_last("status dot", WidgetRole::Icon, message.error);
  ImGui::SameLine();
  // Pushed before measuring, because the line height and the fitting below depend on the current
  // font.
  ImGui::PushFont(detail::font(TextStyle::Label12));
  const float text_h = ImGui::GetTextLineHeight();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + (row - text_h) / 2));
  // A sentence longer than the room is cut with an ellipsis; hovering it shows it whole.
  const FittedLine line =
      gui_fit_line(ImGui::GetFont(), message.text,
                   std::max(0.0f, left_x + room - ImGui::GetCursorScreenPos().x));
  ImGui::PushStyleColor(ImGuiCol_Text, im_color4(message.error ? p.danger : p.text_muted));
  ImGui::TextUnformatted(line.shown.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ui.record_last(message.text, WidgetRole::Label, message.error);
  ImGui::PopClipRect();
  if (line.cut && ImGui::IsItemHovered()) gui_whole_line_tooltip(ui, message.text);

  // Right part, laid out from the right edge: summary, separator, cap button, download and
  // upload lights, security icon.
  TrafficLights& lights = views.get<TrafficLights>();
  const LightsShown shown = traffic_lights_update(lights, workspace.traffic_received,
                                                  workspace.traffic_sent, Clock::now());
  // Asks for a later frame to turn the light off; a window that draws only on demand could
  // otherwise leave it green.
  if (shown.download || shown.upload) ui.request_repaint(kTrafficLightOn);
  const std::optional<SecurityIcon> security = status_bar_security(tab);
  const std::string summary = queue::queue_status_summary(workspace.queue);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Must match the items drawn below: separator 1, cap button 32, two lights of 10, and the four
  // gaps between these and the summary. With a summary 100 wide and gaps of 8 at one pixel per
  // point that is 100 + 1 + 52 + 32 = 185, or 209 with the security icon.
  float right_width =
      ImGui::CalcTextSize(summary.c_str()).x + Ui::pt(1) + Ui::pt(32 + 10 + 10) + 4 * gap;
  if (security) right_width += Ui::pt(16) + gap;
  ImGui::SetCursorScreenPos(ImVec2(left_x + width - right_width, top));
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, top + (row - ImGui::GetTextLineHeight()) / 2));
  ImGui::TextUnformatted(summary.c_str());
  ui.record_last(summary, WidgetRole::Label);
  ImGui::SameLine();
  const ImVec2 sep = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(sep.x, top + Ui::pt(4)),
                                      ImVec2(sep.x, top + row - Ui::pt(4)), im_color(p.border),
                                      Ui::pt(1));
  ImGui::SetCursorScreenPos(ImVec2(sep.x + Ui::pt(1), top));
  // Neither the painted line nor a moved cursor is an item, so this zero-width one gives SameLine
  // a place to continue from; without it the gap would count from the summary.
  ImGui::Dummy(ImVec2(0, row));
  ImGui::SameLine();

  std::optional<AppCommand> pending;
  const ImVec2 cap_at = ImGui::GetCursorScreenPos();
  const float cap_top = top + (row - Ui::pt(16)) / 2;
  ImGui::SetCursorScreenPos(ImVec2(cap_at.x, cap_top));
  // One button spans both arrows. The hover test, the record and the menu below refer to the last
  // item, so no other widget may come between.
  const bool cap_clicked = ImGui::InvisibleButton("bandwidth_cap", ImVec2(Ui::pt(32), Ui::pt(16)));
  const Color cap_color = cap_on ? text : dimmed;
  paint(IconKind::ArrowDown,
        Rect{{cap_at.x, cap_top}, {cap_at.x + Ui::pt(16), cap_top + Ui::pt(16)}}, cap_color);
  paint(IconKind::ArrowUp,
        Rect{{cap_at.x + Ui::pt(16), cap_top}, {cap_at.x + Ui::pt(32), cap_top + Ui::pt(16)}},
        cap_color);
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", cap_on ? "Bandwidth cap on. Click to lift it."
                                   : "No bandwidth cap. Click to apply one.");
  }
  ui.record_last("Bandwidth cap", WidgetRole::Button, cap_on);
  if (cap_clicked && ui.enabled()) pending = AppCommand::plain(K::ToggleSpeedLimits);
  bandwidth_menu(ui, cap_on, pending);
  ImGui::SameLine();

  const Color green{0, 160, 0, 255};
  const Rect down = icon_cell(10, 16, row);
  paint(IconKind::ArrowDown, down, shown.download ? green : dimmed);
  ui.record_last("Download activity", WidgetRole::Icon, shown.download);
  ImGui::SameLine();
  const Rect up = icon_cell(10, 16, row);
  paint(IconKind::ArrowUp, up, shown.upload ? green : dimmed);
  ui.record_last("Upload activity", WidgetRole::Icon, shown.upload);

  bool open_security = false;
  if (security) {
    ImGui::SameLine();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float y = top + (row - Ui::pt(16)) / 2;
    ImGui::SetCursorScreenPos(ImVec2(at.x, y));
    open_security =
        ImGui::InvisibleButton("security", ImVec2(Ui::pt(16), Ui::pt(16))) && ui.enabled();
    paint(security->encrypted ? IconKind::LockClosed : IconKind::LockOpen,
          Rect{{at.x, y}, {at.x + Ui::pt(16), y + Ui::pt(16)}}, text);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", security->tooltip.c_str());
    ui.record_last(security->tooltip, WidgetRole::Button, security->encrypted);
  }

  if (open_security && tab.tls) gui_open_certificate_prompt(dialogs, std::nullopt, *tab.tls);
  return pending;
}

}  // namespace quillon::gui
