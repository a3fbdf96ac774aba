// The message log: row texts and colours, copying, the line cap, and selection, copy and
// clear in headless frames.
#include "gui/tabs/message_log.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "app_fixture.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/shell/headless_frames.hpp"

namespace quillon::gui {
namespace {

using core::LogKind;
using core::OptionId;
using testing::AppFixture;
using testing::log_line;

TEST(MessageLog, RowTextsAndColours) {
  const std::pair<LogKind, std::string> rows[] = {
      {LogKind::Status, "Note  hello"},  {LogKind::Error, "Error hello"},
      {LogKind::Command, "Sent  hello"}, {LogKind::Reply, "Reply hello"},
      {LogKind::Info, "Debug hello"},    {LogKind::Listing, "List  hello"},
      {LogKind::Trace1, "Debug hello"},  {LogKind::Trace4, "Debug hello"},
  };
  for (const auto& [kind, text] : rows)
    EXPECT_EQ(log_entry_to_text(log_line(kind, "hello"), false), text);
  EXPECT_TRUE(std::regex_match(log_entry_to_text(log_line(LogKind::Reply, "226 Done"), true),
                               std::regex(R"(\d\d:\d\d:\d\d Reply 226 Done)")));

  const Color text{1, 2, 3, 255};
  for (const bool dark : {true, false}) {
    for (const LogKind kind : {LogKind::Trace1, LogKind::Trace3, LogKind::Trace4}) {
      EXPECT_EQ(log_kind_color(kind, dark, text), log_kind_color(LogKind::Info, dark, text));
    }
    EXPECT_EQ(log_kind_color(LogKind::Status, dark, text), text);
    EXPECT_EQ(log_kind_color(LogKind::Listing, dark, text), text);
  }
  EXPECT_EQ(log_kind_color(LogKind::Error, true, text), (Color{255, 110, 110, 255}));
  EXPECT_EQ(log_kind_color(LogKind::Error, false, text), (Color{200, 0, 0, 255}));
}

TEST(MessageLog, CopyTextAndTheLineCap) {
  ConnectionTab tab;
  EXPECT_EQ(message_log_copy_text(tab.message_log, {}, false), "");
  for (int i = 0; i < 4; ++i)
    message_log_push(tab, log_line(LogKind::Status, "l" + std::to_string(i)));
  EXPECT_EQ(message_log_copy_text(tab.message_log, {3, 1}, false), "Note  l1\nNote  l3");
  EXPECT_EQ(message_log_copy_text(tab.message_log, {}, false),
            "Note  l0\nNote  l1\nNote  l2\nNote  l3");
  EXPECT_EQ(message_log_copy_text(tab.message_log, {2, 99}, false), "Note  l2");

  ConnectionTab full;
  for (int i = 0; i < 5500; ++i)
    message_log_push(full, log_line(LogKind::Status, std::to_string(i)));
  EXPECT_EQ(full.message_log.size(), 5500u);
  message_log_push(full, log_line(LogKind::Status, "5500"));
  ASSERT_EQ(full.message_log.size(), 5000u);
  EXPECT_EQ(full.message_log.front().text, "501");
  EXPECT_EQ(full.message_log.back().text, "5500");
}

using MessageLogFrames = AppFixture;

TEST_F(MessageLogFrames, SelectCopyAndClear) {
  auto state = start();
  ASSERT_TRUE(state);
  core::options_set_int(*state->services.options, OptionId::MessagelogPosition, 0);
  for (int i = 0; i < 5; ++i) {
    message_log_push(state->active(), log_line(LogKind::Reply, "20" + std::to_string(i) + " ok"));
  }
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  window.run(scene, 2);
  const std::set<std::size_t>& selection = state->views.get<MessageLogState>().selection;

  ASSERT_TRUE(window.click("Reply 203 ok", scene, WidgetRole::Label));
  window.hold_ctrl(true);
  ASSERT_TRUE(window.click("Reply 201 ok", scene, WidgetRole::Label));
  window.hold_ctrl(false);
  EXPECT_EQ(selection, (std::set<std::size_t>{1, 3}));
  EXPECT_TRUE(window.probe().find("Reply 201 ok", WidgetRole::Label)->selected);

  // A right click keeps the selection; Copy puts the selected rows in order on the clipboard.
  ASSERT_TRUE(window.click("Reply 200 ok", scene, WidgetRole::Label, MouseButton::Secondary));
  EXPECT_EQ(selection, (std::set<std::size_t>{1, 3}));
  ASSERT_TRUE(window.click("Copy", scene, WidgetRole::MenuItem));
  EXPECT_STREQ(ImGui::GetClipboardText(), "Reply 201 ok\nReply 203 ok");

  // Ctrl on the only selected row leaves nothing; a plain click selects only that row.
  ASSERT_TRUE(window.click("Reply 203 ok", scene, WidgetRole::Label));
  window.hold_ctrl(true);
  ASSERT_TRUE(window.click("Reply 203 ok", scene, WidgetRole::Label));
  window.hold_ctrl(false);
  EXPECT_TRUE(selection.empty());

  ASSERT_TRUE(window.click("Reply 200 ok", scene, WidgetRole::Label, MouseButton::Secondary));
  ASSERT_TRUE(window.click("Clear log", scene, WidgetRole::MenuItem));
  EXPECT_TRUE(state->active().message_log.empty());
  EXPECT_TRUE(selection.empty());
}

// A log file that can't be written (a FIFO nobody reads) is said once in the message log,
// after the line that met it, not once per line.
TEST_F(MessageLogFrames, ALogFileThatCantBeWrittenIsSaidOnceInTheWindow) {
  auto state = start();
  ASSERT_TRUE(state);
  const std::filesystem::path fifo = home.path() / "quillon.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  core::options_set_string(*state->services.options, OptionId::LoggingFile, fifo.string());
  state->active().message_log.clear();
  for (const char* text : {"first", "second", "third"}) {
    gui_log(state->services, state->workspace, LogKind::Status, text);
  }
  std::vector<std::string> texts;
  for (const LogEntry& entry : state->active().message_log) texts.push_back(entry.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first",
                                             "The log file " + fifo.string() +
                                                 " can't be written (No such device or "
                                                 "address), so nothing is logged to it.",
                                             "second", "third"}));
  EXPECT_EQ(state->active().message_log[1].kind, LogKind::Error);
}

