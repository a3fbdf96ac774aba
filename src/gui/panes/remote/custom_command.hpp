#pragma once
// "Server command": one raw command typed by the user and sent to the FTP server of the
// active tab. A line that starts with "quote " (a keyword of command-line clients) is asked
// about first: sent as it is, or with the keyword taken off.
#include <optional>
#include <string>
#include <string_view>

#include "gui/dialogs/message_box.hpp"
#include "gui/file_list/pane_parts.hpp"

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
void custom_command_quote_answer(const std::string& line, const PaneParts& app,
                                 MessageBoxReply reply);

class CustomCommandDialog final : public PaneDialog {
 public:
  std::string title() const override { return "Server command"; }
  std::string& command() { return command_; }

 private:
  bool draw_pane(Ui& ui, const PaneParts& app) override;

  std::string command_;
  bool focus_done_ = false;
};

void gui_open_custom_command_dialog(const PaneParts& state);

void gui_run_custom_command(const PaneParts& state, std::string command);

}  // namespace quillon::gui
