/*
 * Opens a GLFW window, feeds its input to a frame scene and shows what the scene draws. The GLFW
 * callbacks mostly just record into Impl: key presses, dropped files, a close request and how many
 * frames to draw at once. run_frame hands these records to the scene and then draws, unless the
 * picture is unchanged; run decides how long to wait before the next pass. Wakers and the icon
 * task, which may run on other threads, reach the loop through a shared flag and an empty event.
 */
#include "gui/shell/window_host.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <spdlog/spdlog.h>
#include <stb_image_write.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/diag_log.hpp"
#include "gui/shell/app_icon.hpp"
#include "gui/shell/window_geometry.hpp"
#include "gui/widgets/gui_context.hpp"
#include "storage/xml.hpp"

namespace quillon::gui {

namespace {

using Clock = std::chrono::steady_clock;

// Frames drawn at once after input, so that hover and press states settle.
constexpr int kSettleFrames = 3;

// The latest GLFW error text. GLFW reports the reason through a callback and not in its return
// values, so open looks here to say why a step failed.
std::string g_glfw_error;

void on_glfw_error(int, const char* text) { g_glfw_error = text != nullptr ? text : ""; }

// Relies on Key counting A to Z from 0 and F1 to F12 in one run, so an offset is enough: F3 is F1
// plus 2. On a German layout the key GLFW calls Y has the name z and gives 25. A name longer than
// one byte, such as an accented letter in UTF-8, ends as Other.
Key key_from_glfw(int key, int scancode) {
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F12) {
    return static_cast<Key>(static_cast<int>(Key::F1) + (key - GLFW_KEY_F1));
  }
  if (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER) return Key::Enter;
  if (key == GLFW_KEY_ESCAPE) return Key::Escape;
  if (key == GLFW_KEY_DELETE) return Key::Delete;
  switch (key) {
    case GLFW_KEY_UP:
      return Key::Up;
    case GLFW_KEY_DOWN:
      return Key::Down;
    case GLFW_KEY_HOME:
      return Key::Home;
    case GLFW_KEY_END:
      return Key::End;
    case GLFW_KEY_PAGE_UP:
      return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN:
      return Key::PageDown;
    case GLFW_KEY_BACKSPACE:
      return Key::Backspace;
    default:
      break;
  }
  // Letters as the keyboard layout produces them.
  if (const char* name = glfwGetKeyName(key, scancode);
      name != nullptr && name[0] != '\0' && name[1] == '\0') {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return static_cast<Key>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<Key>(c - 'A');
  }
  return Key::Other;
}

// None when the file can't be opened, as on a first run, or when its line doesn't parse; open then
// keeps the size from its options.
std::optional<WindowGeometry> read_geometry(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return parse_window_geometry(text);
}

// A failed save is only logged, since this runs while the window is being taken down.
void write_geometry(const std::filesystem::path& path, const WindowGeometry& geometry) {
  if (auto saved = storage::save_text_file(path, format_window_geometry(geometry)); !saved) {
    diag_log()->warn("The window's place could not be saved: {}",
                     storage::xml_file_error_text(saved.error()));
  }
}

// Needs GLFW to be started. A monitor without a usable area is dropped, so place_window measures
// only against areas that have a size.
std::vector<ScreenArea> screen_areas() {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  std::vector<ScreenArea> areas;
  for (int i = 0; i < count; ++i) {
    ScreenArea area;
    glfwGetMonitorWorkarea(monitors[i], &area.x, &area.y, &area.width, &area.height);
    if (area.width > 0 && area.height > 0) areas.push_back(area);
  }
  return areas;
}

}  // namespace

