#include "gui/dialogs/message_box.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "core/options.hpp"
#include "gui/diag_log.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/gui_context.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

constexpr float kMessageWrapWidth = 340;

constexpr MessageBoxButton kOkRow[] = {{"OK", MessageBoxReply::Ok}};
constexpr MessageBoxButton kOkCancelRow[] = {{"Cancel", MessageBoxReply::Cancel},
                                             {"OK", MessageBoxReply::Ok}};
constexpr MessageBoxButton kYesNoRow[] = {{"No", MessageBoxReply::No},
                                          {"Yes", MessageBoxReply::Yes}};
constexpr MessageBoxButton kYesNoCancelRow[] = {{"Cancel", MessageBoxReply::Cancel},
                                                {"No", MessageBoxReply::No},
                                                {"Yes", MessageBoxReply::Yes}};

}  // namespace

std::span<const MessageBoxButton> message_box_button_row(MessageBoxButtons buttons) {
  switch (buttons) {
    case MessageBoxButtons::OkCancel:
      return kOkCancelRow;
    case MessageBoxButtons::YesNo:
      return kYesNoRow;
    case MessageBoxButtons::YesNoCancel:
      return kYesNoCancelRow;
    case MessageBoxButtons::Ok:
      break;
  }
  return kOkRow;
}

MessageBoxReply message_box_enter_reply(MessageBoxButtons buttons) {
  switch (buttons) {
    case MessageBoxButtons::OkCancel:
      return MessageBoxReply::Ok;
    case MessageBoxButtons::YesNo:
      return MessageBoxReply::No;
    case MessageBoxButtons::YesNoCancel:
      return MessageBoxReply::Cancel;
    case MessageBoxButtons::Ok:
      break;
  }
  return MessageBoxReply::Ok;
}

MessageBoxReply message_box_dismiss_reply(MessageBoxButtons buttons) {
  switch (buttons) {
    case MessageBoxButtons::OkCancel:
    case MessageBoxButtons::YesNoCancel:
      return MessageBoxReply::Cancel;
    case MessageBoxButtons::YesNo:
      return MessageBoxReply::No;
    case MessageBoxButtons::Ok:
      break;
  }
  return MessageBoxReply::Ok;
}

MessageBox::MessageBox(std::string title, std::string message, MessageBoxButtons buttons,
                       std::optional<MessageBoxIcon> icon, MessageBoxCallback reply)
    : AnswerDialog(std::move(reply)),
      title_(std::move(title)),
      message_(std::move(message)),
      buttons_(buttons),
      icon_(icon) {}

bool MessageBox::draw(Ui& ui, std::optional<MessageBoxReply>& given) {
  if (icon_) {
    ui.icon(*icon_ == MessageBoxIcon::Error ? IconKind::Error : IconKind::Info, 18,
            ui.palette().text);
    ui.same_line(10);
  }
  ui.text(message_, kMessageWrapWidth);
  ui.space(14);
  std::optional<MessageBoxReply> chosen;
  if (ui.presses(Key::Enter) > 0) chosen = message_box_enter_reply(buttons_);
  const auto row = message_box_button_row(buttons_);
  std::vector<std::string_view> labels;
  std::size_t primary = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    labels.push_back(row[i].label);
    if (row[i].reply == message_box_enter_reply(buttons_)) primary = i;
  }
  if (const auto clicked = ui.button_row_right(labels, primary); clicked && !chosen) {
    chosen = row[*clicked].reply;
  }
  if (!chosen) return false;
  given = *chosen;
  return true;
}

std::optional<MessageBoxReply> MessageBox::dismissed() {
  if (!close_answers_) return std::nullopt;
  return message_box_dismiss_reply(buttons_);
}

void gui_push_dialog(DialogStack& dialogs, AppDialogPtr dialog) {
  diag_log()->debug("Dialog opened: {}", dialog->title());
  dialogs.push_back(std::move(dialog));
}

