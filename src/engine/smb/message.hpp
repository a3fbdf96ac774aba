#pragma once
// The SMB 2/3 message layer: one SmbSession per TCP connection, the framing of messages on
// the stream (direct TCP, a 4-byte big-endian length before each message), the 64-byte
// header of every request, message ids and credits, request signing once a key exists, the
// SMB 3.1.1 pre-authentication hash, and the wait for the one reply of a request with its
// signature checked. Everything above sends through smb_exchange or smb_request, one request
// at a time, except transfers, which keep several READs or WRITEs in flight through
// smb_send_request and smb_receive_reply: no compounding, no encryption, no SMB 1.
//
// Every message in either direction is recorded as traffic on the session's event sender,
// which also keeps the idle deadline from firing while replies arrive.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "engine/events.hpp"
#include "engine/smb/crypto.hpp"
#include "engine/smb/error.hpp"
#include "engine/smb/wire.hpp"

namespace quillon::engine::smb {

template <class T>
using SmbTask = boost::asio::awaitable<SmbResult<T>>;

// SMB2 command codes the client sends.
namespace command {
inline constexpr std::uint16_t kNegotiate = 0;
inline constexpr std::uint16_t kSessionSetup = 1;
inline constexpr std::uint16_t kLogoff = 2;
inline constexpr std::uint16_t kTreeConnect = 3;
inline constexpr std::uint16_t kTreeDisconnect = 4;
inline constexpr std::uint16_t kCreate = 5;
inline constexpr std::uint16_t kClose = 6;
inline constexpr std::uint16_t kRead = 8;
inline constexpr std::uint16_t kWrite = 9;
inline constexpr std::uint16_t kIoctl = 11;
inline constexpr std::uint16_t kEcho = 13;
inline constexpr std::uint16_t kQueryDirectory = 14;
inline constexpr std::uint16_t kSetInfo = 17;
}  // namespace command

namespace dialect {
inline constexpr std::uint16_t kSmb202 = 0x0202;
inline constexpr std::uint16_t kSmb210 = 0x0210;
inline constexpr std::uint16_t kSmb300 = 0x0300;
inline constexpr std::uint16_t kSmb302 = 0x0302;
inline constexpr std::uint16_t kSmb311 = 0x0311;
}  // namespace dialect

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::uint32_t kFlagServerToRedir = 0x1;
inline constexpr std::uint32_t kFlagAsync = 0x2;
inline constexpr std::uint32_t kFlagSigned = 0x8;
// Interim, late and stray messages an exchange skips before it gives up: each one keeps the
// idle deadline from firing, so a server sending them without end would otherwise hold the
// command forever. A sound server sends at most one interim reply per request.
inline constexpr int kSmbMaxSkippedMessages = 64;
// The fault past that many: "the server sent too many messages that answer no request".
std::unexpected<SmbError> smb_too_many_stray_messages();
// The unit of the credit charge and of the multi-credit READ and WRITE limits.
inline constexpr std::uint32_t kCreditUnit = 65536;

enum class SigningKind : std::uint8_t { HmacSha256 = 0, AesCmac = 1, None = 2 };

// Set once, at the end of a signed sign-in; never changed afterwards.
struct SmbSigningState {
  SigningKind kind = SigningKind::None;
  Key16 key;
};

struct SmbSession {
  SmbSession(boost::asio::ip::tcp::socket socket, std::string host_name, EventSender sender)
      : stream(std::move(socket)), host(std::move(host_name)), events(std::move(sender)) {}

