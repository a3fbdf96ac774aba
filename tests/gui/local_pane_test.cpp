// The local pane over temporary trees: reading a folder (links to folders, hidden files, a
// folder that is gone), renames and moves that never replace an existing entry, deletion that
// asks first and removes a link to a folder without what it points to, new folders and files,
// opening with the desktop's program, editing many files, uploads through the queue and the
// folder walks, and the pane in headless frames of the main window.
#include "gui/panes/local/local_pane.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "app_fixture.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/panes/local/local_commands.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/tabs/local_folder.hpp"
#include "gui/transfers/folder_jobs.hpp"
#include "platform/folder_watch.hpp"
#include "queue/manager.hpp"
#include "queue/recording_launcher.hpp"
#include "scripted_tab.hpp"
#include "support/server_paths.hpp"
#include "top_box.hpp"

namespace quillon::gui::testing {
namespace {

using K = AppCommandKind;
using Box = std::pair<std::string, std::string>;

using quillon::test::unix_path;

std::vector<const queue::QueueItem*> queued(const AppState& app) {
  std::vector<const queue::QueueItem*> out;
  for (const auto& group : queue::queue_groups(app.workspace.queue)) {
    for (const auto& item : group.items) out.push_back(&item);
  }
  return out;
}

// A tree of: a.txt ("aaa"), b.txt ("bbb"), .hidden, docs/inner.txt, empty/, and links
// to_docs -> docs, to_a -> a.txt, dangling -> missing.
struct LocalPane : AppFixture {
  test::TempDir tree{"quillon-local"};
  std::unique_ptr<AppState> app;
  std::optional<ScriptedTab> scripted;
  queue::testing::RecordingLauncher launcher;

  fs::path at(const std::string& name) const { return tree.path() / name; }

