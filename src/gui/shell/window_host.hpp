#pragma once
// The real window: a GLFW window with an OpenGL 3 context, the toolkit's GLFW and OpenGL back
// ends and the repaint cadence. A frame is drawn when the previous one asked for it (within
// 100 ms while work is in progress, else within 1 s), at once after input, and at once when
// an engine event arrives: `waker()` may be called from any thread and posts at most one empty
// event until the loop has woken. A close request from the window system is held back and
// handed to the frame, which decides whether the window closes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/shell/frame.hpp"

namespace quillon::gui {

class GuiContext;

struct WindowOptions {
  std::string title = "Quillon";
  int width = 1100;
  int height = 760;
  int min_width = 640;
  int min_height = 400;
  // Where the window's place is kept between runs; none: it is neither restored nor saved.
  std::optional<std::filesystem::path> geometry_file = std::nullopt;
};

class WindowHost {
 public:
  // Opens the window; the error describes why the window system could not start.
  static std::expected<std::unique_ptr<WindowHost>, std::string> open(const WindowOptions& options);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  GuiContext& gui();
  // Asks for a frame now; safe from any thread, coalesced.
  std::function<void()> waker();

  // Draws frames until a frame asks to close the window.
  void run(const FrameScene& scene);
  // Handles pending window events without waiting and draws one frame; when `screenshot` is
  // given, the frame's pixels are written there as a PNG.
  std::expected<FrameRequests, std::string> run_frame(
      const FrameScene& scene, const std::optional<std::filesystem::path>& screenshot = {});

  // Frames whose pixels were drawn and shown; a frame that would draw exactly what the window
  // already shows (and no exposure or resize since) is not drawn again.
  std::uint64_t presented_frames() const;

  // The size of the drawn area in pixels.
  std::pair<int, int> framebuffer_size() const;

  struct Impl;

 private:
  explicit WindowHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes RGBA pixels (rows top to bottom) as a PNG file.
std::expected<void, std::string> write_png(const std::filesystem::path& path, int width, int height,
                                           const unsigned char* rgba);

}  // namespace quillon::gui
