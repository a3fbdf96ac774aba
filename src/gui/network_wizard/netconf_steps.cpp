#include "gui/network_wizard/netconf_steps.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "engine/session.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/session_registry.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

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

void netconf_wizard_close_test_tab(Workspace& workspace, NetworkWizardState& wizard) {
  if (!wizard.test_tab) return;
  if (const auto index = gui_tab_of_session(workspace, *wizard.test_tab)) {
    auto& tabs = workspace.tabs;
    tabs[*index].handle.cancel();
    (void)tabs[*index].handle.send(engine::DisconnectCommand{});
    tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(*index));
    if (workspace.active_tab >= *index && workspace.active_tab > 0) --workspace.active_tab;
  }
  wizard.test_tab.reset();
}

void netconf_start_test(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                        NetworkWizardState& wizard) {
  netconf_wizard_close_test_tab(workspace, wizard);
  core::Server server = netconf_test_server(wizard.test_host, wizard.passive);
  server.port = wizard.test_port;
  SessionHandle handle = gui_spawn_session(services, sessions, SessionOwner::Tab);
  wizard.test_tab = handle.id();
  ConnectionTab tab = gui_tab_new(std::move(handle), gui_active_tab(workspace).local_dir);
  // Connecting until the session reports; once connected it lists its home folder.
  tab.state = TabConnectionState::Connecting;
  tab.connect_pending = true;
  core::Credentials anonymous = core::credentials_default();
  anonymous.logon_type = core::LogonType::Anonymous;
  anonymous.user = "anonymous";
  anonymous.password = std::string(core::kAnonymousPassword);
  (void)tab.handle.send(engine::ConnectCommand{server, anonymous, /*allow_reconnect=*/false});
  workspace.tabs.push_back(std::move(tab));
  wizard.status = NetconfTestStatus::Running;
  wizard.signed_in = false;
  wizard.idle_since.reset();
}

bool netconf_run_test(Ui& ui, NetworkWizardState& wizard) {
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
  return pressed;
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

}  // namespace quillon::gui
