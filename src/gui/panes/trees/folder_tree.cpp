/*
 * Keeps what the local and remote folder trees show and have open. A local list makes a round
 * trip: local_subfolders asks the reader, its worker thread reads the folder, and a later
 * local_tree_take_reads moves the answer into the cache. Between the two, `reading` stops repeated
 * requests and `generation` sorts out answers from before a forget. Remote names come from the
 * tab's listing cache, and `listing` marks the folders the tree itself requested so that their
 * arrival can be told from the pane's own. The tree states have no lock; the threads share just
 * the reader's queues and stop flag.
 */
#include "gui/panes/trees/folder_tree.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/compare.hpp"
#include "core/options.hpp"
#include "core/unicode.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/walks/folder_reader.hpp"

namespace quillon::gui {

namespace fs = std::filesystem;

// One worker thread per tab's tree, started with the first read and joined when the tree goes.
class LocalTreeReader {
 public:
  // Serves as request and answer alike: `names` is empty on the way in, and `generation` comes
  // back unchanged for the caller to compare.
  struct Read {
    fs::path folder;
    std::uint64_t generation = 0;
    std::vector<std::string> names;
  };

  LocalTreeReader() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: folders are then read where they are asked for.
    }
  }
  ~LocalTreeReader() {
    {
      // Set under the lock so that the worker can't miss it between testing its condition and
      // going to sleep, which would leave the join below waiting forever.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    // Waits for a read under way; requests still queued are abandoned. The thread isn't joinable
    // if it could not be started.
    if (thread_.joinable()) thread_.join();
  }
  // The worker holds `this`, so the object must stay where it is.
  LocalTreeReader(const LocalTreeReader&) = delete;
  LocalTreeReader& operator=(const LocalTreeReader&) = delete;

  void ask(fs::path folder, std::uint64_t generation) {
    // Without a worker the caller's thread reads the folder, but the answer still goes through
    // done_, so callers collect it the same way.
    if (!thread_.joinable()) {
      std::vector<std::string> names = local_tree_read_folder(folder);
      std::lock_guard lock(mutex_);
      done_.push_back(Read{std::move(folder), generation, std::move(names)});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      todo_.push_back(Read{std::move(folder), generation, {}});
    }
    wake_.notify_one();
  }
  std::vector<Read> take() {
    std::lock_guard lock(mutex_);
    // Empties done_ in one step, so the caller can work through the answers without holding the
    // lock.
    return std::exchange(done_, {});
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !todo_.empty(); });
      // Tested before the queue is touched, so stopping doesn't wait for the remaining requests.
      if (stop_) return;
      Read read = std::move(todo_.front());
      todo_.pop_front();
      // The disk is read without the lock; otherwise ask and take would block the calling thread
      // for as long as a slow folder takes.
      lock.unlock();
      read.names = local_tree_read_folder(read.folder);
      lock.lock();
      done_.push_back(std::move(read));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Read> todo_;
  std::vector<Read> done_;
  bool stop_ = false;
  std::thread thread_;
};

FolderTrees& tab_trees(const PaneParts& app, ConnectionTab& tab) {
  TabPanes& panes = tab_panes(*app.services.options, tab);
  if (!panes.trees) panes.trees = std::make_shared<FolderTrees>();
  return *panes.trees;
}

// ---- Local tree ----

std::vector<fs::path> local_tree_ancestors(const fs::path& folder) {
  // "/a/b/c" gives "/a/b", "/a" and "/". A relative "a/b" gives just "a", since the empty parent
  // ends the loop.
  std::vector<fs::path> out;
  fs::path at = folder;
  // The parent of "/a/b/" is "/a/b", so without this step the folder would be listed as its own
  // ancestor.
  if (at.has_relative_path() && !at.has_filename()) at = at.parent_path();  // "/a/b/"
  while (at.has_relative_path()) {
    fs::path parent = at.parent_path();
    if (parent == at || parent.empty()) break;
    out.push_back(parent);
    at = std::move(parent);
  }
  return out;
}

bool local_tree_reveal(LocalTreeState& tree, const std::string& current) {
  // Acting only on a change lets the user close an ancestor of the current folder without it
  // springing open again.
  if (current == tree.revealed) return false;
  tree.revealed = current;
  for (fs::path& ancestor : local_tree_ancestors(fs::path(current))) {
    tree.expanded.insert(std::move(ancestor));
  }
  return true;
}

