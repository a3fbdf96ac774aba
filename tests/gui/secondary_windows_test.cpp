// The secondary windows a connection or the queue raises: the after-queue countdown (on a
// clock the test moves, with the power program recorded instead of run), the server command
// dialog, the interactive sign-in prompt (one answer to its session, whatever the user does),
// and the edited-files window with the open-with picker and the rules it may write.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "app_fixture.hpp"
#include "core/options.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/editing/edited_files_window.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/events/prompt_dispatch.hpp"
#include "gui/panes/remote/custom_command.hpp"
#include "gui/security/interactive_login.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/state/app_state.hpp"
#include "gui/transfers/queue_events.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/edit.hpp"
#include "queue/manager.hpp"
#include "queue/recording_launcher.hpp"
#include "storage/detail/log.hpp"
#include "storage/login.hpp"

namespace quillon::gui {
namespace {

using namespace std::chrono_literals;
using core::OptionId;
using platform::PowerAction;
using queue::testing::RecordingLauncher;

// A window state with one tab (session 41) whose command and answer channels the test holds,
// and a scene that draws the topmost dialog as the dialog stack does.
struct SecondaryWindows : ::testing::Test {
  // The handle lives in this state while the receiving ends stay beside it in the fixture, so a
  // test can drop the tab and still read whatever was sent before or after.
  AppState app;
  engine::PromptAnswerReceiver answers;
  engine::Receiver<engine::EngineCommand> commands;
  HeadlessFrames window;
  // Runs once for each drawn frame and touches only the last dialog on the stack. When show
  // returns true the dialog is erased by address and not with pop_back, because show may itself
  // have pushed a new dialog on top, and pop_back would then drop the newcomer.
  FrameScene scene = ui_scene([this](Ui& ui) {
    if (app.dialogs.empty()) return;
    AppDialog* top = app.dialogs.back().get();
    if (top->show(ui, app)) {
      std::erase_if(app.dialogs, [top](const AppDialogPtr& d) { return d.get() == top; });
    }
  });

  // The options store comes first because the trust store, the login store and the edited-files
  // list are all built on it. Both channels must exist before the handle, which takes their
  // sending ends.
  void SetUp() override {
    app.services.options = core::options_store_new();
    app.services.trust_store = storage::trust_store_new(app.services.options);
    app.services.login = std::make_unique<storage::LoginStore>(app.services.options);
    app.workspace.edits = queue::edited_files_new(app.services.options);
    auto [answer_tx, answer_rx] = engine::make_channel<engine::PromptAnswerPair>();
    auto [command_tx, command_rx] = engine::make_channel<engine::EngineCommand>();
    engine::EngineHandle handle;
    // Prompt routes in the tests below name this same number; a route is matched to the tab's
    // session through it.
    handle.session_id = 41;
    handle.answers = std::move(answer_tx);
    handle.commands = std::move(command_tx);
    app.workspace.tabs.push_back(
        gui_tab_new(app.sessions.adopt(SessionOwner::Tab, std::move(handle)), "/"));
    // Moved into the fixture so that the receiving ends outlive SetUp; kept as locals they would
    // be gone before a test could read them.
    answers = std::move(answer_rx);
    commands = std::move(command_rx);
  }

