#include "gui/filters/rule_toggles.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/filters/filter_rules.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

void gui_store_filters(storage::FilterData& saved, AppState& app) {
  app.documents.filters = std::move(saved);
  saved = storage::FilterData{};
}

void rule_toggles_apply(AppState& app) {
  const storage::FilterData& data = app.documents.filters;
  if (auto saved = storage::filters_save(data, *app.services.options); !saved) {
    gui_message_box(app, "Rules", "Couldn't save your rules.\n" + saved.error());
  }
  if (data.sets.empty()) return;
  const storage::FilterSet& set =
      data.sets[data.current_set < data.sets.size() ? data.current_set : 0];
  const auto any = [](const std::vector<bool>& ticks) {
    return std::find(ticks.begin(), ticks.end(), true) != ticks.end();
  };
  if ((any(set.local) || any(set.remote)) && !app.active().filter) gui_toggle_tab_filter(app);
}

bool RuleTogglesDialog::show(Ui& ui, AppState& app) {
  ui.text_colored("Ticked rules hide matching files from that side's listing.",
                  ui.palette().text_muted);
  ui.space(6);
  AppDialogPtr pending;
  filter_toggle_apply(app.documents.filters, filter_preset_row(ui, app.documents.filters), pending);
  ui.space(6);
  const float buttons_height = Ui::pt(56);  // the button row below the list
  if (ImGui::BeginChild("rules", ImVec2(0, -buttons_height))) {
    filter_toggle_apply(app.documents.filters, filter_rules_grid(ui, app.documents.filters),
                        pending);
  }
  ImGui::EndChild();
  constexpr std::array<std::string_view, 2> kButtons{"Apply", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, false);
  if (pending) gui_push_dialog(app, std::move(pending));
  if (pressed == 0u) {
    rule_toggles_apply(app);
    return true;
  }
  if (pressed == 1u) {
    gui_store_filters(saved_, app);
    return true;
  }
  return false;
}

void RuleTogglesDialog::on_close(AppState& app) { gui_store_filters(saved_, app); }

void gui_open_filters_dialog(AppState& state) {
  gui_push_dialog(state, std::make_unique<RuleTogglesDialog>(state.documents.filters));
}

void gui_toggle_tab_filter(AppState& state) {
  ConnectionTab& tab = state.active();
  tab.filter = !tab.filter;
  core::options_set_string(*state.services.options, core::OptionId::FilterToggleState,
                           tab.filter ? "1" : "0");
}

}  // namespace quillon::gui
