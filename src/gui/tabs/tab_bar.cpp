#include "gui/tabs/tab_bar.hpp"

#include <imgui.h>

#include <optional>

#include "gui/app_command.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

using K = AppCommandKind;

constexpr std::size_t kTitleLimit = 28;

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void tab_context_menu(Ui& ui, std::optional<AppCommand>& pending, std::size_t& active,
                      std::size_t index) {
  if (!ImGui::BeginPopupContextItem("tab_menu")) return;
  const auto entry = [&](const char* label) {
    const bool clicked = ImGui::MenuItem(label) && ui.enabled();
    ui.record_last(label, WidgetRole::MenuItem);
    return clicked;
  };
  if (entry("New window tab")) pending = AppCommand::plain(K::NewTab);
  if (entry("Close")) {
    active = index;
    pending = AppCommand::plain(K::CloseTab);
  }
  if (entry("Close the others")) pending = AppCommand::close_other_tabs(index);
  if (entry("Reload")) {
    active = index;
    pending = AppCommand::plain(K::Refresh);
  }
  ImGui::EndPopup();
}

}  // namespace

TabLabel tab_bar_label(std::string_view title) {
  std::size_t chars = 0;
  std::size_t cut = title.size();  // byte offset after the 27th character
  for (std::size_t i = 0; i < title.size(); ++i) {
    if (utf8_continuation(title[i])) continue;
    if (chars == kTitleLimit - 1) cut = i;
    ++chars;
  }
  if (chars <= kTitleLimit) return TabLabel{std::string(title), false};
  return TabLabel{std::string(title.substr(0, cut)) + "\xE2\x80\xA6", true};
}

std::optional<AppCommand> gui_tab_bar(Ui& ui, AppState& state) {
  const ThemePalette& p = ui.palette();
  std::optional<AppCommand> pending;
  std::size_t& active = state.workspace.active_tab;
  const std::size_t shown_active = active;
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, Ui::pt(5));
  for (std::size_t i = 0; i < state.workspace.tabs.size(); ++i) {
    const bool current = i == shown_active;
    const std::string title = gui_tab_title(state.workspace.tabs[i]);
    const TabLabel label = tab_bar_label(title);
    if (i > 0) ImGui::SameLine();
    ImGui::PushID(static_cast<int>(i));
    ImGui::PushStyleColor(ImGuiCol_Text, im_color4(current ? p.text : p.text_muted));
    ImGui::PushStyleColor(ImGuiCol_Button, current ? im_color4(p.window_bg) : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, current ? im_color4(p.border) : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, current ? Ui::pt(1) : 0.0f);
    const bool clicked = ImGui::Button(gui_exact_label(label.text, "tab").c_str()) && ui.enabled();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    ui.record_last(label.text, WidgetRole::Tab, current);
    if (label.shortened && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", title.c_str());
    if (clicked) pending = AppCommand::select_tab(i);
    if (ui.enabled() && ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Middle)) {
      active = i;
      pending = AppCommand::plain(K::CloseTab);
    }
    tab_context_menu(ui, pending, active, i);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  return pending;
}

}  // namespace quillon::gui
