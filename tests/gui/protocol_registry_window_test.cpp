// What the window takes from the protocol registry, in headless frames: a service no backend
// serves is shown as such in the site manager and refused before any session connects, and a
// command the tab's backend cannot do is greyed from its capabilities.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "engine/backend.hpp"
#include "engine/protocol_registry.hpp"
#include "gui/dialogs/dialog_stack.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/tabs/connect.hpp"
#include "scripted_tab.hpp"
#include "top_box.hpp"

namespace quillon::gui::testing {
namespace {

constexpr std::string_view kCantConnectYet =
    "Quillon can't connect to this service yet. The site is kept for when it can.";

// Sets what the registry holds for one protocol for the test's length, and puts back what it
// held before.
class ScopedProtocolBackend {
 public:
  ScopedProtocolBackend(core::Protocol protocol, std::optional<engine::ProtocolBackend> backend)
      : protocol_(protocol) {
    if (auto builder = engine::protocol_backend_builder(protocol)) {
      before_ =
          engine::ProtocolBackend{std::move(builder), *engine::backend_capabilities(protocol)};
    }
    set(std::move(backend));
  }
  ~ScopedProtocolBackend() { set(std::move(before_)); }
  void set(std::optional<engine::ProtocolBackend> backend) {
    engine::unregister_protocol_backend(protocol_);
    if (backend) engine::register_protocol_backend(protocol_, std::move(*backend));
  }

 private:
  core::Protocol protocol_;
  std::optional<engine::ProtocolBackend> before_;
};

using ProtocolRegistryWindow = AppFixture;

engine::ProtocolBackend backend_with(engine::BackendCapabilities capabilities) {
  return {[]() -> engine::BackendPtr { return nullptr; }, capabilities};
}

TEST_F(ProtocolRegistryWindow, AnUnbuiltServiceIsShownAsSuchAndRefusedBeforeConnecting) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  ScopedProtocolBackend dropbox(core::kProtocolDropbox, std::nullopt);
  core::Site photos = closed_port_site("Photos", closed_port);
  photos.server.protocol = core::kProtocolDropbox;
  photos.server.host = "api.dropboxapi.com";
  photos.credentials.logon_type = core::LogonType::Password;
  photos.credentials.user.clear();
  photos.credentials.password.clear();
  core::server_set_extra_setting(photos.server, "client_id", "app key");
  app->documents.sites.own_sites.push_back(storage::SiteNode{photos});
  ScriptedTab session = script_tab(*app, app->active(), 90);

  HeadlessFrames window;
  const FrameScene scene = dialog_stack_scene(*app);
  gui_open_site_manager(app->documents, *app->services.options, app->dialogs, std::nullopt);
  window.run(scene, 2);
  ASSERT_TRUE(window.click("Photos", scene, WidgetRole::NavItem));
  window.run(scene);
  EXPECT_NE(window.probe().find(kCantConnectYet), nullptr);
  // The type picker lists it with a note; a built type has none.
  ASSERT_TRUE(window.click("Dropbox", scene, WidgetRole::Button));
  window.run(scene);
  EXPECT_NE(window.probe().find("Dropbox: not available yet"), nullptr);
  ASSERT_NE(window.probe().find("SFTP (over SSH)", WidgetRole::MenuItem), nullptr);
  EXPECT_EQ(window.probe().find("SFTP (over SSH): not available yet"), nullptr);
  window.press({Key::Escape});
  window.run(scene, 2);

  // Connect is refused in the window: the tab's session is sent nothing.
  ASSERT_TRUE(window.click("Connect", scene));
  window.run(scene);
  const MessageBox* refused = top_message_box(*app);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->title(), "Can't connect");
  EXPECT_EQ(refused->message(), "Dropbox isn't supported yet.");
  EXPECT_EQ(app->active().state, TabConnectionState::NotConnected);
  EXPECT_TRUE(session.sent().empty());

