#include "gui/sites/site_tree_panel.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/form_pieces.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/widgets/icon_button.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

using storage::SiteNode;

struct RowLook {
  std::string_view name;
  std::string subtitle;
  SiteRowKind kind = SiteRowKind::Section;
  std::optional<Color> protocol_colour;
  std::optional<Color> swatch;
  IconKind icon = IconKind::Sites;
};

struct TreeWalk {
  Ui& ui;
  const SiteManagerModel& model;
  SiteTreeOutput& out;
  bool scroll;
  bool dark;
};

std::string row_id(SiteTreeId tree, std::span<const std::size_t> path) {
  std::string id = "sm" + std::to_string(static_cast<int>(tree));
  for (const std::size_t i : path) id += "/" + std::to_string(i);
  return id;
}

void row_menu(TreeWalk& walk, SiteRowKind kind, const SiteSelection& row) {
  if (!ImGui::BeginPopupContextItem("ctx")) return;
  std::vector<ActionMenuItem> items;
  for (const SiteRowMenuEntry& entry : site_tree_row_menu_entries(kind, row.tree)) {
    items.push_back(
        ActionMenuItem{std::string(entry.label), entry.enabled, static_cast<int>(entry.action)});
  }
  std::optional<int> chosen;
  gui_action_menu_items(walk.ui, items, chosen);
  if (chosen) walk.out.context = {static_cast<SiteManagerAction>(*chosen), row};
  ImGui::EndPopup();
}

