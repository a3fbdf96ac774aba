#pragma once
// "This tab is in use": where a connection to a saved site goes while the active tab is
// connected (a new tab or this one), and whether to remember the choice.
#include <cstdint>
#include <optional>
#include <string>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

struct TabReuseModel {
  core::Site site;
  std::optional<core::ServerPath> remote_path;
  std::uint8_t choice = 1;  // 1 open a new tab, 0 replace this one
  bool dont_ask = false;
};

enum class TabReuseEvent : std::uint8_t { None, Connect, Cancel };
// The value "Connect" stores in option "Already connected choice" when "Don't ask again" is
// ticked: 1 for a new tab, 2 for replacing; none when the box is clear.
std::optional<std::int64_t> tab_reuse_saved_choice(const TabReuseModel& model);
TabReuseEvent tab_reuse_draw(Ui& ui, TabReuseModel& model);
// "Connect": saves the choice when asked to, opens a new tab or disconnects the active one,
// then connects the site in the (now) active tab.
void tab_reuse_connect(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                       DialogStack& dialogs, TabReuseModel model);

class TabReusePrompt final
    : public PartsDialog<AppServices, SessionRegistry, Workspace, DialogStack> {
 public:
  explicit TabReusePrompt(TabReuseModel model) : model_(std::move(model)) {}
  std::string title() const override { return "This tab is in use"; }
  TabReuseModel& model() { return model_; }

 private:
  bool draw(Ui& ui, AppServices& services, SessionRegistry& sessions, Workspace& workspace,
            DialogStack& dialogs) override;

  TabReuseModel model_;
};

void gui_open_tab_reuse_prompt(const Workspace& workspace, DialogStack& dialogs,
                               const core::Site& site, std::optional<core::ServerPath> remote_path);

}  // namespace quillon::gui
