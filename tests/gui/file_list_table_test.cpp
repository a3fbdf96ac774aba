// The file list table: keyboard moves and selection, clicks, slow-click rename, drags and
// type-to-find and scrolling to a row, first as the table's pure steps, then in headless
// frames through the probe.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "gui/file_list/pane_pieces.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/file_list/table.hpp"
#include "gui/file_list/table_logic.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {
namespace {

using Kind = FileListAction::Kind;
using Selection = FileListSelection;
using std::chrono::milliseconds;

// Rows borrow their names; the names of every test's rows stay here for the whole run.
std::string_view kept_name(const std::string& name) {
  // A std::set never moves its elements, so a view of a name stays good as later names go in. A
  // name asked for again finds the string already kept and shares it.
  static std::set<std::string> names;
  return *names.insert(name).first;
}

// The name decides the kind of row: ".." becomes the parent directory, "_" a placeholder, a name
// starting with "dir" a directory, and the rest files of size 10. A test picks its mix of rows
// just by naming them.
std::vector<FileListRow> make_rows(const std::vector<std::string>& names) {
  std::vector<FileListRow> rows;
  for (const std::string& name : names) {
    FileListRow row;
    row.name = kept_name(name);
    if (name == "..") {
      row.is_dir = row.is_parent = true;
    } else if (name == "_") {
      // Starting over from a blank row drops the name set above, so a placeholder has no name to
      // select or find.
      row = FileListRow{};
      row.is_placeholder = true;
    } else if (name.starts_with("dir")) {
      row.is_dir = true;
    } else {
      row.size = 10;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Holds what the key handler reads and changes, so that one press carries on from the cursor,
// anchor, selection and search text the last one left. The actions pile up until a test clears
// them.
struct Keys {
  explicit Keys(std::vector<FileListRow> r = {}) : rows(std::move(r)) {}
  std::vector<FileListRow> rows;
  Selection selection;
  FileListView view;
  std::string find;
  std::vector<FileListAction> actions;

  // One call stands for one frame: its keys in order, then the text typed in it. The page of three
  // rows is what makes Page Down go from row 2 to row 5 in the first test.
  void press(std::initializer_list<TableKeyEvent> keys, std::string_view typed = {},
             bool comparison = false, std::size_t page = 3) {
    file_list_handle_keys(rows, selection, view, find, comparison, page,
                          std::vector<TableKeyEvent>(keys), typed, actions);
  }
};

TEST(FileListKeys, MovesSelectAndClamp) {
  Keys k(make_rows({"..", "a", "b", "c", "d", "e", "f"}));
  // The steps run on one Keys, so each starts where the one before ended. Page Down from row 5
  // would reach 8 and stops at 6, the last row. That plain move anchors at 6, so Shift+Up and then
  // Shift+Page Up select rows 5 to 6 and then 2 to 6. Home lands on "..", which can hold the
  // cursor but is not selected, hence the empty selection.
  struct Step {
    TableKey key;
    bool shift;
    std::size_t cursor;
    Selection selection;
  } steps[] = {
      {TableKey::Down, false, 1, {"a"}},     {TableKey::Down, false, 2, {"b"}},
      {TableKey::PageDown, false, 5, {"e"}}, {TableKey::PageDown, false, 6, {"f"}},
      {TableKey::Up, true, 5, {"e", "f"}},   {TableKey::PageUp, true, 2, {"b", "c", "d", "e", "f"}},
      {TableKey::Home, false, 0, {}},        {TableKey::Up, false, 0, {}},
      {TableKey::End, false, 6, {"f"}},      {TableKey::PageUp, false, 3, {"c"}},
  };
  for (const Step& s : steps) {
    k.press({{s.key, s.shift}});
    EXPECT_EQ(k.view.cursor, s.cursor) << int(s.key);
    EXPECT_EQ(k.selection, s.selection) << int(s.key);
    EXPECT_EQ(k.view.scroll_to, s.cursor);
  }
  // Shift keeps the anchor where the last plain move left it.
  EXPECT_EQ(k.view.anchor, 3u);
  // The list shrank: the cursor is clamped before moving, Enter beyond it raises nothing.
  k.view.cursor = 40;
  k.press({{TableKey::Enter, false}});
  EXPECT_TRUE(k.actions.empty());
  // From 40 the cursor is first brought back to 6, the last of the seven rows, and then moves up
  // to 5. Without the clamp it would go to 39, still outside the list.
  k.press({{TableKey::Up, false}});
  EXPECT_EQ(k.view.cursor, 5u);
  k.press({{TableKey::Enter, false}});
  ASSERT_EQ(k.actions.size(), 1u);
  EXPECT_EQ(k.actions[0].kind, Kind::Activate);
  EXPECT_EQ(k.actions[0].row, 5u);
}

TEST(FileListKeys, ShiftDownFromNothingAndEmptyLists) {
  Keys k(make_rows({"a", "b", "c"}));
  // With no cursor yet, the move counts from row 0, so the range covers "a" and "b". The anchor
  // stays unset, since no plain move or click has placed one.
  k.press({{TableKey::Down, true}});
  EXPECT_EQ(k.selection, (Selection{"a", "b"}));
  EXPECT_EQ(k.view.cursor, 1u);
  EXPECT_FALSE(k.view.anchor);

  // With no rows there is no valid index, so the cursor must stay unset rather than become 0 or
  // wrap below zero.
  Keys empty;
  empty.press({{TableKey::Down, false},
               {TableKey::End, true},
               {TableKey::Enter, false},
               {TableKey::SelectAll, false}});
  EXPECT_TRUE(empty.selection.empty());
  EXPECT_FALSE(empty.view.cursor);
  EXPECT_TRUE(empty.actions.empty());
}

TEST(FileListKeys, CommandKeysSelectAllAndTypeToFind) {
  Keys k(make_rows({"..", "a", "_", "b"}));
  k.view.cursor = 1;
  // All four keys arrive in one frame and are handled in order. Select All changes the selection
  // without raising an action, leaves the cursor on row 1 and passes over ".." and the
  // placeholder. The other three raise one action each.
  k.press({{TableKey::SelectAll, false},
           {TableKey::Backspace, false},
           {TableKey::Delete, false},
           {TableKey::F2, false}});
  EXPECT_EQ(k.selection, (Selection{"a", "b"}));
  EXPECT_EQ(k.view.cursor, 1u);
  ASSERT_EQ(k.actions.size(), 3u);
  EXPECT_EQ(k.actions[0].kind, Kind::GoUp);
  EXPECT_EQ(k.actions[1].kind, Kind::Delete);
  EXPECT_EQ(k.actions[2].kind, Kind::StartRename);

  k.actions.clear();
  k.press({}, "re\tp");
  // The two bytes \xc2\x96 are the UTF-8 form of one control character, U+0096. They must go
  // together: a filter looking at single bytes for values below 0x20 would let them through. The
  // "o" is added to the "rep" left by the frame before.
  k.press({}, "\xc2\x96o");
  EXPECT_EQ(k.find, "repo");
  k.press({{TableKey::Escape, false}});
  EXPECT_EQ(k.find, "");
  // While the comparison is on, typing is refused once per frame and finds nothing.
  k.press({}, "abc", true);
  k.press({}, "\t", true);  // nothing left after the control characters go
  EXPECT_EQ(k.find, "");
  // Three letters in one frame give one refusal, and the frame holding just a tab gives none.
  ASSERT_EQ(k.actions.size(), 1u);
  EXPECT_EQ(k.actions[0].kind, Kind::FindRefused);
}

TEST(FileListClicks, PlainCtrlShiftAndTheParentRow) {
  const auto rows = make_rows({"..", "a", "b", "c", "d"});
  Selection selection{"a"};
  FileListView view;
  // All the clicks here share one time, so the gap between them is zero and none can count as the
  // slow second click that opens the rename editor.
  const auto now = std::chrono::steady_clock::now();
  file_list_primary_click(rows, selection, view, 0, {}, now);
  EXPECT_TRUE(selection.empty());
  EXPECT_EQ(view.cursor, 0u);
  EXPECT_TRUE(view.keyboard_focus);

  file_list_primary_click(rows, selection, view, 2, {}, now);
  file_list_primary_click(rows, selection, view, 4, {.ctrl = true}, now);
  EXPECT_EQ(selection, (Selection{"b", "d"}));
  // The parent row stays out of the selection, yet the click still moves the cursor and the anchor
  // to it, which the Shift click below then measures from.
  file_list_primary_click(rows, selection, view, 0, {.ctrl = true}, now);  // ".." never enters
  EXPECT_EQ(selection, (Selection{"b", "d"}));
  EXPECT_EQ(view.anchor, 0u);
  EXPECT_EQ(view.cursor, 0u);
  // The range runs from the anchor at 0 to row 2 and replaces the selection, so "d" drops out and
  // ".." is skipped. The anchor does not move, so another Shift click would stretch from the same
  // row.
  file_list_primary_click(rows, selection, view, 2, {.shift = true}, now);
  EXPECT_EQ(selection, (Selection{"a", "b"}));
  EXPECT_EQ(view.anchor, 0u);
  // Ctrl adds "d" and puts the anchor on row 4. Ctrl+Shift on row 2 then adds rows 2 to 4 to what
  // is selected, which keeps "a"; Shift alone would have left "b", "c" and "d".
  file_list_primary_click(rows, selection, view, 4, {.ctrl = true}, now);
  file_list_primary_click(rows, selection, view, 2, {.shift = true, .ctrl = true}, now);
  EXPECT_EQ(selection, (Selection{"a", "b", "c", "d"}));

  // A secondary click on an unselected row selects it alone; on a selected one keeps all.
  file_list_secondary_click(rows, selection, view, 3);
  EXPECT_EQ(selection.size(), 4u);
  selection = {"a"};
  file_list_secondary_click(rows, selection, view, 3);
  EXPECT_EQ(selection, (Selection{"c"}));
  // The parent row takes the cursor but leaves the selection as it was, unlike a plain click on
  // it, which clears the selection.
  file_list_secondary_click(rows, selection, view, 0);
  EXPECT_EQ(selection, (Selection{"c"}));
  EXPECT_EQ(view.cursor, 0u);
}

TEST(FileListClicks, SlowClickOpensRenameOnlyBetweenHalfAndOneAndAHalfSeconds) {
  const auto rows = make_rows({"..", "a", "b"});
  const auto t0 = std::chrono::steady_clock::now();
  // The gap is the time between two plain clicks on the same row. The lower bound is included and
  // the upper one is not: 500 ms opens the editor, 1500 ms does not. The last case has a gap well
  // inside the bounds but is on "..", which cannot be renamed.
  struct Case {
    milliseconds gap;
    std::size_t row;
    bool opens;
  } cases[] = {{milliseconds(400), 1, false},
               {milliseconds(500), 1, true},
               {milliseconds(1499), 1, true},
               {milliseconds(1500), 1, false},
               {milliseconds(700), 0, false}};
  for (const Case& c : cases) {
    Selection selection;
    FileListView view;
    file_list_primary_click(rows, selection, view, c.row, {}, t0);
    file_list_primary_click(rows, selection, view, c.row, {}, t0 + c.gap);
    EXPECT_EQ(view.rename.has_value(), c.opens) << c.gap.count() << " row " << c.row;
    if (c.opens) {
      // The editor opens holding the present name, so confirming it untouched is the unchanged
      // case of the rename test below.
      EXPECT_EQ(view.rename->old_name, "a");
      EXPECT_EQ(view.rename->text, "a");
      EXPECT_FALSE(view.rename->started);
    }
  }
  // Not when two rows are selected.
  Selection two{"a", "b"};
  FileListView view;
  // The earlier click is written in by hand, because a real plain click would have cut the
  // selection down to one row. Row and gap (700 ms) both fit a slow click, so the second selected
  // row is what holds the editor back.
  view.last_click_row = 1;
  view.last_click_time = t0;
  file_list_primary_click(rows, two, view, 1, {}, t0 + milliseconds(700));
  EXPECT_FALSE(view.rename);

  // A double-click closes the editor without renaming and forgets the last click.
  view.rename = RenameEditor{"a", "z", true, false};
  std::vector<FileListAction> actions;
  file_list_double_click(view, 1, actions);
  EXPECT_FALSE(view.rename);
  // With no time kept, the next click on this row has nothing to measure a gap from and counts as
  // a first click.
  EXPECT_FALSE(view.last_click_time);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, Kind::DoubleClicked);
}

TEST(FileListRename, FinishRaisesOnlyAChangedNameConfirmedWithEnter) {
  std::vector<FileListAction> actions;
  FileListView view;
  file_list_start_rename(view, "a");
  EXPECT_TRUE(view.keyboard_focus);
  file_list_rename_finish(view, true, actions);  // unchanged
  // A new editor is set up before each finish, because finishing closes the one that was open.
  // This one holds a changed name, so the missing confirmation alone must keep the action from
  // being raised.
  view.rename = RenameEditor{"a", "b", true, false};
  file_list_rename_finish(view, false, actions);  // Escape or a click elsewhere
  EXPECT_TRUE(actions.empty());
  view.rename = RenameEditor{"a", "b", true, false};
  file_list_rename_finish(view, true, actions);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, Kind::Rename);
  EXPECT_EQ(actions[0].old_name, "a");
  EXPECT_EQ(actions[0].new_name, "b");
  EXPECT_FALSE(view.rename);
}

TEST(FileListDrag, PayloadsCarryTheSelectionInOrder) {
  const auto rows = make_rows({"..", "a", "b", "c"});
  Selection selection{"c", "a"};
  FileListView view;
  EXPECT_EQ(file_list_drag_start(rows, selection, view, 0, 0, false), nullptr);
  // The dragged row, "c", is part of the selection, so the whole selection goes along, in the
  // order of the rows: "a" before "c".
  auto payload = file_list_drag_start(rows, selection, view, 3, 2, true);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->names, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(payload->tab_index, 2u);
  EXPECT_TRUE(payload->from_local);
  EXPECT_EQ(file_list_drag_hint(payload->names), "2 items");
  // Row 2 is not selected, so dragging it first selects it alone and the payload carries just "b".
  // The hint names a single item and counts several.
  payload = file_list_drag_start(rows, selection, view, 2, 0, false);
  EXPECT_EQ(payload->names, (std::vector<std::string>{"b"}));
  EXPECT_EQ(selection, (Selection{"b"}));
  EXPECT_EQ(file_list_drag_hint(payload->names), "b");
  // The height is 97, which divided by 24 alone would give 4. The expected 3 shows that some of
  // the height does not count as room for rows.
  EXPECT_EQ(file_list_page_rows(20 + 3 * 24 + 5, 24), 3u);
  // A pane lower than one row still has a page of one, so the page keys keep moving the cursor.
  EXPECT_EQ(file_list_page_rows(10, 24), 1u);
}

// --- headless frames ---------------------------------------------------------------------

struct TableScene {
  RowList list;
  Selection selection;
  PaneState pane;
  FileListDrag drag;
  std::string find;
  float scroll = 0;
  FileListColumns columns;
  FileListConfig config;
  std::vector<FileListAction> actions;
  std::vector<std::size_t> menu_sizes;

  // The vertical item spacing pushed around the table, as the window's panes push their own.
  std::optional<float> item_spacing;

  explicit TableScene(const std::vector<std::string>& names) {
    list.rows = make_rows(names);
    for (const auto& row : list.rows) list.totals.add(row);
    columns.order = {FileColumn::Name, FileColumn::Size, FileColumn::Type, FileColumn::Modified};
    config.id = "remote_list";
    config.columns = &columns;
  }
  // The scene holds a pointer to this object and reads its members anew in each frame. A test can
  // therefore change config between frames, but the TableScene must outlive the scene and stay
  // where it is.
  FrameScene scene() {
    return ui_scene([this](Ui& ui) {
      // The push and the pop at the end test the same value, which nothing in between changes, so
      // the ImGui style stack stays balanced.
      if (item_spacing) ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, *item_spacing));
      ImGui::BeginChild("host", ImVec2(600, 300));
      auto got = file_list_table(ui, config, list, selection, pane, drag, find, scroll,
                                 [this](const Selection& s) { menu_sizes.push_back(s.size()); });
      ImGui::EndChild();
      if (item_spacing) ImGui::PopStyleVar();
      actions.insert(actions.end(), got.begin(), got.end());
    });
  }
};

