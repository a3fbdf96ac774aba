// PikPak's session (sign-in, the request check, token renewal), its drive requests, folder
// ids behind paths, server-side tasks, listings and the folder and file operations.
#include "engine/cloud/pikpak/backend.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::pikpak {

namespace {

constexpr std::string_view kListFilter =
    R"({"phase":{"eq":"PHASE_TYPE_COMPLETE"},"trashed":{"eq":false}})";
constexpr int kTaskPolls = 120;
constexpr std::chrono::milliseconds kTaskPause(500);

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(cloud_now().time_since_epoch()).count();
}

std::string encode(std::string_view text) { return core::percent_encode_component(text); }

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::optional<std::vector<std::string>> pikpak_read_salts(std::string_view text) {
  auto value = cloud_parse_json_text(text);
  if (!value || !value->is_array() || value->size() != kSaltCount) return std::nullopt;
  std::vector<std::string> salts;
  for (const auto& salt : *value) {
    if (!salt.is_string()) return std::nullopt;
    salts.push_back(salt.get<std::string>());
  }
  return salts;
}

std::string pikpak_device_id(std::string_view setting, std::string_view user) {
  const std::string_view given = core::trim_unicode_whitespace(setting);
  if (given.size() == 32) return core::ascii_lower(given);
  const std::string lowered = core::utf8_to_lower(core::trim_unicode_whitespace(user));
  return crypto::digest_hex(crypto::DigestAlgorithm::Md5, lowered);
}

std::string pikpak_captcha_sign(std::string_view package, std::string_view device_id,
                                std::string_view timestamp, const std::vector<std::string>& salts) {
  std::string text =
      fmt::format("{}{}{}{}{}", kClientId, kClientVersion, package, device_id, timestamp);
  for (const auto& salt : salts) {
    text = crypto::digest_hex(crypto::DigestAlgorithm::Md5, text + salt);
  }
  return "1." + text;
}

std::vector<std::string> pikpak_canonical_query_pieces(std::string_view query) {
  std::vector<std::string> pieces;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string piece(query.substr(0, amp));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find('=') == std::string::npos) piece += "=";
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

bool is_trusted_link(std::string_view service, std::string_view link) {
  return cloud_link_trusted(service, link);
}

std::optional<std::uint64_t> pikpak_size(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n >= 0 ? std::optional<std::uint64_t>(n) : std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

bool pikpak_is_folder(const json& item) {
  return json_text_member(item, "kind").value_or("") == kFolderKind;
}

std::optional<CloudListItem> pikpak_parse_item(const json& item) {
  auto name = json_text_member(item, "name");
  if (!name || name->empty()) return std::nullopt;
  CloudListItem out;
  out.name = std::move(*name);
  out.id = json_text_member(item, "id").value_or("");
  out.is_dir = pikpak_is_folder(item);
  if (!out.is_dir) out.size = pikpak_size(json_member(item, "size"));
  if (const auto time = json_text_member(item, "modified_time")) {
    out.modified = parse_cloud_timestamp(*time);
  }
  return out;
}

PikPakHasher::PikPakHasher(std::uint64_t size) : block_(block_size(size)) {}

std::uint64_t PikPakHasher::block_size(std::uint64_t size) {
  constexpr std::uint64_t kMiB = 1u << 20;
  if (size <= 128 * kMiB) return 256u << 10;
  if (size <= 256 * kMiB) return 512u << 10;
  if (size <= 512 * kMiB) return kMiB;
  return 2 * kMiB;
}

void PikPakHasher::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min<std::uint64_t>(bytes.size(), block_ - filled_);
    block_digest_.update(crypto::ByteView(bytes.data(), take));
    filled_ += take;
    bytes = bytes.subspan(take);
    if (filled_ == block_) {
      outer_.update(crypto::ByteView(block_digest_.finish()));
      block_digest_ = crypto::Digest(crypto::DigestAlgorithm::Sha1);
      filled_ = 0;
    }
  }
}