  // Empties the channel without waiting, so a second call returns just what was sent since the
  // first. Commands of other kinds are taken out too and dropped, which means a test cannot look
  // for them afterwards.
  std::vector<std::string> raw_commands() {
    std::vector<std::string> out;
    while (auto command = commands.try_receive()) {
      if (const auto* raw = std::get_if<engine::RawCommand>(&*command)) out.push_back(raw->text);
    }
    return out;
  }
  // Drains like raw_commands: an empty result after an earlier call means nothing new was
  // answered, which the one-answer checks rely on.
  std::vector<engine::PromptAnswerPair> received() {
    std::vector<engine::PromptAnswerPair> out;
    while (auto pair = answers.try_receive()) out.push_back(std::move(*pair));
    return out;
  }
  // Closes the topmost dialog by its frame.
  void close_top() {
    // Taken off the stack before on_close runs, since on_close receives the whole state and may
    // change the stack. The local owner keeps the dialog alive until the call returns. The stack
    // must not be empty here, as back on an empty vector is undefined.
    AppDialogPtr top = std::move(app.dialogs.back());
    app.dialogs.pop_back();
    top->on_close(app);
  }
};

// --- After-queue countdown -------------------------------------------------------------------

TEST(QueueCountdown, WholeSecondsLeftAreTruncated) {
  const auto t = std::chrono::steady_clock::time_point{} + 100s;
  const struct {
    std::chrono::milliseconds before_deadline;
    std::int64_t shown;
  } cases[] = {{10000ms, 10}, {9999ms, 9}, {1000ms, 1}, {999ms, 0}, {0ms, 0}, {-5000ms, 0}};
  for (const auto& c : cases) {
    // The deadline is the first argument and the current time the second. For 9999ms the deadline
    // is at 100 s and now is 90.001 s, leaving 9.999 s, shown as 9. For -5000ms the deadline
    // passed five seconds ago and the result stays at 0 and does not go negative.
    EXPECT_EQ(queue_events_remaining(t, t - c.before_deadline), c.shown)
        << c.before_deadline.count();
  }
  EXPECT_EQ(queue_events_action_word(PowerAction::Sleep), "suspend");
  EXPECT_EQ(queue_events_action_word(PowerAction::ShutDown), "shut down");
  EXPECT_EQ(queue_events_action_word(PowerAction::Restart), "reboot");
}

TEST_F(SecondaryWindows, CountdownRunsTheActionOnceItReachesZero) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  const auto opened = now;
  RecordingLauncher launcher;
  // Both callbacks hold references to locals: assigning to now moves the countdown's clock, and
  // the action goes to the recording launcher, so no power program is started. The dialog must
  // therefore not be drawn once this test body has returned.
  gui_open_queue_countdown(
      app.dialogs, PowerAction::ShutDown, [&] { return now; },
      [&](PowerAction action) { queue_events_run_action(launcher, action); });
  EXPECT_EQ(app.dialogs.back()->title(), "Transfers done");
  // One millisecond after opening, 9.999 s of the ten remain, which truncates to the 9 looked for
  // below.
  now += 1ms;
  window.run(scene);
  EXPECT_NE(window.probe().find("9"), nullptr);
  EXPECT_NE(window.probe().find("seconds until this computer will shut down."), nullptr);
  EXPECT_LE(window.requests().repaint_within, 250ms);  // counts without input
  // 1.1 s remain, shown as 1. This frame pins the edge from the other side: the action must not
  // have run yet.
  now = opened + 8900ms;
  window.run(scene);
  EXPECT_NE(window.probe().find("1"), nullptr);
  EXPECT_TRUE(launcher.ran.empty());
  now = opened + 9001ms;  // under one second left: zero
  window.run(scene);
  EXPECT_TRUE(app.dialogs.empty());
  // Exactly one command line is recorded, so reaching zero fires the action a single time, and the
  // dialog is gone in the same frame.
  EXPECT_EQ(launcher.ran, (std::vector<std::vector<std::string>>{{"systemctl", "poweroff"}}));
}

TEST_F(SecondaryWindows, CancellingOrClosingTheCountdownRunsNothing) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  std::vector<PowerAction> started;
  const auto open = [&](PowerAction action) {
    gui_open_queue_countdown(
        app.dialogs, action, [&] { return now; }, [&](PowerAction a) { started.push_back(a); });
  };
  open(PowerAction::Restart);
  now += 3s;
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_TRUE(app.dialogs.empty());
  open(PowerAction::Sleep);
  window.run(scene);
  close_top();
  // Far past the ten-second deadline, with several frames drawn. A countdown that outlived its
  // cancel or its closing would fire here.
  now += 60s;
  window.run(scene, 3);
  EXPECT_TRUE(started.empty());
}

