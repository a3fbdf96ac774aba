// The access-rights window: the mode text and its grid, the merge into listed bits (special
// bits kept), the window opened from the remote pane's selection, "Apply" sending one chmod per
// entry and a recursive walk per folder whose descendants keep the cells left unchanged.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/remote/access_rights.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/headless_frames.hpp"
#include "scripted_tab.hpp"
#include "support/server_paths.hpp"

namespace quillon::gui::testing {
namespace {

using K = AppCommandKind;

using quillon::test::unix_path;

// The folder flag is passed apart from the permission text, so a test can list a folder whose bits
// are unknown, as entry y does in the walk limited to folders.
engine::DirEntry entry(std::string name, std::string permissions, bool folder = false) {
  engine::DirEntry e;
  e.name = std::move(name);
  e.permissions = std::move(permissions);
  e.is_dir = folder;
  return e;
}

// Flattens a command to one line so that whole sequences compare as strings: a chmod of "a" in
// /w/d to 745 becomes "/w/d/a 745". A command of another kind turns into "other" instead of being
// dropped, so an unexpected one breaks the comparison.
std::string chmod_line(const engine::EngineCommand& command) {
  if (const auto* list = std::get_if<engine::ListCommand>(&command)) {
    return "list " + core::server_path_display(list->path);
  }
  const auto* c = std::get_if<engine::ChmodCommand>(&command);
  if (c == nullptr) return "other";
  return core::server_path_format_file(c->directory, c->name) + " " + c->permissions;
}

TEST(ChmodBits, ParseTextsAndMergeIntoListedModes) {
  struct Parse {
    std::string text;
    std::optional<std::string> back;  // the grid written back as text
  };
  // Surrounding blanks and the case of the x don't matter. A fourth digit is taken only as a
  // leading 0: "0755" reads as 755 while "1755" is refused, so special bits can't be typed here.
  for (const Parse& c : std::vector<Parse>{{"755", "755"},
                                           {"0755", "755"},
                                           {" \t755 ", "755"},
                                           {"7x5", "7x5"},
                                           {"XX0", "xx0"},
                                           {"000", "000"},
                                           {"75", std::nullopt},
                                           {"07555", std::nullopt},
                                           {"1755", std::nullopt},
                                           {"8xx", std::nullopt},
                                           {"7y5", std::nullopt},
                                           {"", std::nullopt}}) {
    // A refused text and a wrongly read one both fail here, since the two sides are compared as
    // optionals.
    const auto grid = chmod_parse_octal(c.text);
    EXPECT_EQ(grid ? std::optional(chmod_grid_text(*grid)) : std::nullopt, c.back) << c.text;
  }

  struct Merge {
    std::uint32_t mode;
    std::string text;
    std::string sent;
  };
  // An x takes the whole digit from the listed mode: 0600 with "x44" keeps the 6 and gives 644. A
  // special digit is put in front only when it isn't zero, and mode 0 with "007" still yields
  // three digits.
  for (const Merge& c : std::vector<Merge>{{0644, "755", "755"},
                                           {0600, "x44", "644"},
                                           {0751, "7x5", "755"},
                                           {0640, "6x4", "644"},
                                           {0, "007", "007"},
                                           {04755, "xxx", "4755"},  // setuid kept
                                           {02775, "750", "2750"},
                                           {01777, "x00", "1700"},
                                           {0100644, "xxx", "644"}}) {  // file type bits dropped
    // The parse result is used without a check, so each text in this table has to be a valid mode.
    EXPECT_EQ(chmod_apply_bits(c.mode, *chmod_parse_octal(c.text)), c.sent)
        << std::oct << c.mode << " " << c.text;
  }
}

TEST(ChmodBits, SharedGridHeadingAndClicks) {
  // 0644 and 0600 agree on the owner's cells and differ only in read for group and others. Those
  // two cells become 2 (unchanged), and a class holding such a cell is written as x, which gives
  // "6xx".
  auto model = access_rights_model_new(unix_path("/w"), {{"a", false, 0644}, {"b", false, 0600}});
  EXPECT_EQ(model.mode_text, "6xx");
  EXPECT_EQ(model.grid, (PermissionGrid{1, 1, 0, 2, 0, 0, 2, 0, 0}));
  access_rights_toggle(model, 3);  // an unchanged cell ticks
  access_rights_toggle(model, 0);  // a ticked cell clears
  EXPECT_EQ(model.grid[3], kCellOn);
  EXPECT_EQ(model.grid[0], kCellOff);
  // The group is now read only, 4, and the owner lost read, 6 - 4 = 2. The others still hold an
  // unchanged cell and stay x.
  EXPECT_EQ(model.mode_text, "24x");

  model.mode_text = "7y";
  access_rights_text_edited(model);  // not a mode: the grid stays
  EXPECT_EQ(model.grid[3], kCellOn);
  model.mode_text = "7x5";
  access_rights_text_edited(model);
  // The x sets all three group cells to unchanged, dropping the tick that cell 3 got above.
  EXPECT_EQ(model.grid, (PermissionGrid{1, 1, 1, 2, 2, 2, 1, 0, 1}));

  struct Heading {
    std::vector<AccessEntry> entries;
    std::string text;
  };
  // The name is shown only for a single entry. With more, the kinds are counted, a kind with no
  // entries is left out, and the plural is used even for one.
  for (const Heading& c :
       std::vector<Heading>{{{{"one.txt", false, 0}}, "one.txt"},
                            {{{"dir", true, 0}}, "dir"},
                            {{{"a", false, 0}, {"b", true, 0}}, "1 files and 1 folders"},
                            {{{"a", false, 0}, {"b", false, 0}}, "2 files"},
                            {{{"a", true, 0}, {"b", true, 0}}, "2 folders"}}) {
    EXPECT_EQ(access_rights_heading(c.entries), c.text);
  }
}

// A recursive walk carrying the grid's text merges the changed cells into each descendant's
// own bits; one whose listing shows no bits is left alone while cells are kept.
TEST(ChmodBits, RecursiveWalkMergesTheGridIntoEachDescendant) {
  // The two flags say whether files and folders get the new rights; the text stays unmerged
  // because each descendant fills the x from its own bits.
  RecursivePermissions permissions{true, true, "7x5"};
  auto op = recursive_op_new(RecursiveKind::Permissions, unix_path("/w/d"), nullptr, false, {},
                             permissions);
  auto first = recursive_op_next_command(op);
  // The walk has to list the folder before it can change anything, since the bits to keep come
  // from the listing.
  ASSERT_TRUE(first && std::holds_alternative<engine::ListCommand>(*first));
  engine::DirListing listing;
  listing.path = unix_path("/w/d");
  // The permission texts come with and without the octal form in brackets, and both must be
  // understood.
  listing.entries = {entry("a", "-rw-r----- (0640)"), entry("s", "-rwsr-xr-x"),
                     entry("sub", "drwxrwx---", true), entry("odd", "")};
  recursive_op_take_listing(op, listing, listing.path);
  std::vector<std::string> lines;
  // Runs the walk until it has no more commands. A list command has to be answered with a listing
  // before the next command is asked for; the only one expected here is for "sub", so the answer
  // is fixed.
  while (auto command = recursive_op_next_command(op)) {
    if (std::holds_alternative<engine::ListCommand>(*command)) {
      listing.path = unix_path("/w/d/sub");
      listing.entries = {entry("f", "-r--------")};
      recursive_op_take_listing(op, listing, listing.path);
      continue;
    }
    lines.push_back(chmod_line(*command));
  }
  // With 7x5, 0640 keeps its group 4 and becomes 745, 0770 becomes 775 and 0400 becomes 705; "s"
  // keeps its setuid bit. "odd" has no line because its x can't be filled, and /w/d itself has
  // none because the walk changes only what is inside.
  EXPECT_EQ(lines, (std::vector<std::string>{"/w/d/a 745", "/w/d/s 4755", "/w/d/sub 775",
                                             "/w/d/sub/f 705"}));

  // A grid without unchanged cells is exact even for an entry whose bits are unknown; only
  // folders get it when the walk is limited to them.
  auto folders_only = recursive_op_new(RecursiveKind::Permissions, unix_path("/w/d"), nullptr,
                                       false, {}, {false, true, "750"});
  (void)recursive_op_next_command(folders_only);
  listing.path = unix_path("/w/d");
  listing.entries = {entry("x", ""), entry("y", "", true)};
  recursive_op_take_listing(folders_only, listing, listing.path);
  // The first command after the listing is already the one for y, so the file x was passed over.
  auto command = recursive_op_next_command(folders_only);
  ASSERT_TRUE(command);
  EXPECT_EQ(chmod_line(*command), "/w/d/y 750");
}

// Puts a connected tab with a ready listing together by hand, so the window can be opened at once
// and the commands it sends can be read back from the script.
struct AccessRights : AppFixture {
  std::unique_ptr<AppState> app;
  // Optional because it can only be built once the app has started; declared after the app, it is
  // also destroyed before it.
  std::optional<ScriptedTab> scripted;

