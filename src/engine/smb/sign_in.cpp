#include "engine/smb/sign_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "engine/smb/commands.hpp"
#include "engine/smb/spnego.hpp"

namespace quillon::engine::smb {

namespace {

constexpr std::uint32_t kCapLargeMtu = 0x4;
constexpr std::uint16_t kClientSecurityMode = 1;  // signing enabled, not required
constexpr std::uint32_t kFsctlValidateNegotiateInfo = 0x00140204;
constexpr std::uint32_t kIoctlIsFsctl = 0x1;
constexpr std::uint32_t kStatusNotSupported = 0xC00000BB;
constexpr std::uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
constexpr std::string_view kNegotiationChanged =
    "the server's signed answer doesn't match the negotiation; someone on the way may have "
    "changed it";
constexpr std::uint32_t kMaxIoSize = 8 * 1024 * 1024;
constexpr std::uint16_t kNegotiateContextOffset = 112;
constexpr std::uint16_t kSessionSetupTokenOffset = 88;

std::unexpected<SmbError> random_failed() {
  return std::unexpected(SmbError::fault("the system's random number generator failed"));
}

// The current time as a FILETIME, never before 1970.
std::uint64_t filetime_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          since_epoch)
          .count();
  return kFiletimeUnixEpoch + static_cast<std::uint64_t>(std::max<std::int64_t>(ticks, 0));
}

std::string hex4(std::uint16_t value) { return fmt::format("{:04X}", value); }

}  // namespace

SmbResult<ByteSpan> smb_session_setup_token(const SmbReply& reply) {
  const ByteSpan body = reply.body();
  if (body.size() < 8) return truncated();
  const std::uint16_t offset = le16(body, 4);
  const std::uint16_t length = le16(body, 6);
  if (length == 0) return ByteSpan{};
  if (!fits(offset, length, reply.message.size())) return truncated();
  return ByteSpan(reply.message).subspan(offset, length);
}

Bytes smb_negotiate_body(std::span<const std::uint16_t> dialects,
                         const std::array<std::uint8_t, 16>& client_guid,
                         const std::array<std::uint8_t, 32>& salt) {
  const bool offers_311 =
      std::find(dialects.begin(), dialects.end(), dialect::kSmb311) != dialects.end();
  Bytes out;
  put_u16(out, 36);
  put_u16(out, static_cast<std::uint16_t>(dialects.size()));
  put_u16(out, kClientSecurityMode);
  put_u16(out, 0);
  put_u32(out, kCapLargeMtu);
  put_bytes(out, client_guid);
  put_u32(out, offers_311 ? kNegotiateContextOffset : 0);
  put_u16(out, offers_311 ? 1 : 0);
  put_u16(out, 0);
  for (const auto d : dialects) put_u16(out, d);
  if (offers_311) {
    while ((kHeaderSize + out.size()) % 8 != 0) out.push_back(0);
    put_u16(out, 1);   // PREAUTH_INTEGRITY_CAPABILITIES
    put_u16(out, 38);  // data length
    put_u32(out, 0);
    put_u16(out, 1);   // one hash algorithm
    put_u16(out, 32);  // salt length
    put_u16(out, 1);   // SHA-512
    put_bytes(out, salt);
  }
  return out;
}

SmbResult<SmbNegotiated> smb_parse_negotiate_reply(ByteSpan body,
                                                   std::span<const std::uint16_t> offered) {
  if (body.size() < 40) return truncated();
  SmbNegotiated out;
  out.dialect = le16(body, 4);
  if (std::find(offered.begin(), offered.end(), out.dialect) == offered.end()) {
    return std::unexpected(SmbError::fault("the server chose SMB dialect 0x" + hex4(out.dialect) +
                                           ", which wasn't offered (SMB 1 isn't supported)"));
  }
  out.security_mode = le16(body, 2);
  std::copy_n(body.begin() + 8, out.server_guid.size(), out.server_guid.begin());
  out.capabilities = le32(body, 24);
  out.multi_credit = out.dialect >= dialect::kSmb210 && (le32(body, 24) & kCapLargeMtu) != 0;
  if (out.multi_credit) {
    out.max_read_size = std::clamp(le32(body, 32), kCreditUnit, kMaxIoSize);
    out.max_write_size = std::clamp(le32(body, 36), kCreditUnit, kMaxIoSize);
  }
  return out;
}

Bytes smb_session_setup_body(ByteSpan token) {
  Bytes out;
  put_u16(out, 25);
  put_u8(out, 0);   // flags
  put_u8(out, 1);   // signing enabled
  put_u32(out, 1);  // DFS
  put_u32(out, 0);  // channel
  put_u16(out, kSessionSetupTokenOffset);
  put_u16(out, static_cast<std::uint16_t>(token.size()));
  put_u64(out, 0);  // previous session id
  put_bytes(out, token);
  return out;
}

