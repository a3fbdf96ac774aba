#include "gui/file_list/table.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/kept_bytes.hpp"
#include "core/unicode.hpp"
#include "gui/file_list/columns.hpp"
#include "gui/file_list/pane_pieces.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

constexpr float kHeaderHeight = 20;
constexpr float kRowHeight = 20;
constexpr float kIconSide = 16;
constexpr float kMinColumnWidth = 24;
// The narrowest the Name column gets when the pane is short of room.
constexpr float kNameMinWidth = 110;
constexpr const char* kPayloadType = "QUILLON_FILES";

struct Strokes {
  Color strong, muted, triangle;
};
Strokes header_colours() {
  if (ui_dark_mode()) return {rgb(0xE4E7EC), rgb(0x878E9A), rgb(0x2DD4BF)};
  return {rgb(0x0F172A), rgb(0x475569), rgb(0x0F766E)};
}

Color premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  // The toolkit blends straight alpha: undo the premultiplication.
  const auto un = [a](std::uint8_t c) {
    return static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255, c * 255 / a));
  };
  return Color{un(r), un(g), un(b), a};
}

std::optional<Color> mark_tint(const FileListRow& row, FileSide side) {
  switch (row.mark) {
    case 1:
      return premultiplied(70, 63, 0, 70);
    case 2:
      if (side == FileSide::Local) return premultiplied(0, 52, 0, 60);
      return std::nullopt;
    case 3:
      if (side == FileSide::Remote) return premultiplied(0, 52, 0, 60);
      return std::nullopt;
    case 4:
      return premultiplied(60, 0, 0, 60);
    default:
      return std::nullopt;
  }
}

IconKind row_icon(const FileListRow& row) {
  if (row.is_parent) return IconKind::FolderUp;
  if (row.is_link) return IconKind::DocumentLink;
  if (row.is_dir) return IconKind::Folder;
  return IconKind::Document;
}

// The navigation keys of this frame, in a fixed order, and the typed text; taken from the
// toolkit so that nothing else acts on them.
std::vector<TableKeyEvent> read_keys(Ui& ui, std::string& typed) {
  ImGuiIO& io = ImGui::GetIO();
  std::vector<TableKeyEvent> keys;
  const bool shift = io.KeyShift;
  const auto nav = [&](ImGuiKey key, TableKey what, bool repeat) {
    const int index = ImGui::GetKeyIndex(key);
    if (index >= 0 && ImGui::IsKeyPressed(index, repeat)) keys.push_back({what, shift});
  };
  nav(ImGuiKey_DownArrow, TableKey::Down, true);
  nav(ImGuiKey_UpArrow, TableKey::Up, true);
  nav(ImGuiKey_Home, TableKey::Home, true);
  nav(ImGuiKey_End, TableKey::End, true);
  nav(ImGuiKey_PageDown, TableKey::PageDown, true);
  nav(ImGuiKey_PageUp, TableKey::PageUp, true);
  nav(ImGuiKey_Backspace, TableKey::Backspace, false);
  const auto take = [&](Key key, TableKey what) {
    if (ui.presses(key) > 0) {
      keys.push_back({what, shift});
      ui.input().take(key);
    }
  };
  take(Key::Escape, TableKey::Escape);
  take(Key::Enter, TableKey::Enter);
  take(Key::Delete, TableKey::Delete);
  take(Key::F2, TableKey::F2);
  if (io.KeyCtrl) {
    const int a = ImGui::GetKeyIndex(ImGuiKey_A);
    bool select_all = a >= 0 && ImGui::IsKeyPressed(a, false);
    for (const KeyPress& p : ui.input().presses)
      select_all = select_all || (p.key == Key::A && p.ctrl);
    if (select_all) {
      keys.push_back({TableKey::SelectAll, false});
      ui.input().take(Key::A);
    }
  } else {
    for (ImWchar c : io.InputQueueCharacters) core::append_utf8(typed, static_cast<char32_t>(c));
    io.InputQueueCharacters.resize(0);
  }
  return keys;
}

