/*
 * Lays out the file panes and the bottom panels and leaves their contents to the `draw_view`
 * callback. gui_central_area draws the tab bar when there are several tabs, then both panes with a
 * draggable divider whose position is written back to the documents' layout. The queue panel first
 * lets queue_panel_content choose among four arrangements and then draws the queue view, the
 * message log or both. Sizes given in points go through Ui::pt before they reach the toolkit, and
 * mouse movement is divided by the zoom to get back to points.
 */
#include "gui/shell/panels.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "gui/prompts/tab_reply.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

// Thickness of the divider in points.
constexpr float kHandle = 8;

// One pane inside its card: a rounded window-coloured rectangle with a border, the content
// 8 points in from the sides and 6 from top and bottom.
void pane_slot(Ui& ui, const DrawView& draw_view, ViewSlot slot, const char* id, ImVec2 size) {
  const ThemePalette& p = ui.palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The fill goes first so that the border and the content lie on top of it.
  painter->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), im_color(p.window_bg),
                         Ui::pt(8));
  painter->AddRect(at, ImVec2(at.x + size.x, at.y + size.y), im_color(p.border), Ui::pt(8), 0,
                   Ui::pt(1));
  ui.record(id, WidgetRole::Panel, Rect{{at.x, at.y}, {at.x + size.x, at.y + size.y}});
  ImGui::SetCursorScreenPos(ImVec2(at.x + Ui::pt(8), at.y + Ui::pt(6)));
  // Dear ImGui reads a child size of 0 as "all that is left" and a negative one as a distance from
  // the far edge. A card 10 points wide would give 10 - 16 = -6, so the size stops at 1 pixel.
  const ImVec2 inner(std::max(1.0f, size.x - Ui::pt(16)), std::max(1.0f, size.y - Ui::pt(12)));
  // BeginChild returns false when nothing of the child is visible, so the drawing is skipped, but
  // EndChild is due in either case.
  if (ImGui::BeginChild(id, inner, false)) draw_view(slot, ui);
  ImGui::EndChild();
  // Back to the corner, then one blank item of the full card size: the layout goes on from the
  // card's edge, not from wherever the content ended.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(size);
}

// The divider between the panes: paints nothing, shows the resize cursor, returns the drag
// of this frame in points along its axis.
float divider(Ui& ui, bool vertical_line, ImVec2 size) {
  ImGui::InvisibleButton("##pane_divider", size);
  ui.record_last("pane_divider", WidgetRole::Other);
  // The active test keeps the resize cursor while a fast drag runs ahead of the narrow strip.
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
    ImGui::SetMouseCursor(vertical_line ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
  }
  if (!ImGui::IsItemActive() || !ui.enabled()) return 0;
  const ImVec2 delta = ImGui::GetIO().MouseDelta;
  // The mouse moves in pixels: at zoom 2, a move of 10 pixels counts as 5 points.
  return (vertical_line ? delta.x : delta.y) / ui_zoom();
}

// `split` is the share of whichever pane comes first, so swapping the panes leaves the divider in
// place and changes what is on each side.
void panes(Ui& ui, const DrawView& draw_view, float& split, bool stacked, bool swapped) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ViewSlot first = swapped ? ViewSlot::RemotePane : ViewSlot::LocalPane;
  const ViewSlot second = swapped ? ViewSlot::LocalPane : ViewSlot::RemotePane;
  // The ids go with the pane, not with its position, so the toolkit's state for a child, such as
  // its scroll position, moves along in a swap.
  const char* first_id = swapped ? "remote_pane" : "local_pane";
  const char* second_id = swapped ? "local_pane" : "remote_pane";
  const float handle = Ui::pt(kHandle);
  // Any spacing would come on top of the three sizes, which already add up to the whole area.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  if (!stacked) {
    // Rounded down to a whole pixel, and the second pane gets the remainder: with 1000 pixels, a
    // split of 0.5 and a handle of 8, the widths are 500, 8 and 492.
    const float first_width = std::floor(split * avail.x);
    pane_slot(ui, draw_view, first, first_id, ImVec2(first_width, avail.y));
    ImGui::SameLine(0, 0);
    const float moved = divider(ui, true, ImVec2(handle, avail.y));
    ImGui::SameLine(0, 0);
    pane_slot(ui, draw_view, second, second_id,
              ImVec2(std::max(1.0f, avail.x - first_width - handle), avail.y));
    // Changed only after both panes are drawn, so they use the same split within a frame and the
    // drag shows in the next one. Extent and movement are both in points.
    if (moved != 0) split = pane_split_after_drag(split, avail.x / ui_zoom(), moved);
  } else {
    const float first_height = std::floor(split * avail.y);
    pane_slot(ui, draw_view, first, first_id, ImVec2(avail.x, first_height));
    const float moved = divider(ui, false, ImVec2(avail.x, handle));
    pane_slot(ui, draw_view, second, second_id,
              ImVec2(avail.x, std::max(1.0f, avail.y - first_height - handle)));
    if (moved != 0) split = pane_split_after_drag(split, avail.y / ui_zoom(), moved);
  }
  ImGui::PopStyleVar();
}