// What the callbacks and the frame share. GLFW holds a plain pointer to it, so it must stay at one
// address while the window lives; the unique_ptr in the host keeps it there.
struct WindowHost::Impl {
  GLFWwindow* window = nullptr;
  std::unique_ptr<GuiContext> gui;
  // Shared with the wakers and the icon task, so the flag lives on while one of them still holds
  // it, even after this struct is gone.
  std::shared_ptr<std::atomic<bool>> wake_pending = std::make_shared<std::atomic<bool>>(false);
  std::vector<KeyPress> presses;
  std::vector<std::string> dropped_files;
  bool close_request = false;
  int settle = kSettleFrames;
  std::optional<std::filesystem::path> geometry_file;
  std::future<AppIcon> icon;
  bool damaged = true;           // the window's pixels need drawing whatever the frame shows
  std::size_t shown_digest = 0;  // what the window shows now
  std::uint64_t presented = 0;
  WindowGeometry normal;  // the last place while neither maximised nor minimised

  // Takes the window's place while it is shown normally.
  void note_place() {
    // A maximised or minimised window doesn't report the place it will return to, so the last
    // normal one is kept.
    if (window == nullptr || glfwGetWindowAttrib(window, GLFW_MAXIMIZED) != 0 ||
        glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0) {
      return;
    }
    glfwGetWindowPos(window, &normal.x, &normal.y);
    glfwGetWindowSize(window, &normal.width, &normal.height);
  }

  // The size written is that of the normal state and only the flag says maximised, so the next run
  // still knows the size to return to.
  void save_place() {
    if (!geometry_file || window == nullptr) return;
    note_place();
    // A window never seen in its normal state has no size to keep; the file then stays as it was.
    if (normal.width <= 0 || normal.height <= 0) return;
    WindowGeometry place = normal;
    place.maximized = glfwGetWindowAttrib(window, GLFW_MAXIMIZED) != 0;
    write_geometry(*geometry_file, place);
  }

  // The order matters. The icon task may still post an event, which needs GLFW running, so it is
  // waited for first. The place is read while the window exists. The back ends shut down with
  // their toolkit context current and before the window they are attached to is destroyed, and
  // GLFW stops last.
  ~Impl() {
    if (icon.valid()) icon.wait();
    save_place();
    if (gui) {
      gui->make_current();
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      gui.reset();
    }
    if (window != nullptr) glfwDestroyWindow(window);
    glfwTerminate();
  }

  // Works only once open has set the user pointer, which it does before it installs the callbacks.
  static Impl& of(GLFWwindow* window) {
    return *static_cast<Impl*>(glfwGetWindowUserPointer(window));
  }
};

namespace {

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  auto& impl = WindowHost::Impl::of(window);
  impl.settle = kSettleFrames;
  // A release asks for frames but isn't recorded as a press; a repeat is recorded like a new
  // press.
  if (action != GLFW_PRESS && action != GLFW_REPEAT) return;
  KeyPress press;
  press.key = key_from_glfw(key, scancode);
  press.ctrl = (mods & GLFW_MOD_CONTROL) != 0;
  press.shift = (mods & GLFW_MOD_SHIFT) != 0;
  press.alt = (mods & GLFW_MOD_ALT) != 0;
  impl.presses.push_back(press);
}

// The paths belong to GLFW and last only as long as the callback, so they are copied.
void on_drop(GLFWwindow* window, int count, const char** paths) {
  auto& impl = WindowHost::Impl::of(window);
  impl.settle = kSettleFrames;
  for (int i = 0; i < count; ++i) {
    if (paths[i] != nullptr) impl.dropped_files.emplace_back(paths[i]);
  }
}

// GLFW has already set its own close flag. It is taken back here, and the wish is kept until the
// next run_frame gives it to the scene.
void on_close(GLFWwindow* window) {
  glfwSetWindowShouldClose(window, GLFW_FALSE);
  WindowHost::Impl::of(window).close_request = true;
}

void on_input(GLFWwindow* window, double, double) {
  WindowHost::Impl::of(window).settle = kSettleFrames;
}
void on_button(GLFWwindow* window, int, int, int) {
  WindowHost::Impl::of(window).settle = kSettleFrames;
}
void on_char(GLFWwindow* window, unsigned int) {
  WindowHost::Impl::of(window).settle = kSettleFrames;
}
// The window's pixels were lost (exposed) or no longer fit (resized): the next frame draws.
void on_refresh(GLFWwindow* window) {
  auto& impl = WindowHost::Impl::of(window);
  impl.settle = kSettleFrames;
  impl.damaged = true;
}
void on_size(GLFWwindow* window, int, int) { on_refresh(window); }

