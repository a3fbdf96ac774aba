/*
 * Turns an icon kind into a list of simple shapes and paints that list. gui_paint_icon calls
 * icon_shapes, which fits a square into the area, lets draw_kind fill a Shapes builder and returns
 * the result; only the painting step needs a draw list. Positions are fractions of the square with
 * y growing downwards, so an icon scales with its area, while stroke widths have a lower limit.
 * Shapes are painted in the order they were added, so later ones cover earlier ones.
 */
#include "gui/widgets/icons.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "gui/widgets/theme_style.hpp"

namespace quillon::gui {

namespace {

constexpr Color kFolderFill = rgb(0xF0A030);
constexpr Color kFolderOutline = rgb(0xFFD03E);
constexpr Color kWhite = rgb(0xFFFFFF);
constexpr Color kBlack = rgb(0x000000);

// Builds the shapes of one icon in the square's fractional coordinates.
class Shapes {
 public:
  // Expects a real square: the width alone sets the scale of both axes and the stroke widths.
  Shapes(Rect square, Color color)
      : x0_(square.min.x),
        y0_(square.min.y),
        s_(square.width()),
        color_(color),
        strokes_(icon_strokes(square.width())) {}

  // In a square at (10, 20) with side 16, at(0.5, 0.25) is (18, 24).
  Vec2 at(float fx, float fy) const { return {x0_ + fx * s_, y0_ + fy * s_}; }
  float size() const { return s_; }
  const IconStrokes& strokes() const { return strokes_; }
  Color color() const { return color_; }
  Color tint() const { return color_at(color_, 0.35f); }
  // Rounded to whole units: 0.08 of side 16 is 1.28 and becomes 1, while 0.06 of side 8 is 0.48
  // and becomes 0, a sharp corner.
  float corner(float f) const { return std::clamp(std::round(f * s_), 0.0f, 255.0f); }

  void line(Vec2 a, Vec2 b, std::optional<Color> color = {}, std::optional<float> width = {}) {
    path({a, b}, false, color, width);
  }
  void line(float ax, float ay, float bx, float by, std::optional<Color> color = {},
            std::optional<float> width = {}) {
    line(at(ax, ay), at(bx, by), color, width);
  }
  // A path made here always has a stroke, in the icon's own colour and the thin width unless told
  // otherwise; it is filled only when a fill is given.
  void path(std::vector<Vec2> points, bool closed, std::optional<Color> color = {},
            std::optional<float> width = {}, std::optional<Color> fill = {}) {
    IconShape shape;
    shape.kind = IconShape::Kind::Path;
    shape.points = std::move(points);
    shape.closed = closed;
    shape.stroke = color.value_or(color_);
    shape.width = width.value_or(strokes_.thin);
    shape.fill = fill;
    out.push_back(std::move(shape));
  }
  // Unlike path, this has no stroke when the outline is empty.
  void filled_path(std::vector<Vec2> points, Color fill, std::optional<Color> outline,
                   float width) {
    IconShape shape;
    shape.points = std::move(points);
    shape.closed = true;
    shape.fill = fill;
    shape.stroke = outline;
    shape.width = width;
    out.push_back(std::move(shape));
  }
  // The two points are opposite corners. An empty stroke means the icon's colour, which is why
  // leaving the outline out takes a flag of its own.
  void rect(float ax, float ay, float bx, float by, float radius_fraction,
            std::optional<Color> fill = {}, std::optional<Color> stroke = {},
            std::optional<float> width = {}, bool outlined = true) {
    IconShape shape;
    shape.kind = IconShape::Kind::Rect;
    shape.points = {at(ax, ay), at(bx, by)};
    shape.radius = corner(radius_fraction);
    shape.fill = fill;
    if (outlined) shape.stroke = stroke.value_or(color_);
    shape.width = width.value_or(strokes_.thin);
    out.push_back(std::move(shape));
  }
  // The centre is given in fractions but the radius in toolkit units, so callers multiply by
  // size(). An empty stroke means no outline here, and a width of 0 selects the thin stroke.
  void circle(float cx, float cy, float radius, std::optional<Color> fill,
              std::optional<Color> stroke, float width = 0) {
    IconShape shape;
    shape.kind = IconShape::Kind::Circle;
    shape.points = {at(cx, cy)};
    shape.radius = radius;
    shape.fill = fill;
    shape.stroke = stroke;
    shape.width = width > 0 ? width : strokes_.thin;
    out.push_back(std::move(shape));
  }
  void dot(float cx, float cy, float radius, Color fill) {
    circle(cx, cy, radius, fill, std::nullopt);
  }
  // A line with a solid head at its end.
  void arrow(Vec2 from, Vec2 to, Color color, float width) {
    line(from, to, color, width);
    const float dx = to.x - from.x;
    const float dy = to.y - from.y;
    const float length = std::hypot(dx, dy);
    // The unit direction of the arrow. When both ends coincide it is zero, which avoids a division
    // by zero and shrinks the head to a point.
    const Vec2 u = length > 0 ? Vec2{dx / length, dy / length} : Vec2{0, 0};
    // Perpendicular to the direction, used to spread the two back corners of the head.
    const Vec2 n{-u.y, u.x};
    // The head's length. For side 100 it is 22, and the back edge is 2 * 0.6 * 22 = 26.4 wide.
    const float l = 0.22f * s_;
    const Vec2 base{to.x - l * u.x, to.y - l * u.y};
    path({to,
          {base.x + 0.6f * l * n.x, base.y + 0.6f * l * n.y},
          {base.x - 0.6f * l * n.x, base.y - 0.6f * l * n.y}},
         true, color, width, color);
  }

