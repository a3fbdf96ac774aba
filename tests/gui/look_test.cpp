// The theme, the zoom, the characters of other scripts and the vector icons.
#include "gui/widgets/look.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <cmath>

#include "core/options.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/widgets/gui_context.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {
namespace {

// The zoom is the scale divided by 125 and held between 0.5 and 3: "100" gives 0.8, "25" would
// give 0.2 and becomes 0.5, "400" would give 3.2 and becomes 3. Theme names match by exact case,
// so "Dark" is not taken for "dark" and falls to System.
TEST(Theme, OptionsChooseThemeAndZoom) {
  struct Case {
    std::string theme;
    std::string scale;
    ThemeChoice choice;
    float zoom;
  };
  const std::vector<Case> cases = {
      {"dark", "125", ThemeChoice::Dark, 1.0f},   {"default", "25", ThemeChoice::Dark, 0.5f},
      {"", "400", ThemeChoice::Dark, 3.0f},       {"light", "250", ThemeChoice::Light, 2.0f},
      {"Dark", "125", ThemeChoice::System, 1.0f}, {"system", "100", ThemeChoice::System, 0.8f},
  };
  for (const Case& c : cases) {
    auto options = core::options_store_new();
    core::options_set_string(*options, core::OptionId::Theme, c.theme);
    core::options_set_string(*options, core::OptionId::IconScale, c.scale);
    const Appearance appearance = appearance_from_options(*options);
    EXPECT_EQ(appearance.theme, c.choice) << c.theme;
    EXPECT_FLOAT_EQ(appearance.zoom, c.zoom) << c.scale;
  }
}

TEST(Theme, ColourScalingAndStyles) {
  // The factor scales alpha along with the colour channels and rounds to nearest: 0x2D is 45, and
  // 45 × 0.13 = 5.85 gives 6, while 255 × 0.13 = 33.15 gives alpha 33.
  EXPECT_EQ(color_at(rgb(0x2DD4BF), 0.13f), (Color{6, 28, 25, 33}));
  // A factor above 1 saturates at 255 rather than wrapping round.
  EXPECT_EQ(color_at(rgb(0xFFFFFF), 2.0f), rgb(0xFFFFFF));
  for (const bool dark : {true, false}) {
    const ThemePalette& p = dark ? kDarkPalette : kLightPalette;
    const ImGuiStyle style = build_theme_style(p, dark);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]),
              im_color(p.window_bg));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]), im_color(p.text));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_FrameBg]), im_color(p.input_bg));
    EXPECT_FLOAT_EQ(style.FrameRounding, 5);
    EXPECT_FLOAT_EQ(style.WindowRounding, 10);
    EXPECT_EQ(style.ItemSpacing.x, 8);
  }
}

TEST(Theme, ZoomRescalesFontsAndSizes) {
  HeadlessFrames window;
  float width_at_1 = 0;
  float width_at_2 = 0;
  // The scene writes through to the caller's float, which must outlive it. The button is drawn
  // before the lookup so that its record exists when the result is dereferenced.
  const auto measure = [](float& width) {
    return ui_scene([&width](Ui& ui) {
      ui.button("OK");
      width = ui.probe()->find("OK")->rect.width();
    });
  };
  auto options = core::options_store_new();
  // gui_apply_appearance is told no window and acts on the current one, so this must come first.
  window.gui().make_current();
  gui_apply_appearance(*options);
  window.run(measure(width_at_1));
  EXPECT_FLOAT_EQ(detail::font(TextStyle::Body)->FontSize, 13);
  EXPECT_FLOAT_EQ(width_at_1, 76);  // the minimum width of a button

  // 250 / 125 makes the zoom 2, so sizes double from their values at zoom 1: font 13 to 26, button
  // 76 to 152, frame rounding 5 to 10.
  core::options_set_string(*options, core::OptionId::IconScale, "250");
  core::options_set_string(*options, core::OptionId::Theme, "light");
  gui_apply_appearance(*options);
  window.run(measure(width_at_2));
  EXPECT_FLOAT_EQ(detail::font(TextStyle::Body)->FontSize, 26);
  EXPECT_FLOAT_EQ(width_at_2, 152);
  EXPECT_FALSE(ui_dark_mode());
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]),
            im_color(kLightPalette.window_bg));
  EXPECT_FLOAT_EQ(ImGui::GetStyle().FrameRounding, 10);
}

