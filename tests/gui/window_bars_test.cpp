// The bars around the panes in headless frames: the main menu row, the toolbar, the tab bar and
// the status bar, found in the probe by their labels and clicked like a user would.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "gui/filters/rule_toggles.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/status_bar.hpp"
#include "gui/shell/toolbar.hpp"
#include "gui/tabs/tab_bar.hpp"
#include "gui/tabs/window_tabs.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;
using testing::AppFixture;
using testing::log_line;
using K = AppCommandKind;

using WindowBarsTest = AppFixture;

// It says what it stops: the tab's own work, not the transfer list.
constexpr std::string_view kStop =
    "Stop what's running in this tab: connecting, a listing, a folder being read.\n"
    "Transfers in the list go on; Pause all stops them.";
constexpr std::string_view kFilters =
    "Hide files by rule. Right-click to switch the rules on or off.";
constexpr std::string_view kSites = "Sites. Right-click to jump straight to one.";

// The widget last drawn with the label; fails the test (and throws) when there is none.
const WidgetRecord& widget(const WidgetProbe& probe, std::string_view label,
                           std::optional<WidgetRole> role = std::nullopt) {
  const WidgetRecord* record = probe.find(label, role);
  if (record == nullptr) {
    ADD_FAILURE() << "no widget " << label;
    throw std::runtime_error("no widget");
  }
  return *record;
}

core::Site named_site(std::string name, core::Protocol protocol = core::kProtocolFtp) {
  core::Site site = testing::closed_port_site(name, 21);
  site.site_path = "0/" + name;
  site.server.protocol = protocol;
  return site;
}

TEST_F(WindowBarsTest, MenuEntriesAreGreyedAndTickedAsTheStateSays) {
  auto state = start();
  ASSERT_TRUE(state);
  core::options_set_int(*state->services.options, OptionId::ViewHiddenFiles, 1);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  window.run(scene, 2);
  ASSERT_TRUE(window.click("Connect", scene, WidgetRole::MenuItem));
  const WidgetProbe& probe = window.probe();
  ASSERT_NE(probe.find("Disconnect"), nullptr);
  EXPECT_FALSE(widget(probe, "Disconnect").enabled);
  EXPECT_FALSE(widget(probe, "Find files on the server…").enabled);
  EXPECT_TRUE(widget(probe, "Sites…").enabled);
  EXPECT_TRUE(widget(probe, "Ask for hidden files").selected);

  // Connecting enables Disconnect on the next frame of the open menu.
  state->active().state = TabConnectionState::Connecting;
  window.run(scene);
  EXPECT_TRUE(widget(probe, "Disconnect").enabled);
  EXPECT_FALSE(widget(probe, "Find files on the server…").enabled);

  // A pick runs its command: "New window tab" adds a tab.
  ASSERT_TRUE(window.click("New window tab", scene, WidgetRole::MenuItem));
  EXPECT_EQ(state->workspace.tabs.size(), 2u);
}

TEST_F(WindowBarsTest, ToolbarSettlesFlushRightOnItsSecondFrame) {
  auto state = start();
  ASSERT_TRUE(state);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  window.run(scene);
  EXPECT_EQ(window.requests().repaint_within.count(), 0);
  const float first = widget(window.probe(), kSites).rect.max.x;
  window.run(scene);
  EXPECT_GT(window.requests().repaint_within.count(), 0);
  const WidgetRecord* sites = window.probe().find(kSites);
  const WidgetRecord* bar = window.probe().find("menu_bar", WidgetRole::Panel);
  ASSERT_TRUE(sites && bar);
  EXPECT_NE(sites->rect.max.x, first);
  EXPECT_NEAR(sites->rect.max.x, bar->rect.max.x - 10, 1.0f);
  // The first button lies left of the last: the row is as wide as its buttons.
  EXPECT_LT(widget(window.probe(), "Reload both listings").rect.max.x, sites->rect.min.x);
}