  boost::asio::ip::tcp::socket stream;
  std::string host;  // the server name of UNC paths
  // Tree ids of the shares already connected, by lower-cased share name.
  std::map<std::string, std::uint32_t> trees;
  std::uint64_t next_message_id = 0;
  std::uint64_t session_id = 0;
  Sha512 preauth_hash{};
  std::uint32_t credits = 1;  // the running balance, bookkeeping only
  std::uint32_t max_read_size = kCreditUnit;
  std::uint32_t max_write_size = kCreditUnit;
  std::uint16_t dialect = 0;
  bool multi_credit = false;
  // What each side said in NEGOTIATE, checked again once the session is signed (SMB 3.0 and
  // 3.0.2 have no pre-authentication hash that would show a changed negotiation).
  std::array<std::uint8_t, 16> client_guid{};
  std::array<std::uint8_t, 16> server_guid{};
  std::uint32_t server_capabilities = 0;
  std::uint16_t server_security_mode = 0;
  // A download has sent the READ that lifts the server's allocation thresholds on this
  // connection (see engine/smb/transfer.cpp).
  bool primed = false;
  SmbSigningState signing;
  EventSender events;  // traffic of every message is recorded here
  // Replies read that answered a request (one saying the session has ended aside): a request
  // sequence that failed before this moved was never carried out and may go again on a new
  // connection.
  std::uint64_t replies = 0;
  // The server closed the connection (end of stream, reset) or ended the session.
  bool ended_by_server = false;
  // When the last message went out or came in.
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};

// A request on its way: what its reply is matched and checked against.
struct SmbSent {
  std::uint64_t message_id = 0;
  std::uint32_t tree_id = 0;
  bool signed_request = false;
};

// What one exchange yields.
struct SmbReply {
  Bytes message;  // the whole reply, header included
  std::uint64_t message_id = 0;
  std::uint64_t session_id = 0;
  std::uint32_t status = 0;
  std::uint32_t flags = 0;
  ByteSpan body() const { return ByteSpan(message).subspan(kHeaderSize); }
};

// Writes the length prefix and the message in one write. Fault "could not send to the
// server: ..." on failure.
// A WRITE's data goes as `data`, sent straight after the message as part of it, never copied.
SmbTask<void> smb_send_frame(SmbSession& session, ByteSpan message, ByteSpan data = {});
// Reads one framed message. Fault "the server closed the connection (...)" when the stream
// fails or ends; "the server sent a message that isn't SMB 2" for a bad length or protocol
// id (SMB 1 replies and encrypted transform messages included). The message is read into
// `space`, whose memory is used again when it is large enough.
SmbTask<Bytes> smb_read_message(SmbSession& session, Bytes space = {});

// Sends one request and returns its reply (interim STATUS_PENDING replies, late replies and
// messages not meant for the client are skipped, up to 64 of them: past that, a Fault "the
// server sent too many messages that answer no request"). `payload` (the READ or WRITE length) only
// feeds the credit charge. On a signed session every reply's signature is checked.
SmbTask<SmbReply> smb_exchange(SmbSession& session, std::uint16_t command, std::uint32_t tree_id,
                               ByteSpan body, std::uint64_t payload);
// The same with the body in two pieces, a WRITE's fixed part and its data: the data is signed
// and sent where it lies, never copied into the message; the reply is read into `reply_space` (see
// smb_read_message).
SmbTask<SmbReply> smb_exchange(SmbSession& session, std::uint16_t command, std::uint32_t tree_id,
                               ByteSpan body, ByteSpan data, std::uint64_t payload,
                               Bytes reply_space = {});
// The two halves of smb_exchange, for several requests in flight at once. smb_send_request
// charges the credits, signs and sends one request. smb_receive_reply reads until a reply
// answers one of the requests `waiting` lists, whichever comes first (interim replies and
// messages answering none of them are skipped, within the same cap), and checks it as
// smb_exchange does; the caller matches it by its message id.
SmbTask<SmbSent> smb_send_request(SmbSession& session, std::uint16_t command, std::uint32_t tree_id,
                                  ByteSpan body, ByteSpan data, std::uint64_t payload);
SmbTask<SmbReply> smb_receive_reply(SmbSession& session, std::span<const SmbSent> waiting,
                                    Bytes reply_space = {});
// smb_exchange, with a non-zero status turned into an SmbError Status; gives the reply body.
SmbTask<Bytes> smb_request(SmbSession& session, std::uint16_t command, std::uint32_t tree_id,
                           ByteSpan body, std::uint64_t payload);

// --- pure pieces of the exchange -------------------------------------------------------------

// The 64-byte header of a request, fields as the client writes them (signature zero).
Bytes smb_request_header(std::uint16_t command, std::uint16_t credit_charge,
                         std::uint64_t message_id, std::uint32_t tree_id, std::uint64_t session_id);
// The credit charge of a request with this payload: ceiling(payload / 64 KiB), at least 1,
// with multi-credit; 1 without.
std::uint16_t smb_credit_charge(bool multi_credit, std::uint64_t payload);
// The largest READ or WRITE the credit balance allows right now, within `limit`.
std::uint32_t smb_credit_limited_length(const SmbSession& session, std::uint32_t limit);
// The 16-byte signature of a message (its signature field counted as zero).
// `data`, when given, is the rest of the message, kept apart.
Key16 smb_sign_message(const SmbSigningState& signing, ByteSpan message, ByteSpan data = {});
// SHA-512 of the hash followed by the message.
Sha512 smb_preauth_update(const Sha512& hash, ByteSpan message);
// Whether a signed session takes an unsigned reply with this status: only an error that
// carries no data. Success, warnings (data that overflowed, the end of a listing) and the
// end of a file must be signed, or anyone on the path could inject data or cut files.
bool smb_unsigned_reply_allowed(std::uint32_t status);
// Whether the status says the server has dropped the session.
bool smb_status_ends_session(std::uint32_t status);

}  // namespace quillon::engine::smb
