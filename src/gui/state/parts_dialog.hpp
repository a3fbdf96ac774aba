#pragma once
// A dialog that is drawn with only the parts of the window state it reads
// (gui/state/window_parts.hpp): the frame hands it the whole state as to every dialog, and the
// state goes no further than here.
#include "gui/state/dialog.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

template <class... Parts>
class PartsDialog : public AppDialog {
 public:
  bool show(Ui& ui, AppState& state) final { return draw(ui, window_part<Parts>(state)...); }
  void on_close(AppState& state) final { dismiss(window_part<Parts>(state)...); }

 protected:
  // As AppDialog::show and AppDialog::on_close, with the parts.
  virtual bool draw(Ui& ui, Parts&... parts) = 0;
  virtual void dismiss(Parts&... parts) { ((void)parts, ...); }
};

}  // namespace quillon::gui
