// Proton Drive's OpenPGP layer over anything a server sends: packets, session-key, key and
// version 4 and 6 signature packets, armor, encrypted data and content blocks under a fixed
// session key, messages and content key packets to a fixed key, unlocked keys, compressed data
// and the signed SRP modulus. Each reader refuses or reads without harm; what a writer makes
// reads back the same; nothing expands past its cap.
#include <algorithm>
#include <string>

#include "engine/cloud/protondrive/crypto/encrypted_data.hpp"
#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/keys.hpp"
#include "engine/cloud/protondrive/crypto/modulus.hpp"
#include "engine/cloud/protondrive/crypto/node_key.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/protondrive/crypto/packets.hpp"
#include "engine/cloud/protondrive/crypto/session_key.hpp"
#include "engine/cloud/protondrive/crypto/signature_parts.hpp"
#include "engine/cloud/protondrive/crypto/signature_v4.hpp"
#include "engine/cloud/protondrive/crypto/signature_v6.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

using namespace quillon::engine::cloud::protondrive;
using quillon::engine::SecretBytes;

namespace {

ByteView bytes_of(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A node key made once per run: what content key packets and messages are addressed to.
const KeyRef& node_key() {
  // A function-local static is built on the first call, so inputs whose reader never asks for the
  // key skip the cost of making one. The keyring is a local of the lambda and is gone once it
  // returns, so the returned key has to stay usable without it.
  static const KeyRef key = [] {
    auto keyring = Keyring::create();
    FUZZ_CHECK(keyring.has_value());
    auto made = proton_generate_node_key(*keyring, bytes_of("fuzz passphrase"));
    FUZZ_CHECK(made.has_value());
    return made->key;
  }();
  return key;
}

// Session keys of the classic form (AES-256) and of version 6 (AES-128), fixed.
SessionKey session_key(bool version6) {
  // Key length and algorithm must change together: AES-128 takes 16 bytes (00 to 0f here), AES-256
  // takes 32 (00 to 1f). Fixed bytes let a saved input meet the same key on replay.
  SessionKey key;
  key.form = version6 ? SessionKey::Form::Version6 : SessionKey::Form::Classic;
  key.algorithm = version6 ? kAes128 : kAes256;
  key.key = SecretBytes(version6 ? 16 : 32);
  for (std::size_t i = 0; i < key.key.size(); ++i) key.key.data()[i] = static_cast<std::uint8_t>(i);
  return key;
}

void packets(ByteView data) {
  auto read = read_packets(data);
  if (!read) return;
  // Written again in the new format, the packets read back the same.
  Bytes again;
  for (const auto& packet : *read) append_packet(again, packet.tag, packet.body);
  auto back = read_packets(again);
  FUZZ_CHECK(back.has_value() && back->size() == read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    // Only tag and body are compared, since the header may legitimately be encoded differently
    // after rewriting.
    FUZZ_CHECK((*back)[i].tag == (*read)[i].tag && (*back)[i].body == (*read)[i].body);
  }
  for (const auto& packet : *read) {
    if (auto span = whole_packet_at(packet_bytes(packet))) {
      FUZZ_CHECK(span->tag == packet.tag);
    }
    switch (packet.tag) {
      case kTagSessionKey:
        // The session key is tried twice: from the parsed fields with the primary key, then from
        // the packet itself. The second call runs even when the fields could not be read, so it
        // meets malformed packets too. Failure to decrypt is a normal outcome in both.
        if (auto fields = read_session_key_packet(packet)) {
          (void)open_session_key(*fields, node_key()->primary);
        }
        (void)proton_decrypt_session_key({node_key()}, packet);
        break;
      case kTagSignature:
        if (is_v4_signature(packet.body)) (void)read_v4_signature(packet.body);
        if (is_v6_signature(packet.body)) (void)read_v6_signature(packet.body);
        break;
      case kTagSecretKey:
      case kTagPublicKey:
      case kTagSecretSubkey:
      case kTagPublicSubkey:
        (void)read_key_packet(packet);
        break;
      case kTagLiteral:
        // The literal's content is a part of the packet body, so a longer result would mean a read
        // past its end.
        if (auto literal = literal_data(packet.body))
          FUZZ_CHECK(literal->size() <= packet.body.size());
        break;
      case kTagCompressed:
        // A few compressed bytes can expand enormously, so output is capped at 65536 bytes.
        // Refusing is fine; returning more is not.
        if (auto opened = decompress(packet.body, 1u << 16)) FUZZ_CHECK(opened->size() <= 1u << 16);
        break;
      default:
        break;
    }
  }
}

// The same input serves first as ciphertext to open and then as plaintext to seal, so the round
// trip runs even when the input opens as nothing.
void blocks(ByteView data, bool version6) {
  const SessionKey session = session_key(version6);
  if (auto opened = proton_decrypt_block(session, data)) FUZZ_CHECK(opened->size() <= kBlockCap);
  if (auto inner = open_protected_data(session, data)) (void)read_packets(*inner);
  // What the writer seals opens to the same bytes.
  auto sealed = proton_encrypt_block(session, data);
  FUZZ_CHECK(sealed.has_value());
  auto back = proton_decrypt_block(session, *sealed);
  FUZZ_CHECK(back.has_value() && *back == Bytes(data.begin(), data.end()));
}

// The input is read as armor first, then wrapped as raw bytes, so empty and non-text input must
// survive the round trip too.
void armor(std::string_view text) {
  (void)proton_dearmor(text);
  const ByteView data = bytes_of(text);
  auto armored = proton_armor_message(data);
  FUZZ_CHECK(armored.has_value());
  auto back = proton_dearmor(*armored);
  FUZZ_CHECK(back.has_value() && *back == Bytes(data.begin(), data.end()));
}

void message(std::string_view text) {
  const KeyList keys{node_key()};
  (void)proton_decrypt_message(keys, text, SignatureCheck::none());
  (void)proton_decrypt_message(keys, text, SignatureCheck::if_signed(keys));
  auto armored = proton_encrypt_message(*node_key(), bytes_of(text), nullptr);
  FUZZ_CHECK(armored.has_value());
  auto back = proton_decrypt_message(keys, *armored, SignatureCheck::none());
  // The four-iterator form also compares lengths, so a truncated result fails. The cast matters
  // where char is signed: byte 0xff would be -1 there and never equal 255.
  FUZZ_CHECK(back.has_value() &&
             std::equal(back->begin(), back->end(), text.begin(), text.end(),
                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillon::fuzz::FuzzInput input(data, size);
  // The first byte picks the reader by its remainder, so 3, 13 and 23 all reach armor; the reader
  // gets only the bytes after it.
  const std::uint8_t reader = input.byte();
  const std::string_view rest = input.rest();
  const ByteView bytes = bytes_of(rest);
  switch (reader % 10) {
    case 0:
      packets(bytes);
      break;
    case 1:
      blocks(bytes, false);
      break;
    case 2:
      blocks(bytes, true);
      break;
    case 3:
      armor(rest);
      break;
    case 4:
      message(rest);
      break;
    case 5:
      (void)proton_decrypt_content_key_packet({node_key()}, bytes);
      break;
    case 6:
      // Feeding the message data directly reaches this parser without the input first having to
      // decrypt.
      if (auto opened = proton_read_message_data(bytes, SignatureCheck::none(), 1u << 16)) {
        FUZZ_CHECK(opened->size() <= 1u << 16);
      }
      break;
    case 7:
      (void)read_unlocked_key(bytes);
      break;
    case 8: {
      SignatureSubpackets out;
      (void)read_signature_subpackets(bytes, true, rfc9580_subpacket_kind, out);
      (void)for_each_subpacket(bytes, [](std::uint8_t, bool, ByteView) {});
      break;
    }
    case 9: {
      // The first NUL splits the input into the two arguments: "ab", NUL, "cd" gives "ab" and
      // "cd". Without a NUL the whole text is the first argument and the second is empty; the
      // explicit test is needed because npos + 1 wraps to 0 and would pass the whole text again.
      const std::size_t cut = rest.find('\0');
      (void)proton_verify_modulus(rest.substr(0, cut),
                                  cut == std::string_view::npos ? "" : rest.substr(cut + 1));
      break;
    }
  }
  return 0;
}
