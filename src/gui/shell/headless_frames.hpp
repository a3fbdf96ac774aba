#pragma once
// Headless frames for tests and benchmarks: a toolkit context with a display size and a built
// font atlas, synthetic keys, text and mouse, and N frames of a scene without any window or
// OpenGL. Every frame's widgets land in the probe, so a test finds a widget by its label and
// clicks its centre:
//
//   HeadlessFrames ui;                       // 1280 x 820
//   auto scene = app_scene(state);           // the main window's frame (gui/shell/frame.hpp)
//   ui.run(scene);                           // one frame
//   ui.press({Key::Enter});                  // seen by the next frame
//   ASSERT_TRUE(ui.click("OK", scene));      // hover, press, release over three frames
//   EXPECT_TRUE(ui.probe().find("Cancel")->enabled);
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/frame.hpp"
#include "gui/widgets/geometry.hpp"
#include "gui/widgets/gui_context.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/widget_probe.hpp"

namespace quillon::gui {

class Ui;

// A scene that draws `body` inside one plain window, with a Ui that takes input when
// `enabled` (a dialog's content, a single widget).
FrameScene ui_scene(std::function<void(Ui&)> body, bool enabled = true);

// The pointer's buttons as the toolkit numbers them.
enum class MouseButton : std::uint8_t { Primary = 0, Secondary = 1, Middle = 2 };

class HeadlessFrames {
 public:
  explicit HeadlessFrames(Vec2 size = {1280, 820});
  ~HeadlessFrames();

  GuiContext& gui() { return gui_; }
  void set_size(Vec2 size) { size_ = size; }

  // Runs `frames` frames of the scene; the queued input goes to the first.
  void run(const FrameScene& scene, int frames = 1);
  // A key press for the next frame: in the frame's presses and, for Enter, Escape, Tab and
  // Backspace, held down for the toolkit's widgets during that frame.
  void press(KeyPress press);
  // Text typed into the focused field in the next frame.
  void type(std::string_view text);
  // Files dropped onto the window from the desktop in the next frame.
  void drop_files(std::vector<std::string> paths) { dropped_ = std::move(paths); }
  // The window system asks to close the main window in the next frame.
  void close_request() { close_request_ = true; }
  void move_mouse(Vec2 to) { mouse_ = to; }
  // The mouse wheel turned in the next frame (positive: away from the user, scrolling up).
  void wheel(float notches) { wheel_ += notches; }
  // Runs a frame, then moves to the centre of the widget last drawn with the label and clicks
  // it; false when no such widget was drawn.
  bool click(std::string_view label, const FrameScene& scene,
             std::optional<WidgetRole> role = std::nullopt,
             MouseButton button = MouseButton::Primary);
  // Clicks at a point (toolkit units) over three frames.
  void click_at(Vec2 at, const FrameScene& scene, MouseButton button = MouseButton::Primary);
  // Holds Ctrl down for the toolkit in every following frame until released.
  void hold_ctrl(bool held) { ctrl_held_ = held; }
  // Presses the mouse at `from`, moves to `to` over a few frames and releases.
  void drag(Vec2 from, Vec2 to, const FrameScene& scene);

  const WidgetProbe& probe() const { return probe_; }
  const FrameRequests& requests() const { return requests_; }

 private:
  void frame(const FrameScene& scene);

  GuiContext gui_;
  Vec2 size_;
  WidgetProbe probe_;
  FrameRequests requests_;
  std::vector<KeyPress> presses_;
  std::string typed_;
  std::vector<std::string> dropped_;
  Vec2 mouse_{-1, -1};
  std::array<bool, 3> mouse_down_{};
  float wheel_ = 0;
  bool ctrl_held_ = false;
  bool close_request_ = false;
};

}  // namespace quillon::gui
