#include "engine/cloud/protondrive/crypto/openpgp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include "core/unicode.hpp"
#include "engine/cloud/protondrive/crypto/encrypted_data.hpp"
#include "engine/cloud/protondrive/crypto/key_protection.hpp"
#include "engine/cloud/protondrive/crypto/signature_v4.hpp"
#include "engine/cloud/protondrive/crypto/signature_v6.hpp"
#include "engine/crypto/aes.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

std::string with_detail(std::string_view context, std::string_view detail) {
  return fmt::format("{}: {}", context, detail);
}

std::unexpected<std::string> fail(std::string_view context, std::string_view detail) {
  return std::unexpected(with_detail(context, detail));
}

std::unexpected<std::string> mismatch() { return std::unexpected(std::string(kSignatureMismatch)); }

// The keyring that checks signatures for the keys: theirs (every key of a backend shares one).
Keyring* keyring_of(const KeyList& keys) {
  for (const KeyRef& key : keys) {
    if (key && key->keyring) return key->keyring.get();
  }
  return nullptr;
}

// A fresh classic AES-256 session key; none when the random generator fails.
std::optional<SessionKey> new_session_key() {
  SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32)};
  if (!crypto::random_bytes(session.key)) return std::nullopt;
  return session;
}

Bytes one_pass_packet(const UnlockedKey& signer) {
  Bytes body = {3, 0x00, 8, signer.primary.algorithm};
  append_bytes(body, signer.primary.key_id);
  body.push_back(1);
  return packet_bytes(Packet{kTagOnePassSignature, std::move(body)});
}

std::uint32_t now_seconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// The signer of a version 4 signature made here, when the key is one it signs with and its store
// judges it valid now; any other key signs through the store, which refuses what it can't use.
std::optional<V4DocumentSigner> own_signer(const UnlockedKey& signer) {
  if (signer.primary.version != 4 || !signer.keyring) return std::nullopt;
  const std::uint32_t now = now_seconds();
  const auto till = signer.keyring->valid_till(key_hex(signer.primary.fingerprint));
  if (!till || *till < now) return std::nullopt;
  return V4DocumentSigner::start(signer.primary, now);
}

// A signature packet's body over the data by the signer's primary key, in the form its key
// version takes: version 6 ones and the version 4 ones of Ed25519 keys are this folder's own,
// librnp makes the other version 4 ones.
std::expected<Bytes, std::string> signature_body(const UnlockedKey& signer, ByteView data) {
  if (signer.primary.version == 6) return make_v6_signature(signer.primary, data, now_seconds());
  if (auto own = own_signer(signer)) {
    own->data().update(data);
    return own->finish();
  }
  if (signer.primary.version != 4) {
    return std::unexpected(fmt::format("version {} keys can't sign", signer.primary.version));
  }
  if (!signer.keyring) return std::unexpected("the signing key has no key store");
  auto bytes = signer.keyring->sign(signer, data);
  if (!bytes) return std::unexpected(bytes.error());
  PacketReader reader(*bytes);
  auto packet = reader.next();
  if (!packet || !*packet || (*packet)->tag != kTagSignature) {
    return std::unexpected("the signature can't be read back");
  }
  return std::move((*packet)->body);
}

// Whether the version 6 signature verifies by one of the keys' signing key packets, tried in the
// order signing_fingerprints gives.
bool v6_signature_verifies_by(const KeyList& keys, const SignatureV6& signature, ByteView data) {
  for (const KeyRef& key : keys) {
    if (key && v6_signature_verifies(signature, key->primary, data)) return true;
  }
  for (const KeyRef& key : keys) {
    if (!key) continue;
    for (const KeyPacket& sub : key->secret_subkeys) {
      if (v6_signature_verifies(signature, sub, data)) return true;
    }
  }
  return false;
}

// Whether the signed message (a version 3 one-pass signature, the literal data, the version 4
// signature it announced) verifies by one of the keys, when its signature is one checked
// outside the key store; none for every other form, which the key store reads whole.
std::optional<bool> v4_one_pass_verifies_by(const KeyList& keys, const std::vector<Packet>& packets,
                                            ByteView data) {
  if (packets.size() != 3 || packets[0].tag != kTagOnePassSignature ||
      packets[1].tag != kTagLiteral || packets[2].tag != kTagSignature) {
    return std::nullopt;
  }
  const Bytes& announced = packets[0].body;
  const Bytes& signature = packets[2].body;
  // The one-pass packet names the type, hash and algorithm the data was hashed for.
  if (announced.size() != 13 || announced[0] != 3 || announced[12] != 1 ||
      !is_v4_signature(signature) || signature.size() < 4 || announced[1] != signature[1] ||
      announced[2] != signature[3] || announced[3] != signature[2]) {
    return std::nullopt;
  }
  return v4_signature_verifies_by(keys, signature, data);
}

}  // namespace

std::vector<std::string> signing_fingerprints(const KeyList& keys) {
  std::vector<std::string> out;
  for (const KeyRef& key : keys) {
    if (key) out.push_back(key_hex(key->primary.fingerprint));
  }
  for (const KeyRef& key : keys) {
    if (!key) continue;
    for (const KeyPacket& sub : key->secret_subkeys) out.push_back(key_hex(sub.fingerprint));
  }
  return out;
}

