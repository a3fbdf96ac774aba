#include <algorithm>

#include "engine/commands.hpp"
#include "queue/detail/index.hpp"
#include "queue/manager.hpp"

namespace quillon::queue {

namespace {

using core::OptionId;
using detail::ItemRef;
using engine::CommandResult;

inline constexpr std::string_view kConnectFailed = "Could not reach the server";
inline constexpr std::string_view kTransferFailed = "Transfer failed";

std::int64_t option(const QueueManager& queue, OptionId id) {
  return core::options_get_int(*queue.options, id);
}

QueueItemState queued_state(const QueueManager& queue) {
  return queue.processing ? QueueItemState::Waiting : QueueItemState::Paused;
}

std::size_t transfer_slot_limit(const QueueManager& queue) {
  return static_cast<std::size_t>(
      std::max<std::int64_t>(option(queue, OptionId::NumberOfTransfers), 1));
}

ItemRef find_file_item(QueueManager& queue, std::uint64_t id) {
  const ItemRef ref = detail::find_item(queue, id);
  return ref && !ref.item->folder ? ref : ItemRef{};
}

// The slot's item back into the groups as `state`; the slot becomes free.
void release_slot(QueueManager& queue, QueueWorkerSlot& slot, QueueItemState state) {
  const auto id = std::exchange(slot.item, std::nullopt);
  slot.phase = SlotPhase::Ready;
  if (!id) return;
  if (const ItemRef ref = find_file_item(queue, *id)) {
    ref.item->status.reset();
    detail::set_state(queue, ref, state);
  }
}

// Sends a command; a session that has ended gives the item back and marks the slot for removal.
bool send_or_release(QueueManager& queue, QueueWorkerSlot& slot, engine::EngineCommand command) {
  if (slot.handle->send(std::move(command))) return true;
  slot.broken = true;
  release_slot(queue, slot, queued_state(queue));
  return false;
}

void item_done(QueueManager& queue, QueueWorkerSlot& slot, QueueItemState final_state,
               std::string_view reason = {}) {
  const auto id = std::exchange(slot.item, std::nullopt);
  slot.phase = SlotPhase::Ready;
  if (!id) return;
  // A result for an item removed meanwhile only frees the slot.
  auto taken = queue_take_item(queue, *id);
  if (!taken || taken->item.folder) return;
  ++queue.finished_count;
  QueueItem& item = taken->item;
  queue_note_edit_transfer_end(queue, item, final_state == QueueItemState::Done);
  item.state = final_state;
  item.status.reset();
  switch (final_state) {
    case QueueItemState::Done:
      if (option(queue, OptionId::QueueSuccessfulAutoclear) == 0) {
        queue.done.push_back(std::move(item));
      }
      break;
    case QueueItemState::Failed:
      ++queue.failed_count;
      item.failure_reason = std::string(reason);
      queue.failed.push_back(
          FailedQueueEntry{std::move(taken->site_key), std::move(taken->server), std::move(item)});
      break;
    default:
      break;
  }
}

// The retry rule after a failed attempt.
void item_failed(QueueManager& queue, QueueWorkerSlot& slot, std::string_view reason,
                 bool connect) {
  if (!slot.item) {
    slot.phase = SlotPhase::Ready;
    return;
  }
  const ItemRef ref = find_file_item(queue, *slot.item);
  if (ref && ref.item->earlier_attempt) ref.item->earlier_failure = std::string(reason);
  const auto limit = std::max<std::int64_t>(option(queue, OptionId::ReconnectCount), 0);
  if (!ref || static_cast<std::int64_t>(++ref.item->error_count) > limit) {
    item_done(queue, slot, QueueItemState::Failed, reason);
    return;
  }
  if (connect && !queue.processing) {
    // A connect that failed as the queue was paused (its failure came before the cancel): the
    // item is paused like the others, not kept on the slot for a retry that will not run.
    release_slot(queue, slot, QueueItemState::Paused);
    return;
  }
  if (connect) {
    const auto delay = std::max<std::int64_t>(option(queue, OptionId::ReconnectDelay), 0);
    slot.phase = SlotPhase::WaitingUntil;
    slot.wait_until = queue.clock() + std::chrono::seconds(delay);
  } else {
    release_slot(queue, slot, QueueItemState::Waiting);
  }
}

// The upload of the slot's item could not make `folder` on the server: none of the files meant
// for it or below it can arrive, so they fail as one folder with the session's reason, and
// those still waiting are not tried. A folder already listed under failed takes in the files
// of it that another slot's session met it with.
void folder_refused(QueueManager& queue, QueueWorkerSlot& slot, const core::ServerPath& folder,
                    std::string_view reason) {
  const auto id = std::exchange(slot.item, std::nullopt);
  slot.phase = SlotPhase::Ready;
  auto taken = id ? queue_take_item(queue, *id) : std::nullopt;
  if (!taken || taken->item.folder) return;
  queue_note_edit_transfer_end(queue, taken->item, false);
  const auto under = [&](const QueueItem& item) {
    return !item.download && !item.folder &&
           core::server_path_is_parent_of(folder, item.remote_path, true);
  };
  std::vector<std::uint64_t> left;
  if (QueueServerGroup* group = detail::find_group(queue, taken->site_key, taken->server)) {
    for (const QueueItem& item : group->items) {
      if (under(item)) left.push_back(item.id);
    }
  }
  // Those lined up behind this one on its session end there untried (the session keeps the
  // refusal for its line), and join the folder below.
  queue_remove_items(queue, left);

  const bool listed = std::any_of(queue.failed.begin(), queue.failed.end(), [&](const auto& entry) {
    return entry.item.folder && !entry.item.download && entry.site_key == taken->site_key &&
           entry.server == taken->server &&
           core::server_path_is_parent_of(entry.item.remote_path, folder, true);
  });
  if (listed) return;
  QueueItem refused;
  refused.download = false;
  refused.remote_path = folder;
  refused.priority = taken->item.priority;
  // The local folder that stands for it: as many levels above the file's as the file's remote
  // folder lies below the refused one.
  std::filesystem::path local = std::filesystem::path(taken->item.local_path).parent_path();
  if (core::server_path_is_parent_of(folder, taken->item.remote_path, true)) {
    for (std::size_t depth = taken->item.remote_path.segments.size();
         depth > folder.segments.size(); --depth) {
      local = local.parent_path();
    }
  }
  refused.local_path = local.string();
  queue_fail_folder(queue, taken->site_key, taken->server,
                    queue_group_credentials(queue, QueueServerKey{taken->site_key, taken->server}),
                    std::move(refused), std::string(reason));
}

// A rule's action where it answers a clash for the user ("Keep both" without a name: the
// session takes the first free name for each file).
std::optional<engine::FileExistsAction> deciding(std::int32_t action) {
  if (action < 1 || action > 7) return std::nullopt;
  return static_cast<engine::FileExistsAction>(action);
}

// The command carries no decided action for a name clash: the rule may change while it waits
// behind others on its session, so the session asks when it meets one and the queue answers
// from the rule in force then (or leaves the question to the user).
engine::TransferCommand transfer_command(const QueueManager& queue, const QueueItem& item) {
  engine::TransferRequest request;
  request.size = item.size;
  request.local_path = item.local_path;
  request.remote_dir = item.remote_path;
  request.remote_name = item.remote_name;
  request.listed_since = item.listed_since;
  request.earlier_attempt = item.earlier_attempt;
  request.settings.transfer_type = item.data_type <= 2
                                       ? static_cast<engine::TransferType>(item.data_type)
                                       : engine::TransferType::Auto;
  request.settings.exists_action = engine::FileExistsAction::Ask;
  request.settings.upload = !item.download;
  request.settings.resume = false;
  request.settings.preserve_times = option(queue, OptionId::PreserveTimestamps) != 0;
  request.settings.make_remote_dir = !item.download;
  return engine::TransferCommand{std::move(request), std::nullopt};
}

QueueTransferEnded attempt_of(const QueueWorkerSlot& slot, const QueueItem& item) {
  return QueueTransferEnded{slot.server ? slot.server->server : core::Server{}, item.remote_path,
                            item.local_path, item.download};
}

// The listing a walk left with the group of the item's folder, handed to the slot's session
// before its first transfer there since it connected or was handed an older one: the session
// need not list the folder again. One listed longer ago than the cache's time to live is of no
// use any more and goes.
void hand_listing(QueueManager& queue, QueueWorkerSlot& slot, const QueueItem& item) {
  if (!slot.server) return;
  QueueServerGroup* group = detail::find_group(queue, slot.server->site_key, slot.server->server);
  if (group == nullptr || group->listings.empty()) return;
  const auto found = group->listings.find(item.remote_path);
  if (found == group->listings.end()) return;
  if (const auto given = slot.listings_given.find(item.remote_path);
      given != slot.listings_given.end() && given->second >= found->second.listed_at) {
    return;
  }
  const auto ttl =
      std::chrono::seconds(std::max<std::int64_t>(option(queue, OptionId::CacheTtl), 0));
  if (queue.clock() - found->second.listed_at >= ttl) {
    group->listings.erase(found);
    return;
  }
  slot.listings_given.insert_or_assign(item.remote_path, found->second.listed_at);
  // A session that has ended refuses the transfer after it as well, which says so.
  (void)slot.handle->send(engine::CacheCommand{found->second.listing, found->second.listed_at,
                                               found->second.absent_from});
}

// An upload's folder is no longer what the group's listing of it says, whatever the attempt's
// result: a session handed that listing later would take a file the upload made for absent, or
// one it replaced for the old one, and decide its name clash on that.
void forget_uploaded_folder(QueueManager& queue, const QueueWorkerSlot& slot,
                            const QueueTransferEnded& attempt) {
  if (attempt.download || !slot.server) return;
  QueueServerGroup* group = detail::find_group(queue, slot.server->site_key, slot.server->server);
  if (group != nullptr) group->listings.erase(attempt.remote_path);
}

// The slot cancels whatever it has sent (a pause, a removal), begun or not: each command goes
// with the cancel count of its sending.
void send_transfer(QueueManager& queue, QueueWorkerSlot& slot, const QueueItem& item) {
  slot.phase = SlotPhase::Transferring;
  slot.attempt = attempt_of(slot, item);
  hand_listing(queue, slot, item);
  engine::TransferCommand command = transfer_command(queue, item);
  command.cancel_mark = slot.handle->cancel_count();
  if (!send_or_release(queue, slot, std::move(command))) slot.attempt.reset();
}

bool direction_allowed(const QueueManager& queue, bool download) {
  const auto limit =
      option(queue, download ? OptionId::ConcurrentDownloadLimit : OptionId::ConcurrentUploadLimit);
  if (limit <= 0) return true;
  const auto running = std::count_if(queue.slots.begin(), queue.slots.end(), [&](const auto& s) {
    return s.item && s.download == download;
  });
  return running < limit;
}

bool group_open(const QueueManager& queue, const QueueServerGroup& group) {
  const auto limit = group.server.max_connections;
  if (limit <= 0) return true;
  return queue_connections_in_use(queue, QueueServerKey{group.site_key, group.server}) <
         static_cast<std::uint64_t>(limit);
}

struct Candidate {
  std::uint64_t id = 0;
  std::uint32_t priority = 0;
};

// The group's waiting file item of highest priority, the first in list order among equals.
std::optional<Candidate> best_in_group(const QueueServerGroup& group,
                                       const std::array<bool, 2>& allowed) {
  for (int priority = static_cast<int>(kPriorityHighest); priority >= 0; --priority) {
    const std::pair<std::uint64_t, std::uint64_t>* first = nullptr;
    for (int direction = 0; direction < 2; ++direction) {
      if (!allowed[direction]) continue;
      const auto& set = group.index.waiting_files[direction][priority];
      if (!set.empty() && (first == nullptr || *set.begin() < *first)) first = &*set.begin();
    }
    if (first != nullptr) return Candidate{first->second, static_cast<std::uint32_t>(priority)};
  }
  return std::nullopt;
}

// How many files the slot's line may hold: kTransfersAhead, or where fewer wait than would fill
// the lines of every slot on the server in that direction, its share of what waits and is
// lined up (at least kTransfersAheadAtLeast). Lines topped up at different times would
// otherwise leave one session going on alone with a full line at the end while the others
// have nothing left.
std::size_t line_length(const QueueManager& queue, const QueueServerGroup& group,
                        const QueueWorkerSlot& slot) {
  std::size_t waiting = 0;
  for (const auto& set : group.index.waiting_files[slot.download ? 1 : 0]) waiting += set.size();
  std::size_t lined_up = 0;
  std::size_t sharing = 0;
  for (const auto& other : queue.slots) {
    if (!other.item || other.broken || other.download != slot.download || !other.server ||
        *other.server != *slot.server) {
      continue;
    }
    ++sharing;
    lined_up += other.ahead.size();
  }
  const std::size_t share = (waiting + lined_up + sharing - 1) / std::max<std::size_t>(sharing, 1);
  return std::clamp(share, kTransfersAheadAtLeast, kTransfersAhead);
}

// Queues the next waiting files of the slot's server and direction behind the transfer under
// way, so that the session starts each the moment the one before ends. A cancel of the slot
// cancels them too (their cancel mark), whether they have started by then or not.
void send_ahead(QueueManager& queue, QueueWorkerSlot& slot) {
  if (slot.phase != SlotPhase::Transferring || !slot.item || !slot.server || slot.broken ||
      !slot.handle->is_connected()) {
    return;
  }
  const QueueServerGroup* group =
      detail::find_group(queue, slot.server->site_key, slot.server->server);
  if (group == nullptr) return;
  std::array<bool, 2> allowed{false, false};
  allowed[slot.download ? 1 : 0] = true;
  std::uint64_t bytes = 0;
  bool sizes_known = true;
  for (const auto& next : slot.ahead) {
    sizes_known = sizes_known && next.size;
    bytes += next.size.value_or(0);
  }
  const std::size_t length = line_length(queue, *group, slot);
  while (slot.ahead.size() < length) {
    const auto best = best_in_group(*group, allowed);
    if (!best) return;
    const ItemRef ref = find_file_item(queue, best->id);
    if (!ref) return;
    const std::optional<std::uint64_t> size = ref.item->size;
    if (slot.ahead.size() >= kTransfersAheadAtLeast &&
        (!sizes_known || !size || bytes + *size > kBytesAhead)) {
      return;
    }
    engine::TransferCommand command = transfer_command(queue, *ref.item);
    command.cancel_mark = slot.handle->cancel_count();
    command.in_line = true;
    hand_listing(queue, slot, *ref.item);
    if (!slot.handle->send(std::move(command))) {
      // The session has ended: no report will come for its items either.
      slot.broken = true;
      for (const auto& next : std::exchange(slot.ahead, {})) {
        if (const ItemRef queued = find_file_item(queue, next.id)) {
          detail::set_state(queue, queued, queued_state(queue));
        }
      }
      release_slot(queue, slot, queued_state(queue));
      return;
    }
    ref.item->failure_reason.clear();
    slot.ahead.push_back({best->id, attempt_of(slot, *ref.item), size});
    sizes_known = sizes_known && size;
    bytes += size.value_or(0);
    detail::set_state(queue, ref, QueueItemState::Next);
  }
}

}  // namespace

std::optional<std::uint64_t> queue_may_start(const QueueManager& queue,
                                             const std::optional<QueueServerKey>& preferred) {
  const std::array<bool, 2> allowed{direction_allowed(queue, false),
                                    direction_allowed(queue, true)};
  if (!allowed[0] && !allowed[1]) return std::nullopt;
  if (preferred) {
    const QueueServerGroup* group =
        detail::find_group(queue, preferred->site_key, preferred->server);
    if (group != nullptr && group_open(queue, *group)) {
      if (auto best = best_in_group(*group, allowed)) return best->id;
    }
  }
  std::optional<Candidate> choice;
  for (const auto& group : queue.index.groups) {
    if (!group_open(queue, group)) continue;
    auto best = best_in_group(group, allowed);
    if (best && (!choice || best->priority > choice->priority)) {
      choice = best;
      if (choice->priority == kPriorityHighest) break;
    }
  }
  if (!choice) return std::nullopt;
  return choice->id;
}

void queue_start_transfer(QueueManager& queue, std::size_t slot_index, std::uint64_t id) {
  QueueWorkerSlot& slot = queue.slots[slot_index];
  const ItemRef ref = find_file_item(queue, id);
  if (!ref) {
    release_slot(queue, slot, QueueItemState::Waiting);
    return;
  }
  ref.item->failure_reason.clear();
  detail::set_state(queue, ref, QueueItemState::Transferring);
  slot.item = id;
  slot.download = ref.item->download;
  QueueServerKey key{ref.group->site_key, ref.group->server};
  if (slot.server && *slot.server == key && slot.handle->is_connected()) {
    send_transfer(queue, slot, *ref.item);
    return;
  }
  engine::ConnectCommand connect{key.server, queue_group_credentials(queue, key), true,
                                 slot.handle->cancel_count()};
  slot.server = std::move(key);
  slot.listings_given.clear();  // a new connection starts with an empty cache
  slot.phase = SlotPhase::Connecting;
  send_or_release(queue, slot, std::move(connect));
}

void queue_tick(QueueManager& queue) {
  // Retry waits that have run out.
  const auto now = queue.clock();
  for (auto& slot : queue.slots) {
    if (slot.phase == SlotPhase::WaitingUntil && now >= slot.wait_until) {
      slot.phase = SlotPhase::Ready;
    }
  }
  // Slots whose session has ended go first.
  std::erase_if(queue.slots, [](const QueueWorkerSlot& slot) { return slot.broken && !slot.item; });
  if (!queue.processing) return;

  // Waiting folders go to the window to be listed.
  for (auto& group : queue.index.groups) {
    auto& folders = group.index.waiting_folders;
    while (!folders.empty()) {
      const ItemRef ref = detail::find_item(queue, folders.begin()->second);
      if (!ref) {
        folders.erase(folders.begin());
        continue;
      }
      detail::set_state(queue, ref, QueueItemState::Transferring);
      queue.notices.emplace_back(
          QueueListFolder{group.site_key, group.server, *ref.item, ref.item->id});
    }
  }

  // Items whose retry wait has ended start again on their slot.
  for (std::size_t i = 0; i < queue.slots.size(); ++i) {
    const auto& slot = queue.slots[i];
    if (slot.phase == SlotPhase::Ready && slot.item) queue_start_transfer(queue, i, *slot.item);
  }

  // Surplus idle slots go, the first ones first.
  const std::size_t limit = transfer_slot_limit(queue);
  for (std::size_t i = 0; queue.slots.size() > limit && i < queue.slots.size();) {
    if (queue.slots[i].idle()) {
      queue.slots.erase(queue.slots.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }

  // Fill the idle slots, then new ones up to the limit.
  for (;;) {
    const auto idle = std::find_if(queue.slots.begin(), queue.slots.end(),
                                   [](const QueueWorkerSlot& s) { return s.idle(); });
    if (idle != queue.slots.end()) {
      const auto index = static_cast<std::size_t>(idle - queue.slots.begin());
      const auto id = queue_may_start(queue, idle->server);
      if (!id) break;
      queue_start_transfer(queue, index, *id);
      continue;
    }
    if (queue.slots.size() >= limit || !queue.session_factory) break;
    if (!queue_may_start(queue, std::nullopt)) break;
    EngineHandlePtr handle = queue.session_factory();
    if (!handle) break;
    QueueWorkerSlot& slot = queue.slots.emplace_back();
    slot.handle = std::move(handle);
    if (const auto id = queue_may_start(queue, std::nullopt)) {
      queue_start_transfer(queue, queue.slots.size() - 1, *id);
    }
  }

  // What no free slot took waits on a busy one, behind its transfer.
  for (auto& slot : queue.slots) send_ahead(queue, slot);

  // Everything finished.
  const bool slot_busy = std::any_of(queue.slots.begin(), queue.slots.end(),
                                     [](const QueueWorkerSlot& s) { return s.item.has_value(); });
  std::erase_if(queue.all_done_holds, [](const auto& hold) { return hold.expired(); });
  if (queue.finished_count != 0 && !slot_busy && queue.index.waiting == 0 &&
      queue.index.transferring == 0 && queue.all_done_holds.empty()) {
    queue.notices.emplace_back(QueueAllDone{queue.failed_count, queue.failed_folders});
    queue.finished_count = 0;
    queue.failed_count = 0;
    queue.failed_folders = 0;
  }
}

bool queue_handle_transfer_result(QueueManager& queue, std::uint64_t session_id,
                                  const engine::EngineEvent& event) {
  const auto found = std::find_if(queue.slots.begin(), queue.slots.end(), [&](const auto& s) {
    return s.handle && s.handle->id() == session_id;
  });
  if (found == queue.slots.end()) return false;
  QueueWorkerSlot& slot = *found;

  if (const auto* finished = std::get_if<engine::CommandFinished>(&event)) {
    using engine::CommandResult;
    const bool connect = finished->kind == engine::CommandKind::Connect;
    if (!connect && finished->kind != engine::CommandKind::Transfer) return true;
    std::deque<QueueWorkerSlot::Ahead> ahead;
    if (!connect) {
      if (auto attempt = std::exchange(slot.attempt, std::nullopt)) {
        forget_uploaded_folder(queue, slot, *attempt);
        queue.ended.push_back(std::move(*attempt));
      }
      ahead = std::exchange(slot.ahead, {});
    }
    const CommandResult result = finished->result;
    // The engine's own sentence of what went wrong, where it gave one.
    const std::string why = std::exchange(slot.last_error, {});
    const std::string_view reason = !why.empty() ? std::string_view(why)
                                    : connect    ? kConnectFailed
                                                 : kTransferFailed;
    if (auto folder = std::exchange(slot.refused_folder, std::nullopt);
        folder && !connect && result != CommandResult::Ok && result != CommandResult::Cancelled) {
      folder_refused(queue, slot, *folder, reason);
    } else if (result == CommandResult::Ok) {
      if (!connect) {
        item_done(queue, slot, QueueItemState::Done);
      } else if (const ItemRef ref = slot.item ? find_file_item(queue, *slot.item) : ItemRef{};
                 ref && queue.processing) {
        send_transfer(queue, slot, *ref.item);
      } else {
        release_slot(queue, slot, queued_state(queue));
      }
    } else if (result == CommandResult::FailedFinal || result == CommandResult::Unsupported) {
      item_done(queue, slot, QueueItemState::Failed, reason);
    } else if (result == CommandResult::Cancelled) {
      release_slot(queue, slot, queued_state(queue));
    } else if (result == CommandResult::Skipped && !connect) {
      // A retry that left the partial file of the attempt before as it was: the file did not
      // arrive whole, which is no skip.
      const ItemRef ref = slot.item ? find_file_item(queue, *slot.item) : ItemRef{};
      if (ref && ref.item->earlier_attempt) {
        const std::string earlier = ref.item->earlier_failure;
        item_done(queue, slot, QueueItemState::Failed,
                  earlier.empty() ? kTransferFailed : std::string_view(earlier));
      } else {
        item_done(queue, slot, QueueItemState::Skipped);
      }
    } else {
      item_failed(queue, slot, reason, connect);
    }
    if (!ahead.empty()) {
      // The session has gone on to the first transfer that waited behind: it is the slot's now.
      // On a session that lost its connection they are all cancelled, so that the slot connects
      // again as for any item (with its retry wait) instead of the transfers failing for it.
      if (!slot.handle->is_connected()) slot.handle->cancel();
      if (const ItemRef next = find_file_item(queue, ahead.front().id)) {
        detail::set_state(queue, next, QueueItemState::Transferring);
      }
      slot.item = ahead.front().id;
      slot.attempt = std::move(ahead.front().attempt);
      slot.phase = SlotPhase::Transferring;
      ahead.pop_front();
      slot.ahead = std::move(ahead);
    }
    return true;
  }

  if (const auto* refused = std::get_if<engine::FolderRefused>(&event)) {
    slot.refused_folder = refused->folder;
    return true;
  }

  if (const auto* line = std::get_if<engine::LogMessage>(&event)) {
    // A transfer's closing "Transfer failed…" sums up; the line before it said why.
    const bool summary = std::string_view(line->text).starts_with(kTransferFailed);
    if (line->kind == core::LogKind::Error && (slot.last_error.empty() || !summary)) {
      slot.last_error = line->text;
    }
    return true;
  }

  if (const auto* progress = std::get_if<engine::TransferStatusEvent>(&event)) {
    if (!slot.item) return true;
    if (slot.attempt && slot.attempt->download && progress->status &&
        progress->status->transferred > progress->status->start_offset) {
      queue.writing.push_back(*slot.attempt);
    }
    if (const ItemRef ref = find_file_item(queue, *slot.item)) {
      // A transfer may write its target from its first report on: an upload's server file is
      // made or cut then, and a download's first bytes can be in its local file (flushed there
      // when it is cancelled) before any report counts them, reports coming at most ten a
      // second. The retry tells by the target itself whether the attempt left it.
      if (progress->status && !ref.item->earlier_attempt) {
        ref.item->earlier_attempt =
            engine::EarlierAttempt{ref.item->download ? std::nullopt : progress->status->total_size,
                                   progress->status->started};
      }
      ref.item->status = progress->status;
      if (!ref.item->size && progress->status && progress->status->total_size) {
        detail::set_size(queue, ref, progress->status->total_size);
      }
    }
    return true;
  }

  if (const auto* question = std::get_if<engine::PromptEvent>(&event)) {
    if (const auto* exists = std::get_if<engine::FileExistsPrompt>(&question->prompt)) {
      // Decided here, as the clash is met, by the rule in force now; else the user is asked.
      const ItemRef asking = slot.item ? find_file_item(queue, *slot.item) : ItemRef{};
      if (const auto action = deciding(asking ? queue_clash_action(queue, *asking.item)
                                              : queue_conflict_rule(queue, exists->download))) {
        engine::FileExistsAnswer answer;
        answer.action = *action;
        (void)slot.handle->send(engine::ReplyCommand{answer, question->request_id});
        return true;
      }
      // Its item left the list before the question came (the list emptied, the file removed):
      // there is nothing to ask about, and nothing may be written.
      if (!asking) {
        engine::FileExistsAnswer answer;
        answer.action = engine::FileExistsAction::Skip;
        (void)slot.handle->send(engine::ReplyCommand{answer, question->request_id});
        return true;
      }
      // The user will be asked: first the session looks whether the existing file is a partial
      // copy of the incoming one, which the question then preselects going on with.
      if (exists->look_closer) {
        (void)slot.handle->send(
            engine::ReplyCommand{engine::FileExistsAnswer{}, question->request_id});
        return true;
      }
      slot.clash_question.emplace(question->request_id, asking.item->id);
    }
    queue.prompts.push_back(QueuePrompt{session_id, question->request_id, question->prompt});
    return true;
  }
  return true;
}

namespace {

std::vector<QueueWorkerSlot>::const_iterator slot_of_session(const QueueManager& queue,
                                                             std::uint64_t session_id) {
  return std::find_if(queue.slots.begin(), queue.slots.end(),
                      [&](const auto& s) { return s.handle && s.handle->id() == session_id; });
}

}  // namespace

bool queue_clash_question_gone(const QueueManager& queue, std::uint64_t session_id,
                               std::uint64_t request_id) {
  const auto slot = slot_of_session(queue, session_id);
  if (slot == queue.slots.end() || !slot->clash_question) return false;
  const auto& [asked, item] = *slot->clash_question;
  return asked == request_id && (slot->item != item || queue_find_item(queue, item) == nullptr);
}

std::optional<engine::FileExistsAction> queue_clash_decision(const QueueManager& queue,
                                                             std::uint64_t session_id,
                                                             std::uint64_t request_id) {
  const auto slot = slot_of_session(queue, session_id);
  if (slot == queue.slots.end() || !slot->clash_question ||
      slot->clash_question->first != request_id || slot->item != slot->clash_question->second) {
    return std::nullopt;
  }
  const QueueItem* asking = queue_find_item(queue, slot->clash_question->second);
  if (asking == nullptr || asking->folder) return std::nullopt;
  return deciding(queue_clash_action(queue, *asking));
}

std::shared_ptr<void> queue_hold_all_done(QueueManager& queue) {
  auto hold = std::make_shared<char>();
  queue.all_done_holds.push_back(hold);
  return hold;
}

namespace {

void release_paused(QueueManager& queue) {
  for (auto& group : queue.index.groups) {
    for (auto& item : group.items) {
      if (item.state == QueueItemState::Paused) {
        detail::set_state(queue, ItemRef{&group, &item}, QueueItemState::Waiting);
      }
    }
  }
}

}  // namespace

bool queue_runs_everything(const QueueManager& queue) {
  return queue.processing && queue.index.paused == 0;
}

void queue_start_all(QueueManager& queue) {
  if (!queue.processing) return queue_set_processing(queue, true);
  // Items paused while processing was on (an import's) join the run under way.
  release_paused(queue);
}

void queue_set_processing(QueueManager& queue, bool on) {
  if (queue.processing == on) return;
  queue.processing = on;
  queue.finished_count = 0;
  queue.failed_count = 0;
  queue.failed_folders = 0;
  if (on) {
    release_paused(queue);
    return;
  }
  for (auto& slot : queue.slots) {
    if (slot.phase == SlotPhase::Connecting || slot.phase == SlotPhase::Transferring) {
      slot.handle->cancel();  // the transfer waiting behind as well
    } else {
      release_slot(queue, slot, QueueItemState::Paused);
    }
  }
  for (auto& group : queue.index.groups) {
    for (auto& item : group.items) {
      if (item.state == QueueItemState::Waiting) {
        detail::set_state(queue, ItemRef{&group, &item}, QueueItemState::Paused);
      }
    }
  }
}

EngineHandlePtr queue_spawn_worker_session(const QueueSessionDeps& deps) {
  const std::uint64_t id = deps.session_ids->fetch_add(1);
  return std::make_unique<engine::EngineHandle>(engine::spawn_engine_session(
      id, deps.options, deps.runtime, deps.events, deps.speed_limiter, deps.trust_store));
}

QueueSessionFactory queue_session_factory(QueueSessionDeps deps) {
  return [deps = std::move(deps)] { return queue_spawn_worker_session(deps); };
}

}  // namespace quillon::queue
