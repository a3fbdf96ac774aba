#pragma once
// The window's place between runs: position, inner size and whether it was maximised, kept as
// one line "x y width height maximized" in the settings folder. A saved place is restored only
// where it still fits the screens of this run.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon::gui {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The file's line; none when it is not five whole numbers with a positive size and a 0/1 flag.
std::optional<WindowGeometry> parse_window_geometry(std::string_view text);
std::string format_window_geometry(const WindowGeometry& geometry);

struct WindowPlacement {
  int width = 0;
  int height = 0;
  bool has_position = false;  // else the window system places the window
  int x = 0;
  int y = 0;
  bool maximized = false;
};

// Where the saved place puts the window now: the size no smaller than the minimum and no
// larger than the largest screen area; the position only when the window's top strip (where
// its title bar is) still lies on one of the screen areas.
WindowPlacement place_window(const WindowGeometry& saved, std::span<const ScreenArea> areas,
                             int min_width, int min_height);

}  // namespace quillon::gui
