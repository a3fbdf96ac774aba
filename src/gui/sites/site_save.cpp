#include "gui/sites/site_save.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/descriptors.hpp"
#include "core/local_path.hpp"
#include "core/site_fields.hpp"
#include "core/unicode.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/tabs/connect.hpp"
#include "storage/login.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

using core::LogonType;
using core::OptionId;

bool blank(std::string_view text) { return core::trim_unicode_whitespace(text).empty(); }

bool needs_password(LogonType type) {
  return type == LogonType::Password || type == LogonType::Account;
}

// A site that cannot sign in without a password typed for it. A browser sign-in keeps its
// token where other sites keep a password, and needs none.
bool asks_for_password(const core::Site& site) {
  return needs_password(site.credentials.logon_type) &&
         !site_editor_browser_sign_in(site.server.protocol);
}

// A site whose entry in the sites file would carry a secret: a password its sign-in uses (the
// anonymous one is none), or a secret extra setting.
bool writes_secret(const core::Site* site) {
  const core::Credentials& credentials = site->credentials;
  const LogonType type = credentials.logon_type;
  if (!credentials.password.empty() && type != LogonType::Anonymous && type != LogonType::Ask &&
      type != LogonType::Interactive) {
    return true;
  }
  return std::ranges::any_of(site->server.extra_settings, [&](const auto& setting) {
    return !setting.second.empty() &&
           storage::is_secret_setting(site->server.protocol, setting.first);
  });
}

// Passwords go under the master password, the lock is closed, and a site of the user's tree
// holds a secret that could not be encrypted: writing now would leave it out of the file.
bool save_needs_unlock(const storage::SiteTrees& trees, const AppServices& services) {
  const storage::LoginStore& login = *services.login;
  if (core::options_get_int(*services.options, OptionId::SavePasswords) != 2 ||
      !storage::has_master_password(login) || storage::login_is_unlocked(login)) {
    return false;
  }
  return std::ranges::any_of(storage::sites_flatten(trees.own_sites), writes_secret);
}

std::optional<std::string> check_site(const SiteEditorBuffer& buffer, core::Site& site) {
  if (auto message = site_editor_apply_fields(buffer, site)) return message;
  const core::Protocol protocol = site.server.protocol;
  const core::ProtocolDescriptor& descriptor = core::protocol_descriptor(protocol);
  const core::Credentials& credentials = site.credentials;
  if (blank(site.server.host)) {
    // A service's fixed host fills a blank one, so that the saved site can be read back.
    const std::string_view fixed = core::protocol_default_host(protocol);
    if (fixed.empty()) return "Add the server address.";
    site.server.host = std::string(fixed);
  }
  if (auto message = core::check_required_site_fields(site.server)) return message;
  if (descriptor.asks_user && !site_editor_browser_sign_in(protocol) &&
      credentials.logon_type != LogonType::Anonymous && blank(credentials.user)) {
    return "Add a user name.";
  }
  if (credentials.logon_type == LogonType::Account && credentials.account.empty()) {
    return "Add an account name.";
  }
  if (credentials.logon_type == LogonType::KeyFile && credentials.key_file.empty()) {
    return "Pick a key file.";
  }
  const std::string& local = site.bookmark.local_dir;
  std::error_code error;
  if (!local.empty() && !std::filesystem::is_directory(core::expand_local_path(local), error)) {
    return "The folder on this computer doesn't exist.";
  }
  if (site.bookmark.sync_browsing && (local.empty() || !site.bookmark.remote_dir)) {
    return "Following folders on both sides needs a folder on this computer and one on the "
           "server.";
  }
  return std::nullopt;
}

bool is_secret(const core::Site& site, const std::string& key) {
  return storage::is_secret_setting(site.server.protocol, key);
}

