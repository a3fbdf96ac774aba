#include "gui/places/places_window.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/server_path.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/sites/site_manager_model.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

std::string_view trimmed_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

core::Bookmark* place_at(PlacesModel& model, PlaceSelection at) {
  auto* list = places_list(model, at.list);
  if (list == nullptr || at.index >= list->size()) return nullptr;
  return &(*list)[at.index];
}

}  // namespace

std::vector<core::Bookmark>* places_list(PlacesModel& model, PlaceListKind list) {
  if (list == PlaceListKind::Global) return &model.global;
  if (list == PlaceListKind::Site && model.site) return &model.site->places;
  return nullptr;
}

core::Bookmark* places_selected(PlacesModel& model) { return place_at(model, model.selection); }

void places_take_pending(PlacesModel& model) {
  auto answer = std::exchange(*model.pending, std::nullopt);
  if (!answer) return;
  if (answer->rename) {
    if (auto* place = places_selected(model)) place->name = std::move(answer->name);
    return;
  }
  auto* list = places_list(model, answer->list);
  if (list == nullptr) return;
  core::Bookmark place;
  place.name = std::move(answer->name);
  list->push_back(std::move(place));
  model.selection = {answer->list, list->size() - 1};
}

std::optional<std::string> bookmarks_commit_remote_dir(PlacesModel& model) {
  core::Bookmark* place = place_at(model, model.previous);
  if (place == nullptr) return std::nullopt;
  const std::string_view text = trimmed_ascii(model.folder_text);
  if (text.empty()) {
    place->remote_dir.reset();
    return std::nullopt;
  }
  const core::ServerType type = model.previous.list == PlaceListKind::Site
                                    ? model.site->server_type
                                    : core::ServerType::Detect;
  auto parsed = core::server_path_parse(text, type);
  if (!parsed) return "The server folder needs to be a full path, such as /home/me.";
  place->remote_dir = std::move(*parsed);
  return std::nullopt;
}

void bookmarks_sync_selection(PlacesModel& model) {
  if (model.selection == model.previous) return;
  (void)bookmarks_commit_remote_dir(model);
  model.previous = model.selection;
  const core::Bookmark* place = places_selected(model);
  model.folder_text = place != nullptr && place->remote_dir
                          ? core::server_path_display(*place->remote_dir)
                          : std::string();
}

PlaceListKind places_target_list(const PlacesModel& model) {
  if (model.selection.list != PlaceListKind::None) return model.selection.list;
  return model.site ? PlaceListKind::Site : PlaceListKind::Global;
}

void places_remove(PlacesModel& model) {
  const PlaceSelection removed = model.selection;
  model.selection = {};
  model.previous = {};
  auto* list = places_list(model, removed.list);
  if (list == nullptr || removed.index >= list->size()) return;
  list->erase(list->begin() + static_cast<std::ptrdiff_t>(removed.index));
}

std::optional<std::string> place_name_validate(std::span<const std::string> names,
                                               const std::string& text) {
  if (trimmed_ascii(text).empty()) return "Give it a name.";
  if (std::find(names.begin(), names.end(), text) != names.end()) {
    return "There's already a place with that name.";
  }
  return std::nullopt;
}

void bookmarks_prompt_name(DialogStack& dialogs, const PlacesModel& model, PlaceListKind list,
                           bool rename) {
  auto& copy = const_cast<PlacesModel&>(model);
  const auto* places = places_list(copy, list);
  if (places == nullptr) return;
  std::string initial;
  if (rename) {
    const core::Bookmark* place = places_selected(copy);
    if (place == nullptr) return;
    initial = place->name;
  }
  std::vector<std::string> names;
  for (const core::Bookmark& place : *places) {
    if (place.name != initial) names.push_back(place.name);
  }
  auto pending = model.pending;
  auto prompt =
      text_prompt_new(rename ? "Rename place" : "New place", rename ? "New name" : "Name it",
                      initial, with_parts<>([pending, rename, list](std::string text) {
                        *pending = PendingPlaceName{rename, std::move(text), list};
                      }));
  prompt->set_validator(
      [names](const std::string& text) { return place_name_validate(names, text); });
  gui_push_dialog(dialogs, std::move(prompt));
}

