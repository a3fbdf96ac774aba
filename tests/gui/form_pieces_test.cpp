// Site manager, settings and place form pieces, and the pieces of the transfer, filters,
// raw-listing, erase and network setup windows.
#include "gui/dialogs/form_pieces.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "app_fixture.hpp"
#include "gui/filters/filter_rules.hpp"
#include "gui/filters/remote_filter.hpp"
#include "gui/network_wizard/netconf_steps.hpp"
#include "gui/network_wizard/netconf_wizard.hpp"
#include "gui/panes/remote/raw_listing.hpp"
#include "gui/privacy/clear_private_data.hpp"
#include "gui/search/search_model.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/transfers/transfer_form.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui::testing {
namespace {

// Opens a popup on the first frame and draws `body` inside it while it stays open.
FrameScene in_popup(bool& open, std::function<void(Ui&)> body) {
  // `open` is held by reference, so it has to outlive the scene, and a test can set it again to
  // reopen the popup. `body` is moved in and belongs to the scene.
  return ui_scene([&open, body = std::move(body)](Ui& ui) {
    // The request is made on one frame only. Repeated on each frame, it would open the popup again
    // after a choice had closed it.
    if (open) ImGui::OpenPopup("menu");
    open = false;
    if (ImGui::BeginPopup("menu")) {
      body(ui);
      // ImGui wants EndPopup only when BeginPopup returned true, so it stays inside the branch.
      ImGui::EndPopup();
    }
  });
}

TEST(SiteManagerPieces, MenusNeedASelectionAndLabelsFollowTheProtocol) {
  HeadlessFrames window;
  std::optional<int> chosen;
  bool open = true;
  const auto more = in_popup(open, [&](Ui& ui) { site_tree_more_menu(ui, false, chosen); });
  window.run(more);
  for (const char* label : {"Rename\xE2\x80\xA6", "Duplicate", "Remove\xE2\x80\xA6"}) {
    ASSERT_NE(window.probe().find(label), nullptr) << label;
    EXPECT_FALSE(window.probe().find(label)->enabled) << label;
  }
  // The click reports that the entry was found, not that it did anything: a greyed entry leaves
  // `chosen` empty.
  ASSERT_TRUE(window.click("Duplicate", more));
  EXPECT_EQ(chosen, std::nullopt);
  // The first popup cleared the flag, and both scenes share it, so it is set again before the
  // second menu is drawn.
  open = true;
  const auto add = in_popup(open, [&](Ui& ui) { site_tree_add_menu(ui, true, false, chosen); });
  window.run(add);
  EXPECT_FALSE(window.probe().find("Place in this site")->enabled);
  ASSERT_TRUE(window.click("Group", add));
  // The menu reports a choice as a number; "Group" is 2.
  EXPECT_EQ(chosen, 2);

  const std::vector<std::pair<core::Protocol, std::string>> labels = {
      {core::kProtocolS3, "Access key ID:"},
      {core::kProtocolAzureBlob, "Account name:"},
      {core::kProtocolAzureFiles, "Account name:"},
      {core::kProtocolB2, "Application key ID:"},
      {core::kProtocolDropbox, "Account (optional):"},
      {core::kProtocolFtp, "User name:"},
      {core::kProtocolSftp, "User name:"}};
  for (const auto& [protocol, label] : labels) {
    EXPECT_EQ(site_editor_user_label(protocol), label) << protocol;
  }
  std::string user;
  // The last argument says whether the field can be edited; with false it is drawn but greyed, as
  // checked below.
  window.run(ui_scene([&](Ui& ui) { site_editor_user_row(ui, core::kProtocolS3, user, false); }));
  EXPECT_NE(window.probe().find("Access key ID"), nullptr);  // the column drops the colon
  EXPECT_FALSE(window.probe().find("user")->enabled);
}

TEST(SettingsPieces, TextListAndEditorEntry) {
  HeadlessFrames window;
  std::optional<std::size_t> selected;
  // The scene reads this list by reference, so filling it between frames is enough to change what
  // the next frame shows.
  std::vector<std::string> entries;
  const auto scene = ui_scene([&](Ui& ui) { settings_text_list(ui, entries, selected); });
  window.run(scene);
  EXPECT_NE(window.probe().find("Nothing here yet"), nullptr);
  entries = {"txt", "md"};
  ASSERT_TRUE(window.click("md", scene));
  // The selection is a position in the list, so "md", the second entry, is 1.
  EXPECT_EQ(selected, 1u);
  EXPECT_EQ(window.probe().find("Nothing here yet"), nullptr);

  // Blanks around the command are trimmed before it is shown.
  EXPECT_EQ(open_with_editor_text("  vim  "), "Your editor (vim)");
  std::int64_t choice = 0;
  bool changed = false;
  // The call stands before `||` so the choice is drawn on each frame; the other way round, it
  // would be skipped once `changed` was true. The `||` keeps the result of the one frame with the
  // click, since later frames return false.
  const auto editor =
      ui_scene([&](Ui& ui) { changed = open_with_editor_choice(ui, choice, "code ") || changed; });
  ASSERT_TRUE(window.click("Your editor (code)", editor));
  EXPECT_EQ(choice, 1);
  EXPECT_TRUE(changed);
}

TEST(PlaceForm, RowsBindTheirValues) {
  HeadlessFrames window;
  PlaceFormValues place;
  // The three rows write into the same values, so the checks below also show that clicking one row
  // leaves the others' values alone.
  const auto scene = ui_scene([&](Ui& ui) {
    place_form_follow_row(ui, "Browsing", place);
    place_form_compare_row(ui, "Compare", place);
    place_form_scope_row(ui, "Show", place);
  });
  ASSERT_TRUE(window.click("Follow folders on both sides", scene));
  ASSERT_TRUE(window.click("With this site only", scene));
  EXPECT_TRUE(place.sync_browsing);
  EXPECT_FALSE(place.comparison);
  EXPECT_EQ(place.scope, 0);
  // The controls start 120 points to the right of their row's label, give or take one for
  // rounding.
  EXPECT_NEAR(window.probe().find("Follow folders on both sides")->rect.min.x -
                  window.probe().find("Browsing")->rect.min.x,
              120.0f, 1.0f);
}

TEST(TransferPieces, ServerFaceSiteLabelsAndLocalFile) {
  ManualTransferForm form;
  EXPECT_EQ(manual_transfer_server_face(form), "Choose a site\xE2\x80\xA6");
  // The path has a leading part, then folders, then the site's name; only the last part is shown.
  form.site_path = "0/Work/Build";
  EXPECT_EQ(manual_transfer_server_face(form), "Build");  // the site's name
  // In the path this reads A\/B: a slash after a backslash belongs to the name and does not
  // separate parts, so the face shows "A/B" and not "B".
  form.site_path = "0/Work/A\\/B";
  EXPECT_EQ(manual_transfer_server_face(form), "A/B");
  // The leading part alone names no site, and a name without the leading part, as below, is no
  // valid path. Both are shown as if nothing had been chosen.
  form.site_path = "0/";
  EXPECT_EQ(manual_transfer_server_face(form), "Choose a site\xE2\x80\xA6");
  form.site_path = "Build";
  EXPECT_EQ(manual_transfer_server_face(form), "Choose a site\xE2\x80\xA6");
  form.site_path = "0/Work/Build";
  // The tab's server wins even though a site path is still set.
  form.use_tab_server = true;
  EXPECT_EQ(manual_transfer_server_face(form), "This tab's server");

  storage::SiteTrees trees;
  trees.own_sites.push_back(storage::SiteNode{closed_port_site("Build", 21)});
  trees.own_sites.push_back(storage::SiteNode{
      storage::SiteFolder{"Work", false, {storage::SiteNode{closed_port_site("Build", 21)}}}});
  // The paths have to be given before the list is made, because each row carries its site's path
  // and choosing it copies that into the form.
  storage::sites_assign_paths(trees);
  const auto sites = manual_transfer_sites(trees);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_NE(sites[0].label, sites[1].label);  // same names, told apart by their folders
  // "Work/Build" is ten characters long, so this compares just the end of the label and leaves its
  // beginning open.
  EXPECT_EQ(sites[1].label.substr(sites[1].label.size() - 10), "Work/Build");

  HeadlessFrames window;
  ManualTransferForm list_form;
  // Read by reference, so the same scene gains the entry for the tab's server once this turns
  // true.
  bool with_server = false;
  const auto list =
      ui_scene([&](Ui& ui) { manual_transfer_server_list(ui, with_server, list_form, sites); });
  window.run(list);
  EXPECT_EQ(window.probe().find("This tab's server"), nullptr);
  ASSERT_TRUE(window.click(sites[1].label, list));
  EXPECT_EQ(list_form.site_path, sites[1].path);
  with_server = true;
  ASSERT_TRUE(window.click("This tab's server", list));
  EXPECT_TRUE(list_form.use_tab_server);

  std::optional<FilePickerRequest> asked;
  ManualTransferForm chosen;
  const auto row = ui_scene([&](Ui& ui) {
    // The row gives a request only on the frame of the click. Storing it only when there is one
    // keeps later frames from wiping it out.
    if (auto r = manual_transfer_local_file_row(ui, chosen, "/home/me")) asked = r;
  });
  ASSERT_TRUE(window.click("Choose\xE2\x80\xA6", row));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->mode, FilePickerMode::Open);
  EXPECT_EQ(asked->start_folder, fs::path("/home/me"));
  manual_transfer_local_file_chosen(chosen, "/home/me/a.txt");
  EXPECT_EQ(chosen.remote_name, "a.txt");
  // The first choice filled the empty remote name with "a.txt". Once there is a name, choosing
  // another file changes the local path only and keeps what was typed.
  chosen.remote_name = "typed.txt";
  manual_transfer_local_file_chosen(chosen, "/home/me/b.txt");
  EXPECT_EQ(chosen.remote_name, "typed.txt");
  EXPECT_EQ(chosen.local_path, "/home/me/b.txt");
}