Vec2 centre_of(const HeadlessFrames& ui, std::string_view label) {
  const WidgetRecord* record = ui.probe().find(label, WidgetRole::Label);
  EXPECT_NE(record, nullptr) << label;
  // EXPECT_NE records the failure but lets the function run on, and ASSERT_NE cannot be used in a
  // function that returns a value. This return keeps the null record from being read.
  if (record == nullptr) return {0, 0};
  return {(record->rect.min.x + record->rect.max.x) / 2,
          (record->rect.min.y + record->rect.max.y) / 2};
}

TEST(FileListTableFrames, KeyboardSelectionAfterAClick) {
  HeadlessFrames ui;
  TableScene t({"..", "alpha", "beta", "dir1", "gamma"});
  const FrameScene scene = t.scene();
  // Frames must have been drawn before the probe has any label or header to find and click.
  ui.run(scene, 2);
  EXPECT_NE(ui.probe().find("Name", WidgetRole::Button), nullptr);
  // The click does more than select: it gives the table the keyboard, without which the keys below
  // would not reach it.
  ASSERT_TRUE(ui.click("beta", scene, WidgetRole::Label));
  EXPECT_EQ(t.selection, (Selection{"beta"}));
  EXPECT_TRUE(ui.probe().find("beta", WidgetRole::Label)->selected);
  ui.press({Key::Down});
  ui.run(scene);
  EXPECT_EQ(t.selection, (Selection{"dir1"}));
  ui.run(scene);  // the key goes up before it is pressed again
  ui.press({Key::Down, false, true});
  ui.run(scene);
  EXPECT_EQ(t.selection, (Selection{"dir1", "gamma"}));
  // The second argument of a key press is Ctrl and the third is Shift, so this is Ctrl+A.
  ui.press({Key::A, true});
  ui.run(scene);
  EXPECT_EQ(t.selection, (Selection{"alpha", "beta", "dir1", "gamma"}));
  ui.press({Key::Enter});
  ui.run(scene);
  ASSERT_FALSE(t.actions.empty());
  EXPECT_EQ(t.actions.back().kind, Kind::Activate);
  // Selecting all left the cursor on "gamma", the row reached by Shift+Down, and Enter acts on the
  // cursor's row rather than on the whole selection.
  EXPECT_EQ(t.actions.back().row, 4u);
  // A click outside the table takes the keyboard away from it.
  ui.click_at({1200, 800}, scene);
  ui.press({Key::Up});
  ui.run(scene);
  EXPECT_EQ(t.pane.view.cursor, 4u);
}

