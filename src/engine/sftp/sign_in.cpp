#include "engine/sftp/sign_in.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "core/options.hpp"
#include "engine/deadline.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::sftp {

namespace asio = boost::asio;

namespace {

void wipe(std::string& text) {
  secure_wipe(text.data(), text.size());
  text.clear();
}

bool contains_password(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("password") != std::string::npos;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// The lines of a banner: split at line feeds, a carriage return before one removed, no
// final empty line.
std::vector<std::string> banner_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Key types accepted for public-key sign-in besides RSA, whose signature algorithm is chosen
// per key.
constexpr std::string_view kNonRsaKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com";

// What one authentication exchange gave.
struct Exchange {
  int rc = SSH_AUTH_ERROR;
  int methods = 0;    // after a refusal: the methods that can continue
  std::string error;  // after an error: libssh's text
};

enum class Judgement { SignedIn, AnotherStep, Refused };

template <class T>
using Step = std::expected<T, CommandResult>;

struct KbdQuestion {
  std::string name;
  std::string instruction;
  std::vector<PromptQuestion> prompts;
};

class SignIn {
 public:
  SignIn(const CommandContext& ctx, SshSession& ssh, const core::Server& server,
         const core::Credentials& credentials)
      : ctx_(ctx), ssh_(ssh), server_(server), credentials_(credentials) {}

  asio::awaitable<CommandResult> run() {
    const auto logon = credentials_.logon_type;
    const bool anonymous = logon == core::LogonType::Anonymous;
    user_ = anonymous ? std::string("anonymous") : credentials_.user;
    password_ = anonymous ? SecretString() : SecretString(credentials_.password);

    if (user_.empty()) {
      auto answer = co_await sftp_prompt_password(ctx_, server_, "", "", true);
      if (!answer) co_return CommandResult::Cancelled;
      user_ = std::move(answer->user);
      password_ = std::move(answer->password);
      if (user_.empty()) {
        send_log(ctx_, core::LogKind::Error, "No user name given");
        co_return CommandResult::FailedFinal;
      }
    }

    std::function<int(ssh_session)> probe = [&](ssh_session s) {
      return ssh_userauth_none(s, user_.c_str());
    };
    auto none = co_await exchange(std::move(probe));
    if (!none) co_return none.error();
    if (none->rc == SSH_AUTH_SUCCESS) co_return CommandResult::Ok;
    methods_ = none->methods;

    if (methods_ & SSH_AUTH_METHOD_PUBLICKEY) {
      auto signed_in = co_await key_files();
      if (!signed_in) co_return signed_in.error();
      if (*signed_in) co_return CommandResult::Ok;
    }
    if (methods_ & SSH_AUTH_METHOD_PUBLICKEY) {
      send_log(ctx_, core::LogKind::Info,
               "SSH agent authentication is only available through SSH_AUTH_SOCK on Unix");
    }

    const bool interactive_first = logon == core::LogonType::Interactive;
    bool tried_in_first_pass = false;
    for (int pass = 0; pass < 2; ++pass) {
      const bool second = pass == 1;
      if (second && (!tried_in_first_pass || anonymous)) break;
      bool tried = false;
      for (int i = 0; i < 2; ++i) {
        const bool password = (i == 0) != interactive_first;
        const int method = password ? SSH_AUTH_METHOD_PASSWORD : SSH_AUTH_METHOD_INTERACTIVE;
        if ((methods_ & method) == 0) continue;
        tried = true;
        // (No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.)
        std::expected<Judgement, CommandResult> judged;
        if (password) {
          judged = co_await password_method(second);
        } else {
          judged = co_await keyboard_interactive(second);
        }
        if (!judged) co_return judged.error();
        if (*judged == Judgement::SignedIn) co_return CommandResult::Ok;
      }
      if (!second) tried_in_first_pass = tried;
    }
    send_log(ctx_, core::LogKind::Error, "No sign-in methods left to try");
    co_return CommandResult::FailedFinal;
  }

 private:
  // One exchange with the server, repeated by libssh until it has a reply, under the idle
  // time-out and the cancel signal. A banner that arrived meanwhile is logged.
  asio::awaitable<Step<Exchange>> exchange(std::function<int(ssh_session)> call) {
    Exchange out;
    bool replied = false;
    std::optional<std::string> banner;
    SshSession::Step step = [&](ssh_session s) {
      const int rc = call(s);
      if (rc == SSH_AUTH_AGAIN) return SshSession::kAgain;
      replied = true;
      out.rc = rc;
      if (rc == SSH_AUTH_ERROR) out.error = ssh_.error_text();
      if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
        out.methods = ssh_userauth_list(s, nullptr);
      banner = ssh_.take_new_banner();
      return 0;
    };
    auto done = co_await run_with_idle_timeout(ctx_, ssh_.drive(std::move(step)));
    if (banner) {
      for (auto& line : banner_lines(*banner))
        send_log(ctx_, core::LogKind::Reply, std::move(line));
    }
    if (!done) {
      co_return std::unexpected(cancel_requested(ctx_) ? CommandResult::Cancelled
                                                       : CommandResult::TimedOut);
    }
    if (!replied) {  // the session had ended before the request
      out.error = co_await ssh_.last_error();
    }
    if (out.rc == SSH_AUTH_ERROR) {
      send_log(ctx_, core::LogKind::Error, "Sign-in failed: " + out.error);
      co_return std::unexpected(CommandResult::TimedOut);
    }
    co_return out;
  }

  Judgement judge(const Exchange& reply, std::string_view failure_text) {
    if (reply.rc == SSH_AUTH_SUCCESS) return Judgement::SignedIn;
    if (reply.rc == SSH_AUTH_PARTIAL) {
      send_log(ctx_, core::LogKind::Status, "The server wants another sign-in step");
      methods_ = reply.methods;
      return Judgement::AnotherStep;
    }
    send_log(ctx_, core::LogKind::Error, std::string(failure_text));
    return Judgement::Refused;
  }

  // The key files in turn; true once one signed the client in.
  asio::awaitable<Step<bool>> key_files() {
    const auto entries = sftp_collect_key_files(credentials_, *ctx_.options);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto outcome = co_await sftp_try_key_file(ctx_, entries[i]);
      if (std::holds_alternative<KeyFileDismissed>(outcome)) {
        co_return std::unexpected(CommandResult::Cancelled);
      }
      auto* key = std::get_if<PrivateKey>(&outcome);
      if (key == nullptr) continue;
      if (i > 0) send_log(ctx_, core::LogKind::Status, "Trying the next key");
      send_log(ctx_, core::LogKind::Status, "Signing in with the key file " + entries[i]);

      // RSA keys sign with the hash the server supports best; SHA-256 when it names none.
      std::string accepted_types;
      if (key->is_rsa()) {
        std::function<std::optional<std::string>(ssh_session)> query = [this](ssh_session) {
          return ssh_.rsa_signature_algorithm();
        };
        auto algorithm = co_await ssh_.run(std::move(query));
        accepted_types = std::string(kNonRsaKeyTypes) + "," + algorithm.value_or("rsa-sha2-256");
      }
      bool configured = accepted_types.empty();
      std::function<int(ssh_session)> sign = [&](ssh_session s) {
        if (!configured) {
          configured = true;
          ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, accepted_types.c_str());
        }
        return ssh_userauth_publickey(s, user_.c_str(), key->get());
      };
      auto reply = co_await exchange(std::move(sign));
      if (!reply) co_return std::unexpected(reply.error());
      const auto judged = judge(*reply, "Public key authentication failed");
      if (judged == Judgement::SignedIn) co_return true;
      if (judged == Judgement::AnotherStep) co_return false;
    }
    co_return false;
  }

