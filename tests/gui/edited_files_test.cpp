// Files opened for editing, the window's side: opening through the queue into the private
// working folder, what is never handed to the default program, the watch of working copies,
// the "Changes to send back" choices and the end of edit transfers.
#include "gui/editing/edited_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/shell/quit.hpp"
#include "queue/persist.hpp"
#include "queue/view_text.hpp"
#include "queue/recording_launcher.hpp"
#include "support/server_paths.hpp"

namespace quillon::gui::testing {
namespace {

using quillon::test::unix_path;

// A started window state whose outward effects are caught: programs go to a recording launcher and
// working copies go under the fixture's home. No server takes part. A test opens a file, writes
// the working copy itself and then calls the matching "finished" function, which stands in for the
// end of the transfer. The free functions under test share their state through workspace, options
// and dialogs.
struct EditedFilesTest : AppFixture {
  std::unique_ptr<AppState> state;
  queue::testing::RecordingLauncher launcher;
  core::Site site = closed_port_site("Build", closed_port);

  void SetUp() override {
    // The settings have to be on disk before start, which loads them. They include two queued
    // files of their own, so tests that walk the queue must pick out the edit transfers by their
    // edit id.
    write_complete();
    state = start();
    // A fatal failure here skips the test body, but TearDown still runs, which is why TearDown
    // checks state for null.
    ASSERT_TRUE(state);
    site.server.server_type = core::ServerType::Unix;
    site.credentials.user = "me";
    state->workspace.edits.launcher = &launcher;
    // A fixed path lets tests predict where a copy will lie. The folder is not created here;
    // opening a file has to do that, with the right mode.
    state->workspace.edits.temp_dir = home / "quillon-edit-0123456789abcdef";
  }
  void TearDown() override {
    // Members are destroyed in reverse order, so the launcher goes before state. Dropping the
    // pointer first keeps the state from holding a dead object while it is torn down.
    if (state) state->workspace.edits.launcher = nullptr;
  }
  // Giving the active tab a site is enough to get past the "Not connected." refusal; no connection
  // is made here.
  void connect_tab() {
    state->active().site = site;
    state->active().site_path = "Build";
  }
  queue::EditedFiles& edits() { return state->workspace.edits; }
  // Positions shift when an entry is forgotten: once the first of two is gone, entry(0) is the
  // former second. Tests keep ids or copied paths for anything they need across a removal.
  queue::EditEntry& entry(std::size_t i) { return edits().entries.at(i); }

  // The text of the topmost message box, or "" when none is open.
  std::string box_text() const {
    // Other windows live in the same stack, "Changes to send back" among them. When one of those
    // is on top the cast gives null and the result is also empty, so "" does not prove that the
    // stack is empty.
    if (state->dialogs.empty()) return {};
    const auto* box = dynamic_cast<const MessageBox*>(state->dialogs.back().get());
    return box ? box->title() + ": " + box->message() : std::string();
  }
  // A remote file opened and downloaded: its working copy holds `content`.
  std::uint64_t opened(const std::string& name, const std::string& content) {
    EXPECT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                         unix_path("/docs"), name, std::nullopt, std::nullopt));
    const std::uint64_t id = edits().entries.back().id;
    // The copy must be written before the end is reported, since that step inspects the content
    // and then starts the program. The queue item is not touched here, so the download is still
    // listed after this helper returns.
    test::write_file(edits().entries.back().local_path, content);
    edit_download_finished(state->workspace, state->dialogs, id, true);
    return id;
  }
  void tick() {
    // The watch looks at the files at most about once a second. Moving the last check two seconds
    // into the past makes the next call look at once, without sleeping.
    state->workspace.edit_check_time -= std::chrono::seconds(2);
    edit_watch_tick(state->workspace, *state->services.options, state->dialogs);
  }
};

