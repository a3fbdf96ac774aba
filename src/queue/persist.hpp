#pragma once
// The queue in queue.xml: the storage layer keeps a plain record per item; these functions
// convert the queue's groups to it and back.
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "queue/manager.hpp"
#include "storage/login.hpp"
#include "storage/queue_file.hpp"
#include "storage/site_tree.hpp"

namespace quillon::queue {

storage::SavedQueueEntry queue_item_to_saved(const QueueItem& item);
// The stored record as a new item (no id yet); a priority outside 0 to 4 becomes 2.
QueueItem queue_item_from_saved(storage::SavedQueueEntry entry);

// The groups of queue_snapshot with their stored credentials, ready for storage::queue_save:
// every transfer that outlives the run, so all but those of files opened for editing.
std::vector<storage::SavedQueueGroup> queue_saved_groups(const QueueManager& queue);
// Writes queue.xml from the queue; the saving message on failure. A background write still
// running is waited for first, so an older queue never lands over this one.
std::expected<void, std::string> queue_save_file(const QueueManager& queue,
                                                 const storage::LoginStore& lock);
// Writes queue.xml from the queue as it is now on a thread of its own: writing the file flushes
// it to the disk, which can take seconds while a large transfer's data is written back, and the
// window's frame must not wait for that. One write at a time: false, and nothing started, while
// the previous one still runs.
bool queue_save_file_in_background(const QueueManager& queue, const storage::LoginStore& lock);
// The outcome of a background write that has ended, taken once; none while it runs or when
// there was none.
std::optional<std::expected<void, std::string>> queue_background_save_outcome();
// Returns once no background write runs (its outcome stays to be taken).
void queue_background_save_wait();
// Adds the transfers read from queue.xml, each group with its sign-in. The file keeps no site
// key, so a group takes the site path of the first saved site (own tree, then predefined) whose
// server is the group's: items queued for that site later join the restored group. A group no
// site matches has an empty key. The records are taken apart, not copied. The ids of the
// items, in order.
std::vector<std::uint64_t> queue_restore_saved(QueueManager& queue,
                                               std::vector<storage::SavedQueueGroup> groups,
                                               const storage::SiteTrees* sites = nullptr);

}  // namespace quillon::queue
