/*
 * Draws the "Find" window and the "Download matches" dialog in ImGui, redrawing everything from
 * the model each frame. A frame of the Find window first takes over new results, then draws the
 * controls and the table or comparison, and last runs the action picked in the table's context
 * menu. The menu merely stores its choice; search_run_action copies the selected rows, makes the
 * window's own tab the active one, and hands the work to dialogs, the queue or the desktop. Work
 * that waits for an answer carries its own copy of the rows, because the model may change before
 * the reply comes. Sizes pass through Ui::pt for drawing, while stored sizes are divided by the
 * zoom again.
 */
#include "gui/search/search_window.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>

#include "core/local_path.hpp"
#include "core/options.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/file_picker.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/editing/edited_files.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/panes/local/local_commands.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/panes/remote/remote_recursive.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/local_folder.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"
#include "platform/local_files.hpp"
#include "queue/edit.hpp"

namespace quillon::gui {

namespace fs = std::filesystem;
using core::OptionId;
using storage::FilterKind;

namespace {

// Unscaled height shared by the table rows, their selectables and the list clipper. The three must
// agree, or the clipper's idea of which rows are visible drifts from what is drawn.
constexpr float kRowHeight = 20;
// Unscaled minimum widths, in the order of kSearchColumns.
constexpr std::array<float, 5> kColumnMinimumWidths = {80, 80, 50, 80, 60};

// Functions rather than constants, so that a switch between dark and light shows in the next
// frame.
Color card_fill() { return ui_dark_mode() ? rgb(0x14171C) : rgb(0xFFFFFF); }
Color card_stroke() { return ui_dark_mode() ? rgb(0x252A33) : rgb(0xDFE2E7); }

// The frame-padding alignment lowers plain text to the baseline of the buttons and fields that
// share its line.
void muted(Ui& ui, std::string_view text) {
  ImGui::AlignTextToFramePadding();
  ui.text_colored(text, ui.palette().text_muted);
}

// A combo over texts; true when another entry was picked.
bool combo(Ui& ui, const char* id, float width, std::string_view shown,
           const std::vector<std::string_view>& items, std::size_t& picked) {
  // `picked` is written only when the result is true. Clicking the entry already shown also counts
  // as a pick, so callers must tolerate getting the same index again.
  ImGui::SetNextItemWidth(Ui::pt(width));
  bool changed = false;
  const std::string preview(shown);
  if (ImGui::BeginCombo(id, gui_exact_text(preview).c_str())) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string text(items[i]);
      // With the Ui disabled the list can still be drawn, but a click in it changes nothing.
      if (ImGui::Selectable(gui_exact_label(text).c_str(), items[i] == shown) && ui.enabled()) {
        picked = i;
        changed = true;
      }
      ui.record_last(text, WidgetRole::MenuItem);
    }
    ImGui::EndCombo();
  }
  ui.record_last(shown, WidgetRole::Other);
  return changed;
}

// Edits `text` in place and returns true in the frames where typing changed it. `label` is not
// drawn; it is the name the field is recorded under.
bool text_field(Ui& ui, const char* id, std::string_view label, float width, std::string& text,
                const char* hint = nullptr) {
  ImGui::SetNextItemWidth(Ui::pt(width));
  const bool changed =
      hint ? ImGui::InputTextWithHint(id, hint, &text) : ImGui::InputText(id, &text);
  ui.record_last(label, WidgetRole::TextField, ImGui::IsItemActive());
  return changed;
}

// The label is also the ImGui identity, so equal labels in a list need a PushID around them, as
// the "-" buttons have. The tooltip doubles as the recorded name, and is passed through "%s" so
// that a percent sign in it prints as it is.
bool small_button(Ui& ui, const char* label, std::string_view tooltip) {
  const bool clicked = ImGui::Button(label);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(tooltip).c_str());
  ui.record_last(tooltip, WidgetRole::Button);
  return clicked && ui.enabled();
}

