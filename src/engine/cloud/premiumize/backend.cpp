// premiumize.me's addresses, sign-in (API key or OAuth), the one API call every operation
// goes through, folder paths and the folder and file operations.
#include "engine/cloud/premiumize/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/restricted_names.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::premiumize {

namespace {

// Names sent to the service pass through here, and premiumize_read_listing decodes with the same
// kRestricted set. The two have to stay a pair, or a name with a double quote would come back from
// a listing changed.
std::string encoded(std::string_view name) { return encode_restricted_chars(name, kRestricted); }

// A reply whose "status" says "success"; otherwise the service's refusal, logged.
std::optional<CommandResult> refused(const CommandContext& ctx,
                                     const std::optional<std::string>& status,
                                     const std::optional<std::string>& message) {
  // An empty result means the reply was accepted. A reply without any "status" counts as refused,
  // because an empty optional never equals "success".
  if (status == "success") return std::nullopt;
  cloud_log_error(ctx, fmt::format("premiumize.me refused the request: {}",
                                   message.value_or("no reason given")));
  return CommandResult::Failed;
}

// The error mapper that premiumize_json_call puts on each call. Outside 200-299 it gives no
// verdict; within that range the body decides, so a 200 whose "status" is "error" becomes Failed.
std::optional<CommandResult> refusal(const CommandContext& ctx, std::uint16_t status,
                                     const json& body, std::string_view) {
  if (status < 200 || status > 299) return std::nullopt;
  return refused(ctx, json_text_member(body, "status"), json_text_member(body, "message"));
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::expected<PremiumizeListing, std::string> premiumize_read_listing(std::string& text,
                                                                      bool links) {
  // The enumerators are positions in kFields, so both lists have to keep the same order: f[kName]
  // reads whatever stands third there.
  enum Field { kType, kId, kName, kSize, kCreated, kLink };
  // The link last, so that a listing without links names the others alone.
  static constexpr std::string_view kFields[] = {"type", "id",         "name",
                                                 "size", "created_at", "link"};
  static constexpr std::string_view kTop[] = {"status", "message"};
  // With links the span covers all 6 names, without them the first 5. The record then has no link
  // field, so kLink may only be read when `links` is set.
  const std::span<const std::string_view> fields(kFields, links ? kLink + 1 : kLink);
  auto read = cloud_read_json_records(text, "content", fields, kTop);
  if (!read) return std::unexpected(std::move(read.error()));
  PremiumizeListing listing;
  // The positions follow kTop: 0 is "status", 1 is "message". Both are kept as read, and
  // premiumize_read_folder judges them.
  listing.status = cloud_text(read->top()[0]);
  listing.message = cloud_text(read->top()[1]);
  // Returning nothing drops that record alone. An element of another type, or one lacking an id or
  // a name, therefore doesn't fail the listing.
  cloud_take_records(*read, listing.items, [links](auto f) -> std::optional<PremiumizeItem> {
    const auto type = f[kType].as_text();
    if (!type || (*type != "file" && *type != "folder")) return std::nullopt;
    const auto id = f[kId].as_text();
    const auto name = f[kName].as_text();
    if (!id || !name) return std::nullopt;
    PremiumizeItem item;
    item.is_dir = *type == "folder";
    item.id = std::string(*id);
    item.name = decode_restricted_chars(*name, kRestricted);
    if (links) item.link = std::string(f[kLink].as_text().value_or(""));
    item.size = cloud_json_size(f[kSize]);
    // Without a whole number in "created_at" the time stays unset, rather than turning into the
    // start of 1970.
    if (const auto seconds = f[kCreated].as_int64()) {
      item.modified = cloud_time_from_epoch_seconds(*seconds);
    }
    return item;
  });
  return listing;
}

std::string premiumize_base_url(const core::Server& site, const PremiumizeHosts& hosts) {
  return cloud_service_base_url(site, hosts.api_host).value_or("https://" + hosts.api_host);
}

// The key is added to a copy, so the caller's pairs never hold it. An empty key, as with a bearer
// token, adds nothing.
std::string premiumize_query(const std::vector<QueryPair>& pairs, std::string_view api_key) {
  std::vector<QueryPair> all = pairs;
  if (!api_key.empty()) all.emplace_back("apikey", std::string(api_key));
  return join_query_pairs(all);
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> PremiumizeBackend::configure(const CommandContext& ctx) {
  // sign_in and the calls build on the addresses and the key set here, so this has to run before
  // them.
  base_url_ = premiumize_base_url(site(), hosts_);
  api_url_ = base_url_ + "/api";
  const std::string_view password = core::trim_unicode_whitespace(credentials().password);
  // The password field serves two purposes. Text that parses as an OAuth token leaves the key
  // empty, which is what sends sign_in down the OAuth branch; other text, trimmed of surrounding
  // whitespace, is the API key itself.
  api_key_ = oauth_token_from_json(password) ? std::string() : std::string(password);
  // An empty key is accepted only when the site names an OAuth client, since sign_in would
  // otherwise have nothing to sign in with.
  if (api_key_.empty() && setting("client_id").empty()) {
    cloud_log_error(ctx,
                    "No API key set. Copy it from your premiumize.me account page into the "
                    "site's API key field.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> PremiumizeBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, api_url_);
  // Inside this method the lambda hides the function of the same name. It turns both kinds of
  // failure into FailedFinal with a hint about the key; other results pass through unchanged,
  // without blaming the key.
  const auto refused = [&](CommandResult kind) {
    if (kind == CommandResult::Failed || kind == CommandResult::FailedFinal) {
      cloud_log_error(ctx, "premiumize.me didn't accept the sign-in. Check the API key.");
      return CommandResult::FailedFinal;
    }
    return kind;
  };
  if (api_key_.empty()) {
    // The sign-in pages lie below the base URL, not below "/api", so a site with its own host uses
    // that host for them too.
    OAuthClient oauth;
    oauth.auth_url = base_url_ + "/authorize";
    oauth.token_url = base_url_ + "/token";
    oauth.client_id = setting("client_id");
    oauth.client_secret = setting("client_secret");
    oauth.announce_renewal = true;
    auto token = co_await oauth_token(ctx, oauth, sign_in_settings_);
    if (!token) co_return refused(token.error());
  }
  // Made for both ways of signing in. With an API key this is the first request that carries it,
  // so a wrong key shows up here and not in the first listing.
  auto account = co_await premiumize_call(ctx, "/account/info", {});
  if (!account) co_return refused(account.error());
  // A text id is logged as it is, while a number is written out, so 123 gives "123". Dumping a
  // text would put quotes around it. A missing id is logged as "null" and doesn't fail the
  // sign-in.
  std::string customer = "null";
  if (const json* id = json_member(*account, "customer_id")) {
    customer = id->is_string() ? id->get<std::string>() : id->dump();
  }
  send_log(ctx, LogKind::Status, fmt::format("Signed in as customer {}", customer));
  co_return CommandResult::Ok;
}

// --- Calls -------------------------------------------------------------------------------

JsonCall PremiumizeBackend::premiumize_json_call(
    std::string_view path, const std::vector<QueryPair>& query,
    const std::optional<std::vector<QueryPair>>& form) {
  // The presence of a form picks the method, so even an empty form makes a POST. The key is part
  // of the URL, hence the call is marked secret whenever there is one.
  JsonCall call{.method = form ? "POST" : "GET",
                .url = fmt::format("{}{}?{}", api_url_, path, premiumize_query(query, api_key_)),
                .secret = !api_key_.empty()};
  // No file part is given, so the head and the tail joined are the complete body.
  if (form) {
    const MultipartBody body = build_multipart(*form, std::nullopt, MultipartNames::Strip);
    call.body = std::string(body.head.begin(), body.head.end()) + body.tail;
    call.content_type = body.content_type;
  }
  call.map_error = refusal;
  return call;
}

Task<CloudResult<json>> PremiumizeBackend::premiumize_call(
    const CommandContext& ctx, std::string_view path, std::vector<QueryPair> query,
    std::optional<std::vector<QueryPair>> form) {
  const JsonCall call = premiumize_json_call(path, query, form);
  co_return co_await send_json(ctx, call);
}

Task<CloudResult<std::vector<PremiumizeItem>>> PremiumizeBackend::premiumize_read_folder(
    const CommandContext& ctx, const std::string& id, const std::vector<std::string>* folder,
    bool links) {
  std::vector<QueryPair> query = {{"includebreadcrumbs", "false"}};
  // The root is asked for by leaving the id out; "0" itself is never sent in this query.
  if (id != "0") query.emplace_back("id", id);
  // The status is read from the same walk as the items; the error mapper reads only failures.
  const JsonCall call = premiumize_json_call("/folder/list", query, std::nullopt);
  auto reply = co_await send_json_text(ctx, call);
  if (!reply) co_return std::unexpected(reply.error());
  auto read = cloud_json_read_result(ctx, premiumize_read_listing(*reply, links));
  if (!read) co_return std::unexpected(read.error());
  // This has to come before the cache is touched: a refusal without "content" reads as an empty
  // listing, and remembering it would wipe the folder's cached items.
  if (auto failed = refused(ctx, read->status, read->message)) co_return std::unexpected(*failed);
  // A null `folder` leaves the cache alone. The items are moved out only after this, because the
  // cache reads them first.
  if (folder) remember_listing(*folder, read->items);
  co_return std::move(read->items);
}

Task<CloudResult<std::vector<PremiumizeItem>>> PremiumizeBackend::premiumize_list_folder(
    const CommandContext& ctx, const std::string& id, const std::vector<std::string>* folder,
    bool links) {
  co_return with_usable_names(ctx, co_await premiumize_read_folder(ctx, id, folder, links));
}

// Passes no folder, so the read doesn't write to the cache itself; the children go back to the
// caller. Links aren't asked for, since only names and ids matter here.
Task<CloudResult<std::vector<CachedItem>>> PremiumizeBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  auto items = co_await premiumize_list_folder(ctx, item.id, nullptr, false);
  if (!items) co_return std::unexpected(items.error());
  co_return cached_children(*items);
}

// Only the last segment is sent, because the parent is given by its id. `path` therefore must not
// be empty.
Task<CloudResult<std::string>> PremiumizeBackend::make_folder(const CommandContext& ctx,
                                                              const std::vector<std::string>& path,
                                                              const CachedItem& parent) {
  std::vector<QueryPair> form;
  form.emplace_back("name", encoded(path.back()));
  form.emplace_back("parent_id", parent.id);
  auto made = co_await premiumize_call(ctx, "/folder/create", {}, std::move(form));
  if (!made) co_return std::unexpected(made.error());
  // A success without an "id" is handled apart from a refusal, with a message of its own, as later
  // calls address the folder by that id.
  co_return cloud_new_item_id(ctx, json_text_member(*made, "id"),
                              "The server created the folder but returned no ID");
}

// Files and folders have separate rename addresses, so item.is_dir has to be right. The id stays
// in use afterwards: move_item renames, pastes and renames again with the same one.
Task<CloudResult<void>> PremiumizeBackend::premiumize_rename_item(const CommandContext& ctx,
                                                                  const CachedItem& item,
                                                                  std::string_view name) {
  std::vector<QueryPair> form;
  form.emplace_back("id", item.id);
  form.emplace_back("name", encoded(name));
  auto renamed = co_await premiumize_call(ctx, item.is_dir ? "/folder/rename" : "/item/rename", {},
                                          std::move(form));
  if (!renamed) co_return std::unexpected(renamed.error());
  co_return CloudResult<void>();
}

// Meant for files; delete_item sends folders to "/folder/delete" instead.
Task<CloudResult<void>> PremiumizeBackend::premiumize_delete_item(const CommandContext& ctx,
                                                                  const std::string& id) {
  std::vector<QueryPair> form;
  form.emplace_back("id", id);
  auto deleted = co_await premiumize_call(ctx, "/item/delete", {}, std::move(form));
  if (!deleted) co_return std::unexpected(deleted.error());
  co_return CloudResult<void>();
}

// --- Operations --------------------------------------------------------------------------

Task<CloudResult<std::vector<CloudListItem>>> PremiumizeBackend::list_entries(
    const CommandContext& ctx, const core::ServerPath& folder, const std::string& id) {
  // Reads through premiumize_read_folder rather than premiumize_list_folder, so items with
  // unusable names are still in the result. Passing the segments refreshes the cache for this
  // folder.
  auto items = co_await premiumize_read_folder(ctx, id, &folder.segments, false);
  if (!items) co_return std::unexpected(items.error());
  std::vector<CloudListItem> listed;
  listed.reserve(items->size());
  for (auto& item : *items) {
    // The name is moved out, so the items can't be used after this loop.
    listed.push_back({item.size, {}, item.is_dir, std::move(item.name), item.modified});
  }
  co_return listed;
}

// A folder (which the family's removal has found empty) goes through the folder interface.
Task<CommandResult> PremiumizeBackend::delete_item(const CommandContext& ctx,
                                                   const CachedItem& item) {
  if (item.is_dir) {
    std::vector<QueryPair> form;
    form.emplace_back("id", item.id);
    auto deleted = co_await premiumize_call(ctx, "/folder/delete", {}, std::move(form));
    co_return deleted ? CommandResult::Ok : deleted.error();
  }
  auto deleted = co_await premiumize_delete_item(ctx, item.id);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

// Picks the requests by what changes: a new name alone is one rename, a new folder alone is one
// paste, and both together take rename, paste and rename.
Task<CommandResult> PremiumizeBackend::move_item(const CommandContext& ctx, const ItemMove& move) {
  const CachedItem& item = move.item;
  const auto paste = [&]() -> Task<CloudResult<void>> {
    std::vector<QueryPair> form;
    // "id" is the receiving folder, while the "items[0]" pairs describe the one item that moves.
    form.emplace_back("id", move.to_parent);
    form.emplace_back("items[0][id]", item.id);
    form.emplace_back("items[0][type]", item.is_dir ? "folder" : "file");
    auto moved = co_await premiumize_call(ctx, "/folder/paste", {}, std::move(form));
    if (!moved) co_return std::unexpected(moved.error());
    co_return CloudResult<void>();
  };
  // Starts out as success, so a move that changes neither name nor folder sends no request and
  // goes on to remember_move.
  CloudResult<void> done;
  if (move.changes_name() && !move.changes_folder()) {
    done = co_await premiumize_rename_item(ctx, item, move.to_name);
  } else if (!move.changes_name() && move.changes_folder()) {
    done = co_await paste();
  } else if (move.changes_name()) {
    // A name of its own while it travels, so that it meets nothing in either folder.
    done = co_await premiumize_rename_item(
        ctx, item, fmt::format("{}.{}", move.to_name, random_alnum_string(8)));
    // Each step runs only if the one before it succeeded, and the first failure is kept as the
    // result. Moving "x.txt" to "y.txt" in another folder first gives "y.txt." plus 8 random
    // characters, then pastes, then renames to "y.txt".
    if (done) done = co_await paste();
    if (done) done = co_await premiumize_rename_item(ctx, item, move.to_name);
  }
  // The cache learns of the move only after every request has succeeded, so a failed one is never
  // recorded as done.
  if (!done) co_return done.error();
  auto kept = remember_move(ctx, move);
  co_return kept ? CommandResult::Ok : kept.error();
}

}  // namespace quillon::engine::cloud::premiumize
