// The site manager drawn in headless frames through the dialog stack: every editor page of
// an FTP, an SFTP, an S3 and a browser sign-in site, the tree's filter and menus, the naming
// prompt with Enter and Escape, and the connection-type picker's search.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>

#include "gui/dialogs/dialog_stack.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/dialogs/top_dialog.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/sites/site_tree_panel.hpp"
#include "gui/state/app_state.hpp"
#include "storage/login.hpp"
#include "storage/sites.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

using storage::SiteNode;

core::Site site_of(std::string name, core::Protocol protocol, std::string host) {
  core::Site site = site_new_record(std::move(name));
  if (protocol >= core::kProtocolS3) {
    site.credentials.logon_type = core::LogonType::Ask;
    site.credentials.password.clear();
  }
  site.server.protocol = protocol;
  site.server.port = protocol_usual_port(protocol);
  site.server.host = std::move(host);
  return site;
}

struct SiteManagerFrames : ::testing::Test {
  test::TempDir dir{"quillon-sites"};
  test::EnvGuard config{"QUILLON_CONFIG_DIR", dir.path().c_str()};
  AppState app;
  HeadlessFrames window{{1280, 820}};
  FrameScene scene = [this](FrameContext& frame) {
    if (frame.probe != nullptr) frame.probe->clear();
    gui_draw_dialog_stack(app, frame.input, frame.probe);
  };

  void SetUp() override {
    app.services.options = core::options_store_new();
    app.services.login = std::make_unique<storage::LoginStore>(app.services.options);
    storage::SiteTrees& trees = app.documents.sites;
    trees.own_sites.push_back(
        SiteNode{site_of("Company FTP", core::kProtocolFtp, "ftp.example.org")});
    trees.own_sites.push_back(SiteNode{site_of("Deploy box", core::kProtocolSftp, "10.0.0.5")});
    trees.own_sites.push_back(SiteNode{storage::SiteFolder{
        "prod",
        true,
        {SiteNode{site_of("Production", core::kProtocolS3, "s3.amazonaws.com")},
         SiteNode{site_of("Photos", core::kProtocolDropbox, "api.dropboxapi.com")}}}});
    trees.predefined_sites.push_back(
        SiteNode{site_of("Mirror", core::kProtocolFtp, "ftp.gnu.org")});
  }

  SiteManagerDialog* manager() {
    for (auto& dialog : app.dialogs) {
      if (auto* found = dynamic_cast<SiteManagerDialog*>(dialog.get())) return found;
    }
    return nullptr;
  }
  const WidgetRecord* find(std::string_view label) { return window.probe().find(label); }
  bool click_row(std::string_view name) { return window.click(name, scene, WidgetRole::NavItem); }
};

