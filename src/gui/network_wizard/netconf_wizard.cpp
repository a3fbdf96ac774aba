/*
 * Edits a private copy of the FTP connection choices page by page and writes it to the options
 * only when "Save" is pressed on the last page. Each frame, draw shows the step header with the
 * page's body first and the markers with the buttons second; both find their place on a page path
 * that depends on the passive choice. Page 5 starts the test, and netconf_wizard_poll then judges
 * it from the state of the test's tab. "Continue" has to get past netconf_wizard_validate, while
 * "Back" and "Cancel" don't. Closing by a button or through dismiss also removes the test tab.
 */
#include "gui/network_wizard/netconf_wizard.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/options.hpp"
#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/network_wizard/netconf_steps.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"
#include "storage/settings_file.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

// Heads the message boxes raised from the button row. The window's own title is spelled out again
// in title(), so new wording has to go in both.
constexpr std::string_view kTitle = "Network setup assistant";

// A dotted quad taking the whole text, each part 0 to 255.
bool is_ipv4(std::string_view text) {
  if (text.size() > 15) return false;
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // At most three digits means at most 999, so from_chars below can neither fail nor overflow
    // and its result needs no check. Leading zeros pass: "010" is read as 10.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Catches text whose parts are fine but whose count is not, such as "1.2.3" or "1.2.3.4.5".
  return parts == 4;
}

void note(Ui& ui, std::string_view text) {
  gui_sized_text(ui, text, 12, ui.palette().text_muted, TextStyle{},
                 ImGui::GetContentRegionAvail().x);
}

void first_text(Ui& ui, std::string_view text) { ui.text(text, ImGui::GetContentRegionAvail().x); }

// The cards work on integer ids, so the bool goes in and comes out as 1 or 0. on_first changes
// only the order of the two cards, never which id stands for on.
bool bool_choice(Ui& ui, bool& value, std::string_view on, std::string_view off, bool on_first) {
  std::int64_t number = value ? 1 : 0;
  const std::array<std::pair<std::int64_t, std::string>, 2> choices =
      on_first ? std::array<std::pair<std::int64_t, std::string>, 2>{{{1, std::string(on)},
                                                                      {0, std::string(off)}}}
               : std::array<std::pair<std::int64_t, std::string>, 2>{
                     {{0, std::string(off)}, {1, std::string(on)}}};
  const bool changed = gui_card_frame(ui, number, choices);
  // Written back on every call; without a click the number is still the one made from value, so
  // nothing changes.
  value = number != 0;
  return changed;
}

// Out-of-range numbers are pulled to the nearest bound rather than refused: with 1 to 65535, 0
// becomes "1" and 70000 becomes "65535".
std::string decimal(std::int64_t value, std::int64_t low, std::int64_t high) {
  return std::to_string(std::clamp(value, low, high));
}

}  // namespace

// Looks only at the page being left. Pages 3 and 4 are on the active path alone, so with passive
// chosen their values are not checked.
std::optional<std::string> netconf_wizard_validate(const NetworkWizardState& wizard) {
  if (wizard.page == 3 && wizard.limit_ports) {
    // Narrower than the port fields, which accept 1 to 65535: port 80 can be typed but not
    // continued past.
    const auto in_range = [](std::int64_t port) { return port >= 1024 && port <= 65535; };
    if (!in_range(wizard.ports_low) || !in_range(wizard.ports_high)) {
      return "Ports must be between 1024 and 65535.";
    }
    // Has to come before the width check: 6000 to 5000 differs by -1000 and would otherwise be
    // reported as too small a range.
    if (wizard.ports_high < wizard.ports_low) {
      return "The lowest port can't be higher than the highest.";
    }
    // Both ends count, so a difference of 9 is 10 ports: 5000 to 5009 passes, 5000 to 5008
    // doesn't.
    if (wizard.ports_high - wizard.ports_low < 9) return "Allow a range of at least 10 ports.";
  }
  // Trimmed the same way as in netconf_wizard_apply, so an address with spaces around it passes
  // and is stored without them.
  if (wizard.page == 4 && wizard.external_ip_mode == 1 &&
      !is_ipv4(core::trim_unicode_whitespace(wizard.external_ip))) {
    return "Enter a valid IPv4 address.";
  }
  // The default address shown in the field is only a hint; an untouched empty field is refused.
  if (wizard.page == 4 && wizard.external_ip_mode == 2 &&
      core::trim_unicode_whitespace(wizard.external_resolver).empty()) {
    return "Enter the URL to look your address up from.";
  }
  return std::nullopt;
}

