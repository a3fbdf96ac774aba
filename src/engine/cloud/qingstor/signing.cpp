// QingStor requests: URLs, the string to sign and its HMAC, and the request built, sent and its
// failure read.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/qingstor/qingstor.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/service_error.hpp"

namespace quillon::engine::cloud::qingstor {

namespace {

// "localhost", or an IPv4 or IPv6 address (brackets around it removed).
bool host_takes_no_zone(std::string_view host) {
  if (host == "localhost") return true;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // inet_pton reads a null-terminated string, which a string_view doesn't promise, hence the copy.
  // The brackets must be gone by now: "[::1]" is tried as "::1". The 16-byte buffer below fits
  // either result, as an IPv6 address is the longer of the two.
  const std::string text(host);
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// The value of the first header of that name (any letter case), trimmed; empty when none.
std::string first_header(const QingStorPairs& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (core::ascii_iequals(key, name)) return std::string(core::trim_unicode_whitespace(value));
  }
  return {};
}

}  // namespace

std::string qingstor_url_path(std::string_view bucket, std::string_view key) {
  if (bucket.empty()) return "/";
  // With false the encoder also escapes slashes, so a bucket stays one path segment. The key below
  // is encoded with true and keeps them: "photos" and "a/b c.txt" give "/photos/a/b%20c.txt".
  if (key.empty()) return "/" + s3_uri_encode(bucket, false);
  return fmt::format("/{}/{}", s3_uri_encode(bucket, false), s3_uri_encode(key, true));
}

std::string qingstor_url(const QingStorEndpoint& endpoint, std::string_view bucket,
                         std::string_view key, const QingStorPairs& query) {
  std::string url =
      bucket.empty() || endpoint.zone.empty() || host_takes_no_zone(endpoint.host)
          ? fmt::format("{}://{}{}", endpoint.scheme, endpoint.host, endpoint.port_text)
          : fmt::format("{}://{}.{}{}", endpoint.scheme, endpoint.zone, endpoint.host,
                        endpoint.port_text);
  url += qingstor_url_path(bucket, key);
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    // Names are appended as they are, so callers must pass names that need no encoding. The pairs
    // {"part_number", "0"} and {"upload_id", "x"} become "?part_number=0&upload_id=x", while
    // {"uploads", ""} becomes just "?uploads".
    url += query[i].first;
    if (!query[i].second.empty()) url += "=" + s3_uri_encode(query[i].second, false);
  }
  return url;
}

std::string qingstor_canonical_resource(std::string_view path, const QingStorPairs& query) {
  std::vector<std::string> signed_params;
  for (const auto& [name, value] : query) {
    if (!qingstor_is_signed_subresource(name)) continue;
    // The value is signed in its plain form, although qingstor_url encodes it for the URL. The
    // path passed in stays as qingstor_url_path encoded it.
    signed_params.push_back(value.empty() ? name : fmt::format("{}={}", name, value));
  }
  std::string out(path);
  if (signed_params.empty()) return out;
  // Sorting makes the signed text independent of the order in which the caller listed the query;
  // the URL itself keeps the list order.
  std::sort(signed_params.begin(), signed_params.end());
  for (std::size_t i = 0; i < signed_params.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += signed_params[i];
  }
  return out;
}

std::string qingstor_string_to_sign(std::string_view method, const QingStorPairs& headers,
                                    std::string_view canonical_resource) {
  std::vector<std::pair<std::string, std::string>> signed_headers;
  for (const auto& [name, value] : headers) {
    if (qingstor_is_signed_header(name)) {
      signed_headers.emplace_back(core::ascii_lower(name),
                                  std::string(core::trim_unicode_whitespace(value)));
    }
  }
  // Runs after the names are lower-cased, so letter case doesn't affect the order. Headers with
  // equal names are ordered by value.
  std::sort(signed_headers.begin(), signed_headers.end());
  // An absent header still takes its line, empty, so the fields keep their positions. A GET with
  // only a Date starts as "GET", two empty lines, then the date.
  std::string out =
      fmt::format("{}\n{}\n{}\n{}\n", method, first_header(headers, "content-md5"),
                  first_header(headers, "content-type"), first_header(headers, "date"));
  for (const auto& [name, value] : signed_headers)
    fmt::format_to(std::back_inserter(out), "{}:{}\n", name, value);
  out += canonical_resource;
  return out;
}