TEST_F(WindowBarsTest, ToolbarFollowsTheTabAndTheQueue) {
  auto state = start();
  ASSERT_TRUE(state);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  window.run(scene, 2);
  const WidgetProbe& probe = window.probe();
  EXPECT_FALSE(widget(probe, kStop).enabled);
  EXPECT_NE(probe.find("Reconnect to the last server"), nullptr);
  EXPECT_EQ(probe.find("Disconnect", WidgetRole::Button), nullptr);
  EXPECT_NE(probe.find("Start all"), nullptr);

  // Clicking the disabled Stop button does nothing; connecting enables it and shows Disconnect.
  ASSERT_TRUE(window.click(kStop, scene));
  state->active().state = TabConnectionState::Connecting;
  state->active().comparison = true;
  window.run(scene);
  EXPECT_TRUE(widget(probe, kStop).enabled);
  EXPECT_NE(probe.find("Disconnect", WidgetRole::Button), nullptr);
  EXPECT_TRUE(widget(probe, toolbar_buttons(state->workspace)[3].tooltip).selected);
  state->active().state = TabConnectionState::NotConnected;

  // Start all switches processing on; the button then reads "Pause all" and shows selected.
  ASSERT_TRUE(window.click("Start all", scene));
  EXPECT_TRUE(state->workspace.queue.processing);
  window.run(scene);
  EXPECT_TRUE(widget(probe, "Pause all").selected);
}

TEST_F(WindowBarsTest, FiltersButtonRightClickFlipsTheRulesAndPrimaryClickOpensTheWindow) {
  auto state = start();
  ASSERT_TRUE(state);
  state->active().filter = true;
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  window.run(scene);
  ASSERT_TRUE(window.click(kFilters, scene, WidgetRole::Button, MouseButton::Secondary));
  EXPECT_FALSE(state->active().filter);
  EXPECT_EQ(core::options_get_string(*state->services.options, OptionId::FilterToggleState), "0");
  EXPECT_EQ(top_dialog_as<RuleTogglesDialog>(state->dialogs), nullptr);

  ASSERT_TRUE(window.click(kFilters, scene, WidgetRole::Button));
  EXPECT_FALSE(state->active().filter);
  EXPECT_NE(top_dialog_as<RuleTogglesDialog>(state->dialogs), nullptr);
}

TEST_F(WindowBarsTest, ToolbarMenusChangeOptionsAndIssueCommands) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  core::Options& options = *state->services.options;
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  window.run(scene);

  // Layout: a check entry issues its toggle.
  const bool log_shown = core::options_get_int(options, OptionId::ShowMessageLog) != 0;
  ASSERT_TRUE(window.click("Layout", scene, WidgetRole::Button));
  EXPECT_EQ(widget(window.probe(), "Session log", WidgetRole::MenuItem).selected, log_shown);
  ASSERT_TRUE(window.click("Session log", scene, WidgetRole::MenuItem));
  EXPECT_NE(core::options_get_int(options, OptionId::ShowMessageLog) != 0, log_shown);

  // Compare: "Match on date" writes the mode at once.
  core::options_set_int(options, OptionId::ComparisonMode, 0);
  const std::string compare(toolbar_buttons(state->workspace)[3].tooltip);
  ASSERT_TRUE(window.click(compare, scene, WidgetRole::Button, MouseButton::Secondary));
  EXPECT_FALSE(widget(window.probe(), "Match on date").selected);
  EXPECT_TRUE(widget(window.probe(), "Match on size").selected);
  ASSERT_TRUE(window.click("Match on date", scene, WidgetRole::MenuItem));
  EXPECT_EQ(core::options_get_int(options, OptionId::ComparisonMode), 1);

  // Sites: the saved sites without their tree component; choosing one connects the tab to it.
  ASSERT_TRUE(window.click(kSites, scene, WidgetRole::Button, MouseButton::Secondary));
  ASSERT_NE(window.probe().find("My Sites/Work/Deploy", WidgetRole::MenuItem), nullptr);
  ASSERT_TRUE(window.click("My Sites/Build", scene, WidgetRole::MenuItem));
  ASSERT_TRUE(state->active().site);
  EXPECT_EQ(state->active().site->name, "Build");
}