// The value editor of a Permission condition: nine boxes over the bits of the value.
bool permission_boxes(Ui& ui, storage::FilterCondition& condition) {
  // The text holds the nine permission bits as a decimal number, not octal: rw-r--r-- is
  // 256+128+32+4, stored as "420". Text that is no number starts with all boxes clear.
  std::int64_t bits = search_permission_value(condition.value);
  bool toggled = false;
  static constexpr std::array<const char*, 3> kGroups = {"u", "g", "o"};
  static constexpr std::array<const char*, 3> kRights = {"r", "w", "x"};
  for (int group = 0; group < 3; ++group) {
    ImGui::SameLine();
    muted(ui, kGroups[static_cast<std::size_t>(group)]);
    for (int right = 0; right < 3; ++right) {
      // Counts down from bit 8, the owner's read right: "u r" is 1<<8 = 256, "g w" is 1<<(8-3-1) =
      // 16 and "o x" is 1<<0 = 1.
      const std::int64_t bit = std::int64_t{1} << (8 - group * 3 - right);
      bool on = (bits & bit) != 0;
      ImGui::SameLine();
      // The labels r, w and x repeat in the three groups, so the numbers 0 to 8 keep the boxes
      // apart for ImGui.
      ImGui::PushID(group * 3 + right);
      const bool clicked = ImGui::Checkbox(kRights[static_cast<std::size_t>(right)], &on);
      ui.record_last(fmt::format("{} {}", kGroups[static_cast<std::size_t>(group)],
                                 kRights[static_cast<std::size_t>(right)]),
                     WidgetRole::CheckBox, on);
      ImGui::PopID();
      if (clicked && ui.enabled()) {
        // Flipping one bit of the value leaves bits outside the nine boxes as they were.
        bits ^= bit;
        toggled = true;
      }
    }
  }
  // Written back only after a click, so that merely drawing the boxes does not replace text that
  // is not a number by "0".
  if (toggled) condition.value = std::to_string(bits);
  return toggled;
}

// One condition's editor; true when anything in it changed.
bool condition_editor(Ui& ui, storage::FilterCondition& condition) {
  bool changed = false;
  std::vector<std::string_view> kinds;
  for (FilterKind kind : kSearchKinds) kinds.push_back(search_kind_name(kind));
  std::size_t picked = 0;
  // The kind comes first because the operator list and the value field below depend on it; a new
  // kind thus shows its own operators in the same frame. Picking the same kind again leaves
  // `changed` false, since search_condition_set_kind reports whether the kind really changed.
  if (combo(ui, "##kind", 100, search_kind_name(condition.kind), kinds, picked)) {
    changed = search_condition_set_kind(condition, kSearchKinds[picked]) || changed;
  }
  ImGui::SameLine();
  const auto operators = search_operator_names(condition.kind);
  // A negative operator index is shown as the first operator, and one past the list as an empty
  // text; the stored index stays untouched until the user picks.
  const auto index = static_cast<std::size_t>(std::max(0, condition.condition));
  const std::string_view shown = index < operators.size() ? operators[index] : "";
  if (combo(ui, "##cond", 120, shown, operators, picked)) {
    condition.condition = static_cast<std::int32_t>(picked);
    changed = true;
  }
  ImGui::SameLine();
  switch (condition.kind) {
    case FilterKind::Filesize:
      // The call stands to the left of || here and in the other cases, so it runs even when
      // `changed` is already true. The other way round, the field would go undrawn in the frame
      // where an operator was picked.
      changed = text_field(ui, "##value", "Size value", 80, condition.value) || changed;
      ImGui::SameLine();
      muted(ui, "bytes");
      break;
    case FilterKind::Permission:
      ImGui::NewLine();  // the boxes start on the same line as the operator
      ImGui::SameLine(0, 0);
      changed = permission_boxes(ui, condition) || changed;
      break;
    case FilterKind::Date:
      changed =
          text_field(ui, "##value", "Date value", 100, condition.value, "YYYY-MM-DD") || changed;
      break;
    default:
      changed = text_field(ui, "##value", "Text value", 160, condition.value) || changed;
      break;
  }
  // The parsed value is derived from kind, operator and text, so it is computed again once all
  // three editors have run.
  if (changed) storage::filter_condition_parse_value(condition);
  return changed;
}

