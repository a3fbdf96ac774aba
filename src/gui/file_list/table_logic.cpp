/*
 * Turns key presses, typed text and mouse clicks on the file table into changes of selection,
 * cursor, anchor and rename state, without drawing anything itself. The table code collects the
 * input of a frame and calls in here; what the pane must carry out is appended to the caller's
 * action list. Cursor and anchor are row indices into the current rows, while the selection holds
 * names. The cursor is where the next key move starts, and the anchor is the fixed end of a Shift
 * range.
 */
#include "gui/file_list/table_logic.hpp"

#include <algorithm>
#include <cmath>

#include "gui/file_list/cells.hpp"

namespace quillon::gui {

namespace {

// A second plain click counts as a request to rename from 500 ms up to, but not including, 1500 ms
// after the previous click.
constexpr auto kSlowClickMin = std::chrono::milliseconds(500);
constexpr auto kSlowClickMax = std::chrono::milliseconds(1500);
// Unzoomed, so heights passed to file_list_page_rows must have the zoom divided out first.
constexpr float kHeaderRowHeight = 20;

// Leaves the selection empty when the row is out of range or not selectable; callers still move
// the cursor there.
void select_only(std::span<const FileListRow> rows, FileListSelection& selection, std::size_t row) {
  selection.clear();
  if (row < rows.size() && file_row_selectable(rows[row])) selection.emplace(rows[row].name);
}

FileListAction action(FileListAction::Kind kind) {
  FileListAction a;
  a.kind = kind;
  return a;
}

}  // namespace

// Adds to the selection without clearing it, so callers that want a fresh range clear first. The
// ends may come in either order and are clamped to the last row.
void file_list_select_range(FileListSelection& selection, std::span<const FileListRow> rows,
                            std::size_t a, std::size_t b) {
  if (rows.empty()) return;
  const std::size_t last = rows.size() - 1;
  a = std::min(a, last);
  b = std::min(b, last);
  for (std::size_t i = std::min(a, b); i <= std::max(a, b); ++i) {
    if (file_row_selectable(rows[i])) selection.emplace(rows[i].name);
  }
}

// Counts whole rows below the header: a height of 210 with rows of 24 gives 190 / 24, so 7. The
// result is at least 1, so a page key still moves in a tiny pane.
std::size_t file_list_page_rows(float visible_height, float row_height) {
  if (row_height <= 0) return 1;
  const float rows = std::floor((visible_height - kHeaderRowHeight) / row_height);
  return rows < 1 ? 1 : static_cast<std::size_t>(rows);
}

// Returns true when the selection gained names or a move key was handled, even if the move ended
// on the same row; the caller then raises its selection version.
bool file_list_handle_keys(std::span<const FileListRow> rows, FileListSelection& selection,
                           FileListView& view, std::string& find_text, bool comparison,
                           std::size_t page, std::span<const TableKeyEvent> keys,
                           std::string_view typed, std::vector<FileListAction>& actions) {
  bool changed = false;
  for (const TableKeyEvent& event : keys) {
    const std::size_t last = rows.empty() ? 0 : rows.size() - 1;
    const std::size_t pos = std::min(view.cursor.value_or(0), last);
    std::optional<std::size_t> target;
    switch (event.key) {
      case TableKey::Down:
        target = std::min(last, pos + 1);
        break;
      case TableKey::Up:
        target = pos == 0 ? 0 : pos - 1;
        break;
      case TableKey::Home:
        target = 0;
        break;
      case TableKey::End:
        target = last;
        break;
      case TableKey::PageDown:
        target = std::min(last, pos + page);
        break;
      case TableKey::PageUp:
        // Compared before subtracting because the indices are unsigned: from row 3 with a page of
        // 7 this gives 0 instead of wrapping round.
        target = pos > page ? pos - page : 0;
        break;
      case TableKey::Escape:
        find_text.clear();
        break;
      case TableKey::Backspace:
        actions.push_back(action(FileListAction::Kind::GoUp));
        break;
      case TableKey::Enter:
        if (view.cursor && *view.cursor < rows.size()) {
          FileListAction a = action(FileListAction::Kind::Activate);
          a.row = *view.cursor;
          actions.push_back(std::move(a));
        }
        break;
      case TableKey::Delete:
        actions.push_back(action(FileListAction::Kind::Delete));
        break;
      case TableKey::F2:
        actions.push_back(action(FileListAction::Kind::StartRename));
        break;
      case TableKey::SelectAll:
        for (const FileListRow& row : rows) {
          if (file_row_selectable(row)) changed |= selection.emplace(row.name).second;
        }
        break;
    }
    // In an empty list the move keys still set a target of 0, which must not become the cursor.
    if (!target || rows.empty()) continue;
    // The anchor stays put while Shift is held, so the range can shrink again: with anchor 5 and
    // cursor 7, Shift+Up leaves rows 5 and 6 selected.
    if (event.shift) {
      selection.clear();
      file_list_select_range(selection, rows, std::min(view.anchor.value_or(pos), last), *target);
    } else {
      select_only(rows, selection, *target);
      view.anchor = *target;
    }
    changed = true;
    view.cursor = *target;
    view.scroll_to = *target;
  }
  // Handled after the keys, so text typed in the same frame as Escape starts a new search text.
  const std::string text = strip_control_chars(typed);
  if (!text.empty()) {
    if (comparison) {
      actions.push_back(action(FileListAction::Kind::FindRefused));
    } else {
      find_text += text;
    }
  }
  return changed;
}

void file_list_primary_click(std::span<const FileListRow> rows, FileListSelection& selection,
                             FileListView& view, std::size_t row, ClickModifiers mods,
                             SteadyTime now) {
  if (row >= rows.size() || rows[row].is_placeholder) return;
  view.keyboard_focus = true;
  const FileListRow& clicked = rows[row];
  if (mods.shift) {
    // Without an anchor the range is just the clicked row. Ctrl together with Shift keeps the
    // earlier selection and adds the range.
    const std::size_t end = view.anchor.value_or(row);
    if (!mods.ctrl) selection.clear();
    file_list_select_range(selection, rows, end, row);
  } else if (mods.ctrl) {
    if (!clicked.is_parent && selection.erase(std::string(clicked.name)) == 0) {
      selection.emplace(clicked.name);
    }
    view.anchor = row;
  } else {
    // Has to be worked out before the selection and the last click are overwritten below. The row
    // must already be the only one selected: a click 700 ms after the last one opens the editor,
    // one after 300 ms does not.
    const bool slow_click = view.last_click_time && view.last_click_row == row &&
                            now - *view.last_click_time >= kSlowClickMin &&
                            now - *view.last_click_time < kSlowClickMax && selection.size() == 1 &&
                            *selection.begin() == clicked.name && !clicked.is_parent &&
                            !view.rename;
    if (slow_click) {
      const std::string name(clicked.name);
      view.rename = RenameEditor{name, name, false, false};
    }
    select_only(rows, selection, row);
    view.anchor = row;
  }
  view.cursor = row;
  view.last_click_row = row;
  view.last_click_time = now;
}

void file_list_double_click(FileListView& view, std::size_t row,
                            std::vector<FileListAction>& actions) {
  view.rename.reset();
  // Forgetting the click time keeps the next single click from counting as a slow second click.
  view.last_click_time.reset();
  FileListAction a = action(FileListAction::Kind::DoubleClicked);
  a.row = row;
  actions.push_back(std::move(a));
}

void file_list_secondary_click(std::span<const FileListRow> rows, FileListSelection& selection,
                               FileListView& view, std::size_t row) {
  if (row >= rows.size() || rows[row].is_placeholder) return;
  view.keyboard_focus = true;
  view.cursor = row;
  // A click inside the selection keeps all of it, so the menu gets every selected name.
  if (!rows[row].is_parent && !selection.contains(std::string(rows[row].name))) {
    select_only(rows, selection, row);
    view.anchor = row;
  }
}

DragPayloadPtr file_list_drag_start(std::span<const FileListRow> rows, FileListSelection& selection,
                                    FileListView& view, std::size_t row, std::size_t tab_index,
                                    bool from_local) {
  if (row >= rows.size() || !file_row_selectable(rows[row])) return nullptr;
  view.keyboard_focus = true;
  // Must come before the names are gathered: dragging an unselected row drags that row alone, not
  // the previous selection.
  if (!selection.contains(std::string(rows[row].name))) select_only(rows, selection, row);
  auto payload = std::make_shared<DragPayload>();
  payload->names.assign(selection.begin(), selection.end());
  payload->tab_index = tab_index;
  payload->from_local = from_local;
  return payload;
}

void file_list_rename_finish(FileListView& view, bool enter, std::vector<FileListAction>& actions) {
  if (!view.rename) return;
  // The editor is taken out of the view first, so editing ends whatever the outcome and a repeated
  // call does nothing. Only Enter with a changed text yields a Rename action.
  RenameEditor editor = std::move(*view.rename);
  view.rename.reset();
  if (!enter || editor.text == editor.old_name) return;
  FileListAction a = action(FileListAction::Kind::Rename);
  a.old_name = std::move(editor.old_name);
  a.new_name = std::move(editor.text);
  actions.push_back(std::move(a));
}

// Replaces an editor that is already open without producing an action for it.
void file_list_start_rename(FileListView& view, std::string_view name) {
  view.rename = RenameEditor{std::string(name), std::string(name), false, false};
  view.keyboard_focus = true;
}

}  // namespace quillon::gui
