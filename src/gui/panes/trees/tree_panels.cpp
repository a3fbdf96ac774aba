/*
 * Draws the folder trees with ImGui and carries out what their rows ask for. A panel function
 * takes the active tab's tree state, sets up one frame object and lets a draw struct recurse from
 * the root rows, going down only into open folders. A row puts its click, drop or menu choice into
 * the frame's pending slot; after the scroll area is closed the panel hands that to the carry-out
 * function, which may change the state the rows were drawn from. Rename and delete first push a
 * dialog, so their reply functions run in a later frame and look up the active tab again.
 */
#include "gui/panes/trees/tree_panels.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/local_path.hpp"
#include "core/options.hpp"
#include "core/unicode.hpp"
#include "engine/session.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/pane_split.hpp"
#include "gui/file_list/table.hpp"
#include "gui/panes/local/local_commands.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/panes/remote/remote_pane.hpp"
#include "gui/panes/remote/remote_recursive.hpp"
#include "gui/panes/trees/folder_tree.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/local_folder.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "platform/local_files.hpp"

namespace quillon::gui {

namespace fs = std::filesystem;
using core::OptionId;
using Kind = TreeActionKind;

namespace {

// Row measures before scaling; each goes through Ui::pt where it is used.
constexpr float kIndent = 14;
constexpr float kExpander = 12;
constexpr float kIcon = 16;
constexpr float kGap = 4;
// One ID serves all rows, because the popup is opened and begun inside the row's PushID scope,
// which makes it differ from folder to folder.
constexpr const char* kMenuId = "tree_menu";

// One frame's drawing of a tree: the pending slot and whether the current row is to be
// scrolled into view.
template <class Path>
struct TreeFrame {
  std::optional<TreeAction<Path>> pending;
  // Points at the flag in the tree state, so a row that clears it ends the request for later
  // frames too. Both node methods dereference it unchecked, so a panel must set it before drawing.
  bool* scroll_pending = nullptr;
  DragPayloadPtr dragging;  // the file lists' drag under way, if any
};

// What every row does with its name: scroll into view, take a drop, open its context menu.
template <class Path, class Menu>
void row_name_actions(Ui& ui, TreeFrame<Path>& frame, const Path& folder, bool selected,
                      const Menu& menu) {
  // The flag outlives the frame: while the current folder has no row yet, for instance because a
  // parent is still being read, it stays set, and the first frame that draws the row scrolls it to
  // the middle.
  if (selected && frame.scroll_pending != nullptr && *frame.scroll_pending) {
    ImGui::SetScrollHereY(0.5f);
    *frame.scroll_pending = false;
  }
  if (const DragPayloadPtr& dragging = frame.dragging) {
    // During a drag the item it started from stays ImGui's active item, which makes a plain hover
    // test fail on other items; the flag lets the outline show all the same.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
      ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                          im_color(ui.palette().accent), 0, 0, Ui::pt(1));
    }
    if (ImGui::BeginDragDropTarget()) {
      // The type is taken from the current payload and handed straight back, so a payload of
      // whatever type matches. Without the before-delivery flag the accept call gives a result
      // only when the mouse is released, so hovering alone leaves the slot untouched. The items
      // dropped come from `dragging`, not from ImGui's payload.
      const ImGuiPayload* payload = ImGui::GetDragDropPayload();
      if (payload != nullptr &&
          ImGui::AcceptDragDropPayload(payload->DataType,
                                       ImGuiDragDropFlags_AcceptNoDrawDefaultRect) != nullptr &&
          ui.enabled()) {
        frame.pending = TreeAction<Path>{Kind::Drop, folder, dragging, false};
      }
      ImGui::EndDragDropTarget();
    }
  }
  if (ui.enabled() && ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup(kMenuId);
  // Called in every frame that draws the row, not just on the click, since ImGui needs an open
  // popup submitted again each frame.
  if (ImGui::BeginPopup(kMenuId)) {
    menu();
    ImGui::EndPopup();
  }
}

// Callers build the action for each entry in every frame the menu is open; it is moved into the
// slot only on a click with both the entry and the Ui enabled. The record call has to follow the
// item, because it describes the last one submitted.
template <class Path>
void tree_menu_item(TreeFrame<Path>& frame, Ui& ui, const char* text, bool enabled,
                    TreeAction<Path> action) {
  if (ImGui::MenuItem(text, nullptr, false, enabled) && enabled && ui.enabled()) {
    frame.pending = std::move(action);
    ImGui::CloseCurrentPopup();
  }
  ui.record_last(text, WidgetRole::MenuItem, false, enabled);
}

// Draws the child rows. A row out of sight takes its height only, unless it is open or is the
// row to scroll to (`keep`): a folder of thousands of subfolders costs little per frame.
template <class ChildOf, class Draw>
void tree_children(std::span<const std::string> names, const std::set<std::string>& keep,
                   const ChildOf& child_of, const Draw& draw) {
  const float height = ImGui::GetFrameHeight();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float pitch = height + spacing;
  const float x = ImGui::GetCursorScreenPos().x;
  std::size_t skipped = 0;
  // Turns the rows skipped so far into one blank item of the same height.
  const auto flush = [&] {
    if (skipped == 0) return;
    // ImGui adds one spacing after the blank item, so one is taken off here. With a row height of
    // 20 and spacing 4 the pitch is 24: three skipped rows give 3 * 24 - 4 = 68, and the added 4
    // puts the cursor at 72, where three drawn rows would have left it.
    ImGui::Dummy(ImVec2(1, static_cast<float>(skipped) * pitch - spacing));
    skipped = 0;
  };
  for (const std::string& name : names) {
    // Skipped rows have not moved the cursor yet, so their height is added by hand: with 5 skipped
    // at a pitch of 24, this row would start 120 below the cursor.
    const float y = ImGui::GetCursorScreenPos().y + static_cast<float>(skipped) * pitch;
    if (!ImGui::IsRectVisible(ImVec2(x, y), ImVec2(x + 1, y + height)) && !keep.contains(name)) {
      ++skipped;
      continue;
    }
    auto child = child_of(name);
    if (!child) continue;
    // The owed gap has to be laid out before the row, which draws itself at the cursor.
    flush();
    draw(*child);
  }
  // Rows skipped at the end need their height too, or the scroll range would stop at the last
  // drawn row.
  flush();
}

// The names of the children of `folder` that are open or are the current folder.
template <class Path, class ParentOf, class NameOf>
std::set<std::string> rows_to_keep(const std::set<Path>& expanded, const Path& folder,
                                   const Path& current, bool scroll, const ParentOf& parent_of,
                                   const NameOf& name_of) {
  // An open row can't be replaced by a single row's height: its subtree may be in view and is only
  // measured by drawing it.
  std::set<std::string> keep;
  for (const Path& open : expanded) {
    // A root counts as its own parent in both trees: parent_path of "/" is "/", and the remote
    // lookup falls back to the path itself. An open root therefore puts an empty name into its own
    // set.
    if (parent_of(open) == folder) keep.insert(name_of(open));
  }
  // Needed only while a scroll is pending, because scrolling to a row works from the submitted
  // item; at other times the current row may be skipped like its neighbours.
  if (scroll && parent_of(current) == folder) keep.insert(name_of(current));
  return keep;
}

// ---- Local tree ----

fs::path folder_of_text(const std::string& text) {
  fs::path path(text);
  // A trailing slash leaves the file name empty, so "/home/me/" becomes "/home/me" and compares
  // equal to the path a row builds with folder / name. "/" has no relative part and stays as it
  // is.
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

// Lives for one frame: it refers to locals of local_tree_panel and must not be kept beyond that
// call.
struct LocalTreeDraw {
  const PaneParts& app;
  Ui& ui;
  LocalTreeState& tree;
  const fs::path& current;
  bool show_hidden = false;
  bool can_upload = false;
  // One clock reading for the whole frame, so all folders are looked up against the same time.
  TreeClock::time_point now;
  TreeFrame<fs::path>& frame;

  void menu(const fs::path& folder, int depth) {
    using A = LocalTreeAction;
    // Both transfer entries send the same kind and differ only in the last field, which says
    // whether the queue is started.
    tree_menu_item(frame, ui, "Upload", can_upload, A{Kind::Transfer, folder, nullptr, true});
    tree_menu_item(frame, ui, "Add to transfers", can_upload,
                   A{Kind::Transfer, folder, nullptr, false});
    tree_menu_item(frame, ui, "New folder", true, A{Kind::NewFolder, folder, nullptr, false});
    tree_menu_item(frame, ui, "Reload", true, A{Kind::Reload, folder, nullptr, false});
    // Depth 0 is a root row, which can be neither deleted nor renamed from here.
    tree_menu_item(frame, ui, "Delete", depth > 0, A{Kind::Delete, folder, nullptr, false});
    tree_menu_item(frame, ui, "Rename", depth > 0, A{Kind::Rename, folder, nullptr, false});
  }

  // Draws one row and, when the folder is open, its children, coming back here through
  // tree_children with the depth raised by one. A closed folder returns before its subfolders are
  // looked up.
  void node(const fs::path& folder, int depth) {
    const bool expanded = tree.expanded.contains(folder);
    const bool selected = folder == current;
    // A root shows its whole path, as the file name of "/" is empty. Only the label goes through
    // utf8_repair; the actions carry the path unchanged, so they still name the folder on disk.
    const std::string label =
        core::utf8_repair(depth == 0 ? folder.string() : folder.filename().string());
    ImGui::PushID(folder.c_str());
    // The local tree passes true for has_children, because a closed folder's contents are not
    // known here; one without subfolders simply opens to no rows.
    const TreeRowResponse row = gui_tree_row(ui, depth, true, expanded, selected, label);
    if (row.expander) frame.pending = LocalTreeAction{Kind::Toggle, folder, nullptr, false};
    if (row.name) frame.pending = LocalTreeAction{Kind::Select, folder, nullptr, false};
    row_name_actions(ui, frame, folder, selected, [&] { menu(folder, depth); });
    ImGui::PopID();
    if (!expanded) return;
    // Held in a local for the whole loop: the nested node calls look up other folders in the same
    // tree while tree_children still reads these names through a span.
    const std::vector<std::string> names = local_subfolders(tree, folder, show_hidden, now);
    const auto keep = rows_to_keep(
        tree.expanded, folder, current, *frame.scroll_pending,
        [](const fs::path& p) { return p.parent_path(); },
        [](const fs::path& p) { return p.filename().string(); });
    tree_children(
        names, keep,
        [&](const std::string& name) -> std::optional<fs::path> {
          // Such names would lead back to this folder or to its parent, so they get no row.
          if (name.empty() || name == "." || name == "..") return std::nullopt;
          return folder / name;
        },
        [&](const fs::path& child) { node(child, depth + 1); });
  }
};

// ---- Remote tree ----

struct RemoteTreeDraw {
  Ui& ui;
  const ConnectionTab& tab;
  RemoteTreeState& tree;
  const core::ServerPath& current;
  // Read once per frame. It greys every menu entry, but does not hold back opening a row,
  // selecting it or dropping on it.
  bool busy = false;
  TreeFrame<core::ServerPath>& frame;

  void menu(const core::ServerPath& folder, int depth) {
    using A = RemoteTreeAction;
    tree_menu_item(frame, ui, "Download", !busy, A{Kind::Transfer, folder, nullptr, true});
    tree_menu_item(frame, ui, "Add to transfers", !busy, A{Kind::Transfer, folder, nullptr, false});
    tree_menu_item(frame, ui, "New folder", !busy, A{Kind::NewFolder, folder, nullptr, false});
    tree_menu_item(frame, ui, "Reload", !busy, A{Kind::Reload, folder, nullptr, false});
    tree_menu_item(frame, ui, "Delete", !busy && depth > 0,
                   A{Kind::Delete, folder, nullptr, false});
    tree_menu_item(frame, ui, "Rename", !busy && depth > 0,
                   A{Kind::Rename, folder, nullptr, false});
  }

  void node(const core::ServerPath& folder, int depth) {
    const bool expanded = tree.expanded.contains(folder);
    const bool selected = folder == current;
    // A closed folder not listed yet shows an expander whatever its children would be.
    static const std::vector<std::string> kNone;
    // Children are asked for only when the folder is open or its listing is cached. For a closed
    // folder in the cache the count is enough to decide about the expander.
    const std::vector<std::string>& children = expanded || tab.listing_cache.contains(folder)
                                                   ? remote_tree_children(tree, tab, folder)
                                                   : kNone;
    // The test for empty segments also guards back(), which needs at least one.
    const std::string label = depth == 0 || folder.segments.empty()
                                  ? core::server_path_display(folder)
                                  : folder.segments.back();
    // The full path serves as the ID, since the same folder name can occur under several parents.
    const std::string id = core::server_path_display(folder);
    ImGui::PushID(id.c_str());
    const TreeRowResponse row =
        gui_tree_row(ui, depth, remote_tree_has_children(tab, folder, children.size()), expanded,
                     selected, label);
    if (row.expander) frame.pending = RemoteTreeAction{Kind::Toggle, folder, nullptr, false};
    if (row.name) frame.pending = RemoteTreeAction{Kind::Select, folder, nullptr, false};
    row_name_actions(ui, frame, folder, selected, [&] { menu(folder, depth); });
    ImGui::PopID();
    if (!expanded) return;
    const auto keep = rows_to_keep(
        tree.expanded, folder, current, *frame.scroll_pending,
        [](const core::ServerPath& p) { return core::server_path_parent(p).value_or(p); },
        [](const core::ServerPath& p) {
          return p.segments.empty() ? std::string() : p.segments.back();
        });
    tree_children(
        children, keep,
        [&](const std::string& name) { return core::server_path_child(folder, name); },
        [&](const core::ServerPath& child) { node(child, depth + 1); });
  }
};

// Read anew each frame, so a changed option shows in the next one.
bool show_hidden_option(const PaneParts& app) {
  return core::options_get_int(*app.services.options, OptionId::ViewHiddenFiles) != 0;
}

// The tree's scroll area (both directions), reported to the probe under its identity.
void begin_tree_area(Ui& ui, const char* id) {
  // Measured before BeginChild, because afterwards the cursor and the free space are those of the
  // child. The caller must reach EndChild on every path, whatever BeginChild returned.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::GetContentRegionAvail();
  ui.record(id, WidgetRole::Panel, Rect{{at.x, at.y}, {at.x + size.x, at.y + size.y}});
  ImGui::BeginChild(id, ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
}

}  // namespace

// Places the parts by hand from the row's top left corner. Where Ui::pt leaves sizes unscaled, a
// row at depth 2 has its expander from 28 to 40, its icon from 44 to 60 and its name from 64 on.
TreeRowResponse gui_tree_row(Ui& ui, int depth, bool has_children, bool expanded, bool selected,
                             const std::string& label) {
  TreeRowResponse response;
  const ThemePalette& palette = ui.palette();
  const float height = ImGui::GetFrameHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Rounded to the nearest 1/32, a step a float holds exactly: 17.3 * 32 = 553.6 becomes 554,
  // which gives 17.3125.
  const float indent = std::round(Ui::pt(kIndent) * static_cast<float>(depth) * 32.0f) / 32.0f;
  const float side = Ui::pt(kExpander);
  // Centred, then floored to a whole offset: a height of 19 and a side of 12 give 3.5, so 3.
  const ImVec2 box(at.x + indent, at.y + std::floor((height - side) / 2));
  ImGui::SetCursorScreenPos(box);
  // Submitted even for a row without children, where nothing is painted and the click is ignored,
  // so that names line up at the same depth.
  const bool clicked = ImGui::InvisibleButton("##expander", ImVec2(side, side));
  if (has_children) {
    ui.record_last((expanded ? "Collapse " : "Expand ") + label, WidgetRole::Button);
    response.expander = clicked && ui.enabled();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    // The hover test still means the button here, since painting through the draw list submits no
    // item.
    const ImU32 fill = im_color(ImGui::IsItemHovered() ? palette.text : palette.text_muted);
    const float l = box.x;
    const float t = box.y;
    const float r = box.x + side;
    const float b = box.y + side;
    if (expanded) {
      painter->AddTriangleFilled(ImVec2(l + 2, t + 3), ImVec2(r - 2, t + 3),
                                 ImVec2((l + r) / 2, b - 2), fill);
    } else {
      painter->AddTriangleFilled(ImVec2(l + 3, t + 2), ImVec2(l + 3, b - 2),
                                 ImVec2(r - 2, (t + b) / 2), fill);
    }
  }
  const float icon = Ui::pt(kIcon);
  const ImVec2 icon_at(box.x + side + Ui::pt(kGap), at.y + std::floor((height - icon) / 2));
  gui_paint_icon(ImGui::GetWindowDrawList(), expanded ? IconKind::FolderOpen : IconKind::Folder,
                 Rect{{icon_at.x, icon_at.y}, {icon_at.x + icon, icon_at.y + icon}},
                 palette.accent);
  // The icon is only painted and moves no cursor, so the name's place is set by hand.
  ImGui::SetCursorScreenPos(ImVec2(icon_at.x + icon + Ui::pt(kGap), at.y));
  ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0, 0.5f));
  // At least the rest of the area, so a click right of a short name counts too; a longer name
  // widens the row and lets the area scroll sideways. With 200 free and 8 extra, a text of 150
  // gives 200 and one of 260 gives 268.
  const float width = std::max(ImGui::GetContentRegionAvail().x,
                               ImGui::CalcTextSize(label.c_str(), nullptr, false).x + Ui::pt(8));
  // The Selectable stands left of the && so that the name is drawn even when the Ui is disabled
  // and clicks don't count.
  response.name = ImGui::Selectable(gui_exact_label(label, "name").c_str(), selected, 0,
                                    ImVec2(width, height)) &&
                  ui.enabled();
  ImGui::PopStyleVar();
  ui.record_last(label, WidgetRole::NavItem, selected);
  return response;
}

