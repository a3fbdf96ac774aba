// The quick-connect bar: the fields group, "Open" and the Recent menu.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/protocol.hpp"
#include "gui/app_command.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/view_state.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/icon_button.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

constexpr float kBarRowHeight = 26;

// What the user asked for while the bar was drawn.
struct BarRequests {
  bool connect = false;
  std::optional<std::size_t> recent;
  bool clear = false;
  bool forget = false;
};

// A frameless single-line field; Enter in it ends editing and asks to connect.
void text_field(Ui& ui, std::string_view hint, std::string& text, float width, bool masked,
                BarRequests& requests) {
  const std::string id = "##" + std::string(hint);
  const std::string hint_text(hint);
  ImGui::SetNextItemWidth(Ui::pt(width));
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  if (masked) flags |= ImGuiInputTextFlags_Password;
  if (ImGui::InputTextWithHint(id.c_str(), hint_text.c_str(), &text, flags) && ui.enabled()) {
    // The Enter that submits the field must not also answer a box that the connect opens.
    ui.input().take(Key::Enter);
    requests.connect = true;
  }
  ui.record_last(hint, WidgetRole::TextField, ImGui::IsItemActive());
}

void divider(Ui& ui) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float row = ImGui::GetFrameHeight();
  ImGui::Dummy(ImVec2(Ui::pt(1), row));
  const float y = at.y + (row - Ui::pt(14)) / 2;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(at.x, y + Ui::pt(14)),
                                      im_color(ui.palette().border), Ui::pt(1));
}

void fields(Ui& ui, QuickconnectFields& f, float host_width, BarRequests& requests) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(Ui::pt(4), 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  const float row = ImGui::GetFrameHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(Ui::pt(13), row));
  const float y = at.y + (row - Ui::pt(13)) / 2;
  gui_paint_icon(ImGui::GetWindowDrawList(), IconKind::Server,
                 Rect{{at.x, y}, {at.x + Ui::pt(13), y + Ui::pt(13)}}, ui.palette().text);
  ImGui::SameLine();
  text_field(ui, "sftp://host, ftp://host or a cloud URL", f.host, host_width, false, requests);
  ImGui::SameLine();
  divider(ui);
  ImGui::SameLine();
  text_field(ui, "user", f.user, 100, false, requests);
  ImGui::SameLine();
  divider(ui);
  ImGui::SameLine();
  text_field(ui, "password", f.password, 100, true, requests);
  ImGui::SameLine();
  divider(ui);
  ImGui::SameLine();
  text_field(ui, "port", f.port, 44, false, requests);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

// The fields inside a rounded frame filled with the input colour.
void fields_group(Ui& ui, QuickconnectFields& f, float host_width, BarRequests& requests) {
  const ThemePalette& p = ui.palette();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->ChannelsSplit(2);
  painter->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + Ui::pt(8), start.y));
  ImGui::BeginGroup();
  fields(ui, f, host_width, requests);
  ImGui::EndGroup();
  const ImVec2 end(ImGui::GetItemRectMax().x + Ui::pt(8),
                   std::max(ImGui::GetItemRectMax().y, start.y + Ui::pt(24)));
  painter->ChannelsSetCurrent(0);
  painter->AddRectFilled(start, end, im_color(p.input_bg), Ui::pt(6));
  painter->AddRect(start, end, im_color(p.border), Ui::pt(6), 0, Ui::pt(1));
  painter->ChannelsMerge();
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
}

void recent_menu(Ui& ui, const std::vector<core::Site>& recent, BarRequests& requests) {
  if (!ImGui::BeginPopup("recent_connections")) return;
  if (recent.empty()) {
    ui.text_colored("No recent connections", ui.palette().text_muted);
  }
  for (std::size_t i = 0; i < recent.size(); ++i) {
    const std::string label = recent_server_label(recent[i]);
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::MenuItem(gui_exact_label(label, "recent").c_str()) && ui.enabled()) {
      requests.recent = i;
    }
    ui.record_last(label, WidgetRole::MenuItem);
    ImGui::PopID();
  }
  ImGui::Separator();
  if (ImGui::MenuItem("Clear fields") && ui.enabled()) requests.clear = true;
  ui.record_last("Clear fields", WidgetRole::MenuItem);
  if (ImGui::MenuItem("Forget recent connections") && ui.enabled()) requests.forget = true;
  ui.record_last("Forget recent connections", WidgetRole::MenuItem);
  ImGui::EndPopup();
}

}  // namespace

