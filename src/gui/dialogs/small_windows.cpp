#include "gui/dialogs/small_windows.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <filesystem>

#include "engine/session.hpp"
#include "gui/app_state.hpp"
#include "gui/detail/look.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs_standin.hpp"
#include "gui/exact_label.hpp"
#include "gui/local_pane/local_folder.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "gui/theme_style.hpp"
#include "gui/ui.hpp"
#include "gui/widgets.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

// --- Transfer dialog pieces ------------------------------------------------------------------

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

void edited_files_empty_state(Ui& ui) {
  ImGui::PushFont(detail::font(TextStyle::Strong13));
  ui.text("Nothing open right now");
  ImGui::PopFont();
  ui.text_colored("Files you open from the server show up here until you send them back.",
                  ui.palette().text_muted);
}

std::vector<std::string> raw_listing_lines_for(std::span<const std::string> kept,
                                               std::span<const storage::SessionLogEntry> log) {
  if (!kept.empty()) return {kept.begin(), kept.end()};
  std::size_t start = log.size();
  while (start > 0 && log[start - 1].kind == core::LogKind::Listing) --start;
  std::vector<std::string> lines;
  for (std::size_t i = start; i < log.size(); ++i) lines.push_back(log[i].text);
  return lines;
}

void raw_listing_lines(Ui& ui, std::span<const std::string> lines) {
  if (lines.empty()) {
    ui.text_colored("Nothing captured yet. Open a folder on the server first.",
                    color_at(ui.palette().text_muted, 0.8f));
    return;
  }
  ImGui::PushFont(detail::font(TextStyle::Mono));
  for (const std::string& line : lines) ui.text(line);
  ImGui::PopFont();
}

