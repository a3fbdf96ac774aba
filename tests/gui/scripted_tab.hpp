#pragma once
// A tab whose engine session is the test: what the window sends lands in channels the test
// reads, and the test decides whether the session counts as busy. And a window whose event
// channel the test feeds in place of the sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "app_fixture.hpp"
#include "engine/session.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/state/app_state.hpp"
#include "gui/state/connection_tab.hpp"

namespace quillon::gui::testing {

struct ScriptedTab {
  engine::Receiver<engine::EngineCommand> commands;
  engine::Receiver<engine::PromptAnswerPair> answers;
  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> busy;
  engine::CancelSignalPtr cancel;
  std::shared_ptr<std::atomic<bool>> connected;

  std::vector<engine::EngineCommand> sent() {
    std::vector<engine::EngineCommand> out;
    commands.drain(out);
    return out;
  }
  void set_busy(bool on) { busy->store(on); }
  void set_connected(bool on) { connected->store(on); }
};

// A scripted engine handle with that id, and the test's ends of it.
inline std::pair<engine::EngineHandle, ScriptedTab> scripted_handle(std::uint64_t id) {
  auto [tx, rx] = engine::make_channel<engine::EngineCommand>();
  auto [atx, arx] = engine::make_channel<engine::PromptAnswerPair>();
  engine::EngineHandle handle;
  handle.commands = std::move(tx);
  handle.answers = std::move(atx);
  handle.session_id = id;
  handle.busy = std::make_shared<std::atomic<bool>>(false);
  handle.cancel_signal = std::make_shared<engine::CancelSignal>();
  handle.connected = std::make_shared<std::atomic<bool>>(false);
  ScriptedTab scripted{std::move(rx), std::move(arx),       id,
                       handle.busy,   handle.cancel_signal, handle.connected};
  return {std::move(handle), std::move(scripted)};
}

// Puts a scripted session in place of the one the handle held (a tab's, a folder job's), adopted
// by the window's session registry for that owner.
inline ScriptedTab script_session(AppState& app, SessionHandle& target, std::uint64_t id,
                                  SessionOwner owner) {
  auto [handle, scripted] = scripted_handle(id);
  target = app.sessions.adopt(owner, std::move(handle));
  return std::move(scripted);
}

inline ScriptedTab script_tab(AppState& app, ConnectionTab& tab, std::uint64_t id) {
  return script_session(app, tab.handle, id, SessionOwner::Tab);
}

// A started window whose events come from the test: send() reports what a session would, and
// frame() runs the window's per-frame event step. What the real sessions report waits unread
// in `real_events`.
struct ScriptedEventsFixture : AppFixture {
  std::unique_ptr<AppState> state;
  engine::WindowEventSender window_events;  // what the bridge would forward
  engine::WindowEventReceiver real_events;

  void SetUp() override {
    write_complete();
    state = start();
    ASSERT_TRUE(state);
    auto [tx, rx] = engine::make_window_event_channel();
    window_events = std::move(tx);
    real_events = std::move(state->services.event_receiver);
    state->services.event_receiver = std::move(rx);
  }

  void send(std::uint64_t id, engine::EngineEvent event) {
    ASSERT_TRUE(window_events.send({id, std::move(event)}));
  }
  void frame() { gui_handle_engine_events(*state); }
};

}  // namespace quillon::gui::testing
