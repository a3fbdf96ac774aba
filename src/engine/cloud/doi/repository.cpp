/*
 * Turns a DOI as the user typed it into the list of files in the dataset behind it. The caller
 * normalizes the text, builds the handle URL, fetches it with doi_get_json and takes the landing
 * URL from the reply; doi_read_repository then picks a repository kind and fetches that kind's
 * file list. Dataverse answers with one request, while Zenodo and InvenioRDM first need the
 * record's "self" link and then share one files reader. The parsing steps hold no state and report
 * failure as an empty optional, which the coroutines turn into a logged line and a CommandResult.
 */
#include "engine/cloud/doi/repository.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::doi {

namespace urls = boost::urls;

namespace {

std::string_view trimmed(std::string_view text) { return core::trim_unicode_whitespace(text); }

// Shared by the failures where no record address could be worked out. The host in the line is
// empty when the landing URL doesn't parse.
std::string unsupported_line(std::string_view landing_url) {
  return fmt::format(
      "Datasets hosted on {} aren't supported. Quillon can open Zenodo, Dataverse and InvenioRDM "
      "datasets.",
      doi_landing_host(landing_url));
}

// An empty "persistentId=" doesn't count, because such a page gives no dataset to ask for. A URL
// that doesn't parse counts as carrying none.
bool carries_persistent_id(std::string_view landing_url) {
  auto url = urls::parse_absolute_uri(landing_url);
  if (!url) return false;
  for (const auto& param : url->params()) {
    if (param.key == "persistentId" && param.has_value && !param.value.empty()) return true;
  }
  return false;
}

// The value comes back percent-decoded, since params() decodes: "doi%3A10.1%2FX" gives
// "doi:10.1/X". The caller has to encode it again before putting it in a query.
std::string persistent_id(const urls::url_view& url) {
  for (const auto& param : url.params()) {
    if (param.key == "persistentId") return std::string(param.value);
  }
  return {};
}

// Accepts the host itself and its subdomains. For "sandbox.zenodo.org" the character at 18 - 10 -
// 1 = 7 is the dot, so it passes; "notzenodo.org" has a "t" at 13 - 10 - 1 = 2 and is refused. The
// host must already be in lower case.
bool is_zenodo_host(std::string_view host) {
  if (host == kZenodoHost) return true;
  return host.size() > kZenodoHost.size() + 1 && host.ends_with(kZenodoHost) &&
         host[host.size() - kZenodoHost.size() - 1] == '.';
}

// The record's API address from its record URL: the "self" link of the record's reply.
boost::asio::awaitable<std::optional<std::string>> record_self_link(const CommandContext& ctx,
                                                                    const HttpClientPtr& client,
                                                                    std::string record_url) {
  // A failed request, a reply without the link and a link that is no http(s) URL all end as none,
  // so a caller can try another route but can't tell which of them happened.
  auto reply = co_await doi_get_json(ctx, client, std::move(record_url));
  if (!reply) co_return std::nullopt;
  const json* links = json_member(*reply, "links");
  auto self = links ? json_text_member(*links, "self") : std::nullopt;
  if (!self) co_return std::nullopt;
  co_return doi_is_https_url(*self);
}

boost::asio::awaitable<std::optional<std::string>> record_by_id(const CommandContext& ctx,
                                                                const HttpClientPtr& client,
                                                                std::string_view landing_url,
                                                                std::string_view id) {
  // The leading "/" makes the reference replace the landing page's whole path while scheme, host
  // and port stay, so the record is asked for on the server that showed the page.
  auto record = doi_resolve_against(landing_url, fmt::format("/api/records/{}", id));
  if (!record) co_return std::nullopt;
  co_return co_await record_self_link(ctx, client, std::move(*record));
}

// Tries two routes in order: the linkset named by the page's Link header, then the record id in
// the page's path. A failure at any step of the first route falls through to the second, but a
// page that can't be fetched at all ends the search.
boost::asio::awaitable<std::optional<std::string>> find_invenio_record(
    const CommandContext& ctx, const HttpClientPtr& client, std::string_view landing_url) {
  std::optional<std::string> header;
  {
    // Only the head is read: the page is dropped before the next request.
    auto page = co_await cloud_send_request(ctx, client->get(std::string(landing_url)));
    if (!page) co_return std::nullopt;
    // Copied into a string because the view points into the page, which is destroyed at the end of
    // this block.
    header = page->header("Link").transform([](std::string_view v) { return std::string(v); });
  }
  if (header) {
    auto links = doi_parse_link_header(*header);
    auto target = links ? doi_linkset_target(*links) : std::nullopt;
    // The target may be relative, so it is resolved against the page before it is requested.
    auto resolved = target ? doi_resolve_against(landing_url, *target) : std::nullopt;
    if (resolved) {
      if (auto self = co_await record_self_link(ctx, client, std::move(*resolved))) co_return self;
    }
  }
  auto url = urls::parse_absolute_uri(landing_url);
  if (!url) co_return std::nullopt;
  auto id = doi_path_record_id(url->encoded_path());
  if (!id) co_return std::nullopt;
  co_return co_await record_by_id(ctx, client, landing_url, *id);
}

boost::asio::awaitable<CloudResult<std::vector<DoiFile>>> invenio_files(
    const CommandContext& ctx, const HttpClientPtr& client, std::string_view api_link,
    std::string_view landing_url) {
  // A self link ending in "/api/records/7" becomes ".../api/records/7/files". The link must
  // therefore carry no query of its own.
  auto files_url = doi_is_https_url(fmt::format("{}/files", api_link));
  if (!files_url) {
    cloud_log_error(ctx, unsupported_line(landing_url));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  auto reply = co_await doi_get_json(ctx, client, std::move(*files_url));
  if (!reply) co_return std::unexpected(reply.error());
  co_return doi_invenio_files(*reply);
}

}  // namespace

std::string doi_normalize(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with("doi:")) {
    text.remove_prefix(4);
    while (text.starts_with('/')) text.remove_prefix(1);
    return std::string(text);
  }
  // A bare DOI such as "10.5281/zenodo.7" also parses, as a relative reference, but it has no
  // authority and so falls through to be returned unchanged.
  if (auto url = urls::parse_uri_reference(text); url && url->has_authority()) {
    const std::string host = core::ascii_lower(url->encoded_host());
    if (!host.empty() && host.ends_with(kResolverDomain)) {
      std::string_view path = url->encoded_path();
      while (path.starts_with('/')) path.remove_prefix(1);
      // Decoded after the leading slashes are dropped, so "/10.1000%2Fabc" gives "10.1000/abc".
      return core::percent_decode_lossy(path);
    }
  }
  return std::string(text);
}