SmbSigningState smb_signing_state(std::uint16_t dialect, const Key16& session_key,
                                  const Sha512& preauth_hash) {
  SmbSigningState state;
  if (dialect < dialect::kSmb300) {
    state.kind = SigningKind::HmacSha256;
    state.key = session_key;
  } else if (dialect == dialect::kSmb311) {
    state.kind = SigningKind::AesCmac;
    state.key =
        smb_kdf(session_key, text_bytes(std::string_view("SMBSigningKey\0", 14)), preauth_hash);
  } else {
    state.kind = SigningKind::AesCmac;
    state.key = smb_kdf(session_key, text_bytes(std::string_view("SMB2AESCMAC\0", 12)),
                        text_bytes(std::string_view("SmbSign\0", 8)));
  }
  return state;
}

SmbTask<void> smb_negotiate(SmbSession& session, std::span<const std::uint16_t> dialects) {
  session.dialect = 0;
  std::array<std::uint8_t, 16> guid{};
  std::array<std::uint8_t, 32> salt{};
  if (!random_bytes(guid) || !random_bytes(salt)) co_return random_failed();
  session.client_guid = guid;
  const std::uint64_t message_id = session.next_message_id++;
  Bytes request = smb_request_header(command::kNegotiate, 0, message_id, 0, session.session_id);
  put_bytes(request, smb_negotiate_body(dialects, guid, salt));
  if (auto sent = co_await smb_send_frame(session, request); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  Bytes reply;
  for (int skipped = 0;; ++skipped) {
    if (skipped > kSmbMaxSkippedMessages) co_return smb_too_many_stray_messages();
    auto read = co_await smb_read_message(session);
    if (!read) co_return std::unexpected(std::move(read.error()));
    const ByteSpan m = *read;
    if (le64(m, 24) == message_id && (le32(m, 16) & kFlagServerToRedir) &&
        le32(m, 8) != status::kPending) {
      reply = std::move(*read);
      break;
    }
  }
  session.credits += le16(reply, 14);
  if (const std::uint32_t code = le32(reply, 8); code != status::kSuccess) {
    co_return std::unexpected(SmbError::from_status(code));
  }
  const auto negotiated = smb_parse_negotiate_reply(ByteSpan(reply).subspan(kHeaderSize), dialects);
  if (!negotiated) co_return std::unexpected(negotiated.error());
  session.dialect = negotiated->dialect;
  session.multi_credit = negotiated->multi_credit;
  session.max_read_size = negotiated->max_read_size;
  session.max_write_size = negotiated->max_write_size;
  session.server_guid = negotiated->server_guid;
  session.server_capabilities = negotiated->capabilities;
  session.server_security_mode = negotiated->security_mode;
  if (session.dialect == dialect::kSmb311) {
    session.preauth_hash = smb_preauth_update(smb_preauth_update(Sha512{}, request), reply);
  }
  co_return SmbResult<void>{};
}

SmbTask<void> smb_session_setup(SmbSession& session, const NtlmIdentity* identity) {
  const Bytes first_token = spnego_init_token(ntlm_negotiate_message());
  auto reply = co_await smb_exchange(session, command::kSessionSetup, 0,
                                     smb_session_setup_body(first_token), 0);
  bool challenged = false;
  std::optional<Key16> session_key;
  for (;;) {
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    session.session_id = reply->session_id;
    const auto token = smb_session_setup_token(*reply);
    if (!token) co_return std::unexpected(token.error());

    if (reply->status == status::kMoreProcessingRequired) {
      if (challenged) co_return std::unexpected(SmbError::from_status(reply->status));
      challenged = true;
      if (session.dialect == dialect::kSmb311) {
        session.preauth_hash = smb_preauth_update(session.preauth_hash, reply->message);
      }
      const auto ntlm = spnego_ntlm_token(*token);
      if (!ntlm) co_return std::unexpected(ntlm.error());
      const auto challenge = ntlm_parse_challenge(*ntlm);
      if (!challenge) co_return std::unexpected(challenge.error());
      std::array<std::uint8_t, 8> client_challenge{};
      if (!random_bytes(client_challenge)) co_return random_failed();
      auto authentication =
          ntlm_authenticate(*challenge, identity, client_challenge, filetime_now());
      if (!authentication) co_return std::unexpected(authentication.error());
      const Bytes second_token = spnego_response_token(authentication->message);
      if (second_token.size() > 0xFFFF) {
        co_return std::unexpected(
            SmbError::fault("the server's sign-in challenge is too long to answer"));
      }
      session_key = authentication->session_key;
      reply = co_await smb_exchange(session, command::kSessionSetup, 0,
                                    smb_session_setup_body(second_token), 0);
      continue;
    }
    if (reply->status == kStatusAccessDenied && challenged) {
      // A wrong password is a logon failure; a server that requires encryption turns away the
      // signed-in session of a client that does not offer it with "access denied".
      co_return std::unexpected(SmbError::refused(
          "the server turned the session away (access denied). Servers that require SMB "
          "encryption do so, and Quillon doesn't support SMB encryption yet"));
    }
    if (reply->status != status::kSuccess) {
      co_return std::unexpected(SmbError::from_status(reply->status));
    }
    if (!challenged) co_return std::unexpected(SmbError::from_status(status::kLogonFailure));

    if (token->size() >= 2 && spnego_neg_state(*token) == 2) {
      co_return std::unexpected(SmbError::from_status(status::kLogonFailure));
    }
    const std::uint16_t session_flags = le16(reply->body(), 2);
    if (session_flags & kSessionFlagEncrypt) {
      co_return std::unexpected(SmbError::fault(
          "the server requires SMB encryption for this account, which Quillon doesn't support "
          "yet"));
    }
    const bool guest = (session_flags & (kSessionFlagGuest | kSessionFlagNull)) != 0;
    if (identity != nullptr && guest) {
      co_return std::unexpected(SmbError::refused(
          "the server let the user in only as a guest, which usually means it doesn't know the "
          "user name"));
    }
    if (guest || !session_key) co_return SmbResult<void>{};

    SmbSigningState signing =
        smb_signing_state(session.dialect, *session_key, session.preauth_hash);
    if (reply->flags & kFlagSigned) {
      const Key16 expected = smb_sign_message(signing, reply->message);
      if (!std::equal(expected.bytes.begin(), expected.bytes.end(), reply->message.begin() + 48)) {
        co_return std::unexpected(
            SmbError::fault("the server's sign-in reply has a wrong signature"));
      }
    } else if (session.dialect == dialect::kSmb311) {
      // 3.1.1 servers must sign this reply: an unsigned one could come from anyone.
      co_return std::unexpected(SmbError::fault("the server's sign-in reply isn't signed"));
    }
    session.signing = std::move(signing);
    co_return SmbResult<void>{};
  }
}

Bytes smb_validate_negotiate_input(const SmbSession& session,
                                   std::span<const std::uint16_t> dialects) {
  Bytes out;
  put_u32(out, kCapLargeMtu);
  put_bytes(out, session.client_guid);
  put_u16(out, kClientSecurityMode);
  put_u16(out, static_cast<std::uint16_t>(dialects.size()));
  for (const auto d : dialects) put_u16(out, d);
  return out;
}

Bytes smb_validate_negotiate_body(ByteSpan input) {
  constexpr std::uint32_t kInputAt = kHeaderSize + 56;
  Bytes out;
  put_u16(out, 57);
  put_u16(out, 0);
  put_u32(out, kFsctlValidateNegotiateInfo);
  for (int i = 0; i < 16; ++i) out.push_back(0xFF);  // no file
  put_u32(out, kInputAt);
  put_u32(out, static_cast<std::uint32_t>(input.size()));
  put_u32(out, 0);   // max input response
  put_u32(out, 0);   // output offset
  put_u32(out, 0);   // output count
  put_u32(out, 24);  // max output response
  put_u32(out, kIoctlIsFsctl);
  put_u32(out, 0);
  put_bytes(out, input);
  return out;
}

SmbResult<void> smb_check_validate_negotiate_reply(const SmbSession& session,
                                                   const SmbReply& reply) {
  const ByteSpan body = reply.body();
  if (body.size() < 48) return truncated();
  const std::uint32_t at = le32(body, 32);
  const std::uint32_t count = le32(body, 36);
  if (count < 24 || at < kHeaderSize + 48 || at > reply.message.size() ||
      reply.message.size() - at < 24) {
    return truncated();
  }
  const ByteSpan info = ByteSpan(reply.message).subspan(at, 24);
  const bool same =
      le32(info, 0) == session.server_capabilities &&
      std::equal(session.server_guid.begin(), session.server_guid.end(), info.begin() + 4) &&
      le16(info, 20) == session.server_security_mode && le16(info, 22) == session.dialect;
  if (!same) return std::unexpected(SmbError::fault(std::string(kNegotiationChanged)));
  return {};
}

SmbTask<void> smb_validate_negotiate(SmbSession& session, std::span<const std::uint16_t> dialects) {
  if (session.signing.kind == SigningKind::None ||
      (session.dialect != dialect::kSmb300 && session.dialect != dialect::kSmb302)) {
    co_return SmbResult<void>{};
  }
  auto tree = co_await smb_tree_connect(session, "IPC$");
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto reply = co_await smb_exchange(
      session, command::kIoctl, *tree,
      smb_validate_negotiate_body(smb_validate_negotiate_input(session, dialects)), 0);
  if (!reply) {
    // A server that finds the negotiation changed ends the connection instead of answering.
    if (reply.error().kind == SmbError::Kind::Fault &&
        reply.error().text.starts_with("the server closed the connection")) {
      co_return std::unexpected(SmbError::fault(
          "the server ended the connection when asked to confirm the negotiation; someone on "
          "the way may have changed it"));
    }
    co_return std::unexpected(std::move(reply.error()));
  }
  // Servers that predate the check say so in a signed reply (an unsigned one is refused by the
  // exchange); they never offered more than the dialect they chose.
  if ((reply->status == kStatusNotSupported || reply->status == kStatusInvalidDeviceRequest) &&
      (reply->flags & kFlagSigned) != 0) {
    co_return SmbResult<void>{};
  }
  if (reply->status != status::kSuccess) {
    co_return std::unexpected(SmbError::fault(std::string(kNegotiationChanged)));
  }
  co_return smb_check_validate_negotiate_reply(session, *reply);
}

}  // namespace quillon::engine::smb