std::size_t netconf_wizard_next_page(const NetworkWizardState& wizard) {
  const auto path = netconf_page_path(wizard.passive);
  // Steps along the path, not by page number: after page 1 comes 2 when passive and 3 when active.
  // The min keeps the last page in place instead of reading past the end.
  return path[std::min(netconf_page_position(path, wizard.page) + 1, path.size() - 1)];
}

std::size_t netconf_wizard_previous_page(const NetworkWizardState& wizard) {
  const auto path = netconf_page_path(wizard.passive);
  const std::size_t at = netconf_page_position(path, wizard.page);
  // The position is unsigned, so the first page is handled apart; 0 - 1 would wrap to a huge
  // index.
  return path[at == 0 ? 0 : at - 1];
}

// Writes the choices of both paths, whichever one was walked, so the active-mode settings are
// stored even when passive is chosen. The options in memory change before the save and keep the
// new values if writing the file fails.
std::expected<void, std::string> netconf_wizard_apply(const NetworkWizardState& wizard,
                                                      AppServices& services) {
  core::Options& options = *services.options;
  core::options_set_string(options, OptionId::UsePasvMode, wizard.passive ? "1" : "0");
  core::options_set_string(options, OptionId::AllowTransfermodeFallback,
                           wizard.fallback ? "1" : "0");
  core::options_set_string_owned(options, OptionId::PasvReplyFallbackMode,
                                 decimal(wizard.pasv_reply_fallback, 0, 2));
  core::options_set_string(options, OptionId::LimitLocalPorts, wizard.limit_ports ? "1" : "0");
  // The lower bound here is 1, not the 1024 asked for on page 3. A passive walk skips that page,
  // and a stored low port of 500 is then written back as it was.
  core::options_set_string_owned(options, OptionId::LimitPortsLow,
                                 decimal(wizard.ports_low, 1, 65535));
  core::options_set_string_owned(options, OptionId::LimitPortsHigh,
                                 decimal(wizard.ports_high, 1, 65535));
  core::options_set_string_owned(options, OptionId::ExternalIpMode,
                                 decimal(wizard.external_ip_mode, 0, 2));
  core::options_set_string(options, OptionId::ExternalIp,
                           core::trim_unicode_whitespace(wizard.external_ip));
  core::options_set_string(options, OptionId::ExternalAddressResolver,
                           core::trim_unicode_whitespace(wizard.external_resolver));
  return storage::settings_save(options, services.login.get());
}

// Moves a running test towards its verdict by one look at the tab. The order of the branches
// matters: a listing wins over the connection state, so a session that listed and then
// disconnected still passes. A tab in a state not named here, neither connected nor disconnected,
// leaves the test running.
void netconf_wizard_poll(NetworkWizardState& wizard, const Workspace& workspace,
                         std::chrono::steady_clock::time_point now) {
  // A verdict is final until a new test sets the status back to running; a later disconnect
  // doesn't overturn it.
  if (wizard.status != NetconfTestStatus::Running) return;
  // Looked up by session each time, because the tab's index shifts when other tabs close.
  const auto index =
      wizard.test_tab ? gui_tab_of_session(workspace, *wizard.test_tab) : std::nullopt;
  const ConnectionTab* tab = index ? &workspace.tabs[*index] : nullptr;
  if (tab == nullptr) {
    // A test tab that is gone, for instance closed by the user, can't deliver a listing any more.
    wizard.status = NetconfTestStatus::Unreachable;
  } else if (tab->remote_listing) {
    wizard.status = NetconfTestStatus::Passed;
  } else if (tab->state == TabConnectionState::NotConnected) {
    // signed_in was set by an earlier poll, and tells a connection lost after sign-in from one
    // that never got that far.
    wizard.status =
        wizard.signed_in ? NetconfTestStatus::NoListing : NetconfTestStatus::Unreachable;
  } else if (tab->state == TabConnectionState::Connected) {
    wizard.signed_in = true;
    if (tab->busy() || tab->recursive_op) {
      // Any work restarts the wait, so only an unbroken idle second counts. Idle at 10.0 s, busy
      // at 10.6 and idle again at 10.8 gives no verdict before 11.8.
      wizard.idle_since.reset();
    } else if (!wizard.idle_since) {
      wizard.idle_since = now;
    } else if (now - *wizard.idle_since >= std::chrono::seconds(1)) {
      wizard.status = NetconfTestStatus::NoListing;
    }
  }
}

