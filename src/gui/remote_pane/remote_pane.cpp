/*
 * Draws the server side of the active tab each frame: the path field, the file table and its
 * status line, then takes files dropped from the desktop. The table returns its events as actions,
 * and remote_pane_carry_out turns them into commands, folder changes, moves or uploads once the
 * table is drawn. Local files, dropped from the desktop or dragged from the local side, go through
 * local_upload_items and remote_upload_local_items into the transfer queue. Tabs may close along
 * the way, so the active tab is checked again between the stages.
 */
#include "gui/remote_pane/remote_pane.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/local_path.hpp"
#include "core/options.hpp"
#include "engine/session.hpp"
#include "gui/app_state.hpp"
#include "gui/dialogs/column_setup.hpp"
#include "gui/commands.hpp"
#include "gui/dialogs/pane_pieces.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/columns.hpp"
#include "gui/file_list/path_bar.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/file_list/table.hpp"
#include "gui/icons.hpp"
#include "gui/message_box.hpp"
#include "gui/remote_pane/remote_commands.hpp"
#include "gui/remote_pane/remote_recursive.hpp"
#include "gui/ui.hpp"
#include "gui/widgets.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;
using K = AppCommandKind;

constexpr std::string_view kDragTitle = "Drag and drop";

bool connected(const ConnectionTab& tab) { return tab.state == TabConnectionState::Connected; }

std::int64_t option(const AppState& app, OptionId id) {
  return core::options_get_int(*app.services.options, id);
}

void run(AppState& app, AppCommand command) { gui_execute_command(app, std::move(command)); }

// Header row: the server and the path field.
void remote_path_bar(Ui& ui, AppState& app, ConnectionTab& tab, PaneState& pane) {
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
    gui_message_box(app, "Server", "Not connected.");
    return;
  }
  // The same text can mean different paths on different server types, so the type comes from the
  // folder now open, else from the site, and only without both is it left to detection.
  const core::ServerType type = tab.remote_path ? tab.remote_path->server_type
                                : tab.site      ? tab.site->server.server_type
                                                : core::ServerType::Detect;
  if (submitted->empty()) {
    core::ServerPath home;
    home.server_type = type;
    gui_change_remote_dir(app, home);
    return;
  }
  const auto path = core::server_path_parse(*submitted, type);
  if (!path) {
    gui_message_box(app, "Server",
                    fmt::format("{} isn't a valid path on this server.", *submitted));
    return;
  }
  gui_change_remote_dir(app, *path);
}

// The config points at the caller's columns rather than copying them, so they must outlive the
// table call; through that pointer the table can change what remote_list_ui saves afterwards.
FileListConfig list_config(AppState& app, FileListColumns& columns, const PaneState& pane) {
  const core::Options& options = *app.services.options;
  FileListConfig config;
  config.date_format = core::options_get_string(options, OptionId::DateFormat);
  config.time_format = core::options_get_string(options, OptionId::TimeFormat);
  config.id = "remote_list";
  config.columns = &columns;
  config.size = size_formatter_from_options(options);
  config.tab_index = app.workspace.active_tab;
  config.side = FileSide::Remote;
  config.sort = pane.sort;
  config.comparison = app.active().comparison;
  config.drag_enabled = core::options_get_int(options, OptionId::DragAndDropDisabled) == 0;
  config.keyboard_allowed = app.dialogs.empty();
  return config;
}