// Only the rows in view are drawn, so a row below them shows once the list is scrolled to it:
// End and the mouse wheel bring the last row of a long list whole into view, below the
// header, whatever item spacing the pane around the table has pushed.
TEST(FileListTableFrames, TheLastRowOfALongListScrollsWholeIntoView) {
  std::vector<std::string> names{".."};
  for (int i = 0; i < 60; ++i) names.push_back(fmt::format("dir{:02}", i));
  for (const float spacing : {4.0f, 0.0f}) {
    SCOPED_TRACE(fmt::format("item spacing {}", spacing));
    HeadlessFrames ui;
    TableScene t(names);
    t.item_spacing = spacing;
    const FrameScene scene = t.scene();
    ui.run(scene, 2);
    // Looks up all three records afresh on each call, since rows move and come and go between
    // frames. A row that was not drawn has no record and counts as not shown. The top is checked
    // against the header and not the list, so a row partly under the header fails.
    const auto shown_whole = [&](std::string_view name) {
      const WidgetRecord* list = ui.probe().find("remote_list", WidgetRole::Panel);
      const WidgetRecord* header = ui.probe().find("Name", WidgetRole::Button);
      const WidgetRecord* row = ui.probe().find(name, WidgetRole::Label);
      return list != nullptr && header != nullptr && row != nullptr &&
             row->rect.min.y >= header->rect.max.y && row->rect.max.y <= list->rect.max.y;
    };
    // These two checks make the rest mean something: the list starts at its top, and its last row
    // really is out of view.
    ASSERT_TRUE(shown_whole("dir00"));
    ASSERT_FALSE(shown_whole("dir59"));

    ASSERT_TRUE(ui.click("dir00", scene, WidgetRole::Label));
    ui.press({Key::End});
    // A scroll asked for in one frame can move the rows in a later one, so a few frames run before
    // the positions are checked.
    ui.run(scene, 3);
    EXPECT_EQ(t.selection, (Selection{"dir59"}));
    EXPECT_TRUE(shown_whole("dir59")) << "End";

    ui.press({Key::Home});
    ui.run(scene, 3);
    ASSERT_TRUE(shown_whole("dir00"));
    // Page Down and Down put the cursor on a row below the view; it is scrolled to.
    for (const Key key : {Key::PageDown, Key::Down, Key::Down}) {
      ui.press({key});
      ui.run(scene, 3);
      // Must stop the test on failure, as the next line reads the first name of the selection.
      // Exactly one name also means it is the cursor's row.
      ASSERT_EQ(t.selection.size(), 1u);
      EXPECT_TRUE(shown_whole(*t.selection.begin())) << *t.selection.begin();
    }
    // Far more than the 61 rows need, so the list ends up stopped at its bottom whatever one wheel
    // step is worth.
    ui.wheel(-100);
    ui.run(scene, 3);
    EXPECT_TRUE(shown_whole("dir59")) << "the wheel";
  }
}

