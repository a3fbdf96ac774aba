#pragma once
// The main window's state, split by owner: the program's services, the user's documents, the
// workspace, the dialog stack and the views' own state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/bridge.hpp"
#include "engine/runtime.hpp"
#include "engine/speed_limiter_fwd.hpp"
#include "gui/app/folder_jobs.hpp"
#include "gui/dialog.hpp"
#include "gui/layout.hpp"
#include "gui/session_standin.hpp"
#include "gui/view_state.hpp"
#include "queue/edit.hpp"
#include "queue/manager.hpp"
#include "storage/filters.hpp"
#include "storage/layout_store.hpp"
#include "storage/login.hpp"
#include "storage/queue_file.hpp"
#include "storage/session_log.hpp"
#include "storage/site_tree.hpp"
#include "storage/trust_store.hpp"

namespace quillon::gui {

// The settings files the start-up reads, in load order.
enum class SettingsFile : std::uint8_t {
  Settings,
  TrustStore,
  Sites,
  Bookmarks,
  Filters,
  RecentServers,
  Layout,
  Queue,
};

// What the program serves for the whole run: the engine runtime and its event channels, and
// the objects shared with every engine session (options, trust store, speed limiter, session
// ids) or kept by the window alone (saved sign-ins, the session log file).
struct AppServices {
  // The runtime is declared first so that it goes last: every session's handle is gone before
  // its worker threads stop.
  std::unique_ptr<engine::EngineRuntime> runtime;
  engine::EngineEventSender event_sender;
  engine::WindowEventReceiver event_receiver;
  engine::SpeedLimiterPtr speed_limiter;
  std::shared_ptr<storage::TrustStore> trust_store;
  core::OptionsPtr options;
  std::shared_ptr<std::atomic<std::uint64_t>> session_ids;
  std::unique_ptr<storage::LoginStore> login;
  std::unique_ptr<storage::SessionLogFile> session_log;
};

// The user's documents: what the settings files hold and a quit saves back.
struct UserDocuments {
  storage::SiteTrees sites;
  std::vector<core::Bookmark> bookmarks;
  storage::FilterData filters;
  std::vector<core::Site> recent_servers;
  storage::LayoutStore layout_store;
  WindowLayout layout;
  std::vector<std::string> load_errors;
  // Files that could not be loaded at start-up, with what was used in their place. A quit
  // leaves such a file alone unless its data changed during the run.
  std::set<SettingsFile> load_failed;
  std::vector<storage::SavedQueueGroup> restored_queue;  // what queue.xml gave, when it failed
};

// The workspace: what the user has open and running.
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

// The main window's state, owned by the window thread. Each part has one owner: `services`,
// `documents` and `workspace` above; the dialog stack; and `views`, where every view keeps
// its own state (gui/view_state.hpp). A dialog is built from copies of what it needs and
// writes back only when the user confirms.
struct DocCaptureMode;

struct AppState {
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  AppServices services;
  UserDocuments documents;
  Workspace workspace;
  std::vector<AppDialogPtr> dialogs;
  ViewStateStore views;

  bool attention_requested = false;
  std::optional<std::string> pending_url;
  std::optional<std::string> pending_site;
  bool quit_confirmed = false;
  // Documentation capture (gui/doc_capture); none in a normal run.
  std::unique_ptr<DocCaptureMode> doc_capture;

  ConnectionTab& active() { return workspace.tabs.at(workspace.active_tab); }
  const ConnectionTab& active() const { return workspace.tabs.at(workspace.active_tab); }
};

// The next session id (fetch and add 1).
std::uint64_t gui_next_session_id(AppState& state);
// A new engine session with the next id and the services every session shares.
engine::EngineHandle gui_spawn_engine_session(AppState& state);
// What starts other programs: the edited files' launcher (replaced in tests), else the system's.
platform::ProcessLauncher& gui_launcher(AppState& state);

}  // namespace quillon::gui
