// Two-factor verification: a code pushed to the account's trusted devices, or sent by text
// message to a trusted phone the user picks, typed into the sign-in prompt and checked by
// Apple; an accepted code makes the session trusted.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

std::string status_text(std::uint16_t status) {
  const auto reason = http_status_reason(status);
  return fmt::format("{} {}", status, reason ? *reason : "<unknown status code>");
}

// The bodies, made outside the coroutines: g++ 12 cannot keep a braced list's array in a
// coroutine frame.
json phone_object(const TrustedPhone& phone) { return json{{"id", phone.id}}; }
json code_object(const std::string& code) { return json{{"code", code}}; }
std::string device_code_body(const std::string& code) {
  return icloud_json_text(json{{"securityCode", code_object(code)}});
}
std::string phone_body(const TrustedPhone& phone) {
  return icloud_json_text(json{{"mode", phone.push_mode}, {"phoneNumber", phone_object(phone)}});
}
std::string phone_code_body(const TrustedPhone& phone, const std::string& code) {
  return icloud_json_text(json{{"mode", phone.push_mode},
                               {"phoneNumber", phone_object(phone)},
                               {"securityCode", code_object(code)}});
}
QuestionsPrompt question(std::string message, std::string label) {
  QuestionsPrompt prompt;
  prompt.instruction = std::move(message);
  prompt.questions.push_back(PromptQuestion{std::move(label), true});
  return prompt;
}

// One question in the sign-in prompt: the answer trimmed, never empty.
Task<CloudResult<std::string>> ask_code(const CommandContext& ctx, std::string message,
                                        std::string label) {
  EnginePrompt prompt = question(std::move(message), std::move(label));
  auto answer = co_await engine_ask_user(ctx, std::move(prompt));
  if (!answer && cancel_requested(ctx)) co_return std::unexpected(CommandResult::Cancelled);
  const auto* typed = answer ? std::get_if<QuestionsAnswer>(&*answer) : nullptr;
  if (typed == nullptr || typed->declined) {
    cloud_log_error(ctx, "Sign-in cancelled.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  const std::string_view text = typed->responses.empty()
                                    ? std::string_view()
                                    : core::trim_unicode_whitespace(typed->responses[0]);
  if (text.empty()) {
    cloud_log_error(ctx, "No verification code was entered.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return std::string(text);
}

}  // namespace

Task<CloudResult<TwoFactorOptions>> ICloudDriveBackend::fetch_two_factor_options(
    const CommandContext& ctx) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  HttpRequest request = client->get(addresses_.sign_in);
  auto reply = co_await send_sign_in_request(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  auto parsed = co_await cloud_parse_checked_json(std::move(*reply), ctx);
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return icloud_read_two_factor_options(*parsed);
}

Task<CloudResult<void>> ICloudDriveBackend::judge_code(const CommandContext& ctx,
                                                       CloudResult<HttpReply> reply) {
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->status();
  const bool accepted = icloud_success(status) ||
                        (status == 409 && reply->header("X-Apple-Session-Token").has_value());
  *reply = HttpReply();
  if (!accepted) {
    cloud_log_error(ctx, fmt::format("Apple didn't accept the verification code ({}). Connect "
                                     "again to get a new one.",
                                     status_text(status)));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return co_await request_trust(ctx);
}

Task<CloudResult<void>> ICloudDriveBackend::verify_two_factor(const CommandContext& ctx) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  // A failed options request is no reason to stop: the code can still come to the devices.
  TwoFactorOptions options;
  if (auto read = co_await fetch_two_factor_options(ctx)) {
    options = std::move(*read);
  } else if (read.error() == CommandResult::Cancelled) {
    co_return std::unexpected(CommandResult::Cancelled);
  }
  if (options.no_trusted_devices && !options.phones.empty()) {
    co_return co_await text_message_route(ctx, std::move(options.phones));
  }

  HttpRequest push = client->put(addresses_.sign_in + "/verify/trusteddevice/securitycode");
  push.header("Content-Length", "0");
  if (auto pushed = co_await send_sign_in_request(ctx, std::move(push))) {
    if (!icloud_success(pushed->status())) {
      send_log(ctx, LogKind::Trace1,
               "Asking Apple to send the code returned " + status_text(pushed->status()));
    }
  } else if (pushed.error() == CommandResult::Cancelled) {
    co_return std::unexpected(CommandResult::Cancelled);
  }
  std::string message =
      "Apple sent a verification code to your devices. Type it below, or type sms to get a text "
      "message instead.";
  auto code = co_await ask_code(ctx, std::move(message), "Verification code:");
  if (!code) co_return std::unexpected(code.error());
  if (code->size() == 3 && core::ascii_iequals(*code, "sms")) {
    if (options.phones.empty()) {
      auto again = co_await fetch_two_factor_options(ctx);
      if (!again) co_return std::unexpected(again.error());
      options.phones = std::move(again->phones);
    }
    co_return co_await text_message_route(ctx, std::move(options.phones));
  }
  send_log(ctx, LogKind::Status, "Checking the verification code\u2026");
  HttpRequest check = client->post(addresses_.sign_in + "/verify/trusteddevice/securitycode");
  check.body(device_code_body(*code)).mark_secret();
  auto checked = co_await send_sign_in_request(ctx, std::move(check));
  co_return co_await judge_code(ctx, std::move(checked));
}

Task<CloudResult<void>> ICloudDriveBackend::text_message_route(const CommandContext& ctx,
                                                               std::vector<TrustedPhone> phones) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  if (phones.empty()) {
    cloud_log_error(ctx, "This Apple ID has no trusted phone number for text messages.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  TrustedPhone phone = phones.front();
  if (phones.size() > 1) {
    std::string message = "Which phone should get the text message?\n";
    for (std::size_t i = 0; i < phones.size(); ++i) {
      if (i > 0) message += '\n';
      message += fmt::format("{}: {}", i + 1, phones[i].display_number);
    }
    auto answer = co_await ask_code(ctx, std::move(message), "Number from the list:");
    if (!answer) co_return std::unexpected(answer.error());
    const auto chosen = icloud_list_number(*answer, phones.size());
    if (!chosen) {
      cloud_log_error(ctx, "That isn't a number from the list.");
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    phone = phones[*chosen - 1];
  }
  HttpRequest send = client->put(addresses_.sign_in + "/verify/phone");
  send.body(phone_body(phone));
  auto sent = co_await send_sign_in_request(ctx, std::move(send));
  if (!sent) co_return std::unexpected(sent.error());
  if (auto checked = co_await cloud_check_status(std::move(*sent), ctx); !checked) {
    co_return std::unexpected(checked.error());
  }
  std::string sent_to = "Apple sent a text message to " + phone.display_number + ".";
  auto code = co_await ask_code(ctx, std::move(sent_to), "Verification code:");
  if (!code) co_return std::unexpected(code.error());
  send_log(ctx, LogKind::Status, "Checking the verification code\u2026");
  HttpRequest check = client->post(addresses_.sign_in + "/verify/phone/securitycode");
  check.body(phone_code_body(phone, *code)).mark_secret();
  auto checked = co_await send_sign_in_request(ctx, std::move(check));
  co_return co_await judge_code(ctx, std::move(checked));
}

}  // namespace quillon::engine::cloud::icloud
