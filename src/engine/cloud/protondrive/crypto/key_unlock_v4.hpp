#pragma once
// Version 4 secret keys unlocked on OpenSSL without the key store, for keys that only decrypt
// (a listed file's node key, which opens its details): the key store would build a store for
// the key and check its self-signatures, work that nothing done with such a key needs. The
// forms read here are usage 254 (CFB with the SHA-1 check) under AES with a simple, salted or
// iterated and salted string-to-key; every other form is left to the key store.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cloud/protondrive/crypto/key_protection.hpp"
#include "engine/cloud/protondrive/crypto/keys.hpp"

namespace quillon::engine::cloud::protondrive {

// The key's packets with the protection of every secret key packet removed (usage 0, the
// material in the clear with its checksum); none when a packet takes a form not read here.
std::optional<std::expected<SecretBytes, V6UnprotectFailure>> unprotect_v4_key(ByteView packets,
                                                                               ByteView passphrase);

// The armored key unlocked with the passphrase, without a keyring, as proton_unlock_private_key
// unlocks it (the same failures in the same words); that one unlocks the forms not read here.
std::expected<KeyRef, std::string> proton_unlock_decryption_key(std::string_view armored,
                                                                ByteView passphrase);

}  // namespace quillon::engine::cloud::protondrive
