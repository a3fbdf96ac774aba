#include "gui/tabs/tab_bar.hpp"

#include <imgui.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gui/app_command.hpp"
#include "gui/state/view_state.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/icon_button.hpp"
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

std::optional<AppCommand> gui_tab_bar(Ui& ui, Workspace& workspace, ViewStateStore& views) {
  const ThemePalette& p = ui.palette();
  std::optional<AppCommand> pending;
  std::size_t& active = workspace.active_tab;
  const std::size_t shown_active = active;
  const auto& tabs = workspace.tabs;
  std::vector<std::string> titles;
  std::vector<TabLabel> labels;
  titles.reserve(tabs.size());
  labels.reserve(tabs.size());
  const ImGuiStyle& style = ImGui::GetStyle();
  float wanted = 0;
  for (const ConnectionTab& tab : tabs) {
    titles.push_back(gui_tab_title(tab));
    labels.push_back(tab_bar_label(titles.back()));
    if (labels.size() > 1) wanted += style.ItemSpacing.x;
    wanted += ImGui::CalcTextSize(labels.back().text.c_str()).x + style.FramePadding.x * 2;
  }
  // Tabs that do not fit scroll inside the strip, and the button at its end lists them all.
  const float room = ImGui::GetContentRegionAvail().x;
  const bool overflow = wanted > room;
  TabStripView& view = views.get<TabStripView>();
  if (overflow) {
    const float button = Ui::pt(12 + 10) + style.ItemSpacing.x;
    ImGui::BeginChild("tab_strip",
                      ImVec2(std::max(Ui::pt(40), room - button), ImGui::GetFrameHeight()), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_HorizontalScrollbar);
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, Ui::pt(5));
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const bool current = i == shown_active;
    const TabLabel& label = labels[i];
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
    // A tab newly made active scrolls into view.
    if (overflow && current && view.scrolled_to != i) {
      ImGui::SetScrollHereX(0.5f);
      view.scrolled_to = i;
    }
    if (label.shortened && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", titles[i].c_str());
    if (clicked) pending = AppCommand::select_tab(i);
    if (ui.enabled() && ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Middle)) {
      active = i;
      pending = AppCommand::plain(K::CloseTab);
    }
    tab_context_menu(ui, pending, active, i);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  if (!overflow) {
    view.scrolled_to = std::numeric_limits<std::size_t>::max();
    return pending;
  }
  ImGui::EndChild();
  ImGui::SameLine();
  const std::string tip = "All " + std::to_string(tabs.size()) + " window tabs";
  if (gui_icon_button(ui, IconKind::ArrowDown, 12, false, true, tip).clicked) {
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y),
                            ImGuiCond_Always, ImVec2(1, 0));
    ImGui::OpenPopup("all_tabs");
  }
  if (ImGui::BeginPopup("all_tabs")) {
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::MenuItem(gui_exact_label(titles[i], "tab").c_str(), nullptr, i == shown_active) &&
          ui.enabled()) {
        pending = AppCommand::select_tab(i);
      }
      ui.record_last(titles[i], WidgetRole::MenuItem, i == shown_active);
      ImGui::PopID();
    }
    ImGui::EndPopup();
  }
  return pending;
}

}  // namespace quillon::gui
