/*
 * Turns the saved one-line place into a checked geometry and back, and fits a saved geometry onto
 * the screens of this run. The window host parses the line at start, gets a size and perhaps a
 * position from place_window, and formats the line again when it closes. Nothing here reads a file
 * or asks the window system.
 */
#include "gui/shell/window_geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/decimal.hpp"
#include "storage/xml.hpp"

namespace quillon::gui {

std::optional<WindowGeometry> parse_window_geometry(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  int values[5] = {};
  for (int i = 0; i < 5; ++i) {
    // The fifth number takes all that is left, so text after it reaches the number parser instead
    // of being ignored.
    const std::size_t space = i < 4 ? text.find(' ') : text.size();
    if (space == std::string_view::npos) return std::nullopt;
    const auto value = core::parse_decimal_i64(text.substr(0, space));
    if (!value || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    values[i] = static_cast<int>(*value);
    text.remove_prefix(i < 4 ? space + 1 : space);
  }
  if (values[2] <= 0 || values[3] <= 0) return std::nullopt;
  if (values[4] != 0 && values[4] != 1) return std::nullopt;
  return WindowGeometry{values[0], values[1], values[2], values[3], values[4] == 1};
}

std::string format_window_geometry(const WindowGeometry& g) {
  return fmt::format("{} {} {} {} {}\n", g.x, g.y, g.width, g.height, g.maximized ? 1 : 0);
}

WindowPlacement place_window(const WindowGeometry& saved, std::span<const ScreenArea> areas,
                             int min_width, int min_height) {
  WindowPlacement out;
  out.width = std::max(saved.width, min_width);
  out.height = std::max(saved.height, min_height);
  out.maximized = saved.maximized;
  int widest = 0;
  int tallest = 0;
  for (const auto& area : areas) {
    widest = std::max(widest, area.width);
    tallest = std::max(tallest, area.height);
  }
  // The minimum wins over a small screen: with a minimum of 640 and a widest area of 500 the limit
  // is 640. Without areas the size isn't limited.
  if (widest > 0) out.width = std::min(out.width, std::max(widest, min_width));
  if (tallest > 0) out.height = std::min(out.height, std::max(tallest, min_height));
  // The top strip: the first 32 points of the window, at least a quarter of its width.
  constexpr int kStrip = 32;
  for (const auto& area : areas) {
    const int left = std::max(saved.x, area.x);
    const int right = std::min(saved.x + out.width, area.x + area.width);
    // A window 1100 wide needs 100 across, as a quarter would be 275. At x -1050 on an area from 0
    // to 1920 it shows 50 and fails; beside the area the overlap is negative.
    const bool across = right - left >= std::min(out.width / 4, 100);
    const bool down = saved.y >= area.y && saved.y + kStrip <= area.y + area.height;
    if (across && down) {
      out.has_position = true;
      out.x = saved.x;
      out.y = saved.y;
      break;
    }
  }
  return out;
}

}  // namespace quillon::gui
