#pragma once
// The saved-password lock: the master password (kept only as a salt and a verifier in option
// "Master password encryptor"), the master key held while the lock is open, the encryption of
// saved passwords and secret parameters, and the sign-ins remembered for this run.
//
// Master key: Argon2id (version 0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes) over the master
// password and a 16-byte salt. Encrypted item: the master salt in Base64, and Base64 of a
// 24-byte nonce followed by the XChaCha20-Poly1305 ciphertext and tag.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "storage/site_tree.hpp"

namespace quillon::storage {

namespace detail {
struct LoginStoreAccess;
}

// The key of a remembered sign-in: the host with ASCII letters lowered, the protocol, the port
// and the user name as given.
struct LoginKey {
  std::string host;
  core::Protocol protocol = 0;
  std::uint16_t port = 0;
  std::string user;

  friend auto operator<=>(const LoginKey&, const LoginKey&) = default;
};

inline constexpr std::size_t kMinMasterPasswordLength = 8;
inline constexpr std::string_view kWrongMasterPassword =
    "That master password is wrong, so this item can't be decrypted.";
inline constexpr std::string_view kNoMasterPassword = "No master password has been set.";

// One per program, held by the window. Thread-safe: the remembered sign-ins and the key have
// a lock each, never held together.
class LoginStore {
 public:
  explicit LoginStore(core::OptionsPtr options);
  ~LoginStore();
  LoginStore(const LoginStore&) = delete;
  LoginStore& operator=(const LoginStore&) = delete;

  core::Options& options() const { return *options_; }

 private:
  friend struct detail::LoginStoreAccess;

  core::OptionsPtr options_;
  mutable std::mutex session_lock_;
  std::map<LoginKey, core::Credentials> session_;
  mutable std::mutex key_lock_;
  std::array<std::uint8_t, 32> key_{};
  bool has_key_ = false;
};

// Whether "Keep passwords?" is still unanswered: not in kiosk mode, option "Prompt password
// save" 0 and no master password set. Until it is answered, only the sites file (whose saving
// asks it first) may hold a password.
bool password_choice_pending(const core::Options& options);

// --- Master password -------------------------------------------------------------------------

// Option "Master password encryptor" is not empty.
bool has_master_password(const LoginStore& store);
// The master key is held.
bool login_is_unlocked(const LoginStore& store);
// Sets a new master password (at least 8 characters): new salt, new verifier in the option,
// and the lock open with the new key. Re-encrypts nothing itself.
std::expected<void, std::string> login_set_master_password(LoginStore& store,
                                                           std::string_view password);
// True when the password matches the stored verifier; the lock is then open, and so are the
// options settings.xml keeps sealed under it (the proxy passwords). Opening a site's password
// with the master password (login_decrypt_with_password) opens them too.
bool login_verify_master_password(LoginStore& store, std::string_view password);
// Empties the option, drops the options still sealed (nothing opens them any more) and wipes
// the held key.
void login_remove_master_password(LoginStore& store);
// Changes (new not empty) or removes (new empty) the master password. The old password must
// match when one is set. Every saved secret of the site tree and of `other_sites` (the recent
// servers, the queue's sites: everything else that a settings file keeps encrypted) is opened
// with the old password first, so that the next save writes it under the new key, or as plain
// Base64 after a removal ("Save passwords" then goes from 2 back to 1); so is every sealed
// option, which settings.xml then keeps under the new key or in clear. The first item that
// cannot be opened ends the call with its message and the master password stays as it was.
std::expected<void, std::string> login_change_master_password(
    LoginStore& store, std::string_view old_password, std::string_view new_password,
    std::vector<SiteNode>& site_tree, std::span<core::Site* const> other_sites = {});
// The option split at its first colon, both halves Base64-decoded: (salt, verifier).
std::optional<std::pair<std::string, std::string>> login_read_verifier(const LoginStore& store);

// --- Encryption ------------------------------------------------------------------------------

// Encrypts under the held key: `salt` = the master salt in Base64, `data` = the crypt text.
// Nothing when the lock is closed, the option is unreadable or the cipher refuses.
std::optional<core::EncryptedPassword> login_encrypt_text(const LoginStore& store,
                                                          std::string_view plain);
// Decrypts a crypt text with a key; the wrong-password message on any failure.
std::expected<std::string, std::string> login_decrypt_text(std::span<const std::uint8_t, 32> key,
                                                           std::string_view crypt_text);
// Encrypts a newly typed (or not yet encrypted) password into the encrypted form and empties
// the plain one. Fails with "No master password has been set." while no key is held.
std::expected<void, std::string> login_protect_credentials(const LoginStore& store,
                                                           core::Credentials& credentials);
// Opens a site's secrets with the held key; true when nothing encrypted is left afterwards.
bool login_decrypt_with_key(const LoginStore& store, core::Server& server,
                            core::Credentials& credentials);
// Opens a site's secrets with a typed master password (each distinct salt derived once). Opens
// the lock too when the password's salt is the master salt.
std::expected<void, std::string> login_decrypt_with_password(LoginStore& store,
                                                             core::Server& server,
                                                             core::Credentials& credentials,
                                                             std::string_view password);

// --- Sign-ins remembered for this run --------------------------------------------------------

LoginKey login_key_for_server(const core::Server& server, std::string_view user);
// Keeps a copy of the credentials when their password is not empty.
void login_remember_session(LoginStore& store, const core::Server& server,
                            const core::Credentials& credentials);
std::optional<core::Credentials> login_lookup_session(const LoginStore& store,
                                                      const core::Server& server,
                                                      std::string_view user);
void login_forget_session_entry(LoginStore& store, const core::Server& server,
                                std::string_view user);
void login_clear_session(LoginStore& store);

// --- Site-wide operations --------------------------------------------------------------------

using SiteVisitor = std::function<std::expected<void, std::string>(core::Site&)>;
// Visits every site of the list, folders' children where the folder stands; stops at the first
// failure and returns it.
std::expected<void, std::string> site_tree_try_for_each(std::vector<SiteNode>& entries,
                                                        const SiteVisitor& visit);
// Whether an extra setting of the protocol is kept as a secret: keys beginning with
// "crypt_password" and the descriptor's fields of the secret kind.
bool is_secret_setting(core::Protocol protocol, std::string_view key);
// Drops every saved secret of a site: password, encrypted password, secret parameters and
// secret extra settings; logon types Password and Account become Ask.
void server_forget_secrets(core::Server& server, core::Credentials& credentials);

}  // namespace quillon::storage
