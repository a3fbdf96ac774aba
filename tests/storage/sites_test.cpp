/*
 * Checks how site trees and single sites survive being written to sites.xml and read back, and
 * what the reader makes of odd, damaged or blank input. Single sites mostly travel through an
 * in-memory XML element, while whole trees go through a file in the fixture's private settings
 * folder. The save mode, the kiosk mode and whether the password lock is open together decide
 * which secrets are written. Tests change these on the fixture's shared options and lock, so steps
 * within a test build on one another and their order matters.
 */
#include "storage/sites.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "storage/detail/codec.hpp"
#include "support/temp_dir.hpp"
#include "test_util.hpp"

namespace quillon::storage {
namespace {

namespace fs = std::filesystem;
using core::LogonType;
using core::OptionId;
using test::read_file;
using test::write_file;

// Fills nearly every field with a value that differs from its default, so a field dropped by the
// writer or reader shows up as an inequality after a round trip. A new field in the site format
// should get a distinctive value here too.
core::Site full_site() {
  core::Site s;
  s.server.host = "build.example";
  s.server.port = 2222;
  s.server.protocol = core::kProtocolSftp;
  s.server.server_type = core::ServerType::Unix;
  s.server.timezone_offset = -90;
  s.server.pasv_mode = core::PasvMode::Active;
  s.server.max_connections = 3;
  s.server.encoding = {core::EncodingKind::Custom, "ISO-8859-2"};
  s.server.bypass_proxy = true;
  s.server.post_login_commands = {"SITE UMASK 022", "NOOP"};
  // The keys are given out of order on purpose, because the saved text is expected to list them
  // sorted. The value with "&" and angle brackets only comes back intact if the writer escapes it
  // and the reader undoes that.
  s.server.extra_settings = {{"b_key", "two"}, {"a_key", "one & <x>"}};
  s.credentials.user = "deploy";
  // "\xc3\xa4" is the UTF-8 form of one non-ASCII letter. A hex escape runs on for as long as hex
  // digits follow, so it ends here only because "s" is not one; a letter from a to f in that place
  // would need a split literal.
  s.credentials.password = "p\xc3\xa4ss word";
  s.credentials.account = "acct";
  s.credentials.key_file = "/home/me/.ssh/id_ed25519";
  // The Account type is what lets the account, the password and the key file all be compared after
  // one save. Tests about password policy switch the type to Password first.
  s.credentials.logon_type = LogonType::Account;
  s.name = "Build server";
  s.comments = "first line\nsecond line";
  s.colour = 3;
  s.bookmark.local_dir = "/home/me/src";
  s.bookmark.remote_dir = core::server_path_parse("/srv/www", core::ServerType::Unix);
  s.bookmark.sync_browsing = true;
  core::Bookmark named;
  named.name = "Logs";
  named.local_dir = "/tmp";
  named.remote_dir = core::server_path_parse("/var/log", core::ServerType::Unix);
  named.directory_comparison = true;
  s.bookmarks.push_back(named);
  return s;
}

// The base class is built first, so its temporary folder exists and QUILLON_CONFIG_DIR already
// points to it when the file path is formed. The lock and the direct option changes in the tests
// work on the same options store.
struct SitesFixture : testutil::ConfigDirFixture {
  fs::path file = dir / "sites.xml";

