/*
 * Sends commands over the control connection, reads the replies and keeps the session's flags in
 * step with what happened. A command passes through ftp_send_command, then ftp_read_reply collects
 * lines until ReplyFramer reports the end; run_step puts a time limit on each write and line read.
 * A failure that leaves the exchange unfinished clears `connected`, since later replies could no
 * longer be matched to their commands. Calls on one session must not overlap, as they share its
 * reader and flags. The stream functions at the end work on a plain or a TLS socket and set no
 * time limit themselves.
 */
#include "engine/ftp/session.hpp"

#include <openssl/crypto.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "engine/deadline.hpp"
#include "engine/detail/time_limit.hpp"

namespace quillon::engine::ftp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Awaits made with this token hand back the error code as a value instead of throwing it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Runs one write or line read under the session's deadline rules. None when it did not
// finish; the caller then fails with step_failure().
template <class T>
Task<std::optional<T>> run_step(const FtpSession& session, const CommandContext* ctx, Task<T> op) {
  // Inside a command, the context's own timeout rules apply; the fixed limit below is for calls
  // without one.
  if (ctx != nullptr) co_return co_await run_with_idle_timeout(*ctx, std::move(op));
  std::int64_t seconds =
      session.options() ? core::options_get_int(*session.options(), core::OptionId::Timeout) : 0;
  // Missing options and a Timeout of 0 or less both give 30 seconds, so a step without a context
  // can't wait forever.
  if (seconds <= 0) seconds = 30;
  co_return co_await engine::detail::run_with_time_limit(std::chrono::seconds(seconds),
                                                         std::move(op));
}

// The abandoned step may have left half a command sent or half a line read, so the connection
// can't be used for another exchange. Without a context there is nothing to cancel, and the result
// is TimedOut.
CommandResult step_failure(FtpSession& session, const CommandContext* ctx) {
  session.connected = false;
  return (ctx != nullptr && cancel_requested(*ctx)) ? CommandResult::Cancelled
                                                    : CommandResult::TimedOut;
}

void mark_activity(FtpSession& session) {
  session.last_activity = std::chrono::steady_clock::now();
  touch_activity(session.events());
}

// How read_line_bytes ended; the error code beside it is set for Error only.
enum class LineEnd : std::uint8_t { Line, Eof, TooLong, Error };
struct LineRead {
  LineEnd end = LineEnd::Line;
  error_code error;
};

// Reads up to and including the first line feed, at most kMaxReplyLineBytes bytes, into
// `line`. A line cut short by the end of the stream counts as a line.
Task<LineRead> read_line_bytes(FtpSession& session, std::string& line) {
  // `line` must start empty and outlive the read. Bytes already taken from the reader stay in it,
  // even when the read fails later.
  auto& reader = session.control.reader;
  for (;;) {
    auto buffered = reader.buffered();
    // Keeps the line within the limit: with 65000 bytes held, at most 536 more are looked at. Room
    // can't reach 0 here, because a full line returns further down.
    const std::size_t room = kMaxReplyLineBytes - line.size();
    const std::size_t look = std::min(room, buffered.size());
    const auto* begin = buffered.data();
    const auto* newline = std::find(begin, begin + look, std::uint8_t{'\n'});
    if (newline != begin + look) {
      // Only the bytes up to the line feed are consumed. From "220 Hi\r\n331" this takes 8 and
      // leaves "331" buffered for the next line.
      const auto take = static_cast<std::size_t>(newline - begin) + 1;
      line.append(reinterpret_cast<const char*>(begin), take);
      reader.consume(take);
      co_return LineRead{};
    }
    line.append(reinterpret_cast<const char*>(begin), look);
    reader.consume(look);
    // A line of exactly kMaxReplyLineBytes that ends in a line feed has already returned above;
    // this one is full and still has no end.
    if (line.size() >= kMaxReplyLineBytes) co_return LineRead{LineEnd::TooLong, {}};
    // A closed stream reads as its end.
    if (reader.is_absent()) co_return LineRead{line.empty() ? LineEnd::Eof : LineEnd::Line, {}};
    auto filled = co_await reader.fill();
    if (!filled) co_return LineRead{LineEnd::Error, filled.error()};
    if (*filled == 0) co_return LineRead{line.empty() ? LineEnd::Eof : LineEnd::Line, {}};
    // Bytes that arrive count as activity even before the line is whole, so a slow line still
    // shows progress.
    touch_activity(session.events());
  }
}

// The reader owns the stream, so writes borrow it from there.
Task<error_code> write_control(FtpSession& session, std::span<const std::uint8_t> bytes) {
  co_return co_await ftp_write_all(session.control.reader.stream(), bytes);
}

// Whether the server hung up on a write.
bool hang_up(const error_code& error) {
  return error == asio::error::broken_pipe || error == asio::error::connection_reset ||
         error == asio::error::eof;
}

