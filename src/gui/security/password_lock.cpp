/*
 * Decides how server passwords are kept, opens the lock on them, and rewrites the files that hold
 * them when that choice or the key changes. The setup window stores the choice and the unlock
 * window checks a password, then hands control to the purpose it was opened for. Erasing, changing
 * the password and choosing anew all end in gui_rewrite_secret_files, which writes the settings
 * first and the other files after them. Work that finds the secrets locked opens the unlock window
 * with itself as the purpose and starts again from there. The login store and options in
 * AppServices are shared by all these steps.
 */
#include "gui/security/password_lock.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>

#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/persist.hpp"
#include "storage/login.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/sealed_option.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

constexpr std::size_t kMinLockPassword = 8;
constexpr std::string_view kQueueSaveTitle = "Error saving queue";

// The password and the opened site as the purpose is handed them after the window's frame:
// overwritten when the hand-over is dropped.
struct HeldPassword {
  std::string text;
  explicit HeldPassword(std::string_view given) : text(given) {}
  // Declaring the copy constructor leaves the type without an implicit move, so passing it on
  // makes copies. That is intended to be harmless: the destructor overwrites the text of each
  // copy.
  HeldPassword(const HeldPassword&) = default;
  HeldPassword& operator=(const HeldPassword&) = delete;
  ~HeldPassword() { wipe_secret(text); }
  operator std::string_view() const { return text; }  // NOLINT: handed on as the password
};
struct OpenedSite {
  core::Site site;
  OpenedSite(const OpenedSite&) = default;
  explicit OpenedSite(core::Site given) : site(std::move(given)) {}
  OpenedSite& operator=(const OpenedSite&) = delete;
  // Overwrites the plain password; the other fields of the site are released in the ordinary way.
  // As with HeldPassword, passing the struct on copies it, and each copy cleans up after itself.
  ~OpenedSite() { wipe_secret(site.credentials.password); }
  operator const core::Site&() const { return site; }  // NOLINT: handed on as the site
};

// Whatever the purpose needs once the lock is open or erased.
PartsCallback<> purpose_given(UnlockPurpose purpose, std::string_view password) {
  if (auto* connect = std::get_if<UnlockForConnect>(&purpose)) {
    PartsCallback<> then;
    // With no connect callback the result stays empty and there is nothing for the caller to run,
    // but the password below is still overwritten.
    if (connect->connect) {
      then = with_arguments(std::move(connect->connect), OpenedSite(connect->site),
                            std::move(connect->remote_path));
    }
    // Has to come after OpenedSite has taken its copy of the site; done earlier, the connection
    // would be handed an overwritten password.
    wipe_secret(connect->site.credentials.password);
    return then;
  }
  // An action that holds no callback falls through to the empty result. After an erase the action
  // does run, with an empty password.
  if (auto* action = std::get_if<UnlockAction>(&purpose); action && *action) {
    return with_arguments(std::move(*action), HeldPassword(password));
  }
  return {};
}

// The single-choice card of the offer.
void choice_card(Ui& ui, std::int64_t& choice) {
  // The numbers are stored as they are in the SavePasswords option, so they must keep their
  // meaning even if the rows are reordered. 2 is the choice that requires a lock password.
  constexpr std::array<std::pair<std::int64_t, std::string_view>, 3> kChoices = {{
      {1, "Keep them"},
      {2, "Keep them, locked"},
      {0, "Never keep them"},
  }};
  for (const auto& [value, label] : kChoices) {
    const std::string text(label);
    // The click counts only while the window is enabled, so a choice can't change underneath
    // another dialog.
    if (ImGui::RadioButton(text.c_str(), choice == value) && ui.enabled()) choice = value;
    ui.record_last(label, WidgetRole::NavItem, choice == value);
  }
}

}  // namespace