  // Once the registry holds a backend for it, the same site is neither marked nor refused.
  app->dialogs.clear();
  dropbox.set(backend_with({}));
  gui_open_site_manager(app->documents, *app->services.options, app->dialogs, std::nullopt);
  window.run(scene, 2);
  ASSERT_TRUE(window.click("Photos", scene, WidgetRole::NavItem));
  window.run(scene);
  EXPECT_EQ(window.probe().find(kCantConnectYet), nullptr);
  ASSERT_TRUE(window.click("Connect", scene));
  window.run(scene);
  EXPECT_EQ(app->active().state, TabConnectionState::Connecting);
  bool connect_sent = false;
  for (const auto& command : session.sent()) {
    connect_sent = connect_sent || std::holds_alternative<engine::ConnectCommand>(command);
  }
  EXPECT_TRUE(connect_sent);
}

TEST_F(ProtocolRegistryWindow, CommandsTheBackendCannotDoAreGreyed) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  // A protocol no built-in backend serves, registered with chosen capabilities.
  ScopedProtocolBackend fake(core::kProtocolKoofr, std::nullopt);
  struct Case {
    core::Protocol protocol;
    std::optional<engine::BackendCapabilities> registered;
    bool permissions;
    bool raw_commands;
  };
  const Case cases[] = {
      {core::kProtocolFtp, std::nullopt, true, true},
      {core::kProtocolSftp, std::nullopt, true, false},
      {core::kProtocolSmb, std::nullopt, false, false},
      {core::kProtocolKoofr, engine::BackendCapabilities{.raw_commands = true}, false, true},
  };
  ScriptedTab session = script_tab(*app, app->active(), 91);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*app);
  for (const Case& c : cases) {
    SCOPED_TRACE(core::protocol_display_name(c.protocol));
    if (c.registered) fake.set(backend_with(*c.registered));
    ConnectionTab& tab = app->active();
    tab.site = closed_port_site("Files", closed_port);
    tab.site->server.protocol = c.protocol;
    tab.state = TabConnectionState::Connected;
    tab.remote_path = *core::server_path_parse("/pub", core::ServerType::Unix);
    engine::DirListing listing;
    listing.path = *tab.remote_path;
    engine::DirEntry file;
    file.name = "notes.txt";
    file.size = 10;
    listing.entries = {file};
    tab.remote_listing = std::move(listing);
    ++tab.remote_generation;
    tab.remote_selection = {"notes.txt"};

    window.run(scene, 2);
    ASSERT_TRUE(window.click("Connect", scene, WidgetRole::MenuItem));
    const WidgetRecord* command = window.probe().find("Run a server command…");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->enabled, c.raw_commands);
    EXPECT_TRUE(window.probe().find("Find files on the server…")->enabled);
    window.click_at(window.probe().find("status_bar")->rect.center(), scene);  // closes it
    window.run(scene);

    ASSERT_TRUE(window.click("notes.txt", scene, WidgetRole::Label, MouseButton::Secondary));
    window.run(scene);
    const WidgetRecord* permissions = window.probe().find("Permissions\xe2\x80\xa6");
    ASSERT_NE(permissions, nullptr);
    EXPECT_EQ(permissions->enabled, c.permissions);
    EXPECT_TRUE(window.probe().find("Rename")->enabled);
    window.click_at(window.probe().find("status_bar")->rect.center(), scene);  // closes the menu
  }
  // A tab that isn't connected has no backend to ask.
  app->active().state = TabConnectionState::NotConnected;
  EXPECT_EQ(tab_capabilities(app->active()), engine::BackendCapabilities{});
}

// A web address typed in quick-connect names no backend: the refusal says how WebDAV opens.
TEST_F(ProtocolRegistryWindow, AWebAddressIsRefusedWithTheWayToWebDav) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  ScriptedTab session = script_tab(*app, app->active(), 91);
  for (const core::Protocol protocol : {core::kProtocolHttp, core::kProtocolHttps}) {
    core::Site site = closed_port_site("Web", closed_port);
    site.server.protocol = protocol;
    gui_connect(app->services, app->workspace, app->dialogs, site, std::nullopt);
    const MessageBox* refused = top_message_box(*app);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->title(), "Can't connect");
    EXPECT_EQ(refused->message(),
              fmt::format("{} isn't supported yet. To open a WebDAV server, use dav:// (or "
                          "davs:// for one over TLS).",
                          core::protocol_display_name(protocol)));
    app->dialogs.clear();
  }
  EXPECT_TRUE(session.sent().empty());
}

}  // namespace
}  // namespace quillon::gui::testing