// Whether bytes (or the end of the stream) wait to be read on the control connection now.
bool control_readable_now(FtpSession& session) {
  auto& reader = session.control.reader;
  // Bytes the reader already holds are no longer in the socket, and poll would not report them.
  if (!reader.buffered().empty()) return true;
  TcpSocket* socket = reader.socket();
  if (socket == nullptr || !socket->is_open()) return false;
  pollfd waiting{socket->native_handle(), POLLIN | POLLRDHUP, 0};
  // A timeout of 0 makes poll return at once. Errors and hang-ups are reported without being asked
  // for, so any set bit means that a read would not wait.
  return ::poll(&waiting, 1, 0) > 0 && waiting.revents != 0;
}

// The span only points into `text`, which must stay alive and unchanged until the write has
// finished.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void ftp_log(const FtpSession& session, core::LogKind kind, std::string text) {
  send_log(session.events(), kind, std::move(text));
}

Task<std::expected<void, CommandResult>> ftp_send_command(FtpSession& session,
                                                          std::string_view command,
                                                          std::string_view log_text,
                                                          const CommandContext* ctx) {
  // A line break inside a path would end the command early, and the server would take the rest as
  // a second command: "DELE a\r\nDELE b" brings two replies where one is expected. Refused before
  // anything is sent, so the session stays connected.
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    ftp_log(session, core::LogKind::Error, "The command contains line breaks");
    co_return std::unexpected(CommandResult::Failed);
  }
  // The log gets `log_text`, not the command, so that a caller can put other words in place of a
  // password.
  ftp_log(session, core::LogKind::Command, std::string(log_text));
  auto encoded = ftp_encode_text(session.charset, command);
  // Nothing has been sent at this point either, so the result is Failed and `connected` keeps its
  // value.
  if (!encoded) {
    ftp_log(session, core::LogKind::Error,
            "The command can't be written in the server's character set");
    co_return std::unexpected(CommandResult::Failed);
  }
  encoded->append("\r\n");
  auto written = co_await run_step(session, ctx, write_control(session, as_bytes(*encoded)));
  // The line may carry a password.
  OPENSSL_cleanse(encoded->data(), encoded->size());
  // Two layers of result: an empty optional means the write did not finish in time or was
  // cancelled, while a set error code inside it means the write itself failed.
  if (!written) co_return std::unexpected(step_failure(session, ctx));
  if (*written) {
    ftp_log(session, core::LogKind::Error,
            fmt::format("Could not write to the connection: {}", written->message()));
    session.connected = false;
    // Only a hang-up counts as the server's doing; other write errors just end the connection.
    // TimedOut is the code for a lost connection here, not only for a passed limit.
    session.closed_by_server = hang_up(*written);
    co_return std::unexpected(CommandResult::TimedOut);
  }
  mark_activity(session);
  co_return std::expected<void, CommandResult>{};
}

