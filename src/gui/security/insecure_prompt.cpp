/*
 * Warns that a connection would go unencrypted, or that a server stopped reusing its TLS session,
 * and sends the user's decision to the engine. One model serves both warnings: its plain flag
 * selects the title, the text and which red badge may appear. The entry point at the end reads the
 * trusted certificates, builds the model and pushes the window. From then on the window redraws
 * from that model until a choice is made, and dismissing it refuses.
 */
#include "gui/security/insecure_prompt.hpp"

#include <imgui.h>

#include <array>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/services.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

constexpr float kWarningColumn = 420;

}  // namespace

bool insecure_earlier_encryption(std::span<const storage::TrustedCert> trusted,
                                 std::string_view host, std::uint16_t port) {
  for (const storage::TrustedCert& cert : trusted) {
    // Host and port must both match: a certificate stored for port 990 says nothing about the same
    // host on port 21.
    if (cert.host == host && cert.port == port) return true;
  }
  return false;
}

std::optional<InsecurePromptModel> insecure_prompt_model(
    const engine::EnginePrompt& prompt, std::span<const storage::TrustedCert> trusted) {
  InsecurePromptModel model;
  if (const auto* plain = std::get_if<engine::InsecureConnectionPrompt>(&prompt)) {
    model.host = plain->host;
    model.port = plain->port;
    model.plain = true;
    // The lowest bit alone decides: flags of 3 leave the sentence out, flags of 2 keep it.
    model.leave_out = (plain->flags & 1) != 0;
  } else if (const auto* resumption = std::get_if<engine::SessionResumptionPrompt>(&prompt)) {
    model.host = resumption->host;
    model.port = resumption->port;
    model.plain = false;
    // Has no visible effect here, because insecure_prompt_text returns the session-reuse text
    // before it looks at this field.
    model.leave_out = true;
  } else {
    return std::nullopt;
  }
  // Looked up for both kinds, though the drawing code uses the result for the unencrypted warning
  // alone.
  model.earlier_encryption = insecure_earlier_encryption(trusted, model.host, model.port);
  return model;
}

std::string insecure_prompt_title(const InsecurePromptModel& model) {
  return model.plain ? "No encryption" : "Data channel unprotected";
}

std::string insecure_prompt_text(const InsecurePromptModel& model) {
  if (!model.plain) {
    return "Session reuse stops someone else from taking over your file transfers. This server "
           "offered it last time but not now.";
  }
  std::string text = model.leave_out ? "" : "The server doesn't offer FTP over TLS. ";
  return text + "Anyone on the network path could read your password and the files you move.";
}

engine::InsecureConnectionAnswer insecure_answer(const InsecurePromptModel& model,
                                                 SecurityChoice choice) {
  // Anything but Accept gives the default answer, so a ticked "Don't ask again" is dropped when
  // the user refuses and can't turn into a remembered permission.
  if (choice != SecurityChoice::Accept) return {};
  return engine::InsecureConnectionAnswer{true, model.dont_ask};
}

SecurityChoice insecure_prompt_draw(Ui& ui, InsecurePromptModel& model) {
  const ThemePalette& p = ui.palette();
  const float wrap = Ui::pt(kWarningColumn);
  ImGui::Dummy(ImVec2(wrap, 0));
  gui_sized_text(ui,
                 model.plain ? "This connection would be sent in the clear"
                             : "The server stopped reusing its TLS session",
                 14, p.text, TextStyle::Strong13, wrap);
  ui.space(2);
  gui_sized_text(ui, insecure_prompt_text(model), 13, p.text_muted, TextStyle::Body, wrap);
  // At most one badge is shown. Lost session reuse brings its own warning every time, while an
  // unencrypted connection gets one only if a certificate was trusted for this host and port
  // before.
  if (!model.plain) {
    ui.space(6);
    gui_tinted_badge(ui, p.danger,
                     "This can be a sign of tampering. Check with the server's administrator "
                     "before you carry on.");
  } else if (model.earlier_encryption) {
    ui.space(6);
    gui_tinted_badge(ui, p.danger,
                     "Earlier connections to this server were encrypted. Something may be "
                     "stripping the encryption.");
  }
  ui.space(8);
  gui_check_box(ui, "Don't ask again for this server", model.dont_ask);
  return security_buttons(ui, "Connect anyway");
}

bool InsecureConnectionWindow::draw(Ui& ui, SessionRegistry& sessions, Workspace& workspace) {
  const SecurityChoice choice = insecure_prompt_draw(ui, model_);
  // The window stays open until there is a choice; the marks already ticked live in model_ and
  // survive to the next frame.
  if (choice == SecurityChoice::None) return false;
  answer_.send(sessions, workspace, insecure_answer(model_, choice));
  return true;
}

void InsecureConnectionWindow::dismiss(SessionRegistry& sessions, Workspace& workspace) {
  answer_.send(sessions, workspace, engine::InsecureConnectionAnswer{});
}

void gui_insecure_connection_prompt(const AppServices& services, DialogStack& dialogs,
                                    const PromptReplyRoute& route,
                                    const engine::EnginePrompt& prompt) {
  // Without a trust store the list stays empty, so the prompt still appears but can't say that
  // earlier connections were encrypted.
  std::vector<storage::TrustedCert> trusted;
  if (services.trust_store) trusted = storage::trust_store_list(*services.trust_store);
  auto model = insecure_prompt_model(prompt, trusted);
  // A prompt of another kind ends here with no window and no answer sent through the route, so the
  // caller has to handle such prompts elsewhere.
  if (!model) return;
  gui_push_dialog(dialogs, std::make_unique<InsecureConnectionWindow>(route, std::move(*model)));
}

}  // namespace quillon::gui
