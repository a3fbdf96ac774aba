// NEGOTIATE and SESSION_SETUP against scripted server replies: the negotiate body and the
// limits read back, and the replies a real server never sends but a hostile or broken one
// may (a wildcard dialect, raw NTLMSSP, a rejecting negState, target info past the end, a
// second challenge, guest sessions for a named user, wrong or missing signatures), and the
// signed check of the negotiation against answers that differ from it.
#include <gtest/gtest.h>

#include "engine/smb/sign_in.hpp"
#include "engine/smb/spnego.hpp"
#include "smb_wire_harness.hpp"
#include "support/fake_smb_server.hpp"

namespace quillon::engine::smb {
namespace {

using testing::ReplyShape;
using testing::Wire;

Bytes negotiate_reply_body(std::uint16_t chosen, std::uint32_t capabilities, std::uint32_t max_read,
                           std::uint32_t max_write) {
  return test::FakeSmbServer::negotiate_body(chosen, capabilities, max_read, max_write);
}
Bytes ntlm_challenge(std::uint16_t info_length = 4, std::uint32_t info_offset = 56) {
  return test::FakeSmbServer::ntlm_challenge(info_length, info_offset);
}
Bytes setup_body(ByteSpan token, std::uint16_t session_flags = 0) {
  return test::FakeSmbServer::session_setup_body(token, session_flags);
}
Bytes neg_token_resp(ByteSpan ntlm) { return spnego_response_token(ntlm); }

NtlmIdentity user() {
  NtlmIdentity identity;
  identity.user = "quillon";
  identity.domain = "WORKGROUP";
  identity.password = SecretString("secret");
  return identity;
}

TEST(SmbNegotiate, OffersFiveDialectsWithOnePreauthContext) {
  std::array<std::uint8_t, 16> guid{};
  guid.fill(0x11);
  std::array<std::uint8_t, 32> salt{};
  salt.fill(0x22);
  const Bytes body = smb_negotiate_body(kSmbDialects, guid, salt);
  ASSERT_EQ(body.size(), 94u);
  EXPECT_EQ(le16(body, 0), 36);
  EXPECT_EQ(le16(body, 2), 5);
  EXPECT_EQ(le16(body, 4), 1);
  EXPECT_EQ(le32(body, 8), 4u);
  EXPECT_EQ(le32(body, 28), 112u);
  EXPECT_EQ(le16(body, 32), 1);
  EXPECT_EQ(Bytes(body.begin() + 36, body.begin() + 46),
            (Bytes{0x02, 0x02, 0x10, 0x02, 0x00, 0x03, 0x02, 0x03, 0x11, 0x03}));
  EXPECT_EQ(Bytes(body.begin() + 48, body.begin() + 62),
            (Bytes{1, 0, 38, 0, 0, 0, 0, 0, 1, 0, 32, 0, 1, 0}));
  EXPECT_EQ(Bytes(body.begin() + 62, body.end()), Bytes(32, 0x22));
  // Without 3.1.1 offered the body ends after the dialects.
  const std::array<std::uint16_t, 2> old = {dialect::kSmb202, dialect::kSmb210};
  const Bytes short_body = smb_negotiate_body(old, guid, salt);
  EXPECT_EQ(short_body.size(), 40u);
  EXPECT_EQ(le32(short_body, 28), 0u);
}

TEST(SmbNegotiate, KeepsTheDialectAndLimits) {
  struct Case {
    std::uint16_t dialect;
    std::uint32_t capabilities;
    std::uint32_t max_read;
    bool multi_credit;
    std::uint32_t read_size;
  };
  const Case cases[] = {
      {dialect::kSmb300, 4, 1 << 20, true, 1 << 20},  {dialect::kSmb300, 0, 1 << 20, false, 65536},
      {dialect::kSmb311, 4, 16 << 20, true, 8 << 20}, {dialect::kSmb311, 4, 4096, true, 65536},
      {dialect::kSmb202, 4, 1 << 20, false, 65536},  // 2.0.2 never reads capabilities
  };
  for (const auto& c : cases) {
    const auto parsed = smb_parse_negotiate_reply(
        negotiate_reply_body(c.dialect, c.capabilities, c.max_read, c.max_read), kSmbDialects);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dialect, c.dialect);
    EXPECT_EQ(parsed->multi_credit, c.multi_credit);
    EXPECT_EQ(parsed->max_read_size, c.read_size) << c.max_read;
    EXPECT_EQ(parsed->max_write_size, c.read_size) << c.max_read;
  }
}

TEST(SmbNegotiate, RunsOnTheWireAndRefusesAWildcardDialect) {
  {
    Wire wire;
    // An interim reply is skipped whatever its flags; only the reply's credits count.
    wire.send(ReplyShape{.message_id = 0, .status = status::kPending, .credits = 9});
    wire.send(ReplyShape{.message_id = 0,
                         .body = negotiate_reply_body(dialect::kSmb311, 4, 1 << 20, 2 << 20),
                         .credits = 1});
    const auto done = wire.run(smb_negotiate(*wire.session, kSmbDialects));
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(wire.session->dialect, dialect::kSmb311);
    EXPECT_EQ(wire.session->max_write_size, 2u << 20);
    EXPECT_EQ(wire.session->credits, 2u);
    EXPECT_EQ(wire.session->next_message_id, 1u);
    const auto sent = wire.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(le16(sent[0], 6), 0);  // no credit charge
    const Bytes reply = testing::reply_message(ReplyShape{
        .message_id = 0, .body = negotiate_reply_body(dialect::kSmb311, 4, 1 << 20, 2 << 20)});
    EXPECT_EQ(wire.session->preauth_hash,
              smb_preauth_update(smb_preauth_update(Sha512{}, sent[0]), reply));
  }
  // Interim replies without end cannot hold the negotiate open: 64 are skipped, the 65th
  // ends it.
  for (const int interims : {64, 65}) {
    SCOPED_TRACE(interims);
    Wire wire;
    for (int i = 0; i < interims; ++i) {
      wire.send(ReplyShape{.message_id = 0, .status = status::kPending});
    }
    wire.send(ReplyShape{.message_id = 0,
                         .body = negotiate_reply_body(dialect::kSmb210, 4, 1 << 20, 1 << 20)});
    const auto done = wire.run(smb_negotiate(*wire.session, kSmbDialects));
    if (interims == 64) {
      EXPECT_TRUE(done) << done.error().text;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text, "the server sent too many messages that answer no request");
    }
  }
  {
    Wire wire;
    wire.send(ReplyShape{.message_id = 0, .body = negotiate_reply_body(0x02FF, 0, 65536, 65536)});
    const auto done = wire.run(smb_negotiate(*wire.session, kSmbDialects));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text,
              "the server chose SMB dialect 0x02FF, which wasn't offered (SMB 1 isn't supported)");
  }
  {
    Wire wire;
    wire.send(ReplyShape{.message_id = 0, .status = 0xC0000022});
    const auto done = wire.run(smb_negotiate(*wire.session, kSmbDialects));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, SmbError::Kind::Status);
  }
}