// Gives the line as raw bytes without its ending. Decoding is left to the caller, because the
// framer needs the bytes as they came.
Task<std::expected<std::string, CommandResult>> ftp_read_reply_line(FtpSession& session,
                                                                    const CommandContext* ctx) {
  std::string line;
  auto read = co_await run_step(session, ctx, read_line_bytes(session, line));
  if (!read) co_return std::unexpected(step_failure(session, ctx));
  switch (read->end) {
    case LineEnd::Error:
      ftp_log(session, core::LogKind::Error,
              fmt::format("Could not read from the connection: {}", read->error.message()));
      session.connected = false;
      co_return std::unexpected(CommandResult::TimedOut);
    case LineEnd::Eof:
      ftp_log(session, core::LogKind::Error, "The server closed the connection");
      session.connected = false;
      // Set for a clean end of the stream only, not for a read error.
      session.closed_by_server = true;
      co_return std::unexpected(CommandResult::TimedOut);
    case LineEnd::TooLong:
      ftp_log(session, core::LogKind::Error, "The server's reply line is too long");
      // The rest of the long line is still unread, and the next read would start in the middle of
      // it.
      session.connected = false;
      co_return std::unexpected(CommandResult::TimedOut);
    case LineEnd::Line:
      break;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  mark_activity(session);
  co_return line;
}

Task<std::expected<FtpReply, CommandResult>> ftp_read_reply(FtpSession& session,
                                                            const CommandContext* ctx) {
  ReplyFramer framer;
  FtpReply reply;
  for (;;) {
    auto line = co_await ftp_read_reply_line(session, ctx);
    if (!line) co_return std::unexpected(line.error());
    // The decoded text goes to the log and the reply, but the framer below gets the raw line, so
    // the character set can't shift the positions of the code and its marker.
    std::string text = ftp_decode_text(session.charset, *line);
    ftp_log(session, core::LogKind::Reply, text);
    reply.lines.push_back(std::move(text));
    switch (framer.feed(*line)) {
      case ReplyFramer::Step::Complete:
        reply.code = framer.code();
        // A 421 announces the end of the connection and is not counted as an answer.
        if (reply.code != 421) ++session.replies_read;
        co_return reply;
      case ReplyFramer::Step::More:
        break;
      case ReplyFramer::Step::Invalid:
        ftp_log(session, core::LogKind::Error, "The server sent an invalid reply");
        // Without a code there is no telling where this reply ends and the next begins.
        session.connected = false;
        co_return std::unexpected(CommandResult::TimedOut);
      case ReplyFramer::Step::TooLong:
        ftp_log(session, core::LogKind::Error, "The server's multi-line reply is too long");
        session.connected = false;
        co_return std::unexpected(CommandResult::TimedOut);
    }
  }
}

Task<std::expected<FtpReply, CommandResult>> ftp_command_logged_as(FtpSession& session,
                                                                   std::string_view command,
                                                                   std::string_view log_text,
                                                                   const CommandContext* ctx) {
  auto sent = co_await ftp_send_command(session, command, log_text, ctx);
  if (!sent) co_return std::unexpected(sent.error());
  auto reply = co_await ftp_read_reply(session, ctx);
  // Once signed in, a 421 never reaches the caller as a reply: it becomes a lost connection.
  // Before that it is returned like any other reply, and the caller handles the refusal.
  if (reply && ftp_take_farewell(session, *reply))
    co_return std::unexpected(CommandResult::TimedOut);
  co_return reply;
}

bool ftp_take_farewell(FtpSession& session, const FtpReply& reply) {
  if (reply.code != 421 || !session.signed_in) return false;
  session.connected = false;
  session.closed_by_server = true;
  // Kept, not logged, so that ftp_log_farewell can report it later.
  session.farewell = ftp_reply_text(reply);
  return true;
}

// The exchange empties the stored text, so a second call logs nothing.
void ftp_log_farewell(FtpSession& session) {
  if (session.farewell.empty()) return;
  ftp_log_error(session, fmt::format("The server closed the connection: {}",
                                     std::exchange(session.farewell, {})));
}

// Logs the command as it stands, so one that carries a secret must go through
// ftp_command_logged_as.
Task<std::expected<FtpReply, CommandResult>> ftp_command(FtpSession& session,
                                                         std::string_view command,
                                                         const CommandContext* ctx) {
  co_return co_await ftp_command_logged_as(session, command, command, ctx);
}

// Call it only when no reply is awaited, since a waiting reply would be read and dropped here as
// unasked for. With nothing to read it returns without waiting.
Task<bool> ftp_closed_while_idle(FtpSession& session, const CommandContext* ctx) {
  if (!control_readable_now(session)) co_return false;
  // All a server sends unasked on an idle connection is its farewell and the end of the
  // stream; nothing of it is an error of this command's.
  ReplyFramer framer;
  for (;;) {
    std::string line;
    auto read = co_await run_step(session, ctx, read_line_bytes(session, line));
    // No whole line came, whether by the end of the stream, an error, the length limit or an
    // unfinished read: all of them count as closed.
    if (!read || read->end != LineEnd::Line) break;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    ftp_log(session, core::LogKind::Reply, ftp_decode_text(session.charset, line));
    const auto step = framer.feed(line);
    if (step == ReplyFramer::Step::More) continue;
    // Any other reply, unasked for, is let be.
    if (step == ReplyFramer::Step::Complete && framer.code() != 421) co_return false;
    // Reached by a complete 421 and by lines that can't be framed as a reply.
    break;
  }
  session.connected = false;
  session.closed_by_server = true;
  co_return true;
}

// Takes one reply off the connection so that the next command does not read it as its own. A
// failure shows only in the session's flags.
Task<void> ftp_discard_reply(FtpSession& session, const CommandContext* ctx) {
  (void)co_await ftp_read_reply(session, ctx);
}

Task<bool> ftp_control_readable_within(FtpSession& session,
                                       std::chrono::steady_clock::duration limit) {
  // Has to come before the socket wait, which would not notice bytes already in the reader's
  // buffer.
  if (control_readable_now(session)) co_return true;
  TcpSocket* socket = session.control.reader.socket();
  // A closed stream reads as its end at once.
  if (socket == nullptr || !socket->is_open()) co_return true;
  // The socket is a parameter, not a capture: a coroutine's frame keeps its parameters, while
  // captures stay in the lambda object.
  auto wait = [](TcpSocket& s) -> Task<bool> {
    (void)co_await s.async_wait(TcpSocket::wait_read, kAwait);
    // True even when the wait ended in an error, which the caller's next read will then meet.
    co_return true;
  };
  // Only the presence of a value counts: none means the limit passed first.
  co_return (co_await engine::detail::run_with_time_limit(limit, wait(*socket))).has_value();
}

CommandResult ftp_report_error(FtpSession& session, const FtpError& error) {
  if (const auto* message = std::get_if<FtpErrorMessage>(&error)) {
    ftp_log(session, core::LogKind::Error, message->text);
    return CommandResult::Failed;
  }
  if (const auto* refused = std::get_if<FtpErrorRefused>(&error)) {
    ftp_log(
        session, core::LogKind::Error,
        fmt::format("The server refused the transfer command: {}", ftp_reply_text(refused->reply)));
    return CommandResult::Failed;
  }
  // A bare code is passed on without a log line. std::get throws for any other alternative, so a
  // new kind of error needs its own branch above.
  return std::get<FtpErrorCode>(error).code;
}

Task<std::expected<void, CommandResult>> ftp_set_transfer_type(FtpSession& session, char letter,
                                                               const CommandContext* ctx) {
  // The type last accepted is remembered: after "TYPE I" succeeded, a second call with 'I' sends
  // nothing.
  if (session.transfer_type == letter) co_return std::expected<void, CommandResult>{};
  auto reply = co_await ftp_command(session, fmt::format("TYPE {}", letter), ctx);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->is_2xx()) {
    ftp_log(session, core::LogKind::Error, fmt::format("Could not set transfer type {}", letter));
    co_return std::unexpected(CommandResult::Failed);
  }
  // Set only after a 2xx, so a refused type is asked for again next time. A TYPE command sent by
  // another way would leave this value out of date.
  session.transfer_type = letter;
  co_return std::expected<void, CommandResult>{};
}

