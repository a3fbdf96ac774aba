/*
 * Sets up one drive, turns paths into Graph URLs and lists folders. configure() builds the API
 * base that sign_in() needs for its request, and sign_in() fills in the drive ID and type that
 * path addressing then reads, so the two must run in that order. resolve_item_url() and
 * list_folder() both record shared folders in remote_, which item_url() consults to address what
 * lies below them on the sharer's drive. graph() and graph_get_text() share one error mapping, so
 * a failed status is logged there and callers just pass the kind on. The free functions at the end
 * work out part sizes and resume offsets for uploads.
 */
#include "engine/cloud/onedrive/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/onedrive/errors.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::onedrive {

namespace {

// Added to whatever origin the site gives, a custom host included, so every URL built from
// drive_.api_base already carries the version.
constexpr std::string_view kApiVersion = "/v1.0";

}  // namespace

OneDriveBackend::OneDriveBackend() : OneDriveBackend(published_national_clouds()) {}

// Both values are taken by copy and moved in, so the backend owns its table of clouds; sign_in()
// picks a reference out of clouds_ that must stay valid.
OneDriveBackend::OneDriveBackend(NationalClouds clouds, SignInSettings sign_in)
    : PathDriveBackend(cloud_service(core::kProtocolOneDrive)),
      clouds_(std::move(clouds)),
      sign_in_settings_(std::move(sign_in)) {}

Task<CommandResult> OneDriveBackend::configure(const CommandContext& ctx) {
  // Everything learned about an earlier drive goes first. A leftover entry in remote_ would send
  // paths of the new drive to a sharer's folder of the old one. The drive ID stays empty until
  // sign_in() has asked for it.
  remote_.clear();
  drive_ = {};
  drive_type_.clear();
  drive_.api_base = onedrive_api_origin(clouds_, site().host, site().port, setting("region")) +
                    std::string(kApiVersion);
  drive_.china = setting("region") == "cn";
  std::string_view shown = drive_.api_base;
  while (shown.ends_with(kApiVersion)) shown.remove_suffix(kApiVersion.size());
  cloud_log_opening(ctx, shown);
  co_return CommandResult::Ok;
}

Task<CommandResult> OneDriveBackend::sign_in(const CommandContext& ctx) {
  const OAuthClient oauth = onedrive_oauth_client(
      national_cloud(clouds_, setting("region")), setting("tenant"), setting("client_id"),
      core::server_get_extra_setting(site(), "client_secret"));
  auto token = co_await oauth_token(ctx, oauth, sign_in_settings_);
  if (!token) co_return token.error();

  // A configured drive ID is encoded as one path segment, so characters such as "/" in it can't
  // alter the URL. Without one, "/me/drive" asks for the drive of the signed-in user.
  const std::string wanted = setting("drive_id");
  const std::string url = wanted.empty() ? drive_.api_base + "/me/drive"
                                         : fmt::format("{}/drives/{}", drive_.api_base,
                                                       core::percent_encode_component(wanted));
  auto reply = co_await graph(ctx, "GET", url);
  if (!reply) {
    // A plain Failed, such as the one a 404 maps to, becomes final and gets a hint about the
    // settings. Other kinds pass unchanged, so TimedOut from a 429 or 503 keeps its meaning.
    if (reply.error() != CommandResult::Failed) co_return reply.error();
    cloud_log_error(ctx,
                    "Could not open the drive. Check the drive ID and the account's "
                    "permissions.");
    co_return CommandResult::FailedFinal;
  }
  // The ID in the reply wins over the setting. With "/me/drive" there is no setting to fall back
  // on, so a reply without an ID ends the sign-in below.
  drive_.drive_id = json_text_member(*reply, "id").value_or(wanted);
  if (drive_.drive_id.empty()) {
    cloud_log_error(ctx, "The server didn't return a drive ID.");
    co_return CommandResult::FailedFinal;
  }
  // A type set on the site overrides the reported one. The choice matters beyond the log line:
  // resolve_item_url() looks up shared folders just for "personal".
  drive_type_ = setting("drive_type");
  if (drive_type_.empty()) drive_type_ = json_text_member(*reply, "driveType").value_or("");

  std::string owner;
  if (const json* user = json_member(*reply, "owner")) {
    if (const json* who = json_member(*user, "user")) {
      owner = json_text_member(*who, "displayName").value_or("");
    }
  }
  send_log(ctx, LogKind::Status,
           fmt::format("Connected to {} drive \"{}\"{}",
                       drive_type_.empty() ? std::string("OneDrive") : drive_type_,
                       json_text_member(*reply, "name").value_or(drive_.drive_id),
                       owner.empty() ? std::string() : fmt::format(" of {}", owner)));
  co_return CommandResult::Ok;
}