TEST(RawListing, KeptLinesOrTheTrailingListingRun) {
  using E = storage::SessionLogEntry;
  // Without kept lines the listing is taken from the end of the log back to the first entry of
  // another kind: l2 and l1 are taken, and the status entry cuts off "a".
  const std::vector<E> log = {{"a", {}, core::LogKind::Listing},
                              {"Listed", {}, core::LogKind::Status},
                              {"l1", {}, core::LogKind::Listing},
                              {"l2", {}, core::LogKind::Listing}};
  EXPECT_EQ(raw_listing_lines_for({}, log), (std::vector<std::string>{"l1", "l2"}));
  // The log does not end in listing lines, so there is no trailing run and the earlier "l1" is not
  // used.
  const std::vector<E> ends_other = {{"l1", {}, core::LogKind::Listing},
                                     {"x", {}, core::LogKind::Reply}};
  EXPECT_TRUE(raw_listing_lines_for({}, ends_other).empty());
  // Lines that were kept win over whatever the log holds.
  const std::vector<std::string> kept = {"raw"};
  EXPECT_EQ(raw_listing_lines_for(kept, log), kept);

  HeadlessFrames window;
  RawListingDialog dialog({});
  AppState app;
  bool done = false;
  // The dialog answers true when it wants to close. The result is gathered over all frames,
  // because a click may run more than one.
  const auto scene = ui_scene([&](Ui& ui) { done = dialog.show(ui, app) || done; });
  window.run(scene);
  EXPECT_NE(window.probe().find("Nothing captured yet. Open a folder on the server first."),
            nullptr);
  ASSERT_TRUE(window.click("Done", scene));
  EXPECT_TRUE(done);
}

