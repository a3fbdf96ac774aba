/*
 * Takes a typed line to the active tab's session in stages: custom_command_send trims and
 * classifies it, the window either sends it or leaves a question behind, and
 * gui_run_custom_command hands it to the session. The connection and the server's capabilities are
 * checked before the window opens, the tab's busy state only at the moment of sending, since the
 * question may be answered much later. The question's callback owns the line, because the window
 * that held the text is finished by then.
 */
#include "gui/panes/remote/custom_command.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <array>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

constexpr std::string_view kQuoteKeyword = "quote ";
constexpr std::string_view kQuoteQuestion =
    "\"quote\" is a keyword of command-line clients, not something servers understand. Send "
    "the line with \"quote\" left in?\n\nChoose No to send just the command after it.";

}  // namespace

// Trimming comes first, so "quote" with nothing after it loses its blank, no longer matches the
// six-character keyword and goes out as a plain command. "QUOTE site help" matches despite its
// case and is returned with the keyword still on; the answer decides whether it goes.
CustomCommandSend custom_command_send(std::string_view typed) {
  const std::string_view line = core::trim_unicode_whitespace(typed);
  if (line.empty()) return {};
  if (line.size() > kQuoteKeyword.size() && core::ascii_istarts_with(line, kQuoteKeyword)) {
    return {CustomCommandSend::Kind::AskAboutQuote, std::string(line)};
  }
  return {CustomCommandSend::Kind::Send, std::string(line)};
}

// Needs a line classified as AskAboutQuote: substr throws when the line is shorter than the
// keyword. With No, "quote   SITE HELP" becomes "SITE HELP", the second trim taking the extra
// blanks.
std::string custom_command_quote_line(const std::string& line, MessageBoxReply reply) {
  if (reply == MessageBoxReply::Yes) return line;
  return std::string(
      core::trim_unicode_whitespace(std::string_view(line).substr(kQuoteKeyword.size())));
}

void custom_command_quote_answer(const std::string& line, const PaneParts& app,
                                 MessageBoxReply reply) {
  gui_run_custom_command(app, custom_command_quote_line(line, reply));
}

bool CustomCommandDialog::draw_pane(Ui& ui, const PaneParts& app) {
  ImGui::Dummy(ImVec2(Ui::pt(420), 0));
  // Focus is requested once, on the first frame the window is enabled; repeating it would keep
  // pulling the keyboard back into the field.
  const bool focus = !focus_done_ && ui.enabled();
  if (focus) {
    ImGui::SetKeyboardFocusHere();
    focus_done_ = true;
  }
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint("##command", "e.g. SITE CHMOD 644 file.txt", &command_);
  // Tab or a click elsewhere also ends the edit, so the key is checked too. ImGui's item queries
  // refer to the last item submitted, so this must stay right after the field.
  const bool entered = ImGui::IsItemDeactivated() && ui.presses(Key::Enter) > 0;
  ui.record_last("Command", WidgetRole::TextField, ImGui::IsItemActive());
  gui_sized_text(ui, "Sent to the server exactly as typed. Cached listings are cleared afterwards.",
                 11.5f, ui.palette().text_muted, TextStyle{}, Ui::pt(420));
  constexpr std::array<std::string_view, 2> kButtons = {"Send", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, false);
  if (pressed == 1u) return true;
  // With no button pressed the optional is empty and differs from 0, so only Enter gets past this
  // line.
  if (pressed != 0u && !entered) return false;
  CustomCommandSend send = custom_command_send(command_);
  switch (send.kind) {
    case CustomCommandSend::Kind::Nothing:
      // Blank input sends nothing and keeps the window open.
      return false;
    case CustomCommandSend::Kind::AskAboutQuote:
      // "No" is the accent button and the answer of a box closed by its frame.
      gui_ask_about_tab(app.workspace, app.dialogs, "Server command", std::string(kQuoteQuestion),
                        MessageBoxButtons::YesNo,
                        pane_reply_for_active_tab(
                            app.workspace, [line = std::move(send.line)](const PaneParts& state,
                                                                         MessageBoxReply reply) {
                              custom_command_quote_answer(line, state, reply);
                            }));
      return true;
    case CustomCommandSend::Kind::Send:
      gui_run_custom_command(app, std::move(send.line));
      return true;
  }
  return true;
}

void gui_open_custom_command_dialog(const PaneParts& state) {
  const ConnectionTab& tab = state.active();
  if (tab.state != TabConnectionState::Connected) {
    gui_message_box(state.dialogs, "Server command", "Not connected.");
  } else if (!tab_capabilities(tab).raw_commands) {
    gui_message_box(state.dialogs, "Server command", "Only FTP servers accept typed commands.");
  } else {
    gui_push_dialog(state.dialogs, std::make_unique<CustomCommandDialog>());
  }
}

void gui_run_custom_command(const PaneParts& state, std::string command) {
  const ConnectionTab& tab = state.active();
  // A busy tab gets a message and the command is dropped, not held for later.
  if (tab.busy_or_connecting()) {
    gui_message_box(state.dialogs, "Server command",
                    "The server is still busy. Try again in a moment.");
    return;
  }
  (void)tab.handle.send(engine::RawCommand{std::move(command)});
}

}  // namespace quillon::gui
