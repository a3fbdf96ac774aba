// The small windows of the main window: "Copy by path" (its checks in order and the item it
// queues), "About" (the platform as the running system names it, the settings folder in use),
// "Hide files by rule" (live ticks, Apply saves, Cancel and closing put everything back) and
// "Pin a place" (where a place goes and what is refused); each also through headless frames
// opened by its window command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_fixture.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/filters/filter_rules.hpp"
#include "gui/filters/rule_toggles.hpp"
#include "gui/places/pin_place.hpp"
#include "gui/shell/about_window.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/transfers/copy_by_path.hpp"
#include "prompt_answer.hpp"
#include "queue/manager.hpp"
#include "storage/recent_bookmarks.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::boxes;
using K = AppCommandKind;

// Every test starts with a running app and a window drawn without a screen. The scene is built
// from the app, so app is declared first: members are destroyed in reverse order, and the scene
// goes before the app it was made from.
struct SmallWindows : AppFixture {
  std::unique_ptr<AppState> app;
  HeadlessFrames window;
  FrameScene scene;

  void SetUp() override {
    write_complete();
    app = start();
    ASSERT_TRUE(app);
    // Tests below count message boxes and look at the top dialog, so the list has to be empty
    // whatever startup put in it.
    app->dialogs.clear();
    scene = app_scene(*app);
  }
  // Runs the real window command. The dialog is on the app's list as soon as this returns, but its
  // widgets can be probed or clicked only after window.run has drawn frames.
  void open(K kind) { gui_execute_command(*app, AppCommand::plain(kind)); }
  // Gives nullptr when the top dialog isn't a Dialog, which the tests read as "this window has
  // closed". The pointer belongs to the app's dialog list, so fetch it again after a window opens
  // or closes.
  template <class Dialog>
  Dialog* top() {
    return top_dialog_as<Dialog>(app->dialogs);
  }
  // Gives the active tab a server record of a Unix server; `site_path` empty for a quick
  // connection.
  void connect_tab(std::string site_path) {
    ConnectionTab& tab = app->active();
    core::Site site = testing::closed_port_site("Tab", closed_port);
    site.server.server_type = core::ServerType::Unix;
    // The site and its path are set separately: a site with an empty path is a quick connection,
    // and the pin window treats that differently from a site that is saved in the site list.
    tab.site = site;
    tab.site_path = std::move(site_path);
    tab.remote_path = core::server_path_parse("/srv/www", core::ServerType::Unix);
  }
  // The items of the queue's last group, and that group's site key.
  const queue::QueueServerGroup* last_group() const {
    // Null for an empty queue. The tests call this right after a successful add and use the result
    // unchecked, and ask again after each add instead of keeping the pointer.
    const auto& groups = queue::queue_groups(app->workspace.queue);
    return groups.empty() ? nullptr : &groups.back();
  }
  // Counts over all groups, so the result is the same whether a new item joined an existing group
  // or started one of its own.
  std::size_t queued() const {
    std::size_t n = 0;
    for (const auto& group : queue::queue_groups(app->workspace.queue)) n += group.items.size();
    return n;
  }
};

// --- Copy by path ----------------------------------------------------------------------------