// async_write repeats partial writes until every byte is sent or an error occurs. The bytes must
// stay valid until then.
Task<error_code> ftp_write_all(FtpStream& stream, std::span<const std::uint8_t> bytes) {
  auto data = asio::buffer(bytes.data(), bytes.size());
  if (auto* plain = std::get_if<TcpSocket>(&stream)) {
    auto [ec, n] = co_await asio::async_write(*plain, data, kAwait);
    co_return ec;
  }
  if (auto* tls = std::get_if<TlsStream>(&stream)) {
    auto [ec, n] = co_await asio::async_write(*tls, data, kAwait);
    co_return ec;
  }
  // The stream holds neither kind of socket, as after ftp_stream_close.
  co_return asio::error::not_connected;
}

// Makes a single write, which may take only part of the data: if 400 of 1000 bytes go out, it
// gives 400 and the caller must send the other 600.
Task<std::expected<std::size_t, error_code>> ftp_stream_poll_write(
    FtpStream& stream, std::span<const std::uint8_t> bytes) {
  auto data = asio::buffer(bytes.data(), bytes.size());
  error_code ec;
  std::size_t n = 0;
  if (auto* plain = std::get_if<TcpSocket>(&stream)) {
    std::tie(ec, n) = co_await plain->async_write_some(data, kAwait);
  } else if (auto* tls = std::get_if<TlsStream>(&stream)) {
    std::tie(ec, n) = co_await tls->async_write_some(data, kAwait);
  } else {
    ec = asio::error::not_connected;
  }
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

Task<error_code> ftp_stream_poll_shutdown(FtpStream& stream) {
  error_code ec;
  if (auto* plain = std::get_if<TcpSocket>(&stream)) {
    // Closes the sending side only, which tells the server that the data has ended while reading
    // stays possible.
    plain->shutdown(asio::socket_base::shutdown_send, ec);
    co_return ec;
  }
  if (auto* tls = std::get_if<TlsStream>(&stream)) {
    // Sends the TLS closing message and waits for the peer's, which may take long; any limit is up
    // to the caller.
    std::tie(ec) = co_await tls->async_shutdown(kAwait);
    error_code ignored;
    // Runs even when the TLS shutdown failed, so the peer still sees the end of the stream. Its
    // own error is dropped, so that the caller gets the TLS result.
    tls->next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
    co_return ec;
  }
  // With no socket there is nothing to end, and that counts as success.
  co_return ec;
}

// Closes at once, without the TLS closing message; for an orderly end, call
// ftp_stream_poll_shutdown first.
void ftp_stream_close(FtpStream& stream) {
  error_code ignored;
  if (auto* plain = std::get_if<TcpSocket>(&stream)) {
    plain->close(ignored);
  } else if (auto* tls = std::get_if<TlsStream>(&stream)) {
    tls->next_layer().close(ignored);
  }
  // Destroys the socket object, so pointers and references to it are invalid afterwards. Closing
  // again does nothing.
  stream.emplace<std::monostate>();
}

}  // namespace quillon::engine::ftp
