// The ShareFile backend's connection (the account address, the OAuth sign-in at it, the
// Personal Folders or chosen root), its items and listings, and the folder and file
// operations.
#include "engine/cloud/sharefile/backend.hpp"

#include <fmt/format.h>

#include <bit>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::sharefile {

namespace {

constexpr std::string_view kRejected =
    "ShareFile didn't accept the sign-in. Check the account address, client ID and secret, or "
    "sign in again.";
// Both limits are powers of two (2^18 and 2^31), so rounding down after clamping can't leave the
// range. The ull suffix matters: 2 << 30 doesn't fit a 32-bit int.
constexpr std::uint64_t kMinChunk = 256 * 1024;
constexpr std::uint64_t kMaxChunk = 2ull << 30;

std::string select_query() { return join_query_pairs({{"$select", std::string(kSelectFields)}}); }

// Gives the path below the API base, such as "/Items(abc)" for the id "abc"; callers append the
// action or query.
std::string item_path(std::string_view id) { return fmt::format("/Items({})", id); }

}  // namespace

// Whitespace goes first, since a trailing blank would hide the slashes behind it. A host of blanks
// or slashes alone gives the empty text, which configure takes as a missing address.
std::string sharefile_account_url(std::string_view host, std::uint16_t port) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return {};
  return cloud_site_base_url(text, port);
}

// A setting of 100 MiB gives 64 MiB, and 100 KiB is first raised to 256 KiB. Clamping first also
// keeps zero away from the rounding, where it would stay zero.
std::uint64_t sharefile_chunk_size(std::uint64_t bytes) {
  return std::bit_floor(std::clamp(bytes, kMinChunk, kMaxChunk));
}

// A size of 10 with chunks of 4 gives (0,4), (4,4) and (8,2). An empty file gives no chunks, and a
// chunk size of zero gives none either instead of looping without end.
std::vector<std::pair<std::uint64_t, std::uint64_t>> sharefile_chunk_layout(std::uint64_t size,
                                                                            std::uint64_t chunk) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t offset = 0; offset < size && chunk > 0; offset += chunk) {
    out.emplace_back(offset, std::min(chunk, size - offset));
  }
  return out;
}

std::string sharefile_chunk_address(std::string_view chunk_uri, std::uint64_t index,
                                    std::uint64_t offset, std::string_view hash,
                                    std::optional<std::pair<std::uint64_t, std::string>> finish) {
  // The service's address may already carry a query: "u?x=1" continues with "&index=", a plain "u"
  // with "?index=". The values are appended as given, without encoding.
  std::string out =
      fmt::format("{}{}index={}&byteOffset={}&hash={}&fmt=json", chunk_uri,
                  chunk_uri.find('?') == std::string_view::npos ? "?" : "&", index, offset, hash);
  if (finish)
    out += fmt::format("&finish=true&fileSize={}&fileHash={}", finish->first, finish->second);
  return out;
}