TEST_F(SiteManagerFrames, EveryPageOfEachKindOfSiteDraws) {
  gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
  window.run(scene, 2);
  ASSERT_NE(find("Sites"), nullptr);
  EXPECT_NE(find("Pick a site"), nullptr);
  EXPECT_NE(find("Edits stay here until you save or connect."), nullptr);
  struct Case {
    const char* row;
    std::vector<std::string> tabs;
    std::vector<std::string> server_page;  // labels the Server page shows
  };
  const std::vector<Case> cases = {
      {"Company FTP",
       {"Server", "Startup", "Throughput", "Names", "Encryption"},
       {"WHERE", "SIGN IN", "Encryption", "TLS when available (explicit)", "LABEL AND NOTES"}},
      {"Deploy box",
       {"Server", "Startup", "Throughput", "Names", "Quirks", "Encryption"},
       {"SFTP (over SSH)", "Anonymous", "22"}},
      {"Production",
       {"Server", "Startup", "Throughput", "Encryption"},
       {"Endpoint", "Access key ID", "SERVICE OPTIONS", "MORE OPTIONS"}},
      {"Photos",
       {"Server", "Startup", "Throughput", "Encryption"},
       {"NOT YET AUTHORISED", "Account (optional)", "Browser sign-in"}},
  };
  const std::vector<std::string> all_tabs = {"Server", "Startup", "Throughput",
                                             "Names",  "Quirks",  "Encryption"};
  const std::map<std::string, std::string> page_marks = {
      {"Startup", "OPEN IN"},    {"Throughput", "PARALLEL CONNECTIONS"},  {"Names", "FILE NAMES"},
      {"Quirks", "SFTP QUIRKS"}, {"Encryption", "ENCRYPT BEFORE UPLOAD"}, {"Server", "SIGN IN"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(click_row(c.row)) << c.row;
    window.run(scene);
    for (const std::string& label : c.server_page)
      EXPECT_NE(find(label), nullptr) << c.row << label;
    for (const std::string& tab : all_tabs) {
      const bool shown = std::find(c.tabs.begin(), c.tabs.end(), tab) != c.tabs.end();
      EXPECT_EQ(window.probe().find(tab, WidgetRole::Tab) != nullptr, shown) << c.row << tab;
      if (!shown) continue;
      ASSERT_TRUE(window.click(tab, scene, WidgetRole::Tab)) << c.row << tab;
      window.run(scene);
      EXPECT_NE(find(page_marks.at(tab)), nullptr) << c.row << tab;
    }
    ASSERT_TRUE(window.click("Server", scene, WidgetRole::Tab));
  }
  // A page the next protocol lacks falls back to the first.
  ASSERT_TRUE(click_row("Deploy box"));
  ASSERT_TRUE(window.click("Quirks", scene, WidgetRole::Tab));
  ASSERT_TRUE(click_row("Company FTP"));
  window.run(scene);
  EXPECT_EQ(manager()->model().page, 0);
  EXPECT_TRUE(window.probe().find("Server", WidgetRole::Tab)->selected);

  // A predefined site shows greyed and read-only.
  ASSERT_TRUE(click_row("Mirror"));
  window.run(scene);
  EXPECT_NE(find("READ-ONLY"), nullptr);
  ASSERT_NE(find("host"), nullptr);
  EXPECT_FALSE(find("host")->enabled);
  EXPECT_FALSE(find("More")->enabled);
  EXPECT_FALSE(find("Add")->enabled);
}

TEST_F(SiteManagerFrames, FilterMenusAndTheNamingPromptWithEnterAndEscape) {
  gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
  window.run(scene, 2);
  window.type("PROD");  // the filter has the focus from the first frame
  window.run(scene, 2);
  EXPECT_EQ(manager()->model().filter, "PROD");
  EXPECT_NE(window.probe().find("Production", WidgetRole::NavItem), nullptr);
  EXPECT_EQ(window.probe().find("Photos", WidgetRole::NavItem), nullptr);
  EXPECT_EQ(window.probe().find("Company FTP", WidgetRole::NavItem), nullptr);
  EXPECT_NE(window.probe().find("Your sites", WidgetRole::NavItem), nullptr);
  ASSERT_TRUE(window.click("Your sites", scene, WidgetRole::NavItem));  // the field lets go
  manager()->model().filter.clear();
  window.run(scene);
  EXPECT_NE(window.probe().find("Photos", WidgetRole::NavItem), nullptr);

  // "Add a site" from the empty state: the new site and its naming prompt.
  ASSERT_TRUE(window.click("Add a site", scene));
  ASSERT_NE(top_dialog_as<TextPrompt>(app.dialogs), nullptr);
  EXPECT_EQ(top_dialog_as<TextPrompt>(app.dialogs)->model().input, "Untitled site");
  top_dialog_as<TextPrompt>(app.dialogs)->model().input = "Deploy box";  // before it is edited
  window.run(scene, 2);  // the prompt's field takes the focus
  EXPECT_NE(find("Give it a name"), nullptr);
  // A sibling's name is refused in the prompt; Enter with a free name renames the site.
  ASSERT_NE(window.probe().find("input", WidgetRole::TextField), nullptr);
  EXPECT_TRUE(window.probe().find("input", WidgetRole::TextField)->selected);
  window.press({Key::Enter});
  window.run(scene, 2);
  ASSERT_NE(top_dialog_as<TextPrompt>(app.dialogs), nullptr);
  EXPECT_EQ(top_dialog_as<TextPrompt>(app.dialogs)->model().error,
            "Something with that name already exists here.");
  window.run(scene);
  top_dialog_as<TextPrompt>(app.dialogs)->model().input = "Staging";
  ASSERT_TRUE(window.click("OK", scene));
  window.run(scene, 3);
  EXPECT_EQ(top_dialog_as<TextPrompt>(app.dialogs), nullptr);
  EXPECT_NE(window.probe().find("Staging", WidgetRole::NavItem), nullptr);

  // Right-click on another row and "Rename…" renames that row; Escape keeps the name.
  ASSERT_TRUE(window.click("Deploy box", scene, WidgetRole::NavItem, MouseButton::Secondary));
  window.run(scene);
  ASSERT_TRUE(window.click("Rename\xE2\x80\xA6", scene, WidgetRole::MenuItem));
  window.run(scene, 2);
  EXPECT_EQ(manager()->model().selection, SiteSelection::entry(SiteTreeId::Own, {1}));
  ASSERT_NE(top_dialog_as<TextPrompt>(app.dialogs), nullptr);
  EXPECT_EQ(top_dialog_as<TextPrompt>(app.dialogs)->model().input, "Deploy box");
  window.press({Key::Escape});
  window.run(scene, 2);
  EXPECT_EQ(top_dialog_as<TextPrompt>(app.dialogs), nullptr);
  EXPECT_NE(window.probe().find("Deploy box", WidgetRole::NavItem), nullptr);

  // "Remove…" from "More" asks; Yes removes the site and nothing is selected.
  ASSERT_TRUE(window.click("More", scene));
  ASSERT_TRUE(window.click("Remove\xE2\x80\xA6", scene, WidgetRole::MenuItem));
  window.run(scene);
  ASSERT_NE(find("Remove from Sites?"), nullptr);
  ASSERT_TRUE(window.click("Yes", scene));
  window.run(scene, 2);
  EXPECT_EQ(window.probe().find("Deploy box", WidgetRole::NavItem), nullptr);
  EXPECT_NE(find("Pick a site"), nullptr);

  // Escape on the window itself discards the working copy.
  window.press({Key::Escape});
  window.run(scene, 2);
  EXPECT_EQ(manager(), nullptr);
  EXPECT_EQ(app.documents.sites.own_sites.size(), 3u);
  EXPECT_EQ(app.documents.sites.own_sites[1].site()->name, "Deploy box");
}

TEST_F(SiteManagerFrames, ThePickerSearchesAndSwitchesTheProtocol) {
  gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
  window.run(scene);
  ASSERT_TRUE(click_row("Company FTP"));
  window.run(scene);
  ASSERT_TRUE(window.click("FTP", scene, WidgetRole::Button));
  window.run(scene, 2);
  ASSERT_NE(find("sm_proto_search"), nullptr);
  EXPECT_TRUE(find("sm_proto_search")->selected);
  window.type("drive");
  window.run(scene, 2);
  EXPECT_NE(find("CLOUD DRIVES"), nullptr);
  EXPECT_NE(find("ENCRYPTED CLOUD DRIVES"), nullptr);
  EXPECT_EQ(find("SERVERS"), nullptr);
  EXPECT_NE(window.probe().find("Google Drive", WidgetRole::MenuItem), nullptr);
  ASSERT_TRUE(window.click("Google Drive", scene, WidgetRole::MenuItem));
  window.run(scene);
  const core::Site* site = selected_site(manager()->model());
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->server.protocol, core::kProtocolGoogleDrive);
  EXPECT_EQ(site->server.host, core::protocol_default_host(core::kProtocolGoogleDrive));
  EXPECT_NE(find("NOT YET AUTHORISED"), nullptr);
  EXPECT_NE(find("Client ID"), nullptr);  // the service's own fields, from its descriptor
  // The method it signs in with is the browser's, not a password.
  EXPECT_NE(window.probe().find("Browser sign-in", WidgetRole::Other), nullptr);
  EXPECT_EQ(window.probe().find("Password", WidgetRole::Other), nullptr);

  // The search was dropped with the pick: the list opens unfiltered.
  ASSERT_TRUE(window.click("Google Drive", scene, WidgetRole::Button));
  window.run(scene, 2);
  EXPECT_NE(find("SERVERS"), nullptr);
  window.type("xyz");
  window.run(scene, 2);
  EXPECT_NE(find("No connection type matches."), nullptr);

  // Escape closes the list, not the window; the capture preset opens it with its search typed.
  window.press({Key::Escape});
  window.run(scene, 2);
  ASSERT_NE(manager(), nullptr);
  EXPECT_EQ(find("No connection type matches."), nullptr);
  site_manager_set_selection_hint(app.views.get<ProtocolPickerState>(), "drive");
  window.run(scene, 3);
  EXPECT_NE(find("CLOUD DRIVES"), nullptr);
  EXPECT_EQ(find("SERVERS"), nullptr);
  site_manager_set_selection_hint(app.views.get<ProtocolPickerState>(), std::nullopt);
}

