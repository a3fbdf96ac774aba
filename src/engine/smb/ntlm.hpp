#pragma once
// NTLMv2 (MS-NLMP) as the SMB sign-in uses it: the NEGOTIATE_MESSAGE, the reading of the
// server's CHALLENGE_MESSAGE, and the AUTHENTICATE_MESSAGE with the NTLMv2 responses and the
// session key, or the anonymous form. No key exchange, no MIC, no message integrity of NTLM's
// own: SMB signs with the session key. Pure functions; the time and the client challenge come
// from the caller.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/secret.hpp"
#include "engine/smb/crypto.hpp"
#include "engine/smb/error.hpp"

namespace quillon::engine::smb {

inline constexpr std::uint32_t kNtlmNegotiateFlags = 0xA0888215;
inline constexpr std::uint32_t kNtlmAnonymousFlags = 0xA0888A15;  // adds NEGOTIATE_ANONYMOUS
// The workstation name every AUTHENTICATE_MESSAGE carries.
inline constexpr std::string_view kNtlmWorkstation = "QUILLON";
// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

// The 32-byte NEGOTIATE_MESSAGE (no Version field).
Bytes ntlm_negotiate_message();

struct NtlmChallenge {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> server_challenge{};
  Bytes target_info;  // the AV pairs exactly as received
};

// Reads a CHALLENGE_MESSAGE: Fault "the server's sign-in challenge isn't valid NTLM" for a
// short message or a wrong signature or type, "the server's reply is truncated" for target
// info outside the message.
SmbResult<NtlmChallenge> ntlm_parse_challenge(ByteSpan message);

// The server's MsvAvTimestamp in its target info, if any.
std::optional<std::uint64_t> ntlm_server_timestamp(ByteSpan target_info);

// The account to sign in with; the texts are used as typed.
struct NtlmIdentity {
  std::string user;
  std::string domain;
  SecretString password;
};

// The NTLMv2 hash: HMAC-MD5 keyed with MD4 of the UTF-16LE password over the upper-cased user
// and the domain as given, both in UTF-16LE. Fault when MD4 is not available.
SmbResult<Key16> ntlmv2_hash(const NtlmIdentity& identity);

struct NtlmAuthentication {
  Bytes message;                     // the AUTHENTICATE_MESSAGE
  std::optional<Key16> session_key;  // none for the anonymous form
};

// The AUTHENTICATE_MESSAGE answering `challenge`, for `identity` or anonymously when it is
// none. `local_time` (a FILETIME) stands in when the server sent no timestamp.
SmbResult<NtlmAuthentication> ntlm_authenticate(const NtlmChallenge& challenge,
                                                const NtlmIdentity* identity,
                                                const std::array<std::uint8_t, 8>& client_challenge,
                                                std::uint64_t local_time);

}  // namespace quillon::engine::smb