void draw_header(Ui& ui, const FileListConfig& config, const std::vector<FileColumn>& visible,
                 std::vector<FileListAction>& actions) {
  const Strokes colours = header_colours();
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, Ui::pt(kHeaderHeight));
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const FileColumn column = visible[i];
    ImGui::TableSetColumnIndex(static_cast<int>(i));
    const bool sorted = !config.comparison && config.sort.column == column;
    const std::string_view name = file_column_name(column);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::PushID(static_cast<int>(column));
    const bool clicked =
        ImGui::InvisibleButton("header", ImVec2(std::max(1.0f, width), Ui::pt(kHeaderHeight)));
    ui.record_last(name, WidgetRole::Button, sorted);
    if (clicked && ui.enabled()) {
      FileListAction a;
      a.kind = FileListAction::Kind::SortBy;
      a.column = column;
      actions.push_back(std::move(a));
    }
    if (ImGui::BeginPopupContextItem("column_menu")) {
      if (ImGui::MenuItem("Columns\xe2\x80\xa6") && ui.enabled()) {
        FileListAction a;
        a.kind = FileListAction::Kind::OpenColumnSetup;
        actions.push_back(std::move(a));
        ImGui::CloseCurrentPopup();
      }
      ui.record_last("Columns\xe2\x80\xa6", WidgetRole::MenuItem);
      ImGui::EndPopup();
    }
    ImGui::PopID();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    const float size = Ui::pt(11.5f);
    const float y = at.y + (Ui::pt(kHeaderHeight) - size) / 2;
    const std::string label(name);
    painter->AddText(font, size, ImVec2(at.x, y), im_color(sorted ? colours.strong : colours.muted),
                     label.c_str());
    if (sorted) {
      const float text_w = font->CalcTextSizeA(size, FLT_MAX, 0, label.c_str()).x;
      const float x = at.x + text_w + Ui::pt(6);
      const float cy = at.y + Ui::pt(kHeaderHeight) / 2;
      const float w = Ui::pt(8), h = Ui::pt(6);
      if (config.sort.ascending) {
        painter->AddTriangleFilled(ImVec2(x, cy + h / 2), ImVec2(x + w, cy + h / 2),
                                   ImVec2(x + w / 2, cy - h / 2), im_color(colours.triangle));
      } else {
        painter->AddTriangleFilled(ImVec2(x, cy - h / 2), ImVec2(x + w, cy - h / 2),
                                   ImVec2(x + w / 2, cy + h / 2), im_color(colours.triangle));
      }
    }
  }
}

// A text wider than its cell is cut at a whole character with an ellipsis, and shown whole on
// hover, rather than clipped at the cell's edge in the middle of a glyph.
void cell_text(Ui& ui, std::string_view text, bool right_aligned) {
  if (text.empty()) return;
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  const float avail = ImGui::GetContentRegionAvail().x;
  if (w <= avail) {
    if (right_aligned) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - w);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    return;
  }
  const FittedLine line = gui_fit_line(ImGui::GetFont(), text, std::max(0.0f, avail));
  ImGui::TextUnformatted(line.shown.c_str());
  ui.record_last(line.shown, WidgetRole::Label);
  if (ImGui::IsItemHovered()) gui_whole_line_tooltip(ui, text);
}

}  // namespace

DragPayloadPtr file_list_current_drag(const FileListDrag& drag) {
  const ImGuiPayload* payload = ImGui::GetDragDropPayload();
  if (payload == nullptr || !payload->IsDataType(kPayloadType)) return nullptr;
  return drag.payload;
}

