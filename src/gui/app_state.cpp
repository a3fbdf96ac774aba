#include "gui/app_state.hpp"

namespace quillon::gui {

AppState::~AppState() {
  // Dialogs may hold callbacks that refer to tabs; the tabs' and slots' handles close their
  // sessions' command channels before the runtime stops its threads.
  dialogs.clear();
  workspace.tabs.clear();
  workspace.queue.slots.clear();
  services.event_receiver = engine::WindowEventReceiver();
  services.runtime.reset();
}

std::uint64_t gui_next_session_id(AppState& state) {
  return state.services.session_ids->fetch_add(1);
}

}  // namespace quillon::gui
