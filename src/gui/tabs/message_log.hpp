#pragma once
// The message log panel: the active tab's log as coloured one-line rows, selectable, copied to
// the clipboard or cleared from the row menu. Only the rows in view are laid out, so the cost
// of a frame does not grow with the log.
#include <cstddef>
#include <deque>
#include <set>
#include <string>

#include "gui/state/connection_tab.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/widgets/theme.hpp"

namespace quillon::gui {

class Ui;

// The selected rows (indexes into the active tab's log), one set for every tab.
struct MessageLogState {
  std::set<std::size_t> selection;
};

// "HH:MM:SS " (local time) when `with_time`, the kind's label padded to 6 characters, the text.
std::string log_entry_to_text(const LogEntry& entry, bool with_time);
// The kind's colour; Note and List lines take the toolkit's text colour.
Color log_kind_color(core::LogKind kind, bool dark, Color text);
// The selected rows in ascending order, or every row when nothing is selected, joined by "\n".
std::string message_log_copy_text(const std::deque<LogEntry>& log,
                                  const std::set<std::size_t>& selection, bool with_time);

// The message log view.
void gui_message_log_panel(Ui& ui, AppServices& services, Workspace& workspace,
                           ViewStateStore& views);

}  // namespace quillon::gui
