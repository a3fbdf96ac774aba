#pragma once
// Building a signed-in FTP session from a site: the TCP connection (to the site or to an FTP
// proxy, directly or through the generic proxy), TLS as the protocol asks, the greeting, the
// plain or FTP-proxy sign-in sequence, the features, the character set, the post-sign-in
// commands, the home folder and the image transfer type.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.hpp"
#include "engine/ftp/session.hpp"

namespace quillon::engine::ftp {

// One step of a sign-in sequence.
struct SignInStep {
  std::string command;   // sent as it is
  std::string log_text;  // logged in its place (secrets masked)
  bool skip_after_success = false;
  bool carries_proxy_password = false;  // %w with a password set
};

// What the placeholders of the sign-in templates stand for.
struct SignInValues {
  std::string user;            // %u
  std::string password;        // %p
  std::string account;         // %a
  std::string proxy_user;      // %s, option "FTP Proxy user"
  std::string proxy_password;  // %w, option "FTP Proxy password"
  std::string host;            // %h, the site's host with ":" and the port unless it is 21
};

// The step templates of an FTP proxy type (option "FTP Proxy type"; values outside 1 to 4
// give the plain sequence); type 4 takes the lines of option "FTP Proxy login sequence".
std::vector<std::string> ftp_sign_in_templates(std::int64_t proxy_type,
                                               std::string_view custom_sequence);

// The site's host for %h: an IPv6 literal in square brackets, then ":" and the port, both
// only when the port is not 21.
std::string ftp_sign_in_host_text(std::string_view host, std::uint16_t port);

// The steps of the templates with their placeholders filled in, in order. Templates that are
// blank, or that use an empty account, or the proxy user or password while the proxy user is
// empty, are left out. A step that carries a password or an account is logged as its command
// word followed by " ****".
std::vector<SignInStep> ftp_build_sign_in_steps(const std::vector<std::string>& templates,
                                                const SignInValues& values);

// The FTP proxy of option "FTP Proxy host": host and port (21 unless the text ends in ":"
// and digits that fit a port).
struct FtpProxyTarget {
  std::string host;
  std::uint16_t port = 21;
};
FtpProxyTarget ftp_proxy_target(std::string_view option_text);

// Connects and signs in; a session ready for commands, or the result of the step that failed
// (already logged): Failed, FailedFinal (sign-in refused, TLS refused or declined), Cancelled,
// TimedOut.
Task<std::expected<std::unique_ptr<FtpSession>, CommandResult>> ftp_open_session(
    const CommandContext& ctx, const core::Server& server, const core::Credentials& credentials);

// Sends "FEAT" and records the features of a 2xx answer (others leave them as they were).
Task<std::expected<void, CommandResult>> ftp_read_features(FtpSession& session,
                                                           const CommandContext* ctx);

// Sends "PBSZ 0" and "PROT P"; data connections are protected once "PROT P" is accepted.
Task<std::expected<void, CommandResult>> ftp_protect_data_channel(FtpSession& session,
                                                                  const CommandContext* ctx);

// Sends "PWD" and makes its folder the current one; when the answer is unusable, the current
// folder (or the root of the server type) is assumed. Settles a server type still to be
// detected.
Task<std::expected<core::ServerPath, CommandResult>> ftp_pwd(FtpSession& session,
                                                             const CommandContext* ctx);

}  // namespace quillon::engine::ftp
