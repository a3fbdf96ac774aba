// Uloz.to's request layer and sign-in: the application token on every request, the session
// token once signed in, one new sign-in when the service says the session expired, and every
// failure logged with the service's error number, which the callers may read.
#include "engine/cloud/ulozto/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/offset_pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_excerpt.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::ulozto {

namespace {

constexpr std::size_t kPageItems = 500;

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, http_status_reason(status).value_or("<unknown status code>"));
}

const json* path_member(const json& value, std::initializer_list<const char*> names) {
  const json* at = &value;
  for (const char* name : names) {
    at = json_member(*at, name);
    if (!at) return nullptr;
  }
  return at;
}

std::optional<std::string> path_text(const json& value, std::initializer_list<const char*> names) {
  const json* found = path_member(value, names);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

UlozToBackend::UlozToBackend()
    : FileHostBackend(cloud_service(core::kProtocolUlozto), "Uloz.to", std::nullopt) {}

void UlozToBackend::authorize(HttpRequest& request) const {
  request.sensitive_header("X-Auth-Token", app_token_);
  if (!user_token_.empty()) request.sensitive_header("X-User-Token", user_token_);
}

std::string UlozToBackend::login_segment() const { return core::percent_encode_component(user_); }

Task<CloudResult<json>> UlozToBackend::sign_in_session(const CommandContext& ctx) {
  // A failed sign-in leaves no session behind, and the sign-in itself carries none.
  user_token_.clear();
  const std::string url = api_base_ + "/v6/session";
  const std::string body = json{{"login", user_}, {"password", password_}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->put(url).body(std::string_view(body), "application/json").mark_secret();
  };
  auto reply = co_await send_for_reply(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->status;
  json value = std::move(reply->value);
  if (status >= 200 && status <= 299) {
    auto token = json_text_member(value, "token_id");
    if (!token || token->empty()) {
      cloud_log_error(ctx, "Uloz.to didn't return a session token.");
      co_return std::unexpected(CommandResult::Failed);
    }
    user_token_ = std::move(*token);
    co_return value;
  }
  if (status == 429 || (status >= 500 && status <= 599)) {
    cloud_log_error(ctx, fmt::format("Uloz.to returned {} while signing in.", status_text(status)));
    co_return std::unexpected(CommandResult::TimedOut);
  }
  cloud_log_error(
      ctx, fmt::format("Uloz.to didn't accept the sign-in ({}). Check the user name, "
                       "password and application token.",
                       json_text_member(value, "message").value_or(fmt::format("{:03}", status))));
  co_return std::unexpected(CommandResult::FailedFinal);
}

Task<UlozToResult<json>> UlozToBackend::call(const CommandContext& ctx, std::string_view method,
                                             std::string path, const json* body) {
  const std::string verb(method);
  const std::string url = api_base_ + path;
  const std::optional<std::string> text =
      body ? std::optional<std::string>(body->dump(-1, ' ', false, json::error_handler_t::replace))
           : std::nullopt;
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    HttpRequest sent = client->request(verb, url);
    if (text) sent.body(std::string_view(*text), "application/json");
    co_return std::move(sent);
  };
  for (bool signed_in_again = false;;) {
    auto reply = co_await send_for_reply(ctx, build);
    if (!reply) co_return std::unexpected(UlozToError{reply.error()});
    const std::uint16_t status = reply->status;
    json value = std::move(reply->value);
    if (status >= 200 && status <= 299) {
      // A success that says nothing is no reply (a 204 alone says it has no body).
      if (value.is_null() && status != 204) {
        if (auto read = cloud_parse_json_text(reply->text); !read) {
          cloud_log_invalid_json(ctx, read.error());
          co_return std::unexpected(UlozToError{CommandResult::Failed});
        }
      }
      co_return value;
    }

    const std::int64_t code = json_int64_member(value, "error").value_or(0);
    if (status == 401 && code == kSessionExpired && !user_token_.empty() && !signed_in_again) {
      signed_in_again = true;
      send_log(ctx, LogKind::Status, "Uloz.to session expired, signing in again\u2026");
      auto renewed = co_await sign_in_session(ctx);
      if (!renewed) co_return std::unexpected(UlozToError{renewed.error()});
      continue;
    }
    const auto message = json_text_member(value, "message");
    cloud_log_error(ctx, fmt::format("Uloz.to returned {}{}: {}", status_text(status),
                                     code != 0 ? fmt::format(" (error {})", code) : "",
                                     message ? core::trim_unicode_whitespace(*message)
                                             : cloud_reply_excerpt(reply->text)));
    CommandResult kind = CommandResult::Failed;
    if (status == 401 || status == 403) kind = CommandResult::FailedFinal;
    if (status == 429 || (status >= 500 && status <= 599)) kind = CommandResult::TimedOut;
    co_return std::unexpected(UlozToError{kind, code});
  }
}

Task<CloudResult<std::vector<json>>> UlozToBackend::list_items(
    const CommandContext& ctx, const std::string& slug, std::string_view kind,
    std::optional<std::string_view> search) {
  const bool folders = kind == "folder-list";
  const std::string path = fmt::format("/{}/user/{}/folder/{}/{}", folders ? "v9" : "v8",
                                       login_segment(), core::percent_encode_component(slug), kind);
  const char* key = folders ? "subfolders" : "items";
  std::function<Task<CloudResult<OffsetPage<json>>>(std::uint64_t)> fetch =
      [&](std::uint64_t offset) -> Task<CloudResult<OffsetPage<json>>> {
    std::vector<QueryPair> query = {{"status", "ok"}, {"limit", std::to_string(kPageItems)}};
    if (offset > 0) query.emplace_back("offset", std::to_string(offset));
    if (search) query.emplace_back("search_query", std::string(*search));
    auto reply = co_await call(ctx, "GET", path + "?" + form_urlencode(query));
    if (!reply) {
      if (reply.error().code == kFolderMissing) {
        cloud_log_error(ctx, "The folder doesn't exist on Uloz.to.");
        co_return std::unexpected(CommandResult::Failed);
      }
      co_return std::unexpected(reply.error().kind);
    }
    OffsetPage<json> page;
    if (const json* items = json_member(*reply, key); items && items->is_array()) {
      page.items.assign(items->begin(), items->end());
    }
    page.count = page.items.size();
    page.more = page.count >= kPageItems;
    // A service that ignores the offset sends the same page again.
    for (const auto& item : page.items)
      page.fingerprint += json_text_member(item, "slug").value_or("") + "/";
    co_return page;
  };
  auto pages =
      co_await cloud_fetch_offset_pages<json>(ctx, std::move(fetch), {.pages = kUlozToMaxPages});
  if (!pages) co_return std::unexpected(pages.error());
  co_return std::move(*pages);
}

Task<CloudResult<std::optional<json>>> UlozToBackend::find_in_folder(const CommandContext& ctx,
                                                                     const std::string& slug,
                                                                     std::string_view kind,
                                                                     std::string_view name) {
  auto items = co_await list_items(ctx, slug, kind, name);
  if (!items) co_return std::unexpected(items.error());
  co_return file_host_first_record(std::move(*items), "name", name, "slug");
}

Task<CloudResult<std::optional<CachedItem>>> UlozToBackend::find_folder(const CommandContext& ctx,
                                                                        const CachedItem& parent,
                                                                        std::string_view name) {
  // The first folder of that name decides, even one without a usable slug.
  auto items = co_await list_items(ctx, parent.id, "folder-list", name);
  if (!items) co_return std::unexpected(items.error());
  for (const auto& item : *items) {
    if (json_text_member(item, "name") != name) continue;
    auto slug = json_text_member(item, "slug");
    if (!slug) break;
    co_return CachedItem{std::move(*slug), std::string(name), true};
  }
  co_return std::optional<CachedItem>();
}

Task<CloudResult<std::string>> UlozToBackend::make_folder(const CommandContext& ctx,
                                                          const std::vector<std::string>& path,
                                                          const CachedItem& parent) {
  const json body = {{"name", path.back()}, {"parent_folder_slug", parent.id}};
  auto made = co_await call(ctx, "POST", "/v6/user/" + login_segment() + "/folder", &body);
  if (!made) co_return std::unexpected(made.error().kind);
  co_return cloud_new_item_id(ctx, json_text_member(*made, "slug"),
                              "Uloz.to didn't return the new folder's ID.");
}

Task<CloudResult<std::optional<json>>> UlozToBackend::find_file_record(const CommandContext& ctx,
                                                                       const std::string& folder_id,
                                                                       std::string_view name) {
  co_return co_await find_in_folder(ctx, folder_id, "file-list", name);
}

Task<CloudResult<void>> UlozToBackend::delete_slug(const CommandContext& ctx,
                                                   const std::string& slug) {
  const std::string path = "/v6/file/" + core::percent_encode_component(slug) + "/private";
  // The first request moves the file to the trash; the second, when asked for, empties it.
  for (int round = 0; round < (hard_delete_ ? 2 : 1); ++round) {
    auto deleted = co_await call(ctx, "DELETE", path);
    if (!deleted) co_return std::unexpected(deleted.error().kind);
  }
  co_return CloudResult<void>{};
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> UlozToBackend::configure(const CommandContext& ctx) {
  forget_root_folder();
  api_base_ = cloud_service_base_url(site(), hosts_.api).value_or("https://" + hosts_.api);
  app_token_ = setting("app_token");
  user_ = std::string(core::trim_unicode_whitespace(credentials().user));
  password_ = credentials().password;
  hard_delete_ = core::server_get_extra_setting(site(), "hard_delete") == "1";
  if (app_token_.empty() || user_.empty() || password_.empty()) {
    cloud_log_error(ctx, "Uloz.to needs your user name, password and an application token.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> UlozToBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(api_base_).rest);
  auto reply = co_await sign_in_session(ctx);
  if (!reply) co_return reply.error();
  std::optional<std::string> root = setting("root_folder_slug");
  if (root->empty()) root = path_text(*reply, {"session", "user", "root_folder_slug"});
  if (!root) {
    cloud_log_error(ctx, "Uloz.to didn't say which folder is your root folder.");
    co_return CommandResult::Failed;
  }
  set_root_folder(std::move(*root));
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}",
                       path_text(*reply, {"session", "user", "login"}).value_or(user_)));
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::ulozto