std::string PikPakHasher::finish() {
  if (filled_ > 0) outer_.update(crypto::ByteView(block_digest_.finish()));
  return outer_.finish_hex();
}

CommandResult pikpak_failure_result(const PikPakError& error) {
  if (error.code.empty()) return error.kind;
  if (error.code == "task_daily_create_limit_vip" || error.code == "file_space_not_enough") {
    return CommandResult::FailedFinal;
  }
  return CommandResult::Failed;
}

// --- Session -----------------------------------------------------------------------------

void PikPakBackend::client_headers(HttpRequest& request) const {
  request.header("User-Agent", kUserAgent);
  request.header("Referer", "https://" + hosts_.web + "/");
  request.header("x-client-id", kClientId);
  request.header("x-client-version", kClientVersion);
  request.header("x-device-id", device_id_);
}

CommandResult PikPakBackend::pikpak_store_token(const json& reply) {
  Token token;
  token.refresh_token = token_.refresh_token;
  if (reply.is_object()) {
    token.access_token = json_text_member(reply, "access_token").value_or("");
    token.token_type = json_text_member(reply, "token_type").value_or("");
    if (auto refresh = json_text_member(reply, "refresh_token"); refresh && !refresh->empty()) {
      token.refresh_token = std::move(*refresh);
    }
    if (const auto seconds = json_int64_member(reply, "expires_in")) {
      token.expiry = oauth_expiry_text(cloud_now(), *seconds).value_or("");
    }
    if (auto sub = json_text_member(reply, "sub"); sub && !sub->empty()) user_id_ = *sub;
  }
  token_ = std::move(token);
  return token_.access_token.empty() ? CommandResult::FailedFinal : CommandResult::Ok;
}

Task<CommandResult> PikPakBackend::configure(const CommandContext& ctx) {
  token_ = Token();
  captcha_token_.clear();
  std::string host(core::trim_unicode_whitespace(site().host));
  while (host.ends_with('/')) host.pop_back();
  if (cloud_names_scheme(host)) {
    auth_host_ = api_host_ = cloud_site_base_url(host, site().port);
  } else {
    auth_host_ = hosts_.auth;
    api_host_ = hosts_.api;
  }
  user_ = std::string(core::trim_unicode_whitespace(credentials().user));
  if (user_.empty() || credentials().password.empty()) {
    cloud_log_error(ctx, "Enter your PikPak user name and password.");
    co_return CommandResult::FailedFinal;
  }
  // The salts are the service's own clients' to hold, so nothing is built in.
  const std::string salts = setting(kSaltsSetting);
  auto read = pikpak_read_salts(salts);
  if (!read) {
    cloud_log_error(ctx, salts.empty()
                             ? "PikPak's request-check salts are missing. Enter the 15 salts as a "
                               "JSON array of texts in the site's \"Signing salts\" setting; "
                               "Quillon doesn't include them."
                             : "PikPak's \"Signing salts\" setting must be a JSON array of 15 "
                               "texts.");
    co_return CommandResult::FailedFinal;
  }
  salts_ = std::move(*read);
  device_id_ = pikpak_device_id(setting("device_id"), user_);
  root_folder_id_ = setting("root_folder_id");
  reset_cache(CachedItem{root_folder_id_, "", true});
  cloud_log_opening(ctx, cloud_split_address(api_host_).rest);
  co_return CommandResult::Ok;
}

Task<CommandResult> PikPakBackend::sign_in(const CommandContext& ctx) {
  auto signed_in = co_await pikpak_sign_in(ctx);
  if (!signed_in) co_return signed_in.error();
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", user_));
  co_return CommandResult::Ok;
}