  asio::awaitable<Step<Judgement>> password_method(bool second) {
    const auto logon = credentials_.logon_type;
    const bool asks_when_empty =
        logon == core::LogonType::Ask || logon == core::LogonType::Interactive;
    if (second || (asks_when_empty && password_.empty())) {
      auto answer = co_await sftp_prompt_password(
          ctx_, server_, second ? "Authentication failed, please enter the password again" : "",
          user_, false);
      if (!answer) co_return std::unexpected(CommandResult::Cancelled);
      password_ = std::move(answer->password);
    }
    send_log(ctx_, core::LogKind::Status, "Signing in with a password");
    std::function<int(ssh_session)> send = [&](ssh_session s) {
      return ssh_userauth_password(s, user_.c_str(), password_.c_str());
    };
    auto reply = co_await exchange(std::move(send));
    if (!reply) co_return std::unexpected(reply.error());
    co_return judge(*reply, "Password authentication failed");
  }

  asio::awaitable<Step<Judgement>> keyboard_interactive(bool second) {
    send_log(ctx_, core::LogKind::Status, "Signing in interactively");
    bool saved_password_used = second;
    std::vector<SecretString> answers;
    bool answers_set = true;
    KbdQuestion question;
    std::function<int(ssh_session)> kbdint = [&](ssh_session s) {
      if (!answers_set) {
        answers_set = true;
        for (std::size_t i = 0; i < answers.size(); ++i) {
          ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].c_str());
        }
      }
      const int rc = ssh_userauth_kbdint(s, user_.c_str(), nullptr);
      if (rc == SSH_AUTH_INFO) {
        auto text = [](const char* p) { return std::string(p != nullptr ? p : ""); };
        question.name = text(ssh_userauth_kbdint_getname(s));
        question.instruction = text(ssh_userauth_kbdint_getinstruction(s));
        question.prompts.clear();
        const int n = ssh_userauth_kbdint_getnprompts(s);
        for (int i = 0; i < n; ++i) {
          char echo = 0;
          const char* prompt = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
          question.prompts.push_back(PromptQuestion{text(prompt), echo != 0});
        }
      }
      return rc;
    };

    for (;;) {
      auto reply = co_await exchange(kbdint);
      if (!reply) co_return std::unexpected(reply.error());
      if (reply->rc != SSH_AUTH_INFO)
        co_return judge(*reply, "Keyboard-interactive authentication failed");

      answers.clear();
      if (!question.prompts.empty()) {
        std::optional<std::string_view> automatic;
        if (!saved_password_used) {
          automatic = sftp_answer_prompt_with_password(question.prompts, password_.view());
        }
        if (automatic) {
          saved_password_used = true;
          send_log(ctx_, core::LogKind::Status, "Answering with the saved password");
          answers.emplace_back(*automatic);
        } else {
          std::string message;
          for (const auto* part : {&question.name, &question.instruction}) {
            if (blank(*part)) continue;
            if (!message.empty()) message += '\n';
            message += *part;
          }
          const bool password_question =
              question.prompts.size() == 1 && contains_password(question.prompts[0].text);
          QuestionsPrompt prompt{password_question ? kPasswordQuestion : std::uint8_t{0},
                                 std::nullopt, std::move(message), question.prompts};
          auto answer = co_await engine_ask_user(ctx_, std::move(prompt));
          auto* responses = answer ? std::get_if<QuestionsAnswer>(&*answer) : nullptr;
          if (responses == nullptr || responses->declined) {
            if (responses != nullptr) {
              for (auto& r : responses->responses) wipe(r);
            }
            co_return std::unexpected(CommandResult::Cancelled);
          }
          if (password_question && !responses->responses.empty()) {
            password_ = SecretString(responses->responses[0]);
          }
          for (std::size_t i = 0; i < question.prompts.size(); ++i) {
            answers.emplace_back(i < responses->responses.size() ? responses->responses[i] : "");
          }
          for (auto& r : responses->responses) wipe(r);
        }
      }
      answers_set = false;
    }
  }

  const CommandContext& ctx_;
  SshSession& ssh_;
  const core::Server& server_;
  const core::Credentials& credentials_;
  std::string user_;
  SecretString password_;
  int methods_ = 0;
};

}  // namespace