std::expected<KeyRef, std::string> proton_unlock_private_key(
    const std::shared_ptr<Keyring>& keyring, std::string_view armored, ByteView passphrase) {
  auto packets = pgp_unprotect_key(armored, passphrase);
  // librnp reads version 4 keys only; a key it can't read may be a version 6 one, which is
  // unlocked here and signs and checks signatures without the key store.
  if (!packets && !packets.error().wrong_passphrase) {
    if (auto bytes = pgp_dearmor(armored); bytes && starts_with_v6_secret_key(*bytes)) {
      auto clear = unprotect_v6_key(*bytes, passphrase);
      if (!clear && clear.error().wrong_passphrase) {
        return std::unexpected(std::string("Could not unlock a private key: wrong passphrase"));
      }
      if (!clear) return fail("Could not read a private key", clear.error().detail);
      auto key = read_unlocked_key(*clear);
      if (!key) return fail("Could not read a private key", key.error());
      return KeyRef(std::move(*key));
    }
  }
  if (!packets) {
    if (packets.error().wrong_passphrase) {
      return std::unexpected(std::string("Could not unlock a private key: wrong passphrase"));
    }
    return fail("Could not read a private key", packets.error().detail);
  }
  auto key = read_unlocked_key(*packets);
  if (!key) return fail("Could not read a private key", key.error());
  if (keyring) {
    if (auto added = keyring->add(**key); !added) {
      return fail("Could not read a private key", added.error());
    }
    (*key)->keyring = keyring;
  }
  return KeyRef(std::move(*key));
}

std::expected<Bytes, std::string> proton_dearmor(std::string_view text) {
  auto bytes = pgp_dearmor(text);
  if (!bytes) return fail("Could not read an encrypted value", bytes.error());
  return std::move(*bytes);
}

std::expected<SecretBytes, std::string> proton_decrypt_message(const KeyList& keys,
                                                               std::string_view armored,
                                                               const SignatureCheck& check) {
  auto bytes = proton_dearmor(armored);
  if (!bytes) return std::unexpected(bytes.error());
  auto packets = read_packets(*bytes);
  if (!packets) return fail("Could not read an encrypted message", packets.error());
  std::optional<SessionKey> session;
  const Packet* data = nullptr;
  bool unprotected = false;
  for (const Packet& packet : *packets) {
    if (packet.tag == kTagSessionKey && !session) {
      if (auto opened = proton_decrypt_session_key(keys, packet)) session = std::move(*opened);
    } else if (packet.tag == kTagProtectedData && data == nullptr) {
      data = &packet;
    } else if (packet.tag == kTagSymmetricData) {
      unprotected = true;
    }
  }
  if (data == nullptr && unprotected && session) {
    return std::unexpected(std::string(
        "Could not decrypt a message: it has no integrity protection, so it was refused"));
  }
  if (!session || data == nullptr) {
    return std::unexpected(std::string("Could not decrypt a message with the available keys"));
  }
  auto opened = open_protected_data(*session, data->body);
  if (!opened) return fail("Could not decrypt a message", opened.error());
  return proton_read_message_data(*opened, check);
}

std::expected<SecretBytes, std::string> proton_read_message_data(ByteView opened,
                                                                 const SignatureCheck& check,
                                                                 std::size_t cap) {
  auto packets = read_packets(opened);
  if (!packets) return fail("Could not decrypt a message", packets.error());
  Bytes inflated;
  ByteView stream = opened;
  for (const Packet& packet : *packets) {
    if (packet.tag == kTagMarker || packet.tag == kTagPadding) continue;
    if (packet.tag == kTagCompressed) {
      auto out = decompress(packet.body, cap);
      if (!out) return fail("Could not decompress a message", out.error());
      inflated = std::move(*out);
      stream = inflated;
      packets = read_packets(stream);
      if (!packets) return fail("Could not decompress a message", packets.error());
    }
    break;
  }
  const Packet* literal = nullptr;
  bool signed_message = false;
  for (const Packet& packet : *packets) {
    if (packet.tag == kTagLiteral && literal == nullptr) literal = &packet;
    if (packet.tag == kTagOnePassSignature || packet.tag == kTagSignature) signed_message = true;
  }
  if (literal == nullptr) return fail("Could not decrypt a message", "it holds no literal data");
  auto data = literal_data(literal->body);
  if (!data) return fail("Could not decrypt a message", data.error());
  if (data->size() > cap) {
    return fail("Could not decrypt a message", fmt::format("it is larger than {} bytes", cap));
  }
  SecretBytes out(data->begin(), data->end());
  if (check.mode == SignatureCheck::Mode::None) return out;
  if (check.mode == SignatureCheck::Mode::IfSigned && !signed_message) return out;
  if (!signed_message) return mismatch();
  // Version 6 signatures are checked here over the literal data; version 4 ones by librnp, over
  // the whole signed message when it holds nothing librnp can't read.
  std::vector<Bytes> announced_salts;
  std::vector<const Packet*> v6_signatures;
  std::vector<const Packet*> older_signatures;
  for (const Packet& packet : *packets) {
    if (packet.tag == kTagOnePassSignature && !packet.body.empty() && packet.body[0] == 6) {
      BodyReader in(packet.body);
      in.take(4);
      const ByteView salt = in.take(in.u8());
      if (in.ok()) announced_salts.emplace_back(salt.begin(), salt.end());
    } else if (packet.tag == kTagSignature) {
      (is_v6_signature(packet.body) ? v6_signatures : older_signatures).push_back(&packet);
    }
  }
  if (!v6_signatures.empty() || !announced_salts.empty()) {
    for (const Packet* packet : v6_signatures) {
      auto signature = read_v6_signature(packet->body);
      if (!signature) continue;
      // The salt was announced before the data, and the data was hashed with that one.
      if (!announced_salts.empty() &&
          std::ranges::find(announced_salts, signature->salt) == announced_salts.end()) {
        continue;
      }
      if (v6_signature_verifies_by(check.keys, *signature, *data)) return out;
    }
    Keyring* keyring = keyring_of(check.keys);
    for (const Packet* packet : older_signatures) {
      if (auto verified = v4_signature_verifies_by(check.keys, packet->body, *data)) {
        if (*verified) return out;
        continue;
      }
      if (keyring == nullptr) continue;
      auto verified =
          keyring->verify_detached(signing_fingerprints(check.keys), *data, packet_bytes(*packet));
      if (!verified) return fail("Could not check a signature", verified.error());
      if (*verified) return out;
    }
    return mismatch();
  }
  if (auto verified = v4_one_pass_verifies_by(check.keys, *packets, *data)) {
    if (!*verified) return mismatch();
    return out;
  }
  Keyring* keyring = keyring_of(check.keys);
  if (keyring == nullptr) return mismatch();
  auto verified = keyring->verify_message(signing_fingerprints(check.keys), stream);
  if (!verified) return fail("Could not check a signature", verified.error());
  if (!*verified) return mismatch();
  return out;
}

