// The window's one registry of engine sessions: who holds each, sending by id, and forgetting a
// session once its one handle is gone.
#include "gui/state/session_registry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "scripted_tab.hpp"

namespace quillon::gui::testing {
namespace {

TEST(SessionRegistry, OwnersSendingAndEndedSessions) {
  SessionRegistry registry;
  struct Held {
    SessionOwner owner;
    SessionHandle handle;
    ScriptedTab ends;
  };
  std::vector<Held> held;
  for (auto [id, owner] : {std::pair{5u, SessionOwner::Tab}, std::pair{6u, SessionOwner::QueueSlot},
                           std::pair{7u, SessionOwner::FolderJob}}) {
    auto [handle, ends] = scripted_handle(id);
    held.push_back({owner, registry.adopt(owner, std::move(handle)), std::move(ends)});
  }
  for (Held& h : held) {
    EXPECT_EQ(registry.owner_of(h.handle.id()), h.owner);
    ASSERT_TRUE(registry.send(h.handle.id(), engine::DisconnectCommand{}));
    const auto sent = h.ends.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<engine::DisconnectCommand>(sent[0]));
  }
  // A moved handle is the same session, still registered; a dropped one is gone, and what is
  // sent to it goes nowhere.
  SessionHandle moved = std::move(held[1].handle);
  EXPECT_EQ(registry.owner_of(6), SessionOwner::QueueSlot);
  moved = SessionHandle();
  EXPECT_EQ(registry.owner_of(6), std::nullopt);
  EXPECT_FALSE(registry.send(6, engine::DisconnectCommand{}));
  EXPECT_TRUE(held[1].ends.sent().empty());
  EXPECT_EQ(registry.owner_of(99), std::nullopt);
  // An empty handle sends nothing; an id of 0 holds no session and is never registered.
  EXPECT_FALSE(SessionHandle().send(engine::DisconnectCommand{}).has_value());
  SessionHandle none = registry.adopt(SessionOwner::Tab, engine::EngineHandle{});
  EXPECT_EQ(registry.owner_of(0), std::nullopt);
}

}  // namespace
}  // namespace quillon::gui::testing
