/*
 * Asks the user about an SSH host key and turns the choice into the engine's answer. The engine's
 * prompt is flattened into a model, the check boxes write straight into that model on each frame,
 * and the answer is computed from it once a button is pressed. The same acceptance rule greys the
 * button and is tested again when the answer is built, so the two can't disagree. Closing the
 * window counts as refusing.
 */
#include "gui/security/host_key_prompt.hpp"

#include <imgui.h>

#include <array>
#include <utility>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

constexpr float kColumn = 560;

}  // namespace

HostKeyPromptModel host_key_prompt_model(const engine::HostKeyPrompt& prompt) {
  HostKeyPromptModel model;
  model.host = prompt.host;
  model.key_type = prompt.key_type;
  model.sha256 = prompt.sha256_fingerprint;
  model.md5 = prompt.md5_fingerprint;
  model.port = prompt.port;
  model.changed = prompt.changed;
  model.weak = prompt.weak;
  return model;
}

std::string host_key_prompt_title(const HostKeyPromptModel& model) {
  return model.changed ? "Host key changed" : "Unknown host key";
}

bool host_key_accept_enabled(const HostKeyPromptModel& model) {
  // An unknown key can be accepted at once, while a changed key needs the confirmation mark:
  // changed = true with confirmed = false gives false.
  return !model.changed || model.confirmed;
}

engine::HostKeyAnswer host_key_answer(const HostKeyPromptModel& model, SecurityChoice choice) {
  // The default answer refuses and doesn't save, so a ticked save mark has no effect unless the
  // key is accepted. The acceptance rule is checked here too, so a caller that passes Accept
  // without going through the greyed button still gets a refusal.
  if (choice != SecurityChoice::Accept || !host_key_accept_enabled(model)) return {};
  return engine::HostKeyAnswer{true, model.save};
}

SecurityChoice host_key_prompt_draw(Ui& ui, HostKeyPromptModel& model) {
  const ThemePalette& p = ui.palette();
  // An item with no height that keeps the content at least as wide as the column, whatever the
  // length of the texts below.
  ImGui::Dummy(ImVec2(Ui::pt(kColumn), 0));
  gui_sized_text(
      ui,
      model.changed ? model.host + " presented a different key" : "First visit to " + model.host,
      14, p.text, TextStyle::Strong13, Ui::pt(kColumn));
  if (model.changed) {
    ui.space(4);
    gui_tinted_badge(ui, p.danger,
                     "The key doesn't match the one saved for this server. Either it was "
                     "reinstalled, or someone is intercepting the connection. Confirm with its "
                     "administrator before going on.");
  } else {
    gui_sized_text(ui,
                   "There's no saved key to compare against yet. Check the fingerprint against "
                   "one you got from a trusted source.",
                   13, p.text_muted, TextStyle::Body, Ui::pt(kColumn));
  }
  ui.space(8);
  prompt_card(ui, "key card", kColumn, 8, prompt_card_fill(), [&](Ui& inner) {
    const std::array<std::pair<std::string, std::string>, 2> rows = {
        std::pair<std::string, std::string>{"Host", model.host + ":" + std::to_string(model.port)},
        std::pair<std::string, std::string>{
            "Key type", model.key_type + (model.weak ? "  ·  weak algorithm" : "")}};
    gui_key_value_grid(inner, "hostkey", rows);
    inner.space(4);
    gui_sized_text(inner, model.sha256, 12, p.text, TextStyle::Mono);
    gui_sized_text(inner, model.md5, 11, p.text_muted, TextStyle::Mono);
  });
  ui.space(8);
  gui_check_box(ui, model.changed ? "Save this as the new key" : "Save this key for next time",
                model.save);
  // The confirmation mark is drawn for a changed key alone, since the acceptance rule ignores it
  // for an unknown one.
  if (model.changed) {
    gui_check_box(ui, "I've confirmed the new key with the server's administrator",
                  model.confirmed);
  }
  // The rule is evaluated after the boxes are drawn, so a tick made in this frame already counts
  // for the button.
  return security_buttons(ui, "Trust and connect", host_key_accept_enabled(model));
}

bool HostKeyPromptWindow::draw(Ui& ui, SessionRegistry& sessions, Workspace& workspace) {
  const SecurityChoice choice = host_key_prompt_draw(ui, model_);
  // No choice yet: the window stays open and nothing is sent.
  if (choice == SecurityChoice::None) return false;
  answer_.send(sessions, workspace, host_key_answer(model_, choice));
  return true;
}

void HostKeyPromptWindow::dismiss(SessionRegistry& sessions, Workspace& workspace) {
  answer_.send(sessions, workspace, engine::HostKeyAnswer{});
}

}  // namespace quillon::gui