TEST(Toolbar, SitesMenuAndPendingCommandPrecedence) {
  storage::SiteTrees trees;
  EXPECT_TRUE(toolbar_sites_menu(trees).empty());
  trees.own_sites.push_back(storage::SiteNode{named_site("Mine")});
  core::Site odd = named_site("Odd");
  odd.site_path = "Odd";  // no "/": the name stands in
  trees.predefined_sites.push_back(storage::SiteNode{odd});
  const auto entries = toolbar_sites_menu(trees);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Mine");
  EXPECT_EQ(entries[0].path, "0/Mine");
  EXPECT_EQ(entries[1].label, "Odd");

  const AppCommand refresh = AppCommand::plain(K::Refresh);
  const AppCommand queue = AppCommand::plain(K::ToggleQueue);
  struct Case {
    std::optional<AppCommand> button, layout;
    std::optional<std::string> site;
    std::optional<AppCommand> want;
  };
  const Case cases[] = {
      {refresh, std::nullopt, std::nullopt, refresh},
      {refresh, queue, std::nullopt, queue},
      {refresh, queue, "0/Mine", AppCommand::connect_site("0/Mine")},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = toolbar_pending_command(c.button, c.layout, c.site);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_TRUE(app_command_eq(*got, *c.want)) << app_command_text(*got);
    }
  }
}

TEST_F(WindowBarsTest, NoSavedSitesShowsOneInertLine) {
  auto state = start();
  ASSERT_TRUE(state);
  state->documents.sites = {};
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  window.run(scene);
  ASSERT_TRUE(window.click(kSites, scene, WidgetRole::Button, MouseButton::Secondary));
  EXPECT_NE(window.probe().find("No sites saved yet"), nullptr);
  EXPECT_EQ(window.probe().count(WidgetRole::MenuItem), 5u);  // the five menu titles only
}

TEST(TabBar, LongTitlesAreCutAtTwentySevenCharacters) {
  const std::string ascii28(28, 'a');
  const std::string accented = "é" + std::string(27, 'b');  // 28 characters, 29 bytes
  struct Case {
    std::string title, shown;
    bool shortened;
  };
  const Case cases[] = {
      {ascii28, ascii28, false},
      {ascii28 + "z", std::string(27, 'a') + "…", true},
      {accented, accented, false},
      {"é" + std::string(28, 'b'), "é" + std::string(26, 'b') + "…", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    const TabLabel label = tab_bar_label(c.title);
    EXPECT_EQ(label.text, c.shown) << c.title;
    EXPECT_EQ(label.shortened, c.shortened) << c.title;
  }
}

struct TabBarTest : AppFixture {
  std::unique_ptr<AppState> state;
  HeadlessFrames window;
  FrameScene scene;

  // Three tabs "Alpha", "Beta" and "Gamma"; Gamma active.
  void SetUp() override {
    state = start();
    ASSERT_TRUE(state);
    gui_new_tab(state->services, state->sessions, state->workspace, home.path().string());
    gui_new_tab(state->services, state->sessions, state->workspace, home.path().string());
    const char* names[] = {"Alpha", "Beta", "Gamma"};
    for (std::size_t i = 0; i < 3; ++i) state->workspace.tabs[i].site = named_site(names[i]);
    for (std::size_t i = 0; i < 3; ++i) state->workspace.tabs[i].site_path = names[i];
    scene = app_scene(*state);
    window.run(scene, 2);
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const ConnectionTab& tab : state->workspace.tabs) out.push_back(gui_tab_title(tab));
    return out;
  }
};

TEST_F(TabBarTest, ClicksSelectMiddleClickClosesThatTab) {
  window.run(scene);
  EXPECT_TRUE(widget(window.probe(), "Gamma", WidgetRole::Tab).selected);
  ASSERT_TRUE(window.click("Beta", scene, WidgetRole::Tab));
  EXPECT_EQ(state->workspace.active_tab, 1u);

  // Middle-clicking the inactive first tab closes it, not the active one.
  ASSERT_TRUE(window.click("Alpha", scene, WidgetRole::Tab, MouseButton::Middle));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Beta", "Gamma"}));

  // Down to one tab: no bar from the next frame on.
  ASSERT_TRUE(window.click("Gamma", scene, WidgetRole::Tab, MouseButton::Middle));
  window.run(scene);
  EXPECT_EQ(window.probe().find("Gamma", WidgetRole::Tab), nullptr);
}