TEST(FileListTableFrames, TypeToFindAndSortClicks) {
  HeadlessFrames ui;
  TableScene t({"alpha", "beta"});
  const FrameScene scene = t.scene();
  ui.run(scene, 2);
  ASSERT_TRUE(ui.click("alpha", scene, WidgetRole::Label));
  ui.type("be");
  ui.run(scene);
  EXPECT_EQ(t.find, "be");
  ASSERT_TRUE(ui.click("Size", scene, WidgetRole::Button));
  ASSERT_FALSE(t.actions.empty());
  EXPECT_EQ(t.actions.back().kind, Kind::SortBy);
  EXPECT_EQ(t.actions.back().column, FileColumn::Size);
  // The scene reads config through its pointer, so the next frame already draws with the
  // comparison on. The text found before stays "be": refusing new letters does not clear it.
  t.config.comparison = true;
  t.actions.clear();
  ui.type("x");
  ui.run(scene);
  EXPECT_EQ(t.find, "be");
  ASSERT_EQ(t.actions.size(), 1u);
  EXPECT_EQ(t.actions[0].kind, Kind::FindRefused);
}

// A name wider than its column is cut at a whole letter with an ellipsis, inside the column,
// and shown whole in a tooltip on hover, as the status line does.
TEST(FileListTableFrames, ANameWiderThanItsColumnEndsInAnEllipsisAndShowsWholeOnHover) {
  HeadlessFrames ui;
  // Characters of one, two and three bytes are mixed, so a cut that counts bytes could fall inside
  // one of them.
  const std::string name =
      "a-report-whose-name-goes-on-\u5831\u544a\u66f8-and-on-far-past-the-edge-of-its-column-"
      "\u00e9t\u00e9-2026.txt";
  TableScene t({"short.txt", name});
  const FrameScene scene = t.scene();
  ui.run(scene, 2);
  const WidgetRecord* cut = nullptr;
  for (const WidgetRecord& r : ui.probe().records()) {
    if (r.role == WidgetRole::Label && r.label.ends_with("\u2026")) cut = &r;
  }
  ASSERT_NE(cut, nullptr) << "the long name is not cut with an ellipsis";
  // The ellipsis, U+2026, takes three bytes in UTF-8. Taking them off leaves the part of the name
  // that was kept.
  const std::string shown = cut->label.substr(0, cut->label.size() - 3);
  EXPECT_TRUE(name.starts_with(shown)) << cut->label;
  EXPECT_LT(shown.size(), name.size());
  // Cut at a whole character: what is kept is valid UTF-8 on its own.
  EXPECT_TRUE(core::is_valid_utf8(shown)) << shown;
  const WidgetRecord* size_header = ui.probe().find("Size", WidgetRole::Button);
  ASSERT_NE(size_header, nullptr);
  // One pixel of leeway allows for rounding at the column's edge.
  EXPECT_LE(cut->rect.max.x, size_header->rect.min.x + 1);
  EXPECT_EQ(ui.probe().find("short.txt\u2026", WidgetRole::Label), nullptr);

  ui.move_mouse({(cut->rect.min.x + cut->rect.max.x) / 2, (cut->rect.min.y + cut->rect.max.y) / 2});
  ui.run(scene, 2);
  const auto& records = ui.probe().records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const WidgetRecord& r) { return r.label == name; }),
            2)
      << "the whole name is not shown on hover";  // the row's own record and the tooltip's
}