bool raw_listing_body(Ui& ui, std::span<const std::string> lines) {
  // Laid out from the bottom up: the "Done" row keeps its height, the lines take the rest.
  const float done_height = Ui::pt(30);
  // The window's padding keeps the margin under the content.
  const float lines_height = std::max(
      Ui::pt(40), ImGui::GetContentRegionAvail().y - done_height - ImGui::GetStyle().ItemSpacing.y);
  ImGui::BeginChild("raw_listing_lines", ImVec2(0, lines_height), true,
                    ImGuiWindowFlags_HorizontalScrollbar);
  raw_listing_lines(ui, lines);
  ImGui::EndChild();
  ImGui::BeginChild("raw_listing_done", ImVec2(0, done_height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  constexpr std::array<std::string_view, 1> kDone = {"Done"};
  const bool done = ui.button_row_right(kDone, 1).has_value();
  ImGui::EndChild();
  return done;
}

bool RawListingDialog::show(Ui& ui, AppState& app) {
  (void)app;
  return raw_listing_body(ui, lines_);
}

void gui_show_raw_listing(AppState& app) {
  const ConnectionTab& tab = app.active();
  const std::vector<storage::SessionLogEntry> log(tab.message_log.begin(), tab.message_log.end());
  const std::span<const std::string> kept =
      tab.remote_listing ? std::span<const std::string>(tab.remote_listing->raw_lines)
                         : std::span<const std::string>();
  gui_push_dialog(app, std::make_unique<RawListingDialog>(raw_listing_lines_for(kept, log)));
}

bool remote_entry_passes_filters(const RemoteFilterState& state, const engine::DirEntry& entry) {
  if (state.filters.empty()) return true;
  std::optional<storage::FilterDate> date;
  if (entry.mtime) {
    // The local calendar day of the time; an entry whose zone the system cannot give is tested
    // without a time.
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(*entry.mtime));
    std::tm local{};
    if (localtime_r(&t, &local) != nullptr) {
      date =
          std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                      std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                      std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
    }
  }
  for (std::size_t i = 0; i < state.filters.size(); ++i) {
    if (i >= state.active.size() || !state.active[i]) continue;
    const bool size_known = entry.size.has_value();
    if (storage::filter_matches(state.filters[i], entry.name, "", entry.is_dir, size_known,
                                size_known ? static_cast<std::int64_t>(*entry.size) : -1, 0, date,
                                entry.permissions)) {
      return false;
    }
  }
  return true;
}

// --- Filters dialog pieces -------------------------------------------------------------------

std::optional<std::string> filter_set_new_validator(const storage::FilterData& sets,
                                                    const std::string& name) {
  auto ok = storage::filter_set_name_validate(sets, name, false, 0);
  if (ok) return std::nullopt;
  return std::move(ok.error());
}

std::optional<std::string> filter_set_rename_validator(const storage::FilterData& sets,
                                                       std::size_t index, const std::string& name) {
  auto ok = storage::filter_set_name_validate(sets, name, true, index);
  if (ok) return std::nullopt;
  return std::move(ok.error());
}

void filter_set_new_action(AppState& app, std::string name) {
  auto added = storage::filter_set_add(app.documents.filters, name);
  if (!added) {
    gui_message_box_owned(app, "Preset", std::move(added.error()));
    return;
  }
  app.documents.filters.current_set = *added;
}

void filter_set_rename_action(AppState& app, std::size_t index, std::string name) {
  if (auto renamed = storage::filter_set_rename(app.documents.filters, index, name); !renamed) {
    gui_message_box_owned(app, "Preset", std::move(renamed.error()));
  }
}

// --- Site manager and erase dialog pieces ----------------------------------------------------

void erase_steps_run(AppState& app, std::vector<EraseStep> steps) {
  // Steps without a question run at once, up to the first that asks.
  while (!steps.empty() && steps.front().question.empty()) {
    EraseStep step = std::move(steps.front());
    steps.erase(steps.begin());
    if (step.action) step.action(app);
  }
  if (steps.empty()) return;
  EraseStep step = std::move(steps.front());
  steps.erase(steps.begin());
  gui_ask(app, "Are you sure?", step.question, MessageBoxButtons::YesNo,
          [action = std::move(step.action), rest = std::move(steps)](
              AppState& state, MessageBoxReply reply) mutable {
            if (reply == MessageBoxReply::Yes && action) action(state);
            erase_steps_run(state, std::move(rest));
          });
}

// --- Network setup assistant -----------------------------------------------------------------

std::string_view netconf_page_title(std::size_t page) {
  static constexpr std::array<std::string_view, 6> kTitles = {
      "Before you start", "Data channel",   "Private addresses",
      "Listening ports",  "Public address", "Try it"};
  return page < kTitles.size() ? kTitles[page] : "Done";
}

std::vector<std::size_t> netconf_page_path(bool passive) {
  if (passive) return {0, 1, 2, 5, 6};
  return {0, 1, 3, 4, 5, 6};
}

std::size_t netconf_page_position(std::span<const std::size_t> path, std::size_t page) {
  const auto found = std::find(path.begin(), path.end(), page);
  return found == path.end() ? 0 : static_cast<std::size_t>(found - path.begin());
}

std::string netconf_step_text(std::size_t page, bool passive) {
  const auto path = netconf_page_path(passive);
  const std::size_t position = netconf_page_position(path, page);
  return "Step " + std::to_string(position + 1) + " of " + std::to_string(path.size());
}

std::vector<StepMarker> netconf_step_markers(std::size_t path_length, std::size_t position) {
  std::vector<StepMarker> markers;
  for (std::size_t i = 0; i < path_length; ++i) {
    markers.push_back(StepMarker{i == position ? 14.0f : 6.0f, i <= position});
  }
  return markers;
}

void netconf_step_markers_row(Ui& ui, std::size_t path_length, std::size_t position, Color reached,
                              Color later, const std::function<void(Ui&)>& buttons) {
  const float row = ImGui::GetFrameHeight();
  for (const StepMarker& marker : netconf_step_markers(path_length, position)) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 size(Ui::pt(marker.width), Ui::pt(6));
    ImGui::Dummy(ImVec2(size.x, row));
    const ImVec2 min(at.x, at.y + (row - size.y) / 2);
    ImGui::GetWindowDrawList()->AddRectFilled(min, ImVec2(min.x + size.x, min.y + size.y),
                                              im_color(marker.reached ? reached : later),
                                              Ui::pt(3));
    ui.record("step marker", WidgetRole::Icon,
              Rect{{min.x, min.y}, {min.x + size.x, min.y + size.y}}, marker.reached);
    ImGui::SameLine();
  }
  buttons(ui);  // on the same row, after the markers
}

bool netconf_port_range_fields(Ui& ui, std::int64_t& low, std::int64_t& high) {
  ImGui::AlignTextToFramePadding();
  ui.text("From");
  ui.same_line();
  bool changed = gui_number_field(ui, "From", low, 1, 65535, "", 90);
  ui.same_line();
  ui.text("to");
  ui.same_line();
  changed |= gui_number_field(ui, "to", high, 1, 65535, "", 90);
  return changed;
}

