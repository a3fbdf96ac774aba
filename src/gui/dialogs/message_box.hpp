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
#include "gui/state/parts_dialog.hpp"

namespace quillon::engine {
struct LogMessage;
}
namespace quillon::storage {
struct SessionLogEntry;
}

namespace quillon::gui {

struct ConnectionTab;

enum class MessageBoxButtons : std::uint8_t { Ok = 0, OkCancel = 1, YesNo = 2, YesNoCancel = 3 };
enum class MessageBoxReply : std::uint8_t { Ok = 0, Cancel = 1, Yes = 2, No = 3 };
// The icons a box may show before its text.
enum class MessageBoxIcon : std::uint8_t { Error = 0, Info = 1 };

using MessageBoxCallback = PartsCallback<MessageBoxReply>;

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

class MessageBox final : public AnswerDialog<MessageBoxReply> {
 public:
  MessageBox(std::string title, std::string message, MessageBoxButtons buttons,
             std::optional<MessageBoxIcon> icon, MessageBoxCallback reply = {});

  std::string title() const override { return title_; }

  const std::string& message() const { return message_; }
  MessageBoxButtons buttons() const { return buttons_; }
  std::optional<MessageBoxIcon> icon() const { return icon_; }
  // Closing the box (its close control, Escape) answers nothing: the question is called off.
  void call_off_on_close() { close_answers_ = false; }

 private:
  bool draw(Ui& ui, std::optional<MessageBoxReply>& given) override;
  std::optional<MessageBoxReply> dismissed() override;

  std::string title_;
  std::string message_;
  MessageBoxButtons buttons_;
  std::optional<MessageBoxIcon> icon_;
  bool close_answers_ = true;
};

// An error: OK, the error icon, no reply.
void gui_message_box(DialogStack& dialogs, std::string_view title, std::string message);
// A notice: OK, the information icon, no reply.
void gui_message_box_plain(DialogStack& dialogs, std::string_view title, std::string message);
// A question: the buttons, no icon, and the reply callback.
void gui_ask(DialogStack& dialogs, std::string_view title, std::string message,
             MessageBoxButtons buttons, MessageBoxCallback reply);
// A question about the active tab: its panes take no actions until it is answered. Closed
// without a button, it answers as message_box_dismiss_reply says, or, with `close_calls_off`,
// not at all.
void gui_ask_about_tab(const Workspace& workspace, DialogStack& dialogs, std::string_view title,
                       std::string message, MessageBoxButtons buttons, MessageBoxCallback reply,
                       bool close_calls_off = false);

// One line for the window: to the session log file and the active tab's message log.
void gui_log(AppServices& services, Workspace& workspace, core::LogKind kind, std::string text);
inline void gui_log_str(AppServices& services, Workspace& workspace, core::LogKind kind,
                        std::string_view text) {
  gui_log(services, workspace, kind, std::string(text));
}
// A log line of a session no tab owns (a folder job's, a queued transfer's): to the session log
// file and the active tab's message log, when option "Logging Debug Level" shows its kind.
void gui_log_session_line(AppServices& services, Workspace& workspace, engine::LogMessage line);
// One line for a tab's own log: to the session log file and that tab's message log.
void gui_tab_log(AppServices& services, ConnectionTab& tab, storage::SessionLogEntry entry);
void gui_tab_log_now(AppServices& services, ConnectionTab& tab, core::LogKind kind,
                     std::string text);

// Whether a log line of this kind is shown at option "Logging Debug Level" `level`.
bool log_kind_shown(core::LogKind kind, std::int64_t level);

// A session's log line as an entry of the logs, or none when option "Logging Debug Level"
// hides its kind.
std::optional<storage::SessionLogEntry> session_log_entry(const core::Options& options,
                                                          engine::LogMessage& line);

}  // namespace quillon::gui