// The card is a child window of computed height: one line for the match settings, one for each
// condition and one for the add button, plus the padding of 10 above and below. Three conditions
// make five lines. A new line of widgets in the card needs the count raised with it.
void conditions_card(Ui& ui, storage::Filter& filter) {
  const float rows = static_cast<float>(filter.conditions.size() + 2);
  const float height = rows * ImGui::GetFrameHeightWithSpacing() + Ui::pt(20);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, im_color4(card_fill()));
  ImGui::PushStyleColor(ImGuiCol_Border, im_color4(card_stroke()));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, Ui::pt(8));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(Ui::pt(12), Ui::pt(10)));
  ImGui::BeginChild("conditions", ImVec2(0, height), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  muted(ui, "Show items where");
  ImGui::SameLine();
  static const std::vector<std::string_view> kMatch = {"all", "any", "none", "not all"};
  // A match type beyond the four names is shown as the last one, which keeps the index inside
  // kMatch.
  const auto match = std::min<std::size_t>(static_cast<std::size_t>(filter.match_type), 3);
  std::size_t picked = 0;
  if (combo(ui, "##match_type", 80, kMatch[match], kMatch, picked)) {
    // The position in kMatch is used directly as the enum's number, so the texts must stay in the
    // order of storage::MatchType.
    filter.match_type = static_cast<storage::MatchType>(picked);
  }
  ImGui::SameLine();
  muted(ui, "of these hold");
  ImGui::SameLine();
  gui_check_box(ui, "Folders", filter.filter_dirs);
  ImGui::SameLine();
  gui_check_box(ui, "Files", filter.filter_files);
  ImGui::SameLine();
  gui_check_box(ui, "Case-sensitive", filter.match_case);

  // Erasing is put off until the loop is over, because it shifts the later conditions while they
  // are being drawn by index.
  std::optional<std::size_t> remove;
  for (std::size_t i = 0; i < filter.conditions.size(); ++i) {
    // All the conditions use the same widget names, such as "##kind" and "-"; the index keeps them
    // separate.
    ImGui::PushID(static_cast<int>(i));
    condition_editor(ui, filter.conditions[i]);
    ImGui::SameLine();
    if (small_button(ui, "-", "Remove this condition")) remove = i;
    ImGui::PopID();
  }
  if (remove)
    filter.conditions.erase(filter.conditions.begin() + static_cast<std::ptrdiff_t>(*remove));
  if (small_button(ui, "+ Condition", "Add a condition")) {
    filter.conditions.push_back(search_condition_new());
  }
  // EndChild is due whatever BeginChild returned, unlike EndTable and EndCombo, which belong only
  // to a successful begin. The pops after it must match the three style variables and two colours
  // pushed above.
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

// What the table and its menu share for one frame. It refers to the model's rows and selection and
// to the caller's `chosen`, so it must not outlive the draw call that made it.
struct TableContext {
  SearchSide side;
  std::vector<SearchRow>& rows;
  std::set<std::size_t>& selection;
  bool connected;
  std::optional<std::pair<SearchSide, SearchAction>>& chosen;
};

// Records the choice instead of carrying it out: the table is still being drawn from the rows at
// this moment, and an action such as deleting local rows empties them.
void menu_item(Ui& ui, TableContext& table, std::string_view label, SearchAction action,
               bool enabled) {
  const std::string text(label);
  if (ImGui::MenuItem(text.c_str(), nullptr, false, enabled) && enabled && ui.enabled()) {
    table.chosen = std::pair{table.side, action};
  }
  ui.record_last(label, WidgetRole::MenuItem, false, enabled);
}

// Server actions need a selection and a connection. On the local side only Upload needs the
// connection, so the rest work while the tab is offline.
void results_menu(Ui& ui, TableContext& table) {
  const bool some = !table.selection.empty();
  if (table.side == SearchSide::Server) {
    const bool on = some && table.connected;
    menu_item(ui, table, "Download", SearchAction::Download, on);
    menu_item(ui, table, "Edit", SearchAction::Edit, on);
    menu_item(ui, table, "Delete", SearchAction::Delete, on);
    menu_item(ui, table, "Copy link", SearchAction::CopyLink, on);
  } else {
    menu_item(ui, table, "Upload", SearchAction::Upload, some && table.connected);
    menu_item(ui, table, "Edit", SearchAction::Edit, some);
    menu_item(ui, table, "Open", SearchAction::Open, some);
    menu_item(ui, table, "Show in folder", SearchAction::ShowInFolder, some);
    menu_item(ui, table, "Delete", SearchAction::Delete, some);
  }
}

// The server folder wins when a row has both; a row with neither gives an empty cell.
std::string row_folder_text(const SearchRow& row) {
  if (row.server_folder) return core::server_path_display(*row.server_folder);
  if (row.local_folder) return row.local_folder->string();
  return {};
}

// Draws one side's matches, applies the clicks to the selection and keeps the column widths in the
// options. The stored widths set up the columns; after the rows, the widths ImGui now uses are
// read back and saved if they differ.
void results_table(Ui& ui, core::Options& options, TableContext& table) {
  const std::string stored = core::options_get_string(options, OptionId::SearchColumnWidths);
  const auto widths = search_column_widths(stored);
  const SizeFormatter sizes = size_formatter_from_options(options);
  const std::string date_format = core::options_get_string(options, OptionId::DateFormat);
  const std::string time_format = core::options_get_string(options, OptionId::TimeFormat);
  const ThemePalette& palette = ui.palette();
  // Separate names give the two sides their own scroll position and table state in ImGui.
  const char* id = table.side == SearchSide::Server ? "search_remote" : "search_local";
  const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_ScrollX |
                                ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersInnerV |
                                ImGuiTableFlags_SizingFixedFit;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  bool open_menu = false;
  // ImGui reads a size of zero or less as an offset from the available space, so a window squeezed
  // to nothing is held at one pixel instead.
  if (!ImGui::BeginTable(id, 5, flags, ImVec2(std::max(1.0f, avail.x), std::max(1.0f, avail.y)))) {
    return;
  }
  for (std::size_t c = 0; c < kSearchColumns.size(); ++c) {
    const std::string name(kSearchColumns[c]);
    ImGui::TableSetupColumn(name.c_str(), ImGuiTableColumnFlags_WidthFixed, Ui::pt(widths[c]));
  }
  // Keeps the heading row in view while scrolling; it has to be set before the first row begins.
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, Ui::pt(20));
  ImGui::PushFont(detail::font(TextStyle::Small));
  for (std::size_t c = 0; c < kSearchColumns.size(); ++c) {
    ImGui::TableSetColumnIndex(static_cast<int>(c));
    ImGui::AlignTextToFramePadding();
    ui.text_colored(kSearchColumns[c], palette.text_muted);
  }
  ImGui::PopFont();
  const ImGuiIO& io = ImGui::GetIO();
  ImGuiListClipper clipper;
  // Only the visible rows are submitted, which keeps thousands of matches cheap. The fixed height
  // spares the clipper from measuring a row first.
  clipper.Begin(static_cast<int>(table.rows.size()), Ui::pt(kRowHeight));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const auto index = static_cast<std::size_t>(i);
      const SearchRow& row = table.rows[index];
      ImGui::TableNextRow(0, Ui::pt(kRowHeight));
      ImGui::TableSetColumnIndex(0);
      const bool selected = table.selection.contains(index);
      ImGui::PushID(i);
      // An invisible selectable across all columns provides the highlight and the hover test. Its
      // return value is ignored, because both mouse buttons are handled below by their press,
      // where Ctrl and the right button need different treatment.
      ImGui::Selectable("##row", selected,
                        ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap,
                        ImVec2(0, Ui::pt(kRowHeight)));
      const bool hovered = ImGui::IsItemHovered();
      ui.record_last(row.name, WidgetRole::Label, selected);
      if (ui.enabled() && hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        search_select_click(table.selection, index, false, io.KeyCtrl);
      }
      if (ui.enabled() && hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        search_select_click(table.selection, index, true, false);
        // Only noted here, because ImGui derives a popup's identity from the ID stack. Opened
        // inside this row's PushID, it would not match the BeginPopup after the loop.
        open_menu = true;
      }
      // The selectable's hidden label takes up no width, so the name starts at the left edge of
      // the cell, on top of the highlight.
      ImGui::SameLine(0, 0);
      ui.text(row.name);
      ImGui::TableSetColumnIndex(1);
      ui.text(row_folder_text(row));
      ImGui::TableSetColumnIndex(2);
      // A row without a known size leaves its cell empty instead of showing zero.
      if (row.size) ui.text(sizes(*row.size));
      ImGui::TableSetColumnIndex(3);
      ui.text(format_file_time(row.modified, row.precision, date_format, time_format));
      ImGui::TableSetColumnIndex(4);
      ui.text(row.permissions);
      ImGui::PopID();
    }
  }
  std::array<float, 5> now{};
  bool all = false;
  if (ImGuiTable* current = ImGui::GetCurrentTable()) {
    // The fixed loop over five columns relies on this count; with another number of columns
    // nothing is read or saved.
    all = current->ColumnsCount == 5;
    for (int c = 0; all && c < 5; ++c) {
      ImGuiTableColumn& column = current->Columns[c];
      // A column is never made narrower than its minimum.
      const float minimum = Ui::pt(kColumnMinimumWidths[static_cast<std::size_t>(c)]);
      // A negative request means that ImGui has no width for the column yet, so it is left alone.
      if (column.WidthRequest >= 0 && column.WidthRequest < minimum) column.WidthRequest = minimum;
      // Saved without the zoom, so that the option keeps its meaning when the zoom changes: 300 on
      // screen at zoom 1.5 becomes 200.
      now[static_cast<std::size_t>(c)] = std::max(column.WidthGiven, minimum) / ui_zoom();
    }
  }
  if (open_menu) ImGui::OpenPopup("search_menu");
  if (ImGui::BeginPopup("search_menu")) {
    results_menu(ui, table);
    ImGui::EndPopup();
  }
  ImGui::EndTable();
  if (all && now[0] > 0) {
    const std::string text =
        fmt::format("{},{},{},{},{}", std::lround(now[0]), std::lround(now[1]), std::lround(now[2]),
                    std::lround(now[3]), std::lround(now[4]));
    // The widths are read in every frame, but the option is written only when the rounded text
    // differs from the stored one.
    if (text != stored) core::options_set_string(options, OptionId::SearchColumnWidths, text);
  }
}

