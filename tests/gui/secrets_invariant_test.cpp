// Saved secrets on disk, over random runs of the window's own actions: choosing how passwords
// are kept in Preferences or in "Keep passwords?", setting, changing, removing and forgetting
// the master password, saving and editing sites (passwords and the services' secret fields),
// connecting from the site manager with a password typed and not saved, quick connections,
// queued transfers, proxy passwords, importing sites, preferences and queues from another
// computer, exporting, a damaged file met at start, a change of how they are kept that cannot
// write one of the files, and quitting.
// After every step no file the program wrote under the settings folder or the home folder
// (backups, set-aside copies, left-overs, the log file and exports included) may hold a secret
// of the run in a form the current choice forbids (in clear or Base64 unless passwords are kept
// as plain text, encrypted under any key but the current one), everything kept encrypted must
// open with the current key, and a password the user never let be kept is in no file at all.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "core/base64.hpp"
#include "core/descriptors.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/import_export/import_export.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/settings/settings_window.hpp"
#include "gui/shell/quit.hpp"
#include "gui/tabs/connect.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"
#include "scripted_tab.hpp"
#include "storage/xml.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using core::OptionId;

// The secret fields of the services (S3 secret keys, SAS addresses, library keys, tokens):
// every (protocol, key) whose field is of the secret kind.
std::vector<std::pair<core::Protocol, std::string>> secret_fields() {
  std::vector<std::pair<core::Protocol, std::string>> found;
  for (int id = 0; id < 64; ++id) {
    const auto protocol = static_cast<core::Protocol>(id);
    for (const core::SiteField& field : core::protocol_descriptor(protocol).fields) {
      if (field.kind == core::SiteFieldKind::Secret) found.emplace_back(protocol, field.key);
    }
  }
  return found;
}