namespace {

// The cells of one row, in the order of the visible columns. The name cell holds the rename
// editor while that row is being renamed.
void draw_cells(Ui& ui, const FileListConfig& config, std::span<const FileColumn> visible,
                const FileListRow& row, ImVec2 row_at, FileListView& view,
                std::vector<FileListAction>& actions) {
  const Color text_colour = ui.palette().text;
  for (std::size_t c = 0; c < visible.size(); ++c) {
    if (c > 0) ImGui::TableSetColumnIndex(static_cast<int>(c));
    switch (visible[c]) {
      case FileColumn::Name: {
        ImGui::SetCursorScreenPos(row_at);
        ui.icon(row_icon(row), kIconSide, text_colour);
        ImGui::SameLine();
        if (view.rename && !row.is_parent && view.rename->old_name == row.name) {
          RenameEditor& editor = *view.rename;
          const bool first = !editor.started;
          editor.started = true;
          bool entered = false;
          ui.text_field("rename", editor.text, first, &entered);
          const bool active = ImGui::IsItemActive();
          if (entered) {
            file_list_rename_finish(view, true, actions);
          } else if (!first && editor.was_active && !active) {
            file_list_rename_finish(view, false, actions);
          } else if (active) {
            editor.was_active = true;
          }
        } else if (core::holds_kept_bytes(row.name)) {
          // Bytes of a server's name that its character set could not read.
          cell_text(ui, core::kept_bytes_display(row.name), false);
        } else {
          cell_text(ui, row.name, false);
        }
        break;
      }
      case FileColumn::Size:
        if (row.size) cell_text(ui, config.size(*row.size), true);
        break;
      case FileColumn::Type:
        if (!row.is_parent) cell_text(ui, file_type_text(row), false);
        break;
      case FileColumn::Modified:
        cell_text(
            ui,
            format_file_time(row.modified, row.precision, config.date_format, config.time_format),
            false);
        break;
      case FileColumn::Permissions:
        cell_text(ui, row.permissions, false);
        break;
      case FileColumn::Owner:
        cell_text(ui, row.owner, false);
        break;
    }
  }
}

// The hint under the pointer for a drag that began in this list.
void draw_drag_hint(Ui& ui, const FileListConfig& config, const DragPayload* dragging) {
  if (dragging == nullptr || dragging->tab_index != config.tab_index ||
      dragging->from_local != (config.side == FileSide::Local) || !ImGui::IsMousePosValid()) {
    return;
  }
  const std::string label = file_list_drag_hint(dragging->names);
  const ImVec2 at(ImGui::GetIO().MousePos.x + Ui::pt(12), ImGui::GetIO().MousePos.y + Ui::pt(12));
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  const ImVec2 size = ImGui::CalcTextSize(label.c_str());
  fg->AddRectFilled(ImVec2(at.x - 4, at.y - 2), ImVec2(at.x + size.x + 4, at.y + size.y + 2),
                    im_color(ui.palette().control_bg), 4);
  fg->AddText(at, im_color(ui.palette().text), label.c_str());
  ui.record(config.id + "drag-hint", WidgetRole::Label,
            Rect{{at.x, at.y}, {at.x + size.x, at.y + size.y}});
}

// One frame of the table: what its steps read, and what they tell the later ones.
struct TableFrame {
  Ui& ui;
  const FileListConfig& config;
  std::span<const FileListRow> rows;
  FileListSelection& selection;
  PaneState& pane;
  FileListDrag& drag;
  std::vector<FileListAction>& actions;
  bool enabled;
  DragPayloadPtr dragging;
  float row_height;  // from the top of a row to the top of the next
  ImVec2 area_min, area_max;
  SteadyTime now;
  bool row_hovered = false;     // a row has the pointer: the background takes no click
  bool dropped_on_row = false;  // a folder row took the drop: the background takes none
  bool open_menu = false;       // a secondary click asks for the context menu

