#pragma once
// The window's icons: every one is a handful of vector shapes scaled to the square it is given
// and drawn in a colour the caller chooses (a few kinds keep fixed colours of their own), so
// one icon serves as normal, hovered, selected or dimmed at any zoom. `icon_shapes` gives the
// shapes (tests read them); `gui_paint_icon` adds them to a draw list.
#include <cstdint>
#include <optional>
#include <vector>

#include "gui/widgets/geometry.hpp"
#include "gui/widgets/theme.hpp"

struct ImDrawList;

namespace quillon::gui {

enum class IconKind : std::uint8_t {
  Sites,
  Log,
  Layout,
  LayoutRight,
  LayoutBottom,
  Refresh,
  Play,
  Stop,
  Disconnect,
  Link,
  Funnel,
  Compare,
  SyncBrowse,
  Search,
  Folder,
  FolderOpen,
  FolderUp,
  Document,
  DocumentLink,
  Drive,
  Computer,
  LockClosed,
  LockOpen,
  Upload,
  Download,
  Bookmark,
  Gear,
  Server,
  ArrowUp,
  ArrowDown,
  Plus,
  Minus,
  Check,
  Warning,
  Error,
  Info,
};
inline constexpr std::size_t kIconKindCount = static_cast<std::size_t>(IconKind::Info) + 1;
// The byte that stands for "no icon" where an optional icon is stored in one byte.
inline constexpr std::uint8_t kNoIcon = 255;

// One shape: a path through `points` (open or closed), a rectangle from points[0] to
// points[1] with corner radius `radius`, or a circle about points[0] of radius `radius`.
// Filled first, then stroked, when the colours are present.
struct IconShape {
  enum class Kind : std::uint8_t { Path, Rect, Circle };
  Kind kind = Kind::Path;
  std::vector<Vec2> points;
  bool closed = false;
  float radius = 0;
  std::optional<Color> fill;
  std::optional<Color> stroke;
  float width = 1;
};

// The stroke widths of an icon of side s: thin max(s/12, 1), medium max(s/10, 1) and the
// outline of filled shapes max(0.6 medium, 1).
struct IconStrokes {
  float thin;
  float medium;
  float outline;
};
IconStrokes icon_strokes(float side);
// The icon's square: the smaller side of the rectangle (the width when the height is not a
// number), centred in it.
Rect icon_square(Rect area);

// The shapes of one icon in paint order (later shapes lie over earlier ones).
std::vector<IconShape> icon_shapes(IconKind kind, Rect area, Color color);
// Adds the icon's shapes to a draw list.
void gui_paint_icon(ImDrawList* painter, IconKind kind, Rect area, Color color);

}  // namespace quillon::gui
