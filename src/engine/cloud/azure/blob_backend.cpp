#include "engine/cloud/azure/blob_backend.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/azure/common.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::azure {

namespace {

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_whitespace(text));
}

std::string trim_slashes(std::string text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

// The index of the first "/" of the path of an absolute URL text (its length when the URL has
// no path), and where the path ends.
std::pair<std::size_t, std::size_t> path_bounds(std::string_view url) {
  const std::size_t authority = url.size() - cloud_split_address(url).rest.size();
  const std::size_t start = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t end = std::min(url.find_first_of("?#", start), url.size());
  return {start, end};
}

// The non-empty pieces of a URL path, as written.
std::vector<std::string> path_pieces(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

CommandResult fail_connect(const CommandContext& ctx, std::string text) {
  cloud_log_error(ctx, std::move(text));
  return CommandResult::FailedFinal;
}

}  // namespace

std::optional<std::uint64_t> azureblob_block_size(std::uint64_t size, std::uint64_t chunk_size) {
  constexpr std::uint64_t kMaxBlocks = 50000;
  constexpr std::uint64_t kMiB = 1048576;
  constexpr std::uint64_t kLargestBlock = 4000 * kMiB;
  const std::uint64_t block =
      cloud_growing_part_size(size, std::max(chunk_size, kMiB), kMaxBlocks, kLargestBlock);
  if (block > kLargestBlock) return std::nullopt;
  return block;
}

std::string azureblob_block_id(std::uint64_t index, std::uint64_t nonce) {
  unsigned char raw[16];
  for (int k = 0; k < 8; ++k) {
    raw[k] = static_cast<unsigned char>(index >> (56 - 8 * k));
    raw[8 + k] = static_cast<unsigned char>(nonce >> (8 * k));
  }
  return core::base64_encode(std::span<const std::uint8_t>(raw));
}

// The endpoint, container and sign-in (account key, SAS URL or none) of the site.
Task<CommandResult> AzureBlobBackend::configure(const CommandContext& ctx) {
  const core::Server& server = site();
  const core::Credentials& credentials = this->credentials();
  const std::string account = trimmed(credentials.user);
  container_ = trim_slashes(trimmed(core::server_get_extra_setting(server, "container")));
  chunk_size_ = std::min<std::uint64_t>(site_setting_mib(server, "chunk_size", 4), 4194304000);
  access_tier_ = trimmed(core::server_get_extra_setting(server, "access_tier"));
  const std::string markers = trimmed(core::server_get_extra_setting(server, "directory_markers"));
  directory_markers_ = !(markers == "0" || markers == "false");

  std::string endpoint;
  AzureAuth auth = AzureAnonymous{};
  const std::string sas_url = trimmed(core::server_get_extra_setting(server, "sas_url"));
  if (!sas_url.empty()) {
    auto parsed = detail::parse_http_url(sas_url);
    if (!parsed) co_return fail_connect(ctx, fmt::format("Invalid SAS URL: {}", parsed.error()));
    const auto [path_start, path_end] = path_bounds(sas_url);
    std::string_view query;
    if (path_end < sas_url.size() && sas_url[path_end] == '?') {
      query = std::string_view(sas_url).substr(path_end + 1);
      query = query.substr(0, query.find('#'));
    }
    if (query.find("sig=") == std::string_view::npos) {
      co_return fail_connect(ctx, "The SAS URL has no signature (sig=…) in its query string.");
    }
    const auto pieces =
        path_pieces(std::string_view(sas_url).substr(path_start, path_end - path_start));
    const bool local = azureblob_endpoint_is_local(sas_url);
    endpoint = sas_url.substr(0, path_start) + "/";
    if (local && !pieces.empty()) endpoint = azure_append_path_segments(endpoint, {}) + pieces[0];
    const std::size_t container_index = local ? 1 : 0;
    if (pieces.size() > container_index) {
      const std::string& named = pieces[container_index];
      if (!container_.empty() && container_ != named) {
        co_return fail_connect(
            ctx, fmt::format("The SAS URL is for the container {}, but this site opens {}.", named,
                             container_));
      }
      container_ = named;
    }
    auth = AzureSas{std::string(query)};
  } else {
    std::string host = trimmed(server.host);
    while (!host.empty() && host.back() == '/') host.pop_back();
    std::string text;
    if (host.empty()) {
      if (account.empty()) {
        co_return fail_connect(ctx, "Enter the storage account name, an endpoint or a SAS URL.");
      }
      if (!host_label_valid(account)) {
        co_return fail_connect(ctx,
                               "The account name can't be part of a server address; "
                               "enter the endpoint instead.");
      }
      text = fmt::format("https://{}.{}/", account, kBlobEndpointDomain);
    } else if (cloud_names_scheme(host)) {
      text = host;
    } else {
      const std::string_view name = std::string_view(host).substr(0, host.find_first_of(":/"));
      const bool plain = name == "localhost" || name.starts_with("127.");
      text = fmt::format("{}://{}", plain ? "http" : "https", host);
    }
    auto parsed = detail::parse_http_url(text);
    if (!parsed) {
      co_return fail_connect(ctx, fmt::format("Invalid endpoint {}: {}", host, parsed.error()));
    }
    auto [path_start, path_end] = path_bounds(text);
    std::string path = text.substr(path_start, path_end - path_start);
    std::string origin = text.substr(0, path_start);
    if (!host.empty() && !cloud_names_scheme(host)) {
      const std::string_view authority = cloud_split_address(origin).rest;
      const std::size_t bracket = authority.rfind(']');
      const bool has_port = authority.find(':', bracket == std::string_view::npos ? 0 : bracket) !=
                            std::string_view::npos;
      if (!has_port && server.port != 0 && server.port != 443) {
        origin += fmt::format(":{}", server.port);
      }
    }
    if (path.empty()) path = "/";
    endpoint = origin + path;
    if (azureblob_endpoint_is_local(endpoint) && path == "/" && !account.empty()) {
      endpoint = azure_append_path_segments(endpoint, {account});
    }

    const std::string_view key_text = core::trim_unicode_whitespace(credentials.password);
    if (!key_text.empty()) {
      if (account.empty()) {
        co_return fail_connect(ctx,
                               "Enter the storage account name that goes with the account key.");
      }
      auto key = azure_decode_account_key(key_text);
      if (!key) {
        co_return fail_connect(ctx,
                               "The account key isn't valid base64. Copy it again from the "
                               "storage account's access keys.");
      }
      auth = AzureSharedKey{account, std::move(*key)};
    }
  }

  endpoint_ = std::move(endpoint);
  auth_ = std::move(auth);
  co_return CommandResult::Ok;
}

// Lists at most one container or blob to prove the sign-in.
Task<CommandResult> AzureBlobBackend::sign_in(const CommandContext& ctx) {
  const std::string account = trimmed(credentials().user);
  cloud_log_opening(ctx, cloud_loggable_url(endpoint_));
  if (std::holds_alternative<AzureSas>(auth_)) {
    send_log(ctx, LogKind::Status, "Using shared access signature");
  } else if (std::holds_alternative<AzureAnonymous>(auth_)) {
    send_log(ctx, LogKind::Status, "No account key or SAS URL given, using anonymous access");
  } else {
    send_log(ctx, LogKind::Status, fmt::format("Using the account key of {}", account));
  }

  auto request = new_request(ctx, "GET", blob_url({container_, ""}));
  if (!request) co_return request.error();
  if (!container_.empty()) request->query("restype", "container");
  request->query("comp", "list").query("maxresults", "1");
  auto reply = co_await send(ctx, std::move(*request));
  if (!reply) co_return reply.error();
  const std::uint16_t status = reply->status();
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) {
    if (status == 401 || status == 403) {
      cloud_log_error(ctx,
                      "Sign-in failed. Check the account name and key, or the SAS URL (it needs "
                      "list permission and must not have expired).");
    } else if (status == 404 && !container_.empty()) {
      cloud_log_error(ctx, fmt::format("Container {} doesn't exist.", container_));
    }
    co_return checked.error();
  }
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

CloudResult<HttpRequest> AzureBlobBackend::new_request(const CommandContext& ctx,
                                                       std::string method, std::string url) {
  auto client = connected_client(ctx);
  if (!client) return std::unexpected(client.error());
  return (*client)->request(std::move(method), std::move(url));
}

Task<CloudResult<HttpReply>> AzureBlobBackend::send(const CommandContext& ctx,
                                                    HttpRequest request) {
  auto prepared = azureblob_sign_request(auth_, ctx, std::move(request));
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return co_await cloud_send_request(ctx, std::move(*prepared));
}

Task<CloudResult<HttpReply>> AzureBlobBackend::send_checked(const CommandContext& ctx,
                                                            HttpRequest request) {
  auto reply = co_await send(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_check_status(std::move(*reply), ctx);
}

std::string AzureBlobBackend::blob_url(const ObjectAddress& object) const {
  return azureblob_blob_url(endpoint_, object.bucket, object.key);
}

Task<CommandResult> AzureBlobBackend::read_error_reply(const CommandContext& ctx, HttpReply reply) {
  co_return co_await cloud_status_failure(std::move(reply), ctx);
}

}  // namespace quillon::engine::cloud::azure