void remote_list_ui(Ui& ui, AppState& app) {
  ConnectionTab& tab = app.active();
  TabPanes& panes = tab_panes(app, tab);
  PaneState& pane = panes.remote;
  const SideRows rows = file_list_rows(app, FileSide::Remote);

  const bool status_bar = option(app, OptionId::FilelistStatusBar) != 0;
  const float line = ImGui::GetFrameHeightWithSpacing();
  // Lines kept free below the table: with 24-pixel lines, the status bar and the find field take
  // 48, so a 400-pixel area leaves 352 for the rows.
  float reserve = status_bar ? line : 0;
  if (!tab.remote_find.empty()) reserve += line;
  const ImVec2 avail = ImGui::GetContentRegionAvail();

  FileListColumns columns = file_list_load_columns(*app.services.options, FileSide::Remote);
  const FileListConfig config = list_config(app, columns, pane);
  // The menu only puts its pick here; it runs after the table is drawn, when changing the listing
  // or the tabs can no longer disturb the drawing.
  std::optional<AppCommand> menu_slot;
  const bool allowed = connected(tab) && !tab.busy();
  const bool is_connected = connected(tab);
  const FileListMenu menu = [&](const FileListSelection& selection) {
    gui_remote_file_menu(ui, selection.size(), allowed, is_connected, menu_slot);
  };
  std::vector<FileListAction> actions;
  // Dear ImGui reads a child height of 0 or less as relative to the space left over, so a pane too
  // low for the table still asks for 1 pixel. EndChild is due even when BeginChild returns false.
  if (ImGui::BeginChild("remote_table", ImVec2(avail.x, std::max(1.0f, avail.y - reserve)))) {
    actions = file_list_table(ui, config, *rows.rows, tab.remote_selection, pane, tab.remote_find,
                              panes.comparison_scroll, menu);
  }
  ImGui::EndChild();
  file_list_save_columns(columns, *app.services.options, FileSide::Remote);

  if (!tab.remote_find.empty()) {
    file_list_find_field(ui, tab.remote_find, pane.find_focused);
  } else {
    pane.find_focused = false;
  }
  if (status_bar) ui.text(remote_status_text(app, rows));

  for (const FileListAction& action : actions) {
    // An action may close the last tab, and remote_pane_carry_out needs an active one.
    if (app.workspace.tabs.empty()) break;
    remote_pane_carry_out(app, *rows.rows, action);
  }
  if (menu_slot && !app.workspace.tabs.empty()) run(app, std::move(*menu_slot));
}

// Files dropped from the desktop: taken when the pointer lies inside the pane (or is unknown).
void take_desktop_drop(Ui& ui, AppState& app, ImVec2 min, ImVec2 max) {
  std::vector<std::string>& dropped = ui.input().dropped_files;
  if (dropped.empty()) return;
  if (ImGui::IsMousePosValid() && !ImGui::IsMouseHoveringRect(min, max, false)) return;
  std::vector<std::filesystem::path> paths(dropped.begin(), dropped.end());
  // Taken from the input now, so the same drop isn't handled again next frame; on a tab without a
  // connection it is used up without an upload.
  dropped.clear();
  ConnectionTab& tab = app.active();
  if (!connected(tab) || !tab.remote_path) return;
  const auto items = local_upload_items(paths);
  remote_upload_local_items(app, items, *tab.remote_path, true);
}

}  // namespace

void remote_pane_ui(Ui& ui, AppState& app) {
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  gui_start_next_recursive_op(app);
  remote_forget_finished_new_files(app);
  ConnectionTab& tab = app.active();
  TabPanes& panes = tab_panes(app, tab);
  // Copied once and reset; left set, it would overwrite whatever the user copies later, frame
  // after frame.
  if (panes.pending_clipboard) {
    ImGui::SetClipboardText(panes.pending_clipboard->c_str());
    panes.pending_clipboard.reset();
  }
  // Measured before anything is drawn, so the drop area covers the path field as well as the
  // table: from (400, 100) with 600 by 500 free it reaches (1000, 600).
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  remote_path_bar(ui, app, tab, panes.remote);
  // The tab reference may no longer hold after the path bar has acted, so the index is tested and
  // the list fetches the tab anew.
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  remote_list_ui(ui, app);
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  take_desktop_drop(ui, app, min, ImVec2(min.x + avail.x, min.y + avail.y));
}

// Tests run from the least to the most complete state. Connected without a listing means still
// loading while a connect is pending or no folder is known, and a failed listing once a folder is
// known. Only with a listing are totals computed.
std::string remote_status_text(AppState& app, const SideRows& rows) {
  ConnectionTab& tab = app.active();
  if (tab.state == TabConnectionState::Connecting) return "Connecting\xe2\x80\xa6";
  if (!connected(tab)) return "Not connected";
  if (!tab.remote_listing) {
    return tab.connect_pending || !tab.remote_path ? "Listing folder\xe2\x80\xa6"
                                                   : "Couldn't list this folder";
  }
  PaneState& pane = tab_panes(app, tab).remote;
  const ListTotals& selected = selection_totals(pane.selection_totals, rows.rows,
                                                tab.remote_selection, pane.selection_version);
  return file_list_status_text(rows.rows->totals, selected, rows.hidden,
                               size_formatter_from_options(*app.services.options));
}

