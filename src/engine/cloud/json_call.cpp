#include "engine/cloud/json_call.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud {

namespace {

// The service's own words in a failed reply: "message", else "error" as text, else the
// "message" of an "error" object.
std::string json_error_text(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  auto text_of = [&](const nlohmann::json& object, const char* key) -> std::string {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
  };
  if (auto message = text_of(body, "message"); !message.empty()) return message;
  if (auto error = text_of(body, "error"); !error.empty()) return error;
  if (const auto error = body.find("error"); error != body.end() && error->is_object()) {
    return text_of(*error, "message");
  }
  return {};
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    end += core::decode_utf8_at(text, end).length;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

void JsonCall::set_json(const nlohmann::json& value) {
  body = value.dump();
  content_type = "application/json";
}

void JsonCall::set_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  body = form_urlencode(fields);
  content_type = "application/x-www-form-urlencoded";
}

std::string JsonCall::full_url() const {
  if (query.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + join_query_pairs(query);
}

CommandResult json_call_default_error(const CommandContext& ctx, std::uint16_t status,
                                      const nlohmann::json& body, std::string_view text) {
  std::string detail = json_error_text(body);
  if (detail.empty()) detail = first_characters(text, 300);
  detail = std::string(core::trim_unicode_whitespace(core::utf8_repair(detail)));
  std::string line = fmt::format("The server returned {} {}", status,
                                 http_status_reason(status).value_or("<unknown status code>"));
  if (!detail.empty()) line += ": " + detail;
  cloud_log_error(ctx, std::move(line));
  if (status == 401 || status == 403) return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) return CommandResult::TimedOut;
  return CommandResult::Failed;
}

namespace {

// The call's request, built afresh for every attempt.
RequestBuilder json_call_builder(const JsonCall& call) {
  return [&call](const HttpClientPtr& client) -> boost::asio::awaitable<CloudResult<HttpRequest>> {
    HttpRequest request = client->request(call.method, call.full_url());
    if (call.secret) request.mark_secret();
    for (const auto& [name, value] : call.headers) request.header(name, value);
    if (call.body) request.body(std::string_view(*call.body), call.content_type);
    co_return std::move(request);
  };
}

// The reply that `send` gives: its status and its body's text.
template <class Send>
Task<CloudResult<std::pair<std::uint16_t, std::string>>> json_call_reply(const CommandContext& ctx,
                                                                         Send send) {
  auto reply = co_await send();
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->status();
  auto text = co_await cloud_read_body(std::move(*reply), ctx);
  if (!text) co_return std::unexpected(text.error());
  co_return std::pair(status, std::move(*text));
}

}  // namespace

Task<CloudResult<std::string>> CloudBackend::send_json_text(const CommandContext& ctx,
                                                            const JsonCall& call) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const RequestBuilder build = json_call_builder(call);
  const auto send = [&] { return send_authorized(ctx, build, call.classify); };
  auto reply = co_await json_call_reply(ctx, send);
  if (!reply) co_return std::unexpected(reply.error());
  auto& [status, text] = *reply;
  if (status >= 200 && status <= 299) co_return std::move(text);
  nlohmann::json body;  // null for an empty or garbled body
  if (auto parsed = cloud_parse_json_text(text)) body = std::move(*parsed);
  if (call.map_error) {
    if (auto failed = call.map_error(ctx, status, body, text)) co_return std::unexpected(*failed);
  }
  co_return std::unexpected(json_call_default_error(ctx, status, body, text));
}

Task<CloudResult<nlohmann::json>> CloudBackend::send_json(const CommandContext& ctx,
                                                          const JsonCall& call) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const RequestBuilder build = json_call_builder(call);
  const auto send = [&] { return send_authorized(ctx, build, call.classify); };
  auto reply = co_await json_call_reply(ctx, send);
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->first;
  const std::string& text = reply->second;

  const bool success = status >= 200 && status <= 299;
  nlohmann::json body;  // null for a body of no value
  std::string invalid;
  // A 204 says it has no body; any other success that holds no value at all is no reply (not an
  // empty listing), as the readers of every reply take it.
  const bool nothing = core::trim_unicode_whitespace(text).empty();
  if ((success && status != 204) || !nothing) {
    auto parsed = cloud_parse_json_text(text);
    if (parsed) {
      body = std::move(*parsed);
    } else {
      invalid = std::move(parsed.error());
    }
  }
  if (call.map_error) {
    if (auto failed = call.map_error(ctx, status, body, text)) co_return std::unexpected(*failed);
  }
  if (!success) co_return std::unexpected(json_call_default_error(ctx, status, body, text));
  if (!invalid.empty()) {
    cloud_log_error(ctx, fmt::format("The server's reply isn't valid JSON: {}", invalid));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(body);
}

}  // namespace quillon::engine::cloud
