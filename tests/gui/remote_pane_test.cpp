// The remote pane over a tab whose session is scripted: downloads through the queue and
// recursive walks, names that can't be local files, deletion questions, drops, renames,
// copied links (the password only after asking), new files removed after their upload, the
// status line, the table's actions, and the panes held while a question about the tab is open.
#include "gui/panes/remote/remote_pane.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app_fixture.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/editing/edited_files_window.hpp"
#include "gui/events/prompt_dispatch.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/panes/local/local_commands.hpp"
#include "gui/panes/remote/access_rights.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/panes/remote/remote_recursive.hpp"
#include "gui/panes/trees/tree_panels.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/tabs/tab_reuse_prompt.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "queue/manager.hpp"
#include "scripted_tab.hpp"
#include "support/server_paths.hpp"
#include "top_box.hpp"

namespace quillon::gui::testing {
namespace {

using K = AppCommandKind;

using quillon::test::unix_path;

// Files get a fixed 100 bytes while a folder's size is left unset, so totals are easy to foretell:
// two files and two folders come to 200 B. A link to a folder is entry(name, true, true), with
// both flags on.
engine::DirEntry entry(std::string name, bool folder = false, bool link = false) {
  engine::DirEntry e;
  e.name = std::move(name);
  e.is_dir = folder;
  e.is_link = link;
  if (!folder) e.size = 100;
  return e;
}

// Picks one kind of command out of what the session was sent. Reading sent() also empties the
// session's record, so commands of other kinds are dropped with it and a second call sees just
// what was sent since. Tests that need two kinds from the same step have to read sent()
// themselves, as server_actions does below.
template <class T>
std::vector<T> sent_of(ScriptedTab& tab) {
  std::vector<T> out;
  for (auto& command : tab.sent()) {
    if (auto* c = std::get_if<T>(&command)) out.push_back(std::move(*c));
  }
  return out;
}

// Flattens the queue's groups into one list, in group order. The pointers lead into the queue
// itself, so they are for looking at before the queue changes; a test that removes items copies
// what it still needs first.
std::vector<const queue::QueueItem*> queued(const AppState& app) {
  std::vector<const queue::QueueItem*> out;
  for (const auto& group : queue::queue_groups(app.workspace.queue)) {
    for (const auto& item : group.items) out.push_back(&item);
  }
  return out;
}

std::vector<storage::FilterCondition> ends_with(std::string text) {
  const std::vector<std::string> values{std::move(text)};
  return storage::filter_conditions_from_values(values, storage::FilterKind::Filename,
                                                storage::text_code::kEndsWith);
}

// A connected tab in the folder /pub, with two files, a folder and a link to a folder, and a
// scripted session that records commands. scripted is optional because it can be made only once
// app exists, and it is declared after app so that it is destroyed first.
struct RemotePane : AppFixture {
  std::unique_ptr<AppState> app;
  std::optional<ScriptedTab> scripted;

  void SetUp() override {
    app = start();
    ASSERT_TRUE(app);
    // 77 is the session id of this tab. The tests use it to address engine questions to the tab,
    // and give a second tab 78 to tell the two apart.
    scripted.emplace(script_tab(*app, app->active(), 77));
    ConnectionTab& tab = app->active();
    tab.state = TabConnectionState::Connected;
    core::Site site = closed_port_site("Files", closed_port);
    site.credentials.logon_type = core::LogonType::Password;
    site.credentials.user = "ann";
    // A recognisable password, so that the test of copied links can search messages, log lines and
    // command texts for it.
    site.credentials.password = "s3cret";
    tab.site = site;
    tab.local_dir = home.path().string();
    tab.remote_path = unix_path("/pub");
    // Has to come after remote_path is set, because listing() takes the folder from it.
    listing({entry("a.txt"), entry("b.txt"), entry("docs", true), entry("link", true, true)});
  }
  // Replaces the tab's listing as if the server had just sent it. remote_path must hold a value.
  // Raising the generation marks the change: without it, rows already built for the old listing
  // could go on being used.
  void listing(std::vector<engine::DirEntry> entries) {
    engine::DirListing l;
    l.path = *app->active().remote_path;
    l.entries = std::move(entries);
    app->active().remote_listing = std::move(l);
    ++app->active().remote_generation;
  }
  ConnectionTab& tab() { return app->active(); }
  // Replaces the whole selection. The set sorts the names, so the order they are written in does
  // not matter. The selection version is not raised here; a test that reads selection totals does
  // that itself.
  void select(std::set<std::string> names) { tab().remote_selection = std::move(names); }
  MessageBox* top_box() { return top_message_box(*app); }
  void answer(MessageBoxReply reply) { answer_top_box(*app, reply); }
};

// A selection is split by kind: a.txt and b.txt become queue items at once, while docs becomes a
// recursive operation of the tab. That is why three selected names give two items here.
TEST_F(RemotePane, DownloadQueuesFilesInOneCallAndWalksFolders) {
  select({"a.txt", "b.txt", "docs"});
  gui_execute_command(*app, AppCommand::remote_download(true));
  const auto items = queued(*app);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->remote_name, "a.txt");
  EXPECT_EQ(items[0]->local_path, (home.path() / "a.txt").string());
  EXPECT_EQ(items[0]->remote_path, unix_path("/pub"));
  EXPECT_EQ(items[0]->size, 100u);
  EXPECT_TRUE(items[0]->download);
  EXPECT_EQ(items[0]->priority, queue::kPriorityNormal);
  EXPECT_FALSE(app->workspace.queue.processing);  // "Add to transfers" only queues
  // The folder's walk started at once on the idle tab: its first listing was sent.
  ASSERT_TRUE(tab().recursive_op);
  // The folder is listed by its full path, the tab's /pub joined with the entry's name, and not by
  // changing the tab's own folder.
  const auto lists = sent_of<engine::ListCommand>(*scripted);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].path, unix_path("/pub/docs"));

  // Not connected: says so and queues nothing.
  tab().state = TabConnectionState::NotConnected;
  gui_execute_command(*app, AppCommand::remote_download(false));
  // boxes() yields title and text pairs with the latest last, so back() is the message this
  // command caused.
  EXPECT_EQ(boxes(*app).back(),
            (std::pair<std::string, std::string>{"Download", "Not connected."}));
}