bool places_save(UserDocuments& documents, AppServices& services, Workspace& workspace,
                 DialogStack& dialogs, PlacesModel& model) {
  if (auto error = bookmarks_commit_remote_dir(model)) {
    gui_message_box(dialogs, "Places", std::move(*error));
    return false;
  }
  for (const PlaceListKind kind : {PlaceListKind::Global, PlaceListKind::Site}) {
    const auto* list = places_list(model, kind);
    if (list == nullptr) continue;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (auto error = storage::bookmark_validate(*list, (*list)[i], i)) {
        model.selection = {kind, 0};
        gui_message_box(dialogs, "Places", std::move(*error));
        return false;
      }
    }
  }
  documents.bookmarks = model.global;
  if (auto saved = storage::bookmarks_save(documents.bookmarks, *services.options); !saved) {
    gui_message_box(dialogs, "Places", std::move(saved.error()));
  }
  if (model.site) {
    gui_apply_bookmarks(documents, services, workspace, dialogs, model.site->site_path,
                        model.site->places);
  }
  return true;
}

namespace {

// A square button with an icon and a tooltip; true when clicked.
bool icon_button(Ui& ui, IconKind icon, std::string_view tooltip, bool enabled) {
  const std::string id = "##" + std::string(tooltip);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(id.c_str(), ImVec2(Ui::pt(22), Ui::pt(22)));
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const float inset = Ui::pt(5);
  gui_paint_icon(ImGui::GetWindowDrawList(), icon,
                 Rect{{min.x + inset, min.y + inset}, {max.x - inset, max.y - inset}},
                 enabled ? ui.palette().text : ui.palette().text_muted);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", std::string(tooltip).c_str());
  }
  ImGui::EndDisabled();
  ui.record_last(tooltip, WidgetRole::Button, false, enabled);
  return clicked && enabled && ui.enabled();
}

void place_section(Ui& ui, PlacesModel& model, PlaceListKind kind, std::string_view heading) {
  gui_hint_text(ui, heading);
  const auto* list = places_list(model, kind);
  if (list == nullptr || list->empty()) {
    gui_sized_text(ui, "Nothing pinned yet", 12, ui.palette().text_muted);
    return;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    ImGui::PushID(static_cast<int>(kind) * 100000 + static_cast<int>(i));
    const PlaceSelection here{kind, i};
    if (gui_nav_item(ui, IconKind::Bookmark, (*list)[i].name, model.selection == here)) {
      model.selection = here;
    }
    ImGui::PopID();
  }
}

}  // namespace

