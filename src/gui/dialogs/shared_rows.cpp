#include "gui/dialogs/shared_rows.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

void gui_status_badge(Ui& ui, std::string_view text, Color colour) {
  ImFont* font = detail::font(TextStyle::Caption);
  const float size = Ui::pt(9.5f);
  const ImVec2 text_extent =
      font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  const ImVec2 margin(Ui::pt(5), Ui::pt(1));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 end(at.x + text_extent.x + 2 * margin.x, at.y + text_extent.y + 2 * margin.y);
  ImGui::Dummy(ImVec2(end.x - at.x, end.y - at.y));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(at, end, im_color(color_at(colour, ui_dark_mode() ? 0.16f : 0.10f)),
                         Ui::pt(3));
  painter->AddText(font, size, ImVec2(at.x + margin.x, at.y + margin.y), im_color(colour),
                   text.data(), text.data() + text.size());
  ui.record(text, WidgetRole::Label, Rect{{at.x, at.y}, {end.x, end.y}});
}

bool gui_tab_strip(Ui& ui, std::span<const ValueLabel> tabs, std::int64_t& current) {
  bool changed = false;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(Ui::pt(2), ImGui::GetStyle().ItemSpacing.y));
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const auto& [value, title] = tabs[i];
    if (gui_tab_header(ui, title, value == current) && value != current) {
      current = value;
      changed = true;
    }
  }
  ImGui::PopStyleVar();
  return changed;
}

PathFieldResponse gui_path_row(Ui& ui, std::string_view label, std::string& path_text,
                               std::span<const FileTypeFilter> filters) {
  gui_form_label(ui, label, ImGui::GetFrameHeight(), ui.palette().text_muted);
  const float area = std::max(Ui::pt(80), ImGui::GetContentRegionAvail().x - Ui::pt(100));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(area);
  // As tall as its "Browse…" button, which is taller than the field: the area clips.
  const float height =
      std::max(ImGui::GetFrameHeight(), Ui::button_height("Browse\xE2\x80\xA6", false));
  ImGui::BeginChild(ImGui::GetID(&path_text), ImVec2(area, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  const PathFieldResponse response = gui_labeled_row(ui, "", path_text, filters);
  ImGui::EndChild();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  return response;
}

std::unique_ptr<TextPrompt> gui_name_prompt(std::string title, std::string label,
                                            std::string initial, TextPromptValidator validator,
                                            TextPromptAction on_confirm) {
  auto prompt = text_prompt_new(std::move(title), std::move(label), std::move(initial),
                                std::move(on_confirm));
  prompt->set_validator(std::move(validator));
  return prompt;
}

}  // namespace quillon::gui
