#pragma once
// The transfer queue: every queued file and folder transfer, grouped by server, and the
// scheduler that runs them on engine sessions of its own ("transfer slots").
//
// The manager lives on the window thread and is never shared. It talks to its sessions only
// through their handles (commands out) and the events the window hands it (results in).
// Once per frame the window first offers every engine event to queue_handle_transfer_result,
// then calls queue_tick, then drains `prompts` and `notices`.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/events.hpp"
#include "engine/session.hpp"
#include "queue/item_list.hpp"

namespace quillon::queue {

enum class QueueItemState : std::uint8_t {
  Waiting = 0,       // queued, may be started
  Transferring = 1,  // on a slot (connecting, transferring, waiting to retry) or being listed
  Failed = 2,        // failed for good; `failure_reason` says why
  Done = 3,
  Skipped = 4,  // the engine skipped the file (file-exists rule)
  Paused = 5,   // queued while processing is off
  // Sent to a slot's session behind the transfer under way, to start the moment the one before
  // it ends (the queue view shows it as waiting: only the file under way is transferring).
  Next = 6,
};

// The priorities 0 "Lowest" to 4 "Highest"; new items get Normal.
inline constexpr std::uint32_t kPriorityNormal = 2;
inline constexpr std::uint32_t kPriorityHighest = 4;

// One queued transfer. A folder item uses only local_path, remote_path, state, id, priority
// and download: the scheduler hands it to the window, which lists it and queues its contents.
struct QueueItem {
  bool folder = false;
  std::optional<std::uint64_t> size;             // file size when known
  std::optional<std::uint64_t> edit_id;          // the edit entry this transfer serves
  std::optional<engine::TransferStatus> status;  // progress of the running transfer
  std::string local_path;        // target of a download, source of an upload (folders alike)
  core::ServerPath remote_path;  // the remote folder
  std::string remote_name;       // the remote file name
  QueueItemState state = QueueItemState::Waiting;
  std::uint64_t id = 0;
  std::uint32_t data_type = 0;  // 0 automatic, 1 ASCII, 2 binary
  std::uint32_t priority = kPriorityNormal;
  std::uint32_t file_exists_action = 0;  // 0: the direction's default; 1 to 7 fixed
  // The action is an answer given for what was queued then ("Use this answer for every clash",
  // only for what is in the list), not the item's own: a rule set later replaces it. Never
  // saved.
  bool file_exists_answered = false;
  std::uint32_t error_count = 0;
  bool download = true;        // false: upload
  std::string failure_reason;  // set in state Failed
  // The queue's instant as of which the user knew the server folder (when the file was queued,
  // or when a walk listed the folder or found it absent); its name clash is decided only on a
  // listing made since. Set by the queue when none is given; never saved.
  std::optional<std::chrono::steady_clock::time_point> listed_since;
  // An earlier attempt that began its data, whose partial file a retry goes on with
  // (TransferRequest::earlier_attempt), and why that attempt failed; never saved.
  std::optional<engine::EarlierAttempt> earlier_attempt;
  std::string earlier_failure;
  // Position inside its server group, kept by the queue (list order is ascending order).
  std::uint64_t order = 0;
};

using QueueItemList = OwnedItemList<QueueItem>;

// The group identity: the window's text for the site (empty for a quick connection) and the
// server record.
struct QueueServerKey {
  std::string site_key;
  core::Server server;