  void SetUp() override {
    app = start();
    ASSERT_TRUE(app);
    scripted.emplace(script_tab(*app, app->active(), 91));
    ConnectionTab& tab = app->active();
    tab.state = TabConnectionState::Connected;
    tab.site = closed_port_site("Files", closed_port);
    tab.remote_path = unix_path("/pub");
    engine::DirListing l;
    l.path = *tab.remote_path;
    l.entries = {entry("run.sh", "-rwsr-xr-x"), entry("notes", "-rw-r--r-- (0644)"),
                 entry("docs", "drwxr-x---", true)};
    tab.remote_listing = std::move(l);
  }
  // Null both when no window is open and when the top one is of another type, such as a message
  // box.
  AccessRightsDialog* dialog() {
    return app->dialogs.empty() ? nullptr
                                : dynamic_cast<AccessRightsDialog*>(app->dialogs.back().get());
  }
  // Covers everything sent since the set-up, not just what came after the last call.
  std::vector<std::string> sent_lines() {
    std::vector<std::string> out;
    for (const auto& command : scripted->sent()) out.push_back(chmod_line(command));
    return out;
  }
};

TEST_F(AccessRights, OpensOnlyWithASelectionAndApplyingUnchangedKeepsSpecialBits) {
  gui_execute_command(*app, AppCommand::plain(K::RemoteChmod));
  EXPECT_EQ(dialog(), nullptr);  // nothing selected
  app->active().remote_selection = {"run.sh"};
  gui_execute_command(*app, AppCommand::plain(K::RemoteChmod));
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->title(), "Access rights");
  // The text leaves out the setuid bit of rwsr-xr-x; only the merge on "Apply" brings it back, as
  // 4755.
  EXPECT_EQ(dialog()->model().mode_text, "755");