std::expected<SessionKey, std::string> proton_decrypt_session_key(const KeyList& keys,
                                                                  const Packet& packet) {
  const std::uint8_t version = packet.body.empty() ? 0 : packet.body[0];
  if (version != 3 && version != 6) {
    return std::unexpected(std::string("Unsupported session key packet"));
  }
  auto read = read_session_key_packet(packet);
  if (!read) return fail("Could not read a session key packet", read.error());
  auto attempt = [&](const KeyPacket& key) -> std::optional<SessionKey> {
    if (!session_key_addressed_to(*read, key)) return std::nullopt;
    auto opened = open_session_key(*read, key);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  };
  for (const KeyRef& key : keys) {
    if (!key) continue;
    if (auto found = attempt(key->primary)) return std::move(*found);
    for (const KeyPacket& sub : key->secret_subkeys) {
      if (auto found = attempt(sub)) return std::move(*found);
    }
  }
  return std::unexpected(std::string("Could not decrypt a session key with the available keys"));
}

std::expected<SessionKey, std::string> proton_decrypt_content_key_packet(const KeyList& keys,
                                                                         ByteView bytes) {
  PacketReader reader(bytes);
  auto first = reader.next();
  if (!first || !*first || (*first)->tag != kTagSessionKey) {
    return std::unexpected(std::string("The content key packet isn't valid"));
  }
  return proton_decrypt_session_key(keys, **first);
}

std::expected<Packet, std::string> proton_make_session_key_packet(const UnlockedKey& recipient,
                                                                  const SessionKey& session) {
  const KeyPacket* target = nullptr;
  for (const auto* list : {&recipient.public_subkeys, &recipient.secret_subkeys}) {
    for (const KeyPacket& sub : *list) {
      if (target == nullptr && algorithm_can_encrypt(sub.algorithm)) target = &sub;
    }
  }
  if (target == nullptr && algorithm_can_encrypt(recipient.primary.algorithm)) {
    target = &recipient.primary;
  }
  if (target == nullptr) return std::unexpected(std::string("The key can't encrypt"));
  if (session.form == SessionKey::Form::Version5) {
    return std::unexpected(std::string("Unsupported session key"));
  }
  auto packet = seal_session_key(session, *target);
  if (!packet) return fail("Could not encrypt a session key", packet.error());
  return std::move(*packet);
}

std::expected<Bytes, std::string> proton_packet_to_bytes(const Packet& packet) {
  if (packet.tag == 0 || packet.tag > 63) return fail("Could not write a packet", "no such tag");
  return packet_bytes(packet);
}

std::expected<std::string, std::string> proton_armor_message(ByteView bytes) {
  auto text = pgp_armor(bytes, "message");
  if (!text) return fail("Could not armor a message", text.error());
  return std::move(*text);
}

std::expected<std::string, std::string> proton_encrypt_message(const UnlockedKey& recipient,
                                                               ByteView data,
                                                               const UnlockedKey* signer) {
  auto session = new_session_key();
  if (!session) return fail("Could not encrypt", "the system's random generator failed");
  auto packet = proton_make_session_key_packet(recipient, *session);
  if (!packet) return std::unexpected(packet.error());
  Bytes inner;
  if (signer != nullptr) {
    auto signature = signature_body(*signer, data);
    if (!signature) return fail("Could not encrypt", signature.error());
    if (signer->primary.version == 6) {
      auto read = read_v6_signature(*signature);
      if (!read) return fail("Could not encrypt", read.error());
      inner = v6_one_pass_packet(*read, signer->primary);
    } else {
      inner = one_pass_packet(*signer);
    }
    append_bytes(inner, literal_packet(data));
    append_bytes(inner, packet_bytes(Packet{kTagSignature, std::move(*signature)}));
  } else {
    inner = literal_packet(data);
  }
  auto sealed = seal_protected_data(*session, inner);
  crypto::wipe(inner);
  if (!sealed) return fail("Could not encrypt", sealed.error());
  Bytes message = packet_bytes(*packet);
  append_bytes(message, *sealed);
  return proton_armor_message(message);
}

std::expected<std::string, std::string> proton_reencrypt_message(const KeyList& keys,
                                                                 const UnlockedKey& recipient,
                                                                 std::string_view armored) {
  auto bytes = proton_dearmor(armored);
  if (!bytes) return std::unexpected(bytes.error());
  std::optional<SessionKey> session;
  Bytes rest;
  PacketReader reader(*bytes);
  for (;;) {
    auto packet = reader.next();
    if (!packet) return fail("Could not read an encrypted message", packet.error());
    if (!*packet) break;
    if ((*packet)->tag == kTagSessionKey) {
      if (!session) {
        if (auto opened = proton_decrypt_session_key(keys, **packet)) session = std::move(*opened);
      }
      continue;
    }
    append_bytes(rest, reader.last_raw());
  }
  if (!session) return std::unexpected(std::string("Could not decrypt the node passphrase"));
  auto packet = proton_make_session_key_packet(recipient, *session);
  if (!packet) return std::unexpected(packet.error());
  auto head = proton_packet_to_bytes(*packet);
  if (!head) return std::unexpected(head.error());
  append_bytes(*head, rest);
  return proton_armor_message(*head);
}

