#pragma once
// The remote pane: the server's name and the path field with its recent folders, the file
// list of the current remote folder with its status line, context menu, keys, mouse and drag
// and drop, and files dropped onto it from the desktop. It keeps no state of its own beyond
// the tab's pane state; what it cannot do directly becomes window or engine commands.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/server_path.hpp"
#include "engine/capabilities.hpp"
#include "gui/app_command.hpp"
#include "gui/file_list/file_list.hpp"
#include "gui/file_list/rows.hpp"

namespace quillon::gui {

class Ui;
struct PaneParts;
struct ConnectionTab;

void remote_pane_ui(Ui& ui, const PaneParts& app);

// The status line: "Connecting…", "Listing folder…", "Couldn't list this folder", the list's
// summary or "Not connected".
std::string remote_status_text(const PaneParts& app, const SideRows& rows);

// Carries out one action of the remote table.
void remote_pane_carry_out(const PaneParts& app, const RowList& rows, const FileListAction& action);

void remote_enter_folder(const PaneParts& app, const std::string& name, bool is_link);
void remote_drop_items(const PaneParts& app, const DragPayload& payload,
                       const core::ServerPath& target);

// What the context menu may offer: `allowed` is connected and idle, and the capabilities are
// those of the tab's backend (a command it lacks is greyed).
struct RemoteMenuState {
  bool allowed = false;
  bool connected = false;
  engine::BackendCapabilities capabilities;
};
// The context menu's entries.
void gui_remote_file_menu(Ui& ui, std::size_t selected, const RemoteMenuState& can,
                          std::optional<AppCommand>& slot);

}  // namespace quillon::gui