// The "Session log" tab follows new lines while it stands at its end, as it does from the
// start; scrolled up, it stays on the lines the user reads; scrolled back to the end, it
// follows again.
TEST_F(MessageLogFrames, TheLogFollowsNewLinesWhileItStandsAtItsEnd) {
  auto state = start();
  ASSERT_TRUE(state);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  ASSERT_TRUE(window.click("Session log", scene));
  int next = 0;
  const auto add_lines = [&](int count) {
    for (int i = 0; i < count; ++i) {
      message_log_push(state->active(),
                       log_line(LogKind::Status, "line " + std::to_string(next++)));
    }
    window.run(scene, 2);
  };
  const auto shown = [&](int n) {
    return window.probe().find("Note  line " + std::to_string(n), WidgetRole::Label) != nullptr;
  };
  add_lines(300);
  EXPECT_TRUE(shown(299));
  EXPECT_FALSE(shown(0));
  add_lines(1);
  EXPECT_TRUE(shown(300));

  // Scrolled up, new lines leave the view where it is.
  const WidgetRecord* row = window.probe().find("Note  line 300", WidgetRole::Label);
  ASSERT_NE(row, nullptr);
  window.move_mouse(row->rect.center());
  window.wheel(4);
  window.run(scene, 2);
  ASSERT_FALSE(shown(300));
  std::vector<std::string> before;
  for (const WidgetRecord& r : window.probe().records()) {
    if (r.label.starts_with("Note  line ")) before.push_back(r.label);
  }
  add_lines(5);
  EXPECT_FALSE(shown(305));
  std::vector<std::string> after;
  for (const WidgetRecord& r : window.probe().records()) {
    if (r.label.starts_with("Note  line ")) after.push_back(r.label);
  }
  EXPECT_EQ(after, before);

  // Back at the end it follows again.
  window.wheel(-100);
  window.run(scene, 2);
  EXPECT_TRUE(shown(305));
  add_lines(3);
  EXPECT_TRUE(shown(308));
}

}  // namespace
}  // namespace quillon::gui
