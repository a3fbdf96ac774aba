#include "gui/shell/quit.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "gui/diag_log.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/headless_frames.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;

using testing::AppFixture;
using testing::boxes;
namespace fs = std::filesystem;

using QuitTest = AppFixture;

const std::vector<std::string_view> kSaveOrder = {
    "layout.xml",    "queue.xml",   "settings.xml",      "sites.xml",
    "bookmarks.xml", "filters.xml", "recentservers.xml", "layout.xml"};

std::vector<std::string_view> files_of(const std::vector<SaveStep>& steps) {
  std::vector<std::string_view> files;
  for (const SaveStep& step : steps) files.push_back(step.file);
  return files;
}

MessageBox* top_box(AppState& state) {
  return state.dialogs.empty() ? nullptr : dynamic_cast<MessageBox*>(state.dialogs.back().get());
}

TEST_F(QuitTest, NothingRunningAndNoConfirmQuitsAtOnceAndSavesEveryFileOnce) {
  auto state = start();
  ASSERT_TRUE(state);
  core::options_set_int(*state->services.options, OptionId::ConfirmExit, 0);
  state->documents.layout.log_height = 222;

  HeadlessFrames window;
  const FrameScene frame = app_scene(*state);
  window.press({Key::Q, true});  // Ctrl+Q
  window.run(frame);
  EXPECT_TRUE(state->requests.quit_confirmed);
  EXPECT_TRUE(window.requests().close_window);
  EXPECT_TRUE(state->dialogs.empty());
  // Each file written exactly once: a second write would have left a ".bak" beside it.
  for (const char* name : {"layout.xml", "settings.xml", "sites.xml", "bookmarks.xml",
                           "filters.xml", "recentservers.xml", "queue.xml"}) {
    EXPECT_TRUE(fs::exists(file(name))) << name;
    EXPECT_FALSE(fs::exists(file(std::string(name) + ".bak"))) << name;
  }
  EXPECT_NE(test::read_file(file("layout.xml")).find(">222<"), std::string::npos);
  // The exit hook does not save a second time; later frames neither, even one that comes more
  // than a second later (as under load, when the save itself took that long) with a queue that
  // changed meanwhile: the periodic writes of the settings and the queue have stopped.
  window.run(frame);
  queue::QueueItem late;
  late.local_path = "/tmp/late";
  late.remote_name = "late";
  queue::queue_add_item(state->workspace.queue, "",
                        testing::closed_port_site("", closed_port).server, {}, late);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  window.run(frame, 2);
  queue::queue_background_save_wait();
  EXPECT_FALSE(
      gui_app_on_exit(state->services, state->documents, state->workspace, state->requests));
  for (const char* name : {"layout.xml", "settings.xml", "sites.xml", "bookmarks.xml",
                           "filters.xml", "recentservers.xml", "queue.xml"}) {
    EXPECT_FALSE(fs::exists(file(std::string(name) + ".bak"))) << name;
  }
}

TEST_F(QuitTest, SaveOrderAndFailuresDoNotStopTheOthers) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  fs::create_directory(file("sites.xml~"));  // the new content cannot be written
  fs::remove(file("filters.xml"));
  state->documents.layout.pane_split = 0.7f;
  const auto steps = gui_save_state(state->services, state->documents, state->workspace);
  EXPECT_EQ(files_of(steps), kSaveOrder);
  for (const SaveStep& step : steps) {
    if (step.file == "sites.xml") {
      EXPECT_EQ(step.outcome, SaveStep::Outcome::Failed);
      EXPECT_FALSE(step.error.empty());
    } else {
      EXPECT_EQ(step.outcome, SaveStep::Outcome::Saved) << step.file;
    }
  }
  EXPECT_TRUE(fs::exists(file("filters.xml")));  // after the failed sites.xml
  EXPECT_NE(test::read_file(file("layout.xml")).find(">0.7<"), std::string::npos);
  // The second layout.xml step found the store clean: no ".bak" from a second write.
  EXPECT_TRUE(fs::exists(file("layout.xml.bak")));  // the fixture's file was replaced once
  EXPECT_FALSE(state->documents.layout_store.dirty);
}

TEST_F(QuitTest, AQuitWhoseSaveFailsStillWritesEveryOtherFileOnceAndNoMore) {
  auto state = start();
  ASSERT_TRUE(state);
  core::options_set_int(*state->services.options, OptionId::ConfirmExit, 0);
  fs::create_directory(file("sites.xml~"));  // sites.xml cannot be written
  HeadlessFrames window;
  const FrameScene frame = app_scene(*state);
  window.press({Key::Q, true});
  window.run(frame);
  ASSERT_TRUE(window.requests().close_window);
  EXPECT_FALSE(fs::exists(file("sites.xml")));
  for (const char* name : {"layout.xml", "queue.xml", "settings.xml", "bookmarks.xml",
                           "filters.xml", "recentservers.xml"}) {
    EXPECT_TRUE(fs::exists(file(name))) << name;
    EXPECT_FALSE(fs::exists(file(std::string(name) + ".bak"))) << name;
  }
  // The failure is not retried: not by a later frame, not by the exit hook.
  fs::remove(file("sites.xml~"));
  window.run(frame);
  EXPECT_FALSE(
      gui_app_on_exit(state->services, state->documents, state->workspace, state->requests));
  EXPECT_FALSE(fs::exists(file("sites.xml")));
  EXPECT_FALSE(fs::exists(file("settings.xml.bak")));
}

