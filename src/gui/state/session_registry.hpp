#pragma once
// The window's one registry of engine sessions. Every session the window holds (a tab's, a
// queue slot's, a folder job's) is adopted here under its owner, and the owner keeps the
// SessionHandle it is given: the handle is the session's only holder, so dropping it ends the
// session and the registry forgets it. Events and prompt answers find their session through the
// registry by id, whoever holds it and wherever that owner sits in its own list.
//
//   SessionHandle tab_session = registry.adopt(SessionOwner::Tab, std::move(engine_handle));
//   registry.owner_of(id);                  // Tab, QueueSlot, FolderJob, or none once it ended
//   registry.send(id, engine::ReplyCommand{...});
//
// The registry lives on the window thread, as the handles do.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>

#include "engine/session.hpp"

namespace quillon::gui {

// Who holds a session of the window.
enum class SessionOwner : std::uint8_t { Tab, QueueSlot, FolderJob };

// The one holder of a session's engine handle. Moving it moves the session; dropping it closes
// the session's command channel, which ends the session. An empty handle holds no session.
class SessionHandle final : public engine::EngineHandleOps {
 public:
  SessionHandle() = default;
  SessionHandle(SessionHandle&&) = default;
  SessionHandle& operator=(SessionHandle&&) = default;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  // 0 for an empty handle.
  std::uint64_t id() const override { return handle_ ? handle_->id() : 0; }
  // Routes the command as engine_handle_send does; hands it back from an empty handle.
  std::expected<void, engine::EngineCommand> send(engine::EngineCommand command) const override;
  bool is_busy() const override { return handle_ && handle_->is_busy(); }
  bool is_connected() const override { return handle_ && handle_->is_connected(); }
  std::optional<core::Server> shared_state() const override {
    return handle_ ? handle_->shared_state() : std::nullopt;
  }
  void cancel() const override {
    if (handle_) handle_->cancel();
  }
  std::uint64_t cancel_count() const override { return handle_ ? handle_->cancel_count() : 0; }

 private:
  friend class SessionRegistry;
  explicit SessionHandle(std::shared_ptr<const engine::EngineHandle> handle)
      : handle_(std::move(handle)) {}

  std::shared_ptr<const engine::EngineHandle> handle_;
};

class SessionRegistry {
 public:
  // Takes the handle of a session the window started (or one a test stands in) for `owner`.
  // A handle with id 0 holds no session and is not registered.
  SessionHandle adopt(SessionOwner owner, engine::EngineHandle handle);
  // The owner of the live session with that id; none once its handle is gone.
  std::optional<SessionOwner> owner_of(std::uint64_t id) const;
  // Sends to the live session with that id; false (the command dropped) when it is gone.
  bool send(std::uint64_t id, engine::EngineCommand command) const;

 private:
  struct Entry {
    SessionOwner owner;
    std::weak_ptr<const engine::EngineHandle> handle;
  };
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace quillon::gui
