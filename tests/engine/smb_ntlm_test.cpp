// NTLMv2 and its SPNEGO wrapping, without sockets: the NTLMv2 example of MS-NLMP, the
// timestamp rule, the anonymous form, the DER of the client's tokens, and the server tokens
// the sign-in must read or refuse.
#include <gtest/gtest.h>

#include <string>

#include "core/utf16.hpp"
#include "engine/smb/ntlm.hpp"
#include "engine/smb/spnego.hpp"
#include "support/hex.hpp"

namespace quillon::engine::smb {
namespace {

using quillon::test::from_hex;

Bytes span_bytes(ByteSpan span) { return Bytes(span.begin(), span.end()); }

// MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL (MS-NLMP's example).
const Bytes kExampleTargetInfo = from_hex(
    "02000c0044006f006d00610069006e00"
    "01000c005300650072007600650072000000"
    "0000");
constexpr std::array<std::uint8_t, 8> kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa,
                                                          0xaa, 0xaa, 0xaa, 0xaa};
constexpr std::uint32_t kChallengeFlags = 0xE2888215;

// A CHALLENGE_MESSAGE with the example's server challenge; the target info follows the
// 56-byte fixed part unless `info_offset` puts it elsewhere.
Bytes challenge_message(const Bytes& target_info, std::uint32_t info_offset = 56) {
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  put_u32(m, 2);
  put_u16(m, 0);  // target name fields
  put_u16(m, 0);
  put_u32(m, 56);
  put_u32(m, kChallengeFlags);
  put_bytes(m, from_hex("0123456789abcdef"));
  put_zeros(m, 8);
  put_u16(m, static_cast<std::uint16_t>(target_info.size()));
  put_u16(m, static_cast<std::uint16_t>(target_info.size()));
  put_u32(m, info_offset);
  put_zeros(m, 8);  // version
  put_bytes(m, target_info);
  return m;
}

NtlmIdentity example_identity() {
  NtlmIdentity identity;
  identity.user = "User";
  identity.domain = "Domain";
  identity.password = SecretString("Password");
  return identity;
}

// The payload run of an AUTHENTICATE_MESSAGE field at `at` (Len, MaxLen, Offset).
Bytes field(const Bytes& message, std::size_t at) {
  return Bytes(message.begin() + le32(message, at + 4),
               message.begin() + le32(message, at + 4) + le16(message, at));
}

TEST(SmbNtlm, AnswersMsNlmpNtlmv2Example) {
  const auto challenge = ntlm_parse_challenge(challenge_message(kExampleTargetInfo));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->flags, kChallengeFlags);
  EXPECT_EQ(challenge->target_info, kExampleTargetInfo);

  const auto identity = example_identity();
  const auto hash = ntlmv2_hash(identity);
  ASSERT_TRUE(hash) << hash.error().text;
  EXPECT_EQ(span_bytes(hash->span()), from_hex("0c868a403bfd7a93a3001ef22ef02e3f"));

  const auto auth = ntlm_authenticate(*challenge, &identity, kClientChallenge, 0);
  ASSERT_TRUE(auth);
  ASSERT_TRUE(auth->session_key);
  EXPECT_EQ(span_bytes(auth->session_key->span()), from_hex("8de40ccadbc14a82f15cb0ad0de95ca3"));
  const Bytes& m = auth->message;
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 12), from_hex("4e544c4d5353500003000000"));
  // No timestamp in the target info: the LMv2 response.
  EXPECT_EQ(field(m, 12), from_hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
  Bytes nt = from_hex("68cd0ab851e51c96aabc927bebef6a1c0101000000000000");
  put_zeros(nt, 8);  // the time
  put_bytes(nt, kClientChallenge);
  put_zeros(nt, 4);
  put_bytes(nt, kExampleTargetInfo);
  put_zeros(nt, 4);
  EXPECT_EQ(field(m, 20), nt);
  // Names as typed (the hash alone upper-cases the user), in payload order from offset 72.
  EXPECT_EQ(field(m, 28), core::utf8_to_utf16le("Domain"));
  EXPECT_EQ(field(m, 36), core::utf8_to_utf16le("User"));
  EXPECT_EQ(field(m, 44), core::utf8_to_utf16le("QUILLON"));
  EXPECT_EQ(le32(m, 12 + 4), 72u);
  EXPECT_EQ(le16(m, 52), 0u);
  EXPECT_EQ(le32(m, 56), m.size());  // the empty session key field points at the end
  EXPECT_EQ(le32(m, 60), (kChallengeFlags & 0xA0888214) | 1);
}

TEST(SmbNtlm, ServerTimestampReplacesTheLmResponseAndTheClientTime) {
  Bytes info = from_hex("07000800");
  put_u64(info, 0x01D8123456789ABCULL);
  put_bytes(info, kExampleTargetInfo);
  const auto challenge = ntlm_parse_challenge(challenge_message(info));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(ntlm_server_timestamp(challenge->target_info), 0x01D8123456789ABCULL);
  const auto identity = example_identity();
  const auto auth = ntlm_authenticate(*challenge, &identity, kClientChallenge, 1234);
  ASSERT_TRUE(auth);
  EXPECT_EQ(field(auth->message, 12), Bytes(24, 0));
  EXPECT_EQ(le64(field(auth->message, 20), 24), 0x01D8123456789ABCULL);

  // A timestamp pair of another length is passed over; a pair past the end stops the walk.
  EXPECT_FALSE(
      ntlm_server_timestamp(from_hex("0700040001020304"
                                     "0000")));
  EXPECT_FALSE(ntlm_server_timestamp(from_hex("07000800010203")));
}

