/*
 * Draws a row of icon buttons against the window's right edge and returns at most one command per
 * frame. toolbar_buttons describes the buttons for the current workspace, and gui_toolbar_row
 * walks that list, attaching menus to their buttons as it goes. Buttons, layout menu and sites
 * menu fill separate optionals, from which toolbar_pending_command picks one. The comparison menu
 * and the filter flip bypass this and act directly. The row's width is known only after drawing,
 * so each frame is placed by the width the previous one stored.
 */
#include "gui/shell/toolbar.hpp"

#include <imgui.h>

#include <algorithm>

#include "gui/filters/rule_toggles.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/icon_button.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;
using K = AppCommandKind;

constexpr float kRowHeight = 26;

// A 13-point gap with a 16-point vertical line through its middle.
void toolbar_separator(Ui& ui) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(Ui::pt(13), Ui::pt(16)));
  const float x = at.x + Ui::pt(6.5f);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, at.y), ImVec2(x, at.y + Ui::pt(16)),
                                      im_color(ui.palette().border), Ui::pt(1));
}

void compare_menu(Ui& ui, core::Options& options) {
  if (!ImGui::BeginPopupContextItem("compare_menu")) return;
  // Read once before the loop, so in the frame of a click both entries still show the old mark.
  const auto mode = core::options_get_int(options, OptionId::ComparisonMode);
  for (const auto& [label, value] :
       {std::pair{"Match on size", 0}, std::pair{"Match on date", 1}}) {
    if (ImGui::MenuItem(label, nullptr, mode == value)) {
      core::options_set_int(options, OptionId::ComparisonMode, value);
    }
    ui.record_last(label, WidgetRole::MenuItem, mode == value);
  }
  const bool hide = core::options_get_int(options, OptionId::ComparisonHideIdentical) != 0;
  if (ImGui::MenuItem("Only show differences", nullptr, hide)) {
    // Writes the opposite of the state read above, where any number but 0 counts as on.
    core::options_set_string(options, OptionId::ComparisonHideIdentical, hide ? "0" : "1");
  }
  ui.record_last("Only show differences", WidgetRole::MenuItem, hide);
  ImGui::EndPopup();
}

// Entries are built after the popup test, so the trees are walked only while the menu is open.
// `chosen` stays as it was unless an entry is picked.
void sites_menu(Ui& ui, const storage::SiteTrees& trees, std::optional<std::string>& chosen) {
  if (!ImGui::BeginPopupContextItem("sites_menu")) return;
  const std::vector<SitesMenuEntry> entries = toolbar_sites_menu(trees);
  if (entries.empty()) {
    ImGui::TextDisabled("No sites saved yet");
    ui.record_last("No sites saved yet", WidgetRole::Label);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The index keeps the ImGui IDs apart when two sites share a label, for instance one in each
    // tree.
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::MenuItem(gui_exact_label(entries[i].label, "site").c_str())) {
      chosen = entries[i].path;
    }
    ui.record_last(entries[i].label, WidgetRole::MenuItem);
    ImGui::PopID();
  }
  ImGui::EndPopup();
}

// Opened by OpenPopup in gui_toolbar_row, not by a right click, so the name and the ID scope must
// be the same in both places. Options are only read here; changes leave as commands.
void layout_menu(Ui& ui, const core::Options& options, std::optional<AppCommand>& pending) {
  if (!ImGui::BeginPopup("layout_menu")) return;
  const auto on = [&](OptionId id) { return core::options_get_int(options, id) != 0; };
  gui_menu_check_item(ui, pending, "Folder tree (this computer)", on(OptionId::ShowTreeLocal),
                      AppCommand::plain(K::ToggleLocalTree));
  gui_menu_check_item(ui, pending, "Folder tree (server)", on(OptionId::ShowTreeRemote),
                      AppCommand::plain(K::ToggleRemoteTree));
  gui_menu_check_item(ui, pending, "Transfers drawer", on(OptionId::ShowQueue),
                      AppCommand::plain(K::ToggleQueue));
  gui_menu_check_item(ui, pending, "Session log", on(OptionId::ShowMessageLog),
                      AppCommand::plain(K::ToggleMessageLog));
  gui_menu_check_item(ui, pending, "Connect bar", on(OptionId::ShowQuickconnectBar),
                      AppCommand::plain(K::ToggleQuickconnect));
  ImGui::EndPopup();
}

}  // namespace

// List order is screen order. The values after the command are selected, enabled and
// separator-before: Play's `processing, true, true` marks it while the queue runs, enables it and
// puts a line in front. Layout has no command, which tells gui_toolbar_row to open a menu.
std::vector<ToolbarButton> toolbar_buttons(const Workspace& workspace) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  const bool processing = queue::queue_runs_everything(workspace.queue);
  // Connecting counts as in use, so Disconnect is already offered while a connection is being set
  // up.
  const bool in_use = tab.state != TabConnectionState::NotConnected;
  const auto plain = [](K kind) { return std::optional<AppCommand>(AppCommand::plain(kind)); };
  return {
      {IconKind::Refresh, "Reload both listings", plain(K::Refresh)},
      {IconKind::Search, "Find files on the server", plain(K::SearchRemote)},
      {IconKind::Funnel, "Hide files by rule. Right-click to switch the rules on or off.",
       plain(K::Filters), tab.filter},
      {IconKind::Compare,
       "Side-by-side diff. Right-click to choose what counts as a match.\n\nAmber: only on one "
       "side\nGreen: newer than its twin\nRed: different size",
       plain(K::ToggleComparison), tab.comparison},
      {IconKind::SyncBrowse,
       "Follow folders on both sides.\nOpening a folder on one side opens the folder with the "
       "same path on the other.",
       plain(K::ToggleSyncBrowsing), tab.sync_browsing},
      {IconKind::Play, processing ? "Pause all" : "Start all", plain(K::ToggleProcessQueue),
       processing, true, true},
      {IconKind::Stop,
       "Stop what's running in this tab: connecting, a listing, a folder being read.\n"
       "Transfers in the list go on; Pause all stops them.",
       plain(K::CancelOperation), false, tab.busy_or_connecting()},
      in_use ? ToolbarButton{IconKind::Disconnect, "Disconnect", plain(K::Disconnect)}
             : ToolbarButton{IconKind::Link, "Reconnect to the last server", plain(K::Reconnect)},
      {IconKind::Layout, "Layout", std::nullopt, false, true, true},
      {IconKind::Sites, "Sites. Right-click to jump straight to one.", plain(K::SiteManager)},
  };
}