std::expected<Bytes, std::string> proton_decrypt_block(const SessionKey& session, ByteView block) {
  return proton_decrypt_block(session, Bytes(block.begin(), block.end()));
}

std::expected<Bytes, std::string> proton_decrypt_block(const SessionKey& session, Bytes&& block) {
  // The encrypted data is decrypted where it stands in the block and its literal data moved to
  // the front, so that the block's memory is all it takes; only a packet in partial lengths is
  // gathered into a buffer of its own.
  std::span<std::uint8_t> sealed;
  Bytes gathered;
  bool found = false;
  for (std::size_t pos = 0; pos < block.size();) {
    const ByteView rest = ByteView(block).subspan(pos);
    std::uint8_t tag = 0;
    if (auto whole = whole_packet_at(rest)) {
      tag = whole->tag;
      if (!found && tag == kTagProtectedData) {
        const auto at = static_cast<std::size_t>(whole->body.data() - block.data());
        sealed = std::span<std::uint8_t>(block).subspan(at, whole->body.size());
      }
      pos += whole->end;
    } else {
      PacketReader reader(rest);
      auto packet = reader.next();
      if (!packet) return fail("Could not read a block", packet.error());
      tag = (*packet)->tag;
      if (!found && tag == kTagProtectedData) {
        gathered = std::move((*packet)->body);
        sealed = gathered;
      }
      pos += reader.last_raw().size();
    }
    if (found) continue;
    if (tag == kTagSymmetricData) {
      return fail("Could not decrypt a block", "it has no integrity protection, so it was refused");
    }
    found = tag == kTagProtectedData;
  }
  if (!found) return fail("Could not read a block", "it holds no encrypted data");
  auto inner = open_protected_data_in_place(session, sealed);
  if (!inner) return fail("Could not decrypt a block", inner.error());
  const ByteView opened = ByteView(sealed).subspan(inner->first, inner->second);
  if (auto literal = whole_packet_at(opened); literal && literal->tag == kTagLiteral) {
    // What follows the literal data still has to be sound packets, as anywhere else.
    for (PacketReader rest(opened.subspan(literal->end));;) {
      auto packet = rest.next();
      if (!packet) return fail("Could not decrypt a message", packet.error());
      if (!*packet) break;
    }
    auto plain = literal_data(literal->body);
    if (!plain) return fail("Could not decrypt a message", plain.error());
    if (plain->size() > kBlockCap) {
      return fail("Could not decrypt a message",
                  fmt::format("it is larger than {} bytes", kBlockCap));
    }
    Bytes& out = gathered.empty() ? block : gathered;
    const std::size_t size = plain->size();
    std::memmove(out.data(), plain->data(), size);
    out.resize(size);
    return std::move(out);
  }
  // Compressed blocks, and literal data in partial lengths, take the general reader.
  auto plain = proton_read_message_data(opened, SignatureCheck::none(), kBlockCap);
  if (!plain) return std::unexpected(plain.error());
  return Bytes(plain->begin(), plain->end());
}

std::expected<Bytes, std::string> proton_encrypt_block(const SessionKey& session, ByteView plain) {
  Bytes block(kBlockFront + plain.size() + kBlockBack);
  std::ranges::copy(plain, block.begin() + kBlockFront);
  auto sealed = proton_encrypt_block_in_place(session, block, nullptr, nullptr);
  if (!sealed) return std::unexpected(std::move(sealed.error().text));
  return block;
}

namespace {

BlockSealFailure block_seal_failure(std::string_view detail, bool corrupted = false) {
  return BlockSealFailure{with_detail("Could not encrypt a block", detail), corrupted};
}

// The block a buffer holds inside the room around it; empty when the buffer is too short for it.
std::span<std::uint8_t> block_within(Bytes& buffer, BlockRoom room) {
  if (buffer.size() < room.front + room.back + kBlockFront + kBlockBack) return {};
  return std::span<std::uint8_t>(buffer).subspan(room.front,
                                                 buffer.size() - room.front - room.back);
}

// A block under a classic session key sealed where it stands; `data`, when given, is fed its
// plaintext in the same pass.
std::expected<void, BlockSealFailure> seal_classic_block(const SessionKey& session,
                                                         std::span<std::uint8_t> block,
                                                         const SessionKey* verification,
                                                         crypto::Digest256* digest,
                                                         std::function<void(ByteView)> data = {}) {
  if (block.empty()) return std::unexpected(block_seal_failure("the block has no room to grow"));
  std::optional<crypto::Digest> sealed_digest;
  if (digest != nullptr) sealed_digest.emplace(crypto::DigestAlgorithm::Sha256);
  auto sealed = seal_literal_in_place(session, block, verification,
                                      sealed_digest ? &*sealed_digest : nullptr, std::move(data));
  if (!sealed) {
    return std::unexpected(block_seal_failure(sealed.error().text, sealed.error().check_failed));
  }
  if (sealed_digest && !sealed_digest->finish_to(*digest)) {
    return std::unexpected(block_seal_failure("SHA-256 is not available"));
  }
  return {};
}

}  // namespace

