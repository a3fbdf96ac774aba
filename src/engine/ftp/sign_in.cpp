/*
 * Opens an FTP control connection and brings it to the point where folders and files can be worked
 * on. ftp_open_session runs the whole sequence: TCP connect, greeting, TLS set-up, sign-in, then
 * features, charset, the site's own commands, PWD and "TYPE I". The steps share one FtpSession,
 * which each fills in for the later ones, so their order matters. The sign-in itself is data:
 * templates for the proxy type become concrete steps, and the server's replies decide which of
 * them are sent. The session goes to the caller only when everything has succeeded; an earlier
 * return drops it, which closes the connection.
 */
#include "engine/ftp/sign_in.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/deadline.hpp"
#include "engine/net/connect.hpp"
#include "engine/net/proxy.hpp"
#include "engine/net/tls_upgrade.hpp"
#include "engine/prompt.hpp"
#include "storage/trust_store.hpp"

namespace quillon::engine::ftp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Expected = std::expected<void, CommandResult>;

// A server may ask for patience ("120 Ready in 5 minutes") a few times, not without end.
constexpr int kMaxPreliminaryReplies = 10;

// Overwrites the bytes before clearing, since clear() alone only sets the length and leaves the
// text in memory. OPENSSL_cleanse is used because a plain memset of a dying buffer may be
// optimised away. The string can be used again afterwards.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// The sign-in values hold passwords: wiped when they go.
struct WipedValues {
  // The destructor covers each way out of ftp_open_session once the values exist, including a
  // coroutine destroyed while it is suspended. User names and host are not wiped.
  SignInValues values;
  ~WipedValues() {
    wipe(values.password);
    wipe(values.proxy_password);
    wipe(values.account);
  }
};
// Built steps hold the passwords already put into their command text, so they need the same care
// as the values. One of these lives per sign-in attempt and is wiped before the next attempt
// builds its own.
struct WipedSteps {
  std::vector<SignInStep> steps;
  ~WipedSteps() {
    for (auto& step : steps) wipe(step.command);
  }
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "PASS abc" gives "PASS". Without white space the end is npos and the whole text comes back; text
// that starts with white space gives an empty word.
std::string_view first_word(std::string_view text) {
  const auto end = text.find_first_of(" \t\r\n\f\v");
  return text.substr(0, end);
}

void ftp_log_error(FtpSession& session, std::string text) {
  ftp_log(session, core::LogKind::Error, std::move(text));
}

// TCP no-delay on; keep-alive probes after option "TCP Keepalive Interval" minutes when set.
void set_socket_options(TcpSocket& socket, const core::Options& options) {
  // Errors are ignored here: these options only tune the connection, which works without them.
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  const std::int64_t minutes = core::options_get_int(options, core::OptionId::TcpKeepaliveInterval);
  if (minutes <= 0) return;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // The kernel takes the idle time as an int in seconds, so the product is formed in 64 bits and
  // capped before it is narrowed: 2 minutes become 120.
  const int idle = static_cast<int>(std::min<std::int64_t>(minutes * 60, 0x7fffffff));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

// Port 0 stands for the protocol's default. The result is also what prompts and the %h placeholder
// show, so they never see 0.
std::uint16_t effective_port(const core::Server& server) {
  if (server.port != 0) return server.port;
  return server.protocol == core::kProtocolFtps ? 990 : 21;
}

Task<Expected> upgrade_to_tls(FtpSession& session, const CommandContext& ctx) {
  co_return co_await tls_upgrade_connection(session.control, ctx);
}

// The FTP proxy signs in on the control connection itself: its password goes in the clear
// unless TLS protects that connection. Asked about like a server without encryption, for the
// proxy's host and port.
Task<Expected> accept_clear_proxy_password(FtpSession& session, const CommandContext& ctx,
                                           const std::vector<SignInStep>& steps,
                                           std::uint16_t proxy_port) {
  // Only a step with a non-empty proxy password behind "%w" carries the mark, so a direct sign-in
  // or a proxy without a password asks nothing.
  const bool carried = std::any_of(steps.begin(), steps.end(), [](const SignInStep& step) {
    return step.carries_proxy_password;
  });
  if (!carried || session.control.reader.is_tls()) co_return Expected{};
  // Bit 0: no sentence about FTP's TLS.
  const auto choice = co_await ask_unencrypted(ctx, session.control_host, proxy_port, 1);
  // No answer counts as a cancel and is not logged; an explicit no is logged and is final.
  if (choice == UnencryptedChoice::Unanswered) co_return std::unexpected(CommandResult::Cancelled);
  if (choice == UnencryptedChoice::Declined) {
    ftp_log_error(session, proxy_password_declined_text(session.control_host, proxy_port));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return Expected{};
}

// AUTH TLS refused on a site that takes TLS when available: go on unencrypted when the host
// is an allowed exception or the user agrees.
Task<Expected> accept_unencrypted(FtpSession& session, const CommandContext& ctx,
                                  std::uint16_t port) {
  // The flag depends on the FEAT answer that set_up_tls read just before "AUTH TLS", so that read
  // has to come first.
  const auto choice =
      co_await ask_unencrypted(ctx, session.site.host, port, session.features.auth_tls ? 1 : 0);
  if (choice == UnencryptedChoice::Unanswered) co_return std::unexpected(CommandResult::Cancelled);
  if (choice == UnencryptedChoice::Declined) {
    ftp_log_error(session, "Unencrypted connection declined, so the connection was closed.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return Expected{};
}

// Runs after the greeting and before any password is sent. FTPS is encrypted by then and only
// needs its data channel protected; FTPES insists on "AUTH TLS"; plain FTP tries it and may go on
// without.
Task<Expected> set_up_tls(FtpSession& session, const CommandContext& ctx, std::uint16_t port) {
  switch (session.site.protocol) {
    case core::kProtocolFtps:
      co_return co_await ftp_protect_data_channel(session, &ctx);
    case core::kProtocolFtp:
    case core::kProtocolFtpes: {
      const bool optional = session.site.protocol == core::kProtocolFtp;
      if (optional) {
        // Only plain FTP asks for features this early, because only accept_unencrypted needs them
        // before the sign-in.
        auto features = co_await ftp_read_features(session, &ctx);
        if (!features) co_return features;
      }
      auto reply = co_await ftp_command(session, "AUTH TLS", &ctx);
      if (!reply) co_return std::unexpected(reply.error());
      // Once the server has accepted "AUTH TLS" there is no way back to clear text: a failed
      // handshake or a refused "PROT P" ends the connect, for plain FTP too.
      if (reply->is_2xx()) {
        auto upgraded = co_await upgrade_to_tls(session, ctx);
        if (!upgraded) co_return upgraded;
        co_return co_await ftp_protect_data_channel(session, &ctx);
      }
      // Any complete reply outside 2xx counts as a refusal here, be it 431, 502 or 534.
      if (optional) co_return co_await accept_unencrypted(session, ctx, port);
      ftp_log_error(session,
                    "The server doesn't support explicit TLS, so the connection was closed.");
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    default:
      co_return Expected{};
  }
}

// Runs the steps; a refusal logs the server's own words and leaves its reply in `refusal`.
Task<Expected> run_sign_in_steps(FtpSession& session, const CommandContext& ctx,
                                 const std::vector<SignInStep>& steps,
                                 std::optional<FtpReply>* refusal = nullptr) {
  // The index only moves forward. With USER, PASS and ACCT steps, 331 to USER leads to PASS, and
  // 230 to PASS skips ACCT. A 230 straight after USER skips both secrets and ends the loop signed
  // in. With a proxy sequence the skipping stops at the next step without a secret, such as "USER
  // %u@%h".
  std::size_t index = 0;
  while (index < steps.size()) {
    const auto& step = steps[index];
    auto reply = co_await ftp_command_logged_as(session, step.command, step.log_text, &ctx);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->is_2xx()) {
      ++index;
      while (index < steps.size() && steps[index].skip_after_success) ++index;
      continue;
    }
    if (reply->is_3xx()) {
      ++index;
      // A 3xx reply asks for more, and nothing is left to send. This happens when PASS is answered
      // with 332 and no account is set, as the ACCT step was then never built.
      if (index == steps.size()) {
        ftp_log_error(session, "The sign-in sequence finished without signing in.");
        co_return std::unexpected(CommandResult::Failed);
      }
      continue;
    }
    // Replies of 1xx, 4xx and 5xx end up here. The bare code stands in when the server sent no
    // words, so the log line reads "530" or "530 Login incorrect."
    const std::string said = ftp_reply_text(*reply);
    const std::string because =
        said.empty() ? std::to_string(reply->code) : std::to_string(reply->code) + " " + said;
    ftp_log_error(session, reply->code == 532
                               ? "The server may need an account name (" + because + ")."
                               : "Could not sign in to the server: " + because);
    // Set only here, so the caller can tell a server that said no from a broken connection, a
    // cancel or a sequence that ran out.
    if (refusal != nullptr) *refusal = *reply;
    // 530 is final, while a passing trouble such as 421 or 450 is an ordinary failure.
    co_return std::unexpected(reply->code >= 500 && reply->code <= 599 ? CommandResult::FailedFinal
                                                                       : CommandResult::Failed);
  }
  co_return Expected{};
}

// Auto depends on the features, so this has to run after ftp_read_features. Until then the session
// keeps its Latin-1 default, sign-in commands included.
FtpCharset choose_charset(FtpSession& session) {
  const auto& encoding = session.site.encoding;
  switch (encoding.kind) {
    case core::EncodingKind::Auto:
      return session.features.utf8 ? FtpCharset::utf8() : FtpCharset::local();
    case core::EncodingKind::Utf8:
      return FtpCharset::utf8();
    case core::EncodingKind::Custom:
      break;
  }
  // An unknown label does not end the connect; it is logged and UTF-8 takes over.
  if (auto named = ftp_charset_from_label(encoding.charset)) return *named;
  ftp_log_error(session,
                fmt::format("Unknown character encoding {}, using UTF-8", encoding.charset));
  return FtpCharset::utf8();
}

}  // namespace

// Gives raw lines whose placeholders ftp_build_sign_in_steps fills in. Types 1 to 3 sign in to the
// proxy first and then name the site through "USER user@host", SITE or OPEN; type 4 is the user's
// own sequence, one command per line. Lines whose values turn out empty are dropped by the
// builder, not here.
std::vector<std::string> ftp_sign_in_templates(std::int64_t proxy_type,
                                               std::string_view custom_sequence) {
  switch (proxy_type) {
    case 1:
      return {"USER %s", "PASS %w", "USER %u@%h", "PASS %p", "ACCT %a"};
    case 2:
      return {"USER %s", "PASS %w", "SITE %h", "USER %u", "PASS %p", "ACCT %a"};
    case 3:
      return {"USER %s", "PASS %w", "OPEN %h", "USER %u", "PASS %p", "ACCT %a"};
    case 4: {
      std::vector<std::string> lines;
      std::size_t start = 0;
      // The comparison includes the end, so the piece after the last newline is taken even when it
      // is empty: "a\nb" gives two lines, an empty text one empty line. The last pass sets start
      // to size + 1, which ends the loop.
      while (start <= custom_sequence.size()) {
        auto end = custom_sequence.find('\n', start);
        if (end == std::string_view::npos) end = custom_sequence.size();
        lines.emplace_back(custom_sequence.substr(start, end - start));
        start = end + 1;
      }
      return lines;
    }
    default:
      return {"USER %u", "PASS %p", "ACCT %a"};
  }
}

// The port is left out when it is 21. An IPv6 address needs brackets to keep its colons apart from
// the port: "::1" with 2121 becomes "[::1]:2121".
std::string ftp_sign_in_host_text(std::string_view host, std::uint16_t port) {
  if (port == 21) return std::string(host);
  if (contains(host, ":")) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Each template is scanned once and values are appended unread, so a password such as "a%ub" is
// sent as it is and not expanded again. The trimming also removes a carriage return left over from
// splitting a custom sequence at newlines.
std::vector<SignInStep> ftp_build_sign_in_steps(const std::vector<std::string>& templates,
                                                const SignInValues& values) {
  std::vector<SignInStep> steps;
  for (const auto& raw : templates) {
    const std::string_view tmpl = core::trim_unicode_whitespace(raw);
    if (tmpl.empty()) continue;
    if (contains(tmpl, "%a") && values.account.empty()) continue;
    // Without a proxy user the proxy's own sign-in lines go, the "%w" one included, even when a
    // proxy password is set. With type 1 "USER %u@%h" is then the first step.
    if ((contains(tmpl, "%s") || contains(tmpl, "%w")) && values.proxy_user.empty()) continue;

    SignInStep step;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
      // A percent sign at the very end has nothing to combine with and is kept as text.
      if (tmpl[i] != '%' || i + 1 == tmpl.size()) {
        step.command.push_back(tmpl[i]);
        continue;
      }
      const char next = tmpl[i + 1];
      ++i;
      switch (next) {
        case 'u':
          step.command += values.user;
          break;
        case 'p':
          step.command += values.password;
          break;
        case 'a':
          step.command += values.account;
          break;
        case 's':
          step.command += values.proxy_user;
          break;
        case 'w':
          step.command += values.proxy_password;
          break;
        case 'h':
          step.command += values.host;
          break;
        case '%':
          step.command.push_back('%');
          break;
        // An unknown placeholder stays as typed: "%x" is sent as "%x", whereas "%%" gives a single
        // percent sign.
        default:
          step.command.push_back('%');
          step.command.push_back(next);
          break;
      }
    }
    const bool secret = contains(tmpl, "%p") || contains(tmpl, "%w") || contains(tmpl, "%a");
    // Upper case catches a password typed straight into a custom sequence in any spelling: "pass
    // abc" is logged as "pass ****".
    const std::string word = core::ascii_upper(first_word(step.command));
    if (secret || word == "PASS" || word == "ACCT") {
      step.log_text = fmt::format("{} ****", first_word(step.command));
    } else {
      step.log_text = step.command;
    }
    // This follows the placeholders alone. A custom line "PASS abc" with a literal password is
    // hidden in the log but still sent after a 2xx reply.
    step.skip_after_success = secret;
    step.carries_proxy_password = contains(tmpl, "%w") && !values.proxy_password.empty();
    steps.push_back(std::move(step));
  }
  return steps;
}

// Splits at the last colon when only digits follow it: "[::1]:2121" gives host "::1" and port
// 2121. Without such a number the whole trimmed text is the host, with port 21.
FtpProxyTarget ftp_proxy_target(std::string_view option_text) {
  const std::string_view text = core::trim_unicode_whitespace(option_text);
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < text.size()) {
    const std::string_view digits = text.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::string_view host = text.substr(0, colon);
      while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
      while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
      std::uint32_t port = 0;
      bool fits = true;
      for (char c : digits) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after every digit keeps the sum far below the 32-bit limit however long the
        // number is. For "proxy:70000" the host is kept and port 21 used.
        if (port > 65535) {
          fits = false;
          break;
        }
      }
      return {std::string(host), fits ? static_cast<std::uint16_t>(port) : std::uint16_t{21}};
    }
  }
  return {std::string(text), 21};
}

// A refused FEAT is not an error: the features stay as they were, either the defaults or an
// earlier answer. Plain FTP calls this twice, before "AUTH TLS" and after the sign-in, and a later
// 2xx answer replaces the first.
Task<std::expected<void, CommandResult>> ftp_read_features(FtpSession& session,
                                                           const CommandContext* ctx) {
  auto reply = co_await ftp_command(session, "FEAT", ctx);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->is_2xx()) session.features = ftp_features_from_reply(*reply);
  co_return Expected{};
}

