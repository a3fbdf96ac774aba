// The dosya.dev backend's connection (the API base, the key and the workspace), its request
// layer with the "ok" envelope, and the pure readers of its replies.
#include "engine/cloud/dosya/backend.hpp"

#include <fmt/format.h>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_excerpt.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/url_paths.hpp"

namespace quillon::engine::cloud::dosya {

namespace {

// The longest id dosya_id_valid accepts: 128 characters pass, 129 don't.
constexpr std::size_t kMaxIdLength = 128;

// Tab and printable ASCII pass; line breaks and other control characters don't. Reading the text
// as unsigned char puts bytes from 0x80 up above 0x7e, so they are refused as well.
bool header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

// Whitespace goes first so that slashes before it are found: "host/ " becomes "host". A setting
// with nothing left falls back to the public host, still with the given port.
std::string dosya_base_url(std::string_view host, std::uint16_t port) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) text = kDosyaHost;
  return cloud_site_base_url(text, port);
}

// The accepted characters need no escaping in a URL, and "/", ".", "?" and "%" are all refused, so
// an accepted id can't add path segments or a query.
bool dosya_id_valid(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Judges a reply by its status and its envelope together. The verdict holds either the value or an
// error; the error may come without a line to log.
DosyaVerdict dosya_read_reply(std::uint16_t status, std::string_view body) {
  json value = cloud_json_or_null(body);
  // The order of the tests matters: operator[] throws on a value that is neither object nor null,
  // and adds a missing key to a non-const object. "ok" must be the boolean true, so the text
  // "true" or the number 1 fails.
  const bool ok = status >= 200 && status <= 299 && value.is_object() && value.contains("ok") &&
                  value["ok"] == true;
  DosyaVerdict verdict;
  if (ok) {
    verdict.value = std::move(value);
    return verdict;
  }
  verdict.error.status = status;
  verdict.error.error_code = json_text_member(value, "error_code").value_or("");
  // The server's own message if it sent one, else an excerpt of the raw body, so that a reply that
  // isn't JSON still leaves something to read in the log.
  std::string message =
      json_text_member(value, "error").value_or(std::string(cloud_reply_excerpt(body)));
  if (status == 401) {
    verdict.error.kind = CommandResult::FailedFinal;
    verdict.line =
        "dosya.dev didn't accept the API key. Create a new one under API keys in your dosya.dev "
        "profile.";
    return verdict;
  }
  // 401 and 403 are FailedFinal, 429 and 500 to 599 are TimedOut, and the rest are Failed. The
  // rest includes a 200 whose "ok" is false.
  if (status == 403) {
    verdict.error.kind = CommandResult::FailedFinal;
  } else if (status == 429 || (status >= 500 && status <= 599)) {
    verdict.error.kind = CommandResult::TimedOut;
  } else {
    verdict.error.kind = CommandResult::Failed;
  }
  // This one error gets no line, which leaves it to the caller to recognize the code and decide
  // what to report. Its kind and status are still set.
  if (verdict.error.error_code != "concurrent_upload_limit") {
    verdict.line = fmt::format("dosya.dev returned {} {}: {}", status,
                               http_status_reason(status).value_or("<unknown status code>"),
                               core::trim_unicode_whitespace(message));
  }
  return verdict;
}

namespace {

// dosya_read_page reads these by position: 0 is "ok", 1 is the page count. Keep the order in step
// with it.
constexpr std::string_view kTopFields[] = {"ok", "pagination/total_pages"};
// The order here and in kFileFields has to match the Field enum, which indexes both. The fourth
// column is the creation time for folders and the update time for files.
constexpr std::string_view kFolderFields[] = {"id", "name", "size_bytes", "created_at"};
constexpr std::string_view kFileFields[] = {"id", "name", "size_bytes", "updated_at"};
enum Field : std::size_t { kId, kName, kSize, kTime };

// The named entries of one array of the page; the text ids of all its elements, each followed
// by "/", to the fingerprint when there is one.
void take_entries(const JsonRecords& read, std::vector<DosyaEntry>& entries,
                  std::string* fingerprint) {
  entries.reserve(entries.size() + read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    const auto f = read.item(i);
    const auto id = f[kId].as_text();
    if (fingerprint) {
      // Taken before the name test, so nameless elements count too: ids a, none, b give "a//b/".
      // The slash keeps "ab", "c" apart from "a", "bc".
      if (id) *fingerprint += *id;
      *fingerprint += '/';
    }
    const auto name = f[kName].as_text();
    // An element without a text name can't be listed and is dropped, though the page's
    // file_elements still counts it.
    if (!name) continue;
    DosyaEntry& entry = entries.emplace_back();
    if (id) entry.id.emplace(*id);
    entry.name = *name;
    entry.size = cloud_json_size(f[kSize]);
    entry.time = dosya_read_time(f[kTime]);
  }
}

}  // namespace

// Reads a page's listed fields directly and falls back to dosya_read_reply when that doesn't work,
// so that error replies get the same kinds and lines as those of other calls.
std::expected<DosyaPage, DosyaVerdict> dosya_read_page(std::uint16_t status, std::string& body,
                                                       bool with_folders) {
  // Stands when the record reader managed the body but didn't see "ok" as true; a failed read
  // replaces it with its own message.
  std::string reason = "its \"ok\" member reads apart";
  if (status >= 200 && status <= 299) {
    auto files = cloud_read_json_records(body, "files", kFileFields, kTopFields);
    if (files && files->top()[0].is_true()) {
      DosyaPage page;
      page.total_pages = files->top()[1].as_count();
      page.file_elements = files->size();
      // The fingerprint is built from the file ids alone; folders are passed without one.
      take_entries(*files, page.files, &page.fingerprint);
      if (with_folders) {
        auto folders = cloud_read_json_records(body, "folders", kFolderFields);
        if (folders) take_entries(*folders, page.folders, nullptr);
      }
      return page;
    }
    if (!files) reason = std::move(files.error());
  }
  DosyaVerdict verdict = dosya_read_reply(status, body);
  // A value here means the full parser accepted a reply that the record reader did not. No page
  // can be built from it, so it is turned into a Failed error that gives the reason.
  if (verdict.value) {
    verdict.value.reset();
    verdict.error = DosyaError{CommandResult::Failed, status, {}};
    verdict.line = fmt::format("The server's reply isn't valid JSON: {}", reason);
  }
  return std::unexpected(std::move(verdict));
}

// The match is exact and case-sensitive, and the first of several equal names wins. The pointer
// refers into the vector and lasts until that vector changes or is destroyed.
const DosyaEntry* dosya_find_by_name(const std::vector<DosyaEntry>& entries,
                                     std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Labels look like "ws1 (Team)"; a missing id shows as "?" and a missing name leaves the brackets
// empty.
std::vector<std::string> dosya_workspace_labels(const std::vector<json>& workspaces) {
  std::vector<std::string> out;
  for (const auto& workspace : workspaces) {
    out.push_back(fmt::format("{} ({})", json_text_member(workspace, "id").value_or("?"),
                              json_text_member(workspace, "name").value_or("")));
  }
  return out;
}

// Takes numbers of seconds since the epoch. Text, null and other kinds give none, as does a count
// too large for a signed 64-bit value.
std::optional<core::FileTime> dosya_read_time(const JsonScalar& value) {
  std::int64_t seconds = 0;
  switch (value.kind) {
    case JsonScalar::Kind::Count:
      if (!value.as_int64()) return std::nullopt;
      seconds = *value.as_int64();
      break;
    case JsonScalar::Kind::Negative:
      seconds = value.negative;
      break;
    case JsonScalar::Kind::Real:
      seconds = cloud_cut_to_int64(value.real);
      break;
    default:
      return std::nullopt;
  }
  return cloud_time_from_epoch_seconds(seconds);
}

// Checks that the size ends inside the last part. With parts of 10 and 3 in total, sizes 21 to 30
// pass: 20 would need two parts, 31 a fourth. A size of 0 is refused, because nothing is below it.
bool dosya_part_layout_valid(std::uint64_t part_size, std::uint64_t total_parts,
                             std::uint64_t size) {
  if (part_size == 0 || total_parts == 0) return false;
  // The product of two 64-bit numbers can overflow 64 bits but fits in 128, so huge values from a
  // reply can't wrap round into a layout that looks right.
  const unsigned __int128 all = static_cast<unsigned __int128>(part_size) * total_parts;
  const unsigned __int128 before_last = all - part_size;
  return before_last < size && size <= all;
}

std::optional<std::string> dosya_download_link(std::string_view request_url,
                                               std::optional<std::string_view> location) {
  // A reply without a Location header, or with one holding characters outside tab and printable
  // ASCII, gives no link. A relative one is resolved against the request's URL below.
  if (!location || !header_text(*location)) return std::nullopt;
  auto link = cloud_resolve_url(request_url, core::trim_unicode_whitespace(*location));
  if (!link) return std::nullopt;
  // A site reached over https hands out no plain link.
  if (!cloud_link_trusted(request_url, *link)) return std::nullopt;
  return link;
}

Task<CommandResult> DosyaBackend::configure(const CommandContext& ctx) {
  base_url_ = dosya_base_url(site().host, site().port);
  api_key_ = std::string(core::trim_unicode_whitespace(credentials().password));
  // Reads the setting afresh, which also drops an id that an earlier sign_in picked by itself.
  // Must run before sign_in, since dosya_request uses all three members.
  workspace_id_ = setting("workspace_id");
  if (api_key_.empty()) {
    cloud_log_error(ctx, "Enter your dosya.dev API key from the API keys section of your profile.");
    co_return CommandResult::FailedFinal;
  }
  cloud_log_opening(ctx, cloud_split_address(base_url_).rest);
  co_return CommandResult::Ok;
}

Task<CommandResult> DosyaBackend::sign_in(const CommandContext& ctx) {
  // Without a configured id the key's workspaces are listed, and the id is taken over when there
  // is exactly one. dosya_request leaves out the workspace header here, as the id is still empty.
  if (workspace_id_.empty()) {
    auto request = dosya_request("GET", "/api/workspaces");
    if (!request) co_return request.error();
    auto reply = co_await dosya_call(ctx, std::move(*request));
    if (!reply) co_return reply.error();
    std::vector<json> workspaces;
    // A missing or non-array member leaves the list empty and ends in the same message as a key
    // without workspaces.
    if (const json* list = json_member(*reply, "workspaces"); list && list->is_array()) {
      workspaces.assign(list->begin(), list->end());
    }
    if (workspaces.empty()) {
      cloud_log_error(ctx, "This API key can't reach any dosya.dev workspace.");
      co_return CommandResult::FailedFinal;
    }
    // The choice isn't made for the user; the labels show the ids to pick from.
    if (workspaces.size() > 1) {
      cloud_log_error(ctx, fmt::format("This API key reaches several workspaces. Enter one of "
                                       "these as the workspace ID: {}",
                                       fmt::join(dosya_workspace_labels(workspaces), ", ")));
      co_return CommandResult::FailedFinal;
    }
    workspace_id_ = json_text_member(workspaces.front(), "id").value_or("");
  }
  // Asks for the workspace itself, so that a wrong id or key shows up at sign-in and not at the
  // first listing. Encoding keeps an id with a "/" in one path segment: "a/b" becomes "a%2Fb".
  auto request =
      dosya_request("GET", "/api/workspaces/" + core::percent_encode_component(workspace_id_));
  if (!request) co_return request.error();
  auto reply = co_await dosya_call(ctx, std::move(*request));
  if (!reply) co_return reply.error();
  send_log(ctx, LogKind::Status, fmt::format("Signed in to workspace {}", workspace_id_));
  co_return CommandResult::Ok;
}

// The path is appended to the base as it is, so it must begin with "/" and be encoded already.
// Fails with NotConnected while there is no client.
CloudResult<HttpRequest> DosyaBackend::dosya_request(std::string method, std::string path) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::unexpected(CommandResult::NotConnected);
  HttpRequest request = client->request(std::move(method), base_url_ + path);
  request.bearer_auth(api_key_);
  if (!workspace_id_.empty()) request.header("X-Dosya-Workspace", workspace_id_);
  return request;
}

// An error status isn't a failure here: status and body are handed back together for the caller to
// judge.
Task<CloudResult<DosyaBackend::ReplyText>> DosyaBackend::dosya_send_text(const CommandContext& ctx,
                                                                         HttpRequest request) {
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  // The status is read first because the reply is moved into the body reader next.
  ReplyText text{reply->status(), {}};
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  if (!body) co_return std::unexpected(body.error());
  text.body = std::move(*body);
  co_return text;
}

Task<std::expected<json, DosyaError>> DosyaBackend::dosya_send_checked(const CommandContext& ctx,
                                                                       HttpRequest request) {
  auto text = co_await dosya_send_text(ctx, std::move(request));
  // Status 0 marks a failure in sending or reading, before there was a reply to judge.
  if (!text) co_return std::unexpected(DosyaError{text.error(), 0, {}});
  DosyaVerdict verdict = dosya_read_reply(text->status, text->body);
  if (verdict.value) co_return std::move(*verdict.value);
  // The line is missing for the one error code that dosya_read_reply leaves unreported, and then
  // nothing is logged.
  if (verdict.line) cloud_log_error(ctx, std::move(*verdict.line));
  co_return std::unexpected(std::move(verdict.error));
}

// Reduces the error to its kind. A caller that needs the status or the error code has to use
// dosya_send_checked instead.
Task<CloudResult<json>> DosyaBackend::dosya_call(const CommandContext& ctx, HttpRequest request) {
  auto reply = co_await dosya_send_checked(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error().kind);
  co_return std::move(*reply);
}

Task<CloudResult<json>> DosyaBackend::dosya_send_json(const CommandContext& ctx, std::string method,
                                                      std::string path, const json& body) {
  auto request = dosya_request(std::move(method), std::move(path));
  if (!request) co_return std::unexpected(request.error());
  // The body is written out before the first suspension. dump() throws on text that isn't valid
  // UTF-8, so strings put into the JSON must be.
  request->body(body.dump(), "application/json");
  co_return co_await dosya_call(ctx, std::move(*request));
}

}  // namespace quillon::engine::cloud::dosya
