#pragma once
// A tab whose engine session is the test: what the window sends lands in channels the test
// reads, and the test decides whether the session counts as busy.
#include <atomic>
#include <memory>
#include <vector>

#include "engine/session.hpp"
#include "gui/session_standin.hpp"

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

// Puts a scripted session in place of the one the handle held (a tab's, a folder job's).
inline ScriptedTab script_session(engine::EngineHandle& target, std::uint64_t id) {
  auto [tx, rx] = engine::make_channel<engine::EngineCommand>();
  auto [atx, arx] = engine::make_channel<engine::PromptAnswerPair>();
  engine::EngineHandle handle;
  handle.commands = std::move(tx);
  handle.answers = std::move(atx);
  handle.session_id = id;
  handle.busy = std::make_shared<std::atomic<bool>>(false);
  handle.cancel_signal = std::make_shared<engine::CancelSignal>();
  handle.connected = std::make_shared<std::atomic<bool>>(false);
  ScriptedTab scripted{std::move(rx), std::move(arx), id, handle.busy, handle.cancel_signal,
                       handle.connected};
  target = std::move(handle);
  return scripted;
}

inline ScriptedTab script_tab(ConnectionTab& tab, std::uint64_t id) {
  return script_session(tab.handle, id);
}

}  // namespace quillon::gui::testing