// What the window writes to its diagnostic log while it lives, message text only.
struct CapturedWindowLog {
  CapturedWindowLog() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    spdlog::drop(kGuiLogTarget);
    auto logger = std::make_shared<spdlog::logger>(kGuiLogTarget, sink);
    logger->set_pattern("%v");
    spdlog::register_logger(logger);
  }
  ~CapturedWindowLog() { spdlog::drop(kGuiLogTarget); }
  std::vector<std::string> lines() const { return sink->last_formatted(); }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

TEST_F(QuitTest, AFailedWriteIsOneWarningAndEditedRemoteCopiesGoWithTheirFolder) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  queue::EditedFiles& edits = state->workspace.edits;
  auto folder = queue::edit_temp_dir_ensure(edits);
  ASSERT_TRUE(folder) << folder.error();
  test::write_file(*folder / "index.html", "being edited");
  queue::EditEntry remote;
  remote.id = 1;
  remote.local_path = (*folder / "index.html").string();
  remote.remote = queue::EditRemote{};
  queue::EditEntry local;
  local.id = 2;
  local.local_path = (home.path() / "notes.txt").string();
  edits.entries = {remote, local};
  fs::create_directory(file("sites.xml~"));  // sites.xml cannot be written

  CapturedWindowLog log;
  const auto steps = gui_save_state(state->services, state->documents, state->workspace);
  EXPECT_EQ(files_of(steps), kSaveOrder);
  std::vector<std::string> warnings;
  for (const std::string& line : log.lines()) {
    if (line.find(".xml") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_NE(warnings[0].find("sites.xml"), std::string::npos);
  for (const char* name : {"bookmarks.xml", "filters.xml", "recentservers.xml", "layout.xml"}) {
    EXPECT_TRUE(fs::exists(file(name))) << name;
  }
  EXPECT_FALSE(fs::exists(*folder));
  ASSERT_EQ(edits.entries.size(), 1u);
  EXPECT_EQ(edits.entries[0].id, 2u);
}

TEST_F(QuitTest, QuestionTexts) {
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(gui_quit_question(state->services, state->workspace),
            "Quit Quillon?");  // "Confirm exit" is on by default
  core::options_set_int(*state->services.options, OptionId::ConfirmExit, 0);
  EXPECT_EQ(gui_quit_question(state->services, state->workspace), std::nullopt);

  // Waiting (paused) transfers do not count.
  queue::QueueItem item;
  item.local_path = "/tmp/x";
  item.remote_name = "x";
  item.remote_path = *core::server_path_parse("/", core::ServerType::Unix);
  queue::queue_add_item(state->workspace.queue, "",
                        testing::closed_port_site("", closed_port).server,
                        core::credentials_default(), item);
  EXPECT_EQ(gui_quit_question(state->services, state->workspace), std::nullopt);

  // A connecting tab counts as busy.
  state->active().state = TabConnectionState::Connecting;
  EXPECT_EQ(gui_quit_question(state->services, state->workspace),
            "Transfers are still running.\nQuit Quillon?");
  state->active().state = TabConnectionState::NotConnected;

  // Edited files: only server files being sent back.
  queue::EditEntry local;
  local.state = queue::kEditStateSending;
  state->workspace.edits.entries.push_back(local);
  queue::EditEntry editing;
  editing.remote = queue::EditRemote{};
  editing.state = queue::kEditStateEditing;
  state->workspace.edits.entries.push_back(editing);
  EXPECT_EQ(gui_quit_question(state->services, state->workspace), std::nullopt);
  state->workspace.edits.entries.back().state = queue::kEditStateSendingLast;
  state->active().state = TabConnectionState::Connecting;
  EXPECT_EQ(gui_quit_question(state->services, state->workspace),
            "Some files are still open for editing or waiting to be uploaded.\n"
            "Transfers are still running.\nQuit Quillon?");
  state->active().state = TabConnectionState::NotConnected;
}

TEST_F(QuitTest, TheQuestionAndItsAnswers) {
  auto state = start();
  ASSERT_TRUE(state);
  HeadlessFrames window;
  const FrameScene frame = app_scene(*state);
  // The window's close button: the close is held back and the question asked.
  window.close_request();
  window.run(frame);
  ASSERT_EQ(boxes(*state),
            (std::vector<std::pair<std::string, std::string>>{{"Quit Quillon", "Quit Quillon?"}}));
  EXPECT_FALSE(window.requests().close_window);

  // Escape (or No, or the close control) leaves the program running and saves nothing.
  window.run(frame);
  window.press({Key::Escape});
  window.run(frame);
  EXPECT_TRUE(state->dialogs.empty());
  EXPECT_FALSE(state->requests.quit_confirmed);
  EXPECT_FALSE(fs::exists(file("settings.xml")));

  gui_execute_command(*state, AppCommand::plain(AppCommandKind::Exit));
  ASSERT_NE(top_box(*state), nullptr);
  top_box(*state)->answer(*state, MessageBoxReply::Yes);
  EXPECT_TRUE(state->requests.quit_confirmed);
  window.run(frame);
  EXPECT_TRUE(window.requests().close_window);
  EXPECT_TRUE(fs::exists(file("settings.xml")));
  EXPECT_FALSE(
      gui_app_on_exit(state->services, state->documents, state->workspace, state->requests));
}

TEST_F(QuitTest, ACloseThatBypassedTheCheckStillSavesOnce) {
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_TRUE(
      gui_app_on_exit(state->services, state->documents, state->workspace, state->requests));
  EXPECT_TRUE(fs::exists(file("settings.xml")));
  EXPECT_FALSE(fs::exists(file("settings.xml.bak")));
}

TEST_F(QuitTest, DamagedFilesAreKeptUntilTheirDataChanges) {
  write_complete();
  test::write_file(file("bookmarks.xml"), "damaged");
  test::write_file(file("settings.xml"), "damaged too");
  auto state = start();
  ASSERT_TRUE(state);
  auto steps = gui_save_state(state->services, state->documents, state->workspace);
  EXPECT_EQ(steps[2].outcome, SaveStep::Outcome::Kept);
  EXPECT_EQ(steps[4].outcome, SaveStep::Outcome::Kept);
  EXPECT_EQ(test::read_file(file("bookmarks.xml")), "damaged");
  EXPECT_EQ(test::read_file(file("settings.xml")), "damaged too");

  core::Bookmark place;
  place.name = "New";
  place.local_dir = "/tmp";
  state->documents.bookmarks.push_back(place);
  core::options_set_int(*state->services.options, OptionId::ConfirmExit, 0);
  steps = gui_save_state(state->services, state->documents, state->workspace);
  EXPECT_EQ(steps[2].outcome, SaveStep::Outcome::Saved);
  EXPECT_EQ(steps[4].outcome, SaveStep::Outcome::Saved);
  EXPECT_EQ(test::read_file(file("bookmarks.xml.unreadable")), "damaged");
  EXPECT_EQ(test::read_file(file("settings.xml.unreadable")), "damaged too");
  EXPECT_NE(test::read_file(file("bookmarks.xml")).find("New"), std::string::npos);
}

TEST_F(QuitTest, QueueFileFollowsTheQueueAtOnceWhenIdleAndSeldomWhileTransfersRun) {
  auto state = start();
  ASSERT_TRUE(state);
  queue::QueueManager& queue = state->workspace.queue;
  core::Server server;
  server.protocol = core::kProtocolSftp;
  server.host = "files.example";
  server.port = 22;
  const auto add = [&](std::string name) {
    queue::QueueItem item;
    item.local_path = "/tmp/" + name;
    item.remote_path = *core::server_path_parse("/pub", core::ServerType::Unix);
    item.remote_name = std::move(name);
    return queue::queue_add_item(queue, "", server, core::credentials_default(), item);
  };
  const auto saved_names = [&] {
    queue::queue_background_save_wait();
    return fs::exists(file("queue.xml")) ? test::read_file(file("queue.xml")) : std::string();
  };
  QueueFileMark mark;
  auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(gui_save_queue_when_changed(state->services, state->documents, state->workspace,
                                           mark, now));  // takes the queue as loaded

  // Nothing runs (processing off): a change is written a second after the last write.
  const auto paused = add("paused.bin");
  EXPECT_FALSE(gui_save_queue_when_changed(state->services, state->documents, state->workspace,
                                           mark, now + std::chrono::milliseconds(500)));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(
      gui_save_queue_when_changed(state->services, state->documents, state->workspace, mark, now));
  EXPECT_NE(saved_names().find("paused.bin"), std::string::npos);

  // With transfers to run, a change waits for the longer gap.
  queue::queue_set_processing(queue, true);
  const auto running = add("running.bin");
  now += std::chrono::seconds(2);
  EXPECT_FALSE(
      gui_save_queue_when_changed(state->services, state->documents, state->workspace, mark, now));
  EXPECT_EQ(saved_names().find("running.bin"), std::string::npos);
  now += kQueueRewriteGapWhileBusy;
  EXPECT_TRUE(
      gui_save_queue_when_changed(state->services, state->documents, state->workspace, mark, now));
  EXPECT_NE(saved_names().find("running.bin"), std::string::npos);

  // Once nothing is left to run, what left the queue leaves the file within the second.
  const std::vector<std::uint64_t> gone{paused, running};
  queue::queue_remove_items(queue, gone);
  ASSERT_TRUE(queue.index.items.empty());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(
      gui_save_queue_when_changed(state->services, state->documents, state->workspace, mark, now));
  const std::string last = saved_names();
  EXPECT_EQ(last.find("running.bin"), std::string::npos);
  EXPECT_EQ(last.find("paused.bin"), std::string::npos);
}

}  // namespace
}  // namespace quillon::gui
