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

  std::vector<engine::EngineCommand> sent() {
    std::vector<engine::EngineCommand> out;
    commands.drain(out);
    return out;
  }
  void set_busy(bool on) { busy->store(on); }
};

inline ScriptedTab script_tab(ConnectionTab& tab, std::uint64_t id) {
  auto [tx, rx] = engine::make_channel<engine::EngineCommand>();
  auto [atx, arx] = engine::make_channel<engine::PromptAnswerPair>();
  engine::EngineHandle handle;
  handle.commands = std::move(tx);
  handle.answers = std::move(atx);
  handle.session_id = id;
  handle.busy = std::make_shared<std::atomic<bool>>(false);
  handle.cancel_signal = std::make_shared<engine::CancelSignal>();
  ScriptedTab scripted{std::move(rx), std::move(arx), id, handle.busy, handle.cancel_signal};
  tab.handle = std::move(handle);
  return scripted;
}

}  // namespace quillon::gui::testing