std::optional<std::string> gui_check_new_password(std::string_view first, std::string_view second) {
  // Counts Unicode characters, not bytes: "пароль12" takes 14 bytes in UTF-8 but has 8 characters
  // and passes, while "pass123" has 7 and is refused. Length is reported before a mismatch.
  if (core::utf8_scalar_count(first) < kMinLockPassword) {
    return "Use at least " + std::to_string(kMinLockPassword) + " characters.";
  }
  if (first != second) return "Those two don't match.";
  return std::nullopt;
}

// --- "Keep passwords?" -----------------------------------------------------------------------

LockSetupModel::~LockSetupModel() {
  wipe_secret(first);
  wipe_secret(second);
}

bool password_lock_offer_due(const core::Options& options) {
  return storage::password_choice_pending(options);
}

void gui_should_offer_password_lock(const core::Options& options, DialogStack& dialogs,
                                    PartsCallback<> after) {
  // When no choice is due, the function returns without running or keeping `after`; the callback
  // is tied to the window alone.
  if (!password_lock_offer_due(options)) return;
  // Together with the max below this limits the preselected row to 0 or 1: a stored 2 becomes 1, a
  // stored -1 becomes 0. "Keep them, locked" is thus never preselected and has to be picked by the
  // user.
  const std::int64_t choice =
      std::min<std::int64_t>(core::options_get_int(options, OptionId::SavePasswords), 1);
  gui_push_dialog(dialogs, std::make_unique<LockSetupWindow>(std::max<std::int64_t>(choice, 0),
                                                             std::move(after)));
}

bool lock_setup_done(UserDocuments& documents, AppServices& services, Workspace& workspace,
                     DialogStack& dialogs, LockSetupModel& model) {
  // Both checks in this branch come before any option is changed, so a refused password or a
  // failed login store leaves the earlier choice in force. The reason goes into model.error and
  // false keeps the window open.
  if (model.choice == 2) {
    if (auto refusal = gui_check_new_password(model.first, model.second)) {
      model.error = std::move(refusal);
      return false;
    }
    auto set = storage::login_set_master_password(*services.login, model.first);
    if (!set) {
      model.error = std::move(set.error());
      return false;
    }
  }
  // Done for each choice, because the user may have typed a password under "Keep them, locked" and
  // then picked another row.
  wipe_secret(model.first);
  wipe_secret(model.second);
  // The options must be set before the rewrite below, which passes them to the storage functions
  // that write the files.
  core::options_set_int(*services.options, OptionId::SavePasswords, model.choice);
  core::options_set_int(*services.options, OptionId::PromptPasswordSave, 1);
  gui_rewrite_secret_files(documents, services, workspace, dialogs);
  return true;
}

