/*
 * Sets up and proves the connection to one Azure Files share, then lists its folders. Configuring
 * turns the site's settings into a share URL and a sign-in, stored together in connection_;
 * signing in sends one small listing to test them, and later requests are signed from that same
 * connection. A listing walks the service's pages, and each page's XML is turned into entries
 * whose stored names are mapped back to the user's. Requests read connection_ without checking it,
 * so configuring must have succeeded first.
 */
#include "engine/cloud/azure/files_backend.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <pugixml.hpp>

#include "core/decimal.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/azure/common.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/xml_text.hpp"

namespace quillon::engine::cloud::azure {

namespace {

std::string trimmed_text(std::string_view text) {
  return std::string(core::trim_unicode_whitespace(text));
}

CommandResult refuse(const CommandContext& ctx, std::string text) {
  cloud_log_error(ctx, std::move(text));
  return CommandResult::FailedFinal;
}

// The first non-empty piece of a URL's path.
std::string first_path_piece(std::string_view url) {
  const std::string_view rest = cloud_split_address(url).rest;
  const std::size_t start = rest.find('/');
  if (start == std::string_view::npos) return {};
  const std::size_t end = std::min(rest.find_first_of("?#", start), rest.size());
  std::string_view path = rest.substr(start, end - start);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

}  // namespace

std::size_t azurefiles_read_entries(const pugi::xml_node& root, std::vector<DirEntry>& entries) {
  std::size_t items = 0;
  for (const auto& item : root.child("Entries").children()) {
    // Counted before the checks below, so a page full of skipped items still reports how many it
    // held.
    ++items;
    const std::string_view kind = item.name();
    if (kind != "File" && kind != "Directory") continue;
    const auto name_node = item.child("Name");
    if (!name_node) continue;
    std::string name = name_node.text().get();
    // Percent-decoding comes first because the name mapping works on whole characters, which the
    // encoded form hides.
    if (std::string_view(name_node.attribute("Encoded").value()) == "true") {
      name = core::percent_decode_lossy(name);
    }
    name = azurefiles_decode_name(name);
    // A stored U+FF0F decodes to "/", which would split the name into two path segments, so such
    // an entry is left out.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    DirEntry entry;
    entry.name = std::move(name);
    entry.is_dir = kind == "Directory";
    // An item without properties is still listed, with no size and no time.
    if (const auto properties = item.child("Properties")) {
      if (!entry.is_dir)
        entry.size = core::parse_decimal_u64(
            core::trim_unicode_whitespace(xml_child_text(properties, "Content-Length")),
            core::DecimalSign::PlusAllowed);
      entry.mtime = parse_cloud_timestamp(xml_child_text(properties, "LastWriteTime"));
      // "Last-Modified" is the fallback for when the last-write time is missing or can't be
      // parsed.
      if (!entry.mtime) {
        entry.mtime = parse_cloud_timestamp(xml_child_text(properties, "Last-Modified"));
      }
    }
    entry.mtime_precision = entry.mtime ? kTimePrecisionSecond : kTimePrecisionNone;
    entries.push_back(std::move(entry));
  }
  return items;
}

// Files are renamed on the server; nothing else is offered.

std::vector<std::string> azurefiles_encode_path(const core::ServerPath& folder,
                                                std::optional<std::string_view> name) {
  std::vector<std::string> out;
  // Segments are mapped one by one because the mapping treats the end of a name specially. The
  // root without a name gives an empty list, which addresses the share itself.
  for (const auto& segment : folder.segments) out.push_back(azurefiles_encode_name(segment));
  if (name) out.push_back(azurefiles_encode_name(*name));
  return out;
}

std::string azurefiles_error_code(const HttpReply& reply) {
  auto value = reply.header("x-ms-error-code");
  if (!value) return {};
  // The code ends up in messages shown to the user, so one with other characters counts as no code
  // and matches none of the codes the callers compare with.
  if (!azure_is_visible_ascii(*value)) return {};
  return std::string(*value);
}

HttpRequest AzureFilesBackend::request(
    std::string_view method, const std::vector<std::string>& segments,
    const std::vector<std::pair<std::string, std::string>>& query,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::optional<std::uint64_t> content_length) const {
  // The target points at the sign-in inside connection_ rather than holding its own, so
  // connection_ must be set and stay in place while the request is signed. Callers pass a length
  // of 0 for a PUT without a body and none for GET, HEAD and DELETE.
  const AzureFilesTarget target{http_client(), connection_->base_url, &connection_->auth};
  return azurefiles_sign_request(target, method, segments, query, headers, content_length);
}

// Both parts are needed: a client can exist while a failed configure has left connection_ empty.
bool AzureFilesBackend::check_connected(const CommandContext& ctx) const {
  return connected_client(ctx).has_value() && connection_.has_value();
}

// The share, its URL and the sign-in (account key or SAS URL) of the site.
Task<CommandResult> AzureFilesBackend::configure(const CommandContext& ctx) {
  const core::Server& server = site();
  const core::Credentials& credentials = this->credentials();
  // Cleared first so that each refusal below leaves no connection, instead of the one from earlier
  // settings.
  connection_.reset();
  // A larger setting is capped at 4194304 bytes, the most that one range write of an upload will
  // carry.
  chunk_size_ = std::min<std::uint64_t>(site_setting_mib(server, "chunk_size", 4), 4194304);
  const std::string share = trimmed_text(core::server_get_extra_setting(server, "share_name"));
  if (share.empty()) co_return refuse(ctx, "No share name set in the site's settings.");

  std::string sas = trimmed_text(core::server_get_extra_setting(server, "sas_url"));
  const std::string_view password = core::trim_unicode_whitespace(credentials.password);
  // With no SAS URL in the settings, a password that starts with "http" is taken as one, so the
  // URL can be entered in the password field.
  if (sas.empty() && password.size() >= 4 && password.starts_with("http")) {
    sas = std::string(password);
  }

  std::string url;
  AzureAuth auth;
  if (!sas.empty()) {
    const std::size_t question = sas.find('?');
    const std::size_t hash = sas.find('#', question == std::string::npos ? 0 : question);
    std::string query =
        question == std::string::npos
            ? std::string()
            : sas.substr(question + 1,
                         hash == std::string::npos ? std::string::npos : hash - question - 1);
    // A non-empty query implies that a "?" was found, which the substr calls that build the URL
    // below rely on.
    if (!detail::parse_http_url(sas) || query.empty()) {
      co_return refuse(ctx,
                       "The SAS URL isn't valid; it must be a URL with a signature in its query "
                       "string.");
    }
    url = sas.substr(0, question) + (hash == std::string::npos ? "" : sas.substr(hash));
    auth = AzureSas{std::move(query)};
  } else {
    // Without a SAS URL the password has to be the account key.
    auto key = azure_decode_account_key(password);
    if (!key) co_return refuse(ctx, "The account key is missing or isn't valid base64.");
    const std::string account = trimmed_text(credentials.user);
    if (account.empty()) co_return refuse(ctx, "No account name given.");
    const std::string host = trimmed_text(server.host);
    // A host typed with its scheme is used as it stands, and the site's port is then not added.
    if (cloud_names_scheme(host)) {
      url = host;
    } else if (!host.empty()) {
      url = server.port != 0 && server.port != 443
                ? fmt::format("https://{}:{}/", host, server.port)
                : fmt::format("https://{}/", host);
    } else if (!host_label_valid(account)) {
      co_return refuse(ctx,
                       "The account name can't be part of a server address; enter the "
                       "endpoint instead.");
    } else {
      url = fmt::format("https://{}.{}/", account, kFilesEndpointDomain);
    }
    // Parsing the finished URL catches a bad host or port now, with a clear message, rather than
    // at the first request.
    if (auto parsed = detail::parse_http_url(url); !parsed) {
      co_return refuse(ctx, fmt::format("Invalid endpoint {}: {}", url, parsed.error()));
    }
    auth = AzureSharedKey{account, std::move(*key)};
  }
  if (first_path_piece(url) != share) url = azure_append_path_segments(url, {share});

  share_ = share;
  // Stored last, once nothing can be refused any more, so a set connection_ has a complete URL and
  // sign-in.
  connection_ = AzureFilesConnection{std::move(url), std::move(auth)};
  co_return CommandResult::Ok;
}

// Lists at most one item of the share's root to prove the sign-in.
Task<CommandResult> AzureFilesBackend::sign_in(const CommandContext& ctx) {
  const std::string& share = share_;
  cloud_log_opening(ctx, cloud_loggable_url(connection_->base_url));

  const AzureFilesTarget target{http_client(), connection_->base_url, &connection_->auth};
  // The empty segment list addresses the share's root folder.
  HttpRequest probe = azurefiles_sign_request(
      target, "GET", {}, {{"restype", "directory"}, {"comp", "list"}, {"maxresults", "1"}}, {}, {});
  auto reply = co_await cloud_send_request(ctx, std::move(probe));
  if (!reply) co_return reply.error();
  // Handled ahead of the general status check so that the message can name the share; that check
  // also takes the reply over, after which its error code can't be read here.
  if (reply->status() == 404) {
    co_return refuse(ctx,
                     fmt::format("Share {} not found ({}).", share, azurefiles_error_code(*reply)));
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) {
    // The hint about the credentials is added for a final failure only; other results are passed
    // on without blaming the key.
    if (checked.error() == CommandResult::FailedFinal) {
      cloud_log_error(ctx, "Sign-in failed. Check the account name and key, or the SAS URL.");
    }
    co_return checked.error();
  }
  send_log(ctx, LogKind::Status, fmt::format("Connected to share {}", share));
  co_return CommandResult::Ok;
}

Task<CloudResult<std::vector<DirEntry>>> AzureFilesBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  std::vector<DirEntry> entries;
  const auto segments = azurefiles_encode_path(folder, std::nullopt);
  auto send = [&](const std::optional<std::string>& marker) -> Task<CloudResult<HttpReply>> {
    std::vector<std::pair<std::string, std::string>> query = {
        {"restype", "directory"}, {"comp", "list"}, {"include", "Timestamps"}};
    if (marker) query.emplace_back("marker", *marker);
    // Each page needs a newly signed request because the marker changes the query.
    HttpRequest page = request("GET", segments, query, {}, {});
    co_return co_await cloud_send_checked(ctx, std::move(page));
  };
  // Both lambdas refer to locals of this coroutine, which stay alive because the walk is awaited
  // to its end here.
  auto read = [&](const pugi::xml_node& root) { return azurefiles_read_entries(root, entries); };
  auto walked =
      co_await azure_walk_listing(ctx, send, read, "The server's listing reply couldn't be read");
  // A failure on a later page drops the entries already read, so a partial listing is not returned
  // as a complete one.
  if (!walked) co_return std::unexpected(walked.error());
  co_return entries;
}

}  // namespace quillon::engine::cloud::azure
