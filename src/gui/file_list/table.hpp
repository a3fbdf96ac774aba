#pragma once
// The file list table both panes draw: a header and the visible rows of a shared row list,
// selection, in-place rename, drag and drop and keyboard moves. It changes only the pane's
// selection, view, find text, the comparison scroll offset and the column widths; everything
// else comes back as actions for the pane to carry out in the same frame.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/file_list/cells.hpp"
#include "gui/file_list/file_list.hpp"
#include "gui/file_list/rows.hpp"
#include "gui/file_list/table_logic.hpp"

namespace quillon::gui {

class Ui;
struct PaneState;

struct FileListConfig {
  std::string date_format;             // option "Date Format"
  std::string time_format;             // option "Time Format"
  std::string id;                      // "local_list" or "remote_list"
  FileListColumns* columns = nullptr;  // read, and dragged widths written back
  SizeFormatter size;
  std::size_t tab_index = 0;
  FileSide side = FileSide::Remote;
  SortOrder sort;
  bool comparison = false;
  bool drag_enabled = true;
  bool keyboard_allowed = true;
};

// Fills the right-click menu; gets the selection after the click.
using FileListMenu = std::function<void(const FileListSelection&)>;

std::vector<FileListAction> file_list_table(Ui& ui, const FileListConfig& config,
                                            const RowList& rows, FileListSelection& selection,
                                            PaneState& pane, FileListDrag& drag,
                                            std::string& find_text, float& comparison_scroll,
                                            const FileListMenu& menu);

// The payload being dragged between the file lists, if any.
DragPayloadPtr file_list_current_drag(const FileListDrag& drag);

}  // namespace quillon::gui