// "Follow links?" about a file and a link to a folder: Yes walks the link's folder; No leaves
// the link out and says so in the log (taken for a file, it would only fail); closing the
// question calls the download off.
TEST_F(RemotePane, FollowLinksYesWalksNoLeavesTheLinkOutClosingCallsItOff) {
  constexpr std::string_view kLeftOut =
      "Left out \"link\": it is a link to a folder, and links are not followed.";
  struct Case {
    std::optional<MessageBoxReply> reply;  // none: closed with its close control
    std::vector<std::string> queued;
    bool walked;
    bool left_out;
  };
  const std::vector<Case> cases = {
      {MessageBoxReply::Yes, {"a.txt"}, true, false},
      {MessageBoxReply::No, {"a.txt"}, false, true},
      {std::nullopt, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply ? (*c.reply == MessageBoxReply::Yes ? "Yes" : "No") : "closed");
    // Each case starts from nothing. The log matters as much as the queue: the "Left out" line of
    // the No case would otherwise still be found in the closed case, which expects none.
    queue::queue_clear_all(app->workspace.queue);
    tab().recursive_op.reset();
    tab().waiting_ops.clear();
    tab().message_log.clear();
    select({"a.txt", "link"});
    gui_execute_command(*app, AppCommand::remote_download(false));
    ASSERT_NE(top_box(), nullptr);
    EXPECT_EQ(top_box()->title(), "Follow links?");
    if (c.reply) {
      answer(*c.reply);
    } else {
      // The box is moved out of the list before on_close runs, so the handler may change
      // app->dialogs without destroying the box it is running in.
      AppDialogPtr box = std::move(app->dialogs.back());
      app->dialogs.pop_back();
      box->on_close(*app);
    }
    std::vector<std::string> names;
    for (const auto* item : queued(*app)) names.push_back(item->remote_name);
    EXPECT_EQ(names, c.queued);
    // A walk may have started or be waiting for the tab to be free; either one shows that the link
    // was taken as a folder.
    EXPECT_EQ(tab().recursive_op.has_value() || !tab().waiting_ops.empty(), c.walked);
    const bool logged = std::any_of(tab().message_log.begin(), tab().message_log.end(),
                                    [&](const LogEntry& e) { return e.text == kLeftOut; });
    EXPECT_EQ(logged, c.left_out);
  }
}

TEST_F(RemotePane, NamesThatCannotBeLocalFilesAreShownButNeverDownloaded) {
  // The hex escape in the last name ends at "n", which is no hex digit, so the name is the control
  // character 1 followed by "name". It is a folder, to show that refused names don't start a walk
  // either.
  listing({entry(".."), entry("a\\b"), entry("c:d"), entry("ok.txt"), entry("bad\x01name", true)});
  for (const auto& e : tab().remote_listing->entries) tab().remote_selection.insert(e.name);
  // The link choice is passed in directly, so no question comes between the selection and its
  // result.
  remote_download_selection(pane_parts(window_parts(*app)), true, LinkChoice::No);
  // ":" is an ordinary character of a local name here, so c:d downloads.
  const auto items = queued(*app);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->remote_name, "c:d");
  EXPECT_EQ(items[1]->remote_name, "ok.txt");
  EXPECT_FALSE(tab().recursive_op);
  EXPECT_TRUE(tab().waiting_ops.empty());
  // One error line for each refused name: of the five entries, "c:d" and "ok.txt" are queued,
  // which leaves "..", "a\b" and the folder with the control character.
  const auto skipped =
      std::count_if(tab().message_log.begin(), tab().message_log.end(),
                    [](const LogEntry& e) { return e.kind == core::LogKind::Error; });
  EXPECT_EQ(skipped, 3);
  // The rows still show them.
  const SideRows rows =
      file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Remote);
  EXPECT_EQ(rows.rows->rows.size(), 6u);  // ".." first, then the five entries
}

TEST_F(RemotePane, RecursiveOperationsWaitForTheTabAndRunOneAtATime) {
  // A busy session keeps pushed operations in waiting_ops. On an idle tab the first of the three
  // would start at once and there would be no waiting to look at.
  scripted->set_busy(true);
  for (const std::string name : {"x", "y", "z"}) {
    remote_push_recursive_download(app->services, app->documents, app->workspace,
                                   unix_path("/pub/" + name), home.path() / name, true, false);
  }
  EXPECT_FALSE(tab().recursive_op);
  EXPECT_EQ(tab().waiting_ops.size(), 3u);
  scripted->set_busy(false);
  // Moves one waiting operation into recursive_op: three waiting become one running and two
  // waiting. The second call below changes nothing, because recursive_op is still occupied.
  gui_start_next_recursive_op(app->services, app->workspace);
  ASSERT_TRUE(tab().recursive_op);
  EXPECT_EQ(tab().waiting_ops.size(), 2u);
  gui_start_next_recursive_op(app->services, app->workspace);  // one at a time per tab
  EXPECT_EQ(tab().waiting_ops.size(), 2u);
  EXPECT_TRUE(tab().recursive_op->download.start_processing);
}

TEST_F(RemotePane, FilterClosureFollowsTheTabsSwitchAndTheCurrentSet) {
  storage::Filter logs;
  logs.name = "logs";
  logs.conditions = ends_with(".log");
  // Copied from the first filter, so both differ only in the ending they look for; even the name
  // stays the same.
  storage::Filter tmp = logs;
  tmp.conditions[0].value = ".tmp";
  app->documents.filters.filters = {logs, tmp};
  // The list of switches holds a single entry, for the filter at index 0 (".log"). The ".tmp"
  // filter at index 1 has no switch of its own, which is the case tested further down.
  app->documents.filters.sets = {storage::FilterSet{"one", {}, {true}}};
  app->documents.filters.current_set = 0;
  engine::DirEntry log_file = entry("x.log"), tmp_file = entry("x.tmp");
  const core::ServerPath folder = *core::server_path_parse("/srv", core::ServerType::Unix);
  tab().filter = false;
  // True means that the entry is kept. With the tab's own switch off, even x.log passes although
  // its filter is on in the current set.
  EXPECT_TRUE(gui_remote_filter_closure(app->documents, app->workspace)(folder, log_file));
  tab().filter = true;
  // Made once and asked again after the filter list is emptied. The answer for x.log must stay the
  // same, so that a walk already under way is not changed by edits to the filters.
  const RecursiveFilter filter = gui_remote_filter_closure(app->documents, app->workspace);
  EXPECT_FALSE(filter(folder, log_file));
  EXPECT_TRUE(filter(folder, tmp_file));   // its switch is beyond the set's list: off
  app->documents.filters.filters.clear();  // later edits leave a made filter alone
  EXPECT_FALSE(filter(folder, log_file));
}

