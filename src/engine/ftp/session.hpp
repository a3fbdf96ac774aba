#pragma once
// One FTP control connection: its state (FtpSession), the command exchange every FTP step
// talks through (write one command line, read its whole reply, both logged), the error value
// FTP steps pass upward (FtpError) and the stream type shared with the data connections.
//
// Every asynchronous operation here takes the session exclusively: the caller holds the
// session lock of the backend (engine/ftp/backend.hpp). An operation given an engine command
// context runs each write and each line read under option "Timeout" as an inactivity limit and
// under the command's cancel signal; without a context (keep-alive, QUIT) under a plain limit
// of option "Timeout" seconds, 30 when that is 0. A write or read that fails or does not
// finish clears the session's connected flag for good.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/options.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/ftp/charset.hpp"
#include "engine/ftp/replies.hpp"
#include "engine/net/connection.hpp"

namespace quillon::engine::ftp {

template <class T>
using Task = boost::asio::awaitable<T>;

// The byte stream of an FTP connection: std::monostate is a closed stream, TcpSocket a plain
// one, TlsStream TLS over TCP. Data connections use the same type.
using FtpStream = ConnectionStream;

// How a failed step is passed on inside the FTP client.
struct FtpErrorMessage {
  std::string text;  // a complete sentence, not yet logged
};
struct FtpErrorRefused {
  FtpReply reply;  // the reply with which the server refused a command
};
struct FtpErrorCode {
  CommandResult code = CommandResult::Failed;  // its cause has been logged already
};
using FtpError = std::variant<FtpErrorMessage, FtpErrorRefused, FtpErrorCode>;

inline FtpError ftp_error_message(std::string text) { return FtpErrorMessage{std::move(text)}; }
inline FtpError ftp_error_code(CommandResult code) { return FtpErrorCode{code}; }

// Where data connections stand on TLS session resumption.
enum class DataTlsResumption : std::uint8_t { Unknown, Resumed, NotResumed };

// The state of one control connection, made by ftp_open_session (engine/ftp/sign_in.hpp).
// Dropping it closes the control connection without sending anything.
struct FtpSession {
  FtpCharset charset = FtpCharset::latin1();
  // The control stream behind its buffered reader, with the site's host, the port connected
  // to, the options, the event sender and, after a TLS upgrade, the TLS set-up that data
  // connections reuse (control.tls_setup).
  ControlConnection control;
  core::Server site;  // a copy of the site's connection settings
  // The host the control connection was opened to: the site's host, or the FTP proxy's.
  std::string control_host;
  std::optional<core::ServerPath> current_dir;
  // The folder the last refused "CWD" named, with replies_read after its reply: while no other
  // reply has been read, the session knows it missing (ftp_change_dir).
  std::optional<std::pair<core::ServerPath, std::uint64_t>> refused_dir;
  std::chrono::steady_clock::time_point last_activity{};
  boost::asio::ip::tcp::endpoint peer_addr;  // the server's end of the control connection
  boost::asio::ip::address local_ip;         // our end of the control connection
  core::ServerType server_type = core::ServerType::Detect;
  std::optional<char> transfer_type;  // the letter of the last accepted "TYPE"
  // Whether the server keeps text files with LF line ends, as this computer does: from the
  // answer to "SYST", else from the first listing read; none while neither has told.
  std::optional<bool> lf_line_ends;
  FtpFeatures features;
  bool data_protected = false;  // "PROT P" accepted
  bool via_proxy = false;       // the control connection runs through the generic proxy
  bool connected = true;
  bool signed_in = false;  // from the sign-in's success on
  // The server ended the control connection itself (it closed it, reset it or said 421),
  // rather than going quiet: nothing was done for a command it never answered.
  bool closed_by_server = false;
  // The idle watch found the server gone and closed our end: the next operation connects
  // again quietly, and until then the backend still counts as connected.
  bool closed_while_idle = false;
  // Complete replies read (a 421 farewell not counted).
  std::uint64_t replies_read = 0;
  // The words of the 421 with which the server ended the session after the sign-in, until
  // they are said as the reason (ftp_log_farewell).
  std::string farewell;
  DataTlsResumption data_tls_resumption = DataTlsResumption::Unknown;

