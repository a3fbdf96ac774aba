// The SMB message layer over a loopback connection whose server end the test scripts: the
// request header, message ids and credit charges, the replies an exchange skips, the frames
// it refuses, and signing in both directions.
#include <gtest/gtest.h>

#include "engine/smb/message.hpp"
#include "smb_wire_harness.hpp"

namespace quillon::engine::smb {
namespace {

using testing::ReplyShape;
using testing::Wire;

// Fills the whole key with one byte, so two states differ in their key exactly when their fill
// differs.
SmbSigningState signing_of(SigningKind kind, std::uint8_t fill) {
  SmbSigningState state;
  state.kind = kind;
  state.key.bytes.fill(fill);
  return state;
}

// Sends a 24-byte body on tree 7 and waits for the reply, so a test has to script the server's
// messages before calling it. The payload doesn't change the body; it is the size the credit
// charge is worked out from.
SmbResult<SmbReply> exchange(Wire& wire, std::uint16_t command = command::kCreate,
                             std::uint64_t payload = 0) {
  const Bytes body(24, 0x5A);
  return wire.run(smb_exchange(*wire.session, command, 7, body, payload));
}

TEST(SmbMessage, RequestHeaderCarriesTheFieldsInPlace) {
  Wire wire;
  wire.session->session_id = 0x0102030405060708ULL;
  wire.session->dialect = dialect::kSmb300;
  wire.session->next_message_id = 5;
  wire.send(ReplyShape{.command = command::kCreate, .message_id = 5});
  ASSERT_TRUE(exchange(wire));
  const auto sent = wire.sent();
  ASSERT_EQ(sent.size(), 1u);
  // Integers are little-endian: the credit charge 1 is at byte 6, the command 5 at 12, the credits
  // asked for, 256, at 14, the message id 5 at 24, the tree 7 at 36 and the session id at 40. The
  // reply above has to carry message id 5 as well, or the exchange would skip it.
  Bytes expected = {0xFE, 'S',  'M', 'B', 64, 0, 1, 0, 0, 0, 0, 0, 5, 0, 0, 1,
                    0,    0,    0,   0,   0,  0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0,
                    0xFF, 0xFE, 0,   0,   7,  0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  // The signature field, which stays zero because this session doesn't sign.
  put_zeros(expected, 16);
  put_bytes(expected, Bytes(24, 0x5A));
  EXPECT_EQ(sent[0], expected);
}

TEST(SmbMessage, MessageIdsAndCreditChargesFollowTheDialect) {
  struct Case {
    std::uint16_t dialect;
    bool multi_credit;
    std::uint64_t payload;
    std::uint16_t charge_sent;
    std::uint64_t id_step;
  };
  // One credit covers 65536 bytes, rounded up and at least one: 200000 bytes take 4, 65537 take 2,
  // and none still take 1. The message id moves on by the same number, except that 2.0.2 sends a
  // charge of 0 and still uses up one id.
  const Case cases[] = {
      {dialect::kSmb202, false, 200000, 0, 1},  // 2.0.2 has no credit charge
      {dialect::kSmb210, false, 200000, 1, 1},  // no LARGE_MTU: always one credit
      {dialect::kSmb210, true, 200000, 4, 4},  {dialect::kSmb311, true, 65536, 1, 1},
      {dialect::kSmb311, true, 65537, 2, 2},   {dialect::kSmb311, true, 0, 1, 1},
  };
  for (const auto& c : cases) {
    Wire wire;
    wire.session->dialect = c.dialect;
    wire.session->multi_credit = c.multi_credit;
    wire.session->next_message_id = 10;
    wire.session->credits = 3;
    wire.send(ReplyShape{.command = command::kRead, .message_id = 10, .credits = 6});
    ASSERT_TRUE(exchange(wire, command::kRead, c.payload));
    const auto sent = wire.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(le16(sent[0], 6), c.charge_sent) << c.payload;
    EXPECT_EQ(wire.session->next_message_id, 10 + c.id_step) << c.payload;
    // Spending stops at zero instead of wrapping round: a charge of 4 against 3 credits leaves 0,
    // and the 6 granted make 6. A charge of 2 leaves 1 and makes 7.
    EXPECT_EQ(wire.session->credits, 3 - std::min<std::uint64_t>(3, c.id_step) + 6) << c.payload;
  }
}

TEST(SmbMessage, CreditBalanceCapsReadAndWriteLengths) {
  Wire wire;
  wire.session->multi_credit = true;
  wire.session->credits = 3;
  // Three credits allow 196608 bytes of the 8 MiB wanted, while 100000 bytes fit within them and
  // stay as they are.
  EXPECT_EQ(smb_credit_limited_length(*wire.session, 8 << 20), 3u * 65536);
  EXPECT_EQ(smb_credit_limited_length(*wire.session, 100000), 100000u);
  wire.session->credits = 0;
  // With no credits left the length is still one credit's worth, not zero, so that a transfer can
  // ask for something.
  EXPECT_EQ(smb_credit_limited_length(*wire.session, 8 << 20), 65536u);
  wire.session->multi_credit = false;
  wire.session->credits = 100;
  // Without multi-credit requests a large balance makes no difference: a single request can't use
  // more than one credit.
  EXPECT_EQ(smb_credit_limited_length(*wire.session, 8 << 20), 65536u);
}

TEST(SmbMessage, SkipsInterimLateAndStrayMessagesButCountsTheirCredits) {
  Wire wire;
  wire.session->next_message_id = 4;
  wire.session->credits = 1;
  // An interim STATUS_PENDING, a late reply to message 3, a message not from the server
  // side, then the reply.
  wire.send(ReplyShape{.message_id = 4,
                       .status = status::kPending,
                       .flags = kFlagServerToRedir | kFlagAsync,
                       .credits = 2});
  wire.send(ReplyShape{.message_id = 3, .credits = 3});
  // The id matches, but the flag that marks a message from the server is missing, so it must not
  // be taken for the reply.
  wire.send(ReplyShape{.message_id = 4, .flags = 0, .credits = 4});
  wire.send(ReplyShape{
      .message_id = 4, .status = 0xC0000034, .body = {9, 0, 0, 0, 0, 0, 0, 0, 0}, .credits = 5});
  const auto reply = exchange(wire);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 0xC0000034u);
  EXPECT_EQ(reply->session_id, 0x1122334455667788ULL);
  // The request spends the one credit, then each of the four messages adds its own grant, 14 in
  // all. Leaving out the skipped ones would slowly starve a long session.
  EXPECT_EQ(wire.session->credits, 0u + 2 + 3 + 4 + 5);

  // smb_request turns the status into an error.
  Wire again;
  // The exchange above hands an error status back as an ordinary reply; smb_request instead fails
  // with kind Status and keeps the code, so a caller can tell it from a broken connection.
  again.send(ReplyShape{.message_id = 0, .status = 0xC0000022});
  const auto body = again.run(smb_request(*again.session, command::kClose, 1, Bytes(24, 0), 0));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, SmbError::Kind::Status);
  EXPECT_EQ(body.error().status, 0xC0000022u);
}

TEST(SmbMessage, RefusesFramesThatAreNotSmb2) {
  const std::string not_smb2 = "the server sent a message that isn't SMB 2";
  // The prefix says 63 and 63 bytes follow, so the frame is complete and one byte short of a
  // header.
  Bytes short_frame = {0, 0, 0, 63};
  short_frame.resize(4 + 63, 0);
  // The first byte of the prefix must be zero. The other three give a valid 64, so this byte alone
  // is the reason to refuse the frame.
  Bytes high_byte = {1, 0, 0, 64};
  high_byte.resize(4 + 64, 0);
  // Swaps the first four bytes of an otherwise valid reply, leaving the protocol id as its one
  // defect.
  const auto with_id = [](std::array<std::uint8_t, 4> id) {
    Bytes m = testing::reply_message(ReplyShape{});
    std::copy(id.begin(), id.end(), m.begin());
    return testing::frame(m);
  };
  const std::pair<Bytes, std::string> cases[] = {
      {short_frame, not_smb2},
      {high_byte, not_smb2},
      {with_id({0xFF, 'S', 'M', 'B'}), not_smb2},  // SMB 1
      {with_id({0xFD, 'S', 'M', 'B'}), not_smb2},  // an encrypted transform message
      {{0, 0, 0, 80, 0xFE, 'S', 'M', 'B'}, "the server closed the connection (End of file)"},
      {{}, "the server closed the connection (End of file)"},
  };
  for (const auto& [bytes, text] : cases) {
    Wire wire;
    wire.send_raw(bytes);
    const auto reply = exchange(wire);
    ASSERT_FALSE(reply) << text;
    EXPECT_EQ(reply.error().kind, SmbError::Kind::Fault);
    EXPECT_EQ(reply.error().text, text);
  }
}

TEST(SmbMessage, SignedSessionChecksEveryReply) {
  // These two serve as labels whose addresses tell the cases apart. The keys that really sign are
  // mine and theirs, made anew for each signing kind.
  const auto key = signing_of(SigningKind::AesCmac, 0x42);
  const auto other = signing_of(SigningKind::AesCmac, 0x43);
  const std::string unsigned_text = "the server sent an unsigned reply to a signed request";
  const std::string wrong_text =
      "the server's message signature is wrong; the connection may have been tampered with";
  struct Case {
    std::uint32_t status;
    const SmbSigningState* signer;  // none: the reply goes out unsigned
    std::string error;              // empty: the reply is taken
  };
  const Case cases[] = {
      {0, &key, ""},
      {0xC0000034, &key, ""},
      {0, &other, wrong_text},
      {0xC0000022, &other, wrong_text},
      {0, nullptr, unsigned_text},
      // A data-free error may come unsigned; data, the end of a file and the end of a listing
      // may not, or anyone on the path could forge or cut them.
      {0xC0000022, nullptr, ""},
      {status::kUserSessionDeleted, nullptr, ""},
      {status::kEndOfFile, nullptr, unsigned_text},
      {status::kNoMoreFiles, nullptr, unsigned_text},
      {status::kBufferOverflow, nullptr, unsigned_text},
  };
  for (const SigningKind kind : {SigningKind::AesCmac, SigningKind::HmacSha256}) {
    const auto mine = signing_of(kind, 0x42);
    const auto theirs = signing_of(kind, 0x43);
    for (const auto& c : cases) {
      Wire wire;
      wire.session->signing = mine;
      Bytes reply = testing::reply_message(ReplyShape{.message_id = 0, .status = c.status});
      if (c.signer) reply = testing::signed_message(reply, c.signer == &key ? mine : theirs);
      wire.send(reply);
      const auto got = exchange(wire);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << c.status << " " << got.error().text;
        EXPECT_EQ(got->status, c.status);
      } else {
        ASSERT_FALSE(got) << c.status;
        EXPECT_EQ(got.error().text, c.error) << c.status;
      }
      // The request went out signed, its signature over the message as sent.
      const auto sent = wire.sent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(le32(sent[0], 16), kFlagSigned);
      // The sent message already holds its signature at byte 48. Signing it again gives the same
      // value because SMB 2 computes a signature with that field taken as zero.
      const Key16 expected = smb_sign_message(mine, sent[0]);
      EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), sent[0].begin() + 48));
    }
  }
}