bool LockSetupWindow::draw(Ui& ui, UserDocuments& documents, AppServices& services,
                           Workspace& workspace, DialogStack& dialogs) {
  ImGui::Dummy(ImVec2(Ui::pt(440), 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + Ui::pt(440));
  gui_prompt_heading(ui,
                     "Quillon can keep your server passwords, so reconnecting later is one click. "
                     "You can change this any time in Preferences.");
  ImGui::PopTextWrapPos();
  choice_card(ui, model_.choice);
  ui.space(6);
  if (model_.choice == 2) {
    gui_password_row(ui, "Lock with", model_.first);
    gui_password_row(ui, "Once more", model_.second);
    gui_hint_row(ui, "");
  }
  if (model_.error) gui_error_row(ui, "", *model_.error);
  constexpr std::array<std::string_view, 2> kButtons = {"Done", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, false);
  if (!pressed) return false;
  // "Cancel" closes the window without storing a choice and without running after_. Whatever was
  // typed is overwritten by the model's destructor.
  if (*pressed == 1) return true;
  if (!lock_setup_done(documents, services, workspace, dialogs, model_)) return false;
  // Handed over to run after the window's frame instead of being called in the middle of drawing.
  if (after_) then(std::move(after_));
  return true;
}

// Gives the answer held in the model without a button press and takes the same path as "Done". The
// difference is that it has the whole state at hand, so it calls the callback directly.
bool LockSetupWindow::answer(AppState& state) {
  if (!lock_setup_done(window_part<UserDocuments>(state), window_part<AppServices>(state),
                       window_part<Workspace>(state), window_part<DialogStack>(state), model_)) {
    return false;
  }
  // after_ is emptied before the call, so the callback can't run a second time, even if it leads
  // back to this window.
  if (PartsCallback<> after = std::exchange(after_, nullptr)) after(state);
  return true;
}

// --- "Unlock passwords" ----------------------------------------------------------------------

UnlockModel::~UnlockModel() { wipe_secret(password); }

UnlockResult unlock_attempt(AppServices& services, UnlockModel& model) {
  storage::LoginStore& login = *services.login;
  bool right = false;
  if (auto* connect = std::get_if<UnlockForConnect>(&model.purpose)) {
    // For a waiting connection the password is tried on the site's own credentials.
    right = storage::login_decrypt_with_password(login, connect->site.server,
                                                 connect->site.credentials, model.password)
                .has_value();
    // With nothing locked in the site itself (a proxy password is what waits), the password
    // has to open the lock.
    if (right && !storage::login_is_unlocked(login)) {
      right = storage::login_verify_master_password(login, model.password);
    }
    // Kept for the session only when the user asked for it and after both checks above have
    // passed.
    if (right && model.stay_unlocked) {
      storage::login_remember_session(login, connect->site.server, connect->site.credentials);
    }
  } else {
    right = storage::login_verify_master_password(login, model.password);
  }
  if (!right) {
    // The purpose stays in the model, so the user can try again in the same window with an empty
    // field.
    wipe_secret(model.password);
    model.error = std::string(kWrongLockPassword);
    return {};
  }
  // From here on the model gives up both the password and the purpose, so the hand-over happens
  // once. The purpose is replaced by an empty action, which also keeps a later dismiss from
  // reporting that the connection was not made.
  std::string entered = std::move(model.password);
  model.password.clear();
  UnlockPurpose purpose = std::move(model.purpose);
  model.purpose = UnlockAction{};
  UnlockResult unlocked{UnlockOutcome::Unlocked, purpose_given(std::move(purpose), entered)};
  // purpose_given has made its own copy by now if the purpose needed one, so this local one can be
  // overwritten.
  wipe_secret(entered);
  return unlocked;
}

PartsCallback<> unlock_erase_confirmed(UserDocuments& documents, AppServices& services,
                                       Workspace& workspace, DialogStack& dialogs,
                                       UnlockPurpose purpose) {
  gui_erase_saved_passwords(documents, services, workspace, dialogs);
  // The waiting site is a copy held by the purpose, outside the documents and the queue that were
  // just erased, so its secrets are removed separately. The connection then goes ahead without a
  // saved password.
  if (auto* connect = std::get_if<UnlockForConnect>(&purpose)) {
    wipe_secret(connect->site.credentials.password);
    connect->site.credentials.encrypted_password.reset();
  }
  return purpose_given(std::move(purpose), {});
}

bool UnlockWindow::draw(Ui& ui, AppServices& services, Workspace& workspace, DialogStack& dialogs) {
  constexpr float kColumn = 420;
  ImGui::Dummy(ImVec2(Ui::pt(kColumn), 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + Ui::pt(kColumn));
  if (const auto* connect = std::get_if<UnlockForConnect>(&model_.purpose)) {
    gui_prompt_heading(ui, "Your saved passwords are locked. Unlock them to connect.");
    gui_server_card(ui, connect->site.name, core::gui_tab_address_text(connect->site.server, false),
                    connect->site.credentials.user);
  } else {
    gui_prompt_heading(ui,
                       "Unlock with your current password before changing how passwords are kept.");
  }
  ImGui::PopTextWrapPos();
  // Focus goes to the password field once, and not while the erase mark has switched that field
  // off.
  const bool focus = !model_.focus_given && ui.enabled() && !model_.erase;
  if (focus) {
    ImGui::SetKeyboardFocusHere();
    model_.focus_given = true;
  }
  ImGui::BeginDisabled(model_.erase);
  {
    // ImGui's disabled state and the flag carried by Ui are separate, so both are set for the
    // password row. The copy confines the change to this row; the check boxes below stay usable
    // and the erase mark can be taken back.
    Ui field = ui.with_enabled(ui.enabled() && !model_.erase);
    gui_password_row(field, "Password", model_.password);
  }
  ImGui::EndDisabled();
  if (model_.error) gui_error_row(ui, "", *model_.error);
  gui_check_row(ui, "Stay unlocked until Quillon quits", model_.stay_unlocked);
  gui_check_row(ui, "Forgotten it? Erase every password it locks", model_.erase);
  const std::array<std::string_view, 2> buttons = {model_.erase ? "Erase" : "Unlock", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, buttons, true);
  if (!pressed) return false;
  if (*pressed == 1) {
    // Logs that a waiting connection was given up before the window goes away.
    dismiss(services, workspace, dialogs);
    return true;
  }
  if (!model_.erase) {
    UnlockResult result = unlock_attempt(services, model_);
    if (result.then) then(std::move(result.then));
    // A wrong password returns false, so the window stays and shows the error on its next frame.
    return result.outcome == UnlockOutcome::Unlocked;
  }
  // The password isn't needed for erasing. It is overwritten before the confirmation opens.
  wipe_secret(model_.password);
  // This window closes before the question is answered, so the purpose moves into a holder that
  // the reply's callback keeps alive. If it stayed in model_, it would be gone with the window by
  // the time the user says yes.
  auto purpose = std::make_shared<UnlockPurpose>(std::move(model_.purpose));
  model_.purpose = UnlockAction{};
  gui_ask(dialogs, "Erase saved passwords?",
          "Every saved password and the lock itself will be erased. There's no undo.",
          MessageBoxButtons::YesNo,
          with_parts_then<UserDocuments, AppServices, Workspace, DialogStack>(
              [purpose](UserDocuments& documents, AppServices& now, Workspace& tabs,
                        DialogStack& stack, MessageBoxReply reply) -> PartsCallback<> {
                // Any other reply erases nothing and drops the purpose.
                if (reply != MessageBoxReply::Yes) return {};
                return unlock_erase_confirmed(documents, now, tabs, stack, std::move(*purpose));
              }));
  return true;
}

void UnlockWindow::dismiss(AppServices& services, Workspace& workspace, DialogStack& dialogs) {
  (void)dialogs;
  // Cancelled: a connection waiting for the lock is not made.
  if (std::holds_alternative<UnlockForConnect>(model_.purpose)) {
    // Clearing the purpose means a second dismiss finds no connection and logs nothing more.
    model_.purpose = UnlockAction{};
    gui_log(services, workspace, core::LogKind::Status,
            "Not connected: the saved passwords stayed locked.");
  }
}

void gui_open_password_unlock_for_connect(DialogStack& dialogs, std::uint64_t asked_for_session,
                                          const core::Site& site,
                                          std::optional<core::ServerPath> remote_path,
                                          ConnectSite connect) {
  auto dialog = std::make_unique<UnlockWindow>(
      UnlockForConnect{site, std::move(remote_path), std::move(connect)});
  // Set while the window is still held here, since the push below gives up ownership.
  dialog->set_asked_for_session(asked_for_session);
  gui_push_dialog(dialogs, std::move(dialog));
}

void gui_open_password_unlock_with_action(DialogStack& dialogs, UnlockAction action) {
  gui_push_dialog(dialogs, std::make_unique<UnlockWindow>(std::move(action)));
}

void gui_open_password_unlock(DialogStack& dialogs) {
  gui_open_password_unlock_with_action(
      dialogs, with_parts<UserDocuments, AppServices, DialogStack>(
                   [](UserDocuments& documents, AppServices& services, DialogStack& stack,
                      std::string_view) { gui_save_sites(documents, services, stack); }));
}

void gui_save_sites(const UserDocuments& documents, AppServices& services, DialogStack& dialogs) {
  // Saving again is the whole purpose of this step: a failure is shown to the user and the sites
  // in memory remain as they are.
  if (auto saved = storage::sites_save(documents.sites, *services.login, *services.options);
      !saved) {
    gui_message_box(dialogs, "Sites", std::move(saved.error()));
  }
}

namespace {

// What a file the new way of keeping passwords could not reach still holds, and when it is
// tried again: every later save of it and the quit write it whole.
constexpr std::string_view kNotResealed =
    " Until it can be written, it keeps its passwords as they were kept before this change. "
    "Quillon tries again the next time it saves the file, and when it quits.";

// The copies beside each file (its backup, a damaged one set aside) follow the new way of
// keeping passwords as the storage layer writes the file, even when the file itself fails.
bool report_resealed(DialogStack& dialogs, std::string_view title,
                     std::expected<void, std::string> saved) {
  // The result lets the caller decide whether to go on: a failed settings file stops the rewrite,
  // while failures of the other files are reported one by one.
  if (saved) return true;
  gui_message_box(dialogs, title, std::move(saved.error()) + std::string(kNotResealed));
  return false;
}

bool secrets_need_unlock(const AppServices& services) {
  return storage::settings_secrets_need_unlock(*services.options, services.login.get());
}

}  // namespace

bool gui_save_settings(AppServices& services, DialogStack& dialogs, bool choice_made) {
  // False here means that the save is put off, not that it failed. The same call is repeated from
  // the unlock window with the same choice_made; if the user cancels there, the settings stay
  // unsaved.
  if (secrets_need_unlock(services)) {
    gui_open_password_unlock_with_action(
        dialogs, with_parts<AppServices, DialogStack>(
                     [choice_made](AppServices& later, DialogStack& stack, std::string_view) {
                       gui_save_settings(later, stack, choice_made);
                     }));
    return false;
  }
  // A proxy password typed before "Keep passwords?" was answered is kept once it is.
  if (!choice_made && storage::password_choice_pending(*services.options) &&
      std::ranges::any_of(storage::kSecretOptions, [&](OptionId id) {
        return !core::options_get_string(*services.options, id).empty();
      })) {
    // The question is only put on the dialog stack, and the save below goes on without waiting for
    // it. Answering it saves the settings again through lock_setup_done. Passing choice_made as
    // true skips the question.
    gui_should_offer_password_lock(*services.options, dialogs);
  }
  if (auto saved = storage::settings_save(*services.options, services.login.get()); !saved) {
    gui_message_box(dialogs, "Settings", std::move(saved.error()));
    return false;
  }
  return true;
}

void gui_rewrite_secret_files(UserDocuments& documents, AppServices& services, Workspace& workspace,
                              DialogStack& dialogs) {
  if (secrets_need_unlock(services)) {
    // The whole rewrite starts over once the lock is open, so no file has been written at this
    // point. Cancelling the unlock leaves the files as they were.
    gui_open_password_unlock_with_action(
        dialogs, with_parts<UserDocuments, AppServices, Workspace, DialogStack>(
                     [](UserDocuments& d, AppServices& s, Workspace& w, DialogStack& stack,
                        std::string_view) { gui_rewrite_secret_files(d, s, w, stack); }));
    return;
  }
  // Without the new verifier on disk, nothing may be written under the key it stands for.
  if (!report_resealed(dialogs, "Settings",
                       storage::settings_save(*services.options, services.login.get()))) {
    return;
  }
  const storage::LoginStore& login = *services.login;
  const core::Options& options = *services.options;
  // Results are ignored from here on: a sites file that can't be written must not keep the recent
  // servers and the queue from being rewritten. Each failure brings its own message.
  report_resealed(dialogs, "Sites", storage::sites_save(documents.sites, login, options));
  report_resealed(dialogs, "Recent connections",
                  storage::recent_servers_save(documents.recent_servers, login, options));
  // A queue that was never set up (no options) holds nothing to rewrite.
  if (workspace.queue.options == nullptr) return;
  report_resealed(dialogs, kQueueSaveTitle, queue::queue_save_file(workspace.queue, login));
}

void gui_erase_saved_passwords(UserDocuments& documents, AppServices& services,
                               Workspace& workspace, DialogStack& dialogs) {
  storage::LoginStore& login = *services.login;
  // Returns a result only because the walk over the site tree expects one; forgetting can't fail,
  // so the walk visits the whole tree.
  auto forget = [](core::Site& site) -> std::expected<void, std::string> {
    storage::server_forget_secrets(site.server, site.credentials);
    return {};
  };
  (void)storage::site_tree_try_for_each(documents.sites.own_sites, forget);
  // The lock and the session's remembered logins go before the rewrite at the end, so the files
  // are written from a login store that no longer has them.
  storage::login_remove_master_password(login);
  storage::login_clear_session(login);
  for (core::Site& site : documents.recent_servers) (void)forget(site);
  // The queue hands out its sites by value, so the cleaned list has to be given back below;
  // without that the queue would still hold the old secrets and write them out again.
  std::vector<core::Site> queued = queue::queue_sign_in_sites(workspace.queue);
  for (core::Site& site : queued) (void)forget(site);
  queue::queue_take_sign_in_sites(workspace.queue, std::move(queued));
  // 1 is "Keep them" in the choice card: passwords entered after the erase are kept without a
  // lock, even if the earlier choice was 2.
  core::options_set_int(*services.options, OptionId::SavePasswords, 1);
  gui_rewrite_secret_files(documents, services, workspace, dialogs);
}

void gui_master_password_change_reply(UserDocuments& documents, AppServices& services,
                                      Workspace& workspace, DialogStack& dialogs,
                                      std::string_view entered, std::string_view new_password,
                                      std::int64_t save_passwords) {
  // The recent servers and the queue's sign-ins keep their passwords under the same key: open
  // them too, so that none is left encrypted under a key that no longer exists.
  std::vector<core::Site> queued = queue::queue_sign_in_sites(workspace.queue);
  // Holds pointers into the recent servers and into queued, so neither list may grow or shrink
  // until the password change has returned. The pointers are not used once queued is moved back
  // into the queue.
  std::vector<core::Site*> others;
  for (core::Site& site : documents.recent_servers) others.push_back(&site);
  for (core::Site& site : queued) others.push_back(&site);
  auto changed = storage::login_change_master_password(*services.login, entered, new_password,
                                                       documents.sites.own_sites, others);
  // What was opened stays open in memory either way, as the sites do.
  queue::queue_take_sign_in_sites(workspace.queue, std::move(queued));
  // A failed change leaves the options and the files alone. The queue has its sites back already,
  // because that step comes before this test.
  if (!changed) {
    gui_message_box(dialogs, "Settings", std::move(changed.error()));
    return;
  }
  // Set after the change has succeeded and before the rewrite, which reads them.
  core::options_set_int(*services.options, OptionId::SavePasswords, save_passwords);
  core::options_set_int(*services.options, OptionId::PromptPasswordSave, 1);
  // The new salt and verifier reach settings.xml before the files re-encrypted under them, so
  // that a crash between the writes never leaves every saved password locked behind a verifier
  // that is not on disk; a failed settings write stops the rest.
  gui_rewrite_secret_files(documents, services, workspace, dialogs);
}

}  // namespace quillon::gui
