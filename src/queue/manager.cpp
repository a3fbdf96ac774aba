/*
 * Implements the list side of the transfer queue: adding, finding, retrying, reordering by
 * priority and removing items, with the name-clash rules, sign-ins and connection counts that go
 * with them. Everything works on one QueueManager passed in by the caller. Items inside groups are
 * added, removed and given a new state or priority through the detail functions, while the failed
 * and done lists are plain vectors edited directly. A group is known by its site key and an equal
 * server record, so the record has to stay the same in groups, failed entries, slots and
 * credentials. Adding and retrying only leave items Waiting or Paused; queue_tick starts them.
 */
#include "queue/manager.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/size_format.hpp"
#include "queue/detail/index.hpp"

namespace quillon::queue {

namespace {

using detail::ItemRef;

// Used for new and retried items alike, so a retry made while processing is off comes back Paused.
QueueItemState state_when_queued(const QueueManager& queue) {
  return queue.processing ? QueueItemState::Waiting : QueueItemState::Paused;
}

// Keeps one entry per group identity. A later sign-in overwrites the earlier one in place and so
// counts for the items already queued there too; a new one goes to the end, which leaves the
// positions of the others unchanged.
void store_credentials(QueueManager& queue, std::string_view site_key, const core::Server& server,
                       const core::Credentials& credentials) {
  for (auto& [key, stored] : queue.credentials) {
    if (key.site_key == site_key && queue_server_equal(key.server, server)) {
      stored = credentials;
      return;
    }
  }
  queue.credentials.emplace_back(QueueServerKey{std::string(site_key), server}, credentials);
}

// The id is read through a callable because a failed entry holds it inside its item, while a done
// item has it itself.
template <class Entry, class Id>
void erase_by_id(std::vector<Entry>& list, const std::unordered_set<std::uint64_t>& ids, Id id) {
  std::erase_if(list, [&](const Entry& entry) { return ids.contains(id(entry)); });
}

}  // namespace

std::chrono::steady_clock::time_point queue_now(const QueueManager& queue) {
  return queue.clock ? queue.clock() : std::chrono::steady_clock::now();
}

QueueManager queue_manager_new(core::OptionsPtr options, QueueSessionFactory session_factory) {
  QueueManager queue;
  queue.options = std::move(options);
  queue.session_factory = std::move(session_factory);
  queue.clock = [] { return std::chrono::steady_clock::now(); };
  return queue;
}

const std::list<QueueServerGroup>& queue_groups(const QueueManager& queue) {
  return queue.index.groups;
}

const QueueItem* queue_find_item(const QueueManager& queue, std::uint64_t id) {
  // The lookup is shared with the functions that change items and so wants a mutable queue; the
  // item goes back out as const.
  return detail::find_item(const_cast<QueueManager&>(queue), id).item;
}

// Gives back exactly one id per item passed in, so ids[i] belongs to items[i] and an id may occur
// twice. With next_id 7 and the new files A, B, A the result is 7, 8, 7, and next_id ends at 9.
std::vector<std::uint64_t> queue_add_items(QueueManager& queue, std::string_view site_key,
                                           const core::Server& server,
                                           const core::Credentials& credentials,
                                           std::vector<QueueItem> items) {
  std::vector<std::uint64_t> ids;
  ids.reserve(items.size());
  store_credentials(queue, site_key, server, credentials);
  // The sign-in is stored even for an empty list, but no group is made, since a group may exist
  // only while it has items.
  if (items.empty()) return ids;
  QueueServerGroup& group = detail::find_or_add_group(queue, site_key, server);
  // Read once, so that all items of the call share one state and one instant.
  const QueueItemState state = state_when_queued(queue);
  const auto now = queue_now(queue);
  for (auto& item : items) {
    if (!item.listed_since) item.listed_since = now;
    // One file is one item: queued again, it stays where it is.
    if (const QueueItem* queued = detail::find_same_file(group, item)) {
      ids.push_back(queued->id);
      continue;
    }
    // Whatever id, state or failure text the caller left in the item is overwritten.
    item.id = queue.next_id++;
    item.state = state;
    item.failure_reason.clear();
    // Noted before the item is moved away.
    ids.push_back(item.id);
    detail::append_item(queue, group, std::move(item));
  }
  // A failed file queued again is no longer a failure to list.
  std::erase_if(queue.failed, [&](const FailedQueueEntry& entry) {
    // Searches the group as it stands after the loop, so an entry also goes when its file was
    // queued before this call. The same path under another server or site key stays listed.
    return entry.site_key == site_key && queue_server_equal(entry.server, server) &&
           detail::find_same_file(group, entry.item) != nullptr;
  });
  return ids;
}

std::uint64_t queue_add_item(QueueManager& queue, std::string_view site_key,
                             const core::Server& server, const core::Credentials& credentials,
                             QueueItem item) {
  std::vector<QueueItem> items;
  items.push_back(std::move(item));
  // One item gives one id, a duplicate included, so front() has something to return.
  return queue_add_items(queue, site_key, server, credentials, std::move(items)).front();
}

void queue_add_listings(QueueManager& queue, std::string_view site_key, const core::Server& server,
                        std::vector<QueueFolderListing> listings) {
  QueueServerGroup* group = detail::find_group(queue, site_key, server);
  // Listings live inside the group, so those that come before its first item are dropped: add the
  // items first.
  if (group == nullptr) return;
  for (auto& listed : listings) {
    // The server's own lines are the window's; the sessions read only the entries.
    listed.listing.raw_lines.clear();
    // A copy of the path, because the listing that holds it is moved in the next call.
    core::ServerPath path = listed.listing.path;
    // try_emplace leaves its arguments alone when the key exists, so `listed` is still whole for
    // the comparison below.
    const auto [held, added] = group->listings.try_emplace(std::move(path), std::move(listed));
    // Of two listings the later wins: one made at 12 s replaces one of 10 s, one made at 9 s is
    // dropped.
    if (!added && held->second.listed_at < listed.listed_at) held->second = std::move(listed);
  }
}

std::optional<std::chrono::steady_clock::time_point> queue_absent_since(
    const QueueManager& queue, const engine::DirListing& parent, std::string_view name) {
  // A listing made without hidden entries cannot show that a dot name is absent.
  if (name.starts_with('.') && !parent.hidden_included) return std::nullopt;
  // A negative setting counts as 0, and with 0 no listing is young enough, as the age is never
  // below 0.
  const auto ttl = std::chrono::seconds(
      std::max<std::int64_t>(core::options_get_int(*queue.options, core::OptionId::CacheTtl), 0));
  // The wall clock may have been set back since the listing; a negative age then counts as 0.
  const auto age = std::max(std::chrono::system_clock::now() - parent.listed_at,
                            std::chrono::system_clock::duration::zero());
  if (age >= ttl || engine::dir_listing_has_name_like(parent, name)) return std::nullopt;
  // Carries the age over from the wall clock to the queue's clock: a listing 5 s old, with the
  // queue's clock at 100 s, gives 95 s.
  return queue.clock() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

std::optional<TakenQueueItem> queue_take_item(QueueManager& queue, std::uint64_t id) {
  const ItemRef ref = detail::find_item(queue, id);
  if (!ref) return std::nullopt;
  // Site key and server are copied before the removal, which may drop the emptied group that `ref`
  // points to.
  TakenQueueItem taken{ref.group->site_key, ref.group->server, {}};
  taken.item = detail::remove_item(queue, ref);
  return taken;
}

void queue_note_edit_transfer_end(QueueManager& queue, const QueueItem& item, bool done) {
  // Items that serve no edit leave no notice, so callers can pass whatever item they have just
  // removed.
  if (item.edit_id) {
    queue.notices.emplace_back(QueueEditTransferFinished{*item.edit_id, item.download, done});
  }
}

// Cancels the slots concerned, then takes the items out of the groups, then out of failed and
// done. Ids found nowhere are passed over.
void queue_remove_items(QueueManager& queue, std::span<const std::uint64_t> ids) {
  const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
  for (auto& slot : queue.slots) {
    // A cancel stops the transfer waiting behind the current one too: the one of them that was
    // not removed comes back and waits again.
    const bool current = slot.item && slot.phase != SlotPhase::Ready && wanted.contains(*slot.item);
    const bool behind = std::any_of(slot.ahead.begin(), slot.ahead.end(),
                                    [&](const auto& next) { return wanted.contains(next.id); });
    // One cancel per slot, however many of its items are to go.
    if (current || behind) slot.handle->cancel();
  }
  // A few ids are removed singly through the index. For many, each single removal would shift the
  // rest of the group's pointers, so whole groups are filtered in one pass instead.
  if (ids.size() <= 16) {
    for (const std::uint64_t id : ids) {
      // An id given twice is not found the second time, so its edit entry hears of the end once.
      if (const ItemRef ref = detail::find_item(queue, id)) {
        queue_note_edit_transfer_end(queue, detail::remove_item(queue, ref), false);
      }
    }
  } else {
    // One pass over each group that holds one of the items.
    std::vector<QueueServerGroup*> touched;
    for (const std::uint64_t id : wanted) {
      const auto found = queue.index.items.find(id);
      if (found != queue.index.items.end()) touched.push_back(found->second.first);
    }
    // Ids from groups A, B, A leave just A and B here. Visiting a group twice would be more than
    // wasted work: the first pass may empty it, and an emptied group is dropped, which leaves the
    // second pointer dangling.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (QueueServerGroup* group : touched) {
      detail::remove_items_if(queue, *group, [&](const QueueItem& item) {
        if (!wanted.contains(item.id)) return false;
        // Written inside the test, while the item is still there to read.
        queue_note_edit_transfer_end(queue, item, false);
        return true;
      });
    }
  }
  erase_by_id(queue.failed, wanted, [](const FailedQueueEntry& e) { return e.item.id; });
  erase_by_id(queue.done, wanted, [](const QueueItem& item) { return item.id; });
}

void queue_clear_all(QueueManager& queue) {
  // The ids are gathered first because removal changes the lists walked here. Going through
  // queue_remove_items also cancels running transfers and tells the edit entries.
  std::vector<std::uint64_t> ids;
  ids.reserve(queue.index.items.size());
  for (const auto& group : queue.index.groups) {
    for (const auto& item : group.items) ids.push_back(item.id);
  }
  queue_remove_items(queue, ids);
}

void queue_clear_failed(QueueManager& queue) { queue.failed.clear(); }

// Splits the failed list in two, keeping the order in both, and appends the chosen items to their
// groups. An item keeps its id, and its earlier_attempt is left as it is.
void queue_retry_failed(QueueManager& queue, std::span<const std::uint64_t> ids) {
  const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
  std::vector<FailedQueueEntry> retried;
  std::vector<FailedQueueEntry> kept;
  for (auto& entry : queue.failed) {
    (wanted.contains(entry.item.id) ? retried : kept).push_back(std::move(entry));
  }
  queue.failed = std::move(kept);
  for (auto& entry : retried) {
    QueueItem& item = entry.item;
    item.state = state_when_queued(queue);
    item.failure_reason.clear();
    item.error_count = 0;
    item.status.reset();
    // A new instant, so that a name clash is decided on a listing made after the retry, not on
    // what was known when the file first failed.
    item.listed_since = queue_now(queue);
    QueueServerGroup& group = detail::find_or_add_group(queue, entry.site_key, entry.server);
    // If the file has been queued again meanwhile, the failed entry just disappears: the queued
    // item stands for it.
    if (detail::find_same_file(group, item) == nullptr) {
      detail::append_item(queue, group, std::move(item));
    }
  }
}

void queue_retry_all_failed(QueueManager& queue) {
  // A copy of the ids, since queue_retry_failed rebuilds the list they come from.
  std::vector<std::uint64_t> ids;
  ids.reserve(queue.failed.size());
  for (const auto& entry : queue.failed) ids.push_back(entry.item.id);
  queue_retry_failed(queue, ids);
}

void queue_set_priority(QueueManager& queue, std::span<const std::uint64_t> ids,
                        std::uint32_t priority) {
  // A priority of 9 becomes 4. The waiting files are indexed in an array of five priorities, so a
  // larger value must not get through.
  priority = std::min(priority, kPriorityHighest);
  const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
  // Grouped items go through detail::set_priority because the group index sorts waiting files by
  // priority; the failed and done lists have no index and are written directly.
  for (const std::uint64_t id : ids) {
    if (const ItemRef ref = detail::find_item(queue, id))
      detail::set_priority(queue, ref, priority);
  }
  for (auto& entry : queue.failed) {
    if (wanted.contains(entry.item.id)) entry.item.priority = priority;
  }
  for (auto& item : queue.done) {
    if (wanted.contains(item.id)) item.priority = priority;
  }
}

void queue_set_file_exists_action(QueueManager& queue, std::span<const std::uint64_t> ids,
                                  std::uint32_t action) {
  // Values past 7 fall back to 0, the direction's default.
  if (action > 7) action = 0;
  for (const std::uint64_t id : ids) {
    const ItemRef ref = detail::find_item(queue, id);
    if (ref && !ref.item->folder) {
      ref.item->file_exists_action = action;
      // Marks the action as the item's own, so a nonzero one is no longer replaced by an answer or
      // rule for the whole queue.
      ref.item->file_exists_answered = false;
    }
  }
}

void queue_pause_items(QueueManager& queue, std::span<const std::uint64_t> ids) {
  for (const std::uint64_t id : ids) {
    const ItemRef ref = detail::find_item(queue, id);
    // Items already running or lined up on a slot are left to go on; only Waiting ones can be held
    // back.
    if (ref && ref.item->state == QueueItemState::Waiting) {
      detail::set_state(queue, ref, QueueItemState::Paused);
    }
  }
}

namespace {

// The file items of a direction whose action is the queue's to give: none of their own, or an
// answer given for what was queued.
template <class Give>
void for_answerable_items(QueueManager& queue, bool download, Give give) {
  for (auto& group : queue.index.groups) {
    for (auto& item : group.items) {
      // An action of 3 set on the item itself is passed over; the same 3 given as an earlier
      // answer is offered again.
      if (!item.folder && item.download == download &&
          (item.file_exists_action == 0 || item.file_exists_answered)) {
        give(item);
      }
    }
  }
}

}  // namespace

void queue_set_queued_file_exists_action(QueueManager& queue, bool download, std::uint32_t action) {
  // Out-of-range values, 0 among them, change nothing here, whereas queue_set_file_exists_action
  // turns those above 7 into 0.
  if (action < 1 || action > 7) return;
  for_answerable_items(queue, download, [&](QueueItem& item) {
    item.file_exists_action = action;
    item.file_exists_answered = true;
  });
}

void queue_set_conflict_rule(QueueManager& queue, bool download, std::int32_t rule) {
  queue.conflict_override[download ? 1 : 0] = rule;
  // Earlier answers are taken back to 0, else queue_clash_action would go on preferring them to
  // the new rule. This happens for -1 too, which sends those items to the stored default.
  for_answerable_items(queue, download, [](QueueItem& item) {
    item.file_exists_action = 0;
    item.file_exists_answered = false;
  });
}

std::int32_t queue_stored_conflict_rule(const QueueManager& queue, bool download) {
  const auto stored =
      core::options_get_int(*queue.options, download ? core::OptionId::FileExistsActionDownload
                                                     : core::OptionId::FileExistsActionUpload);
  return stored >= 1 && stored <= 7 ? static_cast<std::int32_t>(stored) : 0;
}

std::int32_t queue_conflict_rule(const QueueManager& queue, bool download) {
  const std::int32_t rule = queue.conflict_override[download ? 1 : 0];
  // Only -1 means unset. An override of 0 is a real rule, "Ask me": with a stored 2 it still gives
  // 0, while -1 gives 2.
  return rule != -1 ? rule : queue_stored_conflict_rule(queue, download);
}

std::int32_t queue_clash_action(const QueueManager& queue, const QueueItem& item) {
  if (item.file_exists_action >= 1 && item.file_exists_action <= 7) {
    return static_cast<std::int32_t>(item.file_exists_action);
  }
  return queue_conflict_rule(queue, item.download);
}

void queue_fail_folder(QueueManager& queue, std::string_view site_key, const core::Server& server,
                       const core::Credentials& credentials, QueueItem folder, std::string reason) {
  store_credentials(queue, site_key, server, credentials);
  folder.folder = true;
  folder.state = QueueItemState::Failed;
  folder.status.reset();
  folder.failure_reason = std::move(reason);
  // A folder made during a walk comes with id 0 and needs one here, as retrying and removing find
  // failed entries by id. One taken from a group keeps its own.
  if (folder.id == 0) folder.id = queue.next_id++;
  // The three counts nest: finished, of those failed, of those folders. They must rise together.
  ++queue.finished_count;
  ++queue.failed_count;
  ++queue.failed_folders;
  queue.failed.push_back(FailedQueueEntry{std::string(site_key), server, std::move(folder)});
}

std::vector<QueueServerGroup> queue_snapshot(const QueueManager& queue) {
  std::vector<QueueServerGroup> groups;
  groups.reserve(queue.index.groups.size());
  for (const auto& group : queue.index.groups) {
    // Index and listings of the copy stay empty: the index holds views into the texts of the
    // original items, and neither is needed for saving.
    QueueServerGroup& copy = groups.emplace_back();
    copy.site_key = group.site_key;
    copy.server = group.server;
    for (const auto& item : group.items) {
      // The item is copied first and reset in the copy, so running transfers keep their state and
      // progress.
      QueueItem& saved = copy.items.emplace_back(item);
      saved.state = QueueItemState::Waiting;
      saved.status.reset();
    }
  }
  return groups;
}

std::string queue_status_summary(const QueueManager& queue) {
  if (queue.index.items.empty()) return "Nothing queued";
  // A size text even where the file lists show plain bytes, as the transfer speeds have.
  // What is left to move: the bytes a running transfer has in place (a resume's included) are
  // no longer queued. Only the slots' items run, so this looks at a few items, not every row.
  std::uint64_t left = queue.index.known_size;
  for (const auto& slot : queue.slots) {
    const QueueItem* item = slot.item ? queue_find_item(queue, *slot.item) : nullptr;
    // The slot's item may be gone from the groups while its cancel is still under way; its size
    // then no longer counts in known_size, so there is nothing to subtract.
    if (item == nullptr || !item->size || !item->status) continue;
    // The smallest of the three keeps the unsigned total from wrapping and an item from taking off
    // more than its size. With 100 left, a size of 40 and 50 transferred, 40 go off and 60 remain.
    left -= std::min({item->status->transferred, *item->size, left});
  }
  std::string text = "Queued: " + core::format_size_in_units(*queue.options, left);
  if (queue.index.files_without_size > 0) text += "+";
  return text;
}

bool queue_server_equal(const core::Server& a, const core::Server& b) { return a == b; }

std::uint64_t queue_connections_in_use(const QueueManager& queue, const QueueServerKey& group) {
  std::uint64_t count = 0;
  for (const auto& slot : queue.slots) {
    // A slot that is connected but has no item does not count.
    if (slot.item && slot.server && slot.server->site_key == group.site_key &&
        queue_server_equal(slot.server->server, group.server)) {
      ++count;
    }
  }
  for (const auto& [server, tabs] : queue.tab_connections) {
    // Tabs are counted by server alone, without a site key, so groups that differ only in site key
    // both see them. Two busy slots and one tab give 3.
    if (queue_server_equal(server, group.server)) {
      count += tabs;
      break;
    }
  }
  return count;
}

void queue_tab_connections_change(QueueManager& queue, const core::Server& server, int delta) {
  auto& list = queue.tab_connections;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) {
    return queue_server_equal(entry.first, server);
  });
  if (it == list.end()) {
    if (delta > 0) list.emplace_back(server, static_cast<std::uint64_t>(delta));
    // Lowering a server that is not listed does nothing.
    return;
  }
  const auto down = static_cast<std::uint64_t>(delta < 0 ? -delta : 0);
  // The count stops at 0 instead of wrapping: 1 lowered by 3 is 0.
  it->second = delta >= 0 ? it->second + static_cast<std::uint64_t>(delta)
                          : (it->second > down ? it->second - down : 0);
  // Entries at 0 are dropped, so the list holds only servers with a connected tab.
  if (it->second == 0) list.erase(it);
}