TEST(SmbMessage, NegotiateIsNeverSignedAndSessionSetupFeedsThePreauthHash) {
  Wire wire;
  wire.session->signing = signing_of(SigningKind::AesCmac, 1);
  wire.session->dialect = dialect::kSmb311;
  wire.send(testing::signed_message(
      testing::reply_message(ReplyShape{.command = command::kNegotiate, .message_id = 0}),
      wire.session->signing));
  ASSERT_TRUE(exchange(wire, command::kNegotiate));
  const auto sent = wire.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The session has a signing key, yet the flags and the signature field of the NEGOTIATE stay
  // zero.
  EXPECT_EQ(le32(sent[0], 16), 0u);
  EXPECT_EQ(Bytes(sent[0].begin() + 48, sent[0].begin() + 64), Bytes(16, 0));
  // The hash starts from 64 zero bytes and takes in the request exactly as sent. After this
  // exchange it covers the request alone, not the reply.
  EXPECT_EQ(wire.session->preauth_hash, smb_preauth_update(Sha512{}, sent[0]));
}

TEST(SmbMessage, ReplyOfAGoneShareDropsItsCachedTree) {
  Wire wire;
  wire.session->trees = {{"docs", 7}, {"other", 8}};
  wire.send(ReplyShape{.message_id = 0, .status = status::kNetworkNameDeleted});
  const auto reply = exchange(wire);
  ASSERT_TRUE(reply);
  // exchange() asks on tree 7, so that entry goes and the other share's stays. The reply itself
  // still succeeds, with the status left to the caller; a cached id kept here would send later
  // requests to a tree that is gone.
  EXPECT_EQ(wire.session->trees, (std::map<std::string, std::uint32_t>{{"other", 8}}));
}

// A message is read into the memory handed in, whatever its size and its stale bytes: what
// comes back is the message, no more and no less.
TEST(SmbMessage, AMessageReadIntoUsedMemoryHoldsOnlyTheMessage) {
  const Bytes message =
      testing::reply_message(ReplyShape{.command = command::kRead, .body = Bytes(300, 0x42)});
  // The memory is empty, too small, exactly right or too large. The small one has to grow, and the
  // 4096 bytes have to shrink to the message, or stale 0xEE bytes would pass as part of it.
  for (const std::size_t used :
       {std::size_t{0}, std::size_t{100}, message.size(), std::size_t{4096}}) {
    SCOPED_TRACE(used);
    Wire wire;
    wire.send(message);
    Bytes space(used, 0xEE);
    const auto read = wire.run(smb_read_message(*wire.session, std::move(space)));
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, message);
  }
}

}  // namespace
}  // namespace quillon::engine::smb
