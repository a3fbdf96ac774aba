#include "storage/login.hpp"

#include <sodium.h>

#include <cstring>
#include <deque>

#include "core/descriptors.hpp"
#include "core/unicode.hpp"
#include "storage/detail/codec.hpp"
#include "storage/sealed_option.hpp"

namespace quillon::storage {

using core::OptionId;
using detail::Key32;

namespace detail {

// The store's key slot: copied, replaced and wiped only under its lock.
struct LoginStoreAccess {
  static std::optional<Key32> copy_key(const LoginStore& store) {
    std::lock_guard lock(store.key_lock_);
    if (!store.has_key_) return std::nullopt;
    Key32 copy;
    copy.bytes = store.key_;
    return copy;
  }
  static void hold_key(LoginStore& store, const Key32& key) {
    std::lock_guard lock(store.key_lock_);
    wipe(store.key_.data(), store.key_.size());
    store.key_ = key.bytes;
    store.has_key_ = true;
  }
  static void drop_key(LoginStore& store) {
    std::lock_guard lock(store.key_lock_);
    wipe(store.key_.data(), store.key_.size());
    store.has_key_ = false;
  }
  static bool has_key(const LoginStore& store) {
    std::lock_guard lock(store.key_lock_);
    return store.has_key_;
  }
  static std::mutex& session_lock(const LoginStore& store) { return store.session_lock_; }
  static std::map<LoginKey, core::Credentials>& session(LoginStore& store) {
    return store.session_;
  }
  static const std::map<LoginKey, core::Credentials>& session(const LoginStore& store) {
    return store.session_;
  }
};

}  // namespace detail

using Access = detail::LoginStoreAccess;

namespace {

// The fixed label hashed before the key to make the verifier; exactly 32 ASCII characters.
constexpr std::string_view kVerifierLabel = "Quillon master password verifier";
static_assert(kVerifierLabel.size() == 32);

constexpr unsigned long long kArgonPasses = 2;
constexpr std::size_t kArgonMemoryBytes = 19456u * 1024u;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);

std::string key_derivation_message(std::string_view reason) {
  return "Key derivation failed: " + std::string(reason);
}

std::expected<Key32, std::string> derive_key(std::string_view password, std::string_view salt) {
  if (!detail::crypto_ready()) return std::unexpected(key_derivation_message("no crypto library"));
  if (salt.size() != crypto_pwhash_SALTBYTES) {
    return std::unexpected(key_derivation_message("the salt is not 16 bytes long"));
  }
  Key32 key;
  if (crypto_pwhash(key.bytes.data(), key.bytes.size(), password.data(), password.size(),
                    reinterpret_cast<const unsigned char*>(salt.data()), kArgonPasses,
                    kArgonMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(key_derivation_message("out of memory"));
  }
  return key;
}

std::array<std::uint8_t, 32> make_verifier(const Key32& key) {
  std::array<std::uint8_t, 64> input{};
  std::memcpy(input.data(), kVerifierLabel.data(), 32);
  std::memcpy(input.data() + 32, key.bytes.data(), 32);
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), input.data(), input.size());
  detail::wipe(input.data(), input.size());
  return out;
}

bool constant_time_equal(std::string_view a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ b[i]);
  }
  return diff == 0;
}

std::optional<std::string> master_salt_text(const LoginStore& store) {
  auto verifier = login_read_verifier(store);
  if (!verifier) return std::nullopt;
  return detail::base64_encode(verifier->first);
}

// Applies a decrypted secret parameter to the server's extra settings.
void set_plain_parameter(core::Server& server, const std::string& key, const std::string& value) {
  core::server_set_extra_setting(server, key, value);
}

// Opens the options that settings.xml keeps sealed: an item under the master salt with the held
// key, any other with a key derived from `password` when one is given (an item left under an
// earlier salt of the same password). The first item that cannot be opened ends the call;
// items no key opens stay sealed.
std::expected<void, std::string> open_sealed_options(
    LoginStore& store, std::optional<std::string_view> password = std::nullopt) {
  const auto key = Access::copy_key(store);
  const auto salt_text = key ? master_salt_text(store) : std::nullopt;
  for (const OptionId id : kSecretOptions) {
    const auto item = sealed_value_parse(core::options_get_string(store.options(), id));
    if (!item) continue;
    std::expected<std::string, std::string> plain = std::unexpected(std::string());
    if (key && salt_text && item->salt == *salt_text) {
      plain = login_decrypt_text(key->bytes, item->data);
    } else if (password) {
      auto salt = detail::base64_decode(item->salt);
      if (!salt) return std::unexpected(std::string(kWrongMasterPassword));
      auto derived = derive_key(*password, *salt);
      if (!derived) return std::unexpected(std::move(derived.error()));
      plain = login_decrypt_text(derived->bytes, item->data);
    } else {
      continue;
    }
    if (!plain) {
      if (password) return std::unexpected(std::move(plain.error()));
      continue;
    }
    core::options_set_string_owned(store.options(), id, std::move(*plain));
  }
  return {};
}

}  // namespace