std::string qingstor_authorization(std::string_view access_key_id,
                                   std::string_view secret_access_key,
                                   std::string_view string_to_sign) {
  // The secret is the HMAC key and the text its message; swapping the two gives another signature.
  return fmt::format("QS {}:{}", access_key_id,
                     base64_encode(hmac_sha256(secret_access_key, string_to_sign)));
}

Task<CloudResult<HttpRequest>> QingStorBackend::build_request(const CommandContext& ctx,
                                                              QingStorRequest request) {
  // Without a client nothing is sent and nothing is logged.
  if (!is_connected()) co_return std::unexpected(CommandResult::TimedOut);
  auto client = connected_client(ctx);
  if (!client) co_return std::unexpected(client.error());
  const QingStorSettings& s = settings_;
  HttpRequest http = (*client)->request(
      request.method, qingstor_url(s.endpoint, request.bucket, request.key, request.query));
  // The caller's headers come first in the list, and first_header takes the first match, so a
  // Content-Type given by the caller is the one that gets signed.
  QingStorPairs headers = std::move(request.headers);
  // The date goes into the same list that is sent and signed below. Reading the clock a second
  // time for the signature could give a different text.
  headers.emplace_back("Date", http_date_text(std::chrono::system_clock::now()));
  if (auto* bytes = std::get_if<QingStorBytes>(&request.body)) {
    headers.emplace_back("Content-Type", bytes->content_type);
    http.body(std::string_view(bytes->data));
  } else if (auto* section = std::get_if<LocalFileRange>(&request.body)) {
    headers.emplace_back("Content-Type", "application/octet-stream");
    // Attaching comes before signing and sending, so a range that can't be attached ends the
    // request here with its own category.
    auto attached = co_await cloud_attach_file_range(ctx, http, *section);
    if (!attached) co_return std::unexpected(attached.error());
  }
  for (const auto& [name, value] : headers) http.header(name, value);
  // Without an access key id the request goes out with no Authorization header at all, which is
  // how anonymous access works.
  if (!s.access_key_id.empty()) {
    // Built from the same bucket, key and query as the URL, so the two agree. The zone and host
    // aren't part of the signed text.
    const std::string resource =
        qingstor_canonical_resource(qingstor_url_path(request.bucket, request.key), request.query);
    http.sensitive_header(
        "Authorization",
        qingstor_authorization(s.access_key_id, s.secret_access_key.view(),
                               qingstor_string_to_sign(request.method, headers, resource)));
  }
  co_return std::move(http);
}

Task<CloudResult<HttpReply>> QingStorBackend::send(const CommandContext& ctx,
                                                   QingStorRequest request) {
  auto built = co_await build_request(ctx, std::move(request));
  if (!built) co_return std::unexpected(built.error());
  auto reply = co_await cloud_send_request(ctx, std::move(*built));
  if (!reply) co_return std::unexpected(reply.error());
  // Only this range counts as success, so callers that get a reply needn't check its status again.
  if (reply->status() >= 200 && reply->status() <= 299) co_return std::move(*reply);
  co_return std::unexpected(co_await cloud_report_json_error(ctx, std::move(*reply)));
}

Task<CommandResult> QingStorBackend::send_discard(const CommandContext& ctx,
                                                  QingStorRequest request) {
  auto reply = co_await send(ctx, std::move(request));
  // The status was already judged in send, so holding a reply at all means success.
  co_return reply ? CommandResult::Ok : reply.error();
}

}  // namespace quillon::engine::cloud::qingstor
