#include "gui/state/app_state.hpp"

#include "engine/runtime.hpp"
#include "platform/process.hpp"
#include "storage/login.hpp"
#include "storage/session_log.hpp"
#include "storage/trust_store.hpp"

namespace quillon::gui {

AppServices::AppServices() = default;
AppServices::~AppServices() = default;

AppState::AppState() = default;

AppState::~AppState() {
  // Dialogs may hold callbacks that refer to tabs; the tabs' and slots' handles close their
  // sessions' command channels before the runtime stops its threads.
  dialogs.clear();
  workspace.tabs.clear();
  workspace.folder_jobs.clear();
  workspace.queue.slots.clear();
  services.event_receiver = engine::WindowEventReceiver();
  services.runtime.reset();
}

std::uint64_t gui_next_session_id(AppState& state) {
  return state.services.session_ids->fetch_add(1);
}

SessionHandle gui_spawn_session(AppState& state, SessionOwner owner) {
  return state.sessions.adopt(
      owner,
      engine::spawn_engine_session(gui_next_session_id(state), state.services.options,
                                   state.services.runtime->handle(), state.services.event_sender,
                                   state.services.speed_limiter, state.services.trust_store));
}

std::optional<std::size_t> gui_tab_of_session(const AppState& state, std::uint64_t session_id) {
  const auto& tabs = state.workspace.tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].handle.id() == session_id) return i;
  }
  return std::nullopt;
}

platform::ProcessLauncher& gui_launcher(AppState& state) {
  return state.workspace.edits.launcher != nullptr ? *state.workspace.edits.launcher
                                                   : platform::system_process_launcher();
}

}  // namespace quillon::gui