std::string_view netconf_test_status_text(NetconfTestStatus status) {
  switch (status) {
    case NetconfTestStatus::NotRun:
      return "";
    case NetconfTestStatus::Running:
      return "Testing…";
    case NetconfTestStatus::Passed:
      return "It works.";
    case NetconfTestStatus::Unreachable:
      return "Couldn't reach the test server.";
    case NetconfTestStatus::NoListing:
      // Leaves the switch so that the function ends in a return for any value, with no default
      // case to hide a status added later from the compiler's warnings.
      break;
  }
  return "Signed in, but the folder listing never arrived.";
}

// Draws the body of the current page and edits the dialog's state directly, so a choice shows its
// dependent fields in the same frame. It runs inside the step header's callback, before the
// buttons.
void NetworkWizardDialog::page(Ui& ui, AppServices& services, SessionRegistry& sessions,
                               Workspace& workspace) {
  NetworkWizardState& w = state_;
  switch (w.page) {
    case 0:
      first_text(ui,
                 "FTP opens a second connection for every listing and transfer. Routers and "
                 "firewalls often get in its way.");
      ui.space(4);
      note(ui,
           "A few questions set Quillon up for your network, then a quick test against a real "
           "server confirms it works. Nothing is saved until the last step.");
      break;
    case 1:
      bool_choice(ui, w.passive, "Passive", "Active", true);
      ui.space(4);
      note(ui, w.passive ? "Quillon dials out to a port the server picks. Works on almost any "
                           "network with no setup. Recommended."
                         : "The server dials back in to Quillon, so your router and firewall "
                           "must let it through on ports you choose.");
      ui.space(6);
      gui_check_box(ui, "Switch modes automatically when a transfer fails", w.fallback);
      break;
    case 2: {
      first_text(ui,
                 "Servers behind a router sometimes hand out a private address that can't be "
                 "reached from outside. When that happens:");
      ui.space(4);
      // Two cards for an option that is saved in the range 0 to 2; gui_open_network_wizard folds
      // higher values to 1 so that one card always matches.
      const std::array<std::pair<std::int64_t, std::string>, 2> choices = {
          {{0, "Use the server's own address"}, {1, "Fall back to active"}}};
      gui_card_frame(ui, w.pasv_reply_fallback, choices);
      break;
    }
    case 3:
      first_text(ui,
                 "Quillon waits for the server on a local port. Your router and firewall need to "
                 "let incoming connections reach it.");
      ui.space(4);
      bool_choice(ui, w.limit_ports, "A fixed range", "Any free port", false);
      // Hiding the fields doesn't clear them: the range stays in the state and is saved along with
      // the choice.
      if (w.limit_ports) {
        ui.space(4);
        netconf_port_range_fields(ui, w.ports_low, w.ports_high);
        note(ui, "Pick at least 10 ports between 1024 and 65535, and forward them on your router.");
      }
      break;
    case 4: {
      first_text(ui,
                 "The server needs an address to dial back to. Behind a router, that's your "
                 "public address.");
      ui.space(4);
      const std::array<std::pair<std::int64_t, std::string>, 3> modes = {
          {{0, "Automatic"}, {1, "Fixed"}, {2, "Look up"}}};
      gui_card_frame(ui, w.external_ip_mode, modes);
      ui.space(4);
      // Only the chosen mode's field is drawn, but the other one's text is kept and comes back
      // when the mode does.
      if (w.external_ip_mode == 1) {
        ImGui::SetNextItemWidth(Ui::pt(200));
        ImGui::InputTextWithHint("##external_ip", "203.0.113.7", &w.external_ip);
        ui.record_last("External address", WidgetRole::TextField, ImGui::IsItemActive());
      } else if (w.external_ip_mode == 2) {
        // ImGui takes the hint as a null-terminated string, hence the copy.
        const std::string hint(
            core::options_definition(OptionId::ExternalAddressResolver).default_value);
        ImGui::SetNextItemWidth(-FLT_MIN);
        ImGui::InputTextWithHint("##resolver", hint.c_str(), &w.external_resolver);
        ui.record_last("Lookup URL", WidgetRole::TextField, ImGui::IsItemActive());
        note(ui, "Asked once per session. It only learns your address.");
      } else {
        note(ui, "Uses whatever address your operating system reports.");
      }
      break;
    }
    case 5: {
      note(ui, "Quillon signs in anonymously and lists a folder with the settings above.");
      ui.space(4);
      if (netconf_run_test(ui, w)) netconf_start_test(services, sessions, workspace, w);
      // Polled after the start, so a new test is looked at in the same frame, and only while this
      // page is being drawn.
      netconf_wizard_poll(w, workspace, clock_());
      ui.space(4);
      // Put together anew each frame from the tab's messages and dropped after drawing, so nothing
      // typed into the box reaches the tab. Without a test tab it stays empty.
      std::string log;
      if (const auto index =
              w.test_tab ? gui_tab_of_session(workspace, *w.test_tab) : std::nullopt) {
        for (const LogEntry& line : workspace.tabs[*index].message_log) {
          log += line.text;
          log += '\n';
        }
      }
      ImGui::BeginChild("netconf_log", ImVec2(0, Ui::pt(150)), false);
      ImGui::InputTextMultiline("##log", &log, ImVec2(-FLT_MIN, Ui::pt(146)));
      ImGui::EndChild();
      const ThemePalette& p = ui.palette();
      const std::string_view status = netconf_test_status_text(w.status);
      if (w.status == NetconfTestStatus::Running) {
        ui.text_colored(status, p.text_muted);
      } else if (w.status == NetconfTestStatus::Passed) {
        ui.text_colored(status, p.success);
      } else if (w.status != NetconfTestStatus::NotRun) {
        ui.text_colored(status, p.danger);
      }
      break;
    }
    // "Continue" on page 5 doesn't wait for a verdict, so this page can come up with any status;
    // all but Passed share the second text.
    default:
      first_text(ui, w.status == NetconfTestStatus::Passed
                         ? "The test passed. Save to start using these settings."
                         : "The test didn't pass. You can still save, or go back and change "
                           "something.");
      break;
  }
}

