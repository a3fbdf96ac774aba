#pragma once
// The account's keys: the user keys unlock with the key passphrase; each address key with the
// passphrase its token holds (a message to the user keys, signed by them) or, without a token,
// with the key passphrase itself. Keys that do not unlock are left out without a word; an
// address none of whose keys unlock is left out of both maps.
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/keys.hpp"

namespace quillon::engine::cloud::protondrive {

struct AccountKeys {
  // Address id to its unlocked keys, primary keys first.
  std::unordered_map<std::string, KeyList> address_keys;
  // Lower-cased e-mail address to address id.
  std::unordered_map<std::string, std::string> address_ids;
};

// Every active key of the array that unlocks with the passphrase, in order; the first one alone
// is the account's first active key.
KeyList proton_active_keys(const std::shared_ptr<Keyring>& keyring, const nlohmann::json& keys,
                           ByteView passphrase, bool first_only = false);

// Slow: run on the blocking pool with copies of its inputs.
std::expected<AccountKeys, std::string> proton_unlock_account_keys(
    const std::shared_ptr<Keyring>& keyring, const nlohmann::json& user_keys,
    const nlohmann::json& addresses, ByteView passphrase);

}  // namespace quillon::engine::cloud::protondrive