// The time is left unset, so a test of a dated row has to add it.
engine::DirEntry entry(std::string name) {
  engine::DirEntry e;
  e.name = std::move(name);
  e.size = 10;
  return e;
}

TEST(RemoteFilter, FirstActiveMatchSkips) {
  // A filter that matches names ending in ".log"; a match means the entry is left out of the list.
  storage::Filter logs;
  logs.name = "Logs";
  storage::FilterCondition condition;
  condition.kind = storage::FilterKind::Filename;
  condition.condition = storage::text_code::kEndsWith;
  condition.value = ".log";
  logs.conditions.push_back(condition);
  RemoteFilterState none;
  EXPECT_TRUE(remote_entry_passes_filters(none, entry("a.log")));
  // The second list holds the on/off switch of the filter at the same position in the first.
  RemoteFilterState inactive{{logs}, {false}};
  EXPECT_TRUE(remote_entry_passes_filters(inactive, entry("a.log")));
  // A filter with no switch of its own counts as off, so a shorter second list must not be read
  // past its end.
  RemoteFilterState beyond{{logs}, {}};
  EXPECT_TRUE(remote_entry_passes_filters(beyond, entry("a.log")));
  RemoteFilterState active{{logs}, {true}};
  EXPECT_FALSE(remote_entry_passes_filters(active, entry("a.log")));
  EXPECT_TRUE(remote_entry_passes_filters(active, entry("a.txt")));
  // A set time makes no difference to a filter that looks only at the name.
  engine::DirEntry dated = entry("b.log");
  dated.mtime = core::FileTime{std::chrono::seconds{1'700'000'000}};
  EXPECT_FALSE(remote_entry_passes_filters(active, dated));
}

struct FilterPresets : AppFixture {};

TEST_F(FilterPresets, ValidatorsAndActions) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  // Dialogs left open by the start are removed, so the last dialog found below is the one this
  // test caused.
  app->dialogs.clear();
  storage::FilterData& data = app->documents.filters;
  const std::string first = data.sets.front().name;
  EXPECT_EQ(filter_set_new_validator(data, "  "), "Give the filter set a name.");
  EXPECT_EQ(filter_set_new_validator(data, first), "A filter set with that name already exists");
  EXPECT_EQ(filter_set_new_validator(data, first + " "), std::nullopt);  // untrimmed compare
  // Set 0 already has this name; a rename does not count the set itself as a duplicate.
  EXPECT_EQ(filter_set_rename_validator(data, 0, first), std::nullopt);

  // This is a copy, not a reference, because adding a set can move the elements of `sets` in
  // memory.
  const storage::FilterSet before = data.sets[data.current_set];
  const std::size_t old_current = data.current_set;
  // The new set takes its filters from the current one, goes to the end and becomes current, while
  // the old one stays as it was.
  filter_set_new_action(app->documents.filters, app->dialogs, "Mine");
  EXPECT_EQ(data.sets.back().name, "Mine");
  EXPECT_EQ(data.current_set, data.sets.size() - 1);
  EXPECT_EQ(data.sets.back().local, before.local);
  EXPECT_EQ(data.sets[old_current], before);

  // The validator above accepted a name for set 0, so the refusal comes from the action itself,
  // which opens a message instead of renaming.
  filter_set_rename_action(app->documents.filters, app->dialogs, 0, "Anything");
  ASSERT_FALSE(app->dialogs.empty());
  EXPECT_EQ(app->dialogs.back()->title(), "Preset");
  EXPECT_EQ(dynamic_cast<MessageBox*>(app->dialogs.back().get())->message(),
            "This filter set can't be renamed.");
}

TEST(EraseSteps, NoSkipsOnlyThatStep) {
  AppState app;
  std::vector<std::string> ran;
  std::vector<EraseStep> steps;
  for (const char* name : {"history", "passwords", "queue"}) {
    // The name is captured by value, as the loop variable changes with each turn, while `ran` is
    // shared by the three steps to record their order.
    steps.push_back(EraseStep{name, [&ran, name](EraseParts) { ran.push_back(name); }});
  }
  erase_steps_run(EraseParts{app.documents, app.services, app.workspace, app.dialogs},
                  std::move(steps));
  // The questions come one after another, so the newest box is fetched anew each time. The answers
  // fall on history, passwords and queue in that order, and the No in the middle must still lead
  // on to the question about the queue.
  for (const MessageBoxReply reply :
       {MessageBoxReply::Yes, MessageBoxReply::No, MessageBoxReply::Yes}) {
    auto* box = dynamic_cast<MessageBox*>(app.dialogs.back().get());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "Are you sure?");
    box->answer(app, reply);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"history", "queue"}));
}