void local_tree_panel(const PaneParts& app, Ui& ui) {
  // app.active() needs a valid index, so this test comes first.
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  ConnectionTab& tab = app.active();
  LocalTreeState& tree = tab_trees(app, tab).local;
  const TreeClock::time_point now = TreeClock::now();
  // Comes before the reveal and the drawing, so that folders read since the last frame can show in
  // this one.
  local_tree_take_reads(tree, now);
  // Only sets the flag; clearing it is left to the row that does the scrolling.
  if (local_tree_reveal(tree, tab.local_dir)) tree.scroll_pending = true;
  const fs::path current = folder_of_text(tab.local_dir);
  TreeFrame<fs::path> frame;
  frame.scroll_pending = &tree.scroll_pending;
  frame.dragging = file_list_current_drag(app.drag);
  // Aggregate initialisation: the values must follow the order of the struct's fields.
  LocalTreeDraw draw{app,
                     ui,
                     tree,
                     current,
                     show_hidden_option(app),
                     tab.state == TabConnectionState::Connected && tab.remote_path.has_value(),
                     now,
                     frame};
  begin_tree_area(ui, "local_tree");
  for (const fs::path& root : local_tree_roots(core::local_home_dir())) draw.node(root, 0);
  ImGui::EndChild();
  // Folders still being read show on a later frame.
  if (local_tree_reading(tree)) ui.request_repaint(std::chrono::milliseconds(30));
  // Must stay after the drawing: a toggle changes the expanded set that the rows were walking.
  if (frame.pending) local_tree_carry_out(app, *frame.pending);
}

