#pragma once
// A window tab: one connection with its own engine session, the folders its two panes show,
// its message log, and the walks it runs. This file holds the record and what a tab does to
// itself alone; what needs the rest of the window (opening and closing tabs, connecting,
// changing folders) is in gui/tabs/.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/capabilities.hpp"
#include "engine/events.hpp"
#include "engine/tls_details.hpp"
#include "gui/state/listing_map.hpp"
#include "gui/state/session_registry.hpp"
#include "gui/walks/folder_scan.hpp"
#include "gui/walks/recursive_op.hpp"
#include "storage/session_log.hpp"

namespace quillon::queue {
struct QueueManager;
}

namespace quillon::gui {

struct TabPanes;  // gui/file_list/tab_panes.hpp

using LogEntry = storage::SessionLogEntry;

enum class TabConnectionState : std::uint8_t { NotConnected = 0, Connecting = 1, Connected = 2 };

inline constexpr std::size_t kMessageLogTrimAbove = 5500;
inline constexpr std::size_t kMessageLogKeep = 5000;

struct ConnectionTab {
  SessionHandle handle;  // adopted by the window's session registry as the tab's
  TabConnectionState state = TabConnectionState::NotConnected;
  std::optional<core::Site> site;  // server and sign-in, once a connection was made
  std::string site_path;           // the saved site it was opened from, if any
  std::vector<core::Bookmark> places;
  std::optional<core::ServerPath> remote_path;
  std::optional<core::ServerPath> pending_remote_path;  // to list once connected
  std::string local_dir;
  std::set<std::string> local_selection;
  std::string local_find;
  bool sync_browsing = false;
  bool comparison = false;
  bool filter = false;
  std::optional<engine::TlsDetails> tls;
  std::deque<LogEntry> message_log;
  // The first line of the message log the status bar may still show: the lines before it
  // told of a state that has changed since (see tab_status_moved_on).
  std::size_t status_from = 0;

  // Set by connecting, cleared by the first listing, a failed connect or a failed listing
  // (which then falls back to the home folder once).
  bool connect_pending = false;
  // The question the session asked last, until its command finishes.
  std::optional<engine::PromptEvent> pending_prompt;
  std::optional<engine::TransferStatus> transfer_status;
  // What the remote pane shows: the current listing, its selection and find text, and a
  // generation that rises with every new listing.
  std::optional<engine::DirListing> remote_listing;
  // The shown listing came from the session's cache, made earlier than it was asked for: the
  // pane says so, with the time it was made.
  bool remote_listing_cached = false;
  std::set<std::string> remote_selection;
  std::string remote_find;
  std::uint64_t remote_generation = 0;
  // Every listing the session reported, by folder (the remote folder tree reads it).
  ListingMap listing_cache;
  // Linked browsing's anchor: a local folder and the remote folder that go together.
  std::optional<std::pair<std::string, core::ServerPath>> sync_anchor;
  // The walk of a remote tree running over this tab's session, and those waiting for it.
  std::optional<RecursiveOperation> recursive_op;
  std::deque<RecursiveOperation> waiting_ops;
  std::vector<std::pair<core::ServerPath, engine::DirEntry>> search_results;
  // The file panes' own state for this tab, made by the panes on first use.
  std::shared_ptr<TabPanes> panes;
  // The local folder walk of an upload from this tab, and the tab's operation mode when it
  // started (1: the queue is started for its files).
  std::optional<FolderScan> upload_walk;
  std::uint8_t upload_walk_mode = 0;
  // The walk's server folder when the tab's listing of its parent did not show it: it, and so
  // every folder below it, is taken for absent, and the queue's sessions are told they are
  // empty (once they have found it absent still) instead of listing them.
  std::optional<core::ServerPath> upload_walk_absent_folder;
  // Folders of uploads waiting for the walk slot above, oldest first, and whether the queue is
  // started once their files are queued.
  std::deque<PendingFolderUpload> pending_folder_uploads;
  bool start_after_scan = false;
  // A finished transfer changed the server folder the remote pane shows (or one below it): the
  // pane reads it again once the session is idle, at most once a second. (The local pane
  // follows its folder itself: TabPanes.)
  bool remote_changed = false;
  std::chrono::steady_clock::time_point remote_reread_at{};

  bool busy() const { return handle.is_busy(); }
  bool busy_or_connecting() const { return busy() || state == TabConnectionState::Connecting; }
};

ConnectionTab gui_tab_new(SessionHandle handle, std::string local_dir);
std::string gui_tab_title(const ConnectionTab& tab);
// What the backend of the tab's connection can do (engine/protocol_registry.hpp); nothing
// while the tab is not connected.
engine::BackendCapabilities tab_capabilities(const ConnectionTab& tab);
void message_log_push(ConnectionTab& tab, LogEntry entry);
// What the tab's status line said is over: the tab disconnected, its folder was listed, or the
// queue started again. The status bar then shows the connection state until a newer Note or
// Error line comes. With `keep_error`, a newest line that is an error stays: it says why.
void tab_status_moved_on(ConnectionTab& tab, bool keep_error);
// The tab is no longer connected: its entry in the queue's table of tab-held connections goes.
void tab_connection_ended(queue::QueueManager& queue, ConnectionTab& tab);
// Sends a "list" of the folder (with a relative part, if any) to the tab's session, hidden
// files shown as option "View hidden files" says.
void tab_send_list(const core::Options& options, ConnectionTab& tab, core::ServerPath path,
                   bool refresh, std::string_view relative = {});

}  // namespace quillon::gui