asio::awaitable<std::optional<PasswordPromptAnswer>> sftp_prompt_password(
    const CommandContext& ctx, const core::Server& server, std::string message,
    std::string default_user, bool ask_user) {
  PasswordPrompt prompt;
  prompt.flags = ask_user ? kAskUserName : 0;
  prompt.host = server.host;
  prompt.message = std::move(message);
  prompt.user = default_user;
  auto answer = co_await engine_ask_user(ctx, std::move(prompt));
  auto* reply = answer ? std::get_if<PasswordAnswer>(&*answer) : nullptr;
  if (reply == nullptr) co_return std::nullopt;
  if (reply->declined) {
    wipe(reply->password);
    co_return std::nullopt;
  }
  PasswordPromptAnswer out{reply->user.value_or(std::move(default_user)),
                           SecretString(reply->password)};
  wipe(reply->password);
  co_return out;
}

std::optional<std::string_view> sftp_answer_prompt_with_password(
    const std::vector<PromptQuestion>& prompts, std::string_view password) {
  if (prompts.size() != 1 || password.empty() || !contains_password(prompts[0].text)) {
    return std::nullopt;
  }
  return password;
}

asio::awaitable<std::optional<SecretString>> sftp_prompt_passphrase(
    const CommandContext& ctx, const std::string& entry,
    const std::optional<std::string>& pending_error) {
  QuestionsPrompt prompt;
  prompt.name = entry;
  prompt.instruction = passphrase_prompt_message(entry, pending_error);
  prompt.questions.push_back(PromptQuestion{"Passphrase", false});
  auto answer = co_await engine_ask_user(ctx, std::move(prompt));
  auto* reply = answer ? std::get_if<QuestionsAnswer>(&*answer) : nullptr;
  if (reply == nullptr) co_return std::nullopt;
  std::optional<SecretString> passphrase;
  if (!reply->declined) {
    passphrase.emplace(reply->responses.empty() ? std::string_view() : reply->responses[0]);
  }
  for (auto& r : reply->responses) wipe(r);
  co_return passphrase;
}

asio::awaitable<KeyFileOutcome> sftp_try_key_file(const CommandContext& ctx, std::string entry) {
  KeyFileAttempt attempt(std::move(entry), [&ctx](const std::string& line) {
    send_log(ctx, core::LogKind::Error, line);
  });
  auto step = attempt.start();
  for (;;) {
    if (auto* key = std::get_if<PrivateKey>(&step)) co_return std::move(*key);
    if (std::holds_alternative<KeyAttemptSkip>(step)) co_return KeyAttemptSkip{};
    auto passphrase =
        co_await sftp_prompt_passphrase(ctx, attempt.entry(), attempt.pending_error());
    if (!passphrase) co_return KeyFileDismissed{};
    step = attempt.passphrase_given(std::move(*passphrase));
  }
}

asio::awaitable<CommandResult> sftp_sign_in(const CommandContext& ctx, SshSession& ssh,
                                            const core::Server& server,
                                            const core::Credentials& credentials) {
  SignIn sign_in(ctx, ssh, server, credentials);
  co_return co_await sign_in.run();
}

}  // namespace quillon::engine::sftp