TEST_F(RemotePane, DeleteAsksWithCountsAndWalksFolders) {
  // The wording follows the counts: a kind with a count of zero is not mentioned, and "its
  // contents" turns into "their contents" from two folders on.
  struct Case {
    std::size_t files, folders;
    std::string text;
  } cases[] = {
      {1, 1, "Delete 1 file and 1 folder and its contents from the server?"},
      {0, 2, "Delete 2 folders and their contents from the server?"},
      {3, 0, "Delete 3 files from the server?"},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_delete_question(c.files, c.folders), c.text);

  select({"a.txt", "docs"});
  gui_execute_command(*app, AppCommand::plain(K::RemoteDelete));
  ASSERT_NE(top_box(), nullptr);
  // The selection is one file and one folder, so the first case's text is expected again, followed
  // by a blank line and the selected names.
  EXPECT_EQ(top_box()->message(), cases[0].text + "\n\na.txt\ndocs");
  answer(MessageBoxReply::Yes);
  // Yes splits the selection: plain files go into one command for their directory, and the folder
  // becomes a recursive operation, since its contents have to be found first.
  const auto deletes = sent_of<engine::DeleteCommand>(*scripted);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].names, (std::vector<std::string>{"a.txt"}));
  ASSERT_TRUE(tab().recursive_op);
  EXPECT_EQ(tab().recursive_op->kind, RecursiveKind::Delete);

  // Folders only: no "delete" command; a link asks first and Cancel does nothing.
  tab().recursive_op.reset();
  select({"docs"});
  // Goes straight to the step behind the question, with docs marked as a folder.
  gui_delete_remote_entries(pane_parts(window_parts(*app)), unix_path("/pub"), {{"docs", true}},
                            true);
  // The earlier delete command was already taken out of the record above, so an empty result means
  // that this call sent none.
  EXPECT_TRUE(sent_of<engine::DeleteCommand>(*scripted).empty());
  select({"link"});
  gui_execute_command(*app, AppCommand::plain(K::RemoteDelete));
  EXPECT_EQ(top_box()->title(), "Delete links?");
  // Yes would lead on to the ordinary delete question; Cancel ends the chain here, with no second
  // box.
  answer(MessageBoxReply::Cancel);
  EXPECT_TRUE(app->dialogs.empty());
}