TEST(QueueCountdown, AFailingProgramLeavesOnlyAWarningInTheDiagnosticLog) {
  std::ostringstream captured;
  // The logger is looked up by the same target the tested code writes to, so a sink added here
  // sees its messages.
  auto logger = storage::detail::diagnostic_logger(kQueueEventsLogTarget);
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  logger->sinks().push_back(sink);
  RecordingLauncher launcher;
  // Two different failures are tried: first a program that starts and ends with status 1, then,
  // through start_error, one that cannot be started. The launcher records the command line in both
  // cases, which is why ran holds two entries.
  launcher.exit_status = platform::ExitStatus{true, 1};
  queue_events_run_action(launcher, PowerAction::Sleep);
  launcher.start_error = "No such file or directory";
  queue_events_run_action(launcher, PowerAction::Restart);
  logger->flush();
  // The sink writes into the local stream above, so it has to leave the logger before that stream
  // is destroyed; otherwise a later message from another test would write into a dead object. It
  // was added last, so pop_back removes the right one.
  logger->sinks().pop_back();
  EXPECT_EQ(launcher.ran, (std::vector<std::vector<std::string>>{{"systemctl", "suspend"},
                                                                 {"systemctl", "reboot"}}));
  const std::string text = captured.str();
  EXPECT_NE(text.find("systemctl suspend failed"), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  EXPECT_NE(text.find("warn"), std::string::npos) << text;
}

// Adds nothing to the application fixture; the separate type gives these tests a suite name of
// their own.
struct AllDoneNotice : testing::AppFixture {};

TEST_F(AllDoneNotice, APowerActionOpensTheCountdownAndOtherActionsDoNot) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  // Windows raised while starting are cleared, so whatever is on top afterwards came from the
  // notice.
  state->dialogs.clear();
  core::options_set_string(*state->services.options, OptionId::QueueCompletionAction, "3");
  state->workspace.queue.notices.push_back(queue::QueueAllDone{});
  gui_handle_engine_events(*state);
  EXPECT_TRUE(top_dialog_as<QueueEventsDialog>(state->dialogs) == nullptr);
  // Changed on the running state between two notices, which shows that the option is read when the
  // notice is handled and not once at start.
  core::options_set_string(*state->services.options, OptionId::QueueCompletionAction, "6");
  state->workspace.queue.notices.push_back(queue::QueueAllDone{});
  gui_handle_engine_events(*state);
  auto* countdown = top_dialog_as<QueueEventsDialog>(state->dialogs);
  ASSERT_NE(countdown, nullptr);
  EXPECT_EQ(countdown->action(), PowerAction::ShutDown);
  state->dialogs.clear();  // closing it runs nothing
}

TEST_F(AllDoneNotice, AnAfterQueueCommandThatCannotRunIsShownInABox) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  state->dialogs.clear();
  core::options_set_string(*state->services.options, OptionId::QueueCompletionAction, "2");
  core::options_set_string(*state->services.options, OptionId::QueueCompletionCommand, "");
  state->workspace.queue.notices.push_back(queue::QueueAllDone{});
  gui_handle_engine_events(*state);
  const auto* box = top_dialog_as<MessageBox>(state->dialogs);
  // On failure the message tells how many dialogs were open and the title of the top one. The
  // emptiness test guards the call to back.
  ASSERT_NE(box, nullptr) << state->dialogs.size() << " "
                          << (state->dialogs.empty() ? "" : state->dialogs.back()->title());
  EXPECT_EQ(box->title(), "After transfers");
  EXPECT_EQ(box->message(), "No command given.");
}

// --- Server command --------------------------------------------------------------------------