TEST_F(SmallWindows, CopyByPathChecksInOrder) {
  connect_tab("");
  // Five bytes, which is the size the accepted item has to report at the end of this test.
  const fs::path file = dir / "up.txt";
  test::write_file(file, "12345");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  struct Case {
    std::string local, folder, name;
    bool download = false;
    bool tab_server = true;
    std::optional<std::string> site_path;
    std::string expected;  // empty: accepted
  };
  // A row normally breaks one rule; the row with both a blank name and no server fixes which
  // message wins. No site path and a path that leads nowhere ("0/Gone") give the same message. The
  // path objects become strings through the implicit conversion of fs::path, which works where
  // native paths are narrow strings.
  const std::vector<Case> cases{
      {"  ", "/a", "n", false, true, {}, "Enter a local file."},
      {file, " ", "n", false, true, {}, "Enter a folder on the server."},
      {file, "/a", "   ", false, true, {}, "Enter a file name on the server."},
      {file, "/a", "   ", false, false, {}, "Enter a file name on the server."},  // before server
      {file, "/a", "n", false, false, {}, "Choose a server."},
      {file, "/a", "n", false, false, "0/Gone", "Choose a server."},
      {(dir / "missing").string(), "/a", "n", false, true, {}, "The local file doesn't exist."},
      {(dir / "folder").string(),
       "/a",
       "n",
       false,
       true,
       {},
       "The local path is a folder, not a file."},
      {(dir / "folder-link").string(), "/a", "n", false, true, {}, ""},  // a link is a file
      {(dir / "missing").string(), "/a", "n", true, true, {}, ""},       // downloads don't look
      {file, "relative/folder", "n", false, true, {}, "Enter a folder on the server."},
      {" " + file.string() + " ", " /a ", " n ", false, false, "0/My Sites/Build", ""},
  };
  for (const Case& c : cases) {
    // A fresh model for each row, so no field carries over from the row before.
    CopyByPathModel model;
    model.form.local_path = c.local;
    model.form.remote_dir = c.folder;
    model.form.remote_name = c.name;
    model.form.use_tab_server = c.tab_server;
    model.form.site_path = c.site_path;
    model.download = c.download;
    auto checked = copy_by_path_check(model, app->active().site, "", app->documents.sites);
    // An accepted form is turned into an empty string, to match the empty expected text. The local
    // path and name are printed to tell which row failed.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.local << " " << c.name;
  }
  CopyByPathModel model;
  // Filled by position: tab server off, site path, server folder, server file name, local path.
  // The last three are all text, so swapping them would still compile. The padding must be gone
  // from the result, so " /a " has to come out as "/a".
  model.form = {false, std::string("0/My Sites/Build"), " /a ", " n ", " " + file.string() + " "};
  // No tab site is passed here: the chosen site path alone must be enough to find the server.
  auto checked = copy_by_path_check(model, std::nullopt, "", app->documents.sites);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->site_key, "0/My Sites/Build");
  EXPECT_EQ(checked->site.name, "Build");
  EXPECT_EQ(checked->item.local_path, file.string());
  EXPECT_EQ(core::server_path_display(checked->item.remote_path), "/a");
  EXPECT_EQ(checked->item.remote_name, "n");
  EXPECT_FALSE(checked->item.download);
  EXPECT_EQ(checked->item.size, 5u);
}

TEST_F(SmallWindows, CopyByPathQueuesOneItemAndStartsTheQueueOnlyWhenTicked) {
  connect_tab("");
  // Processing is switched off first, so the checks below can tell an add that leaves it alone
  // from one that starts it.
  queue::queue_set_processing(app->workspace.queue, false);
  const std::size_t before = queued();
  // Opening takes its defaults from the active tab: its server is preselected and its current
  // server folder fills the folder field.
  CopyByPathModel model = copy_by_path_open(app->workspace);
  EXPECT_TRUE(model.form.use_tab_server);
  EXPECT_EQ(model.form.remote_dir, "/srv/www");
  // A download needs no local file, so later.bin is never created. Its size isn't known either,
  // which is why the queued item has none.
  model.download = true;
  model.form.local_path = (dir / "later.bin").string();
  model.form.remote_name = "later.bin";
  model.start_now = false;
  ASSERT_TRUE(copy_by_path_add(model, app->documents, app->workspace));
  EXPECT_EQ(queued(), before + 1);
  EXPECT_FALSE(app->workspace.queue.processing);  // waits until processing is started
  // This refers to an item inside the queue, so it is read before the next add can change the
  // groups.
  const queue::QueueItem& item = last_group()->items[last_group()->items.size() - 1];
  EXPECT_TRUE(item.download);
  EXPECT_FALSE(item.size);
  EXPECT_EQ(item.remote_name, "later.bin");
  EXPECT_EQ(last_group()->server.host, "127.0.0.1");

  // Ticked before the refused add below. That add must leave an error in the model and the queue
  // length unchanged; the good add after it must clear the error and start processing.
  model.start_now = true;
  model.form.remote_name = "";
  EXPECT_FALSE(copy_by_path_add(model, app->documents, app->workspace));
  EXPECT_EQ(model.error, "Enter a file name on the server.");
  EXPECT_EQ(queued(), before + 1);
  model.form.remote_name = "again.bin";
  ASSERT_TRUE(copy_by_path_add(model, app->documents, app->workspace));
  EXPECT_FALSE(model.error);
  EXPECT_TRUE(app->workspace.queue.processing);
}

