#pragma once
// Where the answer to an engine session's question goes, and sending it there. The answer finds
// its session through the window's session registry (gui/state/session_registry.hpp), whoever
// holds that session by then.
#include <cstdint>

#include "engine/events.hpp"

namespace quillon::gui {

class SessionRegistry;
struct Workspace;

// Where the answer to one question goes: the session that asked, by its id (a tab's, a queue
// slot's or a folder job's; never a tab's position, which changes as tabs close), and the
// question's request id, unique in the program.
struct PromptReplyRoute {
  std::uint64_t session_id = 0;
  std::uint64_t request_id = 0;

  friend bool operator==(const PromptReplyRoute&, const PromptReplyRoute&) = default;
};

// Sends the answer to the session the route names (a tab's pending question with that request
// id is cleared); false when that session is gone.
bool gui_send_prompt_reply(SessionRegistry& sessions, Workspace& workspace,
                           const PromptReplyRoute& route, engine::PromptAnswer answer);
// Whether the session the route names is still held by a tab, a queue slot or a folder job.
bool gui_prompt_session_alive(const SessionRegistry& sessions, const PromptReplyRoute& route);

}  // namespace quillon::gui
