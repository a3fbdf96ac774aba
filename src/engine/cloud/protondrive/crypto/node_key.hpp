#pragma once
// New node keys and node passphrases. A node key is a version 4 key of an EdDSA (Ed25519)
// primary key that certifies and signs and an ECDH (Curve25519) subkey that encrypts, with one
// user id, no algorithm preferences, no expiry and the modification detection feature alone.
// The key material and its two self-signatures are made here on OpenSSL; librnp locks the
// copy that goes to the service with the passphrase (keyring.hpp).
#include <expected>
#include <memory>
#include <string>

#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/keys.hpp"

namespace quillon::engine::cloud::protondrive {

// The user id of every generated key.
inline constexpr std::string_view kNodeKeyUserId = "Drive node key <no-reply@proton.me>";

// 32 random bytes in padded standard base64: 44 characters, the text itself the passphrase.
// None when the system's random generator fails.
std::optional<std::string> proton_random_key_text();

struct NodeKey {
  std::string armored;  // locked with the passphrase, for the service
  KeyRef key;           // the same key, unlocked, registered with the keyring
};

std::expected<NodeKey, std::string> proton_generate_node_key(
    const std::shared_ptr<Keyring>& keyring, ByteView passphrase);

}  // namespace quillon::engine::cloud::protondrive