void remote_tree_panel(const PaneParts& app, Ui& ui) {
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  ConnectionTab& tab = app.active();
  RemoteTreeState& tree = tab_trees(app, tab).remote;
  begin_tree_area(ui, "remote_tree");
  // This path has to close the scroll area as well, since it was opened above.
  if (!tab.remote_path || tab.state != TabConnectionState::Connected) {
    ui.text("Not connected");
    // Drops the child lists so that a later connection does not show them; the expanded set is
    // left alone here.
    tree.children.clear();
    ImGui::EndChild();
    return;
  }
  const core::ServerPath current = *tab.remote_path;
  if (remote_tree_reveal(tree, current)) tree.scroll_pending = true;
  TreeFrame<core::ServerPath> frame;
  frame.scroll_pending = &tree.scroll_pending;
  frame.dragging = file_list_current_drag(app.drag);
  RemoteTreeDraw draw{ui, tab, tree, current, tab.busy(), frame};
  // The server type decides what the root is, and unlike the local tree there is just one.
  draw.node(core::server_path_root(current.server_type), 0);
  ImGui::EndChild();
  if (frame.pending) remote_tree_carry_out(app, *frame.pending);
}

void pane_list_area(const PaneParts& app, Ui& ui, FileSide side,
                    const std::function<void()>& list) {
  const core::Options& options = *app.services.options;
  const bool local = side == FileSide::Local;
  // With the tree switched off the list is drawn without a split and without a test for an active
  // tab.
  if (core::options_get_int(options, local ? OptionId::ShowTreeLocal : OptionId::ShowTreeRemote) ==
      0) {
    list();
    return;
  }
  const bool side_by_side = core::options_get_int(options, OptionId::FilePaneLayout) == 1;
  WindowLayout& layout = app.documents.layout;
  pane_split(
      ui, local ? "local_tree_split" : "remote_tree_split", side_by_side,
      local ? layout.tree_split_local : layout.tree_split_remote,
      [&] { local ? local_tree_panel(app, ui) : remote_tree_panel(app, ui); },
      [&] {
        // The tree's callback carries out its action within this same frame, so the tab index is
        // tested again before the list relies on it.
        if (app.workspace.active_tab < app.workspace.tabs.size()) list();
      });
}