TEST(SmbNtlm, AnonymousFormCarriesNoResponseNamesOrKey) {
  const auto challenge = ntlm_parse_challenge(challenge_message(kExampleTargetInfo));
  ASSERT_TRUE(challenge);
  const auto auth = ntlm_authenticate(*challenge, nullptr, kClientChallenge, 0);
  ASSERT_TRUE(auth);
  EXPECT_FALSE(auth->session_key);
  EXPECT_EQ(field(auth->message, 12), Bytes{0});
  EXPECT_TRUE(field(auth->message, 20).empty());
  EXPECT_TRUE(field(auth->message, 28).empty());
  EXPECT_TRUE(field(auth->message, 36).empty());
  EXPECT_EQ(le32(auth->message, 60), kNtlmAnonymousFlags);
}

TEST(SmbNtlm, RefusesMalformedChallenges) {
  const std::string not_ntlm = "the server's sign-in challenge isn't valid NTLM";
  Bytes wrong_type = challenge_message(kExampleTargetInfo);
  wrong_type[8] = 3;
  Bytes wrong_signature = challenge_message(kExampleTargetInfo);
  wrong_signature[0] = 'X';
  const Bytes bare = challenge_message({});
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(bare.begin(), bare.begin() + 47), not_ntlm},
      {wrong_type, not_ntlm},
      {wrong_signature, not_ntlm},
      {challenge_message(kExampleTargetInfo, 60), "the server's reply is truncated"},
      {challenge_message(kExampleTargetInfo, 0xFFFFFFF0), "the server's reply is truncated"},
  };
  for (const auto& [message, text] : cases) {
    const auto parsed = ntlm_parse_challenge(message);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, SmbError::Kind::Fault);
    EXPECT_EQ(parsed.error().text, text);
  }
}

TEST(SmbSpnego, BuildsTheTwoClientTokens) {
  const Bytes negotiate = ntlm_negotiate_message();
  EXPECT_EQ(negotiate, from_hex("4e544c4d5353500001000000158288a0"
                                "00000000000000000000000000000000"));
  const Bytes init = spnego_init_token(negotiate);
  ASSERT_EQ(init.size(), 66u);
  EXPECT_EQ(Bytes(init.begin(), init.begin() + 34),
            from_hex("604006062b0601050502a0363034a00e300c060a2b06010401823702020aa2220420"));
  EXPECT_EQ(Bytes(init.begin() + 34, init.end()), negotiate);

  // The second token, with lengths in all three forms.
  for (const std::size_t size : {100, 200, 1000}) {
    const Bytes auth(size, 0x33);
    const Bytes token = spnego_response_token(auth);
    EXPECT_EQ(token[0], 0xA1);
    const auto inner = spnego_ntlm_token(token);
    ASSERT_TRUE(inner) << size;
    EXPECT_EQ(span_bytes(*inner), auth);
  }
  Bytes out;
  der_encode_tlv(out, 0x04, Bytes(300, 0));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), from_hex("0482012c"));
}

TEST(SmbSpnego, FindsTheNtlmChallengeOrRefusesTheToken) {
  const Bytes ntlm = challenge_message(kExampleTargetInfo);
  Bytes raw = ntlm;
  // negState accept-incomplete, supportedMech NTLMSSP, then the responseToken.
  Bytes fields = from_hex("a0030a0101a10c060a2b06010401823702020a");
  Bytes octets;
  der_encode_tlv(octets, 0x04, ntlm);
  der_encode_tlv(fields, 0xA2, octets);
  Bytes sequence;
  der_encode_tlv(sequence, 0x30, fields);
  Bytes response;
  der_encode_tlv(response, 0xA1, sequence);

  EXPECT_EQ(span_bytes(*spnego_ntlm_token(raw)), ntlm);
  EXPECT_EQ(span_bytes(*spnego_ntlm_token(response)), ntlm);
  // Lengths in the three-byte form are read too.
  EXPECT_EQ(span_bytes(*spnego_ntlm_token(from_hex("a18300000b3083000006a2040402abcd"))),
            from_hex("abcd"));

  Bytes cut = response;
  cut.pop_back();
  const Bytes refused[] = {
      {},
      from_hex("a1"),
      cut,                                       // the outer length runs past the end
      from_hex("a2083006a2040402abcd"),          // not a negTokenResp
      from_hex("a1083106a2040402abcd"),          // not a SEQUENCE inside
      from_hex("a1083006a3040402abcd"),          // no responseToken element
      from_hex("a1083006a2040502abcd"),          // responseToken not an OCTET STRING
      from_hex("a184000000083006a2040402abcd"),  // a four-byte length form
      from_hex("a1803006a2040402abcd0000"),      // an indefinite length
  };
  for (const auto& token : refused) {
    const auto found = spnego_ntlm_token(token);
    ASSERT_FALSE(found) << token.size();
    EXPECT_EQ(found.error().text, "the server's sign-in reply isn't valid SPNEGO");
  }
}

TEST(SmbSpnego, ReadsTheNegotiationStateOfTheLastToken) {
  EXPECT_EQ(spnego_neg_state(from_hex("a1073005a0030a0102")), 2);
  EXPECT_EQ(spnego_neg_state(from_hex("a1073005a0030a0100")), 0);
  // The state after other elements; outer tags are not compared.
  EXPECT_EQ(spnego_neg_state(from_hex("a30b3009a2020400a0030a0102")), 2);
  EXPECT_FALSE(spnego_neg_state(from_hex("a1053003a20100")));
  EXPECT_FALSE(spnego_neg_state(from_hex("a1073005a0030a01")));
  EXPECT_FALSE(spnego_neg_state(from_hex("a1")));
}

}  // namespace
}  // namespace quillon::engine::smb
