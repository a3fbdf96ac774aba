#include "gui/transfers/transfer_form.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

void grid_label(Ui& ui, std::string_view label, Color colour) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  ui.text_colored(label, colour);
  ImGui::TableSetColumnIndex(1);
}

bool hinted_input(Ui& ui, std::string_view id, std::string& text, const char* hint, float width) {
  const std::string label = "##" + std::string(id);
  ImGui::SetNextItemWidth(width > 0 ? Ui::pt(width) : -FLT_MIN);
  ImGui::InputTextWithHint(label.c_str(), hint, &text);
  ui.record_last(id, WidgetRole::TextField, ImGui::IsItemActive());
  return ImGui::IsItemEdited() && ui.enabled();
}

}  // namespace

std::string manual_transfer_server_face(const ManualTransferForm& form) {
  if (form.use_tab_server) return "This tab's server";
  // The site's name: the last component of its path (a "/" in a name comes escaped).
  const std::vector<std::string> parts =
      form.site_path ? storage::site_path_split(*form.site_path) : std::vector<std::string>{};
  if (parts.size() < 2 || parts.back().empty()) return "Choose a site\xE2\x80\xA6";
  return parts.back();
}

std::vector<ManualTransferSite> manual_transfer_sites(const storage::SiteTrees& trees) {
  std::vector<ManualTransferSite> out;
  for (const auto* tree : {&trees.own_sites, &trees.predefined_sites}) {
    for (const core::Site* site : storage::sites_flatten(*tree)) {
      const std::string& path = site->site_path;
      const auto slash = path.find('/');
      out.push_back(ManualTransferSite{
          slash == std::string::npos ? site->name : path.substr(slash + 1), path});
    }
  }
  return out;
}

bool manual_transfer_server_list(Ui& ui, bool opened_with_server, ManualTransferForm& form,
                                 std::span<const ManualTransferSite> sites) {
  bool changed = false;
  if (opened_with_server) {
    if (ImGui::Selectable("This tab's server", form.use_tab_server) && ui.enabled()) {
      changed = !form.use_tab_server;
      form.use_tab_server = true;
    }
    ui.record_last("This tab's server", WidgetRole::MenuItem, form.use_tab_server);
    ImGui::Separator();
  }
  for (std::size_t i = 0; i < sites.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const bool selected = !form.use_tab_server && form.site_path == sites[i].path;
    if (ImGui::Selectable(gui_exact_label(sites[i].label, "site").c_str(), selected) &&
        ui.enabled()) {
      changed = changed || !selected;
      form.site_path = sites[i].path;
      form.use_tab_server = false;
    }
    ui.record_last(sites[i].label, WidgetRole::MenuItem, selected);
    ImGui::PopID();
  }
  return changed;
}

void manual_transfer_form(Ui& ui, ManualTransferForm& form, Color label_colour,
                          const std::function<void(Ui&)>& server_list,
                          const std::function<void(Ui&)>& local_file) {
  if (!ImGui::BeginTable("manual_transfer_form", 2, ImGuiTableFlags_SizingFixedFit)) return;
  ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
  grid_label(ui, "Server", label_colour);
  const std::string face = manual_transfer_server_face(form);
  ImGui::SetNextItemWidth(Ui::pt(340));
  if (ImGui::BeginCombo("##manual_site", gui_exact_text(face).c_str())) {
    server_list(ui);
    ImGui::EndCombo();
  }
  ui.record_last(face, WidgetRole::Other);
  grid_label(ui, "Server folder", label_colour);
  hinted_input(ui, "Server folder", form.remote_dir, "/var/www", 340);
  grid_label(ui, "File name", label_colour);
  hinted_input(ui, "File name", form.remote_name, "index.html", 0);
  grid_label(ui, "On this computer", label_colour);
  ImGui::BeginGroup();
  local_file(ui);
  ImGui::EndGroup();
  ImGui::EndTable();
}

std::optional<FilePickerRequest> manual_transfer_local_file_row(Ui& ui, ManualTransferForm& form,
                                                                const std::string& local_dir) {
  hinted_input(ui, "local_file", form.local_path, "", 270);
  ui.same_line();
  if (!ui.button("Choose\xE2\x80\xA6")) return std::nullopt;
  return FilePickerRequest{
      "Choose a file", FilePickerMode::Open, {}, std::filesystem::path(local_dir), ""};
}

void manual_transfer_local_file_chosen(ManualTransferForm& form, const std::string& chosen) {
  form.local_path = chosen;
  if (form.remote_name.empty()) {
    form.remote_name = std::filesystem::path(chosen).filename().string();
  }
}

void file_exists_default_rows(Ui& ui, std::int64_t& download_action, std::int64_t& upload_action) {
  grid_label(ui, "Downloading", ui.palette().text_muted);
  gui_file_exists_action_combo(ui, "fea_dl", download_action);
  grid_label(ui, "Uploading", ui.palette().text_muted);
  gui_file_exists_action_combo(ui, "fea_ul", upload_action);
}

void file_exists_selection_row(Ui& ui, std::int64_t& action) {
  grid_label(ui, "Then", ui.palette().text_muted);
  gui_file_exists_action_combo(ui, "fea_items", action);
}

}  // namespace quillon::gui
