// Gofile's request layer, its reply readers and the sign-in: every reply carries a "status"
// that is "ok" on success and otherwise names the failure; folders are resolved one level at
// a time through listings filtered by name.
#include "engine/cloud/gofile/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_excerpt.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::gofile {

GofileBackend::GofileBackend()
    : FileHostBackend(cloud_service(core::kProtocolGofile), "Gofile", std::nullopt) {}

void GofileBackend::authorize(HttpRequest& request) const { request.bearer_auth(token_); }

Task<CloudResult<json>> GofileBackend::send_reply(const CommandContext& ctx,
                                                  const RequestBuilder& build) {
  auto reply = co_await send_for_reply(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->status;
  json value = std::move(reply->value);
  const std::string state = json_text_member(value, "status").value_or("");
  if (status >= 200 && status <= 299 && state == "ok") co_return value;
  if (state == "error-auth" || state == "error-token") {
    cloud_log_error(ctx,
                    "Gofile didn't accept the API token. Copy it again from your Gofile profile.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  if (state == "error-notFound") {
    cloud_log_error(ctx, "The file or folder doesn't exist on Gofile.");
    co_return std::unexpected(CommandResult::Failed);
  }
  if (state == "error-rateLimit") {
    cloud_log_error(ctx, "Gofile is limiting requests. Wait a little and try again.");
    co_return std::unexpected(CommandResult::TimedOut);
  }
  if (state == "error-notPremium") {
    cloud_log_error(ctx, "Gofile only allows API access for premium accounts.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  const std::string_view detail =
      core::trim_unicode_whitespace(state.empty() ? cloud_reply_excerpt(reply->text) : state);
  cloud_log_error(
      ctx, fmt::format("Gofile returned {} {}: {}", status,
                       http_status_reason(status).value_or("<unknown status code>"), detail));
  if (status == 401 || status == 403) co_return std::unexpected(CommandResult::FailedFinal);
  if (status == 429 || (status >= 500 && status <= 599)) {
    co_return std::unexpected(CommandResult::TimedOut);
  }
  co_return std::unexpected(CommandResult::Failed);
}

Task<CloudResult<json>> GofileBackend::send(const CommandContext& ctx,
                                            const RequestBuilder& build) {
  auto reply = co_await send_reply(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  const json* data = json_member(*reply, "data");
  co_return data ? *data : json();
}

Task<CloudResult<json>> GofileBackend::api_call(const CommandContext& ctx, std::string_view method,
                                                std::string_view path, const json& body) {
  const std::string verb(method);
  const std::string url = api_base_ + std::string(path);
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->request(verb, url).body(std::string_view(text), "application/json");
  };
  co_return co_await send(ctx, build);
}

std::optional<NumberedPage> gofile_read_listing(const json& reply,
                                                std::optional<std::string_view> name,
                                                std::vector<json>& children) {
  const json* data_member = json_member(reply, "data");
  const json data = data_member ? *data_member : json();
  if (auto type = json_text_member(data, "type"); type && *type != "folder") return std::nullopt;
  NumberedPage step;
  // Objects are kept in the order of their keys: the children come by content id.
  if (const json* members = json_member(data, "children"); members && members->is_object()) {
    step.items = members->size();
    // A server that ignores the page asked for sends the same children again.
    step.fingerprint.emplace();
    for (const auto& [id, child] : members->items()) *step.fingerprint += id + "/";
    for (const auto& child : *members) {
      if (!name || json_text_member(child, "name") == *name) {
        step.bytes += cloud_held_bytes(child);
        children.push_back(child);
      }
    }
  }
  const json* metadata = json_member(reply, "metadata");
  const json* more = metadata ? json_member(*metadata, "hasNextPage") : nullptr;
  step.more = more && more->is_boolean() && more->get<bool>();
  return step;
}

Task<CloudResult<std::vector<json>>> GofileBackend::list_children(
    const CommandContext& ctx, const std::string& id, std::optional<std::string_view> name) {
  std::vector<json> children;
  const auto fetch = [&](std::uint64_t page) -> Task<CloudResult<NumberedPage>> {
    std::vector<QueryPair> query = {{"page", std::to_string(page)}, {"pageSize", "1000"}};
    if (name) query.emplace_back("contentname", std::string(*name));
    const std::string url = api_base_ + "/contents/" + id + "?" + form_urlencode(query);
    const RequestBuilder build =
        [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      co_return client->get(url);
    };
    auto reply = co_await send_reply(ctx, build);
    if (!reply) co_return std::unexpected(reply.error());
    auto step = gofile_read_listing(*reply, name, children);
    if (!step) {
      cloud_log_error(ctx, "That's a file, not a folder.");
      co_return std::unexpected(CommandResult::Failed);
    }
    co_return *step;
  };
  auto walked = co_await cloud_walk_numbered_pages(ctx, fetch, {.pages = kGofileMaxPages});
  if (!walked) co_return std::unexpected(walked.error());
  co_return children;
}

Task<CloudResult<std::optional<json>>> GofileBackend::find_child(const CommandContext& ctx,
                                                                 const std::string& folder_id,
                                                                 std::string_view name,
                                                                 std::string_view type) {
  auto children = co_await list_children(ctx, folder_id, name);
  if (!children) co_return std::unexpected(children.error());
  co_return file_host_first_record(std::move(*children), "type", type, "id");
}

Task<CloudResult<std::optional<CachedItem>>> GofileBackend::find_folder(const CommandContext& ctx,
                                                                        const CachedItem& parent,
                                                                        std::string_view name) {
  auto child = co_await find_child(ctx, parent.id, name, "folder");
  if (!child) co_return std::unexpected(child.error());
  if (!*child) co_return std::optional<CachedItem>();
  co_return CachedItem{json_text_member(**child, "id").value_or(""), std::string(name), true};
}

Task<CloudResult<std::string>> GofileBackend::make_folder(const CommandContext& ctx,
                                                          const std::vector<std::string>& path,
                                                          const CachedItem& parent) {
  const auto now = std::chrono::floor<std::chrono::seconds>(cloud_now());
  const json body = {{"folderName", path.back()},
                     {"modTime", now.time_since_epoch().count()},
                     {"parentFolderId", parent.id}};
  auto made = co_await api_call(ctx, "POST", "/contents/createFolder", body);
  if (!made) co_return std::unexpected(made.error());
  co_return cloud_new_item_id(ctx, json_text_member(*made, "id"),
                              "Gofile didn't return the new folder's ID.");
}

Task<CloudResult<std::optional<json>>> GofileBackend::find_file_record(const CommandContext& ctx,
                                                                       const std::string& folder_id,
                                                                       std::string_view name) {
  co_return co_await find_child(ctx, folder_id, name, "file");
}

Task<CloudResult<void>> GofileBackend::delete_content(const CommandContext& ctx,
                                                      const std::string& id) {
  const json body = {{"contentsId", id}};
  auto data = co_await api_call(ctx, "DELETE", "/contents/", body);
  if (!data) co_return std::unexpected(data.error());
  if (data->is_object()) {
    for (const auto& member : *data) {
      const auto status = json_text_member(member, "status");
      if (status && *status != "ok") {
        cloud_log_error(ctx, fmt::format("Gofile couldn't delete it: {}", *status));
        co_return std::unexpected(CommandResult::Failed);
      }
    }
  }
  co_return CloudResult<void>{};
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> GofileBackend::configure(const CommandContext& ctx) {
  forget_root_folder();
  if (auto custom = cloud_service_base_url(site(), hosts_.api)) {
    api_base_ = std::move(*custom);
    upload_url_ = api_base_ + "/uploadfile";
  } else {
    api_base_ = "https://" + hosts_.api;
    upload_url_ = "https://" + hosts_.upload + "/uploadfile";
  }
  token_ = std::string(core::trim_unicode_whitespace(credentials().password));
  if (token_.empty()) {
    cloud_log_error(ctx, "Enter your Gofile API token from your Gofile profile.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> GofileBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(api_base_).rest);
  // Both account requests are made, a root folder set in the site or not: they prove the token.
  const std::string id_url = api_base_ + "/accounts/getid";
  const RequestBuilder get_id = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->get(id_url);
  };
  auto id = co_await send(ctx, get_id);
  if (!id) co_return id.error();
  const std::string account_url =
      api_base_ + "/accounts/" + json_text_member(*id, "id").value_or("");
  const RequestBuilder get_account =
      [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->get(account_url);
  };
  auto account = co_await send(ctx, get_account);
  if (!account) co_return account.error();

  std::optional<std::string> root = setting("root_folder_id");
  if (root->empty()) root = json_text_member(*account, "rootFolder");
  if (!root) {
    cloud_log_error(ctx, "Gofile didn't say which folder is your root folder.");
    co_return CommandResult::Failed;
  }
  set_root_folder(std::move(*root));
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}", json_text_member(*account, "email").value_or("?")));
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::gofile
