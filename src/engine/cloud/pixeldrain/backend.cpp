// Pixeldrain's addresses, its reply checks and the sign-in: a node is named by its path, each
// failed reply is read for the service's error "value", and a form or a DELETE changes a node.
#include "engine/cloud/pixeldrain/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_excerpt.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/sentences.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::pixeldrain {

// --- Pure pieces -------------------------------------------------------------------------

bool pixeldrain_name_usable(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string pixeldrain_path_text(std::string_view root, const std::vector<std::string>& segments,
                                 std::optional<std::string_view> name) {
  std::string text = "/" + std::string(root);
  for (const auto& segment : segments) text = append_path_segment(text, segment);
  if (name) text = append_path_segment(text, *name);
  return text;
}

std::string pixeldrain_filesystem_url(std::string_view api_base, std::string_view path_text) {
  std::string url = std::string(api_base) + "/filesystem";
  for (;;) {
    const auto slash = path_text.find('/');
    url += core::percent_encode_component(path_text.substr(0, slash));
    if (slash == std::string_view::npos) return url;
    url += '/';
    path_text.remove_prefix(slash + 1);
  }
}

std::optional<DirEntry> pixeldrain_read_file(const json& element) {
  auto name = json_text_member(element, "name");
  const auto type = json_text_member(element, "type");
  if (!name || (type != "file" && type != "dir")) return std::nullopt;
  DirEntry entry;
  entry.name = std::move(*name);
  entry.is_dir = type == "dir";
  if (!entry.is_dir) entry.size = cloud_json_size_member(element, "file_size");
  if (auto modified = json_text_member(element, "modified")) {
    if (auto time = parse_cloud_timestamp(*modified)) {
      entry.mtime = std::chrono::floor<std::chrono::seconds>(*time);
      entry.mtime_precision = kTimePrecisionSecond;
    }
  }
  return entry;
}

// --- Requests ----------------------------------------------------------------------------

PixeldrainBackend::PixeldrainBackend()
    : FileHostBackend(cloud_service(core::kProtocolPixeldrain), "Pixeldrain") {}

void PixeldrainBackend::authorize(HttpRequest& request) const {
  // Sent with an empty key too: a shared folder opens without one.
  request.basic_auth("", api_key_);
}

Task<CommandResult> PixeldrainBackend::report(const CommandContext& ctx, HttpReply reply,
                                              std::string_view target) {
  const std::uint16_t status = reply.status();
  auto read = co_await cloud_read_body(std::move(reply), ctx);
  const std::string text = read ? std::move(*read) : std::string();
  const json value = cloud_parse_json_text(text).value_or(json());
  const std::string code = json_text_member(value, "value").value_or("");
  if (code == "node_already_exists" && !target.empty()) {
    cloud_log_taken(ctx, target);
    co_return CommandResult::Failed;
  }
  const struct {
    std::string_view value;
    std::string_view line;
    CommandResult kind;
  } known[] = {
      {"path_not_found", "The file or folder doesn't exist on Pixeldrain.", CommandResult::Failed},
      {"permission_denied", "You don't have permission to do that on Pixeldrain.",
       CommandResult::FailedFinal},
      {"directory_not_empty", kFolderNotEmpty, CommandResult::Failed},
      {"node_already_exists", "A file or folder with that name already exists.",
       CommandResult::Failed},
  };
  for (const auto& entry : known) {
    if (code == entry.value) {
      cloud_log_error(ctx, std::string(entry.line));
      co_return entry.kind;
    }
  }
  if (code == "authentication_failed") {
    cloud_log_error(ctx, fmt::format("Pixeldrain didn't accept the API key. Check it under API "
                                     "keys on {}.",
                                     hosts_.web));
    co_return CommandResult::FailedFinal;
  }
  const auto message = json_text_member(value, "message");
  cloud_log_error(ctx, fmt::format("Pixeldrain returned {} {}: {}", status,
                                   http_status_reason(status).value_or("<unknown status code>"),
                                   message ? core::trim_unicode_whitespace(*message)
                                           : cloud_reply_excerpt(text)));
  if (status == 401 || status == 403) co_return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) co_return CommandResult::TimedOut;
  co_return CommandResult::Failed;
}

Task<CloudResult<HttpReply>> PixeldrainBackend::send_checked(const CommandContext& ctx,
                                                             const RequestBuilder& build,
                                                             std::string_view target) {
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() >= 200 && reply->status() <= 299) co_return std::move(*reply);
  co_return std::unexpected(co_await report(ctx, std::move(*reply), target));
}

Task<CommandResult> PixeldrainBackend::post_form(
    const CommandContext& ctx, std::string url,
    std::vector<std::pair<std::string, std::string>> fields, std::string_view target) {
  const MultipartBody form = build_multipart(fields, std::nullopt, MultipartNames::Strip);
  Bytes body = form.head;
  body.insert(body.end(), form.tail.begin(), form.tail.end());
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->post(url).body(body, form.content_type);
  };
  auto reply = co_await send_checked(ctx, build, target);
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CommandResult> PixeldrainBackend::delete_node(const CommandContext& ctx, std::string url) {
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->request("DELETE", url);
  };
  auto reply = co_await send_checked(ctx, build);
  co_return reply ? CommandResult::Ok : reply.error();
}

CloudResult<std::string> PixeldrainBackend::node_url(const CommandContext& ctx,
                                                     const core::ServerPath& folder,
                                                     std::optional<std::string_view> name) const {
  std::vector<std::string_view> names(folder.segments.begin(), folder.segments.end());
  if (name) names.push_back(*name);
  for (const auto piece : names) {
    if (!pixeldrain_name_usable(piece)) {
      cloud_log_error(ctx, fmt::format("Pixeldrain can't take the name {}.", quoted_name(piece)));
      return std::unexpected(CommandResult::Failed);
    }
  }
  return pixeldrain_filesystem_url(api_base_, pixeldrain_path_text(root_, folder.segments, name));
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> PixeldrainBackend::configure(const CommandContext& ctx) {
  api_base_ = cloud_service_base_url(site(), hosts_.api).value_or("https://" + hosts_.api) + "/api";
  api_key_ = std::string(core::trim_unicode_whitespace(credentials().password));
  const std::string root_setting = setting("root_folder_id");
  std::string_view root = root_setting;
  while (root.starts_with('/')) root.remove_prefix(1);
  while (root.ends_with('/')) root.remove_suffix(1);
  root_ = root.empty() ? "me" : std::string(root);
  if (!pixeldrain_name_usable(root_)) {
    cloud_log_error(ctx, "The root folder must be me or a single shared folder ID.");
    co_return CommandResult::FailedFinal;
  }
  if (api_key_.empty() && root_ == "me") {
    cloud_log_error(
        ctx, "Enter your Pixeldrain API key. Without one only shared folders can be opened.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> PixeldrainBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(api_base_).rest);
  if (api_key_.empty()) {
    send_log(ctx, LogKind::Status, "Opening a shared folder without signing in");
    co_return CommandResult::Ok;
  }
  const std::string url = api_base_ + "/user";
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->get(url);
  };
  auto reply = co_await send_checked(ctx, build);
  if (!reply) co_return reply.error();
  auto user = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!user) co_return user.error();
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}", json_text_member(*user, "username").value_or("?")));
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::pixeldrain