// ---- Actions ----

void local_tree_carry_out(const PaneParts& app, const LocalTreeAction& action) {
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  ConnectionTab& tab = app.active();
  const fs::path& folder = action.folder;
  switch (action.kind) {
    case Kind::Select:
      gui_change_local_dir(app.services, app.workspace, app.dialogs, folder.string());
      return;
    case Kind::Toggle:
      local_tree_toggle(tab_trees(app, tab).local, folder);
      return;
    case Kind::Drop:
      if (action.payload) local_pane_drop(app, *action.payload, folder);
      return;
    case Kind::Transfer: {
      if (!tab.remote_path) return;
      // Joins the folder's name to the remote path and takes the parent again, which checks that
      // the name can be used on the server. With /srv on the server and a local folder photos, the
      // child is /srv/photos and the target /srv. If either step gives nothing, the action ends
      // without a message.
      const auto child =
          core::server_path_child(*tab.remote_path, core::utf8_repair(folder.filename().string()));
      const auto target = child ? core::server_path_parent(*child) : std::nullopt;
      if (!target) return;
      // The span below points at this local, so it is valid only until the case ends.
      const LocalSelectionItem item{folder, true, std::nullopt};
      gui_upload_local_items(app, std::span(&item, 1), *target, action.start);
      return;
    }
    case Kind::Delete:
      // The reply comes in a later frame, when the action is gone, so the lambda holds its own
      // copy of the path.
      gui_ask_about_tab(
          app.workspace, app.dialogs, "Delete?",
          "Delete this folder and everything in it from this computer? This can't be undone.",
          MessageBoxButtons::YesNo,
          with_pane_parts([folder](const PaneParts& state, MessageBoxReply reply) {
            if (reply == MessageBoxReply::Yes) local_tree_delete_reply(state, folder);
          }));
      return;
    case Kind::Rename: {
      auto prompt =
          text_prompt_new("Rename", "New name:", core::utf8_repair(folder.filename().string()),
                          with_pane_parts([folder](const PaneParts& state, std::string name) {
                            local_tree_rename_reply(state, folder, name);
                          }));
      // Checks the name in the prompt; the reply tests it again through local_child_path when it
      // builds the target.
      prompt->set_validator(validate_local_name);
      gui_push_tab_question(app.workspace, app.dialogs, std::move(prompt));
      return;
    }
    case Kind::NewFolder:
      gui_new_local_folder(app, folder, false);
      return;
    case Kind::Reload:
      // Works on the whole tab: the clicked folder plays no part here. The tree's state is
      // forgotten first, then the pane's folder is read again.
      local_tree_forget_active(app);
      gui_reload_local_folder(app.services, app.workspace, app.workspace.active_tab);
      return;
  }
}