// Draws the prepared lines side by side, local on the left and server on the right, and tints them
// by their mark. It has no selection and no menu.
void comparison_view(Ui& ui, const std::vector<SearchComparisonLine>& lines) {
  ImGui::BeginChild("comparative_scroll", ImVec2(0, 0), false);
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchSame;
  if (ImGui::BeginTable("comparative", 4, flags)) {
    for (const char* name : {"This computer", "Size", "Server", "Size"}) {
      ImGui::TableSetupColumn(name, ImGuiTableColumnFlags_WidthStretch, 0.0f);
      (void)name;
    }
    ImGui::TableNextRow();
    for (int c = 0; c < 4; ++c) {
      ImGui::TableSetColumnIndex(c);
      static constexpr std::array<std::string_view, 4> kHeads = {"This computer", "Size", "Server",
                                                                 "Size"};
      ui.text_colored(kHeads[static_cast<std::size_t>(c)], ui.palette().text_muted);
    }
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(lines.size()));
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const SearchComparisonLine& line = lines[static_cast<std::size_t>(i)];
        ImGui::TableNextRow(0, Ui::pt(18));
        // Stays empty for identical lines, which then keep the table's ordinary row background.
        std::optional<ImU32> paint;
        switch (line.mark) {
          case core::CompareMark::OneSideOnly:
            paint = IM_COL32(70, 63, 0, 70);
            break;
          case core::CompareMark::LeftNewer:
          case core::CompareMark::RightNewer:
            paint = IM_COL32(0, 52, 0, 60);
            break;
          case core::CompareMark::SizeDiffers:
            paint = IM_COL32(60, 0, 0, 60);
            break;
          case core::CompareMark::Same:
            break;
        }
        const std::array<const std::string*, 4> cells = {&line.left_key, &line.left_size,
                                                         &line.right_key, &line.right_size};
        for (int c = 0; c < 4; ++c) {
          ImGui::TableSetColumnIndex(c);
          // CellBg colours just the current cell, so it is set again after each change of column.
          if (paint) ImGui::TableSetBgColor(ImGuiTableBgTarget_CellBg, *paint);
          ui.text(*cells[static_cast<std::size_t>(c)]);
        }
      }
    }
    ImGui::EndTable();
  }
  ImGui::EndChild();
}