// What "Connect" writes of a site: the secrets the application holds for it (what the last
// save wrote), not those typed in the window since, which only "Save" writes; a site that is
// new, or whose server or user changed, carries none. A method that needs a password the site
// then lacks becomes "Ask each time".
void keep_saved_secrets(core::Site& site, const core::Site* saved) {
  if (saved != nullptr &&
      (saved->server.protocol != site.server.protocol || saved->server.host != site.server.host ||
       saved->credentials.user != site.credentials.user)) {
    saved = nullptr;
  }
  core::Credentials& credentials = site.credentials;
  wipe_secret(credentials.password);
  credentials.encrypted_password.reset();
  credentials.secret_parameters.clear();
  std::erase_if(site.server.extra_settings,
                [&](const auto& setting) { return is_secret(site, setting.first); });
  if (saved != nullptr) {
    credentials.password = saved->credentials.password;
    credentials.encrypted_password = saved->credentials.encrypted_password;
    credentials.secret_parameters = saved->credentials.secret_parameters;
    for (const auto& [key, value] : saved->server.extra_settings) {
      if (is_secret(site, key)) site.server.extra_settings[key] = value;
    }
  }
  if (asks_for_password(site) && credentials.password.empty() && !credentials.encrypted_password) {
    core::credentials_set_logon_type(credentials, LogonType::Ask);
  }
}

// The user's tree as "Connect" writes it, each site found among the application's sites by the
// path it had when the window opened (the window renames nothing in that path until it saves).
void keep_saved_secrets(std::vector<storage::SiteNode>& tree,
                        std::vector<storage::SiteNode>& saved_tree) {
  std::map<std::string, const core::Site*> saved;
  for (const core::Site* site : storage::sites_flatten(saved_tree)) {
    if (!site->site_path.empty()) saved.emplace(site->site_path, site);
  }
  for (core::Site* site : storage::sites_flatten(tree)) {
    const auto found = site->site_path.empty() ? saved.end() : saved.find(site->site_path);
    keep_saved_secrets(*site, found != saved.end() ? found->second : nullptr);
  }
}

// Passwords are not kept: the selected site asks each time from now on, as the file keeps it.
void ask_each_time(core::Site& site) {
  if (!asks_for_password(site)) return;
  wipe_secret(site.credentials.password);
  site.credentials.encrypted_password.reset();
  core::credentials_set_logon_type(site.credentials, LogonType::Ask);
}

}  // namespace

bool site_passwords_kept(const core::Options& options) {
  return core::options_get_int(options, OptionId::SavePasswords) != 0 &&
         core::options_get_int(options, OptionId::KioskMode) != 1;
}

core::Site site_as_remembered(const core::Site& connected, const storage::SiteTrees& saved,
                              const core::Options& options) {
  core::Site remembered = connected;
  if (!connected.site_path.empty()) {
    const core::Site* found = nullptr;
    for (const core::Site* site : storage::sites_flatten(saved.own_sites)) {
      if (site->site_path == connected.site_path) found = site;
    }
    keep_saved_secrets(remembered, found);
  } else if (!site_passwords_kept(options) || storage::password_choice_pending(options)) {
    // Typed while nothing may be kept: a later answer to "Keep passwords?" is no answer for it.
    keep_saved_secrets(remembered, nullptr);
  }
  return remembered;
}

std::optional<std::string> site_manager_check(SiteManagerModel& model) {
  if (model.selection.tree != SiteTreeId::Own) return std::nullopt;
  core::Site* site = selected_site(model);
  if (site == nullptr) return std::nullopt;
  if (model.selection.kind == SiteSelectionKind::Place) {
    return site_editor_set_bookmark_remote_dir(model.buffer.server_folder_text, *site,
                                               model.selection.place_index);
  }
  return check_site(model.buffer, *site);
}

std::optional<core::Site> site_manager_connect_target(const SiteManagerModel& model) {
  const core::Site* site = selected_site(model);
  if (site == nullptr) return std::nullopt;
  core::Site target = *site;
  if (model.selection.kind == SiteSelectionKind::Place &&
      model.selection.place_index < target.bookmarks.size()) {
    const core::Bookmark& place = target.bookmarks[model.selection.place_index];
    target.bookmark.local_dir = place.local_dir;
    target.bookmark.remote_dir = place.remote_dir;
    target.bookmark.sync_browsing = place.sync_browsing;
    target.bookmark.directory_comparison = place.directory_comparison;
  }
  return target;
}

