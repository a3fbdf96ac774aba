/*
 * Draws a path field and an arrow button on one row, and returns the folder the user settled on in
 * this call, if there is one. Typing changes only bar.edit; a result comes from Enter in the field
 * or a pick in the popup.
 */
#include "gui/file_list/path_bar.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "gui/file_list/cells.hpp"
#include "gui/file_list/pane_pieces.hpp"
#include "gui/widgets/icon_button.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

std::optional<std::string> path_bar_show(Ui& ui, PathBarState& bar, std::string_view popup_id,
                                         std::string_view field_id) {
  std::optional<std::string> out;
  const std::string popup(popup_id);
  const float button = Ui::pt(22);
  ImGui::PushID(popup.c_str());
  ImGui::BeginGroup();
  // Kept at 1 or more because ImGui reads a negative width as a distance from the right edge.
  ImGui::SetNextItemWidth(std::max(1.0f, ImGui::GetContentRegionAvail().x - button - Ui::pt(4)));
  bool submitted = false;
  const std::string label = "##" + std::string(field_id);
  if (ImGui::InputText(label.c_str(), &bar.edit, ImGuiInputTextFlags_EnterReturnsTrue) &&
      ui.enabled()) {
    submitted = true;
  }
  ui.record_last(field_id, WidgetRole::TextField, ImGui::IsItemActive());
  ImGui::SameLine(0, Ui::pt(4));
  // Nothing to pick from an empty list: the button is off until a folder was visited.
  if (gui_icon_button(ui, IconKind::ArrowDown, 12, false, !bar.recent.empty(), "Recent folders")
          .clicked) {
    ImGui::OpenPopup(popup.c_str());
  }
  // Called in the same ID scope as OpenPopup, since ImGui derives the popup's identity from the ID
  // stack.
  if (ImGui::BeginPopup(popup.c_str())) {
    if (bar.recent.empty()) ImGui::TextDisabled("No recent folders");
    std::optional<std::string> chosen;
    file_pane_recent_folders_list(ui, bar.recent, chosen);
    if (chosen) out = std::move(chosen);
    ImGui::EndPopup();
  }
  ImGui::EndGroup();
  ImGui::PopID();
  // A picked folder wins over typed text.
  if (submitted && !out) out = std::string(trim_blanks(bar.edit));
  return out;
}

}  // namespace quillon::gui
