/*
 * Moves SMB2 messages over the session's stream: frames them with a four-byte prefix, builds and
 * signs requests, matches replies to the requests waiting for them and checks their signatures.
 * Sending and receiving are separate steps, so several requests can be in flight; smb_exchange
 * joins the two for a single request, and smb_request also turns a status other than success into
 * an error. The steps share the session's state: sending uses up message ids and credits,
 * receiving adds credits, and both record activity and traffic.
 */
#include "engine/smb/message.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quillon::engine::smb {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::uint8_t, 4> kProtocolId = {0xFE, 'S', 'M', 'B'};
// The largest length that fits the three length bytes of the prefix, 16,777,215.
constexpr std::uint32_t kMaxFrame = 0xFFFFFF;
// Large messages move in pieces of this size, each stamping the session's activity, so a
// slow 8 MiB READ or WRITE never looks idle to the deadline.
constexpr std::size_t kActivityPiece = 256 * 1024;
constexpr std::uint16_t kCreditRequest = 256;
constexpr std::uint32_t kProcessId = 0xFEFF;
// The signature fills the last 16 bytes of the 64-byte header.
constexpr std::size_t kSignatureAt = 48;

std::unexpected<SmbError> not_smb2() {
  return std::unexpected(SmbError::fault("the server sent a message that isn't SMB 2"));
}

// Whether the failed read or write means the server has let the connection go.
bool ended_by_server(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// The flag is set only for errors that mean the peer hung up; another one, such as an aborted
// read, gives the same kind of fault but leaves the flag alone.
std::unexpected<SmbError> closed(SmbSession& session, const boost::system::error_code& ec) {
  if (ended_by_server(ec)) session.ended_by_server = true;
  return std::unexpected(
      SmbError::fault("the server closed the connection (" + ec.message() + ")"));
}

}  // namespace

std::unexpected<SmbError> smb_too_many_stray_messages() {
  return std::unexpected(
      SmbError::fault("the server sent too many messages that answer no request"));
}

// Sends both runs as one frame without joining them in memory. The spans must stay valid until the
// task ends, because the pending buffers point into them.
SmbTask<void> smb_send_frame(SmbSession& session, ByteSpan message, ByteSpan data) {
  const auto size = static_cast<std::uint32_t>(message.size() + data.size());
  const std::array<std::uint8_t, 4> prefix = {
      static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  // One gathered write for the usual message; pieces for a large one.
  std::array<asio::const_buffer, 3> pending = {asio::buffer(prefix), asio::buffer(message),
                                               asio::buffer(data)};
  const std::size_t total = prefix.size() + message.size() + data.size();
  std::size_t sent = 0;
  boost::system::error_code ec;
  while (sent < total) {
    const std::size_t piece = std::min(total - sent, kActivityPiece);
    std::size_t n =
        co_await asio::async_write(session.stream, pending, asio::transfer_exactly(piece),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ended_by_server(ec)) session.ended_by_server = true;
      co_return std::unexpected(SmbError::fault("could not send to the server: " + ec.message()));
    }
    sent += n;
    // async_write works on its own copy of the buffer list, so the bytes sent are taken off here.
    // For a 112-byte message with 1 MiB of data, the first piece of 262,144 bytes uses up the
    // 4-byte prefix, the message and 262,028 bytes of data; the next piece starts inside the data.
    for (auto& buffer : pending) {
      const std::size_t take = std::min(n, buffer.size());
      buffer += take;
      n -= take;
    }
    touch_activity(session.events);
  }
  session.last_used = std::chrono::steady_clock::now();
  record_traffic(session.events, 0, total);
  co_return SmbResult<void>{};
}

SmbTask<Bytes> smb_read_message(SmbSession& session, Bytes space) {
  std::array<std::uint8_t, 4> prefix{};
  boost::system::error_code ec;
  co_await asio::async_read(session.stream, asio::buffer(prefix),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return closed(session, ec);
  // The length is big-endian, unlike the fields of the message: 00 01 00 40 means 65,600 bytes.
  // Refusing anything shorter than a header lets the callers read header fields and check
  // signatures without testing the size again.
  const std::uint32_t length = (static_cast<std::uint32_t>(prefix[1]) << 16) |
                               (static_cast<std::uint32_t>(prefix[2]) << 8) | prefix[3];
  if (prefix[0] != 0 || length < kHeaderSize || length > kMaxFrame) co_return not_smb2();
  // Resizing a buffer handed back by the caller keeps its capacity, so a run of large replies
  // needn't allocate each time.
  Bytes message = std::move(space);
  message.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const std::size_t piece = std::min<std::size_t>(length - got, kActivityPiece);
    co_await asio::async_read(session.stream, asio::buffer(message.data() + got, piece),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return closed(session, ec);
    got += piece;
    touch_activity(session.events);
  }
  if (!std::equal(kProtocolId.begin(), kProtocolId.end(), message.begin())) co_return not_smb2();
  session.last_used = std::chrono::steady_clock::now();
  record_traffic(session.events, prefix.size() + length, 0);
  co_return message;
}

// Rounds up to whole credit units: a payload of exactly one unit costs 1, one byte more costs 2.
// An empty payload still costs 1, as each request takes at least one message id.
std::uint16_t smb_credit_charge(bool multi_credit, std::uint64_t payload) {
  if (!multi_credit || payload == 0) return 1;
  const std::uint64_t charge = (payload + kCreditUnit - 1) / kCreditUnit;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(charge, 0xFFFF));
}

