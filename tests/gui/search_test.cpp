// The "Find" window: its conditions (in a pinned time zone), the server walk through a tab's
// scripted session, the walk of this computer, Stop, a tab closed under a search, the results
// table's selection and actions, the download of matches (hostile names included) and the
// comparison of both sides.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/search/search_model.hpp"
#include "gui/search/search_window.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "gui/widgets/ui.hpp"
#include "scripted_tab.hpp"
#include "support/server_paths.hpp"

// Its own namespace: its helpers share names with those of the files compiled beside it.
namespace quillon::gui::testing::search_checks {
namespace {

using engine::DirEntry;
using storage::FilterKind;
using namespace std::chrono_literals;

using quillon::test::unix_path;

// A folder gets no size, as for a listing that reports none, and the "size unknown" case depends
// on that. The two permission texts matter as well: the Permission conditions are tested against
// "-rw-r--r--".
DirEntry entry(std::string name, bool is_dir = false, std::uint64_t size = 10) {
  DirEntry e;
  e.name = std::move(name);
  e.is_dir = is_dir;
  if (!is_dir) e.size = size;
  e.permissions = is_dir ? "drwxr-xr-x" : "-rw-r--r--";
  return e;
}

// The value must be set before filter_condition_parse_value runs, because the parsed form is
// derived from the text. A condition whose value is changed afterwards would still be tested by
// what was parsed earlier.
storage::FilterCondition condition(FilterKind kind, std::int32_t op, std::string value) {
  storage::FilterCondition c;
  c.kind = kind;
  c.condition = op;
  c.value = std::move(value);
  storage::filter_condition_parse_value(c);
  return c;
}

// Nine hours east of UTC, no summer time.
struct TzPin {
  // POSIX counts the offset in TZ westwards, so "UTC-9" is nine hours ahead of UTC.
  test::EnvGuard env{"TZ", "UTC-9"};
  // The env member is constructed before this body runs, so tzset() already reads the pinned TZ.
  TzPin() { ::tzset(); }
  ~TzPin() { ::tzset(); }
};

// Runs a table of single entries through search_filter_test. Each case fixes the folder the entry
// sits in, because the Path condition looks at folder and name together while Filename looks at
// the name alone.
TEST(SearchConditions, TheServerTestSeesTheLocalDateAndTheFullPath) {
  TzPin zone;
  DirEntry late = entry("night.log");
  // 15:30 UTC on the 9th is 00:30 on the 10th nine hours east.
  late.mtime = core::FileTime(std::chrono::sys_days(std::chrono::year{2024} / 3 / 9) + 15h + 30min);
  const auto docs = unix_path("/pub/docs");
  const auto other = unix_path("/pub/other");
  struct Case {
    const char* what;
    std::vector<storage::FilterCondition> conditions;
    core::ServerPath folder;
    DirEntry subject;
    bool files = true;
    bool dirs = true;
    bool want;
  };
  // The cases come mostly in pairs that differ in one thing. "docs" matches a.txt in /pub/docs by
  // Path, but neither in /pub/other nor by Filename. A size of 6 is greater than 5, while the
  // folder without a size fails the same condition instead of counting as zero or as a match. The
  // two "switched off" cases have no conditions at all, so only the files and folders switches can
  // turn the entry down.
  const std::vector<Case> cases = {
      {"date equals the local day",
       {condition(FilterKind::Date, 1, "2024-03-10")},
       other,
       late,
       true,
       true,
       true},
      {"not the UTC day",
       {condition(FilterKind::Date, 1, "2024-03-09")},
       other,
       late,
       true,
       true,
       false},
      {"path sees the folder",
       {condition(FilterKind::Path, 0, "docs")},
       docs,
       entry("a.txt"),
       true,
       true,
       true},
      {"path elsewhere",
       {condition(FilterKind::Path, 0, "docs")},
       other,
       entry("a.txt"),
       true,
       true,
       false},
      {"filename does not",
       {condition(FilterKind::Filename, 0, "docs")},
       docs,
       entry("a.txt"),
       true,
       true,
       false},
      {"no conditions", {}, other, entry("x"), true, true, true},
      {"files switched off", {}, other, entry("x"), false, true, false},
      {"folders switched off", {}, other, entry("d", true), true, false, false},
      {"size greater",
       {condition(FilterKind::Filesize, 0, "5")},
       other,
       entry("x", false, 6),
       true,
       true,
       true},
      {"size unknown",
       {condition(FilterKind::Filesize, 0, "5")},
       other,
       entry("d", true),
       true,
       true,
       false},
      {"permission set",
       {condition(FilterKind::Permission, 0, "256")},
       other,
       entry("x"),
       true,
       true,
       true},
      {"permission unset",
       {condition(FilterKind::Permission, 0, "2")},
       other,
       entry("x"),
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    // A new filter for each case, so no switch or condition carries over from the case before.
    storage::Filter filter = search_filter_new();
    filter.conditions = c.conditions;
    filter.filter_files = c.files;
    filter.filter_dirs = c.dirs;
    EXPECT_EQ(search_filter_test(filter, c.folder, c.subject), c.want) << c.what;
  }
}

TEST(SearchConditions, OptionNumbersSizesWidthsAndTexts) {
  // Parts that are not numbers are skipped, so "x,800,600" still gives 800 by 600. If a usable
  // pair does not remain, both numbers fall back to 760 by 520: "800,150" does not keep its valid
  // width of 800.
  const std::vector<std::pair<std::string_view, std::pair<int, int>>> sizes = {
      {"150,900", {760, 520}}, {"abc", {760, 520}},       {"800", {760, 520}},
      {"800,600", {800, 600}}, {"x,800,600", {800, 600}}, {"800,150", {760, 520}}};
  for (const auto& [text, want] : sizes) EXPECT_EQ(search_window_size(text), want) << text;

  // The defaults are 160, 200, 70, 130 and 90. Unreadable parts are dropped and the rest move up,
  // so in "300,x,,90" the 90 becomes the second width, not the fourth. A width of 10 is ignored
  // and leaves the default 160, whereas 40 is accepted but raised to 80.
  const std::vector<std::pair<std::string_view, std::array<float, 5>>> widths = {
      {"300,x,,90", {300, 90, 70, 130, 90}},
      {"10", {160, 200, 70, 130, 90}},
      {"40", {80, 200, 70, 130, 90}},
      {"", {160, 200, 70, 130, 90}}};
  for (const auto& [text, want] : widths) EXPECT_EQ(search_column_widths(text), want) << text;

  EXPECT_EQ(search_count_text(0), "Nothing found yet");
  EXPECT_EQ(search_count_text(1), "1 match");
  EXPECT_EQ(search_count_text(3), "3 matches");
  EXPECT_EQ(search_delete_question(1), "Delete 1 item from the server?");
  EXPECT_EQ(search_delete_question(3), "Delete 3 items from the server?");

  // A sign is allowed, but text without digits gives 0, and so does a number too large for 64
  // bits: it is not cut to the largest value.
  const std::vector<std::pair<std::string_view, std::int64_t>> permissions = {
      {"420", 420},
      {"+8", 8},
      {"-3", -3},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"99999999999999999999", 0}};
  for (const auto& [text, want] : permissions)
    EXPECT_EQ(search_permission_value(text), want) << text;

  // Against the saved 760 by 520, a change of one unit is too small to report and a width of 190
  // is refused even though the height changed a lot. The accepted size is returned as rounded
  // text, "800,601", while saved_size keeps the exact 800.4 and 600.6 for the next comparison.
  SearchModel model;
  model.saved_size = {760, 520};
  EXPECT_FALSE(search_size_changed(model, 761, 520));
  EXPECT_FALSE(search_size_changed(model, 190, 600));
  EXPECT_EQ(search_size_changed(model, 800.4f, 600.6f), "800,601");
  EXPECT_EQ(model.saved_size, (std::pair<float, float>{800.4f, 600.6f}));
}

TEST(SearchResults, ClicksSelectAsTheTableSays) {
  struct Step {
    std::size_t row;
    bool secondary;
    bool ctrl;
    std::set<std::size_t> want;
  };
  // One selection runs through all the steps, so each expected set depends on the one before and
  // the steps cannot be reordered.
  std::set<std::size_t> selection;
  // A plain click replaces the selection and Ctrl toggles one row: {1} becomes {1, 3}, then {3}. A
  // secondary click on an unselected row selects just that row, but on a row already selected it
  // leaves the set alone, so {2, 4} survives a secondary click on 4 and a menu can act on both
  // rows.
  const std::vector<Step> steps = {{1, false, false, {1}},   {3, false, true, {1, 3}},
                                   {1, false, true, {3}},    {2, true, false, {2}},
                                   {4, false, true, {2, 4}}, {4, true, false, {2, 4}},
                                   {0, false, false, {0}}};
  for (const Step& s : steps) {
    search_select_click(selection, s.row, s.secondary, s.ctrl);
    EXPECT_EQ(selection, s.want) << s.row;
  }
}

// The folder text goes through the server path parser, so it is normalised: "/pub/.." ends up as
// "/". Folders keep an empty size here too.
SearchRow server_row(const std::string& folder, std::string name, bool is_dir = false) {
  SearchRow row;
  row.name = std::move(name);
  row.is_dir = is_dir;
  row.server_folder = unix_path(folder);
  if (!is_dir) row.size = 5;
  return row;
}

TEST(DownloadMatches, LocalPathsStayInsideTheChosenFolder) {
  const std::filesystem::path target = "/dl";
  // With /pub as the base, only the first two rows lie below it under ordinary names. The next
  // three names contain "..", a backslash or slashes and must produce no file and no folder, and
  // the same goes for the last row, which has no server folder. The rows in "/" and "/elsewhere"
  // are outside the base and are still downloaded, directly into the target.
  const std::vector<SearchRow> rows = {
      server_row("/pub/a/b", "x.txt"),
      server_row("/pub/a", "docs", true),
      server_row("/pub", "..", false),
      server_row("/pub", "..\\evil", false),
      server_row("/pub/a", "../../etc", true),
      server_row("/pub/..", "y.txt"),
      server_row("/elsewhere", "z.txt"),
      [] {
        SearchRow row;
        row.name = "no-folder";
        return row;
      }(),
  };
  struct Case {
    bool flat;
    std::vector<std::string> files;
    std::vector<std::string> folders;
  };
  // Without the flat option the part below the base is rebuilt: /pub/a/b minus /pub leaves a/b,
  // which gives /dl/a/b/x.txt. With it, files lose that part, and a matched folder maps to the
  // target itself, so not even its own name "docs" is added.
  const std::vector<Case> cases = {
      {false,
       {"/dl/a/b/x.txt <- /pub/a/b x.txt", "/dl/y.txt <- / y.txt", "/dl/z.txt <- /elsewhere z.txt"},
       {"/dl/a/docs <- /pub/a/docs"}},
      {true,
       {"/dl/x.txt <- /pub/a/b x.txt", "/dl/y.txt <- / y.txt", "/dl/z.txt <- /elsewhere z.txt"},
       {"/dl <- /pub/a/docs"}},
  };
  for (const Case& c : cases) {
    // The last argument comes back as the data_type of every planned file.
    const auto plan = download_matches_plan(rows, unix_path("/pub"), target, c.flat, 2);
    std::vector<std::string> files;
    for (const auto& item : plan.files) {
      files.push_back(item.local_path + " <- " + core::server_path_display(item.remote_path) + " " +
                      item.remote_name);
      EXPECT_EQ(item.data_type, 2u);
      EXPECT_TRUE(item.download);
    }
    std::vector<std::string> folders;
    for (const auto& [remote, local] : plan.folders) {
      folders.push_back(local.string() + " <- " + core::server_path_display(remote));
    }
    EXPECT_EQ(files, c.files) << c.flat;
    EXPECT_EQ(folders, c.folders) << c.flat;
  }
}

// The local rows form the left side and the server rows the right. Rows pair up when their paths
// below the two bases are equal: /data/sub/x.txt and /pub/sub/x.txt both have the key sub/x.txt.
TEST(SearchComparison, PairsByPathBelowEachBaseAndRebuildsOnlyOnChange) {
  SearchModel model;
  model.server_base = unix_path("/pub");
  model.local_base = std::filesystem::path("/data");
  const auto local_row = [](const std::string& folder, std::string name, std::uint64_t size,
                            core::FileTime when) {
    SearchRow row;
    row.name = std::move(name);
    row.local_folder = std::filesystem::path(folder);
    row.size = size;
    row.modified = when;
    return row;
  };
  const core::FileTime t0 = core::FileTime(std::chrono::sys_days(std::chrono::year{2024} / 1 / 1));
  SearchRow same = server_row("/pub/sub", "x.txt");
  same.modified = t0;
  SearchRow older = server_row("/pub", "n.txt");
  older.modified = t0;
  model.server_rows = {same, older};
  // x.txt agrees in size and time, n.txt agrees in size but is five minutes newer on this
  // computer, and only.txt has no partner on the server.
  model.local_rows = {local_row("/data/sub", "x.txt", 5, t0),
                      local_row("/data", "n.txt", 5, t0 + 5min),
                      local_row("/data", "only.txt", 7, t0)};
  struct Case {
    SearchComparisonSettings settings;
    std::vector<std::string> lines;  // left key|size|right key|size mark
  };
  const auto line_text = [](const SearchComparisonLine& l) {
    // The mark is compared as a number, so reordering its enumerators changes the expected lines
    // below.
    return l.left_key + "|" + l.left_size + "|" + l.right_key + "|" + l.right_size + " " +
           std::to_string(static_cast<int>(l.mark));
  };
  // Lines come sorted by key. The first setting brings in the time: without it n.txt counts as
  // equal (0) because both sizes are 5, with it the newer left side gets mark 2. The last setting
  // hides equal pairs, which leaves only.txt, the one line with mark 1 and an empty right side.
  const std::vector<Case> cases = {
      {{false, 1, false}, {"n.txt|5|n.txt|5 0", "only.txt|7|| 1", "sub/x.txt|5|sub/x.txt|5 0"}},
      {{false, 1, true}, {"only.txt|7|| 1"}},
      {{true, 1, false}, {"n.txt|5|n.txt|5 2", "only.txt|7|| 1", "sub/x.txt|5|sub/x.txt|5 0"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : search_comparison_build(model, c.settings)) got.push_back(line_text(l));
    EXPECT_EQ(got, c.lines);
  }

  SearchComparison view;
  const SearchComparisonSettings settings{};
  view.lines(model, settings);
  // Same model and same settings, so the second call must reuse the lines already built.
  view.lines(model, settings);
  EXPECT_EQ(view.builds(), 1u);
  model.local_rows.pop_back();
  // The generation goes up together with the change to the rows, as the view's cue to build again.
  // Without only.txt two lines remain, n.txt and sub/x.txt.
  ++model.local_generation;
  EXPECT_EQ(view.lines(model, settings).size(), 2u);
  EXPECT_EQ(view.builds(), 2u);
}

// --- The window over a scripted tab -------------------------------------------------------

struct FindWindow : ScriptedEventsFixture {
  // Filled in by SetUp, since the scripted session can be made only once the window's state
  // exists.
  std::optional<ScriptedTab> scripted;
  // Every path serve() has answered, in order and for the whole test; it is not cleared between
  // searches.
  std::vector<std::string> listed;
  // The scripted server: folders by path; "up" in /pub/docs links back to /pub.
  std::map<std::string, std::vector<DirEntry>> tree;

  // The base SetUp must come first, as it creates the state used here. The tab is then made to
  // look connected without any login: a search needs the Connected state, and the server type
  // decides how folder texts are parsed. The id 9001 must match the one serve() sends its events
  // under.
  void SetUp() override {
    ScriptedEventsFixture::SetUp();
    scripted = script_tab(*state, state->active(), 9001);
    ConnectionTab& tab = state->active();
    core::Site site = closed_port_site("", closed_port);
    site.server.server_type = core::ServerType::Unix;
    tab.site = site;
    tab.state = TabConnectionState::Connected;
    tab.remote_path = unix_path("/pub");
    // The link is marked both as a folder and as a link, so only the link flag can keep the walk
    // from entering it.
    DirEntry up = entry("up", true);
    up.is_link = true;
    tree = {{"/pub", {entry("docs", true), entry("a.txt"), entry("sub", true)}},
            {"/pub/docs", {entry("readme.txt"), up, entry("b.bin")}},
            {"/pub/sub", {entry("docs.txt")}}};
  }

  // The returned reference points into state->dialogs and is good only while the dialog stays
  // there. EXPECT_NE is used because the ASSERT_ macros need a function that returns void.
  SearchDialog& open() {
    gui_open_remote_search(state->services, state->workspace, state->dialogs);
    auto* dialog = dynamic_cast<SearchDialog*>(state->dialogs.back().get());
    EXPECT_NE(dialog, nullptr);
    return *dialog;
  }

  // Answers what the tab's session was sent, `rounds` times at most, one frame each.
  void serve(int rounds = 50) {
    // Commands are taken first, answered, and then one frame lets the window react, which may send
    // the next command. Each round therefore carries a walk one step further, and serve(1) stops
    // it right after its first folder. The loop ends early once nothing was sent, so 50 is only a
    // ceiling against a walk that never ends.
    for (int round = 0; round < rounds; ++round) {
      auto commands = scripted->sent();
      if (commands.empty()) return;
      for (const auto& command : commands) {
        const auto* list = std::get_if<engine::ListCommand>(&command);
        // Commands other than a listing are taken from the channel and left unanswered.
        if (list == nullptr) continue;
        const std::string path = core::server_path_display(list->path);
        listed.push_back(path);
        engine::DirListing listing;
        listing.path = list->path;
        // "/pub/docs/up" is 12 characters long, so "/pub/docs/up/sub" is served as "/pub/sub". A
        // walk that wrongly followed the link would find real entries there and show up in
        // `listed`.
        const std::string real = path.starts_with("/pub/docs/up") ? "/pub" + path.substr(12) : path;
        // An unknown path gets an empty listing that still finishes with Ok, not an error.
        if (auto found = tree.find(real); found != tree.end()) listing.entries = found->second;
        send(9001, engine::Listing{std::move(listing)});
        send(9001, engine::CommandFinished{engine::CommandKind::List, engine::CommandResult::Ok});
      }
      frame();
    }
  }

  // A row without a server folder must have a local one, as that optional is read unchecked.
  static std::vector<std::string> names(const std::vector<SearchRow>& rows) {
    std::vector<std::string> out;
    for (const SearchRow& row : rows) {
      std::string where = row.server_folder ? core::server_path_display(*row.server_folder)
                                            : row.local_folder->string();
      out.push_back(where + " " + row.name);
    }
    return out;
  }
};

TEST_F(FindWindow, OpensOverTheActiveTabAndWalksTheServerWithoutEnteringLinks) {
  core::options_set_string(*state->services.options, OptionId::SearchWindowSize, "x,800,600");
  SearchDialog& dialog = open();
  SearchModel& model = dialog.model();
  EXPECT_EQ(model.mode, SearchMode::Server);
  EXPECT_EQ(model.server_folder_text, "/pub");
  EXPECT_EQ(dialog.default_size(), (std::pair<float, float>{800, 600}));
  // "docs" narrows the matches but not the walk: /pub/sub does not match, yet it has to be listed
  // for docs.txt inside it to be found.
  model.filter.conditions = {condition(FilterKind::Path, 0, "docs")};
  search_start(model, state->services, state->workspace);
  ASSERT_FALSE(model.message) << *model.message;
  EXPECT_TRUE(search_searching(model));
  serve();
  search_take_results(model, state->workspace);
  EXPECT_FALSE(search_searching(model));
  // Breadth first; the link back to /pub is never listed; Path sees folder and name.
  EXPECT_EQ(listed, (std::vector<std::string>{"/pub", "/pub/docs", "/pub/sub"}));
  // The link "up" is itself a match, since its path contains "docs"; it is just not entered.
  EXPECT_EQ(names(model.server_rows),
            (std::vector<std::string>{"/pub docs", "/pub/docs readme.txt", "/pub/docs up",
                                      "/pub/docs b.bin", "/pub/sub docs.txt"}));
}

TEST_F(FindWindow, FindRefusesAndChangesNothingElse) {
  SearchDialog& dialog = open();
  SearchModel& model = dialog.model();
  // A row from an earlier search shows that a refusal comes before the old results are cleared.
  model.server_rows = {server_row("/old", "kept")};
  struct Case {
    const char* what;
    std::function<void()> arrange;
    SearchMode mode;
    std::string message;
  };
  // The arrange functions capture by reference and run later, inside the loop. With
  // SearchMode::Both a missing connection refuses the whole search, so the walk of this computer
  // does not start either. The last case also shows that "~" stands for the home folder.
  const std::vector<Case> cases = {
      {"busy", [&] { scripted->set_busy(true); }, SearchMode::Server,
       "The server is still busy. Try again in a moment."},
      {"not a path", [&] { model.server_folder_text = "relative/dir"; }, SearchMode::Server,
       "That isn't a folder on this server."},
      {"not connected", [&] { state->active().state = TabConnectionState::NotConnected; },
       SearchMode::Both, "Not connected."},
      {"local folder missing", [&] { model.local_folder_text = "~/missing"; }, SearchMode::Local,
       (home.path() / "missing").string() + " is not a folder."},
  };
  for (const Case& c : cases) {
    // Everything a case may have altered is put back before its own change is applied, so that
    // each refusal has a single cause.
    scripted->set_busy(false);
    state->active().state = TabConnectionState::Connected;
    model.server_folder_text = "/pub";
    model.local_folder_text = home.path().string();
    c.arrange();
    model.mode = c.mode;
    search_start(model, state->services, state->workspace);
    EXPECT_EQ(model.message, c.message) << c.what;
    EXPECT_FALSE(search_searching(model)) << c.what;
    EXPECT_EQ(names(model.server_rows), std::vector<std::string>{"/old kept"}) << c.what;
    EXPECT_TRUE(scripted->sent().empty()) << c.what;
  }
}

TEST_F(FindWindow, StopAndClosingKeepWhatWasFoundAndAClosedTabEndsTheSearch) {
  SearchDialog& dialog = open();
  SearchModel& model = dialog.model();
  model.filter.conditions.clear();
  search_start(model, state->services, state->workspace);
  serve(1);  // /pub answered; /pub/docs asked for
  search_stop(model, state->services, state->workspace);
  // Stop takes the walk off the tab at once, but the window still counts as searching until
  // search_take_results has run and collected the matches found so far.
  EXPECT_FALSE(state->active().recursive_op);
  search_take_results(model, state->workspace);
  EXPECT_FALSE(search_searching(model));
  EXPECT_EQ(names(model.server_rows),
            (std::vector<std::string>{"/pub docs", "/pub a.txt", "/pub sub"}));
  serve();  // the listing still in flight lands nowhere
  EXPECT_EQ(model.server_rows.size(), 3u);

  // The window's close stops the walk the same way; the next search discards those results.
  search_start(model, state->services, state->workspace);
  ASSERT_TRUE(search_searching(model));
  serve(1);
  // on_close is called directly and the dialog stays in state->dialogs, so `dialog` and `model`
  // can be used further down.
  dialog.on_close(*state);
  EXPECT_FALSE(state->active().recursive_op);
  // The three matches of /pub have not been taken yet and still wait on the tab.
  EXPECT_EQ(state->active().search_results.size(), 3u);
  serve();
  search_take_results(model, state->workspace);

  // A tab closed under a running search: the window says so and stops searching.
  gui_new_tab(state->services, state->sessions, state->workspace, home.path().string());
  state->workspace.active_tab = 0;
  search_start(model, state->services, state->workspace);
  ASSERT_TRUE(search_searching(model));
  gui_close_tab(state->workspace, 0);
  search_take_results(model, state->workspace);
  EXPECT_FALSE(search_searching(model));
  EXPECT_EQ(model.message, "Not connected.");
  // The row and its selection are planted to give the action something to work on; the tab that is
  // left has no connection, so the request ends in a message box.
  model.server_rows = {server_row("/pub", "a.txt")};
  model.server_selection = {0};
  search_run_action(pane_parts(*state), model, SearchSide::Server, SearchAction::CopyLink);
  auto* box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->message(), "Not connected.");
}

TEST_F(FindWindow, SearchesThisComputerOverALinkLoopAndDrawsTheRows) {
  // The Path condition sees the full path, so the temporary folder's own name must not contain
  // "docs"; otherwise b.txt and the link would match as well.
  test::TempDir dir{"quillon-find"};
  test::write_file(dir / "a" / "docs" / "readme.txt", "hello");
  test::write_file(dir / "b.txt", "x");
  std::filesystem::create_directory_symlink(dir.path(), dir / "a" / "loop");
  SearchDialog& dialog = open();
  SearchModel& model = dialog.model();
  model.mode = SearchMode::Local;
  model.local_folder_text = dir.path().string();
  model.filter.conditions = {condition(FilterKind::Path, 0, "docs")};
  search_start(model, state->services, state->workspace);
  ASSERT_FALSE(model.message);
  // The local walk runs while the test polls for its results: at most 500 tries with a pause of 2
  // ms, so about a second before the check below fails.
  for (int i = 0; i < 500 && search_searching(model); ++i) {
    search_take_results(model, state->workspace);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(search_searching(model));
  std::vector<std::string> found = names(model.local_rows);
  // Directory order is not defined, so the rows are sorted before they are compared. A space sorts
  // before a slash, which puts "a docs" ahead of "a/docs readme.txt".
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(dir / "a").string() + " docs",
                                             (dir / "a" / "docs").string() + " readme.txt"}));