TEST(CustomCommand, WhatSendDoesWithTheTypedLine) {
  using Kind = CustomCommandSend::Kind;
  // Trimming happens before the word is examined, and line carries the trimmed text even when a
  // question follows. The word counts in any letter case but must be followed by a blank and
  // something more, so "quotes HELP" is sent as it is. Blanks inside the line are kept, as the
  // three in "QuOtE   NOOP" show.
  const struct {
    std::string typed;
    Kind kind;
    std::string line;
  } cases[] = {
      {"   ", Kind::Nothing, ""},
      {"  SITE CHMOD 644 a.txt  ", Kind::Send, "SITE CHMOD 644 a.txt"},
      {"quote", Kind::Send, "quote"},    // the word alone is sent unchanged
      {"quote  ", Kind::Send, "quote"},  // trimmed first: five bytes
      {"QUOTE SITE HELP", Kind::AskAboutQuote, "QUOTE SITE HELP"},
      {" QuOtE   NOOP ", Kind::AskAboutQuote, "QuOtE   NOOP"},
      {"quotes HELP", Kind::Send, "quotes HELP"},
  };
  for (const auto& c : cases) {
    const CustomCommandSend send = custom_command_send(c.typed);
    EXPECT_EQ(send.kind, c.kind) << c.typed;
    EXPECT_EQ(send.line, c.line) << c.typed;
  }
  EXPECT_EQ(custom_command_quote_line("QUOTE SITE HELP", MessageBoxReply::Yes), "QUOTE SITE HELP");
  // No removes the word together with all the blanks after it, so three spaces leave "NOOP" and
  // not "  NOOP". Yes, above, leaves the line untouched.
  EXPECT_EQ(custom_command_quote_line("QuOtE   NOOP", MessageBoxReply::No), "NOOP");
}

TEST_F(SecondaryWindows, ServerCommandSendsTheTrimmedLineAndAsksAboutQuote) {
  app.active().state = TabConnectionState::Connected;
  app.dialogs.push_back(std::make_unique<CustomCommandDialog>());
  // A borrowed pointer, owned by the stack. It holds until the second Send below, which closes
  // this dialog, and must not be used after that.
  auto* dialog = dynamic_cast<CustomCommandDialog*>(app.dialogs.back().get());
  window.run(scene);
  EXPECT_NE(window.probe().find("Command"), nullptr);
  dialog->command() = "    ";
  ASSERT_TRUE(window.click("Send", scene));
  EXPECT_EQ(app.dialogs.size(), 1u);  // nothing to send: stays open
  EXPECT_TRUE(raw_commands().empty());

  dialog->command() = "  QUOTE SITE HELP ";
  ASSERT_TRUE(window.click("Send", scene));
  // Still one dialog, but a different one: the command window has closed and the question has
  // taken its place. Nothing is sent until the question is answered.
  ASSERT_EQ(app.dialogs.size(), 1u);
  auto* box = dynamic_cast<MessageBox*>(app.dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "Server command");
  EXPECT_EQ(box->buttons(), MessageBoxButtons::YesNo);
  close_top();  // closing the question answers No
  EXPECT_EQ(raw_commands(), (std::vector<std::string>{"SITE HELP"}));

  app.dialogs.push_back(std::make_unique<CustomCommandDialog>());
  dynamic_cast<CustomCommandDialog*>(app.dialogs.back().get())->command() = "quote SITE HELP";
  ASSERT_TRUE(window.click("Send", scene));
  // Answers the box directly, without a click. Since raw_commands has already drained the "SITE
  // HELP" of the first round, the check that follows sees this answer's line alone.
  dynamic_cast<MessageBox*>(app.dialogs.back().get())->answer(app, MessageBoxReply::Yes);
  EXPECT_EQ(raw_commands(), (std::vector<std::string>{"quote SITE HELP"}));

  // Finished dialogs are taken off the stack by the scene, and the direct call to answer went
  // round it, so the stack is emptied by hand before the next dialog.
  app.dialogs.clear();
  app.dialogs.push_back(std::make_unique<CustomCommandDialog>());
  window.run(scene, 2);  // the field asks for the focus in the first frame
  window.type("NOOP");
  // The text gets a frame of its own before Enter is pressed, so the field already holds the whole
  // line when it is submitted.
  window.run(scene);
  window.press({Key::Enter});
  window.run(scene, 2);
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_EQ(raw_commands(), (std::vector<std::string>{"NOOP"}));
}

// --- Interactive sign-in prompt --------------------------------------------------------------

engine::QuestionsPrompt questions(std::vector<engine::PromptQuestion> asked,
                                  std::string instruction = {},
                                  std::optional<std::string> key = std::nullopt) {
  engine::QuestionsPrompt prompt;
  prompt.questions = std::move(asked);
  prompt.instruction = std::move(instruction);
  // The key's name travels in the prompt's name field. Without one the prompt is an ordinary
  // sign-in, as the title cases below show.
  prompt.name = std::move(key);
  return prompt;
}

