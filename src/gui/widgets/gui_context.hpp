#pragma once
// One toolkit context with the window's look attached: the real window and every headless
// test make theirs through this class. The toolkit keeps no ini file of its own.
#include <memory>

struct ImGuiContext;

namespace quillon::gui {

class WindowShadows;

class GuiContext {
 public:
  GuiContext();
  ~GuiContext();
  GuiContext(const GuiContext&) = delete;
  GuiContext& operator=(const GuiContext&) = delete;

  ImGuiContext* raw() const { return context_; }
  // Makes it the current context of this thread.
  void make_current() const;

  // Before a frame: installs the style of the active theme scaled by the zoom, and rebuilds
  // the fonts when the zoom changed since they were built. True when the font atlas was
  // rebuilt (the renderer then uploads it again).
  bool prepare_frame();
  // Ends the frame: the toolkit's draw data, with the shadows of the windows and popups.
  void render();

 private:
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<WindowShadows> shadows_;
};

}  // namespace quillon::gui
