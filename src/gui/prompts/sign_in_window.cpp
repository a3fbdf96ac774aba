/*
 * Asks for the password, and the user name when wanted, that a waiting session needs.
 * sign_in_model turns the engine's question into the window's state, show edits it frame by frame,
 * and Continue moves the password into one answer, while Cancel and closing send a declined one.
 * Both paths go through answer_, so a close after a button sends nothing more.
 */
#include "gui/prompts/sign_in_window.hpp"

#include <imgui.h>

#include "gui/app_state.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/ui.hpp"
#include "storage/login.hpp"

namespace quillon::gui {

namespace {

// "Remember until Quillon quits": the sign-in is kept for the run under the server of the
// session that asked (a tab's), so the next connect there does not ask again.
void remember_for_run(AppState& app, const PromptReplyRoute& route,
                      const engine::PasswordAnswer& answer) {
  // Only a tab with a site can be remembered: the session of a queue slot matches nothing here,
  // and nothing is kept. The site's own credentials are the base, so without a typed user name the
  // stored one stays.
  for (const ConnectionTab& tab : app.workspace.tabs) {
    if (tab.handle.id() != route.session_id || !tab.site) continue;
    core::Credentials credentials = tab.site->credentials;
    if (answer.user) credentials.user = *answer.user;
    credentials.password = answer.password;
    storage::login_remember_session(*app.services.login, tab.site->server, credentials);
    wipe_secret(credentials.password);
    return;
  }
}

}  // namespace

SignInModel::~SignInModel() { wipe_secret(password); }

SignInModel sign_in_model(const engine::PasswordPrompt& prompt) {
  SignInModel model;
  model.address = prompt.host;
  model.user = prompt.user;
  model.caption = prompt.message;
  model.ask_user = prompt.flags != 0;
  model.password.reserve(64);  // typing rarely reallocates, which would leave copies behind
  return model;
}

engine::PasswordAnswer sign_in_continue(SignInModel& model) {
  engine::PasswordAnswer answer;
  answer.password = std::move(model.password);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  model.password.clear();
  if (model.ask_user) answer.user = model.user;
  return answer;
}

engine::PasswordAnswer sign_in_cancel() { return engine::PasswordAnswer{{}, std::nullopt, true}; }

bool SignInWindow::show(Ui& ui, AppState& app) {
  ImGui::Dummy(ImVec2(Ui::pt(400), 0));
  if (!model_.caption.empty()) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + Ui::pt(400));
    gui_prompt_heading(ui, model_.caption);
    ImGui::PopTextWrapPos();
  }
  gui_server_card(ui, "", model_.address, model_.ask_user ? "" : model_.user);
  // Focus is given once, in the first frame the window is enabled; doing it every frame would pull
  // the cursor back from the other field.
  const bool focus = !model_.focus_given && ui.enabled();
  if (focus) model_.focus_given = true;
  if (model_.ask_user) {
    if (focus) ImGui::SetKeyboardFocusHere();
    gui_text_row(ui, "User", model_.user);
  }
  // The call acts on the next widget drawn, so it has to stand directly before the row that gets
  // the focus.
  if (focus && !model_.ask_user) ImGui::SetKeyboardFocusHere();
  gui_password_row(ui, "Password", model_.password);
  gui_check_row(ui, "Remember until Quillon quits", model_.remember);
  const int choice = gui_cancel_continue_row(ui);
  // 2 means no button yet, 0 is Cancel, and anything else is Continue.
  if (choice == 2) return false;
  if (choice == 0) {
    wipe_secret(model_.password);
    answer_.send(app, sign_in_cancel());
    return true;
  }
  engine::PasswordAnswer answer = sign_in_continue(model_);
  // This comes before the send, which moves the password out of answer.
  if (model_.remember) remember_for_run(app, answer_.route(), answer);
  answer_.send(app, std::move(answer));
  return true;
}

void SignInWindow::on_close(AppState& app) {
  wipe_secret(model_.password);
  answer_.send(app, sign_in_cancel());
}

void gui_open_sign_in_window(AppState& app, const PromptReplyRoute& route,
                             const engine::EnginePrompt& prompt) {
  const auto* question = std::get_if<engine::PasswordPrompt>(&prompt);
  if (question == nullptr) return;
  gui_push_dialog(app, std::make_unique<SignInWindow>(route, sign_in_model(*question)));
}

}  // namespace quillon::gui
