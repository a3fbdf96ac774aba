#pragma once
// What the prompt windows share: the route of their one answer and the guard that lets a
// window answer only once, the two-button row of the security prompts (where "Don't connect"
// is the default and Enter's choice), the framed card the prompts show details in, and the
// wiping of typed secrets.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/events.hpp"
#include "gui/prompts/prompt_reply.hpp"
#include "gui/state/parts_dialog.hpp"
#include "gui/widgets/theme.hpp"

namespace quillon::gui {

class Ui;

// The answer of one prompt window: sent once through the route, never twice (a window that
// answered from a button is not also answered by its close).
class PromptAnswerOnce {
 public:
  explicit PromptAnswerOnce(PromptReplyRoute route) : route_(route) {}
  const PromptReplyRoute& route() const { return route_; }
  // Sends the answer unless one was sent already; false when nothing was sent.
  bool send(SessionRegistry& sessions, Workspace& workspace, engine::PromptAnswer answer);

 private:
  PromptReplyRoute route_;
  bool answered_ = false;
};

// A window that answers an engine session's question: it reads the sessions and the tabs the
// answer goes to, and nothing else of the window.
using PromptDialog = PartsDialog<SessionRegistry, Workspace>;

// How a window that held a connection back (for a password, for the lock) lets it go on: the
// connect of gui/tabs/connect.hpp, given by whoever opened the window.
using ConnectSite = PartsCallback<const core::Site&, std::optional<core::ServerPath>>;

// What the user chose in a security prompt's button row in this frame.
enum class SecurityChoice : std::uint8_t { None, Refuse, Accept };
// "Don't connect" (the default, chosen by Enter) and the accepting button; the accepting
// button is drawn greyed and answers nothing while `accept_enabled` is false.
SecurityChoice security_buttons(Ui& ui, std::string_view accept_label, bool accept_enabled = true);

// A framed card as wide as `width` points: fill, a 1-point border stroke, the corner radius,
// and inner margins of 12 points left and right and 10 top and bottom around the content.
void prompt_card(Ui& ui, std::string_view id, float width, float radius, Color fill,
                 const std::function<void(Ui&)>& content);

// The fill of the prompts' detail cards: (20, 23, 28) in the dark theme, white in the light.
Color prompt_card_fill();

// Overwrites a text that held a secret, then empties it.
void wipe_secret(std::string& text);

}  // namespace quillon::gui
