// The window's kept place (the file's line and where it puts the window on this run's screens)
// and the program icon with its Lanczos scaling.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/app_icon.hpp"
#include "gui/shell/window_geometry.hpp"

namespace quillon::gui {
namespace {

TEST(WindowGeometry, LineReadsBackAndBadLinesAreRefused) {
  const WindowGeometry g{-20, 35, 1200, 800, true};
  // The line ends in a newline and writes the maximised flag as 1. The parser takes a line with
  // that newline, as on the next line, and one without it, as in the case after.
  EXPECT_EQ(format_window_geometry(g), "-20 35 1200 800 1\n");
  EXPECT_EQ(parse_window_geometry(format_window_geometry(g)), g);
  EXPECT_EQ(parse_window_geometry("10 20 640 400 0"), (WindowGeometry{10, 20, 640, 400, false}));
  // Each entry breaks the format in its own way: nothing at all, a missing flag, a flag other than
  // 0 or 1, a zero or negative size, a doubled space, a sixth field, letters, text stuck to the
  // flag, and a number too large for 32 bits.
  for (const char* bad : {"", "10 20 640 400", "10 20 640 400 2", "10 20 0 400 0", "10 20 640 -4 0",
                          "10  20 640 400 0", "10 20 640 400 0 9", "a b c d e", "10 20 640 400 0x",
                          "99999999999 0 640 400 0"}) {
    EXPECT_EQ(parse_window_geometry(bad), std::nullopt) << bad;
  }
}

TEST(WindowGeometry, PlacedOnlyWhereItStillFits) {
  const std::vector<ScreenArea> one{{0, 0, 1920, 1050}};
  // The second screen starts where the first ends, at x 1920, so a window saved at x 2000 has a
  // place only while both are present.
  const std::vector<ScreenArea> two{{0, 0, 1920, 1050}, {1920, 0, 1280, 1000}};
  struct Case {
    const char* name;
    WindowGeometry saved;
    std::vector<ScreenArea> areas;
    WindowPlacement want;
  };
  // A lost position still keeps the size. The window at x -850 and 900 wide would show only 50
  // pixels, so its position is dropped; 200 x 100 is raised to the 640 x 400 minimum, and 4000 x
  // 3000 is cut to 1920 x 1050.
  const Case cases[] = {
      {"kept", {100, 80, 1000, 700, false}, one, {1000, 700, true, 100, 80, false}},
      {"maximised", {100, 80, 1000, 700, true}, one, {1000, 700, true, 100, 80, true}},
      {"on the second screen", {2000, 50, 900, 600, false}, two, {900, 600, true, 2000, 50, false}},
      {"second screen gone", {2000, 50, 900, 600, false}, one, {900, 600, false, 0, 0, false}},
      {"title bar above the screen",
       {100, -10, 900, 600, false},
       one,
       {900, 600, false, 0, 0, false}},
      {"mostly off to the left", {-850, 100, 900, 600, false}, one, {900, 600, false, 0, 0, false}},
      {"below the minimum", {10, 10, 200, 100, false}, one, {640, 400, true, 10, 10, false}},
      {"larger than any screen", {0, 0, 4000, 3000, false}, two, {1920, 1050, true, 0, 0, false}},
      {"no screens known", {30, 40, 900, 600, false}, {}, {900, 600, false, 0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = place_window(c.saved, c.areas, 640, 400);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.has_position, c.want.has_position);
    // The zeros in rows without a position are fillers, so x and y are compared only where one is
    // expected.
    if (c.want.has_position) {
      EXPECT_EQ(got.x, c.want.x);
      EXPECT_EQ(got.y, c.want.y);
    }
    EXPECT_EQ(got.maximized, c.want.maximized);
  }
}

AppIcon filled(int w, int h, auto colour_at) {
  AppIcon image{std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 4), w, h};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto c = colour_at(x, y);
      // Pixels lie row by row, four bytes each: in an image 100 wide, pixel (3, 2) starts at byte
      // (2 * 100 + 3) * 4 = 812.
      for (int i = 0; i < 4; ++i) image.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + i] = c[i];
    }
  }
  return image;
}

// Points into the image's own buffer, so the image must outlive the pointer, and x and y must lie
// inside it.
const unsigned char* at(const AppIcon& image, int x, int y) {
  return &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
}

TEST(AppIcon, LanczosKeepsFlatAreasAndLendsNoColourFromTransparentPixels) {
  using Px = std::array<unsigned char, 4>;
  // A flat colour stays flat, shrinking and growing.
  const auto flat = filled(100, 60, [](int, int) { return Px{30, 120, 240, 255}; });
  // From 100 x 60 these shrink both sides, then shrink the width while growing the height, then
  // the reverse.
  for (const auto& [w, h] : {std::pair{7, 5}, std::pair{64, 64}, std::pair{250, 33}}) {
    const auto out = resize_lanczos3(flat, w, h);
    // Fatal on a mismatch, because the loops below index the buffer by w and h.
    ASSERT_EQ(out.rgba.size(), static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const auto* p = at(out, x, y);
        // The three colour channels together may be off by 3 for rounding; alpha must be exact.
        ASSERT_LE(std::abs(p[0] - 30) + std::abs(p[1] - 120) + std::abs(p[2] - 240), 3)
            << w << "x" << h << " at " << x << "," << y;
        ASSERT_EQ(p[3], 255);
      }
    }
  }
  // Opaque red beside transparent green: no pixel turns green, the far sides keep their alpha.
  const auto half = filled(128, 16, [](int x, int) {
    return x < 64 ? Px{255, 0, 0, 255} : Px{0, 255, 0, 0};
  });
  // Both sides shrink by 4, so the colour edge at source column 64 falls at output column 16.
  const auto out = resize_lanczos3(half, 32, 4);
  for (int x = 0; x < 32; ++x) {
    const auto* p = at(out, x, 2);
    // Nearly transparent pixels are passed over, since their colour hardly shows.
    if (p[3] > 8) {
      EXPECT_LT(p[1], 8) << "x " << x;
    }
  }
  // Columns 2 and 29 come from around source columns 10 and 118, each 54 away from the edge, so
  // neither alpha may be blended.
  EXPECT_EQ(at(out, 2, 2)[3], 255);
  EXPECT_EQ(at(out, 29, 2)[3], 0);
}

TEST(AppIcon, SixtyFourPixelIconIsARoundedOpaqueSquare) {
  const auto icon = load_app_icon(64);
  ASSERT_EQ(icon.width, 64);
  ASSERT_EQ(icon.height, 64);
  // Checked before the pixel reads below, which reach byte (32 * 64 + 32) * 4 + 3 = 8323.
  ASSERT_EQ(icon.rgba.size(), 64u * 64u * 4u);
  EXPECT_EQ(at(icon, 0, 0)[3], 0);     // the rounded corner
  EXPECT_EQ(at(icon, 32, 8)[3], 255);  // inside the square
  EXPECT_GT(at(icon, 32, 8)[2], 200);  // blue
  EXPECT_EQ(at(icon, 32, 32)[3], 255);
}

}  // namespace
}  // namespace quillon::gui