TEST_F(SmallWindows, CopyByPathWindowFromATabWithoutAServer) {
  // The tab was never given a server, so the window has to ask for a site instead of offering the
  // tab's own.
  open(K::ManualTransfer);
  ASSERT_NE(top<CopyByPathDialog>(), nullptr);
  window.run(scene, 2);
  EXPECT_NE(window.probe().find("Copy by path", WidgetRole::Window), nullptr);
  EXPECT_NE(window.probe().find("Choose a site\xE2\x80\xA6"), nullptr);
  EXPECT_NE(window.probe().find("Upload", WidgetRole::Button), nullptr);
  // The form is still empty. A refusal shows its text inside the window and keeps it open, and the
  // text can only be found after another frame has been drawn.
  ASSERT_TRUE(window.click("Add to transfers", scene));
  window.run(scene);
  EXPECT_NE(window.probe().find("Enter a local file."), nullptr);
  EXPECT_NE(top<CopyByPathDialog>(), nullptr);

  // The site list has no "This tab's server"; picking a saved site and filling in the rest
  // queues the file and closes the window.
  const std::size_t before = queued();
  // The model lives inside the dialog, so this reference is good only until the successful add
  // below closes the window.
  CopyByPathModel& model = top<CopyByPathDialog>()->model();
  ASSERT_TRUE(window.click("Download", scene));
  EXPECT_TRUE(model.download);
  model.form.site_path = "0/My Sites/Work/Deploy";
  model.form.remote_dir = "/pub";
  model.form.remote_name = "a.txt";
  // This file doesn't have to exist, because Download was picked above.
  model.form.local_path = (dir / "a.txt").string();
  window.run(scene, 3);  // the window fits its new content
  EXPECT_NE(window.probe().find("Deploy", WidgetRole::Other), nullptr);  // the site's name
  ASSERT_TRUE(window.click("Add to transfers", scene));
  window.run(scene);
  EXPECT_EQ(top<CopyByPathDialog>(), nullptr);
  EXPECT_EQ(queued(), before + 1);
  EXPECT_EQ(last_group()->site_key, "0/My Sites/Work/Deploy");
}

// --- About -----------------------------------------------------------------------------------

TEST_F(SmallWindows, AboutSaysThePlatformAndTheSettingsFolderInUse) {
#if defined(__linux__) && defined(__x86_64__)
  // The text depends on the machine, so it is compared in full on one platform only. The window
  // check below works elsewhere too, because it looks for whatever the function returns.
  EXPECT_EQ(about_platform_text(), "linux \xC2\xB7 x86_64 (64-bit)");
#endif
  const auto rows = about_rows();
  ASSERT_EQ(rows.size(), 3u);
  // Has to be changed together with the program's version.
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Version", "0.2.0"}));
  EXPECT_EQ(rows[2].first, "Settings folder");
  EXPECT_EQ(fs::path(rows[2].second), dir.path());  // the folder given to this run

  open(K::About);
  window.run(scene, 2);
  EXPECT_NE(window.probe().find("About", WidgetRole::Window), nullptr);
  EXPECT_NE(window.probe().find(about_platform_text()), nullptr);
  EXPECT_NE(window.probe().find(dir.path().string()), nullptr);
  ASSERT_TRUE(window.click("Done", scene));
  window.run(scene);
  EXPECT_EQ(top<AboutDialog>(), nullptr);
}

// --- Hide files by rule ----------------------------------------------------------------------