// What a frame draws: its vertices, indices and commands, and the size it is drawn at.
std::size_t draw_digest(const ImDrawData& data, int width, int height) {
  const std::hash<std::string_view> hash;
  // The size goes in first, width in the upper half, so 800x600 and 600x800 differ even with the
  // same vertices. Texture pixels are not part of the digest, which is why run_frame draws anyway
  // after a font rebuild.
  std::size_t digest = (static_cast<std::size_t>(width) << 32) ^ static_cast<std::size_t>(height);
  const auto mix = [&digest](std::size_t value) {
    // The digest so far goes into each step, so the order of the buffers counts as well as their
    // content.
    digest ^= value + 0x9e3779b97f4a7c15ULL + (digest << 6) + (digest >> 2);
  };
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    const auto bytes = [](const auto& vector) {
      return std::string_view(reinterpret_cast<const char*>(vector.Data),
                              static_cast<std::size_t>(vector.Size) * sizeof(vector.Data[0]));
    };
    mix(hash(bytes(list.VtxBuffer)));
    mix(hash(bytes(list.IdxBuffer)));
    // Commands are compared as bytes: the toolkit zeroes their padding for this very use.
    mix(hash(bytes(list.CmdBuffer)));
  }
  return digest;
}
// Serves as both the position and the window size callback, so the normal place is known before a
// later maximise.
void on_place(GLFWwindow* window, int, int) { WindowHost::Impl::of(window).note_place(); }

void set_icon(GLFWwindow* window, const AppIcon& icon) {
  // GLFW only reads the pixels and copies them before it returns, so the cast changes nothing and
  // the icon may go afterwards.
  GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
  glfwSetWindowIcon(window, 1, &image);
  g_glfw_error.clear();  // a window system without window icons is no failure
}

}  // namespace