Task<CloudResult<std::string>> PikPakBackend::pikpak_captcha_token(const CommandContext& ctx,
                                                                   const std::string& action) {
  if (!captcha_token_.empty() && now_seconds() < captcha_expiry_ - 10) co_return captcha_token_;
  json meta;
  if (action == "POST:/v1/auth/signin") {
    meta = {{"username", user_}};
  } else {
    const std::string timestamp = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(cloud_now().time_since_epoch())
            .count());
    meta = {{"captcha_sign", pikpak_captcha_sign(hosts_.web, device_id_, timestamp, salts_)},
            {"client_version", kClientVersion},
            {"package_name", hosts_.web},
            {"timestamp", timestamp},
            {"user_id", user_id_}};
  }
  const json body = {{"action", action},
                     {"captcha_token", captcha_token_},
                     {"client_id", kClientId},
                     {"device_id", device_id_},
                     {"meta", std::move(meta)}};
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  HttpRequest request = client->post(auth_host_ + "/v1/shield/captcha/init");
  client_headers(request);
  request.body(body.dump(), "application/json");
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() < 200 || reply->status() > 299) {
    const auto refused = co_await pikpak_read_error(ctx, std::move(*reply));
    cloud_log_error(ctx, fmt::format("PikPak refused the request check: {}", refused.message));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  auto token = json_text_member(*value, "captcha_token");
  if (!token || token->empty()) {
    cloud_log_error(
        ctx, fmt::format("PikPak wants a captcha solved before it lets this device in. Sign in "
                         "once at {} from a browser, then try again. {}",
                         hosts_.web, json_text_member(*value, "url").value_or("")));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  captcha_token_ = std::move(*token);
  captcha_expiry_ = now_seconds() + json_int64_member(*value, "expires_in").value_or(300);
  co_return captcha_token_;
}

Task<PikPakErrorReply> pikpak_read_error(const CommandContext& ctx, HttpReply reply) {
  PikPakErrorReply out;
  out.status = reply.status();
  auto body = co_await cloud_read_body(std::move(reply), ctx);
  json value;
  if (body) value = cloud_parse_json_text(*body).value_or(json());
  out.code = json_text_member(value, "error").value_or("");
  const std::string description = json_text_member(value, "error_description").value_or("");
  if (!description.empty()) {
    out.message = description;
  } else if (!out.code.empty()) {
    out.message = out.code;
  } else {
    out.message = fmt::format("{} {}", out.status,
                              http_status_reason(out.status).value_or("<unknown status code>"));
  }
  co_return out;
}

Task<CloudResult<void>> PikPakBackend::pikpak_sign_in(const CommandContext& ctx) {
  const json body = {
      {"client_id", kClientId}, {"password", credentials().password}, {"username", user_}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto captcha = co_await pikpak_captcha_token(ctx, "POST:/v1/auth/signin");
    if (!captcha) co_return std::unexpected(captcha.error());
    const HttpClientPtr& client = http_client();
    if (!client) co_return std::unexpected(CommandResult::NotConnected);
    HttpRequest request = client->post(auth_host_ + "/v1/auth/signin");
    client_headers(request);
    request.sensitive_header("x-captcha-token", *captcha);
    request.body(body.dump(), "application/json").mark_secret();
    auto reply = co_await cloud_send_request(ctx, std::move(request));
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status() < 200 || reply->status() > 299) {
      const std::uint16_t status = reply->status();
      const auto refused = co_await pikpak_read_error(ctx, std::move(*reply));
      if (refused.code == "captcha_invalid" && attempt == 0) {
        captcha_token_.clear();
        continue;
      }
      if (status >= 500 && status <= 599) {
        cloud_log_error(ctx,
                        fmt::format("PikPak couldn't sign you in right now: {}", refused.message));
        co_return std::unexpected(CommandResult::TimedOut);
      }
      cloud_log_error(ctx, fmt::format("PikPak didn't accept the sign-in: {}. Check the user "
                                       "name and password.",
                                       refused.message));
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!value) co_return std::unexpected(value.error());
    if (pikpak_store_token(*value) != CommandResult::Ok) {
      cloud_log_error(ctx, "PikPak sent no access token.");
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    co_return CloudResult<void>();
  }
  co_return std::unexpected(CommandResult::FailedFinal);
}

Task<CloudResult<void>> PikPakBackend::pikpak_ensure_token(const CommandContext& ctx, bool force) {
  if (!force && oauth_token_is_valid(token_)) co_return CloudResult<void>();
  if (token_.refresh_token.empty()) co_return co_await pikpak_sign_in(ctx);
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  HttpRequest request = client->post(auth_host_ + "/v1/auth/token");
  client_headers(request);
  request
      .body(fmt::format("grant_type=refresh_token&refresh_token={}&client_id={}",
                        encode(token_.refresh_token), kClientId),
            "application/x-www-form-urlencoded")
      .mark_secret();
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() >= 200 && reply->status() <= 299) {
    auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!value) co_return std::unexpected(value.error());
    if (pikpak_store_token(*value) == CommandResult::Ok) co_return CloudResult<void>();
  } else {
    (void)co_await cloud_read_body(std::move(*reply), ctx);
  }
  send_log(ctx, LogKind::Status, "Refreshing the token failed, signing in again\u2026");
  co_return co_await pikpak_sign_in(ctx);
}

