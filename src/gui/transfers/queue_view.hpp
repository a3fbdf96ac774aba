#pragma once
// The queue view in the transfers panel: the tabs "Up next", "Failed" and "Done" (and
// "Session log" when the message log lives in this panel), the table of the list shown, the
// selection, the context menu and the Delete key. The rows refer to the queue's items and are
// laid out only while in view, so that a long queue costs no more per frame than a short one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/app_command.hpp"
#include "gui/state/window_parts.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

// The queue view's own state: its current tab (0 Up next, 1 Failed, 2 Done, 3 Session log),
// the selected items, and whether the panel offers the message log as one more tab. Not saved.
struct QueueViewState {
  std::uint8_t tab = 0;
  std::set<std::uint64_t> selection;
  bool log_tab = false;
};

class Ui;

// What a queue menu entry (or the Delete key) asks for; carried out after the view is drawn.
struct QueueSetPriority {
  std::uint32_t priority = 2;  // 0 Lowest .. 4 Highest
};
struct QueueConflictRules {};
struct QueueSetCompletionAction {
  std::int64_t value = 0;  // option "Queue completion action"
};
struct QueueStopAndEmpty {};
using QueueMenuAction = std::variant<AppCommand, QueueSetPriority, QueueConflictRules,
                                     QueueSetCompletionAction, QueueStopAndEmpty>;

// The lists by tab index; a stored 3 without the log tab shows Done.
enum class QueueList : std::uint8_t { UpNext = 0, Failed = 1, Done = 2 };

// "Up next  N" (file items of every group, folders not counted), "Failed  N", "Done  N".
std::array<std::string, 3> queue_view_tab_labels(const queue::QueueManager& queue);

// One row of the table.
struct QueueViewRow {
  enum class Kind : std::uint8_t { Group, File, Folder };
  Kind kind = Kind::Group;
  const queue::QueueItem* item = nullptr;  // File and Folder rows
  // Group rows: the group whose label the row shows.
  const std::string* site_key = nullptr;
  const core::Server* server = nullptr;
};

// The rows of one list, found by index without building them all: a frame touches the rows
// in view and one entry per server group (for Failed, where a group row stands wherever the
// server changes, one comparison per failed entry).
class QueueRows {
 public:
  QueueRows(const queue::QueueManager& queue, QueueList list);
  std::size_t size() const { return size_; }
  QueueViewRow at(std::size_t row) const;

 private:
  struct Run {
    std::size_t first_row;  // the group row
    const std::string* site_key;
    const core::Server* server;
    const queue::QueueItemList* items;  // Up next
    std::size_t first_entry;            // Failed: index of the run's first entry
  };
  const queue::QueueManager* queue_;
  QueueList list_;
  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

// The text of a group row.
std::string queue_view_group_label(const queue::QueueManager& queue, const QueueViewRow& row);
// Column texts of item rows.
std::string queue_row_name(const queue::QueueItem& item);
std::string queue_row_route(const queue::QueueItem& item);
// The last column's text when no progress bar shows (empty for Waiting and Paused); for an item
// whose session waits for the user's answer to a question (`asking`), "Waiting for your
// answer…", with or without progress.
std::string queue_row_state_text(const queue::QueueItem& item, bool asking = false);
// The progress bar's fraction: offset over total (1 for a total of 0), 0 without a total.
float queue_row_fraction(const engine::TransferStatus& status);

// Carries out the action on the selection stored in the view's state.
void queue_view_execute(AppServices& services, Workspace& workspace, ViewStateStore& views,
                        DialogStack& dialogs, QueueMenuAction action);

// The "Command to run" prompt's check and its on-OK action.
std::optional<std::string> command_not_blank(const std::string& text);
void queue_completion_command_set(AppServices& services, std::string text);

// The queue view.
void queue_view_panel(Ui& ui, AppServices& services, Workspace& workspace, ViewStateStore& views,
                      DialogStack& dialogs);

// Asks before the queue is emptied (only when it holds a file item).
void queue_view_confirm_clear(Workspace& workspace, DialogStack& dialogs, bool stop);

// The six queue commands and starting or pausing the queue; false for any other command.
bool gui_handle_queue_command(Workspace& workspace, ViewStateStore& views, DialogStack& dialogs,
                              const AppCommand& command);

}  // namespace quillon::gui