// Returns true for "Cancel" and for "Save", even when saving failed: the message box then stays up
// after the assistant has closed. A page change shows on the next frame, as this frame's body is
// already drawn.
bool NetworkWizardDialog::buttons(Ui& ui, AppServices& services, DialogStack& dialogs) {
  // Worked out again rather than taken from draw, since the page body drawn just before may have
  // switched between passive and active.
  const std::vector<std::size_t> path = netconf_page_path(state_.passive);
  const std::size_t at = netconf_page_position(path, state_.page);
  const bool last = at + 1 == path.size();
  // Laid out from the right: the accent button rightmost.
  const float width = Ui::pt(76) * 3 + ImGui::GetStyle().ItemSpacing.x * 2;
  // Room for three buttons is kept even on the first page, which has no "Back". At one pixel per
  // point and a spacing of 8 that is 3 * 76 + 2 * 8 = 244. The max stops the buttons from sliding
  // back over the markers in a narrow window.
  ImGui::SetCursorPosX(
      std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - width));
  ImGui::PushStyleColor(ImGuiCol_Text, im_color4(ui.palette().text_muted));
  const bool cancel = ui.button("Cancel");
  // Popped before the return below, so the style stack is balanced on both ways out.
  ImGui::PopStyleColor();
  if (cancel) return true;
  if (at > 0) {
    ui.same_line();
    if (ui.button("Back")) state_.page = path[at - 1];
  }
  ui.same_line();
  if (last) {
    if (!ui.primary_button("Save")) return false;
    if (auto saved = netconf_wizard_apply(state_, services); !saved) {
      gui_message_box(dialogs, kTitle, std::move(saved.error()));
    }
    return true;
  }
  if (ui.primary_button("Continue")) {
    // A problem leaves the page where it is, under the message box.
    if (auto problem = netconf_wizard_validate(state_)) {
      gui_message_box(dialogs, kTitle, std::move(*problem));
    } else {
      state_.page = netconf_wizard_next_page(state_);
    }
  }
  return false;
}