SiteSaveOutcome site_manager_save(SiteManagerModel& model, AppServices& services,
                                  UserDocuments& documents, DialogStack& dialogs, bool connect) {
  core::Options& options = *services.options;
  const bool kept = site_passwords_kept(options);
  const bool answered = std::exchange(model.typed_secrets_answered, false);
  const bool something = model.selection.kind != SiteSelectionKind::Nothing;
  if (something && selected_site(model) == nullptr && connect) return {};
  if (something) {
    if (auto message = site_manager_check(model)) {
      gui_message_box(dialogs, kSiteNeedsFix, std::move(*message));
      return {};
    }
  }
  std::optional<core::Site> target = connect ? site_manager_connect_target(model) : std::nullopt;
  if (connect && something && !target) return {};
  // The working copy as it would be kept, the secrets typed in the window included. The window
  // keeps its own copy as it is until the write is done.
  storage::SiteTrees typed = model.trees;
  if (!kept && model.selection.tree == SiteTreeId::Own && something) {
    // The site connects once with the password typed, kept in memory only, and asks each time
    // from then on.
    if (storage::SiteNode* node = site_tree_resolve(typed.own_sites, model.selection.path)) {
      if (core::Site* site = node->site()) ask_each_time(*site);
    }
    if (target && asks_for_password(*target) && target->credentials.password.empty()) {
      core::credentials_set_logon_type(target->credentials, LogonType::Ask);
    }
  }
  // What is written: that copy, with the saved secrets instead when connecting, unless the save
  // comes back from "Keep passwords?", which was asked about those typed.
  storage::SiteTrees written = typed;
  if (connect && !answered) keep_saved_secrets(written.own_sites, documents.sites.own_sites);
  if (save_needs_unlock(written, services)) {
    // The save waits for the lock; on "Cancel" the edits stay in the window.
    gui_open_password_unlock_with_action(
        dialogs, with_parts<>([cell = model.save_after_unlock, connect](std::string_view) {
          *cell = SaveAfterAnswer{.connect = connect};
        }));
    return {};
  }

  if (password_lock_offer_due(options) &&
      std::ranges::any_of(storage::sites_flatten(typed.own_sites), writes_secret)) {
    // Nothing secret is written before "Keep passwords?" is answered, whichever site of the
    // window holds it and whether the window saves or connects: the save runs again after
    // "Done", with the answer, which then decides for the secrets typed; on "Cancel" the edits
    // stay in the window.
    gui_should_offer_password_lock(
        options, dialogs, with_parts<>([cell = model.save_after_unlock, connect] {
          *cell = SaveAfterAnswer{.connect = connect, .keep_passwords_answered = true};
        }));
    return {};
  }

  storage::sites_assign_paths(written);
  auto stored = storage::sites_save(written, *services.login, options);
  if (!stored) {
    gui_message_box(dialogs, "Couldn't save",
                    "Your changes to Sites weren't written to disk. " + stored.error());
    return {};
  }
  storage::sites_assign_paths(model.trees);
  if (const core::Site* site = selected_site(model)) {
    core::options_set_string(options, OptionId::SitemanagerLastSelected, site->site_path);
    // A site new in this save has its path only now: the tab it connects names it by it.
    if (target) target->site_path = site->site_path;
  }
  documents.sites = std::move(written);
  documents.load_failed.erase(SettingsFile::Sites);
  SiteSaveOutcome saved{.close = true, .then = {}};
  if (target) {
    saved.then = with_parts<AppServices, SessionRegistry, Workspace, DialogStack>(
        [site = std::move(*target)](AppServices& now, SessionRegistry& sessions,
                                    Workspace& workspace, DialogStack& stack) {
          gui_connect_site(now, sessions, workspace, stack, site, site.bookmark.remote_dir);
        });
  }
  return saved;
}

}  // namespace quillon::gui
