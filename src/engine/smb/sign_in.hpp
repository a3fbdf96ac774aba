#pragma once
// The first two exchanges on every SMB connection: NEGOTIATE, which offers the dialects from
// SMB 2.0.2 to 3.1.1 and keeps the server's choice and limits, and SESSION_SETUP, which signs
// in with NTLMv2 inside SPNEGO (or anonymously), derives the signing key of the dialect and
// checks the server's last reply with it.
//
// A named user that the server lets in only as a guest or null session has not signed in:
// Samba and Windows map an unknown user to the guest account, and a session nobody signs
// would let anyone on the path change what the client reads.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/smb/message.hpp"
#include "engine/smb/ntlm.hpp"

namespace quillon::engine::smb {

// The dialects offered, in this order.
inline constexpr std::array<std::uint16_t, 5> kSmbDialects = {
    dialect::kSmb202, dialect::kSmb210, dialect::kSmb300, dialect::kSmb302, dialect::kSmb311};

inline constexpr std::uint16_t kSessionFlagGuest = 0x1;
inline constexpr std::uint16_t kSessionFlagNull = 0x2;
inline constexpr std::uint16_t kSessionFlagEncrypt = 0x4;

// The NEGOTIATE request body; the pre-authentication context is added when 3.1.1 is offered.
Bytes smb_negotiate_body(std::span<const std::uint16_t> dialects,
                         const std::array<std::uint8_t, 16>& client_guid,
                         const std::array<std::uint8_t, 32>& salt);

struct SmbNegotiated {
  std::uint16_t dialect = 0;
  bool multi_credit = false;
  std::uint32_t max_read_size = kCreditUnit;
  std::uint32_t max_write_size = kCreditUnit;
};
// Reads a NEGOTIATE reply body: the dialect must be one offered; the limits are kept between
// 64 KiB and 8 MiB, and 64 KiB without multi-credit.
SmbResult<SmbNegotiated> smb_parse_negotiate_reply(ByteSpan body,
                                                   std::span<const std::uint16_t> offered);

// The SESSION_SETUP request body around a security token.
Bytes smb_session_setup_body(ByteSpan token);
// The security token of a SESSION_SETUP reply (empty when it has none); "the server's reply is
// truncated" when it does not lie inside the whole message.
SmbResult<ByteSpan> smb_session_setup_token(const SmbReply& reply);

// The signing state a non-guest sign-in ends with on this dialect: the NTLM session key
// itself with HMAC-SHA256 on 2.0.2 and 2.1, a derived key with AES-CMAC on 3.x (3.1.1 from
// the pre-authentication hash).
SmbSigningState smb_signing_state(std::uint16_t dialect, const Key16& session_key,
                                  const Sha512& preauth_hash);

// Runs NEGOTIATE on a new session.
SmbTask<void> smb_negotiate(SmbSession& session, std::span<const std::uint16_t> dialects);
// Runs the SESSION_SETUP exchanges, as `identity` or anonymously when it is none.
SmbTask<void> smb_session_setup(SmbSession& session, const NtlmIdentity* identity);

}  // namespace quillon::engine::smb
