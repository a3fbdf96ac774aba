/*
 * Turns a failed reply into one log line and a CommandResult. cloud_log_service_error works on a
 * body already read and a caller's list of member names, while cloud_report_json_error reads the
 * body itself and expects "code" and "message".
 */
#include "engine/cloud/service_error.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/reply_body.hpp"

namespace quillon::engine::cloud {

CommandResult cloud_status_kind(std::uint16_t status) {
  if (status == 401 || status == 403) return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) return CommandResult::TimedOut;
  return CommandResult::Failed;
}

std::string cloud_service_words(std::string_view body, std::initializer_list<const char*> members) {
  const auto value = cloud_json_or_null(body);
  if (value.is_object()) {
    // The order of the names is their priority. A member that is absent or not a string is passed
    // over, but an empty string is taken and ends the search.
    for (const char* member : members) {
      const auto found = value.find(member);
      if (found != value.end() && found->is_string()) {
        return std::string(core::trim_unicode_whitespace(found->get_ref<const std::string&>()));
      }
    }
  }
  std::size_t end = 0;
  // The cut advances by whole decoded characters, not bytes, so it doesn't split one: 400 two-byte
  // letters are cut to 300 letters, 600 bytes.
  for (std::size_t n = 0; n < 300 && end < body.size(); ++n) {
    end += core::decode_utf8_at(body, end).length;
  }
  return std::string(core::trim_unicode_whitespace(core::utf8_repair(body.substr(0, end))));
}

CommandResult cloud_log_service_error(const CommandContext& ctx, std::string_view who,
                                      std::uint16_t status, std::string_view body,
                                      std::initializer_list<const char*> members) {
  cloud_log_error(ctx, fmt::format("{} returned {} {}: {}", who, status,
                                   http_status_reason(status).value_or("<unknown status code>"),
                                   cloud_service_words(body, members)));
  return cloud_status_kind(status);
}

// The coroutine keeps ctx by reference across its co_await, so the context must outlive it.
boost::asio::awaitable<CommandResult> cloud_report_json_error(const CommandContext& ctx,
                                                              HttpReply reply) {
  // Taken before the reply is moved into cloud_read_body.
  const std::uint16_t status = reply.status();
  auto read = co_await cloud_read_body(std::move(reply), ctx);
  // A body that can't be read counts as empty, so the status is still logged and still decides the
  // result.
  const std::string body = read ? std::move(*read) : std::string();
  const auto json = cloud_json_or_null(body);
  std::string code;
  std::string message;
  if (json.is_object() && json.contains("code") && json["code"].is_string()) {
    code = json["code"].get<std::string>();
  }
  if (json.is_object() && json.contains("message") && json["message"].is_string()) {
    message = json["message"].get<std::string>();
  } else {
    std::size_t end = 0;
    for (int n = 0; n < 300 && end < body.size(); ++n)
      end += core::decode_utf8_at(body, end).length;
    // Only this fallback is cut to 300 characters; a JSON message is kept whole.
    message = body.substr(0, end);
  }
  // Trimming comes before the separators are chosen, so a message of blanks alone adds no " - ".
  message = std::string(core::trim_unicode_whitespace(message));
  std::string line = fmt::format("The server returned {} {}", status,
                                 http_status_reason(status).value_or("<unknown status code>"));
  // For 404 with code "gone" and message "No item" the line ends in "404 Not Found: gone - No
  // item"; with the code alone it ends in ": gone".
  if (!code.empty() || !message.empty()) line += ": ";
  line += code;
  if (!code.empty() && !message.empty()) line += " - ";
  line += message;
  cloud_log_error(ctx, std::move(line));
  // A 403 gives Failed here but FailedFinal from cloud_status_kind, so swapping in that function
  // would change the result.
  if (status == 401) co_return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) co_return CommandResult::TimedOut;
  co_return CommandResult::Failed;
}

}  // namespace quillon::engine::cloud