LoginStore::LoginStore(core::OptionsPtr options) : options_(std::move(options)) {
  detail::crypto_ready();
}

LoginStore::~LoginStore() { detail::wipe(key_.data(), key_.size()); }

// ---------------------------------------------------------------------------------------------
// Master password

bool password_choice_pending(const core::Options& options) {
  return core::options_get_int(options, OptionId::KioskMode) == 0 &&
         core::options_get_int(options, OptionId::PromptPasswordSave) == 0 &&
         core::options_get_string(options, OptionId::MasterPasswordEncryptor).empty();
}

bool has_master_password(const LoginStore& store) {
  return !core::options_get_string(store.options(), OptionId::MasterPasswordEncryptor).empty();
}

bool login_is_unlocked(const LoginStore& store) { return Access::has_key(store); }

std::optional<std::pair<std::string, std::string>> login_read_verifier(const LoginStore& store) {
  const std::string text =
      core::options_get_string(store.options(), OptionId::MasterPasswordEncryptor);
  const auto colon = text.find(':');
  if (text.empty() || colon == std::string::npos) return std::nullopt;
  auto salt = detail::base64_decode(std::string_view(text).substr(0, colon));
  auto verifier = detail::base64_decode(std::string_view(text).substr(colon + 1));
  if (!salt || !verifier) return std::nullopt;
  return std::pair{std::move(*salt), std::move(*verifier)};
}

std::expected<void, std::string> login_set_master_password(LoginStore& store,
                                                           std::string_view password) {
  if (core::utf8_scalar_count(password) < kMinMasterPasswordLength) {
    return std::unexpected("The master password must be at least " +
                           std::to_string(kMinMasterPasswordLength) + " characters long.");
  }
  std::array<std::uint8_t, kSaltBytes> salt{};
  detail::random_bytes(salt);
  auto key = derive_key(password,
                        std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
  if (!key) return std::unexpected(std::move(key.error()));
  const auto verifier = make_verifier(*key);
  core::options_set_string_owned(
      store.options(), OptionId::MasterPasswordEncryptor,
      detail::base64_encode(salt) + ":" + detail::base64_encode(verifier));
  Access::hold_key(store, *key);
  return {};
}

bool login_verify_master_password(LoginStore& store, std::string_view password) {
  auto stored = login_read_verifier(store);
  if (!stored) return false;
  auto key = derive_key(password, stored->first);
  if (!key) return false;
  if (stored->second.size() != 32) return false;
  const auto verifier = make_verifier(*key);
  if (!constant_time_equal(stored->second, verifier)) return false;
  Access::hold_key(store, *key);
  (void)open_sealed_options(store);
  return true;
}

void login_remove_master_password(LoginStore& store) {
  core::options_set_string(store.options(), OptionId::MasterPasswordEncryptor, "");
  for (const OptionId id : kSecretOptions) {
    if (is_sealed_value(core::options_get_string(store.options(), id))) {
      core::options_set_string(store.options(), id, "");
    }
  }
  Access::drop_key(store);
}

std::expected<void, std::string> login_change_master_password(
    LoginStore& store, std::string_view old_password, std::string_view new_password,
    std::vector<SiteNode>& site_tree, std::span<core::Site* const> other_sites) {
  if (!new_password.empty() && core::utf8_scalar_count(new_password) < kMinMasterPasswordLength) {
    return std::unexpected("The master password must be at least " +
                           std::to_string(kMinMasterPasswordLength) + " characters long.");
  }
  if (has_master_password(store) && !login_verify_master_password(store, old_password)) {
    return std::unexpected(std::string(kWrongMasterPassword));
  }
  // Open every saved secret with the old password. The held key serves items under the master
  // salt without a new derivation; anything else goes through the typed password.
  auto open_site = [&](core::Site& site) -> std::expected<void, std::string> {
    if (login_decrypt_with_key(store, site.server, site.credentials)) return {};
    return login_decrypt_with_password(store, site.server, site.credentials, old_password);
  };
  if (auto r = site_tree_try_for_each(site_tree, open_site); !r) return r;
  for (core::Site* site : other_sites) {
    if (site == nullptr) continue;
    if (auto r = open_site(*site); !r) return r;
  }
  if (auto r = open_sealed_options(store, old_password); !r) return r;
  if (!new_password.empty()) return login_set_master_password(store, new_password);
  login_remove_master_password(store);
  // Without a master password "keep them encrypted" could keep nothing: every password just
  // opened would be dropped at the next save. Keep them as plain text, as before the lock.
  if (core::options_get_int(store.options(), OptionId::SavePasswords) == 2) {
    core::options_set_int(store.options(), OptionId::SavePasswords, 1);
  }
  // That is a way of keeping them chosen: "Keep passwords?" is not asked again, and the
  // passwords just opened are not dropped as unanswered ones would be.
  core::options_set_int(store.options(), OptionId::PromptPasswordSave, 1);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Encryption

std::optional<core::EncryptedPassword> login_encrypt_text(const LoginStore& store,
                                                          std::string_view plain) {
  auto key = Access::copy_key(store);
  if (!key) return std::nullopt;
  auto salt_text = master_salt_text(store);
  if (!salt_text) return std::nullopt;
  std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  detail::random_bytes(std::span(out, kNonceBytes));
  unsigned long long sealed_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          out + kNonceBytes, &sealed_len, reinterpret_cast<const unsigned char*>(plain.data()),
          plain.size(), nullptr, 0, nullptr, out, key->bytes.data()) != 0) {
    return std::nullopt;
  }
  sealed.resize(kNonceBytes + sealed_len);
  return core::EncryptedPassword{detail::base64_encode(sealed), std::move(*salt_text)};
}

