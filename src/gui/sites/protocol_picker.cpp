// The connection-type picker of the "Service" row.
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "core/protocol.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/sites/site_editor_view.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

struct ListKeys {
  std::size_t highlight = 0;
  bool enter = false;
  bool escape = false;
};

// Takes the list's keys out of the frame's input: Up and Down move the highlight within
// `count` entries, Enter picks it, Escape closes the list (and never the window under it).
ListKeys list_keys(FrameInput& input, std::size_t at, std::size_t count) {
  ListKeys keys;
  keys.highlight = count == 0 ? 0 : std::min(at, count - 1);
  for (std::size_t i = input.count(Key::Down); i > 0 && keys.highlight + 1 < count; --i) {
    ++keys.highlight;
  }
  for (std::size_t i = input.count(Key::Up); i > 0 && keys.highlight > 0; --i) --keys.highlight;
  keys.enter = input.count(Key::Enter) > 0;
  keys.escape = input.count(Key::Escape) > 0;
  for (const Key key : {Key::Down, Key::Up, Key::Enter, Key::Escape}) input.take(key);
  return keys;
}

// A type no backend of this program serves yet is listed with that said at the row's end.
void note_not_built(Ui& ui, const std::string& name) {
  constexpr std::string_view kNote = "not available yet";
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 size = ImGui::CalcTextSize(kNote.data(), kNote.data() + kNote.size());
  const ImVec2 at(std::max(min.x + ImGui::CalcTextSize(name.c_str()).x + Ui::pt(12),
                           max.x - size.x - Ui::pt(4)),
                  min.y + (max.y - min.y - size.y) / 2);
  ImGui::GetWindowDrawList()->AddText(at, im_color(ui.palette().text_muted), kNote.data(),
                                      kNote.data() + kNote.size());
  ui.record(fmt::format("{}: {}", name, kNote), WidgetRole::Label,
            Rect{{at.x, at.y}, {at.x + size.x, at.y + size.y}});
}

}  // namespace

void site_manager_set_selection_hint(ProtocolPickerState& picker, std::optional<std::string> text) {
  picker.capture_preset = std::move(text);
}

std::optional<core::Protocol> site_editor_protocol_picker(Ui& ui, ProtocolPickerState& picker,
                                                          std::string_view label,
                                                          core::Protocol current) {
  std::optional<std::string>& search_text = picker.search;
  const std::optional<std::string>& capture_preset = picker.capture_preset;
  std::size_t& highlight = picker.highlight;
  std::string& highlight_search = picker.highlight_search;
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
    const bool appearing = ImGui::IsWindowAppearing();
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The field takes the focus as the list opens, so typing goes straight into it; asked only
    // then, so that a click on an entry, arrow keys and Enter reach the list afterwards.
    if (appearing && ui.enabled()) ImGui::SetKeyboardFocusHere();
    ImGui::InputTextWithHint("##sm_proto_search", "Search connection types\xE2\x80\xA6", &search);
    ui.record_last("sm_proto_search", WidgetRole::TextField, ImGui::IsItemActive());
    ui.space(4);
    if (capture_preset) search = *capture_preset;  // over whatever the field holds
    const std::vector<ProtocolPickerGroup> groups = protocol_picker_filter(search);
    std::vector<core::Protocol> shown;
    for (const ProtocolPickerGroup& group : groups) {
      shown.insert(shown.end(), group.entries.begin(), group.entries.end());
    }
    if (appearing || search != highlight_search) {
      const auto at = std::find(shown.begin(), shown.end(), current);
      highlight = appearing && at != shown.end() ? static_cast<std::size_t>(at - shown.begin()) : 0;
      highlight_search = search;
    }
    bool close = false;
    bool moved = false;
    if (ui.enabled()) {
      FrameInput& input = ui.input();
      const ListKeys keys = list_keys(input, highlight, shown.size());
      moved = keys.highlight != highlight;
      highlight = keys.highlight;
      if (keys.enter && !shown.empty() && shown[highlight] != current) picked = shown[highlight];
      close = keys.enter || keys.escape;
    }
    const bool dark = ui_dark_mode();
    std::size_t row = 0;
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
        if (row == highlight) {
          // The keyboard's row: outlined, and kept in view as the arrows move it.
          ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                              im_color(ui.palette().accent), Ui::pt(3), 0,
                                              Ui::pt(1));
          if (moved) ImGui::SetScrollHereY();
        }
        if (sel && ui.enabled() && id != current) {
          picked = id;
        }
        ui.record_last(name, WidgetRole::MenuItem, id == current);
        if (site_editor_shows_unsupported(id)) note_not_built(ui, name);
        ImGui::PopID();
        ++row;
      }
    }
    if (groups.empty()) {
      ui.text_colored("No connection type matches.", ui.palette().text_muted);
      ui.record_last("No connection type matches.", WidgetRole::Label);
    }
    if (picked || close) ImGui::CloseCurrentPopup();
    ImGui::EndCombo();
  } else if (capture_preset) {
    ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, combo_id));
  }
  if (picked) search_text.reset();
  return picked;
}

}  // namespace quillon::gui