// Cuts a transfer to what the credits in hand can pay for. Zero credits count as one, so a nonzero
// limit never shrinks to zero and a transfer loop can still make progress.
std::uint32_t smb_credit_limited_length(const SmbSession& session, std::uint32_t limit) {
  if (!session.multi_credit) return std::min(limit, kCreditUnit);
  const std::uint64_t allowed =
      static_cast<std::uint64_t>(std::max<std::uint32_t>(session.credits, 1)) * kCreditUnit;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, allowed));
}

// The order of the puts is the wire layout, adding up to 64 bytes. The flags and the signature
// start as zero and are filled in by smb_send_request when it signs.
Bytes smb_request_header(std::uint16_t command, std::uint16_t credit_charge,
                         std::uint64_t message_id, std::uint32_t tree_id,
                         std::uint64_t session_id) {
  Bytes out(kProtocolId.begin(), kProtocolId.end());
  out.reserve(kHeaderSize);
  put_u16(out, kHeaderSize);
  put_u16(out, credit_charge);
  put_u32(out, 0);  // status
  put_u16(out, command);
  put_u16(out, kCreditRequest);
  put_u32(out, 0);  // flags
  put_u32(out, 0);  // next command
  put_u64(out, message_id);
  put_u32(out, kProcessId);
  put_u32(out, tree_id);
  put_u64(out, session_id);
  put_zeros(out, 16);  // signature
  return out;
}

// Hashes zeros in place of the signature field, so the same function serves for signing a request
// and for checking a reply that already carries its signature. `message` must hold at least a full
// header. HMAC-SHA256 gives 32 bytes, of which the first 16 are the signature.
Key16 smb_sign_message(const SmbSigningState& signing, ByteSpan message, ByteSpan data) {
  static constexpr std::array<std::uint8_t, 16> kZero{};
  const ByteSpan head = message.first(kSignatureAt);
  const ByteSpan tail = message.subspan(kHeaderSize);
  if (signing.kind == SigningKind::AesCmac) {
    return aes128_cmac_parts(signing.key, {head, kZero, tail, data});
  }
  const auto mac = hmac_sha256_parts(signing.key.span(), {head, kZero, tail, data});
  Key16 out;
  std::copy_n(mac.begin(), out.bytes.size(), out.bytes.begin());
  return out;
}

// Chains the messages: each new hash covers the old hash followed by the message, so the order of
// the calls matters.
Sha512 smb_preauth_update(const Sha512& hash, ByteSpan message) {
  return sha512_parts({hash, message});
}

// The top two bits hold the severity, and 3 means error: 0xC000006D passes, while the warning
// 0x80000006 doesn't. End of file is left out although it is an error code, because it tells a
// reader that the data is complete.
bool smb_unsigned_reply_allowed(std::uint32_t status) {
  return (status >> 30) == 3 && status != status::kEndOfFile;
}

bool smb_status_ends_session(std::uint32_t status) {
  return status == status::kUserSessionDeleted || status == status::kNetworkSessionExpired;
}

SmbTask<SmbReply> smb_exchange(SmbSession& session, std::uint16_t command, std::uint32_t tree_id,
                               ByteSpan body, std::uint64_t payload) {
  co_return co_await smb_exchange(session, command, tree_id, body, ByteSpan{}, payload);
}

