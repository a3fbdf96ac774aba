// The master password across every file that keeps saved passwords: sites, recent servers and
// the queue. Changing or removing it must leave no saved secret unreadable or dropped.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/login.hpp"
#include "storage/queue_file.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/sealed_option.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"
#include "support/temp_dir.hpp"
#include "test_util.hpp"

namespace quillon::storage {
namespace {

using core::OptionId;

using testutil::password_site;

// Everything the program keeps on disk that can hold a saved password, loaded as at a start.
struct Saved {
  SiteTrees trees;
  std::vector<core::Site> recent;
  std::vector<SavedQueueGroup> queue;

  std::vector<core::Site*> others() {
    std::vector<core::Site*> out;
    for (auto& s : recent) out.push_back(&s);
    for (auto& g : queue) out.push_back(&g.site);
    return out;
  }
  std::vector<core::Site*> all() {
    auto out = sites_flatten(trees.own_sites);
    for (auto* s : others()) out.push_back(s);
    return out;
  }
};

struct MasterPasswordFiles : ::testing::Test {
  test::TempDir dir;
  test::EnvGuard env{"QUILLON_CONFIG_DIR", dir.path().c_str()};  // each run makes its own store

  // Writes every file as the program does at exit.
  void save_all(Saved& saved, const LoginStore& lock, core::Options& options) {
    ASSERT_TRUE(sites_save(saved.trees, lock, options));
    ASSERT_TRUE(recent_servers_save(saved.recent, lock, options));
    ASSERT_TRUE(queue_save(saved.queue, lock, options));
    ASSERT_TRUE(settings_save(options, &lock));
  }

  // Reads every file into a fresh options store, as the program does at start.
  Saved load_all(core::Options& options) {
    EXPECT_TRUE(settings_load(options));
    Saved saved;
    auto sites = sites_load();
    EXPECT_FALSE(sites.error);
    saved.trees = std::move(sites.trees);
    auto recent = recent_servers_load();
    EXPECT_FALSE(recent.error);
    saved.recent = std::move(recent.sites);
    auto queue = queue_load();
    EXPECT_FALSE(queue.message);
    saved.queue = std::move(queue.groups);
    return saved;
  }

