// The site editor's pages drawn alone in headless frames and clicked: the connection cap and
// its limit, the data-channel mode, the file-name character set, the SFTP quirks, the
// encryption switch, a service's provider choice with what its derive hook fills in, and the
// sign-in method list.
#include "gui/sites/site_editor_view.hpp"

#include <gtest/gtest.h>

#include "gui/shell/headless_frames.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {
namespace {

// Draws one page of the site editor per frame and checks what clicks and typing leave in the site
// record. Each frame draws the page chosen by `page`, then copies the buffer's fields into `site`,
// so a test changes `site`, `buffer` or `page` directly and must run a frame before the change
// shows in the widgets or, for the buffer, in the site. Clicks are given the scene as well,
// because they draw it to take effect. Widgets are looked up in the window's probe by label, with
// a role where a label could match more than one kind.
struct SiteEditorPages : ::testing::Test {
  core::Site site = site_new_record("Edited");
  SiteEditorBuffer buffer;
  ProtocolPickerState picker;
  std::int64_t page = 0;
  SiteEditorOutput out;
  HeadlessFrames window{{1000, 1400}};
  FrameScene scene = ui_scene([this](Ui& ui) {
    site_editor_page(ui, picker, page, out, site, buffer, true);
    (void)site_editor_apply_fields(buffer, site);
  });

