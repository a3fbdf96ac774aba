#pragma once
// Engine-session handles for the queue's tests: each records the commands the queue sends and
// lets the test decide whether it is connected and what its commands report back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/commands.hpp"
#include "queue/manager.hpp"

namespace quillon::queue::testing {

struct ScriptedSession {
  std::uint64_t id = 0;
  std::vector<engine::EngineCommand> commands;
  bool connected = false;
  bool ended = false;  // sends are refused, as by a session whose task has stopped
  int cancels = 0;
  bool dropped = false;  // the queue let go of the handle

  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& c : commands) {
      out.emplace_back(engine::command_kind_label(engine::engine_command_kind(c)));
    }
    return out;
  }
  const engine::TransferRequest& last_transfer() const {
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
      if (auto* t = std::get_if<engine::TransferCommand>(&*it)) return t->request;
    }
    ADD_FAILURE() << "no transfer command was sent";
    static const engine::TransferRequest none;
    return none;
  }
  const engine::ConnectCommand* last_connect() const {
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
      if (auto* c = std::get_if<engine::ConnectCommand>(&*it)) return c;
    }
    return nullptr;
  }
};

class ScriptedHandle final : public engine::EngineHandleOps {
 public:
  explicit ScriptedHandle(std::shared_ptr<ScriptedSession> session)
      : session_(std::move(session)) {}
  ~ScriptedHandle() override { session_->dropped = true; }

  std::uint64_t id() const override { return session_->id; }
  std::expected<void, engine::EngineCommand> send(engine::EngineCommand command) const override {
    if (session_->ended) return std::unexpected(std::move(command));
    session_->commands.push_back(std::move(command));
    return {};
  }
  bool is_busy() const override { return false; }
  bool is_connected() const override { return session_->connected; }
  std::optional<core::Server> shared_state() const override { return std::nullopt; }
  void cancel() const override { ++session_->cancels; }
  std::uint64_t cancel_count() const override {
    return static_cast<std::uint64_t>(session_->cancels);
  }

 private:
  std::shared_ptr<ScriptedSession> session_;
};

// The session factory of the tests: ids from 100 upwards, every session kept for inspection.
struct ScriptedFactory {
  std::vector<std::shared_ptr<ScriptedSession>> sessions;
  std::uint64_t next_id = 100;
  bool fail_new_sessions = false;  // new sessions refuse every command

  QueueSessionFactory make() {
    return [this] {
      auto session = std::make_shared<ScriptedSession>();
      session->id = next_id++;
      session->ended = fail_new_sessions;
      sessions.push_back(session);
      return std::make_unique<ScriptedHandle>(session);
    };
  }
};

// A queue on scripted sessions with a clock the test moves.
struct QueueFixture : ::testing::Test {
  core::OptionsPtr options = core::options_store_new();
  ScriptedFactory factory;
  QueueManager queue = queue_manager_new(options, factory.make());
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};

  QueueFixture() {
    queue.clock = [this] { return now; };
  }

  void set_option(core::OptionId id, std::int64_t value) {
    core::options_set_int(*options, id, value);
  }

  static core::Server server(const std::string& host, std::int32_t max_connections = 0) {
    core::Server s;
    s.host = host;
    s.port = 21;
    s.max_connections = max_connections;
    return s;
  }
  static core::Credentials login(const std::string& user) {
    core::Credentials c;
    c.user = user;
    c.password = "secret";
    c.logon_type = core::LogonType::Password;
    return c;
  }
  static QueueItem file(const std::string& name, bool download = true,
                        std::uint32_t priority = kPriorityNormal) {
    QueueItem item;
    item.local_path = "/local/" + name;
    item.remote_path = *core::server_path_parse("/remote", core::ServerType::Unix);
    item.remote_name = name;
    item.download = download;
    item.priority = priority;
    item.size = 1000;
    return item;
  }
  static QueueItem folder(const std::string& name, bool download = true) {
    QueueItem item;
    item.folder = true;
    item.local_path = "/local/" + name;
    item.remote_path = *core::server_path_parse("/remote/" + name, core::ServerType::Unix);
    item.download = download;
    return item;
  }

  std::uint64_t add(const std::string& host, QueueItem item) {
    return queue_add_item(queue, "site/" + host, server(host), login("me"), std::move(item));
  }

  ScriptedSession& session(std::size_t index) { return *factory.sessions.at(index); }
  ScriptedSession& slot_session(std::size_t slot) {
    const auto id = queue.slots.at(slot).handle->id();
    for (auto& s : factory.sessions) {
      if (s->id == id) return *s;
    }
    throw std::runtime_error("no such session");
  }

  // A command-finished event of a session, as the window hands it on.
  bool finish(const ScriptedSession& s, std::string_view label, engine::CommandResult result) {
    auto kind = engine::CommandKind::Connect;
    while (engine::command_kind_label(kind) != label && kind != engine::CommandKind::Cache) {
      kind = static_cast<engine::CommandKind>(static_cast<int>(kind) + 1);
    }
    return queue_handle_transfer_result(queue, s.id, engine::CommandFinished{kind, result});
  }
  // Connect succeeds (the session is then connected) and the transfer command goes out.
  void connect_ok(ScriptedSession& s) {
    s.connected = true;
    ASSERT_TRUE(finish(s, "connect", engine::CommandResult::Ok));
  }

  // The id of the item each slot holds (0 for none), in slot order.
  std::vector<std::uint64_t> slot_items() const {
    std::vector<std::uint64_t> out;
    for (const auto& slot : queue.slots) out.push_back(slot.item.value_or(0));
    return out;
  }
  QueueItemState state_of(std::uint64_t id) const {
    const QueueItem* item = queue_find_item(queue, id);
    if (item == nullptr) {
      ADD_FAILURE() << "item " << id << " is not in the groups";
      return QueueItemState::Failed;
    }
    return item->state;
  }
  std::vector<QueueNotice> take_notices() { return std::exchange(queue.notices, {}); }
};

}  // namespace quillon::queue::testing
