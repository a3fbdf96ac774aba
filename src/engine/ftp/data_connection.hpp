#pragma once
// FTP data connections: opening one for a listing or transfer command (passive or active
// mode with one fallback to the other, REST, the command's preliminary reply, TLS with the
// control connection's set-up), and moving its data through the speed limiter until the
// server's final reply.
//
// The road of one data command, with the session locked throughout:
//   auto stream = co_await open_data_connection(session, ctx, "RETR name", offset);
//   if (!stream) co_return ftp_report_error(session, stream.error());
//   loop: co_await ftp_data_read(ctx, *stream, buffer) (or ftp_data_write) until End;
//   auto reply = co_await ftp_finish_data_command(session, ctx, *stream, upload);
// and on a failure or cancel inside the loop: co_await ftp_abort_data_command(session, ctx,
// *stream).
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/ftp/session.hpp"

namespace quillon::engine::ftp {

// Opens the data connection for `command` ("MLSD", "LIST", "RETR name", "STOR name", ...),
// sending "REST" first when `restart_offset` is not 0. The first mode is passive through the
// generic proxy, else the site's preference (default: option "Use Pasv mode"); a Message
// failure of the first attempt leads to one attempt in the other mode when option "Allow
// transfermode fallback" is on and there is no generic proxy.
Task<std::expected<FtpStream, FtpError>> open_data_connection(FtpSession& session,
                                                              const CommandContext& ctx,
                                                              std::string_view command,
                                                              std::uint64_t restart_offset);

// One attempt in the given mode.
Task<std::expected<FtpStream, FtpError>> open_data_connection_once(FtpSession& session,
                                                                   const CommandContext& ctx,
                                                                   std::string_view command,
                                                                   std::uint64_t restart_offset,
                                                                   bool passive);

// "REST" when the offset is not 0, then the command; success when the server answered the
// command with a preliminary (1xx) reply.
Task<std::expected<void, FtpError>> send_rest_and_command(FtpSession& session,
                                                          const CommandContext& ctx,
                                                          std::string_view command,
                                                          std::uint64_t restart_offset);

// Whether an address may be reached across the Internet: not loopback, private, link-local,
// shared (100.64/10), unspecified or broadcast; for IPv6 not ::, ::1, fc00::/7 or fe80::/10.
bool is_routable_address(const boost::asio::ip::address& address);

// The port of a 2xx "EPSV" reply text: the fourth piece between the brackets split at the
// delimiter that follows "(". None when the text does not read so.
std::optional<std::uint16_t> parse_epsv_reply(std::string_view reply_text);

// The address and port of a 2xx "PASV" reply text: the first six comma-separated numbers of
// one to three digits, each at most 255, the port not 0.
struct PasvAddress {
  boost::asio::ip::address_v4 address;
  std::uint16_t port = 0;
};
std::optional<PasvAddress> parse_pasv_reply(std::string_view reply_text);

// "PORT a,b,c,d,hi,lo" for an IPv4 address, "EPRT |2|address|port|" for an IPv6 one.
std::string format_port_command(const boost::asio::ip::address& address, std::uint16_t port);

// The ports active mode tries with option "Limit local ports" on: low = option "Limit ports
// low", high = option "Limit ports high" but not below low; the offset of option "Limit ports
// offset" is added to the bound port when it is announced, the result kept in 1..65535.
struct ActivePortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  std::int64_t offset = 0;

  std::uint32_t count() const { return static_cast<std::uint32_t>(high) - low + 1; }
  // The i-th port tried when the walk starts at `start` (taken modulo the count).
  std::uint16_t port_at(std::uint32_t start, std::uint32_t i) const;
  std::uint16_t announced(std::uint16_t bound) const;
};
ActivePortRange active_port_range(const core::Options& options);

// --- Moving data -----------------------------------------------------------------------

struct DataRead {
  enum class Kind : std::uint8_t {
    Data,         // `bytes` bytes arrived
    End,          // the end of the data
    Error,        // a read error; `error` holds the system's text
    Interrupted,  // cancelled or timed out (cancel_requested tells which)
  };
  Kind kind = Kind::End;
  std::size_t bytes = 0;
  std::string error;
};

// One read of the data connection under option "Timeout" and the cancel signal; the bytes
// read then pass the inbound speed limit and are counted as received traffic.
Task<DataRead> ftp_data_read(const CommandContext& ctx, FtpStream& stream,
                             std::span<std::uint8_t> buffer);

struct DataWrite {
  enum class Kind : std::uint8_t { Written, Error, Interrupted };
  Kind kind = Kind::Written;
  std::string error;
};

// Writes all bytes under option "Timeout" and the cancel signal, and counts them as sent
// traffic. An upload's bytes come from the local end (LocalSource), which has paced them.
Task<DataWrite> ftp_data_write(const CommandContext& ctx, FtpStream& stream,
                               std::span<const std::uint8_t> bytes);

// At the end of the data: shuts the sending direction down (TLS close first), within 5
// seconds; with `drain` (uploads) then reads and drops what the server still sends until it
// closes, within 5 seconds; closes the stream; then reads the server's final reply.
Task<std::expected<FtpReply, CommandResult>> ftp_finish_data_command(FtpSession& session,
                                                                     const CommandContext& ctx,
                                                                     FtpStream& stream, bool drain);

// After a failed or cancelled data transfer: closes the stream and reads the server's reply
// and drops it. When no reply has begun within 2 seconds (and the command was not cancelled),
// sends "NOOP" and drops every reply up to and including its 200.
Task<void> ftp_abort_data_command(FtpSession& session, const CommandContext& ctx,
                                  FtpStream& stream);

}  // namespace quillon::engine::ftp
