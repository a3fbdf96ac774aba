#pragma once
// Message boxes (errors, notices and questions on the dialog stack) and the window's logging
// into the active tab's message log and the session log file.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/log_kind.hpp"
#include "gui/dialog.hpp"

namespace quillon::gui {

enum class MessageBoxButtons : std::uint8_t { Ok = 0, OkCancel = 1, YesNo = 2, YesNoCancel = 3 };
enum class MessageBoxReply : std::uint8_t { Ok = 0, Cancel = 1, Yes = 2, No = 3 };
// The icons a box may show before its text.
enum class MessageBoxIcon : std::uint8_t { Error = 0, Info = 1 };

using MessageBoxCallback = std::function<void(AppState&, MessageBoxReply)>;

// One button of a box's row.
struct MessageBoxButton {
  std::string_view label;
  MessageBoxReply reply;
};

// The buttons of a box, from the right end of the row.
std::span<const MessageBoxButton> message_box_button_row(MessageBoxButtons buttons);
// The reply of the primary button (chosen by Enter).
MessageBoxReply message_box_enter_reply(MessageBoxButtons buttons);
// The reply given when the box is closed with its close control or Escape.
MessageBoxReply message_box_dismiss_reply(MessageBoxButtons buttons);

class MessageBox final : public AppDialog {
 public:
  MessageBox(std::string title, std::string message, MessageBoxButtons buttons,
             std::optional<MessageBoxIcon> icon, MessageBoxCallback reply = {});

  std::string title() const override { return title_; }
  bool show(Ui& ui, AppState& state) override;
  void on_close(AppState& state) override;

  const std::string& message() const { return message_; }
  MessageBoxButtons buttons() const { return buttons_; }
  std::optional<MessageBoxIcon> icon() const { return icon_; }
  bool has_reply() const { return static_cast<bool>(reply_); }

  // Gives the reply: the callback (if still held) is taken out of the box, then called.
  void answer(AppState& state, MessageBoxReply reply);

 private:
  std::string title_;
  std::string message_;
  MessageBoxCallback reply_;
  MessageBoxButtons buttons_;
  std::optional<MessageBoxIcon> icon_;
};

// An error: OK, the error icon, no reply.
void gui_message_box(AppState& state, std::string_view title, std::string message);
inline void gui_message_box_owned(AppState& state, std::string_view title, std::string message) {
  gui_message_box(state, title, std::move(message));
}
// A notice: OK, the information icon, no reply.
void gui_message_box_plain(AppState& state, std::string_view title, std::string message);
// A question: the buttons, no icon, and the reply callback.
void gui_ask(AppState& state, std::string_view title, std::string message,
             MessageBoxButtons buttons, MessageBoxCallback reply);

// The "Close tab" question for a busy tab; the caller pushes it. Its answer goes to that tab's
// session wherever the tab stands by then (nothing when it is gone).
AppDialogPtr gui_busy_tab_close_prompt(const AppState& state, std::size_t tab_index);
// Its reply: on Yes, when the index still names a tab, cancel what it runs and close it.
void gui_busy_tab_close_answer(AppState& state, std::size_t tab_index, MessageBoxReply reply);

// One line for the window: to the session log file and the active tab's message log.
void gui_log(AppState& state, core::LogKind kind, std::string text);
inline void gui_log_str(AppState& state, core::LogKind kind, std::string_view text) {
  gui_log(state, kind, std::string(text));
}

}  // namespace quillon::gui
