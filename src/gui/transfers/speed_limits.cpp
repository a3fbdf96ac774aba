#include "gui/transfers/speed_limits.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/services.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

using core::OptionId;

SpeedLimitDialogState speed_limit_state_from_options(const core::Options& options) {
  SpeedLimitDialogState state;
  state.inbound = core::options_get_int(options, OptionId::SpeedlimitInbound);
  state.outbound = core::options_get_int(options, OptionId::SpeedlimitOutbound);
  state.burst = core::options_get_int(options, OptionId::SpeedlimitBurstTolerance);
  state.enabled = core::options_get_int(options, OptionId::EnableSpeedLimits) != 0;
  return state;
}

void speed_limit_apply(const SpeedLimitDialogState& state, core::Options& options) {
  core::options_set_string_owned(options, OptionId::EnableSpeedLimits, state.enabled ? "1" : "0");
  core::options_set_string_owned(
      options, OptionId::SpeedlimitInbound,
      std::to_string(std::clamp<std::int64_t>(state.inbound, 0, kSpeedLimitMax)));
  core::options_set_string_owned(
      options, OptionId::SpeedlimitOutbound,
      std::to_string(std::clamp<std::int64_t>(state.outbound, 0, kSpeedLimitMax)));
  core::options_set_string_owned(options, OptionId::SpeedlimitBurstTolerance,
                                 std::to_string(std::clamp<std::int64_t>(state.burst, 0, 2)));
}

bool speed_limit_rates_grid(Ui& ui, std::int64_t& inbound, std::int64_t& outbound,
                            std::int64_t& burst) {
  static const std::array<std::pair<std::int64_t, std::string>, 3> kBursts = {
      std::pair<std::int64_t, std::string>{0, "Smooth"}, {1, "Relaxed"}, {2, "Loose"}};
  bool changed = false;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(Ui::pt(8), Ui::pt(3)));
  if (ImGui::BeginTable("speed_limit_rates", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    const auto row = [&](std::string_view label) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ImGui::AlignTextToFramePadding();
      ui.text_colored(label, ui.palette().text_muted);
      ImGui::TableSetColumnIndex(1);
    };
    row("Download");
    changed |= gui_number_field(ui, "Download", inbound, 0, kSpeedLimitMax, " KiB/s", 180);
    row("Upload");
    changed |= gui_number_field(ui, "Upload", outbound, 0, kSpeedLimitMax, " KiB/s", 180);
    row("Bursts");
    changed |= gui_card_frame(ui, burst, kBursts);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  return changed;
}

bool SpeedLimitDialog::draw(Ui& ui, AppServices& services) {
  ImGui::Dummy(ImVec2(Ui::pt(340), 0));
  gui_check_box(ui, "Cap how fast Quillon transfers", state_.enabled);
  gui_option_note(ui, "Shared by every transfer. 0 leaves that direction uncapped.",
                  ui.palette().text_muted);
  ui.space(6);
  ImGui::BeginDisabled(!state_.enabled);
  Ui grid = ui.with_enabled(ui.enabled() && state_.enabled);
  speed_limit_rates_grid(grid, state_.inbound, state_.outbound, state_.burst);
  ImGui::EndDisabled();
  constexpr std::array<std::string_view, 2> kButtons = {"Apply", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  if (pressed == 0) speed_limit_apply(state_, *services.options);
  return pressed.has_value();
}

void gui_open_speed_limits(const core::Options& options, DialogStack& dialogs) {
  gui_push_dialog(dialogs,
                  std::make_unique<SpeedLimitDialog>(speed_limit_state_from_options(options)));
}

}  // namespace quillon::gui
