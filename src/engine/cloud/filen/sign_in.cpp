// The Filen sign-in: the account's auth version and salt, the password derived on the blocking
// pool, the login (with a two-factor code when Filen asks for one, or an exported API key in
// its place), then the account's keys, the search-index key and the root folder.
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/heavy_work.hpp"
#include "engine/cloud/two_factor.hpp"
#include "engine/crypto/kdf.hpp"
#include "engine/crypto/rsa.hpp"

namespace quillon::engine::cloud::filen {

namespace {

constexpr std::string_view kKeysFailed = "Couldn't decrypt your Filen keys. Check the password.";

// Logs the message and hands back the failure in one step, so that unlock_keys and
// read_search_index_key report unreadable keys alike.
FilenFailure keys_failed(const CommandContext& ctx) {
  cloud_log_error(ctx, std::string(kKeysFailed));
  return CommandResult::FailedFinal;
}

// A reply that isn't an object, lacks the member or holds another type there gives none, so
// callers needn't check the shape of what the server sent.
std::optional<std::string> text_member(const json& data, const char* name) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(name);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Filen asks for the code by refusing the login: its code names "2fa" or its message "two
// factor".
bool asks_for_code(const FilenFailure& failure) {
  // Only a refusal by Filen carries a code and a message. A failure that is a plain CommandResult,
  // such as a cancel, must not open the two-factor prompt.
  const auto* refused = std::get_if<FilenError>(&failure);
  if (refused == nullptr) return false;
  return core::ascii_lower(refused->code).find("2fa") != std::string::npos ||
         core::ascii_lower(refused->message).find("two factor") != std::string::npos;
}

// The search-index key: HKDF-SHA256 over the private exponent of the account's RSA key.
std::optional<SecretBytes> search_index_key(std::string_view private_key) {
  Bytes der;
  if (!core::base64_decode_into(core::trim_unicode_whitespace(private_key), {}, der)) {
    return std::nullopt;
  }
  auto exponent = crypto::rsa_private_exponent(der);
  // Wiped before the result is looked at, so the decoded key is cleared on the failing path too.
  crypto::wipe(der);
  if (!exponent) return std::nullopt;
  return crypto::hkdf(crypto::DigestAlgorithm::Sha256, *exponent, {},
                      crypto::bytes_of("hmac-sha256-key"), 32);
}

}  // namespace

// The order matters: the auth version picks the derivation, the derivation gives the login
// password and the key that unlocks the account, the token from the login is needed to fetch the
// sealed keys, and the private key behind the search index can be opened only with those keys. The
// root folder and the path cache come last, so a sign-in that fails earlier never fills the cache.
Task<FilenResult<void>> FilenBackend::filen_sign_in(const CommandContext& ctx,
                                                    const std::string& email,
                                                    const std::string& password) {
  const json info_body = {{"email", email}};
  auto info = co_await filen_api_request(ctx, "POST", "/v3/auth/info", &info_body);
  if (!info) co_return std::unexpected(info.error());
  // Reset first, so that a reply without a usable version ends in the unsupported branch below
  // instead of running with the version of an earlier sign-in.
  keys_.auth_version = 0;
  if (info->is_object()) {
    const auto version = info->find("authVersion");
    // The sign is checked before the conversion: -1 read as unsigned would become
    // 18446744073709551615. A negative or fractional version leaves the 0 set above.
    if (version != info->end() && version->is_number_integer() &&
        (version->is_number_unsigned() || version->get<std::int64_t>() >= 0)) {
      keys_.auth_version = version->get<std::uint64_t>();
    }
  }
  const std::string salt = text_member(*info, "salt").value_or("");

  // The derivations are heavy by design: they run on the blocking pool.
  std::string login_password;
  // Set for auth version 3 only; unlock_keys reads it in that case without checking it.
  std::optional<SecretBytes> key_encryption_key;
  if (keys_.auth_version == 3) {
    // Named first: g++ 12 destroys a lambda with captures inside a co_await twice.
    auto derive = [secret = SecretString(password), salt] {
      return filen_derive_password_v3(secret.view(), salt);
    };
    auto derived = co_await cloud_run_heavy(ctx, std::move(derive));
    // Two results are nested here: the outer one fails when the work itself didn't run to its end,
    // the inner one is empty when the derivation refused the salt.
    if (!derived) co_return std::unexpected(FilenFailure(derived.error()));
    if (!*derived) {
      cloud_log_error(ctx, "Filen sent an invalid password salt");
      co_return std::unexpected(FilenFailure(CommandResult::FailedFinal));
    }
    key_encryption_key = std::move((*derived)->key_encryption_key);
    login_password = std::move((*derived)->login_password);
  } else if (keys_.auth_version == 2) {
    auto derive = [secret = SecretString(password), salt] {
      return filen_derive_password_v2(secret.view(), salt);
    };
    auto derived = co_await cloud_run_heavy(ctx, std::move(derive));
    if (!derived) co_return std::unexpected(FilenFailure(derived.error()));
    // Emptied first, so that no key of an earlier sign-in stays. The key derived from the password
    // must be the first of the list: unlock_keys takes the front one to open the others.
    keys_.master_keys.clear();
    keys_.master_keys.push_back(filen_master_key_new(derived->master_key.view()));
    login_password = std::move(derived->login_password);
  } else {
    cloud_log_error(ctx, fmt::format("Filen accounts of auth version {} aren't supported. "
                                     "Changing your password in Filen's app upgrades the account.",
                                     keys_.auth_version));
    co_return std::unexpected(FilenFailure(CommandResult::FailedFinal));
  }

  // An exported API key replaces only the login. The password was still derived above, because the
  // account's keys can't be unlocked without it.
  api_token_ = setting("api_key");
  if (api_token_.empty()) {
    json login = {{"authVersion", keys_.auth_version},
                  {"email", email},
                  {"password", login_password},
                  {"twoFactorCode", "XXXXXX"}};
    auto reply = co_await filen_api_request(ctx, "POST", "/v3/login", &login);
    // The first attempt goes out with a filler code. When Filen asks for a real one, the same body
    // is sent again with the user's answer in its place. This happens once: a wrong code leaves a
    // refusal in `reply`, which is reported below rather than prompting again.
    if (!reply && asks_for_code(reply.error())) {
      auto code = co_await prompt_two_factor_code(ctx, "Filen");
      if (!code) co_return std::unexpected(FilenFailure(code.error()));
      login["twoFactorCode"] = std::move(*code);
      reply = co_await filen_api_request(ctx, "POST", "/v3/login", &login);
    }
    crypto::wipe(login_password);
    if (!reply) {
      if (const auto* refused = std::get_if<FilenError>(&reply.error())) {
        cloud_log_error(ctx, fmt::format("Filen didn't accept the email address, password or "
                                         "code: {}",
                                         refused->message));
        co_return std::unexpected(FilenFailure(CommandResult::FailedFinal));
      }
      // Failures that aren't a refusal keep their own kind, so a cancel or a lost connection isn't
      // reported as a wrong password.
      co_return std::unexpected(reply.error());
    }
    api_token_ = text_member(*reply, "apiKey").value_or("");
    if (api_token_.empty()) {
      cloud_log_error(ctx, "Filen sent no API key");
      co_return std::unexpected(FilenFailure(CommandResult::FailedFinal));
    }
  }

  if (auto unlocked = co_await unlock_keys(ctx, key_encryption_key); !unlocked) {
    co_return std::unexpected(unlocked.error());
  }
  if (auto indexed = co_await read_search_index_key(ctx); !indexed) {
    co_return std::unexpected(indexed.error());
  }

  auto base = co_await filen_api_request(ctx, "GET", "/v3/user/baseFolder");
  if (!base) co_return std::unexpected(base.error());
  root_folder_uuid_ = text_member(*base, "uuid").value_or("");
  if (!filen_is_valid_id(root_folder_uuid_)) {
    // An invalid id isn't kept, so later calls can't take it for the root folder.
    root_folder_uuid_.clear();
    cloud_log_error(ctx, "Filen sent no root folder");
    co_return std::unexpected(FilenFailure(CommandResult::Failed));
  }
  // A new cache that knows only the root: folder ids remembered from an earlier sign-in are
  // dropped with the old one.
  folder_cache_ = new_path_cache(CachedItem{root_folder_uuid_, "", true});
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", email));
  co_return FilenResult<void>{};
}

// Needs the API token, and the result of the derivation: `key_encryption_key` for auth version 3,
// the first master key for version 2. Version 3 ends with one 32-byte key in `keys_.dek`, version
// 2 with the full list in `keys_.master_keys`.
Task<FilenResult<void>> FilenBackend::unlock_keys(
    const CommandContext& ctx, const std::optional<SecretBytes>& key_encryption_key) {
  if (keys_.auth_version == 3) {
    auto reply = co_await filen_api_request(ctx, "GET", "/v3/user/dek");
    if (!reply) co_return std::unexpected(reply.error());
    const auto sealed = text_member(*reply, "dek");
    auto hex = sealed ? filen_decrypt_v3(*key_encryption_key, *sealed) : std::nullopt;
    auto dek = hex ? crypto::hex_decode(*hex) : std::nullopt;
    if (hex) crypto::wipe(*hex);
    // One check for four cases: no "dek" in the reply, a text that didn't decrypt, one that isn't
    // hex, or a key of another length. 32 bytes arrive as 64 hex digits.
    if (!dek || dek->size() != 32) co_return std::unexpected(keys_failed(ctx));
    keys_.dek = SecretBytes(dek->begin(), dek->end());
    crypto::wipe(*dek);
    co_return FilenResult<void>{};
  }
  // Auth version 2: the first master key, sealed under itself, asks for all of them.
  const FilenMasterKey& first = keys_.master_keys.front();
  const json body = {{"masterKeys", filen_encrypt_v2(first.derived_key, filen_random_iv_text(),
                                                     first.key_text.view())}};
  auto reply = co_await filen_api_request(ctx, "POST", "/v3/user/masterKeys", &body);
  if (!reply) co_return std::unexpected(reply.error());
  const auto sealed = text_member(*reply, "keys");
  auto plain = sealed ? filen_decrypt_v2(first.derived_key, *sealed) : std::nullopt;
  if (!plain) co_return std::unexpected(keys_failed(ctx));
  // The keys come as one text, split at each bar. With K1 already in the list, "K1|K2|K1" adds
  // only K2: K1 is known both times, and an empty piece is skipped. New keys go to the end, so the
  // first stays in front.
  std::string_view rest = *plain;
  for (;;) {
    const std::size_t bar = rest.find('|');
    const std::string_view piece = rest.substr(0, bar);
    const bool known =
        std::any_of(keys_.master_keys.begin(), keys_.master_keys.end(),
                    [&](const FilenMasterKey& key) { return key.key_text.view() == piece; });
    // Adding a key can move the vector's storage, and `first` refers into it: it must not be read
    // once this loop has begun.
    if (!piece.empty() && !known) keys_.master_keys.push_back(filen_master_key_new(piece));
    // Has to come before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  // Only now, since `rest` and `piece` are views into this text.
  crypto::wipe(*plain);
  co_return FilenResult<void>{};
}

// Runs after unlock_keys, as the private key is sealed under the account's keys. On success
// `keys_.hmac_key` is either a new key or unset, never one left from an earlier sign-in.
Task<FilenResult<void>> FilenBackend::read_search_index_key(const CommandContext& ctx) {
  auto reply = co_await filen_api_request(ctx, "GET", "/v3/user/keyPair/info");
  if (!reply) co_return std::unexpected(reply.error());
  keys_.hmac_key.reset();
  const auto sealed = text_member(*reply, "privateKey");
  auto plain = sealed ? filen_decrypt_metadata(keys_, *sealed) : std::nullopt;
  if (plain) {
    keys_.hmac_key = search_index_key(*plain);
    crypto::wipe(*plain);
  }
  if (keys_.hmac_key) co_return FilenResult<void>{};
  // An auth version 3 account whose private key can't be read fails the sign-in. A version 2
  // account goes on without the index, and filen_search_index_add then returns at once.
  if (keys_.auth_version == 3) co_return std::unexpected(keys_failed(ctx));
  send_log(ctx, LogKind::Trace1,
           "Couldn't read the account's private key; new items won't be added to the search "
           "index");
  co_return FilenResult<void>{};
}

}  // namespace quillon::engine::cloud::filen