std::expected<void, BlockSealFailure> proton_encrypt_block_in_place(const SessionKey& session,
                                                                    Bytes& buffer,
                                                                    const SessionKey* verification,
                                                                    crypto::Digest256* digest,
                                                                    BlockRoom room) {
  static_assert(kBlockFront == kSealedFront + kLiteralHead && kBlockBack == kSealedBack);
  auto failed = [](std::string_view detail, bool corrupted = false) {
    return std::unexpected(block_seal_failure(detail, corrupted));
  };
  if (session.form == SessionKey::Form::Version5) {
    return std::unexpected(BlockSealFailure{"Unsupported session key"});
  }
  const std::span<std::uint8_t> block = block_within(buffer, room);
  if (block.empty()) return failed("the block has no room to grow");
  if (session.form == SessionKey::Form::Version6) {
    const ByteView plain =
        ByteView(block).subspan(kBlockFront, block.size() - kBlockFront - kBlockBack);
    auto sealed = seal_protected_data(session, literal_packet(plain));
    if (!sealed) return failed(sealed.error());
    if (verification != nullptr && !proton_decrypt_block(*verification, ByteView(*sealed))) {
      return failed("it doesn't open with the verification key", true);
    }
    if (digest != nullptr) *digest = crypto::sha256(*sealed);
    if (room.front == 0 && room.back == 0) {
      buffer = std::move(*sealed);
      return {};
    }
    Bytes grown(room.front + sealed->size() + room.back);
    std::ranges::copy(*sealed, grown.begin() + static_cast<std::ptrdiff_t>(room.front));
    buffer = std::move(grown);
    return {};
  }
  return seal_classic_block(session, block, verification, digest);
}

struct BlockSealing::State {
  // Who reads the plaintext.
  enum Reader : int { Nobody, Helper, Sealing };
  const SessionKey& session;
  const UnlockedKey& signer;
  const UnlockedKey& recipient;
  Feed feed;
  std::optional<V4DocumentSigner> own;
  std::atomic<int> reader{Nobody};
  // Plaintext bytes the helper has read; kAll once it is done.
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> passed{0};

  State(const SessionKey& s, const UnlockedKey& sig, const UnlockedKey& to, Feed f)
      : session(s), signer(sig), recipient(to), feed(std::move(f)) {
    if (session.form == SessionKey::Form::Classic) own = own_signer(signer);
    if (!own) reader = Sealing;
  }
  void give(ByteView piece, bool last) {
    if (feed) feed(piece, last);
  }
  void wait_for(std::size_t count) {
    for (std::size_t now = passed.load(std::memory_order_acquire); now < count;
         now = passed.load(std::memory_order_acquire)) {
      passed.wait(now, std::memory_order_acquire);
    }
  }
};

BlockSealing::BlockSealing(const SessionKey& session, const UnlockedKey& signer,
                           const UnlockedKey& recipient, Feed feed)
    : state_(std::make_unique<State>(session, signer, recipient, std::move(feed))) {}
BlockSealing::~BlockSealing() = default;

bool BlockSealing::read(ByteView plain) {
  State& s = *state_;
  int nobody = State::Nobody;
  if (!s.reader.compare_exchange_strong(nobody, State::Helper)) return false;
  // Pieces of the size the sealing goes over, so that it never waits long for one.
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t at = 0;
  do {
    const ByteView piece = plain.subspan(at, std::min(kPiece, plain.size() - at));
    s.own->data().update(piece);
    at += piece.size();
    s.give(piece, at == plain.size());
    s.passed.store(at == plain.size() ? State::kAll : at, std::memory_order_release);
    s.passed.notify_all();
  } while (at < plain.size());
  return true;
}

std::expected<std::string, BlockSealFailure> BlockSealing::seal(Bytes& buffer,
                                                                const SessionKey* verification,
                                                                crypto::Digest256* digest,
                                                                BlockRoom room) {
  State& s = *state_;
  const std::span<std::uint8_t> block = block_within(buffer, room);
  if (block.empty()) {
    int nobody = State::Nobody;
    if (s.reader.compare_exchange_strong(nobody, State::Sealing) || !s.own) s.give({}, true);
    return std::unexpected(block_seal_failure("the block has no room to grow"));
  }
  const ByteView plain =
      ByteView(block).subspan(kBlockFront, block.size() - kBlockFront - kBlockBack);
  if (!s.own) {
    s.give(plain, true);
    auto signature = proton_encrypt_signature(s.signer, s.recipient, plain);
    if (!signature) return std::unexpected(BlockSealFailure{std::move(signature.error())});
    auto sealed = proton_encrypt_block_in_place(s.session, buffer, verification, digest, room);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return std::move(*signature);
  }
  // Each piece is read before it is encrypted: by the helper, which this pass then follows, or,
  // when the helper hasn't begun, by this pass, which gives the caller the whole block at once
  // first (the caller's digest may keep others waiting while it has the block).
  bool decided = false;
  bool reading = false;
  const auto decide = [&] {
    if (decided) return;
    decided = true;
    int nobody = State::Nobody;
    reading = s.reader.compare_exchange_strong(nobody, State::Sealing);
    if (reading) s.give(plain, true);
  };
  std::size_t at = 0;
  const auto take = [&](ByteView piece) {
    decide();
    at += piece.size();
    if (!reading) return s.wait_for(at);
    s.own->data().update(piece);
  };
  auto sealed = seal_classic_block(s.session, block, verification, digest, take);
  // The reading ends however the sealing did (an empty block gives no piece, a failure may come
  // before the first): the caller's digest may have others waiting for this block's turn.
  decide();
  if (!reading) s.wait_for(State::kAll);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto body = s.own->finish();
  if (!body) {
    return std::unexpected(BlockSealFailure{with_detail("Could not sign", body.error())});
  }
  auto signature = proton_encrypt_message(
      s.recipient, packet_bytes(Packet{kTagSignature, std::move(*body)}), nullptr);
  if (!signature) return std::unexpected(BlockSealFailure{std::move(signature.error())});
  return std::move(*signature);
}

