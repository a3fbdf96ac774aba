#pragma once
// The workspace: what the user has open and running. The tabs, the queue's slots and the
// folder jobs each hold their sessions' handles, all adopted by the one session registry of
// the application state (gui/state/session_registry.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/events.hpp"
#include "gui/state/connection_tab.hpp"
#include "gui/state/folder_job.hpp"
#include "queue/edit.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

struct Workspace {
  queue::QueueManager queue;
  queue::EditedFiles edits;
  std::chrono::system_clock::time_point edit_check_time{};
  // Edited files saved since they were last offered for sending back, oldest first (an id
  // may stand more than once), and whether the window that offers them is open.
  std::deque<std::uint64_t> edits_changed;
  bool send_back_window_open = false;
  std::vector<ConnectionTab> tabs;
  std::size_t active_tab = 0;
  // Folder items of the queue being expanded, in order of creation.
  std::vector<FolderJob> folder_jobs;
  std::uint64_t traffic_received = 0;
  std::uint64_t traffic_sent = 0;
  std::optional<std::chrono::steady_clock::time_point> last_traffic;
  // Whether the queue had a transfer under way at the last frame.
  bool queue_running = false;
  // Engine events taken off the channel but not yet handled, in arrival order: the buffers
  // as the channel handed them over, the front one read from `event_backlog_head`. A flood is
  // worked through over several frames without ever moving the events it holds.
  std::deque<std::vector<engine::EngineEventPair>> event_backlog;
  std::size_t event_backlog_head = 0;
  std::chrono::system_clock::time_point last_second_step{};
  // How long a local folder reload waits for its read before a later frame takes it.
  std::chrono::milliseconds local_read_wait{5};
};

}  // namespace quillon::gui