  HeadlessFrames window;
  bool done = false;
  auto* d = dialog();
  // show() stands first so that the window is drawn in every frame, even after done is set; the
  // "or" keeps a true result from being lost in a later frame.
  const auto scene = ui_scene([&](Ui& ui) { done = d->show(ui, *app) || done; });
  window.run(scene);
  EXPECT_NE(window.probe().find("run.sh"), nullptr);
  // The choice is offered only when the selection holds a folder.
  EXPECT_EQ(window.probe().find("Also change what's inside the folders"), nullptr);
  ASSERT_TRUE(window.click("Apply", scene));
  EXPECT_TRUE(done);
  EXPECT_EQ(sent_lines(), (std::vector<std::string>{"/pub/run.sh 4755"}));
}

TEST_F(AccessRights, TickBoxesAndTextDriveEachOtherAndABadTextIsRefused) {
  app->active().remote_selection = {"notes", "docs"};
  gui_open_access_rights(pane_parts(window_parts(*app)));
  auto* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->model().mode_text, "xxx");  // rwxr-x--- and rw-r--r-- differ in every class
  EXPECT_EQ(d->model().grid[2], kCellUnchanged);
  HeadlessFrames window;
  bool done = false;
  const auto scene = ui_scene([&](Ui& ui) { done = d->show(ui, *app) || done; });
  window.run(scene);
  EXPECT_NE(window.probe().find("1 files and 1 folders"), nullptr);
  EXPECT_FALSE(window.probe().find("Folders")->enabled);  // until recursion is ticked
  ASSERT_TRUE(window.click("Owner Run", scene));
  EXPECT_EQ(d->model().grid[2], kCellOn);
  // Read and write were already on for both entries, so ticking Run completes the owner's 7.
  EXPECT_EQ(d->model().mode_text, "7xx");
  ASSERT_TRUE(window.click("Group Read", scene));  // shared and on: cleared
  EXPECT_EQ(d->model().grid[3], kCellOff);
  // A clicked cell moves between on and off.
  ASSERT_TRUE(window.click("Group Read", scene));
  EXPECT_EQ(d->model().grid[3], kCellOn);

  // Set without access_rights_text_edited, so the grid still holds valid cells. "Apply" has to
  // check the text itself and must not fall back on the grid.
  d->model().mode_text = "9x";
  ASSERT_TRUE(window.click("Apply", scene));
  EXPECT_FALSE(done);
  const auto* box = dynamic_cast<MessageBox*>(app->dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(scripted->sent().empty());
  // Takes the message box away so that the access-rights window is on top again.
  app->dialogs.pop_back();

  d->model().mode_text = "7x0";
  access_rights_text_edited(d->model());
  window.run(scene);
  ASSERT_TRUE(window.click("Also change what's inside the folders", scene));
  // Choosing "Files" leaves the folders out of the walk. The selected folder itself is still
  // changed, by its own chmod.
  ASSERT_TRUE(window.click("Files", scene));
  ASSERT_TRUE(window.click("Apply", scene));
  EXPECT_TRUE(done);
  // The walk of the folder starts at once on the idle tab, carrying the grid.
  EXPECT_EQ(sent_lines(),
            (std::vector<std::string>{"/pub/notes 740", "/pub/docs 750", "list /pub/docs"}));
  ASSERT_TRUE(app->active().recursive_op);
  // The walk holds the typed 7x0 and not the 750 worked out for docs, so each file inside keeps
  // its own group digit.
  const RecursiveOperation& op = *app->active().recursive_op;
  EXPECT_TRUE(op.permissions.apply_to_files);
  EXPECT_FALSE(op.permissions.apply_to_folders);
  EXPECT_EQ(op.permissions.permissions, "7x0");
}

}  // namespace
}  // namespace quillon::gui::testing