  // An empty `value` asks for the key to be absent, not stored as an empty string:
  // `extra("crypt_enabled", "")` fails if the entry exists with any text, even none.
  bool extra(std::string_view key, std::string_view value) {
    const auto found = site.server.extra_settings.find(key);
    return value.empty() ? found == site.server.extra_settings.end()
                         : found != site.server.extra_settings.end() && found->second == value;
  }
};

TEST_F(SiteEditorPages, ThroughputAndNames) {
  page = 2;
  // The limit is set before the box is ticked because ticking takes the number from the buffer: 1
  // here gives `max_connections` 1.
  buffer.connection_limit = 1;
  window.run(scene);
  ASSERT_TRUE(window.click("Cap connections to this server", scene));
  EXPECT_EQ(site.server.max_connections, 1);
  buffer.connection_limit = 4;  // as the "Up to" drag leaves it
  window.run(scene);
  EXPECT_EQ(site.server.max_connections, 4);
  ASSERT_TRUE(window.click("Cap connections to this server", scene));
  EXPECT_EQ(site.server.max_connections, 0);
  // The buffer may still hold a limit after unticking, so a further frame checks that applying the
  // fields does not bring the cap back.
  window.run(scene);
  EXPECT_EQ(site.server.max_connections, 0);
  ASSERT_TRUE(window.click("Passive", scene));
  EXPECT_EQ(site.server.pasv_mode, core::PasvMode::Passive);
  ASSERT_TRUE(window.click("Use preference", scene));
  EXPECT_EQ(site.server.pasv_mode, core::PasvMode::Default);
  // Only the FTP family opens data connections: an SFTP or WebDAV site has no such choice.
  for (const core::Protocol other : {core::kProtocolSftp, core::kProtocolWebDavs}) {
    site.server.protocol = other;
    window.run(scene);
    EXPECT_EQ(window.probe().find("Passive"), nullptr);
    EXPECT_NE(window.probe().find("Cap connections to this server"), nullptr);
  }
  // The loop leaves the site on WebDAV, so the file-name checks go back to FTP first.
  site.server.protocol = core::kProtocolFtp;

  page = 3;
  window.run(scene);
  EXPECT_EQ(window.probe().find("Character set"), nullptr);
  ASSERT_TRUE(window.click("Something else", scene));
  EXPECT_EQ(site.server.encoding.kind, core::EncodingKind::Custom);
  window.run(scene);
  EXPECT_NE(window.probe().find("Character set"), nullptr);
  // A charset is planted so that the next two clicks prove it is dropped: UTF-8 must clear it, and
  // returning to the custom choice must start blank instead of restoring KOI8-R.
  site.server.encoding.charset = "KOI8-R";
  ASSERT_TRUE(window.click("UTF-8", scene));
  EXPECT_EQ(site.server.encoding, (core::ServerEncoding{core::EncodingKind::Utf8, ""}));
  ASSERT_TRUE(window.click("Something else", scene));
  EXPECT_EQ(site.server.encoding, (core::ServerEncoding{core::EncodingKind::Custom, ""}));
}

TEST_F(SiteEditorPages, QuirksAndEncryptionStoreOnlyWhatDiffersFromTheDefault) {
  site.server.protocol = core::kProtocolSftp;
  // Only "1" counts as on. With "true" the box draws unticked, so the first click stores "1" and
  // the second erases the key.
  site.server.extra_settings["sftp.no_readlink"] = "true";
  page = 4;
  window.run(scene);
  // Asserted, not just expected, because the next line dereferences the result.
  ASSERT_NE(window.probe().find("Leave symbolic links unresolved (no readlink)"), nullptr);
  EXPECT_FALSE(window.probe().find("Leave symbolic links unresolved (no readlink)")->selected);
  ASSERT_TRUE(window.click("Leave symbolic links unresolved (no readlink)", scene));
  EXPECT_TRUE(extra("sftp.no_readlink", "1"));
  ASSERT_TRUE(window.click("Leave symbolic links unresolved (no readlink)", scene));
  EXPECT_TRUE(extra("sftp.no_readlink", ""));

  page = 5;
  window.run(scene);
  // The two quirk clicks ended with the key erased, so the map was empty before this page was
  // drawn and any entry now would come from drawing it.
  EXPECT_TRUE(site.server.extra_settings.empty());  // drawing alone writes nothing
  EXPECT_NE(window.probe().find("MORE OPTIONS"), nullptr);
  EXPECT_EQ(window.probe().find("Encrypt folder names too"), nullptr);  // starts closed
  ASSERT_TRUE(window.click("Encrypt files and names on this server", scene));
  EXPECT_TRUE(extra("crypt_enabled", "1"));
  ASSERT_TRUE(window.click("Encrypt files and names on this server", scene));
  EXPECT_TRUE(extra("crypt_enabled", ""));
  ASSERT_TRUE(window.click("MORE OPTIONS", scene));
  window.run(scene);
  ASSERT_TRUE(window.click("Encrypt folder names too", scene));
  // This option is on by default, so unticking it stores "0", whereas the encryption switch is off
  // by default and stores "1" when ticked. The click works although encryption itself was just
  // switched off again.
  EXPECT_TRUE(extra("crypt_directory_name_encryption", "0"));
}

TEST_F(SiteEditorPages, AServiceFieldChoiceRunsTheDeriveHook) {
  std::string port_text;
  site_editor_set_protocol(site, port_text, core::kProtocolS3);
  // The host starts as the Amazon one so that the different host after the pick shows the hook
  // replaced it.
  site.server.host = "s3.amazonaws.com";
  page = 0;
  window.run(scene, 2);
  EXPECT_NE(window.probe().find("SERVICE OPTIONS"), nullptr);
  ASSERT_TRUE(window.click("Amazon Web Services S3", scene));  // the provider's drop-down
  window.run(scene);
  ASSERT_TRUE(window.click("Backblaze B2 (S3 compatible API)", scene, WidgetRole::MenuItem));
  window.run(scene);
  EXPECT_TRUE(extra("provider", "Backblaze"));
  // One pick changes three values: the provider, the host and the region. The region "us-west-004"
  // is also a part of the new host, so the two have to agree.
  EXPECT_EQ(site.server.host, "s3.us-west-004.backblazeb2.com");
  EXPECT_TRUE(extra("region", "us-west-004"));
}

// The "Method" drop-down lists the methods in one order on every protocol (a protocol shows
// the ones it offers), and the entry clicked is the method stored.
TEST_F(SiteEditorPages, TheMethodListKeepsOneOrderAcrossProtocols) {
  // The lists are subsets of one sequence: Azure lacks "Anonymous", so its list starts at
  // "Password", and the last entry is "Account" for FTP but "Key file" for SFTP.
  const std::vector<std::pair<core::Protocol, std::vector<std::string>>> cases = {
      {core::kProtocolFtp, {"Anonymous", "Password", "Ask each time", "Interactive", "Account"}},
      {core::kProtocolSftp, {"Anonymous", "Password", "Ask each time", "Interactive", "Key file"}},
      {core::kProtocolSmb, {"Anonymous", "Password", "Ask each time"}},
      {core::kProtocolS3, {"Anonymous", "Password", "Ask each time"}},
      {core::kProtocolAzureBlob, {"Password", "Ask each time"}},
  };
  for (const auto& [protocol, want] : cases) {
    SCOPED_TRACE(protocol);
    // The previous round ended with "Password" stored, so each protocol starts from a new record
    // and, below, its own window.
    site = site_new_record("Edited");
    site.server.protocol = protocol;
    // "Ask each time" is offered by all five protocols, so the closed drop-down can be found by
    // the same label in each round. It also differs from "Password", so the final check cannot
    // pass without the click.
    site.credentials.logon_type = core::LogonType::Ask;
    HeadlessFrames frames{{1000, 1400}};
    frames.run(scene);
    ASSERT_TRUE(frames.click("Ask each time", scene, WidgetRole::Other));
    frames.run(scene);
    std::vector<std::string> items;
    for (const WidgetRecord& r : frames.probe().records()) {
      if (r.role == WidgetRole::MenuItem) items.push_back(r.label);
    }
    // Comparing whole lists catches a missing, extra or misplaced method, which separate lookups
    // would not.
    EXPECT_EQ(items, want);
    ASSERT_TRUE(frames.click("Password", scene, WidgetRole::MenuItem));
    EXPECT_EQ(site.credentials.logon_type, core::LogonType::Password);
  }
}

TEST_F(SiteEditorPages, SignInRowsFollowTheMethod) {
  std::string port_text;
  site_editor_set_protocol(site, port_text, core::kProtocolSftp);
  site.credentials = core::credentials_default();
  window.run(scene);
  ASSERT_NE(window.probe().find("user"), nullptr);
  EXPECT_FALSE(window.probe().find("user")->enabled);  // Anonymous greys the user row
  EXPECT_EQ(window.probe().find("Password:"), nullptr);
  site.credentials.logon_type = core::LogonType::Password;
  // An encrypted password with no plain text stands for one saved earlier; this is the state in
  // which the row shows its hint about leaving it blank.
  site.credentials.encrypted_password = core::EncryptedPassword{"data", "salt"};
  site.credentials.password.clear();
  window.run(scene);
  EXPECT_TRUE(window.probe().find("user")->enabled);
  EXPECT_NE(window.probe().find("Password:"), nullptr);
  EXPECT_NE(window.probe().find("Blank keeps the saved password."), nullptr);
  ASSERT_TRUE(window.click("Password:", scene, WidgetRole::TextField));
  // The typed text goes to the field the click focused and reaches the site in the frames run
  // next.
  window.type("typed");
  window.run(scene, 2);
  EXPECT_EQ(site.credentials.password, "typed");
  EXPECT_FALSE(site.credentials.encrypted_password);  // the typed one replaces it
  EXPECT_EQ(window.probe().find("Blank keeps the saved password."), nullptr);
  // Changing the method hides the password row even though the site still holds "typed" as its
  // password.
  site.credentials.logon_type = core::LogonType::KeyFile;
  window.run(scene);
  EXPECT_EQ(window.probe().find("Password:"), nullptr);
  EXPECT_NE(window.probe().find("Key file"), nullptr);
}

}  // namespace
}  // namespace quillon::gui