namespace {

// A classic key of a length its cipher takes, which the steps of a block's sealing use directly.
bool usable_for_steps(const SessionKey& key) {
  return key.form == SessionKey::Form::Classic && aes_key_size(key.algorithm) != 0 &&
         aes_key_size(key.algorithm) == key.key.size();
}

}  // namespace

struct BlockSealingInSteps::State {
  // In the order they are taken: each follows only those before it.
  enum Step : int { Plain, Code, File, Cipher, Check, kSteps };
  // What a step goes over at a time, and hands on to the step after it.
  static constexpr std::size_t kPiece = 64 * 1024;
  // Passed by a step that is done. Offsets are 32 bits wide, which the kernel waits on directly.
  static constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();
  // The packet's encryption starts from a zero vector (its prefix stands in for one).
  static constexpr std::uint8_t kZeroIv[crypto::kAesBlock] = {};

  const SessionKey& session;
  const UnlockedKey& signer;
  const UnlockedKey& recipient;
  Bytes& buffer;
  const SessionKey* verification;
  BlockRoom room;
  Feed feed;
  Early early;
  // Whether the early word was given, and the block's first bytes it gave, which the block's
  // encryption must then have written the same.
  std::atomic<bool> early_told{false};
  Bytes early_first;
  std::optional<V4DocumentSigner> own;
  // The framed packet the steps seal; empty when seal() seals alone.
  std::span<std::uint8_t> packet;
  std::atomic<int> taken{0};
  std::atomic<int> done{0};
  // The offset in the packet up to which each step has gone.
  std::array<std::atomic<std::uint32_t>, kSteps> passed{};
  std::atomic<bool> cipher_failed{false};
  // Each written by its own step alone, read once all are done.
  std::array<std::optional<BlockSealFailure>, kSteps> failures{};
  std::string signature;
  crypto::Digest256 digest{};

  State(const SessionKey& s, const UnlockedKey& sig, const UnlockedKey& to, Bytes& b,
        const SessionKey* check, BlockRoom r, Feed f, Early e)
      : session(s),
        signer(sig),
        recipient(to),
        buffer(b),
        verification(check),
        room(r),
        feed(std::move(f)),
        early(std::move(e)) {
    if (!usable_for_steps(session)) return;
    own = own_signer(signer);
    const std::span<std::uint8_t> block = block_within(buffer, room);
    // What is left out here seal() seals alone, and reports.
    if (!own || block.empty() || block.size() >= kAll || !frame_literal_data(block)) return;
    packet = block;
  }

  void tell_early(bool ready) {
    if (!early.tell || early_told.exchange(true, std::memory_order_acq_rel)) return;
    if (ready) {
      early.tell(&signature, early_first);
    } else {
      early_first.clear();
      early.tell(nullptr, {});
    }
  }
  // The block's first bytes as its encryption will write them, encrypted on their own, copied
  // before the encryption may begin (it waits for this step's first piece); none when they
  // couldn't be made.
  Bytes first_encrypted() const {
    const std::size_t bytes = std::min(early.bytes, packet.size());
    Bytes first(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(bytes));
    if (bytes <= kSealedHead) return first;
    crypto::AesCfb cfb(session.key, kZeroIv, true);
    if (!cfb.valid() || !cfb.apply(std::span(first).subspan(kSealedHead))) return {};
    return first;
  }

  void pass(Step step, std::size_t at) {
    passed[step].store(static_cast<std::uint32_t>(std::min<std::size_t>(at, kAll)),
                       std::memory_order_release);
    passed[step].notify_all();
  }
  void wait_for(Step step, std::size_t at) {
    for (std::uint32_t now = passed[step].load(std::memory_order_acquire); now < at;
         now = passed[step].load(std::memory_order_acquire)) {
      passed[step].wait(now, std::memory_order_acquire);
    }
  }
  // The steps not taken yet, in order; whether there was one.
  bool take_steps() {
    bool any = false;
    for (int step = taken.fetch_add(1); step < kSteps; step = taken.fetch_add(1)) {
      run_taken(static_cast<Step>(step));
      any = true;
    }
    return any;
  }
  // A step this caller took, run and counted as done.
  void run_taken(Step step) {
    run(step);
    done.fetch_add(1, std::memory_order_acq_rel);
    done.notify_all();
  }
  void run(Step step) {
    switch (step) {
      case Plain:
        return read_plain();
      case Code:
        return make_code();
      case File:
        return feed_file();
      case Cipher:
        return encrypt();
      case Check:
        return check();
      case kSteps:
        return;
    }
  }

  // The signature's digest over the literal data, then the signature, which the block's batch
  // waits for.
  void read_plain() {
    Bytes first;
    if (early.tell) first = first_encrypted();
    over_literal(Plain, [&](ByteView piece, bool) { own->data().update(piece); });
    auto body = own->finish();
    if (!body) {
      failures[Plain] = BlockSealFailure{with_detail("Could not sign", body.error())};
      return;
    }
    auto sealed = proton_encrypt_message(
        recipient, packet_bytes(Packet{kTagSignature, std::move(*body)}), nullptr);
    if (!sealed) {
      failures[Plain] = BlockSealFailure{std::move(sealed.error())};
      return;
    }
    signature = std::move(*sealed);
    if (early.tell && (!first.empty() || early.bytes == 0)) {
      early_first = std::move(first);
      tell_early(true);
    }
  }