  void selection_changed() { ++pane.selection_version; }
};

// How far a row of the given height reaches down the table: the table pads each cell above and
// below. The clipper, the page and the scrolling to a row must count with this, not with the
// item spacing in force, which the pane around the table sets for its own widgets.
float row_step(float height) { return Ui::pt(height) + 2 * ImGui::GetStyle().CellPadding.y; }

// The keys of this frame, read before anything is drawn, while the table has the focus.
void take_keys(Ui& ui, const FileListConfig& config, std::span<const FileListRow> rows,
               FileListSelection& selection, PaneState& pane, std::string& find_text,
               float visible_height, float row_height, std::vector<FileListAction>& actions) {
  FileListView& view = pane.view;
  if (!config.keyboard_allowed || !ui.enabled() || !view.keyboard_focus ||
      ui.input().keyboard_focus_taken || ImGui::GetIO().WantTextInput || view.rename) {
    return;
  }
  std::string typed;
  const std::vector<TableKeyEvent> keys = read_keys(ui, typed);
  const std::size_t page = file_list_page_rows(visible_height / ui_zoom(), row_height / ui_zoom());
  if (file_list_handle_keys(rows, selection, view, find_text, config.comparison, page, keys, typed,
                            actions)) {
    ++pane.selection_version;
  }
}

// The shown columns the pane has, in display order; Name when none is left.
std::vector<FileColumn> visible_columns(const FileListConfig& config) {
  const FileListColumns& columns = *config.columns;
  std::vector<FileColumn> visible;
  for (FileColumn c : columns.order) {
    if (columns.shown[file_column_index(c)] && file_column_available(c, config.side)) {
      visible.push_back(c);
    }
  }
  if (visible.empty()) visible.push_back(FileColumn::Name);
  return visible;
}

// The Name column takes what the pane has beyond the other columns, and no less than
// kNameMinWidth: a wide window leaves no empty band beside the columns, a narrow one keeps the
// other columns in view. The table's content is as wide as the pane, or as wide as all columns
// at those widths (scrolled sideways) when even that does not fit; 0 (the columns' own widths)
// without a Name column.
float table_inner_width(const FileListColumns& columns, std::span<const FileColumn> visible,
                        float avail) {
  if (std::find(visible.begin(), visible.end(), FileColumn::Name) == visible.end()) return 0;
  const float cell = ImGui::GetStyle().CellPadding.x * 2 + 1;
  float needed = 0;
  for (FileColumn c : visible) {
    const float width = c == FileColumn::Name
                            ? kNameMinWidth
                            : std::max(kMinColumnWidth, columns.widths[file_column_index(c)]);
    needed += width * ui_zoom() + cell;
  }
  return std::max(avail, needed);
}

void setup_columns(const FileListColumns& columns, std::span<const FileColumn> visible,
                   bool stretch_name) {
  for (FileColumn c : visible) {
    const std::string name(file_column_name(c));
    if (stretch_name && c == FileColumn::Name) {
      ImGui::TableSetupColumn(name.c_str(), ImGuiTableColumnFlags_WidthStretch, 1.0f,
                              static_cast<ImGuiID>(c));
      continue;
    }
    ImGui::TableSetupColumn(
        name.c_str(), ImGuiTableColumnFlags_WidthFixed,
        std::max(kMinColumnWidth, columns.widths[file_column_index(c)]) * ui_zoom(),
        static_cast<ImGuiID>(c));
  }
  ImGui::TableSetupScrollFreeze(0, 1);
}

// The scrolling asked for before the rows are drawn: the comparison's shared offset when the
// other pane moved it, and a requested row into view.
void scroll_as_asked(const TableFrame& f, float comparison_scroll) {
  FileListView& view = f.pane.view;
  const float visible_body = ImGui::GetWindowHeight() - row_step(kHeaderHeight);
  if (f.config.comparison && std::abs(comparison_scroll - view.seen_comparison_scroll) > 0.5f) {
    ImGui::SetScrollY(comparison_scroll);
  }
  if (view.scroll_to && *view.scroll_to < f.rows.size()) {
    const float top = static_cast<float>(*view.scroll_to) * f.row_height;
    const float scroll = ImGui::GetScrollY();
    if (top < scroll) {
      ImGui::SetScrollY(top);
    } else if (top + f.row_height > scroll + visible_body) {
      ImGui::SetScrollY(top + f.row_height - visible_body);
    }
  }
  view.scroll_to.reset();
}

// Primary and secondary clicks on the row just drawn.
void row_clicks(TableFrame& f, std::size_t index, bool selected, bool hovered) {
  if (!f.enabled || !hovered) return;
  const ImGuiIO& io = ImGui::GetIO();
  FileListView& view = f.pane.view;
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      file_list_double_click(view, index, f.actions);
    } else {
      const ClickModifiers mods{io.KeyShift, io.KeyCtrl};
      // A plain click on a selected row waits for the release: it may start a drag of
      // the whole selection.
      if (mods.shift || mods.ctrl || !selected) {
        file_list_primary_click(f.rows, f.selection, view, index, mods, f.now);
        f.selection_changed();
      } else {
        view.keyboard_focus = true;
      }
    }
  }
  if (selected && ImGui::IsMouseReleased(ImGuiMouseButton_Left) && !io.KeyShift && !io.KeyCtrl &&
      !f.dragging &&
      io.MouseDragMaxDistanceSqr[0] < io.MouseDragThreshold * io.MouseDragThreshold) {
    file_list_primary_click(f.rows, f.selection, view, index, {}, f.now);
    f.selection_changed();
  }
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    file_list_secondary_click(f.rows, f.selection, view, index);
    f.selection_changed();
    f.open_menu = true;
  }
}