// Copies the selected rows in table order, since a set runs in ascending order. Indexes past the
// end are skipped: a selection of 1 and 4 over three rows yields row 1 alone.
std::vector<SearchRow> selected_rows(const std::vector<SearchRow>& rows,
                                     const std::set<std::size_t>& selection) {
  std::vector<SearchRow> out;
  for (std::size_t index : selection) {
    if (index < rows.size()) out.push_back(rows[index]);
  }
  return out;
}

void open_local(const PaneParts& app, const fs::path& path, bool is_folder) {
  (void)gui_open_with_desktop(app, path, is_folder);
}

// A failure is reported and the loop goes on with the next row. The local list is reloaded once at
// the end, whatever the outcome, so that it shows what was in fact removed.
void delete_local_rows(const PaneParts& app, const std::vector<SearchRow>& rows) {
  for (const SearchRow& row : rows) {
    if (!row.local_folder) continue;
    const fs::path path = *row.local_folder / row.name;
    if (auto deleted = platform::delete_local_path(path); !deleted) {
      gui_message_box(app.dialogs, "Couldn't delete",
                      fmt::format("{}: {}", path.string(), deleted.error()));
    }
  }
  gui_reload_local_folder(app.services, app.workspace, app.workspace.active_tab);
}

}  // namespace

