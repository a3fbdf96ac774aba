/*
 * Drives scenes through the toolkit with synthetic input and no window. Input is queued or held in
 * members, and each frame copies it into the toolkit before NewFrame, runs the scene, renders, and
 * keeps the scene's requests for the caller. Key presses, text, wheel, dropped files and close
 * requests are used up by one frame, while the pointer, its buttons and a held Ctrl stay until
 * changed. Clicks and drags are sequences of such frames.
 */
#include "gui/shell/headless_frames.hpp"

#include <imgui.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

// The toolkit's key slots for the keys its widgets act on (the GLFW codes, as the window's
// back end maps them).
constexpr int kEnter = 257;
constexpr int kEscape = 256;
constexpr int kTab = 258;
constexpr int kBackspace = 259;
constexpr int kDelete = 261;
constexpr int kRight = 262;
constexpr int kLeft = 263;
constexpr int kDown = 264;
constexpr int kUp = 265;
constexpr int kPageUp = 266;
constexpr int kPageDown = 267;
constexpr int kHome = 268;
constexpr int kEnd = 269;
constexpr int kA = 65;

// A key without a slot here still reaches the scene in its presses, but the toolkit's widgets do
// not see it.
std::optional<int> widget_key(Key key) {
  switch (key) {
    case Key::Enter:
      return kEnter;
    case Key::Escape:
      return kEscape;
    case Key::Up:
      return kUp;
    case Key::Down:
      return kDown;
    case Key::Home:
      return kHome;
    case Key::End:
      return kEnd;
    case Key::PageUp:
      return kPageUp;
    case Key::PageDown:
      return kPageDown;
    case Key::Backspace:
      return kBackspace;
    case Key::A:
      return kA;
    default:
      return std::nullopt;
  }
}

}  // namespace

FrameScene ui_scene(std::function<void(Ui&)> body, bool enabled) {
  return [body = std::move(body), enabled](FrameContext& frame) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("scene", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    // Widgets of the previous frame must go, or a search could find one that is no longer drawn.
    if (frame.probe != nullptr) frame.probe->clear();
    Ui ui(frame.input, frame.probe, enabled);
    ui.set_repaint_target(&frame.requests.repaint_within);
    body(ui);
    ImGui::End();
  };
}

HeadlessFrames::HeadlessFrames(Vec2 size) : size_(size) {
  // The toolkit's IO belongs to the current context, so this comes before the key map is filled.
  gui_.make_current();
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Enter] = kEnter;
  io.KeyMap[ImGuiKey_Escape] = kEscape;
  io.KeyMap[ImGuiKey_Tab] = kTab;
  io.KeyMap[ImGuiKey_Backspace] = kBackspace;
  io.KeyMap[ImGuiKey_Delete] = kDelete;
  io.KeyMap[ImGuiKey_LeftArrow] = kLeft;
  io.KeyMap[ImGuiKey_RightArrow] = kRight;
  io.KeyMap[ImGuiKey_UpArrow] = kUp;
  io.KeyMap[ImGuiKey_DownArrow] = kDown;
  io.KeyMap[ImGuiKey_PageUp] = kPageUp;
  io.KeyMap[ImGuiKey_PageDown] = kPageDown;
  io.KeyMap[ImGuiKey_Home] = kHome;
  io.KeyMap[ImGuiKey_End] = kEnd;
  io.KeyMap[ImGuiKey_A] = kA;
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
}

HeadlessFrames::~HeadlessFrames() = default;

void HeadlessFrames::press(KeyPress press) { presses_.push_back(press); }

void HeadlessFrames::type(std::string_view text) { typed_ += text; }

void HeadlessFrames::frame(const FrameScene& scene) {
  gui_.make_current();
  gui_.prepare_frame();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(size_.x, size_.y);
  // A fixed step makes the toolkit's timing depend on the number of frames and not on the speed of
  // the machine.
  io.DeltaTime = 1.0f / 60;
  io.MousePos = ImVec2(mouse_.x, mouse_.y);
  for (std::size_t i = 0; i < mouse_down_.size(); ++i) io.MouseDown[i] = mouse_down_[i];
  io.MouseWheel = std::exchange(wheel_, 0.0f);
  FrameContext context;
  // NewFrame has not run yet, so this is the toolkit's answer from before this frame.
  context.input.keyboard_focus_taken = io.WantTextInput;
  context.input.presses = std::move(presses_);
  // A moved-from vector has no guaranteed content; clearing it ensures that no press is delivered
  // twice.
  presses_.clear();
  for (const KeyPress& p : context.input.presses) {
    if (const auto key = widget_key(p.key)) io.KeysDown[*key] = true;
  }
  io.KeyCtrl = ctrl_held_;
  io.KeyShift = false;
  // The toolkit has one state of each modifier per frame, so the presses' modifiers are merged:
  // Ctrl+A queued together with Enter makes the toolkit see Ctrl for both. Use separate frames
  // where that matters.
  for (const KeyPress& p : context.input.presses) {
    io.KeyCtrl = io.KeyCtrl || p.ctrl;
    io.KeyShift = io.KeyShift || p.shift;
  }
  if (!typed_.empty()) io.AddInputCharactersUTF8(typed_.c_str());
  typed_.clear();
  context.input.dropped_files = std::exchange(dropped_, {});
  context.close_request = std::exchange(close_request_, false);
  context.probe = &probe_;
  ImGui::NewFrame();
  scene(context);
  gui_.render();
  requests_ = context.requests;
  // Every key pressed for this frame is released before the next.
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
}

void HeadlessFrames::run(const FrameScene& scene, int frames) {
  for (int i = 0; i < frames; ++i) frame(scene);
}

bool HeadlessFrames::click(std::string_view label, const FrameScene& scene,
                           std::optional<WidgetRole> role, MouseButton button) {
  // Finds the widget where it is drawn now. This frame also uses up the queued input, even when
  // the label is not found and no click follows.
  frame(scene);
  const WidgetRecord* target = probe_.find(label, role);
  if (target == nullptr) return false;
  click_at(target->rect.center(), scene, button);
  return true;
}

// The toolkit notices a press or release by comparing the button with the previous frame, so each
// needs a frame of its own. The first frame lets the widget become hovered. The pointer stays at
// the point afterwards.
void HeadlessFrames::click_at(Vec2 at, const FrameScene& scene, MouseButton button) {
  const auto index = static_cast<std::size_t>(button);
  mouse_ = at;
  frame(scene);
  mouse_down_[index] = true;
  frame(scene);
  mouse_down_[index] = false;
  frame(scene);
}

void HeadlessFrames::drag(Vec2 from, Vec2 to, const FrameScene& scene) {
  mouse_ = from;
  frame(scene);
  mouse_down_[0] = true;
  frame(scene);
  constexpr int kSteps = 4;
  for (int i = 1; i <= kSteps; ++i) {
    // The last step lands exactly on the target. From y 100 to 120 the pointer stops at 105, 110,
    // 115 and 120, so a widget that adds up each frame's mouse movement gets 20 in all.
    mouse_ = Vec2{from.x + (to.x - from.x) * i / kSteps, from.y + (to.y - from.y) * i / kSteps};
    frame(scene);
  }
  // Released in a frame without movement, after the target position has been seen with the button
  // down.
  mouse_down_[0] = false;
  frame(scene);
}

}  // namespace quillon::gui