TEST(InteractiveLogin, TitlesAndLabels) {
  // A question that asks for a code decides the title first, in any letter case and in any
  // position: the second row has it as its second question. It also wins over a named key, as the
  // third row shows; a key gives "Unlock key" when no question asks for a code.
  const struct {
    engine::QuestionsPrompt prompt;
    std::string title;
  } cases[] = {
      {questions({{"Password: ", false}}), "Sign in"},
      {questions({{"Password: ", false}, {"Enter the TOKEN", true}}), "Verification code"},
      {questions({{"Verification Code:", true}}, "", "id_ed25519"), "Verification code"},
      {questions({{"Passphrase:", false}}, "", "id_ed25519"), "Unlock key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interactive_login_title(interactive_login_model(c.prompt)), c.title);
  }
  EXPECT_EQ(interactive_login_label("Password: "), "Password");
  // Blanks at both ends and every trailing colon are dropped, here two of them; the hyphen and the
  // inner space stay.
  EXPECT_EQ(interactive_login_label("  One-time code::  "), "One-time code");
}

TEST_F(SecondaryWindows, InteractivePromptSendsTheAnswersOnEnterOnce) {
  // Session 41 is the fixture's tab. The 9 identifies the request and must come back with the
  // answer, so that the session can match the two.
  const PromptReplyRoute route{41, 9};
  gui_show_engine_prompt(
      app.services, app.sessions, app.workspace, app.dialogs, route,
      questions({{"Verification code: ", true}, {"Password:", false}}, "   ", std::nullopt));
  auto* dialog = top_dialog_as<InteractiveLoginDialog>(app.dialogs);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), "Verification code");
  window.run(scene, 2);  // the first field asks for the focus in the first frame
  EXPECT_NE(window.probe().find("Verification code"), nullptr);
  EXPECT_NE(window.probe().find("Password"), nullptr);
  window.type("123456");
  window.run(scene);
  window.press({Key::Enter});
  window.run(scene, 2);
  EXPECT_TRUE(app.dialogs.empty());
  const auto got = received();
  // Two frames were drawn after Enter, so a dialog that sent its answers again on the next frame
  // would be caught by this count.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 9u);
  const auto* answer = std::get_if<engine::QuestionsAnswer>(&got[0].second);
  ASSERT_NE(answer, nullptr);
  // One response for each question, in the order asked. The second field was never filled in and
  // still yields an empty string, so the positions keep matching the questions.
  EXPECT_EQ(answer->responses, (std::vector<std::string>{"123456", ""}));
  EXPECT_FALSE(answer->declined);
}

TEST_F(SecondaryWindows, InteractivePromptCancelCloseAndAClosedTabEachEndItOnce) {
  const PromptReplyRoute route{41, 3};
  const auto prompt = questions({{"Passphrase:", false}}, "", "id_rsa");
  // Cancel.
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, prompt);
  EXPECT_EQ(app.dialogs.back()->title(), "Unlock key");
  window.run(scene);
  EXPECT_NE(window.probe().find("The key id_rsa is protected by a passphrase."), nullptr);
  ASSERT_TRUE(window.click("Cancel", scene));
  // Closed by its frame.
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, prompt);
  window.run(scene);
  close_top();
  const auto got = received();
  // Read once after both endings, so the count shows one answer for Cancel and one for the frame's
  // close, with neither sending twice.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [request, answer] : got) {
    EXPECT_EQ(request, 3u);
    // Declining carries no responses at all, which differs from accepting with empty fields: that
    // would give one empty string for the question and a false flag.
    EXPECT_EQ(answer, engine::PromptAnswer(engine::QuestionsAnswer{{}, true}));
  }
  // The tab closes under it: the window goes with its session and answers nobody.
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, prompt);
  window.run(scene);
  app.workspace.tabs.clear();
  // A dialog leaves the stack when its show asks for it, so a frame has to be drawn after the tab
  // is gone.
  window.run(scene);
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_TRUE(received().empty());
}

