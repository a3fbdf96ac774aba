#include "gui/security/sign_in_window.hpp"

#include <imgui.h>

#include <array>
#include <string_view>
#include <utility>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/services.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/login.hpp"

namespace quillon::gui {

namespace {

// "Remember until Quillon quits": the sign-in is kept for the run under the server, so the
// next connect there does not ask again.
void remember_for_run(AppServices& services, const core::Server& server,
                      core::Credentials credentials) {
  if (services.login) storage::login_remember_session(*services.login, server, credentials);
  wipe_secret(credentials.password);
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
  model.password.clear();
  if (model.ask_user) answer.user = model.user;
  return answer;
}

engine::PasswordAnswer sign_in_cancel() { return engine::PasswordAnswer{{}, std::nullopt, true}; }

bool SignInWindow::draw(Ui& ui, AppServices& services, SessionRegistry& sessions,
                        Workspace& workspace, DialogStack& dialogs) {
  ImGui::Dummy(ImVec2(Ui::pt(400), 0));
  if (!model_.caption.empty()) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + Ui::pt(400));
    gui_prompt_heading(ui, model_.caption);
    ImGui::PopTextWrapPos();
  }
  gui_server_card(ui, model_.site_name, model_.address, model_.ask_user ? "" : model_.user);
  const bool focus = !model_.focus_given && ui.enabled();
  if (focus) model_.focus_given = true;
  if (model_.ask_user) {
    if (focus) ImGui::SetKeyboardFocusHere();
    gui_text_row(ui, "User", model_.user);
  }
  if (focus && !model_.ask_user) ImGui::SetKeyboardFocusHere();
  gui_password_row(ui, "Password", model_.password);
  gui_check_row(ui, "Remember until Quillon quits", model_.remember);
  int choice = 2;  // 0 cancel, 1 go on, 2 nothing yet
  if (std::holds_alternative<SignInForConnect>(purpose_)) {
    constexpr std::array<std::string_view, 2> kButtons = {"Sign in", "Cancel"};
    if (const auto pressed = gui_dialog_buttons(ui, kButtons, true)) choice = *pressed == 0 ? 1 : 0;
    if (choice == 1 && model_.ask_user && model_.user.empty()) {
      gui_message_box(dialogs, "Sign in", "Add a user name.");
      return false;
    }
  } else {
    choice = gui_cancel_continue_row(ui);
  }
  if (choice == 2) return false;
  if (choice == 0) {
    wipe_secret(model_.password);
    finish(services, sessions, workspace, sign_in_cancel());
    return true;
  }
  finish(services, sessions, workspace, sign_in_continue(model_));
  return true;
}

void SignInWindow::dismiss(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                           DialogStack&) {
  wipe_secret(model_.password);
  finish(services, sessions, workspace, sign_in_cancel());
}

void SignInWindow::finish(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                          engine::PasswordAnswer answer) {
  if (std::exchange(finished_, true)) return;
  if (auto* session = std::get_if<PromptAnswerOnce>(&purpose_)) {
    if (!answer.declined && model_.remember) {
      if (const auto index = gui_tab_of_session(workspace, session->route().session_id)) {
        const ConnectionTab& tab = workspace.tabs[*index];
        if (tab.site) {
          core::Credentials credentials = tab.site->credentials;
          if (answer.user) credentials.user = *answer.user;
          credentials.password = answer.password;
          remember_for_run(services, tab.site->server, std::move(credentials));
        }
      }
    }
    session->send(sessions, workspace, std::move(answer));
    return;
  }
  auto& connect = std::get<SignInForConnect>(purpose_);
  if (answer.declined) {
    gui_log(services, workspace, core::LogKind::Status, "Not connected: no password was given.");
    return;
  }
  core::Site site = std::move(connect.site);
  if (answer.user) site.credentials.user = *answer.user;
  site.credentials.password = std::move(answer.password);
  wipe_secret(answer.password);
  if (model_.remember) remember_for_run(services, site.server, site.credentials);
  if (!connect.connect) {
    wipe_secret(site.credentials.password);
    return;
  }
  // The connection goes on once the window is done; the typed password is wiped after it.
  then([go = std::move(connect.connect), site = std::move(site),
        path = std::move(connect.remote_path)](auto& state) mutable {
    go(state, site, std::move(path));
    wipe_secret(site.credentials.password);
  });
}

SignInModel sign_in_model_for_connect(const core::Site& site) {
  SignInModel model;
  model.site_name = site.name;
  model.remember = true;
  model.address = core::gui_tab_address_text(site.server, false);
  model.user = site.credentials.user;
  model.ask_user = site.credentials.user.empty();
  model.password.reserve(64);
  return model;
}

void gui_open_sign_in_for_connect(const Workspace& workspace, DialogStack& dialogs,
                                  const core::Site& site,
                                  std::optional<core::ServerPath> remote_path,
                                  ConnectSite connect_site) {
  SignInForConnect connect{site, std::move(remote_path), std::move(connect_site)};
  wipe_secret(connect.site.credentials.password);
  gui_push_tab_question(
      workspace, dialogs,
      std::make_unique<SignInWindow>(std::move(connect), sign_in_model_for_connect(site)));
}

void gui_open_sign_in_window(DialogStack& dialogs, const PromptReplyRoute& route,
                             const engine::EnginePrompt& prompt) {
  const auto* question = std::get_if<engine::PasswordPrompt>(&prompt);
  if (question == nullptr) return;
  gui_push_dialog(dialogs, std::make_unique<SignInWindow>(route, sign_in_model(*question)));
}

}  // namespace quillon::gui