  friend bool operator==(const QueueServerKey&, const QueueServerKey&) = default;
};

namespace detail {
// The waiting items of one group, by what the scheduler asks of them.
struct GroupIndex {
  // Waiting file items by direction (0 upload, 1 download) and priority: (order, id).
  std::array<std::array<std::set<std::pair<std::uint64_t, std::uint64_t>>, 5>, 2> waiting_files;
  // Waiting folder items: (order, id).
  std::set<std::pair<std::uint64_t, std::uint64_t>> waiting_folders;
  // The `order` of every file item by its local path (a view of the item's own text), so that
  // a file queued again is found at once.
  std::unordered_multimap<std::string_view, std::uint64_t> files_by_local_path;
  std::uint64_t next_order = 1;
};
}  // namespace detail

// A folder's listing that a walk made as it queued the folder's files (or an empty one for a
// folder an upload is about to make), with the instant it was listed (the queue's clock).
struct QueueFolderListing {
  engine::DirListing listing;
  std::chrono::steady_clock::time_point listed_at{};
  // For the empty listing of a folder an upload is about to make: the folder the window took
  // for absent from its parent's listing (this one, or one it is in), which a session checks
  // is absent still before it goes by the listing.
  std::optional<core::ServerPath> absent_from;
};

// The items of one server, in the order they were added. A group exists only while it has
// items. Read it through queue_groups(); change it only through the queue_* functions.
struct QueueServerGroup {
  std::string site_key;
  core::Server server;
  QueueItemList items;
  detail::GroupIndex index;  // kept by the queue
  // The listings its walks left for the slots' sessions, by folder (queue_add_listings).
  std::map<core::ServerPath, QueueFolderListing> listings;
};

// An item that failed for good, with its group identity.
struct FailedQueueEntry {
  std::string site_key;
  core::Server server;
  QueueItem item;  // state Failed
};

enum class SlotPhase : std::uint8_t {
  Ready = 0,         // no command outstanding
  Connecting = 1,    // a connect command was sent
  Transferring = 2,  // a transfer command was sent
  WaitingUntil = 3,  // waiting for `wait_until` before connecting again
};

// An attempt of a file transfer that ended, whatever its result, and may have changed what a
// pane shows: a local file of a download, a remote folder of an upload.
struct QueueTransferEnded {
  core::Server server;
  core::ServerPath remote_path;
  std::string local_path;
  bool download = true;
};

using EngineHandlePtr = std::unique_ptr<engine::EngineHandleOps>;

// How many transfers a slot keeps waiting on its session behind the one under way: enough that
// the session has files to go on with for longer than the window takes to hear of their ends
// (a wake-up that comes a little later, then a frame), few enough that a change of priorities
// soon counts. Small files go by the dozen: the line holds up to kTransfersAhead of them while
// their known sizes add up to at most kBytesAhead, and kTransfersAheadAtLeast whatever their
// sizes. Where fewer files wait than would fill every line on the server, each line holds its
// share of them.
inline constexpr std::size_t kTransfersAhead = 64;
inline constexpr std::uint64_t kBytesAhead = std::uint64_t{8} << 20;
inline constexpr std::size_t kTransfersAheadAtLeast = 2;

// A transfer slot: one engine session of the queue and the item it works on.
struct QueueWorkerSlot {
  std::optional<std::uint64_t> item;     // none: the slot is free
  std::optional<QueueServerKey> server;  // the server last connected to
  SlotPhase phase = SlotPhase::Ready;
  std::chrono::steady_clock::time_point wait_until{};  // for WaitingUntil
  EngineHandlePtr handle;
  // What the transfer command under way may change, noted in `ended` when it reports back
  // whatever its result: a failed or cancelled download leaves a partial file too.
  std::optional<QueueTransferEnded> attempt;
  // The items whose transfers wait on the session behind the current one, in order, so that
  // the session goes straight on from file to file (no round trip through the window between
  // two), with what each may change. Same server and direction as `item`; the first becomes
  // `item` when the current transfer reports back, taken off the front without moving the
  // dozens lined up behind it.
  struct Ahead {
    std::uint64_t id = 0;
    QueueTransferEnded attempt;
    std::optional<std::uint64_t> size;  // the item's size when it was sent
  };
  std::deque<Ahead> ahead;
  bool download = false;  // direction of the current (or last) item
  bool broken = false;    // its session has ended; dropped by the next pump step
  // The last error line its session logged for the current command: a failed item's reason.
  std::string last_error;
  // The folder the current upload could not make, where its session said so.
  std::optional<core::ServerPath> refused_folder;
  // The name clash of the current item its session asks the user about: the request id and
  // the item, so that the question is settled for that item only.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> clash_question;
  // The folders whose listings its session was handed since it connected, each with when
  // the listing handed was made.
  std::map<core::ServerPath, std::chrono::steady_clock::time_point> listings_given;

