/*
 * Lists a folder by fetching its web page and turning the links on it into entries, and prepares
 * single files for download. configure() stores the base URL and sign-in that request() puts to
 * use, so it has to succeed before anything else here can send. run_list() reads the page, takes
 * folder links as they are and passes file links to probe_all(), whose eight workers share one
 * list and one counter. The workers rely on running on one strand, as nothing locks that state.
 */
#include "engine/cloud/httpindex/backend.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/httpindex/links.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/url_paths.hpp"

namespace quillon::engine::cloud::httpindex {

namespace {

// The media type of a reply: Content-Type cut at ";", trimmed, lower case.
std::string media_type(const HttpReply& reply) {
  // The text is kept in a named string because the view taken from it must outlive the trimming.
  // "Text/HTML; charset=utf-8" gives "text/html"; without a ";" find() returns npos and the whole
  // value is used.
  const std::string value = cloud_visible_header(reply, "Content-Type");
  return core::ascii_lower(
      core::trim_unicode_whitespace(std::string_view(value).substr(0, value.find(';'))));
}

// A status without a known reason is shown as the bare number.
std::string status_text(std::uint16_t status) {
  if (auto reason = http_status_reason(status)) return fmt::format("{} {}", status, *reason);
  return std::to_string(status);
}

// Takes the probes one after another from the shared list until none is left; several of
// these run side by side on the session's strand.
Task<void> probe_worker(const HttpIndexBackend& backend, const CommandContext& ctx,
                        const std::vector<std::pair<std::string, std::string>>& links,
                        std::vector<LinkProbe>& outcomes, std::size_t& next) {
  while (next < links.size() && !cancel_requested(ctx)) {
    // No suspension lies between the test and this increment, so on one strand no two workers get
    // the same index. Moving a co_await between them would break that.
    const std::size_t i = next++;
    // Writing to slot i keeps the results in link order, whichever probe finishes first.
    outcomes[i] = co_await backend.probe_link(ctx, links[i].first, links[i].second);
  }
}

// The list is taken by value so that it lives in this coroutine's frame while the workers hold
// references to it.
Task<std::vector<LinkProbe>> probe_all(const HttpIndexBackend& backend, const CommandContext& ctx,
                                       std::vector<std::pair<std::string, std::string>> links) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The limit is really set by the number of worker() calls written out below; changing the
  // constant alone stops the build here.
  static_assert(kMaxProbesInFlight == 8);
  // Slots start as Skip, so links not reached before a cancel drop out of the listing.
  std::vector<LinkProbe> outcomes(links.size());
  std::size_t next = 0;
  const auto worker = [&] { return probe_worker(backend, ctx, links, outcomes, next); };
  // Waits for all the workers. With three links, the workers that find the counter at 3 return at
  // once.
  co_await (worker() && worker() && worker() && worker() && worker() && worker() && worker() &&
            worker());
  co_return outcomes;
}

}  // namespace

std::string httpindex_item_url(std::string_view base_url, const std::vector<std::string>& segments,
                               std::optional<std::string_view> name) {
  if (!name) return cloud_folder_url(base_url, segments);
  return cloud_item_url(base_url, path_components_with_child(segments, *name), false);
}

std::optional<HttpRequest> HttpIndexBackend::request(std::string_view method,
                                                     std::string url) const {
  const HttpClientPtr& client = http_client();
  // A missing base URL counts as not connected too, even though the caller passes a complete URL.
  if (!client || !base_url_) return std::nullopt;
  HttpRequest out = client->request(std::string(method), std::move(url));
  if (!user_.empty()) out.basic_auth(user_, password_);
  return out;
}

// The page address, the sign-in and the two listing settings; nothing is sent.
Task<CommandResult> HttpIndexBackend::configure(const CommandContext& ctx) {
  // Cleared first, so that a failed configure() leaves no earlier sign-in or address behind and
  // request() returns nothing.
  user_.clear();
  password_.clear();
  base_url_.reset();
  auto base = cloud_announce_base_url(ctx, site(), "https");
  if (!base) co_return CommandResult::FailedFinal;
  // For an anonymous logon the user name stays empty, which is what keeps request() from adding
  // authorization.
  if (credentials().logon_type != core::LogonType::Anonymous) {
    user_ = credentials().user;
    password_ = credentials().password;
  }
  no_head_ = core::server_get_extra_setting(site(), "no_head") == "1";
  no_slash_ = core::server_get_extra_setting(site(), "no_slash") == "1";
  base_url_ = std::move(*base);
  co_return CommandResult::Ok;
}

std::expected<HttpClientPtr, std::string> HttpIndexBackend::build_client(
    const CommandContext& ctx) {
  return build_index_http_client(*ctx.options, site());
}