// Dialogs are not modal: a question that leads to a server action answers for the tab it was
// asked in, even after the user switched to another tab, and not at all once that tab closed.
TEST_F(RemotePane, AnswersGoToTheTabTheQuestionWasAskedIn) {
  const std::size_t first = app->workspace.active_tab;
  // Opens a tab, which becomes the active one, and connects it as session 78 in another folder on
  // another host. The differing host and folder make it visible when an answer lands on the wrong
  // tab. The returned session is kept by the caller to look at what it was sent.
  const auto open_second = [&] {
    gui_new_tab(app->services, app->sessions, app->workspace, home.path().string());
    ScriptedTab other = script_tab(*app, app->active(), 78);
    ConnectionTab& tab = app->active();
    tab.state = TabConnectionState::Connected;
    core::Site site = closed_port_site("Other", closed_port);
    site.server.host = "other.example";
    tab.site = site;
    tab.remote_path = unix_path("/other");
    return other;
  };
  // Fills in the text through the dialog's model and then presses the real button. The two frames
  // before the click draw the dialog, so that there is an "OK" to be found.
  const auto click_ok = [&](std::string name) {
    auto* prompt = dynamic_cast<TextPrompt*>(app->dialogs.back().get());
    ASSERT_NE(prompt, nullptr);
    prompt->model().input = std::move(name);
    HeadlessFrames frames;
    const FrameScene scene = app_scene(*app);
    frames.run(scene, 2);
    ASSERT_TRUE(frames.click("OK", scene));
  };
  // Gives one host per queued item, not per group, so comparing with a single host checks the
  // number of items and their server together.
  const auto queued_hosts = [&] {
    std::vector<std::string> hosts;
    for (const auto& group : queue::queue_groups(app->workspace.queue)) {
      for (std::size_t i = 0; i < group.items.size(); ++i) hosts.push_back(group.server.host);
    }
    return hosts;
  };
  // Copied while the first tab is active. tab() means the active tab, so inside a check it would
  // already give the second one.
  const std::string own_host = tab().site->server.host;
  // Commands that change something on the server (a pane may list folders meanwhile).
  const auto server_actions = [](ScriptedTab& session) {
    // Adds 1 for a command that is any of the four kinds and 0 otherwise. Like sent_of, it empties
    // the session's record.
    std::size_t n = 0;
    for (const auto& command : session.sent()) {
      n += std::holds_alternative<engine::DeleteCommand>(command) ||
           std::holds_alternative<engine::MkdirCommand>(command) ||
           std::holds_alternative<engine::RenameCommand>(command) ||
           std::holds_alternative<engine::ChmodCommand>(command);
    }
    return n;
  };

  // One question in three steps: it is asked on the first tab, answered after the second tab has
  // been opened and made active, and then checked against the first tab's session or the queue.
  struct Case {
    std::string name;
    std::function<void()> ask;    // on the first tab
    std::function<void()> reply;  // with the second tab active
    std::function<void(ScriptedTab&)> check;
  };
  const std::vector<Case> cases = {
      {"delete",
       [&] {
         select({"a.txt"});
         gui_execute_command(*app, AppCommand::plain(K::RemoteDelete));
       },
       [&] { answer(MessageBoxReply::Yes); },
       [&](ScriptedTab& asked) {
         const auto deletes = sent_of<engine::DeleteCommand>(asked);
         ASSERT_EQ(deletes.size(), 1u);
         EXPECT_EQ(deletes[0].directory, unix_path("/pub"));
       }},
      {"delete links, then delete",
       [&] {
         // A link brings up two questions in a row. Here the first is answered on the asking tab,
         // so just the ordinary delete question is left for the moment when the other tab is
         // active.
         select({"link"});
         gui_execute_command(*app, AppCommand::plain(K::RemoteDelete));
         answer(MessageBoxReply::Yes);
       },
       [&] { answer(MessageBoxReply::Yes); },
       [&](ScriptedTab& asked) {
         const auto deletes = sent_of<engine::DeleteCommand>(asked);
         ASSERT_EQ(deletes.size(), 1u);
         // The link is deleted by its own name in a plain delete command, although its entry is
         // also marked as a folder.
         EXPECT_EQ(deletes[0].names, (std::vector<std::string>{"link"}));
       }},
      {"delete links pair answered late",
       [&] {
         select({"link"});
         gui_execute_command(*app, AppCommand::plain(K::RemoteDelete));
       },
       [&] {
         // Both answers come with the second tab active. The first one opens the second question,
         // which therefore has to take over the tab from the first and not from what is active by
         // then.
         answer(MessageBoxReply::Yes);
         answer(MessageBoxReply::Yes);
       },
       [&](ScriptedTab& asked) { EXPECT_EQ(sent_of<engine::DeleteCommand>(asked).size(), 1u); }},
      {"new folder", [&] { gui_execute_command(*app, AppCommand::plain(K::RemoteMkdir)); },
       [&] { click_ok("made"); },
       [&](ScriptedTab& asked) {
         const auto made = sent_of<engine::MkdirCommand>(asked);
         ASSERT_EQ(made.size(), 1u);
         EXPECT_EQ(made[0].path, unix_path("/pub/made"));
       }},
      {"rename in the tree",
       [&] {
         remote_tree_carry_out(
             pane_parts(window_parts(*app)),
             RemoteTreeAction{TreeActionKind::Rename, unix_path("/pub/docs"), nullptr, false});
       },
       [&] { click_ok("papers"); },
       [&](ScriptedTab& asked) {
         const auto renames = sent_of<engine::RenameCommand>(asked);
         // The tree rename names a full path, /pub/docs, and the new name from the prompt goes out
         // as the bare to_name.
         ASSERT_EQ(renames.size(), 1u);
         EXPECT_EQ(renames[0].to_name, "papers");
       }},
      {"access rights",
       [&] {
         select({"a.txt"});
         gui_execute_command(*app, AppCommand::plain(K::RemoteChmod));
       },
       [&] {
         auto* dialog = dynamic_cast<AccessRightsDialog*>(app->dialogs.back().get());
         ASSERT_NE(dialog, nullptr);
         dialog->model().mode_text = "600";
         // The pane parts passed here are those of the second tab, yet the first session has to
         // get the command: the target comes from what the dialog's model kept when it was opened.
         EXPECT_TRUE(access_rights_apply(pane_parts(window_parts(*app)), dialog->model()));
         app->dialogs.pop_back();
       },
       [&](ScriptedTab& asked) { EXPECT_EQ(sent_of<engine::ChmodCommand>(asked).size(), 1u); }},
      {"new file upload", [&] { gui_execute_command(*app, AppCommand::plain(K::RemoteNewFile)); },
       [&] { click_ok("index.html"); },
       [&](ScriptedTab&) { EXPECT_EQ(queued_hosts(), (std::vector<std::string>{own_host})); }},
      {"download through a link",
       [&] {
         // No leaves the link out, so a.txt is the one item queued and the first tab's host
         // appears once.
         select({"a.txt", "link"});
         gui_execute_command(*app, AppCommand::plain(K::RemoteDownload));
       },
       [&] { answer(MessageBoxReply::No); },
       [&](ScriptedTab&) { EXPECT_EQ(queued_hosts(), (std::vector<std::string>{own_host})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answered with the other tab active: the first tab's session gets it, the other nothing.
    c.ask();
    // Kept in a variable through the reply and the checks, since its record is read after them.
    ScriptedTab other = open_second();
    c.reply();
    c.check(*scripted);
    EXPECT_EQ(server_actions(other), 0u);
    EXPECT_EQ(tab().handle.id(), 78u);  // the user's tab stays active
    gui_close_tab(app->workspace, app->workspace.active_tab);
    // Put back before the clean-up below, because tab() has to mean the first tab again for its
    // operations to be reset.
    app->workspace.active_tab = first;
    queue::queue_clear_failed(app->workspace.queue);
    // The ids are collected before anything is removed; removing items inside the loop would
    // change the groups being walked.
    std::vector<std::uint64_t> ids;
    for (const auto& group : queue::queue_groups(app->workspace.queue)) {
      for (const auto& item : group.items) ids.push_back(item.id);
    }
    queue::queue_remove_items(app->workspace.queue, ids);
    tab().recursive_op.reset();
    tab().waiting_ops.clear();
    (void)scripted->sent();
    app->dialogs.clear();
  }

  // The tab asked for closes before the answer: nothing goes anywhere.
  select({"a.txt"});
  gui_execute_command(*app, AppCommand::plain(K::RemoteDelete));
  ScriptedTab other = open_second();
  // Closes the first tab while its question is still open, which leaves the second tab as the only
  // one an answer could wrongly reach.
  gui_close_tab(app->workspace, first);
  ASSERT_EQ(app->workspace.tabs.size(), 1u);
  answer(MessageBoxReply::Yes);
  EXPECT_EQ(server_actions(other), 0u);
  EXPECT_EQ(server_actions(*scripted), 0u);
}

// While a question about the tab is open, a double-click on a server folder behind it opens
// nothing; once the question is answered (here dismissed) the same double-click opens it. A
// question of a session that is not this tab's (a queue slot's) holds nothing.
TEST_F(RemotePane, AQuestionAboutTheTabHoldsItsPanesUntilAnswered) {
  // Makes the asking step for an engine question of the given session. The prompt and the session
  // are captured by value, because the returned function runs in the loop further down, when the
  // arguments of this call are gone.
  const auto engine_question = [&](std::uint64_t session, engine::EnginePrompt prompt) {
    return [this, session, prompt] {
      gui_show_engine_prompt(app->services, app->sessions, app->workspace, app->dialogs,
                             PromptReplyRoute{session, 9}, prompt);
    };
  };
  engine::FileExistsPrompt exists;
  exists.download = true;
  exists.local_path = (home.path() / "a.txt").string();
  exists.remote_dir = unix_path("/pub");
  exists.remote_name = "a.txt";
  const std::filesystem::path dropped = home.path() / "dropped.txt";
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before it is dropped.
  std::ofstream(dropped) << "12345";
  engine::HostKeyPrompt host_key;
  host_key.host = "files.example";
  host_key.port = 22;
  host_key.key_type = "ssh-ed25519";
  host_key.sha256_fingerprint = "SHA256:abc";
  struct Case {
    std::string name;
    std::function<void()> ask;
    bool holds;
  };
  // The queue slot's question has to stay last. Its case leaves the loop body early with the
  // dialog still open, and the drop after the loop counts on exactly that dialog being there.
  const std::vector<Case> cases = {
      {"this tab is in use",
       [&] { gui_open_tab_reuse_prompt(app->workspace, app->dialogs, *tab().site, std::nullopt); },
       true},
      {"file exists", engine_question(77, exists), true},
      {"sign-in", engine_question(77, engine::PasswordPrompt{0, "files.example", "", "ann", ""}),
       true},
      {"host key", engine_question(77, host_key), true},
      {"delete",
       [&] {
         select({"a.txt"});
         gui_execute_command(*app, AppCommand::plain(K::RemoteDelete));
       },
       true},
      {"a queue slot's sign-in", engine_question(500, engine::PasswordPrompt{}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->dialogs.clear();
    select({});
    c.ask();
    ASSERT_EQ(app->dialogs.size(), 1u);
    (void)scripted->sent();
    HeadlessFrames frames;
    const FrameScene scene = app_scene(*app);
    frames.run(scene, 2);
    const WidgetRecord* dialog =
        frames.probe().find(app->dialogs.back()->title(), WidgetRole::Window);
    ASSERT_NE(dialog, nullptr);
    // A copy of the rectangle, so that the check in the lambda doesn't depend on a record from
    // frames drawn earlier.
    const Rect dialog_rect = dialog->rect;
    // An ASSERT in a lambda leaves just the lambda, so the calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    const auto double_click_docs = [&] {
      frames.run(scene, 30);  // half a second: no click before counts with these two
      const WidgetRecord* list = frames.probe().find("remote_list", WidgetRole::Panel);
      ASSERT_NE(list, nullptr);
      const WidgetRecord* docs = nullptr;
      // A "docs" label can also stand outside the file list, for example in a folder tree. Labels
      // that begin left of the list's edge are passed over, and the last one that matches is used.
      for (const WidgetRecord& r : frames.probe().records()) {
        if (r.label == "docs" && r.role == WidgetRole::Label && r.rect.min.x >= list->rect.min.x)
          docs = &r;
      }
      ASSERT_NE(docs, nullptr);
      // Beside the dialog, so that the clicks land on the pane and not on the question (the
      // row reaches past the list's visible end).
      const Vec2 at{std::min(docs->rect.max.x, list->rect.max.x) - 40, docs->rect.center().y};
      ASSERT_FALSE(dialog_rect.contains(at));
      frames.click_at(at, scene);
      frames.click_at(at, scene);
      frames.run(scene, 2);
    };
    ASSERT_NO_FATAL_FAILURE(double_click_docs());
    // Opening a folder shows as a list command. A held pane sends none for the double-click; under
    // the queue slot's question the same clicks send one.
    const auto lists = sent_of<engine::ListCommand>(*scripted);
    EXPECT_EQ(lists.size(), c.holds ? 0u : 1u);
    ASSERT_EQ(app->dialogs.size(), 1u);  // still asking
    if (!c.holds) continue;
    // Nor does a file dropped from the desktop onto the pane go anywhere.
    frames.drop_files({dropped.string()});
    frames.run(scene, 2);
    EXPECT_TRUE(queued(*app).empty());

    frames.press({Key::Escape});
    frames.run(scene, 2);
    ASSERT_TRUE(app->dialogs.empty());
    ASSERT_NO_FATAL_FAILURE(double_click_docs());
    // The record was emptied by the check before Escape, so the single command found here belongs
    // to the second double-click.
    const auto after = sent_of<engine::ListCommand>(*scripted);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].text, "docs");
  }
  // The same drop is queued while no question about the tab is open (a queue slot's still is).
  HeadlessFrames frames;
  const FrameScene scene = app_scene(*app);
  // These frames are new and have seen no mouse yet. In the loop the clicks had left it over the
  // pane; here it is placed by hand before the drop.
  frames.move_mouse({1100, 300});
  frames.run(scene, 2);
  frames.drop_files({dropped.string()});
  frames.run(scene, 2);
  ASSERT_EQ(queued(*app).size(), 1u);
  EXPECT_EQ(queued(*app).front()->local_path, dropped.string());
}

TEST_F(RemotePane, DropsMoveOnlyWhereItMakesSense) {
  // Drops names dragged from the tab at tab_index onto a folder of the active tab. The refusals
  // below are told apart by their message text.
  const auto drop = [&](std::vector<std::string> names, std::size_t tab_index,
                        const std::string& target) {
    DragPayload payload{std::move(names), tab_index, false};
    remote_drop_items(pane_parts(window_parts(*app)), payload, unix_path(target));
  };
  // Index 4 is not the active tab, so the drop counts as coming from another server, whatever the
  // names are.
  drop({"a.txt"}, 4, "/pub/docs");
  EXPECT_EQ(boxes(*app).back().second,
            "Dragging between two different servers isn't supported yet.");
  drop({"a.txt"}, 0, "/pub");
  EXPECT_EQ(boxes(*app).back().second, "That's already where these items are.");
  // a.txt alone could move there, but docs would end up inside itself. The whole drop is refused,
  // as the check for no rename commands at all shows.
  drop({"a.txt", "docs"}, 0, "/pub/docs/inner");
  EXPECT_EQ(boxes(*app).back().second, "A folder can't be moved into one of its own subfolders.");
  EXPECT_TRUE(sent_of<engine::RenameCommand>(*scripted).empty());
  // An allowed drop sends one rename per name, in the order given, with the target as to_dir.
  drop({"a.txt", "b.txt"}, 0, "/pub/docs");
  const auto renames = sent_of<engine::RenameCommand>(*scripted);
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[1].from_name, "b.txt");
  EXPECT_EQ(renames[1].to_dir, unix_path("/pub/docs"));
  tab().state = TabConnectionState::NotConnected;
  drop({"a.txt"}, 0, "/pub/docs");
  EXPECT_EQ(boxes(*app).back().second, "Not connected.");

  // Table drops: on ".." the parent, on a folder row that folder, elsewhere the current one.
  tab().state = TabConnectionState::Connected;
  const SideRows rows =
      file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Remote);
  FileListAction action;
  action.kind = FileListAction::Kind::Dropped;
  action.payload = std::make_shared<DragPayload>(DragPayload{{"a.txt"}, 0, false});
  // The tab is in /pub, so the parent that row 0 stands for is "/".
  action.row = 0;  // ".."
  remote_pane_carry_out(pane_parts(window_parts(*app)), *rows.rows, action);
  const auto up = sent_of<engine::RenameCommand>(*scripted);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].to_dir, unix_path("/"));
}

