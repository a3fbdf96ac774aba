// The dialog widgets: the button row's Enter rule, clamped number fields, masked password
// fields, combos, label columns, locked option rows, menus of action items, path fields and
// the site-tree search.
#include "gui/dialogs/dialog_widgets.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <map>
#include <set>

#include "gui/shell/headless_frames.hpp"
#include "gui/widgets/ui.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;

// The tests draw widgets through HeadlessFrames, which runs a scene made by ui_scene and keeps a
// probe of the widgets it drew. A scene's lambda captures the test's locals by reference, so a
// widget's result lands in a variable that is checked after the frame. A key given with press
// takes effect in the run that follows, while click is handed the scene and runs it itself. Rules
// that need no drawing, such as the Enter rule, label trimming and eliding, are called directly
// with tables of cases.
TEST(DialogButtons, EnterRule) {
  // clicked and want are button positions counted from the left, and presses is the number of
  // Enter presses in one frame. The answer to Enter is position 0 whatever the count, so three
  // presses still give one result.
  struct Case {
    std::optional<std::size_t> clicked;
    bool allowed;
    bool enabled;
    std::size_t presses;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true, 1, 0},              // Enter picks the default
      {std::nullopt, true, true, 3, 0},              // repeats of a held key are presses too
      {std::nullopt, false, true, 1, std::nullopt},  // the rule is off
      {std::nullopt, true, false, 1, std::nullopt},  // the area takes no input
      {std::nullopt, true, true, 0, std::nullopt},   // no press (a release is none)
      {1, true, true, 1, 1},                         // a click wins over Enter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dialog_buttons_result(c.clicked, c.allowed, c.enabled, c.presses), c.want);
  }
}

TEST(DialogButtons, RowReadsInLabelOrderWithTheDefaultLeftmost) {
  HeadlessFrames window;
  std::optional<std::size_t> got;
  const std::array<std::string_view, 2> labels = {"Apply", "Cancel"};
  bool enabled = true;
  // A function that builds a scene, not one fixed scene: enabled is an argument of ui_scene, so
  // each call to scene() passes the value it has at that moment.
  const auto scene = [&] {
    return ui_scene([&](Ui& ui) { got = gui_dialog_buttons(ui, labels, true); }, enabled);
  };
  window.run(scene());
  const WidgetRecord* apply = window.probe().find("Apply");
  const WidgetRecord* cancel = window.probe().find("Cancel");
  ASSERT_TRUE(apply && cancel);
  EXPECT_EQ(apply->role, WidgetRole::PrimaryButton);
  EXPECT_EQ(cancel->role, WidgetRole::Button);
  EXPECT_LT(apply->rect.max.x, cancel->rect.min.x);
  // 76 by 26 points is a lower bound, which leaves room for a longer label to widen its button.
  EXPECT_GE(apply->rect.max.x - apply->rect.min.x, 76.0f);
  EXPECT_GE(apply->rect.max.y - apply->rect.min.y, 26.0f);

  window.press({Key::Enter});
  window.run(scene());
  EXPECT_EQ(got, 0u);
  // A second frame without a new key must give nothing again. The result lasts for the frame of
  // the press, so a caller that acts on it acts once.
  window.run(scene());
  EXPECT_EQ(got, std::nullopt);

  // Enter while a button is clicked: the clicked one.
  ASSERT_TRUE(window.click("Cancel", scene()));
  EXPECT_EQ(got, 1u);

  // got still holds 1 from the click, so the check below also shows that a disabled row overwrites
  // the result with none.
  enabled = false;
  window.press({Key::Enter});
  window.run(scene());
  EXPECT_EQ(got, std::nullopt);

  // One label: one accent button, which Enter picks.
  const std::array<std::string_view, 1> one = {"OK"};
  std::optional<std::size_t> single;
  window.press({Key::Enter});
  window.run(ui_scene([&](Ui& ui) { single = gui_dialog_buttons(ui, one, true); }));
  EXPECT_EQ(single, 0u);
  EXPECT_EQ(window.probe().count(WidgetRole::PrimaryButton), 1u);
}

TEST(DialogButtons, CancelContinueRow) {
  HeadlessFrames window;
  // -1 is none of the row's three answers: 2 while nothing is chosen, 1 for Continue and 0 for
  // Cancel. A row that was not drawn would therefore be noticed.
  int got = -1;
  const auto scene = ui_scene([&](Ui& ui) { got = gui_cancel_continue_row(ui); });
  window.run(scene);
  EXPECT_EQ(got, 2);
  EXPECT_LT(window.probe().find("Continue")->rect.max.x, window.probe().find("Cancel")->rect.min.x);
  window.press({Key::Enter});
  window.run(scene);
  EXPECT_EQ(got, 1);
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_EQ(got, 0);
}