  // The finished shapes in paint order; icon_shapes moves them out.
  std::vector<IconShape> out;

 private:
  float x0_;
  float y0_;
  float s_;
  Color color_;
  IconStrokes strokes_;
};

// Uses fixed colours, so the icon's own colour has no effect on folders.
void folder(Shapes& g, bool open) {
  const float w = g.strokes().outline;
  const Color fill = color_at(kFolderFill, 0.85f);
  if (!open) {
    g.filled_path({g.at(0.1f, 0.25f), g.at(0.4f, 0.25f), g.at(0.48f, 0.33f), g.at(0.9f, 0.33f),
                   g.at(0.9f, 0.85f), g.at(0.1f, 0.85f)},
                  fill, kFolderOutline, w);
    return;
  }
  g.filled_path({g.at(0.1f, 0.3f), g.at(0.4f, 0.3f), g.at(0.48f, 0.38f), g.at(0.9f, 0.38f),
                 g.at(0.8f, 0.85f), g.at(0.1f, 0.85f)},
                fill, kFolderOutline, w);
  // The front flap, painted over the back in the full fill colour and without an outline.
  g.filled_path({g.at(0.2f, 0.5f), g.at(0.98f, 0.5f), g.at(0.85f, 0.85f), g.at(0.1f, 0.85f)},
                kFolderFill, std::nullopt, w);
}

void document(Shapes& g) {
  const float w = g.strokes().outline;
  g.filled_path({g.at(0.25f, 0.1f), g.at(0.62f, 0.1f), g.at(0.78f, 0.26f), g.at(0.78f, 0.9f),
                 g.at(0.25f, 0.9f)},
                g.tint(), g.color(), w);
  // These two lines draw the folded corner, whose slanted edge is already part of the page's
  // outline.
  g.line(0.62f, 0.1f, 0.62f, 0.26f, g.color(), w);
  g.line(0.62f, 0.26f, 0.78f, 0.26f, g.color(), w);
  const Color lines = color_at(g.color(), 0.6f);
  for (const float y : {0.45f, 0.58f, 0.71f}) g.line(0.35f, y, 0.68f, y, lines, 0.8f * w);
}

// The number of points decides how far the shackle reaches, at 12 degrees a step. 16 points span
// 180 degrees, from (0.3, 0.42) over the top to (0.7, 0.42). 10 points span 108 degrees and end
// near (0.56, 0.21), just past the top, which leaves the right side open.
void lock(Shapes& g, int points) {
  g.rect(0.24f, 0.46f, 0.76f, 0.86f, 0.06f);
  std::vector<Vec2> shackle;
  for (int i = 0; i < points; ++i) {
    // Starts at the left end; with y pointing down, angles from pi to 2 pi run over the top.
    const double a = std::numbers::pi + i * std::numbers::pi / 15;
    shackle.push_back(g.at(static_cast<float>(0.5 + 0.2 * std::cos(a)),
                           static_cast<float>(0.42 + 0.22 * std::sin(a))));
  }
  g.path(std::move(shackle), false);
}

void layout_frame(Shapes& g) { g.rect(0.1f, 0.18f, 0.9f, 0.82f, 0.08f); }

void arrow_up(Shapes& g) {
  g.line(0.5f, 0.86f, 0.5f, 0.16f);
  g.line(0.5f, 0.16f, 0.66f, 0.32f);
  g.line(0.5f, 0.16f, 0.34f, 0.32f);
}

void arrow_down(Shapes& g) {
  g.line(0.5f, 0.14f, 0.5f, 0.84f);
  g.line(0.5f, 0.84f, 0.34f, 0.68f);
  g.line(0.5f, 0.84f, 0.66f, 0.68f);
}

// A circular arrow: most of a circle, its arrowhead at the start.
void refresh_arrow(Shapes& g) {
  std::vector<Vec2> arc;
  for (int i = 0; i < 26; ++i) {
    // Runs clockwise on screen from -0.6 to 4.4 radians, which leaves a gap of about 1.28 radians
    // in the circle.
    const double a = -0.6 + 0.2 * i;
    arc.push_back(g.at(static_cast<float>(0.5 + 0.3 * std::cos(a)),
                       static_cast<float>(0.5 + 0.3 * std::sin(a))));
  }
  // Copied before the points are moved into the path, because the arrowhead needs it.
  const Vec2 first = arc.front();
  g.path(std::move(arc), false);
  const float s = g.size();
  // The two strokes of the head are equally long, at right angles and symmetric about the arc's
  // direction at its start, so the tip points into the gap.
  g.line(first, {first.x + 0.2224f * s, first.y + 0.0417f * s});
  g.line(first, {first.x - 0.0417f * s, first.y + 0.2224f * s});
}

// Eight teeth around a ring with a hole.
void gear(Shapes& g) {
  for (int i = 0; i < 8; ++i) {
    // One tooth every 45 degrees, from 0.26 to 0.4 of the side, starting just outside the ring's
    // radius of 0.24.
    const double a = i * std::numbers::pi / 4;
    const auto c = static_cast<float>(std::cos(a));
    const auto s = static_cast<float>(std::sin(a));
    g.line(0.5f + 0.26f * c, 0.5f + 0.26f * s, 0.5f + 0.4f * c, 0.5f + 0.4f * s);
  }
  g.circle(0.5f, 0.5f, 0.24f * g.size(), std::nullopt, g.color());
  g.circle(0.5f, 0.5f, 0.09f * g.size(), std::nullopt, g.color());
}

// Adds the shapes of one kind, back to front. There is no default case, so a value outside the
// listed kinds adds nothing and paints nothing.
void draw_kind(Shapes& g, IconKind kind) {
  const IconStrokes& k = g.strokes();
  switch (kind) {
    case IconKind::Server:
    case IconKind::Sites:
      g.rect(0.14f, 0.18f, 0.86f, 0.46f, 0.06f);
      g.dot(0.72f, 0.32f, 0.045f * g.size(), g.color());
      g.rect(0.14f, 0.54f, 0.86f, 0.82f, 0.06f);
      g.dot(0.72f, 0.68f, 0.045f * g.size(), g.color());
      break;
    case IconKind::Log:
      g.rect(0.12f, 0.16f, 0.88f, 0.84f, 0.08f);
      g.line(0.26f, 0.36f, 0.70f, 0.36f);
      g.line(0.26f, 0.50f, 0.60f, 0.50f);
      g.line(0.26f, 0.64f, 0.66f, 0.64f);
      break;
    case IconKind::Layout:
      layout_frame(g);
      g.line(0.38f, 0.18f, 0.38f, 0.82f);
      break;
    case IconKind::LayoutRight:
      layout_frame(g);
      g.line(0.62f, 0.18f, 0.62f, 0.82f);
      break;
    case IconKind::LayoutBottom:
      layout_frame(g);
      g.line(0.1f, 0.6f, 0.9f, 0.6f);
      break;
    case IconKind::Refresh:
      refresh_arrow(g);
      break;
    case IconKind::Play:
      g.path({g.at(0.3f, 0.18f), g.at(0.8f, 0.5f), g.at(0.3f, 0.82f)}, true);
      break;
    case IconKind::Stop:
      g.rect(0.24f, 0.24f, 0.76f, 0.76f, 0.06f);
      break;
    case IconKind::Disconnect:
      g.line(0.08f, 0.5f, 0.34f, 0.5f);
      g.line(0.66f, 0.5f, 0.92f, 0.5f);
      g.line(0.42f, 0.28f, 0.42f, 0.72f);
      g.line(0.58f, 0.28f, 0.58f, 0.72f);
      break;
    case IconKind::Link:
      // The radius of 0.13 is half the height of 0.26, which rounds the ends fully. The two links
      // overlap between 0.46 and 0.54.
      g.rect(0.12f, 0.37f, 0.54f, 0.63f, 0.13f);
      g.rect(0.46f, 0.37f, 0.88f, 0.63f, 0.13f);
      break;
    case IconKind::Funnel:
      g.path({g.at(0.12f, 0.2f), g.at(0.88f, 0.2f), g.at(0.58f, 0.52f), g.at(0.58f, 0.82f),
              g.at(0.42f, 0.74f), g.at(0.42f, 0.52f)},
             true);
      break;
    case IconKind::Compare:
      layout_frame(g);
      g.line(0.5f, 0.18f, 0.5f, 0.82f);
      g.line(0.2f, 0.4f, 0.4f, 0.4f);
      g.line(0.6f, 0.6f, 0.8f, 0.6f);
      break;
    case IconKind::SyncBrowse:
      g.line(0.14f, 0.36f, 0.86f, 0.36f);
      g.line(0.86f, 0.36f, 0.70f, 0.52f);
      g.line(0.86f, 0.36f, 0.70f, 0.20f);
      g.line(0.86f, 0.64f, 0.14f, 0.64f);
      g.line(0.14f, 0.64f, 0.30f, 0.48f);
      g.line(0.14f, 0.64f, 0.30f, 0.80f);
      break;
    case IconKind::Search:
      g.circle(0.44f, 0.44f, 0.24f * g.size(), std::nullopt, g.color());
      g.line(0.62f, 0.62f, 0.86f, 0.86f);
      break;
    case IconKind::Folder:
      folder(g, false);
      break;
    case IconKind::FolderOpen:
      folder(g, true);
      break;
    case IconKind::FolderUp:
      folder(g, false);
      // Added after the folder so that it lies on top, in a fixed dark colour.
      g.arrow(g.at(0.5f, 0.8f), g.at(0.5f, 0.45f), rgb(0x303030), k.medium);
      break;
    case IconKind::Document:
      document(g);
      break;
    case IconKind::DocumentLink:
      document(g);
      // A white plate without an outline covers the page's lower left corner, so that the black
      // arrow stands out from the page's lines.
      g.rect(0.05f, 0.6f, 0.45f, 0.95f, 0.02f, kWhite, std::nullopt, std::nullopt, false);
      g.arrow(g.at(0.12f, 0.9f), g.at(0.4f, 0.65f), kBlack, 0.8f * k.medium);
      break;
    case IconKind::Drive:
      g.rect(0.1f, 0.35f, 0.9f, 0.7f, 0.05f, g.tint(), g.color(), k.outline);
      g.dot(0.78f, 0.52f, 0.05f * g.size(), rgb(0x40A040));
      break;
    case IconKind::Computer:
      g.rect(0.1f, 0.15f, 0.9f, 0.65f, 0.04f, g.tint(), g.color(), k.outline);
      // The empty colour keeps the icon's own and is there only so that a width can follow it.
      g.line(0.3f, 0.85f, 0.7f, 0.85f, std::nullopt, k.medium);
      g.line(0.5f, 0.65f, 0.5f, 0.85f, std::nullopt, k.medium);
      break;
    case IconKind::LockClosed:
      lock(g, 16);
      break;
    case IconKind::LockOpen:
      lock(g, 10);
      break;
    case IconKind::Upload:
    case IconKind::ArrowUp:
      arrow_up(g);
      break;
    case IconKind::Download:
    case IconKind::ArrowDown:
      arrow_down(g);
      break;
    case IconKind::Bookmark:
      g.path({g.at(0.28f, 0.14f), g.at(0.72f, 0.14f), g.at(0.72f, 0.86f), g.at(0.5f, 0.68f),
              g.at(0.28f, 0.86f)},
             true);
      break;
    case IconKind::Gear:
      gear(g);
      break;
    case IconKind::Plus:
      g.line(0.22f, 0.5f, 0.78f, 0.5f);
      g.line(0.5f, 0.22f, 0.5f, 0.78f);
      break;
    case IconKind::Minus:
      g.line(0.22f, 0.5f, 0.78f, 0.5f);
      break;
    case IconKind::Check:
      g.line(0.18f, 0.54f, 0.4f, 0.76f);
      g.line(0.4f, 0.76f, 0.84f, 0.26f);
      break;
    case IconKind::Warning:
      // Warning, Error and Info have fixed colours: the colour passed in, including a dimmed one,
      // does not change them.
      g.filled_path({g.at(0.5f, 0.08f), g.at(0.95f, 0.9f), g.at(0.05f, 0.9f)}, kFolderFill,
                    std::nullopt, k.outline);
      // The bar and the dot below it form an exclamation mark.
      g.line(0.5f, 0.35f, 0.5f, 0.65f, kBlack, 1.2f * k.medium);
      g.dot(0.5f, 0.78f, 0.7f * k.medium, kBlack);
      break;
    case IconKind::Error:
      g.dot(0.5f, 0.5f, 0.42f * g.size(), rgb(0xD04040));
      g.line(0.32f, 0.32f, 0.68f, 0.68f, kWhite, 1.2f * k.medium);
      g.line(0.68f, 0.32f, 0.32f, 0.68f, kWhite, 1.2f * k.medium);
      break;
    case IconKind::Info:
      g.dot(0.5f, 0.5f, 0.42f * g.size(), rgb(0x4080D0));
      // The bar, with the dot above it in the next line, forms the letter i.
      g.line(0.5f, 0.42f, 0.5f, 0.75f, kWhite, 1.2f * k.medium);
      g.dot(0.5f, 0.28f, 0.7f * k.medium, kWhite);
      break;
  }
}

ImVec2 iv(Vec2 v) { return ImVec2(v.x, v.y); }

}  // namespace

IconStrokes icon_strokes(float side) {
  // Each of the three widths is at least 1, so small icons keep visible lines. Side 24 gives 2,
  // 2.4 and 1.44; side 10 gives 1 for all three.
  const float medium = std::max(side / 10, 1.0f);
  return IconStrokes{std::max(side / 12, 1.0f), medium, std::max(0.6f * medium, 1.0f)};
}

// The largest centred square that fits: an area of 30 by 20 at the origin gives (5, 0) to (25,
// 20). A NaN height stands for an area without a set height: the width becomes the side and the
// square starts at the area's top.
Rect icon_square(Rect area) {
  const float height = area.height();
  const float side = std::isnan(height) ? area.width() : std::min(area.width(), height);
  // The height is kept out of the sum when it is NaN, since it would make the centre and both
  // corners NaN too.
  const Vec2 c{area.min.x + area.width() / 2,
               std::isnan(height) ? area.min.y + side / 2 : area.min.y + height / 2};
  return Rect{{c.x - side / 2, c.y - side / 2}, {c.x + side / 2, c.y + side / 2}};
}

std::vector<IconShape> icon_shapes(IconKind kind, Rect area, Color color) {
  Shapes shapes(icon_square(area), color);
  draw_kind(shapes, kind);
  // The builder is a local, so its list can be moved out rather than copied.
  return std::move(shapes.out);
}

void gui_paint_icon(ImDrawList* painter, IconKind kind, Rect area, Color color) {
  // Without a draw list nothing is painted.
  if (painter == nullptr) return;
  for (const IconShape& shape : icon_shapes(kind, area, color)) {
    switch (shape.kind) {
      case IconShape::Kind::Rect:
        // The fill goes first, here and in the other cases, so that the outline stays visible on
        // top of it.
        if (shape.fill) {
          painter->AddRectFilled(iv(shape.points[0]), iv(shape.points[1]), im_color(*shape.fill),
                                 shape.radius);
        }
        if (shape.stroke) {
          painter->AddRect(iv(shape.points[0]), iv(shape.points[1]), im_color(*shape.stroke),
                           shape.radius, 0, shape.width);
        }
        break;
      case IconShape::Kind::Circle:
        if (shape.fill) {
          painter->AddCircleFilled(iv(shape.points[0]), shape.radius, im_color(*shape.fill));
        }
        if (shape.stroke) {
          // Zero segments lets the toolkit choose the number from the radius.
          painter->AddCircle(iv(shape.points[0]), shape.radius, im_color(*shape.stroke), 0,
                             shape.width);
        }
        break;
      case IconShape::Kind::Path: {
        std::vector<ImVec2> points;
        points.reserve(shape.points.size());
        for (const Vec2& p : shape.points) points.push_back(iv(p));
        const int count = static_cast<int>(points.size());
        if (shape.fill) painter->AddConvexPolyFilled(points.data(), count, im_color(*shape.fill));
        if (shape.stroke) {
          // Only a closed path gets the stroke from its last point back to the first; arcs and
          // plain lines stay open.
          painter->AddPolyline(points.data(), count, im_color(*shape.stroke),
                               shape.closed ? ImDrawFlags_Closed : ImDrawFlags_None, shape.width);
        }
        break;
      }
    }
  }
}

}  // namespace quillon::gui
