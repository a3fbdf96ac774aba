/*
 * Sends a prompt's answer through the session registry, first clearing the tab's stored question
 * when the answer is for it.
 */
#include "gui/prompts/prompt_reply.hpp"

#include "gui/state/session_registry.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"

namespace quillon::gui {

bool gui_send_prompt_reply(SessionRegistry& sessions, Workspace& workspace,
                           const PromptReplyRoute& route, engine::PromptAnswer answer) {
  if (sessions.owner_of(route.session_id) == SessionOwner::Tab) {
    if (const auto index = gui_tab_of_session(workspace, route.session_id)) {
      ConnectionTab& tab = workspace.tabs[*index];
      // The tab may already hold a newer question; comparing request ids keeps a late answer to
      // question 7 from clearing question 8.
      if (tab.pending_prompt && tab.pending_prompt->request_id == route.request_id) {
        tab.pending_prompt.reset();
      }
    }
  }
  return sessions.send(route.session_id, engine::ReplyCommand{std::move(answer), route.request_id});
}

bool gui_prompt_session_alive(const SessionRegistry& sessions, const PromptReplyRoute& route) {
  return sessions.owner_of(route.session_id).has_value();
}

}  // namespace quillon::gui