void tree_row(TreeWalk& walk, const RowLook& look, const SiteSelection& row) {
  Ui& ui = walk.ui;
  const ThemePalette& p = ui.palette();
  const bool selected = row == walk.model.selection;
  const float height = Ui::pt(look.subtitle.empty() ? 24 : 34);
  const float width = std::max(Ui::pt(120), ImGui::GetContentRegionAvail().x);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushStyleColor(ImGuiCol_Header, im_color4(color_at(p.accent, walk.dark ? 0.13f : 0.10f)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, Ui::pt(5));
  const bool clicked =
      ImGui::Selectable("##row", selected, ImGuiSelectableFlags_None, ImVec2(width, height));
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  if (clicked && ui.enabled()) walk.out.clicked = row;
  if (selected && walk.scroll) ImGui::SetScrollHereY();
  if (ui.enabled()) row_menu(walk, look.kind, row);
  ui.record(look.name, WidgetRole::NavItem, Rect{{at.x, at.y}, {at.x + width, at.y + height}},
            selected);
  if (!ImGui::IsItemVisible()) return;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  float text_x = at.x + Ui::pt(8);
  if (look.protocol_colour) {
    const float side = Ui::pt(20);
    const Vec2 tile{at.x + Ui::pt(8), at.y + (height - side) / 2};
    site_tile(tile, side, look.icon, *look.protocol_colour, walk.dark);
    text_x = tile.x + Ui::pt(28);
  } else if (look.kind != SiteRowKind::Section) {
    const float side = Ui::pt(14);
    const ImVec2 icon(at.x + Ui::pt(8), at.y + (height - side) / 2);
    gui_paint_icon(painter, look.icon, Rect{{icon.x, icon.y}, {icon.x + side, icon.y + side}},
                   selected ? p.accent : p.text_muted);
    text_x = icon.x + Ui::pt(22);
  }
  const float right = at.x + width - Ui::pt(look.swatch ? 20 : 6);
  const ImVec4 clip(text_x, at.y, right, at.y + height);
  ImFont* font = ImGui::GetFont();
  if (look.kind == SiteRowKind::Section) {
    std::string upper(look.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ImFont* caption = detail::font(TextStyle::Caption);
    painter->AddText(caption, Ui::pt(10), ImVec2(text_x, at.y + (height - Ui::pt(10)) / 2),
                     im_color(p.text_muted), upper.data(), upper.data() + upper.size(), 0, &clip);
  } else if (look.subtitle.empty()) {
    painter->AddText(font, font->FontSize, ImVec2(text_x, at.y + (height - font->FontSize) / 2),
                     im_color(p.text), look.name.data(), look.name.data() + look.name.size(), 0,
                     &clip);
  } else {
    const float mid = at.y + height / 2;
    painter->AddText(font, font->FontSize, ImVec2(text_x, mid - font->FontSize), im_color(p.text),
                     look.name.data(), look.name.data() + look.name.size(), 0, &clip);
    painter->AddText(font, Ui::pt(10.5f), ImVec2(text_x, mid + Ui::pt(1)), im_color(p.text_muted),
                     look.subtitle.data(), look.subtitle.data() + look.subtitle.size(), 0, &clip);
  }
  if (look.swatch) {
    painter->AddCircleFilled(ImVec2(at.x + width - Ui::pt(10), at.y + height / 2), Ui::pt(3),
                             im_color(*look.swatch));
  }
}

void entries(TreeWalk& walk, const std::vector<SiteNode>& list, SiteTreeId tree,
             std::vector<std::size_t>& path) {
  const std::string& filter = walk.model.filter;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const SiteNode& node = list[i];
    path.push_back(i);
    if (const storage::SiteFolder* folder = node.folder()) {
      if (filter.empty() || site_tree_node_matches(node, filter)) {
        const std::string id = row_id(tree, path);
        ImGui::PushID(id.c_str());
        ImGui::SetNextItemOpen(folder->expanded || !filter.empty(), ImGuiCond_Once);
        const bool open = ImGui::TreeNodeEx("##node", ImGuiTreeNodeFlags_AllowItemOverlap);
        ImGui::SameLine(0, 0);
        tree_row(walk, RowLook{folder->name, {}, SiteRowKind::Folder, {}, {}, IconKind::Folder},
                 SiteSelection::entry(tree, path));
        if (open) {
          entries(walk, folder->children, tree, path);
          ImGui::TreePop();
        }
        ImGui::PopID();
      }
    } else if (const core::Site* site = node.site();
               filter.empty() || site_tree_node_matches(node, filter)) {
      const std::string id = row_id(tree, path);
      ImGui::PushID(id.c_str());
      const RowLook look{site->name,
                         site_address_label(*site, false),
                         SiteRowKind::Site,
                         site_protocol_colour(site->server.protocol, walk.dark),
                         site_colour_swatch(site->colour),
                         IconKind::Server};
      if (site->bookmarks.empty()) {
        ImGui::Dummy(ImVec2(ImGui::GetTreeNodeToLabelSpacing(), 0));
        ImGui::SameLine(0, 0);
        tree_row(walk, look, SiteSelection::entry(tree, path));
      } else {
        ImGui::SetNextItemOpen(false, ImGuiCond_Once);
        const bool open = ImGui::TreeNodeEx("##node", ImGuiTreeNodeFlags_AllowItemOverlap);
        ImGui::SameLine(0, 0);
        tree_row(walk, look, SiteSelection::entry(tree, path));
        if (open) {
          for (std::size_t b = 0; b < site->bookmarks.size(); ++b) {
            ImGui::PushID(static_cast<int>(b));
            ImGui::Dummy(ImVec2(ImGui::GetTreeNodeToLabelSpacing(), 0));
            ImGui::SameLine(0, 0);
            tree_row(
                walk,
                RowLook{
                    site->bookmarks[b].name, {}, SiteRowKind::Place, {}, {}, IconKind::Bookmark},
                SiteSelection::place(tree, path, b));
            ImGui::PopID();
          }
          ImGui::TreePop();
        }
      }
      ImGui::PopID();
    }
    path.pop_back();
  }
}

void section(TreeWalk& walk, std::string_view title, SiteTreeId tree) {
  const std::string id = "sm-root" + std::to_string(static_cast<int>(tree));
  ImGui::PushID(id.c_str());
  const bool open = ImGui::TreeNodeEx(
      "##node", ImGuiTreeNodeFlags_DefaultOpen | ImGuiTreeNodeFlags_AllowItemOverlap);
  ImGui::SameLine(0, 0);
  tree_row(walk, RowLook{title, {}, SiteRowKind::Section, {}, {}, IconKind::Sites},
           SiteSelection::entry(tree, {}));
  if (open) {
    std::vector<std::size_t> path;
    entries(walk, site_tree_of(walk.model.trees, tree), tree, path);
    ImGui::TreePop();
  }
  ImGui::PopID();
}

// The "More" button: three dots.
bool more_button(Ui& ui, bool enabled) {
  const ThemePalette& p = ui.palette();
  const float side = Ui::pt(24);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool pressed = ImGui::InvisibleButton("More", ImVec2(side, side));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (enabled && hovered) {
    painter->AddRectFilled(at, ImVec2(at.x + side, at.y + side),
                           ImGui::GetColorU32(ImGuiCol_ButtonHovered), Ui::pt(5));
  }
  const Color dots = enabled ? color_at(p.text, 0.8f) : color_at(p.text_muted, 0.5f);
  for (int d = -1; d <= 1; ++d) {
    painter->AddCircleFilled(ImVec2(at.x + side / 2 + d * Ui::pt(5), at.y + side / 2), Ui::pt(1.4f),
                             im_color(dots));
  }
  if (hovered) ImGui::SetTooltip("Rename, duplicate or remove");
  ui.record_last("More", WidgetRole::Button, false, enabled);
  return pressed && enabled && ui.enabled();
}

}  // namespace

