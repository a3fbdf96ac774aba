/*
 * Sets up and tears down the main window's state and gives other parts its small shared lookups.
 * Session ids come from the one counter in the services, whether a caller takes an id itself or
 * has a session spawned, so the two routes do not hand out the same number. A spawned session runs
 * on the services' runtime and reaches its caller as a handle adopted by the registry.
 */
#include "gui/state/app_state.hpp"

#include "engine/runtime.hpp"
#include "gui/state/window_parts.hpp"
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
  // This still runs before any member is destroyed, so the session registry exists while the
  // handles above close.
  services.event_receiver = engine::WindowEventReceiver();
  services.runtime.reset();
}

std::uint64_t gui_next_session_id(AppState& state) {
  // The result is the value before the addition: a counter at 7 gives 7 and is left at 8.
  return state.services.session_ids->fetch_add(1);
}

SessionHandle gui_spawn_session(AppServices& services, SessionRegistry& sessions,
                                SessionOwner owner) {
  // The runtime is dereferenced unchecked, so it must have been created and not yet reset.
  return sessions.adopt(
      owner, engine::spawn_engine_session(services.session_ids->fetch_add(1), services.options,
                                          services.runtime->handle(), services.event_sender,
                                          services.speed_limiter, services.trust_store));
}

std::optional<std::size_t> gui_tab_of_session(const Workspace& workspace,
                                              std::uint64_t session_id) {
  const auto& tabs = workspace.tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    // The result is a position, which shifts when an earlier tab is erased; the session id is what
    // stays with the tab.
    if (tabs[i].handle.id() == session_id) return i;
  }
  return std::nullopt;
}

WindowParts window_parts(AppState& state) {
  return {state.services, state.documents, state.workspace, state.sessions,
          state.dialogs,  state.views,     state.requests};
}

ConnectionTab& gui_active_tab(Workspace& workspace) {
  // An index past the end, as with no tabs at all, throws std::out_of_range.
  return workspace.tabs.at(workspace.active_tab);
}
const ConnectionTab& gui_active_tab(const Workspace& workspace) {
  return workspace.tabs.at(workspace.active_tab);
}

platform::ProcessLauncher& gui_launcher(Workspace& workspace) {
  return workspace.edits.launcher != nullptr ? *workspace.edits.launcher
                                             : platform::system_process_launcher();
}

}  // namespace quillon::gui