namespace {

// The drawn frame's pixels, rows top to bottom (OpenGL's run bottom to top).
CapturedImage read_back_pixels(int width, int height) {
  CapturedImage image{width, height, {}};
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<unsigned char> pixels(row * static_cast<std::size_t>(height));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Reads the back buffer, so this must run after drawing and before the swap, which leaves that
  // buffer's content undefined.
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  image.rgba.resize(pixels.size());
  for (int y = 0; y < height; ++y) {
    // With a height of 3, row 0 of the image comes from row 2 of the buffer.
    std::memcpy(image.rgba.data() + static_cast<std::size_t>(y) * row,
                pixels.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
  }
  return image;
}

}  // namespace

// The order is fixed: GLFW starts first, the hints and the saved place come before the window is
// created, the user pointer before the callbacks, and the OpenGL context is made current before
// the renderer starts.
std::expected<std::unique_ptr<WindowHost>, std::string> WindowHost::open(
    const WindowOptions& options) {
  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() != GLFW_TRUE) {
    return std::unexpected(g_glfw_error.empty() ? std::string("the window system did not start")
                                                : g_glfw_error);
  }
  // From here on an early return also stops GLFW, through the destructor of Impl.
  auto impl = std::make_unique<Impl>();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "quillon");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quillon");
  // The place of the last run, where it still fits this run's screens.
  WindowPlacement place{options.width, options.height};
  if (options.geometry_file) {
    if (const auto saved = read_geometry(*options.geometry_file)) {
      const auto areas = screen_areas();
      place = place_window(*saved, areas, options.min_width, options.min_height);
      diag_log()->debug("Kept window place {}x{} at {},{} on {} screen areas: {}", saved->width,
                        saved->height, saved->x, saved->y, areas.size(),
                        place.has_position ? "restored" : "size only");
    }
  }
  glfwWindowHint(GLFW_MAXIMIZED, place.maximized ? GLFW_TRUE : GLFW_FALSE);
  // Shown only once it stands where it belongs.
  glfwWindowHint(GLFW_VISIBLE, place.has_position ? GLFW_FALSE : GLFW_TRUE);
  impl->window =
      glfwCreateWindow(place.width, place.height, options.title.c_str(), nullptr, nullptr);
  if (impl->window == nullptr) {
    return std::unexpected(g_glfw_error.empty() ? std::string("the window could not be created")
                                                : g_glfw_error);
  }
  glfwSetWindowUserPointer(impl->window, impl.get());
  glfwSetWindowSizeLimits(impl->window, options.min_width, options.min_height, GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  // The icon is scaled off the window thread so that it never delays the first frame; the
  // frame after it is ready sets it.
  impl->icon = std::async(std::launch::async, [wake = impl->wake_pending] {
    // Runs on another thread and so leaves the window alone: it loads the icon, wakes the loop,
    // and run_frame passes the result to GLFW.
    AppIcon icon = load_app_icon(64);
    if (!wake->exchange(true)) glfwPostEmptyEvent();
    return icon;
  });
  if (place.has_position) {
    glfwSetWindowPos(impl->window, place.x, place.y);
    glfwShowWindow(impl->window);
  }
  impl->geometry_file = options.geometry_file;
  // Taken by hand, since the callbacks installed below report only later changes.
  impl->note_place();
  glfwSetWindowPosCallback(impl->window, on_place);
  glfwSetWindowSizeCallback(impl->window, on_place);
  glfwMakeContextCurrent(impl->window);
  // A swap doesn't wait for the screen, so the pace is set by run alone.
  glfwSwapInterval(0);
  // Our callbacks first: the toolkit's back end chains to them.
  glfwSetKeyCallback(impl->window, on_key);
  glfwSetWindowCloseCallback(impl->window, on_close);
  glfwSetCursorPosCallback(impl->window, on_input);
  glfwSetScrollCallback(impl->window, on_input);
  glfwSetMouseButtonCallback(impl->window, on_button);
  glfwSetCharCallback(impl->window, on_char);
  glfwSetFramebufferSizeCallback(impl->window, on_size);
  glfwSetWindowRefreshCallback(impl->window, on_refresh);
  glfwSetDropCallback(impl->window, on_drop);
  impl->gui = std::make_unique<GuiContext>();
  impl->gui->make_current();
  // Shader version 150 goes with the OpenGL 3.2 context asked for above; the two must change
  // together.
  if (!ImGui_ImplGlfw_InitForOpenGL(impl->window, true) ||
      !ImGui_ImplOpenGL3_Init("#version 150")) {
    return std::unexpected(std::string("the OpenGL renderer could not start"));
  }
  return std::unique_ptr<WindowHost>(new WindowHost(std::move(impl)));
}

WindowHost::WindowHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowHost::~WindowHost() = default;

GuiContext& WindowHost::gui() { return *impl_->gui; }

std::uint64_t WindowHost::presented_frames() const { return impl_->presented; }

std::function<void()> WindowHost::waker() {
  // exchange returns the old value, so of three calls before the next frame only the first posts
  // an event. The closure holds the flag and not the host.
  return [pending = impl_->wake_pending] {
    if (!pending->exchange(true)) glfwPostEmptyEvent();
  };
}

std::pair<int, int> WindowHost::framebuffer_size() const {
  int w = 0;
  int h = 0;
  glfwGetFramebufferSize(impl_->window, &w, &h);
  return {w, h};
}