TEST(NetworkAssistant, PagesStepsMarkersAndPorts) {
  // The way depends on the mode: passive goes through page 2, active through pages 3 and 4
  // instead, and the other pages are shared.
  EXPECT_EQ(netconf_page_path(true), (std::vector<std::size_t>{0, 1, 2, 5, 6}));
  EXPECT_EQ(netconf_page_path(false), (std::vector<std::size_t>{0, 1, 3, 4, 5, 6}));
  // The step is the page's place on its path plus one. Page 2 is third of five on the passive
  // path, and page 3 is third of six on the active one.
  EXPECT_EQ(netconf_step_text(2, true), "Step 3 of 5");
  EXPECT_EQ(netconf_step_text(3, false), "Step 3 of 6");
  EXPECT_EQ(netconf_step_text(2, false), "Step 1 of 6");  // not on the path
  EXPECT_EQ(netconf_page_title(6), "Done");
  // A number past the last page gives the last page's title.
  EXPECT_EQ(netconf_page_title(9), "Done");
  EXPECT_EQ(netconf_page_title(2), "Private addresses");
  // The marker of the current step is 14 wide and the others 6. Those up to and including the
  // current one count as reached.
  const auto markers = netconf_step_markers(5, 2);
  ASSERT_EQ(markers.size(), 5u);
  const std::vector<std::pair<float, bool>> want = {
      {6, true}, {6, true}, {14, true}, {6, false}, {6, false}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(markers[i].width, want[i].first);
    EXPECT_EQ(markers[i].reached, want[i].second);
  }
  // A host of blanks only counts as empty, and a running test keeps the button greyed even with a
  // good host.
  EXPECT_FALSE(netconf_run_test_enabled(false, "   "));
  EXPECT_FALSE(netconf_run_test_enabled(true, "ftp.example.org"));
  EXPECT_TRUE(netconf_run_test_enabled(false, " ftp.example.org "));

  HeadlessFrames window;
  std::int64_t low = 0;
  std::int64_t high = 70000;
  // Drawing the fields is enough to bring the ports into range, without any typing: 0 becomes 1
  // and 70000 becomes 65535.
  window.run(ui_scene([&](Ui& ui) { netconf_port_range_fields(ui, low, high); }));
  EXPECT_EQ(low, 1);
  EXPECT_EQ(high, 65535);
}

