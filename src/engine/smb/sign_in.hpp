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
#include <string_view>

#include "engine/smb/message.hpp"
#include "engine/smb/ntlm.hpp"

namespace quillon::engine::smb {

// The dialects offered, in this order.
inline constexpr std::array<std::uint16_t, 5> kSmbDialects = {
    dialect::kSmb202, dialect::kSmb210, dialect::kSmb300, dialect::kSmb302, dialect::kSmb311};

inline constexpr std::uint16_t kSessionFlagGuest = 0x1;
inline constexpr std::uint16_t kSessionFlagNull = 0x2;
inline constexpr std::uint16_t kSessionFlagEncrypt = 0x4;

// The status line after every sign-in: SMB encryption is not spoken.
inline constexpr std::string_view kSmbContentsNotEncrypted =
    "File contents travel unencrypted (SMB encryption isn't supported)";

// The NEGOTIATE request body; the pre-authentication context is added when 3.1.1 is offered.
Bytes smb_negotiate_body(std::span<const std::uint16_t> dialects,
                         const std::array<std::uint8_t, 16>& client_guid,
                         const std::array<std::uint8_t, 32>& salt);

struct SmbNegotiated {
  std::uint16_t dialect = 0;
  bool multi_credit = false;
  std::uint16_t security_mode = 0;
  std::uint32_t capabilities = 0;
  std::array<std::uint8_t, 16> server_guid{};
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

// The FSCTL_VALIDATE_NEGOTIATE_INFO input: what the client offered in NEGOTIATE.
Bytes smb_validate_negotiate_input(const SmbSession& session,
                                   std::span<const std::uint16_t> dialects);
// The IOCTL request body that carries it.
Bytes smb_validate_negotiate_body(ByteSpan input);
// Checks the IOCTL reply against what the server said in NEGOTIATE; a Fault when it differs or
// does not read.
SmbResult<void> smb_check_validate_negotiate_reply(const SmbSession& session,
                                                   const SmbReply& reply);
// On a signed SMB 3.0 or 3.0.2 session, asks the server to confirm, in signed messages, the
// negotiation that took place in unsigned ones: a party on the path that removed 3.1.1 from
// the offer (or changed what either side said) is caught here. Other dialects and unsigned
// sessions have nothing to check: 3.1.1 signs the negotiation through its pre-authentication
// hash. Needs the IPC$ tree (connected and kept).
SmbTask<void> smb_validate_negotiate(SmbSession& session, std::span<const std::uint16_t> dialects);

}  // namespace quillon::engine::smb