std::string doi_resolver_address(std::string_view setting) {
  // doi_handle_url adds its own "/" after this text, so one left here would be doubled. A setting
  // of "/" alone ends up empty and gives the default.
  setting = trimmed(setting);
  while (setting.ends_with('/')) setting.remove_suffix(1);
  return setting.empty() ? std::string(kDefaultResolverApi) : std::string(setting);
}

std::optional<std::string> doi_handle_url(std::string_view resolver, std::string_view doi) {
  auto text = doi_is_https_url(fmt::format("{}/handles/{}", resolver, doi));
  if (!text) return std::nullopt;
  auto parsed = urls::parse_absolute_uri(*text);
  urls::url url(*parsed);
  // Replaces whatever query the text had, so "index=1" is the whole query of the lookup.
  url.set_encoded_query("index=1");
  return std::string(url.buffer());
}

std::optional<std::string> doi_find_landing_url(const json& reply) {
  const json* values = json_member(reply, "values");
  if (!values || !values->is_array()) return std::nullopt;
  for (const json& item : *values) {
    // A missing member gives an empty optional, which compares unequal to the text, so entries
    // without a type or format are passed over too.
    if (json_text_member(item, "type") != "URL") continue;
    const json* data = json_member(item, "data");
    if (!data || json_text_member(*data, "format") != "string") continue;
    auto value = json_text_member(*data, "value");
    if (!value) continue;
    // An unusable address doesn't end the search; a later "URL" value can still supply the landing
    // page.
    if (auto url = doi_is_https_url(*value)) return url;
  }
  return std::nullopt;
}

// Hosts are case-insensitive and the constants they are compared with are lower case. A URL that
// doesn't parse gives an empty host, which doi_choose_repository then treats as InvenioRDM.
std::string doi_landing_host(std::string_view landing_url) {
  auto url = urls::parse_absolute_uri(landing_url);
  return url ? core::ascii_lower(url->encoded_host()) : std::string();
}

