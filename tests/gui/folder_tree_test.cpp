// The folder trees: revealing the current folder, local subfolder lists read off the window
// thread and kept five seconds (hidden names, links, a link loop, a folder that vanished),
// the remote children from the listing cache, opening remote folders without moving the
// pane, and both trees in headless frames (expanding, selecting, menus on roots, actions).
#include "gui/panes/trees/folder_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app_fixture.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/pane_split.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/panes/trees/tree_panels.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/tabs/local_folder.hpp"
#include "queue/manager.hpp"
#include "scripted_tab.hpp"
#include "support/server_paths.hpp"
#include "top_box.hpp"

namespace quillon::gui::testing {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

using quillon::test::unix_path;

// Only the name and the folder flag are set, so a test that depends on another field of the row
// has to fill it in itself.
engine::DirEntry entry(std::string name, bool folder) {
  engine::DirEntry e;
  e.name = std::move(name);
  e.is_dir = folder;
  return e;
}

// Takes the reader's answers until nothing is being read (at most five seconds).
void wait_reads(LocalTreeState& tree, TreeClock::time_point now) {
  // The limit runs on the real clock, while `now` is the time told to the tree. A test can pretend
  // that seconds have gone by without making this wait longer or shorter.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (local_tree_reading(tree) && std::chrono::steady_clock::now() < end) {
    local_tree_take_reads(tree, now);
    std::this_thread::sleep_for(1ms);
  }
  // A fatal assertion only returns from this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_FALSE(local_tree_reading(tree));
}

TEST(FolderTreeModel, RevealOpensEveryAncestorOnceAndOnlyWhenTheFolderChanges) {
  struct Case {
    std::string current;
    std::vector<fs::path> opened;
  };
  // The current folder itself is not opened, only what lies above it: "/x/y/z" opens "/", "/x" and
  // "/x/y". A trailing slash changes nothing, and "/" has no ancestor, so its reveal succeeds with
  // nothing to open.
  const std::vector<Case> cases = {
      {"/x/y/z", {"/", "/x", "/x/y"}},
      {"/x/y/z/", {"/", "/x", "/x/y"}},
      {"/", {}},
  };
  for (const Case& c : cases) {
    LocalTreeState tree;
    EXPECT_TRUE(local_tree_reveal(tree, c.current)) << c.current;
    // The comparison depends on order: walking `expanded` has to give parents before their
    // children.
    EXPECT_EQ(std::vector<fs::path>(tree.expanded.begin(), tree.expanded.end()), c.opened)
        << c.current;
  }
  // Once revealed, a closed ancestor stays closed until the folder changes.
  LocalTreeState tree;
  ASSERT_TRUE(local_tree_reveal(tree, "/x/y/z"));
  local_tree_toggle(tree, "/x");
  // False means the folder is the one revealed last time, so the "/x" closed by the toggle above
  // is left alone.
  EXPECT_FALSE(local_tree_reveal(tree, "/x/y/z"));
  EXPECT_FALSE(tree.expanded.contains("/x"));
  // "/x/y" differs from the folder revealed last, so its ancestors are opened again, the closed
  // "/x" included.
  EXPECT_TRUE(local_tree_reveal(tree, "/x/y"));
  EXPECT_TRUE(tree.expanded.contains("/x"));

  RemoteTreeState remote;
  EXPECT_TRUE(remote_tree_reveal(remote, unix_path("/srv/www/site")));
  // The remote tree follows the same rule with server paths: ancestors only, and a second reveal
  // of the same folder does nothing.
  EXPECT_EQ(
      std::vector<core::ServerPath>(remote.expanded.begin(), remote.expanded.end()),
      (std::vector<core::ServerPath>{unix_path("/"), unix_path("/srv"), unix_path("/srv/www")}));
  EXPECT_FALSE(remote_tree_reveal(remote, unix_path("/srv/www/site")));
}

TEST(FolderTreeModel, RootsAreSlashAndTheHomeFolderWhenReadable) {
  test::TempDir home{"quillon-tree-home"};
  EXPECT_EQ(local_tree_roots(home.path()), (std::vector<fs::path>{"/", home.path()}));
  // A home folder equal to "/" must not give the same root twice.
  EXPECT_EQ(local_tree_roots("/"), (std::vector<fs::path>{"/"}));
  EXPECT_EQ(local_tree_roots(home.path() / "gone"), (std::vector<fs::path>{"/"}));
}