namespace {

void after_local_change(const PaneParts& app) {
  // A reply can arrive after the last tab was closed, and then there is nothing to refresh.
  if (app.workspace.tabs.empty()) return;
  local_tree_forget_active(app);
  gui_reload_local_folder(app.services, app.workspace, app.workspace.active_tab);
}

}  // namespace

void local_tree_delete_reply(const PaneParts& app, const fs::path& folder) {
  if (auto deleted = platform::delete_local_path(folder); !deleted) {
    gui_message_box(app.dialogs, "Error",
                    fmt::format("Could not delete {}: {}", folder.string(), deleted.error()));
  }
  // Runs after a failure too, since a delete that stops midway may already have removed part of
  // the folder.
  after_local_change(app);
}

void local_tree_rename_reply(const PaneParts& app, const fs::path& folder,
                             const std::string& name) {
  // Built from the folder's own parent, so a rename never moves it: "b" for /home/me/a gives
  // /home/me/b. An unusable name gives no target, and the disk is not touched.
  const auto target = core::local_child_path(folder.parent_path(), name);
  if (!target) {
    gui_message_box(
        app.dialogs, "Error",
        fmt::format("Could not rename {}: {}", folder.string(), "That isn't a valid name."));
  } else if (auto renamed = platform::rename_no_replace(folder, *target); !renamed) {
    gui_message_box(app.dialogs, "Error",
                    fmt::format("Could not rename {}: {}", folder.string(), renamed.error()));
  }
  after_local_change(app);
}