// The setting wins over detection, and any other setting, the empty one included, means detect.
// InvenioRDM is the fallback because its sites have no host to recognize; whether the page really
// is one shows when find_invenio_record looks for a record.
Repository doi_choose_repository(std::string_view landing_url, std::string_view provider) {
  if (provider == "dataverse") return Repository::Dataverse;
  if (provider == "invenio") return Repository::Invenio;
  if (provider == "zenodo") return Repository::Zenodo;
  const std::string host = doi_landing_host(landing_url);
  if (host == kHarvardDataverseHost || carries_persistent_id(landing_url)) {
    return Repository::Dataverse;
  }
  return is_zenodo_host(host) ? Repository::Zenodo : Repository::Invenio;
}

std::optional<std::vector<HeaderLink>> doi_parse_link_header(std::string_view value) {
  for (const char c : value) {
    // Bytes above 126 are refused whether char is signed or not: they are either negative, and so
    // below 32, or above 126.
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  std::vector<HeaderLink> links;
  std::size_t start = 0;
  // A missing comma is clamped to the end, so start becomes size + 1 and the loop stops. For "a,b"
  // start goes 0, 2, 4. The "<=" means an empty value still yields one link, with an empty target.
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view link = value.substr(start, comma - start);
    HeaderLink out;
    std::size_t part_start = 0;
    bool first = true;
    // Walks the parts between semicolons in the same way as the outer loop: the first part is the
    // target, later ones are name=value parameters, and a part without "=" is ignored.
    while (part_start <= link.size()) {
      const std::size_t semi = std::min(link.find(';', part_start), link.size());
      const std::string_view part = trimmed(link.substr(part_start, semi - part_start));
      if (first) {
        // "<" the target ">", and nothing after it: a ">" inside ends a target early.
        if (part.size() >= 2 && part.front() == '<' && part.find('>') == part.size() - 1) {
          out.target = std::string(part.substr(1, part.size() - 2));
        }
        first = false;
      } else if (const auto eq = part.find('='); eq != std::string_view::npos) {
        const std::string name = core::ascii_lower(trimmed(part.substr(0, eq)));
        std::string_view param = trimmed(part.substr(eq + 1));
        while (param.starts_with('"')) param.remove_prefix(1);
        while (param.ends_with('"')) param.remove_suffix(1);
        // Parameter names match in any case because they were lowered, but values keep theirs, and
        // doi_linkset_target compares them exactly. If a name is repeated, the last value stands.
        if (name == "rel") out.rel = std::string(param);
        if (name == "type") out.type = std::string(param);
      }
      part_start = semi + 1;
    }
    links.push_back(std::move(out));
    start = comma + 1;
  }
  return links;
}

std::optional<std::string> doi_linkset_target(const std::vector<HeaderLink>& links) {
  for (const auto& link : links) {
    if (!link.target.empty() && link.rel == "linkset" && link.type == "application/linkset+json") {
      return link.target;
    }
  }
  return std::nullopt;
}

std::optional<std::string> doi_zenodo_record_id(std::string_view doi) {
  static const RE2 pattern("zenodo[.](.+)");
  std::string id;
  if (!RE2::PartialMatch(doi, pattern, &id)) return std::nullopt;
  // The pattern captures at least one character, so all_of can't pass here on an empty id.
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> doi_path_record_id(std::string_view path) {
  static const RE2 pattern("/records?/(.+)");
  std::string id;
  // The capture runs to the end of the path, so "/records/abc/files" captures "abc/files" and the
  // "/" makes the check below refuse it, rather than cut it to "abc".
  if (!RE2::PartialMatch(path, pattern, &id)) return std::nullopt;
  // A record id is one word of letters, digits, "-" and "_": anything else would make the
  // record's address name another path of the server.
  const auto in_form = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  };
  if (!std::all_of(id.begin(), id.end(), in_form)) return std::nullopt;
  return id;
}

// An absolute reference replaces the base completely, so the result can lie on another host than
// the page.
std::optional<std::string> doi_resolve_against(std::string_view base_url, std::string_view text) {
  auto base = urls::parse_absolute_uri(base_url);
  auto reference = urls::parse_uri_reference(text);
  if (!base || !reference) return std::nullopt;
  urls::url out;
  if (!urls::resolve(*base, *reference, out)) return std::nullopt;
  return std::string(out.buffer());
}

