#pragma once
// The local pane: "This computer" and the path field with its recent folders, the file list of
// the tab's local folder with its status line, context menu, keys, mouse and drag and drop.
// It keeps no state of its own beyond the tab's pane state; its commands are in
// local_commands.hpp.
#include <cstddef>
#include <optional>

#include "gui/app_command.hpp"
#include "gui/file_list/file_list.hpp"
#include "gui/file_list/rows.hpp"

namespace quillon::gui {

class Ui;
struct PaneParts;

void local_pane_ui(Ui& ui, const PaneParts& app);

// Carries out one action of the local table.
void local_pane_carry_out(const PaneParts& app, const RowList& rows, const FileListAction& action);

// The context menu's entries; `can_upload`: connected with a remote folder shown.
void gui_local_file_menu(Ui& ui, bool can_upload, std::size_t selected,
                         std::optional<AppCommand>& slot);

}  // namespace quillon::gui
