#pragma once
// Signing in on an SSH connection whose host key has been accepted: the user name and
// password from the site's logon type, the "none" probe, the key files, then password and
// keyboard-interactive in the order of the logon type, in at most two passes, asking the user
// through the window whenever something is missing. Passwords and passphrases typed here are
// used within this sign-in only, never logged, and wiped afterwards.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/server.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/sftp/key_file.hpp"
#include "engine/secret.hpp"
#include "engine/sftp/ssh_session.hpp"

namespace quillon::engine::sftp {

// QuestionsPrompt::flags: the single question asks for the password.
inline constexpr std::uint8_t kPasswordQuestion = 1;
// PasswordPrompt::flags: the user name is asked as well.
inline constexpr std::uint8_t kAskUserName = 1;

struct PasswordPromptAnswer {
  std::string user;  // the typed user name, or the default when it was not asked
  SecretString password;
};

// Asks for the password (and the user name when `ask_user`) with a kind 6 prompt carrying the
// server's host, the default user name and the message. Nothing when dismissed or unanswered.
boost::asio::awaitable<std::optional<PasswordPromptAnswer>> sftp_prompt_password(
    const CommandContext& ctx, const core::Server& server, std::string message,
    std::string default_user, bool ask_user);

// The password as the answer to a keyboard-interactive request: when there is exactly one
// prompt, the password is not empty and the prompt's text contains "password" in any case.
std::optional<std::string_view> sftp_answer_prompt_with_password(
    const std::vector<PromptQuestion>& prompts, std::string_view password);

// Asks for the passphrase of a key file (a kind 5 prompt with the entry as key file path and
// one hidden "Passphrase" field), the pending error line heading the message. Nothing when
// dismissed or unanswered; an answer without texts gives the empty passphrase.
boost::asio::awaitable<std::optional<SecretString>> sftp_prompt_passphrase(
    const CommandContext& ctx, const std::string& entry,
    const std::optional<std::string>& pending_error);

// One key file of the sign-in: its decoded key, a skip to the next entry (the reason has been
// logged), or the user dismissed the passphrase prompt.
struct KeyFileDismissed {};
using KeyFileOutcome = std::variant<PrivateKey, KeyAttemptSkip, KeyFileDismissed>;
boost::asio::awaitable<KeyFileOutcome> sftp_try_key_file(const CommandContext& ctx,
                                                         std::string entry);

// Signs in. Ok; FailedFinal when no user name was given or no method is left; Cancelled when
// the command was cancelled or a prompt dismissed; TimedOut after an SSH error or the idle
// time-out during an exchange.
boost::asio::awaitable<CommandResult> sftp_sign_in(const CommandContext& ctx, SshSession& ssh,
                                                   const core::Server& server,
                                                   const core::Credentials& credentials);

}  // namespace quillon::engine::sftp