// A folder of: a10, A2, a1, .config, file.txt, to_a1 -> a1, dangling -> missing, loop -> .
struct LocalFolders : ::testing::Test {
  test::TempDir dir{"quillon-tree"};
  void SetUp() override {
    // The names tell sort orders apart: by plain byte value "A2" would come first and "a10" before
    // "a2"-like names, while the natural order without regard to case is a1, A2, a10.
    for (const char* name : {"a10", "A2", "a1", ".config"}) fs::create_directory(dir / name);
    test::write_file(dir / "file.txt", "x");
    fs::create_directory_symlink(dir / "a1", dir / "to_a1");
    // A symbolic link may be made without its target. "missing" is not created, so this one
    // resolves to nothing and has to stay out of the lists.
    fs::create_symlink(dir / "missing", dir / "dangling");
    // The link points at the folder that holds it, so `dir / "loop" / "loop"` is `dir` again.
    fs::create_directory_symlink(dir.path(), dir / "loop");
  }
};

TEST_F(LocalFolders, SubfoldersAreSortedNaturallyWithLinksAndHiddenOnlyWhenAsked) {
  // The direct read returns hidden names too. Leaving them out is done by local_subfolders, so one
  // kept list can answer with either setting, as the end of this test checks.
  EXPECT_EQ(local_tree_read_folder(dir.path()),
            (Names{".config", "a1", "A2", "a10", "loop", "to_a1"}));
  // The link loop reads as the same folder again: nothing walks into it on its own.
  EXPECT_EQ(local_tree_read_folder(dir / "loop" / "loop"), local_tree_read_folder(dir.path()));
  // A plain file and a path that does not exist both give an empty list; an exception from either
  // would fail the test.
  EXPECT_EQ(local_tree_read_folder(dir / "file.txt"), Names{});
  EXPECT_EQ(local_tree_read_folder(dir / "missing"), Names{});

  LocalTreeState tree;
  const auto now = TreeClock::now();
  // Nothing is kept yet, so the call returns an empty list at once and starts a read. The names
  // only arrive once wait_reads has taken the reader's answer.
  EXPECT_EQ(local_subfolders(tree, dir.path(), false, now), Names{});  // being read
  ASSERT_NO_FATAL_FAILURE(wait_reads(tree, now));
  EXPECT_EQ(local_subfolders(tree, dir.path(), false, now),
            (Names{"a1", "A2", "a10", "loop", "to_a1"}));
  // Asking with hidden names shown is answered from the list already kept: ".config" is there at
  // once and no new read starts.
  EXPECT_EQ(local_subfolders(tree, dir.path(), true, now).front(), ".config");
  EXPECT_FALSE(local_tree_reading(tree));
}

TEST_F(LocalFolders, ListsAreKeptFiveSecondsThenReadAgain) {
  LocalTreeState tree;
  // Every later time is worked out from t0, so the five-second limit is tested without sleeping
  // for it.
  const auto t0 = TreeClock::now();
  (void)local_subfolders(tree, dir.path(), false, t0);
  ASSERT_NO_FATAL_FAILURE(wait_reads(tree, t0));
  // Made after the first read, so whether "b" is in a list tells which read the list came from.
  fs::create_directory(dir / "b");
  const Names before{"a1", "A2", "a10", "loop", "to_a1"};
  struct Case {
    TreeClock::duration later;
    bool read_again;
  };
  // Four seconds is within the limit, and a time an hour before the read also counts as fresh. At
  // exactly five seconds the list is out of date. The expired case has to come last, because it
  // leaves a read under way that would make local_tree_reading true for the others.
  for (const Case c : {Case{4s, false}, Case{-1h, false}, Case{5s, true}}) {
    EXPECT_EQ(local_subfolders(tree, dir.path(), false, t0 + c.later), before);
    EXPECT_EQ(local_tree_reading(tree), c.read_again);
  }
  // The old names show until the new ones are in; asking again does not read twice.
  EXPECT_EQ(local_subfolders(tree, dir.path(), false, t0 + 6s), before);
  // The calls at five and six seconds both found an expired list, yet they share one read.
  EXPECT_EQ(tree.reading.size(), 1u);
  // The answer is taken at the same time as the next call asks for it, so the list with "b" is
  // fresh and is shown without another read.
  ASSERT_NO_FATAL_FAILURE(wait_reads(tree, t0 + 6s));
  EXPECT_EQ(local_subfolders(tree, dir.path(), false, t0 + 6s),
            (Names{"a1", "A2", "a10", "b", "loop", "to_a1"}));
}

