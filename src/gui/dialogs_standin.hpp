#pragma once
// STAND-IN dialogs of the site manager, the settings window, the secondary dialogs and the
// session prompts, until those windows are built. Each holds the state the shell hands it when
// it opens and draws nothing; the engine prompts answer "no" when dismissed, so that no session
// waits for ever. Replace them with the real dialogs.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/events.hpp"
#include "gui/dialog.hpp"
#include "gui/prompt_dispatch.hpp"
#include "storage/filters.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

template <class State>
class StandinDialog final : public AppDialog {
 public:
  StandinDialog(std::string title, State state)
      : state(std::move(state)), title_(std::move(title)) {}
  std::string title() const override { return title_; }
  bool show(Ui& ui, AppState& app) override {
    (void)ui;
    (void)app;
    return false;
  }
  State state;

 private:
  std::string title_;
};

// The dialog on top of the stack as a given stand-in, or null.
template <class Dialog>
Dialog* top_dialog_as(const std::vector<AppDialogPtr>& dialogs) {
  return dialogs.empty() ? nullptr : dynamic_cast<Dialog*>(dialogs.back().get());
}

}  // namespace quillon::gui