void remote_pane_carry_out(AppState& app, const RowList& list, const FileListAction& action) {
  ConnectionTab& tab = app.active();
  // An index outside the list gives null just like a missing one, so the cases below need a single
  // test.
  const auto row_at = [&list](const std::optional<std::size_t>& i) -> const FileListRow* {
    return i && *i < list.rows.size() ? &list.rows[*i] : nullptr;
  };
  switch (action.kind) {
    case FileListAction::Kind::DoubleClicked: {
      const FileListRow* row = row_at(action.row);
      if (row == nullptr || row->is_placeholder) return;
      if (row->is_parent) {
        run(app, AppCommand::plain(K::RemoteGoUp));
      } else if (row->is_dir) {
        // 0 opens the folder, 1 downloads the selection, and other values do nothing. The parent
        // row never gets here, so it goes up whatever this option says.
        switch (option(app, OptionId::DirDoubleclickAction)) {
          case 0:
            remote_enter_folder(app, row->name, row->is_link);
            break;
          case 1:
            remote_download_selection(app, true, LinkChoice::Ask);
            break;
          default:
            break;
        }
      } else {
        switch (option(app, OptionId::FileDoubleclickAction)) {
          case 0:
            remote_download_selection(app, true, LinkChoice::Ask);
            break;
          case 1:
            run(app, AppCommand::plain(K::RemoteViewEdit));
            break;
          default:
            break;
        }
      }
      return;
    }
    // Unlike a double-click, activation ignores both double-click options: a folder is entered and
    // a file goes to view or edit.
    case FileListAction::Kind::Activate: {
      const FileListRow* row = row_at(action.row);
      if (row == nullptr || row->is_placeholder) return;
      if (row->is_parent) {
        run(app, AppCommand::plain(K::RemoteGoUp));
      } else if (row->is_dir) {
        remote_enter_folder(app, row->name, row->is_link);
      } else {
        run(app, AppCommand::plain(K::RemoteViewEdit));
      }
      return;
    }
    case FileListAction::Kind::SortBy: {
      if (tab.comparison) {
        gui_message_box_plain(app, "Side-by-side diff", "Sorting is locked while the diff is on.");
        return;
      }
      PaneState& pane = tab_panes(app, tab).remote;
      pane.sort = file_list_apply_sort_by(pane.sort, action.column, *app.services.options,
                                          FileSide::Remote);
      return;
    }
    case FileListAction::Kind::OpenColumnSetup:
      gui_open_column_setup(app, FileSide::Remote);
      return;
    case FileListAction::Kind::Rename:
      remote_rename_confirmed(app, action.old_name, action.new_name);
      return;
    case FileListAction::Kind::Delete:
      run(app, AppCommand::plain(K::RemoteDelete));
      return;
    case FileListAction::Kind::GoUp:
      run(app, AppCommand::plain(K::RemoteGoUp));
      return;
    case FileListAction::Kind::StartRename:
      run(app, AppCommand::plain(K::RemoteRename));
      return;
    case FileListAction::Kind::FindRefused:
      gui_message_box_plain(app, "Side-by-side diff", "Type-to-find is off while the diff is on.");
      return;
    case FileListAction::Kind::Dropped: {
      if (!tab.remote_path || !action.payload) return;
      core::ServerPath target = *tab.remote_path;
      if (const FileListRow* row = row_at(action.row)) {
        const auto folder = row->is_parent ? core::server_path_parent(target)
                                           : core::server_path_child(target, row->name);
        if (folder) target = *folder;
      }
      remote_drop_items(app, *action.payload, target);
      return;
    }
  }
}

void remote_enter_folder(AppState& app, const std::string& name, bool is_link) {
  ConnectionTab& tab = app.active();
  if (!tab.remote_path) return;
  // A plain folder takes the usual route for changing folders. A link is listed directly, by
  // current path and name, and only while the tab is neither busy nor connecting; otherwise the
  // request is dropped.
  if (!is_link) {
    gui_change_remote_dir(app, *tab.remote_path, name);
    return;
  }
  if (tab.busy_or_connecting()) return;
  (void)engine::engine_handle_send(
      tab.handle, engine::ListCommand{*tab.remote_path, name, false, false,
                                      option(app, OptionId::ViewHiddenFiles) != 0});
}