// A drag that starts on the row just drawn carries the selection; a folder row takes a drop.
void row_drag_and_drop(TableFrame& f, const FileListRow& row, std::size_t index) {
  if (f.config.drag_enabled && f.enabled && !row.is_parent &&
      ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceNoPreviewTooltip)) {
    if (!ImGui::GetDragDropPayload() || !ImGui::GetDragDropPayload()->IsDataType(kPayloadType) ||
        !f.drag.payload) {
      f.drag.payload = file_list_drag_start(f.rows, f.selection, f.pane.view, index,
                                            f.config.tab_index, f.config.side == FileSide::Local);
      f.selection_changed();
    }
    const std::uint64_t tag = 1;
    ImGui::SetDragDropPayload(kPayloadType, &tag, sizeof tag, ImGuiCond_Once);
    ImGui::EndDragDropSource();
  }
  if (row.is_dir && f.dragging && ImGui::BeginDragDropTarget()) {
    if (ImGui::AcceptDragDropPayload(kPayloadType) != nullptr && f.enabled) {
      FileListAction a;
      a.kind = FileListAction::Kind::Dropped;
      a.row = index;
      a.payload = f.dragging;
      f.actions.push_back(std::move(a));
      f.dropped_on_row = true;
    }
    ImGui::EndDragDropTarget();
  }
}

// One row: its background, the selectable that spans it and takes the pointer, and its cells.
void draw_row(TableFrame& f, std::span<const FileColumn> visible, std::size_t index) {
  const FileListRow& row = f.rows[index];
  ImGui::TableNextRow(0, Ui::pt(kRowHeight));
  if (row.is_placeholder) {
    ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, im_color(f.ui.palette().panel_bg));
    ImGui::TableSetColumnIndex(0);
    ImGui::Dummy(ImVec2(1, Ui::pt(kRowHeight)));
    return;
  }
  if (const auto tint = mark_tint(row, f.config.side)) {
    ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg1, im_color(*tint));
  }
  const bool selected = !row.is_parent && f.selection.contains(std::string(row.name));
  ImGui::PushID(static_cast<int>(index));
  ImGui::TableSetColumnIndex(0);
  const ImVec2 row_at = ImGui::GetCursorScreenPos();
  ImGui::Selectable("##row", selected,
                    ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap |
                        ImGuiSelectableFlags_AllowDoubleClick,
                    ImVec2(0, Ui::pt(kRowHeight)));
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  f.row_hovered = f.row_hovered || hovered;
  f.ui.record_last(row.name, WidgetRole::Label, selected);
  row_clicks(f, index, selected, hovered);
  row_drag_and_drop(f, row, index);
  draw_cells(f.ui, f.config, visible, row, row_at, f.pane.view, f.actions);
  ImGui::PopID();
}

// The rows in view, clipped.
void draw_rows(TableFrame& f, std::span<const FileColumn> visible) {
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(f.rows.size()), f.row_height);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      draw_row(f, visible, static_cast<std::size_t>(i));
    }
  }
}

// In a comparison the table's own offset, once drawn, becomes the offset both panes share.
void share_comparison_scroll(const TableFrame& f, float& comparison_scroll) {
  FileListView& view = f.pane.view;
  view.seen_comparison_scroll = comparison_scroll;
  if (f.config.comparison) {
    const float own = std::clamp(ImGui::GetScrollY(), 0.0f, ImGui::GetScrollMaxY());
    if (std::abs(own - comparison_scroll) > 0.5f) comparison_scroll = own;
    view.seen_comparison_scroll = comparison_scroll;
  }
}

// The widths the user dragged, back into the columns.
void store_widths(FileListColumns& columns, std::span<const FileColumn> visible) {
  ImGuiTable* table = ImGui::GetCurrentTable();
  if (table == nullptr || table->ColumnsCount != static_cast<int>(visible.size())) return;
  for (std::size_t c = 0; c < visible.size(); ++c) {
    const float width = table->Columns[static_cast<int>(c)].WidthGiven / ui_zoom();
    if (width > 0) columns.widths[file_column_index(visible[c])] = width;
  }
}