TEST(FileListTableFrames, DraggingRowsOntoAFolderRowDropsThePayload) {
  HeadlessFrames ui;
  TableScene t({"..", "alpha", "beta", "dir1"});
  t.config.tab_index = 3;
  const FrameScene scene = t.scene();
  ui.run(scene, 2);
  ASSERT_TRUE(ui.click("alpha", scene, WidgetRole::Label));
  // Ctrl is held just for the second click, so that it adds "beta" to the selection, and is let go
  // before the drag.
  ui.hold_ctrl(true);
  ASSERT_TRUE(ui.click("beta", scene, WidgetRole::Label));
  ui.hold_ctrl(false);
  ASSERT_EQ(t.selection, (Selection{"alpha", "beta"}));
  t.actions.clear();
  // The drag starts on a row that is already selected, so it must carry both names rather than
  // select "beta" alone.
  ui.drag(centre_of(ui, "beta"), centre_of(ui, "dir1"), scene);
  ui.run(scene, 2);
  EXPECT_EQ(t.selection, (Selection{"alpha", "beta"}));  // the whole selection was dragged
  const auto dropped =
      std::find_if(t.actions.begin(), t.actions.end(),
                   [](const FileListAction& a) { return a.kind == Kind::Dropped; });
  ASSERT_NE(dropped, t.actions.end());
  // The action's row is the one dropped on, "dir1", and not the one the drag began from. The names
  // dragged are in the payload.
  EXPECT_EQ(dropped->row, 3u);
  ASSERT_TRUE(dropped->payload);
  EXPECT_EQ(dropped->payload->names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(dropped->payload->tab_index, 3u);
  EXPECT_FALSE(dropped->payload->from_local);
  EXPECT_EQ(file_list_current_drag(t.drag), nullptr);
  EXPECT_EQ(t.drag.payload, nullptr) << "the released drag lets its payload go";

  // The ".." row starts no drag.
  t.actions.clear();
  // The target is the same folder row that took the drop above, so the missing action comes from
  // the row the drag starts on.
  ui.drag(centre_of(ui, ".."), centre_of(ui, "dir1"), scene);
  ui.run(scene, 2);
  EXPECT_TRUE(std::none_of(t.actions.begin(), t.actions.end(),
                           [](const FileListAction& a) { return a.kind == Kind::Dropped; }));
}

}  // namespace
}  // namespace quillon::gui
