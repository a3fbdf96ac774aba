/*
 * Builds and reads the nested tag-length-content elements that carry NTLM messages during sign-in.
 * Outgoing tokens are assembled from the inside out, since each length precedes its content, while
 * incoming ones are walked from the outside in with bounds checked at each level. Nothing is kept
 * between calls, and the spans handed back point into the caller's token, so that buffer must
 * outlive them.
 */
#include "engine/smb/spnego.hpp"

#include <array>
#include <string>

namespace quillon::engine::smb {

namespace {

constexpr std::array<std::uint8_t, 8> kSpnegoOid = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
// Already encoded, tag and length included, so it is copied in as it stands; a change to its
// contents must also correct the lengths inside it.
constexpr std::array<std::uint8_t, 16> kNtlmMechTypes = {
    0xA0, 0x0E, 0x30, 0x0C, 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
constexpr std::array<std::uint8_t, 8> kNtlmSignature = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

struct Tlv {
  std::uint8_t tag;
  ByteSpan content;
  // Distance from this element's tag to the next sibling, which the walking loops skip by.
  std::size_t size;  // tag, length and content
};

// One element with a definite length in the short form or 0x81 to 0x83; none when the form
// is another or the content runs past the end.
std::optional<Tlv> der_read(ByteSpan in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    // The low seven bits count the length bytes that follow: 0x82 0x01 0x2C gives count 2, length
    // 300 and header 4, so size is 304. A bare 0x80 gives count 0 and is refused.
    const std::size_t count = length & 0x7F;
    if (count < 1 || count > 3 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    header += count;
  }
  // Bytes left over after the element are accepted, because they may be its siblings.
  if (!fits(header, length, in.size())) return std::nullopt;
  return Tlv{in[0], in.subspan(header, length), header + length};
}

std::unexpected<SmbError> not_spnego() {
  return std::unexpected(SmbError::fault("the server's sign-in reply isn't valid SPNEGO"));
}

Bytes wrap(std::uint8_t tag, ByteSpan content) {
  Bytes out;
  der_encode_tlv(out, tag, content);
  return out;
}

}  // namespace

void der_encode_tlv(Bytes& out, std::uint8_t tag, ByteSpan content) {
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  put_bytes(out, content);
}

Bytes spnego_init_token(ByteSpan ntlm_negotiate) {
  Bytes fields(kNtlmMechTypes.begin(), kNtlmMechTypes.end());
  der_encode_tlv(fields, 0xA2, wrap(0x04, ntlm_negotiate));
  Bytes inner(kSpnegoOid.begin(), kSpnegoOid.end());
  der_encode_tlv(inner, 0xA0, wrap(0x30, fields));
  return wrap(0x60, inner);
}

Bytes spnego_response_token(ByteSpan ntlm_authenticate) {
  return wrap(0xA1, wrap(0x30, wrap(0xA2, wrap(0x04, ntlm_authenticate))));
}

SmbResult<ByteSpan> spnego_ntlm_token(ByteSpan token) {
  // Tested before any DER parsing, as a raw message has no wrapping to remove.
  if (token.size() >= kNtlmSignature.size() &&
      std::equal(kNtlmSignature.begin(), kNtlmSignature.end(), token.begin())) {
    return token;
  }
  const auto outer = der_read(token);
  if (!outer || outer->tag != 0xA1) return not_spnego();
  const auto sequence = der_read(outer->content);
  if (!sequence || sequence->tag != 0x30) return not_spnego();
  ByteSpan rest = sequence->content;
  while (!rest.empty()) {
    const auto element = der_read(rest);
    if (!element) return not_spnego();
    if (element->tag == 0xA2) {
      const auto octets = der_read(element->content);
      if (!octets || octets->tag != 0x04) return not_spnego();
      return octets->content;
    }
    // An element takes at least two bytes, so the walk always advances and ends.
    rest = rest.subspan(element->size);
  }
  return not_spnego();
}

// Unlike spnego_ntlm_token, this ignores the tags of the two outer levels and looks only for 0xA0
// among the inner elements.
std::optional<std::uint8_t> spnego_neg_state(ByteSpan token) {
  const auto outer = der_read(token);
  if (!outer) return std::nullopt;
  const auto inner = der_read(outer->content);
  if (!inner) return std::nullopt;
  ByteSpan rest = inner->content;
  while (!rest.empty()) {
    const auto element = der_read(rest);
    if (!element) return std::nullopt;
    if (element->tag == 0xA0) {
      const auto value = der_read(element->content);
      // An element of length zero parses correctly, so emptiness is checked before the first byte
      // is read.
      if (!value || value->content.empty()) return std::nullopt;
      return value->content[0];
    }
    rest = rest.subspan(element->size);
  }
  return std::nullopt;
}

}  // namespace quillon::engine::smb