  // The modification detection code's SHA-1 over all in front of it, written into its place.
  void make_code() {
    crypto::Digest sha1(crypto::DigestAlgorithm::Sha1);
    const std::size_t to = packet.size() - kCodeDigest;
    for (std::size_t at = kSealedHead; at < to;) {
      const std::size_t end = std::min(at + kPiece, to);
      sha1.update(ByteView(packet).subspan(at, end - at));
      at = end;
      if (at < to) pass(Code, at);
    }
    if (!sha1.finish_to(packet.subspan(to, kCodeDigest))) {
      failures[Code] = block_seal_failure("SHA-1 is not available");
    }
    pass(Code, kAll);
  }

  // The caller's feed over the literal data, a step of its own: the caller's digest may take the
  // blocks one after another, and a block waiting for its turn holds up no other reading.
  void feed_file() {
    if (!feed) return pass(File, kAll);
    over_literal(File, [&](ByteView piece, bool last) { feed(piece, last); });
  }

  // The literal data a piece at a time for `step` (one empty piece for an empty block), each
  // passed on to the steps after it once `use` has had it.
  template <class Use>
  void over_literal(Step step, Use use) {
    const std::size_t to = packet.size() - kSealedBack;
    std::size_t at = kSealedFront + kLiteralHead;
    do {
      const std::size_t end = std::min(at + kPiece, to);
      use(ByteView(packet).subspan(at, end - at), end == to);
      at = end;
      pass(step, at == to ? kAll : at);
    } while (at < to);
  }

  // Each piece encrypted once the steps before have read it (and the code is in place).
  void encrypt() {
    crypto::AesCfb cfb(session.key, kZeroIv, true);
    bool encrypted = cfb.valid();
    for (std::size_t at = kSealedHead; encrypted && at < packet.size();) {
      const std::size_t end = std::min(at + kPiece, packet.size());
      wait_for(Plain, end);
      wait_for(Code, end);
      wait_for(File, end);
      encrypted = cfb.apply(packet.subspan(at, end - at));
      at = end;
      if (!encrypted) break;
      pass(Cipher, at == packet.size() ? kAll : at);
    }
    if (encrypted) return;
    failures[Cipher] = block_seal_failure("the encryption failed");
    cipher_failed.store(true, std::memory_order_relaxed);
    pass(Cipher, kAll);
  }

  // The encrypted block's digest, and the proof that it opens with the verification key: each
  // piece decrypted with it, and the code at the end matching the SHA-1 of all in front of it.
  void check() {
    crypto::Digest sha256(crypto::DigestAlgorithm::Sha256);
    std::optional<crypto::AesCfb> opener;
    std::optional<crypto::Digest> sha1;
    if (verification != nullptr) {
      if (usable_for_steps(*verification)) {
        opener.emplace(verification->key, kZeroIv, false);
        sha1.emplace(crypto::DigestAlgorithm::Sha1);
      }
      if (!opener || !opener->valid()) {
        failures[Check] = block_seal_failure("the verification key can't open it", true);
        opener.reset();
      }
    }
    Bytes opened(opener ? kPiece : 0);
    std::array<std::uint8_t, kSealedBack> code{};
    const std::size_t code_at = packet.size() - kSealedBack;
    const std::size_t digest_at = packet.size() - kCodeDigest;
    sha256.update(ByteView(packet).first(kSealedHead));
    for (std::size_t at = kSealedHead; at < packet.size();) {
      const std::size_t end = std::min(at + kPiece, packet.size());
      wait_for(Cipher, end);
      if (cipher_failed.load(std::memory_order_relaxed)) return;
      const ByteView piece = ByteView(packet).subspan(at, end - at);
      sha256.update(piece);
      if (opener) {
        const std::span<std::uint8_t> out = std::span(opened).first(piece.size());
        if (!opener->apply(piece, out)) {
          failures[Check] = block_seal_failure("the decryption failed", true);
          opener.reset();
        } else {
          if (at < digest_at) sha1->update(ByteView(out).first(std::min(end, digest_at) - at));
          for (std::size_t i = std::max(at, code_at); i < end; ++i) code[i - code_at] = out[i - at];
        }
      }
      at = end;
    }
    if (!sha256.finish_to(digest)) failures[Check] = block_seal_failure("SHA-256 is not available");
    if (!opener) return;
    std::array<std::uint8_t, kCodeDigest> expected{};
    if (!sha1->finish_to(expected) || code[0] != 0xD3 || code[1] != 0x14 ||
        !crypto::constant_time_equal(ByteView(expected), ByteView(code).subspan(2))) {
      failures[Check] = block_seal_failure(
          "its modification detection code doesn't match once decrypted with the verification key",
          true);
    }
  }

  // Signatures of the key store, version 6 keys, and blocks the steps can't frame.
  std::expected<std::string, BlockSealFailure> seal_alone(crypto::Digest256* out) {
    const std::span<std::uint8_t> block = block_within(buffer, room);
    if (block.empty()) {
      if (feed) feed({}, true);
      return std::unexpected(block_seal_failure("the block has no room to grow"));
    }
    const ByteView plain =
        ByteView(block).subspan(kBlockFront, block.size() - kBlockFront - kBlockBack);
    if (feed) feed(plain, true);
    auto signed_by = proton_encrypt_signature(signer, recipient, plain);
    if (!signed_by) return std::unexpected(BlockSealFailure{std::move(signed_by.error())});
    auto sealed = proton_encrypt_block_in_place(session, buffer, verification, out, room);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return std::move(*signed_by);
  }
};