// Files and folders from this computer (a desktop drop, a drag from the local pane): files
// become upload items, a folder a walk of the tab into the same-named folder in the target;
// what can't be examined is left out.
TEST_F(RemotePane, LocalFilesAndFoldersUploadIntoTheTarget) {
  const std::filesystem::path file = home.path() / "up.txt";
  const std::filesystem::path folder = home.path() / "photos";
  std::filesystem::create_directories(folder / "inner");
  std::ofstream(file) << "12345";
  const std::vector<std::filesystem::path> paths{file, folder, home.path() / "missing"};
  // Three paths give two items: the missing one is dropped here, before any upload is set up.
  const auto items = local_items_of_paths(paths);
  ASSERT_EQ(items.size(), 2u);
  // The target is /pub/docs, not the tab's current /pub, so the item's remote path shows that the
  // argument is used.
  gui_upload_local_items(pane_parts(window_parts(*app)), items, unix_path("/pub/docs"), false);
  const auto q = queued(*app);
  ASSERT_EQ(q.size(), 1u);
  const queue::QueueItem& plain = *q.front();
  EXPECT_FALSE(plain.folder);
  EXPECT_FALSE(plain.download);
  EXPECT_EQ(plain.local_path, file.string());
  EXPECT_EQ(plain.remote_path, unix_path("/pub/docs"));
  EXPECT_EQ(plain.remote_name, "up.txt");
  EXPECT_EQ(plain.size, 5u);
  // The folder adds nothing to the queue yet. Its walk is held in upload_walk, apart from the
  // recursive_op that downloads and deletions use.
  EXPECT_TRUE(app->active().upload_walk);  // the folder's walk started at once
  EXPECT_FALSE(app->workspace.queue.processing);
}