// With nothing typed in its search, the list takes a click on an entry, the arrow keys with
// Enter, and Escape (which closes the list and leaves the window open), at either window size.
TEST_F(SiteManagerFrames, ThePickerListTakesClicksAndKeysWithoutASearch) {
  for (const Vec2 size : {Vec2{1280, 820}, Vec2{1920, 1080}}) {
    SCOPED_TRACE(size.x);
    window.set_size(size);
    gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
    window.run(scene);
    ASSERT_TRUE(click_row("Company FTP"));
    window.run(scene);
    const auto protocol = [&] { return selected_site(manager()->model())->server.protocol; };

    ASSERT_TRUE(window.click("FTP", scene, WidgetRole::Button));
    window.run(scene, 2);
    // A search left from before (it survives closing the list) is emptied first.
    for (int k = 0; k < 12; ++k) {
      window.press({Key::Backspace});
      window.run(scene);
    }
    ASSERT_NE(find("SERVERS"), nullptr);
    ASSERT_TRUE(window.click("SFTP (over SSH)", scene, WidgetRole::MenuItem));
    window.run(scene);
    EXPECT_EQ(protocol(), core::kProtocolSftp);
    EXPECT_EQ(find("SERVERS"), nullptr);

    // The arrows start from the current entry: one down from SFTP is implicit TLS.
    ASSERT_TRUE(window.click("SFTP (over SSH)", scene, WidgetRole::Button));
    window.run(scene, 2);
    window.press({Key::Down});
    window.run(scene);
    window.press({Key::Down});
    window.run(scene);
    window.press({Key::Up});
    window.run(scene);
    window.press({Key::Enter});
    window.run(scene, 2);
    EXPECT_EQ(protocol(), core::kProtocolFtps);
    EXPECT_EQ(find("SERVERS"), nullptr);

    ASSERT_TRUE(window.click("FTP over TLS (implicit)", scene, WidgetRole::Button));
    window.run(scene, 2);
    ASSERT_NE(find("SERVERS"), nullptr);
    window.press({Key::Down});
    window.run(scene);
    window.press({Key::Escape});
    window.run(scene, 2);
    EXPECT_EQ(find("SERVERS"), nullptr);
    ASSERT_NE(manager(), nullptr);
    EXPECT_EQ(protocol(), core::kProtocolFtps);
    app.dialogs.clear();
    window.run(scene);
  }
}

