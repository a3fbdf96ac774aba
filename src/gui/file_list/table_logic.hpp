#pragma once
// The file list table's decisions, without the toolkit: what keys, clicks, drags and the
// rename field do to the pane's selection, view and find text, and which actions they raise.
// table.cpp reads the toolkit's input and calls these.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/file_list/file_list.hpp"

namespace quillon::gui {

using FileListSelection = std::set<std::string>;

// Adds the names of rows a..b (either order, clamped to the last row), ".." and placeholders
// skipped.
void file_list_select_range(FileListSelection& selection, std::span<const FileListRow> rows,
                            std::size_t a, std::size_t b);

enum class TableKey : std::uint8_t {
  Down,
  Up,
  Home,
  End,
  PageDown,
  PageUp,
  Escape,
  Backspace,
  Enter,
  Delete,
  F2,
  SelectAll,  // Ctrl+A
};
struct TableKeyEvent {
  TableKey key = TableKey::Down;
  bool shift = false;
};

// The number of whole rows in a visible height (the header's 20 points taken off), at least 1.
std::size_t file_list_page_rows(float visible_height, float row_height);

// The keys and typed text of one frame, in order. True when the selection changed.
bool file_list_handle_keys(std::span<const FileListRow> rows, FileListSelection& selection,
                           FileListView& view, std::string& find_text, bool comparison,
                           std::size_t page, std::span<const TableKeyEvent> keys,
                           std::string_view typed, std::vector<FileListAction>& actions);

struct ClickModifiers {
  bool shift = false;
  bool ctrl = false;
};
using SteadyTime = std::chrono::steady_clock::time_point;

// A primary click on a row (not a placeholder); may open the rename editor (slow click).
void file_list_primary_click(std::span<const FileListRow> rows, FileListSelection& selection,
                             FileListView& view, std::size_t row, ClickModifiers mods,
                             SteadyTime now);
// A primary double-click: closes the rename editor and raises DoubleClicked.
void file_list_double_click(FileListView& view, std::size_t row,
                            std::vector<FileListAction>& actions);
// A secondary click on a row: the cursor moves there and an unselected row becomes the
// selection.
void file_list_secondary_click(std::span<const FileListRow> rows, FileListSelection& selection,
                               FileListView& view, std::size_t row);
// A drag starting on a row: none from the ".." row; an unselected row becomes the selection.
DragPayloadPtr file_list_drag_start(std::span<const FileListRow> rows, FileListSelection& selection,
                                    FileListView& view, std::size_t row, std::size_t tab_index,
                                    bool from_local);
// The rename field lost the focus: the editor closes, and with Enter and a changed text
// Rename is raised.
void file_list_rename_finish(FileListView& view, bool enter, std::vector<FileListAction>& actions);
// Opens the rename editor on a name (the pane's "Rename" command).
void file_list_start_rename(FileListView& view, std::string_view name);

}  // namespace quillon::gui