  bool idle() const { return phase == SlotPhase::Ready && !item && !broken; }
};

// A question of a queue session waiting for the window.
struct QueuePrompt {
  std::uint64_t session_id = 0;
  std::uint64_t request_id = 0;
  engine::EnginePrompt prompt;
};

// Everything queued is finished; the count of items that failed for good, and how many of
// them are folders.
struct QueueAllDone {
  std::uint64_t failed = 0;
  std::uint64_t failed_folders = 0;
};
// A waiting folder item for the window to list and queue the contents of.
struct QueueListFolder {
  std::string site_key;
  core::Server server;
  QueueItem item;
  std::uint64_t id = 0;
};
// An attempt of a transfer that serves an edited file has ended.
struct QueueEditTransferFinished {
  std::uint64_t edit_id = 0;
  bool download = false;
  bool success = false;
};
using QueueNotice = std::variant<QueueAllDone, QueueListFolder, QueueEditTransferFinished>;

// Creates one new engine session and returns its handle.
using QueueSessionFactory = std::function<EngineHandlePtr()>;
// The monotonic clock of the retry waits (replaceable in tests).
using QueueClock = std::function<std::chrono::steady_clock::time_point()>;

struct QueueManager {
  QueueManager() = default;
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;
  QueueManager(QueueManager&&) = default;
  QueueManager& operator=(QueueManager&&) = default;

  std::vector<FailedQueueEntry> failed;
  std::vector<QueueItem> done;  // state Done; the window may empty it
  std::vector<QueueWorkerSlot> slots;
  std::vector<QueuePrompt> prompts;       // drained by the window
  std::vector<QueueNotice> notices;       // drained by the window
  std::vector<QueueTransferEnded> ended;  // drained by the window
  // Downloads under way that have written into their local files since the window last
  // looked (one for each progress report): the file is there before the attempt ends.
  std::vector<QueueTransferEnded> writing;  // drained by the window
  // By direction (0 upload, 1 download): -1 none, else the file-exists action the queue
  // answers by itself for the rest of the run.
  std::array<std::int32_t, 2> conflict_override{-1, -1};
  // The sign-in of each queued server, by group identity.
  std::vector<std::pair<QueueServerKey, core::Credentials>> credentials;
  core::OptionsPtr options;
  QueueSessionFactory session_factory;
  QueueClock clock;
  // How many window tabs are connected to each server (raised and lowered by the window with
  // queue_tab_connections_change).
  std::vector<std::pair<core::Server, std::uint64_t>> tab_connections;
  std::uint64_t next_id = 1;
  std::uint64_t finished_count = 0;  // final states since processing switched / last AllDone
  std::uint64_t failed_count = 0;    // of which failed for good
  std::uint64_t failed_folders = 0;  // of which folders
  bool processing = false;           // read it; switch it with queue_set_processing
  // Those who may still add items to this run (queue_hold_all_done).
  std::vector<std::weak_ptr<void>> all_done_holds;