TEST_F(LocalFolders, AForgottenCacheDropsReadsUnderWayAndAVanishedFolderShowsNothing) {
  LocalTreeState tree;
  const auto now = TreeClock::now();
  (void)local_subfolders(tree, dir / "a1", false, now);
  local_tree_forget(tree);  // the answer under way belongs to the old cache
  // The pause gives the reader time to finish. Without it the cache could be empty merely because
  // the answer had not come yet, and the check would say little about dropping it.
  std::this_thread::sleep_for(50ms);
  local_tree_take_reads(tree, now);
  EXPECT_TRUE(tree.cache.empty());

  // Made after the cache was forgotten, so seeing "inner" shows that a1 was really read again.
  fs::create_directory(dir / "a1" / "inner");
  (void)local_subfolders(tree, dir / "a1", false, now);
  ASSERT_NO_FATAL_FAILURE(wait_reads(tree, now));
  EXPECT_EQ(local_subfolders(tree, dir / "a1", false, now), Names{"inner"});
  // The kept list still says "inner" when the folder goes. Asking five seconds later makes it
  // expire, and the new read must replace it with an empty list instead of leaving the old names
  // in place.
  fs::remove_all(dir / "a1");
  (void)local_subfolders(tree, dir / "a1", false, now + 5s);
  ASSERT_NO_FATAL_FAILURE(wait_reads(tree, now + 5s));
  EXPECT_EQ(local_subfolders(tree, dir / "a1", false, now + 5s), Names{});
}

// ---- Remote tree over a scripted session ----

struct RemoteTree : AppFixture {
  // Members are destroyed in reverse order, so `scripted` goes first, while the app whose tab it
  // was made for still exists.
  std::unique_ptr<AppState> app;
  std::optional<ScriptedTab> scripted;

  void SetUp() override {
    app = start();
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can use
    // `app` without checking it again.
    ASSERT_TRUE(app);
    // The tests that send engine events use this same number, 61, to address them to this tab.
    scripted.emplace(script_tab(*app, app->active(), 61));
    ConnectionTab& tab = app->active();
    tab.state = TabConnectionState::Connected;
    tab.site = closed_port_site("Files", closed_port);
    tab.local_dir = home.path().string();
    tab.remote_path = unix_path("/srv/www/site");
    // Only the current folder is listed at the start. What the tree knows of "/", "/srv" and
    // "/srv/www" has to come from the tab's path until a test adds their listings.
    cache("/srv/www/site", {entry("img", true), entry("index.html", false)});
  }
  ConnectionTab& tab() { return app->active(); }
  // Puts a listing straight into the tab's cache, replacing an earlier one of the same folder. No
  // command is sent and no event handled, so the pane does not move.
  void cache(const std::string& folder, std::vector<engine::DirEntry> entries) {
    engine::DirListing listing;
    listing.path = unix_path(folder);
    listing.entries = std::move(entries);
    tab().listing_cache.insert_or_assign(listing.path, std::move(listing));
  }
  // The session hands over the commands sent since the last call, so a second call sees only newer
  // ones. Commands of other kinds are taken out too and dropped here.
  std::vector<core::ServerPath> lists_sent() {
    std::vector<core::ServerPath> out;
    for (auto& command : scripted->sent()) {
      if (auto* list = std::get_if<engine::ListCommand>(&command)) out.push_back(list->path);
    }
    return out;
  }
};

TEST_F(RemoteTree, ChildrenComeFromTheCacheAndTheWayToTheCurrentFolder) {
  // The mixed case and digits check the natural order (b1, B2, b10), and the text file checks that
  // only folders become children.
  cache("/srv", {entry("www", true), entry("b10", true), entry("B2", true), entry("b1", true),
                 entry("notes.txt", false)});
  cache("/srv/empty", {entry("only-a-file", false)});
  struct Case {
    std::string folder;
    Names children;
    bool expander;
  };
  // Children are the folders of the cached listing joined with the next step towards
  // "/srv/www/site". "/srv/www" has no listing but still gives "site", while "www" is both listed
  // in "/srv" and on the way down and must appear once.
  const std::vector<Case> cases = {
      {"/", {"srv"}, true},  // not listed: the way down only
      {"/srv", {"b1", "B2", "b10", "www"}, true},
      {"/srv/www", {"site"}, true},
      {"/srv/www/site", {"img"}, true},
      {"/srv/empty", {}, false},  // listed, no folders: no expander
      {"/srv/other", {}, true},   // not listed yet
  };
  for (const Case& c : cases) {
    const auto children = remote_tree_children(tab(), unix_path(c.folder));
    EXPECT_EQ(children, c.children) << c.folder;
    // With no children known, the expander depends on the listing: a listed folder is known to
    // have none, while one not listed yet may still have some and keeps its expander.
    EXPECT_EQ(remote_tree_has_children(tab(), unix_path(c.folder), children.size()), c.expander)
        << c.folder;
  }
}

