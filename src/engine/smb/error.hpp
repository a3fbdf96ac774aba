#pragma once
// The error of every SMB operation and the NTSTATUS values the client acts on.
// Failures are lower-case sentence pieces without a full stop; the backend puts the failed
// action in front of them ("Could not sign in: the server refused the user name or password").
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillon::engine::smb {

struct SmbError {
  enum class Kind : std::uint8_t {
    Status,     // an NTSTATUS from a reply header
    Fault,      // a connection or protocol failure; the message stream can't be trusted
    Refused,    // a request the client turns down before sending anything
    Cancelled,  // the command was cancelled
    TimedOut,   // the idle deadline passed
  };
  Kind kind = Kind::Fault;
  std::uint32_t status = 0;
  std::string text;

  static SmbError from_status(std::uint32_t code) { return {Kind::Status, code, {}}; }
  static SmbError fault(std::string message) { return {Kind::Fault, 0, std::move(message)}; }
  static SmbError refused(std::string message) { return {Kind::Refused, 0, std::move(message)}; }
  static SmbError cancelled() { return {Kind::Cancelled, 0, {}}; }
  static SmbError timed_out() { return {Kind::TimedOut, 0, {}}; }
};

template <class T>
using SmbResult = std::expected<T, SmbError>;

inline constexpr std::string_view kReplyTruncated = "the server's reply is truncated";
inline std::unexpected<SmbError> truncated() {
  return std::unexpected(SmbError::fault(std::string(kReplyTruncated)));
}

// NTSTATUS values the client acts on.
namespace status {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kPending = 0x00000103;
inline constexpr std::uint32_t kBufferOverflow = 0x80000005;
inline constexpr std::uint32_t kNoMoreFiles = 0x80000006;
inline constexpr std::uint32_t kEndOfFile = 0xC0000011;
inline constexpr std::uint32_t kMoreProcessingRequired = 0xC0000016;
inline constexpr std::uint32_t kNameCollision = 0xC0000035;  // the name is taken
inline constexpr std::uint32_t kLogonFailure = 0xC000006D;
inline constexpr std::uint32_t kNetworkNameDeleted = 0xC00000C9;
inline constexpr std::uint32_t kUserSessionDeleted = 0xC0000203;
inline constexpr std::uint32_t kNetworkSessionExpired = 0xC000035C;
}  // namespace status

}  // namespace quillon::engine::smb