TEST_F(EditedFilesTest, OpeningQueuesTheDownloadIntoAPrivateFolderAndRefusesClashes) {
  auto not_connected = gui_open_remote_for_edit(state->workspace, *state->services.options,
                                                unix_path("/docs"), "a.txt", 12, std::nullopt);
  ASSERT_FALSE(not_connected);
  EXPECT_EQ(not_connected.error(), "Not connected.");

  connect_tab();
  ASSERT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                       unix_path("/docs"), "a.txt", 12, std::nullopt));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place would be judged itself
  // and not by its target. The mask 0777 drops the file type bits, leaving 0700: access for the
  // owner alone.
  ASSERT_EQ(::lstat(edits().temp_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(edits().entries.size(), 1u);
  EXPECT_EQ(entry(0).state, queue::kEditStateDownloading);
  EXPECT_EQ(entry(0).local_path, (edits().temp_dir / "a.txt").string());
  EXPECT_TRUE(edit_has_pending_transfers(state->workspace));
  const queue::QueueItem* item = nullptr;
  // The queue already holds the fixture's own files, so the new item is found by the id it shares
  // with the entry and not by its position.
  for (const auto& group : queue::queue_groups(state->workspace.queue)) {
    for (const auto& i : group.items) {
      if (i.edit_id == entry(0).id) item = &i;
    }
  }
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->download);
  EXPECT_EQ(item->local_path, entry(0).local_path);
  EXPECT_EQ(item->remote_name, "a.txt");
  EXPECT_EQ(item->size, std::optional<std::uint64_t>(12));
  // Under any download rule: what a cancelled transfer of ours left in the private folder is
  // no clash to ask the user about.
  EXPECT_EQ(item->file_exists_action,
            static_cast<std::uint32_t>(engine::FileExistsAction::Overwrite));
  // Opening a file also sets the queue going, so the user need not start it.
  EXPECT_TRUE(state->workspace.queue.processing);

  // Each key is a remote folder and a file name joined by a bar. All copies share one folder under
  // their bare names, so the same name from another remote folder clashes as well, with a message
  // of its own. The last two names would lead out of the working folder.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/docs|a.txt", "This file is already open for editing"},
      {"/other|a.txt",
       "A file with that name is still being edited. Please close it and try again."},
      {"/docs|../a.txt", "The file name \"../a.txt\" can't be used on this computer."},
      {"/docs|..", "The file name \"..\" can't be used on this computer."},
  };
  for (const auto& [where, error] : refused) {
    // For "/other|a.txt" the bar is at index 6, so the folder is the first six characters,
    // "/other", and the name starts at index 7, "a.txt".
    const auto bar = where.find('|');
    auto got = gui_open_remote_for_edit(state->workspace, *state->services.options,
                                        unix_path(where.substr(0, bar)), where.substr(bar + 1),
                                        std::nullopt, std::nullopt);
    ASSERT_FALSE(got) << where;
    EXPECT_EQ(got.error(), error);
  }
  // A refusal must leave no half-made entry behind; only the first, successful opening counts.
  EXPECT_EQ(edits().entries.size(), 1u);
}

TEST_F(EditedFilesTest, AWorkingFolderThatIsNotPrivateIsNeverUsed) {
  connect_tab();
  const fs::path planted = edits().temp_dir;
  // The first round plants a real folder that others can read, the second a link to a folder
  // elsewhere. In both, opening must still succeed, but in a fresh folder.
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link);
    // The previous round left temp_dir pointing at the replacement folder, so the planted path is
    // set again. remove_all then clears the first round's folder to make room for the link.
    edits().temp_dir = planted;
    fs::remove_all(planted);
    if (as_link) {
      fs::create_directories(home / "elsewhere");
      fs::create_directory_symlink(home / "elsewhere", planted);
    } else {
      fs::create_directories(planted);
      // The bits add up to 0755. They are set explicitly because the mode from create_directories
      // depends on the process's umask.
      fs::permissions(planted, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    }
    // The entry of the first round stays open, so using its name again would be refused as a clash
    // before the folder was even looked at.
    const std::string name = as_link ? "l.txt" : "m.txt";
    ASSERT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                         unix_path("/docs"), name, std::nullopt, std::nullopt));
    // The replacement is written back to temp_dir, so later files go to the same new folder, and
    // the entry's path must already lie in it.
    EXPECT_NE(edits().temp_dir, planted);
    EXPECT_EQ(fs::path(edits().entries.back().local_path).parent_path(), edits().temp_dir);
    struct stat st {};
    ASSERT_EQ(::lstat(edits().temp_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(edits().temp_dir);
  }
}