// Needs TLS on the control connection already, and the FTP TLS rules want PBSZ before PROT. The
// reply to PBSZ is not judged, since PROT decides; data_protected is set only once that has been
// accepted.
Task<std::expected<void, CommandResult>> ftp_protect_data_channel(FtpSession& session,
                                                                  const CommandContext* ctx) {
  auto pbsz = co_await ftp_command(session, "PBSZ 0", ctx);
  if (!pbsz) co_return std::unexpected(pbsz.error());
  auto prot = co_await ftp_command(session, "PROT P", ctx);
  if (!prot) co_return std::unexpected(prot.error());
  if (!prot->is_2xx()) {
    ftp_log_error(session, "The server refused to encrypt data connections.");
    co_return std::unexpected(CommandResult::Failed);
  }
  session.data_protected = true;
  co_return Expected{};
}

// Fails only when the exchange itself fails. A refusal or an unreadable path gives an assumed
// folder instead, so after a success current_dir is always set.
Task<std::expected<core::ServerPath, CommandResult>> ftp_pwd(FtpSession& session,
                                                             const CommandContext* ctx) {
  auto reply = co_await ftp_command(session, "PWD", ctx);
  if (!reply) co_return std::unexpected(reply.error());
  std::optional<core::ServerPath> found;
  if (reply->is_2xx()) {
    if (auto text = ftp_pwd_path_text(reply->lines.back())) {
      found = core::server_path_parse(*text, session.server_type);
    }
  }
  if (!found) {
    // The last known folder is the better guess; on a fresh session there is none and the root of
    // the server type is taken, in Unix form while the type is still undetected.
    if (session.current_dir) {
      found = session.current_dir;
    } else {
      found = core::server_path_root(session.server_type == core::ServerType::Detect
                                         ? core::ServerType::Unix
                                         : session.server_type);
    }
    ftp_log_status(session, fmt::format("PWD failed, assuming the path is {}",
                                        core::server_path_display(*found)));
  }
  // The path found or assumed settles an undetected type, and later paths are parsed by it. A type
  // fixed in the site settings is never changed.
  if (session.server_type == core::ServerType::Detect) session.server_type = found->server_type;
  session.current_dir = found;
  co_return std::move(*found);
}