void site_tile(Vec2 at, float side, IconKind icon, Color colour, bool dark) {
  const float f = dark ? 0.20f : 0.14f;
  const Color fill{static_cast<std::uint8_t>(std::lround(colour.r * f)),
                   static_cast<std::uint8_t>(std::lround(colour.g * f)),
                   static_cast<std::uint8_t>(std::lround(colour.b * f)), 255};
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(ImVec2(at.x, at.y), ImVec2(at.x + side, at.y + side), im_color(fill),
                         std::round(0.28f * side));
  const float inset = side * 0.24f;
  gui_paint_icon(painter, icon,
                 Rect{{at.x + inset, at.y + inset}, {at.x + side - inset, at.y + side - inset}},
                 colour);
}

std::vector<SiteRowMenuEntry> site_tree_row_menu_entries(SiteRowKind kind, SiteTreeId tree) {
  const bool own = tree == SiteTreeId::Own;
  const bool site_or_place = kind == SiteRowKind::Site || kind == SiteRowKind::Place;
  const bool modify = own && kind != SiteRowKind::Section;
  using A = SiteManagerAction;
  return {
      {"Connect", site_or_place, A::Connect},    {"Add a site", own, A::AddSite},
      {"Add a group", own, A::AddGroup},         {"Add a place", own && site_or_place, A::AddPlace},
      {"Rename\xE2\x80\xA6", modify, A::Rename}, {"Duplicate", modify, A::Duplicate},
      {"Remove\xE2\x80\xA6", modify, A::Remove}};
}

SiteTreeOutput site_manager_tree_panel(Ui& ui, SiteManagerModel& model, bool scroll) {
  SiteTreeOutput out;
  const SiteManagerOffers offers = site_manager_offers(model);
  // Toolbar.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(Ui::pt(2), Ui::pt(2)));
  ImGui::SetNextItemWidth(std::max(Ui::pt(60), ImGui::GetContentRegionAvail().x - Ui::pt(58)));
  if (!model.filter_focused && ui.enabled()) {
    ImGui::SetKeyboardFocusHere();
    model.filter_focused = true;
  }
  ImGui::InputTextWithHint("##sm_filter", "Filter", &model.filter);
  ui.record_last("Filter", WidgetRole::TextField, ImGui::IsItemActive());
  ImGui::SameLine(0, Ui::pt(6));
  std::optional<int> chosen;
  ImGui::BeginDisabled(!offers.add);
  if (gui_icon_button(ui, IconKind::Plus, 14, false, offers.add, "Add").clicked) {
    ImGui::OpenPopup("sm_add");
  }
  ui.record_last("Add", WidgetRole::Button, false, offers.add);
  ImGui::EndDisabled();
  if (ImGui::BeginPopup("sm_add")) {
    site_tree_add_menu(ui, offers.add, offers.add_place, chosen);
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  if (more_button(ui, offers.modify)) ImGui::OpenPopup("sm_more");
  if (ImGui::BeginPopup("sm_more")) {
    site_tree_more_menu(ui, offers.modify, chosen);
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar();
  if (chosen) out.toolbar = static_cast<SiteManagerAction>(*chosen);
  ui.space(6);
  // Tree.
  ImGui::BeginChild("sm_tree_rows", ImVec2(0, 0), false);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(ImGui::GetStyle().ItemSpacing.x, Ui::pt(1)));
  TreeWalk walk{ui, model, out, scroll, ui_dark_mode()};
  section(walk, "Your sites", SiteTreeId::Own);
  if (!model.trees.predefined_sites.empty()) {
    ui.space(8);
    section(walk, "Bundled", SiteTreeId::Predefined);
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  return out;
}

}  // namespace quillon::gui