  void SetUp() override {
    test::write_file(at("a.txt"), "aaa");
    test::write_file(at("b.txt"), "bbb");
    test::write_file(at(".hidden"), "h");
    fs::create_directory(at("docs"));
    test::write_file(at("docs/inner.txt"), "inner");
    fs::create_directory(at("empty"));
    fs::create_directory_symlink(at("docs"), at("to_docs"));
    fs::create_symlink(at("a.txt"), at("to_a"));
    fs::create_symlink(at("missing"), at("dangling"));
    app = start();
    ASSERT_TRUE(app);
    app->workspace.edits.launcher = &launcher;
    scripted.emplace(script_tab(*app, app->active(), 91));
    tab().local_dir = tree.path().string();
    gui_reload_local_folder(app->services, app->workspace, 0);
  }
  void TearDown() override {
    if (app) app->workspace.edits.launcher = nullptr;
  }
  ConnectionTab& tab() { return app->active(); }
  const std::vector<LocalEntry>& entries() {
    return *tab_panes(*app->services.options, tab()).local_entries;
  }
  const LocalEntry* entry(const std::string& name) {
    for (const LocalEntry& e : entries()) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  void select(std::set<std::string> names) { tab().local_selection = std::move(names); }
  void connect() {
    tab().state = TabConnectionState::Connected;
    tab().site = closed_port_site("Files", closed_port);
    tab().remote_path = unix_path("/up");
  }
  MessageBox* top_box() { return top_message_box(*app); }
  void answer(MessageBoxReply reply) { answer_top_box(*app, reply); }
  TextPrompt* top_prompt() {
    return app->dialogs.empty() ? nullptr : dynamic_cast<TextPrompt*>(app->dialogs.back().get());
  }
  void run(AppCommand command) { gui_execute_command(*app, std::move(command)); }
};

TEST_F(LocalPane, ReadingAFolderShowsLinksAsWhatTheyPointToAndKeepsOnlyPresentNames) {
  ASSERT_EQ(entries().size(), 8u);
  struct Case {
    const char* name;
    bool dir, link, hidden;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"a.txt", false, false, false, 3},  {"docs", true, false, false, std::nullopt},
      {"to_docs", true, true, false, {}}, {"to_a", false, true, false, 3},
      {".hidden", false, false, true, 1}, {"dangling", false, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const LocalEntry* e = entry(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->is_dir, c.dir) << c.name;
    EXPECT_EQ(e->is_link, c.link) << c.name;
    EXPECT_EQ(e->is_hidden, c.hidden) << c.name;
    if (c.size || c.dir) {
      EXPECT_EQ(e->size, c.size) << c.name;
    }
    EXPECT_TRUE(e->modified.has_value()) << c.name;
  }
  EXPECT_EQ(entry("docs")->permissions.front(), 'd');
  EXPECT_EQ(entry("to_docs")->permissions.front(), 'l');

  // A reload drops the selected names that are gone.
  select({"a.txt", "gone.txt"});
  const auto generation = tab_panes(*app->services.options, tab()).local_generation;
  gui_reload_local_folder(app->services, app->workspace, 0);
  EXPECT_EQ(tab().local_selection, (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(tab_panes(*app->services.options, tab()).local_generation, generation + 1);

  // A folder that is gone: an empty list and the reason in the tab's log.
  tab().local_dir = at("vanished").string();
  gui_reload_local_folder(app->services, app->workspace, 0);
  EXPECT_TRUE(entries().empty());
  ASSERT_FALSE(tab().message_log.empty());
  EXPECT_EQ(
      tab().message_log.back().text,
      at("vanished").string() + " doesn't exist or can't be opened (No such file or directory)");
  EXPECT_EQ(tab().local_selection, (std::set<std::string>{"a.txt"}));
  gui_reload_local_folder(app->services, app->workspace, 7);  // no such tab: nothing happens
}

// The window never waits for a folder read: the read runs on its own thread and the pane takes
// it once it is done. Meanwhile the entries of another folder are never shown, and a newer
// reload replaces an older read.
TEST_F(LocalPane, AFolderIsReadOffTheWindowThreadAndTakenWhenReady) {
  app->workspace.local_read_wait = std::chrono::milliseconds(0);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const LocalEntry& e : entries()) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto landed = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gui_take_local_folder_read(app->services, app->workspace, 0)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return tab_panes(*app->services.options, tab()).local_entries.has_value();
  };
  TabPanes& panes = tab_panes(*app->services.options, tab());
  ASSERT_TRUE(panes.local_entries);

  tab().local_dir = at("docs").string();
  gui_reload_local_folder(app->services, app->workspace, 0);
  if (panes.local_entries) {
    EXPECT_EQ(names(), (std::vector<std::string>{"inner.txt"}));  // it was that quick
  } else {
    for (const FileListRow& row :
         file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Local)
             .rows->rows) {
      EXPECT_TRUE(row.is_parent) << row.name << " of the folder before showed";
    }
  }
  ASSERT_TRUE(landed());
  EXPECT_EQ(names(), (std::vector<std::string>{"inner.txt"}));

  // Two reloads in a row: the second folder's entries are the ones that land.
  tab().local_dir = tree.path().string();
  gui_reload_local_folder(app->services, app->workspace, 0);
  tab().local_dir = at("empty").string();
  gui_reload_local_folder(app->services, app->workspace, 0);
  ASSERT_TRUE(landed());
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(gui_take_local_folder_read(app->services, app->workspace, 0));

