#include "queue/detail/index.hpp"

#include <algorithm>

namespace quillon::queue::detail {

namespace {

QueueItemList::iterator position_of(QueueServerGroup& group, std::uint64_t order) {
  return std::lower_bound(
      group.items.begin(), group.items.end(), order,
      [](const QueueItem& item, std::uint64_t wanted) { return item.order < wanted; });
}

auto& waiting_set(QueueServerGroup& group, const QueueItem& item) {
  return item.folder ? group.index.waiting_folders
                     : group.index.waiting_files[item.download ? 1 : 0][item.priority];
}

void add_count(std::uint64_t& count, int sign) { count = sign > 0 ? count + 1 : count - 1; }

void account_state(QueueManager& queue, QueueServerGroup& group, const QueueItem& item, int sign) {
  if (item.state == QueueItemState::Waiting) {
    add_count(queue.index.waiting, sign);
    auto& set = waiting_set(group, item);
    if (sign > 0) {
      set.emplace(item.order, item.id);
    } else {
      if (const auto it = set.find({item.order, item.id}); it != set.end()) set.erase(it);
    }
  } else if (item.state == QueueItemState::Transferring) {
    add_count(queue.index.transferring, sign);
  } else if (item.state == QueueItemState::Paused) {
    add_count(queue.index.paused, sign);
  }
}

void account_size(QueueManager& queue, const QueueItem& item, int sign) {
  if (item.folder) return;
  if (item.size) {
    queue.index.known_size =
        sign > 0 ? queue.index.known_size + *item.size : queue.index.known_size - *item.size;
  } else {
    add_count(queue.index.files_without_size, sign);
  }
}

template <class Group, class Queue>
Group* find_group_in(Queue& queue, std::string_view site_key, const core::Server& server) {
  for (auto& group : queue.index.groups) {
    if (group.site_key == site_key && queue_server_equal(group.server, server)) return &group;
  }
  return nullptr;
}

}  // namespace

void account(QueueManager& queue, QueueServerGroup& group, const QueueItem& item, int sign) {
  account_state(queue, group, item, sign);
  account_size(queue, item, sign);
  if (!item.folder) add_count(queue.index.files, sign);
}

ItemRef find_item(QueueManager& queue, std::uint64_t id) {
  const auto found = queue.index.items.find(id);
  if (found == queue.index.items.end()) return {};
  QueueServerGroup* group = found->second.first;
  const auto it = position_of(*group, found->second.second);
  if (it == group->items.end() || it->id != id) return {};
  return {group, &*it, static_cast<std::size_t>(it - group->items.begin())};
}

QueueServerGroup* find_group(QueueManager& queue, std::string_view site_key,
                             const core::Server& server) {
  return find_group_in<QueueServerGroup>(queue, site_key, server);
}

const QueueServerGroup* find_group(const QueueManager& queue, std::string_view site_key,
                                   const core::Server& server) {
  return find_group_in<const QueueServerGroup>(queue, site_key, server);
}

QueueServerGroup& find_or_add_group(QueueManager& queue, std::string_view site_key,
                                    const core::Server& server) {
  if (QueueServerGroup* group = find_group(queue, site_key, server)) return *group;
  QueueServerGroup& group = queue.index.groups.emplace_back();
  group.site_key = std::string(site_key);
  group.server = server;
  return group;
}

bool same_file(const QueueItem& a, const QueueItem& b) {
  return !a.folder && !b.folder && a.download == b.download && a.local_path == b.local_path &&
         a.remote_name == b.remote_name && core::server_path_eq(a.remote_path, b.remote_path);
}

const QueueItem* find_same_file(QueueServerGroup& group, const QueueItem& item) {
  if (item.folder) return nullptr;
  const auto [first, last] = group.index.files_by_local_path.equal_range(item.local_path);
  for (auto it = first; it != last; ++it) {
    const auto found = position_of(group, it->second);
    if (found != group.items.end() && found->order == it->second && same_file(*found, item)) {
      return &*found;
    }
  }
  return nullptr;
}

void forget_file(QueueServerGroup& group, const QueueItem& item) {
  if (item.folder) return;
  auto& files = group.index.files_by_local_path;
  const auto [first, last] = files.equal_range(item.local_path);
  for (auto it = first; it != last; ++it) {
    if (it->second == item.order) {
      files.erase(it);
      return;
    }
  }
}

void append_item(QueueManager& queue, QueueServerGroup& group, QueueItem item) {
  if (item.priority > kPriorityHighest) item.priority = kPriorityNormal;
  item.order = group.index.next_order++;
  queue.index.items[item.id] = {&group, item.order};
  account(queue, group, item, 1);
  group.items.push_back(std::move(item));
  const QueueItem& stored = group.items.back();
  if (!stored.folder) group.index.files_by_local_path.emplace(stored.local_path, stored.order);
}

QueueItem remove_item(QueueManager& queue, ItemRef ref) {
  QueueServerGroup& group = *ref.group;
  const bool found_there =
      ref.position < group.items.size() && &group.items[ref.position] == ref.item;
  const auto it = found_there ? group.items.begin() + static_cast<std::ptrdiff_t>(ref.position)
                              : position_of(group, ref.item->order);
  account(queue, group, *it, -1);
  forget_file(group, *it);
  queue.index.items.erase(it->id);
  QueueItem item = group.items.take(it);
  drop_group_if_empty(queue, group);
  return item;
}

void drop_group_if_empty(QueueManager& queue, QueueServerGroup& group) {
  if (!group.items.empty()) return;
  auto& groups = queue.index.groups;
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    if (&*it == &group) {
      groups.erase(it);
      return;
    }
  }
}

void set_state(QueueManager& queue, ItemRef ref, QueueItemState state) {
  if (ref.item->state == state) return;
  account_state(queue, *ref.group, *ref.item, -1);
  ref.item->state = state;
  account_state(queue, *ref.group, *ref.item, 1);
}

void set_priority(QueueManager& queue, ItemRef ref, std::uint32_t priority) {
  if (ref.item->priority == priority) return;
  account_state(queue, *ref.group, *ref.item, -1);
  ref.item->priority = priority;
  account_state(queue, *ref.group, *ref.item, 1);
}

void set_size(QueueManager& queue, ItemRef ref, std::optional<std::uint64_t> size) {
  account_size(queue, *ref.item, -1);
  ref.item->size = size;
  account_size(queue, *ref.item, 1);
}

}  // namespace quillon::queue::detail