  // The window draws the table of this side and the count of both.
  model.server_rows = {server_row("/pub", "stale")};
  HeadlessFrames window;
  const auto scene = ui_scene([&](Ui& ui) { dialog.show(ui, *state); });
  window.run(scene, 2);
  EXPECT_TRUE(window.probe().find("readme.txt"));
  EXPECT_FALSE(window.probe().find("stale"));
  EXPECT_TRUE(window.probe().find("3 matches"));
  EXPECT_TRUE(window.probe().find("Find"));
}

TEST_F(FindWindow, TheConditionsCardEditsTheFilter) {
  SearchDialog& dialog = open();
  SearchModel& model = dialog.model();
  HeadlessFrames window;
  const auto scene = ui_scene([&](Ui& ui) { dialog.show(ui, *state); });
  // "abc" reads as permission 0, so every box starts out unticked.
  model.filter.conditions = {condition(FilterKind::Permission, 0, "abc")};
  window.run(scene);
  for (const char* box : {"u r", "u w", "u x", "g r", "o x"}) {
    ASSERT_TRUE(window.probe().find(box)) << box;
    EXPECT_FALSE(window.probe().find(box)->selected) << box;
  }
  ASSERT_TRUE(window.click("u r", scene));
  // A tick has to update the text and the parsed number together, because the filter's text is
  // what the user sees and the number is its parsed form.
  EXPECT_EQ(model.filter.conditions[0].value, "256");
  EXPECT_EQ(model.filter.conditions[0].number, 256);
  ASSERT_TRUE(window.click("Remove this condition", scene));
  EXPECT_TRUE(model.filter.conditions.empty());
  ASSERT_TRUE(window.click("Add a condition", scene));
  ASSERT_EQ(model.filter.conditions.size(), 1u);
  EXPECT_EQ(model.filter.conditions[0].kind, FilterKind::Filename);
  model.filter.conditions[0].value = "abc";
  // Text typed for one kind means nothing to another, so changing the kind clears the value.
  EXPECT_TRUE(search_condition_set_kind(model.filter.conditions[0], FilterKind::Filesize));
  EXPECT_EQ(model.filter.conditions[0].value, "");
  // The model was changed directly, so another frame is needed before the new kind's choices can
  // be found.
  window.run(scene);
  EXPECT_TRUE(window.probe().find("greater than"));
}