// Opens the child only; the caller has to close it with EndChild.
void fixed_height_child(const char* id, float height_points) {
  ImGui::BeginChild(id, ImVec2(0, std::max(1.0f, Ui::pt(height_points))), false);
}

}  // namespace

// With split 0.5 and extent 1000, a move of 100 gives 0.6, while a move of 600 gives 1.1 and is
// cut to 0.9. An extent of 0 or less keeps the old split and avoids dividing by zero.
float pane_split_after_drag(float split, float extent, float moved) {
  if (extent <= 0) return split;
  return std::clamp((split * extent + moved) / extent, 0.1f, 0.9f);
}

// The order of the tests matters. Without the log in this panel the answer is the queue alone,
// even if `queue_on` is false; with the log here and the queue off, the log gets the panel at
// position 1 and 2 alike. Only with both on does position 2 mean a tab and any other non-zero
// value side by side.
QueuePanelContent queue_panel_content(bool log_on, std::int64_t position, bool queue_on) {
  if (!log_on || position == 0) return QueuePanelContent::QueueOnly;
  if (!queue_on) return QueuePanelContent::LogOnly;
  return position == 2 ? QueuePanelContent::QueueWithLogTab : QueuePanelContent::SideBySide;
}

void gui_central_area(Ui& ui, const core::Options& options, UserDocuments& documents,
                      const Workspace& workspace, const DialogStack& dialogs,
                      const DrawView& draw_view) {
  if (workspace.tabs.size() >= 2) {
    draw_view(ViewSlot::TabBar, ui);
    ImGui::Separator();
  }
  const bool swapped = core::options_get_int(options, OptionId::FilePaneSwap) != 0;
  const auto arrangement = core::options_get_int(options, OptionId::FilePaneLayout);
  // The panes of a tab with a question open are shown greyed and take nothing until it is
  // answered; the tab bar stays usable, and so do the other tabs.
  const bool held = gui_tab_question_open(dialogs, gui_active_session(workspace));
  // Two measures work together: BeginDisabled greys and blocks the toolkit's widgets, and the
  // copied Ui carries the same state to code that asks ui.enabled(), such as the divider. A Ui
  // that was already disabled stays so.
  Ui panes_ui = ui.with_enabled(ui.enabled() && !held);
  if (held) ImGui::BeginDisabled();
  // Arrangements 1 and 3 put the panes one above the other; any other value puts them side by
  // side.
  panes(panes_ui, draw_view, documents.layout.pane_split, arrangement == 1 || arrangement == 3,
        swapped);
  if (held) ImGui::EndDisabled();
}

void gui_log_panel_content(Ui& ui, float panel_height, float inset, const DrawView& draw_view) {
  fixed_height_child("message_log_content", panel_height - inset);
  draw_view(ViewSlot::MessageLog, ui);
  ImGui::EndChild();
}

void gui_queue_panel_content(Ui& ui, float panel_height, float inset, const core::Options& options,
                             bool log_on, std::int64_t position, Color border,
                             QueueViewState& queue_view, const DrawView& draw_view) {
  const bool queue_on = core::options_get_int(options, OptionId::ShowQueue) != 0;
  fixed_height_child("queue_panel_content", panel_height - inset);
  switch (queue_panel_content(log_on, position, queue_on)) {
    case QueuePanelContent::QueueOnly:
      // Each case that draws the queue view sets this first, so the view doesn't keep a log tab
      // from an earlier arrangement.
      queue_view.log_tab = false;
      draw_view(ViewSlot::QueueView, ui);
      break;
    case QueuePanelContent::QueueWithLogTab:
      queue_view.log_tab = true;
      draw_view(ViewSlot::QueueView, ui);
      break;
    case QueuePanelContent::LogOnly:
      draw_view(ViewSlot::MessageLog, ui);
      break;
    case QueuePanelContent::SideBySide: {
      // Taken before the first child is drawn, because the line and the second child are placed
      // from this corner.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 avail = ImGui::GetContentRegionAvail();
      // The 17 points are 8 of space, 1 for the line and 8 of space. At zoom 1 a width of 417
      // gives halves of 200, the line centred at 208.5 and the log starting at 217.
      const float half = (avail.x - Ui::pt(17)) / 2;
      queue_view.log_tab = false;
      if (ImGui::BeginChild("queue_side", ImVec2(half, avail.y), false)) {
        draw_view(ViewSlot::QueueView, ui);
      }
      ImGui::EndChild();
      const float x = at.x + half + Ui::pt(8.5f);
      ImGui::GetWindowDrawList()->AddLine(ImVec2(x, at.y), ImVec2(x, at.y + avail.y),
                                          im_color(border), Ui::pt(1));
      // Measured from the right edge, so the log ends flush with the panel.
      ImGui::SetCursorScreenPos(ImVec2(at.x + avail.x - half, at.y));
      if (ImGui::BeginChild("log_side", ImVec2(half, avail.y), false)) {
        draw_view(ViewSlot::MessageLog, ui);
      }
      ImGui::EndChild();
      break;
    }
  }
  ImGui::EndChild();
}

}  // namespace quillon::gui
