#pragma once
// The list area both panes draw under their path bars: the table in a child area that leaves
// room below it for the "Find:" row and the status line, the columns written back to the
// options, then those two rows. Also the pieces both panes share around it: the status
// summary of a listing and a sort click.
#include <functional>
#include <string>
#include <vector>

#include "gui/app_command.hpp"
#include "gui/file_list/file_list.hpp"
#include "gui/file_list/rows.hpp"
#include "gui/file_list/table.hpp"

namespace quillon::gui {

class Ui;
struct PaneParts;

struct PaneAreaInput {
  FileSide side = FileSide::Remote;
  FileListSelection* selection = nullptr;
  std::string* find = nullptr;
  FileListMenu menu;
  // The status line's text; asked for only while option "Filelist status bar" is on.
  std::function<std::string()> status;
};

// Draws the active tab's list area of one side; the table's actions, in the order reported.
std::vector<FileListAction> file_list_pane_area(Ui& ui, const PaneParts& app, const RowList& rows,
                                                const PaneAreaInput& input);

// "3 files and 1 folder, 1 KB total" or the selection's own summary.
std::string file_list_pane_summary(const PaneParts& app, FileSide side, const SideRows& rows,
                                   const FileListSelection& selection);

// How a side runs its own commands (local_pane_handle_command, remote_pane_handle_command).
using PaneCommandRunner = bool (*)(const PaneParts&, const AppCommand&);

// Carries out the table's actions that mean the same on both sides: a sort click (refused
// during the comparison, else the side's new order kept in the options), a refused find, and
// Delete, GoUp and StartRename as the side's own commands, run by `run`. False for every other
// action.
bool file_list_pane_common_action(const PaneParts& app, FileSide side, const FileListAction& action,
                                  PaneCommandRunner run);

// What a side does with a row double-clicked or activated with Enter.
struct PaneRowHandlers {
  std::function<void(const FileListRow&)> open_folder;
  std::function<void()> transfer;   // the selection, with the queue started
  AppCommandKind edit{};            // a file double-clicked while option "File doubleclick
                                    // action" is 1
  AppCommandKind open{};            // Enter on a file
  PaneCommandRunner run = nullptr;  // runs `edit`, `open` and going up
};
// DoubleClicked (by options "Dir doubleclick action" and "File doubleclick action") and
// Activate; false for every other action.
bool file_list_pane_row_action(const PaneParts& app, FileSide side, const RowList& rows,
                               const FileListAction& action, const PaneRowHandlers& handlers);

}  // namespace quillon::gui
