#pragma once
// The network setup assistant: pages on the FTP data connection (passive or active, switching
// modes on failure, private addresses, listening ports, the public address), a live test
// against an FTP server that accepts anonymous sign-in, and "Save" on the last page, the only
// place that writes the options. The test runs in a tab of its own, observed each frame; the
// clock that times its idle wait is given to the window.
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "gui/dialogs/clock.hpp"
#include "gui/network_wizard/netconf_model.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

// "Continue"'s check of the current page: none, or the message to show.
std::optional<std::string> netconf_wizard_validate(const NetworkWizardState& wizard);
// The page after (or before) the current one on the page list of the passive choice.
std::size_t netconf_wizard_next_page(const NetworkWizardState& wizard);
std::size_t netconf_wizard_previous_page(const NetworkWizardState& wizard);
// Writes the choices into the options (locked ones stay) and saves settings.xml; the failure's
// text.
std::expected<void, std::string> netconf_wizard_apply(const NetworkWizardState& wizard,
                                                      AppServices& services);
// One look at the test tab while the test runs (see the status values).
void netconf_wizard_poll(NetworkWizardState& wizard, const Workspace& workspace,
                         std::chrono::steady_clock::time_point now);
// The status line's text: empty while not run.
std::string_view netconf_test_status_text(NetconfTestStatus status);

class NetworkWizardDialog final
    : public PartsDialog<AppServices, SessionRegistry, Workspace, DialogStack> {
 public:
  explicit NetworkWizardDialog(NetworkWizardState state, SteadyClock clock = steady_now)
      : state_(std::move(state)), clock_(std::move(clock)) {}
  std::string title() const override { return "Network setup assistant"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{560.0f, 380.0f};
  }
  bool resizable() const override { return true; }
  NetworkWizardState& state() { return state_; }

 private:
  bool draw(Ui& ui, AppServices& services, SessionRegistry& sessions, Workspace& workspace,
            DialogStack& dialogs) override;
  void dismiss(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
               DialogStack& dialogs) override;
  void page(Ui& ui, AppServices& services, SessionRegistry& sessions, Workspace& workspace);
  // The button row; true when the assistant closes.
  bool buttons(Ui& ui, AppServices& services, DialogStack& dialogs);

  NetworkWizardState state_;
  SteadyClock clock_;
};

void gui_open_network_wizard(const core::Options& options, DialogStack& dialogs);

// The public FTP server that the network setup assistant's test connects to.
inline constexpr std::string_view kNetworkTestHost = "ftp.gnu.org";

}  // namespace quillon::gui