void search_run_action(const PaneParts& app, SearchModel& model, SearchSide side,
                       SearchAction action) {
  const auto& rows = side == SearchSide::Server ? model.server_rows : model.local_rows;
  const auto& selection =
      side == SearchSide::Server ? model.server_selection : model.local_selection;
  // A copy, taken before anything else, because the branches below hand these rows to replies that
  // run later and one of them clears the model's own rows.
  std::vector<SearchRow> chosen = selected_rows(rows, selection);
  if (chosen.empty()) return;
  const auto tab_index = gui_tab_of_session(app.workspace, model.session_id);
  // The helpers below work on the active tab, which need not be the one this window belongs to.
  // Switching first makes app.active() the searched tab.
  if (tab_index) app.workspace.active_tab = *tab_index;
  const bool server_work = side == SearchSide::Server || action == SearchAction::Upload;
  // Upload starts from local rows but still needs the tab, so it is refused like the server
  // actions once that tab was closed.
  if (server_work && !tab_index) {
    gui_message_box(app.dialogs, action == SearchAction::Upload ? "Upload" : "Find",
                    "Not connected.");
    return;
  }
  switch (action) {
    case SearchAction::Download:
      gui_push_dialog(app.dialogs,
                      std::make_unique<DownloadMatchesDialog>(
                          std::move(chosen), model.server_base.value_or(core::ServerPath{}),
                          app.active().local_dir));
      break;
    case SearchAction::Upload: {
      const ConnectionTab& tab = app.active();
      // The tab can exist without a remote folder, and then there is nowhere to upload to.
      if (!tab.remote_path) {
        gui_message_box(app.dialogs, "Upload", "Not connected.");
        return;
      }
      const core::ServerPath remote = *tab.remote_path;
      // Rows go up one by one, because the target depends on each row's folder: with local base
      // /home/a and remote /www, a match in /home/a/sub goes to /www/sub.
      for (const SearchRow& row : chosen) {
        if (!row.local_folder) continue;
        const LocalSelectionItem item{*row.local_folder / row.name, row.is_dir, row.size};
        gui_upload_local_items(app, std::span(&item, 1),
                               search_upload_folder(remote, row, model.local_base), true);
      }
      break;
    }
    case SearchAction::Delete:
      if (side == SearchSide::Server) {
        // The count is read before the reply below moves `chosen` away.
        const std::string question = search_delete_question(chosen.size());
        gui_ask(app.dialogs, "Delete?", question, MessageBoxButtons::YesNo,
                pane_reply_for_active_tab(
                    app.workspace,
                    [rows = std::move(chosen)](const PaneParts& panes, MessageBoxReply reply) {
                      if (reply != MessageBoxReply::Yes) return;
                      // The delete call takes one folder with the names in it, while matches may
                      // come from many folders, hence the grouping.
                      for (auto& [folder, group] : search_rows_by_server_folder(rows)) {
                        NameKinds names;
                        for (const SearchRow& row : group) {
                          names.emplace_back(row.name, row.is_dir);
                        }
                        gui_delete_remote_entries(panes, folder, std::move(names), true);
                      }
                    }));
      } else {
        model.local_rows.clear();
        model.local_selection.clear();
        // Clearing the rows is a change like any other, so the generation rises and the cached
        // comparison is rebuilt.
        ++model.local_generation;
        gui_ask(app.dialogs, "Delete?", "Delete the selected files and folders from this computer?",
                MessageBoxButtons::YesNo,
                with_pane_parts(
                    [rows = std::move(chosen)](const PaneParts& now, MessageBoxReply reply) {
                      if (reply == MessageBoxReply::Yes) delete_local_rows(now, rows);
                    }));
      }
      break;
    case SearchAction::Edit:
      if (side == SearchSide::Server) {
        for (auto& [folder, group] : search_rows_by_server_folder(chosen)) {
          std::vector<RemoteFileToEdit> files;
          for (const SearchRow& row : group) files.push_back({row.name, row.size});
          gui_confirm_open_many(app.workspace, *app.services.options, app.dialogs, folder,
                                std::move(files));
        }
      } else {
        std::vector<std::string> files;
        for (const SearchRow& row : chosen) {
          if (row.local_folder) files.push_back((*row.local_folder / row.name).string());
        }
        gui_confirm_open_many_local(app, std::move(files));
      }
      break;
    case SearchAction::Open:
      for (const SearchRow& row : chosen) {
        if (row.local_folder) open_local(app, *row.local_folder / row.name, row.is_dir);
      }
      break;
    case SearchAction::ShowInFolder:
      for (const SearchRow& row : chosen) {
        if (row.local_folder) open_local(app, *row.local_folder, true);
      }
      break;
    case SearchAction::CopyLink: {
      ConnectionTab& tab = app.active();
      if (!tab.site) return;
      // The text is left with the tab's panes as pending clipboard content rather than put on the
      // clipboard here.
      tab_panes(*app.services.options, tab).pending_clipboard =
          search_copy_links(*tab.site, chosen);
      break;
    }
  }
}

