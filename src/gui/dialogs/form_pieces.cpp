#include "gui/dialogs/form_pieces.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <array>

#include "core/descriptors.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/shared_rows.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

void place_label(Ui& ui, std::string_view label) {
  gui_form_label_narrow(ui, label, ImGui::GetFrameHeight(), ui.palette().text_muted);
}

bool wide_input(Ui& ui, std::string_view id, std::string& text, const char* hint) {
  const std::string label = "##" + std::string(id);
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint(label.c_str(), hint, &text);
  const bool edited = ImGui::IsItemEdited() && ui.enabled();
  ui.record_last(id, WidgetRole::TextField, ImGui::IsItemActive(), ui.enabled());
  return edited;
}

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

void site_tree_more_menu(Ui& ui, bool has_selection, std::optional<int>& chosen) {
  const std::array<ActionMenuItem, 2> first = {
      ActionMenuItem{"Rename\xE2\x80\xA6", has_selection, 4},
      ActionMenuItem{"Duplicate", has_selection, 6}};
  gui_action_menu_items(ui, first, chosen);
  ImGui::Separator();
  const std::array<ActionMenuItem, 1> last = {
      ActionMenuItem{"Remove\xE2\x80\xA6", has_selection, 5}};
  gui_action_menu_items(ui, last, chosen);
}

void site_tree_add_menu(Ui& ui, bool can_add, bool can_add_place, std::optional<int>& chosen) {
  const std::array<ActionMenuItem, 3> items = {
      ActionMenuItem{"Site", can_add, 1}, ActionMenuItem{"Group", can_add, 2},
      ActionMenuItem{"Place in this site", can_add_place, 3}};
  gui_action_menu_items(ui, items, chosen);
}

std::string site_editor_user_label(core::Protocol protocol) {
  switch (protocol) {
    case core::kProtocolS3:
      return "Access key ID:";
    case core::kProtocolAzureFiles:
    case core::kProtocolAzureBlob:
      return "Account name:";
    case core::kProtocolB2:
      return "Application key ID:";
    case core::kProtocolGcs:
    case core::kProtocolGoogleDrive:
    case core::kProtocolDropbox:
    case core::kProtocolOneDrive:
    case core::kProtocolBox:
      return "Account (optional):";
    default:
      break;
  }
  const core::ProtocolDescriptor& descriptor = core::protocol_descriptor(protocol);
  if (descriptor.user_label) return std::string(*descriptor.user_label);
  return descriptor.oauth ? "Account (optional):" : "User name:";
}

bool site_editor_user_row(Ui& ui, core::Protocol protocol, std::string& user, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  Ui inner = ui.with_enabled(ui.enabled() && enabled);
  gui_form_label(inner, site_editor_user_label(protocol), ImGui::GetFrameHeight(),
                 inner.palette().text_muted);
  const bool edited = wide_input(inner, "user", user, "");
  ImGui::EndDisabled();
  return edited;
}

bool site_editor_connection_limit_row(Ui& ui, std::int64_t& limit, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  Ui inner = ui.with_enabled(ui.enabled() && enabled);
  gui_form_label(inner, "Up to", ImGui::GetFrameHeight(), inner.palette().text_muted);
  const bool changed = gui_number_field(inner, "connection_limit", limit, 1, 10, "", 80);
  ImGui::EndDisabled();
  return changed;
}

bool settings_text_list(Ui& ui, std::span<const std::string> entries,
                        std::optional<std::size_t>& selected) {
  if (entries.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, im_color4(ui.palette().text_muted));
    ImGui::TextUnformatted("Nothing here yet");
    ImGui::PopStyleColor();
    ui.record_last("Nothing here yet", WidgetRole::Label);
    return false;
  }
  bool clicked = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const bool is_selected = selected == i;
    if (ImGui::Selectable(gui_exact_label(entries[i], "entry").c_str(), is_selected) &&
        ui.enabled()) {
      selected = i;
      clicked = true;
    }
    ui.record_last(entries[i], WidgetRole::Label, is_selected);
    ImGui::PopID();
  }
  return clicked;
}

void place_form_follow_row(Ui& ui, std::string_view label, PlaceFormValues& place) {
  place_label(ui, label);
  gui_check_box(ui, "Follow folders on both sides", place.sync_browsing);
}

void place_form_compare_row(Ui& ui, std::string_view label, PlaceFormValues& place) {
  place_label(ui, label);
  gui_check_box(ui, "Open in side-by-side diff", place.comparison);
}

void place_form_remote_row(Ui& ui, std::string_view label, PlaceFormValues& place) {
  place_label(ui, label);
  wide_input(ui, "remote_dir", place.remote_dir, "/path/on/server");
}

void place_form_local_row(Ui& ui, std::string_view label, PlaceFormValues& place) {
  place_label(ui, label);
  wide_input(ui, "local_dir", place.local_dir, "/path/on/this/computer");
}

void place_form_name_row(Ui& ui, std::string_view label, PlaceFormValues& place) {
  place_label(ui, label);
  wide_input(ui, "place_name", place.name, "e.g. Website assets");
}

void place_form_scope_row(Ui& ui, std::string_view label, PlaceFormValues& place) {
  static const std::array<std::pair<std::int64_t, std::string>, 2> kScopes = {
      std::pair<std::int64_t, std::string>{1, "Everywhere"}, {0, "With this site only"}};
  place_label(ui, label);
  gui_card_frame(ui, place.scope, kScopes);
}

std::string open_with_editor_text(std::string_view editor) {
  return "Your editor (" + std::string(trim_spaces(editor)) + ")";
}

bool open_with_editor_choice(Ui& ui, std::int64_t& choice, std::string_view editor) {
  const std::string text = open_with_editor_text(editor);
  const bool selected = choice == 1;
  const bool clicked = ImGui::Selectable(text.c_str(), selected) && ui.enabled();
  ui.record_last(text, WidgetRole::Label, selected);
  if (clicked && !selected) {
    choice = 1;
    return true;
  }
  return false;
}

}  // namespace quillon::gui
