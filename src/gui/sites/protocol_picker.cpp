// The connection-type picker of the "Service" row.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "core/protocol.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/sites/site_editor_view.hpp"
#include "gui/theme_style.hpp"
#include "gui/ui.hpp"
#include "gui/widgets.hpp"

namespace quillon::gui {

namespace {

// The search text is the same for every site and survives closing the list; the preset is
// documentation capture's.
thread_local std::optional<std::string> search_text;
thread_local std::optional<std::string> capture_preset;

}  // namespace

void site_manager_set_selection_hint(std::optional<std::string> text) {
  capture_preset = std::move(text);
}

std::optional<core::Protocol> site_editor_protocol_picker(Ui& ui, std::string_view label,
                                                          core::Protocol current) {
  gui_form_label(ui, label, ImGui::GetFrameHeight(), ui.palette().text_muted);
  if (capture_preset) search_text = *capture_preset;
  std::optional<core::Protocol> picked;
  const std::string face(core::protocol_display_name(current));
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, Ui::pt(420)));
  // At most 640 points, and never taller than the room under the button or above it, the
  // larger of the two: the list then opens on that side and stays on the screen.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float top = ImGui::GetCursorScreenPos().y;
  const float below = ImGui::GetIO().DisplaySize.y - top - ImGui::GetFrameHeight() -
                      style.DisplaySafeAreaPadding.y - style.ItemSpacing.y;
  const float above = top - style.DisplaySafeAreaPadding.y - style.ItemSpacing.y;
  const float tallest = std::min(Ui::pt(640), std::max({below, above, Ui::pt(120)}));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, tallest));
  const ImGuiID combo_id = ImGui::GetID("##sm_proto");
  const bool open = ImGui::BeginCombo("##sm_proto", face.c_str(), ImGuiComboFlags_HeightLargest);
  ui.record_last(face, WidgetRole::Button, open, ui.enabled());
  if (open) {
    std::string& search = search_text ? *search_text : search_text.emplace();
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputTextWithHint("##sm_proto_search", "Search connection types\xE2\x80\xA6", &search);
    if (search.empty() && !ImGui::IsItemActive() && ui.enabled()) ImGui::SetKeyboardFocusHere(-1);
    ui.record_last("sm_proto_search", WidgetRole::TextField, ImGui::IsItemActive());
    ui.space(4);
    if (capture_preset) search = *capture_preset;  // over whatever the field holds
    const std::vector<ProtocolPickerGroup> groups = protocol_picker_filter(search);
    const bool dark = ui_dark_mode();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (g > 0) ui.space(4);
      gui_hint_text(ui, groups[g].title);
      for (const core::Protocol id : groups[g].entries) {
        ImGui::PushID(id);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const float side = Ui::pt(10);
        ImGui::Dummy(ImVec2(side, side));
        ImGui::GetWindowDrawList()->AddCircleFilled(
            ImVec2(at.x + side / 2, at.y + ImGui::GetTextLineHeight() / 2), Ui::pt(4),
            im_color(site_protocol_colour(id, dark)));
        ImGui::SameLine();
        const std::string name(core::protocol_display_name(id));
        const bool sel = ImGui::Selectable(name.c_str(), id == current);
        if (sel && ui.enabled() && id != current) {
          picked = id;
        }
        ui.record_last(name, WidgetRole::MenuItem, id == current);
        ImGui::PopID();
      }
    }
    if (groups.empty()) {
      ui.text_colored("No connection type matches.", ui.palette().text_muted);
      ui.record_last("No connection type matches.", WidgetRole::Label);
    }
    if (picked) ImGui::CloseCurrentPopup();
    ImGui::EndCombo();
  } else if (capture_preset) {
    ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, combo_id));
  }
  if (picked) search_text.reset();
  return picked;
}

}  // namespace quillon::gui
