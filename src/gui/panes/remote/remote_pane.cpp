/*
 * Draws the active tab's remote side and turns what the user does there into folder changes,
 * uploads, downloads and engine commands. remote_pane_ui runs the path bar, the file list and the
 * desktop drop in that order, and tests the active tab index again before each later step, because
 * each of them calls for the active tab. Drawing the list yields actions that
 * remote_pane_carry_out works through afterwards, while the context menu fills a slot that is
 * acted on last. Renames and the listing of links go straight to the tab's session handle; other
 * work goes through functions shared with the rest of the window.
 */
#include "gui/panes/remote/remote_pane.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "core/local_path.hpp"
#include "core/options.hpp"
#include "engine/session.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/file_list/pane_area.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/pane_pieces.hpp"
#include "gui/file_list/path_bar.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/panes/local/local_commands.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/panes/remote/remote_recursive.hpp"
#include "gui/panes/trees/tree_panels.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;
using K = AppCommandKind;

constexpr std::string_view kDragTitle = "Drag and drop";

bool connected(const ConnectionTab& tab) { return tab.state == TabConnectionState::Connected; }

std::int64_t option(const PaneParts& app, OptionId id) {
  return core::options_get_int(*app.services.options, id);
}

// Header row: the server and the path field.
void remote_path_bar(Ui& ui, const PaneParts& app, ConnectionTab& tab, PaneState& pane) {
  const bool is_connected = connected(tab);
  const std::string label =
      is_connected && tab.site ? tab.site->server.host : std::string("Server");
  gui_icon_label(ui, IconKind::Server, label);
  ImGui::SameLine();
  path_text_set_and_remember(pane.path_bar, is_connected && tab.remote_path
                                                ? core::server_path_display(*tab.remote_path)
                                                : std::string());
  const auto submitted = path_bar_show(ui, pane.path_bar, "remote_path_recent", "remote_path");
  if (!submitted) return;
  if (!is_connected) {
    gui_message_box(app.dialogs, "Server", "Not connected.");
    return;
  }
  // How typed text is parsed depends on the server type, so the closest source wins: the current
  // path's type, then the site's, and Detect when there is neither.
  const core::ServerType type = tab.remote_path ? tab.remote_path->server_type
                                : tab.site      ? tab.site->server.server_type
                                                : core::ServerType::Detect;
  // Empty text isn't parsed: a path given nothing but the server type is passed on in its place.
  if (submitted->empty()) {
    core::ServerPath home;
    home.server_type = type;
    gui_change_remote_dir(app.services, app.workspace, home);
    return;
  }
  const auto path = core::server_path_parse(*submitted, type);
  if (!path) {
    gui_message_box(app.dialogs, "Server",
                    fmt::format("{} isn't a valid path on this server.", *submitted));
    return;
  }
  gui_change_remote_dir(app.services, app.workspace, *path);
}

void remote_list_ui(Ui& ui, const PaneParts& app) {
  ConnectionTab& tab = app.active();
  // Actions refer to rows by index, so the drawing, the status line and remote_pane_carry_out must
  // all work from this one set of rows.
  const SideRows rows =
      file_list_rows(*app.services.options, app.documents, app.workspace, FileSide::Remote);
  // The menu fills this while the list is being drawn; the command runs only at the end, so it
  // can't change the tab in the middle of drawing.
  std::optional<AppCommand> menu_slot;
  // The first value turns false while the tab is busy and the second doesn't, which keeps the link
  // entries of the menu usable during other work.
  const RemoteMenuState can{connected(tab) && !tab.busy(), connected(tab), tab_capabilities(tab)};
  PaneAreaInput input;
  input.side = FileSide::Remote;
  input.selection = &tab.remote_selection;
  input.find = &tab.remote_find;
  // Both closures refer to locals of this function, so `input` must not be kept beyond this call.
  input.menu = [&](const FileListSelection& selection) {
    gui_remote_file_menu(ui, selection.size(), can, menu_slot);
  };
  input.status = [&] { return remote_status_text(app, rows); };
  const std::vector<FileListAction> actions = file_list_pane_area(ui, app, *rows.rows, input);
  for (const FileListAction& action : actions) {
    // Carrying out an action needs an active tab, so the rest are dropped if an earlier one left
    // no tabs.
    if (app.workspace.tabs.empty()) break;
    remote_pane_carry_out(app, *rows.rows, action);
  }
  if (menu_slot && !app.workspace.tabs.empty()) (void)remote_pane_handle_command(app, *menu_slot);
}

