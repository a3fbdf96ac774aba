/*
 * Draws the local side of the active tab each frame and turns what the user does there into folder
 * changes, uploads and file commands. A frame starts in local_pane_ui, which gets waiting folder
 * walks and the folder read going before it draws the path bar and then the list. The list
 * collects row actions and a context menu choice while it is drawn and carries them out only
 * afterwards. Folder changes and commands act on the workspace that is being drawn, so the code
 * checks again that a tab is left before it goes on using the active one.
 */
#include "gui/panes/local/local_pane.hpp"

#include <imgui.h>

#include <filesystem>

#include "core/local_path.hpp"
#include "gui/file_list/pane_area.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/pane_pieces.hpp"
#include "gui/file_list/path_bar.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/panes/local/local_commands.hpp"
#include "gui/panes/trees/tree_panels.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/local_folder.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

using K = AppCommandKind;
namespace fs = std::filesystem;

void local_path_bar(Ui& ui, const PaneParts& app, PaneState& pane) {
  gui_icon_label(ui, IconKind::Computer, "This computer");
  ImGui::SameLine();
  // Set before the bar is drawn, so a folder change made elsewhere, such as opening a folder row,
  // reaches the field too.
  path_text_set_and_remember(pane.path_bar, app.active().local_dir);
  const auto submitted = path_bar_show(ui, pane.path_bar, "local_path_recent", "local_path");
  if (submitted)
    gui_change_local_dir(app.services, app.workspace, app.dialogs,
                         core::expand_local_path(*submitted).string());
}

// One set of rows serves the drawing, the status line and the actions, so an action's row index
// refers to the list the user saw.
void local_list_ui(Ui& ui, const PaneParts& app) {
  ConnectionTab& tab = app.active();
  const SideRows rows =
      file_list_rows(*app.services.options, app.documents, app.workspace, FileSide::Local);
  // Filled by the menu callback during drawing and run at the end, so no menu command changes the
  // tab while its rows are still being drawn.
  std::optional<AppCommand> menu_slot;
  const bool can_upload = tab.state == TabConnectionState::Connected && tab.remote_path;
  PaneAreaInput input;
  input.side = FileSide::Local;
  input.selection = &tab.local_selection;
  input.find = &tab.local_find;
  // Both callbacks capture locals of this function by reference, so `input` must not be kept
  // beyond this call.
  input.menu = [&](const FileListSelection& selection) {
    gui_local_file_menu(ui, can_upload, selection.size(), menu_slot);
  };
  input.status = [&] {
    const TabPanes& panes = tab_panes(*app.services.options, app.active());
    // Shown only while there is nothing to list yet; a reload that still has its old entries keeps
    // the normal summary.
    if (!panes.local_entries && panes.local_read) return std::string("Reading folder\xe2\x80\xa6");
    return file_list_pane_summary(app, FileSide::Local, rows, app.active().local_selection);
  };
  const std::vector<FileListAction> actions = file_list_pane_area(ui, app, *rows.rows, input);
  for (const FileListAction& action : actions) {
    // Checked before every action, because an earlier one may have left no tab and app.active()
    // needs one.
    if (app.workspace.tabs.empty()) break;
    local_pane_carry_out(app, *rows.rows, action);
  }
  if (menu_slot && !app.workspace.tabs.empty()) (void)local_pane_handle_command(app, *menu_slot);
}

// A name that gives no child path leaves the folder as it is.
void open_folder(const PaneParts& app, std::string_view name) {
  if (auto path = core::local_child_path(app.active().local_dir, name)) {
    gui_change_local_dir(app.services, app.workspace, app.dialogs, path->string());
  }
}

}  // namespace

