#include "engine/smb/ntlm.hpp"

#include <algorithm>

#include "core/utf16.hpp"

namespace quillon::engine::smb {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t kAuthenticateFlagMask = 0xA0888214;
constexpr std::uint32_t kNegotiateUnicode = 0x1;
constexpr std::uint16_t kAvEol = 0;
constexpr std::uint16_t kAvTimestamp = 7;
constexpr std::size_t kAuthenticatePayload = 72;

// A UTF-16LE run whose memory is wiped when it goes (the password, the hashed names).
struct WipedUtf16 {
  explicit WipedUtf16(std::string_view text) : bytes(core::utf8_to_utf16le(text)) {}
  ~WipedUtf16() { secure_wipe(bytes.data(), bytes.capacity()); }
  WipedUtf16(const WipedUtf16&) = delete;
  WipedUtf16& operator=(const WipedUtf16&) = delete;
  Bytes bytes;
};

bool has_signature(ByteSpan message) {
  return message.size() >= kSignature.size() &&
         std::equal(kSignature.begin(), kSignature.end(), message.begin());
}

}  // namespace

Bytes ntlm_negotiate_message() {
  Bytes out(kSignature.begin(), kSignature.end());
  put_u32(out, 1);
  put_u32(out, kNtlmNegotiateFlags);
  put_zeros(out, 16);  // domain and workstation fields
  return out;
}

SmbResult<NtlmChallenge> ntlm_parse_challenge(ByteSpan message) {
  if (message.size() < 48 || !has_signature(message) || le32(message, 8) != 2) {
    return std::unexpected(SmbError::fault("the server's sign-in challenge isn't valid NTLM"));
  }
  NtlmChallenge challenge;
  challenge.flags = le32(message, 20);
  std::copy_n(message.begin() + 24, 8, challenge.server_challenge.begin());
  const std::uint16_t info_length = le16(message, 40);
  const std::uint32_t info_offset = le32(message, 44);
  if (!fits(info_offset, info_length, message.size())) return truncated();
  const auto info = message.subspan(info_offset, info_length);
  challenge.target_info.assign(info.begin(), info.end());
  return challenge;
}

std::optional<std::uint64_t> ntlm_server_timestamp(ByteSpan target_info) {
  std::size_t at = 0;
  while (at + 4 <= target_info.size()) {
    const std::uint16_t id = le16(target_info, at);
    const std::uint16_t length = le16(target_info, at + 2);
    if (id == kAvEol || !fits(at + 4, length, target_info.size())) break;
    if (id == kAvTimestamp && length == 8) return le64(target_info, at + 4);
    at += 4 + length;
  }
  return std::nullopt;
}

SmbResult<Key16> ntlmv2_hash(const NtlmIdentity& identity) {
  const WipedUtf16 password(identity.password.view());
  const auto nt_hash = md4(password.bytes);
  if (!nt_hash) {
    return std::unexpected(SmbError::fault(
        "the NT password hash can't be computed (OpenSSL's legacy provider with MD4 is missing)"));
  }
  const WipedUtf16 user(core::utf8_to_upper(identity.user));
  const WipedUtf16 domain(identity.domain);
  return hmac_md5_parts(nt_hash->span(), {user.bytes, domain.bytes});
}

SmbResult<NtlmAuthentication> ntlm_authenticate(const NtlmChallenge& challenge,
                                                const NtlmIdentity* identity,
                                                const std::array<std::uint8_t, 8>& client_challenge,
                                                std::uint64_t local_time) {
  NtlmAuthentication result;
  Bytes lm_response;
  Bytes nt_response;
  std::uint32_t flags = kNtlmAnonymousFlags;
  if (identity != nullptr) {
    const auto hash = ntlmv2_hash(*identity);
    if (!hash) return std::unexpected(hash.error());
    const auto server_time = ntlm_server_timestamp(challenge.target_info);
    Bytes blob = {0x01, 0x01, 0, 0, 0, 0, 0, 0};
    put_u64(blob, server_time.value_or(local_time));
    put_bytes(blob, client_challenge);
    put_zeros(blob, 4);
    put_bytes(blob, challenge.target_info);
    put_zeros(blob, 4);
    const Key16 proof = hmac_md5_parts(hash->span(), {challenge.server_challenge, blob});
    put_bytes(nt_response, proof.span());
    put_bytes(nt_response, blob);
    if (server_time) {
      lm_response.assign(24, 0);
    } else {
      const Key16 lm = hmac_md5_parts(hash->span(), {challenge.server_challenge, client_challenge});
      put_bytes(lm_response, lm.span());
      put_bytes(lm_response, client_challenge);
    }
    if (nt_response.size() > 0xFFFF) {
      return std::unexpected(
          SmbError::fault("the server's sign-in challenge is too long to answer"));
    }
    result.session_key = hmac_md5_parts(hash->span(), {proof.span()});
    flags = (challenge.flags & kAuthenticateFlagMask) | kNegotiateUnicode;
  } else {
    lm_response.assign(1, 0);
  }

  const Bytes domain = core::utf8_to_utf16le(identity ? std::string_view(identity->domain) : "");
  const Bytes user = core::utf8_to_utf16le(identity ? std::string_view(identity->user) : "");
  const Bytes workstation = core::utf8_to_utf16le(kNtlmWorkstation);

  Bytes& out = result.message;
  out.assign(kSignature.begin(), kSignature.end());
  put_u32(out, 3);
  std::uint32_t offset = kAuthenticatePayload;
  const auto put_fields = [&out, &offset](std::size_t length) {
    put_u16(out, static_cast<std::uint16_t>(length));
    put_u16(out, static_cast<std::uint16_t>(length));
    put_u32(out, offset);
    offset += static_cast<std::uint32_t>(length);
  };
  put_fields(lm_response.size());
  put_fields(nt_response.size());
  put_fields(domain.size());
  put_fields(user.size());
  put_fields(workstation.size());
  put_fields(0);  // no encrypted random session key
  put_u32(out, flags);
  put_zeros(out, 8);  // version
  for (const ByteSpan part : {ByteSpan(lm_response), ByteSpan(nt_response), ByteSpan(domain),
                              ByteSpan(user), ByteSpan(workstation)}) {
    put_bytes(out, part);
  }
  return result;
}

}  // namespace quillon::engine::smb