void local_tree_toggle(LocalTreeState& tree, const fs::path& folder) {
  if (tree.expanded.erase(folder) == 0) tree.expanded.insert(folder);
}

std::vector<fs::path> local_tree_roots(const fs::path& home) {
  std::vector<fs::path> roots;
  for (const fs::path& root : {fs::path("/"), home}) {
    struct stat st {};
    if (root.empty() || ::stat(root.c_str(), &st) != 0) continue;
    // A home folder of "/" yields one root, not two.
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  }
  return roots;
}

std::vector<std::string> local_tree_read_folder(const fs::path& folder) {
  std::vector<std::string> names;
  detail::FolderReader reader(folder);
  if (reader.dir == nullptr) return names;
  // The descriptor belongs to the directory stream and must not be closed separately.
  const int fd = ::dirfd(reader.dir);
  // A null result means the end or a read error; either way the names found so far are returned.
  while (const dirent* entry = ::readdir(reader.dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems report no type, so those entries need a stat just as links do. Other
    // entries are settled without one.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      // Through the link: a link to a folder counts as a folder.
      struct stat st {};
      // Looked up relative to the open folder, with flags 0 to follow links. A broken link fails
      // here and isn't listed.
      is_dir = ::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(core::utf8_repair(name));
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return core::natural_compare(a, b) < 0;
  });
  return names;
}

std::vector<std::string> local_subfolders(LocalTreeState& tree, const fs::path& folder,
                                          bool show_hidden, TreeClock::time_point now) {
  const auto found = tree.cache.find(folder);
  // An entry read at second 10 is fresh at 14 and stale at 15. The first comparison covers a
  // system clock that was set back.
  const bool fresh =
      found != tree.cache.end() &&
      (now < found->second.read_at || now - found->second.read_at < kLocalTreeCacheLife);
  // The insert succeeds just once until the answer is taken, so asking on every frame queues a
  // single read. Testing `fresh` first keeps fresh folders out of `reading`.
  if (!fresh && tree.reading.insert(folder).second) {
    if (!tree.reader) tree.reader = std::make_shared<LocalTreeReader>();
    tree.reader->ask(folder, tree.generation);
  }
  std::vector<std::string> names;
  if (found == tree.cache.end()) return names;
  // A stale list is still served while its folder is read again. Dotted names are dropped here and
  // not in the cache, so switching `show_hidden` needs no new read.
  for (const std::string& name : found->second.names) {
    if (show_hidden || !name.starts_with('.')) names.push_back(name);
  }
  return names;
}

bool local_tree_take_reads(LocalTreeState& tree, TreeClock::time_point now) {
  if (!tree.reader) return false;
  bool any = false;
  for (LocalTreeReader::Read& read : tree.reader->take()) {
    // Skipped before `reading` is touched: the folder may have been asked for again since the
    // forget, and that newer request must keep its mark.
    if (read.generation != tree.generation) continue;
    // Must come before the next line, which moves the path out of `read`.
    tree.reading.erase(read.folder);
    tree.cache.insert_or_assign(std::move(read.folder), LocalTreeEntry{now, std::move(read.names)});
    any = true;
  }
  return any;
}

bool local_tree_reading(const LocalTreeState& tree) { return !tree.reading.empty(); }

// Clearing `reading` allows folders to be requested again at once, and the new generation makes
// answers still on their way fail the comparison in local_tree_take_reads. Open folders stay open.
void local_tree_forget(LocalTreeState& tree) {
  tree.cache.clear();
  tree.reading.clear();
  ++tree.generation;
}

void local_tree_forget_active(const PaneParts& app) {
  if (app.workspace.active_tab >= app.workspace.tabs.size()) return;
  const ConnectionTab& tab = app.active();
  if (tab.panes && tab.panes->trees) local_tree_forget(tab.panes->trees->local);
}

// ---- Remote tree ----

bool remote_tree_reveal(RemoteTreeState& tree, const core::ServerPath& current) {
  const std::string text = core::server_path_display(current);
  if (text == tree.revealed) return false;
  tree.revealed = text;
  for (auto at = core::server_path_parent(current); at; at = core::server_path_parent(*at)) {
    tree.expanded.insert(*at);
  }
  // A current folder without a parent adds nothing in the loop, so the root is opened separately.
  tree.expanded.insert(core::server_path_root(current.server_type));
  return true;
}