bool PlacesDialog::draw(Ui& ui, UserDocuments& documents, AppServices& services,
                        Workspace& workspace, DialogStack& dialogs) {
  const ThemePalette& p = ui.palette();
  places_take_pending(model_);
  bookmarks_sync_selection(model_);
  const PlaceListKind target = places_target_list(model_);

  const float body_height = footer_.body_height(60);
  bool rename = false;
  bool add = false;
  if (ImGui::BeginTable("bm_layout", 2, ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersInnerV,
                        ImVec2(0, body_height))) {
    ImGui::TableSetupColumn("bm_list", ImGuiTableColumnFlags_WidthFixed, Ui::pt(210));
    ImGui::TableSetupColumn("bm_editor", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::BeginChild("bm_list", ImVec2(0, body_height - Ui::pt(4)), false);
    ImGui::AlignTextToFramePadding();
    gui_sized_text(ui, "Pinned", 12, p.text_muted);
    const float right = ImGui::GetContentRegionMax().x;
    ImGui::SameLine(right - Ui::pt(48));
    const bool can_remove = model_.selection.list != PlaceListKind::None;
    if (icon_button(ui, IconKind::Minus, "Remove", can_remove)) places_remove(model_);
    ImGui::SameLine(right - Ui::pt(22));
    add = icon_button(ui, IconKind::Plus, "New place", true);
    ui.space(6);
    place_section(ui, model_, PlaceListKind::Global, "Everywhere");
    if (model_.site) {
      ui.space(8);
      place_section(ui, model_, PlaceListKind::Site, "With this site");
    }
    ImGui::EndChild();

    ImGui::TableSetColumnIndex(1);
    if (core::Bookmark* place = places_selected(model_)) {
      gui_sized_text(ui, place->name, 14, p.text);
      ImGui::SameLine();
      rename = ui.button("Rename\xe2\x80\xa6");
      ui.space(8);
      const float row = ImGui::GetFrameHeight();
      gui_form_label_narrow(ui, "On this computer", row, p.text_muted);
      ImGui::SameLine();
      ui.text_field("On this computer", place->local_dir, false, nullptr);
      gui_form_label_narrow(ui, "On the server", row, p.text_muted);
      ImGui::SameLine();
      ImGui::SetNextItemWidth(-FLT_MIN);
      ImGui::InputTextWithHint("##server_folder", "/path/on/server", &model_.folder_text);
      ui.record_last("On the server", WidgetRole::TextField, ImGui::IsItemActive());
      gui_check_box(ui, "Follow folders on both sides", place->sync_browsing);
      gui_check_box(ui, "Open in side-by-side diff", place->directory_comparison);
    } else {
      ui.space(40);
      ui.text_colored("Pick a place to edit it", p.text_muted);
    }
    ImGui::EndTable();
  }
  bookmarks_sync_selection(model_);
  if (add) bookmarks_prompt_name(dialogs, model_, target, false);
  if (rename) bookmarks_prompt_name(dialogs, model_, target, true);

  constexpr std::array<std::string_view, 2> kButtons = {"Save", "Cancel"};
  footer_.begin();
  const auto pressed = gui_dialog_buttons(ui, kButtons, false);
  footer_.end();
  if (pressed == 0) return places_save(documents, services, workspace, dialogs, model_);
  return pressed.has_value();
}

void gui_open_places(const UserDocuments& documents, const Workspace& workspace,
                     DialogStack& dialogs) {
  PlacesModel model;
  model.global = documents.bookmarks;
  if (!workspace.tabs.empty()) {
    const ConnectionTab& tab = gui_active_tab(workspace);
    if (tab.site && !tab.site_path.empty()) {
      PlacesSitePart site;
      site.site_path = tab.site_path;
      site.places = tab.places;
      site.server_type =
          tab.remote_path ? tab.remote_path->server_type : tab.site->server.server_type;
      model.site = std::move(site);
    }
  }
  gui_push_dialog(dialogs, std::make_unique<PlacesDialog>(std::move(model)));
}

void gui_open_bookmarks_dialog(const UserDocuments& documents, const Workspace& workspace,
                               DialogStack& dialogs) {
  gui_open_places(documents, workspace, dialogs);
}

void gui_apply_bookmarks(UserDocuments& documents, AppServices& services, Workspace& workspace,
                         DialogStack& dialogs, std::string_view site_path,
                         std::vector<core::Bookmark> places) {
  ConnectionTab& active = gui_active_tab(workspace);
  if (active.site_path == site_path) active.places = places;
  const SiteSelection selection = site_manager_find(documents.sites, site_path);
  storage::SiteNode* node =
      site_tree_resolve(site_tree_of(documents.sites, selection.tree), selection.path);
  core::Site* site = node != nullptr ? node->site() : nullptr;
  if (site == nullptr) {
    gui_message_box(dialogs, "Places", "That site isn't in Sites any more.");
    return;
  }
  site->bookmarks = std::move(places);
  if (auto saved = storage::sites_save(documents.sites, *services.login, *services.options);
      !saved) {
    gui_message_box(dialogs, "Places", std::move(saved.error()));
  }
}

}  // namespace quillon::gui
