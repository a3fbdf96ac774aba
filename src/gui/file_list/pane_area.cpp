/*
 * Draws one pane's list area each frame and carries out what its table reports. Drawing loads the
 * columns from the options, lets the table work on that copy and writes it back, then puts the
 * find and status rows below. The returned actions can be offered to the common handler and the
 * row handler, which each answer false for kinds they do not take. Sort order and find focus live
 * in the tab's PaneState, so they last from one frame to the next.
 */
#include "gui/file_list/pane_area.hpp"

#include <imgui.h>

#include <algorithm>

#include "core/options.hpp"
#include "gui/app_command.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/column_setup.hpp"
#include "gui/file_list/columns.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/pane_pieces.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

// The config points at the caller's `columns` instead of holding a copy, so they must outlive the
// table call. Keyboard input is allowed only while no dialog is open.
FileListConfig list_config(const PaneParts& app, FileListColumns& columns, const PaneState& pane,
                           FileSide side) {
  const core::Options& options = *app.services.options;
  FileListConfig config;
  config.date_format = core::options_get_string(options, OptionId::DateFormat);
  config.time_format = core::options_get_string(options, OptionId::TimeFormat);
  config.id = side == FileSide::Local ? "local_list" : "remote_list";
  config.columns = &columns;
  config.size = size_formatter_from_options(options);
  config.tab_index = app.workspace.active_tab;
  config.side = side;
  config.sort = pane.sort;
  config.comparison = app.active().comparison;
  config.drag_enabled = core::options_get_int(options, OptionId::DragAndDropDisabled) == 0;
  config.keyboard_allowed = app.dialogs.empty();
  return config;
}

}  // namespace

std::vector<FileListAction> file_list_pane_area(Ui& ui, const PaneParts& app, const RowList& rows,
                                                const PaneAreaInput& input) {
  ConnectionTab& tab = app.active();
  TabPanes& panes = tab_panes(*app.services.options, tab);
  PaneState& pane = pane_state(panes, input.side);
  std::string& find = *input.find;

  const bool status_bar =
      core::options_get_int(*app.services.options, OptionId::FilelistStatusBar) != 0;
  const float line = ImGui::GetFrameHeightWithSpacing();
  // Height kept free below the table: one line for the status text and one for a non-empty find.
  // With 25 px lines, both rows showing and 400 px available, the table gets 350.
  float reserve = status_bar ? line : 0;
  if (!find.empty()) reserve += line;
  const ImVec2 avail = ImGui::GetContentRegionAvail();

  FileListColumns columns = file_list_load_columns(*app.services.options, input.side);
  const FileListConfig config = list_config(app, columns, pane, input.side);
  std::vector<FileListAction> actions;
  const char* child = input.side == FileSide::Local ? "local_table" : "remote_table";
  // ImGui reads a child height of zero or less as relative to the space left, so in a very low
  // pane the height is held at 1 px. EndChild has to run even when BeginChild returns false.
  if (ImGui::BeginChild(child, ImVec2(avail.x, std::max(1.0f, avail.y - reserve)))) {
    actions = file_list_table(ui, config, rows, *input.selection, pane, app.drag, find,
                              panes.comparison_scroll, input.menu);
  }
  ImGui::EndChild();
  // Saved only after the table has run, because it can change `columns` through the config's
  // pointer; if the child was skipped they are still as loaded.
  file_list_save_columns(columns, *app.services.options, input.side);

  if (!find.empty()) {
    file_list_find_field(ui, find, pane.find_focused);
  } else {
    // With the field hidden, forgetting its focus lets it take the keyboard again the next time it
    // appears.
    pane.find_focused = false;
  }
  // The second test matters because calling an empty std::function throws.
  if (status_bar && input.status) ui.text(input.status());
  return actions;
}

