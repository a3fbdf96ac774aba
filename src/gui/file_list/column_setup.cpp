/*
 * Lets the user edit a copy of one pane's columns and writes it to the options only when "Apply"
 * is pressed. Opening loads the columns into a model, each frame draws that model and changes it
 * in place, and "Cancel" leaves the options untouched. The selection is a position in the display
 * order, whereas the shown flags are indexed by the column itself, so moving a column never
 * touches its flag.
 */
#include "gui/file_list/column_setup.hpp"

#include <imgui.h>

#include <array>
#include <string>
#include <utility>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/file_list/columns.hpp"
#include "gui/state/services.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

// An out-of-range selection can move neither way. The later case adds 1 to p instead of
// subtracting from the size, which would wrap for an empty order.
bool column_setup_can_move(const ColumnSetupModel& model, bool earlier) {
  if (!model.selected) return false;
  const std::size_t p = *model.selected;
  return earlier ? p > 0 && p < model.columns.order.size() : p + 1 < model.columns.order.size();
}

void column_setup_move(ColumnSetupModel& model, bool earlier) {
  if (!column_setup_can_move(model, earlier)) return;
  const std::size_t p = *model.selected;
  const std::size_t q = earlier ? p - 1 : p + 1;
  std::swap(model.columns.order[p], model.columns.order[q]);
  model.selected = q;
}

bool ColumnSetupDialog::draw(Ui& ui, AppServices& services) {
  const ThemePalette& p = ui.palette();
  ImGui::Dummy(ImVec2(Ui::pt(300), 0));
  ui.text_colored("Tick to show, pick one to move it.", p.text_muted);
  ImGui::BeginGroup();
  for (std::size_t pos = 0; pos < model_.columns.order.size(); ++pos) {
    const FileColumn column = model_.columns.order[pos];
    // The flag belongs to the column, not to the row: moving the column to another position keeps
    // its tick.
    const auto index = static_cast<std::size_t>(column);
    const std::string name(file_column_name(column));
    // Every row's checkbox has the label "##shown", so the position is what gives each its own
    // ImGui ID.
    ImGui::PushID(static_cast<int>(pos));
    const bool fixed = column == FileColumn::Name;
    bool shown = model_.columns.shown[index];
    ImGui::BeginDisabled(fixed);
    const bool ticked = ImGui::Checkbox("##shown", &shown);
    ImGui::EndDisabled();
    ui.record_last("Show " + name, WidgetRole::CheckBox, model_.columns.shown[index], !fixed);
    // The checkbox works on a local copy, so a click reaches the model only while the window is
    // enabled and the column is not Name.
    if (ticked && ui.enabled() && !fixed) model_.columns.shown[index] = shown;
    ImGui::SameLine();
    const bool current = model_.selected == pos;
    if (ImGui::Selectable(name.c_str(), current, 0, ImVec2(Ui::pt(140), 0)) && ui.enabled()) {
      model_.selected = pos;
    }
    ui.record_last(name, WidgetRole::Label, current);
    ImGui::PopID();
  }
  ImGui::EndGroup();
  ImGui::SameLine();
  ImGui::BeginGroup();
  for (const bool earlier : {true, false}) {
    // Worked out anew for each button, so after "Move earlier" has moved the column, "Move later"
    // is judged from its new position.
    const bool can = column_setup_can_move(model_, earlier);
    ImGui::BeginDisabled(!can);
    Ui button = ui.with_enabled(ui.enabled() && can);
    if (button.button(earlier ? "Move earlier" : "Move later") && can && ui.enabled()) {
      column_setup_move(model_, earlier);
    }
    ImGui::EndDisabled();
  }
  ImGui::EndGroup();
  constexpr std::array<std::string_view, 2> kButtons = {"Apply", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  // An empty result differs from 0, so nothing is written in frames without a press.
  if (pressed == 0) file_list_save_columns(model_.columns, *services.options, model_.side);
  return pressed.has_value();
}

void gui_open_column_setup(const core::Options& options, DialogStack& dialogs, FileSide side) {
  ColumnSetupModel model;
  model.columns = file_list_load_columns(options, side);
  model.side = side;
  gui_push_dialog(dialogs, std::make_unique<ColumnSetupDialog>(std::move(model)));
}

}  // namespace quillon::gui