TEST_F(EditedFilesTest, ProgramsAndDesktopEntriesAreNeverHandedToTheDefaultProgram) {
  connect_tab();
  // By name, before anything is downloaded.
  for (const char* name : {"setup.desktop", "run.sh", "tool.exe", "x.AppImage"}) {
    // The last argument is the chosen program. With none given the default program would be used,
    // and that is the case in which these names are refused.
    auto got = gui_open_remote_for_edit(state->workspace, *state->services.options,
                                        unix_path("/docs"), name, std::nullopt, std::nullopt);
    ASSERT_FALSE(got) << name;
    EXPECT_NE(got.error().find("is a program or a desktop entry"), std::string::npos);
  }
  EXPECT_TRUE(edits().entries.empty());
  // A chosen program may open them.
  EXPECT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                       unix_path("/docs"), "run.sh", std::nullopt,
                                       std::string("gedit")));

  // By content, once downloaded: nothing is started and the user is told.
  struct Case {
    const char* name;
    std::string content;
    bool executable;
  };
  // Each case has a single telltale: the first three have telling content and no execute bit, the
  // last has plain content and only the bit. The ELF literal is split because E is a hex digit and
  // would be read into the \x7f escape. Its length is 1 + 3 + 2 = 6 bytes.
  const std::vector<Case> cases = {{"script.txt", "#!/bin/sh\nrm -rf ~\n", false},
                                   {"entry.txt", "[Desktop Entry]\nExec=evil\n", false},
                                   {"elf.dat",
                                    std::string("\x7f"
                                                "ELF\x02\x01",
                                                6),
                                    false},
                                   {"mode.txt", "plain", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                         unix_path("/docs"), c.name, std::nullopt, std::nullopt));
    const auto& e = edits().entries.back();
    test::write_file(e.local_path, c.content);
    // The add option keeps the read and write bits; the default would replace the whole mode and
    // leave the file unreadable.
    if (c.executable) fs::permissions(e.local_path, fs::perms::owner_exec, fs::perm_options::add);
    // The launcher keeps its record across cases, so the count before and after is compared
    // instead of expecting an empty list.
    const auto started = launcher.started.size();
    edit_download_finished(state->workspace, state->dialogs, e.id, true);
    EXPECT_EQ(launcher.started.size(), started);
    EXPECT_NE(box_text().find("Editing failed: "), std::string::npos);
    EXPECT_NE(box_text().find("is a program or a desktop entry"), std::string::npos);
  }
  // An ordinary text file goes to xdg-open with its path as one argument.
  const auto id = opened("notes; rm -rf ~.txt", "hello");
  ASSERT_FALSE(launcher.started.empty());
  EXPECT_EQ(
      launcher.started.back(),
      (std::vector<std::string>{"xdg-open", (edits().temp_dir / "notes; rm -rf ~.txt").string()}));
  EXPECT_EQ(edits().entries.back().id, id);
  EXPECT_EQ(edits().entries.back().state, queue::kEditStateEditing);
}

TEST_F(EditedFilesTest, AFailedDownloadForgetsTheEntryAndUnknownIdsAreReported) {
  connect_tab();
  ASSERT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                       unix_path("/docs"), "f.txt", std::nullopt, std::nullopt));
  const auto id = entry(0).id;
  test::write_file(entry(0).local_path, "partial");
  // The path is copied because the failed download removes the entry that holds it.
  const std::string path = entry(0).local_path;
  edit_download_finished(state->workspace, state->dialogs, id, false);
  EXPECT_TRUE(edits().entries.empty());
  EXPECT_FALSE(fs::exists(path));
  // No entries are left at this point, so whatever id is passed is unknown. Even a successful end
  // must then be reported to the user.
  edit_upload_finished(state->workspace, state->dialogs, 999, true);
  EXPECT_EQ(box_text(), "Editing failed: Unknown edit entry");
}