TEST_F(TabBarTest, TabMenuActsOnTheTabRightClicked) {
  ASSERT_TRUE(window.click("Alpha", scene, WidgetRole::Tab, MouseButton::Secondary));
  ASSERT_TRUE(window.click("Close the others", scene, WidgetRole::MenuItem));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha"}));

  SetUp();
  ASSERT_TRUE(window.click("Beta", scene, WidgetRole::Tab, MouseButton::Secondary));
  ASSERT_TRUE(window.click("Close", scene, WidgetRole::MenuItem));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Gamma"}));

  ASSERT_TRUE(window.click("Alpha", scene, WidgetRole::Tab, MouseButton::Secondary));
  ASSERT_TRUE(window.click("Reload", scene, WidgetRole::MenuItem));
  EXPECT_EQ(state->workspace.active_tab, 0u);
  ASSERT_TRUE(window.click("Alpha", scene, WidgetRole::Tab, MouseButton::Secondary));
  ASSERT_TRUE(window.click("New window tab", scene, WidgetRole::MenuItem));
  EXPECT_EQ(state->workspace.tabs.size(), 3u);
}

// Twelve tabs in a window 1024 wide: they scroll inside the bar, the active one in view, and
// the button at the bar's end lists every tab, so each can be reached; a choice from the list
// brings its tab into view. Three tabs fit, and the bar shows no such button.
TEST_F(TabBarTest, TabsThatOverflowTheBarCanAllBeReached) {
  EXPECT_EQ(window.probe().find("All 3 window tabs", WidgetRole::Button), nullptr);
  for (int i = 3; i < 12; ++i) {
    gui_new_tab(state->services, state->sessions, state->workspace, home.path().string());
    const std::string name = "Server number " + std::to_string(i);
    state->workspace.tabs.back().site = named_site(name);
    state->workspace.tabs.back().site_path = name;
  }
  state->workspace.active_tab = 0;
  window.set_size({1024, 768});
  window.run(scene, 3);
  const WidgetRecord* central = window.probe().find("central", WidgetRole::Panel);
  ASSERT_NE(central, nullptr);
  const auto in_view = [&](std::string_view title) {
    const WidgetRecord* tab = window.probe().find(title, WidgetRole::Tab);
    return tab != nullptr && tab->rect.min.x >= central->rect.min.x &&
           tab->rect.max.x <= central->rect.max.x - Ui::pt(22);
  };
  EXPECT_TRUE(in_view("Alpha"));
  EXPECT_FALSE(in_view("Server number 11"));
  ASSERT_TRUE(window.click("All 12 window tabs", scene, WidgetRole::Button));
  for (const std::string& title : titles()) {
    EXPECT_NE(window.probe().find(title, WidgetRole::MenuItem), nullptr) << title;
  }
  ASSERT_TRUE(window.click("Server number 11", scene, WidgetRole::MenuItem));
  EXPECT_EQ(state->workspace.active_tab, 11u);
  window.run(scene, 2);
  EXPECT_TRUE(in_view("Server number 11"));
  EXPECT_TRUE(widget(window.probe(), "Server number 11", WidgetRole::Tab).selected);
}

// The quick-connect bar follows the active tab: switching to an SFTP tab shows its scheme,
// host, user and port (and no FTP password); what the user types stays while the tab does.
TEST_F(WindowBarsTest, TheQuickconnectBarFollowsTheActiveTabsProtocol) {
  auto state = start();
  ASSERT_TRUE(state);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  QuickconnectFields& fields = state->views.get<QuickconnectFields>();
  const auto site = [](core::Protocol protocol, std::string host, std::uint16_t port,
                       std::string user) {
    core::Site made = named_site(host, protocol);
    made.server.host = std::move(host);
    made.server.port = port;
    made.credentials.logon_type = core::LogonType::Password;
    made.credentials.user = std::move(user);
    return made;
  };
  fields = QuickconnectFields{"ftp.example.org", "alice", "ftp secret", "2121"};
  state->active().site = site(core::kProtocolFtp, "ftp.example.org", 2121, "alice");
  window.run(scene);
  EXPECT_EQ(fields, (QuickconnectFields{"ftp.example.org", "alice", "ftp secret", "2121"}));

  gui_new_tab(state->services, state->sessions, state->workspace, home.path().string());
  state->active().site = site(core::kProtocolSftp, "sftp.example.org", 22, "bob");
  window.run(scene);
  EXPECT_EQ(fields, (QuickconnectFields{"sftp://sftp.example.org", "bob", "", "22"}));

  fields.host = "sftp://other.example.org";  // typed: kept while the tab stays
  window.run(scene, 2);
  EXPECT_EQ(fields.host, "sftp://other.example.org");
  state->workspace.active_tab = 0;
  window.run(scene);
  EXPECT_EQ(fields, (QuickconnectFields{"ftp://ftp.example.org", "alice", "", "2121"}));
}

