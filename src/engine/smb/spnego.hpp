#pragma once
// The SPNEGO wrapping (RFC 4178, DER) of the NTLM messages in SESSION_SETUP: the client's
// two tokens, the NTLM challenge inside the server's first reply, and the negotiation state
// of its last one. Pure functions over byte runs.
#include <cstdint>
#include <optional>

#include "engine/smb/error.hpp"
#include "engine/smb/wire.hpp"

namespace quillon::engine::smb {

// Appends tag, length and content; lengths under 128 take one byte, up to 255 the form
// 0x81 and one byte, larger ones 0x82 and two bytes big-endian.
void der_encode_tlv(Bytes& out, std::uint8_t tag, ByteSpan content);

// The first token: a GSS-API initial context token holding a NegTokenInit that offers NTLMSSP
// only and carries the NTLM NEGOTIATE_MESSAGE as its mechToken.
Bytes spnego_init_token(ByteSpan ntlm_negotiate);
// The second token: a NegTokenResp whose only element is the responseToken.
Bytes spnego_response_token(ByteSpan ntlm_authenticate);

// The NTLM message in the server's first reply: the token itself when it is raw NTLMSSP,
// else the responseToken of a negTokenResp. Fault "the server's sign-in reply isn't valid
// SPNEGO" otherwise.
SmbResult<ByteSpan> spnego_ntlm_token(ByteSpan token);

// The negState of the server's last token (2 is reject); none when the token cannot be
// walked that far.
std::optional<std::uint8_t> spnego_neg_state(ByteSpan token);

}  // namespace quillon::engine::smb