// Types into a drag field: Ctrl+click turns it into a text field, then the text and Enter.
void type_into_number(HeadlessFrames& window, const FrameScene& scene, std::string_view id,
                      std::string_view text) {
  // The field has to be drawn once before the probe knows its rectangle.
  window.run(scene);
  const WidgetRecord* field = window.probe().find(id);
  ASSERT_NE(field, nullptr);
  window.hold_ctrl(true);
  window.click_at(field->rect.center(), scene);
  // Ctrl is released before the text is typed, because ImGui takes keys pressed with Ctrl as
  // shortcuts and not as characters.
  window.hold_ctrl(false);
  window.run(scene);
  // The text field starts with the whole value selected: typing replaces it.
  window.type(text);
  window.run(scene);
  window.press({Key::Enter});
  // One frame handles Enter and one more follows, so the caller reads the value after it was
  // committed.
  window.run(scene, 2);
}

TEST(NumberField, ClampsWhatIsTypedAndWhatItIsGiven) {
  // An empty typed text means that the field is only drawn. That alone must pull the value into
  // range: with the range 1 to 65535, a start of 0 becomes 1 without any input.
  struct Case {
    std::int64_t min, max, start;
    std::string_view typed;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {0, 999999999, 0, "1000000000", 999999999},  // the download limit's top
      {1, 65535, 0, "", 1},                        // a port below the range is raised
      {1, 65535, 21, "70000", 65535},
      {0, 999999999, 5, "250", 250},
  };
  for (const Case& c : cases) {
    // A new window for each case keeps focus and a half-finished edit from reaching the next one.
    HeadlessFrames window;
    std::int64_t value = c.start;
    const auto scene = ui_scene([&](Ui& ui) {
      ImGui::SetCursorPos(ImVec2(20, 40));
      gui_number_field(ui, "n", value, c.min, c.max, " KiB/s", 200);
    });
    if (!c.typed.empty()) {
      // Select all before typing, so the typed text replaces the old value.
      type_into_number(window, scene, "n", c.typed);
    } else {
      window.run(scene);
    }
    EXPECT_EQ(value, c.want) << c.typed;
  }
}

// The glyphs drawn inside a rectangle, found by their atlas coordinates.
std::set<ImWchar> glyphs_in(const Rect& rect) {
  // Keyed by the texture coordinates of a glyph's top left corner. ImGui copies these floats
  // unchanged into the vertices it emits, so an exact comparison works and one corner of each
  // unclipped character finds its entry.
  std::map<std::pair<float, float>, ImWchar> by_uv;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (ImFont* font : atlas->Fonts) {
    for (const ImFontGlyph& glyph : font->Glyphs) by_uv[{glyph.U0, glyph.V0}] = glyph.Codepoint;
  }
  std::set<ImWchar> found;
  // ImGui's draw data describes the frame rendered last, so this function must be called after a
  // run and before the next frame starts.
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawVert& v : list->VtxBuffer) {
      if (v.pos.x < rect.min.x || v.pos.x > rect.max.x || v.pos.y < rect.min.y ||
          v.pos.y > rect.max.y) {
        continue;
      }
      // The other corners of a character and the vertices of plain shapes are expected to miss the
      // map, which is why a miss is skipped.
      if (auto it = by_uv.find({v.uv.x, v.uv.y}); it != by_uv.end()) found.insert(it->second);
    }
  }
  return found;
}

TEST(PasswordRow, NeverShowsThePasswordInClear) {
  HeadlessFrames window;
  // Both fields hold the same text, so the plain user field serves as the control for the masked
  // one.
  std::string password = "hunter2";
  std::string user = "hunter2";
  window.run(ui_scene([&](Ui& ui) {
    gui_text_row(ui, "User", user);
    gui_password_row(ui, "Password", password);
  }));
  const std::set<ImWchar> shown_user =
      glyphs_in(window.probe().find("User", WidgetRole::TextField)->rect);
  const std::set<ImWchar> shown_password =
      glyphs_in(window.probe().find("Password", WidgetRole::TextField)->rect);
  EXPECT_TRUE(shown_user.contains('h') && shown_user.contains('2'));  // the check sees text
  // Something must be drawn in the field. Without this check a blank field would pass the loop
  // below.
  EXPECT_FALSE(shown_password.empty());
  for (ImWchar c : std::string_view("hunter2")) EXPECT_FALSE(shown_password.contains(c)) << char(c);
  // Labels sit in a 96-point column; the field starts after it.
  const WidgetRecord* label = window.probe().find("Password", WidgetRole::Label);
  EXPECT_NEAR(
      window.probe().find("Password", WidgetRole::TextField)->rect.min.x - label->rect.min.x, 96.0f,
      0.5f);
}

