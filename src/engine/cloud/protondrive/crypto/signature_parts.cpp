/*
 * Walks the length-prefixed subpackets of a signature, brings text into its signed form and hashes
 * the signed parts. read_signature_subpackets passes for_each_subpacket a callback that gathers
 * issuers, times and critical marks into one result. The caller passes that same result in for the
 * second area, so findings add up and issuers stay in reading order.
 */
#include "engine/cloud/protondrive/crypto/signature_parts.hpp"

#include <openssl/evp.h>

#include "engine/cloud/protondrive/crypto/openssl_handles.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

// Needs at least four octets; both callers test for a size of exactly 4 first.
std::uint32_t u32_of(ByteView data) {
  return (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
         (std::uint32_t{data[2]} << 8) | data[3];
}

}  // namespace

bool rfc9580_subpacket_kind(std::uint8_t type) {
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 12:
    case 16:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 32:
    case 33:
    case 34:
    case 35:
    case 37:
    case 39:
      return true;
    default:
      return false;
  }
}

bool for_each_subpacket(
    ByteView area,
    const std::function<void(std::uint8_t type, bool critical, ByteView data)>& each) {
  BodyReader in(area);
  while (!in.at_end()) {
    const std::uint8_t first = in.u8();
    std::uint32_t length = first;
    // Two-octet form: 193 followed by 5 gives (1 << 8) + 5 + 192 = 453, and 192 followed by 0
    // continues at 192.
    if (first >= 192 && first < 255) {
      length = ((first - 192u) << 8) + in.u8() + 192u;
    } else if (first == 255) {
      length = in.u32();
    }
    // The length counts the kind octet, so zero would leave no sub[0] to read. Subpackets before a
    // malformed one have already reached the callback by then.
    if (!in.ok() || length == 0) return false;
    const ByteView sub = in.take(length);
    if (!in.ok()) return false;
    // The top bit is the critical mark: 0xA1 is kind 33, critical.
    each(sub[0] & 0x7F, (sub[0] & 0x80) != 0, sub.subspan(1));
  }
  return true;
}

bool read_signature_subpackets(ByteView area, bool hashed, bool (*known)(std::uint8_t type),
                               SignatureSubpackets& out) {
  return for_each_subpacket(area, [&](std::uint8_t type, bool critical, ByteView data) {
    if (type == kSubIssuerFingerprint && !data.empty()) {
      out.issuer_fingerprints.emplace_back(data.begin() + 1, data.end());
    } else if (type == kSubIssuer && data.size() == 8) {
      out.issuer_key_ids.emplace_back(data.begin(), data.end());
    } else if (hashed && type == kSubCreated && data.size() == 4 && !out.has_created) {
      out.created = u32_of(data);
      out.has_created = true;
    } else if (hashed && type == kSubExpires && data.size() == 4 && !out.has_expires) {
      out.expires = u32_of(data);
      out.has_expires = true;
    }
    if (critical && !known(type)) out.unknown_critical = true;
    if (critical && type == kSubNotation) out.critical_notation = true;
  });
}

Bytes canonical_text(ByteView data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 32);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A line feed already preceded by a carriage return gets no second one: "a\nb\r\n" becomes
    // "a\r\nb\r\n". A carriage return standing alone is copied as it is.
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out.push_back('\r');
    out.push_back(data[i]);
  }
  return out;
}

std::optional<Bytes> signature_digest(std::uint8_t hash, std::initializer_list<ByteView> parts) {
  const EVP_MD* md = detail::openpgp_md(hash);
  if (md == nullptr) return std::nullopt;
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  for (const ByteView part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return std::nullopt;
  }
  // Sized for the longest digest, then cut to the length the algorithm really wrote.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
  digest.resize(length);
  return digest;
}

}  // namespace quillon::engine::cloud::protondrive
