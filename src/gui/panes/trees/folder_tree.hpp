#pragma once
// What the folder trees of both panes remember per connection tab, and the logic under their
// drawing: which folders are open, revealing the current folder, the local subfolder lists
// (read off the window thread and kept for five seconds) and the children of a remote folder
// from the tab's listing cache. The tab holds it through its pane state (`TabPanes::trees`).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/server_path.hpp"

namespace quillon::gui {

struct PaneParts;
struct ConnectionTab;

using TreeClock = std::chrono::system_clock;
// How long a local subfolder list is used before the folder is read again.
inline constexpr std::chrono::seconds kLocalTreeCacheLife{5};

// Reads local folders on a thread of its own: folders are asked for by path and their sorted
// subfolder names come back, in the order asked. The thread is joined when the reader goes.
class LocalTreeReader;

struct LocalTreeEntry {
  TreeClock::time_point read_at;
  // Every subfolder (links to folders included), dotted names too, in natural order ignoring
  // case; hidden ones are left out when the names are handed out.
  std::vector<std::string> names;
};

struct LocalTreeState {
  std::set<std::filesystem::path> expanded;
  std::map<std::filesystem::path, LocalTreeEntry> cache;
  std::string revealed;
  // The current folder's row is scrolled into view when next drawn (it may wait for reads).
  bool scroll_pending = false;
  // Folders asked of the reader and not back yet; answers of an older generation (asked
  // before the cache was emptied) are dropped.
  std::set<std::filesystem::path> reading;
  std::uint64_t generation = 0;
  std::shared_ptr<LocalTreeReader> reader;
};

// The sorted child names of one remote folder, kept until the folder's listing is stored
// again or the next folder on the way to the current one changes.
struct RemoteTreeChildren {
  std::uint64_t listing_stamp = 0;
  std::optional<std::string> way;
  std::vector<std::string> names;
};

struct RemoteTreeState {
  std::set<core::ServerPath> expanded;
  std::map<core::ServerPath, RemoteTreeChildren> children;
  // How many child lists were made afresh (each costs a sort of the folder's names).
  std::uint64_t children_built = 0;
  std::string revealed;
  bool scroll_pending = false;
  // Folders the tree asked the session to list: their listings fill the cache only and leave
  // the pane where it is.
  std::set<core::ServerPath> listing;
};

struct FolderTrees {
  LocalTreeState local;
  RemoteTreeState remote;
};

// The tab's tree state, made on first use.
FolderTrees& tab_trees(const PaneParts& app, ConnectionTab& tab);

// ---- Local tree ----

// The parent, its parent and so on up to the root; not the folder itself.
std::vector<std::filesystem::path> local_tree_ancestors(const std::filesystem::path& folder);
// Opens the ancestors of the current folder when its text differs from the one revealed last;
// true in that case (the current folder's row is scrolled into view in this frame).
bool local_tree_reveal(LocalTreeState& tree, const std::string& current);
// Removes an open folder, or opens a closed one.
void local_tree_toggle(LocalTreeState& tree, const std::filesystem::path& folder);
// The roots on this system: "/" and the home folder, each when its metadata can be read.
std::vector<std::filesystem::path> local_tree_roots(const std::filesystem::path& home);

// The subfolder names of a folder, sorted: reads the folder on the calling thread (links to
// folders count; entries and folders that cannot be read count for nothing).
std::vector<std::string> local_tree_read_folder(const std::filesystem::path& folder);
// The cached names of a folder (hidden ones only with `show_hidden`). A missing entry, or one
// `kLocalTreeCacheLife` old or older, is asked of the reader; meanwhile the old names (or
// none) are given. A clock that reads earlier than the entry keeps the entry.
std::vector<std::string> local_subfolders(LocalTreeState& tree, const std::filesystem::path& folder,
                                          bool show_hidden, TreeClock::time_point now);
// Moves the reader's answers into the cache, stamped `now`; true when any arrived.
bool local_tree_take_reads(LocalTreeState& tree, TreeClock::time_point now);
// True while folders are being read.
bool local_tree_reading(const LocalTreeState& tree);
// Forgets every cached list (reads under way are dropped when they come back).
void local_tree_forget(LocalTreeState& tree);
// The same for the active tab, when its trees exist.
void local_tree_forget_active(const PaneParts& app);

// ---- Remote tree ----

// Opens the root and every ancestor of the current folder when its display text differs
// from the one revealed last; true in that case.
bool remote_tree_reveal(RemoteTreeState& tree, const core::ServerPath& current);
// The child names the tree shows under `folder`: the folders of its cached listing, plus the
// next folder on the way to the current one; sorted, no two equal.
std::vector<std::string> remote_tree_children(const ConnectionTab& tab,
                                              const core::ServerPath& folder);
// The same names, made again only when the folder's listing was stored again since they
// were made or the way to the current folder changed; valid until the next call for `folder`.
const std::vector<std::string>& remote_tree_children(RemoteTreeState& tree,
                                                     const ConnectionTab& tab,
                                                     const core::ServerPath& folder);
// Whether the row shows an expander: no cached listing yet, or some children.
bool remote_tree_has_children(const ConnectionTab& tab, const core::ServerPath& folder,
                              std::size_t children);
// Closes an open folder; opens a closed one and, when its listing is not cached and the
// session is idle, asks the session to list it.
void remote_tree_toggle(const PaneParts& app, ConnectionTab& tab, const core::ServerPath& folder);
// Lists the folder again from the server (nothing while the session is busy).
void remote_tree_reload(const PaneParts& app, ConnectionTab& tab, const core::ServerPath& folder);
// Called for every listing the tab's session reports (after it is cached): true when the
// tree asked for it and it is not the pane's folder, so the pane stays as it is.
bool remote_tree_take_listing(ConnectionTab& tab, const core::ServerPath& folder);
// A listing the tree asked for failed: it is no longer waited for.
void remote_tree_listing_failed(ConnectionTab& tab, const core::ServerPath& folder);

}  // namespace quillon::gui
