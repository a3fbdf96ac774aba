#include "engine/cloud/protondrive/crypto/key_unlock_v4.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/protondrive/crypto/packets.hpp"
#include "engine/cloud/protondrive/crypto/session_key.hpp"
#include "engine/crypto/aes.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

// The length of a simple (0), salted (1) or iterated and salted (3) string-to-key specifier at
// the start of `rest`; 0 for any other.
std::size_t specifier_size(ByteView rest) {
  if (rest.empty()) return 0;
  switch (rest[0]) {
    case 0:
      return 2;
    case 1:
      return 10;
    case 3:
      return 11;
    default:
      return 0;
  }
}

}  // namespace

std::optional<std::expected<SecretBytes, V6UnprotectFailure>> unprotect_v4_key(
    ByteView packets, ByteView passphrase) {
  SecretBytes out;
  PacketReader reader(packets);
  for (bool first = true;; first = false) {
    auto packet = reader.next();
    if (!packet) return std::nullopt;
    if (!*packet) break;
    const Packet& p = **packet;
    if (first && p.tag != kTagSecretKey) return std::nullopt;
    if (p.tag != kTagSecretKey && p.tag != kTagSecretSubkey) {
      const ByteView raw = reader.last_raw();
      out.insert(out.end(), raw.begin(), raw.end());
      continue;
    }
    // Where the public fields end, as the packet's public form reads them.
    const std::uint8_t public_tag = p.tag == kTagSecretKey ? kTagPublicKey : kTagPublicSubkey;
    auto fields = read_key_packet(Packet{public_tag, p.body});
    if (!fields || fields->version != 4) return std::nullopt;
    const std::size_t public_size = fields->public_body.size();
    BodyReader in(ByteView(p.body).subspan(public_size));
    const std::uint8_t usage = in.u8();
    if (!in.ok()) return std::nullopt;
    if (usage == 0) {
      const ByteView raw = reader.last_raw();
      out.insert(out.end(), raw.begin(), raw.end());
      continue;
    }
    if (usage != kUsageCfb) return std::nullopt;
    const std::size_t key_size = aes_key_size(in.u8());
    const ByteView rest = in.rest();
    const std::size_t size = specifier_size(rest);
    if (!in.ok() || key_size == 0 || size == 0 || rest.size() < size + crypto::kAesBlock) {
      return std::nullopt;
    }
    const ByteView iv = rest.subspan(size, crypto::kAesBlock);
    auto key = string_to_key(rest.first(size), passphrase, key_size);
    if (!key) return std::nullopt;
    auto clear = open_cfb_material(*key, iv, rest.subspan(size + crypto::kAesBlock));
    if (!clear) return std::unexpected(clear.error());
    append_unprotected_packet(out, p.tag, ByteView(p.body).first(public_size), *clear, true);
  }
  return out;
}

std::expected<KeyRef, std::string> proton_unlock_decryption_key(std::string_view armored,
                                                                ByteView passphrase) {
  // A passphrase holding NUL, text that isn't a private key block and keys of other forms take
  // the key store's way, which says what is wrong with them.
  const bool plain_passphrase = std::ranges::find(passphrase, 0) == passphrase.end();
  const bool private_block =
      core::trim_unicode_whitespace(armored).starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----");
  if (plain_passphrase && private_block) {
    if (auto bytes = pgp_dearmor(armored)) {
      if (auto packets = unprotect_v4_key(*bytes, passphrase)) {
        if (!*packets) {
          return std::unexpected(std::string("Could not unlock a private key: wrong passphrase"));
        }
        auto key = read_unlocked_key(**packets);
        if (!key) return std::unexpected("Could not read a private key: " + key.error());
        return KeyRef(std::move(*key));
      }
    }
  }
  return proton_unlock_private_key(nullptr, armored, passphrase);
}

}  // namespace quillon::engine::cloud::protondrive