std::expected<FrameRequests, std::string> WindowHost::run_frame(
    const FrameScene& scene, const std::optional<std::filesystem::path>& screenshot) {
  Impl& impl = *impl_;
  // Cleared before the scene runs, so an engine event that arrives during the frame posts again
  // and gets a frame of its own. Cleared afterwards, that wake would be lost.
  impl.wake_pending->store(false);
  // The zero wait only asks whether the icon is ready. get then leaves the future empty, so the
  // icon is set once.
  if (impl.icon.valid() &&
      impl.icon.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    set_icon(impl.window, impl.icon.get());
  }
  impl.gui->make_current();
  const bool fonts_rebuilt = impl.gui->prepare_frame();
  if (fonts_rebuilt) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  // Read before NewFrame works the flag out again: the presses handed over below were made while
  // the previous frame was on screen.
  const bool focus_taken = ImGui::GetIO().WantTextInput;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  FrameContext frame;
  frame.input.presses = std::move(impl.presses);
  // A moved-from vector has no promised content, so it is emptied by hand; otherwise old presses
  // might come back in the next frame.
  impl.presses.clear();
  frame.input.keyboard_focus_taken = focus_taken;
  frame.input.dropped_files = std::move(impl.dropped_files);
  impl.dropped_files.clear();
  // Taken and reset in one step, so each close request reaches one frame only.
  frame.close_request = std::exchange(impl.close_request, false);
  scene(frame);
  impl.gui->render();
  const auto [width, height] = framebuffer_size();
  // A frame that draws exactly what the window already shows is not drawn again: idle frames
  // then cost almost nothing where the renderer is the processor itself.
  const std::size_t digest = draw_digest(*ImGui::GetDrawData(), width, height);
  // Besides a changed digest, four things force a draw: either kind of screenshot, which needs
  // fresh pixels, new font pixels, and lost or resized window content. damaged starts as true, so
  // the first frame is drawn.
  if (!screenshot && !frame.requests.screenshot && !fonts_rebuilt && !impl.damaged &&
      impl.shown_digest == digest) {
    if (frame.requests.attention) glfwRequestWindowAttention(impl.window);
    return frame.requests;
  }
  impl.damaged = false;
  impl.shown_digest = digest;
  ++impl.presented;
  glViewport(0, 0, width, height);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  std::expected<void, std::string> shot;
  if (screenshot || frame.requests.screenshot) {
    CapturedImage image = read_back_pixels(width, height);
    if (screenshot) shot = write_png(*screenshot, image.width, image.height, image.rgba.data());
    // The callback is taken out of the requests before it is called, so the caller doesn't get it
    // back and it runs once. It comes after the PNG because the image is moved into it.
    if (frame.requests.screenshot) std::exchange(frame.requests.screenshot, {})(std::move(image));
  }
  // The frame is shown even when its PNG could not be written; the error is returned after that.
  glfwSwapBuffers(impl.window);
  if (frame.requests.attention) glfwRequestWindowAttention(impl.window);
  if (!shot) return std::unexpected(shot.error());
  return frame.requests;
}

void WindowHost::run(const FrameScene& scene) {
  Impl& impl = *impl_;
  auto due = Clock::now();
  for (;;) {
    // Input sets settle to 3 while events are handled. That pass draws a frame, and the next three
    // passes only poll, so four frames follow before the loop waits again.
    if (impl.settle > 0) {
      --impl.settle;
      glfwPollEvents();
    } else {
      // An overdue frame gives a negative time, which GLFW doesn't accept as a timeout, so the
      // wait is skipped. Input or a waker's empty event ends the wait early.
      const auto wait = std::chrono::duration<double>(due - Clock::now()).count();
      if (wait > 0) glfwWaitEventsTimeout(wait);
      glfwPollEvents();
    }
    const auto requests = run_frame(scene);
    // run_frame fails only over a screenshot path, and none is passed here.
    if (!requests) continue;
    if (requests->close_window) break;
    // Counted from the end of the frame, so a slow frame doesn't shorten the pause after it.
    due = Clock::now() + requests->repaint_within;
  }
}

std::expected<void, std::string> write_png(const std::filesystem::path& path, int width, int height,
                                           const unsigned char* rgba) {
  // Rows lie without padding, so the stride is four bytes per pixel times the width. A return of 0
  // is the library's sign of failure.
  if (stbi_write_png(path.c_str(), width, height, 4, rgba, width * 4) == 0) {
    return std::unexpected("The screenshot could not be written to " + path.string() + ".");
  }
  return {};
}

}  // namespace quillon::gui
