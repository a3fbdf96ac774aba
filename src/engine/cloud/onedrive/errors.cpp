/*
 * Turns a failed Graph reply into one logged sentence and a result kind. onedrive_failure() does
 * this without side effects, onedrive_report() adds the logging, and the last two functions feed
 * it from an unread reply or from the error hook of a JSON call.
 */
#include "engine/cloud/onedrive/errors.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::onedrive {

namespace {

// Follows the names down from the body. A missing member or a value that isn't a string gives an
// empty text, which onedrive_failure() treats as absent.
std::string text_at(const json& body, std::initializer_list<const char*> path) {
  const json* at = &body;
  for (const char* name : path) {
    at = json_member(*at, name);
    if (at == nullptr) return {};
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

// Counts characters, not bytes, so the cut never falls inside a UTF-8 sequence: one character of
// "éa" is two bytes.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    end += core::decode_utf8_at(text, end).length;
  }
  return text.substr(0, end);
}

CommandResult kind_of(std::uint16_t status) {
  // Must come before the range test, since 507 would otherwise count as a server error and read as
  // TimedOut.
  if (status == 401 || status == 403 || status == 507) return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) return CommandResult::TimedOut;
  return CommandResult::Failed;
}

}  // namespace

GraphFailure onedrive_failure(std::uint16_t status, const json& body, std::string_view text) {
  const std::string code = text_at(body, {"error", "code"});
  const std::string message = text_at(body, {"error", "message"});
  const std::string inner = text_at(body, {"error", "innererror", "code"});
  std::string out;
  // A message "Not found" with code "itemNotFound" reads "Not found (itemNotFound)". The body's
  // text is quoted only when both are missing, as with a proxy's HTML page.
  if (!code.empty() && !message.empty()) {
    out = fmt::format("{} ({})", message, code);
  } else if (!code.empty() || !message.empty()) {
    out = code.empty() ? message : code;
  } else {
    std::string status_text = std::to_string(status);
    if (auto reason = http_status_reason(status)) status_text += fmt::format(" {}", *reason);
    const std::string_view excerpt = first_characters(core::trim_unicode_whitespace(text), 300);
    out = excerpt.empty() ? status_text : fmt::format("{}: {}", status_text, excerpt);
  }
  if (!inner.empty() && inner != code) out += fmt::format(" [{}]", inner);
  // The hints depend on the outer code, while the kind below depends on the status alone.
  if (code == "nameAlreadyExists") out += " Is it a OneNote notebook?";
  if (code == "quotaLimitReached") out += " The drive is full.";
  return {std::move(out), kind_of(status)};
}

CommandResult onedrive_report(const CommandContext& ctx, std::uint16_t status, const json& body,
                               std::string_view text) {
  GraphFailure failure = onedrive_failure(status, body, text);
  cloud_log_error(ctx, "OneDrive: " + failure.text);
  return failure.kind;
}

boost::asio::awaitable<CommandResult> onedrive_report_reply(const CommandContext& ctx,
                                                             HttpReply reply) {
  // Taken first, because the reply is moved away to read its body.
  const std::uint16_t status = reply.status();
  auto text = co_await cloud_read_body(std::move(reply), ctx);
  const std::string body_text = text ? std::move(*text) : std::string();
  auto parsed = cloud_parse_json_text(body_text);
  co_return onedrive_report(ctx, status, parsed ? *parsed : json(), body_text);
}

std::optional<CommandResult> onedrive_map_error(const CommandContext& ctx, std::uint16_t status,
                                                 const json& body, std::string_view text) {
  // No value tells the caller that the reply is a success and can be read on.
  if (status >= 200 && status <= 299) return std::nullopt;
  return onedrive_report(ctx, status, body, text);
}

}  // namespace quillon::engine::cloud::onedrive