// Links selected alone go where links inside a folder go. A remote link dragged onto the local
// side asks "Follow links?" as Download does: Yes walks a link to a folder, or one of unknown
// kind, as a folder; No leaves a link to a folder out and queues one of unknown kind as a file.
// A local link to a folder goes up as a folder; a broken one stays a file.
TEST_F(RemotePane, LinksAloneAreFollowedAsLinksInsideAFolderAre) {
  // A link whose target the server did not reveal: not marked as a folder, flagged as unresolved
  // and without a size.
  engine::DirEntry open_link = entry("far", false, true);
  open_link.link_unresolved = true;
  open_link.size.reset();
  listing({entry("a.txt"), entry("link", true, true), open_link});
  for (const char* name : {"link", "far"}) {
    for (MessageBoxReply reply : {MessageBoxReply::Yes, MessageBoxReply::No}) {
      SCOPED_TRACE(fmt::format("{} {}", name, reply == MessageBoxReply::Yes ? "Yes" : "No"));
      tab().waiting_ops.clear();
      scripted->set_busy(true);  // the walk waits, to be looked at
      // The queue is not cleared between the four rounds, so each round compares with the count it
      // started from.
      const std::size_t before = queued(*app).size();
      local_pane_drop(pane_parts(window_parts(*app)), DragPayload{{name}, 0, false}, home.path());
      ASSERT_NE(top_box(), nullptr);
      EXPECT_EQ(top_box()->title(), "Follow links?");
      EXPECT_EQ(queued(*app).size(), before);
      answer(reply);
      // Yes queues nothing yet, for "far" as well: the link's own path is the first folder of a
      // walk, which waits because the session is busy.
      if (reply == MessageBoxReply::Yes) {
        EXPECT_EQ(queued(*app).size(), before);
        ASSERT_EQ(tab().waiting_ops.size(), 1u);
        EXPECT_EQ(tab().waiting_ops.front().pending.front().remote,
                  unix_path(std::string("/pub/") + name));
      } else {
        const auto items = queued(*app);
        // Under No, "far" adds one item, as it may be a file, while "link" adds none, as it is
        // known to be a folder.
        ASSERT_EQ(items.size(), before + (std::string_view(name) == "far" ? 1 : 0));
        if (std::string_view(name) == "far") {
          EXPECT_EQ(items.back()->remote_name, name);
        }
        EXPECT_TRUE(tab().waiting_ops.empty());
      }
    }
  }
  scripted->set_busy(false);

  const std::filesystem::path folder = home.path() / "real";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(folder, home.path() / "to-real");
  // "gone" is not created, so this link points at nothing. It still yields an item, unlike the
  // missing path in the test before, because the link itself exists.
  std::filesystem::create_symlink(home.path() / "gone", home.path() / "broken");
  const std::vector<std::filesystem::path> paths{home.path() / "to-real", home.path() / "broken"};
  const auto items = local_items_of_paths(paths);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].is_dir);
  EXPECT_FALSE(items[1].is_dir);
}

TEST_F(RemotePane, RenameIsCheckedThenSent) {
  // ".." contains no forbidden character but is still no usable name, so it is refused separately
  // from the "/" below.
  remote_rename_confirmed(pane_parts(window_parts(*app)), "a.txt", "..");
  EXPECT_EQ(boxes(*app).back().first, "Rename");
  remote_rename_confirmed(pane_parts(window_parts(*app)), "a.txt", "x/y");
  EXPECT_EQ(boxes(*app).back().second, "Names can't contain any of these characters: /");
  EXPECT_TRUE(sent_of<engine::RenameCommand>(*scripted).empty());
  // A colon is accepted on this Unix path; the message above names "/" as the only forbidden
  // character.
  remote_rename_confirmed(pane_parts(window_parts(*app)), "a.txt", "c:d.txt");
  const auto renames = sent_of<engine::RenameCommand>(*scripted);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].to_name, "c:d.txt");

  // With two names selected the command starts no edit. With one it puts the rename into the
  // list's view state, along with the old name.
  select({"a.txt", "b.txt"});
  gui_execute_command(*app, AppCommand::plain(K::RemoteRename));
  EXPECT_FALSE(tab_panes(*app->services.options, tab()).remote.view.rename);
  select({"a.txt"});
  gui_execute_command(*app, AppCommand::plain(K::RemoteRename));
  ASSERT_TRUE(tab_panes(*app->services.options, tab()).remote.view.rename);
  EXPECT_EQ(tab_panes(*app->services.options, tab()).remote.view.rename->old_name, "a.txt");
}