namespace {

// The server's greeting; preliminary replies come first. Each of them is activity, so the
// inactivity deadline never ends a server that sends them without end: their number is
// bounded, and the greeting must come within "Timeout" seconds of the first of them.
Task<Expected> read_greeting(FtpSession& session, const CommandContext& ctx) {
  // The clock starts before the first read, and the due time is looked at only when a preliminary
  // reply has arrived. A silent server is left to the inactivity limit inside ftp_read_reply.
  const std::int64_t timeout = core::options_get_int(*ctx.options, core::OptionId::Timeout);
  const auto greeting_due = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  for (int preliminary = 0;;) {
    auto greeting = co_await ftp_read_reply(session, &ctx);
    if (!greeting) co_return std::unexpected(greeting.error());
    if (greeting->is_1xx()) {
      ++preliminary;
      // Nine preliminary replies are tolerated and the tenth ends the connect. With a timeout of 0
      // only this count applies.
      if (preliminary < kMaxPreliminaryReplies &&
          (timeout <= 0 || std::chrono::steady_clock::now() < greeting_due)) {
        continue;
      }
      ftp_log_error(session, "The server kept sending preliminary replies instead of its greeting");
      co_return std::unexpected(CommandResult::Failed);
    }
    if (greeting->is_2xx()) co_return Expected{};
    ftp_log_error(session, "Could not reach the server");
    co_return std::unexpected(CommandResult::Failed);
  }
}

// What follows a successful sign-in: the server's features, the client's name, UTF-8 where
// the server offers it, the system type (whose line ends decide how "Auto" moves files), then
// the site's own commands, each of which must succeed.
Task<Expected> after_sign_in(FtpSession& session, const CommandContext& ctx,
                             const core::Server& server) {
  auto features = co_await ftp_read_features(session, &ctx);
  if (!features) co_return std::unexpected(features.error());
  // The answer to CLNT does not matter; only a failed exchange ends the set-up. The same goes for
  // "OPTS UTF8 ON" below.
  if (session.features.clnt) {
    auto clnt = co_await ftp_command(session, "CLNT Quillon", &ctx);
    if (!clnt) co_return std::unexpected(clnt.error());
  }
  // Chosen before the site's own commands are sent, as these may hold text beyond ASCII.
  session.charset = choose_charset(session);
  if (session.features.utf8) {
    auto opts = co_await ftp_command(session, "OPTS UTF8 ON", &ctx);
    if (!opts) co_return std::unexpected(opts.error());
  }
  auto syst = co_await ftp_command(session, "SYST", &ctx);
  if (!syst) co_return std::unexpected(syst.error());
  session.lf_line_ends = ftp_system_uses_lf(*syst);

  for (const auto& raw : server.post_login_commands) {
    const std::string_view command = core::trim_unicode_whitespace(raw);
    if (command.empty()) continue;
    auto reply = co_await ftp_command(session, command, &ctx);
    if (!reply) co_return std::unexpected(reply.error());
    // Replies below 400 pass, so a 350 is accepted too; a 550 ends the connect and the remaining
    // commands are not sent.
    if (reply->code >= 400) {
      ftp_log_error(session, fmt::format("Post-sign-in command {} failed", command));
      co_return std::unexpected(CommandResult::Failed);
    }
  }
  co_return Expected{};
}

// Asks the window for the password (flags 1: the user name too), saying why when `message` is
// set; the answer replaces what `values` held. False when the user declines or nothing answers.
Task<bool> ask_for_password(const CommandContext& ctx, const std::string& host, std::uint8_t flags,
                            std::string message, SignInValues& values) {
  PasswordPrompt prompt;
  prompt.flags = flags;
  prompt.host = host;
  prompt.user = values.user;
  prompt.message = std::move(message);
  EnginePrompt question = std::move(prompt);  // named: see the note in engine/deadline.hpp
  auto answer = co_await engine_ask_user(ctx, std::move(question));
  // Null both when nothing answered and when the answer is of another kind, so one test covers the
  // two.
  auto* typed = answer ? std::get_if<PasswordAnswer>(&*answer) : nullptr;
  if (typed == nullptr || typed->declined) {
    if (typed != nullptr) wipe(typed->password);
    co_return false;
  }
  // The old password is wiped before the assignment, which might otherwise free its buffer with
  // the text still in it. The new one is copied rather than moved because wipe goes by the length,
  // and a moved-from string may be empty while its buffer still holds the bytes.
  wipe(values.password);
  values.password = typed->password;
  wipe(typed->password);
  if (typed->user) values.user = *typed->user;
  co_return true;
}

}  // namespace

