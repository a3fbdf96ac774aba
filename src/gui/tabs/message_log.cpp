#include "gui/tabs/message_log.hpp"

#include <imgui.h>

#include <ctime>

#include "gui/state/services.hpp"
#include "gui/state/view_state.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/selection.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

using core::LogKind;
using core::OptionId;

void row_menu(Ui& ui, bool& copy, bool& clear) {
  if (!ImGui::BeginPopup("log_row_menu")) return;
  if (ImGui::MenuItem("Copy") && ui.enabled()) copy = true;
  ui.record_last("Copy", WidgetRole::MenuItem);
  if (ImGui::MenuItem("Clear log") && ui.enabled()) clear = true;
  ui.record_last("Clear log", WidgetRole::MenuItem);
  ImGui::EndPopup();
}

}  // namespace

std::string log_entry_to_text(const LogEntry& entry, bool with_time) {
  std::string out;
  if (with_time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[16];
    out.append(buffer, std::strftime(buffer, sizeof buffer, "%H:%M:%S ", &local));
  }
  const std::string_view label = core::log_kind_window_label(entry.kind);
  out += label;
  out.append(label.size() < 6 ? 6 - label.size() : 0, ' ');
  out += entry.text;
  return out;
}

Color log_kind_color(LogKind kind, bool dark, Color text) {
  switch (kind) {
    case LogKind::Error:
      return dark ? Color{255, 110, 110, 255} : Color{200, 0, 0, 255};
    case LogKind::Command:
      return dark ? Color{120, 160, 255, 255} : Color{0, 0, 200, 255};
    case LogKind::Reply:
      return dark ? Color{110, 200, 110, 255} : Color{0, 128, 0, 255};
    case LogKind::Info:
    case LogKind::Trace1:
    case LogKind::Trace3:
    case LogKind::Trace4:
      return dark ? Color{220, 140, 220, 255} : Color{160, 0, 160, 255};
    default:
      return text;
  }
}

std::string message_log_copy_text(const std::deque<LogEntry>& log,
                                  const std::set<std::size_t>& selection, bool with_time) {
  std::string out;
  bool first = true;
  const auto add = [&](std::size_t i) {
    if (!first) out += '\n';
    first = false;
    out += log_entry_to_text(log[i], with_time);
  };
  if (selection.empty()) {
    for (std::size_t i = 0; i < log.size(); ++i) add(i);
  } else {
    for (std::size_t i : selection) {
      if (i < log.size()) add(i);
    }
  }
  return out;
}

void gui_message_log_panel(Ui& ui, AppServices& services, Workspace& workspace,
                           ViewStateStore& views) {
  ConnectionTab& tab = gui_active_tab(workspace);
  std::set<std::size_t>& selection = views.get<MessageLogState>().selection;
  const bool with_time =
      core::options_get_int(*services.options, OptionId::TimestampInMessageLog) != 0;
  const Color text = ui.palette().text;
  const bool dark = ui_dark_mode();
  bool copy = false;
  bool clear = false;
  bool open_menu = false;

  ImGui::PushFont(detail::font(TextStyle::Mono));
  if (ImGui::BeginChild("message_log", ImVec2(0, 0), false)) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(tab.message_log.size()), ImGui::GetTextLineHeightWithSpacing());
    while (clipper.Step()) {
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        const auto i = static_cast<std::size_t>(row);
        const LogEntry& entry = tab.message_log[i];
        const std::string shown = log_entry_to_text(entry, with_time);
        const bool selected = selection.contains(i);
        // A line wider than the log is cut with an ellipsis; hovering it shows it whole.
        const FittedLine line =
            gui_fit_line(ImGui::GetFont(), shown, ImGui::GetContentRegionAvail().x);
        ImGui::PushID(row);
        ImGui::PushStyleColor(ImGuiCol_Text, im_color4(log_kind_color(entry.kind, dark, text)));
        ImGui::Selectable(gui_exact_label(line.shown, "row").c_str(), selected);
        ImGui::PopStyleColor();
        ui.record_last(shown, WidgetRole::Label, selected);
        if (line.cut && ImGui::IsItemHovered()) gui_whole_line_tooltip(ui, shown);
        if (ui.enabled() && ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
          selection_click(selection, i, ImGui::GetIO().KeyCtrl);
        }
        open_menu = open_menu || (ui.enabled() && ImGui::IsItemClicked(ImGuiMouseButton_Right));
        ImGui::PopID();
      }
    }
    // New lines are followed while the view stands at the end, where it starts; scrolled
    // up, the view stays on the lines the user reads until they scroll back to the end.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
    if (open_menu) ImGui::OpenPopup("log_row_menu");
    row_menu(ui, copy, clear);
  }
  ImGui::EndChild();
  ImGui::PopFont();

  if (copy) {
    ImGui::SetClipboardText(message_log_copy_text(tab.message_log, selection, with_time).c_str());
  }
  if (clear) {
    tab.message_log.clear();
    selection.clear();
  }
}

}  // namespace quillon::gui