bool NetworkWizardDialog::draw(Ui& ui, AppServices& services, SessionRegistry& sessions,
                               Workspace& workspace, DialogStack& dialogs) {
  const ThemePalette& p = ui.palette();
  const std::vector<std::size_t> path = netconf_page_path(state_.passive);
  const std::size_t position = netconf_page_position(path, state_.page);
  // The button row's child below, and the spacing above it.
  const float bottom = ImGui::GetFrameHeight() + Ui::pt(8) + ImGui::GetStyle().ItemSpacing.y;
  // A negative height leaves that much free at the bottom. It has to match the height of the
  // button row's child plus one spacing, or the row is cut off or drifts from the edge.
  ImGui::BeginChild("netconf_frame", ImVec2(0, -bottom), false);
  netconf_step_header(ui, state_.page, state_.passive, p.text,
                      [&](Ui& inner) { page(inner, services, sessions, workspace); });
  ImGui::EndChild();
  bool close = false;
  ImGui::BeginChild("wizard_buttons", ImVec2(0, ImGui::GetFrameHeight() + Ui::pt(8)), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  // The path and position date from before the body was drawn; switching the mode on page 1
  // changes the marker count from 5 to 6, or back, one frame later.
  netconf_step_markers_row(ui, path.size(), position, p.accent, p.border,
                           [&](Ui& row) { close = buttons(row, services, dialogs); });
  ImGui::EndChild();
  // Waits until both children are drawn, because the page body reads the test tab's messages from
  // the workspace.
  if (close) netconf_wizard_close_test_tab(workspace, state_);
  return close;
}

// Closing this way saves nothing; only the test tab has to be cleared up.
void NetworkWizardDialog::dismiss(AppServices&, SessionRegistry&, Workspace& workspace,
                                  DialogStack&) {
  netconf_wizard_close_test_tab(workspace, state_);
}

void gui_open_network_wizard(const core::Options& options, DialogStack& dialogs) {
  NetworkWizardState wizard;
  wizard.passive = core::options_get_int(options, OptionId::UsePasvMode) != 0;
  wizard.fallback = core::options_get_int(options, OptionId::AllowTransfermodeFallback) != 0;
  // The page has cards for 0 and 1 only, so a stored 2 is shown as 1, and "Save" then stores 1.
  wizard.pasv_reply_fallback =
      core::options_get_int(options, OptionId::PasvReplyFallbackMode) > 0 ? 1 : 0;
  wizard.limit_ports = core::options_get_int(options, OptionId::LimitLocalPorts) != 0;
  // Taken as stored, without a range check; netconf_wizard_validate and the clamping on save deal
  // with odd values.
  wizard.ports_low = core::options_get_int(options, OptionId::LimitPortsLow);
  wizard.ports_high = core::options_get_int(options, OptionId::LimitPortsHigh);
  wizard.external_ip_mode = core::options_get_int(options, OptionId::ExternalIpMode);
  wizard.external_ip = core::options_get_string(options, OptionId::ExternalIp);
  wizard.external_resolver = core::options_get_string(options, OptionId::ExternalAddressResolver);
  // Lives in the wizard's state only; netconf_wizard_apply doesn't write it to the options.
  wizard.test_host = std::string(kNetworkTestHost);
  gui_push_dialog(dialogs, std::make_unique<NetworkWizardDialog>(std::move(wizard)));
}

}  // namespace quillon::gui