TEST_F(RemoteTree, OpeningListsOnlyWhatIsNotCachedAndNeverWhileBusy) {
  remote_tree_toggle(pane_parts(window_parts(*app)), tab(), unix_path("/srv/www/site"));  // cached
  EXPECT_EQ(lists_sent(), std::vector<core::ServerPath>{});
  scripted->set_busy(true);
  remote_tree_toggle(pane_parts(window_parts(*app)), tab(), unix_path("/srv"));
  EXPECT_EQ(lists_sent(), std::vector<core::ServerPath>{});
  // A busy session stops the list command but not the opening: the folder is marked open although
  // nothing was asked for.
  EXPECT_TRUE(
      tab_trees(pane_parts(window_parts(*app)), tab()).remote.expanded.contains(unix_path("/srv")));
  // A reload asks for a listing even when one is cached, so it too has to send nothing while the
  // session is busy.
  remote_tree_reload(pane_parts(window_parts(*app)), tab(), unix_path("/srv"));
  EXPECT_EQ(lists_sent(), std::vector<core::ServerPath>{});
  scripted->set_busy(false);
  // The folder is still open from the busy time, so this toggle only closes it. It takes the next
  // one, with the session idle, to open it and send the list.
  remote_tree_toggle(pane_parts(window_parts(*app)), tab(), unix_path("/srv"));  // closes
  EXPECT_FALSE(
      tab_trees(pane_parts(window_parts(*app)), tab()).remote.expanded.contains(unix_path("/srv")));
  remote_tree_toggle(pane_parts(window_parts(*app)), tab(), unix_path("/srv"));
  EXPECT_EQ(lists_sent(), std::vector<core::ServerPath>{unix_path("/srv")});
}

TEST_F(RemoteTree, AListingTheTreeAskedForLeavesThePaneWhereItIs) {
  auto [tx, rx] = engine::make_window_event_channel();
  // The app now reads from the test's own channel, so the events it handles are those sent below.
  app->services.event_receiver = std::move(rx);
  const auto deliver = [&](const std::string& folder) {
    engine::DirListing listing;
    listing.path = unix_path(folder);
    listing.entries = {entry("logs", true)};
    ASSERT_TRUE(tx.send({61, engine::EngineEvent{engine::Listing{std::move(listing)}}}));
    // Events are handled here on the test's thread, so their effects can be checked as soon as
    // `deliver` returns.
    gui_handle_engine_events(*app);
  };
  remote_tree_toggle(pane_parts(window_parts(*app)), tab(), unix_path("/srv"));
  ASSERT_NO_FATAL_FAILURE(deliver("/srv"));
  // This delivery uses up the request made by the toggle. That is why the very same event, sent
  // once more below, counts as the pane's own and moves it.
  EXPECT_EQ(tab().remote_path, unix_path("/srv/www/site"));
  // The new listing names only "logs"; "www" is added because it leads to the current folder.
  EXPECT_EQ(remote_tree_children(tab(), unix_path("/srv")), (Names{"logs", "www"}));
  // The same folder listed again for the pane (not asked by the tree) moves the pane.
  ASSERT_NO_FATAL_FAILURE(deliver("/srv"));
  EXPECT_EQ(tab().remote_path, unix_path("/srv"));
}

// A link folder lists under its target's path (as SFTP reports it): the tree matches the
// listing by the folder it asked for, the pane stays, and opening the link again lists nothing.
TEST_F(RemoteTree, ALinkFolderTheTreeOpensLeavesThePaneWhereItIs) {
  auto [tx, rx] = engine::make_window_event_channel();
  app->services.event_receiver = std::move(rx);
  // "img" is a folder in the listing cached by SetUp but has no listing of its own, so opening it
  // has to ask the server.
  const auto link = unix_path("/srv/www/site/img");
  remote_tree_toggle(pane_parts(window_parts(*app)), tab(), link);
  EXPECT_EQ(lists_sent(), std::vector<core::ServerPath>{link});
  engine::DirListing listing;
  listing.path = unix_path("/data/images");
  listing.entries = {entry("2024", true)};
  // The event carries two paths: the listing's own, "/data/images", and the folder that was asked
  // for. Matching by the first would miss the tree's request.
  ASSERT_TRUE(tx.send({61, engine::EngineEvent{engine::Listing{std::move(listing), link}}}));
  gui_handle_engine_events(*app);
  EXPECT_EQ(tab().remote_path, unix_path("/srv/www/site"));
  // The children are found under the link's path although the listing calls itself "/data/images".
  EXPECT_EQ(remote_tree_children(tab(), link), Names{"2024"});
  remote_tree_toggle(pane_parts(window_parts(*app)), tab(), link);  // closes
  remote_tree_toggle(pane_parts(window_parts(*app)), tab(), link);  // opens from the cache
  // The list command seen earlier was already taken by the first lists_sent call, so an empty
  // result here means that reopening sent nothing new.
  EXPECT_EQ(lists_sent(), std::vector<core::ServerPath>{});
  EXPECT_EQ(tab().remote_path, unix_path("/srv/www/site"));
}