// Gives no task at all when there is nothing to renew with; otherwise the base class does the
// renewal.
std::optional<Task<CloudResult<void>>> OneDriveBackend::sign_in_renewal(const CommandContext& ctx) {
  // Without a refresh token a renewal would open the browser in the middle of an operation.
  if (token().refresh_token.empty()) return std::nullopt;
  return CloudBackend::sign_in_renewal(ctx);
}

Task<CloudResult<json>> OneDriveBackend::graph(const CommandContext& ctx, std::string method,
                                               std::string url, const json* body,
                                               std::uint16_t* status) {
  JsonCall call{.method = std::move(method), .url = std::move(url)};
  if (body != nullptr) call.set_json(*body);
  // The status is stored before the mapping, so a caller sees it for failed replies too; move()
  // tells a 409 apart this way. When no reply arrives, *status keeps the caller's value. The
  // pointer must stay valid until the call has finished.
  call.map_error = [status](const CommandContext& ctx, std::uint16_t code, const json& reply,
                            std::string_view text) {
    if (status != nullptr) *status = code;
    return onedrive_map_error(ctx, code, reply, text);
  };
  co_return co_await send_json(ctx, call);
}

// Maps errors as graph() does but leaves the text unparsed, which lets list_folder() pick out the
// link to the next page before the items are read.
Task<CloudResult<std::string>> OneDriveBackend::graph_get_text(const CommandContext& ctx,
                                                               std::string url) {
  JsonCall call{.method = "GET", .url = std::move(url)};
  call.map_error = onedrive_map_error;
  co_return co_await send_json_text(ctx, call);
}

Task<CloudResult<std::string>> OneDriveBackend::resolve_item_url(
    const CommandContext& ctx, const std::vector<std::string>& segments, std::string_view suffix) {
  // A lookup is needed only for a path that goes below its first segment, and only while remote_
  // has no entry for that segment. For "Shared/a/b" the item "Shared" is asked for; for "Shared"
  // alone no request is made.
  if (drive_type_ == "personal" && segments.size() >= 2 && remote_.find(segments, 1) == nullptr) {
    const std::vector<std::string> first(1, segments.front());
    const std::string url = item_url(first, "");
    // Named first: g++ 12 destroys a capturing lambda inside a co_await expression twice.
    const RequestBuilder get =
        [&url](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      co_return client->get(url);
    };
    // Sent without graph(), whose mapping would log a failed status as an error. Here such a
    // status is no failure of the operation.
    auto reply = co_await send_authorized(ctx, get);
    if (!reply) co_return std::unexpected(reply.error());
    // A first segment that cannot be looked up is addressed on the own drive, and looked up
    // again next time.
    if (reply->status() >= 200 && reply->status() <= 299) {
      auto text = co_await cloud_read_body(std::move(*reply), ctx);
      if (!text) co_return std::unexpected(text.error());
      json value;
      if (!core::trim_unicode_whitespace(*text).empty()) {
        auto parsed = cloud_parse_json_text(*text);
        if (!parsed) {
          cloud_log_error(ctx,
                          fmt::format("The server's reply isn't valid JSON: {}", parsed.error()));
          co_return std::unexpected(CommandResult::Failed);
        }
        value = std::move(*parsed);
      }
      auto item = onedrive_read_item(value);
      // An ordinary folder is recorded too, with no remote target. That entry is what spares later
      // paths below the same segment another request.
      remote_.put(first, item ? item->remote : std::nullopt);
    }
  }
  co_return item_url(segments, suffix);
}

