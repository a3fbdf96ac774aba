// The OpenDrive backend's connection: the API base, the sign-in and its session, the requests
// that carry the session id, and the readers of its replies.
#include "engine/cloud/opendrive/backend.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::opendrive {

// Turns a user name and password into a session id and puts that id on later requests. configure
// must run first, since it sets the base URL and the credentials that open_session posts to the
// login endpoint. The resulting session_id_ is shared state: with_session and opendrive_call read
// it for each attempt, and renew_sign_in replaces it through the same login. The free functions
// turn replies into list items, integers and name matches without touching that state.
std::string opendrive_base_url(std::string_view host, std::uint16_t port) {
  return cloud_service_base_url(host, port, kOpenDriveHost) + "/api/v1";
}

namespace {

// A decimal integer in text, white space around it and a "+" allowed.
std::optional<std::int64_t> integer_of_text(std::string_view text) {
  // " +42 " gives 42, while "12.5" stops at the point and gives none because the whole text has to
  // be used up.
  text = core::trim_unicode_whitespace(text);
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // from_chars takes a leading minus but no plus, so the plus is removed by hand. Without the
  // second test "+-5" would then read as -5.
  if (text.empty() || (plus && text.starts_with('-'))) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // A number out of range sets error, for instance 9223372036854775808, and trailing characters
  // leave end short of the text's end. Both give none rather than a partial number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Applies to the listing reader's scalars the same limits that json_as_integer applies to a parsed
// document, so both accept the same integers.
std::optional<std::int64_t> integer_of(const JsonScalar& value) {
  using Kind = JsonScalar::Kind;
  if (value.kind == Kind::Count) {
    // An unsigned count may exceed what a signed 64-bit number holds. 9223372036854775807 passes,
    // one more gives none instead of turning negative in the cast.
    if (value.count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value.count);
  }
  if (value.kind == Kind::Negative) return value.negative;
  if (value.kind == Kind::Text) return integer_of_text(value.text);
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> json_as_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    // The library's get converts with a plain cast, so 18446744073709551615 would come out as -1.
    // Unsigned values are therefore compared with the signed maximum first.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value->get<std::int64_t>();
  }
  if (!value->is_string()) return std::nullopt;
  return integer_of_text(value->get_ref<const std::string&>());
}

std::expected<std::vector<CloudListItem>, std::string> opendrive_read_listing(std::string& text) {
  std::vector<CloudListItem> items;
  // These values index the fields array below, so the two must keep the same order. Only the id's
  // member name differs between folders and files; its position stays 0.
  enum Field { kId, kName, kSize, kModified };
  // Reads one array and appends to items. The optional it returns holds the error, so an empty
  // result means success and both calls below test for a value to stop.
  const auto read = [&](std::string_view group, std::string_view id_member,
                        bool is_dir) -> std::optional<std::string> {
    const std::string_view fields[] = {id_member, "Name", "Size", "DateModified"};
    auto records = cloud_read_json_records(text, group, fields);
    if (!records) return std::move(records.error());
    cloud_take_records(*records, items, [is_dir](auto f) -> std::optional<CloudListItem> {
      const auto id = f[kId].as_text();
      const auto name = f[kName].as_text();
      // An entry without a text id or a text name yields no item: the id is needed to address it
      // and the name to find it.
      if (!id || !name) return std::nullopt;
      CloudListItem item;
      item.id = std::string(*id);
      item.name = std::string(*name);
      item.is_dir = is_dir;
      if (!is_dir) {
        // OpenDrive writes sizes as numbers or as decimal texts.
        item.size = cloud_json_or_text_size(f[kSize]);
      }
      // An unreadable time leaves modified unset and keeps the item.
      if (auto time = integer_of(f[kModified])) {
        item.modified = cloud_time_from_epoch_seconds(*time);
      }
      return item;
    });
    return std::nullopt;
  };
  // Two walks over the text, one for each array: the folders come first whichever stands first.
  if (auto failed = read("Folders", "FolderID", true)) return std::unexpected(std::move(*failed));
  if (auto failed = read("Files", "FileId", false)) return std::unexpected(std::move(*failed));
  return items;
}

std::expected<std::optional<CloudListItem>, std::string> opendrive_find_by_name(
    const std::vector<CloudListItem>& items, std::string_view name, bool folders_only) {
  // kept and names grow together, so an index into one fits the other. Both point into items,
  // which must stay unchanged until the copy at the end.
  std::vector<const CloudListItem*> kept;
  std::vector<std::string_view> names;
  for (const auto& item : items) {
    if (folders_only && !item.is_dir) continue;
    kept.push_back(&item);
    names.push_back(item.name);
  }
  auto picked = pick_child(names, name, cloud_service(core::kProtocolOpenDrive).flows.names);
  if (!picked) return std::unexpected(std::move(picked.error()));
  if (!*picked) return std::optional<CloudListItem>();
  // The index counts the filtered names, not items. With a file "a" and a folder "B" and folders
  // only, "B" has index 0, which kept maps back to the second item.
  return std::optional<CloudListItem>(*kept[**picked]);
}

Task<CommandResult> OpenDriveBackend::configure(const CommandContext& ctx) {
  // The base URL comes first because the host shown in the password question and in the opening
  // log line is taken from it.
  base_url_ = opendrive_base_url(site().host, site().port);
  std::string user(core::trim_unicode_whitespace(credentials().user));
  password_ = credentials().password;
  SecretQuestion question;
  question.host = std::string(cloud_split_address(base_url_).authority());
  const CommandResult asked = co_await ask_secret(ctx, question, user, password_);
  if (asked != CommandResult::Ok) co_return asked;
  // The name is trimmed again because ask_secret may have changed it. The password is used exactly
  // as given, since white space can belong to it.
  user_ = std::string(core::trim_unicode_whitespace(user));
  if (user_.empty() || password_.empty()) {
    cloud_log_error(ctx, "Enter your OpenDrive user name and password.");
    co_return CommandResult::FailedFinal;
  }
  cloud_log_opening(ctx, cloud_split_address(base_url_).authority());
  co_return CommandResult::Ok;
}

// Runs for the first sign-in and for each renewal. It works from the stored user_ and password_,
// so a renewal asks nothing. session_id_ changes only once a non-empty id has arrived; on every
// failure the previous one stays.
Task<CloudResult<json>> OpenDriveBackend::open_session(const CommandContext& ctx) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  const json body{{"passwd", password_}, {"username", user_}};
  HttpRequest request = client->post(base_url_ + "/session/login.json");
  request.body(body.dump(), "application/json").mark_secret();
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  // The status is copied before the reply is moved into the check, because it is still needed to
  // tell refused credentials from other failures.
  const std::uint16_t status = reply->status();
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (status == 400 || status == 401 || status == 403) {
    cloud_log_error(ctx, "OpenDrive didn't accept the user name or password.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  if (!checked) co_return std::unexpected(checked.error());
  auto session = co_await cloud_parse_json_reply(std::move(*checked), ctx);
  if (!session) co_return std::unexpected(session.error());
  auto id = json_text_member(*session, "SessionID");
  // An empty id is refused like a missing one: stored, it would leave later requests without a
  // session.
  if (!id || id->empty()) {
    cloud_log_error(ctx, "OpenDrive returned no session.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  session_id_ = std::move(*id);
  co_return std::move(*session);
}

Task<CommandResult> OpenDriveBackend::sign_in(const CommandContext& ctx) {
  auto session = co_await open_session(ctx);
  if (!session) co_return session.error();
  // The log prefers the name the service reports and falls back to the one entered.
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}", json_text_member(*session, "UserName").value_or(user_)));
  co_return CommandResult::Ok;
}

// The login reply is dropped. What matters to the caller is the new session_id_, which the next
// build of a request picks up.
Task<CloudResult<void>> OpenDriveBackend::renew_sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "The session expired, signing in again\u2026");
  auto session = co_await open_session(ctx);
  if (!session) co_return std::unexpected(session.error());
  co_return CloudResult<void>{};
}

std::string OpenDriveBackend::with_session(std::string_view path) const {
  std::string out(path);
  const std::string sid = core::percent_encode_component(session_id_);
  // The search resumes after the inserted text, so the id itself is never scanned. With the id
  // "a/b", "/folder/list.json/{sid}/0" has its placeholder at 18, the 5 characters become "a%2Fb",
  // and the search goes on from 23.
  for (auto at = out.find("{sid}"); at != std::string::npos; at = out.find("{sid}", at)) {
    out.replace(at, 5, sid);
    at += sid.size();
  }
  return out;
}

Task<CloudResult<HttpReply>> OpenDriveBackend::opendrive_call(const CommandContext& ctx,
                                                              std::string method, std::string path,
                                                              std::optional<json> body) {
  // send_authorized receives a builder instead of a finished request, so each attempt reads
  // session_id_ afresh. The captured references stay valid because this coroutine's frame holds
  // method, path and body until the call ends.
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    HttpRequest request = client->request(method, base_url_ + with_session(path));
    // The session id stands in the path or in the body, and gives access to the account: the
    // log never shows it.
    request.mark_secret().hide_in_log(session_id_);
    if (body) {
      // The id goes into a copy, which leaves the template intact for another attempt. Callers
      // write "session_id" as an empty text to mark the place; a body without that member is sent
      // as it is.
      json sent = *body;
      if (sent.is_object() && sent.contains("session_id")) sent["session_id"] = session_id_;
      request.body(sent.dump(), "application/json");
    }
    co_return std::move(request);
  };
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_check_status(std::move(*reply), ctx);
}

Task<CloudResult<json>> OpenDriveBackend::opendrive_call_json(const CommandContext& ctx,
                                                              std::string method, std::string path,
                                                              std::optional<json> body) {
  // Status errors have already come back from opendrive_call as errors, so only an accepted reply
  // is parsed as JSON.
  auto reply = co_await opendrive_call(ctx, std::move(method), std::move(path), std::move(body));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_parse_json_reply(std::move(*reply), ctx);
}

}  // namespace quillon::engine::cloud::opendrive