TEST(SearchWindow, SizeFromTheOption) {
  // Both numbers must be acceptable or the default 760 by 520 is used whole: a width of 150 also
  // discards the good height of 700. Blanks around the numbers and a third number are ignored.
  const std::vector<std::pair<std::string_view, std::pair<int, int>>> cases = {
      {"900,700", {900, 700}},  {" 900 , 700 ", {900, 700}},
      {"150,700", {760, 520}},  {"900", {760, 520}},
      {"", {760, 520}},         {"900,100", {760, 520}},
      {"900,700,5", {900, 700}}};
  for (const auto& [text, want] : cases) EXPECT_EQ(search_window_size(text), want) << text;
}

}  // namespace
}  // namespace quillon::gui::testing

namespace quillon::gui::testing {
namespace {

struct LinkedBrowsing : AppFixture {};

TEST_F(LinkedBrowsing, AnswersToTheFollowFoldersQuestions) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  ConnectionTab& tab = app->active();
  const std::string start_dir = tab.local_dir;
  tab.sync_browsing = true;
  // Yes makes the folder, moves the tab into it and keeps linked browsing on.
  follow_folders_create_answer(app->services, app->workspace, (home / "a" / "b").string(),
                               MessageBoxReply::Yes);
  EXPECT_TRUE(fs::is_directory(home / "a" / "b"));
  EXPECT_EQ(app->active().local_dir, (home / "a" / "b").string());
  EXPECT_TRUE(app->active().sync_browsing);

