#include "engine/cloud/webdav/backend.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/unicode.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/folder_making.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/url_paths.hpp"
#include "engine/cloud/webdav/urls.hpp"

namespace quillon::engine::cloud::webdav {

namespace {

// A SharePoint sign-in is renewed after this long.
constexpr std::chrono::seconds kSharePointCookieLifetime{43200};

// SabreDAV (Nextcloud, ownCloud) answers a PROPFIND of a missing item with an error document.
bool names_sabre_not_found(std::string_view text) {
  constexpr std::size_t kLook = 4096;
  if (text.size() > kLook) {
    std::size_t cut = kLook;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return text.find("Sabre\\DAV\\Exception\\NotFound") != std::string_view::npos;
}

// A path as the server names it in hrefs and in the URL asked for, without closing "/": a
// collection may be named either way.
std::string_view without_closing_slash(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace

void WebDavBackend::set_connection(HttpClientPtr client, std::string base_url, std::string vendor,
                                   std::uint64_t chunk_size) {
  adopt_client(std::move(client));
  base_url_ = std::move(base_url);
  vendor_ = std::move(vendor);
  nextcloud_chunk_size_ = chunk_size;
}

void WebDavBackend::set_sharepoint_account(std::string user, std::string password,
                                           core::Server server) {
  user_ = std::move(user);
  password_ = std::move(password);
  server_ = std::move(server);
}

HttpRequest WebDavBackend::request(std::string_view method, std::string url) const {
  HttpRequest out = http_client()->request(std::string(method), std::move(url));
  if (sign_in_ == SignIn::Basic) out.basic_auth(user_, password_);
  if (sign_in_ == SignIn::Bearer) out.bearer_auth(bearer_token_);
  if (sharepoint_cookie_) out.sensitive_header("Cookie", *sharepoint_cookie_);
  for (const auto& [name, value] : extra_headers_) out.header(name, value);
  return out;
}

HttpRequest WebDavBackend::propfind_request(std::string url, std::string_view depth) const {
  HttpRequest out = request("PROPFIND", std::move(url));
  out.header("Depth", depth);
  if (auto body = webdav_propfind_body(vendor_)) {
    out.body(*body, "application/xml; charset=utf-8");
  }
  return out;
}

Task<CloudResult<std::variant<std::vector<WebDavItem>, PropfindNotFound>>> WebDavBackend::propfind(
    const CommandContext& ctx, std::string url, std::string_view depth) {
  using Outcome = std::variant<std::vector<WebDavItem>, PropfindNotFound>;
  HttpRequest req = propfind_request(url, depth);
  auto sent = co_await cloud_send_request(ctx, std::move(req));
  if (!sent) co_return std::unexpected(sent.error());
  if (sent->status() == 404) co_return Outcome{PropfindNotFound{}};
  auto checked = co_await cloud_check_status(std::move(*sent), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  auto body = co_await cloud_read_body(std::move(*checked), ctx);
  if (!body) co_return std::unexpected(body.error());
  std::vector<WebDavRefusal> refused;
  auto items = webdav_parse_multistatus(*body, url, &refused);
  if (items) {
    // A 207 may refuse the item asked about in its own status (lighttpd's 403 for a folder it
    // may not read): the item's children, or the item itself, are then unknown, never absent.
    if (auto refusal = refusal_of_itself(refused, url)) {
      cloud_log_error(ctx, fmt::format("The server answered {} for {}", refusal->status,
                                       cloud_loggable_url(url)));
      co_return std::unexpected(CommandResult::Failed);
    }
    // A folder's address answered with a file (a server that ignores the closing "/"): there
    // is no folder there.
    if (url.ends_with('/') && describes_file_itself(*items, url)) {
      co_return Outcome{PropfindNotFound{}};
    }
    co_return Outcome{std::move(*items)};
  }
  if (names_sabre_not_found(*body)) co_return Outcome{PropfindNotFound{}};
  cloud_log_error(ctx,
                  fmt::format("The server's PROPFIND reply couldn't be read: {}", items.error()));
  co_return std::unexpected(CommandResult::Failed);
}

std::optional<WebDavRefusal> WebDavBackend::refusal_of_itself(
    const std::vector<WebDavRefusal>& refused, std::string_view url) {
  const std::string own = webdav_decode_path(cloud_url_path(url));
  for (const auto& refusal : refused) {
    if (without_closing_slash(refusal.path) == without_closing_slash(own)) return refusal;
  }
  return std::nullopt;
}

bool WebDavBackend::describes_file_itself(const std::vector<WebDavItem>& items,
                                          std::string_view url) {
  const std::string own = webdav_decode_path(cloud_url_path(url));
  return std::any_of(items.begin(), items.end(), [&](const WebDavItem& item) {
    return without_closing_slash(item.path) == without_closing_slash(own) && !item.collection;
  });
}

Task<CloudResult<std::optional<WebDavItem>>> WebDavBackend::stat(const CommandContext& ctx,
                                                                 std::string url) {
  auto found = co_await propfind(ctx, std::move(url), "0");
  if (!found) co_return std::unexpected(found.error());
  auto* items = std::get_if<std::vector<WebDavItem>>(&*found);
  if (items == nullptr || items->empty()) co_return std::optional<WebDavItem>{};
  co_return std::optional<WebDavItem>{std::move(items->front())};
}

Task<CloudResult<void>> WebDavBackend::make_collection(const CommandContext& ctx,
                                                       const core::ServerPath& folder) {
  if (folder.segments.empty()) co_return CloudResult<void>{};
  const std::string url = cloud_folder_url(base_url_, folder.segments);
  // A MKCOL refused this way may mean that something stands at the address; only a folder
  // there is the folder asked for.
  auto exists_already = [](std::uint16_t status) {
    return status == 405 || status == 406 || status == 423;
  };
  HttpRequest first = request("MKCOL", url);
  auto reply = co_await cloud_send_request(ctx, std::move(first));
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->status();
  if (status >= 200 && status <= 299) co_return CloudResult<void>{};
  if (status == 401) {
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    co_return std::unexpected(checked ? CommandResult::Failed : checked.error());
  }
  if (status == 409) {
    reply = HttpReply();
    if (auto parent = core::server_path_parent(folder)) {
      auto made = co_await make_collection(ctx, *parent);
      if (!made) co_return made;
    }
    send_log(ctx, LogKind::Status,
             fmt::format("Creating folder {}\u2026", core::server_path_display(folder)));
    HttpRequest again = request("MKCOL", url);
    auto second = co_await cloud_send_request(ctx, std::move(again));
    if (!second) co_return std::unexpected(second.error());
    const std::uint16_t answer = second->status();
    if (answer >= 200 && answer <= 299) co_return CloudResult<void>{};
    reply = std::move(*second);
  }
  const bool taken = exists_already(reply->status());
  if (taken) {
    // What stands there: the folder, or a file in its way.
    auto item = co_await stat(ctx, cloud_item_url(base_url_, folder.segments, false));
    if (!item) co_return std::unexpected(item.error());
    if (*item && (*item)->collection) co_return CloudResult<void>{};
    if (*item) {
      cloud_log_error(ctx, fmt::format("A file named {} already exists", folder.segments.back()));
      co_return std::unexpected(CommandResult::Failed);
    }
  }
  // Another connection (a queue's next transfer slot) may have made the folder meanwhile: Apache
  // answers the MKCOL that loses that race 403.
  if (!taken) {
    auto probe = co_await stat(ctx, url);
    // A look that heard nothing (cancelled, the connection lost) says nothing of the folder:
    // its refusal would fail every file meant for it, untried.
    if (!probe && result_says_nothing(probe.error())) co_return std::unexpected(probe.error());
    if (probe && *probe && (*probe)->collection) co_return CloudResult<void>{};
  }
  FolderMaking making(ctx, folder);
  auto checked = co_await cloud_check_status(std::move(*reply), making.context());
  making.end(checked ? CommandResult::Ok : checked.error());
  if (!checked) co_return std::unexpected(checked.error());
  co_return CloudResult<void>{};
}

Task<CloudResult<void>> WebDavBackend::make_collection_once(const CommandContext& ctx,
                                                            const core::ServerPath& folder) {
  const std::string key = core::server_path_display(folder);
  if (known_folders_.contains(key)) co_return CloudResult<void>{};
  auto made = co_await make_collection(ctx, folder);
  if (made) known_folders_.insert(key);
  co_return made;
}

Task<CloudResult<void>> WebDavBackend::check_session(const CommandContext& ctx) {
  if (auto client = connected_client(ctx); !client) co_return std::unexpected(client.error());
  if (!sharepoint_cookie_ || !sharepoint_endpoints_) co_return CloudResult<void>{};
  const auto now = cloud_now();
  const auto age = now > sharepoint_signed_in_at_ ? now - sharepoint_signed_in_at_
                                                  : std::chrono::system_clock::duration::zero();
  if (age <= kSharePointCookieLifetime) co_return CloudResult<void>{};
  const SharePointEndpoints endpoints = *sharepoint_endpoints_;
  co_return co_await sharepoint_sign_in_at(ctx, endpoints);
}

}  // namespace quillon::engine::cloud::webdav
