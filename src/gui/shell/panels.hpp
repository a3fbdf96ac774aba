#pragma once
// The contents of the central area and the two bottom panels: the tab bar and the two file
// panes with their divider, the message-log panel, and the queue panel holding the queue
// view, the message log or both as the layout options say.
// Each slot's content is drawn by `draw_view`: the frame hands on the view list's.
#include <cstdint>
#include <functional>

#include "core/options.hpp"
#include "gui/shell/views.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/transfers/queue_view.hpp"
#include "gui/widgets/theme.hpp"

namespace quillon::gui {

class Ui;

// Draws the view of a slot in the space the panel gives it.
using DrawView = std::function<void(ViewSlot, Ui&)>;

// The tab bar (two or more tabs), then the panes in the order and arrangement of options
// "File Pane Swap" and "File Pane Layout"; the divider's drag moves the layout's split.
void gui_central_area(Ui& ui, const core::Options& options, UserDocuments& documents,
                      const Workspace& workspace, const DialogStack& dialogs,
                      const DrawView& draw_view);

// The new share of the first pane after a divider drag of `moved` points across `extent`
// points, clamped to 0.1 .. 0.9.
float pane_split_after_drag(float split, float extent, float moved);

// What the queue panel holds.
enum class QueuePanelContent : std::uint8_t {
  QueueOnly,
  QueueWithLogTab,  // the queue view with the message log as one more tab
  LogOnly,
  SideBySide,  // queue view on the left, message log on the right
};
QueuePanelContent queue_panel_content(bool log_on, std::int64_t position, bool queue_on);

void gui_log_panel_content(Ui& ui, float panel_height, float inset, const DrawView& draw_view);
void gui_queue_panel_content(Ui& ui, float panel_height, float inset, const core::Options& options,
                             bool log_on, std::int64_t position, Color border,
                             QueueViewState& queue_view, const DrawView& draw_view);

}  // namespace quillon::gui