void gui_message_box(DialogStack& dialogs, std::string_view title, std::string message) {
  gui_push_dialog(dialogs,
                  std::make_unique<MessageBox>(std::string(title), std::move(message),
                                               MessageBoxButtons::Ok, MessageBoxIcon::Error));
}

void gui_message_box_plain(DialogStack& dialogs, std::string_view title, std::string message) {
  gui_push_dialog(dialogs,
                  std::make_unique<MessageBox>(std::string(title), std::move(message),
                                               MessageBoxButtons::Ok, MessageBoxIcon::Info));
}

void gui_ask(DialogStack& dialogs, std::string_view title, std::string message,
             MessageBoxButtons buttons, MessageBoxCallback reply) {
  gui_push_dialog(dialogs, std::make_unique<MessageBox>(std::string(title), std::move(message),
                                                        buttons, std::nullopt, std::move(reply)));
}

void gui_ask_about_tab(const Workspace& workspace, DialogStack& dialogs, std::string_view title,
                       std::string message, MessageBoxButtons buttons, MessageBoxCallback reply,
                       bool close_calls_off) {
  auto box = std::make_unique<MessageBox>(std::string(title), std::move(message), buttons,
                                          std::nullopt, std::move(reply));
  if (close_calls_off) box->call_off_on_close();
  gui_push_tab_question(workspace, dialogs, std::move(box));
}

namespace {

// The entry goes to the session log file as well. The first time that file can't be written,
// the tab's message log says so after the entry, once, rather than every line failing unseen.
void log_to_file_and_tab(AppServices& services, ConnectionTab* tab, LogEntry entry) {
  std::optional<std::string> refused;
  if (services.session_log) refused = storage::session_log_write(*services.session_log, entry);
  if (tab == nullptr) return;
  message_log_push(*tab, std::move(entry));
  if (refused) {
    message_log_push(*tab, LogEntry{std::move(*refused), std::chrono::system_clock::now(),
                                    core::LogKind::Error});
  }
}

ConnectionTab* active_tab_or_none(Workspace& workspace) {
  return workspace.active_tab < workspace.tabs.size() ? &gui_active_tab(workspace) : nullptr;
}

}  // namespace

void gui_tab_log(AppServices& services, ConnectionTab& tab, LogEntry entry) {
  gui_note_glyphs(entry.text);
  log_to_file_and_tab(services, &tab, std::move(entry));
}

void gui_tab_log_now(AppServices& services, ConnectionTab& tab, core::LogKind kind,
                     std::string text) {
  gui_tab_log(services, tab, LogEntry{std::move(text), std::chrono::system_clock::now(), kind});
}

void gui_log(AppServices& services, Workspace& workspace, core::LogKind kind, std::string text) {
  log_to_file_and_tab(services, active_tab_or_none(workspace),
                      LogEntry{std::move(text), std::chrono::system_clock::now(), kind});
}

void gui_log_session_line(AppServices& services, Workspace& workspace, engine::LogMessage line) {
  auto entry = session_log_entry(*services.options, line);
  if (!entry) return;
  log_to_file_and_tab(services, active_tab_or_none(workspace), std::move(*entry));
}

bool log_kind_shown(core::LogKind kind, std::int64_t level) {
  switch (kind) {
    case core::LogKind::Info:
      return level >= 2;
    case core::LogKind::Listing:
      return level >= 3;
    case core::LogKind::Trace1:
      return level >= 1;
    case core::LogKind::Trace3:
      return level >= 3;
    case core::LogKind::Trace4:
      return level >= 4;
    default:
      return true;
  }
}

std::optional<LogEntry> session_log_entry(const core::Options& options, engine::LogMessage& line) {
  if (!log_kind_shown(line.kind,
                      core::options_get_int(options, core::OptionId::LoggingDebugLevel))) {
    return std::nullopt;
  }
  return LogEntry{std::move(line.text),
                  std::chrono::time_point_cast<std::chrono::system_clock::duration>(line.time.utc),
                  line.kind};
}

}  // namespace quillon::gui