  // Opens every site with the held key and gives host -> password.
  std::map<std::string, std::string> open_all(Saved& saved, const LoginStore& lock) {
    std::map<std::string, std::string> out;
    for (core::Site* site : saved.all()) {
      EXPECT_TRUE(login_decrypt_with_key(lock, site->server, site->credentials))
          << site->server.host;
      out[site->server.host] = site->credentials.password;
      if (auto it = site->server.extra_settings.find("session_token");
          it != site->server.extra_settings.end()) {
        out[site->server.host + "/token"] = it->second;
      }
    }
    return out;
  }
};

TEST_F(MasterPasswordFiles, ChangeAndRemovalKeepEverySavedSecret) {
  const std::map<std::string, std::string> expected = {
      {"tree-a", "pw-a"},     {"tree-b", "pw-b"}, {"s3", "pw-s3"},   {"s3/token", "tok"},
      {"old-salt", "pw-old"}, {"recent", "pw-r"}, {"queued", "pw-q"}};
  {
    auto options = core::options_store_new();
    core::options_set_int(*options, OptionId::SavePasswords, 2);
    // "Keep passwords?" answered, as setting a master password through the window does.
    core::options_set_int(*options, OptionId::PromptPasswordSave, 1);
    LoginStore lock(options);
    ASSERT_TRUE(login_set_master_password(lock, "first master"));
    // One site keeps an item made under an earlier salt of the same master password.
    core::Site old_salt = password_site("old-salt", "pw-old");
    ASSERT_TRUE(login_protect_credentials(lock, old_salt.credentials));
    ASSERT_TRUE(login_set_master_password(lock, "first master"));

    Saved saved;
    core::Site s3 = password_site("s3", "pw-s3");
    s3.server.protocol = core::kProtocolS3;
    s3.server.extra_settings["session_token"] = "tok";
    saved.trees.own_sites = {SiteNode{password_site("tree-a", "pw-a")},
                             SiteNode{SiteFolder{"Folder",
                                                 true,
                                                 {SiteNode{password_site("tree-b", "pw-b")},
                                                  SiteNode{s3}, SiteNode{old_salt}}}}};
    saved.recent = {password_site("recent", "pw-r")};
    SavedQueueEntry entry;
    entry.folder = true;
    entry.remote_path = core::server_path_parse("/x", core::ServerType::Unix);
    saved.queue = {{password_site("queued", "pw-q"), {entry}}};
    save_all(saved, lock, *options);
    for (const char* name : {"sites.xml", "recentservers.xml", "queue.xml"}) {
      const std::string text = test::read_file(dir / name);
      EXPECT_NE(text.find("encoding=\"crypt\""), std::string::npos) << name;
      EXPECT_EQ(text.find("pw-"), std::string::npos) << name;
    }
  }
  {
    // Next run: locked at start; the user changes the master password.
    auto options = core::options_store_new();
    Saved saved = load_all(*options);
    LoginStore lock(options);
    EXPECT_FALSE(login_is_unlocked(lock));
    auto others = saved.others();
    ASSERT_TRUE(login_change_master_password(lock, "first master", "second master",
                                             saved.trees.own_sites, others));
    save_all(saved, lock, *options);
  }
  {
    // Next run: everything opens under the new password.
    auto options = core::options_store_new();
    Saved saved = load_all(*options);
    LoginStore lock(options);
    EXPECT_FALSE(login_verify_master_password(lock, "first master"));
    ASSERT_TRUE(login_verify_master_password(lock, "second master"));
    EXPECT_EQ(open_all(saved, lock), expected);
  }
  {
    // Next run: the user removes the master password.
    auto options = core::options_store_new();
    Saved saved = load_all(*options);
    LoginStore lock(options);
    auto others = saved.others();
    ASSERT_TRUE(
        login_change_master_password(lock, "second master", "", saved.trees.own_sites, others));
    save_all(saved, lock, *options);
    EXPECT_EQ(test::read_file(dir / "sites.xml").find("encoding=\"crypt\""), std::string::npos);
  }
  {
    // Last run: no master password, every password still there.
    auto options = core::options_store_new();
    Saved saved = load_all(*options);
    LoginStore lock(options);
    EXPECT_FALSE(has_master_password(lock));
    EXPECT_EQ(open_all(saved, lock), expected);
  }
}

// The proxy passwords live in settings.xml: while a master password is set they are there
// only encrypted, they open with the lock, and they follow it through a change and a removal.
TEST_F(MasterPasswordFiles, ProxyPasswordsFollowTheMasterPassword) {
  const auto settings_text = [&] { return test::read_file(dir / "settings.xml"); };
  const auto proxy_passwords = [](const core::Options& options) {
    return std::pair{core::options_get_string(options, OptionId::ProxyPassword),
                     core::options_get_string(options, OptionId::FtpProxyPassword)};
  };
  const auto both_sealed = [&](const core::Options& options) {
    const auto [proxy, gateway] = proxy_passwords(options);
    return is_sealed_value(proxy) && is_sealed_value(gateway);
  };
  const std::pair<std::string, std::string> typed{"proxy-secret-1", "gateway-secret-2"};
  core::Site later = password_site("later", "pw-later");  // encrypted under the second key
  {
    auto options = core::options_store_new();
    core::options_set_int(*options, OptionId::SavePasswords, 2);
    core::options_set_string(*options, OptionId::ProxyPassword, typed.first);
    core::options_set_string(*options, OptionId::FtpProxyPassword, typed.second);
    LoginStore lock(options);
    ASSERT_TRUE(login_set_master_password(lock, "first master"));
    ASSERT_TRUE(settings_save(*options, &lock));
    const std::string text = settings_text();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("name=\"Proxy password\" encoding=\"crypt\""), std::string::npos) << text;
    EXPECT_NE(text.find("name=\"FTP Proxy password\" encoding=\"crypt\""), std::string::npos);
  }
  {
    // Next run, locked: the passwords stay sealed and a save keeps them as they were; a
    // wrong master password opens nothing.
    auto options = core::options_store_new();
    ASSERT_TRUE(settings_load(*options));
    LoginStore lock(options);
    EXPECT_TRUE(both_sealed(*options));
    const std::string before = settings_text();
    ASSERT_TRUE(settings_save(*options, &lock));
    EXPECT_EQ(settings_text(), before);
    EXPECT_FALSE(login_verify_master_password(lock, "not the master"));
    EXPECT_TRUE(both_sealed(*options));
    ASSERT_TRUE(login_verify_master_password(lock, "first master"));
    EXPECT_EQ(proxy_passwords(*options), typed);
  }
  {
    // Next run: the master password changes while locked; the file is re-encrypted.
    auto options = core::options_store_new();
    Saved saved = load_all(*options);
    LoginStore lock(options);
    ASSERT_TRUE(
        login_change_master_password(lock, "first master", "second master", saved.trees.own_sites));
    EXPECT_EQ(proxy_passwords(*options), typed);
    save_all(saved, lock, *options);
    EXPECT_EQ(settings_text().find("secret"), std::string::npos);
    ASSERT_TRUE(login_protect_credentials(lock, later.credentials));
  }
  {
    // Next run: only the new master password opens them; opening a site's password with it
    // opens them too. Then the master password is removed: the file keeps them in clear.
    auto options = core::options_store_new();
    Saved saved = load_all(*options);
    LoginStore lock(options);
    EXPECT_FALSE(login_verify_master_password(lock, "first master"));
    EXPECT_TRUE(both_sealed(*options));
    ASSERT_TRUE(
        login_decrypt_with_password(lock, later.server, later.credentials, "second master"));
    EXPECT_EQ(later.credentials.password, "pw-later");
    EXPECT_EQ(proxy_passwords(*options), typed);
    ASSERT_TRUE(login_change_master_password(lock, "second master", "", saved.trees.own_sites));
    save_all(saved, lock, *options);
    EXPECT_EQ(settings_text().find("crypt"), std::string::npos);
  }
  {
    auto options = core::options_store_new();
    ASSERT_TRUE(settings_load(*options));
    LoginStore lock(options);
    EXPECT_FALSE(has_master_password(lock));
    EXPECT_EQ(proxy_passwords(*options), typed);
  }
}

// A quick connection's password reaches queue.xml and recentservers.xml only as the user chose
// to keep passwords: before "Keep passwords?" is answered it is left out (the sites file keeps
// what the site manager wrote after asking); then base64, encrypted under the master
// password, or not at all. Files written by older runs, with base64 passwords, still load.
TEST_F(MasterPasswordFiles, QueueAndRecentServersKeepPasswordsOnlyAsChosen) {
  struct Case {
    const char* name;
    int save_passwords;
    int answered;         // option "Prompt password save"
    bool master;          // a master password set, the lock open
    const char* kept_as;  // the Pass element's encoding in both files, or none
  };
  const Case cases[] = {
      {"unanswered", 1, 0, false, nullptr},
      {"keep", 1, 1, false, "base64"},
      {"never", 0, 1, false, nullptr},
      {"locked", 2, 0, true, "crypt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = core::options_store_new();
    core::options_set_int(*options, OptionId::SavePasswords, c.save_passwords);
    core::options_set_int(*options, OptionId::PromptPasswordSave, c.answered);
    LoginStore lock(options);
    if (c.master) {
      ASSERT_TRUE(login_set_master_password(lock, "first master"));
    }
    Saved saved;
    saved.trees.own_sites = {SiteNode{password_site("site", "pw-site")}};
    saved.recent = {password_site("quick", "pw-quick")};
    SavedQueueEntry entry;
    entry.local_file = "/home/me/a.bin";
    entry.remote_file = "a.bin";
    entry.remote_path = core::server_path_parse("/x", core::ServerType::Unix);
    saved.queue = {{password_site("quick", "pw-quick"), {entry}}};
    save_all(saved, lock, *options);
    for (const char* name : {"recentservers.xml", "queue.xml"}) {
      const std::string text = test::read_file(dir / name);
      EXPECT_EQ(text.find("<Pass") != std::string::npos, c.kept_as != nullptr) << name << text;
      if (c.kept_as) {
        EXPECT_NE(text.find(std::string("encoding=\"") + c.kept_as), std::string::npos) << name;
      }
    }
    if (c.save_passwords != 0) {
      EXPECT_NE(test::read_file(dir / "sites.xml").find("<Pass"), std::string::npos);
    }

    auto reread = core::options_store_new();
    Saved loaded = load_all(*reread);
    LoginStore reopened(reread);
    if (c.master) {
      ASSERT_TRUE(login_verify_master_password(reopened, "first master"));
    }
    ASSERT_EQ(loaded.recent.size(), 1u);
    ASSERT_EQ(loaded.queue.size(), 1u);
    for (core::Site* site : loaded.others()) {
      if (c.master) {
        ASSERT_TRUE(login_decrypt_with_key(reopened, site->server, site->credentials));
      }
      // Without a password the next connection asks for one.
      EXPECT_EQ(site->credentials.password, c.kept_as ? "pw-quick" : "");
      EXPECT_EQ(site->credentials.logon_type,
                c.kept_as ? core::LogonType::Password : core::LogonType::Ask);
    }
  }

  const auto old_file = [&](const char* name, const std::string& body) {
    test::write_file(dir / name,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Quillon version=\"1\">" + body +
                         "</Quillon>\n");
  };
  const std::string server =
      "<Server><Host>old.example</Host><Port>21</Port><Protocol>0</Protocol><Type>0</Type>"
      "<User>me</User><Pass encoding=\"base64\">b2xkLXB3</Pass><Logontype>1</Logontype>";
  const auto entry_path = core::server_path_parse("/x", core::ServerType::Unix);
  old_file("recentservers.xml", "<RecentServers>" + server + "</Server></RecentServers>");
  old_file("queue.xml", "<Queue>" + server +
                            "<File><LocalFile>/home/me/b</LocalFile><RemoteFile>b</RemoteFile>"
                            "<RemotePath>" +
                            core::server_path_to_safe_string(*entry_path) +
                            "</RemotePath><Download>1</Download></File>"
                            "</Server></Queue>");
  const auto recent = recent_servers_load();
  ASSERT_EQ(recent.sites.size(), 1u);
  EXPECT_EQ(recent.sites[0].credentials.password, "old-pw");
  const auto queue = queue_load();
  ASSERT_EQ(queue.groups.size(), 1u);
  EXPECT_EQ(queue.groups[0].site.credentials.password, "old-pw");
}

// The proxy and FTP-gateway passwords reach settings.xml only as the site passwords are kept:
// not before "Keep passwords?" is answered, not under "Never keep them" or in kiosk mode 1, as
// typed under "Keep them as plain text", and only encrypted under a master password.
TEST_F(MasterPasswordFiles, ProxyPasswordsAreKeptOnlyAsChosen) {
  struct Case {
    const char* name;
    int save_passwords;
    int answered;  // option "Prompt password save"
    int kiosk;
    bool master;          // a master password set, the lock open
    const char* kept_as;  // "clear", "crypt" or none
  };
  const Case cases[] = {
      {"unanswered", 1, 0, 0, false, nullptr}, {"keep", 1, 1, 0, false, "clear"},
      {"never", 0, 1, 0, false, nullptr},      {"kiosk", 1, 1, 1, false, nullptr},
      {"locked", 2, 1, 0, true, "crypt"},      {"locked, never", 0, 1, 0, true, nullptr},
  };
  const std::pair<std::string, std::string> typed{"proxy-secret-1", "gateway-secret-2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto options = core::options_store_new();
      core::options_set_int(*options, OptionId::SavePasswords, c.save_passwords);
      core::options_set_int(*options, OptionId::PromptPasswordSave, c.answered);
      core::options_set_int(*options, OptionId::KioskMode, c.kiosk);
      core::options_set_string(*options, OptionId::ProxyPassword, typed.first);
      core::options_set_string(*options, OptionId::FtpProxyPassword, typed.second);
      LoginStore lock(options);
      if (c.master) {
        ASSERT_TRUE(login_set_master_password(lock, "first master"));
      }
      ASSERT_TRUE(settings_save(*options, &lock));
    }
    const std::string text = test::read_file(dir / "settings.xml");
    const bool clear = c.kept_as != nullptr && std::string_view(c.kept_as) == "clear";
    EXPECT_EQ(text.find("secret") != std::string::npos, clear) << text;
    EXPECT_EQ(text.find("cHJveHktc2VjcmV0LTE="), std::string::npos);  // nor in Base64
    EXPECT_EQ(text.find("encoding=\"crypt\"") != std::string::npos, c.kept_as != nullptr && !clear)
        << text;

    auto options = core::options_store_new();
    ASSERT_TRUE(settings_load(*options));
    LoginStore lock(options);
    if (c.master) {
      ASSERT_TRUE(login_verify_master_password(lock, "first master"));
    }
    EXPECT_EQ(core::options_get_string(*options, OptionId::ProxyPassword),
              c.kept_as != nullptr ? typed.first : "");
    EXPECT_EQ(core::options_get_string(*options, OptionId::FtpProxyPassword),
              c.kept_as != nullptr ? typed.second : "");
  }
}

// A settings.xml from an older run holds the proxy password in clear beside a master
// password: it still loads, and the next save with the lock open encrypts it. While the lock
// is closed a typed password is left out rather than written in clear.
TEST_F(MasterPasswordFiles, ClearProxyPasswordFromAnOlderRunIsEncryptedOnSave) {
  std::string verifier;
  {
    auto options = core::options_store_new();
    LoginStore lock(options);
    ASSERT_TRUE(login_set_master_password(lock, "first master"));
    verifier = core::options_get_string(*options, OptionId::MasterPasswordEncryptor);
  }
  test::write_file(dir / "settings.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Quillon version=\"1\"><Settings>"
                   "<Setting name=\"Proxy password\">old-clear-pw</Setting>"
                   "<Setting name=\"Master password encryptor\">" +
                       verifier + "</Setting></Settings></Quillon>\n");
  auto options = core::options_store_new();
  ASSERT_TRUE(settings_load(*options));
  LoginStore lock(options);
  EXPECT_EQ(core::options_get_string(*options, OptionId::ProxyPassword), "old-clear-pw");
  EXPECT_TRUE(settings_secrets_need_unlock(*options, &lock));
  ASSERT_TRUE(settings_save(*options, &lock));
  EXPECT_EQ(test::read_file(dir / "settings.xml").find("old-clear-pw"), std::string::npos);

  ASSERT_TRUE(login_verify_master_password(lock, "first master"));
  EXPECT_FALSE(settings_secrets_need_unlock(*options, &lock));
  ASSERT_TRUE(settings_save(*options, &lock));
  EXPECT_EQ(test::read_file(dir / "settings.xml").find("old-clear-pw"), std::string::npos);

  auto reloaded = core::options_store_new();
  ASSERT_TRUE(settings_load(*reloaded));
  LoginStore reopened(reloaded);
  ASSERT_TRUE(login_verify_master_password(reopened, "first master"));
  EXPECT_EQ(core::options_get_string(*reloaded, OptionId::ProxyPassword), "old-clear-pw");
}

}  // namespace
}  // namespace quillon::storage