// The caller owns the session it gets. Failures are reported as a CommandResult, and a session
// that got only part of the way is never returned.
Task<std::expected<std::unique_ptr<FtpSession>, CommandResult>> ftp_open_session(
    const CommandContext& ctx, const core::Server& server, const core::Credentials& credentials) {
  const core::Options& options = *ctx.options;
  const std::uint16_t port = effective_port(server);

  // Where the control connection goes: the FTP proxy, or the site.
  std::int64_t proxy_type =
      server.bypass_proxy ? 0 : core::options_get_int(options, core::OptionId::FtpProxyType);
  std::string target_host = server.host;
  std::uint16_t target_port = port;
  if (proxy_type != 0) {
    // Checked before anything is opened, so a locked proxy password costs no connection.
    if (proxy_password_locked(options, core::OptionId::FtpProxyPassword)) {
      send_log(ctx, core::LogKind::Error, std::string(kProxyPasswordLocked));
      co_return std::unexpected(CommandResult::Failed);
    }
    auto proxy = ftp_proxy_target(core::options_get_string(options, core::OptionId::FtpProxyHost));
    target_host = std::move(proxy.host);
    target_port = proxy.port;
  }
  // This is the generic proxy, independent of the FTP proxy above: both can be in use at once, and
  // bypass_proxy turns both off.
  const bool via_proxy = load_proxy_settings(options, server.bypass_proxy).has_value();

  auto socket = co_await proxy_connect(ctx, target_host, target_port, server.bypass_proxy);
  if (!socket) {
    // A cancelled connect also comes back as an error, so the cancel is looked for first;
    // otherwise it would be reported as a failure.
    if (cancel_requested(ctx)) co_return std::unexpected(CommandResult::Cancelled);
    co_return std::unexpected(socket.error().final ? CommandResult::FailedFinal
                                                   : CommandResult::Failed);
  }
  set_socket_options(*socket, options);

  error_code ec;
  const auto peer = socket->remote_endpoint(ec);
  if (ec) {
    send_log(ctx, core::LogKind::Error, "Could not determine the server's address");
    co_return std::unexpected(CommandResult::Failed);
  }
  // Unlike the peer's address, a missing local one does not end the connect: local_ip then becomes
  // 0.0.0.0.
  const auto local = socket->local_endpoint(ec);
  send_log(ctx, core::LogKind::Status, "Connected, waiting for the server's greeting\u2026");

  auto session = std::make_unique<FtpSession>();
  // The socket moves into the session here, so its options and endpoints have to be dealt with
  // above.
  session->control.reader.put_stream(std::move(*socket));
  // Always the site's own host and port, even through an FTP proxy; the host really connected to
  // is control_host.
  session->control.host = server.host;
  session->control.port = port;
  session->control.options = ctx.options;
  session->control.events = ctx.events;
  session->site = server;
  session->control_host = target_host;
  session->last_activity = std::chrono::steady_clock::now();
  session->peer_addr = peer;
  session->local_ip = ec ? asio::ip::address(asio::ip::address_v4::any()) : local.address();
  session->server_type = server.server_type;
  session->via_proxy = via_proxy;

  // With implicit TLS the server greets only inside the encrypted stream, so the handshake has to
  // come before the greeting is read.
  if (server.protocol == core::kProtocolFtps) {
    auto upgraded = co_await upgrade_to_tls(*session, ctx);
    if (!upgraded) co_return std::unexpected(upgraded.error());
  }

  auto greeted = co_await read_greeting(*session, ctx);
  if (!greeted) co_return std::unexpected(greeted.error());

  auto tls = co_await set_up_tls(*session, ctx, port);
  if (!tls) co_return std::unexpected(tls.error());

  WipedValues sign_in;
  if (credentials.logon_type == core::LogonType::Anonymous) {
    sign_in.values.user = "anonymous";
    sign_in.values.password =
        credentials.password.empty() ? std::string(core::kAnonymousPassword) : credentials.password;
  } else {
    sign_in.values.user = credentials.user;
    sign_in.values.password = credentials.password;
    sign_in.values.account = credentials.account;
  }
  if ((credentials.logon_type == core::LogonType::Ask ||
       credentials.logon_type == core::LogonType::Interactive) &&
      sign_in.values.password.empty()) {
    // The user name is asked for as well only when the site has none. The prompt comes after the
    // TLS set-up, so nobody types a password for a connection that is then given up.
    const std::uint8_t flags = sign_in.values.user.empty() ? 1 : 0;
    const bool answered = co_await ask_for_password(ctx, server.host, flags, {}, sign_in.values);
    if (!answered) co_return std::unexpected(CommandResult::Cancelled);
  }
  // Read for direct sign-ins too, where no template uses them.
  sign_in.values.proxy_user = core::options_get_string(options, core::OptionId::FtpProxyUser);
  sign_in.values.proxy_password =
      core::options_get_string(options, core::OptionId::FtpProxyPassword);
  sign_in.values.host = ftp_sign_in_host_text(server.host, port);

  const std::vector<std::string> templates = ftp_sign_in_templates(
      proxy_type, proxy_type == 4
                      ? core::options_get_string(options, core::OptionId::FtpProxyLoginSequence)
                      : std::string());
  // A user name or password the server refused (530) is asked for again, twice at most, on the
  // same connection; the server says why in the question.
  const bool typed_sign_in = proxy_type == 0 &&
                             credentials.logon_type != core::LogonType::Anonymous &&
                             credentials.logon_type != core::LogonType::KeyFile;
  Expected signed_in;
  // Steps are rebuilt each time because a new answer changes the values. Attempts 0, 1 and 2 make
  // three sign-ins with two questions between them. Through an FTP proxy there is a single
  // attempt, as a 530 may concern the proxy's own sign-in.
  for (int attempt = 0;; ++attempt) {
    WipedSteps steps;
    steps.steps = ftp_build_sign_in_steps(templates, sign_in.values);
    if (steps.steps.empty()) {
      ftp_log_error(*session, "The sign-in sequence is empty");
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    auto allowed = co_await accept_clear_proxy_password(*session, ctx, steps.steps, target_port);
    if (!allowed) co_return std::unexpected(allowed.error());
    std::optional<FtpReply> refusal;
    // The greeting is in: what the status line says while the server weighs the password.
    ftp_log_status(*session, "Signing in\u2026");
    signed_in = co_await run_sign_in_steps(*session, ctx, steps.steps, &refusal);
    if (signed_in || !typed_sign_in || attempt == 2 || !refusal || refusal->code != 530) break;
    // "Login incorrect." gives "The server refused the sign-in: Login incorrect. Check the user
    // name..." without a doubled full stop; with no words from the server the first sentence
    // simply ends after "sign-in".
    const std::string said = ftp_reply_text(*refusal);
    std::string why =
        "The server refused the sign-in" + (said.empty() ? std::string() : ": " + said) +
        (said.ends_with('.') ? "" : ".") + " Check the user name and password and try again.";
    // Flags 1: the user name may be what was wrong. Declined, the refusal stands.
    const bool answered =
        co_await ask_for_password(ctx, server.host, 1, std::move(why), sign_in.values);
    // signed_in still holds the result of the refusal, which is what the caller then gets.
    if (!answered) break;
  }
  if (!signed_in) co_return std::unexpected(signed_in.error());
  ftp_log_status(*session, "Signed in");
  // Has to be set before the next command: only from here on is a 421 taken as a farewell, whose
  // words the lambda below logs.
  session->signed_in = true;

  // A server that says 421 now ends the connect: its words say why.
  const auto ended = [&](CommandResult result) {
    ftp_log_farewell(*session);
    return std::unexpected(result);
  };
  auto set_up = co_await after_sign_in(*session, ctx, server);
  if (!set_up) co_return ended(set_up.error());

  // Asked after the site's own commands, since one of them may have changed the folder.
  auto home = co_await ftp_pwd(*session, &ctx);
  if (!home) co_return ended(home.error());
  auto type = co_await ftp_set_transfer_type(*session, 'I', &ctx);
  if (!type) co_return ended(type.error());

  // Sent last, so the features are announced only for a session that is fully set up, and before
  // the move that gives the session away.
  const auto& f = session->features;
  send_engine_event(ctx, FtpSessionFlags{f.mlsd, f.utf8, f.mfmt, f.rest_stream, f.mode_z});
  co_return std::move(session);
}

}  // namespace quillon::engine::ftp
