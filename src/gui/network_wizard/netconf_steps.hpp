#pragma once
// The network setup assistant's pages in order, the step markers and header, the port range
// fields, and its test: a tab of its own that signs in anonymously to an FTP server.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server.hpp"
#include "gui/network_wizard/netconf_model.hpp"
#include "gui/widgets/theme.hpp"

namespace quillon::gui {

class Ui;
struct AppServices;
struct Workspace;
class SessionRegistry;

// Page ids 0..6 and their titles ("Done" above 5).
std::string_view netconf_page_title(std::size_t page);
// Passive: 0, 1, 2, 5, 6; active: 0, 1, 3, 4, 5, 6.
std::vector<std::size_t> netconf_page_path(bool passive);
// Where the page stands on the path; a page not on it counts as the first.
std::size_t netconf_page_position(std::span<const std::size_t> path, std::size_t page);
// The header "Step n of m" for the current page (a page not on the path counts as the first).
std::string netconf_step_text(std::size_t page, bool passive);
// The markers row: accent up to and including the position, 14 points wide at it, 6 elsewhere;
// `buttons` continues the same row.
struct StepMarker {
  float width = 6;
  bool reached = false;
};
std::vector<StepMarker> netconf_step_markers(std::size_t path_length, std::size_t position);
void netconf_step_markers_row(Ui& ui, std::size_t path_length, std::size_t position, Color reached,
                              Color later, const std::function<void(Ui&)>& buttons);
// "From" low "to" high, each 1 to 65535.
bool netconf_port_range_fields(Ui& ui, std::int64_t& low, std::int64_t& high);
// Whether "Run test" may be pressed.
bool netconf_run_test_enabled(bool running, std::string_view address);
// The server the test connects to: the trimmed address, port 21, plain FTP, the assistant's
// data channel choice as the site's mode.
core::Server netconf_test_server(std::string_view address, bool passive);
// Removes the tab of the last test, if any, cancelling and disconnecting its session.
void netconf_wizard_close_test_tab(Workspace& workspace, NetworkWizardState& wizard);
// "Run test": a new tab (not made active) that signs in anonymously to the test server.
void netconf_start_test(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                        NetworkWizardState& wizard);
// The test row: the address field and "Run test"; true when "Run test" was pressed (the
// caller starts the test).
bool netconf_run_test(Ui& ui, NetworkWizardState& wizard);
// The step header: "Step n of m" as a caption, the page title, then the page in a scroll area.
void netconf_step_header(Ui& ui, std::size_t page, bool passive, Color text_colour,
                         const std::function<void(Ui&)>& page_body);

}  // namespace quillon::gui