TEST_F(SmallWindows, RuleTogglesCancelAndClosePutEverythingBack) {
  // A reference to the app's own rules, not a copy, so clicks in the window show up here at once.
  storage::FilterData& data = app->documents.filters;
  data.sets.push_back(storage::FilterSet{"Second", {}, {}});
  // The new set starts with empty tick lists. Normalizing comes before the snapshot, so that the
  // comparison sees only what the window changed, and before the last tick of this set is read
  // below.
  storage::filter_data_normalize(data);
  const storage::FilterData before = data;
  const auto on_disk = storage::filters_load();
  for (const bool by_cancel : {true, false}) {
    open(K::Filters);
    ASSERT_NE(top<RuleTogglesDialog>(), nullptr);
    // Set after the window has opened, so the choice of set is also something that closing has to
    // put back.
    data.current_set = 1;
    window.run(scene, 2);
    ASSERT_TRUE(window.click("Logs on the server", scene));
    EXPECT_TRUE(data.sets[1].remote.back());  // live while the window is open
    if (by_cancel) {
      ASSERT_TRUE(window.click("Cancel", scene));
    } else {
      // The dialog is moved out before its slot is removed, so it is still alive when on_close
      // runs. Popping it first would destroy it.
      AppDialogPtr closing = std::move(app->dialogs.back());
      app->dialogs.pop_back();
      closing->on_close(*app);
    }
    window.run(scene);
    EXPECT_EQ(top<RuleTogglesDialog>(), nullptr);
    // Compares the whole data, including the current set. A failure prints 1 for Cancel and 0 for
    // closing.
    EXPECT_EQ(data, before) << by_cancel;
  }
  EXPECT_EQ(storage::filters_load(), on_disk);  // nothing was written
}

TEST_F(SmallWindows, RuleTogglesApplySavesAndSwitchesTheTabsFiltersOnlyWhenARuleIsTicked) {
  storage::FilterData& data = app->documents.filters;
  // Off to begin with, so that a later true can only come from Apply.
  app->active().filter = false;
  open(K::Filters);
  // With both sides of the current set unticked, Apply must still save but has no reason to turn
  // the tab's filters on.
  storage::filter_set_select_all(data, storage::FilterSide::Local, false);
  storage::filter_set_select_all(data, storage::FilterSide::Remote, false);
  data.filters.back().name = "Logs, renamed";  // an edit that only Apply keeps
  window.run(scene, 2);
  ASSERT_TRUE(window.click("Apply", scene));
  window.run(scene);
  EXPECT_EQ(top<RuleTogglesDialog>(), nullptr);
  EXPECT_FALSE(app->active().filter);
  EXPECT_EQ(storage::filters_load(), data);

  open(K::Filters);
  window.run(scene, 2);
  // The label is made of the rule's name and the side, so finding it also shows that the new name
  // outlived the first Apply.
  ASSERT_TRUE(window.click("Logs, renamed on this computer", scene));
  ASSERT_TRUE(window.click("Apply", scene));
  EXPECT_TRUE(app->active().filter);
  EXPECT_TRUE(storage::filters_load()->sets[data.current_set].local.back());
}

TEST_F(SmallWindows, RuleTogglesApplyWithAFailingSaveOrNoSets) {
  storage::FilterData& data = app->documents.filters;
  // The inner folder keeps filters.xml~ from being empty, so a plain remove of that name fails as
  // well.
  fs::create_directories(dir / "filters.xml~" / "in-the-way");  // the new file can't be made
  open(K::Filters);
  filter_set_tick(data, storage::FilterSide::Remote, 0, true);
  // Called directly instead of through the button; the rules window opened above stays in the
  // list, and only message boxes are counted.
  rule_toggles_apply(data, *app->services.options, app->workspace, app->dialogs);
  ASSERT_EQ(boxes(*app).size(), 1u);
  EXPECT_EQ(boxes(*app)[0].first, "Rules");
  // A prefix test: rfind starting at 0 can match only at the beginning. Whatever follows the first
  // line is left unchecked.
  EXPECT_EQ(boxes(*app)[0].second.rfind("Couldn't save your rules.\n", 0), 0u);
  EXPECT_TRUE(data.sets[data.current_set].remote[0]);  // the edits stay in memory
  EXPECT_TRUE(app->active().filter);

  app->dialogs.clear();
  fs::remove_all(dir / "filters.xml~");
  // Removed so that its return below proves the second call wrote it.
  fs::remove(dir / "filters.xml");
  app->active().filter = false;
  // With no sets there is nothing for current_set to point at. Apply must save without looking up
  // a set, and must leave the tab's filters off.
  data.sets.clear();
  rule_toggles_apply(data, *app->services.options, app->workspace, app->dialogs);
  EXPECT_TRUE(boxes(*app).empty());
  EXPECT_FALSE(app->active().filter);
  EXPECT_TRUE(fs::exists(dir / "filters.xml"));
}