Task<PikPakResult<json>> PikPakBackend::pikpak_api_request(const CommandContext& ctx,
                                                           std::string method, std::string path,
                                                           std::optional<json> body) {
  const std::string action = method + ":" + path.substr(0, path.find('?'));
  bool renewed = false;
  bool checked_again = false;
  for (;;) {
    if (auto ready = co_await pikpak_ensure_token(ctx, false); !ready) {
      co_return std::unexpected(PikPakError{ready.error(), {}});
    }
    auto captcha = co_await pikpak_captcha_token(ctx, action);
    if (!captcha) co_return std::unexpected(PikPakError{captcha.error(), {}});
    const HttpClientPtr& client = http_client();
    if (!client) co_return std::unexpected(PikPakError{CommandResult::NotConnected, {}});
    HttpRequest request = client->request(method, api_host_ + path);
    client_headers(request);
    request.bearer_auth(token_.access_token);
    request.sensitive_header("x-captcha-token", *captcha);
    if (body) request.body(body->dump(), "application/json");
    auto reply = co_await cloud_send_request(ctx, std::move(request));
    if (!reply) co_return std::unexpected(PikPakError{reply.error(), {}});
    const std::uint16_t status = reply->status();
    if (status >= 200 && status <= 299) {
      auto text = co_await cloud_read_body(std::move(*reply), ctx);
      if (!text) co_return std::unexpected(PikPakError{text.error(), {}});
      if (status == 204 && core::trim_unicode_whitespace(*text).empty()) co_return json();
      auto value = cloud_parse_json_text(*text);
      if (!value) {
        cloud_log_invalid_json(ctx, value.error());
        co_return std::unexpected(PikPakError{CommandResult::Failed, {}});
      }
      co_return std::move(*value);
    }
    const auto refused = co_await pikpak_read_error(ctx, std::move(*reply));
    if (status == 401 && !renewed) {
      renewed = true;
      if (auto again = co_await pikpak_ensure_token(ctx, true); !again) {
        co_return std::unexpected(PikPakError{again.error(), {}});
      }
      continue;
    }
    if (refused.code == "captcha_invalid" && !checked_again) {
      checked_again = true;
      captcha_token_.clear();
      continue;
    }
    cloud_log_error(ctx, fmt::format("PikPak error: {}", refused.message));
    if (!refused.code.empty()) co_return std::unexpected(PikPakError{{}, refused.code});
    CommandResult kind = CommandResult::Failed;
    if (status == 401 || status == 403) kind = CommandResult::FailedFinal;
    if (status == 429 || (status >= 500 && status <= 599)) kind = CommandResult::TimedOut;
    co_return std::unexpected(PikPakError{kind, {}});
  }
}

// --- Folders, listings and tasks ---------------------------------------------------------

