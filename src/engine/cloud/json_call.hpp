#pragma once
// One JSON call of a signed-in service: the URL, its query, a body and the service's own reading
// of failures, sent through CloudBackend::send_authorized (renewal, rate limits) and read back
// as one JSON value. Every failure leaves a sentence in the log.
//
//   JsonCall call{.method = "POST", .url = api_ + "/files/list"};
//   call.query = {{"limit", "1000"}};
//   call.set_json(nlohmann::json{{"path", path}});
//   call.map_error = my_service_error;  // reads {"error": ...}
//   auto items = co_await send_json(ctx, call);
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cloud/authorized_send.hpp"
#include "engine/cloud/names.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

// The service's reading of a reply, called for every reply with its status and its body parsed
// (null when the body is empty or not JSON; `text` is the body as read). A failure is logged
// here and returned; nothing means the service has nothing to say: a 2xx reply is a success
// and any other one fails with the default sentence. A service whose API can refuse under a
// 2xx status ("ok": false, an error envelope) says so here too.
using JsonErrorMapper =
    std::function<std::optional<CommandResult>(const CommandContext& ctx, std::uint16_t status,
                                                const nlohmann::json& body, std::string_view text)>;

struct JsonCall {
  std::string method = "GET";
  std::string url;  // without the query
  // Appended in order, each key and value percent-encoded as a query component.
  std::vector<std::pair<std::string, std::string>> query{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};  // sent as it is, with `content_type`
  std::string content_type{};
  // The query or the body holds a credential (HttpRequest::mark_secret).
  bool secret = false;
  JsonErrorMapper map_error{};
  ReplyClassifier classify{};  // empty: classify_reply

  // The body as compact JSON ("application/json").
  void set_json(const nlohmann::json& value);
  // The body as an HTML form (form_urlencode, "application/x-www-form-urlencoded").
  void set_form(const std::vector<std::pair<std::string, std::string>>& fields);
  // The URL with the query appended.
  std::string full_url() const;
};

// The default reading of a failed reply: "The server returned {status} {reason}" followed by
// the JSON "message" or "error" text when the body has one, else the first 300 characters of the
// body; FailedFinal for 401 and 403, TimedOut for 429 and 5xx, Failed for the rest.
CommandResult json_call_default_error(const CommandContext& ctx, std::uint16_t status,
                                       const nlohmann::json& body, std::string_view text);

}  // namespace quillon::engine::cloud