struct SecretsRun : testing::AppFixture {
  test::TempDir elsewhere{"quillon-elsewhere"};  // files brought from another computer
  std::mt19937 random;
  std::unique_ptr<AppState> app;
  std::optional<testing::ScriptedTab> session;
  std::optional<std::string> master;  // the master password in force, as the user knows it
  std::set<std::string> secrets;      // every secret of the run, current or replaced
  std::set<std::string> unsaved;      // typed where the user let nothing be kept: in no file
  std::set<fs::path> exports;         // written on the user's word: checked when written only
  std::optional<fs::path> fresh_export;
  std::optional<fs::path> not_written;  // a file a failed write left as it was, checked apart
  bool failures_expected = false;       // the step makes a write fail: its message boxes are due
  int made = 0;
  const std::vector<std::pair<core::Protocol, std::string>> fields = secret_fields();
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
    // Now and then a service's site whose secret field holds a secret too.
    if (!name.empty() && pick(2) == 0 && !fields.empty()) {
      const auto& [protocol, key] = fields[pick(fields.size())];
      site.server.protocol = protocol;
      core::server_set_extra_setting(site.server, key, fresh_secret());
    }
    return site;
  }

  bool passwords_kept() {
    return !storage::password_choice_pending(options()) &&
           core::options_get_int(options(), OptionId::SavePasswords) != 0 &&
           core::options_get_int(options(), OptionId::KioskMode) != 1;
  }

  void restart() {
    session.reset();
    app.reset();
    app = start();
    ASSERT_TRUE(app);
    core::options_set_string_owned(options(), OptionId::LoggingFile,
                                   (home.path() / "quillon.log").string());
    settle();
  }

  // "Keep passwords?" answered as a user might: any of its three choices.
  void answer_offer(LockSetupWindow& offer) {
    LockSetupModel& model = offer.model();
    model.choice = static_cast<std::int64_t>(pick(3));
    std::string chosen;
    if (model.choice == 2) model.first = model.second = chosen = fresh_master();
    ASSERT_TRUE(offer.answer(*app));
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
      } else if (auto* box = dynamic_cast<MessageBox*>(top.get());
                 box != nullptr && box->buttons() == MessageBoxButtons::YesNo) {
        // An import's question: either answer.
        app->dialogs.push_back(std::move(top));
        box->answer(*app, pick(2) == 0 ? MessageBoxReply::Yes : MessageBoxReply::No);
        std::erase_if(app->dialogs,
                      [box](const AppDialogPtr& dialog) { return dialog.get() == box; });
      } else if (box != nullptr && (box->icon() == MessageBoxIcon::Info || failures_expected ||
                                    box->title() == kSettingsNoticeTitle ||
                                    box->title() == kQueueNoticeTitle)) {
        // A notice, the failure the step brought about, or a damaged file met at start: one
        // left as it is for the user to repair (nothing new was written over it) is met again
        // at every start.
        continue;
      } else {
        FAIL() << top->title() << ": " << (box != nullptr ? box->message() : "");
      }
    }
    ASSERT_TRUE(app->dialogs.empty());
    if (master && !storage::has_master_password(*app->services.login)) master.reset();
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
    storage::sites_assign_paths(app->documents.sites);  // as the site manager's save does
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

  // The active tab connects to the site and the server lets it in, as a session would report.
  void connect(const core::Site& site) {
    const std::uint64_t id = 5000 + static_cast<std::uint64_t>(++made);
    session.emplace(testing::script_tab(*app, app->active(), id));
    gui_connect(app->services, app->workspace, app->dialogs, site, std::nullopt);
    settle();
    ASSERT_TRUE(app->services.event_sender.send({id, engine::Connected{site.server}}));
    // The event crosses the window's bridge, as a session's would.
    for (int i = 0; i < 400 && app->active().state != TabConnectionState::Connected; ++i) {
      gui_handle_engine_events(*app);
      if (app->active().state != TabConnectionState::Connected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ASSERT_EQ(app->active().state, TabConnectionState::Connected);
  }

  // A quick connection that signed in: the recent servers remember it, with its password only
  // when passwords are kept at the time it was typed.
  void quick_connect() {
    core::Site site = password_site("");
    if (!passwords_kept()) unsaved.insert(site.credentials.password);
    connect(site);
  }

  // The site manager's Connect on a saved site whose password was retyped and not saved: it
  // connects with what was typed, and the file keeps what was saved.
  void connect_unsaved() {
    auto sites = storage::sites_flatten(app->documents.sites.own_sites);
    if (sites.empty()) return add_site();
    core::Site site = *sites[pick(sites.size())];
    if (site.credentials.encrypted_password) {
      (void)storage::login_decrypt_with_key(*app->services.login, site.server, site.credentials);
    }
    site.credentials.logon_type = core::LogonType::Password;
    site.credentials.password = fresh_secret();
    unsaved.insert(site.credentials.password);
    connect(site);
  }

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

  // --- Another computer's files ---------------------------------------------------------------

  // A file as the program on another computer writes it, where passwords are kept as plain
  // text: its secrets are the run's once imported.
  fs::path other_computer_file(storage::XmlElement root) {
    const fs::path path = elsewhere.path() / ("import" + std::to_string(++made) + ".xml");
    EXPECT_TRUE(storage::xml_save_file(path, root));
    return path;
  }

  void import_file(const fs::path& path) {
    auto loaded = storage::xml_load_file(path);
    ASSERT_TRUE(loaded);
    gui_import_run(app->documents, app->services, app->dialogs, *loaded, import_choices(*loaded));
    settle();
  }

  void import_sites() {
    auto plain = core::options_store_new();
    storage::LoginStore lock(plain);
    storage::XmlElement root = storage::xml_new_root();
    std::vector<storage::SiteNode> nodes = {
        storage::SiteNode{password_site("imported" + std::to_string(made))},
        storage::SiteNode{password_site("imported" + std::to_string(made + 1))}};
    storage::sites_write_tree(root.append_child("Servers"), nodes, lock, *plain);
    import_file(other_computer_file(std::move(root)));
  }

  // Preferences from another computer that change how passwords are kept, and a proxy password.
  void import_settings() {
    storage::XmlElement root = storage::xml_new_root();
    storage::XmlElement& settings = root.append_child("Settings");
    const auto add = [&](OptionId id, std::string value) {
      storage::XmlElement& setting =
          storage::xml_append_text_child(settings, "Setting", std::move(value));
      setting.set_attribute("name", std::string(core::options_definition(id).name));
    };
    add(OptionId::SavePasswords, std::to_string(pick(3)));
    if (pick(2) == 0) add(OptionId::PromptPasswordSave, std::to_string(pick(2)));
    if (pick(4) == 0) add(OptionId::KioskMode, std::to_string(pick(2)));
    add(OptionId::ProxyPassword, fresh_secret());
    import_file(other_computer_file(std::move(root)));
  }

  void import_queue() {
    auto plain = core::options_store_new();
    storage::LoginStore lock(plain);
    storage::SavedQueueGroup group = testing::queue_group(closed_port, 1);
    group.site = password_site("");
    group.entries[0].local_file = (home.path() / ("imported" + std::to_string(made))).string();
    const std::vector<storage::SavedQueueGroup> groups = {std::move(group)};
    storage::XmlElement root = storage::xml_new_root();
    root.append_child(storage::queue_write_element(groups, lock, *plain));
    import_file(other_computer_file(std::move(root)));
  }

  // Everything exported to a file in the home folder, on the user's word.
  void export_all() {
    ExportDialogState state;
    state.ticked = {true, true, true, true};
    const storage::XmlElement root =
        export_build(state, app->documents, app->services, app->workspace);
    const fs::path path = home.path() / ("export" + std::to_string(++made) + ".xml");
    ASSERT_TRUE(export_write(path, root));
    exports.insert(path);
    fresh_export = path;
  }

  // --- What goes wrong ------------------------------------------------------------------------

  // The files that keep secrets.
  static constexpr std::array<std::string_view, 3> kSecretFiles = {"sites.xml", "recentservers.xml",
                                                                   "queue.xml"};

  // Quit, and one of the files is damaged before the next start (a disk, a crash mid-copy).
  void damaged_at_start() {
    (void)gui_save_state(app->services, app->documents, app->workspace);
    session.reset();
    app.reset();
    const fs::path path = dir.path() / kSecretFiles[pick(kSecretFiles.size())];
    if (fs::exists(path)) {
      // Cut between two tags, so that what is left of every item is the item as written.
      const std::string text = test::read_file(path);
      test::write_file(path, text.substr(0, text.rfind('<', text.size() * 2 / 3)) + "<<<");
    }
    failures_expected = true;
    restart();
    failures_expected = false;
  }

  // A change in Preferences while one of the files cannot be written: that file alone may keep
  // its secrets as it kept them before, its copies may not; once the way is clear the quit
  // writes it.
  void failed_reseal() {
    const fs::path blocked = dir.path() / kSecretFiles[pick(kSecretFiles.size())];
    const fs::path blocker = fs::path(blocked.string() + "~");
    fs::create_directories(blocker / "in-the-way");
    failures_expected = true;
    choose_in_preferences();
    failures_expected = false;
    if (HasFatalFailure()) return;
    not_written = blocked;
    for (const std::string& line : findings()) {
      ADD_FAILURE() << "while " << blocked.filename() << " could not be written: " << line;
    }
    not_written.reset();
    fs::remove_all(blocker);
    quit();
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

  // Every file the program wrote: the settings folder and the home folder, all the way down,
  // exports only in the step that wrote them.
  std::vector<fs::path> written_files() {
    std::vector<fs::path> files;
    for (const fs::path& root : {dir.path(), home.path()}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path() == not_written) continue;
        if (exports.contains(entry.path()) && entry.path() != fresh_export) continue;
        files.push_back(entry.path());
      }
    }
    fresh_export.reset();
    return files;
  }

  // What is wrong with the folders now, one line per finding.
  std::vector<std::string> findings() {
    std::vector<std::string> found;
    const std::string verifier =
        core::options_get_string(options(), OptionId::MasterPasswordEncryptor);
    const bool kept = passwords_kept();
    const bool plain_allowed = kept && verifier.empty();
    const bool sealed_allowed = kept && !verifier.empty();
    storage::LoginStore* key = current_key();
    const std::string salt_text = verifier.substr(0, verifier.find(':'));
    static const std::regex sealed(R"(<(\w+)([^>]*)encoding="crypt"([^>]*)>([^<]*)<)");
    static const std::regex salt(R"re(salt="([^"]*)")re");
    static const std::regex verifiers(R"(name="Master password encryptor">([^<]*)<)");
    const fs::path log_file = home.path() / "quillon.log";
    for (const fs::path& path : written_files()) {
      const std::string name = fs::relative(path, path.parent_path().parent_path()).string();
      const std::string text = test::read_file(path);
      for (const std::string& secret : secrets) {
        const bool forbidden = !plain_allowed || unsaved.contains(secret) || path == log_file;
        if (forbidden) {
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
        if ((*it)[4].length() == 0) continue;  // emptied: it keeps nothing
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
        } else if (unsaved.contains(credentials.password)) {
          found.push_back(where + " keeps " + credentials.password + ", which was never saved");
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
      {"connect with a password not saved", &SecretsRun::connect_unsaved},
      {"queue a transfer", &SecretsRun::queue_item},
      {"forget the master password", &SecretsRun::forget_master},
      {"import sites", &SecretsRun::import_sites},
      {"import preferences", &SecretsRun::import_settings},
      {"import a queue", &SecretsRun::import_queue},
      {"export everything", &SecretsRun::export_all},
      {"a damaged file at start", &SecretsRun::damaged_at_start},
      {"a failed write during a change of how passwords are kept", &SecretsRun::failed_reseal},
      {"quit and start again", &SecretsRun::quit},
  };
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 20u, 31u}) {
    // Each run starts from an empty settings folder.
    session.reset();
    app.reset();
    std::vector<fs::path> left;
    for (const fs::path& root : {dir.path(), home.path(), elsewhere.path()}) {
      for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path());
    }
    for (const fs::path& path : left) fs::remove_all(path);
    random.seed(seed);
    master.reset();
    secrets.clear();
    unsaved.clear();
    exports.clear();
    restart();
    std::string history;
    for (int n = 0; n < 32; ++n) {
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
