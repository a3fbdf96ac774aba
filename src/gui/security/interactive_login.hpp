#pragma once
// The interactive sign-in prompt: the questions an engine session can't answer itself
// (keyboard-interactive questions of an SSH server, a verification code or token of a cloud
// service, the passphrase of a key file). It answers its session exactly once: "Continue"
// with the typed answers, "Cancel", closing the window, or the session going away under it
// (its tab closed) all end it.
#include <optional>
#include <string>
#include <vector>

#include "engine/events.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/state/dialog.hpp"

namespace quillon::gui {

struct InteractiveLoginModel {
  std::string instruction;
  std::vector<engine::PromptQuestion> questions;
  std::vector<std::string> answers;  // one per question
  std::optional<std::string> key_name;
  bool focus_done = false;
  ~InteractiveLoginModel();
};

InteractiveLoginModel interactive_login_model(const engine::QuestionsPrompt& prompt);
// "Verification code" when a question mentions a code or token, else "Unlock key" for a key
// file's passphrase, else "Sign in".
std::string interactive_login_title(const InteractiveLoginModel& model);
// A question as its label: trimmed, then every trailing ":" taken off.
std::string interactive_login_label(std::string_view question);
// "Continue": the answers moved out of the model.
engine::QuestionsAnswer interactive_login_continue(InteractiveLoginModel& model);
// "Cancel" and closing: no answers, cancelled.
engine::QuestionsAnswer interactive_login_close();

class InteractiveLoginDialog final : public PromptDialog {
 public:
  InteractiveLoginDialog(PromptReplyRoute route, InteractiveLoginModel model)
      : answer_(route), model_(std::move(model)) {}
  std::string title() const override { return interactive_login_title(model_); }
  bool draw(Ui& ui, SessionRegistry& sessions, Workspace& workspace) override;
  void dismiss(SessionRegistry& sessions, Workspace& workspace) override;
  InteractiveLoginModel& model() { return model_; }
  const PromptReplyRoute& route() const { return answer_.route(); }

 private:
  PromptAnswerOnce answer_;
  InteractiveLoginModel model_;
};

}  // namespace quillon::gui