bool netconf_run_test_enabled(bool running, std::string_view address) {
  return !running && address.find_first_not_of(' ') != std::string_view::npos;
}

core::Server netconf_test_server(std::string_view address, bool passive) {
  const auto first = address.find_first_not_of(' ');
  const auto last = address.find_last_not_of(' ');
  core::Server server;
  server.host = first == std::string_view::npos
                    ? std::string()
                    : std::string(address.substr(first, last - first + 1));
  server.port = 21;
  server.protocol = core::kProtocolFtp;
  server.pasv_mode = passive ? core::PasvMode::Passive : core::PasvMode::Active;
  return server;
}

void netconf_wizard_close_test_tab(AppState& app, NetworkWizardState& wizard) {
  if (!wizard.test_tab) return;
  if (const auto index = gui_tab_of_session(app, *wizard.test_tab)) {
    auto& tabs = app.workspace.tabs;
    tabs[*index].handle.cancel();
    (void)tabs[*index].handle.send(engine::DisconnectCommand{});
    tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(*index));
    if (app.workspace.active_tab >= *index && app.workspace.active_tab > 0) {
      --app.workspace.active_tab;
    }
  }
  wizard.test_tab.reset();
}

void netconf_start_test(AppState& app, NetworkWizardState& wizard) {
  netconf_wizard_close_test_tab(app, wizard);
  core::Server server = netconf_test_server(wizard.test_host, wizard.passive);
  server.port = wizard.test_port;
  SessionHandle handle = gui_spawn_session(app, SessionOwner::Tab);
  wizard.test_tab = handle.id();
  ConnectionTab tab = gui_tab_new(std::move(handle), app.active().local_dir);
  // Connecting until the session reports; once connected it lists its home folder.
  tab.state = TabConnectionState::Connecting;
  tab.connect_pending = true;
  core::Credentials anonymous = core::credentials_default();
  anonymous.logon_type = core::LogonType::Anonymous;
  anonymous.user = "anonymous";
  anonymous.password = std::string(core::kAnonymousPassword);
  (void)tab.handle.send(engine::ConnectCommand{server, anonymous, /*allow_reconnect=*/false});
  app.workspace.tabs.push_back(std::move(tab));
  wizard.status = NetconfTestStatus::Running;
  wizard.signed_in = false;
  wizard.idle_since.reset();
}

bool netconf_run_test(Ui& ui, NetworkWizardState& wizard, AppState& app) {
  ImGui::SetNextItemWidth(Ui::pt(220));
  ImGui::InputTextWithHint("##test_host", "FTP server", &wizard.test_host);
  ui.record_last("FTP server", WidgetRole::TextField, ImGui::IsItemActive());
  ui.same_line();
  const bool enabled =
      netconf_run_test_enabled(wizard.status == NetconfTestStatus::Running, wizard.test_host);
  ImGui::BeginDisabled(!enabled);
  Ui inner = ui.with_enabled(ui.enabled() && enabled);
  const bool pressed = inner.button("Run test");
  ImGui::EndDisabled();
  if (!pressed) return false;
  netconf_start_test(app, wizard);
  return true;
}

void netconf_step_header(Ui& ui, std::size_t page, bool passive, Color text_colour,
                         const std::function<void(Ui&)>& page_body) {
  gui_hint_text(ui, netconf_step_text(page, passive));
  ImGui::PushFont(detail::font(TextStyle::Heading));
  ui.text_colored(netconf_page_title(page), text_colour);
  ImGui::PopFont();
  ui.space(8);
  ImGui::BeginChild("netconf_page", ImVec2(0, 0), false);
  page_body(ui);
  ImGui::EndChild();
}

// --- Linked browsing questions --------------------------------------------------------------

void follow_folders_create_answer(AppState& app, const std::string& folder, MessageBoxReply reply) {
  if (reply == MessageBoxReply::Yes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec && std::filesystem::is_directory(folder, ec)) {
      app.active().local_dir = folder;
      gui_reload_local_folder(app, app.workspace.active_tab);
      return;
    }
  }
  gui_set_sync_browsing(app, false);
}

void linked_browsing_off_answer(AppState& app, const std::string& folder, MessageBoxReply reply) {
  if (reply != MessageBoxReply::Yes) return;
  gui_set_sync_browsing(app, false);
  gui_change_local_dir(app, folder);
}

}  // namespace quillon::gui
