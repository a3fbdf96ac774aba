#pragma once
// "Sign in": the window that asks for a user name and password the site does not hold. An
// engine session's interactive sign-in opens it, and its answer goes back to the waiting
// session (closing the window cancels, so the session never waits for ever); connecting a site
// whose password is asked each time opens it too, and then it connects with what was typed.
// The typed password is moved out of the window and wiped once used.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/events.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

struct SignInModel {
  std::string site_name;  // the card's title when connecting a saved site
  std::string address;
  std::string user;
  std::string caption;
  std::string password;
  bool ask_user = false;
  bool remember = false;
  bool focus_given = false;
  ~SignInModel();
};

SignInModel sign_in_model(const engine::PasswordPrompt& prompt);
// "Continue": the user name when it was asked for (even empty), the password moved out of the
// model. "Cancel" and closing: declined, nothing else.
engine::PasswordAnswer sign_in_continue(SignInModel& model);
engine::PasswordAnswer sign_in_cancel();

// A connection waiting for the sign-in: the site (its password empty) and the folder to open.
struct SignInForConnect {
  core::Site site;
  std::optional<core::ServerPath> remote_path;
  ConnectSite connect;
};

// The model for connecting `site`: its address and user name, the user name asked for when the
// site has none.
SignInModel sign_in_model_for_connect(const core::Site& site);

class SignInWindow final
    : public PartsDialog<AppServices, SessionRegistry, Workspace, DialogStack> {
 public:
  SignInWindow(PromptReplyRoute route, SignInModel model)
      : purpose_(PromptAnswerOnce(route)), model_(std::move(model)) {}
  SignInWindow(SignInForConnect connect, SignInModel model)
      : purpose_(std::move(connect)), model_(std::move(model)) {}
  std::string title() const override { return "Sign in"; }
  SignInModel& model() { return model_; }

 private:
  bool draw(Ui& ui, AppServices& services, SessionRegistry& sessions, Workspace& workspace,
            DialogStack& dialogs) override;
  void dismiss(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
               DialogStack& dialogs) override;
  // Answers the session, or connects (continued) or logs that the connection was not made.
  void finish(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
              engine::PasswordAnswer answer);

  std::variant<PromptAnswerOnce, SignInForConnect> purpose_;
  bool finished_ = false;
  SignInModel model_;
};

// Pushes "Sign in" for a user-and-password prompt; drops any other prompt.
void gui_open_sign_in_window(DialogStack& dialogs, const PromptReplyRoute& route,
                             const engine::EnginePrompt& prompt);
// Pushes "Sign in" before connecting `site`, whose password is asked each time; "Sign in"
// connects the active tab with the typed password (kept for the run while "Remember until
// Quillon quits", ticked at first, stays ticked) once a user name is there, "Cancel" leaves a
// line in the log and connects nothing.
void gui_open_sign_in_for_connect(const Workspace& workspace, DialogStack& dialogs,
                                  const core::Site& site,
                                  std::optional<core::ServerPath> remote_path, ConnectSite connect);

}  // namespace quillon::gui