SmbTask<SmbSent> smb_send_request(SmbSession& session, std::uint16_t command, std::uint32_t tree_id,
                                  ByteSpan body, ByteSpan data, std::uint64_t payload) {
  const std::uint16_t charge = smb_credit_charge(session.multi_credit, payload);
  const std::uint64_t message_id = session.next_message_id;
  Bytes message = smb_request_header(command, session.dialect >= dialect::kSmb210 ? charge : 0,
                                     message_id, tree_id, session.session_id);
  put_bytes(message, body);
  // A request takes as many consecutive ids as its charge: with id 10 and a charge of 3 the next
  // request gets 13. The credit count stops at zero instead of wrapping round.
  session.next_message_id += charge;
  session.credits -= std::min<std::uint32_t>(session.credits, charge);

  const bool sign = session.signing.kind != SigningKind::None && command != command::kNegotiate;
  if (sign) {
    // The flag lies in the signed part of the header, so it must be set before the signature is
    // computed.
    set_u32(message, 16, kFlagSigned);
    const Key16 signature = smb_sign_message(session.signing, message, data);
    std::copy(signature.bytes.begin(), signature.bytes.end(), message.begin() + kSignatureAt);
  }
  // The hash must cover the exact bytes sent, so this comes after signing. Replies aren't added by
  // smb_receive_reply; that is left to its callers.
  if (session.dialect == dialect::kSmb311 &&
      (command == command::kNegotiate || command == command::kSessionSetup)) {
    session.preauth_hash = smb_preauth_update(session.preauth_hash, message);
  }
  if (auto sent = co_await smb_send_frame(session, message, data); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return SmbSent{.message_id = message_id, .tree_id = tree_id, .signed_request = sign};
}

// Waits for a reply to any one of `waiting`, in whatever order the server answers. The caller
// keeps the span alive until the task ends and, with several requests in flight, uses message_id
// to tell which one was answered.
SmbTask<SmbReply> smb_receive_reply(SmbSession& session, std::span<const SmbSent> waiting,
                                    Bytes reply_space) {
  SmbReply reply;
  const SmbSent* answered = nullptr;
  for (int skipped = 0;; ++skipped) {
    if (skipped > kSmbMaxSkippedMessages) co_return smb_too_many_stray_messages();
    auto read = co_await smb_read_message(session, std::move(reply_space));
    if (!read) co_return std::unexpected(std::move(read.error()));
    const ByteSpan m = *read;
    // Credits are counted before the matching, since interim and skipped messages can grant them
    // too. The sum is made in 64 bits and capped, so it can't wrap to a small number.
    const std::uint64_t credits = static_cast<std::uint64_t>(session.credits) + le16(m, 14);
    session.credits = static_cast<std::uint32_t>(std::min<std::uint64_t>(credits, 0xFFFFFFFF));
    const std::uint32_t flags = le32(m, 16);
    const std::uint32_t status = le32(m, 8);
    const std::uint64_t id = le64(m, 24);
    const auto match = std::find_if(waiting.begin(), waiting.end(),
                                    [id](const SmbSent& sent) { return sent.message_id == id; });
    // A message that answers nothing still waiting is skipped; its memory is read into again.
    reply_space = std::move(*read);
    if (!(flags & kFlagServerToRedir) || match == waiting.end()) continue;
    // An interim reply only says that the work goes on; the final one comes later with the same
    // message id, so the request stays in `waiting`.
    if ((flags & kFlagAsync) && status == status::kPending) continue;
    answered = &*match;
    reply.message = std::move(reply_space);
    reply.message_id = id;
    reply.status = status;
    reply.flags = flags;
    reply.session_id = le64(reply.message, 40);
    break;
  }
  if (smb_status_ends_session(reply.status)) {
    session.ended_by_server = true;
  } else {
    ++session.replies;
  }

  if (session.signing.kind != SigningKind::None) {
    // A signature is checked whenever the session has a key, even if the request went out
    // unsigned.
    if (reply.flags & kFlagSigned) {
      const Key16 expected = smb_sign_message(session.signing, reply.message);
      if (!std::equal(expected.bytes.begin(), expected.bytes.end(),
                      reply.message.begin() + kSignatureAt)) {
        co_return std::unexpected(SmbError::fault(
            "the server's message signature is wrong; the connection may have been tampered with"));
      }
    } else if (answered->signed_request && !smb_unsigned_reply_allowed(reply.status)) {
      co_return std::unexpected(
          SmbError::fault("the server sent an unsigned reply to a signed request"));
    }
  }
  if (reply.status == status::kNetworkNameDeleted) {
    // The share is gone on the server: the next use connects it again.
    const std::uint32_t tree_id = answered->tree_id;
    std::erase_if(session.trees, [tree_id](const auto& entry) { return entry.second == tree_id; });
  }
  co_return reply;
}

SmbTask<SmbReply> smb_exchange(SmbSession& session, std::uint16_t command, std::uint32_t tree_id,
                               ByteSpan body, ByteSpan data, std::uint64_t payload,
                               Bytes reply_space) {
  auto sent = co_await smb_send_request(session, command, tree_id, body, data, payload);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The array lives in this coroutine's frame, which lasts until the awaited receive is done.
  const SmbSent waiting[] = {*sent};
  co_return co_await smb_receive_reply(session, waiting, std::move(reply_space));
}

// For commands where only success counts. Callers that act on another status, as the folder
// listing does on kNoMoreFiles, need smb_exchange. The body is copied out because the reply is
// destroyed on return.
SmbTask<Bytes> smb_request(SmbSession& session, std::uint16_t command, std::uint32_t tree_id,
                           ByteSpan body, std::uint64_t payload) {
  auto reply = co_await smb_exchange(session, command, tree_id, body, payload);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status != status::kSuccess) {
    co_return std::unexpected(SmbError::from_status(reply->status));
  }
  const ByteSpan rest = reply->body();
  co_return Bytes(rest.begin(), rest.end());
}

}  // namespace quillon::engine::smb