TEST_F(RemotePane, CopyLinksAndThePasswordOnlyAfterAsking) {
  // Written out of order on purpose: the links come out sorted by name, one per line and with no
  // line break after the last.
  select({"b.txt", "a.txt", "docs"});
  gui_execute_command(*app, AppCommand::remote_copy_url(false));
  const std::string base = core::server_url_text(*tab().site, false);
  EXPECT_EQ(tab_panes(*app->services.options, tab()).pending_clipboard,
            base + "/pub/a.txt\n" + base + "/pub/b.txt\n" + base + "/pub/docs");
  // Emptied so that the next check sees what the next command puts there and not these links.
  tab_panes(*app->services.options, tab()).pending_clipboard.reset();

  gui_execute_command(*app, AppCommand::remote_copy_url(true));
  EXPECT_FALSE(tab_panes(*app->services.options, tab()).pending_clipboard);
  ASSERT_NE(top_box(), nullptr);
  // The question about the password must not show the password itself.
  EXPECT_EQ(top_box()->message().find("s3cret"), std::string::npos);
  answer(MessageBoxReply::No);
  EXPECT_FALSE(tab_panes(*app->services.options, tab()).pending_clipboard);
  gui_execute_command(*app, AppCommand::remote_copy_url(true));
  answer(MessageBoxReply::Yes);
  ASSERT_TRUE(tab_panes(*app->services.options, tab()).pending_clipboard);
  EXPECT_NE(tab_panes(*app->services.options, tab()).pending_clipboard->find("s3cret"),
            std::string::npos);
  // Nothing the window logged carries it.
  for (const LogEntry& line : tab().message_log) {
    EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
  }
  // The command's text form is checked as well, so a command with the password choice can be
  // written down without giving it away.
  EXPECT_EQ(app_command_text(AppCommand::remote_copy_url(true)).find("s3cret"), std::string::npos);
}

TEST_F(RemotePane, NewFileIsUploadedAndRemovedOnceItsItemLeftTheQueue) {
  gui_execute_command(*app, AppCommand::plain(K::RemoteNewFile));
  auto* prompt = dynamic_cast<TextPrompt*>(app->dialogs.back().get());
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->title(), "New file");
  prompt->model().input = "index.html";
  // Asks the queue anew on each call, since the queue changes between the uses.
  const auto items = [&] { return queued(*app); };
  HeadlessFrames frames;
  const FrameScene scene = app_scene(*app);
  frames.run(scene, 2);
  ASSERT_TRUE(frames.click("OK", scene));
  ASSERT_EQ(items().size(), 1u);
  const queue::QueueItem& item = *items()[0];
  EXPECT_FALSE(item.download);
  EXPECT_EQ(item.remote_name, "index.html");
  // An ordinary download gets the normal priority; the new file's upload goes ahead of it.
  EXPECT_EQ(item.priority, queue::kPriorityHighest);
  // Copied as a path of its own, because item is gone once it has been removed from the queue and
  // the file is checked after that.
  const std::filesystem::path file = item.local_path;
  EXPECT_TRUE(std::filesystem::exists(file));
  // Called while the item is still queued, this has to keep the local file, or the upload would
  // have nothing left to send. The same call removes the file once the item has left the queue.
  remote_forget_finished_new_files(pane_parts(window_parts(*app)));
  EXPECT_TRUE(std::filesystem::exists(file));  // still queued
  const std::vector<std::uint64_t> ids{item.id};
  queue::queue_remove_items(app->workspace.queue, ids);
  remote_forget_finished_new_files(pane_parts(window_parts(*app)));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// "View or edit" (and Enter on files) opens the selected files, never folders, through the
// edit downloads; files no program is set up for wait for the "Open with…" picker together.
TEST_F(RemotePane, ViewOrEditOpensTheSelectedFilesForEditing) {
  // Set before anything is opened, so that the downloaded copies are placed under the test's own
  // home folder.
  app->workspace.edits.temp_dir = home.path() / "quillon-edit-0123456789abcdef";
  auto& options = *app->services.options;
  // Pairs each open edit with the program picked for it; no program means that the desktop's own
  // choice applies. Entries are read through remote, which is set for all files opened in this
  // test.
  const auto edited = [&] {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const queue::EditEntry& e : app->workspace.edits.entries) {
      out.emplace_back(e.remote->remote_name, e.program);
    }
    return out;
  };
  const auto edit_downloads = [&] {
    std::vector<std::string> out;
    // edit_id is what tells a download made for editing from an ordinary one.
    for (const queue::QueueItem* item : queued(*app)) {
      if (item->download && item->edit_id) out.push_back(item->remote_name);
    }
    return out;
  };
  using Edited = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // With the desktop's programs: both files open at once, the folder is left out.
  core::options_set_string(options, OptionId::InheritSystemAssociations, "1");
  select({"a.txt", "docs", "b.txt"});
  HeadlessFrames frames;
  const FrameScene scene = app_scene(*app);
  gui_execute_command(*app, AppCommand::plain(K::RemoteViewEdit));
  EXPECT_EQ(edited(), (Edited{{"a.txt", std::nullopt}, {"b.txt", std::nullopt}}));
  EXPECT_EQ(edit_downloads(), (std::vector<std::string>{"a.txt", "b.txt"}));
  // Opening for editing starts the queue right away, unlike "Add to transfers", since the user is
  // waiting for the file.
  EXPECT_TRUE(app->workspace.queue.processing);
  EXPECT_TRUE(app->dialogs.empty());
  // Opening one again is refused with its reason.
  select({"a.txt"});
  gui_execute_command(*app, AppCommand::plain(K::RemoteEnter));
  EXPECT_EQ(boxes(*app).back(), (std::pair<std::string, std::string>{
                                    "Editing failed", "This file is already open for editing"}));
  // Clears the refusal message, so that the count of one dialog below means the picker alone.
  app->dialogs.clear();

  // No program for the type: Enter on a file asks which program, once for all such files.
  listing({entry("c.md"), entry("d.md"), entry("docs", true)});
  core::options_set_string(options, OptionId::InheritSystemAssociations, "0");
  select({"c.md", "d.md", "docs"});
  gui_execute_command(*app, AppCommand::plain(K::RemoteViewEdit));
  ASSERT_EQ(app->dialogs.size(), 1u);
  auto* picker = dynamic_cast<OpenWithDialog*>(app->dialogs.back().get());
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->model().names, (std::vector<std::string>{"c.md", "d.md"}));
  // Still the two earlier files: c.md and d.md become edits only after a program has been picked.
  EXPECT_EQ(edited().size(), 2u);
  frames.run(scene, 2);
  ASSERT_TRUE(frames.click("Other", scene));
  // The path is filled in after "Other" was clicked and before "Open", which then applies it to
  // both waiting files.
  picker->model().program_path = "/usr/bin/ghostwriter";
  ASSERT_TRUE(frames.click("Open", scene));
  EXPECT_TRUE(app->dialogs.empty());
  EXPECT_EQ(edited(), (Edited{{"a.txt", std::nullopt},
                              {"b.txt", std::nullopt},
                              {"c.md", "/usr/bin/ghostwriter"},
                              {"d.md", "/usr/bin/ghostwriter"}}));
  EXPECT_EQ(edit_downloads(), (std::vector<std::string>{"a.txt", "b.txt", "c.md", "d.md"}));

  // Folders alone, or no folder known, open nothing and ask nothing.
  select({"docs"});
  gui_execute_command(*app, AppCommand::plain(K::RemoteViewEdit));
  // Without a current folder a selected name leads to no path on the server, so the command does
  // nothing, even with a file selected.
  tab().remote_path.reset();
  select({"c.md"});
  gui_execute_command(*app, AppCommand::plain(K::RemoteViewEdit));
  EXPECT_TRUE(app->dialogs.empty());
  EXPECT_EQ(edited().size(), 4u);
}

