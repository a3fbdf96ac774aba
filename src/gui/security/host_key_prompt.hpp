#pragma once
// The SSH host-key prompt: a server whose key is unknown ("Unknown host key") or differs from
// the saved one ("Host key changed"). It shows the address, the key type and both
// fingerprints; the answer says whether to trust the key and whether the engine saves it.
// A changed key is never accepted with one click: "Trust and connect" stays greyed until the
// user ticks that the new key was confirmed with the server's administrator.
#include <cstdint>
#include <string>

#include "engine/events.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/state/dialog.hpp"

namespace quillon::gui {

struct HostKeyPromptModel {
  std::string host;
  std::string key_type;
  std::string sha256;
  std::string md5;
  std::uint16_t port = 0;
  bool changed = false;
  bool weak = false;
  bool save = false;       // "Save this key for next time" / "Save this as the new key"
  bool confirmed = false;  // a changed key: the user checked it with the administrator
};

// The model of a prompt, the raw key left behind.
HostKeyPromptModel host_key_prompt_model(const engine::HostKeyPrompt& prompt);
std::string host_key_prompt_title(const HostKeyPromptModel& model);
// Whether "Trust and connect" can be pressed.
bool host_key_accept_enabled(const HostKeyPromptModel& model);
// The answer to a choice: refusing never saves; accepting saves when the mark is ticked.
engine::HostKeyAnswer host_key_answer(const HostKeyPromptModel& model, SecurityChoice choice);
// One frame of the prompt's body; what the user chose.
SecurityChoice host_key_prompt_draw(Ui& ui, HostKeyPromptModel& model);

class HostKeyPromptWindow final : public PromptDialog {
 public:
  HostKeyPromptWindow(PromptReplyRoute route, HostKeyPromptModel model)
      : answer_(route), model_(std::move(model)) {}
  std::string title() const override { return host_key_prompt_title(model_); }
  bool draw(Ui& ui, SessionRegistry& sessions, Workspace& workspace) override;
  void dismiss(SessionRegistry& sessions, Workspace& workspace) override;
  HostKeyPromptModel& model() { return model_; }

 private:
  PromptAnswerOnce answer_;
  HostKeyPromptModel model_;
};

}  // namespace quillon::gui