  // A raised stop flag ends a read before its next entry.
  std::atomic<bool> stop{true};
  const auto stopped = read_local_folder(tree.path(), &stop);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->empty());
}

// Between reads the pane follows its folder as a shell changes it: each change is in the pane
// once its event has come (waited for on the watch, not by the clock), the selection keeps
// what is still there, and no whole read of the folder is needed.
TEST_F(LocalPane, ThePaneFollowsWhatAShellDoesToItsFolder) {
  TabPanes& panes = tab_panes(*app->services.options, tab());
  ASSERT_TRUE(panes.local_watch) << "the shown folder is not watched";
  const auto follows = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      gui_follow_local_folder(app->services, app->workspace, 0);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end || !panes.local_watch) return false;
      (void)panes.local_watch->wait(std::chrono::seconds(5));
    }
  };
  select({"a.txt", "b.txt"});
  const std::uint64_t reads_before = panes.local_generation;
  struct Case {
    const char* what;
    std::function<void()> act;
    std::function<bool()> shown;
  };
  const std::vector<Case> cases = {
      {"a file made", [&] { test::write_file(at("new.bin"), "12345"); },
       [&] { return entry("new.bin") && entry("new.bin")->size == 5u; }},
      {"the file grown", [&] { test::write_file(at("new.bin"), std::string(70'000, 'x')); },
       [&] { return entry("new.bin") && entry("new.bin")->size == 70'000u; }},
      {"a file deleted", [&] { fs::remove(at("a.txt")); }, [&] { return !entry("a.txt"); }},
      {"a file renamed", [&] { fs::rename(at("b.txt"), at("c.txt")); },
       [&] { return !entry("b.txt") && entry("c.txt") && entry("c.txt")->size == 3u; }},
      {"a folder made", [&] { fs::create_directory(at("made")); },
       [&] { return entry("made") && entry("made")->is_dir; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_TRUE(follows(c.shown));
  }
  // What is gone left the selection; the rest of the pane is as it was.
  EXPECT_TRUE(tab().local_selection.empty());
  select({"c.txt"});
  test::write_file(at("c.txt"), "longer now");
  EXPECT_TRUE(follows([&] { return entry("c.txt")->size == 10u; }));
  EXPECT_EQ(tab().local_selection, (std::set<std::string>{"c.txt"}));
  EXPECT_TRUE(entry("docs") && entry("to_docs") && entry(".hidden"));
  EXPECT_FALSE(panes.local_read) << "a change read the whole folder";
  EXPECT_GT(panes.local_generation, reads_before);

  // The folder itself removed: the pane reads it (and says it is gone) instead of showing it.
  const fs::path moved = tree.path().string() + "-moved";
  fs::rename(tree.path(), moved);
  EXPECT_TRUE(follows([&] { return panes.local_reread_due; }));
  panes.local_reread_at = {};  // the second since the last read has passed
  gui_follow_local_folder(app->services, app->workspace, 0);
  EXPECT_TRUE(entries().empty());
  fs::rename(moved, tree.path());
}

// A download into the shown folder updates its row as the bytes come and when it ends, also
// where the folder is not watched (a system that gives no watch, a network disk that tells none).
TEST_F(LocalPane, ADownloadIntoTheFolderUpdatesItsRowAsItIsWritten) {
  TabPanes& panes = tab_panes(*app->services.options, tab());
  panes.local_watch.reset();
  const auto report = [&](const fs::path& file, bool done) {
    queue::QueueTransferEnded transfer;
    transfer.local_path = file.string();
    transfer.download = true;
    (done ? app->workspace.queue.ended : app->workspace.queue.writing).push_back(transfer);
    gui_handle_engine_events(*app);
  };
  struct Step {
    const char* what;
    fs::path file;
    std::size_t size;
    bool done;
    std::string row;
    std::optional<std::uint64_t> shown;  // the row's size; none for a folder
  };
  const std::vector<Step> steps = {
      {"first bytes", at("grow.bin"), 1000, false, "grow.bin", 1000},
      {"more bytes", at("grow.bin"), 250'000, false, "grow.bin", 250'000},
      {"complete", at("grow.bin"), 400'000, true, "grow.bin", 400'000},
      {"over an older file", at("b.txt"), 20, true, "b.txt", 20},
      {"into a new folder below", at("sub") / "deep.bin", 10, false, "sub", std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    test::write_file(s.file, std::string(s.size, 'd'));
    report(s.file, s.done);
    const LocalEntry* e = entry(s.row);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, s.shown);
    EXPECT_EQ(e->is_dir, !s.shown.has_value());
  }
  // A file elsewhere changes nothing here.
  const auto generation = panes.local_generation;
  test::TempDir other{"quillon-elsewhere"};
  test::write_file(other / "x.bin", "x");
  report(other / "x.bin", true);
  EXPECT_EQ(panes.local_generation, generation);
}

TEST_F(LocalPane, RenameNeverReplacesAnExistingEntryAndKeepsTheSelection) {
  struct Case {
    const char* from;
    const char* to;
    std::optional<Box> box;
  };
  const Case cases[] = {
      {"a.txt", "b.txt", Box{"Rename", "Could not rename a.txt: File exists"}},
      {"a.txt", "empty", Box{"Rename", "Could not rename a.txt: File exists"}},
      {"docs", "to_docs", Box{"Rename", "Could not rename docs: File exists"}},
      {"a.txt", "..", Box{"Rename", *validate_file_name("..", true)}},
      {"a.txt", "c.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    select({c.from});
    app->dialogs.clear();
    local_rename_confirmed(pane_parts(window_parts(*app)), c.from, c.to);
    if (c.box) {
      ASSERT_FALSE(boxes(*app).empty()) << c.to;
      EXPECT_EQ(boxes(*app).back(), *c.box);
      EXPECT_EQ(tab().local_selection, (std::set<std::string>{c.from}));
    } else {
      EXPECT_TRUE(boxes(*app).empty()) << boxes(*app).front().second;
      EXPECT_EQ(tab().local_selection, (std::set<std::string>{c.to}));
      EXPECT_NE(entry(c.to), nullptr);  // read again
    }
  }
  EXPECT_EQ(test::read_file(at("b.txt")), "bbb");
  EXPECT_EQ(test::read_file(at("c.txt")), "aaa");
  EXPECT_EQ(test::read_file(at("docs/inner.txt")), "inner");
  EXPECT_TRUE(fs::is_symlink(at("to_docs")));

  // The command opens the table's editor on the one selected name, and on nothing else.
  select({"b.txt"});
  run(AppCommand::plain(K::LocalRename));
  ASSERT_TRUE(tab_panes(*app->services.options, tab()).local.view.rename);
  EXPECT_EQ(tab_panes(*app->services.options, tab()).local.view.rename->old_name, "b.txt");
  EXPECT_FALSE(tab_panes(*app->services.options, tab()).local.view.rename->started);
  tab_panes(*app->services.options, tab()).local.view.rename.reset();
  select({"b.txt", "c.txt"});
  run(AppCommand::plain(K::LocalRename));
  EXPECT_FALSE(tab_panes(*app->services.options, tab()).local.view.rename);
}

TEST_F(LocalPane, DeleteAsksFirstAndALinkToAFolderLosesOnlyTheLink) {
  run(AppCommand::plain(K::LocalDelete));  // nothing selected: no question
  EXPECT_TRUE(app->dialogs.empty());

  select({"to_docs", "empty", "a.txt", "to_a"});
  run(AppCommand::plain(K::LocalDelete));
  ASSERT_NE(top_box(), nullptr);
  EXPECT_EQ(top_box()->title(), "Delete?");
  // It names what it deletes, one a line, after the question.
  const std::string asked = boxes(*app).back().second;
  EXPECT_TRUE(
      asked.starts_with("Delete the selected items from this computer? This can't be undone.\n\n"))
      << asked;
  for (const char* name : {"to_docs", "empty", "a.txt", "to_a"}) {
    EXPECT_NE(asked.find(std::string("\n") + name), std::string::npos) << name;
  }
  EXPECT_EQ(asked.find("b.txt"), std::string::npos);
  // The question holds the selection as it was when it opened.
  select({"b.txt"});
  answer(MessageBoxReply::No);
  EXPECT_TRUE(fs::exists(at("a.txt")));
  EXPECT_TRUE(fs::is_symlink(at("to_docs")));

  select({"to_docs", "empty", "a.txt", "to_a"});
  run(AppCommand::plain(K::LocalDelete));
  answer(MessageBoxReply::Yes);
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("to_docs"))));
  EXPECT_FALSE(fs::exists(at("empty")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("to_a"))));
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(test::read_file(at("docs/inner.txt")), "inner");
  EXPECT_TRUE(app->dialogs.empty());
  EXPECT_EQ(entry("to_docs"), nullptr);  // read again
  EXPECT_TRUE(tab().local_selection.empty());

  // A folder goes with its contents; an item that cannot go is named in one box.
  select({"docs"});
  run(AppCommand::plain(K::LocalDelete));
  answer(MessageBoxReply::Yes);
  EXPECT_FALSE(fs::exists(at("docs")));
  local_delete_confirm_reply(pane_parts(window_parts(*app)),
                             {LocalSelectionItem{at("nothing"), false, {}}}, true);
  EXPECT_EQ(boxes(*app).back(),
            (Box{"Could not delete", at("nothing").string() + ": No such file or directory"}));
}

TEST_F(LocalPane, NewFoldersAndFiles) {
  run(AppCommand::plain(K::LocalMkdir));
  ASSERT_NE(top_prompt(), nullptr);
  EXPECT_EQ(top_prompt()->title(), "New folder");
  EXPECT_EQ(top_prompt()->model().input, "New folder");
  EXPECT_EQ(name_not_blank("  "), "Enter a name.");
  EXPECT_EQ(name_not_blank(" x "), std::nullopt);
  app->dialogs.clear();

  // A name with a separator makes every folder along it; an existing one is no error.
  local_new_folder_reply(pane_parts(window_parts(*app)), tree.path(), "x/y", false);
  EXPECT_TRUE(fs::is_directory(at("x/y")));
  EXPECT_EQ(tab().local_dir, tree.path().string());
  EXPECT_NE(entry("x"), nullptr);
  local_new_folder_reply(pane_parts(window_parts(*app)), tree.path(), "docs", true);
  EXPECT_TRUE(boxes(*app).empty());
  EXPECT_EQ(tab().local_dir, at("docs").string());
  local_new_folder_reply(pane_parts(window_parts(*app)), tree.path(), "a.txt/sub", false);
  ASSERT_FALSE(boxes(*app).empty());
  EXPECT_EQ(boxes(*app).back().first, "Error");
  EXPECT_TRUE(
      boxes(*app).back().second.starts_with("Could not create " + at("a.txt/sub").string()));
  app->dialogs.clear();

  // A new file never replaces one of the same name, nor writes through a link.
  tab().local_dir = tree.path().string();
  run(AppCommand::plain(K::LocalNewFile));
  ASSERT_NE(top_prompt(), nullptr);
  EXPECT_EQ(top_prompt()->title(), "New file");
  EXPECT_EQ(top_prompt()->model().input, "");
  app->dialogs.clear();
  for (const char* name : {"b.txt", "dangling"}) {
    local_new_file_reply(pane_parts(window_parts(*app)), tree.path(), name);
    EXPECT_EQ(boxes(*app).back(),
              (Box{"Error", fmt::format("Could not create {}: File exists", at(name).string())}));
  }
  EXPECT_EQ(test::read_file(at("b.txt")), "bbb");
  EXPECT_FALSE(fs::exists(at("missing")));
  app->dialogs.clear();
  local_new_file_reply(pane_parts(window_parts(*app)), tree.path(), "new.txt");
  EXPECT_TRUE(boxes(*app).empty());
  EXPECT_EQ(fs::file_size(at("new.txt")), 0u);
  EXPECT_NE(entry("new.txt"), nullptr);
}

TEST_F(LocalPane, OpenHandsFilesToTheDesktopButNeverPrograms) {
  test::write_file(at("run.sh"), "#!/bin/sh\n");
  gui_reload_local_folder(app->services, app->workspace, 0);
  // Files in listing order, folders skipped; a program is refused with its own box.
  select({"b.txt", "a.txt", "docs", "run.sh"});
  run(AppCommand::plain(K::LocalOpen));
  std::vector<std::vector<std::string>> expected;
  for (const LocalEntry& e : entries()) {
    if (e.name == "a.txt" || e.name == "b.txt") expected.push_back({"xdg-open", at(e.name)});
  }
  EXPECT_EQ(launcher.started, expected);
  ASSERT_EQ(boxes(*app).size(), 1u);
  EXPECT_EQ(boxes(*app).back().first, "Error");
  EXPECT_TRUE(boxes(*app).back().second.starts_with("Could not open '" + at("run.sh").string()));
  app->dialogs.clear();

  // Enter on two folders opens neither; on one folder it goes there.
  select({"docs", "empty"});
  run(AppCommand::plain(K::LocalEnter));
  EXPECT_EQ(tab().local_dir, tree.path().string());
  select({"docs"});
  run(AppCommand::plain(K::LocalEnter));
  EXPECT_EQ(tab().local_dir, at("docs").string());

  // The folder itself in the file manager; a failure to start says why.
  launcher.started.clear();
  launcher.start_error = "No such file or directory";
  run(AppCommand::plain(K::LocalShowInFileManager));
  EXPECT_EQ(launcher.started,
            (std::vector<std::vector<std::string>>{{"xdg-open", at("docs").string()}}));
  EXPECT_EQ(boxes(*app).back(),
            (Box{"Error", fmt::format("Could not open '{}': No such file or directory",
                                      at("docs").string())}));
}

TEST_F(LocalPane, EditingMoreThanTenFilesAsksFirst) {
  core::options_set_string(*app->services.options, OptionId::DefaultEditor, "myeditor");
  core::options_set_string(*app->services.options, OptionId::AlwaysUseDefaultEditor, "1");
  std::vector<std::string> files;
  for (int i = 0; i < 11; ++i) {
    files.push_back(at(fmt::format("f{}.txt", i)).string());
    test::write_file(files.back(), "x");
  }
  gui_confirm_open_many_local(pane_parts(window_parts(*app)), files);
  ASSERT_NE(top_box(), nullptr);
  EXPECT_EQ(top_box()->title(), "Open many files?");
  answer(MessageBoxReply::No);
  EXPECT_TRUE(launcher.started.empty());
  EXPECT_TRUE(app->workspace.edits.entries.empty());

  files.pop_back();
  gui_confirm_open_many_local(pane_parts(window_parts(*app)), files);
  EXPECT_TRUE(app->dialogs.empty());
  EXPECT_EQ(launcher.started.size(), 10u);
  EXPECT_EQ(launcher.started.front(), (std::vector<std::string>{"myeditor", files.front()}));
  EXPECT_EQ(app->workspace.edits.entries.size(), 10u);
}

TEST_F(LocalPane, UploadsQueueFilesAtOnceAndWalkFoldersOneAfterAnother) {
  select({"a.txt", "b.txt", "docs"});
  run(AppCommand::local_upload(true));
  EXPECT_EQ(boxes(*app).back(), (Box{"Upload", "Not connected."}));
  EXPECT_TRUE(queued(*app).empty());
  app->dialogs.clear();

  connect();
  tab().remote_path = core::ServerPath{};
  run(AppCommand::local_upload(true));
  EXPECT_EQ(boxes(*app).back(),
            (Box{"Upload", "Files can't be uploaded to the root of this server."}));
  app->dialogs.clear();
  tab().remote_path = unix_path("/up");

  core::options_set_string(*app->services.options, OptionId::AsciiBinaryMode, "2");
  run(AppCommand::local_upload(true));  // "Add to transfers"
  const auto items = queued(*app);
  ASSERT_EQ(items.size(), 2u);
  // In listing order, which is the folder's own.
  const queue::QueueItem* a = items[0]->remote_name == "a.txt" ? items[0] : items[1];
  EXPECT_EQ(a->local_path, at("a.txt").string());
  EXPECT_EQ(a->remote_path, unix_path("/up"));
  EXPECT_EQ(a->remote_name, "a.txt");
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(a->data_type, 2u);
  EXPECT_FALSE(a->download);
  EXPECT_EQ(items[0]->remote_name == "a.txt" ? items[1]->remote_name : items[0]->remote_name,
            "b.txt");
  EXPECT_FALSE(app->workspace.queue.processing);
  EXPECT_FALSE(tab().start_after_scan);
  ASSERT_TRUE(tab().upload_walk);
  EXPECT_EQ(tab().upload_walk_mode, 0);

  // A second folder waits until the first walk is done and its slot empty.
  select({"empty"});
  run(AppCommand::local_upload(false));
  EXPECT_EQ(tab().pending_folder_uploads.size(), 1u);
  EXPECT_TRUE(tab().start_after_scan);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tab().upload_walk && std::chrono::steady_clock::now() < deadline) {
    tab_upload_walks_drain(app->services, app->workspace);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(tab().upload_walk);
  const auto after = queued(*app);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]->local_path, at("docs/inner.txt").string());
  EXPECT_EQ(after[2]->remote_path, unix_path("/up/docs"));
  start_pending_folder_scans(pane_parts(window_parts(*app)));
  EXPECT_TRUE(tab().upload_walk);
  EXPECT_EQ(tab().upload_walk_mode, 1);
  EXPECT_TRUE(tab().pending_folder_uploads.empty());
}

TEST_F(LocalPane, DropsMoveWithoutReplacingAndRefuseWhatMakesNoSense) {
  const auto drop = [&](std::vector<std::string> names, const fs::path& target,
                        std::size_t tab_index = 0) {
    app->dialogs.clear();
    DragPayload payload{std::move(names), tab_index, true};
    local_pane_drop(pane_parts(window_parts(*app)), payload, target);
  };
  struct Refusal {
    std::vector<std::string> names;
    fs::path target;
    std::size_t tab_index;
    const char* text;
  };
  const Refusal refusals[] = {
      {{"a.txt"}, at("docs"), 1, "Dragging between two different servers isn't supported yet."},
      {{"a.txt"}, tree.path() / ".", 0, "That's already where these items are."},
      {{"a.txt", "docs"},
       at("docs/sub"),
       0,
       "A folder can't be moved into one of its own subfolders."},
      {{"docs"}, at("docs"), 0, "A folder can't be moved into one of its own subfolders."},
  };
  for (const Refusal& r : refusals) {
    drop(r.names, r.target, r.tab_index);
    EXPECT_EQ(boxes(*app).back(), (Box{"Drag and drop", r.text}));
  }
  EXPECT_TRUE(fs::exists(at("a.txt")));  // the refused drops moved nothing

  test::write_file(at("empty/b.txt"), "other");
  drop({"a.txt", "b.txt"}, at("empty"));
  EXPECT_EQ(test::read_file(at("empty/a.txt")), "aaa");
  EXPECT_EQ(test::read_file(at("empty/b.txt")), "other");
  EXPECT_EQ(test::read_file(at("b.txt")), "bbb");
  EXPECT_EQ(boxes(*app).back(), (Box{"Could not move", "b.txt: File exists"}));
  EXPECT_EQ(entry("a.txt"), nullptr);  // read again
}

// --- headless frames of the main window ---------------------------------------------------

const WidgetRecord* in_local_list(const HeadlessFrames& ui, std::string_view label) {
  const WidgetRecord* list = ui.probe().find("local_list", WidgetRole::Panel);
  if (list == nullptr) return nullptr;
  for (const WidgetRecord& r : ui.probe().records()) {
    if (r.label == label && r.role == WidgetRole::Label && r.rect.min.x >= list->rect.min.x - 1 &&
        r.rect.max.x <= list->rect.max.x + 1) {
      return &r;
    }
  }
  return nullptr;
}

void click_in_list(HeadlessFrames& ui, const FrameScene& scene, std::string_view label) {
  ui.run(scene);
  const WidgetRecord* row = in_local_list(ui, label);
  ASSERT_NE(row, nullptr) << label;
  ui.click_at({(row->rect.min.x + row->rect.max.x) / 2, (row->rect.min.y + row->rect.max.y) / 2},
              scene);
}

TEST_F(LocalPane, FramesBrowseSelectRenameInPlaceAndDeleteAfterAsking) {
  HeadlessFrames ui;
  const FrameScene scene = app_scene(*app);
  ui.run(scene, 3);
  ASSERT_NE(ui.probe().find("This computer", WidgetRole::Label), nullptr);
  ASSERT_NE(in_local_list(ui, "docs"), nullptr);
  EXPECT_EQ(in_local_list(ui, ".hidden"), nullptr);

  // A double-click opens the folder.
  ASSERT_NO_FATAL_FAILURE(click_in_list(ui, scene, "docs"));
  const WidgetRecord* docs = in_local_list(ui, "docs");
  ASSERT_NE(docs, nullptr);
  ui.click_at(
      {(docs->rect.min.x + docs->rect.max.x) / 2, (docs->rect.min.y + docs->rect.max.y) / 2},
      scene);
  ui.run(scene, 2);
  ASSERT_EQ(tab().local_dir, at("docs").string());
  ASSERT_NE(in_local_list(ui, "inner.txt"), nullptr);
  EXPECT_NE(ui.probe().find("..", WidgetRole::Label), nullptr);

  // Select a file, rename it in place with F2, type and Enter.
  ASSERT_NO_FATAL_FAILURE(click_in_list(ui, scene, "inner.txt"));
  EXPECT_EQ(tab().local_selection, (std::set<std::string>{"inner.txt"}));
  ui.run(scene);
  ui.press({Key::F2});
  ui.run(scene, 2);
  ASSERT_TRUE(tab_panes(*app->services.options, tab()).local.view.rename);
  for (std::size_t i = 0; i < std::string_view("inner.txt").size(); ++i) {
    ui.press({Key::Backspace});
    ui.run(scene, 2);  // the key goes up before it is pressed again
  }
  ui.type("renamed.txt");
  ui.run(scene);
  ui.press({Key::Enter});
  ui.run(scene, 3);
  EXPECT_EQ(test::read_file(at("docs/renamed.txt")), "inner");
  EXPECT_FALSE(fs::exists(at("docs/inner.txt")));
  EXPECT_EQ(tab().local_selection, (std::set<std::string>{"renamed.txt"}));

  // Delete asks first; nothing is gone before the answer.
  ASSERT_NO_FATAL_FAILURE(click_in_list(ui, scene, "renamed.txt"));
  ui.press({Key::Delete});
  ui.run(scene, 2);
  ASSERT_NE(top_box(), nullptr);
  EXPECT_EQ(top_box()->title(), "Delete?");
  EXPECT_TRUE(fs::exists(at("docs/renamed.txt")));
  ASSERT_TRUE(ui.click("Yes", scene));
  ui.run(scene, 2);
  EXPECT_FALSE(fs::exists(at("docs/renamed.txt")));
  EXPECT_EQ(in_local_list(ui, "renamed.txt"), nullptr);
}

TEST_F(LocalPane, ContextMenuEntriesFollowTheSelectionAndTheConnection) {
  struct Case {
    bool connected;
    std::size_t selected;
    std::vector<std::string> enabled;
  };
  const std::vector<std::string> always{"New folder", "New folder and open it", "New file",
                                        "Reload", "Show in file manager"};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), always.begin(), always.end());
    std::sort(more.begin(), more.end());
    return more;
  };
  const Case cases[] = {
      {false, 0, with({})},
      {false, 2, with({"Open", "Edit", "Delete"})},
      {true, 1, with({"Upload", "Add to transfers", "Open", "Edit", "Delete", "Rename"})},
      {true, 2, with({"Upload", "Add to transfers", "Open", "Edit", "Delete"})},
  };
  for (const Case& c : cases) {
    HeadlessFrames ui;
    std::optional<AppCommand> slot;
    ui.run(ui_scene([&](Ui& u) { gui_local_file_menu(u, c.connected, c.selected, slot); }));
    std::vector<std::string> enabled;
    for (const WidgetRecord& r : ui.probe().records()) {
      if (r.role == WidgetRole::MenuItem && r.enabled) enabled.push_back(r.label);
    }
    std::sort(enabled.begin(), enabled.end());
    EXPECT_EQ(enabled, c.enabled) << c.connected << " " << c.selected;
  }
}

}  // namespace
}  // namespace quillon::gui::testing