TEST(Theme, NotedChineseJapaneseAndKoreanCharactersAreDrawnFromTheNextFrame) {
  ASSERT_NE(gui_cjk_font_file(), nullptr)
      << "no CJK font is installed (scripts/install-deps.sh installs fonts-noto-cjk)";
  HeadlessFrames window;
  const auto text = ui_scene([](Ui& ui) { ui.text("frame"); });
  window.run(text);
  // Characters no other test of this program notes: a rare ideograph, a kana, a syllable.
  constexpr ImWchar kChars[] = {0x9DD7, 0x3091, 0xBDC1};
  // FindGlyphNoFallback gives null for a missing character. FindGlyph would hand back the fallback
  // glyph, and the checks could not tell the two apart.
  const auto drawn = [](TextStyle style, ImWchar c) {
    return detail::font(style)->FindGlyphNoFallback(c) != nullptr;
  };
  // Without this check the later one would prove nothing, as the glyphs might have been there from
  // the start.
  for (ImWchar c : kChars) EXPECT_FALSE(drawn(TextStyle::Body, c)) << c;
  gui_note_glyphs("plain ascii and \xC3\xA9");
  gui_note_glyphs("broken \xE9\xB7 and cut \xEB");  // no whole character: nothing noted
  // The bytes E9 B7 97, E3 82 91 and EB B7 81 decode to 0x9DD7, 0x3091 and 0xBDC1, the three
  // entries of kChars; the ASCII around them shows that they are picked out of mixed text.
  gui_note_glyphs("\xE9\xB7\x97\xE3\x82\x91 \xEB\xB7\x81.txt");
  window.run(text);
  for (ImWchar c : kChars) {
    for (TextStyle style : {TextStyle::Body, TextStyle::Strong13, TextStyle::Mono}) {
      EXPECT_TRUE(drawn(style, c)) << c;
    }
  }
  // Latin stays with the bundled face; a rebuild at another zoom keeps the noted characters.
  EXPECT_TRUE(drawn(TextStyle::Body, 'A'));
  window.gui().make_current();
  auto options = core::options_store_new();
  core::options_set_string(*options, core::OptionId::IconScale, "250");
  gui_apply_appearance(*options);
  window.run(text);
  EXPECT_TRUE(drawn(TextStyle::Body, 0x9DD7));
}

TEST(Theme, CaptionsAreUpperCasedByTheFullMapping) {
  HeadlessFrames window;
  // The ß becomes two letters, so the caption grows from six characters to seven; a mapping from
  // one character to one could not give this.
  window.run(ui_scene([](Ui& ui) { gui_hint_text(ui, "Straße"); }));
  EXPECT_NE(window.probe().find("STRASSE"), nullptr);
}

// A line wider than its room keeps its widest start that fits with the ellipsis, cut between
// characters (never inside one's UTF-8 bytes); a line that fits stays as it is.
TEST(Widgets, ALineIsCutToItsRoomWithAnEllipsisBetweenCharacters) {
  HeadlessFrames window;
  window.run(ui_scene([](Ui&) {
    ImFont* font = ImGui::GetFont();
    // Measures on one line without wrapping, in the same font that is passed to gui_fit_line, so
    // both sides of the comparison agree.
    const auto width_of = [font](const std::string& text) {
      return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.c_str()).x;
    };
    const std::string latin = "Could not open folder /pub/a-folder-that-was-never-made";
    // The literal is split because "c" is a hex digit: written together, \xA9c would be read as
    // one longer escape.
    const std::string accented =
        "\xC3\xA9t\xC3\xA9 \xC3\xA0 l'\xC3\xA9"
        "cole";
    struct Case {
      std::string text;
      float width;
    };
    // The widths sit on the edges: exactly the text's width still fits, one less is cut, and 0 has
    // no room even for the ellipsis. The last is half a pixel short of "é…", so the kept start
    // must be empty there.
    for (const Case& c : std::vector<Case>{{latin, 1e6f},
                                           {latin, width_of(latin)},
                                           {latin, width_of(latin) - 1},
                                           {latin, 60},
                                           {latin, 0},
                                           {accented, width_of(accented) / 2},
                                           {accented, width_of("\xC3\xA9\xE2\x80\xA6") - 0.5f}}) {
      const FittedLine line = gui_fit_line(font, c.text, c.width);
      const bool fits = width_of(c.text) <= c.width;
      EXPECT_EQ(line.cut, !fits) << c.text << " in " << c.width;
      if (fits) {
        EXPECT_EQ(line.shown, c.text);
        continue;
      }
      // Stops here if the ellipsis is missing, since the next line takes off its three UTF-8 bytes
      // unconditionally.
      ASSERT_TRUE(line.shown.ends_with("\xE2\x80\xA6")) << line.shown;
      const std::string start = line.shown.substr(0, line.shown.size() - 3);
      EXPECT_TRUE(c.text.starts_with(start)) << line.shown;
      // The first byte left out must begin a character, so it may not be a continuation byte, 0x80
      // to 0xBF. The casts matter where char is signed: 0xA9 would be negative and pass as below
      // 0x80.
      EXPECT_TRUE(start.empty() || static_cast<unsigned char>(c.text[start.size()]) < 0x80 ||
                  static_cast<unsigned char>(c.text[start.size()]) >= 0xC0)
          << "cut inside a character: " << line.shown;
      // A lone ellipsis may be wider than the room, as with width 0, so the limit is checked only
      // when some text is kept.
      if (!start.empty()) {
        EXPECT_LE(width_of(line.shown), c.width) << line.shown;
      }
    }
  }));
}