  const EventSender& events() const { return control.events; }
  const core::OptionsPtr& options() const { return control.options; }
  const std::optional<TlsSetup>& tls() const { return control.tls_setup; }
};

// Writes one command line (the command text in the session's charset, then CR LF) after
// logging `log_text` as sent. Failed (nothing written, connected flag unchanged) for a text
// holding CR or LF or one the charset cannot write; TimedOut or Cancelled otherwise.
Task<std::expected<void, CommandResult>> ftp_send_command(FtpSession& session,
                                                          std::string_view command,
                                                          std::string_view log_text,
                                                          const CommandContext* ctx);

// Reads one line: its bytes without the line ending.
Task<std::expected<std::string, CommandResult>> ftp_read_reply_line(FtpSession& session,
                                                                    const CommandContext* ctx);

// Reads one whole reply, logging every line as a reply.
Task<std::expected<FtpReply, CommandResult>> ftp_read_reply(FtpSession& session,
                                                            const CommandContext* ctx);

// After the sign-in, a 421 reply (the server is closing the connection: what was asked was not
// done) clears the connected flag, sets `closed_by_server` and keeps the reply's words as the
// farewell; true for such a reply.
bool ftp_take_farewell(FtpSession& session, const FtpReply& reply);
// "The server closed the connection: {farewell}" as an error line, where a farewell waits to be
// said; once.
void ftp_log_farewell(FtpSession& session);

// The command exchange: the command, logged as itself, and its reply. A 421 reply after the
// sign-in is a farewell (ftp_take_farewell) and gives TimedOut.
Task<std::expected<FtpReply, CommandResult>> ftp_command(FtpSession& session,
                                                         std::string_view command,
                                                         const CommandContext* ctx);
// The same with a separate log text (sign-in steps hide passwords this way).
Task<std::expected<FtpReply, CommandResult>> ftp_command_logged_as(FtpSession& session,
                                                                   std::string_view command,
                                                                   std::string_view log_text,
                                                                   const CommandContext* ctx);

// Whether the server closed the control connection while no command was running (an idle
// time-out: vsftpd says "421 Timeout." and closes): true when something waits to be read on
// the idle connection and it is a 421 reply, the end of the stream or a failed read; the
// reply is logged, the connected flag cleared and `closed_by_server` set. Never waits for the
// server when nothing waits. Without a context (the idle watch) under the plain limit.
Task<bool> ftp_closed_while_idle(FtpSession& session, const CommandContext* ctx);

// Reads a reply and drops it, success or failure alike (used after an aborted data transfer).
Task<void> ftp_discard_reply(FtpSession& session, const CommandContext* ctx);

// Whether bytes (or the end of the stream) reach the control connection within `limit`;
// nothing is read. True at once when some wait already.
Task<bool> ftp_control_readable_within(FtpSession& session,
                                       std::chrono::steady_clock::duration limit);

// Logs what an FtpError still needs logged and gives its result: a Message is logged as an
// error (Failed); a refusal as "The server refused the transfer command: " and the reply text
// (Failed); a Code is passed on unlogged.
CommandResult ftp_report_error(FtpSession& session, const FtpError& error);

// Selects the transfer type 'A' or 'I' with "TYPE", unless it is selected already.
Task<std::expected<void, CommandResult>> ftp_set_transfer_type(FtpSession& session, char letter,
                                                               const CommandContext* ctx);

// Writes all bytes to a stream (a closed stream fails with "not connected").
Task<boost::system::error_code> ftp_write_all(FtpStream& stream,
                                              std::span<const std::uint8_t> bytes);

// One write to a stream; the number of bytes it took.
Task<std::expected<std::size_t, boost::system::error_code>> ftp_stream_poll_write(
    FtpStream& stream, std::span<const std::uint8_t> bytes);

// Ends the sending direction: nothing for a closed stream; a socket shutdown for a plain one;
// for TLS the close notification, then the shutdown of the socket.
Task<boost::system::error_code> ftp_stream_poll_shutdown(FtpStream& stream);

// Closes a stream at once, without any shutdown exchange; it is closed afterwards.
void ftp_stream_close(FtpStream& stream);

// Logs one line through the session's event sender.
void ftp_log(const FtpSession& session, core::LogKind kind, std::string text);
inline void ftp_log_status(const FtpSession& session, std::string text) {
  ftp_log(session, core::LogKind::Status, std::move(text));
}
inline void ftp_log_error(const FtpSession& session, std::string text) {
  ftp_log(session, core::LogKind::Error, std::move(text));
}

}  // namespace quillon::engine::ftp
