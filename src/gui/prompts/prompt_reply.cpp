#include "gui/prompts/prompt_reply.hpp"

#include "gui/state/app_state.hpp"

namespace quillon::gui {

bool gui_send_prompt_reply(AppState& state, const PromptReplyRoute& route,
                           engine::PromptAnswer answer) {
  if (state.sessions.owner_of(route.session_id) == SessionOwner::Tab) {
    if (const auto index = gui_tab_of_session(state, route.session_id)) {
      ConnectionTab& tab = state.workspace.tabs[*index];
      if (tab.pending_prompt && tab.pending_prompt->request_id == route.request_id) {
        tab.pending_prompt.reset();
      }
    }
  }
  return state.sessions.send(route.session_id,
                             engine::ReplyCommand{std::move(answer), route.request_id});
}

bool gui_prompt_session_alive(const AppState& state, const PromptReplyRoute& route) {
  return state.sessions.owner_of(route.session_id).has_value();
}

}  // namespace quillon::gui