TEST_F(RemotePane, StatusLineAndActions) {
  core::options_set_string(*app->services.options, OptionId::SizeFormat, "1");
  const SideRows rows =
      file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Remote);
  // The link to a folder counts as a folder, which makes two with docs; the two files of 100 B
  // each give the total.
  EXPECT_EQ(remote_status_text(pane_parts(window_parts(*app)), rows),
            "2 files and 2 folders, 200 B total");
  select({"a.txt"});
  // select() writes the names straight into the tab, so the version is raised by hand to make the
  // status line count the new selection.
  tab_panes(*app->services.options, tab()).remote.selection_version++;
  EXPECT_EQ(remote_status_text(pane_parts(window_parts(*app)), rows),
            "Selected 1 file, 100 B total");
  // The rows stay the same from here on: the tab's state alone takes precedence over the counts.
  tab().state = TabConnectionState::Connecting;
  EXPECT_EQ(remote_status_text(pane_parts(window_parts(*app)), rows), "Connecting\xe2\x80\xa6");
  tab().state = TabConnectionState::NotConnected;
  EXPECT_EQ(remote_status_text(pane_parts(window_parts(*app)), rows), "Not connected");
  tab().state = TabConnectionState::Connected;

  // Sort clicks flip, start ascending and are stored; during the comparison they are refused.
  FileListAction sort;
  sort.kind = FileListAction::Kind::SortBy;
  sort.column = FileColumn::Size;
  // The first click on Size sorts ascending and the second flips it; the stored option is read
  // after both.
  remote_pane_carry_out(pane_parts(window_parts(*app)), *rows.rows, sort);
  remote_pane_carry_out(pane_parts(window_parts(*app)), *rows.rows, sort);
  EXPECT_EQ(core::options_get_string(*app->services.options, OptionId::RemoteFilelistSortorder),
            "1,0");
  tab().comparison = true;
  remote_pane_carry_out(pane_parts(window_parts(*app)), *rows.rows, sort);
  EXPECT_EQ(boxes(*app).back(),
            (std::pair<std::string, std::string>{"Side-by-side diff",
                                                 "Sorting is locked while the diff is on."}));
  tab().comparison = false;

  // Double-click actions follow the options; Enter does not consult them.
  core::options_set_string(*app->services.options, OptionId::DirDoubleclickAction, "2");
  FileListAction dbl;
  dbl.kind = FileListAction::Kind::DoubleClicked;
  // Fetched again because sorting has changed the order; an index found in the old rows could
  // point at another entry.
  const SideRows sorted =
      file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Remote);
  const auto docs = std::find_if(sorted.rows->rows.begin(), sorted.rows->rows.end(),
                                 [](const FileListRow& r) { return r.name == "docs"; });
  dbl.row = static_cast<std::size_t>(docs - sorted.rows->rows.begin());
  remote_pane_carry_out(pane_parts(window_parts(*app)), *sorted.rows, dbl);
  EXPECT_TRUE(sent_of<engine::ListCommand>(*scripted).empty());
  // Same row, different kind of action: the double-click above sent no list command under this
  // option, while Enter opens the folder all the same.
  FileListAction enter = dbl;
  enter.kind = FileListAction::Kind::Activate;
  remote_pane_carry_out(pane_parts(window_parts(*app)), *sorted.rows, enter);
  const auto lists = sent_of<engine::ListCommand>(*scripted);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].text, "docs");
}

TEST_F(RemotePane, RowsAreBuiltOncePerChange) {
  const SideRows first =
      file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Remote);
  const auto builds = tab_panes(*app->services.options, tab()).rows.builds;
  // The local side is asked for in between, to show that it doesn't push the remote side's rows
  // out.
  const SideRows local =
      file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Local);
  EXPECT_EQ(
      file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Remote).rows,
      first.rows);
  // A change of the size format must not rebuild the rows: the same rows object is returned and
  // the build count stays where it was.
  core::options_set_string(*app->services.options, OptionId::SizeFormat, "2");
  EXPECT_EQ(
      file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Remote).rows,
      first.rows);
  EXPECT_EQ(tab_panes(*app->services.options, tab()).rows.builds, builds);
  (void)local;
  // listing() raises the generation, which makes the next request build new rows, exactly once.
  listing({entry("new.txt")});
  EXPECT_NE(
      file_list_rows(*app->services.options, app->documents, app->workspace, FileSide::Remote).rows,
      first.rows);
  EXPECT_EQ(tab_panes(*app->services.options, tab()).rows.builds, builds + 1);
}

}  // namespace
}  // namespace quillon::gui::testing
