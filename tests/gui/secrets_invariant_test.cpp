// Saved secrets on disk, over random runs of the window's own actions: choosing how passwords
// are kept in Preferences or in "Keep passwords?", setting, changing, removing and forgetting
// the master password, saving and editing sites, quick connections, queued transfers, proxy
// passwords and quitting. After every step no file of the settings folder, backups and
// left-overs included, may hold a secret of the run in a form the current choice forbids (in
// clear or Base64 unless passwords are kept as plain text, encrypted under any key but the
// current one), and everything kept encrypted must open with the current key.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "core/base64.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/settings/settings_window.hpp"
#include "gui/shell/quit.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using core::OptionId;

struct SecretsRun : testing::AppFixture {
  std::mt19937 random;
  std::unique_ptr<AppState> app;
  std::optional<std::string> master;  // the master password in force, as the user knows it
  std::set<std::string> secrets;      // every secret of the run, current or replaced
  int made = 0;
  // The key the check opens sealed items with, for the verifier it was derived for.
  std::string checked_verifier;
  std::unique_ptr<storage::LoginStore> checker;

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  }
  std::string fresh_secret() {
    std::string secret =
        "Sekrit" + std::to_string(++made) + "x" + std::to_string(random() % 100000);
    secrets.insert(secret);
    return secret;
  }
  std::string fresh_master() {
    std::string password = "master-" + fresh_secret();
    return password;
  }
  core::Options& options() { return *app->services.options; }

  core::Site password_site(const std::string& name) {
    core::Site site = testing::closed_port_site(name, closed_port);
    site.credentials.logon_type = core::LogonType::Password;
    site.credentials.user = "user-" + name;
    site.credentials.password = fresh_secret();
    return site;
  }

  void restart() {
    app.reset();
    app = start();
    ASSERT_TRUE(app);
    app->dialogs.clear();
  }

  // "Keep passwords?" answered as a user might: any of its three choices.
  void answer_offer(LockSetupWindow& offer) {
    LockSetupModel& model = offer.model();
    model.choice = static_cast<std::int64_t>(pick(3));
    std::string chosen;
    if (model.choice == 2) model.first = model.second = chosen = fresh_master();
    ASSERT_TRUE(
        lock_setup_done(app->documents, app->services, app->workspace, app->dialogs, model));
    if (model.choice == 2) master = chosen;
  }

  // Answers what the step left open: the unlock window with the master password, the offer with
  // a choice. Any other window (a failure's message box) fails the run.
  void settle() {
    for (int guard = 0; guard < 10 && !app->dialogs.empty(); ++guard) {
      AppDialogPtr top = std::move(app->dialogs.back());
      app->dialogs.pop_back();
      if (auto* unlock = dynamic_cast<UnlockWindow*>(top.get())) {
        ASSERT_TRUE(master) << "asked to unlock without a master password";
        unlock->model().password = *master;
        UnlockResult result = unlock_attempt(app->services, unlock->model());
        ASSERT_EQ(result.outcome, UnlockOutcome::Unlocked);
        if (result.then) result.then(*app);
      } else if (auto* offer = dynamic_cast<LockSetupWindow*>(top.get())) {
        answer_offer(*offer);
      } else {
        const auto* box = dynamic_cast<const MessageBox*>(top.get());
        FAIL() << top->title() << ": " << (box != nullptr ? box->message() : "");
      }
    }
    ASSERT_TRUE(app->dialogs.empty());
  }

  // Preferences, "Passwords" page: one of the three choices, with a new master password typed
  // when "Keep them, encrypted" needs one or, now and then, to change it.
  void choose_in_preferences() {
    SettingsModel model = settings_model_new(app->services.options, "Passwords");
    model.save_passwords_mode = static_cast<std::int64_t>(pick(3));
    std::optional<std::string> typed;
    if (model.save_passwords_mode == 2 && (!master || pick(2) == 0)) {
      typed = fresh_master();
      model.new_master_password = model.repeat_master_password = *typed;
    }
    ASSERT_TRUE(
        settings_save_run(app->documents, app->services, app->workspace, app->dialogs, model));
    settle();
    if (model.save_passwords_mode != 2) {
      if (master && !storage::has_master_password(*app->services.login)) master.reset();
    } else if (typed) {
      master = typed;
    }
  }

  // Preferences, proxy pages: both proxy passwords typed anew.
  void proxy_settings() {
    SettingsModel model = settings_model_new(app->services.options, "Proxy");
    core::options_set_string(*model.working, OptionId::ProxyType, "1");
    core::options_set_string(*model.working, OptionId::ProxyHost, "proxy.example");
    core::options_set_string(*model.working, OptionId::ProxyPort, "3128");
    core::options_set_string(*model.working, OptionId::ProxyUser, "proxy-user");
    core::options_set_string(*model.working, OptionId::ProxyPassword, fresh_secret());
    core::options_set_string(*model.working, OptionId::FtpProxyPassword, fresh_secret());
    ASSERT_TRUE(
        settings_save_run(app->documents, app->services, app->workspace, app->dialogs, model));
    settle();
  }

  // The site manager's save: "Keep passwords?" first while it is unanswered, then sites.xml.
  void save_sites() {
    gui_should_offer_password_lock(options(), app->dialogs);
    settle();
    gui_save_sites(app->documents, app->services, app->dialogs);
    settle();
  }

  void add_site() {
    app->documents.sites.own_sites.push_back(
        storage::SiteNode{password_site("site" + std::to_string(made))});
    save_sites();
  }

  void edit_site() {
    auto sites = storage::sites_flatten(app->documents.sites.own_sites);
    if (sites.empty()) return add_site();
    core::Site& site = *sites[pick(sites.size())];
    site.credentials.password = fresh_secret();
    site.credentials.logon_type = core::LogonType::Password;
    save_sites();
  }

  // A quick connection that signed in: the recent servers remember it.
  void quick_connect() { recent_servers_add(app->documents.recent_servers, password_site("")); }

  // A transfer queued from a server signed in to, and the queue's periodic write.
  void queue_item() {
    core::Site site = password_site("");
    queue::QueueItem item;
    item.local_path = (home.path() / ("file" + std::to_string(made))).string();
    item.remote_path = *core::server_path_parse("/pub", core::ServerType::Unix);
    item.remote_name = "file" + std::to_string(made);
    queue::queue_add_item(app->workspace.queue, "", site.server, site.credentials, std::move(item));
    ASSERT_TRUE(queue::queue_save_file(app->workspace.queue, *app->services.login));
  }

  // "Forgotten it? Erase every password it locks", confirmed.
  void forget_master() {
    PartsCallback<> then = unlock_erase_confirmed(app->documents, app->services, app->workspace,
                                                  app->dialogs, UnlockPurpose{UnlockAction{}});
    if (then) then(*app);
    master.reset();
    settle();
  }

  void quit() {
    (void)gui_save_state(app->services, app->documents, app->workspace);
    restart();
  }

  // --- The check ----------------------------------------------------------------------------

  // A login store holding the current master key, for opening what the files keep sealed.
  storage::LoginStore* current_key() {
    const std::string verifier =
        core::options_get_string(options(), OptionId::MasterPasswordEncryptor);
    if (verifier.empty()) return nullptr;
    if (verifier != checked_verifier) {
      auto store = core::options_store_new();
      core::options_set_string(*store, OptionId::MasterPasswordEncryptor, verifier);
      checker = std::make_unique<storage::LoginStore>(store);
      checked_verifier = verifier;
      EXPECT_TRUE(master && storage::login_verify_master_password(*checker, *master))
          << "the master password in force is not the one the user set";
    }
    return checker.get();
  }

  // What is wrong with the folder now, one line per finding.
  std::vector<std::string> findings() {
    std::vector<std::string> found;
    const std::string verifier =
        core::options_get_string(options(), OptionId::MasterPasswordEncryptor);
    const bool kept = !storage::password_choice_pending(options()) &&
                      core::options_get_int(options(), OptionId::SavePasswords) != 0;
    const bool plain_allowed = kept && verifier.empty();
    const bool sealed_allowed = kept && !verifier.empty();
    storage::LoginStore* key = current_key();
    const std::string salt_text = verifier.substr(0, verifier.find(':'));
    static const std::regex sealed(R"(<(\w+)([^>]*)encoding="crypt"([^>]*)>([^<]*)<)");
    static const std::regex salt(R"re(salt="([^"]*)")re");
    static const std::regex verifiers(R"(name="Master password encryptor">([^<]*)<)");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      const std::string text = test::read_file(entry.path());
      if (!plain_allowed) {
        for (const std::string& secret : secrets) {
          if (text.find(secret) != std::string::npos) {
            found.push_back(name + " holds " + secret + " in clear");
          }
          if (text.find(core::base64_encode(secret)) != std::string::npos) {
            found.push_back(name + " holds " + secret + " in Base64");
          }
        }
      }
      for (auto it = std::sregex_iterator(text.begin(), text.end(), verifiers);
           it != std::sregex_iterator(); ++it) {
        if ((*it)[1] != verifier) found.push_back(name + " keeps an older master password");
      }
      for (auto it = std::sregex_iterator(text.begin(), text.end(), sealed);
           it != std::sregex_iterator(); ++it) {
        const std::string attributes = (*it)[2].str() + (*it)[3].str();
        std::smatch item_salt;
        std::regex_search(attributes, item_salt, salt);
        const std::string where = name + " " + (*it)[1].str();
        if (!sealed_allowed) {
          found.push_back(where + " is encrypted, but passwords are not kept so");
          continue;
        }
        core::Server server;
        core::Credentials credentials;
        credentials.encrypted_password = core::EncryptedPassword{(*it)[4].str(), item_salt[1]};
        if (item_salt[1] != salt_text || key == nullptr ||
            !storage::login_decrypt_with_key(*key, server, credentials)) {
          found.push_back(where + " is encrypted under another key");
        } else if (!secrets.contains(credentials.password)) {
          found.push_back(where + " opens to something that is no secret of the run");
        }
      }
    }
    return found;
  }
};

