// Linkbox's addresses, its two sign-ins (the session for listings, the API token for changes),
// the reply rules, folder paths and the folder and file operations.
#include "engine/cloud/linkbox/backend.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/offset_pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::linkbox {

namespace {

// The cache entries of a folder's items: the folders that carry an id, and the files.
std::vector<CachedItem> children_of(const std::vector<LinkboxItem>& items) {
  // A folder is cached under its numeric id and a file under its item_id, because folder requests
  // take the first and the delete request takes the second.
  std::vector<CachedItem> out;
  for (const auto& item : items) {
    // The id is dereferenced on the next line, so a folder without one has to be skipped first. A
    // file passes whether or not it carries a numeric id.
    if (item.is_dir && !item.id) continue;
    out.push_back({item.is_dir ? std::to_string(*item.id) : item.item_id, item.name, item.is_dir});
  }
  return out;
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::string linkbox_api_url(const core::Server& site, const LinkboxHosts& hosts) {
  std::string host = cloud_endpoint_text(site);
  if (host.empty()) host = hosts.web;
  const auto endpoint = cloud_parse_endpoint(host, site.port);
  // An address that does not parse still gives a base made from the raw text, since this function
  // has no way to report failure. linkbox_request_url parses the finished address again and
  // returns nothing if it is malformed.
  if (!endpoint) return "https://" + host + "/api/";
  return endpoint->base_url() + "/api/";
}

std::optional<std::string> linkbox_request_url(std::string_view base, std::string_view path,
                                               const std::vector<QueryPair>& pairs) {
  const std::string text = std::string(base) + std::string(path);
  const auto parsed = boost::urls::parse_absolute_uri(text);
  // A text can be a valid absolute URI and still name no host, as "mailto:x" does, so the
  // authority is checked as well.
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  if (pairs.empty()) return text;
  // A path that already has a query is extended rather than given a second "?": "x?a=1" with the
  // pair b=2 ends in "x?a=1&b=2".
  return text + (parsed->has_query() ? "&" : "?") + form_urlencode(pairs);
}

namespace {

// linkbox_page_head reads these by position, "status" at 0 and "msg" at 1, so the order here and
// the indices there have to change together.
constexpr std::string_view kLinkboxListTop[] = {"status", "msg"};

// The page's status, message and length from what the reader took.
LinkboxListPage linkbox_page_head(const JsonRecords& read) {
  LinkboxListPage page;
  // A status that is missing or no integer stays empty. An empty optional does not equal 1, so
  // accepted() is then false.
  page.status = read.top()[0].as_int64();
  page.message = std::string(read.top()[1].as_text().value_or(""));
  // The length is taken before unusable elements are dropped. Paging depends on how many elements
  // the server sent, not on how many were kept.
  page.listed = read.size();
  return page;
}

}  // namespace

// linkbox_read_folder runs this over a reply first and linkbox_read_list_page over the same string
// later, so the text has to stay readable after this pass.
std::expected<LinkboxListPage, std::string> linkbox_read_list_head(std::string& text) {
  auto read = cloud_read_json_records(text, "data/list", {}, kLinkboxListTop);
  if (!read) return std::unexpected(std::move(read.error()));
  return linkbox_page_head(*read);
}

std::expected<LinkboxListPage, std::string> linkbox_read_list_page(std::string& text) {
  // The enumerators index kFields, so both lists keep one order: kPid is 3 and kFields[3] is
  // "pid". A field inserted in one list alone would put the values after it into the wrong
  // members.
  enum Field { kName, kType, kId, kPid, kItemId, kSize, kCtime, kUrl };
  static constexpr std::string_view kFields[] = {"name",    "type", "id",    "pid",
                                                 "item_id", "size", "ctime", "url"};
  auto read = cloud_read_json_records(text, "data/list", kFields, kLinkboxListTop);
  if (!read) return std::unexpected(std::move(read.error()));
  LinkboxListPage page = linkbox_page_head(*read);
  cloud_take_records(*read, page.items, [](auto f) -> std::optional<LinkboxItem> {
    const auto name = f[kName].as_text();
    // An element without a text name gives no item, though it still counts in page.listed.
    if (!name) return std::nullopt;
    LinkboxItem item;
    item.name = std::string(*name);
    const auto type = f[kType].as_text();
    // A missing type equals neither text, so such an element is treated as a file.
    item.is_dir = type == "dir" || type == "sdir";
    item.id = f[kId].as_int64();
    item.pid = f[kPid].as_int64();
    item.item_id = std::string(f[kItemId].as_text().value_or(""));
    // The size stays empty for a folder, whatever the reply holds for it.
    if (!item.is_dir) item.size = cloud_json_size(f[kSize]);
    // A "ctime" that is missing or no integer leaves the modification time empty instead of
    // turning into the epoch.
    if (const auto ctime = f[kCtime].as_int64()) {
      item.modified = cloud_time_from_epoch_seconds(*ctime);
    }
    item.url = std::string(f[kUrl].as_text().value_or(""));
    return item;
  });
  return page;
}

LinkboxReply linkbox_read_reply(json reply) {
  const auto status = json_int64_member(reply, "status");
  // An absent status compares unequal to 1, so a reply without an integer status is a refusal too.
  // A reply with status 600 and msg "x" becomes a refusal holding 600 and "x".
  if (status == 1) return reply;
  LinkboxRefusal refused;
  refused.status = status.value_or(0);
  refused.message = json_text_member(reply, "msg").value_or("");
  // The reply is moved last because the message is read from it above. It is kept whole since
  // linkbox_open_api returns it when the caller accepts its status.
  refused.reply = std::move(reply);
  return refused;
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> LinkboxBackend::configure(const CommandContext& ctx) {
  // The base address is worked out before the password question, which names it as the host.
  api_url_ = linkbox_api_url(site(), hosts_);
  api_token_ = setting("token");
  std::string user = credentials().user;
  password_ = credentials().password;
  SecretQuestion question;
  question.host = api_url_;
  const CommandResult asked = co_await ask_secret(ctx, question, user, password_);
  if (asked != CommandResult::Ok) co_return asked;
  // The email loses surrounding whitespace, while the password is used exactly as given because
  // spaces can be part of it.
  email_ = std::string(core::trim_unicode_whitespace(user));
  // All three are required up front: email and password open the session that listings use, and
  // the API token goes with each "open/" request. Without this check a missing token would show
  // only at the first change.
  if (email_.empty() || password_.empty() || api_token_.empty()) {
    cloud_log_error(ctx,
                    "Linkbox needs your email, password and API token. The token is on your "
                    "Linkbox account page.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

// Three clients are built from the same options and site: the returned one for API calls and two
// members for transfers. The members are assigned only after all three have been built, so a
// failure halfway leaves the earlier upload and download clients in place.
std::expected<HttpClientPtr, std::string> LinkboxBackend::build_client(const CommandContext& ctx) {
  auto client = cloud_build_http_client(*ctx.options, site());
  if (!client) return client;
  // Uploads follow the signed address's redirect themselves; downloads take the default
  // HTTP/1.1 every client speaks.
  auto upload = cloud_http_client_builder(*ctx.options, site());
  if (!upload) return std::unexpected(upload.error());
  // With redirects switched off, the HEAD in send_file gets the redirect reply itself. A client
  // that followed it would leave no Location header to take the final upload address from.
  auto upload_client = upload->redirect_policy(RedirectPolicy::none()).build();
  if (!upload_client) return std::unexpected(upload_client.error());
  auto download_client = cloud_build_http_client(*ctx.options, site());
  if (!download_client) return std::unexpected(download_client.error());
  upload_client_ = std::move(*upload_client);
  download_client_ = std::move(*download_client);
  return client;
}

// Relies on configure having filled api_url_, email_ and password_.
Task<CommandResult> LinkboxBackend::sign_in(const CommandContext& ctx) {
  // The trailing slashes are removed from this view for the log line alone. api_url_ keeps its
  // slash, which request paths are appended to directly.
  std::string_view address = cloud_split_address(api_url_).rest;
  while (address.ends_with('/')) address.remove_suffix(1);
  cloud_log_opening(ctx, address);
  auto signed_in = co_await linkbox_sign_in(ctx);
  if (!signed_in) co_return signed_in.error();
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", email_));
  co_return CommandResult::Ok;
}

// --- Requests ----------------------------------------------------------------------------

namespace {

void log_invalid_reply(const CommandContext& ctx, std::string_view reason) {
  cloud_log_error(ctx, fmt::format("Linkbox's reply isn't valid JSON: {}", reason));
}

}  // namespace

// Returns the raw body so that a listing can be scanned twice, head first and items later, while
// linkbox_get_json parses the same kind of body into a JSON value.
Task<CloudResult<std::string>> LinkboxBackend::linkbox_get_text(const CommandContext& ctx,
                                                                const std::string& url) {
  if (!http_client()) co_return std::unexpected(CommandResult::NotConnected);
  auto reply = co_await send_authorized_checked(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        // Every call names the session, the API token or the password in its query.
        co_return client->get(url).mark_secret();
      });
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_read_body(std::move(*reply), ctx);
}

// A refusal by Linkbox is not an error at this level. It comes back as a LinkboxRefusal inside a
// successful result, so that linkbox_open_api and linkbox_sign_in can each word their own message.
// The error side is left for failed requests and text that is no JSON.
Task<CloudResult<LinkboxReply>> LinkboxBackend::linkbox_get_json(const CommandContext& ctx,
                                                                 const std::string& url) {
  auto body = co_await linkbox_get_text(ctx, url);
  if (!body) co_return std::unexpected(body.error());
  auto value = cloud_parse_json_text(*body);
  if (!value) {
    log_invalid_reply(ctx, value.error());
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return linkbox_read_reply(std::move(*value));
}

Task<CloudResult<json>> LinkboxBackend::linkbox_open_api(const CommandContext& ctx,
                                                         std::string_view path,
                                                         std::vector<QueryPair> pairs,
                                                         std::vector<std::int64_t> accepted) {
  pairs.insert(pairs.begin(), QueryPair{"token", api_token_});
  const auto url = linkbox_request_url(api_url_, "open/" + std::string(path), pairs);
  // No message is logged when the address cannot be built; the caller just gets Failed.
  if (!url) co_return std::unexpected(CommandResult::Failed);
  auto reply = co_await linkbox_get_json(ctx, *url);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto* value = std::get_if<json>(&*reply)) co_return std::move(*value);
  auto& refused = std::get<LinkboxRefusal>(*reply);
  // With {600} in the accepted list, a reply of status 600 is returned like one of status 1, so
  // the caller has to read "status" again to tell them apart, as send_file does.
  if (std::find(accepted.begin(), accepted.end(), refused.status) != accepted.end()) {
    co_return std::move(refused.reply);
  }
  // The message text decides how final the refusal is: "Invalid Token" matches after lower-casing
  // and ends in FailedFinal, while "no such folder" ends in Failed.
  if (core::utf8_to_lower(refused.message).find("token") != std::string::npos) {
    cloud_log_error(ctx, fmt::format("Linkbox didn't accept the API token ({}). Copy it again "
                                     "from your Linkbox account page.",
                                     refused.message));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  cloud_log_error(ctx, fmt::format("Linkbox error {}: {}", refused.status, refused.message));
  co_return std::unexpected(CommandResult::Failed);
}

// Runs both when connecting and from linkbox_read_folder when a listing is refused. session_token_
// is replaced only once a new non-empty token is at hand, so a failed attempt leaves the previous
// one standing.
Task<CloudResult<void>> LinkboxBackend::linkbox_sign_in(const CommandContext& ctx) {
  const std::vector<QueryPair> pairs = {
      {"email", email_}, {"pwd", password_}, {"platform", "web"}, {"pf", "web"}, {"lan", "en"}};
  const auto url = linkbox_request_url(api_url_, "user/login_email", pairs);
  if (!url) co_return std::unexpected(CommandResult::Failed);
  auto reply = co_await linkbox_get_json(ctx, *url);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto* refused = std::get_if<LinkboxRefusal>(&*reply)) {
    // Linkbox's own message is quoted when "msg" is a JSON string; otherwise the line would end
    // after the colon, so fixed words stand in.
    const json* msg = json_member(refused->reply, "msg");
    cloud_log_error(ctx,
                    fmt::format("Linkbox didn't accept the email and password: {}",
                                msg && msg->is_string() ? refused->message : "sign-in failed"));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  const json* data = json_member(std::get<json>(*reply), "data");
  const auto token = data ? json_text_member(*data, "token") : std::nullopt;
  // An empty token is treated like a missing one, because listings would otherwise go out with an
  // empty "token" value.
  if (!token || token->empty()) {
    cloud_log_error(ctx, "Linkbox didn't return a session token.");
    co_return std::unexpected(CommandResult::Failed);
  }
  session_token_ = *token;
  co_return CloudResult<void>();
}

// --- Folders -----------------------------------------------------------------------------

Task<CloudResult<std::vector<LinkboxItem>>> LinkboxBackend::linkbox_list_folder(
    const CommandContext& ctx, const std::vector<std::string>& folder, std::int64_t id) {
  // The id selects what is read and the path selects where it is cached, so the caller must pass
  // both for the same folder.
  auto items = co_await linkbox_read_folder(ctx, id);
  // The cache is touched only after a complete read. If one page fails, the remembered children
  // stay as they were.
  if (items) remember_children(folder, children_of(*items));
  co_return items;
}

Task<CloudResult<std::vector<LinkboxItem>>> LinkboxBackend::linkbox_read_folder(
    const CommandContext& ctx, std::int64_t id) {
  // The flag lives outside the fetch function and is captured by reference, so all pages share it.
  // Inside, it would start afresh with each page and permit one sign-in per page.
  bool renewed = false;
  std::function<Task<CloudResult<OffsetPage<LinkboxItem>>>(std::uint64_t)> fetch =
      [&](std::uint64_t offset) -> Task<CloudResult<OffsetPage<LinkboxItem>>> {
    // Turns an item offset into a page number counted from 1: offset 0 gives page 1, 1000 gives 2
    // and 2000 gives 3. Offsets between multiples of 1000 round down, so 1500 is page 2 as well.
    const std::string page = std::to_string(offset / kLinkboxPage + 1);
    for (;;) {
      // The query is built inside the loop so that the repeat after a sign-in carries the new
      // session token.
      const std::vector<QueryPair> pairs = {{"token", session_token_},
                                            {"pid", std::to_string(id)},
                                            {"pageNo", page},
                                            {"pageSize", std::to_string(kLinkboxPage)}};
      const auto url = linkbox_request_url(api_url_, "file/my_file_list/web", pairs);
      if (!url) co_return std::unexpected(CommandResult::Failed);
      auto text = co_await linkbox_get_text(ctx, *url);
      if (!text) co_return std::unexpected(text.error());
      // The status and length first, so that the next page is asked for while the items are
      // read.
      auto read = linkbox_read_list_head(*text);
      if (!read) {
        log_invalid_reply(ctx, read.error());
        co_return std::unexpected(CommandResult::Failed);
      }
      // The first refusal, whatever its status, is answered with a new sign-in. A second one
      // during the same call is reported as an error, which keeps the loop from signing in
      // endlessly.
      if (!read->accepted()) {
        if (renewed) {
          cloud_log_error(
              ctx, fmt::format("Linkbox error {}: {}", read->status.value_or(0), read->message));
          co_return std::unexpected(CommandResult::Failed);
        }
        renewed = true;
        send_log(ctx, LogKind::Status, "Linkbox session expired, signing in again\u2026");
        auto signed_in = co_await linkbox_sign_in(ctx);
        if (!signed_in) co_return std::unexpected(signed_in.error());
        // Asks for the same page again, so the renewal skips no items.
        continue;
      }
      OffsetPage<LinkboxItem> out;
      out.count = read->listed;
      // A full page means that another may follow, so a folder of exactly 1000 items costs one
      // more request. Judging by kept items would end too early: 1000 listed with 3 dropped would
      // look like a short page of 997.
      out.more = read->listed >= kLinkboxPage;
      // The items are read after this coroutine has returned, so the function owns the text and a
      // copy of the id. The context is held by reference and must outlive it.
      out.take = [&ctx, id,
                  text = std::move(*text)]() mutable -> CloudResult<OffsetPageItems<LinkboxItem>> {
        auto page = linkbox_read_list_page(text);
        if (!page) {
          log_invalid_reply(ctx, page.error());
          return std::unexpected(CommandResult::Failed);
        }
        OffsetPageItems<LinkboxItem> taken;
        for (auto& item : page->items) {
          // Each named item enters the fingerprint, including those the next line drops, so it
          // reflects what the server sent. It has to be built first because the item may be moved
          // away below.
          taken.fingerprint += item.item_id + "/" + item.name + "\n";
          // Items that name another parent are left out, and so are those without a "pid", since
          // an empty optional equals no id.
          if (item.pid == id) taken.items.push_back(std::move(item));
        }
        return taken;
      };
      co_return out;
    }
  };
  // The fetch function refers to locals of this coroutine. They stay alive because the coroutine
  // waits here until the pages are gathered.
  co_return with_usable_names(
      ctx, co_await cloud_fetch_offset_pages<LinkboxItem>(ctx, std::move(fetch)));
}

Task<CloudResult<std::vector<CachedItem>>> LinkboxBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  // Goes around linkbox_list_folder, so the children are handed to the caller and not stored in
  // the cache here. The item must be a folder, whose id is decimal text; a file's item_id need not
  // convert to a number.
  auto items = co_await linkbox_read_folder(ctx, std::stoll(item.id));
  if (!items) co_return std::unexpected(items.error());
  co_return children_of(*items);
}

Task<CloudResult<std::string>> LinkboxBackend::make_folder(const CommandContext& ctx,
                                                           const std::vector<std::string>& path,
                                                           const CachedItem& parent) {
  // The last segment is the new folder's name, so the path must not be empty. The parent's id is
  // already text and is sent unchanged.
  std::vector<QueryPair> pairs = {{"name", path.back()},  {"pid", parent.id}, {"isShare", "0"},
                                  {"canInvite", "1"},     {"canShare", "1"},  {"withBodyImg", "1"},
                                  {"desc", std::string()}};
  auto made = co_await linkbox_open_api(ctx, "folder_create", std::move(pairs));
  if (!made) co_return std::unexpected(made.error());
  const json* data = json_member(*made, "data");
  const auto dir = data ? json_int64_member(*data, "dirId") : std::nullopt;
  // 0 is the root's id and cannot belong to a new folder. Accepting it would make later requests
  // for this path act on the root.
  if (!dir || *dir == 0) {
    cloud_log_error(ctx, "Linkbox didn't return the new folder's ID.");
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::to_string(*dir);
}

Task<CloudResult<std::int64_t>> LinkboxBackend::linkbox_folder_id(const CommandContext& ctx,
                                                                  const core::ServerPath& path,
                                                                  bool create) {
  CloudResult<std::string> id;
  if (create) {
    id = co_await make_folder_chain(ctx, path.segments);
  } else {
    id = co_await folder_id(ctx, path);
  }
  if (!id) co_return std::unexpected(id.error());
  // Folder ids travel as text in the path cache and as numbers in this class. The conversion holds
  // because they come from std::to_string in children_of and make_folder, or from the root's "0".
  co_return std::stoll(*id);
}

Task<CloudResult<std::optional<LinkboxItem>>> LinkboxBackend::linkbox_find_file(
    const CommandContext& ctx, const std::vector<std::string>& folder, std::int64_t id,
    std::string_view name) {
  // The folder is listed anew for each lookup, which also refreshes its cached children.
  auto items = co_await linkbox_list_folder(ctx, folder, id);
  if (!items) co_return std::unexpected(items.error());
  std::vector<LinkboxItem> files;
  for (auto& item : *items) {
    // Folders are set aside before the names are compared, so a folder of the same name cannot be
    // picked and its id used as a file's.
    if (!item.is_dir) files.push_back(std::move(item));
  }
  std::vector<std::string_view> names;
  // The names are views into the strings of files, so files must not change until pick_child has
  // returned. Both vectors share one order, which lets the picked index address the file.
  for (const auto& file : files) names.push_back(file.name);
  auto picked = pick_child(names, name, service().flows.names);
  if (!picked) {
    cloud_log_error(ctx, std::move(picked.error()));
    co_return std::unexpected(CommandResult::Failed);
  }
  // Finding nothing is a success without a value, and it is not logged here. Downloads and
  // deletions report it as not found, while an upload takes it to mean that there is no old copy.
  if (!*picked) co_return std::optional<LinkboxItem>();
  co_return std::move(files[**picked]);
}

Task<CloudResult<void>> LinkboxBackend::linkbox_delete_item(const CommandContext& ctx,
                                                            const std::string& item_id) {
  std::vector<QueryPair> pairs = {{"itemIds", item_id}};
  // No extra status is accepted, so a refusal is logged by linkbox_open_api and comes back as an
  // error.
  auto deleted = co_await linkbox_open_api(ctx, "file_del", std::move(pairs));
  if (!deleted) co_return std::unexpected(deleted.error());
  co_return CloudResult<void>();
}

// --- Operations --------------------------------------------------------------------------

Task<CloudResult<std::vector<DirEntry>>> LinkboxBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto id = co_await linkbox_folder_id(ctx, folder, false);
  if (!id) co_return std::unexpected(id.error());
  auto items = co_await linkbox_list_folder(ctx, folder.segments, *id);
  if (!items) co_return std::unexpected(items.error());
  co_return cloud_items_to_entries(listing_items(std::move(*items)));
}

Task<CommandResult> LinkboxBackend::remove_folder(const CommandContext& ctx,
                                                  const core::ServerPath& folder) {
  // The folder is forgotten whatever the outcome.
  CommandResult result = CommandResult::Ok;
  auto id = co_await linkbox_folder_id(ctx, folder, false);
  if (!id) result = id.error();
  if (id) {
    // The folder is listed before anything is deleted, and "folder_del" is sent only when that
    // listing came back empty. A failed listing counts as a failure, not as an empty folder.
    auto holds = co_await cloud_folder_holds_anything(
        ctx, [&](const CommandContext& c) -> Task<CloudResult<std::size_t>> {
          auto items = co_await linkbox_list_folder(c, folder.segments, *id);
          if (!items) co_return std::unexpected(items.error());
          co_return items->size();
        });
    if (!holds) {
      result = holds.error();
    } else if (*holds) {
      result = refuse_full_folder(ctx, folder);
    } else {
      std::vector<QueryPair> pairs = {{"dirIds", std::to_string(*id)}};
      auto deleted = co_await linkbox_open_api(ctx, "folder_del", std::move(pairs));
      if (!deleted) result = deleted.error();
    }
  }
  // Errors above are stored in result rather than returned, so that each path reaches this line.
  // An early return would leave the folder's cached entries behind.
  forget_below(folder.segments);
  co_return result;
}

Task<CommandResult> LinkboxBackend::delete_file(const CommandContext& ctx,
                                                const core::ServerPath& directory,
                                                const std::string& name) {
  auto id = co_await linkbox_folder_id(ctx, directory, false);
  if (!id) co_return id.error();
  // The delete request takes an item_id and not a name, so the file has to be looked up in its
  // folder first.
  auto file = co_await linkbox_find_file(ctx, directory.segments, *id, name);
  if (!file) co_return file.error();
  if (!*file) {
    co_return cloud_log_not_found(ctx, "File", core::server_path_format_file(directory, name));
  }
  auto deleted = co_await linkbox_delete_item(ctx, (*file)->item_id);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> LinkboxBackend::rename_item(const CommandContext& ctx, const core::ServerPath&,
                                                std::string_view, const core::ServerPath&,
                                                std::string_view) {
  // Ends without sending a request, whatever the names and folders are.
  cloud_log_error(ctx,
                  "Linkbox can't rename or move files and folders. Download and upload again "
                  "instead.");
  co_return CommandResult::Unsupported;
}

}  // namespace quillon::engine::cloud::linkbox