// An S3 tab on an http endpoint fills the bar with its address and no port (the address names
// it). An address of another server typed over it takes neither that tab's user nor a port of
// its; the same server typed again keeps them.
TEST_F(WindowBarsTest, TheQuickconnectBarShowsAWebEndpointAndForgetsItForAnotherServer) {
  auto state = start();
  ASSERT_TRUE(state);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  QuickconnectFields& fields = state->views.get<QuickconnectFields>();
  core::Site s3 = named_site("Local S3", core::kProtocolS3);
  s3.server.host = "http://127.0.0.1:46900";
  s3.server.port = 443;
  s3.credentials.logon_type = core::LogonType::Password;
  s3.credentials.user = "AKIDEXAMPLE";
  state->active().site = s3;
  window.run(scene);
  EXPECT_EQ(fields, (QuickconnectFields{"s3://http://127.0.0.1:46900", "AKIDEXAMPLE", "", ""}));

  fields.host = "S3://http://127.0.0.1:46900";  // the same server, retyped
  window.run(scene, 2);
  EXPECT_EQ(fields.user, "AKIDEXAMPLE");
  fields.host = "sftp://files.example.org";
  window.run(scene, 2);
  EXPECT_EQ(fields, (QuickconnectFields{"sftp://files.example.org", "", "", ""}));
  fields.user = "typed";  // what the user types next stays
  fields.port = "2222";
  fields.host = "ftp://other.example.org";
  window.run(scene, 2);
  EXPECT_EQ(fields, (QuickconnectFields{"ftp://other.example.org", "typed", "", "2222"}));
}

TEST(StatusBar, MessageFollowsTheNewestNoteOrError) {
  ConnectionTab tab;
  EXPECT_EQ(status_bar_message_of(tab).text, "Not connected");
  tab.state = TabConnectionState::Connecting;
  EXPECT_EQ(status_bar_message_of(tab).text, "Connecting…");
  message_log_push(tab, log_line(core::LogKind::Status, "Resolving the address"));
  message_log_push(tab, log_line(core::LogKind::Command, "USER anonymous"));
  message_log_push(tab, log_line(core::LogKind::Reply, "331 Password required"));
  EXPECT_EQ(status_bar_message_of(tab).text, "Resolving the address");
  EXPECT_FALSE(status_bar_message_of(tab).error);
  tab.state = TabConnectionState::Connected;
  EXPECT_TRUE(status_bar_message_of(tab).connected);
  message_log_push(tab, log_line(core::LogKind::Error, "Login incorrect"));
  message_log_push(tab, log_line(core::LogKind::Listing, "drwxr-xr-x pub"));
  EXPECT_EQ(status_bar_message_of(tab).text, "Login incorrect");
  EXPECT_TRUE(status_bar_message_of(tab).error);
}

TEST(StatusBar, ARetryNoticeKeepsTheFailureItAnswers) {
  ConnectionTab tab;
  tab.state = TabConnectionState::Connecting;
  message_log_push(tab, log_line(core::LogKind::Error, "The request failed: Connection refused"));
  message_log_push(tab, log_line(core::LogKind::Command, "GET http://127.0.0.1:8099/"));
  message_log_push(tab, log_line(core::LogKind::Status, "Retrying in 2 seconds\u2026"));
  EXPECT_EQ(status_bar_message_of(tab).text,
            "The request failed: Connection refused \u2014 Retrying in 2 seconds\u2026");
  EXPECT_TRUE(status_bar_message_of(tab).error);
  // Any other note after an error replaces it, and a retry after a note stands alone.
  message_log_push(tab, log_line(core::LogKind::Status, "Connecting to 127.0.0.1:8099\u2026"));
  EXPECT_EQ(status_bar_message_of(tab).text, "Connecting to 127.0.0.1:8099\u2026");
  EXPECT_FALSE(status_bar_message_of(tab).error);
  message_log_push(tab, log_line(core::LogKind::Status, "Retrying in 4 seconds\u2026"));
  EXPECT_EQ(status_bar_message_of(tab).text, "Retrying in 4 seconds\u2026");
}