// Reads the first page.
Task<CommandResult> HttpIndexBackend::sign_in(const CommandContext& ctx) {
  // Needs both the base URL and the client in place, since neither optional is tested here.
  auto first_page = request("GET", *base_url_);
  auto reply = co_await cloud_send_checked(ctx, std::move(*first_page));
  if (!reply) co_return reply.error();
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

Task<LinkProbe> HttpIndexBackend::probe_link(const CommandContext& ctx, std::string name,
                                             std::string url) const {
  LinkProbe probe;
  // Set before any early return, so a skipped probe still carries its name.
  probe.name = std::move(name);
  auto head = request("HEAD", std::move(url));
  if (!head) co_return probe;
  auto reply = co_await cloud_send_request(ctx, std::move(*head));
  // Failed requests and dead links are skipped without a log line; other refusals are logged
  // below.
  if (!reply || reply->status() == 404) co_return probe;
  if (reply->status() < 200 || reply->status() > 299) {
    send_log(ctx, LogKind::Trace1,
             fmt::format("Skipping a link: the server returned {}", status_text(reply->status())));
    co_return probe;
  }
  // With this setting on, an HTML reply marks the link as a folder, and its size and date stay
  // unset.
  if (no_slash_ && media_type(*reply) == "text/html") {
    probe.outcome = LinkProbe::Outcome::Folder;
    co_return probe;
  }
  probe.outcome = LinkProbe::Outcome::File;
  probe.size = core::parse_decimal_u64(
      core::trim_unicode_whitespace(cloud_visible_header(*reply, "Content-Length")),
      core::DecimalSign::PlusAllowed);
  probe.modified = parse_cloud_timestamp(cloud_visible_header(*reply, "Last-Modified"));
  co_return probe;
}

Task<ListResult> HttpIndexBackend::run_list(const CommandContext& ctx, const core::ServerPath& path,
                                            std::string_view text, bool /*refresh*/, bool /*typed*/,
                                            bool /*show_hidden*/) {
  auto folder = cloud_resolve_listing_folder(ctx, path, text);
  if (!folder) co_return std::unexpected(folder.error());
  const std::string shown = core::server_path_display(*folder);
  send_log(ctx, LogKind::Status, fmt::format("Listing {}\u2026", shown));
  if (!http_client() || !base_url_) co_return std::unexpected(CommandResult::NotConnected);
  const std::string folder_url = httpindex_item_url(*base_url_, folder->segments, std::nullopt);
  auto get = request("GET", folder_url);
  auto reply = co_await cloud_send_request(ctx, std::move(*get));
  if (!reply) co_return std::unexpected(reply.error());
  // Handled ahead of the general status check so that the message can name the folder.
  if (reply->status() == 404) {
    cloud_log_error(ctx, fmt::format("Folder {} not found", shown));
    co_return std::unexpected(CommandResult::Failed);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  const std::string type = media_type(*checked);
  if (type != "text/html" && type != "application/xhtml+xml") {
    cloud_log_error(
        ctx, fmt::format("{} isn't a folder listing page (the server sent {})", shown, type));
    co_return std::unexpected(CommandResult::Failed);
  }
  // Links resolve against the page's own address when a redirect took it to another folder.
  const std::string page_url =
      cloud_url_path(checked->url()).ends_with('/') ? checked->url() : folder_url;
  // The reply is moved away here, so its type and address have to be copied out beforehand.
  auto body = co_await cloud_read_body(std::move(*checked), ctx);
  if (!body) co_return std::unexpected(body.error());

  DirListing listing = dir_listing_new(*folder);
  std::vector<std::pair<std::string, std::string>> to_probe;
  for (auto& link : index_page_links(*body, page_url)) {
    // Entries added here have no size or date. With no_head_ on nothing is probed, so no_slash_
    // has no effect on the listing.
    if (link.is_dir || no_head_) {
      DirEntry entry;
      entry.name = std::move(link.name);
      entry.is_dir = link.is_dir;
      listing.entries.push_back(std::move(entry));
    } else {
      // Built by the same helper as in prepare_download(), so probe and download ask for the same
      // address. It must come before the name is moved on the next line.
      std::string url = httpindex_item_url(*base_url_, folder->segments, link.name);
      to_probe.emplace_back(std::move(link.name), std::move(url));
    }
  }
  listing.listed_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (auto& probe : co_await probe_all(*this, ctx, std::move(to_probe))) {
    if (probe.outcome == LinkProbe::Outcome::Skip) continue;
    DirEntry entry;
    entry.name = std::move(probe.name);
    entry.is_dir = probe.outcome == LinkProbe::Outcome::Folder;
    if (!entry.is_dir) {
      entry.size = probe.size;
      entry.mtime = probe.modified;
      entry.mtime_precision = probe.modified ? kTimePrecisionSecond : kTimePrecisionNone;
    }
    listing.entries.push_back(std::move(entry));
  }
  // A cancel makes the workers stop early, so without this test a shortened listing would be
  // returned as complete.
  if (cancel_requested(ctx)) co_return std::unexpected(CommandResult::Cancelled);
  send_log(ctx, LogKind::Status, fmt::format("Listed {}", shown));
  // Reached only on success; a failed or cancelled listing leaves the listed path alone.
  set_listed_path(*folder);
  drop_unusable_entries(ctx, listing.entries);
  co_return listing;
}

Task<CommandResult> HttpIndexBackend::prepare_download(const CommandContext&,
                                                       const TransferRequest& request,
                                                       CloudDownload& download) {
  // The parameter hides the method of the same name, hence this->. The fallback address is never
  // sent, because request() returns nothing without a base URL.
  auto get = this->request(
      "GET",
      httpindex_item_url(base_url_.value_or(""), request.remote_dir.segments, request.remote_name));
  if (!get) co_return CommandResult::NotConnected;
  httpindex_plan_download(std::move(*get), download);
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::httpindex