// Results are taken in first, so that the count, the table and the comparison of this frame agree.
// The chosen action comes last, when nothing is drawn from the rows any more. The result is always
// false: the window never closes itself from here.
bool SearchDialog::draw_pane(Ui& ui, const PaneParts& app) {
  SearchModel& m = model_;
  search_take_results(m, app.workspace);

  const ImVec2 content = ImGui::GetContentRegionAvail();
  // Compared without the zoom, so that changing the zoom alone is not mistaken for a new size
  // preference.
  if (auto text = search_size_changed(m, content.x / ui_zoom(), content.y / ui_zoom())) {
    core::options_set_string(*app.services.options, OptionId::SearchWindowSize, *text);
  }

  // Read once, so that BeginDisabled and the choice between Stop and Find use one answer, although
  // Stop and Find themselves change it further down.
  const bool searching = search_searching(m);
  {
    ImGui::BeginDisabled(searching);
    // BeginDisabled covers ImGui's own widgets; the derived Ui carries the same state to the mode
    // cards.
    Ui inner = ui.with_enabled(ui.enabled() && !searching);
    auto mode = static_cast<std::int64_t>(m.mode);
    // The numbers are those of SearchMode, which the picked card is cast back to.
    static const std::vector<std::pair<std::int64_t, std::string>> kModes = {
        {0, "Server"}, {1, "This computer"}, {2, "Both"}};
    if (gui_card_frame(inner, mode, kModes)) m.mode = static_cast<SearchMode>(mode);
    ImGui::EndDisabled();
  }
  if (m.mode != SearchMode::Local) {
    ImGui::SameLine();
    muted(ui, "Server folder");
    ImGui::SameLine();
    text_field(ui, "##server_folder", "Server folder", 200, m.server_folder_text);
  }
  if (m.mode != SearchMode::Server) {
    ImGui::SameLine();
    muted(ui, "Folder on this computer");
    ImGui::SameLine();
    text_field(ui, "##local_folder", "Folder on this computer", 200, m.local_folder_text);
  }
  ImGui::SameLine();
  if (searching) {
    if (ui.button("Stop")) search_stop(m, app.services, app.workspace);
  } else if (ui.primary_button("Find")) {
    search_start(m, app.services, app.workspace);
  }

  ui.space(6);
  conditions_card(ui, m.filter);
  if (m.message) ui.text_colored(*m.message, ui.palette().danger);
  ImGui::Separator();

  ImGui::PushFont(detail::font(TextStyle::Small));
  ui.text_colored(search_count_text(m.server_rows.size() + m.local_rows.size()),
                  ui.palette().text_muted);
  ImGui::PopFont();

  std::optional<std::pair<SearchSide, SearchAction>> chosen;
  if (m.mode == SearchMode::Both) {
    // The dialog keeps the comparison object between frames, so the lines are rebuilt only after
    // the rows or settings change.
    comparison_view(ui, comparison_.lines(m, search_comparison_settings(*app.services.options)));
  } else {
    const SearchSide side = m.mode == SearchMode::Server ? SearchSide::Server : SearchSide::Local;
    ConnectionTab* tab = search_tab(app.workspace, m);
    TableContext table{side, side == SearchSide::Server ? m.server_rows : m.local_rows,
                       side == SearchSide::Server ? m.server_selection : m.local_selection,
                       tab != nullptr && tab->state == TabConnectionState::Connected, chosen};
    results_table(ui, *app.services.options, table);
  }
  if (chosen) search_run_action(app, m, chosen->first, chosen->second);
  // Asked afresh, since Find or Stop may have been pressed in this frame. While a search runs, the
  // repaint every 100 ms brings its rows into the window without any input from the user.
  if (search_searching(m)) ui.request_repaint(std::chrono::milliseconds(100));
  return false;
}