// Local names become uploads, and remote ones become renames into the target folder. The refusals
// come first, so a message box here means nothing was queued or moved.
void remote_drop_items(AppState& app, const DragPayload& payload, const core::ServerPath& target) {
  ConnectionTab& tab = app.active();
  if (payload.tab_index != app.workspace.active_tab) {
    gui_message_box(app, kDragTitle, "Dragging between two different servers isn't supported yet.");
    return;
  }
  if (!connected(tab)) {
    gui_message_box(app, kDragTitle, "Not connected.");
    return;
  }
  if (payload.from_local) {
    std::vector<std::filesystem::path> paths;
    for (const std::string& name : payload.names) {
      // Names that don't form a path under the local folder are left out, and the rest still
      // upload.
      if (auto path = core::local_child_path(tab.local_dir, name)) paths.push_back(*path);
    }
    const auto items = local_upload_items(paths);
    remote_upload_local_items(app, items, target, true);
    return;
  }
  if (!tab.remote_path) return;
  if (target == *tab.remote_path) {
    gui_message_box(app, kDragTitle, "That's already where these items are.");
    return;
  }
  // Every name is tested before the first rename is sent, so one bad item stops the whole move.
  // Dragging a from /srv to /srv/a/b is refused, as /srv/a lies above the target.
  for (const std::string& name : payload.names) {
    const auto child = core::server_path_child(*tab.remote_path, name);
    if (child && core::server_path_is_parent_of(*child, target, true)) {
      gui_message_box(app, kDragTitle, "A folder can't be moved into one of its own subfolders.");
      return;
    }
  }
  // A move is a rename that keeps the name and changes the folder, as for report.txt from /srv to
  // /srv/old.
  for (const std::string& name : payload.names) {
    (void)engine::engine_handle_send(tab.handle,
                                     engine::RenameCommand{*tab.remote_path, name, target, name});
  }
}

std::vector<LocalUploadItem> local_upload_items(std::span<const std::filesystem::path> paths) {
  std::vector<LocalUploadItem> out;
  for (const std::filesystem::path& path : paths) {
    struct stat info {};
    // lstat looks at a link itself, so a link to a folder is not marked as one. A path that can't
    // be read, such as a file deleted since the drop, is skipped.
    if (::lstat(path.c_str(), &info) != 0) continue;
    LocalUploadItem item;
    item.path = path;
    item.is_dir = S_ISDIR(info.st_mode);
    if (!item.is_dir) item.size = static_cast<std::uint64_t>(info.st_size);
    out.push_back(std::move(item));
  }
  return out;
}

// Queues files and folders under target with the tab's server and credentials, so a tab without a
// site queues nothing. With target /srv, the file /home/u/a.txt gets remote_path /srv and
// remote_name a.txt, while the folder /home/u/pics gets remote_path /srv/pics and no name.
void remote_upload_local_items(AppState& app, std::span<const LocalUploadItem> items,
                               const core::ServerPath& target, bool start_processing) {
  ConnectionTab& tab = app.active();
  if (!tab.site) return;
  std::vector<queue::QueueItem> uploads;
  for (const LocalUploadItem& local : items) {
    const std::string name = local.path.filename().string();
    if (local.is_dir) {
      // A folder item: the window's folder job walks the tree and queues its files.
      const auto folder = core::server_path_child(target, name);
      if (!folder) {
        gui_log(
            app, core::LogKind::Error,
            fmt::format("{}: the server can't take a folder of that name.", local.path.string()));
        continue;
      }
      queue::QueueItem item;
      item.folder = true;
      item.download = false;
      item.local_path = local.path.string();
      item.remote_path = *folder;
      uploads.push_back(std::move(item));
      continue;
    }
    queue::QueueItem item;
    item.local_path = local.path.string();
    item.remote_path = target;
    item.remote_name = name;
    item.size = local.size;
    item.download = false;
    uploads.push_back(std::move(item));
  }
  if (uploads.empty()) return;
  queue::queue_add_items(app.workspace.queue, tab.site_path, tab.site->server,
                         tab.site->credentials, std::move(uploads));
  // With false the items are added and the queue is left running or stopped as it was.
  if (start_processing) queue::queue_set_processing(app.workspace.queue, true);
}

// Draws the entries of the list's context menu and leaves the pick in slot for remote_list_ui to
// run. Entries for selected items need n > 0, Rename exactly one, and entries that create or
// reload work with no selection.
void gui_remote_file_menu(Ui& ui, std::size_t n, bool allowed, bool is_connected,
                          std::optional<AppCommand>& slot) {
  const bool some = n > 0;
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
  // Copying a link needs a connection but not an idle session, so both copy entries stay available
  // while the tab is busy.
  ui_close_enclosing_popup(ui, "Copy link", some && is_connected,
                           AppCommand::remote_copy_url(false), slot);
  ui_close_enclosing_popup(ui, "Copy link with password", some && is_connected,
                           AppCommand::remote_copy_url(true), slot);
  ui_close_enclosing_popup(ui, "Permissions\xe2\x80\xa6", some && allowed,
                           AppCommand::plain(K::RemoteChmod), slot);
}

}  // namespace quillon::gui