// Files dropped from the desktop: taken when the pointer lies inside the pane (or is unknown).
void take_desktop_drop(Ui& ui, const PaneParts& app, ImVec2 min, ImVec2 max) {
  std::vector<std::string>& dropped = ui.input().dropped_files;
  if (dropped.empty() || !ui.enabled()) return;
  // The `false` turns off clipping to the current window, so the whole rectangle counts. A pointer
  // position ImGui doesn't know is taken as inside.
  if (ImGui::IsMousePosValid() && !ImGui::IsMouseHoveringRect(min, max, false)) return;
  std::vector<std::filesystem::path> paths(dropped.begin(), dropped.end());
  // Emptied before the connection is checked: a drop on a disconnected tab is used up here and
  // doesn't start an upload once the tab connects.
  dropped.clear();
  ConnectionTab& tab = app.active();
  if (!connected(tab) || !tab.remote_path) return;
  const core::ServerPath target = *tab.remote_path;
  gui_upload_local_items(app, local_items_of_paths(paths), target, true);
}

}  // namespace

void remote_pane_ui(Ui& ui, const PaneParts& app) {
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  // Called on each draw, so operations that had to wait because their tab was busy get another
  // chance without any event to trigger them.
  gui_start_next_recursive_op(app.services, app.workspace);
  remote_forget_finished_new_files(app);
  ConnectionTab& tab = app.active();
  TabPanes& panes = tab_panes(*app.services.options, tab);
  // Text left by earlier work is handed to the clipboard here, inside a frame, and reset so that
  // it is set once and doesn't overwrite what the user copies later.
  if (panes.pending_clipboard) {
    ImGui::SetClipboardText(panes.pending_clipboard->c_str());
    panes.pending_clipboard.reset();
  }
  // Measured before the path bar moves the cursor, so the drop area covers the bar as well as the
  // list. With the cursor at (10, 20) and 300 by 400 available, it reaches from (10, 20) to (310,
  // 420).
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  remote_path_bar(ui, app, tab, panes.remote);
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  pane_list_area(app, ui, FileSide::Remote, [&] { remote_list_ui(ui, app); });
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  take_desktop_drop(ui, app, min, ImVec2(min.x + avail.x, min.y + avail.y));
}

std::string remote_status_text(const PaneParts& app, const SideRows& rows) {
  ConnectionTab& tab = app.active();
  if (tab.state == TabConnectionState::Connecting) return "Connecting\xe2\x80\xa6";
  if (!connected(tab)) return "Not connected";
  // Without a listing, a known path and no pending connect mean that listing has failed; otherwise
  // the listing is still expected.
  if (!tab.remote_listing) {
    return tab.connect_pending || !tab.remote_path ? "Listing folder\xe2\x80\xa6"
                                                   : "Couldn't list this folder";
  }
  return file_list_pane_summary(app, FileSide::Remote, rows, tab.remote_selection);
}

void remote_pane_carry_out(const PaneParts& app, const RowList& list,
                           const FileListAction& action) {
  ConnectionTab& tab = app.active();
  // Actions are offered first to the handling common to both panes, then to the row handling, and
  // a true result ends the matter. Just what is left reaches the switch below.
  if (file_list_pane_common_action(app, FileSide::Remote, action, &remote_pane_handle_command)) {
    return;
  }
  const PaneRowHandlers handlers{[&app](const FileListRow& row) {
                                   remote_enter_folder(app, std::string(row.name), row.is_link);
                                 },
                                 [&app] { remote_download_selection(app, true, LinkChoice::Ask); },
                                 K::RemoteViewEdit, K::RemoteViewEdit, &remote_pane_handle_command};
  if (file_list_pane_row_action(app, FileSide::Remote, list, action, handlers)) return;
  switch (action.kind) {
    case FileListAction::Kind::Rename:
      remote_rename_confirmed(app, action.old_name, action.new_name);
      return;
    // The target starts as the current folder and a row under the pointer refines it. In /a/b, a
    // drop on the folder row "c" goes to /a/b/c, one on the parent row to /a, and one on no row
    // stays at /a/b. The target also stays as it is when no path can be formed.
    case FileListAction::Kind::Dropped: {
      if (!tab.remote_path || !action.payload) return;
      core::ServerPath target = *tab.remote_path;
      if (const FileListRow* row = file_list_row_at(list, action.row)) {
        const auto folder = row->is_parent ? core::server_path_parent(target)
                                           : core::server_path_child(target, row->name);
        if (folder) target = *folder;
      }
      remote_drop_items(app, *action.payload, target);
      return;
    }
    default:
      return;
  }
}