TEST_F(SecretsRun, InvariantNoSecretKeptOtherThanChosen) {
  const std::vector<std::pair<std::string, void (SecretsRun::*)()>> steps = {
      {"choose in Preferences", &SecretsRun::choose_in_preferences},
      {"proxy settings", &SecretsRun::proxy_settings},
      {"add a site", &SecretsRun::add_site},
      {"edit a site", &SecretsRun::edit_site},
      {"quick connect", &SecretsRun::quick_connect},
      {"queue a transfer", &SecretsRun::queue_item},
      {"forget the master password", &SecretsRun::forget_master},
      {"quit and start again", &SecretsRun::quit},
  };
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    // Each run starts from an empty settings folder.
    app.reset();
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
    for (const fs::path& path : left) fs::remove_all(path);
    random.seed(seed);
    master.reset();
    secrets.clear();
    restart();
    std::string history;
    for (int n = 0; n < 24; ++n) {
      auto [label, step] = steps[pick(steps.size())];
      if (label == "forget the master password" && !master) continue;
      history += "\n  " + label;
      (this->*step)();
      ASSERT_FALSE(HasFatalFailure()) << "seed " << seed << ", after:" << history;
      const std::vector<std::string> found = findings();
      std::string text;
      for (const std::string& line : found) text += "\n  " + line;
      ASSERT_TRUE(found.empty()) << "seed " << seed << ", after:" << history << "\nfound:" << text;
    }
  }
}

}  // namespace
}  // namespace quillon::gui
