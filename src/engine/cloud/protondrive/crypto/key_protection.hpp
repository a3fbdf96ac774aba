#pragma once
// The passphrase protection of version 6 secret key packets (RFC 9580 section 5.5.3), which
// librnp does not read: string-to-key usage 253 (AEAD, GCM or OCB, under a key derived with
// HKDF-SHA256 from the string-to-key output) and 254 (CFB with the SHA-1 check), with the
// iterated and salted or the Argon2 string-to-key.
#include <cstdint>
#include <expected>
#include <string>

#include "engine/cloud/protondrive/crypto/packets.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::protondrive {

// Whether the packets begin with a version 6 secret key packet.
bool starts_with_v6_secret_key(ByteView packets);

// The key's packets with every secret key packet's protection removed (usage 0, the secret
// material in the clear); other packets as they stand. `wrong_passphrase` marks a failure to
// remove a protection, whatever its reason, from packets that cannot be read (and from an
// Argon2 cost over the bound, which is unreadable).
struct V6UnprotectFailure {
  std::string detail;
  bool wrong_passphrase = false;
};
std::expected<SecretBytes, V6UnprotectFailure> unprotect_v6_key(ByteView packets,
                                                                ByteView passphrase);

// The string-to-key specifier's output of `size` bytes for the passphrase: simple (0), salted
// (1), iterated and salted (3) or Argon2 (4). Argon2 asking for more than 2 GiB or 8 passes is
// refused as unreadable, not as a wrong passphrase.
std::expected<SecretBytes, V6UnprotectFailure> string_to_key(ByteView specifier,
                                                             ByteView passphrase, std::size_t size);

// Secret material protected with usage 254: decrypted with AES in CFB mode under the key and IV,
// its trailing SHA-1 checked and dropped.
std::expected<SecretBytes, V6UnprotectFailure> open_cfb_material(ByteView key, ByteView iv,
                                                                 ByteView encrypted);

// Appends the secret key packet in its unprotected form: the public fields, usage 0, the material
// in the clear and, for version 4, its two-octet checksum; the copies made on the way are wiped.
void append_unprotected_packet(SecretBytes& out, std::uint8_t tag, ByteView public_fields,
                               ByteView clear, bool with_checksum);

}  // namespace quillon::engine::cloud::protondrive