Task<PikPakResult<std::vector<json>>> PikPakBackend::pikpak_list_files(const CommandContext& ctx,
                                                                       const std::string& parent,
                                                                       bool first_page_only) {
  const std::string parent_query = parent.empty() ? "" : "&parent_id=" + encode(parent);
  std::optional<PikPakError> failed;
  std::function<Task<CloudResult<Page<json>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& token) -> Task<CloudResult<Page<json>>> {
    auto reply = co_await pikpak_api_request(
        ctx, "GET",
        "/drive/v1/files?thumbnail_size=SIZE_MEDIUM&limit=500&with_audit=true" + parent_query +
            "&filters=" + encode(kListFilter) + "&page_token=" + encode(token.value_or("")));
    if (!reply) {
      failed = reply.error();
      co_return std::unexpected(pikpak_failure_result(reply.error()));
    }
    Page<json> page;
    if (const json* files = json_member(*reply, "files"); files && files->is_array()) {
      page.items.assign(files->begin(), files->end());
    }
    // One page that holds items is enough to know a folder is not empty; an empty one that
    // points to another proves nothing, and fails.
    const std::string next = json_text_member(*reply, "next_page_token").value_or("");
    if (!next.empty() && !(first_page_only && !page.items.empty())) page.next = next;
    co_return page;
  };
  auto items = co_await cloud_fetch_pages<json>(ctx, std::move(fetch));
  if (failed) co_return std::unexpected(*failed);
  if (!items) co_return std::unexpected(PikPakError{items.error(), {}});
  co_return std::move(*items);
}

Task<PikPakResult<std::vector<json>>> PikPakBackend::usable_items(const CommandContext& ctx,
                                                                  const std::string& id) {
  auto items = co_await pikpak_list_files(ctx, id, false);
  if (!items) co_return std::unexpected(items.error());
  // A name that could not be one path segment ("b/c", "..") never stands for a path.
  drop_unusable_names(ctx, *items, [](const json& item) -> std::string_view {
    const json* name = json_member(item, "name");
    return name && name->is_string() ? std::string_view(name->get_ref<const std::string&>())
                                     : std::string_view();
  });
  co_return std::move(*items);
}

Task<PikPakResult<std::vector<json>>> PikPakBackend::list_folder(
    const CommandContext& ctx, const std::vector<std::string>& folder, const std::string& id) {
  auto items = co_await usable_items(ctx, id);
  if (!items) co_return std::unexpected(items.error());
  std::vector<CachedItem> folders;
  for (const auto& item : *items) {
    const auto child = json_text_member(item, "id");
    if (pikpak_is_folder(item) && child) {
      folders.push_back({*child, json_text_member(item, "name").value_or(""), true});
    }
  }
  remember_children(folder, folders);
  co_return std::move(*items);
}

Task<CloudResult<std::vector<CachedItem>>> PikPakBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  auto items = co_await usable_items(ctx, item.id);
  if (!items) co_return std::unexpected(pikpak_failure_result(items.error()));
  std::vector<CachedItem> children;
  children.reserve(items->size());
  for (const auto& child : *items) {
    children.push_back({json_text_member(child, "id").value_or(""),
                        json_text_member(child, "name").value_or(""), pikpak_is_folder(child)});
  }
  co_return children;
}

Task<PikPakResult<std::string>> PikPakBackend::pikpak_resolve_folder(
    const CommandContext& ctx, const std::vector<std::string>& folder) {
  core::ServerPath path = core::server_path_root(core::ServerType::Unix);
  path.segments = folder;
  auto id = co_await folder_id(ctx, path);
  if (!id) co_return std::unexpected(PikPakError{id.error(), {}});
  co_return std::move(*id);
}

Task<PikPakResult<PikPakBackend::Entry>> PikPakBackend::pikpak_find_entry(
    const CommandContext& ctx, const std::vector<std::string>& folder, std::string_view name) {
  auto id = co_await pikpak_resolve_folder(ctx, folder);
  if (!id) co_return std::unexpected(id.error());
  auto items = co_await list_folder(ctx, folder, *id);
  if (!items) co_return std::unexpected(items.error());
  Entry entry{*id, std::nullopt};
  for (auto& item : *items) {
    if (json_text_member(item, "name") == name) {
      entry.item = std::move(item);
      break;
    }
  }
  co_return entry;
}