std::optional<std::string> doi_dataverse_api_url(std::string_view landing_url) {
  auto landing = urls::parse_absolute_uri(landing_url);
  if (!landing) return std::nullopt;
  auto api = doi_resolve_against(landing_url, "/api/datasets/:persistentId/");
  if (!api) return std::nullopt;
  // Resolving against an absolute URL gives an absolute one, which is why this parse isn't tested.
  // The url object copies the text before its query is replaced.
  urls::url url(*urls::parse_absolute_uri(*api));
  url.set_encoded_query(form_urlencode({{"persistentId", persistent_id(*landing)}}));
  return std::string(url.buffer());
}

// A reply without the expected members gives an empty list, not an error. Files the item reader
// can't use are left out and the rest still list.
std::vector<DoiFile> doi_dataverse_files(const json& reply, std::string_view api_url) {
  std::vector<DoiFile> files;
  const json* data = json_member(reply, "data");
  const json* version = data ? json_member(*data, "latestVersion") : nullptr;
  if (!version || !version->is_object()) return files;
  std::optional<core::FileTime> time;
  if (auto updated = json_text_member(*version, "lastUpdateTime")) {
    // One time for the whole version, handed to the reader of each file. It stays empty when the
    // member is missing.
    time = parse_cloud_timestamp(*updated);
  }
  const json* items = json_member(*version, "files");
  if (!items || !items->is_array()) return files;
  for (const json& item : *items) {
    if (auto file = doi_read_dataverse_file(item, api_url, time)) files.push_back(std::move(*file));
  }
  return files;
}

std::vector<DoiFile> doi_invenio_files(const json& reply) {
  std::vector<DoiFile> files;
  const json* entries = json_member(reply, "entries");
  if (!entries || !entries->is_array()) return files;
  for (const json& item : *entries) {
    if (auto file = doi_read_invenio_file(item)) files.push_back(std::move(*file));
  }
  return files;
}

// The URL is taken by value so that it lives in the coroutine's own frame. A failed request and a
// body that isn't JSON both come back as the helper's own CommandResult.
boost::asio::awaitable<CloudResult<json>> doi_get_json(const CommandContext& ctx,
                                                       const HttpClientPtr& client,
                                                       std::string url) {
  auto reply = co_await cloud_send_checked(ctx, client->get(std::move(url)));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_parse_json_reply(std::move(*reply), ctx);
}

boost::asio::awaitable<CloudResult<std::vector<DoiFile>>> doi_read_repository(
    const CommandContext& ctx, const HttpClientPtr& client, std::string_view doi,
    std::string_view landing_url, std::string_view provider) {
  // Logs and builds the result together, so each branch that finds no address ends with the same
  // line and FailedFinal.
  const auto unsupported = [&]() -> CloudResult<std::vector<DoiFile>> {
    cloud_log_error(ctx, unsupported_line(landing_url));
    return std::unexpected(CommandResult::FailedFinal);
  };
  switch (doi_choose_repository(landing_url, provider)) {
    case Repository::Dataverse: {
      auto api = doi_dataverse_api_url(landing_url);
      if (!api) co_return unsupported();
      // Passes a copy, because the address is needed again below as the base for the files' own
      // addresses.
      auto reply = co_await doi_get_json(ctx, client, *api);
      if (!reply) co_return std::unexpected(reply.error());
      co_return doi_dataverse_files(*reply, *api);
    }
    case Repository::Zenodo: {
      // The id comes from the DOI and not from the landing page, so with the provider set to
      // "zenodo" a DOI without "zenodo." and digits is reported as unsupported.
      auto id = doi_zenodo_record_id(doi);
      if (!id) co_return unsupported();
      auto link = co_await record_by_id(ctx, client, landing_url, *id);
      if (!link) co_return unsupported();
      co_return co_await invenio_files(ctx, client, *link, landing_url);
    }
    case Repository::Invenio: {
      auto link = co_await find_invenio_record(ctx, client, landing_url);
      if (!link) co_return unsupported();
      co_return co_await invenio_files(ctx, client, *link, landing_url);
    }
  }
  // The cases above all return; this covers an enum value outside them, so the coroutine can't end
  // without a result.
  co_return unsupported();
}

}  // namespace quillon::engine::cloud::doi