// The line says what happens now: a question waiting for the user outranks the line logged
// before it ("Connected, waiting for the server's greeting…" behind the encryption question),
// and a tab that is not connected says what the queue's own sessions do rather than "Not
// connected" while they transfer.
TEST(StatusBar, TheLineNeverContradictsWhatHappens) {
  ConnectionTab tab;
  EXPECT_EQ(status_bar_message_of(tab, 1).text, "Transferring 1 file\u2026");
  EXPECT_EQ(status_bar_message_of(tab, 3).text, "Transferring 3 files\u2026");
  EXPECT_EQ(status_bar_message_of(tab, 0).text, "Not connected");
  tab.state = TabConnectionState::Connecting;
  EXPECT_EQ(status_bar_message_of(tab, 2).text, "Connecting\u2026");
  message_log_push(
      tab, log_line(core::LogKind::Status, "Connected, waiting for the server's greeting\u2026"));
  tab.pending_prompt = engine::PromptEvent{engine::InsecureConnectionPrompt{}, 7};
  EXPECT_EQ(status_bar_message_of(tab).text, kWaitingForAnswer);
  tab.pending_prompt.reset();
  EXPECT_EQ(status_bar_message_of(tab).text, "Connected, waiting for the server's greeting\u2026");
}

TEST(StatusBar, SecurityIconByProtocolAndTls) {
  ConnectionTab tab;
  EXPECT_FALSE(status_bar_security(tab));
  tab.site = named_site("s", core::kProtocolSftp);
  EXPECT_FALSE(status_bar_security(tab));  // not connected yet
  tab.state = TabConnectionState::Connected;
  EXPECT_TRUE(status_bar_security(tab)->encrypted);
  tab.site = named_site("f", core::kProtocolFtp);
  EXPECT_FALSE(status_bar_security(tab)->encrypted);
  EXPECT_EQ(status_bar_security(tab)->tooltip, "FTP (not encrypted)");
  tab.tls = engine::TlsDetails{};
  EXPECT_EQ(status_bar_security(tab)->tooltip, "Encrypted connection. Click for details.");
}

TEST(StatusBar, TrafficLightsStayGreenForTwoHundredMilliseconds) {
  using namespace std::chrono_literals;
  TrafficLights memory;
  const auto t0 = std::chrono::steady_clock::now();
  LightsShown shown = traffic_lights_update(memory, 0, 0, t0);
  EXPECT_FALSE(shown.download || shown.upload);
  shown = traffic_lights_update(memory, 500, 0, t0);
  EXPECT_TRUE(shown.download);
  EXPECT_FALSE(shown.upload);
  shown = traffic_lights_update(memory, 900, 10, t0 + 150ms);  // still moving: restarts
  EXPECT_TRUE(shown.download && shown.upload);
  shown = traffic_lights_update(memory, 900, 10, t0 + 349ms);
  EXPECT_TRUE(shown.download && shown.upload);
  shown = traffic_lights_update(memory, 900, 10, t0 + 350ms);
  EXPECT_FALSE(shown.download || shown.upload);
}