TEST_F(EditedFilesTest, TheWatchOffersSavedFilesOnceAndOnlyWhileTrackingIsOn) {
  connect_tab();
  const auto id = opened("w.txt", "one");
  // The download's own write must not pass for a save by the user: the watch starts from the copy
  // as it was when the download ended.
  tick();
  EXPECT_TRUE(state->workspace.edits_changed.empty()) << "nothing was saved";
  EXPECT_TRUE(state->dialogs.empty());

  // Every save in this test also changes the length, from 3 to 7, 13 and 21 bytes, so the versions
  // differ even if two writes get the same timestamp.
  test::write_file(entry(0).local_path, "one two");
  edit_watch_tick(state->workspace, *state->services.options,
                  state->dialogs);  // within the same second: not looked at
  EXPECT_TRUE(state->workspace.edits_changed.empty());
  tick();
  EXPECT_EQ(state->workspace.edits_changed, (std::deque<std::uint64_t>{id}));
  ASSERT_EQ(state->dialogs.size(), 1u);
  EXPECT_EQ(state->dialogs.back()->title(), "Changes to send back");
  EXPECT_TRUE(state->workspace.send_back_window_open);

  test::write_file(entry(0).local_path, "one two three");
  tick();  // seen again, but the open window is not pushed twice
  // Only one file is open, so the second element is the same id again: a newer save is listed even
  // while the first is unanswered.
  EXPECT_EQ(state->workspace.edits_changed.size(), 2u);
  EXPECT_EQ(state->dialogs.size(), 1u);

  // With tracking off, a real change followed by a due check adds nothing. The two changes already
  // listed stay.
  core::options_set_string(*state->services.options, core::OptionId::EditTrackLocal, "0");
  test::write_file(entry(0).local_path, "changed again, longer");
  tick();
  EXPECT_EQ(state->workspace.edits_changed.size(), 2u);
}

TEST_F(EditedFilesTest, SendingBackQueuesTheUploadAndItsEndDecidesTheEntry) {
  connect_tab();
  const auto a = opened("a.txt", "a");
  const auto b = opened("b.txt", "b");
  test::write_file(entry(0).local_path, "a changed");
  test::write_file(entry(1).local_path, "b changed");
  tick();
  ASSERT_EQ(state->workspace.edits_changed.size(), 2u);

  // The model carries one question at a time. send_back_next fills it with the next changed file
  // and returns false when there is none; send_back_apply acts on the answer and clears current.
  SendBackModel model;
  ASSERT_TRUE(send_back_next(state->workspace, model));
  EXPECT_EQ(model.current, a);
  EXPECT_EQ(model.name, "a.txt");
  // The first tick makes this the last send, so the entry is to end after it. The second applies
  // the answer to the files still waiting, so one call settles both a.txt and b.txt.
  model.stop_tracking = true;
  model.same_for_others = true;
  send_back_apply(state->workspace, state->dialogs, model, SendBackChoice::SendBack);
  EXPECT_FALSE(model.current);
  EXPECT_TRUE(state->workspace.edits_changed.empty());
  EXPECT_FALSE(send_back_next(state->workspace, model));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(entry(i).state, queue::kEditStateSendingLast);
  std::vector<std::uint64_t> uploads;
  for (const auto& group : queue::queue_groups(state->workspace.queue)) {
    for (const auto& item : group.items) {
      // Direction and edit id are both needed: the downloads that opened these files carry an edit
      // id too, and the fixture's own items are not edit transfers. The size 9 is the length of "a
      // changed" and of "b changed", so it was taken from the saved copy and not from the one-byte
      // original.
      if (!item.download && item.edit_id) {
        uploads.push_back(*item.edit_id);
        EXPECT_EQ(item.size, std::optional<std::uint64_t>(9));
        EXPECT_EQ(core::server_path_display(item.remote_path), "/docs");
      }
    }
  }
  EXPECT_EQ(uploads, (std::vector<std::uint64_t>{a, b}));
  EXPECT_TRUE(edit_has_pending_transfers(state->workspace));

  const std::string a_path = entry(0).local_path;
  edit_upload_finished(state->workspace, state->dialogs, a,
                       true);  // the last send: the entry and its copy go
  EXPECT_FALSE(fs::exists(a_path));
  // With a.txt gone, b.txt has moved to position 0, which is the entry checked below.
  ASSERT_EQ(edits().entries.size(), 1u);
  // Although this was to be the last send, the working copy holds a change the server did not get,
  // so the entry must survive a failure.
  edit_upload_finished(state->workspace, state->dialogs, b, false);  // a failure: watched again
  EXPECT_EQ(entry(0).state, queue::kEditStateEditing);
  EXPECT_FALSE(edit_has_pending_transfers(state->workspace));
}