// "Browse…" of the key file row opens the window's file picker in the folder of the current
// text; the chosen file lands in the site that asked for it.
TEST_F(SiteManagerFrames, AKeyFileChosenInThePickerReachesTheSite) {
  test::write_file(dir / "id_test.pem", "key\n");
  gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
  window.run(scene);
  ASSERT_TRUE(click_row("Deploy box"));
  core::Site* site = selected_site(manager()->model());
  ASSERT_NE(site, nullptr);
  site->credentials.logon_type = core::LogonType::KeyFile;
  site->credentials.key_file = (dir / "id_").string();
  window.run(scene);
  ASSERT_TRUE(window.click("Browse\xE2\x80\xA6", scene));
  window.run(scene);
  ASSERT_NE(find("PPK files, PEM files, All files"), nullptr);
  ASSERT_TRUE(window.click("id_test.pem", scene));
  ASSERT_TRUE(window.click("Open", scene));
  window.run(scene, 2);
  EXPECT_EQ(site->credentials.key_file, (dir / "id_test.pem").string());
}

// With passwords not kept, picking "Password" makes the site ask each time, and a notice (the
// information icon, not the error one) says so: nothing was refused.
TEST_F(SiteManagerFrames, PickingAPasswordWhilePasswordsAreNotKeptIsANotice) {
  core::options_set_int(*app.services.options, core::OptionId::SavePasswords, 0);
  gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
  window.run(scene, 2);
  ASSERT_TRUE(click_row("Deploy box"));
  core::Site* site = selected_site(manager()->model());
  ASSERT_NE(site, nullptr);
  site->credentials.logon_type = core::LogonType::Ask;
  window.run(scene);
  ASSERT_TRUE(window.click("Ask each time", scene, WidgetRole::Other));
  window.run(scene);
  ASSERT_TRUE(window.click("Password", scene, WidgetRole::MenuItem));
  window.run(scene);
  auto* box = dynamic_cast<MessageBox*>(app.dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->message(), std::string(kPasswordsNotKept));
  EXPECT_EQ(box->icon(), MessageBoxIcon::Info);
  EXPECT_EQ(site->credentials.logon_type, core::LogonType::Ask);
}

