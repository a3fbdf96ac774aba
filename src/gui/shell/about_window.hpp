#pragma once
// "About": what the program is, its version, the platform it runs on and where its settings
// live. It holds nothing and changes nothing.
#include <string>
#include <utility>
#include <vector>

#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

// "{system} · {architecture} ({bits}-bit)" from the running system's own name and machine
// (uname) and the pointer width of this build, e.g. "linux · x86_64 (64-bit)".
std::string about_platform_text();
// The grid's rows: "Version", "Platform" and "Settings folder" (looked up now, shown with
// replacement characters where the path is not valid Unicode).
std::vector<std::pair<std::string, std::string>> about_rows();

class AboutDialog final : public PartsDialog<> {
 public:
  std::string title() const override { return "About"; }

 private:
  bool draw(Ui& ui) override;
};

void gui_open_about_dialog(DialogStack& dialogs);

}  // namespace quillon::gui