namespace {

// The next segment of the current folder below `folder`, when the current folder lies below it.
std::optional<std::string> way_to_current(const ConnectionTab& tab,
                                          const core::ServerPath& folder) {
  const auto& current = tab.remote_path;
  // With /a/b/c current, the folder /a gives "b", while /a/b/c itself gives nothing. The size test
  // must precede std::equal, which reads as many segments from the current path as `folder` has,
  // and it keeps the index below in range.
  if (current && !folder.empty && !current->empty && folder.server_type == current->server_type &&
      folder.prefix == current->prefix && current->segments.size() > folder.segments.size() &&
      std::equal(folder.segments.begin(), folder.segments.end(), current->segments.begin())) {
    return current->segments[folder.segments.size()];
  }
  return std::nullopt;
}

std::vector<std::string> make_children(const ConnectionTab& tab, const core::ServerPath& folder,
                                       const std::optional<std::string>& way) {
  std::vector<std::string> names;
  // A folder not listed yet contributes no names of its own, so just the way to the current folder
  // can appear.
  if (const auto found = tab.listing_cache.find(folder); found != tab.listing_cache.end()) {
    for (const engine::DirEntry& entry : found->second.entries) {
      if (entry.is_dir) names.push_back(entry.name);
    }
  }
  // The way down to the current folder shows before its folders have been listed.
  if (way && std::find(names.begin(), names.end(), *way) == names.end()) names.push_back(*way);
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return core::natural_compare(a, b) < 0;
  });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::vector<std::string> remote_tree_children(const ConnectionTab& tab,
                                              const core::ServerPath& folder) {
  return make_children(tab, folder, way_to_current(tab, folder));
}

const std::vector<std::string>& remote_tree_children(RemoteTreeState& tree,
                                                     const ConnectionTab& tab,
                                                     const core::ServerPath& folder) {
  const std::uint64_t stamp = tab.listing_cache.stamp(folder);
  std::optional<std::string> way = way_to_current(tab, folder);
  // References into a std::map survive later insertions, so the list returned for one folder stays
  // valid while others are added.
  const auto [at, added] = tree.children.try_emplace(folder);
  RemoteTreeChildren& kept = at->second;
  // A new entry has default values that might match the present ones, so `added` forces the first
  // build.
  if (added || kept.listing_stamp != stamp || kept.way != way) {
    kept.names = make_children(tab, folder, way);
    kept.listing_stamp = stamp;
    kept.way = std::move(way);
    ++tree.children_built;
  }
  return kept.names;
}

bool remote_tree_has_children(const ConnectionTab& tab, const core::ServerPath& folder,
                              std::size_t children) {
  return children > 0 || !tab.listing_cache.contains(folder);
}

namespace {

void send_tree_list(const PaneParts& app, ConnectionTab& tab, const core::ServerPath& folder,
                    bool refresh) {
  // Marked before sending, so that remote_tree_take_listing recognises the answer; unmarked, it
  // would count as a listing of the pane.
  tab_trees(app, tab).remote.listing.insert(folder);
  tab_send_list(*app.services.options, tab, folder, refresh);
}

}  // namespace

void remote_tree_toggle(const PaneParts& app, ConnectionTab& tab, const core::ServerPath& folder) {
  RemoteTreeState& tree = tab_trees(app, tab).remote;
  if (tree.expanded.erase(folder) > 0) return;
  tree.expanded.insert(folder);
  // While the session is busy the folder opens without a request being sent.
  if (!tab.listing_cache.contains(folder) && !tab.busy()) send_tree_list(app, tab, folder, false);
}

void remote_tree_reload(const PaneParts& app, ConnectionTab& tab, const core::ServerPath& folder) {
  if (!tab.busy()) send_tree_list(app, tab, folder, true);
}

bool remote_tree_take_listing(ConnectionTab& tab, const core::ServerPath& folder) {
  if (!tab.panes || !tab.panes->trees) return false;
  // Erasing tests the mark and uses it up, so a later listing of the same folder belongs to the
  // pane again.
  if (tab.panes->trees->remote.listing.erase(folder) == 0) return false;
  // The pane's own folder listed again is shown by the pane as any listing of it is.
  return !(tab.remote_path && *tab.remote_path == folder);
}

void remote_tree_listing_failed(ConnectionTab& tab, const core::ServerPath& folder) {
  // A mark left behind would make a later listing of this folder pass for one the tree had
  // requested.
  if (tab.panes && tab.panes->trees) tab.panes->trees->remote.listing.erase(folder);
}

}  // namespace quillon::gui
