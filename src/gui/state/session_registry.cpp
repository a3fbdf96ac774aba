/*
 * Turns engine handles into sessions the window can look up by id, while holding only weak
 * references itself. adopt records the owner and returns the one strong holder. owner_of and send
 * then resolve ids, and a session whose holder is gone answers like an id that was never adopted.
 */
#include "gui/state/session_registry.hpp"

namespace quillon::gui {

std::expected<void, engine::EngineCommand> SessionHandle::send(
    engine::EngineCommand command) const {
  if (!handle_) return std::unexpected(std::move(command));
  return handle_->send(std::move(command));
}

SessionHandle SessionRegistry::adopt(SessionOwner owner, engine::EngineHandle handle) {
  // Ids are never reused, so the entries of ended sessions only wait to be swept.
  std::erase_if(entries_, [](const auto& entry) { return entry.second.handle.expired(); });
  auto shared = std::make_shared<const engine::EngineHandle>(std::move(handle));
  if (shared->id() != 0) entries_[shared->id()] = Entry{owner, shared};
  return SessionHandle(std::move(shared));
}

std::optional<SessionOwner> SessionRegistry::owner_of(std::uint64_t id) const {
  const auto found = entries_.find(id);
  if (found == entries_.end() || found->second.handle.expired()) return std::nullopt;
  return found->second.owner;
}

bool SessionRegistry::send(std::uint64_t id, engine::EngineCommand command) const {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return false;
  // The lock keeps the handle alive through the send, and is null once the owner dropped it.
  const auto handle = found->second.handle.lock();
  return handle && handle->send(std::move(command)).has_value();
}

}  // namespace quillon::gui
