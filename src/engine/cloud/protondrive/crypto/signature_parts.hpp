#pragma once
// What version 4 and version 6 signature packets share: their subpacket areas and what the
// checks read from them, the text form signatures of text documents cover, and the digest over
// the signed parts.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "engine/cloud/protondrive/crypto/packets.hpp"

namespace quillon::engine::cloud::protondrive {

enum : std::uint8_t {
  kSignatureOfBinary = 0x00,
  kSignatureOfText = 0x01,
};

// The subpacket kinds the signatures here read or write.
enum : std::uint8_t {
  kSubCreated = 2,
  kSubExpires = 3,
  kSubExportable = 4,
  kSubTrust = 5,
  kSubRevocable = 7,
  kSubKeyExpires = 9,
  kSubRevocationKey = 12,
  kSubIssuer = 16,
  kSubNotation = 20,
  kSubPrimaryUserId = 25,
  kSubKeyFlags = 27,
  kSubFeatures = 30,
  kSubIssuerFingerprint = 33,
};

struct SignatureSubpackets {
  // The issuers both areas name, in the order they stand (hashed area first): fingerprints with
  // their key version octet dropped, and key IDs.
  std::vector<Bytes> issuer_fingerprints;
  std::vector<Bytes> issuer_key_ids;
  // From the hashed area only: when the signature was made, and for how many seconds after that
  // it holds (0: without end).
  std::uint32_t created = 0;
  std::uint32_t expires = 0;
  bool has_created = false;
  bool has_expires = false;
  // A critical subpacket of a kind the reader doesn't know, and a critical notation (which
  // version 4 checks refuse, as nothing here knows any notation).
  bool unknown_critical = false;
  bool critical_notation = false;
};

// Whether the kind is one RFC 9580 section 5.2.3.7 defines: a critical subpacket of any other
// kind makes a signature invalid.
bool rfc9580_subpacket_kind(std::uint8_t type);

// Calls `each` with the kind, the critical bit and the data of every subpacket of the area;
// false when the area is malformed.
bool for_each_subpacket(
    ByteView area,
    const std::function<void(std::uint8_t type, bool critical, ByteView data)>& each);

// Reads one subpacket area into `out` (the first creation and expiry time count); false when it is
// malformed. `known` tells the kinds a critical subpacket may be of.
bool read_signature_subpackets(ByteView area, bool hashed, bool (*known)(std::uint8_t type),
                               SignatureSubpackets& out);

// Signatures of text documents cover the data with every line ending as CR LF.
Bytes canonical_text(ByteView data);

// The digest of the parts in order by the OpenPGP hash algorithm; none for one not known.
std::optional<Bytes> signature_digest(std::uint8_t hash, std::initializer_list<ByteView> parts);

}  // namespace quillon::engine::cloud::protondrive
