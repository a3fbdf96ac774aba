// The file-exists prompt's pieces: card lines, card width with a long name, the NEWER tag
// only where the caller puts it, and action rows that react only while enabled.
#include "gui/transfers/file_exists_body.hpp"

#include <gtest/gtest.h>

#include "core/size_format.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {
namespace {

TEST(FileCard, LinesForKnownAndUnknownValues) {
  auto options = core::options_store_new();
  FileCard known{"On the server", true, "/srv/a.txt", 1536,
                 std::chrono::system_clock::from_time_t(0)};
  const FileCardLines lines = file_card_lines(known, *options);
  EXPECT_EQ(lines.name, "/srv/a.txt");
  // A size to read at a glance; while the lists count bytes, the exact count beside it.
  struct Size {
    // The text stored in the SizeFormat option. "0" gives binary units with the exact count beside
    // them, while "3" gives the short form alone.
    const char* format;
    std::uint64_t bytes;
    const char* shown;
  };
  // The shown figure is rounded up: 88,964,608 bytes are about 84.84 MiB and read as 84.9. 900
  // bytes get no bracket, because the figure is already exact.
  const Size sizes[] = {
      {"0", 1536, "1.5 KiB (1,536 bytes)"},
      {"0", 209'715'200, "200.0 MiB (209,715,200 bytes)"},
      {"0", 88'964'608, "84.9 MiB (88,964,608 bytes)"},
      {"0", 900, "900 B"},
      {"3", 1536, "2 KB"},
  };
  for (const Size& size : sizes) {
    core::options_set_string(*options, core::OptionId::SizeFormat, size.format);
    known.size = size.bytes;
    EXPECT_EQ(file_card_lines(known, *options).size, size.shown);
  }
  core::options_set_string(*options, core::OptionId::SizeFormat, "0");
  // The text depends on the machine's time zone, so the wanted value comes from the same formatter
  // instead of a fixed string.
  EXPECT_EQ(lines.modified, format_local_datetime(std::chrono::system_clock::from_time_t(0)));
  EXPECT_FALSE(lines.modified.empty());
  // A missing size is put into words, but a missing time leaves its line empty.
  const FileCardLines unknown =
      file_card_lines(FileCard{"Here", false, "a.txt", std::nullopt, std::nullopt, 260}, *options);
  EXPECT_EQ(unknown.size, "Unknown size");
  EXPECT_EQ(unknown.modified, "");
}

TEST(FileCard, PairKeepsItsWidthAndShowsNewerWhereAsked) {
  auto options = core::options_store_new();
  HeadlessFrames window;
  const std::string long_name(400, 'x');
  // Neither card has a time, so the tags counted below can only come from the flag set on both
  // cards.
  const FileCard left{"This computer", true, "/home/me/" + long_name, 10, std::nullopt, 260};
  const FileCard right{"The server", true, "short.txt", std::nullopt, std::nullopt, 260};
  window.run(ui_scene([&](Ui& ui) { gui_file_card_pair(ui, *options, left, right); }));
  const WidgetRecord* a = window.probe().find("This computer", WidgetRole::Panel);
  const WidgetRecord* b = window.probe().find("The server", WidgetRole::Panel);
  ASSERT_TRUE(a && b);
  EXPECT_FLOAT_EQ(a->rect.max.x - a->rect.min.x, b->rect.max.x - b->rect.min.x);
  EXPECT_NEAR(b->rect.min.x - a->rect.max.x, 8.0f, 0.5f);
  std::size_t newer = 0;
  // Counts the records one by one, since a lookup by label can't tell one tag from two.
  for (const WidgetRecord& r : window.probe().records()) newer += r.label == "NEWER" ? 1 : 0;
  EXPECT_EQ(newer, 2u);  // both, because the caller said so
  EXPECT_NE(window.probe().find("Unknown size"), nullptr);
}

TEST(ActionRow, OnlyEnabledRowsReactToThePointer) {
  HeadlessFrames window;
  ActionRowResponse on;
  ActionRowResponse off;
  const ThemePalette& p = kDarkPalette;
  const auto scene = ui_scene([&](Ui& ui) {
    on = gui_action_row(
        ui, ActionRow{true, true, true, "Replace", "Always", p.accent, p.text_muted, p.text});
    off = gui_action_row(
        ui, ActionRow{false, false, false, "Resume", "Not here", p.accent, p.text_muted, p.text});
  });
  // This first frame gives the rows their places. The pointer is then moved there, and it takes
  // another frame for the row to answer it.
  window.run(scene);
  EXPECT_TRUE(window.probe().find("Replace")->selected);
  EXPECT_FALSE(window.probe().find("Resume")->enabled);
  window.move_mouse(window.probe().find("Resume")->rect.center());
  window.run(scene);
  EXPECT_FALSE(off.hovered);
  // The click itself succeeds, as the disabled row is still drawn and found by its label. What
  // must stay false is the row's own answer.
  ASSERT_TRUE(window.click("Resume", scene));
  EXPECT_FALSE(off.clicked);
  bool clicked = false;
  const auto watch = ui_scene([&](Ui& ui) {
    // The row is called on the left of the "or" so that it is still drawn in frames after the
    // click. The old value on the right keeps a click that a later frame no longer reports.
    clicked = gui_action_row(ui, ActionRow{false, true, true, "Replace", "Always", p.accent,
                                           p.text_muted, p.text})
                  .clicked ||
              clicked;
  });
  ASSERT_TRUE(window.click("Replace", watch));
  EXPECT_TRUE(clicked);
}

}  // namespace
}  // namespace quillon::gui