// A plain folder takes the usual route for changing folders. A link is sent to the session as a
// listing request, with the folder and the link's name kept apart.
void remote_enter_folder(const PaneParts& app, const std::string& name, bool is_link) {
  ConnectionTab& tab = app.active();
  if (!tab.remote_path) return;
  if (!is_link) {
    gui_change_remote_dir(app.services, app.workspace, *tab.remote_path, name);
    return;
  }
  // This branch bypasses gui_change_remote_dir and writes to the session handle itself, so it has
  // to check for a busy or connecting tab on its own.
  if (tab.busy_or_connecting()) return;
  (void)tab.handle.send(engine::ListCommand{*tab.remote_path, name, false, false,
                                            option(app, OptionId::ViewHiddenFiles) != 0});
}

void remote_drop_items(const PaneParts& app, const DragPayload& payload,
                       const core::ServerPath& target) {
  ConnectionTab& tab = app.active();
  // The payload holds bare names, which are resolved below against the active tab's local or
  // remote folder. Names from another tab would point at the wrong items.
  if (payload.tab_index != app.workspace.active_tab) {
    gui_message_box(app.dialogs, kDragTitle,
                    "Dragging between two different servers isn't supported yet.");
    return;
  }
  if (!connected(tab)) {
    gui_message_box(app.dialogs, kDragTitle, "Not connected.");
    return;
  }
  if (payload.from_local) {
    std::vector<std::filesystem::path> paths;
    for (const std::string& name : payload.names) {
      // A name that gives no valid child path is left out and the others are still uploaded.
      if (auto path = core::local_child_path(tab.local_dir, name)) paths.push_back(*path);
    }
    gui_upload_local_items(app, local_items_of_paths(paths), target, true);
    return;
  }
  if (!tab.remote_path) return;
  // From here on both ends are on the server and the drop is a move, which needs a target other
  // than the present folder.
  if (target == *tab.remote_path) {
    gui_message_box(app.dialogs, kDragTitle, "That's already where these items are.");
    return;
  }
  // All names are checked before the first rename is sent, so a refusal leaves nothing half moved.
  // With /a open, dropping "b" on /a/b/c is refused because /a/b lies above the target.
  for (const std::string& name : payload.names) {
    const auto child = core::server_path_child(*tab.remote_path, name);
    if (child && core::server_path_is_parent_of(*child, target, true)) {
      gui_message_box(app.dialogs, kDragTitle,
                      "A folder can't be moved into one of its own subfolders.");
      return;
    }
  }
  // A move is one rename per item that keeps the name and changes the folder: "x" dropped from /a
  // on /a/b goes from /a/x to /a/b/x.
  for (const std::string& name : payload.names) {
    (void)tab.handle.send(engine::RenameCommand{*tab.remote_path, name, target, name});
  }
}

// Entries for existing items need a selection, renaming needs exactly one item, and creating or
// reloading needs none. A chosen entry just stores its command in `slot`, which the caller carries
// out.
void gui_remote_file_menu(Ui& ui, std::size_t n, const RemoteMenuState& can,
                          std::optional<AppCommand>& slot) {
  const bool some = n > 0;
  const bool allowed = can.allowed;
  const bool is_connected = can.connected;
  ui_close_enclosing_popup(ui, "Download", some && allowed, AppCommand::remote_download(false),
                           slot);
  ui_close_enclosing_popup(ui, "Add to transfers", some && allowed,
                           AppCommand::remote_download(true), slot);
  ImGui::Separator();
  ui_close_enclosing_popup(ui, "View or edit", some && allowed,
                           AppCommand::plain(K::RemoteViewEdit), slot);
  ImGui::Separator();
  ui_close_enclosing_popup(ui, "New folder", allowed, AppCommand::plain(K::RemoteMkdir), slot);
  ui_close_enclosing_popup(ui, "New folder and open it", allowed,
                           AppCommand::plain(K::RemoteMkdirEnter), slot);
  ui_close_enclosing_popup(ui, "New file", allowed, AppCommand::plain(K::RemoteNewFile), slot);
  ui_close_enclosing_popup(ui, "Reload", allowed, AppCommand::plain(K::RemoteRefresh), slot);
  ImGui::Separator();
  ui_close_enclosing_popup(ui, "Delete", some && allowed, AppCommand::plain(K::RemoteDelete), slot);
  ui_close_enclosing_popup(ui, "Rename", n == 1 && allowed, AppCommand::plain(K::RemoteRename),
                           slot);
  // The link entries test the connection alone, not `allowed`, so they stay available while the
  // tab is busy.
  ui_close_enclosing_popup(ui, "Copy link", some && is_connected,
                           AppCommand::remote_copy_url(false), slot);
  ui_close_enclosing_popup(ui, "Copy link with password", some && is_connected,
                           AppCommand::remote_copy_url(true), slot);
  ui_close_enclosing_popup(ui, "Permissions\xe2\x80\xa6",
                           some && allowed && can.capabilities.permissions,
                           AppCommand::plain(K::RemoteChmod), slot);
}

}  // namespace quillon::gui