void quickconnect_fill_from_recent(QuickconnectFields& fields, const core::Site& site) {
  fields.host =
      std::string(core::protocol_url_scheme(site.server.protocol)) + "://" + site.server.host;
  fields.user = site.credentials.logon_type == core::LogonType::Anonymous ? "anonymous"
                                                                          : site.credentials.user;
  // A web address that says its port itself (its address text is the host as it stands) takes
  // no port beside it where the server's is only the protocol's default: it would mislead.
  const bool said = core::gui_tab_address_text(site.server, true) == site.server.host &&
                    site.server.port == core::protocol_default_port(site.server.protocol);
  fields.port = said ? std::string() : std::to_string(site.server.port);
}

void quickconnect_follow_tab(QuickconnectFields& fields, QuickconnectFollow& follow,
                             std::uint64_t session_id, const core::Site* site) {
  const bool same_tab = follow.session_id == session_id;
  follow.session_id = session_id;
  if (site == nullptr) {
    follow.server.reset();
    follow.filled.reset();
    return;
  }
  if (same_tab && follow.server == site->server && follow.user == site->credentials.user) {
    // An address of another server typed over the one filled in: the user and port that came
    // with the tab's server are not the new one's.
    if (follow.filled && fields.host != follow.filled->host) {
      const auto named = quickconnect_parse(fields);
      if (!named || named->server.protocol != site->server.protocol ||
          !core::ascii_iequals(named->server.host, site->server.host)) {
        if (fields.user == follow.filled->user) fields.user.clear();
        if (fields.port == follow.filled->port) fields.port.clear();
        follow.filled.reset();
      }
    }
    return;
  }
  follow.server = site->server;
  follow.user = site->credentials.user;
  follow.filled.reset();
  if (const auto named = quickconnect_parse(fields);
      named && named->server.protocol == site->server.protocol &&
      core::ascii_iequals(named->server.host, site->server.host) &&
      named->server.port == site->server.port &&
      named->credentials.user == site->credentials.user) {
    return;
  }
  quickconnect_fill_from_recent(fields, *site);
  fields.password.clear();
  follow.filled = fields;
}

std::optional<AppCommand> gui_quickconnect_bar(Ui& ui, UserDocuments& documents,
                                               Workspace& workspace, ViewStateStore& views) {
  QuickconnectFields& f = views.get<QuickconnectFields>();
  const ConnectionTab& tab = gui_active_tab(workspace);
  quickconnect_follow_tab(f, views.get<QuickconnectFollow>(), tab.handle.id(),
                          tab.site ? &*tab.site : nullptr);
  BarRequests requests;
  const float available = ImGui::GetContentRegionAvail().x / ui_zoom();
  const float host_width = std::clamp(available - 423, 160.0f, 520.0f);
  const float top = ImGui::GetCursorPosY();
  const float row = Ui::pt(kBarRowHeight);
  ImGui::SetCursorPosY(top +
                       std::max(0.0f, (row - std::max(ImGui::GetFrameHeight(), Ui::pt(24))) / 2));
  fields_group(ui, f, host_width, requests);
  f.port = quickconnect_clean_port(f.port);
  ImGui::SameLine();
  ImGui::SetCursorPosY(top);
  if (ui.primary_button("Open")) requests.connect = true;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Connect (Enter)");
  ImGui::SameLine();
  ImGui::SetCursorPosY(top + std::max(0.0f, (row - Ui::pt(22)) / 2));
  const IconButtonResponse recent =
      gui_icon_button(ui, IconKind::ArrowDown, 12, false, true, "Recent connections");
  if (recent.clicked) {
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y));
    ImGui::OpenPopup("recent_connections");
  }
  recent_menu(ui, documents.recent_servers, requests);
  ImGui::SetCursorPosY(top);
  ImGui::Dummy(ImVec2(0, row));

  if (requests.recent && *requests.recent < documents.recent_servers.size()) {
    quickconnect_fill_from_recent(f, documents.recent_servers[*requests.recent]);
    requests.connect = true;
  }
  if (requests.clear) f = QuickconnectFields{};
  if (requests.forget) documents.recent_servers.clear();
  if (requests.connect) return AppCommand::plain(AppCommandKind::Quickconnect);
  return std::nullopt;
}

}  // namespace quillon::gui
