#pragma once
// The contents of the central area and the two bottom panels: the tab bar and the two file
// panes with their divider, the message-log panel, and the queue panel holding the queue
// view, the message log or both as the layout options say.
#include <cstdint>

#include "core/options.hpp"
#include "gui/transfers/queue_view.hpp"
#include "gui/widgets/theme.hpp"

namespace quillon::gui {

struct AppState;
class Ui;

// The tab bar (two or more tabs), then the panes in the order and arrangement of options
// "File Pane Swap" and "File Pane Layout".
void gui_central_area(Ui& ui, AppState& state);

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

void gui_log_panel_content(Ui& ui, float panel_height, float inset, AppState& state);
void gui_queue_panel_content(Ui& ui, float panel_height, float inset, const core::Options& options,
                             bool log_on, std::int64_t position, Color border, AppState& state);

}  // namespace quillon::gui