  // Kept by the queue: the groups and what is known about their items.
  struct Index {
    std::list<QueueServerGroup> groups;
    // Where each item of the groups is: its group and its `order`.
    std::unordered_map<std::uint64_t, std::pair<QueueServerGroup*, std::uint64_t>> items;
    std::uint64_t waiting = 0;
    std::uint64_t transferring = 0;
    std::uint64_t paused = 0;
    std::uint64_t files = 0;
    std::uint64_t files_without_size = 0;
    std::uint64_t known_size = 0;
  } index;
};

// ---------------------------------------------------------------------------------------
// Items and lists

// An empty queue: processing off, ids from 1, no overrides. The clock is the steady clock.
QueueManager queue_manager_new(core::OptionsPtr options, QueueSessionFactory session_factory);

// The queue's clock now: the steady clock for a queue made without one.
std::chrono::steady_clock::time_point queue_now(const QueueManager& queue);

// The server groups in order (read only).
const std::list<QueueServerGroup>& queue_groups(const QueueManager& queue);
// The item with that id in the groups, or null. The pointer lasts until the queue changes.
const QueueItem* queue_find_item(const QueueManager& queue, std::uint64_t id);

// Adds the items at the end of the group (site_key, server), making the group when needed,
// and stores the credentials for that group. Each item gets a new id and the state Waiting
// (processing on) or Paused, and one without `listed_since` the queue's instant now. A file
// already queued in the group (the same direction, local path and remote file) is not added again:
// its id stands for it; one listed under failed leaves that list, since it is queued once more.
// Returns the ids in order.
std::vector<std::uint64_t> queue_add_items(QueueManager& queue, std::string_view site_key,
                                           const core::Server& server,
                                           const core::Credentials& credentials,
                                           std::vector<QueueItem> items);
std::uint64_t queue_add_item(QueueManager& queue, std::string_view site_key,
                             const core::Server& server, const core::Credentials& credentials,
                             QueueItem item);

// Leaves folder listings with the group (site_key, server), once it holds items: a slot's
// session is handed a folder's listing before its first transfer there since it connected, or
// since it was handed an older one, so it does not list again what a walk has just listed. A
// newer listing of a folder replaces the one the group holds (a walk's files want one made no
// earlier than their walk's); one listed longer ago than the listing cache's time to live is
// no longer handed.
void queue_add_listings(QueueManager& queue, std::string_view site_key, const core::Server& server,
                        std::vector<QueueFolderListing> listings);
// When `parent`, listed at its wall-clock time and younger than the listing cache's time to
// live, shows no entry `name` (a name it may have left out, a hidden one, counts as unknown):
// the instant of the queue's clock it was listed, as of which the folder parent/name and every
// folder below it did not exist. Otherwise none.
std::optional<std::chrono::steady_clock::time_point> queue_absent_since(
    const QueueManager& queue, const engine::DirListing& parent, std::string_view name);

struct TakenQueueItem {
  std::string site_key;
  core::Server server;
  QueueItem item;
};
// Removes the item from its group (dropping an emptied group) and returns it.
std::optional<TakenQueueItem> queue_take_item(QueueManager& queue, std::uint64_t id);
// The end of a transfer that serves an edited file, however it leaves the queue: run to its end
// (`done` when it ended Done), or removed, emptied out or refused its folder untried (not done).
// Its edit entry waits on nothing else, so no transfer may leave without saying so.
void queue_note_edit_transfer_end(QueueManager& queue, const QueueItem& item, bool done);
// Removes the items everywhere (groups, failed, done); running ones are cancelled and their
// slots freed when the cancelled command reports back.
void queue_remove_items(QueueManager& queue, std::span<const std::uint64_t> ids);
// Removes every item of every group (failed and done stay).
void queue_clear_all(QueueManager& queue);
void queue_clear_failed(QueueManager& queue);
// Puts failed items back at the end of their groups with error count 0.
void queue_retry_failed(QueueManager& queue, std::span<const std::uint64_t> ids);
void queue_retry_all_failed(QueueManager& queue);
// Sets the priority (0 to 4, larger values become 4) of the items with these ids, in the
// groups, failed and done alike.
void queue_set_priority(QueueManager& queue, std::span<const std::uint64_t> ids,
                        std::uint32_t priority);
// Sets the file-exists action (0 to 7) of the file items with these ids in the groups.
void queue_set_file_exists_action(QueueManager& queue, std::span<const std::uint64_t> ids,
                                  std::uint32_t action);

// Sets the file-exists action (1 to 7) of every file item of that direction in the groups that
// has none of its own (0) or an earlier such answer, the transfers under way included.
void queue_set_queued_file_exists_action(QueueManager& queue, bool download, std::uint32_t action);
// Sets the run's rule of a direction (-1 none, else a file-exists action): the clashes met from
// now on follow it, those of files an earlier answer was given for too.
void queue_set_conflict_rule(QueueManager& queue, bool download, std::int32_t rule);

// The name-clash rule in force for a direction: the run's rule where one is set, else the
// stored default of the direction ("Ask me", 0, for a value outside 1 to 7). The one place a
// clash is decided reads it at the moment the clash is met; nothing holds a copy of it.
std::int32_t queue_conflict_rule(const QueueManager& queue, bool download);
// The stored default of a direction (option "File exists action download" or "... upload"),
// "Ask me" (0) for a value outside 1 to 7.
std::int32_t queue_stored_conflict_rule(const QueueManager& queue, bool download);
// What settles a clash of the item now: its own action where it has one, else the rule in force
// of its direction.
std::int32_t queue_clash_action(const QueueManager& queue, const QueueItem& item);
// The answer the queue gives for the user to the name clash that its session `session_id`
// asks about with `request_id`, by the rule in force now: the action of queue_clash_action for
// the asking item. None for "Ask me", for "Keep both" (a name is needed for each file), and for
// a question that is no longer its session's (the item went back to the list meanwhile).
std::optional<engine::FileExistsAction> queue_clash_decision(const QueueManager& queue,
                                                             std::uint64_t session_id,
                                                             std::uint64_t request_id);
// Whether the name clash a queue session `session_id` asks about with `request_id` no longer
// waits for an answer: its item has left the list (removed, or the list emptied) or the
// session has gone on to another item. False for a session that is not the queue's.
bool queue_clash_question_gone(const QueueManager& queue, std::uint64_t session_id,
                               std::uint64_t request_id);

// Lists a folder item (one taken from the groups, or one made for a folder a walk met) under
// failed with `reason`, and counts it as a failure of the queue's run. The credentials are
// stored for its group, as queue_add_items stores them: a retry of the folder signs in with
// them, also where the walk queued nothing else.
void queue_fail_folder(QueueManager& queue, std::string_view site_key, const core::Server& server,
                       const core::Credentials& credentials, QueueItem folder, std::string reason);

// A copy of the groups for saving: every item Waiting, no progress records.
std::vector<QueueServerGroup> queue_snapshot(const QueueManager& queue);
// "Nothing queued", or "Queued: " and the total known size, with "+" when some sizes are
// unknown.
std::string queue_status_summary(const QueueManager& queue);
// Whether two server records are the same in every field.
bool queue_server_equal(const core::Server& a, const core::Server& b);
// Connections the group's server has now: busy slots on it plus connected tabs.
std::uint64_t queue_connections_in_use(const QueueManager& queue, const QueueServerKey& group);
// Raises (delta 1) or lowers (delta -1) the count of tabs connected to the server.
void queue_tab_connections_change(QueueManager& queue, const core::Server& server, int delta);
// The credentials stored for a group (empty ones when none are stored).
core::Credentials queue_group_credentials(const QueueManager& queue, const QueueServerKey& group);
// The stored sign-in of each group as a site (its server and credentials), in the order of
// `credentials`: what opens, re-encrypts or drops saved secrets works on these.
std::vector<core::Site> queue_sign_in_sites(const QueueManager& queue);
// Takes back what queue_sign_in_sites gave, in the same order and changed: the credentials, and
// a server whose settings changed (a secret setting opened into it or dropped from it), which
// then replaces the old one in its group, its failed items, its slots and its credentials.
void queue_take_sign_in_sites(QueueManager& queue, std::vector<core::Site> sites);
// The number of file items in the groups.
std::uint64_t queue_file_item_count(const QueueManager& queue);

// ---------------------------------------------------------------------------------------
// Scheduler

// The pump step: ends expired retry waits, hands waiting folders to the window, starts items
// on slots under the concurrency limits, drops surplus idle slots and creates new ones, and
// leaves an AllDone notice when everything is finished.
void queue_tick(QueueManager& queue);
// Takes an event of one of the slots' sessions (true) or declines it (false).
bool queue_handle_transfer_result(QueueManager& queue, std::uint64_t session_id,
                                  const engine::EngineEvent& event);
// Pauses the waiting items of these ids: they run once processing is switched on again (the
// transfers an import brings, which the user starts).
void queue_pause_items(QueueManager& queue, std::span<const std::uint64_t> ids);
// Starts or stops processing. Stopping cancels running commands and pauses waiting items.
void queue_set_processing(QueueManager& queue, bool on);
// "Start all": processing on, and every paused item runs, also those paused while processing
// was already on (an import's, which wait for the user).
void queue_start_all(QueueManager& queue);
// Whether processing is on with nothing paused: "Pause all" is then offered, else "Start all".
bool queue_runs_everything(const QueueManager& queue);
// Keeps the AllDone notice back until the returned token is dropped: a walk that adds its files
// folder by folder holds one while it may still add more, so that the queue does not finish (and
// run the after-queue actions) between two of its folders.
std::shared_ptr<void> queue_hold_all_done(QueueManager& queue);

// Internal steps, public for the tests and the benchmark.
std::optional<std::uint64_t> queue_may_start(const QueueManager& queue,
                                             const std::optional<QueueServerKey>& preferred);
void queue_start_transfer(QueueManager& queue, std::size_t slot, std::uint64_t id);

// What creates the queue's sessions: each call takes the next id from the shared counter and
// starts a session on the runtime with the shared objects.
struct QueueSessionDeps {
  engine::RuntimeHandle runtime;
  core::OptionsPtr options;
  engine::EngineEventSender events;
  engine::SpeedLimiterPtr speed_limiter;
  std::shared_ptr<storage::TrustStore> trust_store;
  std::shared_ptr<std::atomic<std::uint64_t>> session_ids;  // next id; starts at 1
};
EngineHandlePtr queue_spawn_worker_session(const QueueSessionDeps& deps);
QueueSessionFactory queue_session_factory(QueueSessionDeps deps);

}  // namespace quillon::queue