void local_pane_ui(Ui& ui, const PaneParts& app) {
  // Also covers an empty workspace: with no tabs, 0 >= 0 returns here.
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  // Runs on each drawn frame, which is how a waiting folder gets its turn once the walk before it
  // has ended.
  start_pending_folder_scans(app);
  ConnectionTab& tab = app.active();
  TabPanes& panes = tab_panes(*app.services.options, tab);
  // A tab's folder is read the first time its pane is shown; a read still running is looked
  // at again soon.
  if (gui_take_local_folder_read(app.services, app.workspace, app.workspace.active_tab)) {
    ui.request_repaint(std::chrono::milliseconds(15));
  } else if (!panes.local_entries) {
    // Reached only when no read is running and there are no entries. Asking for a reload before
    // checking for a running read would start it anew on every frame.
    gui_reload_local_folder(app.services, app.workspace, app.workspace.active_tab);
  }
  // Handed over once: without the reset, each frame would overwrite whatever the user copied
  // since.
  if (panes.pending_clipboard) {
    ImGui::SetClipboardText(panes.pending_clipboard->c_str());
    panes.pending_clipboard.reset();
  }
  local_path_bar(ui, app, panes.local);
  // Submitting a path has just run a folder change, so the index is tested again before the list
  // asks for the active tab.
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  pane_list_area(app, ui, FileSide::Local, [&] { local_list_ui(ui, app); });
}

// Offers the action to the shared handlers first, then to the row handlers, and deals here only
// with what both declined. The first one to return true ends it, so no action is carried out
// twice.
void local_pane_carry_out(const PaneParts& app, const RowList& list, const FileListAction& action) {
  if (file_list_pane_common_action(app, FileSide::Local, action, &local_pane_handle_command)) {
    return;
  }
  const PaneRowHandlers handlers{[&app](const FileListRow& row) { open_folder(app, row.name); },
                                 [&app] { local_upload_selection(app, true); }, K::LocalEdit,
                                 K::LocalOpen, &local_pane_handle_command};
  if (file_list_pane_row_action(app, FileSide::Local, list, action, handlers)) return;
  switch (action.kind) {
    case FileListAction::Kind::Rename:
      local_rename_confirmed(app, action.old_name, action.new_name);
      return;
    case FileListAction::Kind::Dropped: {
      if (!action.payload) return;
      const fs::path folder(app.active().local_dir);
      // The shown folder is the target unless a row says otherwise. With /home/a shown, a drop on
      // the parent row goes to /home, one on the folder row docs to /home/a/docs, and one on no
      // row to /home/a.
      fs::path target = folder;
      if (const FileListRow* row = file_list_row_at(list, action.row)) {
        if (row->is_parent) {
          // A root such as "/" has no relative part and stays its own target.
          target = folder.has_relative_path() ? folder.parent_path() : folder;
        } else if (auto child = core::local_child_path(folder, row->name)) {
          target = *child;
        }
      }
      local_pane_drop(app, *action.payload, target);
      return;
    }
    default:
      return;
  }
}

// Nothing is carried out here: a chosen entry leaves its command in `slot` for the caller to run
// after drawing. Entries that act on the selection need at least one item, while those that
// concern the folder itself stay available without one.
void gui_local_file_menu(Ui& ui, bool can_upload, std::size_t n, std::optional<AppCommand>& slot) {
  const bool some = n > 0;
  ui_close_enclosing_popup(ui, "Upload", some && can_upload, AppCommand::local_upload(false), slot);
  ui_close_enclosing_popup(ui, "Add to transfers", some && can_upload,
                           AppCommand::local_upload(true), slot);
  ImGui::Separator();
  ui_close_enclosing_popup(ui, "Open", some, AppCommand::plain(K::LocalOpen), slot);
  ui_close_enclosing_popup(ui, "Edit", some, AppCommand::plain(K::LocalEdit), slot);
  ImGui::Separator();
  ui_close_enclosing_popup(ui, "New folder", true, AppCommand::plain(K::LocalMkdir), slot);
  ui_close_enclosing_popup(ui, "New folder and open it", true,
                           AppCommand::plain(K::LocalMkdirEnter), slot);
  ui_close_enclosing_popup(ui, "New file", true, AppCommand::plain(K::LocalNewFile), slot);
  ui_close_enclosing_popup(ui, "Reload", true, AppCommand::plain(K::LocalRefresh), slot);
  ImGui::Separator();
  ui_close_enclosing_popup(ui, "Delete", some, AppCommand::plain(K::LocalDelete), slot);
  // Exactly one, since the in-place rename takes a single old and new name.
  ui_close_enclosing_popup(ui, "Rename", n == 1, AppCommand::plain(K::LocalRename), slot);
  ui_close_enclosing_popup(ui, "Show in file manager", true,
                           AppCommand::plain(K::LocalShowInFileManager), slot);
}

}  // namespace quillon::gui