  // Builds the server element in memory without touching the file. The result depends on the
  // current options and on whether the lock is open at the moment of the call, so the same site
  // can give different elements within one test.
  XmlElement written(const core::Site& site) { return sites_write_server(site, lock, *options); }
  // A site that can't be read back is reported as a failure but yields a default site, so the
  // calling test goes on to its other checks instead of dereferencing an empty result.
  core::Site round_trip(const core::Site& site) {
    auto back = sites_read_server(written(site));
    EXPECT_TRUE(back);
    return back.value_or(core::Site{});
  }
};

TEST_F(SitesFixture, TreeRoundTripThroughTheFile) {
  SiteTrees trees;
  core::Site plain;
  plain.server.host = "ftp.example";
  plain.credentials = core::credentials_default();
  // The name holds both characters that have a meaning in site paths, the separator and the escape
  // character, which the path check at the end of this test relies on.
  plain.name = "a/b\\c";
  trees.own_sites.push_back(SiteNode{
      SiteFolder{"Work", true, {SiteNode{full_site()}, SiteNode{SiteFolder{"Empty", false, {}}}}}});
  trees.own_sites.push_back(SiteNode{plain});
  // Loaded sites come back with site_path filled in. The expected trees need theirs as well before
  // whole sites and trees are compared.
  sites_assign_paths(trees);
  ASSERT_TRUE(sites_save(trees, lock, *options));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves the permission bits only. Just the owner may read or write the file, which
  // holds passwords that are merely Base64 in this save mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(file);
  // Pins the text of the file itself, which a round trip alone can't do: a tag renamed in both
  // writer and reader would still load back equal. A folder's name is plain text inside its
  // element, not a Name child, and logon type Account is stored as the number 4.
  for (const char* expected : {"<Servers>",
                               "<Folder expanded=\"1\">Work",
                               "<Folder expanded=\"0\">Empty",
                               "<Host>build.example</Host>",
                               "<Port>2222</Port>",
                               "<Protocol>1</Protocol>",
                               "<Type>1</Type>",
                               "<User>deploy</User>",
                               "<Pass encoding=\"base64\">",
                               "<Keyfile>/home/me/.ssh/id_ed25519</Keyfile>",
                               "<Account>acct</Account>",
                               "<Logontype>4</Logontype>",
                               "<TimezoneOffset>-90</TimezoneOffset>",
                               "<PasvMode>MODE_ACTIVE</PasvMode>",
                               "<MaximumMultipleConnections>3</MaximumMultipleConnections>",
                               "<EncodingType>Custom</EncodingType>",
                               "<CustomEncoding>ISO-8859-2</CustomEncoding>",
                               "<BypassProxy>1</BypassProxy>",
                               "<Name>Build server</Name>",
                               "<Colour>3</Colour>",
                               "<LocalDir>/home/me/src</LocalDir>",
                               "<SyncBrowsing>1</SyncBrowsing>",
                               "<DirectoryComparison>0</DirectoryComparison>",
                               "<Parameter name=\"a_key\">",
                               "<Command>SITE UMASK 022</Command>",
                               "<Bookmark>",
                               "<Name>Logs</Name>"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_LT(text.find("a_key"), text.find("b_key"));
  EXPECT_EQ(text.find("p\xc3\xa4ss word"), std::string::npos);  // Base64, not plain

  auto loaded = sites_load();
  ASSERT_FALSE(loaded.error);
  ASSERT_EQ(loaded.trees.own_sites.size(), 2u);
  const auto& work = *loaded.trees.own_sites[0].folder();
  EXPECT_EQ(work.name, "Work");
  EXPECT_TRUE(work.expanded);
  ASSERT_EQ(work.children.size(), 2u);
  const core::Site& back = *work.children[0].site();
  const core::Site& original = *trees.own_sites[0].folder()->children[0].site();
  // The parts are compared before the whole site so that a failure shows which part differs.
  EXPECT_EQ(back.server, original.server);
  EXPECT_EQ(back.credentials, original.credentials);
  EXPECT_EQ(back.bookmark, original.bookmark);
  EXPECT_EQ(back.bookmarks, original.bookmarks);
  EXPECT_EQ(back, original);
  EXPECT_EQ(loaded.trees.own_sites, trees.own_sites);
  // In the file's terms the path is 0/My Sites/a\/b\\c: each slash or backslash in a name gets a
  // backslash in front, and the C++ literal doubles every backslash once more.
  EXPECT_EQ(loaded.trees.own_sites[1].site()->site_path, "0/My Sites/a\\/b\\\\c");
  EXPECT_EQ(loaded.trees.own_sites[0].folder()->children[0].site()->site_path,
            "0/My Sites/Work/Build server");
}

TEST_F(SitesFixture, ReadsHandWrittenOlderForms) {
  // Each server gathers several irregular values at once. The first folder has a word for its
  // expanded flag and spaces round its name, h2 has mostly out-of-range or misspelt values, h3 has
  // an unknown logon type next to real credentials, and h4 has an unknown password encoding.
  write_file(file,
             "<?xml version=\"1.0\"?>\n<Quillon3>\n<Servers>\n"
             "<Folder expanded=\"yes\">  Spaced name  <Server><Host>h1</Host>"
             "<Port> 2121 </Port><Logontype>Key File</Logontype><Pass>plain pw</Pass>"
             "<User>u</User></Server></Folder>\n"
             "<Folder>Collapsed</Folder><Folder expanded=\"0\">Zero</Folder>\n"
             "<Server><Host></Host><Name>no host</Name></Server>\n"
             "<Server><Name>missing host</Name></Server>\n"
             "<Server><Host>h2</Host><Protocol>64</Protocol><Port>0</Port>"
             "<Logontype>PASSWORD</Logontype><Pass encoding=\"base64\">!!not base64</Pass>"
             "<Type>11</Type><Colour>8</Colour><PasvMode>mode_active</PasvMode>"
             "<EncodingType>utf-8</EncodingType><MaximumMultipleConnections>-1"
             "</MaximumMultipleConnections>"
             "<Parameter>no name</Parameter><Parameter name=\"k\"></Parameter>"
             "<Parameter name=\"b64\" encoding=\"base64\"> " +
                 detail::base64_encode(std::string("v\xff")) +
                 " </Parameter>"
                 "<PostLoginCommands><Command>A</Command><Command></Command></PostLoginCommands>"
                 "<Bookmark><LocalDir>/x</LocalDir></Bookmark>"
                 "<Bookmark><Name>B</Name><RemoteDir>garbage</RemoteDir></Bookmark>"
                 "</Server>\n"
                 "<Server><Host>h3</Host><Protocol>-5</Protocol><Port>70000</Port>"
                 "<Logontype>7</Logontype><User>someone</User><Pass>pw</Pass>"
                 "<Account>a</Account><EncodingType>Custom</EncodingType></Server>\n"
                 "<Server><Host>h4</Host><Pass encoding=\"weird\">x</Pass>"
                 "<Logontype>1</Logontype><Comment>ignored</Comment></Server>\n"
                 "</Servers><Servers><Server><Host>second section</Host></Server></Servers>"
                 "</Quillon3>\n");
  auto loaded = sites_load();
  ASSERT_FALSE(loaded.error);
  const auto& own = loaded.trees.own_sites;
  // Six entries remain: three folders, h2, h3 and h4. The servers with an empty or missing Host
  // are dropped without an error, and the second Servers section is not read.
  ASSERT_EQ(own.size(), 6u);
  const SiteFolder* spaced = own[0].folder();
  ASSERT_NE(spaced, nullptr);
  EXPECT_EQ(spaced->name, "Spaced name");
  EXPECT_TRUE(spaced->expanded);
  // A folder without the expanded attribute counts as collapsed, the same as one with "0".
  EXPECT_FALSE(own[1].folder()->expanded);
  EXPECT_FALSE(own[2].folder()->expanded);
  const core::Site& h1 = *spaced->children[0].site();
  EXPECT_EQ(h1.server.port, 2121);
  EXPECT_EQ(h1.server.protocol, core::kProtocolFtp);
  EXPECT_EQ(h1.credentials.logon_type, LogonType::KeyFile);
  EXPECT_EQ(h1.credentials.password, "plain pw");

  const core::Site& h2 = *own[3].site();
  EXPECT_EQ(h2.server.protocol, core::kProtocolUnknown);
  // Port 0 is not kept but replaced by the default port of whatever protocol was read, here the
  // unknown one that 64 turned into.
  EXPECT_EQ(h2.server.port, core::protocol_default_port(core::kProtocolUnknown));
  EXPECT_EQ(h2.credentials.logon_type, LogonType::Password);
  // A password that isn't valid Base64 becomes empty, while the logon type stays Password and the
  // rest of the site still loads.
  EXPECT_EQ(h2.credentials.password, "");
  EXPECT_EQ(h2.server.server_type, core::ServerType::Detect);
  EXPECT_EQ(h2.colour, 0);
  // The mode names are matched with their case, so "mode_active" falls back to the default,
  // although the logon type "PASSWORD" is accepted in capitals.
  EXPECT_EQ(h2.server.pasv_mode, core::PasvMode::Default);
  EXPECT_EQ(h2.server.encoding.kind, core::EncodingKind::Auto);
  EXPECT_EQ(h2.server.max_connections, 0);
  // Of the three parameters only "b64" survives: one has no name and "k" has no value.
  EXPECT_EQ(h2.server.extra_settings.size(), 1u);
  // The spaces round the Base64 text are tolerated. The decoded byte 0xff is not valid UTF-8 and
  // is replaced by U+FFFD, which is the three bytes ef bf bd.
  EXPECT_EQ(h2.server.extra_settings.at("b64"), "v\xef\xbf\xbd");
  EXPECT_EQ(h2.server.post_login_commands, std::vector<std::string>{"A"});
  // The bookmark without a name is dropped. "B" is kept even though its remote folder can't be
  // parsed, and simply ends up with no remote folder.
  ASSERT_EQ(h2.bookmarks.size(), 1u);
  EXPECT_EQ(h2.bookmarks[0].name, "B");
  EXPECT_FALSE(h2.bookmarks[0].remote_dir);

  const core::Site& h3 = *own[4].site();
  EXPECT_EQ(h3.server.protocol, core::kProtocolUnknown);
  // Logon type 7 is unknown and falls back to Anonymous, which also overrides the stored
  // credentials: "someone" and "pw" give way to the anonymous pair and the account is cleared.
  EXPECT_EQ(h3.credentials.logon_type, LogonType::Anonymous);
  EXPECT_EQ(h3.credentials.user, "anonymous");
  EXPECT_EQ(h3.credentials.password, core::kAnonymousPassword);
  EXPECT_EQ(h3.credentials.account, "");
  EXPECT_EQ(h3.server.encoding, (core::ServerEncoding{core::EncodingKind::Custom, ""}));

  // An encoding name the reader doesn't know leaves the password text as it stands.
  EXPECT_EQ(own[5].site()->credentials.password, "x");
  EXPECT_EQ(own[5].site()->server.port, 21);
}

TEST_F(SitesFixture, LogonTypeNames) {
  // Names match without regard to case and numbers are accepted too. A leading space is not
  // trimmed, so " key" is unknown and ends as Anonymous, just like the out-of-range "-1".
  const std::pair<const char*, LogonType> names[] = {
      {"normal", LogonType::Password},
      {"Ask", LogonType::Ask},
      {"ask each time", LogonType::Ask},
      {"Ask for password", LogonType::Ask},
      {"Interactive", LogonType::Interactive},
      {"ACCOUNT", LogonType::Account},
      {"key", LogonType::KeyFile},
      {"Profile", LogonType::Profile},
      {" key", LogonType::Anonymous},
      {"6", LogonType::Profile},
      {"0", LogonType::Anonymous},
      {"-1", LogonType::Anonymous},
  };
  for (const auto& [text, expected] : names) {
    // The element is built by hand so that the text reaches the reader exactly as listed, with no
    // XML parsing in between. It needs a Host, since a server without one yields no site and the
    // dereference below would have nothing to read.
    XmlElement e;
    e.name = "Server";
    xml_append_text_child(e, "Host", "h");
    xml_append_text_child(e, "Logontype", text);
    EXPECT_EQ(sites_read_server(e)->credentials.logon_type, expected) << text;
  }
}

TEST_F(SitesFixture, PasswordPolicyOfEachSaveMode) {
  core::Site site = full_site();
  site.credentials.logon_type = LogonType::Password;

  // Mode 0 leaves out the password and the account. The logon type turns to Ask as well, so the
  // site read back prompts for the password instead of using an empty one.
  core::options_set_int(*options, OptionId::SavePasswords, 0);
  core::Site never = round_trip(site);
  EXPECT_EQ(never.credentials.logon_type, LogonType::Ask);
  EXPECT_EQ(never.credentials.password, "");
  EXPECT_EQ(never.credentials.account, "");
  EXPECT_EQ(written(site).first_child("Pass"), nullptr);
  EXPECT_EQ(site.credentials.password, "p\xc3\xa4ss word");  // the site itself is not changed

  core::options_set_int(*options, OptionId::SavePasswords, 1);
  EXPECT_EQ(round_trip(site).credentials.password, "p\xc3\xa4ss word");
  EXPECT_EQ(*written(site).first_child("Pass")->attribute("encoding"), "base64");

  // Mode 2, locked: a plain password cannot be kept; an encrypted one stays as it is.
  core::options_set_int(*options, OptionId::SavePasswords, 2);
  // This has to run before the master password is set further down, because that opens the lock
  // for the rest of the test.
  core::Site closed = round_trip(site);
  EXPECT_EQ(closed.credentials.logon_type, LogonType::Ask);
  EXPECT_FALSE(closed.credentials.encrypted_password);
  core::Site pre_encrypted = site;
  pre_encrypted.credentials.password.clear();
  pre_encrypted.credentials.encrypted_password = core::EncryptedPassword{"CRYPT", "SALT"};
  core::Site kept = round_trip(pre_encrypted);
  // Nothing needs encrypting here, so the closed lock is no obstacle: the stored pair is carried
  // over unchanged and the logon type stays Password.
  EXPECT_EQ(kept.credentials.encrypted_password, (core::EncryptedPassword{"CRYPT", "SALT"}));
  EXPECT_EQ(kept.credentials.logon_type, LogonType::Password);

  // Mode 2, open: encrypted under the master key.
  ASSERT_TRUE(login_set_master_password(lock, "correct horse"));
  XmlElement e = written(site);
  EXPECT_EQ(*e.first_child("Pass")->attribute("encoding"), "crypt");
  core::Site encrypted = *sites_read_server(e);
  // Reading does not decrypt. The password stays empty until login_decrypt_with_key is called with
  // an open lock.
  EXPECT_TRUE(encrypted.credentials.password.empty());
  ASSERT_TRUE(login_decrypt_with_key(lock, encrypted.server, encrypted.credentials));
  EXPECT_EQ(encrypted.credentials.password, "p\xc3\xa4ss word");

  // Ask and Interactive never keep a password.
  for (LogonType type : {LogonType::Ask, LogonType::Interactive}) {
    core::Site asking = site;
    asking.credentials.logon_type = type;
    EXPECT_EQ(written(asking).first_child("Pass"), nullptr);
  }

  // Kiosk mode 1 keeps no password whatever the save mode.
  core::options_set_locked(*options, OptionId::KioskMode, "1");
  // The lock is still open and the save mode is still 2, which would otherwise give an encrypted
  // password, so the result shows that kiosk mode takes precedence.
  core::Site kiosk = round_trip(site);
  EXPECT_EQ(kiosk.credentials.logon_type, LogonType::Ask);
  EXPECT_EQ(written(site).first_child("Pass"), nullptr);
}

TEST_F(SitesFixture, ANewlyTypedPasswordReplacesTheEncryptedOne) {
  ASSERT_TRUE(login_set_master_password(lock, "correct horse"));
  core::Site site = full_site();
  site.credentials.logon_type = LogonType::Password;
  // Leaves the credentials holding the encrypted form of the first password. Setting a plain
  // password afterwards makes both forms exist side by side, and the writer has to choose between
  // them.
  ASSERT_TRUE(login_protect_credentials(lock, site.credentials));
  site.credentials.password = "typed later";  // the user changed it in the site editor

  core::options_set_int(*options, OptionId::SavePasswords, 2);
  core::Site stored = round_trip(site);
  ASSERT_TRUE(login_decrypt_with_key(lock, stored.server, stored.credentials));
  EXPECT_EQ(stored.credentials.password, "typed later");

  core::options_set_int(*options, OptionId::SavePasswords, 1);
  stored = round_trip(site);
  // The older encrypted form must go when the new password is written as Base64; otherwise the
  // site would carry two different passwords.
  EXPECT_FALSE(stored.credentials.encrypted_password);
  EXPECT_EQ(stored.credentials.password, "typed later");

  // Locked again: the new password cannot be encrypted, the saved one stays.
  core::options_set_int(*options, OptionId::SavePasswords, 2);
  // A second store over the same options starts out closed, while the fixture's own lock stays
  // open.
  LoginStore closed(options);
  auto kept = sites_read_server(sites_write_server(site, closed, *options));
  ASSERT_TRUE(kept);
  // The typed password is lost in this case, but the site keeps the earlier encrypted one and its
  // logon type instead of turning to Ask.
  EXPECT_EQ(kept->credentials.encrypted_password, site.credentials.encrypted_password);
  EXPECT_EQ(kept->credentials.logon_type, LogonType::Password);
}

TEST_F(SitesFixture, SecretSettings) {
  core::Site s3;
  s3.server.host = "s3.example";
  s3.server.protocol = core::kProtocolS3;
  // Two of these settings are treated as secrets and follow the save mode as a password does;
  // "region" is an ordinary setting and is written in every mode.
  s3.server.extra_settings = {
      {"session_token", "tok"}, {"crypt_password2", "cp"}, {"region", "eu"}};
  s3.credentials.secret_parameters = {{"old_secret", "S", "D"}};

  core::options_set_int(*options, OptionId::SavePasswords, 0);
  core::Site none = round_trip(s3);
  EXPECT_EQ(none.server.extra_settings.size(), 1u);  // only region
  EXPECT_TRUE(none.credentials.secret_parameters.empty());

  core::options_set_int(*options, OptionId::SavePasswords, 1);
  core::Site b64 = round_trip(s3);
  EXPECT_EQ(b64.server.extra_settings, s3.server.extra_settings);
  EXPECT_EQ(b64.credentials.secret_parameters, s3.credentials.secret_parameters);

  core::options_set_int(*options, OptionId::SavePasswords, 2);
  core::Site closed = round_trip(s3);
  // With the lock closed the two plain secrets can't be encrypted and are left out, whereas the
  // entry that is already encrypted passes through.
  EXPECT_EQ(closed.server.extra_settings.size(), 1u);
  EXPECT_EQ(closed.credentials.secret_parameters, s3.credentials.secret_parameters);

  ASSERT_TRUE(login_set_master_password(lock, "correct horse"));
  core::Site open = s3;
  open.credentials.secret_parameters.clear();
  // A value typed anew supersedes its older encrypted form.
  open.credentials.secret_parameters.push_back({"session_token",
                                                login_encrypt_text(lock, "old-tok")->salt,
                                                login_encrypt_text(lock, "old-tok")->data});
  core::Site crypt = round_trip(open);
  EXPECT_EQ(crypt.server.extra_settings.size(), 1u);
  // Two entries, not three: the fresh "session_token" takes the place of the older one, and
  // "crypt_password2" is the other. Decrypting then moves both back among the settings, with "tok"
  // as the token's value.
  ASSERT_EQ(crypt.credentials.secret_parameters.size(), 2u);
  ASSERT_TRUE(login_decrypt_with_key(lock, crypt.server, crypt.credentials));
  EXPECT_EQ(crypt.server.extra_settings, s3.server.extra_settings);
}

TEST_F(SitesFixture, KioskModeTwoWritesNothing) {
  write_file(file, "<Quillon><Servers/></Quillon>");
  core::options_set_locked(*options, OptionId::KioskMode, "2");
  SiteTrees trees;
  trees.own_sites.push_back(SiteNode{full_site()});
  // The save reports success although it writes nothing, so callers don't show an error in this
  // mode.
  ASSERT_TRUE(sites_save(trees, lock, *options));
  EXPECT_EQ(read_file(file), "<Quillon><Servers/></Quillon>");
}

TEST_F(SitesFixture, DamagedFileIsNeverLostBySaving) {
  const std::string damaged = "<Quillon><Servers><Server><Host>precious</Host>";
  write_file(file, damaged);
  auto loaded = sites_load();
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(*loaded.error, "Could not load " + file.string() +
                               ". Check that the file is readable and not damaged.");
  EXPECT_TRUE(loaded.trees.own_sites.empty());
  // Loading only reports the damage and leaves the file as it was. Setting the damaged content
  // aside happens on the next save.
  EXPECT_EQ(read_file(file), damaged);
  // The exit save of the empty tree, and a second save that rotates the backup.
  ASSERT_TRUE(sites_save(loaded.trees, lock, *options));
  ASSERT_TRUE(sites_save(loaded.trees, lock, *options));
  // Two saves are needed to prove this: after the first, a normal backup could still hold the
  // damaged text, but the second would have rotated it away.
  EXPECT_EQ(read_file(dir / "sites.xml.unreadable"), damaged);

  // A newer file is kept the same way.
  write_file(file, "<Quillon version=\"5\"><Servers/></Quillon>");
  loaded = sites_load();
  ASSERT_TRUE(loaded.error);
  ASSERT_TRUE(sites_save(loaded.trees, lock, *options));
  // The name without a number is already taken by the first damaged file, so the next one gets
  // ".2" and neither overwrites the other.
  EXPECT_EQ(read_file(dir / "sites.xml.unreadable.2"),
            "<Quillon version=\"5\"><Servers/></Quillon>");
}

TEST_F(SitesFixture, BlankFileBesideAGoodBackupLoadsTheBackup) {
  SiteTrees trees;
  trees.own_sites.push_back(SiteNode{full_site()});
  ASSERT_TRUE(sites_save(trees, lock, *options));
  // The backup is the previous version of the file, so it takes a second save before sites.xml.bak
  // exists.
  ASSERT_TRUE(sites_save(trees, lock, *options));
  const std::string good = read_file(dir / "sites.xml.bak");
  write_file(file, "");

  auto loaded = sites_load();
  EXPECT_FALSE(loaded.error);
  ASSERT_EQ(loaded.trees.own_sites.size(), 1u);
  EXPECT_EQ(loaded.notice, file.string() + " is empty.\nIts backup copy " +
                               (dir / "sites.xml.bak").string() + " was loaded instead.");
  // Saving must not rotate the blank file into the backup's place, since the backup is the only
  // copy of the sites at this point.
  ASSERT_TRUE(sites_save(SiteTrees{}, lock, *options));
  EXPECT_EQ(read_file(dir / "sites.xml.bak"), good);
}

TEST_F(SitesFixture, SaveFailingMidwayKeepsFileAndBackup) {
  SiteTrees trees;
  trees.own_sites.push_back(SiteNode{full_site()});
  ASSERT_TRUE(sites_save(trees, lock, *options));
  ASSERT_TRUE(sites_save(trees, lock, *options));
  const std::string current = read_file(file);
  const std::string backup = read_file(dir / "sites.xml.bak");
  // A folder in the place of the temporary file makes the save fail. The file inside it keeps the
  // folder from being removed or replaced as an empty one could be.
  fs::create_directory(dir / "sites.xml~");
  write_file(dir / "sites.xml~" / "x", "");
  trees.own_sites.clear();
  auto saved = sites_save(trees, lock, *options);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Could not write " + file.string() + ".");
  EXPECT_EQ(read_file(file), current);
  EXPECT_EQ(read_file(dir / "sites.xml.bak"), backup);
}

TEST(SitePaths, LookupSplitAndNames) {
  SiteTrees trees;
  core::Site build;
  build.name = "Build server";
  core::Site nested;
  nested.name = "In second Work";
  core::Site pre;
  pre.name = "a/b";
  // Two folders share the name "Work" and only the second has a site in it, which shows that a
  // lookup goes into the first match and does not try the next.
  trees.own_sites = {SiteNode{build}, SiteNode{SiteFolder{"Work", false, {}}},
                     SiteNode{SiteFolder{"Work", false, {SiteNode{nested}}}}};
  trees.predefined_sites = {SiteNode{pre}};
  sites_assign_paths(trees);
  EXPECT_EQ(trees.predefined_sites[0].site()->site_path, "1/Predefined Sites/a\\/b");

  EXPECT_EQ(site_lookup_by_path(trees, "0/My Sites/Build server")->name, "Build server");
  EXPECT_EQ(site_lookup_by_path(trees, "1/Predefined Sites/a\\/b")->name, "a/b");
  // The first part selects the tree, 0 for own and 1 for predefined sites, and the second must be
  // that tree's root name. A path that ends at the root names no site.
  EXPECT_FALSE(site_lookup_by_path(trees, "2/My Sites/Build server"));
  EXPECT_FALSE(site_lookup_by_path(trees, "0/Other/Build server"));
  EXPECT_FALSE(site_lookup_by_path(trees, "0/My Sites"));
  EXPECT_FALSE(site_lookup_by_path(trees, "0/My Sites/Work/In second Work"));  // first Work only
  EXPECT_FALSE(site_lookup_by_path(trees, "0/My Sites/Work"));  // folders are no sites

  EXPECT_EQ(site_path_split("0/My Sites/a\\/b"),
            (std::vector<std::string>{"0", "My Sites", "a/b"}));
  EXPECT_EQ(site_path_split("a\\\\b"), std::vector<std::string>{"a\\b"});
  // A backslash at the very end has nothing to escape and is dropped. An empty path still gives
  // one part, the empty string.
  EXPECT_EQ(site_path_split("a\\"), std::vector<std::string>{"a"});
  EXPECT_EQ(site_path_split(""), std::vector<std::string>{""});

  const std::vector<std::string> names = {"x", "Copy of x", "Server"};
  EXPECT_EQ(site_name_validate("", names), "Enter a name.");
  EXPECT_EQ(site_name_validate(" lead", names), "The name can't start or end with a space.");
  EXPECT_EQ(site_name_validate("Server", names), "Something with that name already exists here.");
  // Names are compared with their case, so "server" may stand beside "Server".
  EXPECT_EQ(site_name_validate("server", names), std::nullopt);
  // "x" is taken and so is "Copy of x", so counting starts at 2. A name that is still free, such
  // as "y", is returned unchanged.
  EXPECT_EQ(site_unique_copy_name(names, "x"), "Copy (2) of x");
  EXPECT_EQ(site_unique_copy_name(names, "y"), "y");
  EXPECT_EQ(site_unique_copy_name(std::vector<std::string>{"z"}, "z"), "Copy of z");

  // Flattening goes down into folders but lists sites only: "Build server" comes first and the
  // nested site second, with no entry for either "Work".
  const auto flat = sites_flatten(trees.own_sites);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[1]->name, "In second Work");
}

// The tree reader accepts the Servers element itself or a root that contains it. A root without
// one gives an empty tree.
TEST(PredefinedSites, ServersElementAtTheRootOrBelowIt) {
  XmlElement as_root;
  as_root.name = "Servers";
  xml_append_text_child(as_root.append_child("Server"), "Host", "h");
  EXPECT_EQ(sites_read_tree(as_root).size(), 1u);
  XmlElement below = xml_new_root();
  below.append_child(as_root);
  EXPECT_EQ(sites_read_tree(below).size(), 1u);
  EXPECT_TRUE(sites_read_tree(xml_new_root()).empty());
}

}  // namespace
}  // namespace quillon::storage