// A transfer the user takes off the queue ends for its file too: a download removed forgets
// the file, so that it opens again; a send-back emptied out with the list leaves the file
// watched, and its next save is offered.
TEST_F(EditedFilesTest, AnEditTransferTakenOffTheQueueEndsForItsFile) {
  connect_tab();
  // Returns queue item ids, which are not the edit ids. They are copied out, so the queue may be
  // changed while a caller goes through the result.
  const auto edit_items = [&](bool download) {
    std::vector<std::uint64_t> ids;
    for (const auto& group : queue::queue_groups(state->workspace.queue)) {
      for (const auto& item : group.items) {
        if (item.edit_id && item.download == download) ids.push_back(item.id);
      }
    }
    return ids;
  };
  // Stands in for one pass of the window's loop; the entries are judged only after it. Processing
  // is switched off on every call because opening a file switches it on again.
  const auto frame = [&] {
    queue::queue_set_processing(state->workspace.queue, false);  // nothing goes out meanwhile
    gui_handle_engine_events(*state);
  };

  ASSERT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                       unix_path("/docs"), "r.txt", 4, std::nullopt));
  const std::vector<std::uint64_t> fetch = edit_items(true);
  ASSERT_EQ(fetch.size(), 1u);
  queue::queue_remove_items(state->workspace.queue, fetch);
  frame();
  EXPECT_TRUE(edits().entries.empty()) << "a removed download leaves its file \"downloading\"";
  EXPECT_FALSE(edit_has_pending_transfers(state->workspace));
  EXPECT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                       unix_path("/docs"), "r.txt", 4, std::nullopt))
      << "the file cannot be opened again";
  // The second download of r.txt is removed as well, so that s.txt becomes entry(0) below.
  queue::queue_remove_items(state->workspace.queue, edit_items(true));
  frame();

  const auto id = opened("s.txt", "s");
  // opened() reports the end of the download to the editing side only. Its item is taken off here
  // as a finished one, so that emptying the queue below ends nothing but the send-back.
  for (const auto done : edit_items(true)) queue::queue_take_item(state->workspace.queue, done);
  test::write_file(entry(0).local_path, "s changed");
  gui_upload_edited_file(state->workspace, state->dialogs, id, false);
  ASSERT_EQ(edit_items(false).size(), 1u);
  queue::queue_confirm_clear_answer(state->workspace.queue, true, true);  // "Stop and empty"
  frame();
  ASSERT_EQ(edits().entries.size(), 1u);
  EXPECT_EQ(entry(0).state, queue::kEditStateEditing) << "an emptied send-back is never watched";
  EXPECT_FALSE(edit_has_pending_transfers(state->workspace));
  test::write_file(entry(0).local_path, "s changed again");
  tick();
  EXPECT_EQ(state->workspace.edits_changed, std::deque<std::uint64_t>{id});
  // The window that offers the change may be open, and it yields an empty text. What must not
  // appear is a message box, as the user emptied the queue on purpose.
  EXPECT_TRUE(state->dialogs.empty() || box_text().empty()) << box_text();
}

// Quitting deletes the working copies, so their transfers end with the run: queue.xml keeps
// the other transfers only, and what stands at an old working copy's path later (the shared
// temporary folder is anyone's to write in) is never uploaded.
TEST_F(EditedFilesTest, TheEditTransfersEndWithTheRun) {
  connect_tab();
  // One transfer in each direction is left unfinished at the quit: this file's send-back and the
  // download of fetched.txt.
  const auto sent = opened("sent.txt", "sent");
  test::write_file(entry(0).local_path, "sent changed");
  gui_upload_edited_file(state->workspace, state->dialogs, sent, false);
  ASSERT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                       unix_path("/docs"), "fetched.txt", 4, std::nullopt));
  // Path and saved groups are copied out now, since the state they come from is destroyed below.
  // The groups are taken while both edit transfers are queued, yet must count only the fixture's
  // two files.
  const fs::path working = edits().temp_dir;
  const auto before = queue::queue_saved_groups(state->workspace.queue);
  (void)gui_save_state(state->services, state->documents, state->workspace);
  // TearDown will see only the state started later, so this one has to be detached from the
  // launcher here.
  state->workspace.edits.launcher = nullptr;
  state.reset();
  EXPECT_FALSE(fs::exists(working));

  // Puts a foreign file at exactly the path the unfinished upload had used. Had that item been
  // saved and restored, it would now send this content.
  fs::create_directories(working);
  test::write_file(working / "sent.txt", "someone else's");
  state = start();
  ASSERT_TRUE(state);
  std::size_t restored = 0;
  for (const auto& group : queue::queue_groups(state->workspace.queue)) {
    for (const auto& item : group.items) {
      ++restored;
      EXPECT_FALSE(item.local_path.starts_with(working.string()))
          << item.local_path << " was kept past the run";
    }
  }
  std::size_t fixture_items = 0;
  for (const auto& group : before) fixture_items += group.entries.size();
  EXPECT_EQ(restored, fixture_items);
  EXPECT_EQ(fixture_items, 2u);  // the two files the settings folder was written with
}

