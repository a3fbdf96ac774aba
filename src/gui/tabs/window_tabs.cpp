#include "gui/tabs/window_tabs.hpp"

#include "gui/app_state.hpp"
#include "gui/tabs/connect.hpp"

namespace quillon::gui {

std::size_t gui_new_tab(AppState& state, std::string local_dir) {
  state.workspace.tabs.push_back(
      gui_tab_new(gui_spawn_session(state, SessionOwner::Tab), std::move(local_dir)));
  // Hiding rules start as the filter button was last left.
  state.workspace.tabs.back().filter =
      core::options_get_int(*state.services.options, core::OptionId::FilterToggleState) != 0;
  state.workspace.active_tab = state.workspace.tabs.size() - 1;
  return state.workspace.active_tab;
}

void gui_close_tab(AppState& state, std::size_t index) {
  auto& tabs = state.workspace.tabs;
  if (tabs.size() < 2) {
    // The window always keeps one tab: the last one is disconnected instead.
    gui_disconnect_tab(state);
    return;
  }
  if (index >= tabs.size()) return;
  ConnectionTab closed = std::move(tabs[index]);
  tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(index));
  tab_connection_ended(state.workspace.queue, closed);
  (void)closed.handle.send(engine::DisconnectCommand{});
  std::size_t& active = state.workspace.active_tab;
  if (active >= tabs.size()) {
    active = tabs.size() - 1;
  } else if (index < active) {
    --active;
  }
  // `closed` goes here: its handle closes the session's command channel, which ends it.
}

std::optional<std::size_t> gui_tab_of_session(const AppState& state, std::uint64_t session_id) {
  const auto& tabs = state.workspace.tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].handle.id() == session_id) return i;
  }
  return std::nullopt;
}

}  // namespace quillon::gui