Task<PikPakResult<std::string>> PikPakBackend::find_path(const CommandContext& ctx,
                                                         const std::vector<std::string>& folder,
                                                         std::string_view name,
                                                         const std::string& folder_refusal) {
  auto entry = co_await pikpak_find_entry(ctx, folder, name);
  if (!entry) co_return std::unexpected(entry.error());
  if (!entry->item) {
    cloud_log_error(ctx, fmt::format("{} doesn't exist.", name));
    co_return std::unexpected(PikPakError{CommandResult::Failed, {}});
  }
  if (!folder_refusal.empty() && pikpak_is_folder(*entry->item)) {
    cloud_log_error(ctx, folder_refusal);
    co_return std::unexpected(PikPakError{CommandResult::Failed, {}});
  }
  co_return json_text_member(*entry->item, "id").value_or("");
}

Task<PikPakResult<void>> PikPakBackend::pikpak_request_with_task(const CommandContext& ctx,
                                                                 std::string_view action,
                                                                 json body) {
  auto reply = co_await pikpak_api_request(ctx, "POST", "/drive/v1/files:" + std::string(action),
                                           std::move(body));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await pikpak_wait_task(ctx, *reply);
}

Task<PikPakResult<void>> PikPakBackend::pikpak_wait_task(const CommandContext& ctx,
                                                         const json& reply) {
  std::string task = json_text_member(reply, "task_id").value_or("");
  if (!json_member(reply, "task_id") || !json_member(reply, "task_id")->is_string()) {
    if (const json* object = json_member(reply, "task")) {
      task = json_text_member(*object, "id").value_or("");
    }
  }
  if (task.empty()) co_return PikPakResult<void>();
  for (int poll = 0; poll < kTaskPolls; ++poll) {
    auto state = co_await pikpak_api_request(ctx, "GET", "/drive/v1/tasks/" + encode(task));
    if (!state) co_return std::unexpected(state.error());
    const std::string phase = json_text_member(*state, "phase").value_or("");
    if (phase == "PHASE_TYPE_COMPLETE") co_return PikPakResult<void>();
    if (phase == "PHASE_TYPE_ERROR") {
      cloud_log_error(ctx,
                      fmt::format("PikPak couldn't finish the task: {}",
                                  json_text_member(*state, "message").value_or("unknown error")));
      co_return std::unexpected(PikPakError{CommandResult::Failed, {}});
    }
    if (!co_await cloud_wait(ctx, kTaskPause)) {
      co_return std::unexpected(PikPakError{CommandResult::Cancelled, {}});
    }
  }
  cloud_log_error(ctx,
                  "PikPak is still working on the request. Refresh the listing later to check.");
  co_return std::unexpected(PikPakError{CommandResult::Failed, {}});
}

Task<PikPakResult<void>> PikPakBackend::pikpak_remove_items(const CommandContext& ctx,
                                                            std::vector<std::string> ids) {
  const std::string trash = setting("use_trash");
  const bool to_trash = trash == "true" || trash == "1";
  json body;
  body["ids"] = std::move(ids);
  co_return co_await pikpak_request_with_task(ctx, to_trash ? "batchTrash" : "batchDelete",
                                              std::move(body));
}

// --- Operations --------------------------------------------------------------------------

Task<CloudResult<std::vector<DirEntry>>> PikPakBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto id = co_await pikpak_resolve_folder(ctx, folder.segments);
  if (!id) co_return std::unexpected(pikpak_failure_result(id.error()));
  auto items = co_await list_folder(ctx, folder.segments, *id);
  if (!items) co_return std::unexpected(pikpak_failure_result(items.error()));
  std::vector<CloudListItem> listed;
  for (const auto& item : *items) {
    if (auto entry = pikpak_parse_item(item)) listed.push_back(std::move(*entry));
  }
  co_return cloud_items_to_entries(std::move(listed));
}

