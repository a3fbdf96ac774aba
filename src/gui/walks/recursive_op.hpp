#pragma once
// The walk of a remote folder tree over one engine session: download, delete, permission
// change or search. The operation never sends and never waits; its owner feeds it the listings
// its session reports, asks it for the next command whenever the session is idle and collects
// what it gathered once nothing is left to do.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/server_path.hpp"
#include "engine/commands.hpp"
#include "engine/listing.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

enum class RecursiveKind : std::uint8_t { Download = 0, Delete = 1, Permissions = 2, Search = 3 };

// Folders more than this many levels below the start folder are not entered: a server that
// reports each pass through a link loop under a longer path would otherwise never end the walk.
inline constexpr std::size_t kRecursiveMaxDepth = 64;

// Listings asked for before the first of them is answered. The session lists them one after
// another without waiting for the window to take each answer and ask for the next.
inline constexpr std::size_t kRecursiveListingsAhead = 4;

// The most folders one walk lists. A server may show each pass through a link loop as a new
// folder with new content, so the walk is bounded in breadth as well as in depth.
inline constexpr std::size_t kRecursiveMaxFolders = 10000;

struct RecursiveDownload {
  bool keep_flat = false;  // every file goes directly into the local target
  std::filesystem::path local_target;
  bool start_processing = false;  // the queue starts with the first of the walk's files
};

struct RecursivePermissions {
  bool apply_to_files = false;
  bool apply_to_folders = false;
  std::string permissions;
};

// Whether an entry, listed in `folder`, counts for the walk.
using RecursiveFilter =
    std::function<bool(const core::ServerPath& folder, const engine::DirEntry&)>;

struct RecursiveFolder {
  core::ServerPath remote;  // the path the walk lists it by, through links as met
  // The folder's own path, links resolved as far as the walk can tell: the server's answer
  // where it names another folder than asked (PWD after CWD, SFTP's realpath), else the link's
  // target read against the real path of the folder holding the link, else `remote`. A folder
  // is taken in once under it, however many links reach it, and a relative link inside it
  // leads where it leads from there.
  core::ServerPath real;
  std::filesystem::path local;  // empty except for downloads
  bool through_link = false;
  bool below_link = false;  // reached through a link, or lies in a folder that was
  std::size_t depth = 0;    // levels below the start folder
  // Fingerprints of the listings of the folders above this one, start folder first.
  std::vector<std::uint64_t> ancestors;
  // A link of unknown kind tried as a folder: when the server will not list it, it is
  // downloaded as this file of its parent folder, to `as_file_local`.
  std::optional<engine::DirEntry> as_file;
  std::filesystem::path as_file_local;
  // Set when the server listed it only in part: its words on the cut.
  std::string cut_short;
  // A link: where it stands, in the real path of the folder that holds it.
  std::optional<core::ServerPath> link_at;
  // Set when it could not be listed: the session's sentence on why, where it gave one.
  std::string refusal;
};

struct RecursiveOperation {
  RecursiveKind kind = RecursiveKind::Download;
  core::ServerPath start;
  RecursiveDownload download;
  RecursivePermissions permissions;
  RecursiveFilter filter;
  bool skip_links = false;

  std::deque<RecursiveFolder> pending;
  // Links to folders met and not yet followed, by the real path they lead to and then by their
  // own: one is followed only once every folder reached without links is walked, and then the
  // first in that order, so that which link to a folder is followed (or whether one is) does
  // not hang on the order of names.
  std::map<std::pair<core::ServerPath, core::ServerPath>, RecursiveFolder> links_waiting;
  std::deque<engine::EngineCommand> queued;
  // Folders asked for and not yet answered, in the order asked.
  std::deque<RecursiveFolder> outstanding;

  // What the walk gathered and its owner has not taken yet (recursive_op_take_found).
  std::vector<queue::QueueItem> items;
  // The listings of the folders the items are in (a download), for the queue's sessions.
  std::vector<queue::QueueFolderListing> listings;
  std::vector<std::filesystem::path> local_folders;
  // Set once a download's files have started to go to the queue while the walk still runs: it
  // keeps the queue from finishing between two folders (queue_hold_all_done).
  std::shared_ptr<void> handed_over;
  std::vector<std::pair<core::ServerPath, std::vector<std::string>>> to_remove;
  std::vector<std::pair<core::ServerPath, engine::DirEntry>> search_results;
  std::set<core::ServerPath> visited;
  // Folders not walked because they repeat a folder above them or lie too deep.
  std::vector<core::ServerPath> loops_skipped;
  // Links not followed because the folder they lead to is walked already (or will be).
  std::vector<core::ServerPath> links_walked_already;
  // Every link the walk has met whose listing names its target: where it stands (the real path
  // of its folder) and where it leads.
  std::map<core::ServerPath, core::ServerPath> link_targets;
  // Links left out because they lead round to a link passed before (a link to itself, links to
  // each other), never to a file or folder: the server cannot list them nor send them.
  std::vector<core::ServerPath> link_loops;
  // Folders listed so far, and whether the walk stopped at kRecursiveMaxFolders.
  std::size_t folders_listed = 0;
  bool folder_limit_reached = false;
  // Links a change of access rights met and left alone.
  std::vector<core::ServerPath> links_unchanged;
  // Folders of a download the server refused to list: the copy lacks them.
  std::vector<RecursiveFolder> unlisted;
  // The last error line the walk's session logged since the listing before: the reason of a
  // listing that fails next.
  std::string last_error;
  bool stopped = false;
};