TEST_F(RemoteTree, ActionsOnTheActiveTab) {
  const auto site = unix_path("/srv/www/site");
  remote_tree_carry_out(pane_parts(window_parts(*app)),
                        {TreeActionKind::Transfer, site, nullptr, false});
  // The transfer may have started or may be waiting its turn; either shows that the action was
  // taken up.
  ASSERT_TRUE(tab().recursive_op || !tab().waiting_ops.empty());
  remote_tree_carry_out(pane_parts(window_parts(*app)),
                        {TreeActionKind::Rename, site, nullptr, false});
  auto* prompt = dynamic_cast<TextPrompt*>(app->dialogs.back().get());
  ASSERT_NE(prompt, nullptr);
  // The prompt starts with the folder's last name, not its whole path.
  EXPECT_EQ(prompt->model().input, "site");
  // The validator returns a value when it refuses: a name with a slash would be a path, while
  // "web" passes and gives nothing.
  EXPECT_TRUE(prompt->validator()("a/b").has_value());
  EXPECT_FALSE(prompt->validator()("web").has_value());
  (void)scripted->sent();
  // The commands sent so far were thrown away just above, so the count of one below covers the
  // rename alone. The reply is called directly instead of through the prompt.
  remote_tree_rename_reply(pane_parts(window_parts(*app)), site, "web");
  const auto sent = scripted->sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* rename = std::get_if<engine::RenameCommand>(&sent[0]);
  ASSERT_NE(rename, nullptr);
  // The path is split for the command: "/srv/www/site" becomes the folder "/srv/www" and the old
  // name "site", and only the name changes.
  EXPECT_EQ(rename->from_dir, unix_path("/srv/www"));
  EXPECT_EQ(rename->from_name, "site");
  EXPECT_EQ(rename->to_name, "web");
}

// ---- Local tree actions and both trees in headless frames ----

struct TreeFrames : AppFixture {
  std::unique_ptr<AppState> app;
  std::optional<ScriptedTab> scripted;
  fs::path work;