std::expected<std::string, std::string> login_decrypt_text(std::span<const std::uint8_t, 32> key,
                                                           std::string_view crypt_text) {
  auto wrong = [] { return std::unexpected(std::string(kWrongMasterPassword)); };
  auto sealed = detail::base64_decode(crypt_text);
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) return wrong();
  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  std::string plain(sealed->size() - kNonceBytes - kTagBytes, '\0');
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, in + kNonceBytes,
          sealed->size() - kNonceBytes, nullptr, 0, in, key.data()) != 0) {
    return wrong();
  }
  plain.resize(plain_len);
  if (!core::is_valid_utf8(plain)) {
    detail::wipe(plain);
    return wrong();
  }
  return plain;
}

std::expected<void, std::string> login_protect_credentials(const LoginStore& store,
                                                           core::Credentials& credentials) {
  if (credentials.encrypted_password && credentials.password.empty()) return {};
  auto item = login_encrypt_text(store, credentials.password);
  if (!item) return std::unexpected(std::string(kNoMasterPassword));
  credentials.encrypted_password = std::move(*item);
  detail::wipe(credentials.password);
  return {};
}

bool login_decrypt_with_key(const LoginStore& store, core::Server& server,
                            core::Credentials& credentials) {
  const auto key = Access::copy_key(store);
  const auto salt_text = key ? master_salt_text(store) : std::nullopt;

  if (credentials.encrypted_password) {
    if (!key || !salt_text) return false;
    if (credentials.encrypted_password->salt != *salt_text) return false;
    auto plain = login_decrypt_text(key->bytes, credentials.encrypted_password->data);
    if (!plain) return false;
    credentials.password = std::move(*plain);
    credentials.encrypted_password.reset();
  }

  if (!key || !salt_text) return credentials.secret_parameters.empty();
  for (const auto& p : credentials.secret_parameters) {
    if (p.salt != *salt_text) return false;
  }
  std::vector<std::pair<std::string, std::string>> opened;
  for (const auto& p : credentials.secret_parameters) {
    auto plain = login_decrypt_text(key->bytes, p.data);
    if (!plain) {
      for (auto& [k, v] : opened) detail::wipe(v);
      return false;
    }
    opened.emplace_back(p.key, std::move(*plain));
  }
  credentials.secret_parameters.clear();
  for (auto& [k, v] : opened) {
    set_plain_parameter(server, k, v);
    detail::wipe(v);
  }
  return true;
}