// One SESSION_SETUP script: the server's reply to each of the client's requests.
struct SetupCase {
  std::string name;
  std::uint16_t dialect = dialect::kSmb210;
  bool anonymous = false;
  std::vector<Bytes> replies;
  const char* error = nullptr;  // none: success
  std::uint32_t error_status = 0;
  SigningKind signing = SigningKind::None;
};

Bytes setup_reply(std::uint64_t id, std::uint32_t status, Bytes body, std::uint32_t flags = 1) {
  return testing::reply_message(ReplyShape{.command = command::kSessionSetup,
                                           .message_id = id,
                                           .status = status,
                                           .body = std::move(body),
                                           .flags = flags});
}

TEST(SmbValidateNegotiate, OffersWhatNegotiateOfferedAndRefusesAnyChangedAnswer) {
  Wire wire;
  SmbSession& session = *wire.session;
  session.client_guid.fill(0x11);
  session.server_guid.fill(0x22);
  session.server_capabilities = 0x2F;
  session.server_security_mode = 3;
  session.dialect = dialect::kSmb302;
  const Bytes input = smb_validate_negotiate_input(session, kSmbDialects);
  Bytes want_input = {4, 0, 0, 0};
  want_input.insert(want_input.end(), 16, 0x11);
  want_input.insert(want_input.end(),
                    {1, 0, 5, 0, 0x02, 0x02, 0x10, 0x02, 0x00, 0x03, 0x02, 0x03, 0x11, 0x03});
  EXPECT_EQ(input, want_input);
  const Bytes body = smb_validate_negotiate_body(input);
  ASSERT_EQ(body.size(), 56u + input.size());
  EXPECT_EQ(le32(body, 4), 0x00140204u);
  EXPECT_EQ(le32(body, 24), 120u);  // the input right after the fixed part
  EXPECT_EQ(le32(body, 44), 24u);
  EXPECT_EQ(le32(body, 48), 1u);  // an FSCTL

  // The server's answer: capabilities, GUID, security mode and dialect.
  const auto answer = [](std::uint32_t capabilities, std::uint8_t guid, std::uint16_t mode,
                         std::uint16_t chosen, std::uint32_t count = 24) {
    SmbReply reply;
    reply.message.assign(kHeaderSize, 0);
    Bytes fixed(48, 0);
    fixed[32] = kHeaderSize + 48;
    fixed[36] = static_cast<std::uint8_t>(count);
    reply.message.insert(reply.message.end(), fixed.begin(), fixed.end());
    put_u32(reply.message, capabilities);
    reply.message.insert(reply.message.end(), 16, guid);
    put_u16(reply.message, mode);
    put_u16(reply.message, chosen);
    return reply;
  };
  struct Case {
    SmbReply reply;
    bool good;
  };
  const Case cases[] = {
      {answer(0x2F, 0x22, 3, dialect::kSmb302), true},
      {answer(0x2F, 0x22, 3, dialect::kSmb311), false},
      {answer(0x2E, 0x22, 3, dialect::kSmb302), false},
      {answer(0x2F, 0x23, 3, dialect::kSmb302), false},
      {answer(0x2F, 0x22, 1, dialect::kSmb302), false},
      {answer(0x2F, 0x22, 3, dialect::kSmb302, 20), false},  // too short to read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smb_check_validate_negotiate_reply(session, c.reply).has_value(), c.good)
        << &c - cases;
  }
}

