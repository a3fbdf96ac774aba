// The site editor's rules without a window: typed fields into the record and back, switching
// the protocol, sign-in methods, pages, labels, service-field rows and the type picker.
#include "gui/sites/site_editor_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/server_path.hpp"
#include "gui/sites/site_manager_model.hpp"

namespace quillon::gui {
namespace {

using core::LogonType;

// Builds a site whose port agrees with its protocol, so a test sees the usual port unless it sets
// another. The host is a plain name that is no service's default, which matters where a default
// host is treated differently from a typed one.
core::Site site_on(core::Protocol protocol) {
  core::Site site = site_new_record("S");
  site.server.protocol = protocol;
  site.server.port = protocol_usual_port(protocol);
  site.server.host = "files.example.org";
  return site;
}

TEST(SiteEditorModel, PortTextsAndTheUsualPort) {
  struct Case {
    core::Protocol protocol;
    const char* text;
    std::uint16_t port;  // what the record holds afterwards (it starts at 1234)
    bool refused;
  };
  // Spaces around the number and a leading plus are accepted, while a bare sign, a minus, trailing
  // letters, 0 and anything above 65535 are refused. Empty text is not an error: it stands for the
  // protocol's usual port, so the same "" gives 21 on FTP and 990 on FTPS.
  const std::vector<Case> cases = {
      {core::kProtocolFtp, " 2121 ", 2121, false}, {core::kProtocolFtp, "+21", 21, false},
      {core::kProtocolFtp, "0", 1234, true},       {core::kProtocolFtp, "65536", 1234, true},
      {core::kProtocolFtp, "-21", 1234, true},     {core::kProtocolFtp, "+", 1234, true},
      {core::kProtocolFtp, "-", 1234, true},       {core::kProtocolFtp, "21a", 1234, true},
      {core::kProtocolFtp, "", 21, false},         {core::kProtocolSftp, "", 22, false},
      {core::kProtocolFtps, "", 990, false},       {core::kProtocolDropbox, "", 443, false},
      {core::kProtocolSmb, "", 445, false},        {core::kProtocolWebDav, "", 80, false},
      {core::kProtocolFtp, "65535", 65535, false},
  };
  for (const Case& c : cases) {
    core::Site site = site_on(c.protocol);
    // No accepted row yields 1234, so finding it afterwards proves that a refused text left the
    // record's port alone.
    site.server.port = 1234;
    SiteEditorBuffer buffer;
    buffer.port_text = c.text;
    const auto message = site_editor_apply_fields(buffer, site);
    EXPECT_EQ(site.server.port, c.port) << c.text;
    // Success is an empty optional and a refusal carries the message to show, so both outcomes fit
    // one comparison.
    EXPECT_EQ(message, c.refused ? std::optional<std::string>(kPortMessage) : std::nullopt)
        << c.text;
  }
}

TEST(SiteEditorModel, ClockLimitAndServerFolderReachTheRecordAndLoadBack) {
  core::Site site = site_on(core::kProtocolFtp);
  SiteEditorBuffer buffer;
  // Hours and minutes are separate signed fields that are added up in minutes: -2 * 60 - 30 =
  // -150.
  buffer.clock_hours = -2;
  buffer.clock_minutes = -30;
  buffer.connection_limit = 25;
  buffer.server_folder_text = " /home/me ";
  // Zero means no cap. The limit of 25 in the buffer must not turn into a cap while the record
  // holds 0.
  site.server.max_connections = 0;
  EXPECT_EQ(site_editor_apply_fields(buffer, site), std::nullopt);
  EXPECT_EQ(site.server.timezone_offset, -150);
  EXPECT_EQ(site.server.max_connections, 0);  // no cap stays no cap
  ASSERT_TRUE(site.bookmark.remote_dir);
  EXPECT_EQ(core::server_path_display(*site.bookmark.remote_dir), "/home/me");
  site.server.max_connections = 3;
  // The minutes are still -30 from before, so the two fields now have opposite signs and the sum
  // is 60 - 30 = 30.
  buffer.clock_hours = 1;
  EXPECT_EQ(site_editor_apply_fields(buffer, site), std::nullopt);
  EXPECT_EQ(site.server.timezone_offset, 30);
  // With a cap already in the record the buffer's limit is used, but 25 is cut down to the highest
  // allowed value, 10.
  EXPECT_EQ(site.server.max_connections, 10);

  // A relative folder keeps the old one; with a bad port too, the port's message wins.
  buffer.server_folder_text = "relative/dir";
  EXPECT_EQ(site_editor_apply_fields(buffer, site), std::string(kServerFolderMessage));
  EXPECT_EQ(core::server_path_display(*site.bookmark.remote_dir), "/home/me");
  buffer.port_text = "0";
  EXPECT_EQ(site_editor_apply_fields(buffer, site), std::string(kPortMessage));
  // A fresh buffer has an empty folder text, which is a valid way to say "no folder" and clears
  // the stored one. That differs from a relative path, which is refused and changes nothing.
  buffer = SiteEditorBuffer{};
  EXPECT_EQ(site_editor_apply_fields(buffer, site), std::nullopt);
  EXPECT_FALSE(site.bookmark.remote_dir);

  // Loading: the usual port shows empty, another port as digits, the offset split.
  struct Load {
    std::uint16_t port;
    std::int32_t offset;
    std::int32_t limit;
    SiteEditorBuffer expected;
  };
  // Offsets split toward zero, with both parts keeping the sign: 90 becomes 1 and 30, -150 becomes
  // -2 and -30. A record without a cap (limit 0) loads as 1 in the limit field, while a real cap
  // of 4 loads unchanged.
  const std::vector<Load> loads = {
      {21, 90, 0, SiteEditorBuffer{"", "", 1, 30, 1}},
      {2121, -150, 4, SiteEditorBuffer{"2121", "", -2, -30, 4}},
  };
  for (const Load& l : loads) {
    SiteManagerModel model;
    core::Site s = site_on(core::kProtocolFtp);
    s.server.port = l.port;
    s.server.timezone_offset = l.offset;
    s.server.max_connections = l.limit;
    model.trees.own_sites.push_back(storage::SiteNode{s});
    // The path {0} picks the first node of the user's own tree, which is the site just added.
    model.selection = SiteSelection::entry(SiteTreeId::Own, {0});
    site_editor_load_buffers(model);
    EXPECT_EQ(model.buffer, l.expected) << l.port;
    // Loading may be repeated while the same site is selected, so it must not overwrite text the
    // user is still typing. Only a change of selection replaces the buffer.
    model.buffer.port_text = "typed";
    site_editor_load_buffers(model);  // same selection: kept
    EXPECT_EQ(model.buffer.port_text, "typed");
    // An empty path points at no site, so the buffer goes back to its defaults and the typed port
    // is dropped.
    model.selection = SiteSelection::entry(SiteTreeId::Own, {});
    site_editor_load_buffers(model);
    EXPECT_EQ(model.buffer, SiteEditorBuffer{});
  }
}

TEST(SiteEditorModel, PlaceFoldersAreParsedAndChecked) {
  core::Site site = site_on(core::kProtocolSftp);
  // "Docs" has a local folder and "Logs" has none on either side. The checks below depend on that
  // difference.
  site.bookmarks = {core::Bookmark{"Docs", "/tmp", std::nullopt, false, false},
                    core::Bookmark{"Logs", "", std::nullopt, false, false}};
  EXPECT_EQ(site_editor_set_bookmark_remote_dir("/var/log", site, 1), std::nullopt);
  ASSERT_TRUE(site.bookmarks[1].remote_dir);
  // A relative path is refused before anything is stored, so /var/log from the previous call is
  // still there.
  EXPECT_EQ(site_editor_set_bookmark_remote_dir("var/log", site, 1),
            std::string(kServerFolderMessage));
  EXPECT_EQ(core::server_path_display(*site.bookmarks[1].remote_dir), "/var/log");
  // "Logs" has no local folder, so clearing the remote one leaves it empty and brings a message.
  // Unlike a relative path, the empty text is still applied: the folder is gone afterwards even
  // though a message came back.
  EXPECT_EQ(site_editor_set_bookmark_remote_dir("", site, 1),
            "Enter a local or remote path; a bookmark can't be empty.");
  EXPECT_FALSE(site.bookmarks[1].remote_dir);
  // "Docs" keeps its local folder /tmp, so an empty remote folder alone would not make it empty.
  // With synchronised browsing on, one side is not enough, and a different message is returned.
  site.bookmarks[0].sync_browsing = true;
  EXPECT_EQ(site_editor_set_bookmark_remote_dir("", site, 0),
            "Following folders needs a folder on both sides.");
  // The whole bookmark is checked when its folder is edited, so a name that clashes with another
  // bookmark is reported here although /x is a valid path.
  site.bookmarks[1].name = "Docs";
  EXPECT_EQ(site_editor_set_bookmark_remote_dir("/x", site, 1),
            "A bookmark with that name already exists.");
  // There are two bookmarks, so index 7 is out of range. The call returns no message instead of
  // failing.
  EXPECT_EQ(site_editor_set_bookmark_remote_dir("/x", site, 7), std::nullopt);
}

TEST(SiteEditorModel, SwitchingTheProtocolTidiesHostPortSignInAndSecrets) {
  struct Case {
    const char* what;
    core::Protocol from;
    std::string host;
    std::string port_text;
    LogonType logon;
    core::Protocol to;
    std::string want_host;
    std::string want_port_text;
    LogonType want_logon;
    bool password_kept;
  };
  // A service's own host counts as filled in by the program, not typed. Cases that leave such a
  // service expect it to be cleared or replaced by the next service's host.
  const std::string dropbox(core::protocol_default_host(core::kProtocolDropbox));
  const std::string box(core::protocol_default_host(core::kProtocolBox));
  // A port text equal to the old protocol's usual port is emptied, so the new protocol's usual
  // port applies: "21" goes when FTP becomes SFTP, but "2121" stays. A method the new protocol
  // lacks falls back to Ask, as the key file does on S3. The password survives moves among FTP and
  // SFTP here, and is dropped in the moves to or from a storage service.
  const std::vector<Case> cases = {
      {"FTP to SFTP, usual port", 0, "h.example", "21", LogonType::Password, 1, "h.example", "",
       LogonType::Password, true},
      {"FTP to SFTP, own port", 0, "h.example", "2121", LogonType::Password, 1, "h.example", "2121",
       LogonType::Password, true},
      {"FTP encryption choice", 0, "h.example", "", LogonType::Account, 3, "h.example", "",
       LogonType::Account, true},
      {"Dropbox to FTP", 15, dropbox, "", LogonType::Ask, 0, "", "", LogonType::Ask, false},
      {"Dropbox to Box", 15, dropbox, "", LogonType::Ask, 18, box, "", LogonType::Ask, false},
      {"SFTP key file to S3", 1, "h.example", "22", LogonType::KeyFile, 7, "h.example", "",
       LogonType::Ask, false},
      {"FTP to a browser sign-in service", 0, "h.example", "", LogonType::Ask, 16,
       std::string(core::protocol_default_host(16)), "", LogonType::Ask, false},
  };
  for (const Case& c : cases) {
    // Every credential field is filled before the switch, so that anything cleared or kept shows
    // up whatever the sign-in method is.
    core::Site site = site_on(c.from);
    site.server.host = c.host;
    site.credentials.logon_type = c.logon;
    site.credentials.user = "me";
    site.credentials.password = "secret";
    site.credentials.account = "acct";
    site.credentials.key_file = "/k";
    site.credentials.encrypted_password = core::EncryptedPassword{"data", "salt"};
    std::string port_text = c.port_text;
    // The port text is passed alongside the record because it lives in the editor's buffer. The
    // switch may rewrite both.
    site_editor_set_protocol(site, port_text, c.to);
    EXPECT_EQ(site.server.protocol, c.to) << c.what;
    EXPECT_EQ(site.server.host, c.want_host) << c.what;
    EXPECT_EQ(port_text, c.want_port_text) << c.what;
    EXPECT_EQ(site.credentials.logon_type, c.want_logon) << c.what;
    // User name and key file path are not secrets tied to the old server, so they stay even where
    // the password goes.
    EXPECT_EQ(site.credentials.user, "me") << c.what;
    EXPECT_EQ(site.credentials.key_file, "/k") << c.what;
    // The plain and the encrypted password must go or stay together; clearing just one would leave
    // a usable copy of the secret in the record.
    EXPECT_EQ(site.credentials.password.empty(), !c.password_kept) << c.what;
    EXPECT_EQ(site.credentials.encrypted_password.has_value(), c.password_kept) << c.what;
  }
  // The same protocol changes nothing.
  core::Site same = site_on(core::kProtocolFtp);
  // "21" is the usual port, which a real switch would have emptied, and the password could have
  // been dropped. Both staying shows that choosing the current protocol again does no tidying at
  // all.
  same.credentials.password = "secret";
  std::string text = "21";
  site_editor_set_protocol(same, text, core::kProtocolFtp);
  EXPECT_EQ(text, "21");
  EXPECT_EQ(same.credentials.password, "secret");
}

// A new site starts on FTP with the anonymous sign-in. Switched to a server that is not FTP it
// signs in with a password, and nothing is filled in for it; switching between the FTP kinds,
// or a sign-in the user changed, keeps what is there.
TEST(SiteEditorModel, TheAnonymousSignInOfANewSiteStaysWithFtp) {
  struct Case {
    core::Protocol to;
    std::string password;  // the site's password before the switch
    LogonType want_logon;
    std::string want_user;
  };
  const std::string placeholder(core::kAnonymousPassword);
  // What decides is whether the password is still the placeholder. In the last row it was changed
  // to an address, so the anonymous sign-in counts as the user's own choice and survives the move
  // to SFTP, while the first row makes the same move and loses it.
  const std::vector<Case> cases = {
      {core::kProtocolSftp, placeholder, LogonType::Password, ""},
      {core::kProtocolS3, placeholder, LogonType::Password, ""},
      {core::kProtocolFtpes, placeholder, LogonType::Anonymous, "anonymous"},
      {core::kProtocolSftp, "me@example.org", LogonType::Anonymous, "anonymous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    core::Site site = site_new_record("New site");
    // The cases mean nothing unless a new site really starts out anonymous, so stop here if that
    // default changes.
    ASSERT_EQ(site.credentials.logon_type, LogonType::Anonymous);
    site.credentials.password = c.password;
    std::string port_text;
    site_editor_set_protocol(site, port_text, c.to);
    EXPECT_EQ(site.credentials.logon_type, c.want_logon);
    EXPECT_EQ(site.credentials.user, c.want_user);
    // Where the site stays anonymous its password is kept exactly, placeholder or typed. Where it
    // moves to a password sign-in the field must be empty, so the hidden placeholder is not sent
    // as a real password.
    EXPECT_EQ(site.credentials.password,
              c.want_logon == LogonType::Anonymous ? c.password : std::string());
    // Choosing "Password" then fills in nothing.
    if (c.want_logon == LogonType::Password) {
      // The switch has already set this method, so picking it again must be harmless and must not
      // bring back any FTP defaults.
      EXPECT_EQ(site_editor_pick_logon_type(site.credentials, LogonType::Password, true, c.to),
                std::nullopt);
      EXPECT_TRUE(site.credentials.user.empty());
      EXPECT_TRUE(site.credentials.password.empty());
    }
  }
}

// An FTP site switched from Anonymous to another method keeps neither "anonymous" nor the
// hidden placeholder password; a user name or password the user typed stays.
TEST(SiteEditorModel, LeavingTheAnonymousSignInLeavesNothingToTypeOver) {
  const std::string placeholder(core::kAnonymousPassword);
  struct Case {
    LogonType to;
    std::string user, password;            // before, with the method Anonymous
    std::string want_user, want_password;  // after
  };
  // User and password are judged as a pair. Both must still be FTP's anonymous values to be
  // cleared: "bob" with the placeholder keeps both, and so does "anonymous" with a typed password.
  const Case cases[] = {
      {LogonType::Password, "anonymous", placeholder, "", ""},
      {LogonType::Ask, "anonymous", placeholder, "", ""},
      {LogonType::Account, "anonymous", placeholder, "", ""},
      {LogonType::Password, "bob", placeholder, "bob", placeholder},
      {LogonType::Password, "anonymous", "typed-by-me", "anonymous", "typed-by-me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    core::Credentials credentials;
    credentials.logon_type = LogonType::Anonymous;
    credentials.user = c.user;
    credentials.password = c.password;
    // The true says that passwords may be stored. With false, picking Password would be turned
    // into Ask, and the method check below would fail.
    EXPECT_EQ(site_editor_pick_logon_type(credentials, c.to, true, core::kProtocolFtp),
              std::nullopt);
    EXPECT_EQ(credentials.logon_type, c.to);
    EXPECT_EQ(credentials.user, c.want_user);
    EXPECT_EQ(credentials.password, c.want_password);
  }
  // Back to Anonymous, FTP's anonymous sign-in is filled in again.
  core::Credentials credentials;
  // Starts from default credentials, not those of the loop, so the filled-in values can only come
  // from this call.
  EXPECT_EQ(
      site_editor_pick_logon_type(credentials, LogonType::Anonymous, true, core::kProtocolFtp),
      std::nullopt);
  EXPECT_EQ(credentials.user, "anonymous");
  EXPECT_EQ(credentials.password, placeholder);
}

// The "Method" list: each protocol shows the methods it offers, and any two methods stand in
// the same order wherever both are listed, so one place in the list never picks another
// method on another protocol.
TEST(SiteEditorModel, TheMethodListKeepsOneOrderOnEveryProtocol) {
  using L = LogonType;
  // These lists fix the exact order on chosen protocols. The loop further down covers the
  // remaining protocols, but checks only which methods appear and their relative order.
  const std::vector<std::pair<core::Protocol, std::vector<L>>> shown = {
      {core::kProtocolFtp, {L::Anonymous, L::Password, L::Ask, L::Interactive, L::Account}},
      {core::kProtocolSftp, {L::Anonymous, L::Password, L::Ask, L::Interactive, L::KeyFile}},
      {core::kProtocolSmb, {L::Anonymous, L::Password, L::Ask}},
      {core::kProtocolInternetArchive, {L::Anonymous, L::Password, L::Ask}},
      {core::kProtocolS3, {L::Anonymous, L::Password, L::Ask}},
      {core::kProtocolAzureBlob, {L::Password, L::Ask}},
      {core::kProtocolDoi, {L::Anonymous}},
      {core::kProtocolDropbox, {L::Password}},
  };
  for (const auto& [protocol, want] : shown) {
    EXPECT_EQ(site_editor_logon_types(protocol), want) << protocol;
  }
  // Over every protocol: the offered methods, no more and no fewer, and no two of them in
  // the opposite order of another protocol's list.
  std::set<std::pair<L, L>> before;  // (a, b): a was listed above b somewhere
  // One set of pairs is shared by all protocols, so each list is compared with every list before
  // it.
  for (core::Protocol p = core::kProtocolUnknown; p <= core::kProtocolMax; ++p) {
    SCOPED_TRACE(p);
    const std::vector<L> list = site_editor_logon_types(p);
    std::vector<L> offered = core::protocol_logon_types(p);
    // Multisets ignore the order, which may differ from core's, but still notice a method listed
    // twice or left out.
    EXPECT_EQ(std::multiset<L>(list.begin(), list.end()),
              std::multiset<L>(offered.begin(), offered.end()));
    // Every pair in the list is recorded, not just neighbours. A list A, B, C stores (A,B), (A,C)
    // and (B,C); a later list with C above A looks up (A,C), finds it and fails.
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        EXPECT_FALSE(before.contains({list[j], list[i]}));
        before.insert({list[i], list[j]});
      }
    }
  }
}

// FTP's anonymous user and password stay with the FTP kinds. Picking Anonymous on another
// kind of server fills in nothing and keeps what was typed; a site moved to another kind of
// server leaves the untouched placeholder behind, and a typed user is never cleared.
TEST(SiteEditorModel, FtpsAnonymousUserStaysWithFtp) {
  const std::string placeholder(core::kAnonymousPassword);
  struct Pick {
    core::Protocol protocol;
    std::string user, password;  // before
    std::string want_user, want_password;
  };
  // On the FTP kinds picking Anonymous overwrites what was there, so "me" and "pw" are replaced.
  // On the other protocols the fields are left as they were, whether empty or typed.
  const std::vector<Pick> picks = {
      {core::kProtocolS3, "", "", "", ""},
      {core::kProtocolS3, "AKIDEXAMPLE", "secret", "AKIDEXAMPLE", "secret"},
      {core::kProtocolSmb, "", "", "", ""},
      {core::kProtocolSftp, "me", "", "me", ""},
      {core::kProtocolFtp, "", "", "anonymous", placeholder},
      {core::kProtocolFtpes, "me", "pw", "anonymous", placeholder},
  };
  for (const Pick& c : picks) {
    SCOPED_TRACE(c.protocol);
    core::Credentials credentials;
    // Starts from another method, so that picking Anonymous is a real change.
    credentials.logon_type = LogonType::Password;
    credentials.user = c.user;
    credentials.password = c.password;
    credentials.account = "acct";
    EXPECT_EQ(site_editor_pick_logon_type(credentials, LogonType::Anonymous, true, c.protocol),
              std::nullopt);
    EXPECT_EQ(credentials.logon_type, LogonType::Anonymous);
    EXPECT_EQ(credentials.user, c.want_user);
    EXPECT_EQ(credentials.password, c.want_password);
    // The account goes on every protocol once the method is no longer one that uses it.
    EXPECT_TRUE(credentials.account.empty());
    // Back to a password: FTP's anonymous user and placeholder go; elsewhere the user stays.
    (void)site_editor_pick_logon_type(credentials, LogonType::Password, true, c.protocol);
    // On FTP "me" was already replaced by "anonymous", so going back gives an empty user, not
    // "me". On S3 the typed key id is still there.
    EXPECT_EQ(credentials.user, c.want_user == "anonymous" ? "" : c.want_user);
  }

  struct Move {
    std::string what;
    std::vector<core::Protocol> path;  // from a new FTP site
    LogonType want_logon;
    std::string want_user;
  };
  // Paths with two steps show that the result carries over. After SFTP the method is already
  // Password with an empty user, and S3 has nothing left to undo.
  const std::vector<Move> moves = {
      {"to SMB", {core::kProtocolSmb}, LogonType::Password, ""},
      {"to Azure Blob", {core::kProtocolAzureBlob}, LogonType::Password, ""},
      {"through SFTP to S3", {core::kProtocolSftp, core::kProtocolS3}, LogonType::Password, ""},
      {"between the FTP kinds",
       {core::kProtocolFtps, core::kProtocolFtpes},
       LogonType::Anonymous,
       "anonymous"},
  };
  for (const Move& c : moves) {
    SCOPED_TRACE(c.what);
    core::Site site = site_new_record("New site");
    std::string port_text;
    // Site and port text are carried from step to step, as they would be when a user tries several
    // protocols in a row.
    for (const core::Protocol p : c.path) site_editor_set_protocol(site, port_text, p);
    EXPECT_EQ(site.credentials.logon_type, c.want_logon);
    EXPECT_EQ(site.credentials.user, c.want_user);
  }

  // An anonymous site of another kind (as the sites file reads one) moved to WebDAV stays
  // anonymous without the placeholder; moved back to FTP it shows FTP's anonymous user again.
  core::Site read = site_on(core::kProtocolSftp);
  core::credentials_set_logon_type(read.credentials, LogonType::Anonymous);
  std::string port_text;
  site_editor_set_protocol(read, port_text, core::kProtocolWebDav);
  EXPECT_EQ(read.credentials.logon_type, LogonType::Anonymous);
  EXPECT_TRUE(read.credentials.user.empty());
  EXPECT_TRUE(read.credentials.password.empty());
  // With the method Anonymous and an empty user, arriving on FTP fills in both of its values.
  site_editor_set_protocol(read, port_text, core::kProtocolFtp);
  EXPECT_EQ(read.credentials.user, "anonymous");
  EXPECT_EQ(read.credentials.password, placeholder);

  // A user typed on S3 while the method is Anonymous survives the way back to FTP.
  core::Site typed = site_on(core::kProtocolS3);
  typed.credentials.logon_type = LogonType::Anonymous;
  typed.credentials.user = "AKIDEXAMPLE";
  // The password is emptied so that the typed user alone has to stop FTP's anonymous name from
  // being filled in.
  typed.credentials.password.clear();
  site_editor_set_protocol(typed, port_text, core::kProtocolFtp);
  EXPECT_EQ(typed.credentials.user, "AKIDEXAMPLE");
}

TEST(SiteEditorModel, SignInMethodsPagesAndLabels) {
  // The calls below share one set of credentials, so each starts from the method and fields the
  // previous one left.
  core::Credentials credentials = core::credentials_default();
  credentials.account = "acct";
  // With false, passwords may not be stored. The choice is not simply refused: the method becomes
  // Ask, the message explains why, and the unused account is still cleared.
  EXPECT_EQ(
      site_editor_pick_logon_type(credentials, LogonType::Password, false, core::kProtocolFtp),
      std::string(kPasswordsNotKept));
  EXPECT_EQ(credentials.logon_type, LogonType::Ask);
  EXPECT_TRUE(credentials.account.empty());
  // A key file stores no password, so it is allowed even then. FTP's method list does not offer
  // it, yet the call accepts it: limiting the choice to the protocol's methods is up to the list,
  // not to this function.
  EXPECT_EQ(site_editor_pick_logon_type(credentials, LogonType::KeyFile, false, core::kProtocolFtp),
            std::nullopt);
  EXPECT_EQ(credentials.logon_type, LogonType::KeyFile);
  EXPECT_EQ(
      site_editor_pick_logon_type(credentials, LogonType::Anonymous, true, core::kProtocolFtp),
      std::nullopt);
  EXPECT_EQ(credentials.user, "anonymous");
  EXPECT_EQ(site_editor_pick_logon_type(credentials, LogonType::Password, true, core::kProtocolFtp),
            std::nullopt);
  EXPECT_EQ(credentials.logon_type, LogonType::Password);
  EXPECT_TRUE(credentials.user.empty());  // the anonymous sign-in is left behind
  EXPECT_TRUE(credentials.password.empty());

  // Page numbers are fixed identities, not positions, so a protocol without a page leaves a gap:
  // S3 goes from 2 to 5.
  EXPECT_EQ(site_editor_pages(core::kProtocolFtp), (std::vector<std::int64_t>{0, 1, 2, 3, 5}));
  EXPECT_EQ(site_editor_pages(core::kProtocolSftp), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(site_editor_pages(core::kProtocolS3), (std::vector<std::int64_t>{0, 1, 2, 5}));
  // A page that the new protocol lacks falls back to page 0, so the editor never stays on one that
  // is not listed. Page 4 is missing on FTP and page 3 on S3, while page 5 exists on both and is
  // kept. For the unknown protocol the page is left as it is.
  EXPECT_EQ(site_editor_page_for(4, core::kProtocolFtp), 0);
  EXPECT_EQ(site_editor_page_for(3, core::kProtocolS3), 0);
  EXPECT_EQ(site_editor_page_for(3, core::kProtocolUnknown), 3);
  EXPECT_EQ(site_editor_page_for(5, core::kProtocolS3), 5);

  struct Labels {
    core::Protocol protocol;
    const char* address;  // "" when there is no address row
    const char* password;
    bool browser;
  };
  // B2 and Dropbox show no address row, and only Dropbox signs in through the browser. The
  // password label is still defined for Dropbox, so callers get a text for every protocol.
  const std::vector<Labels> labels = {
      {core::kProtocolS3, "Endpoint:", "Secret access key:", false},
      {core::kProtocolAzureBlob, "Endpoint:", "Account key:", false},
      {core::kProtocolSwift, "Auth URL:", "Password or API key:", false},
      {core::kProtocolB2, "", "Application key:", false},
      {core::kProtocolDropbox, "", "Password:", true},
      {core::kProtocolFtp, "Server address:", "Password:", false},
  };
  for (const Labels& l : labels) {
    // The address label is asked for only where the row is shown; an empty text stands for a
    // hidden row.
    const std::string address =
        site_editor_shows_address(l.protocol) ? site_editor_address_label(l.protocol) : "";
    EXPECT_EQ(address, l.address) << l.protocol;
    EXPECT_EQ(site_editor_password_label(l.protocol), l.password) << l.protocol;
    EXPECT_EQ(site_editor_browser_sign_in(l.protocol), l.browser) << l.protocol;
  }
  for (const core::Protocol p : {0, 3, 4, 6}) EXPECT_TRUE(site_editor_shows_encryption(p));
  for (const core::Protocol p : {1, 2, 7}) EXPECT_FALSE(site_editor_shows_encryption(p));
  // Being unsupported is separate from having no encryption choice: 1 has no such choice but is
  // supported, while 2 has neither.
  for (const core::Protocol p : {2, 5, -1}) EXPECT_TRUE(site_editor_shows_unsupported(p)) << p;
  for (const core::Protocol p : {0, 1, 6}) EXPECT_FALSE(site_editor_shows_unsupported(p)) << p;

  core::Credentials token;
  EXPECT_FALSE(site_editor_authorised(token));
  // An encrypted password on its own counts as authorised, without a plain one. Signing out must
  // therefore remove it, or the site would still appear signed in.
  token.encrypted_password = core::EncryptedPassword{"d", "s"};
  EXPECT_TRUE(site_editor_authorised(token));
  site_editor_sign_out(token);
  EXPECT_FALSE(site_editor_authorised(token));
}

TEST(SiteEditorModel, ServiceFieldRowsSettleAndStoreDefaultsAsNothing) {
  const auto fields = crypt_site_fields();
  // Looks a field up by its key and returns a copy, so the cases use the real definitions with
  // their kinds and defaults.
  const auto field = [&](std::string_view key) {
    return *std::find_if(fields.begin(), fields.end(),
                         [&](const core::SiteField& f) { return f.key == key; });
  };
  // A bare number field shows that the digit filter depends on the kind alone, not on a key or a
  // default.
  core::SiteField number;
  number.kind = core::SiteFieldKind::Number;
  struct Settle {
    core::SiteField field;
    std::string in;
    std::string out;
  };
  // Settling never refuses a text; it turns it into something valid for the field's kind. Numbers
  // keep just the ASCII digits, so "12a,5" gives "125" and "007" keeps its zeros. A flag becomes
  // "1" for the exact word "true" and "0" for other spellings. An unknown choice falls back to
  // "standard", and free text is left alone, spaces included.
  const std::vector<Settle> settles = {
      {number, "12a,5", "125"},
      {number, "-5", "5"},
      {number, "\xD9\xA3", ""},  // an Arabic-Indic digit
      {number, "007", "007"},
      {field("crypt_enabled"), "true", "1"},
      {field("crypt_enabled"), "yes", "0"},
      {field("crypt_enabled"), "TRUE", "0"},
      {field("crypt_filename_encryption"), "bogus", "standard"},
      {field("crypt_filename_encryption"), "off", "off"},
      {field("crypt_remote"), " x ", " x "},
  };
  for (const Settle& s : settles) EXPECT_EQ(site_field_settle(s.field, s.in), s.out) << s.in;

  core::Site site = site_on(core::kProtocolFtp);
  struct Store {
    std::string_view key;
    std::string value;
    std::optional<std::string> stored;  // the map's entry afterwards
  };
  // The rows run on one site, so order matters: "1" is stored first, and the following "0" has to
  // remove that entry because it is the default. For directory names the default is "1", so there
  // "0" is the value that is stored.
  const std::vector<Store> stores = {
      {"crypt_enabled", "1", "1"},
      {"crypt_enabled", "0", std::nullopt},
      {"crypt_directory_name_encryption", "0", "0"},
      {"crypt_directory_name_encryption", "1", std::nullopt},
      {"crypt_filename_encryption", "off", "off"},
      {"crypt_filename_encryption", "standard", std::nullopt},
      {"crypt_remote", "", std::nullopt},
  };
  for (const Store& s : stores) {
    const core::SiteField f = field(s.key);
    // The value before the edit is handed to the store call, which can then tell whether anything
    // changed.
    const std::string read = core::server_get_extra_setting(site.server, f.key);
    site_field_store(site, f, read, s.value);
    // Looks into the map itself, since reading through the field fills in defaults and would hide
    // whether an entry exists.
    const auto found = site.server.extra_settings.find(s.key);
    const std::optional<std::string> entry = found == site.server.extra_settings.end()
                                                 ? std::nullopt
                                                 : std::optional<std::string>(found->second);
    EXPECT_EQ(entry, s.stored) << s.key << "=" << s.value;
  }
  // Nothing is stored for this field after the last row, so the "/" comes from the field's
  // default.
  EXPECT_EQ(site_field_read(site, field("crypt_remote")), "/");
  // Old and new value are equal, so the call reports that nothing changed.
  EXPECT_FALSE(site_field_store(site, field("crypt_remote"), "/", "/"));
}

TEST(SiteEditorModel, PickerSearchesNamesSchemesAndGroupTitles) {
  // Flattens the groups into "title:id" texts, so one comparison covers both the match and the
  // group it is listed under.
  const auto listed = [](std::string_view search) {
    std::vector<std::string> out;
    for (const auto& group : protocol_picker_filter(search)) {
      for (const core::Protocol id : group.entries) {
        out.push_back(std::string(group.title) + ":" + std::to_string(id));
      }
    }
    return out;
  };
  const auto titles = [](std::string_view search) {
    std::vector<std::string_view> out;
    for (const auto& group : protocol_picker_filter(search)) out.push_back(group.title);
    return out;
  };
  // A search can match a group by its title, and groups with no match are left out altogether.
  EXPECT_EQ(titles("drive"),
            (std::vector<std::string_view>{"Cloud drives", "Encrypted cloud drives"}));
  const auto cloud = titles("cloud");
  // "Object storage" and "Photos and media" do not contain the word "cloud" in their titles, so
  // they are found through their entries.
  EXPECT_EQ(cloud.front(), "Object storage");
  EXPECT_NE(std::find(cloud.begin(), cloud.end(), "Photos and media"), cloud.end());
  EXPECT_EQ(listed("sftp"), (std::vector<std::string>{"Servers:1"}));
  // "davs" is a URL scheme, and it leads to the one WebDAV entry that uses it.
  EXPECT_EQ(listed("davs"), (std::vector<std::string>{"WebDAV:9"}));
  // Spaces around the search and the case of its letters make no difference.
  EXPECT_EQ(listed(" S3 "), listed("s3"));
  EXPECT_TRUE(protocol_picker_filter("xyz").empty());
  // Every type a site can have is listed, built or not (an unbuilt one is marked as such when
  // drawn); the web ids and the unknown one never are.
  std::set<core::Protocol> all;
  // An empty search filters nothing out, which gives the full list to compare with the range of
  // ids.
  for (const auto& group : protocol_picker_filter(""))
    all.insert(group.entries.begin(), group.entries.end());
  for (core::Protocol id = core::kProtocolUnknown; id <= core::kProtocolMax; ++id) {
    const bool web = id == core::kProtocolHttp || id == core::kProtocolHttps;
    EXPECT_EQ(all.contains(id), id != core::kProtocolUnknown && !web) << id;
  }
}

TEST(SiteEditorModel, AddressLabelsColoursAndSwatches) {
  struct Case {
    core::Protocol protocol;
    std::string host;
    std::uint16_t port;
    std::string with_port;
    std::string without;
  };
  // The port is added only if it is asked for and is not the usual one: 2121 shows on FTP, 21 does
  // not. A blank host, even one of spaces, is replaced by the protocol's name, long in the first
  // form and short in the second. A service on its default host shows that host in the first form
  // and its short name in the other.
  const std::vector<Case> cases = {
      {core::kProtocolFtp, "ftp.example", 21, "ftp.example", "ftp.example"},
      {core::kProtocolFtp, "ftp.example", 2121, "ftp.example:2121", "ftp.example"},
      {core::kProtocolSftp, "  ", 22, "SFTP (over SSH)", "SFTP"},
      {core::kProtocolGoogleDrive, "www.googleapis.com", 443, "www.googleapis.com",
       std::string(core::protocol_short_name(core::kProtocolGoogleDrive))},
  };
  for (const Case& c : cases) {
    core::Site site = site_on(c.protocol);
    site.server.host = c.host;
    site.server.port = c.port;
    EXPECT_EQ(site_address_label(site, true), c.with_port);
    EXPECT_EQ(site_address_label(site, false), c.without);
  }
  // One protocol has two colours, and the flag selects between the brighter and the darker one.
  EXPECT_EQ(site_protocol_colour(core::kProtocolSftp, true), rgb(0x22C55E));
  EXPECT_EQ(site_protocol_colour(core::kProtocolSftp, false), rgb(0x166534));
  EXPECT_EQ(site_protocol_colour(40, true), rgb(0x60A5FA));
  // Numbers past the palette come round again: 9 gives the same swatch as 1, and 8 gives no colour
  // at all.
  EXPECT_EQ(site_colour_swatch(9), site_colour_swatch(1));
  EXPECT_EQ(site_colour_swatch(8), std::nullopt);
  // None, one and several each have their own wording, so the singular is never shown with a
  // plural count.
  EXPECT_EQ(site_folder_summary(0), "An empty group. Add a site to it with +.");
  EXPECT_EQ(site_folder_summary(1), "1 site in this group.");
  EXPECT_EQ(site_folder_summary(3), "3 sites in this group.");
}

}  // namespace
}  // namespace quillon::gui