Task<CommandResult> OneDriveBackend::begin_operation(const CommandContext&) {
  began_ = cloud_now();
  co_return CommandResult::Ok;
}

Task<CloudResult<std::vector<DirEntry>>> OneDriveBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  // Resolved once, before the first page; later pages use the links the server returns. The larger
  // page size keeps the number of requests down for big folders.
  auto first = co_await resolve_item_url(ctx, folder.segments, "/children");
  if (!first) co_return std::unexpected(first.error());
  const std::string first_url = onedrive_add_query(std::move(*first), "$top=1000");
  const auto api_origin = url_origin(drive_.api_base);

  // Captures by reference are fine here because the lambda is awaited within this coroutine, whose
  // frame holds first_url and api_origin until all pages are in.
  const auto fetch =
      [&](const std::optional<std::string>& next) -> Task<CloudResult<Page<OneDriveItem>>> {
    const std::string url = next ? *next : first_url;
    auto reply = co_await graph_get_text(ctx, url);
    if (!reply) co_return std::unexpected(reply.error());
    // The link first, so that the next page is asked for while the items are read.
    auto following =
        cloud_json_read_result(ctx, cloud_read_next_pointer(*reply, "@odata.nextLink"));
    if (!following) co_return std::unexpected(following.error());
    // The last page has no link, so there is nothing to compare. A foreign link fails the whole
    // listing instead of returning the part read so far as if it were complete.
    if (auto& link = *following) {
      // The next page is asked for with the token: only on the API's own origin.
      if (url_origin(*link) != api_origin) {
        cloud_log_error(ctx, fmt::format("The server named a next page outside {}; the "
                                         "listing stops.",
                                         cloud_loggable_url(drive_.api_base)));
        co_return std::unexpected(CommandResult::Failed);
      }
    }
    co_return cloud_page_read_later<OneDriveItem>(ctx, std::move(*reply), std::move(*following),
                                                  onedrive_read_page);
  };
  auto fetched = co_await cloud_fetch_pages<OneDriveItem>(ctx, fetch);
  if (!fetched) co_return std::unexpected(fetched.error());

  std::vector<CloudListItem> listed;
  listed.reserve(fetched->size());
  // Runs after every page has arrived, so a listing that fails midway leaves remote_ as it was.
  // The name is used for the entry before the item is moved into the list.
  for (auto& item : *fetched) {
    // A name the listing drops names no folder to address below.
    if (item.remote && listing_name_usable(item.item.name)) {
      remote_.put(onedrive_child_segments(folder, item.item.name), item.remote);
    }
    listed.push_back(std::move(item.item));
  }
  co_return cloud_items_to_entries(std::move(listed));
}

// Any other value counts as off, so deleted items go to the recycle bin unless the setting is
// clearly on.
bool OneDriveBackend::hard_delete() const {
  const std::string value = setting("hard_delete");
  return value == "true" || value == "1";
}

std::uint64_t onedrive_part_size(const core::Server& site) {
  // The default of 10 MiB is exactly 32 units and stays as it is. 1 MiB is 3.2 units and becomes
  // 3, or 983,040 bytes. A size below one unit would divide to 0, so the lower bound raises it to
  // one unit.
  const std::uint64_t wanted = std::min(site_setting_mib(site, "chunk_size", 10), kMaxUploadPart);
  return std::max<std::uint64_t>(wanted / kUploadUnit, 1) * kUploadUnit;
}

// Reads the first range and ignores the rest: "327680-" gives 327680 and "0-99" gives 0. A missing
// or empty list gives none, which is different from offset 0.
std::optional<std::uint64_t> onedrive_expected_offset(const json& session) {
  const json* ranges = json_member(session, "nextExpectedRanges");
  if (ranges == nullptr || !ranges->is_array() || ranges->empty() || !(*ranges)[0].is_string()) {
    return std::nullopt;
  }
  std::string_view text = (*ranges)[0].get_ref<const std::string&>();
  // Without a "-" the whole text is taken as the number. A text that starts with "-" leaves
  // nothing and gives none.
  text = text.substr(0, text.find('-'));
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit of 5 still fits, reaching the 64-bit maximum, while 6 gives
    // none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quillon::engine::cloud::onedrive
