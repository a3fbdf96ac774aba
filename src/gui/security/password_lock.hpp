#pragma once
// The windows around the saved-password lock: the one-time offer "Keep passwords?" (keep,
// keep locked under a lock password, or never keep), "Unlock passwords" before a locked
// password is used or before the way passwords are kept changes, and the erasing of every
// saved password when the lock password is forgotten. The cryptography is the login store's;
// typed passwords are wiped from the windows as soon as they have been used.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/options.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::storage {
class LoginStore;
}

namespace quillon::gui {

// The lock-password rule: at least 8 characters (Unicode scalar values), both entries equal.
std::optional<std::string> gui_check_new_password(std::string_view first, std::string_view second);

// --- "Keep passwords?" -----------------------------------------------------------------------

struct LockSetupModel {
  std::string first;
  std::string second;
  std::optional<std::string> error;
  std::int64_t choice = 1;  // option "Save passwords": 0 never, 1 keep, 2 keep locked
  ~LockSetupModel();
};

// Whether "Keep passwords?" is still to be asked: not in kiosk mode, not answered yet, and no
// lock set.
bool password_lock_offer_due(const core::Options& options);
// Opens "Keep passwords?" when it is due. `after` runs once it is answered with "Done".
void gui_should_offer_password_lock(const core::Options& options, DialogStack& dialogs,
                                    PartsCallback<> after = {});
// "Done": with choice 2 the rule, then the new lock password; on an error it is kept in the
// model and false returned. Then the options and every file that keeps passwords; true.
bool lock_setup_done(UserDocuments& documents, AppServices& services, Workspace& workspace,
                     DialogStack& dialogs, LockSetupModel& model);

class LockSetupWindow final
    : public PartsDialog<UserDocuments, AppServices, Workspace, DialogStack> {
 public:
  explicit LockSetupWindow(std::int64_t choice, PartsCallback<> after = {})
      : after_(std::move(after)) {
    model_.choice = choice;
  }
  std::string title() const override { return "Keep passwords?"; }
  LockSetupModel& model() { return model_; }
  // "Done" as the window's button gives it: the choice applied, then what waited for it. False
  // while the choice is refused (the window stays).
  bool answer(AppState& state);

 private:
  bool draw(Ui& ui, UserDocuments& documents, AppServices& services, Workspace& workspace,
            DialogStack& dialogs) override;

  LockSetupModel model_;
  PartsCallback<> after_;
};

// --- "Unlock passwords" ----------------------------------------------------------------------

// What unlocking is for: a connection to a site with a locked password, or an action given
// the entered password.
struct UnlockForConnect {
  core::Site site;
  std::optional<core::ServerPath> remote_path;
  ConnectSite connect;
};
// Given the entered password; built with with_parts.
using UnlockAction = PartsCallback<std::string_view>;
using UnlockPurpose = std::variant<UnlockForConnect, UnlockAction>;

struct UnlockModel {
  std::string password;
  UnlockPurpose purpose;
  std::optional<std::string> error;
  bool stay_unlocked = true;
  bool erase = false;
  bool focus_given = false;
  ~UnlockModel();
};

inline constexpr std::string_view kWrongLockPassword = "That isn't the right password. Try again.";

enum class UnlockOutcome : std::uint8_t { Open, Unlocked };
// What "Unlock" came to, and once unlocked the purpose handed what it needs (an action the
// password, a connection its opened site), to run after the window's frame.
struct UnlockResult {
  UnlockOutcome outcome = UnlockOutcome::Open;
  PartsCallback<> then;
};
// "Unlock": checks the password against the store; a right one lets the purpose go on; a
// wrong one keeps the window open with the error. The field is emptied either way.
UnlockResult unlock_attempt(AppServices& services, UnlockModel& model);
// After "Erase" was confirmed: forgets every saved password; the purpose goes on without one
// (the site's saved password dropped, the action given an empty password).
PartsCallback<> unlock_erase_confirmed(UserDocuments& documents, AppServices& services,
                                       Workspace& workspace, DialogStack& dialogs,
                                       UnlockPurpose purpose);

class UnlockWindow final : public PartsDialog<AppServices, Workspace, DialogStack> {
 public:
  explicit UnlockWindow(UnlockPurpose purpose) { model_.purpose = std::move(purpose); }
  std::string title() const override { return "Unlock passwords"; }
  UnlockModel& model() { return model_; }

 private:
  bool draw(Ui& ui, AppServices& services, Workspace& workspace, DialogStack& dialogs) override;
  // Closed without unlocking: a waiting connection is dropped with a line in the log.
  void dismiss(AppServices& services, Workspace& workspace, DialogStack& dialogs) override;

  UnlockModel model_;
};

// `asked_for_session`: the tab the connection is for, whose panes wait for the answer.
void gui_open_password_unlock_for_connect(DialogStack& dialogs, std::uint64_t asked_for_session,
                                          const core::Site& site,
                                          std::optional<core::ServerPath> remote_path,
                                          ConnectSite connect);
void gui_open_password_unlock_with_action(DialogStack& dialogs, UnlockAction action);
// Unlocks, then saves the sites file.
void gui_open_password_unlock(DialogStack& dialogs);

// Forgets every saved password (sites, the run's sign-ins, recent servers, the queue) and the
// lock itself, keeps passwords from now on in the clear, and rewrites every file that kept them.
void gui_erase_saved_passwords(UserDocuments& documents, AppServices& services,
                               Workspace& workspace, DialogStack& dialogs);
// Saves the sites file; a failure is shown in a message box "Sites".
void gui_save_sites(const UserDocuments& documents, AppServices& services, DialogStack& dialogs);
// Saves settings.xml; a failure is shown in a message box "Settings". A proxy password typed
// while the lock is closed cannot be kept encrypted: the unlock window opens first and the
// file is written once it is unlocked (on "Cancel" the password lives on for this run only).
// One typed while "Keep passwords?" is unanswered is not written: the question is asked, unless
// the same save answers it (`choice_made`: a way of keeping passwords picked in Preferences).
// True when the file was written now.
bool gui_save_settings(AppServices& services, DialogStack& dialogs, bool choice_made = false);
// After the master password or the way passwords are kept changed: every file that can hold a
// saved secret is written under the new way, and so is its backup. settings.xml (with the
// verifier) first; only once it is written, sites.xml, recentservers.xml and queue.xml, which
// are encrypted under the key settings.xml describes. Failures are shown in message boxes.
void gui_rewrite_secret_files(UserDocuments& documents, AppServices& services, Workspace& workspace,
                              DialogStack& dialogs);

// Changes or removes the master password once the current one was entered.
void gui_master_password_change_reply(UserDocuments& documents, AppServices& services,
                                      Workspace& workspace, DialogStack& dialogs,
                                      std::string_view entered, std::string_view new_password,
                                      std::int64_t save_passwords);

}  // namespace quillon::gui
