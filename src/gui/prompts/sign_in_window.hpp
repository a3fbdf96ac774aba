#pragma once
// "Sign in": the window an engine session's interactive sign-in opens when the site holds no
// password (and perhaps no user name). The answer goes back to the waiting session; closing
// the window cancels, so the session never waits for ever. The typed password is moved into
// the answer and wiped from the window.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/events.hpp"
#include "gui/dialog.hpp"
#include "gui/prompts/prompt_window.hpp"

namespace quillon::gui {

struct SignInModel {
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

class SignInWindow final : public AppDialog {
 public:
  SignInWindow(PromptReplyRoute route, SignInModel model)
      : answer_(route), model_(std::move(model)) {}
  std::string title() const override { return "Sign in"; }
  bool show(Ui& ui, AppState& app) override;
  void on_close(AppState& app) override;
  SignInModel& model() { return model_; }

 private:
  PromptAnswerOnce answer_;
  SignInModel model_;
};

// Pushes "Sign in" for a user-and-password prompt; drops any other prompt.
void gui_open_sign_in_window(AppState& app, const PromptReplyRoute& route,
                             const engine::EnginePrompt& prompt);

}  // namespace quillon::gui