TEST(Combos, FacesAndOrder) {
  EXPECT_EQ(file_exists_action_text(4), "Rename");
  EXPECT_EQ(file_exists_action_text(9), "");
  // The order table maps a position in the list to an action number, so position 6 holds action 4,
  // "Rename".
  EXPECT_EQ(kFileExistsActionOrder[6], 4);  // second to last
  HeadlessFrames window;
  // 7 lies past the two items. The combo must then show an empty face and leave the index alone
  // until the user picks something.
  std::size_t index = 7;
  const std::vector<std::string> items = {"one", "two"};
  // Starts as true, so the check after the first run proves that the combo returned false.
  bool changed = true;
  std::int64_t action = 4;
  const auto scene = ui_scene([&](Ui& ui) {
    changed = gui_string_combo(ui, "##list", index, items);
    gui_file_exists_action_combo(ui, "fea", action);
  });
  window.run(scene);
  EXPECT_FALSE(changed);
  EXPECT_NE(window.probe().find("", WidgetRole::Other), nullptr);  // an empty face
  EXPECT_NE(window.probe().find("Rename", WidgetRole::Other), nullptr);
  // Open the list and pick "two".
  window.click_at(window.probe().find("", WidgetRole::Other)->rect.center(), scene);
  ASSERT_TRUE(window.click("two", scene, WidgetRole::MenuItem));
  EXPECT_EQ(index, 1u);
}

TEST(FormLabel, TrailingColonsAreDropped) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"User:", "User"}, {"User::", "User"}, {":::", ""}, {"Host", "Host"}, {"a:b:", "a:b"}};
  // Only the run of colons at the end goes: "a:b:" keeps its inner colon, and ":::" is nothing but
  // trailing colons, so an empty label is left.
  for (const auto& [in, want] : cases) EXPECT_EQ(form_label_text(in), want) << in;
}

TEST(PathField, BrowseStartsInTheFolderOrItsParent) {
  test::TempDir dir{"quillon-browse"};
  fs::create_directories(dir / "sub");
  // An existing folder is used as it is; otherwise its direct parent is tried, and no level above
  // that. So "missing.txt" starts in dir, while "gone/missing.txt" gives none because "gone" does
  // not exist either.
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {(dir / "sub").string(), dir / "sub"},
      {(dir / "missing.txt").string(), dir.path()},
      {(dir / "gone" / "missing.txt").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(browse_start_folder(text), want) << text;

  // Without filters "Browse…" asks for a folder, with filters for a file.
  HeadlessFrames window;
  std::string path = (dir / "missing.txt").string();
  std::optional<FilePickerRequest> asked;
  const std::vector<FileTypeFilter> keys = {{"Key files", {"pem", "ppk"}}};
  bool with_filters = false;
  const auto scene = ui_scene([&](Ui& ui) {
    auto r = gui_labeled_row(
        ui, "Key file", path,
        with_filters ? std::span<const FileTypeFilter>(keys) : std::span<const FileTypeFilter>());
    // Stored only when the row returns a request, so a frame without one does not erase what an
    // earlier frame gave.
    if (r.browse) asked = r.browse;
  });
  ASSERT_TRUE(window.click("Browse\xE2\x80\xA6", scene));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->mode, FilePickerMode::Folder);
  EXPECT_EQ(asked->start_folder, dir.path());
  with_filters = true;
  // Cleared so that the second check cannot pass on the request left from the first click.
  asked.reset();
  ASSERT_TRUE(window.click("Browse\xE2\x80\xA6", scene));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->mode, FilePickerMode::Open);
  EXPECT_EQ(asked->filters, keys);
}

storage::SiteNode site(std::string name) {
  core::Site s;
  s.name = std::move(name);
  return storage::SiteNode{std::move(s)};
}