TEST_F(EditedFilesTest, NotNowWithTheTickForgetsTheFileAndALocalFileHasNothingToSend) {
  connect_tab();
  const auto id = opened("n.txt", "n");
  const std::string path = entry(0).local_path;
  // The model is filled by hand, without a detected change: the answer alone, for the file in
  // current, must end the editing and delete the copy.
  SendBackModel model;
  model.current = id;
  model.stop_tracking = true;
  send_back_apply(state->workspace, state->dialogs, model, SendBackChoice::NotNow);
  EXPECT_TRUE(edits().entries.empty());
  EXPECT_FALSE(fs::exists(path));

  const fs::path mine = home / "mine.txt";
  test::write_file(mine, "mine");
  // A local file is opened where it lies, without a working copy. The file at this path is the
  // user's own, so unlike a working copy it must still exist after the refusal.
  auto local = queue::edit_open_file(edits(), mine.string(), std::string("gedit"));
  ASSERT_TRUE(local);
  gui_upload_edited_file(state->workspace, state->dialogs, *local, false);
  EXPECT_EQ(box_text(), "Editing failed: This is a local file, so there's nothing to upload.");
  EXPECT_TRUE(fs::exists(mine));
}

TEST_F(EditedFilesTest, TenFilesOpenAtOnceAndElevenAskFirst) {
  connect_tab();
  std::vector<RemoteFileToEdit> ten;
  // Ten is the largest number that opens without a question. The next list has eleven, with names
  // starting with another letter so that they don't clash with these ten.
  for (int i = 0; i < 10; ++i) ten.push_back({"t" + std::to_string(i) + ".txt", std::nullopt});
  gui_confirm_open_many(state->workspace, *state->services.options, state->dialogs,
                        unix_path("/docs"), ten);
  EXPECT_EQ(edits().entries.size(), 10u);
  EXPECT_TRUE(state->dialogs.empty());

  std::vector<RemoteFileToEdit> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({"e" + std::to_string(i) + ".txt", std::nullopt});
  // "No" and a box closed by its frame open nothing; "Yes" opens them all.
  for (const bool closed : {false, true}) {
    gui_confirm_open_many(state->workspace, *state->services.options, state->dialogs,
                          unix_path("/docs"), eleven);
    ASSERT_EQ(state->dialogs.size(), 1u);
    auto* box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
    ASSERT_NE(box, nullptr);
    if (closed) {
      // Closing the box by its frame gives no reply, and must come to the same as "No".
      box->on_close(*state);
    } else {
      box->answer(*state, MessageBoxReply::No);
    }
    // The box is answered directly, outside the window's loop, so the test takes it off the stack
    // itself before the next round expects exactly one.
    state->dialogs.clear();
    EXPECT_EQ(edits().entries.size(), 10u) << (closed ? "closed" : "no");
  }
  gui_confirm_open_many(state->workspace, *state->services.options, state->dialogs,
                        unix_path("/docs"), eleven);
  // Asking alone opens nothing. The eleven files are opened by the reply, which brings the total
  // to 10 + 11 = 21.
  EXPECT_EQ(edits().entries.size(), 10u);
  ASSERT_EQ(state->dialogs.size(), 1u);
  auto* box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "Open many files?");
  box->answer(*state, MessageBoxReply::Yes);
  EXPECT_EQ(edits().entries.size(), 21u);
}

}  // namespace
}  // namespace quillon::gui::testing
