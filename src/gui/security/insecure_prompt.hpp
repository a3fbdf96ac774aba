#pragma once
// Two questions that hold a connection back until the user decides: the warning that an FTP
// connection would go without encryption ("No encryption") or that the server stopped
// resuming TLS sessions on its data connections ("Data channel unprotected"), answered to
// the engine session; and the window's own question where a connection to a saved site goes
// while the active tab is in use ("This tab is in use").
//
// Both warnings are always asked: a host allowed without encryption is the engine's to honour
// before it asks (it never asks for one), and a server that stopped resuming sessions may be
// under attack, so no stored choice answers that warning unseen.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/events.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/state/dialog.hpp"
#include "storage/trust_store.hpp"

namespace quillon::gui {

struct InsecurePromptModel {
  std::string host;
  std::uint16_t port = 0;
  bool plain = true;                // no encryption at all, else resumption stopped
  bool leave_out = false;           // leave out "The server doesn't offer FTP over TLS. "
  bool earlier_encryption = false;  // a certificate is trusted for this host and port
  bool dont_ask = false;
};

// Whether a permanently trusted certificate is stored for exactly this host text and port.
bool insecure_earlier_encryption(std::span<const storage::TrustedCert> trusted,
                                 std::string_view host, std::uint16_t port);
// The model of a warning prompt (kinds 3 and 4); none for any other prompt.
std::optional<InsecurePromptModel> insecure_prompt_model(
    const engine::EnginePrompt& prompt, std::span<const storage::TrustedCert> trusted);
std::string insecure_prompt_title(const InsecurePromptModel& model);
// The explanation under the heading.
std::string insecure_prompt_text(const InsecurePromptModel& model);
// Refusing answers (false, false); going on carries the don't-ask mark.
engine::InsecureConnectionAnswer insecure_answer(const InsecurePromptModel& model,
                                                 SecurityChoice choice);
SecurityChoice insecure_prompt_draw(Ui& ui, InsecurePromptModel& model);

class InsecureConnectionWindow final : public PromptDialog {
 public:
  InsecureConnectionWindow(PromptReplyRoute route, InsecurePromptModel model)
      : answer_(route), model_(std::move(model)) {}
  std::string title() const override { return insecure_prompt_title(model_); }
  bool draw(Ui& ui, SessionRegistry& sessions, Workspace& workspace) override;
  void dismiss(SessionRegistry& sessions, Workspace& workspace) override;
  InsecurePromptModel& model() { return model_; }

 private:
  PromptAnswerOnce answer_;
  InsecurePromptModel model_;
};

// Pushes the warning for a prompt of kind 3 or 4; drops any other prompt.
void gui_insecure_connection_prompt(const AppServices& services, DialogStack& dialogs,
                                    const PromptReplyRoute& route,
                                    const engine::EnginePrompt& prompt);

}  // namespace quillon::gui