  void SetUp() override {
    work = home.path() / "work";
    for (const char* name : {"work/alpha/deep", "work/beta", "work/.cache"}) {
      fs::create_directories(home.path() / name);
    }
    app = start();
    ASSERT_TRUE(app);
    scripted.emplace(script_tab(*app, app->active(), 62));
    // Both trees are switched on before the first frame, as the tests look for their rows in the
    // drawn window.
    core::options_set_int(*app->services.options, OptionId::ShowTreeLocal, 1);
    core::options_set_int(*app->services.options, OptionId::ShowTreeRemote, 1);
    tab().local_dir = work.string();
    gui_reload_local_folder(app->services, app->workspace, 0);
  }
  ConnectionTab& tab() { return app->active(); }
  // Frames until the label shows in the probe (reads come back from the reader's thread).
  const WidgetRecord* wait_row(HeadlessFrames& ui, const FrameScene& scene,
                               const std::string& label) {
    // Up to 200 frames with five milliseconds between them give the reader at least a second.
    // After that the result is null, which callers assert on. The record describes the frame just
    // run, so tests look it up again after running more.
    for (int i = 0; i < 200; ++i) {
      ui.run(scene);
      if (const auto* row = ui.probe().find(label, WidgetRole::NavItem)) return row;
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
};

TEST_F(TreeFrames, TheLocalTreeRevealsExpandsAndSelects) {
  HeadlessFrames ui;
  const FrameScene scene = app_scene(*app);
  // The current folder is revealed below its home root, highlighted, hidden names left out.
  const WidgetRecord* current = wait_row(ui, scene, "work");
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(current->selected);
  // An "Expand" button means the row is closed. Revealing opened the way to "work" but not "work"
  // itself, so "alpha" has no row yet.
  ASSERT_NE(ui.probe().find("Expand work"), nullptr);
  EXPECT_EQ(ui.probe().find("alpha", WidgetRole::NavItem), nullptr);
  // "/" leads down to it as well (through the busy temporary folder): closed, the home
  // folder's root follows it at the top.
  local_tree_toggle(tab_trees(pane_parts(window_parts(*app)), tab()).local, "/");
  ui.run(scene, 2);
  EXPECT_NE(ui.probe().find("Expand /"), nullptr);
  EXPECT_TRUE(ui.probe().find("work", WidgetRole::NavItem)->selected);
  // The expander opens it without changing the folder.
  ASSERT_TRUE(ui.click("Expand work", scene));
  // Opening the row starts a read on another thread, so "alpha" may need several frames to appear;
  // a single frame would make this depend on timing.
  ASSERT_NE(wait_row(ui, scene, "alpha"), nullptr);
  EXPECT_NE(ui.probe().find("beta", WidgetRole::NavItem), nullptr);
  EXPECT_EQ(ui.probe().find(".cache", WidgetRole::NavItem), nullptr);
  EXPECT_EQ(tab().local_dir, work.string());
  // A click on a name changes the folder without opening it.
  ASSERT_TRUE(ui.click("alpha", scene, WidgetRole::NavItem));
  ui.run(scene);
  EXPECT_EQ(fs::path(tab().local_dir), work / "alpha");
  EXPECT_TRUE(ui.probe().find("alpha", WidgetRole::NavItem)->selected);
  // Selecting and opening are separate: "alpha" is now the current folder, but it is not in
  // `expanded` and its child "deep" has no row.
  EXPECT_FALSE(
      tab_trees(pane_parts(window_parts(*app)), tab()).local.expanded.contains(work / "alpha"));
  EXPECT_EQ(ui.probe().find("deep", WidgetRole::NavItem), nullptr);
  EXPECT_TRUE(tab_trees(pane_parts(window_parts(*app)), tab())
                  .local.expanded.contains("/"));  // revealed again
  // The change to "alpha" made the tree reveal its ancestors again, which undid the earlier
  // closing of "/". It is closed once more so that "beta" below is found under the home folder's
  // root.
  local_tree_toggle(tab_trees(pane_parts(window_parts(*app)), tab()).local, "/");
  ui.run(scene, 2);
  // The roots' menus grey Delete and Rename; a folder's do not.
  ASSERT_TRUE(ui.click("/", scene, WidgetRole::NavItem, MouseButton::Secondary));
  ui.run(scene);
  ASSERT_NE(ui.probe().find("Delete", WidgetRole::MenuItem), nullptr);
  EXPECT_FALSE(ui.probe().find("Delete", WidgetRole::MenuItem)->enabled);
  EXPECT_FALSE(ui.probe().find("Rename", WidgetRole::MenuItem)->enabled);
  EXPECT_FALSE(ui.probe().find("Upload", WidgetRole::MenuItem)->enabled);  // not connected
  // "Reload" forgets every list read.
  ASSERT_TRUE(ui.click("Reload", scene, WidgetRole::MenuItem));
  // The cache is empty right after the click. The frames run by wait_row then have to read the
  // folders again before "beta" can be clicked.
  EXPECT_TRUE(tab_trees(pane_parts(window_parts(*app)), tab()).local.cache.empty());
  ASSERT_NE(wait_row(ui, scene, "beta"), nullptr);
  ASSERT_TRUE(ui.click("beta", scene, WidgetRole::NavItem, MouseButton::Secondary));
  ui.run(scene);
  EXPECT_TRUE(ui.probe().find("Delete", WidgetRole::MenuItem)->enabled);
  // Choosing Delete only opens the question; the folder is removed after the answer Yes.
  ASSERT_TRUE(ui.click("Delete", scene, WidgetRole::MenuItem));
  ASSERT_NE(top_message_box(*app), nullptr);
  EXPECT_EQ(top_message_box(*app)->message(),
            "Delete this folder and everything in it from this computer? This can't be undone.");
  answer_top_box(*app, MessageBoxReply::Yes);
  EXPECT_FALSE(fs::exists(work / "beta"));
  // Deleting also empties the kept lists, since they could still name the folder that is gone.
  EXPECT_TRUE(tab_trees(pane_parts(window_parts(*app)), tab()).local.cache.empty());
  // The remote tree of an unconnected tab says so.
  EXPECT_NE(ui.probe().find("Not connected"), nullptr);
}

// Of a folder with many subfolders only the rows in sight are drawn, and the current folder
// deep in it is scrolled into view once.
TEST_F(TreeFrames, TheCurrentFolderAmongManyIsScrolledIntoView) {
  const fs::path many = work / "many";
  // Three padded digits give d000 to d399, so natural and plain order agree and d350 lies far
  // below the first rows.
  for (int i = 0; i < 400; ++i) fs::create_directories(many / fmt::format("d{:03}", i));
  tab().local_dir = (many / "d350").string();
  HeadlessFrames ui;
  const FrameScene scene = app_scene(*app);
  const WidgetRecord* current = nullptr;
  // Two things must have happened: the row is drawn, which needs the list read and scrolled to,
  // and the tree no longer has a scroll waiting.
  for (int i = 0; i < 200; ++i) {
    ui.run(scene);
    current = ui.probe().find("d350", WidgetRole::NavItem);
    if (current != nullptr &&
        !tab_trees(pane_parts(window_parts(*app)), tab()).local.scroll_pending)
      break;
    std::this_thread::sleep_for(5ms);
  }
  // One more frame after the scroll, so that the positions compared below are the settled ones.
  ui.run(scene);
  current = ui.probe().find("d350", WidgetRole::NavItem);
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(current->selected);
  const WidgetRecord* area = ui.probe().find("local_tree", WidgetRole::Panel);
  ASSERT_NE(area, nullptr);
  // Both edges are checked, so the row has to be wholly inside the panel and not just touch it.
  EXPECT_GE(current->rect.min.y, area->rect.min.y);
  EXPECT_LE(current->rect.max.y, area->rect.max.y);
  EXPECT_EQ(ui.probe().find("d000", WidgetRole::NavItem), nullptr);  // out of sight
}

TEST(PaneSplit, TheFirstPartKeepsFortyPointsAndADragStoresAShareInRange) {
  struct Case {
    float share, total, first;
  };
  // The first part is share times total, held between 40 and total less 40: 0.05 of 500 is 25 and
  // becomes 40, 0.99 of 1000 is 990 and becomes 960. A total of 70 cannot hold 40 twice, and then
  // the first part still gets its 40.
  for (const Case c :
       {Case{0.35f, 1000, 350}, Case{0.05f, 500, 40}, Case{0.99f, 1000, 960}, Case{0.5f, 70, 40}}) {
    EXPECT_FLOAT_EQ(pane_split_first_size(c.share, c.total), c.first) << c.share << " " << c.total;
  }
  struct Drag {
    float first, moved, share;
  };
  // The new share is (first + moved) / total, held between 0.1 and 0.9: 41 of 1000 becomes 0.1,
  // 400 gives 0.4, and 990 becomes 0.9.
  for (const Drag d : {Drag{40, 1, 0.1f}, Drag{350, 50, 0.4f}, Drag{960, 30, 0.9f}}) {
    EXPECT_FLOAT_EQ(pane_split_share_after_drag(0.05f, d.first, 1000, d.moved), d.share)
        << d.first << " " << d.moved;
  }
  // Without movement the stored share comes back as it was, even 0.05, which a real drag would
  // have raised to 0.1.
  EXPECT_FLOAT_EQ(pane_split_share_after_drag(0.05f, 40, 1000, 0), 0.05f);
}

TEST_F(TreeFrames, LocalRenameRefusesBadNamesAndNeverReplaces) {
  local_tree_carry_out(pane_parts(window_parts(*app)),
                       {TreeActionKind::Rename, work / "alpha", nullptr, false});
  auto* prompt = dynamic_cast<TextPrompt*>(app->dialogs.back().get());
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->model().input, "alpha");
  // Any value from the validator means refusal. A name of blanks only is refused like an empty
  // one.
  for (const char* bad : {"", "  ", "a/b"}) EXPECT_TRUE(prompt->validator()(bad)) << bad;
  // The prompt is removed so that the box looked up next can only be the one opened by the rename.
  app->dialogs.clear();
  // "beta" is an empty folder, and a plain POSIX rename would silently replace an empty folder
  // with "alpha". Refusing therefore takes more than relying on rename to fail.
  local_tree_rename_reply(pane_parts(window_parts(*app)), work / "alpha", "beta");  // beta exists
  ASSERT_NE(top_message_box(*app), nullptr);
  EXPECT_EQ(top_message_box(*app)->title(), "Error");
  // Only the start of the message is compared, as the reason after the colon is not fixed by this
  // test.
  EXPECT_TRUE(top_message_box(*app)->message().starts_with("Could not rename " +
                                                           (work / "alpha").string() + ": "));
  EXPECT_TRUE(fs::exists(work / "alpha" / "deep"));
  local_tree_rename_reply(pane_parts(window_parts(*app)), work / "alpha", "gamma");
  EXPECT_TRUE(fs::exists(work / "gamma" / "deep"));
}

TEST_F(TreeFrames, UploadFromTheTreeGoesIntoTheRemoteFolderAndNotFromSlash) {
  tab().state = TabConnectionState::Connected;
  tab().site = closed_port_site("Files", closed_port);
  tab().remote_path = unix_path("/pub");
  local_tree_carry_out(pane_parts(window_parts(*app)),
                       {TreeActionKind::Transfer, "/", nullptr, true});
  // An upload can be waiting in the list or already being walked, so both must be absent to show
  // that "/" started nothing.
  EXPECT_TRUE(tab().pending_folder_uploads.empty() && !tab().upload_walk);
  local_tree_carry_out(pane_parts(window_parts(*app)),
                       {TreeActionKind::Transfer, work / "alpha", nullptr, false});
  ASSERT_TRUE(!tab().pending_folder_uploads.empty() || tab().upload_walk);
}

TEST_F(TreeFrames, TheRemoteTreeShowsTheWayDownAndOpensFoldersOnTheSession) {
  tab().state = TabConnectionState::Connected;
  tab().site = closed_port_site("Files", closed_port);
  tab().remote_path = unix_path("/srv/www");
  engine::DirListing listing;
  listing.path = unix_path("/srv/www");
  listing.entries = {entry("css", true), entry("index.html", false)};
  // The listing is copied into the cache because it is needed again for the pane. The tree takes
  // its children from the cache, while the pane has its own `remote_listing`.
  tab().listing_cache.insert_or_assign(listing.path, listing);
  tab().remote_listing = listing;
  HeadlessFrames ui;
  const FrameScene scene = app_scene(*app);
  const WidgetRecord* current = wait_row(ui, scene, "www");
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(current->selected);
  // "/" and "/srv" have no listing here, so the "srv" row comes from the current path alone.
  EXPECT_NE(ui.probe().find("srv", WidgetRole::NavItem), nullptr);
  // The current folder is not opened by revealing it; opening a listed folder sends nothing.
  EXPECT_EQ(ui.probe().find("css", WidgetRole::NavItem), nullptr);
  (void)scripted->sent();
  ASSERT_TRUE(ui.click("Expand www", scene));
  ui.run(scene);
  EXPECT_NE(ui.probe().find("css", WidgetRole::NavItem), nullptr);
  EXPECT_EQ(ui.probe().find("Expand index.html"), nullptr);
  // The commands were emptied before the click, and "/srv/www" is in the cache, so opening it must
  // leave nothing to send.
  EXPECT_TRUE(scripted->sent().empty());
  // "css" is known only as a row of its parent and has no listing, so opening it sends exactly one
  // list command for it, and the pane stays where it is.
  ASSERT_TRUE(ui.click("Expand css", scene));
  ui.run(scene);
  std::vector<core::ServerPath> lists;
  for (auto& command : scripted->sent()) {
    if (auto* list = std::get_if<engine::ListCommand>(&command)) lists.push_back(list->path);
  }
  EXPECT_EQ(lists, std::vector<core::ServerPath>{unix_path("/srv/www/css")});
  EXPECT_EQ(tab().remote_path, unix_path("/srv/www"));
}

TEST_F(TreeFrames, TheRemoteTreeRemakesAChildListOnlyWhenItsListingOrTheWayDownChanges) {
  tab().state = TabConnectionState::Connected;
  tab().site = closed_port_site("Files", closed_port);
  tab().remote_path = unix_path("/srv/www");
  const auto store = [&](const std::string& folder, std::vector<engine::DirEntry> entries) {
    engine::DirListing listing;
    listing.path = unix_path(folder);
    listing.entries = std::move(entries);
    tab().listing_cache.insert_or_assign(listing.path, listing);
  };
  store("/srv/www", {entry("css", true)});
  // The same state is watched through all the steps, so its counter `children_built` can be
  // compared before and after each change.
  RemoteTreeState& tree = tab_trees(pane_parts(window_parts(*app)), tab()).remote;
  // Opened by hand, because revealing the current folder opens only its ancestors and "css" would
  // not be shown.
  tree.expanded.insert(unix_path("/srv/www"));
  HeadlessFrames ui;
  const FrameScene scene = app_scene(*app);
  ASSERT_NE(wait_row(ui, scene, "css"), nullptr);
  const auto shows = [&](const char* label) {
    return ui.probe().find(label, WidgetRole::NavItem) != nullptr;
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    bool rebuilds;
    std::vector<std::string> shown;
    std::vector<std::string> gone;
  };
  // The steps build on each other and their order matters. "img" is never in a listing: it appears
  // while it is the current folder and goes when the last step moves back to "/srv/www".
  const std::vector<Step> steps = {
      {"a frame with nothing changed", [] {}, false, {"css"}, {}},
      {"a listing of a folder the tree does not show",
       [&] { store("/var/log", {entry("old", true)}); },
       false,
       {"css"},
       {"old"}},
      {"the open folder listed again",
       [&] {
         store("/srv/www", {entry("css", true), entry("js", true)});
       },
       true,
       {"css", "js"},
       {}},
      {"the current folder moved to one not listed yet",
       [&] { tab().remote_path = unix_path("/srv/www/img"); },
       true,
       {"css", "img", "js"},
       {}},
      {"the cache emptied and the folder listed anew (a new connection)",
       [&] {
         tab().listing_cache.clear();
         tab().remote_path = unix_path("/srv/www");
         store("/srv/www", {entry("docs", true)});
       },
       true,
       {"docs"},
       {"css", "js", "img"}},
  };
  for (const Step& step : steps) {
    // This frame finishes whatever the step before left to do, so a changed counter can only come
    // from the step's own change.
    ui.run(scene);
    const std::uint64_t before = tree.children_built;
    step.change();
    ui.run(scene);
    // Only whether the counter moved is checked, not by how much, since one frame may rebuild the
    // lists of several folders.
    EXPECT_EQ(tree.children_built != before, step.rebuilds) << step.what;
    for (const std::string& label : step.shown)
      EXPECT_TRUE(shows(label.c_str())) << step.what << ": " << label;
    for (const std::string& label : step.gone)
      EXPECT_FALSE(shows(label.c_str())) << step.what << ": " << label;
  }
}

}  // namespace
}  // namespace quillon::gui::testing