RecursiveOperation recursive_op_new(RecursiveKind kind, const core::ServerPath& start,
                                    RecursiveFilter filter, bool skip_links,
                                    RecursiveDownload download = {},
                                    RecursivePermissions permissions = {});
// A download of one link of unknown kind, `link` listed in `folder`: walked as a folder when
// the server lists it, else downloaded as a file to `local`.
RecursiveOperation recursive_op_new_link_download(const core::ServerPath& folder,
                                                  const engine::DirEntry& link,
                                                  RecursiveFilter filter,
                                                  const std::filesystem::path& local,
                                                  bool start_processing);

// Takes in one listing the operation's session reported for `requested` (the folder its list
// command named); false, and nothing changed, when it is not the answer the walk waits for.
// Other listings (a pane's refresh, an earlier command's) reach the same session and are not
// the walk's; the answer is known by the folder asked for or by the folder listed, since a
// server can report a folder entered through a link under the link's target.
bool recursive_op_take_listing(RecursiveOperation& op, const engine::DirListing& listing,
                               const core::ServerPath& requested);
// The session reported that listing `requested` failed; when that is the outstanding folder it
// is not walked and the walk moves on (true).
bool recursive_op_listing_failed(RecursiveOperation& op, const core::ServerPath& requested);
// A line the walk's session logged: an error is kept as the reason of the listing under way.
void recursive_op_note_log(RecursiveOperation& op, const engine::LogMessage& line);
// The next command to send, or none (waiting for a listing, or done). A listing may be asked
// for while others are outstanding (up to kRecursiveListingsAhead).
std::optional<engine::EngineCommand> recursive_op_next_command(RecursiveOperation& op);
// The commands to send now: the next queued command alone (each waits for the one before it
// to finish), or every listing there is room for.
std::vector<engine::EngineCommand> recursive_op_next_commands(RecursiveOperation& op);
// The walk's session has ended (a command could not be sent to it): nothing more is listed
// or sent. Every folder a download had not listed yet, asked for or waiting, is lacking from
// the copy as one the server would not list (see `unlisted`); the walk is then done.
void recursive_op_session_ended(RecursiveOperation& op);
// The log line of a walk other than a download that ended with its session, naming its start
// folder.
std::string recursive_op_session_ended_text(const RecursiveOperation& op);
// Stopped, or nothing pending, waiting, outstanding, queued or left to remove.
bool recursive_op_done(const RecursiveOperation& op);
// The log line for a link a change of access rights left alone (see `links_unchanged`).
std::string recursive_op_link_unchanged_text(const core::ServerPath& link);
// Why a download is incomplete: a folder it could not list, or not in full (see `unlisted`).
std::string recursive_op_unlisted_text(const RecursiveFolder& folder);
// The log line for a folder the walk left out (see `loops_skipped`).
std::string recursive_op_skipped_text(const core::ServerPath& folder);
// The log line for a link the walk did not follow (see `links_walked_already`).
std::string recursive_op_link_walked_text(const core::ServerPath& link);
// The log line for a link the walk left out as a loop (see `link_loops`).
std::string recursive_op_link_loop_text(const core::ServerPath& link);
// The log line of a walk that stopped at kRecursiveMaxFolders, naming its start folder.
std::string recursive_op_folder_limit_text(const core::ServerPath& start);
// The log lines for what a finished walk left out: repeated folders, links to folders it took
// in already, link loops, and the folder limit when reached.
std::vector<std::string> recursive_op_walk_notes(const RecursiveOperation& op);
// What a download walk found since it was last asked: the files, and the listings of their
// folders for the queue's sessions.
struct RecursiveFound {
  std::vector<queue::QueueItem> items;
  std::vector<queue::QueueFolderListing> listings;
};
// Takes what a download walk has found so far, after making the local folders it met (a
// failure shows in the transfers later). Its owner hands the files to the queue folder by
// folder, so the first transfers run while the walk lists the rest.
RecursiveFound recursive_op_take_found(RecursiveOperation& op);

}  // namespace quillon::gui