TEST_F(SecondaryWindows, InteractivePromptOfAFolderJobStaysUntilAnswered) {
  // The session that asks is a folder job's, held by no tab.
  FolderJob job;
  // The handle must move to the job before the tabs are cleared. In the other order the session
  // would go with its tab, and the prompt would have nobody to answer.
  job.handle = std::move(app.workspace.tabs.front().handle);
  app.workspace.folder_jobs.push_back(std::move(job));
  app.workspace.tabs.clear();
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs,
                         PromptReplyRoute{41, 5},
                         questions({{"Passphrase:", false}}, "", "id_rsa"));
  window.run(scene, 2);
  // Two frames without a tab have not closed the prompt: what keeps it open is a live session,
  // wherever that is held.
  ASSERT_EQ(app.dialogs.size(), 1u);
  window.type("open sesame");
  ASSERT_TRUE(window.click("Continue", scene));
  EXPECT_TRUE(app.dialogs.empty());
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 5u);
  EXPECT_EQ(got[0].second, engine::PromptAnswer(engine::QuestionsAnswer{{"open sesame"}, false}));
}

// --- Files being edited ----------------------------------------------------------------------

queue::EditEntry edit_entry(std::uint64_t id, std::uint8_t state, bool remote) {
  queue::EditEntry entry;
  entry.id = id;
  entry.state = state;
  // The id is part of both the local path and the remote name, so every row has its own text and a
  // test can click it by that text.
  entry.local_path = "/tmp/quillon-edit-x/file" + std::to_string(id) + ".txt";
  if (remote) {
    queue::EditRemote from;
    from.server.host = "ftp.example.org";
    from.server.port = 21;
    from.remote_path = *core::server_path_parse("/srv/www", core::ServerType::Unix);
    from.remote_name = "index" + std::to_string(id) + ".html";
    entry.remote = std::move(from);
  }
  return entry;
}

TEST(EditedFiles, RowsAndWhichActionsTheSelectionAllows) {
  const std::vector<queue::EditEntry> entries = {
      edit_entry(1, queue::kEditStateEditing, true),
      edit_entry(2, queue::kEditStateEditing, false),
      edit_entry(3, queue::kEditStateSending, true),
      edit_entry(4, queue::kEditStateSendingLast, true),
  };
  const auto rows = edited_files_rows(entries);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].file, "/srv/www/index1.html");
  EXPECT_EQ(rows[1].file, entries[1].local_path);  // a local file: its own path
  EXPECT_EQ(rows[0].working_copy, entries[0].local_path);
  EXPECT_EQ(rows[0].state, "Open");
  EXPECT_EQ(rows[2].state, "Sending back");
  EXPECT_EQ(rows[3].state, "Sending back and closing");
  EXPECT_EQ(edit_state_text(3), "Sending back, then closing");

  // Sending back needs an entry that is open and has a remote side; stopping needs one that is
  // open; reopening needs just an entry that still exists. An id no longer in the list behaves
  // like no selection.
  const struct {
    std::optional<std::uint64_t> selected;
    bool send_back, stop_tracking, reopen;
  } cases[] = {
      {std::nullopt, false, false, false},
      {1, true, true, true},     // remote, open
      {2, false, true, true},    // local, open
      {3, false, false, true},   // being sent back: only Reopen
      {9, false, false, false},  // the entry is gone
  };
  for (const auto& c : cases) {
    const EditedFilesEnabled enabled = edited_files_enabled(entries, c.selected);
    EXPECT_EQ(enabled.send_back, c.send_back) << c.selected.value_or(0);
    EXPECT_EQ(enabled.stop_tracking, c.stop_tracking) << c.selected.value_or(0);
    EXPECT_EQ(enabled.reopen, c.reopen) << c.selected.value_or(0);
  }
}

