// The SugarSync backend's address, sign-in and access tokens, its authorised requests kept to
// the service's own origin, folder contents in pages, paths through the path cache, listings,
// and the folder and file operations.
#include "engine/cloud/sugarsync/backend.hpp"

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::sugarsync {

namespace {

constexpr std::string_view kXmlType = "application/xml; charset=UTF-8";
constexpr std::string_view kOtherServer =
    "SugarSync returned a link to another server; Quillon won't follow it.";

// An optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> size_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  return core::parse_decimal_u64(text, core::DecimalSign::PlusAllowed);
}

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::string sugarsync_base_url(std::string_view host, std::uint16_t port) {
  return cloud_service_base_url(host, port, kApiHost);
}

std::string sugarsync_xml_body(std::string_view element) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>{}", element);
}

std::string sugarsync_child_text(const pugi::xml_node& parent, const char* name) {
  for (const pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && std::string_view(child.name()) == name) {
      return std::string(core::trim_unicode_whitespace(child.text().get()));
    }
  }
  return {};
}

bool sugarsync_same_server(std::string_view base, std::string_view url) {
  return !base.empty() && url.starts_with(base) &&
         (url.size() == base.size() || url[base.size()] == '/');
}

std::optional<std::string> sugarsync_location(const HttpReply& reply) {
  const auto value = reply.header("Location");
  if (!value || value->empty() || !cloud_header_token(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<SugarSyncItem> sugarsync_read_item(const pugi::xml_node& element) {
  if (element.type() != pugi::node_element) return std::nullopt;
  const std::string_view kind = element.name();
  if (kind != "collection" && kind != "file") return std::nullopt;
  const bool is_dir = kind == "collection";
  // One pass over the children (a page holds hundreds of items), the first of each name
  // counting as sugarsync_child_text takes it.
  const std::string_view time_name = is_dir ? "timeCreated" : "lastModified";
  std::optional<std::string_view> name, ref, size, time;
  for (const pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view tag = child.name();
    std::optional<std::string_view>* slot = nullptr;
    if (tag == "displayName") {
      slot = &name;
    } else if (tag == "ref") {
      slot = &ref;
    } else if (tag == "size") {
      slot = &size;
    } else if (tag == time_name) {
      slot = &time;
    }
    if (slot && !*slot) *slot = core::trim_unicode_whitespace(child.text().get());
  }
  if (!name || name->empty() || !ref || ref->empty()) return std::nullopt;
  SugarSyncItem item;
  item.name = std::string(*name);
  item.ref = std::string(*ref);
  item.is_dir = is_dir;
  if (!is_dir) item.size = size_text(size.value_or(""));
  item.modified = parse_cloud_timestamp(time.value_or(""));
  return item;
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> SugarSyncBackend::configure(const CommandContext& ctx) {
  base_url_ = sugarsync_base_url(site().host, site().port);
  access_expiry_.reset();
  reset_cache(CachedItem{"", "", true});
  if (setting("app_id").empty() || setting("access_key_id").empty() ||
      setting("private_access_key").empty()) {
    cloud_log_error(ctx,
                    "Enter the App ID, Access Key ID and Private Access Key of your SugarSync "
                    "developer app.");
    co_return CommandResult::FailedFinal;
  }
  cloud_log_opening(ctx, cloud_split_address(base_url_).rest);
  co_return CommandResult::Ok;
}

Task<CommandResult> SugarSyncBackend::sign_in(const CommandContext& ctx) {
  std::string user(core::trim_unicode_whitespace(credentials().user));
  std::string password = credentials().password;
  const SecretQuestion question{.host = base_url_};
  const CommandResult asked = co_await ask_secret(ctx, question, user, password);
  if (asked != CommandResult::Ok) co_return asked;
  user = std::string(core::trim_unicode_whitespace(user));

  const std::string body = sugarsync_xml_body(fmt::format(
      "<appAuthorization><username>{}</username><password>{}</password><application>{}"
      "</application><accessKeyId>{}</accessKeyId><privateAccessKey>{}</privateAccessKey>"
      "</appAuthorization>",
      sugarsync_xml_escape(user), sugarsync_xml_escape(password),
      sugarsync_xml_escape(setting("app_id")), sugarsync_xml_escape(setting("access_key_id")),
      sugarsync_xml_escape(setting("private_access_key"))));
  auto sent = co_await sugarsync_post_xml(ctx, "/app-authorization", body);
  if (!sent) co_return sent.error();
  const std::uint16_t status = sent->status();
  const auto location = sugarsync_location(*sent);
  auto checked = co_await cloud_check_status(std::move(*sent), ctx);
  if (status == 400 || status == 401 || status == 403) {
    cloud_log_error(ctx,
                    "SugarSync didn't accept the sign-in. Check your email address, password and "
                    "the app's keys.");
    co_return CommandResult::FailedFinal;
  }
  if (!checked) co_return checked.error();
  if (!location) {
    cloud_log_error(ctx, "SugarSync returned no refresh token.");
    co_return CommandResult::FailedFinal;
  }
  refresh_token_ = *location;
  access_token_.clear();
  access_expiry_.reset();

  auto reply = co_await sugarsync_request(ctx, "GET", base_url_ + "/user");
  if (!reply) co_return reply.error();
  auto text = co_await cloud_read_body(std::move(*reply), ctx);
  if (!text) co_return text.error();
  auto xml = cloud_parse_xml_reply(*text);
  if (!xml) {
    cloud_log_error(ctx, xml.error());
    co_return CommandResult::Failed;
  }
  const pugi::xml_node root = xml->root();
  const std::string folders = sugarsync_child_text(root, "syncfolders");
  constexpr std::string_view kContents = "/contents";
  const std::string ref = folders.ends_with(kContents)
                              ? folders.substr(0, folders.size() - kContents.size())
                              : std::string();
  if (!sugarsync_same_server(base_url_, ref)) {
    cloud_log_error(
        ctx, fmt::format("SugarSync returned an unexpected Sync Folders address: {}", folders));
    co_return CommandResult::Failed;
  }
  sync_folders_ref_ = ref;
  deleted_ref_ = sugarsync_child_text(root, "deleted");
  reset_cache(CachedItem{sync_folders_ref_, "", true});
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}", sugarsync_child_text(root, "username")));
  co_return CommandResult::Ok;
}

// --- Requests ----------------------------------------------------------------------------

Task<CloudResult<HttpReply>> SugarSyncBackend::sugarsync_post_xml(const CommandContext& ctx,
                                                                  std::string path,
                                                                  std::string body) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  // The sign-ins: the password or the refresh token, with the app's private key.
  co_return co_await cloud_send_request(
      ctx, client->post(base_url_ + path).body(body, kXmlType).mark_secret());
}

Task<CloudResult<void>> SugarSyncBackend::sugarsync_ensure_access_token(const CommandContext& ctx) {
  if (!access_token_.empty() && access_expiry_ && *access_expiry_ >= cloud_now() + kRenewAhead) {
    co_return CloudResult<void>{};
  }
  const std::string body = sugarsync_xml_body(fmt::format(
      "<tokenAuthRequest><accessKeyId>{}</accessKeyId><privateAccessKey>{}</privateAccessKey>"
      "<refreshToken>{}</refreshToken></tokenAuthRequest>",
      sugarsync_xml_escape(setting("access_key_id")),
      sugarsync_xml_escape(setting("private_access_key")), sugarsync_xml_escape(refresh_token_)));
  auto sent = co_await sugarsync_post_xml(ctx, "/authorization", body);
  if (!sent) co_return std::unexpected(sent.error());
  auto checked = co_await cloud_check_status(std::move(*sent), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  const auto location = sugarsync_location(*checked);
  auto text = co_await cloud_read_body(std::move(*checked), ctx);
  if (!text) co_return std::unexpected(text.error());
  if (!location) {
    cloud_log_error(ctx, "SugarSync returned no access token.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  access_token_ = *location;
  access_expiry_.reset();
  // Without a readable expiry the token serves one request and is renewed before the next.
  if (auto xml = cloud_parse_xml_reply(*text)) {
    access_expiry_ = parse_cloud_timestamp(sugarsync_child_text(xml->root(), "expiration"));
  }
  co_return CloudResult<void>{};
}

Task<CloudResult<HttpReply>> SugarSyncBackend::sugarsync_send(const CommandContext& ctx,
                                                              std::string method, std::string url,
                                                              std::optional<std::string> body,
                                                              Header header) {
  // The access token goes only to the service's own origin, whatever address a reply named.
  if (!sugarsync_same_server(base_url_, url)) {
    cloud_log_error(ctx, std::string(kOtherServer));
    co_return std::unexpected(CommandResult::Failed);
  }
  if (auto token = co_await sugarsync_ensure_access_token(ctx); !token) {
    co_return std::unexpected(token.error());
  }
  co_return co_await send_authorized(
      ctx,
      [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        HttpRequest request = client->request(method, url);
        if (body) request.body(*body, kXmlType);
        if (header) request.header(header->first, header->second);
        co_return std::move(request);
      },
      sugarsync_classify);
}

ReplyVerdict sugarsync_classify(const HttpReply& reply) {
  return reply.status() == 401 ? ReplyVerdict{ReplyClass::Expired} : ReplyVerdict{};
}

void SugarSyncBackend::authorize(HttpRequest& request) const {
  request.sensitive_header("Authorization", access_token_);
}

Task<CloudResult<void>> SugarSyncBackend::renew_sign_in(const CommandContext& ctx) {
  access_token_.clear();
  access_expiry_.reset();
  co_return co_await sugarsync_ensure_access_token(ctx);
}

Task<CloudResult<HttpReply>> SugarSyncBackend::sugarsync_request(const CommandContext& ctx,
                                                                 std::string method,
                                                                 std::string url,
                                                                 std::optional<std::string> body,
                                                                 Header header) {
  auto reply = co_await sugarsync_send(ctx, std::move(method), std::move(url), std::move(body),
                                       std::move(header));
  if (!reply) co_return reply;
  co_return co_await cloud_check_status(std::move(*reply), ctx);
}

// --- Folder contents and paths -----------------------------------------------------------

Task<CloudResult<std::vector<SugarSyncItem>>> SugarSyncBackend::sugarsync_list_contents(
    const CommandContext& ctx, std::string ref) {
  ref = without_trailing_slashes(std::move(ref));
  std::vector<SugarSyncItem> items;
  auto page = [&](const std::optional<std::string>& from) -> Task<CloudResult<PageStep>> {
    auto reply = co_await sugarsync_request(
        ctx, "GET", fmt::format("{}/contents?max={}&start={}", ref, kPageSize, from.value_or("0")));
    if (!reply) co_return std::unexpected(reply.error());
    auto text = co_await cloud_read_body(std::move(*reply), ctx);
    if (!text) co_return std::unexpected(text.error());
    auto xml = cloud_parse_xml_reply(*text);
    if (!xml) {
      cloud_log_error(ctx, xml.error());
      co_return std::unexpected(CommandResult::Failed);
    }
    const pugi::xml_node root = xml->root();
    PageStep step;
    // The items are read while the next page is asked for.
    step.take = [&items, page = std::make_shared<CloudXml>(std::move(*xml))] {
      PageTaken taken;
      for (const pugi::xml_node element : page->root().children()) {
        if (element.type() == pugi::node_element) ++taken.items;
        if (auto item = sugarsync_read_item(element)) {
          taken.bytes += cloud_held_bytes(*item);
          items.push_back(std::move(*item));
        }
      }
      return CloudResult<PageTaken>(std::move(taken));
    };
    const auto end = size_text(root.attribute("end").value());
    const std::uint64_t start =
        from ? core::parse_decimal_u64(*from, core::DecimalSign::PlusAllowed).value_or(0) : 0;
    if (std::string_view(root.attribute("hasMore").value()) == "true") {
      // More follows from past the page's end: an end that is missing or stands before the
      // page's start names no page to go on with, and the listing would end cut short.
      if (!end || *end == UINT64_MAX || *end + 1 <= start) {
        co_return std::unexpected(cloud_listing_without_marker(ctx));
      }
      step.next = std::to_string(*end + 1);
    }
    co_return step;
  };
  auto walked = co_await cloud_walk_pages(ctx, page);
  if (!walked) co_return std::unexpected(walked.error());
  co_return items;
}

// Folders directly in Sync Folders are sync folders of their own kind.
Task<CloudResult<std::string>> SugarSyncBackend::make_folder(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) {
  const bool top = parent.id == sync_folders_ref_;
  const std::string element = top ? "syncFolder" : "folder";
  const std::string body = sugarsync_xml_body(fmt::format(
      "<{0}><displayName>{1}</displayName></{0}>", element, sugarsync_xml_escape(path.back())));
  Header header;
  if (top) header.emplace("X-SugarSync-API-Version", "1.5");
  auto made = co_await sugarsync_request(ctx, "POST", parent.id, body, header);
  if (!made) co_return std::unexpected(made.error());
  // The new folder is known by its reference alone: a name looked up in the parent's
  // listing may pick another folder of that name in another case.
  co_return cloud_new_item_id(ctx, sugarsync_location(*made),
                              "SugarSync didn't return the new folder's ID.");
}

Task<CloudResult<SugarSyncBackend::Found>> SugarSyncBackend::sugarsync_find_entry(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name) {
  auto ref = co_await folder_id(ctx, folder);
  if (!ref) co_return std::unexpected(ref.error());
  auto items = co_await sugarsync_list_contents(ctx, *ref);
  if (!items) co_return std::unexpected(items.error());
  std::vector<std::string_view> names;
  for (const auto& item : *items) names.push_back(item.name);
  auto picked = pick_child(names, name, service().flows.names);
  if (!picked) {
    cloud_log_error(ctx, picked.error());
    co_return std::unexpected(CommandResult::Failed);
  }
  Found found{std::move(*ref), std::nullopt};
  if (*picked) found.entry = std::move((*items)[**picked]);
  co_return found;
}

Task<CloudResult<void>> SugarSyncBackend::sugarsync_update_entry(const CommandContext& ctx,
                                                                 const CachedItem& entry,
                                                                 std::string_view name,
                                                                 std::string_view parent_ref) {
  const std::string element = entry.is_dir ? "folder" : "file";
  const std::string body = sugarsync_xml_body(
      fmt::format("<{0}><displayName>{1}</displayName><parent>{2}</parent></{0}>", element,
                  sugarsync_xml_escape(name), sugarsync_xml_escape(parent_ref)));
  auto reply = co_await sugarsync_request(ctx, "PUT", entry.id, body);
  if (!reply) co_return std::unexpected(reply.error());
  co_return CloudResult<void>{};
}

// --- Listings ----------------------------------------------------------------------------

Task<CloudResult<std::vector<CloudListItem>>> SugarSyncBackend::list_items(
    const CommandContext& ctx, const std::string& id) {
  auto items = co_await sugarsync_list_contents(ctx, id);
  if (!items) co_return std::unexpected(items.error());
  std::vector<CloudListItem> listed;
  listed.reserve(items->size());
  for (auto& item : *items) {
    listed.push_back(
        {item.size, std::move(item.ref), item.is_dir, std::move(item.name), item.modified});
  }
  co_return listed;
}

// --- Folder and file operations ----------------------------------------------------------

Task<CommandResult> SugarSyncBackend::delete_item(const CommandContext& ctx,
                                                  const CachedItem& item) {
  auto removed = co_await sugarsync_request(ctx, "DELETE", item.id);
  co_return removed ? CommandResult::Ok : removed.error();
}

Task<CommandResult> SugarSyncBackend::delete_file(const CommandContext& ctx,
                                                  const core::ServerPath& directory,
                                                  const std::string& name) {
  auto item = co_await existing_file(ctx, directory, name);
  if (!item) co_return item.error();
  const bool for_good =
      core::server_get_extra_setting(site(), "hard_delete") == "1" || deleted_ref_.empty();
  if (for_good) co_return co_await delete_item(ctx, *item);
  // Deleted Files keeps it under the name asked for.
  auto moved = co_await sugarsync_update_entry(ctx, *item, name, deleted_ref_);
  co_return moved ? CommandResult::Ok : moved.error();
}

Task<CommandResult> SugarSyncBackend::move_item(const CommandContext& ctx, const ItemMove& move) {
  if (move.item.is_dir && move.to_parent == sync_folders_ref_) {
    cloud_log_error(ctx,
                    "SugarSync can't move a folder into Sync Folders; create a new folder there "
                    "instead.");
    co_return CommandResult::Failed;
  }
  auto updated = co_await sugarsync_update_entry(ctx, move.item, move.to_name, move.to_parent);
  // Whatever the server answered, what is cached of both paths may be stale.
  forget_below(path_components_with_child(move.from_dir.segments, move.from_name));
  forget_below(path_components_with_child(move.to_dir.segments, move.to_name));
  if (!updated) co_return updated.error();
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::sugarsync