// A site saved with a typed password while the lock is closed: the unlock window opens over
// the site manager and the save waits for it. "Cancel" writes nothing and keeps the edits;
// after unlocking, the save runs, the window closes and sites.xml holds the password encrypted.
TEST_F(SiteManagerFrames, APasswordSavedWhileLockedWaitsForTheUnlockWindow) {
  core::options_set_int(*app.services.options, core::OptionId::SavePasswords, 2);
  ASSERT_TRUE(storage::login_set_master_password(*app.services.login, "correct horse"));
  app.services.login = std::make_unique<storage::LoginStore>(app.services.options);  // closed
  gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
  window.run(scene, 2);
  ASSERT_TRUE(click_row("Deploy box"));
  core::Site* site = selected_site(manager()->model());
  ASSERT_NE(site, nullptr);
  site->credentials.logon_type = core::LogonType::Password;
  site->credentials.password = "typed-pass";
  site->credentials.user = "deploy";
  const auto sites_file = dir.path() / "sites.xml";

  const auto unlock_window = [&]() -> UnlockWindow* {
    return app.dialogs.empty() ? nullptr : dynamic_cast<UnlockWindow*>(app.dialogs.back().get());
  };
  ASSERT_TRUE(window.click("Save", scene, WidgetRole::Button));
  window.run(scene);
  ASSERT_NE(unlock_window(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(sites_file));
  ASSERT_TRUE(window.click("Cancel", scene, WidgetRole::Button));
  window.run(scene);
  ASSERT_NE(manager(), nullptr);
  EXPECT_EQ(selected_site(manager()->model())->credentials.password, "typed-pass");
  EXPECT_FALSE(std::filesystem::exists(sites_file));

  ASSERT_TRUE(window.click("Save", scene, WidgetRole::Button));
  window.run(scene);
  ASSERT_NE(unlock_window(), nullptr);
  unlock_window()->model().password = "correct horse";
  ASSERT_TRUE(window.click("Unlock", scene));
  window.run(scene, 2);
  EXPECT_EQ(manager(), nullptr);
  const std::string xml = test::read_file(sites_file);
  EXPECT_EQ(xml.find("typed-pass"), std::string::npos);
  EXPECT_NE(xml.find("encoding=\"crypt\""), std::string::npos);
  storage::SitesLoadResult loaded = storage::sites_load();
  core::Site* saved = storage::sites_flatten(loaded.trees.own_sites)[1];
  ASSERT_TRUE(
      storage::login_decrypt_with_key(*app.services.login, saved->server, saved->credentials));
  EXPECT_EQ(saved->credentials.password, "typed-pass");
}

// Saving a site with a typed password while "Keep passwords?" has not been answered asks it
// first and writes nothing until the answer: "Cancel" keeps the edits in the window and the
// file untouched; after "Done" the save runs with the answer ("Keep them" writes the password,
// "Never keep them" writes the site as asking each time, without it). A site that asks each
// time is saved at once, with nothing offered.
TEST_F(SiteManagerFrames, SavingAPasswordAsksKeepPasswordsBeforeWritingIt) {
  struct Case {
    bool with_password;
    const char* answer;     // clicked in "Keep passwords?", none for no offer
    bool closes;            // the site manager closed after the answer
    bool password_written;  // sites.xml holds the typed password in the end
  };
  const Case cases[] = {
      {false, nullptr, true, false},
      {true, "Keep them", true, true},
      {true, "Never keep them", true, false},
  };
  const auto sites_file = dir.path() / "sites.xml";
  const auto offer = [&]() -> LockSetupWindow* {
    return app.dialogs.empty() ? nullptr : dynamic_cast<LockSetupWindow*>(app.dialogs.back().get());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "ask");
    app.dialogs.clear();
    std::filesystem::remove(sites_file);
    core::options_set_int(*app.services.options, core::OptionId::PromptPasswordSave, 0);
    core::options_set_int(*app.services.options, core::OptionId::SavePasswords, 1);
    gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
    window.run(scene, 2);
    ASSERT_TRUE(click_row("Company FTP"));
    core::Site* site = selected_site(manager()->model());
    site->credentials.logon_type =
        c.with_password ? core::LogonType::Password : core::LogonType::Ask;
    site->credentials.password = c.with_password ? "typed-pw" : "";
    site->credentials.user = "me";
    ASSERT_TRUE(window.click("Save", scene, WidgetRole::Button));
    window.run(scene);
    if (!c.with_password) {
      EXPECT_EQ(manager(), nullptr);
      EXPECT_EQ(offer(), nullptr);
      EXPECT_TRUE(std::filesystem::exists(sites_file));
      continue;
    }
    ASSERT_NE(offer(), nullptr);
    ASSERT_NE(manager(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(sites_file));
    // "Cancel" answers nothing: the edits wait in the window, and the next "Save" asks again.
    ASSERT_TRUE(window.click("Cancel", scene, WidgetRole::Button));
    window.run(scene);
    ASSERT_NE(manager(), nullptr);
    EXPECT_EQ(selected_site(manager()->model())->credentials.password, "typed-pw");
    EXPECT_FALSE(std::filesystem::exists(sites_file));
    ASSERT_TRUE(window.click("Save", scene, WidgetRole::Button));
    window.run(scene);
    ASSERT_NE(offer(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(sites_file));

    ASSERT_TRUE(window.click(c.answer, scene));
    ASSERT_TRUE(window.click("Done", scene));
    window.run(scene, 2);
    EXPECT_EQ(manager() == nullptr, c.closes);
    // The answer itself rewrites the sites the program already had.
    ASSERT_TRUE(std::filesystem::exists(sites_file));
    {
      storage::SitesLoadResult loaded = storage::sites_load();
      const core::Site* saved = storage::sites_flatten(loaded.trees.own_sites)[0];
      EXPECT_EQ(saved->name, "Company FTP");
      EXPECT_EQ(saved->credentials.password, c.password_written ? "typed-pw" : "");
      EXPECT_EQ(saved->credentials.logon_type,
                c.password_written ? core::LogonType::Password : core::LogonType::Ask);
    }
    EXPECT_EQ(find(kSiteNeedsFix), nullptr);
  }
}

// Drop-downs and context menus keep the menu margin around their entries and show every entry
// whole: the last method of an SFTP site ("Key file") is not cut off at the drop-down's
// bottom, and the entries of a site row's menu stand clear of the menu's edges.
TEST_F(SiteManagerFrames, DropDownsAndMenusShowEveryEntryInsideTheirMargin) {
  gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
  window.run(scene, 2);
  ASSERT_TRUE(click_row("Deploy box"));
  window.run(scene);
  const auto check_popup = [&](std::string_view what, std::size_t entries) {
    SCOPED_TRACE(what);
    window.run(scene, 2);
    const ImGuiWindow* popup = nullptr;
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (w->Active && (w->Flags & ImGuiWindowFlags_Popup) != 0) popup = w;
    }
    ASSERT_NE(popup, nullptr);
    // The entries start inside the margin...
    EXPECT_GE(popup->ContentRegionRect.Min.x - popup->Pos.x, Ui::pt(5));
    EXPECT_GE(popup->ContentRegionRect.Min.y - popup->Pos.y, Ui::pt(5));
    // ...and every one is drawn whole.
    std::size_t seen = 0;
    for (const WidgetRecord& r : window.probe().records()) {
      if (r.role != WidgetRole::MenuItem || r.rect.min.y < popup->Pos.y ||
          r.rect.min.y > popup->Pos.y + popup->Size.y) {
        continue;
      }
      ++seen;
      EXPECT_LE(r.rect.max.y, popup->InnerClipRect.Max.y) << r.label << " is cut off";
    }
    EXPECT_EQ(seen, entries);
  };
  const WidgetRecord* method = window.probe().find("Anonymous", WidgetRole::Other);
  ASSERT_NE(method, nullptr);
  window.click_at(method->rect.center(), scene);
  check_popup("the sign-in methods", core::protocol_logon_types(core::kProtocolSftp).size());
  EXPECT_NE(find("Key file"), nullptr);
  window.press({Key::Escape});
  window.run(scene, 2);

  ASSERT_TRUE(window.click("Deploy box", scene, WidgetRole::NavItem, MouseButton::Secondary));
  check_popup("a site's menu",
              site_tree_row_menu_entries(SiteRowKind::Site, SiteTreeId::Own).size());
}

}  // namespace
}  // namespace quillon::gui