TEST(Icons, SquareFittingAndStrokes) {
  // The side is the shorter one, 14, centred on the longer: the middle of 100 to 130 is 115, which
  // gives 108 to 122.
  const Rect square = icon_square(Rect{{100, 50}, {130, 64}});
  EXPECT_EQ(square, (Rect{{108, 50}, {122, 64}}));
  // A height that is not a number is ignored and the width sets the side.
  const Rect by_width = icon_square(Rect{{0, 0}, {20, std::nanf("")}});
  EXPECT_FLOAT_EQ(by_width.width(), 20);

  struct Case {
    float side;
    float thin, medium, outline;
  };
  // Strokes grow with the side but never drop below 1: at 40 the outline is 2.4, or 0.06 of the
  // side, while at 14 that would be 0.84 and becomes 1.
  for (const Case& c :
       std::vector<Case>{{14, 14.0f / 12, 1.4f, 1.0f}, {9, 1, 1, 1}, {40, 40.0f / 12, 4, 2.4f}}) {
    const IconStrokes s = icon_strokes(c.side);
    EXPECT_FLOAT_EQ(s.thin, c.thin) << c.side;
    EXPECT_FLOAT_EQ(s.medium, c.medium) << c.side;
    EXPECT_FLOAT_EQ(s.outline, c.outline) << c.side;
  }
}

TEST(Icons, GeometryFollowsTheSquare) {
  // With side 100, a coordinate less the corner (10, 20) reads as a percentage of the square: the
  // tip of Play at (90, 70) is 80 across and 50 down.
  const Rect area{{10, 20}, {110, 120}};  // side 100
  const auto play = icon_shapes(IconKind::Play, area, rgb(0xFFFFFF));
  ASSERT_EQ(play.size(), 1u);
  EXPECT_TRUE(play[0].closed);
  EXPECT_EQ(play[0].points, (std::vector<Vec2>{{40, 38}, {90, 70}, {40, 102}}));

  const auto refresh = icon_shapes(IconKind::Refresh, area, rgb(0xFFFFFF));
  // The arc has 25 segments. Both ends lie 30 from the centre (50, 50): 24.76² + 16.94² is about
  // 900.
  ASSERT_EQ(refresh[0].points.size(), 26u);
  EXPECT_NEAR(refresh[0].points.front().x, 10 + 74.76f, 0.05f);
  EXPECT_NEAR(refresh[0].points.front().y, 20 + 33.06f, 0.05f);
  EXPECT_NEAR(refresh[0].points.back().x, 10 + 40.77f, 0.05f);
  EXPECT_NEAR(refresh[0].points.back().y, 20 + 21.47f, 0.05f);

  const auto lock = icon_shapes(IconKind::LockOpen, area, rgb(0xFFFFFF));
  ASSERT_EQ(lock[1].points.size(), 10u);
  EXPECT_NEAR(lock[1].points.back().x, 10 + 56.18f, 0.05f);
}

// Every kind draws in the given colour except the parts with colours of their own.
TEST(Icons, ADimmedColourDimsAllButTheFixedParts) {
  const Color dim = color_at(rgb(0x878E9A), 0.5f);
  const auto uses = [&](IconKind kind) {
    bool any = false;
    for (const IconShape& shape : icon_shapes(kind, Rect{{0, 0}, {14, 14}}, dim)) {
      // A fill may also be the given colour thinned to 0.35, which still follows the dimming.
      any = any || shape.stroke == dim || shape.fill == dim || shape.fill == color_at(dim, 0.35f);
    }
    return any;
  };
  for (std::size_t i = 0; i < kIconKindCount; ++i) {
    const auto kind = static_cast<IconKind>(i);
    const bool fixed = kind == IconKind::Folder || kind == IconKind::FolderOpen ||
                       kind == IconKind::FolderUp || kind == IconKind::Warning ||
                       kind == IconKind::Error || kind == IconKind::Info;
    // The two must differ: a kind with fixed colours has no shape in the given colour, and any
    // other kind has at least one.
    EXPECT_NE(uses(kind), fixed) << i;
    EXPECT_FALSE(icon_shapes(kind, Rect{{0, 0}, {14, 14}}, dim).empty()) << i;
  }
  // Compares outlines alone, point by point; colours and strokes are not looked at.
  const auto same = [](IconKind a, IconKind b) {
    const auto x = icon_shapes(a, Rect{{0, 0}, {14, 14}}, rgb(0x808080));
    const auto y = icon_shapes(b, Rect{{0, 0}, {14, 14}}, rgb(0x808080));
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].points != y[i].points) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(IconKind::Upload, IconKind::ArrowUp));
  EXPECT_TRUE(same(IconKind::Download, IconKind::ArrowDown));
  EXPECT_TRUE(same(IconKind::Sites, IconKind::Server));
}

}  // namespace
}  // namespace quillon::gui