TEST_F(SmallWindows, PresetMenuAndGridChangeTheLiveSets) {
  storage::FilterData& data = app->documents.filters;
  data.current_set = 0;
  // The preset functions leave their dialog here instead of adding it to the app's list. The next
  // call replaces it, so a pointer taken from it is good only until then.
  AppDialogPtr pending;
  filter_preset_delete(pending, data);
  auto* refused = dynamic_cast<MessageBox*>(pending.get());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->title(), "Preset");
  EXPECT_EQ(refused->message(), "This filter set can't be removed.");

  // Ticked in the first set, so the preset made from it can be seen to copy its ticks.
  filter_set_tick(data, storage::FilterSide::Local, 0, true);
  filter_preset_save_as(pending, data);
  auto* prompt = dynamic_cast<TextPrompt*>(pending.get());
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->title(), "New preset");
  EXPECT_EQ(prompt->model().prompt, "Preset name");
  // The validator returns the message to show, or nothing when the name can be used.
  EXPECT_EQ(prompt->validator()(data.sets[0].name), "A filter set with that name already exists");
  EXPECT_EQ(prompt->validator()("Mine"), std::nullopt);
  app->dialogs.push_back(std::move(pending));
  EXPECT_EQ(testing::answer_top_prompt(*app, window, "Mine"), std::nullopt);
  EXPECT_EQ(data.sets[data.current_set].name, "Mine");
  EXPECT_TRUE(data.sets[data.current_set].local[0]);  // the ticks of the set it was made from

  // The new preset is the last set, so its index equals the number of sets left after deleting it.
  // If it is 1, two sets become one and the current set goes back to 0.
  const std::size_t mine = data.current_set;
  filter_preset_delete(pending, data);
  EXPECT_EQ(data.current_set, mine - 1);
  EXPECT_EQ(data.sets.size(), mine);

  // The grid through frames: a tick, then "All" and "None" of one side.
  open(K::Filters);
  window.run(scene, 2);
  ASSERT_TRUE(window.click("All on the server", scene));
  for (bool on : data.sets[data.current_set].remote) EXPECT_TRUE(on);
  ASSERT_TRUE(window.click("None on the server", scene));
  for (bool on : data.sets[data.current_set].remote) EXPECT_FALSE(on);
  EXPECT_NE(window.probe().find("Rule"), nullptr);
  EXPECT_NE(window.probe().find("This computer"), nullptr);
  // "Edit rules…" of the preset row opens the rules window over the same live data.
  ASSERT_TRUE(window.click("Edit rules\xe2\x80\xa6", scene));
  window.run(scene);
  EXPECT_NE(top<FilterRulesDialog>(), nullptr);
}

// --- Pin a place -----------------------------------------------------------------------------

TEST_F(SmallWindows, PinAPlaceFromATabWithoutAServerGoesToTheGlobalList) {
  app->active().local_dir = home.path().string();
  open(K::AddBookmark);
  window.run(scene, 2);
  EXPECT_NE(window.probe().find("Pin a place", WidgetRole::Window), nullptr);
  // Without a server there is only one place to pin to, so the choice of scope isn't shown.
  EXPECT_EQ(window.probe().find("Show it"), nullptr);
  EXPECT_TRUE(window.probe().find("place_name")->selected);  // the name field has the focus
  PinPlaceModel& model = top<PinPlaceDialog>()->model();
  EXPECT_EQ(model.place.local_dir, home.path().string());
  window.type("  Home  ");  // into the focused name field
  window.run(scene, 2);
  // The model keeps the text exactly as typed. The spaces are cut off only when pinning, which
  // stores "Home".
  EXPECT_EQ(model.place.name, "  Home  ");
  ASSERT_TRUE(window.click("Pin", scene));
  window.run(scene);
  EXPECT_TRUE(app->dialogs.empty()) << ::testing::PrintToString(boxes(*app));
  // One bookmark was there from the start, and the new one is added at the end.
  ASSERT_EQ(app->documents.bookmarks.size(), 2u);
  const core::Bookmark& pinned = app->documents.bookmarks.back();
  EXPECT_EQ(pinned.name, "Home");
  EXPECT_FALSE(pinned.remote_dir);
  EXPECT_EQ(storage::bookmarks_load().bookmarks, app->documents.bookmarks);
}