std::expected<std::vector<CloudListItem>, std::string> sharefile_read_items(std::string& text) {
  // The enumerators index kFields, so both lists must keep the same order and length; a field
  // added to one only would make the lookups below read the wrong value.
  enum Field { kType, kModified, kCreated, kId, kName, kFileName, kSize };
  static constexpr std::string_view kFields[] = {
      "odata.type", "ClientModifiedDate", "CreationDate", "Id",
      "Name",       "FileName",           "FileSizeBytes"};
  auto read = cloud_read_json_records(text, "value", kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<CloudListItem> items;
  // Returning nullopt leaves an element out without failing the whole listing.
  cloud_take_records(*read, items, [](auto f) -> std::optional<CloudListItem> {
    const auto type = f[kType].as_text();
    if (!type) return std::nullopt;
    CloudListItem item;
    if (*type == "ShareFile.Api.Models.File") {
      item.is_dir = false;
    } else if (*type == "ShareFile.Api.Models.Folder") {
      item.is_dir = true;
    } else {
      return std::nullopt;
    }
    if (const auto modified = f[kModified].as_text()) {
      item.modified = parse_cloud_timestamp(*modified);
    }
    // This tests the parsed time, not the field, so the creation date also steps in when the
    // modification date is present but gives no time.
    if (!item.modified) {
      if (const auto created = f[kCreated].as_text()) {
        item.modified = parse_cloud_timestamp(*created);
      }
    }
    const auto id = f[kId].as_text();
    // FileName is used only when Name is not text.
    const auto name = f[kName].as_text() ? f[kName].as_text() : f[kFileName].as_text();
    // Later calls address an item by its id and paths find it by its name, so one without either
    // is of no use.
    if (!id || !name) return std::nullopt;
    item.id = std::string(*id);
    // Reverses the encoding in sharefile_name_body; both must use the same restricted set, or a
    // name would not survive being written and listed again.
    item.name = decode_restricted_chars(*name, kShareFileRestricted);
    item.size = cloud_json_size(f[kSize]);
    return item;
  });
  return items;
}

json sharefile_name_body(std::string_view name) {
  const std::string encoded = encode_restricted_chars(name, kShareFileRestricted);
  return json{{"FileName", encoded}, {"Name", encoded}};
}

// The account address must come first: the API base here and the OAuth addresses in oauth_client
// are built from it. An unset root_folder_id leaves the root id empty for now, and sign_in then
// looks it up.
Task<CommandResult> ShareFileBackend::configure(const CommandContext& ctx) {
  account_url_ = sharefile_account_url(site().host, site().port);
  if (account_url_.empty()) {
    cloud_log_error(ctx, "Enter your ShareFile account address, e.g. mycompany.sharefile.com.");
    co_return CommandResult::FailedFinal;
  }
  api_base_ = account_url_ + "/sf/v3";
  upload_cutoff_ = site_setting_mib(site(), "upload_cutoff", 128);
  chunk_size_ = sharefile_chunk_size(site_setting_mib(site(), "chunk_size", 64));
  root_id_ = setting("root_folder_id");
  reset_cache(CachedItem{root_id_, "", true});
  cloud_log_opening(ctx, api_base_);
  co_return CommandResult::Ok;
}

// Built anew on each call from the current settings and account_url_, so configure must have run
// before it.
OAuthClient ShareFileBackend::oauth_client() const {
  OAuthClient oauth;
  oauth.auth_url = account_url_ + "/oauth/authorize";
  oauth.token_url = account_url_ + "/oauth/token";
  oauth.client_id = setting("client_id");
  oauth.client_secret = setting("client_secret");
  oauth.announce_renewal = true;
  oauth.refused_hint = kRejected;
  return oauth;
}

// A configured root folder skips the lookup, so in that case this function itself makes no item
// request. Every failure ends up in started, and "Signed in" is logged only when that is still Ok.
Task<CommandResult> ShareFileBackend::sign_in(const CommandContext& ctx) {
  auto started = co_await begin_operation(ctx);
  if (started == CommandResult::Ok && root_id_.empty()) {
    // "/Items" without an id in brackets answers with the user's Personal Folders.
    auto personal = co_await sharefile_call(ctx, "GET", "/Items?" + select_query());
    if (!personal) {
      started = personal.error();
      // A refusal of the token step says what to check itself (refused_hint).
      if (started == CommandResult::FailedFinal) cloud_log_error(ctx, std::string(kRejected));
    } else if (auto id = json_text_member(*personal, "Id")) {
      root_id_ = std::move(*id);
      // The cache was set up in configure with an empty root id. Without this second reset, paths
      // would still resolve from that empty id.
      reset_cache(CachedItem{root_id_, "", true});
    } else {
      cloud_log_error(ctx, "ShareFile didn't say where your Personal Folders are");
      started = CommandResult::Failed;
    }
  }
  if (started != CommandResult::Ok) co_return started;
  send_log(ctx, LogKind::Status, "Signed in");
  co_return CommandResult::Ok;
}

// The path must begin with "/", as it is joined directly to the API base.
Task<CloudResult<json>> ShareFileBackend::sharefile_call(const CommandContext& ctx,
                                                         std::string method, std::string path,
                                                         const json* body,
                                                         std::optional<std::string> conflict) {
  JsonCall call{.method = std::move(method), .url = api_base_ + path};
  if (body) call.set_json(*body);
  if (conflict) {
    // The capture by reference holds because conflict is a parameter of this coroutine and lives
    // until the awaited call ends. Only a 409 is decided here; nullopt leaves other statuses to
    // the usual handling.
    call.map_error = [&conflict](const CommandContext& ctx, std::uint16_t status, const json&,
                                 std::string_view) -> std::optional<CommandResult> {
      if (status != 409) return std::nullopt;
      cloud_log_error(ctx, *conflict);
      return CommandResult::Failed;
    };
  }
  co_return co_await send_json(ctx, call);
}

Task<CloudResult<std::vector<CloudListItem>>> ShareFileBackend::list_items(
    const CommandContext& ctx, const std::string& id) {
  // The reply is taken as text, not parsed JSON, because sharefile_read_items does its own
  // reading.
  JsonCall call{.method = "GET", .url = api_base_ + item_path(id) + "/Children?" + select_query()};
  auto reply = co_await send_json_text(ctx, call);
  if (!reply) co_return std::unexpected(reply.error());
  co_return cloud_json_read_result(ctx, sharefile_read_items(*reply));
}

// The folder's path goes unused, since the id alone identifies it. Unusable names are dropped
// before the conversion, so they never become cached children.
Task<CloudResult<std::vector<CachedItem>>> ShareFileBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  auto items = co_await list_items(ctx, item.id);
  if (!items) co_return std::unexpected(items.error());
  drop_unusable_names(ctx, *items);
  co_return cached_children(*items);
}