Task<CloudResult<std::string>> PikPakBackend::make_folder(const CommandContext& ctx,
                                                          const std::vector<std::string>& path,
                                                          const CachedItem& parent) {
  const json body = {
      {"folder_type", ""}, {"kind", kFolderKind}, {"name", path.back()}, {"parent_id", parent.id}};
  auto made = co_await pikpak_api_request(ctx, "POST", "/drive/v1/files", body);
  if (!made) co_return std::unexpected(pikpak_failure_result(made.error()));
  // An empty id would stand for the drive's root, where the next folder would then be made.
  const json* file = json_member(*made, "file");
  co_return cloud_new_item_id(ctx, file ? json_text_member(*file, "id") : std::nullopt,
                              "PikPak didn't return the new folder's ID.");
}

Task<CommandResult> PikPakBackend::remove_folder(const CommandContext& ctx,
                                                 const core::ServerPath& folder) {
  CommandResult result = CommandResult::Ok;
  auto id = co_await pikpak_resolve_folder(ctx, folder.segments);
  if (!id) {
    result = pikpak_failure_result(id.error());
  } else {
    auto items = co_await pikpak_list_files(ctx, *id, true);
    if (!items) {
      result = pikpak_failure_result(items.error());
    } else if (!items->empty()) {
      result = refuse_full_folder(ctx, folder);
    } else {
      std::vector<std::string> ids;
      ids.push_back(*id);
      auto removed = co_await pikpak_remove_items(ctx, std::move(ids));
      if (!removed) result = pikpak_failure_result(removed.error());
    }
  }
  forget_all();
  co_return result;
}

Task<CommandResult> PikPakBackend::delete_file(const CommandContext& ctx,
                                               const core::ServerPath& directory,
                                               const std::string& name) {
  // A folder never goes through a file's delete: its whole tree would go with it.
  auto id = co_await find_path(ctx, directory.segments, name,
                               fmt::format("{} is a folder. Remove it as a folder.", name));
  if (!id) co_return pikpak_failure_result(id.error());
  std::vector<std::string> ids;
  ids.push_back(*id);
  auto removed = co_await pikpak_remove_items(ctx, std::move(ids));
  co_return removed ? CommandResult::Ok : pikpak_failure_result(removed.error());
}

Task<CommandResult> PikPakBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                        std::string_view from_name, const core::ServerPath& to_dir,
                                        std::string_view to_name) {
  auto run = [&]() -> Task<PikPakResult<void>> {
    auto source = co_await pikpak_find_entry(ctx, from_dir.segments, from_name);
    if (!source) co_return std::unexpected(source.error());
    if (!source->item) {
      cloud_log_error(ctx, fmt::format("{} doesn't exist.", from_name));
      co_return std::unexpected(PikPakError{CommandResult::Failed, {}});
    }
    const std::string id = json_text_member(*source->item, "id").value_or("");
    // A rename never replaces: the target's name is looked up first.
    auto target = co_await pikpak_find_entry(ctx, to_dir.segments, to_name);
    if (!target) co_return std::unexpected(target.error());
    if (target->item) {
      cloud_log_taken(ctx, to_name);
      co_return std::unexpected(PikPakError{CommandResult::Failed, {}});
    }
    if (target->folder_id != source->folder_id) {
      json move;
      move["ids"] = json::array({id});
      move["to"]["parent_id"] = target->folder_id;
      auto moved = co_await pikpak_request_with_task(ctx, "batchMove", std::move(move));
      if (!moved) co_return std::unexpected(moved.error());
    }
    if (to_name != from_name) {
      json patch;
      patch["name"] = to_name;
      auto renamed =
          co_await pikpak_api_request(ctx, "PATCH", "/drive/v1/files/" + encode(id), patch);
      if (!renamed) co_return std::unexpected(renamed.error());
    }
    co_return PikPakResult<void>();
  };
  auto done = co_await run();
  forget_all();
  co_return done ? CommandResult::Ok : pikpak_failure_result(done.error());
}

}  // namespace quillon::engine::cloud::pikpak
