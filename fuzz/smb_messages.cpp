// The SMB client's readers of a server's messages: NEGOTIATE replies, the SESSION_SETUP token,
// SPNEGO and NTLM challenges (answered, with the server's timestamp), QUERY_DIRECTORY replies,
// READ and WRITE replies, and the share list's RPC fragments and NDR stub. Each refuses or reads
// without harm and keeps its bounds: limits within what was offered, data inside the message and
// no longer than asked for, listing entries that are neither "." nor "..".
#include <array>
#include <string>
#include <vector>

#include "engine/listing.hpp"
#include "engine/smb/commands.hpp"
#include "engine/smb/listing.hpp"
#include "engine/smb/message.hpp"
#include "engine/smb/ntlm.hpp"
#include "engine/smb/shares.hpp"
#include "engine/smb/sign_in.hpp"
#include "engine/smb/spnego.hpp"
#include "entry_checks.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::smb;

namespace {

ByteSpan bytes_of(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A reply as the message layer hands it on: the whole message, its header's fields read.
std::optional<SmbReply> reply_of(std::string_view text) {
  if (text.size() < kHeaderSize) return std::nullopt;
  SmbReply reply;
  reply.message.assign(text.begin(), text.end());
  reply.status = le32(reply.message, 8);
  reply.flags = le32(reply.message, 16);
  reply.message_id = le64(reply.message, 24);
  reply.session_id = le64(reply.message, 40);
  return reply;
}

void negotiate(std::string_view text) {
  static constexpr std::array<std::uint16_t, 3> kOffered = {dialect::kSmb210, dialect::kSmb300,
                                                            dialect::kSmb311};
  if (auto negotiated = smb_parse_negotiate_reply(bytes_of(text), kOffered)) {
    FUZZ_CHECK(std::find(kOffered.begin(), kOffered.end(), negotiated->dialect) != kOffered.end());
    FUZZ_CHECK(negotiated->max_read_size >= kCreditUnit &&
               negotiated->max_write_size >= kCreditUnit);
    FUZZ_CHECK(negotiated->max_read_size <= 8u << 20 && negotiated->max_write_size <= 8u << 20);
  }
}

void ntlm(std::string_view text) {
  const ByteSpan token = bytes_of(text);
  (void)spnego_neg_state(token);
  auto message = spnego_ntlm_token(token);
  if (!message) return;
  FUZZ_CHECK(message->data() >= token.data() &&
             message->data() + message->size() <= token.data() + token.size());
  auto challenge = ntlm_parse_challenge(*message);
  if (!challenge) return;
  (void)ntlm_server_timestamp(challenge->target_info);
  const NtlmIdentity identity{"user", "DOMAIN", SecretString("password")};
  const std::array<std::uint8_t, 8> client_challenge{1, 2, 3, 4, 5, 6, 7, 8};
  for (const NtlmIdentity* who : {&identity, static_cast<const NtlmIdentity*>(nullptr)}) {
    auto answer = ntlm_authenticate(*challenge, who, client_challenge, 133'000'000'000'000'000);
    if (answer && who) FUZZ_CHECK(answer->session_key.has_value());
  }
}

void directory(const SmbReply& reply) {
  std::vector<FileTimeRecord> records;
  if (!smb_read_directory_reply(reply, records)) return;
  for (const auto& entry : entries_from_file_records(records)) {
    FUZZ_CHECK(entry.name != "." && entry.name != "..");
    // End of file is a signed number on the wire: none reads as a size past that range.
    fuzz::check_entry(entry, "");
  }
}

void read_reply(const SmbReply& reply, std::uint32_t length) {
  if (auto data = smb_read_reply_data(reply); data && !data->empty()) {
    FUZZ_CHECK(data->data() >= reply.message.data() + kHeaderSize + 16 &&
               data->data() + data->size() <= reply.message.data() + reply.message.size());
  }
  if (auto read = smb_read_result(reply, length)) {
    FUZZ_CHECK(read->length <= length);
    FUZZ_CHECK(read->offset + read->length <= read->message.size());
  }
  (void)smb_write_result(reply);
  if (auto token = smb_session_setup_token(reply)) {
    FUZZ_CHECK(token->empty() ||
               token->data() + token->size() <= reply.message.data() + reply.message.size());
  }
}

void shares(fuzz::FuzzInput& input) {
  RpcResponseAssembler assembler;
  bool done = false;
  // The answer arrives in pieces, as several pipe reads would bring it.
  while (!done) {
    const std::string piece = input.text();
    if (piece.empty()) break;
    auto added = assembler.add(bytes_of(piece));
    if (!added) return;
    done = *added;
    FUZZ_CHECK(assembler.stub().size() <= RpcResponseAssembler::kMaxBytes);
  }
  const std::string_view rest = input.rest();
  (void)srvsvc_bind_accepted(bytes_of(rest));
  for (const ByteSpan stub : {ByteSpan(assembler.stub()), bytes_of(rest)}) {
    if (auto names = srvsvc_visible_shares(stub)) {
      for (const auto& name : *names) FUZZ_CHECK(!name.empty() && name.back() != '$');
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t reader = input.byte();
  switch (reader % 5) {
    case 0:
      negotiate(input.rest());
      break;
    case 1:
      ntlm(input.rest());
      break;
    case 2:
      if (auto reply = reply_of(input.rest())) directory(*reply);
      break;
    case 3: {
      const auto length = static_cast<std::uint32_t>(input.u64());
      if (auto reply = reply_of(input.rest())) read_reply(*reply, length);
      break;
    }
    case 4:
      shares(input);
      break;
  }
  return 0;
}