BlockSealingInSteps::BlockSealingInSteps(const SessionKey& session, const UnlockedKey& signer,
                                         const UnlockedKey& recipient, Bytes& buffer,
                                         const SessionKey* verification, BlockRoom room, Feed feed,
                                         Early early)
    : state_(std::make_unique<State>(session, signer, recipient, buffer, verification, room,
                                     std::move(feed), std::move(early))) {}
BlockSealingInSteps::~BlockSealingInSteps() = default;

bool BlockSealingInSteps::help() {
  if (state_->packet.empty()) return false;
  return state_->take_steps();
}

bool BlockSealingInSteps::sign() {
  State& s = *state_;
  int none = 0;
  if (s.packet.empty() || !s.taken.compare_exchange_strong(none, 1)) return false;
  s.run_taken(State::Plain);
  return true;
}

std::expected<std::string, BlockSealFailure> BlockSealingInSteps::seal(crypto::Digest256* digest) {
  State& s = *state_;
  if (s.packet.empty()) {
    auto alone = s.seal_alone(digest);
    s.tell_early(false);
    return alone;
  }
  s.take_steps();
  // Every step is taken by now, each by a caller that is running it.
  for (int now = s.done.load(std::memory_order_acquire); now < State::kSteps;
       now = s.done.load(std::memory_order_acquire)) {
    s.done.wait(now, std::memory_order_acquire);
  }
  // A sealing that failed before the early word gives it without its parts.
  s.tell_early(false);
  for (const State::Step step : {State::Code, State::Cipher, State::Check, State::Plain}) {
    if (s.failures[step]) return std::unexpected(std::move(*s.failures[step]));
  }
  if (!std::ranges::equal(s.early_first, ByteView(s.packet).first(s.early_first.size()))) {
    return std::unexpected(block_seal_failure(
        "its first bytes, as its encryption wrote them, differ from those given early", true));
  }
  if (digest != nullptr) *digest = s.digest;
  return std::move(s.signature);
}

std::expected<std::string, BlockSealFailure> proton_seal_signed_block_in_place(
    const SessionKey& session, Bytes& buffer, const SessionKey* verification,
    crypto::Digest256* digest, const UnlockedKey& signer, const UnlockedKey& recipient,
    BlockRoom room) {
  return BlockSealing(session, signer, recipient).seal(buffer, verification, digest, room);
}

std::expected<Packet, std::string> proton_make_signature(const UnlockedKey& signer, ByteView data) {
  auto body = signature_body(signer, data);
  if (!body) return fail("Could not sign", body.error());
  return Packet{kTagSignature, std::move(*body)};
}

std::expected<std::string, std::string> proton_sign_armored(const UnlockedKey& signer,
                                                            ByteView data) {
  auto packet = proton_make_signature(signer, data);
  if (!packet) return std::unexpected(packet.error());
  auto text = pgp_armor(packet_bytes(*packet), "signature");
  if (!text) return fail("Could not sign", text.error());
  return std::move(*text);
}

std::expected<std::string, std::string> proton_encrypt_signature(const UnlockedKey& signer,
                                                                 const UnlockedKey& recipient,
                                                                 ByteView data) {
  auto packet = proton_make_signature(signer, data);
  if (!packet) return std::unexpected(packet.error());
  return proton_encrypt_message(recipient, packet_bytes(*packet), nullptr);
}

std::expected<void, std::string> proton_verify_detached(const KeyList& keys, ByteView data,
                                                        ByteView signature) {
  const std::string text = core::utf8_repair(crypto::text_of(signature));
  const std::string_view trimmed = core::trim_unicode_whitespace(text);
  Bytes binary;
  ByteView packets = signature;
  if (trimmed.starts_with("-----BEGIN")) {
    if (!trimmed.starts_with("-----BEGIN PGP SIGNATURE-----")) {
      return fail("Could not read a signature", "the armored block isn't a signature");
    }
    auto bytes = pgp_dearmor(trimmed);
    if (!bytes) return fail("Could not read a signature", bytes.error());
    binary = std::move(*bytes);
    packets = binary;
  }
  PacketReader reader(packets);
  auto first = reader.next();
  if (!first) return fail("Could not read a signature", first.error());
  if (!*first) return fail("Could not read a signature", "there is no signature");
  if ((*first)->tag != kTagSignature) {
    return fail("Could not read a signature", "the data isn't a signature packet");
  }
  if (is_v6_signature((*first)->body)) {
    auto read = read_v6_signature((*first)->body);
    if (!read) return fail("Could not read a signature", read.error());
    if (!v6_signature_verifies_by(keys, *read, data)) return mismatch();
    return {};
  }
  if (auto verified = v4_signature_verifies_by(keys, (*first)->body, data)) {
    if (!*verified) return mismatch();
    return {};
  }
  Keyring* keyring = keyring_of(keys);
  if (keyring == nullptr) return mismatch();
  auto verified = keyring->verify_detached(signing_fingerprints(keys), data, reader.last_raw());
  if (!verified || !*verified) return mismatch();
  return {};
}

std::expected<SecretBytes, std::string> proton_decrypt_and_verify(const KeyList& decryption,
                                                                  const KeyList& verification,
                                                                  ByteView signature,
                                                                  std::string_view armored) {
  auto plain = proton_decrypt_message(decryption, armored, SignatureCheck::none());
  if (!plain) return std::unexpected(plain.error());
  if (auto checked = proton_verify_detached(verification, *plain, signature); !checked) {
    return std::unexpected(checked.error());
  }
  return std::move(*plain);
}

}  // namespace quillon::engine::cloud::protondrive