core::Credentials queue_group_credentials(const QueueManager& queue, const QueueServerKey& group) {
  for (const auto& [key, credentials] : queue.credentials) {
    if (key.site_key == group.site_key && queue_server_equal(key.server, group.server)) {
      return credentials;
    }
  }
  return {};
}

std::vector<core::Site> queue_sign_in_sites(const QueueManager& queue) {
  std::vector<core::Site> sites;
  sites.reserve(queue.credentials.size());
  for (const auto& [key, credentials] : queue.credentials) {
    core::Site& site = sites.emplace_back();
    site.server = key.server;
    site.credentials = credentials;
  }
  return sites;
}

// Pairs the sites with the credentials by position, so nothing may reorder the credentials between
// the two calls. Entries that store_credentials appended meanwhile lie past the end of `sites` and
// stay as they are.
void queue_take_sign_in_sites(QueueManager& queue, std::vector<core::Site> sites) {
  for (std::size_t i = 0; i < sites.size() && i < queue.credentials.size(); ++i) {
    auto& [key, credentials] = queue.credentials[i];
    // Taken over even when the server record is unchanged.
    credentials = std::move(sites[i].credentials);
    core::Server& server = sites[i].server;
    if (queue_server_equal(key.server, server)) continue;
    auto same = [&](const std::string& site_key, const core::Server& other) {
      // Compares with the old record in key.server, so that one is replaced last; changed earlier,
      // it would match no group, failed entry or slot.
      return site_key == key.site_key && queue_server_equal(other, key.server);
    };
    for (QueueServerGroup& group : queue.index.groups) {
      // Written in place, so the group pointers held in the index stay valid.
      if (same(group.site_key, group.server)) group.server = server;
    }
    for (FailedQueueEntry& entry : queue.failed) {
      if (same(entry.site_key, entry.server)) entry.server = server;
    }
    for (QueueWorkerSlot& slot : queue.slots) {
      if (slot.server && same(slot.server->site_key, slot.server->server)) {
        // Keeps busy slots counted under the new record in queue_connections_in_use.
        slot.server->server = server;
      }
    }
    key.server = std::move(server);
  }
}

// A running count from the index; no group is walked.
std::uint64_t queue_file_item_count(const QueueManager& queue) { return queue.index.files; }

}  // namespace quillon::queue
