#pragma once
// The bookkeeping behind the queue's groups: every change of an item in a group goes through
// these functions, so that the per-group waiting sets and the queue-wide counts stay true.
#include "queue/manager.hpp"

namespace quillon::queue::detail {

struct ItemRef {
  QueueServerGroup* group = nullptr;
  QueueItem* item = nullptr;
  std::size_t position = 0;  // where find_item found it; checked before use
  explicit operator bool() const { return item != nullptr; }
};

// The item with that id in the groups.
ItemRef find_item(QueueManager& queue, std::uint64_t id);
// The first group with an equal identity, or null.
QueueServerGroup* find_group(QueueManager& queue, std::string_view site_key,
                             const core::Server& server);
const QueueServerGroup* find_group(const QueueManager& queue, std::string_view site_key,
                                   const core::Server& server);
// The first group with an equal identity; a new group at the end when there is none.
QueueServerGroup& find_or_add_group(QueueManager& queue, std::string_view site_key,
                                    const core::Server& server);
// Whether two items move the same file: direction, local path and remote file.
bool same_file(const QueueItem& a, const QueueItem& b);
// The group's file item that moves the same file as `item`, or null.
const QueueItem* find_same_file(QueueServerGroup& group, const QueueItem& item);
// Appends the item (its id and state already set) at the end of the group.
void append_item(QueueManager& queue, QueueServerGroup& group, QueueItem item);
// Removes the item from its group and returns it; an emptied group is dropped.
QueueItem remove_item(QueueManager& queue, ItemRef ref);
// Removes every item of the group for which pred holds, in one pass; drops the group when it is
// left empty. Returns how many were removed.
template <class Pred>
std::size_t remove_items_if(QueueManager& queue, QueueServerGroup& group, Pred&& pred);

// Drops the item from the group's files by local path.
void forget_file(QueueServerGroup& group, const QueueItem& item);

void set_state(QueueManager& queue, ItemRef ref, QueueItemState state);
void set_priority(QueueManager& queue, ItemRef ref, std::uint32_t priority);
void set_size(QueueManager& queue, ItemRef ref, std::optional<std::uint64_t> size);

// Adds (sign 1) or removes (sign -1) the item's share of the group's sets and the counts.
void account(QueueManager& queue, QueueServerGroup& group, const QueueItem& item, int sign);
void drop_group_if_empty(QueueManager& queue, QueueServerGroup& group);

template <class Pred>
std::size_t remove_items_if(QueueManager& queue, QueueServerGroup& group, Pred&& pred) {
  std::size_t removed = 0;
  group.items.erase_if([&](const QueueItem& item) {
    if (!pred(item)) return false;
    account(queue, group, item, -1);
    forget_file(group, item);
    queue.index.items.erase(item.id);
    ++removed;
    return true;
  });
  drop_group_if_empty(queue, group);
  return removed;
}

}  // namespace quillon::queue::detail