TEST_F(SecondaryWindows, EditedFilesWindowSendsBackStopsTrackingAndReopens) {
  RecordingLauncher launcher;
  // Programs are started through this pointer, so Reopen ends in the launcher's started list and
  // no editor is run.
  app.workspace.edits.launcher = &launcher;
  app.workspace.edits.entries = {edit_entry(1, queue::kEditStateEditing, true),
                                 edit_entry(2, queue::kEditStateEditing, false)};
  app.workspace.edits.entries[1].program = "gedit";
  app.dialogs.push_back(std::make_unique<EditedFilesDialog>());
  window.run(scene);
  for (const char* action : {"Send back", "Send back and close", "Stop tracking", "Reopen"}) {
    EXPECT_FALSE(window.probe().find(action)->enabled) << action;
  }
  ASSERT_TRUE(window.click("/srv/www/index1.html", scene));
  ASSERT_TRUE(window.click("Send back and close", scene));
  const auto& entry = app.workspace.edits.entries[0];
  EXPECT_EQ(entry.state, queue::kEditStateSendingLast);
  const auto groups = queue::queue_snapshot(app.workspace.queue);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].items.size(), 1u);
  EXPECT_FALSE(groups[0].items[0].download);
  // The upload carries the id of the edited file, which ties the queued transfer to its entry in
  // the list.
  EXPECT_EQ(groups[0].items[0].edit_id, 1u);
  EXPECT_EQ(groups[0].items[0].local_path, entry.local_path);
  EXPECT_EQ(groups[0].items[0].remote_name, "index1.html");
  window.run(scene);
  EXPECT_FALSE(window.probe().find("Send back")->enabled);  // being sent back now
  EXPECT_TRUE(window.probe().find("Reopen")->enabled);

  // A file without a remote side is listed under its local path, so that is the text to click.
  ASSERT_TRUE(window.click(app.workspace.edits.entries[1].local_path, scene));
  ASSERT_TRUE(window.click("Reopen", scene));
  ASSERT_EQ(launcher.started.size(), 1u);
  EXPECT_EQ(launcher.started[0],
            (std::vector<std::string>{"gedit", app.workspace.edits.entries[1].local_path}));
  // Acts on the row selected for Reopen, the local file. The first entry is being sent back and
  // stays in the list.
  ASSERT_TRUE(window.click("Stop tracking", scene));
  EXPECT_EQ(app.workspace.edits.entries.size(), 1u);
  ASSERT_TRUE(window.click("Done", scene));
  EXPECT_TRUE(app.dialogs.empty());
}

// --- Open with -------------------------------------------------------------------------------