  // A folder cannot be made below a plain file, so this Yes has to fail: the tab stays where it is
  // and linked browsing is switched off.
  test::write_file(home / "plain", "x");
  app->active().local_dir = start_dir;
  follow_folders_create_answer(app->services, app->workspace, (home / "plain" / "c").string(),
                               MessageBoxReply::Yes);
  EXPECT_EQ(app->active().local_dir, start_dir);
  EXPECT_FALSE(app->active().sync_browsing);

  // The failure before turned this off, so it is set again; otherwise the check after No would
  // pass without proving anything.
  app->active().sync_browsing = true;
  follow_folders_create_answer(app->services, app->workspace, (home / "d").string(),
                               MessageBoxReply::No);
  EXPECT_FALSE(fs::exists(home / "d"));
  EXPECT_FALSE(app->active().sync_browsing);

  app->active().sync_browsing = true;
  // This question works the other way round: No keeps linked browsing and stays in the folder,
  // while Yes switches it off and goes to the folder asked for.
  linked_browsing_off_answer(app->services, app->workspace, app->dialogs, (home / "a").string(),
                             MessageBoxReply::No);
  EXPECT_TRUE(app->active().sync_browsing);
  EXPECT_EQ(app->active().local_dir, start_dir);
  linked_browsing_off_answer(app->services, app->workspace, app->dialogs, (home / "a").string(),
                             MessageBoxReply::Yes);
  EXPECT_FALSE(app->active().sync_browsing);
  EXPECT_EQ(app->active().local_dir, (home / "a").string());
}

}  // namespace
}  // namespace quillon::gui::testing

namespace quillon::gui::testing {
namespace {

struct NetworkTest : AppFixture {};

TEST_F(NetworkTest, RunTestKeepsOneTestTabAndTheActiveTab) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  // The host is trimmed, and the flag picks the mode: false tests active, true passive.
  const core::Server active_mode = netconf_test_server("  ftp.example.org ", false);
  EXPECT_EQ(active_mode.host, "ftp.example.org");
  EXPECT_EQ(active_mode.port, 21);
  EXPECT_EQ(active_mode.protocol, core::kProtocolFtp);
  EXPECT_EQ(active_mode.pasv_mode, core::PasvMode::Active);
  EXPECT_EQ(netconf_test_server("h", true).pasv_mode, core::PasvMode::Passive);

  NetworkWizardState wizard;
  wizard.test_host = "   ";
  HeadlessFrames window;
  // The form is drawn on each frame, but a test is started only on the frame where the button
  // reports a press.
  const auto scene = ui_scene([&](Ui& ui) {
    if (netconf_run_test(ui, wizard)) {
      netconf_start_test(app->services, app->sessions, app->workspace, wizard);
    }
  });
  // The button is found but greyed for a blank host, so the click starts nothing and no tab is
  // added.
  ASSERT_TRUE(window.click("Run test", scene));
  EXPECT_FALSE(window.probe().find("Run test")->enabled);
  EXPECT_EQ(app->workspace.tabs.size(), 1u);