TEST_F(SmallWindows, PinAPlaceRefusalsKeepTheWindowOpenAndSaveNothing) {
  connect_tab("");
  const auto saved_before = storage::bookmarks_load().bookmarks;
  struct Case {
    std::string name, remote;
    std::string message;
  };
  // The second row leaves the server folder empty, which is allowed, so only the name that is
  // already taken can refuse it.
  const std::vector<Case> cases{
      {"Web", "relative/path", "The server folder needs to be a full path, such as /home/me."},
      {"Docs", "", "A bookmark with that name already exists."},
  };
  for (const Case& c : cases) {
    // Emptied for each row, so exactly one box must come from this refusal.
    app->dialogs.clear();
    PinPlaceModel model = pin_place_open(app->workspace);
    model.place.name = c.name;
    model.place.remote_dir = c.remote;
    EXPECT_FALSE(pin_place_pin(model, app->documents, app->services, app->workspace, app->dialogs));
    ASSERT_EQ(boxes(*app).size(), 1u) << c.name;
    EXPECT_EQ(boxes(*app)[0].first, "Pin a place");
    EXPECT_EQ(boxes(*app)[0].second, c.message);
  }
  EXPECT_EQ(storage::bookmarks_load().bookmarks, saved_before);
  EXPECT_EQ(app->documents.bookmarks.size(), 1u);

  // With this site only, on a quick connection: asked to save the site; the choice stays.
  app->dialogs.clear();
  PinPlaceModel model = pin_place_open(app->workspace);
  // Scope 0 is "With this site only" and 1 is the global list. A quick connection has no saved
  // site to hold the place, so the choice stays at 1 and a question is shown instead.
  pin_place_pick_scope(model, 0, app->workspace, app->dialogs);
  EXPECT_EQ(model.place.scope, 1);
  ASSERT_EQ(boxes(*app).size(), 1u);
  EXPECT_EQ(boxes(*app)[0].first, "Save the site first?");
  // Answering Yes must open the site manager.
  dynamic_cast<MessageBox*>(app->dialogs.back().get())->answer(*app, MessageBoxReply::Yes);
  EXPECT_EQ(testing::site_managers(*app), 1u);
}

TEST_F(SmallWindows, PinAPlaceWithThisSiteOnlyGoesIntoTheSavedSite) {
  // The path of a saved site is what makes the choice of scope appear.
  connect_tab("0/My Sites/Build");
  open(K::AddBookmark);
  window.run(scene, 2);
  EXPECT_NE(window.probe().find("Show it"), nullptr);
  ASSERT_TRUE(window.click("With this site only", scene));
  PinPlaceModel& model = top<PinPlaceDialog>()->model();
  EXPECT_EQ(model.place.scope, 0);
  EXPECT_EQ(model.place.remote_dir, "/srv/www");
  model.place.name = "Site place";
  window.run(scene, 3);
  ASSERT_TRUE(window.click("Pin", scene));
  window.run(scene);
  EXPECT_EQ(top<PinPlaceDialog>(), nullptr);
  EXPECT_EQ(app->documents.bookmarks.size(), 1u);  // not in the global list
  // The tab's own list of places must show the new one straight away, alongside the copy in the
  // site record checked below.
  ASSERT_EQ(app->active().places.size(), 1u);
  EXPECT_EQ(app->active().places[0].name, "Site place");
  auto site = storage::site_lookup_by_path(app->documents.sites, "0/My Sites/Build");
  ASSERT_TRUE(site);
  ASSERT_EQ(site->bookmarks.size(), 1u);
  EXPECT_EQ(core::server_path_display(*site->bookmarks[0].remote_dir), "/srv/www");
}

}  // namespace
}  // namespace quillon::gui
