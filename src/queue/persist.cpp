/*
 * Turns the live queue into plain records for storage and builds queue items from them again. A
 * save first snapshots the groups into records, then writes them either on the caller's thread or
 * through one shared background writer. That writer links the saving functions: the direct save
 * waits for it, the background save gives way to it, and its result is collected separately.
 * Restoring runs the other way, matching each group to a saved site before its items are added.
 */
#include "queue/persist.hpp"

#include "storage/background_write.hpp"
#include "storage/sites.hpp"

namespace quillon::queue {

namespace {

// The one background write of queue.xml, if any: the process has one settings folder.
storage::BackgroundWrite& queue_background_write() {
  // Built on the first call and shared by every later one, so starting, waiting and taking the
  // outcome all concern the same write.
  static storage::BackgroundWrite write;
  return write;
}

}  // namespace

storage::SavedQueueEntry queue_item_to_saved(const QueueItem& item) {
  storage::SavedQueueEntry entry;
  entry.folder = item.folder;
  entry.download = item.download;
  entry.local_file = item.local_path;
  // An empty path is stored as no value, and restoring then leaves the new item's path at its
  // default.
  if (!item.remote_path.empty) entry.remote_path = item.remote_path;
  entry.priority = static_cast<std::int32_t>(item.priority);
  if (!item.folder) {
    entry.size = item.size;
    entry.remote_file = item.remote_name;
    entry.error_count = item.error_count;
    // A value above the range becomes 0 before the narrowing to eight bits, not its low byte: 2
    // stays 2, 3 becomes 0.
    entry.data_type = static_cast<std::uint8_t>(item.data_type <= 2 ? item.data_type : 0);
    entry.overwrite_action =
        static_cast<std::uint8_t>(item.file_exists_action <= 7 ? item.file_exists_action : 0);
  }
  return entry;
}

QueueItem queue_item_from_saved(storage::SavedQueueEntry entry) {
  QueueItem item;
  item.folder = entry.folder;
  item.download = entry.download;
  item.local_path = std::move(entry.local_file);
  if (entry.remote_path) item.remote_path = std::move(*entry.remote_path);
  // The range is tested while the value is signed, as -1 cast first would become 4294967295. The
  // scheduler looks for work only from kPriorityHighest down to 0, so an item outside that would
  // never start.
  item.priority =
      entry.priority >= 0 && entry.priority <= static_cast<std::int32_t>(kPriorityHighest)
          ? static_cast<std::uint32_t>(entry.priority)
          : kPriorityNormal;
  if (!entry.folder) {
    item.size = entry.size;
    item.remote_name = std::move(entry.remote_file);
    // Failures from before the save still count towards the retry limit: with a limit of 2 and a
    // stored count of 2, the next failure makes 3 and the item fails for good.
    item.error_count = entry.error_count;
    item.data_type = entry.data_type;
    item.file_exists_action = entry.overwrite_action;
  }
  return item;
}

std::vector<storage::SavedQueueGroup> queue_saved_groups(const QueueManager& queue) {
  std::vector<storage::SavedQueueGroup> saved;
  for (const auto& group : queue_snapshot(queue)) {
    storage::SavedQueueGroup out;
    out.entries.reserve(group.items.size());
    // A transfer of a file opened for editing belongs to this run: its working copy lives in
    // the run's own private folder, which goes when the program ends. Kept, it would upload
    // whatever then stands at that path in the shared temporary folder, or download into it.
    for (const auto& item : group.items) {
      if (!item.edit_id) out.entries.push_back(queue_item_to_saved(item));
    }
    // Tested after the filter, since a group holding nothing but edit transfers has items in the
    // snapshot yet none to save.
    if (out.entries.empty()) continue;
    out.site.server = group.server;
    out.site.credentials =
        queue_group_credentials(queue, QueueServerKey{group.site_key, group.server});
    saved.push_back(std::move(out));
  }
  return saved;
}

void queue_background_save_wait() { queue_background_write().wait(); }

std::expected<void, std::string> queue_save_file(const QueueManager& queue,
                                                 const storage::LoginStore& lock) {
  queue_background_save_wait();  // its outcome is superseded
  return storage::queue_save(queue_saved_groups(queue), lock, *queue.options);
}

bool queue_save_file_in_background(const QueueManager& queue, const storage::LoginStore& lock) {
  storage::BackgroundWrite& background = queue_background_write();
  if (background.running()) return false;
  // The document is made here, from the queue as it is now; only the file's write moves.
  auto write = storage::queue_save_prepare(queue_saved_groups(queue), lock, *queue.options);
  if (!write) return true;
  // The closure owns the prepared document and holds no reference to the queue or the lock, so the
  // queue may change while the thread writes.
  return background.start(
      [write = std::move(*write)] { return storage::queue_save_prepared(write); });
}

std::optional<std::expected<void, std::string>> queue_background_save_outcome() {
  return queue_background_write().outcome();
}

namespace {

std::string site_key_of(const storage::SiteTrees* sites, const core::Server& server) {
  if (sites == nullptr) return {};
  for (const auto* tree : {&sites->own_sites, &sites->predefined_sites}) {
    for (const core::Site* site : storage::sites_flatten(*tree)) {
      // The first match wins, so two saved groups with equal servers get the same key even if
      // theirs differed when saved.
      if (queue_server_equal(site->server, server)) return site->site_path;
    }
  }
  return {};
}

}  // namespace

std::vector<std::uint64_t> queue_restore_saved(QueueManager& queue,
                                               std::vector<storage::SavedQueueGroup> groups,
                                               const storage::SiteTrees* sites) {
  std::vector<std::uint64_t> ids;
  for (auto& group : groups) {
    std::vector<QueueItem> items;
    items.reserve(group.entries.size());
    for (auto& entry : group.entries) items.push_back(queue_item_from_saved(std::move(entry)));
    std::vector<std::uint64_t> added =
        queue_add_items(queue, site_key_of(sites, group.site.server), group.site.server,
                        group.site.credentials, std::move(items));
    ids.insert(ids.end(), added.begin(), added.end());
  }
  return ids;
}

}  // namespace quillon::queue