  wizard.test_host = "127.0.0.1";
  ASSERT_TRUE(window.click("Run test", scene));
  ASSERT_EQ(app->workspace.tabs.size(), 2u);
  // The test's tab is added behind the user's, which stays the active one.
  EXPECT_EQ(app->workspace.active_tab, 0u);
  EXPECT_EQ(wizard.status, NetconfTestStatus::Running);
  // The tab is remembered by its id and not its position, which can change when tabs are removed.
  EXPECT_EQ(wizard.test_tab, app->workspace.tabs[1].handle.id());
  window.run(scene);
  EXPECT_FALSE(window.probe().find("Run test")->enabled);  // while the test runs

  // A second test replaces the first one's tab.
  const auto first = *wizard.test_tab;
  // Set by hand, as if the first test had ended without a connection, so the test need not wait
  // for a real result.
  wizard.status = NetconfTestStatus::Unreachable;
  // The test's tab is made active on purpose: replacing it must not leave the active position on a
  // tab that was removed.
  app->workspace.active_tab = 1;
  netconf_start_test(app->services, app->sessions, app->workspace, wizard);
  // The old test tab went and a new one came, so the count stays at two while the id differs from
  // the first.
  ASSERT_EQ(app->workspace.tabs.size(), 2u);
  EXPECT_NE(*wizard.test_tab, first);
  EXPECT_EQ(app->workspace.active_tab, 0u);  // it pointed at the removed tab
  // Closing removes the tab and also clears the remembered id, so the wizard keeps no reference to
  // a tab that is gone.
  netconf_wizard_close_test_tab(app->workspace, wizard);
  EXPECT_EQ(app->workspace.tabs.size(), 1u);
  EXPECT_FALSE(wizard.test_tab);
}

}  // namespace
}  // namespace quillon::gui::testing

namespace quillon::gui::testing {
namespace {

struct NetworkWizardWindow : AppFixture {};

TEST_F(NetworkWizardWindow, FrameShowsTheStepAndClosingDropsTheTestTab) {
  // With passive mode on in the options, the wizard takes the path of five pages, which is what
  // the step text below counts.
  write_complete({{OptionId::UsePasvMode, "1"}});
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  gui_open_network_wizard(*app->services.options, app->dialogs);
  auto* wizard = dynamic_cast<NetworkWizardDialog*>(app->dialogs.back().get());
  ASSERT_NE(wizard, nullptr);
  EXPECT_EQ(wizard->title(), "Network setup assistant");
  EXPECT_EQ(wizard->default_size(), (std::pair{560.0f, 380.0f}));
  EXPECT_TRUE(wizard->resizable());
  // The page is set directly instead of going through the buttons. Page 2 is third on the passive
  // path, hence step 3 of 5.
  wizard->state().page = 2;
  HeadlessFrames window;
  window.run(app_scene(*app), 2);
  EXPECT_NE(window.probe().find("STEP 3 OF 5"), nullptr);
  EXPECT_NE(window.probe().find("Private addresses"), nullptr);
  // The markers are gathered in the order they were recorded, with their selected flag standing
  // for a step that was reached.
  std::vector<bool> reached;
  for (const WidgetRecord& r : window.probe().records()) {
    if (r.label == "step marker") reached.push_back(r.selected);
  }
  EXPECT_EQ(reached, (std::vector<bool>{true, true, true, false, false}));

  wizard->state().test_host = "127.0.0.1";
  netconf_start_test(app->services, app->sessions, app->workspace, wizard->state());
  ASSERT_EQ(app->workspace.tabs.size(), 2u);
  // Called directly, as the window is not closed by a click here; it must take the tab of the
  // started test with it and leave the user's own.
  wizard->on_close(*app);
  EXPECT_EQ(app->workspace.tabs.size(), 1u);
}

}  // namespace
}  // namespace quillon::gui::testing