std::vector<SitesMenuEntry> toolbar_sites_menu(const storage::SiteTrees& trees) {
  std::vector<SitesMenuEntry> out;
  for (const auto* tree : {&trees.own_sites, &trees.predefined_sites}) {
    for (const core::Site* site : storage::sites_flatten(*tree)) {
      // The label drops everything up to the first slash: "a/b/c" shows as "b/c", and a path
      // without a slash shows the site's name. The full path goes along because the connect
      // command takes it and labels may repeat.
      const auto slash = site->site_path.find('/');
      out.push_back(SitesMenuEntry{
          slash == std::string::npos ? site->name : site->site_path.substr(slash + 1),
          site->site_path});
    }
  }
  return out;
}

// Settles a frame in which several sources produced a command: a picked site beats a layout entry,
// which beats a button. The others are dropped, not queued.
std::optional<AppCommand> toolbar_pending_command(std::optional<AppCommand> button,
                                                  std::optional<AppCommand> layout,
                                                  std::optional<std::string> site) {
  if (site) return AppCommand::connect_site(std::move(*site));
  if (layout) return layout;
  return button;
}

std::optional<AppCommand> gui_toolbar_row(Ui& ui, AppServices& services, UserDocuments& documents,
                                          Workspace& workspace) {
  // Fetched before BeginChild, because ImGui keeps storage and IDs per window and the child would
  // use its own.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID width_id = ImGui::GetID("toolbar_natural_width");
  const float natural = memory->GetFloat(width_id, 0.0f);
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float top = ImGui::GetCursorScreenPos().y;
  // Nothing is stored at first, so the row starts as one pixel at the right edge. Later, with that
  // edge at 900 and a stored width of 300, it starts at 600.
  const float width = std::max(natural, 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(right - width, top));

  std::optional<AppCommand> pending;
  std::optional<AppCommand> layout;
  std::optional<std::string> site;
  bool filter_flip = false;
  // Stays 0 when BeginChild reports nothing to draw, and the next frame then starts from the guess
  // again.
  float measured = 0;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  if (ImGui::BeginChild("toolbar_buttons", ImVec2(width, Ui::pt(kRowHeight)), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground |
                            ImGuiWindowFlags_NoScrollWithMouse)) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(Ui::pt(2), 0));
    ImGui::BeginGroup();
    const float button_side = Ui::pt(kButtonIcon + 10);
    const float y = std::max(0.0f, (Ui::pt(kRowHeight) - button_side) / 2);
    bool first = true;
    for (const ToolbarButton& button : toolbar_buttons(workspace)) {
      if (!first) ImGui::SameLine();
      first = false;
      if (button.separator_before) {
        // SameLine resets the cursor's height, so it is set again, here for the 16-point line and
        // below for the button.
        ImGui::SetCursorPosY(y + (button_side - Ui::pt(16)) / 2);
        toolbar_separator(ui);
        ImGui::SameLine();
      }
      ImGui::SetCursorPosY(y);
      if (!button.command) {
        const auto response = gui_icon_button(ui, button.icon, kButtonIcon, button.selected,
                                              button.enabled, button.tooltip);
        // Read while the button is still the last item; the menu opens at its lower left corner.
        const ImVec2 below(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
        if (response.clicked) {
          ImGui::SetNextWindowPos(below);
          ImGui::OpenPopup("layout_menu");
        }
        // Runs every frame, not just on the click, since an ImGui popup has to be submitted for as
        // long as it is open.
        layout_menu(ui, *services.options, layout);
        continue;
      }
      const auto response = gui_command_button(ui, pending, button.icon, button.selected,
                                               button.enabled, button.tooltip, *button.command);
      // Both context menus attach to the last item, so they must be called before another button
      // is drawn.
      switch (button.command->kind) {
        case K::Filters:
          filter_flip = response.secondary;
          break;
        case K::ToggleComparison:
          compare_menu(ui, *services.options);
          break;
        case K::SiteManager:
          sites_menu(ui, documents.sites, site);
          break;
        default:
          break;
      }
    }
    ImGui::EndGroup();
    // ImGui advances the layout for clipped items too, so even the one-pixel first frame measures
    // the full row.
    measured = ImGui::GetItemRectSize().x;
    ImGui::PopStyleVar();
  }
  // ImGui requires EndChild whatever BeginChild returned, hence its place outside the block.
  ImGui::EndChild();
  ImGui::PopStyleVar();
  memory->SetFloat(width_id, measured);

  // The button list was built before this flip, so the Funnel button shows the new state from the
  // next frame.
  if (filter_flip) gui_toggle_tab_filter(workspace, *services.options);
  // Drawn from a guessed place: the next frame puts it at its measured place at once.
  if (natural == 0) ui.request_repaint(std::chrono::milliseconds(0));
  return toolbar_pending_command(std::move(pending), std::move(layout), std::move(site));
}

}  // namespace quillon::gui
