#pragma once
// "Server command": one raw command typed by the user and sent to the FTP server of the
// active tab. A line that starts with "quote " (a keyword of command-line clients) is asked
// about first: sent as it is, or with the keyword taken off.
#include <optional>
#include <string>
#include <string_view>

#include "gui/dialogs/message_box.hpp"
#include "gui/state/dialog.hpp"

namespace quillon::gui {

// What "Send" does with the typed text.
struct CustomCommandSend {
  enum class Kind : std::uint8_t { Nothing, Send, AskAboutQuote };
  Kind kind = Kind::Nothing;
  std::string line;  // the trimmed line
};
CustomCommandSend custom_command_send(std::string_view typed);
// The line the answer to the "quote" question sends: Yes the whole line, anything else the
// text after the keyword, trimmed again.
std::string custom_command_quote_line(const std::string& line, MessageBoxReply reply);
// The reply callback of the question.
void custom_command_quote_answer(const std::string& line, AppState& app, MessageBoxReply reply);

class CustomCommandDialog final : public AppDialog {
 public:
  std::string title() const override { return "Server command"; }
  bool show(Ui& ui, AppState& app) override;
  std::string& command() { return command_; }

 private:
  std::string command_;
  bool focus_done_ = false;
};

void gui_open_custom_command_dialog(AppState& state);

void gui_run_custom_command(AppState& state, std::string command);

}  // namespace quillon::gui
