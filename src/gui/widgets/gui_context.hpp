#pragma once
// One toolkit context with the window's look attached: the real window and every headless
// test make theirs through this class. The toolkit keeps no ini file of its own.
#include <memory>
#include <string_view>

struct ImGuiContext;

namespace quillon::gui {

class WindowShadows;

// The bundled faces draw Latin, Greek and Cyrillic. Names and messages that reach the window
// (listings, log lines, queue items) are noted here: their Chinese, Japanese and Korean
// characters come, from the next frame on, from the system's CJK font (fonts-noto-cjk or
// another installed one) merged into every face. Only the characters seen are built, so the
// font atlas stays small. Any thread; cheap for text without such characters.
void gui_note_glyphs(std::string_view text);
// The system font they are drawn from; empty when none is installed.
const char* gui_cjk_font_file();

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
  // the fonts when the zoom changed since they were built or characters of other scripts were
  // noted since. True when the font atlas was rebuilt (the renderer then uploads it again).
  bool prepare_frame();
  // Ends the frame: the toolkit's draw data, with the shadows of the windows and popups.
  void render();

 private:
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<WindowShadows> shadows_;
};

}  // namespace quillon::gui