// The path must not be empty: its last segment is the new folder's name, and the parent comes as
// an id. No conflict text is passed, so a 409 gets the usual error handling. The new id is needed
// for working inside the folder, so a reply without one is passed on as a problem even though the
// folder was made.
Task<CloudResult<std::string>> ShareFileBackend::make_folder(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) {
  const json body = sharefile_name_body(path.back());
  const std::vector<QueryPair> query = {
      {"$select", std::string(kSelectFields)}, {"overwrite", "false"}, {"passthrough", "false"}};
  std::string where = item_path(parent.id) + "/Folder?" + join_query_pairs(query);
  auto made = co_await sharefile_call(ctx, "POST", std::move(where), &body);
  if (!made) co_return std::unexpected(made.error());
  co_return cloud_new_item_id(ctx, json_text_member(*made, "Id"),
                              "The server created the folder but returned no ID");
}

// Renames and moves both come through here; the body alone decides which fields change. The item
// in the reply is not used, so success carries no value.
Task<CloudResult<void>> ShareFileBackend::sharefile_patch_item(
    const CommandContext& ctx, const std::string& id, const json& body,
    std::optional<std::string> conflict) {
  const std::vector<QueryPair> query = {{"$select", std::string(kSelectFields)},
                                        {"overwrite", "false"}};
  std::string path = item_path(id) + "?" + join_query_pairs(query);
  auto patched = co_await sharefile_call(ctx, "PATCH", std::move(path), &body, std::move(conflict));
  if (!patched) co_return std::unexpected(patched.error());
  co_return CloudResult<void>{};
}

// Files and folders take the same request, as both are addressed by id.
Task<CommandResult> ShareFileBackend::delete_item(const CommandContext& ctx,
                                                  const CachedItem& item) {
  auto deleted = co_await sharefile_call(
      ctx, "DELETE", item_path(item.id) + "?singleversion=false&forceSync=true");
  co_return deleted ? CommandResult::Ok : deleted.error();
}

// Supplies the two single steps, naming and re-parenting, and leaves their order and any restoring
// to move_in_steps. The closures refer to locals and to the move itself, which stay alive because
// the call is awaited here.
Task<CommandResult> ShareFileBackend::move_item(const CommandContext& ctx, const ItemMove& move) {
  const std::string taken =
      fmt::format("{} already exists.", core::server_path_format_file(move.to_dir, move.to_name));
  const std::string& id = move.item.id;
  RenameNameStep set_name = [&](std::string_view name, RenameStep step) -> Task<CloudResult<void>> {
    const json body = sharefile_name_body(name);
    // Restoring puts an earlier name back, so the message that the target already exists would
    // mislead; a 409 here goes to the usual handling.
    if (step == RenameStep::Restore) co_return co_await sharefile_patch_item(ctx, id, body);
    co_return co_await sharefile_patch_item(ctx, id, body, taken);
  };
  RenameMoveStep move_to = [&]() -> Task<CloudResult<void>> {
    // Nested braces build an object: {"Parent": {"Id": "..."}}. The name is left out, so this step
    // changes only the folder.
    const json body{{"Parent", {{"Id", move.to_parent}}}};
    co_return co_await sharefile_patch_item(ctx, id, body, taken);
  };
  // For "a.txt" this gives something like "a.txt.k3Xp09Qz". The random ending makes it unlikely
  // that the temporary name is already taken in either folder.
  std::string temporary = fmt::format("{}.{}", move.to_name, random_alnum_string(8));
  co_return co_await move_in_steps(ctx, move, std::move(temporary), std::move(set_name),
                                   std::move(move_to));
}

}  // namespace quillon::engine::cloud::sharefile