// The background: clicks where no row took them, drops outside a folder row. True when the
// pointer is over the table's area.
bool background_input(TableFrame& f) {
  // A menu opened from this table counts as its child window: a click in it is not one on the
  // table's background.
  const ImGuiWindow* hovered_window = GImGui->HoveredWindow;
  const bool over_popup =
      hovered_window != nullptr && (hovered_window->Flags & ImGuiWindowFlags_Popup) != 0;
  const bool in_area = ImGui::IsMouseHoveringRect(f.area_min, f.area_max) && !over_popup &&
                       ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows |
                                              ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  if (f.enabled && in_area && !f.row_hovered) {
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !f.selection.empty()) {
      f.selection.clear();
      f.selection_changed();
    }
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) f.open_menu = true;
  }
  if (f.dragging && !f.dropped_on_row && in_area && f.enabled &&
      ImGui::BeginDragDropTargetCustom(ImRect(f.area_min, f.area_max),
                                       ImGui::GetID((f.config.id + "bg").c_str()))) {
    if (ImGui::AcceptDragDropPayload(kPayloadType) != nullptr) {
      FileListAction a;
      a.kind = FileListAction::Kind::Dropped;
      a.payload = f.dragging;
      f.actions.push_back(std::move(a));
    }
    ImGui::EndDragDropTarget();
  }
  return in_area;
}

// The context menu, with the selection after the click; then the keyboard focus follows the
// pointer's presses (a press in the open menu keeps it where it was).
void context_menu_and_focus(const TableFrame& f, bool in_area, const FileListMenu& menu) {
  const std::string menu_id = f.config.id + "_menu";
  if (f.open_menu) ImGui::OpenPopup(menu_id.c_str());
  if (ImGui::BeginPopup(menu_id.c_str())) {
    if (menu) menu(f.selection);
    ImGui::EndPopup();
  }
  if (f.config.keyboard_allowed && f.enabled &&
      (ImGui::IsMouseClicked(ImGuiMouseButton_Left) ||
       ImGui::IsMouseClicked(ImGuiMouseButton_Right))) {
    const bool popup_open = ImGui::IsPopupOpen(menu_id.c_str());
    if (!popup_open || in_area) f.pane.view.keyboard_focus = in_area;
  }
}

}  // namespace

std::vector<FileListAction> file_list_table(Ui& ui, const FileListConfig& config,
                                            const RowList& list, FileListSelection& selection,
                                            PaneState& pane, FileListDrag& drag,
                                            std::string& find_text, float& comparison_scroll,
                                            const FileListMenu& menu) {
  std::vector<FileListAction> actions;
  const std::span<const FileListRow> rows(list.rows);
  const float row_height = row_step(kRowHeight);
  const ImVec2 area_min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 area_max(area_min.x + avail.x, area_min.y + avail.y);
  ui.record(config.id, WidgetRole::Panel, Rect{{area_min.x, area_min.y}, {area_max.x, area_max.y}});

  take_keys(ui, config, rows, selection, pane, find_text, avail.y, row_height, actions);

  TableFrame frame{ui,
                   config,
                   rows,
                   selection,
                   pane,
                   drag,
                   actions,
                   ui.enabled(),
                   file_list_current_drag(drag),
                   row_height,
                   area_min,
                   area_max,
                   std::chrono::steady_clock::now()};
  const std::vector<FileColumn> visible = visible_columns(config);
  const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_ScrollX |
                                ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersInnerV |
                                ImGuiTableFlags_NoSavedSettings | ImGuiTableFlags_SizingFixedFit;
  // Room for the vertical scroll bar when the rows overflow, so that no sideways one is needed.
  const bool rows_overflow =
      static_cast<float>(rows.size()) * row_height + row_step(kHeaderHeight) > avail.y;
  const float inner_width = table_inner_width(
      *config.columns, visible, avail.x - (rows_overflow ? ImGui::GetStyle().ScrollbarSize : 0.0f));
  if (ImGui::BeginTable(config.id.c_str(), static_cast<int>(visible.size()), flags,
                        ImVec2(std::max(1.0f, avail.x), std::max(1.0f, avail.y)), inner_width)) {
    setup_columns(*config.columns, visible, inner_width > 0);
    draw_header(ui, config, visible, actions);
    scroll_as_asked(frame, comparison_scroll);
    draw_rows(frame, visible);
    share_comparison_scroll(frame, comparison_scroll);
    store_widths(*config.columns, visible);
    ImGui::EndTable();
  }

  const bool in_area = background_input(frame);
  context_menu_and_focus(frame, in_area, menu);
  draw_drag_hint(ui, config, frame.dragging.get());
  if (!ImGui::GetDragDropPayload()) drag.payload.reset();
  return actions;
}

}  // namespace quillon::gui