TEST(SiteTreeSearch, SitesByNameFoldersByContent) {
  const storage::SiteNode work{
      storage::SiteFolder{"Website", false, {site("Build Server"), site("Mail")}}};
  const storage::SiteNode named{storage::SiteFolder{"Website", false, {site("Mail")}}};
  const storage::SiteNode empty{storage::SiteFolder{"Build", false, {}}};
  // Two folders deep, with a name outside ASCII: the search has to descend through both folders
  // and ignore case for É as well.
  const storage::SiteNode deep{storage::SiteFolder{
      "Outer", false, {storage::SiteNode{storage::SiteFolder{"Inner", false, {site("ÉCOLE")}}}}}};
  EXPECT_TRUE(site_tree_node_matches(site("Build Server"), "build"));
  EXPECT_TRUE(site_tree_node_matches(work, "SERVER"));
  EXPECT_FALSE(site_tree_node_matches(named, "website"));  // the folder's own name is not tested
  // An empty folder has no site that could match, so it stays out even though its own name fits.
  EXPECT_FALSE(site_tree_node_matches(empty, "build"));
  EXPECT_TRUE(site_tree_node_matches(deep, "école"));
}

TEST(ElidedText, CutsWithAnEllipsis) {
  // One unit per byte makes the sum easy to follow: 7 bytes of text and 3 for the ellipsis are
  // exactly 10, so a result that just fills the width is accepted.
  const auto measure = [](std::string_view text) { return static_cast<float>(text.size()); };
  EXPECT_EQ(elide_text("short", 10, measure), "short");
  // "…" is three bytes wide here, so 10 leaves room for 7 characters.
  EXPECT_EQ(elide_text("a-very-long-name", 10, measure), "a-very-\xE2\x80\xA6");
}

TEST(LockedOptionRow, FadedAndInertWhileANeighbourWorks) {
  auto options = core::options_store_new();
  // Only the inbound limit is locked. The outbound row is drawn in the same scene to show that the
  // fading and blocking end with the locked row.
  core::options_set_locked(*options, core::OptionId::SpeedlimitInbound, "5");
  HeadlessFrames window;
  bool locked_flag = false;
  bool free_flag = false;
  const auto scene = ui_scene([&](Ui& ui) {
    settings_locked_option_row(ui, *options, core::OptionId::SpeedlimitInbound,
                               [&](Ui& inner) { gui_check_box(inner, "locked", locked_flag); });
    settings_locked_option_row(ui, *options, core::OptionId::SpeedlimitOutbound,
                               [&](Ui& inner) { gui_check_box(inner, "free", free_flag); });
  });
  // click succeeds on a disabled widget too, so its result says nothing about the effect. The
  // flags below show whether the box reacted.
  ASSERT_TRUE(window.click("locked", scene));
  ASSERT_TRUE(window.click("free", scene));
  EXPECT_FALSE(locked_flag);
  EXPECT_TRUE(free_flag);
  EXPECT_FALSE(window.probe().find("locked")->enabled);
  EXPECT_TRUE(window.probe().find("free")->enabled);
}

TEST(ActionMenuItems, DisabledItemsCannotBeChosenAndAClickClosesTheMenu) {
  HeadlessFrames window;
  std::optional<int> chosen;
  const std::vector<ActionMenuItem> items = {{"Rename\xE2\x80\xA6", false, 4}, {"Site", true, 1}};
  bool open = true;
  const auto scene = ui_scene([&](Ui& ui) {
    // The popup is opened in the first frame only. Opening it in each frame would bring the menu
    // back after the click had closed it, and the last check would fail.
    if (open) {
      ImGui::OpenPopup("menu");
      open = false;
    }
    if (ImGui::BeginPopup("menu")) {
      gui_action_menu_items(ui, items, chosen);
      ImGui::EndPopup();
    }
  });
  window.run(scene);
  ASSERT_TRUE(window.click("Rename\xE2\x80\xA6", scene));
  // The click on the disabled item left chosen untouched and the menu open, which the click on
  // "Site" below relies on.
  EXPECT_EQ(chosen, std::nullopt);
  EXPECT_FALSE(window.probe().find("Rename\xE2\x80\xA6")->enabled);
  ASSERT_TRUE(window.click("Site", scene));
  EXPECT_EQ(chosen, 1);
  window.run(scene);
  EXPECT_EQ(window.probe().find("Site"), nullptr);  // the menu closed
}

}  // namespace
}  // namespace quillon::gui