TEST(SmbSessionSetup, HandlesEveryKindOfServerReply) {
  const Bytes challenge =
      setup_reply(0, status::kMoreProcessingRequired, setup_body(neg_token_resp(ntlm_challenge())));
  const Bytes raw_challenge =
      setup_reply(0, status::kMoreProcessingRequired, setup_body(ntlm_challenge()));
  const Bytes accept =
      setup_reply(1, 0, setup_body(Bytes{0xa1, 0x07, 0x30, 0x05, 0xa0, 0x03, 0x0a, 0x01, 0x00}));
  const Bytes reject =
      setup_reply(1, 0, setup_body(Bytes{0xa1, 0x07, 0x30, 0x05, 0xa0, 0x03, 0x0a, 0x01, 0x02}));
  SmbSigningState stranger;
  stranger.kind = SigningKind::HmacSha256;
  stranger.key.bytes.fill(9);

  const char* truncated_text = "the server's reply is truncated";
  Bytes short_challenge = ntlm_challenge();
  short_challenge.resize(40);
  const SetupCase cases[] = {
      {.name = "signed-in user, unsigned final reply on 2.1",
       .replies = {challenge, accept},
       .signing = SigningKind::HmacSha256},
      {.name = "raw NTLMSSP challenge",
       .replies = {raw_challenge, accept},
       .signing = SigningKind::HmacSha256},
      {.name = "3.0 derives a CMAC key",
       .dialect = dialect::kSmb300,
       .replies = {challenge, accept},
       .signing = SigningKind::AesCmac},
      {.name = "anonymous, null session",
       .anonymous = true,
       .replies = {challenge, setup_reply(1, 0, setup_body({}, kSessionFlagNull))}},
      {.name = "anonymous accepted without flags",
       .anonymous = true,
       .replies = {challenge, setup_reply(1, 0, setup_body({}))}},
      {.name = "named user let in as a guest",
       .replies = {challenge, setup_reply(1, 0, setup_body({}, kSessionFlagGuest))},
       .error = "the server let the user in only as a guest, which usually means it doesn't "
                "know the user name"},
      {.name = "negState reject",
       .replies = {challenge, reject},
       .error_status = status::kLogonFailure},
      {.name = "wrong password",
       .replies = {challenge, setup_reply(1, status::kLogonFailure, setup_body({}))},
       .error_status = status::kLogonFailure},
      {.name = "second challenge",
       .replies = {challenge, setup_reply(1, status::kMoreProcessingRequired,
                                          setup_body(neg_token_resp(ntlm_challenge())))},
       .error_status = status::kMoreProcessingRequired},
      {.name = "success without a challenge",
       .replies = {setup_reply(0, 0, setup_body({}))},
       .error_status = status::kLogonFailure},
      {.name = "target info past the end",
       .replies = {setup_reply(0, status::kMoreProcessingRequired,
                               setup_body(neg_token_resp(ntlm_challenge(40))))},
       .error = truncated_text},
      {.name = "security buffer past the message",
       .replies = {setup_reply(0, status::kMoreProcessingRequired,
                               Bytes{9, 0, 0, 0, 72, 0, 200, 0, 0})},
       .error = truncated_text},
      {.name = "short reply body",
       .replies = {setup_reply(0, status::kMoreProcessingRequired, Bytes{9, 0, 0})},
       .error = truncated_text},
      {.name = "token neither NTLM nor SPNEGO",
       .replies = {setup_reply(0, status::kMoreProcessingRequired,
                               setup_body(Bytes{0x30, 0x02, 0x04, 0x00}))},
       .error = "the server's sign-in reply isn't valid SPNEGO"},
      {.name = "NTLM message too short",
       .replies = {setup_reply(0, status::kMoreProcessingRequired,
                               setup_body(neg_token_resp(short_challenge)))},
       .error = "the server's sign-in challenge isn't valid NTLM"},
      {.name = "session needs encryption",
       .replies = {challenge, setup_reply(1, 0, setup_body({}, kSessionFlagEncrypt))},
       .error = "the server requires SMB encryption for this account, which Quillon doesn't "
                "support yet"},
      {.name = "final reply signed with another key",
       .replies = {challenge, testing::signed_message(setup_reply(1, 0, setup_body({})), stranger)},
       .error = "the server's sign-in reply has a wrong signature"},
      {.name = "3.1.1 final reply unsigned",
       .dialect = dialect::kSmb311,
       .replies = {challenge, accept},
       .error = "the server's sign-in reply isn't signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    wire.session->dialect = c.dialect;
    for (const auto& reply : c.replies) wire.send(reply);
    const auto identity = user();
    const auto done = wire.run(smb_session_setup(*wire.session, c.anonymous ? nullptr : &identity));
    if (c.error == nullptr && c.error_status == 0) {
      ASSERT_TRUE(done) << done.error().text << " " << std::hex << done.error().status;
      EXPECT_EQ(wire.session->signing.kind, c.signing);
      EXPECT_EQ(wire.session->session_id, 0x1122334455667788ULL);
    } else if (c.error_status != 0) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, SmbError::Kind::Status);
      EXPECT_EQ(done.error().status, c.error_status);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text, std::string(c.error));
      EXPECT_EQ(wire.session->signing.kind, SigningKind::None);
    }
    // Both requests went out unsigned, the second carrying a negTokenResp.
    const auto sent = wire.sent();
    ASSERT_GE(sent.size(), 1u);
    for (const auto& request : sent) EXPECT_EQ(le32(request, 16), 0u);
    EXPECT_EQ(sent[0][64 + 24], 0x60);
    if (sent.size() > 1) {
      EXPECT_EQ(sent[1][64 + 24], 0xA1);
    }
  }
}

TEST(SmbSessionSetup, SignsWithTheKeyOfTheDialect) {
  Key16 session_key;
  session_key.bytes.fill(0x7C);
  Sha512 hash{};
  hash.fill(0x33);
  const auto v21 = smb_signing_state(dialect::kSmb210, session_key, hash);
  EXPECT_EQ(v21.kind, SigningKind::HmacSha256);
  EXPECT_EQ(v21.key, session_key);
  const auto v302 = smb_signing_state(dialect::kSmb302, session_key, hash);
  EXPECT_EQ(v302.kind, SigningKind::AesCmac);
  EXPECT_EQ(v302.key, smb_kdf(session_key, text_bytes(std::string_view("SMB2AESCMAC\0", 12)),
                              text_bytes(std::string_view("SmbSign\0", 8))));
  const auto v311 = smb_signing_state(dialect::kSmb311, session_key, hash);
  EXPECT_EQ(v311.kind, SigningKind::AesCmac);
  EXPECT_EQ(v311.key,
            smb_kdf(session_key, text_bytes(std::string_view("SMBSigningKey\0", 14)), hash));
  EXPECT_NE(v311.key, v302.key);
}

}  // namespace
}  // namespace quillon::engine::smb
