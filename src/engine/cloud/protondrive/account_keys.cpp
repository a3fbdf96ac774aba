/*
 * Turns the key lists of an account's JSON into unlocked private keys, in two stages that can't be
 * swapped. The user keys come first, because they open and verify the tokens from which address
 * keys get their passphrases; with no user key the work stops there. The address stage then fills
 * two maps joined by the address id, so a caller goes from e-mail to id and from id to keys. A key
 * that fails is skipped, and an error is returned only when a whole stage yields nothing.
 */
#include "engine/cloud/protondrive/account_keys.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "engine/cloud/names.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/protondrive/links.hpp"

namespace quillon::engine::cloud::protondrive {

// Anything but an array gives an empty list, just as when no key unlocks, so callers test only for
// empty. With `first_only` the loop ends at the first key that unlocks, not at the first active
// one.
KeyList proton_active_keys(const std::shared_ptr<Keyring>& keyring, const json& keys,
                           ByteView passphrase, bool first_only) {
  KeyList out;
  if (!keys.is_array()) return out;
  for (const json& item : keys) {
    if (!proton_json_flag(item, "Active")) continue;
    auto key = proton_unlock_private_key(keyring, proton_json_text(item, "PrivateKey"), passphrase);
    if (!key) continue;
    out.push_back(std::move(*key));
    if (first_only) break;
  }
  return out;
}

std::expected<AccountKeys, std::string> proton_unlock_account_keys(
    const std::shared_ptr<Keyring>& keyring, const json& user_keys, const json& addresses,
    ByteView passphrase) {
  const KeyList user = proton_active_keys(keyring, user_keys, passphrase);
  if (user.empty()) {
    return std::unexpected(std::string(
        "Could not unlock your Proton account keys. If your account uses a mailbox password, "
        "check it in the site settings."));
  }
  AccountKeys out;
  if (addresses.is_array()) {
    for (const json& address : addresses) {
      struct Unlocked {
        KeyRef key;
        bool primary = false;
      };
      std::vector<Unlocked> unlocked;
      const json& keys = proton_json_member(address, "Keys");
      if (keys.is_array()) {
        for (const json& item : keys) {
          if (!proton_json_flag(item, "Active")) continue;
          const std::string token = proton_json_text(item, "Token");
          const std::string signature = proton_json_text(item, "Signature");
          // Declared outside the branch below because `key_passphrase` may become a view of it and
          // must stay valid until the key is unlocked.
          SecretBytes own;
          ByteView key_passphrase = passphrase;
          // Both parts are needed; with either one empty the key is tried with the account's
          // passphrase. A token that fails to decrypt or verify costs only this key.
          if (!token.empty() && !signature.empty()) {
            auto plain = proton_decrypt_and_verify(user, user, crypto::bytes_of(signature), token);
            if (!plain) continue;
            own = std::move(*plain);
            key_passphrase = own;
          }
          auto key = proton_unlock_private_key(keyring, proton_json_text(item, "PrivateKey"),
                                               key_passphrase);
          if (!key) continue;
          unlocked.push_back({std::move(*key), proton_json_flag(item, "Primary")});
        }
      }
      if (unlocked.empty()) continue;
      // Stable, so the server's order holds within both groups: A, B (primary), C becomes B, A, C.
      std::stable_partition(unlocked.begin(), unlocked.end(),
                            [](const Unlocked& u) { return u.primary; });
      KeyList list;
      for (auto& u : unlocked) list.push_back(std::move(u.key));
      const std::string id = proton_json_text(address, "ID");
      // Lookups must lower-case the address in the same way. A repeated e-mail or id replaces the
      // earlier entry.
      out.address_ids[core::utf8_to_lower(proton_json_text(address, "Email"))] = id;
      out.address_keys[id] = std::move(list);
    }
  }
  if (out.address_keys.empty()) {
    return std::unexpected(std::string("Could not unlock any of your Proton address keys"));
  }
  return out;
}

}  // namespace quillon::engine::cloud::protondrive