TEST_F(FindWindow, ActionsOnTheSelectedRows) {
  SearchDialog& dialog = open();
  SearchModel& model = dialog.model();
  // The selections below are indexes into this list, so its order matters.
  model.server_rows = {server_row("/pub", "a.txt"), server_row("/pub/sub", "b c.txt"),
                       server_row("/pub", "d.txt")};
  // The download plan cuts this base off each row's folder, which is how /pub/sub becomes "sub"
  // under the target.
  model.server_base = unix_path("/pub");

  // Copy link: one link per row, no trailing newline.
  model.server_selection = {0, 1};
  search_run_action(pane_parts(*state), model, SearchSide::Server, SearchAction::CopyLink);
  // The links land in the active tab's pane state as pending clipboard text, where the test can
  // read them.
  const auto& clip = tab_panes(*state->services.options, state->active()).pending_clipboard;
  ASSERT_TRUE(clip);
  const auto port = std::to_string(closed_port);
  EXPECT_EQ(*clip, "ftp://127.0.0.1:" + port + "/pub/a.txt\nftp://127.0.0.1:" + port +
                       "/pub/sub/b%20c.txt");

  // Delete on the server asks with the count; No deletes nothing.
  model.server_selection = {0, 2};
  search_run_action(pane_parts(*state), model, SearchSide::Server, SearchAction::Delete);
  auto* box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->message(), "Delete 2 items from the server?");
  box->answer(*state, MessageBoxReply::No);
  EXPECT_TRUE(scripted->sent().empty());

  // Local rows: No leaves the files on disk, the list goes either way.
  test::TempDir dir{"quillon-find"};
  test::write_file(dir / "keep.txt", "x");
  SearchRow local;
  local.name = "keep.txt";
  local.local_folder = dir.path();
  model.local_rows = {local};
  model.local_selection = {0};
  search_run_action(pane_parts(*state), model, SearchSide::Local, SearchAction::Delete);
  // Checked before the question is answered: the row leaves the list as soon as Delete is chosen.
  EXPECT_TRUE(model.local_rows.empty());
  box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
  ASSERT_NE(box, nullptr);
  box->answer(*state, MessageBoxReply::No);
  EXPECT_TRUE(std::filesystem::exists(dir / "keep.txt"));

  // Download opens the dialog; a target that is a file keeps it open with the message.
  model.server_selection = {1};
  search_run_action(pane_parts(*state), model, SearchSide::Server, SearchAction::Download);
  auto* download = dynamic_cast<DownloadMatchesDialog*>(state->dialogs.back().get());
  ASSERT_NE(download, nullptr);
  download->target() = (dir / "keep.txt").string();
  // False means the dialog stays open, so the same pointer is used again after the target is
  // corrected.
  EXPECT_FALSE(download->download(pane_parts(*state)));
  box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->message(), (dir / "keep.txt").string() + " isn't a folder.");
  download->target() = dir.path().string();
  EXPECT_TRUE(download->download(pane_parts(*state)));
  std::vector<std::string> queued;
  // Queue groups are searched by remote name, and the exact comparison also proves that the
  // refused first attempt queued nothing: a second entry for "b c.txt" would make the lists
  // differ.
  for (const auto& group : queue::queue_groups(state->workspace.queue)) {
    for (const auto& item : group.items) {
      if (item.remote_name == "b c.txt") queued.push_back(item.local_path + " " + item.remote_name);
    }
  }
  EXPECT_EQ(queued, (std::vector<std::string>{(dir / "sub" / "b c.txt").string() + " b c.txt"}));
  EXPECT_TRUE(state->workspace.queue.processing);
}

}  // namespace
}  // namespace quillon::gui::testing::search_checks