// Closing the window counts as Stop. The search is stopped while its object still exists, and only
// then destroyed.
void SearchDialog::dismiss(AppServices& services, UserDocuments& documents, Workspace& workspace,
                           DialogStack& dialogs, ViewStateStore& views) {
  (void)documents;
  (void)dialogs;
  (void)views;
  search_stop(model_, services, workspace);
  model_.local_search.reset();
}

// Returns true when the dialog is done and false when the folder was refused, which leaves the
// dialog open for another try. Matching folders become recursive walks and matching files go
// straight into the queue.
bool DownloadMatchesDialog::download(const PaneParts& app) {
  const fs::path target = core::expand_local_path(target_);
  std::error_code ec;
  // With the error code, a missing or unreadable path simply counts as no folder instead of
  // throwing.
  if (!fs::is_directory(target, ec)) {
    gui_message_box(app.dialogs, "Download matches",
                    fmt::format("{} isn't a folder.", target.string()));
    return false;
  }
  ConnectionTab& tab = app.active();
  if (!tab.site) return true;
  const auto mode = core::options_get_int(*app.services.options, OptionId::AsciiBinaryMode);
  // Settings 1 and 2 are passed on as the data type; any other value becomes 0.
  const std::uint32_t data_type = mode == 1 || mode == 2 ? static_cast<std::uint32_t>(mode) : 0;
  DownloadMatchesPlan plan = download_matches_plan(rows_, base_, target, all_in_one_, data_type);
  for (auto& [remote, local] : plan.folders) {
    RecursiveDownload download;
    download.local_target = local;
    gui_push_recursive_op(
        app.services, app.workspace,
        recursive_op_new(RecursiveKind::Download, remote,
                         gui_remote_filter_closure(app.documents, app.workspace), true, download));
  }
  if (!plan.files.empty()) {
    ConnectionTab& current = app.active();
    queue::queue_add_items(app.workspace.queue, current.site_path, current.site->server,
                           current.site->credentials, std::move(plan.files));
    // Switched on after the files are in the queue, and only if there were any; a plan of folders
    // alone leaves the setting as it is.
    queue::queue_set_processing(app.workspace.queue, true);
  }
  return true;
}

bool DownloadMatchesDialog::draw_pane(Ui& ui, const PaneParts& app) {
  // The folder picker answers in a later frame by filling the shared slot. It is taken over here
  // and emptied at once, so that it does not overwrite what the user types afterwards.
  if (picked_ && *picked_) {
    target_ = (*picked_)->string();
    picked_->reset();
  }
  // An empty item that keeps the dialog at least 420 wide.
  ImGui::Dummy(ImVec2(Ui::pt(420), 0));
  muted(ui, "Save to");
  text_field(ui, "##target", "Save to", 300, target_);
  ImGui::SameLine();
  if (ui.button("Browse\xE2\x80\xA6")) {
    FilePickerRequest request;
    request.title = "Save to";
    request.mode = FilePickerMode::Folder;
    const fs::path start = core::expand_local_path(target_);
    std::error_code ec;
    // A target that does not exist yet is not given to the picker as its starting folder.
    if (fs::is_directory(start, ec)) request.start_folder = start;
    // Each Browse makes a new slot, shared with the reply. The reply can therefore arrive after
    // this dialog is gone, and a late answer from an earlier picker lands in a slot nobody reads.
    picked_ = std::make_shared<std::optional<fs::path>>();
    gui_open_file_picker(app.dialogs, std::move(request),
                         with_parts<>([slot = picked_](std::optional<fs::path> chosen) {
                           // Cancelling the picker leaves the slot empty and the typed target
                           // unchanged.
                           if (chosen) *slot = std::move(*chosen);
                         }));
  }
  ui.space(4);
  std::int64_t flat = all_in_one_ ? 1 : 0;
  static const std::vector<std::pair<std::int64_t, std::string>> kChoices = {
      {0, "Keep server folders"}, {1, "All in one folder"}};
  if (gui_card_frame(ui, flat, kChoices)) all_in_one_ = flat == 1;
  static constexpr std::array<std::string_view, 2> kButtons = {"Download", "Cancel"};
  const auto clicked = gui_dialog_buttons(ui, kButtons, true);
  if (!clicked) return false;
  // Index 1 is "Cancel" in kButtons, so the order of the texts matters here.
  if (*clicked == 1) return true;
  return download(app);
}

void gui_open_remote_search(const AppServices& services, const Workspace& workspace,
                            DialogStack& dialogs) {
  gui_push_dialog(dialogs, std::make_unique<SearchDialog>(search_model_new(services, workspace)));
}

}  // namespace quillon::gui