// The remote counterpart: apart from Select and Toggle it mostly hands over to the remote pane's
// commands, which want a parent folder and a name, so a path is often split in two here.
void remote_tree_carry_out(const PaneParts& app, const RemoteTreeAction& action) {
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  ConnectionTab& tab = app.active();
  const core::ServerPath& folder = action.folder;
  switch (action.kind) {
    case Kind::Select:
      // A listing the tree waits for would otherwise be kept from the pane.
      tab_trees(app, tab).remote.listing.erase(folder);
      gui_change_remote_dir(app.services, app.workspace, folder);
      return;
    case Kind::Toggle:
      remote_tree_toggle(app, tab, folder);
      return;
    case Kind::Drop:
      if (action.payload) remote_drop_items(app, *action.payload, folder);
      return;
    case Kind::Transfer: {
      const fs::path local(tab.local_dir);
      // The server's root has no name of its own, so its contents go straight into the local
      // folder; /srv/photos goes to /home/me/photos when the pane shows /home/me. The message
      // below may use back(), because the root always has a target.
      const auto target = folder.segments.empty()
                              ? std::optional<fs::path>(local)
                              : core::local_child_path(local, folder.segments.back());
      if (!target) {
        gui_message_box(
            app.dialogs, "Download",
            fmt::format("{} can't be a folder name on this computer.", folder.segments.back()));
        return;
      }
      remote_push_recursive_download(app.services, app.documents, app.workspace, folder, *target,
                                     action.start, true);
      return;
    }
    case Kind::Delete: {
      // The root has no entry in a parent that could be deleted.
      if (folder.segments.empty()) return;
      // /srv/photos is split into the parent /srv and the entry photos.
      const core::ServerPath parent = core::server_path_parent(folder).value_or(folder);
      gui_delete_remote_entries(app, parent, {{folder.segments.back(), true}}, false);
      return;
    }
    case Kind::Rename: {
      // Turned away here, as the prompt is filled in with the last segment.
      if (!core::server_path_parent(folder)) return;
      auto prompt =
          text_prompt_new("Rename", "New name:", folder.segments.back(),
                          pane_reply_for_active_tab(
                              app.workspace, [folder](const PaneParts& state, std::string name) {
                                remote_tree_rename_reply(state, folder, name);
                              }));
      prompt->set_validator(
          [](const std::string& name) { return validate_file_name(name, false); });
      gui_push_tab_question(app.workspace, app.dialogs, std::move(prompt));
      return;
    }
    case Kind::NewFolder:
      gui_ask_new_remote_folder(app, folder, false);
      return;
    case Kind::Reload:
      remote_tree_reload(app, tab, folder);
      return;
  }
}

void remote_tree_rename_reply(const PaneParts& app, const core::ServerPath& folder,
                              const std::string& name) {
  // Tested again because the tab may have been closed while the prompt was open.
  if (app.workspace.tabs.empty()) return;
  const auto parent = core::server_path_parent(folder);
  // The command names the same parent for the old and the new place, so the folder stays where it
  // is. The result of send is discarded, so nothing here waits for the server's answer.
  if (!parent || folder.segments.empty()) return;
  (void)app.active().handle.send(
      engine::RenameCommand{*parent, folder.segments.back(), *parent, name});
}

}  // namespace quillon::gui