TEST(OpenWith, RuleExtensionsComeOnlyFromPlainExtensions) {
  // The extension is what follows the last dot, in lower case. Rules are stored as text, one per
  // line with the extension before the first blank, so a name with a blank, a line feed, a quote
  // or a percent sign in its extension yields no rule; it could otherwise change how that text is
  // read.
  const struct {
    std::string name;
    std::optional<std::string> extension;
  } cases[] = {
      {"a.TXT", "txt"},
      {"archive.tar.gz", "gz"},
      {"c++.h++", "h++"},
      {"README", std::nullopt},
      {"trailing.", std::nullopt},
      {"x.t xt", std::nullopt},          // white space
      {"y.sh\nrm -rf ~", std::nullopt},  // a line of its own
      {"z.\"q\"", std::nullopt},
      {"w.p%f", std::nullopt},
      {"v.tëxt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(open_with_rule_extension(c.name), c.extension) << c.name;
}

TEST(OpenWith, RulesAddOneLinePerNewExtensionWithTheProgramQuoted) {
  const std::vector<std::string> names = {"a.TXT", "b.txt", "c.md", "evil.x y", "n"};
  // Five names give two rules: a.TXT and b.txt share txt, c.md gives md, and the last two have no
  // usable extension. The new lines come sorted by extension, not in the order of the names.
  EXPECT_EQ(open_with_add_rules("", names, "gedit"), "md gedit\ntxt gedit\n");
  EXPECT_EQ(open_with_add_rules("png view", {names.begin(), 1}, "gedit"),
            "png view\ntxt gedit\n");  // a line feed first
  // A command with a line feed would spill into a second rule, so nothing is added and the
  // existing text comes back unchanged.
  EXPECT_EQ(open_with_add_rules("ok x", names, "bad\nline"), "ok x");
  const std::string command = open_with_rule_command(2, "/opt/My \"Best\" Editor/bin/ed");
  // A chosen program is a path and not a command line, so it is wrapped in quotes and each quote
  // inside it is doubled. Without this its spaces would split it into several words.
  EXPECT_EQ(command, "\"/opt/My \"\"Best\"\" Editor/bin/ed\"");
  EXPECT_EQ(open_with_rule_command(1, "code --wait"), "code --wait");  // the user's own command
  // The rule opens a later file with that program as one word, the file after it.
  auto options = core::options_store_new();
  core::options_set_string(*options, OptionId::CustomFileAssociations,
                           open_with_add_rules("", names, command));
  const auto chosen = queue::choose_open_program(*options, "/home/u/notes.txt");
  // Both layers are tested before the double dereference below: that the lookup succeeded, and
  // that it found a program.
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ(queue::split_command_line(**chosen),
            (std::vector<std::string>{"/opt/My \"Best\" Editor/bin/ed"}));
}

TEST(OpenWith, OpenPicksTheProgramAndWritesARuleOnlyWhenAsked) {
  auto options = core::options_store_new();
  EXPECT_EQ(open_with_model(*options, {"a.txt"}).choice, 0);
  core::options_set_string(*options, OptionId::DefaultEditor, "  gedit ");
  OpenWithModel model = open_with_model(*options, {"a.TXT", "b.txt"});
  EXPECT_EQ(model.choice, 1);
  model.make_rule = true;
  EXPECT_EQ(open_with_accept(model, *options), "gedit");
  // Accepting writes the rule into the options as a side effect. The two names differ only in the
  // case of their extension, so a single line results, with the blanks around the editor's name
  // trimmed.
  EXPECT_EQ(core::options_get_string(*options, OptionId::CustomFileAssociations), "txt gedit\n");

  model.choice = 0;  // the system's default app never becomes a rule
  // An empty string is a valid result that means the system's default app. It must not be confused
  // with the nullopt below, which means that nothing was accepted and model.error says why.
  EXPECT_EQ(open_with_accept(model, *options), "");
  EXPECT_EQ(core::options_get_string(*options, OptionId::CustomFileAssociations), "txt gedit\n");

  model.choice = 2;
  model.program_path = "  ";
  EXPECT_EQ(open_with_accept(model, *options), std::nullopt);
  EXPECT_EQ(model.error, "Choose the app to open them with.");
}

TEST_F(SecondaryWindows, OpenWithCallsItsCallbackOnceOnOpenAndNeverOnCancel) {
  std::vector<std::string> opened;
  const auto done = [&](AppState&, std::string program) { opened.push_back(std::move(program)); };
  gui_open_open_with(app.dialogs, *app.services.options, {"report.pdf"}, done);
  EXPECT_EQ(app.dialogs.back()->title(), "Open with…");
  window.run(scene);
  // The label shows the configured editor between the parentheses, so with none set they are empty
  // and the choice cannot be picked.
  EXPECT_FALSE(window.probe().find("Your editor ()")->enabled);  // no editor set up
  ASSERT_TRUE(window.click("Cancel", scene));
  gui_open_open_with(app.dialogs, *app.services.options, {"report.pdf"}, done);
  window.run(scene);
  close_top();
  EXPECT_TRUE(opened.empty());

  gui_open_open_with(app.dialogs, *app.services.options, {"report.pdf"}, done);
  ASSERT_TRUE(window.click("Other", scene));
  ASSERT_TRUE(window.click("Open", scene));
  EXPECT_EQ(app.dialogs.size(), 1u);  // no program typed
  window.run(scene);
  EXPECT_NE(window.probe().find("Choose the app to open them with."), nullptr);
  // The path is put into the dialog's model directly, in the same dialog that has just refused, so
  // this also shows that a refused Open can be corrected and tried again.
  dynamic_cast<OpenWithDialog*>(app.dialogs.back().get())->model().program_path = "/usr/bin/evince";
  ASSERT_TRUE(window.click("Open", scene));
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_EQ(opened, (std::vector<std::string>{"/usr/bin/evince"}));
}

}  // namespace
}  // namespace quillon::gui