TEST_F(WindowBarsTest, StatusBarLightGoesDarkWithoutInputAndClicksActOnIt) {
  auto state = start();
  ASSERT_TRUE(state);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  window.run(scene, 2);
  EXPECT_NE(window.probe().find("Not connected", WidgetRole::Label), nullptr);
  EXPECT_FALSE(widget(window.probe(), "Download activity").selected);

  state->workspace.traffic_received += 4096;
  window.run(scene);
  EXPECT_TRUE(widget(window.probe(), "Download activity").selected);
  EXPECT_LE(window.requests().repaint_within.count(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(230));
  window.run(scene);
  EXPECT_FALSE(widget(window.probe(), "Download activity").selected);

  // The cap button toggles the cap; its right-click menu offers the settings.
  ASSERT_TRUE(window.click("Bandwidth cap", scene, WidgetRole::Button));
  EXPECT_EQ(core::options_get_int(*state->services.options, OptionId::EnableSpeedLimits), 1);

  // An SFTP connection without TLS details: the closed lock opens nothing; with details it
  // opens the connection-security window.
  state->active().site = named_site("s", core::kProtocolSftp);
  state->active().state = TabConnectionState::Connected;
  const std::string encrypted = "Encrypted connection. Click for details.";
  ASSERT_TRUE(window.click(encrypted, scene, WidgetRole::Button));
  EXPECT_TRUE(state->dialogs.empty());
  state->active().tls = engine::TlsDetails{};
  ASSERT_TRUE(window.click(encrypted, scene, WidgetRole::Button));
  ASSERT_EQ(state->dialogs.size(), 1u);
  EXPECT_EQ(state->dialogs.back()->title(), "Connection security");
  state->active().state = TabConnectionState::NotConnected;
}

}  // namespace
}  // namespace quillon::gui

namespace quillon::gui {
namespace {

using QuickconnectBarTest = testing::AppFixture;

constexpr std::string_view kHostField = "sftp://host, ftp://host or a cloud URL";

TEST(QuickconnectBar, RecentEntryFillsTheFields) {
  core::Site site = testing::closed_port_site("", 2121);
  QuickconnectFields fields{"x", "y", "secret", "1"};
  quickconnect_fill_from_recent(fields, site);
  EXPECT_EQ(fields, (QuickconnectFields{"ftp://127.0.0.1", "anonymous", "secret", "2121"}));
  site.credentials.logon_type = core::LogonType::Password;
  site.credentials.user = "ann";
  quickconnect_fill_from_recent(fields, site);
  EXPECT_EQ(fields.user, "ann");
}

TEST_F(QuickconnectBarTest, FieldsEnterAndTheRecentMenu) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);
  window.run(scene, 2);
  QuickconnectFields& fields = state->views.get<QuickconnectFields>();

  // Letters typed into the port field vanish; a sixth digit is cut off.
  ASSERT_TRUE(window.click("port", scene, WidgetRole::TextField));
  window.type("12ab3456");
  window.run(scene, 2);
  EXPECT_EQ(fields.port, "12345");

  // Enter in a field connects: an empty host is refused with a message box, which that same
  // Enter does not answer.
  fields.port.clear();
  ASSERT_TRUE(window.click(kHostField, scene, WidgetRole::TextField));
  window.press({Key::Enter});
  window.run(scene, 2);
  EXPECT_EQ(testing::boxes(*state),
            (std::vector<std::pair<std::string, std::string>>{
                {"Couldn't read that server address", "Enter a server address."}}));
  state->dialogs.clear();

  // A recent entry fills the fields and connects at once.
  const std::string label = recent_server_label(state->documents.recent_servers.at(0));
  ASSERT_TRUE(window.click("Recent connections", scene, WidgetRole::Button));
  ASSERT_TRUE(window.click(label, scene, WidgetRole::MenuItem));
  EXPECT_EQ(fields.host, "ftp://127.0.0.1");
  EXPECT_EQ(fields.user, "anonymous");
  EXPECT_EQ(fields.port, std::to_string(closed_port));
  ASSERT_TRUE(state->active().site);
  EXPECT_EQ(state->active().site->server.port, closed_port);
  // The refused connection ends (and goes back into the recent list) before it is forgotten.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (state->active().state != TabConnectionState::NotConnected &&
         std::chrono::steady_clock::now() < deadline) {
    window.run(scene);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(state->active().state, TabConnectionState::NotConnected);

  ASSERT_TRUE(window.click("Recent connections", scene, WidgetRole::Button));
  ASSERT_TRUE(window.click("Clear fields", scene, WidgetRole::MenuItem));
  EXPECT_EQ(fields, QuickconnectFields{});
  ASSERT_TRUE(window.click("Recent connections", scene, WidgetRole::Button));
  ASSERT_TRUE(window.click("Forget recent connections", scene, WidgetRole::MenuItem));
  EXPECT_TRUE(state->documents.recent_servers.empty());
  ASSERT_TRUE(window.click("Recent connections", scene, WidgetRole::Button));
  EXPECT_NE(window.probe().find("No recent connections"), nullptr);
}

}  // namespace
}  // namespace quillon::gui