std::expected<void, std::string> login_decrypt_with_password(LoginStore& store,
                                                             core::Server& server,
                                                             core::Credentials& credentials,
                                                             std::string_view password) {
  // Keys derived during this call, by salt; every one is wiped when the call ends.
  std::deque<std::pair<std::string, Key32>> cache;
  auto key_for = [&](const std::string& salt) -> std::expected<const Key32*, std::string> {
    for (const auto& [s, k] : cache) {
      if (s == salt) return &k;
    }
    auto key = derive_key(password, salt);
    if (!key) return std::unexpected(std::move(key.error()));
    cache.emplace_back(salt, *key);
    return &cache.back().second;
  };

  if (credentials.encrypted_password) {
    auto salt = detail::base64_decode(credentials.encrypted_password->salt);
    if (!salt) return std::unexpected(std::string(kWrongMasterPassword));
    auto key = key_for(*salt);
    if (!key) return std::unexpected(std::move(key.error()));
    auto plain = login_decrypt_text((*key)->bytes, credentials.encrypted_password->data);
    if (!plain) return std::unexpected(std::move(plain.error()));
    credentials.password = std::move(*plain);
    credentials.encrypted_password.reset();
    if (auto master = login_read_verifier(store); master && master->first == *salt) {
      Access::hold_key(store, **key);
      (void)open_sealed_options(store);
    }
  }

  std::vector<core::SecretParameter> pending = std::move(credentials.secret_parameters);
  credentials.secret_parameters.clear();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto fail = [&](std::string message) -> std::expected<void, std::string> {
      credentials.secret_parameters.assign(std::make_move_iterator(pending.begin() + i),
                                           std::make_move_iterator(pending.end()));
      return std::unexpected(std::move(message));
    };
    auto salt = detail::base64_decode(pending[i].salt);
    if (!salt) return fail(std::string(kWrongMasterPassword));
    auto key = key_for(*salt);
    if (!key) return fail(std::move(key.error()));
    auto plain = login_decrypt_text((*key)->bytes, pending[i].data);
    if (!plain) return fail(std::move(plain.error()));
    set_plain_parameter(server, pending[i].key, *plain);
    detail::wipe(*plain);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Remembered sign-ins

LoginKey login_key_for_server(const core::Server& server, std::string_view user) {
  LoginKey key;
  key.host = server.host;
  for (char& c : key.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  key.protocol = server.protocol;
  key.port = server.port;
  key.user = std::string(user);
  return key;
}

void login_remember_session(LoginStore& store, const core::Server& server,
                            const core::Credentials& credentials) {
  if (credentials.password.empty()) return;
  auto key = login_key_for_server(server, credentials.user);
  std::lock_guard lock(Access::session_lock(store));
  Access::session(store).insert_or_assign(std::move(key), credentials);
}

std::optional<core::Credentials> login_lookup_session(const LoginStore& store,
                                                      const core::Server& server,
                                                      std::string_view user) {
  const auto key = login_key_for_server(server, user);
  std::lock_guard lock(Access::session_lock(store));
  const auto& session = Access::session(store);
  if (auto it = session.find(key); it != session.end()) return it->second;
  return std::nullopt;
}

void login_forget_session_entry(LoginStore& store, const core::Server& server,
                                std::string_view user) {
  const auto key = login_key_for_server(server, user);
  std::lock_guard lock(Access::session_lock(store));
  Access::session(store).erase(key);
}

void login_clear_session(LoginStore& store) {
  std::lock_guard lock(Access::session_lock(store));
  Access::session(store).clear();
}

// ---------------------------------------------------------------------------------------------
// Site-wide operations

std::expected<void, std::string> site_tree_try_for_each(std::vector<SiteNode>& entries,
                                                        const SiteVisitor& visit) {
  for (auto& node : entries) {
    if (auto* folder = node.folder()) {
      if (auto r = site_tree_try_for_each(folder->children, visit); !r) return r;
    } else if (auto* site = node.site()) {
      if (auto r = visit(*site); !r) return r;
    }
  }
  return {};
}

bool is_secret_setting(core::Protocol protocol, std::string_view key) {
  if (key.starts_with("crypt_password")) return true;
  const auto* field = core::site_field_find(core::protocol_descriptor(protocol), key);
  return field != nullptr && field->kind == core::SiteFieldKind::Secret;
}

void server_forget_secrets(core::Server& server, core::Credentials& credentials) {
  detail::wipe(credentials.password);
  credentials.encrypted_password.reset();
  credentials.secret_parameters.clear();
  if (credentials.logon_type == core::LogonType::Password ||
      credentials.logon_type == core::LogonType::Account) {
    credentials.logon_type = core::LogonType::Ask;
  }
  for (auto it = server.extra_settings.begin(); it != server.extra_settings.end();) {
    if (is_secret_setting(server.protocol, it->first)) {
      it = server.extra_settings.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quillon::storage
