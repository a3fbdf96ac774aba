/*
 * Draws the square icon buttons and menu check entries and turns their clicks into commands. A
 * click does not run anything here: it fills the caller's pending slot, replacing what was there.
 * Each widget is also reported to the Ui through record_last, right after it was made.
 */
#include "gui/widgets/icon_button.hpp"

#include <imgui.h>

#include <string>

#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

IconButtonResponse gui_icon_button(Ui& ui, IconKind icon, float icon_size, bool selected,
                                   bool enabled, std::string_view tooltip) {
  const ThemePalette& p = ui.palette();
  const float side = Ui::pt(icon_size + 10);
  // The tooltip doubles as the widget's id, so two buttons in the same id scope need different
  // tooltips.
  const std::string id(tooltip);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool pressed =
      ImGui::InvisibleButton(id.c_str(), ImVec2(side, side), ImGuiButtonFlags_MouseButtonLeft);
  // The item queries refer to the last item made, so they have to follow the button directly.
  const bool hovered = ImGui::IsItemHovered();
  IconButtonResponse response;
  // The invisible button reacts even when the icon is drawn disabled; the click is dropped here.
  response.clicked = pressed && enabled && ui.enabled();
  response.secondary = enabled && ui.enabled() && ImGui::IsItemClicked(ImGuiMouseButton_Right);
  // A button scrolled out of view skips only the painting.
  if (ImGui::IsItemVisible()) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + side, at.y + side);
    Color tint = color_at(p.text, 0.78f);
    // Selection comes first: a selected button keeps its accent fill when disabled and shows no
    // hover fill.
    if (selected) {
      painter->AddRectFilled(at, end, im_color(color_at(p.accent, ui_dark_mode() ? 0.2f : 0.14f)),
                             Ui::pt(5));
      tint = enabled ? p.accent : color_at(p.text_muted, 0.5f);
    } else if (!enabled) {
      tint = color_at(p.text_muted, 0.5f);
    } else if (hovered) {
      painter->AddRectFilled(at, end, ImGui::GetColorU32(ImGuiCol_ButtonHovered), Ui::pt(5));
      tint = p.text;
    }
    const float inset = Ui::pt(5);
    gui_paint_icon(painter, icon,
                   Rect{{at.x + inset, at.y + inset}, {end.x - inset, end.y - inset}}, tint);
  }
  // Passed through "%s" so that a percent sign in the tooltip is not read as a format.
  if (hovered) ImGui::SetTooltip("%s", id.c_str());
  ui.record_last(tooltip, WidgetRole::Button, selected, enabled);
  return response;
}

IconButtonResponse gui_command_button(Ui& ui, std::optional<AppCommand>& pending, IconKind icon,
                                      bool selected, bool enabled, std::string_view tooltip,
                                      const AppCommand& command) {
  const IconButtonResponse response =
      gui_icon_button(ui, icon, kButtonIcon, selected, enabled, tooltip);
  if (response.clicked) pending = command;
  return response;
}

void gui_menu_check_item(Ui& ui, std::optional<AppCommand>& pending, std::string_view label,
                         bool ticked, const AppCommand& command) {
  const std::string text(label);
  if (ImGui::MenuItem(text.c_str(), nullptr, ticked) && ui.enabled()) pending = command;
  ui.record_last(label, WidgetRole::MenuItem, ticked);
}

}  // namespace quillon::gui
