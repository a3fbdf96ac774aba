/*
 * Asks the questions an engine session passes on and returns the typed answers in the same order.
 * The model holds one answer per question, the input fields edit those strings in place, and
 * continuing moves them into the reply. The window checks on each frame that its session still
 * exists, and it closes as soon as a reply has been sent. Answers still in the model when it is
 * destroyed are overwritten.
 */
#include "gui/security/interactive_login.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

InteractiveLoginModel::~InteractiveLoginModel() {
  for (std::string& answer : answers) wipe_secret(answer);
}

InteractiveLoginModel interactive_login_model(const engine::QuestionsPrompt& prompt) {
  InteractiveLoginModel model;
  model.instruction = prompt.instruction;
  model.questions = prompt.questions;
  // Answers are matched to questions by index, and the drawing loop indexes both lists with the
  // same counter, so their sizes must stay equal while the window is open.
  model.answers.resize(prompt.questions.size());
  for (std::string& answer : model.answers) answer.reserve(64);  // typing rarely reallocates
  model.key_name = prompt.name;
  return model;
}

std::string interactive_login_title(const InteractiveLoginModel& model) {
  for (const engine::PromptQuestion& question : model.questions) {
    // A match inside a word counts and case is ignored, so "Enter passcode:" gives "Verification
    // code". This is tested before the key name, so it wins over "Unlock key" too.
    if (core::ascii_icontains(question.text, "code") ||
        core::ascii_icontains(question.text, "token")) {
      return "Verification code";
    }
  }
  return model.key_name ? "Unlock key" : "Sign in";
}

std::string interactive_login_label(std::string_view question) {
  // Trimming comes first so that colons followed by spaces are found: " PIN:: " becomes "PIN::"
  // and then "PIN".
  std::string_view label = core::trim_unicode_whitespace(question);
  while (!label.empty() && label.back() == ':') label.remove_suffix(1);
  return std::string(label);
}

engine::QuestionsAnswer interactive_login_continue(InteractiveLoginModel& model) {
  engine::QuestionsAnswer answer;
  // Leaves the model without answers while its questions remain, so the fields must not be drawn
  // again afterwards; the dialog ends right after this call.
  answer.responses = std::move(model.answers);
  model.answers.clear();
  return answer;
}

engine::QuestionsAnswer interactive_login_close() { return engine::QuestionsAnswer{{}, true}; }

bool InteractiveLoginDialog::draw(Ui& ui, SessionRegistry& sessions, Workspace& workspace) {
  if (!gui_prompt_session_alive(sessions, answer_.route())) {
    // goes nowhere, but ends this window
    answer_.send(sessions, workspace, interactive_login_close());
    return true;
  }
  const float width = Ui::pt(380);
  ImGui::Dummy(ImVec2(width, 0));
  if (model_.key_name) {
    gui_prompt_heading(ui, "The key " + *model_.key_name + " is protected by a passphrase.");
  }
  if (const auto instruction = core::trim_unicode_whitespace(model_.instruction);
      !instruction.empty()) {
    gui_prompt_heading(ui, instruction);
  }
  // Focus is given once, on the first frame in which the window is enabled. Asking for it on each
  // frame would pull the cursor back to the first field while the user types in another.
  const bool focus = !model_.focus_done && ui.enabled();
  if (focus) model_.focus_done = true;
  for (std::size_t i = 0; i < model_.questions.size(); ++i) {
    const std::string label = interactive_login_label(model_.questions[i].text);
    ui.text_colored(label, ui.palette().text_muted);
    if (focus && i == 0) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(width);
    // The "##" prefix hides the text from view, and the index keeps the ids distinct even when two
    // questions read the same.
    const std::string id = "##answer" + std::to_string(i);
    ImGui::InputText(id.c_str(), &model_.answers[i],
                     model_.questions[i].echo ? 0 : ImGuiInputTextFlags_Password);
    ui.record_last(label, WidgetRole::TextField, ImGui::IsItemActive());
  }
  const int choice = gui_cancel_continue_row(ui);
  // 2 means that no button was pressed yet; 1 is "Continue", and any other value cancels.
  if (choice == 2) return false;
  answer_.send(sessions, workspace,
               choice == 1 ? interactive_login_continue(model_) : interactive_login_close());
  return true;
}

void InteractiveLoginDialog::dismiss(SessionRegistry& sessions, Workspace& workspace) {
  answer_.send(sessions, workspace, interactive_login_close());
}

}  // namespace quillon::gui
