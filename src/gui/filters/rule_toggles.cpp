/*
 * Lets the user pick a preset and tick rules that hide files, working directly on the
 * application's live filter data. The dialog's own copy serves only to undo: "Cancel" and closing
 * by the frame both move it back over the live data. "Apply" keeps the live data, saves it and may
 * switch the active tab's filter on.
 */
#include "gui/filters/rule_toggles.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/filters/filter_rules.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

void gui_store_filters(storage::FilterData& saved, storage::FilterData& live) {
  live = std::move(saved);
  saved = storage::FilterData{};
}

void rule_toggles_apply(const storage::FilterData& data, core::Options& options,
                        Workspace& workspace, DialogStack& dialogs) {
  // A failed save is reported but does not end the call: the ticks stay in force in memory and the
  // tab's filter may still be switched on below.
  if (auto saved = storage::filters_save(data, options); !saved) {
    gui_message_box(dialogs, "Rules", "Couldn't save your rules.\n" + saved.error());
  }
  if (data.sets.empty()) return;
  const storage::FilterSet& set =
      data.sets[data.current_set < data.sets.size() ? data.current_set : 0];
  const auto any = [](const std::vector<bool>& ticks) {
    return std::find(ticks.begin(), ticks.end(), true) != ticks.end();
  };
  // Only a filter that is off gets flipped, because a second toggle would switch it off again.
  if ((any(set.local) || any(set.remote)) && !gui_active_tab(workspace).filter) {
    gui_toggle_tab_filter(workspace, options);
  }
}

bool RuleTogglesDialog::draw(Ui& ui, UserDocuments& documents, AppServices& services,
                             Workspace& workspace, DialogStack& dialogs) {
  storage::FilterData& live = documents.filters;
  ui.text_colored("Ticked rules hide matching files from that side's listing.",
                  ui.palette().text_muted);
  ui.space(6);
  // Collects a window asked for while drawing, to be pushed once both groups of controls are done.
  AppDialogPtr pending;
  // The row is drawn first and its change applied right after, so the grid below already shows a
  // newly picked set in this frame.
  filter_toggle_apply(live, filter_preset_row(ui, live), pending);
  ui.space(6);
  const float buttons_height = Ui::pt(56);  // the button row below the list
  if (ImGui::BeginChild("rules", ImVec2(0, -buttons_height))) {
    filter_toggle_apply(live, filter_rules_grid(ui, live), pending);
  }
  ImGui::EndChild();
  constexpr std::array<std::string_view, 2> kButtons{"Apply", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, false);
  if (pending) gui_push_dialog(dialogs, std::move(pending));
  if (pressed == 0u) {
    rule_toggles_apply(live, *services.options, workspace, dialogs);
    return true;
  }
  if (pressed == 1u) {
    gui_store_filters(saved_, live);
    return true;
  }
  return false;
}

void RuleTogglesDialog::dismiss(UserDocuments& documents, AppServices&, Workspace&, DialogStack&) {
  gui_store_filters(saved_, documents.filters);
}

void gui_open_filters_dialog(const storage::FilterData& live, DialogStack& dialogs) {
  gui_push_dialog(dialogs, std::make_unique<RuleTogglesDialog>(live));
}

void gui_toggle_tab_filter(Workspace& workspace, core::Options& options) {
  ConnectionTab& tab = gui_active_tab(workspace);
  tab.filter = !tab.filter;
  core::options_set_string(options, core::OptionId::FilterToggleState, tab.filter ? "1" : "0");
}

}  // namespace quillon::gui