std::string file_list_pane_summary(const PaneParts& app, FileSide side, const SideRows& rows,
                                   const FileListSelection& selection) {
  PaneState& pane = pane_state(tab_panes(*app.services.options, app.active()), side);
  const ListTotals& selected =
      selection_totals(pane.selection_totals, rows.rows, selection, pane.selection_version);
  std::string text = file_list_status_text(rows.rows->totals, selected, rows.hidden,
                                           size_formatter_from_options(*app.services.options));
  const ConnectionTab& tab = app.active();
  // Both notes read the listing, so its pointer is tested first. A cached listing that was also
  // cut short gets both, in this order.
  if (side == FileSide::Remote && tab.remote_listing_cached && tab.remote_listing) {
    text += file_list_cached_note(tab.remote_listing->listed_at);
  }
  if (side == FileSide::Remote && tab.remote_listing && !tab.remote_listing->cut_short.empty()) {
    text += file_list_cut_short_note(tab.remote_listing->cut_short);
  }
  return text;
}

// True means the action was dealt with, even if it was refused with a message or `run` returned
// false, since that result is dropped.
bool file_list_pane_common_action(const PaneParts& app, FileSide side, const FileListAction& action,
                                  PaneCommandRunner run) {
  using K = AppCommandKind;
  using Kind = FileListAction::Kind;
  const bool local = side == FileSide::Local;
  switch (action.kind) {
    case Kind::SortBy: {
      if (app.active().comparison) {
        gui_message_box_plain(app.dialogs, "Side-by-side diff",
                              "Sorting is locked while the diff is on.");
        return true;
      }
      PaneState& pane = pane_state(tab_panes(*app.services.options, app.active()), side);
      pane.sort = file_list_apply_sort_by(pane.sort, action.column, *app.services.options, side);
      return true;
    }
    case Kind::OpenColumnSetup:
      gui_open_column_setup(*app.services.options, app.dialogs, side);
      return true;
    case Kind::FindRefused:
      gui_message_box_plain(app.dialogs, "Side-by-side diff",
                            "Type-to-find is off while the diff is on.");
      return true;
    case Kind::Delete:
      (void)run(app, AppCommand::plain(local ? K::LocalDelete : K::RemoteDelete));
      return true;
    case Kind::GoUp:
      (void)run(app, AppCommand::plain(local ? K::LocalGoUp : K::RemoteGoUp));
      return true;
    case Kind::StartRename:
      (void)run(app, AppCommand::plain(local ? K::LocalRename : K::RemoteRename));
      return true;
    default:
      return false;
  }
}

bool file_list_pane_row_action(const PaneParts& app, FileSide side, const RowList& rows,
                               const FileListAction& action, const PaneRowHandlers& handlers) {
  using Kind = FileListAction::Kind;
  if (action.kind != Kind::DoubleClicked && action.kind != Kind::Activate) return false;
  // The index refers to the rows the table drew, so `rows` has to be that same list. A missing or
  // out-of-range row counts as handled and does nothing.
  if (!action.row || *action.row >= rows.rows.size()) return true;
  const FileListRow& row = rows.rows[*action.row];
  if (row.is_placeholder) return true;
  if (row.is_parent) {
    (void)handlers.run(app,
                       AppCommand::plain(side == FileSide::Local ? AppCommandKind::LocalGoUp
                                                                 : AppCommandKind::RemoteGoUp));
    return true;
  }
  if (action.kind == Kind::Activate) {
    if (row.is_dir) {
      handlers.open_folder(row);
    } else {
      (void)handlers.run(app, AppCommand::plain(handlers.open));
    }
    return true;
  }
  const core::Options& options = *app.services.options;
  const std::int64_t choice = core::options_get_int(
      options, row.is_dir ? OptionId::DirDoubleclickAction : OptionId::FileDoubleclickAction);
  // A folder opens at 0 and is transferred at 1; a file is transferred at 0 and edited at 1.
  if (choice == 0 && row.is_dir) {
    handlers.open_folder(row);
  } else if ((choice == 1 && row.is_dir) || (choice == 0 && !row.is_dir)) {
    // A folder with choice 1 and a file with choice 0 both arrive here. The last branch can
    // therefore test for 1 alone, as only files still reach it with that value; any other choice,
    // such as 2, does nothing.
    handlers.transfer();
  } else if (choice == 1) {
    (void)handlers.run(app, AppCommand::plain(handlers.edit));
  }
  return true;
}

}  // namespace quillon::gui
