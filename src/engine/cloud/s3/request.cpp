// S3 requests: addressing, signing, sending with bucket-region discovery, and the pieces of
// request and reply text every operation shares.
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cmath>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/s3/s3.hpp"

namespace quillon::engine::cloud::s3 {

namespace asio = boost::asio;

namespace {

// Turns an S3Request into a signed HTTP request, sends it, and sorts the outcome into a reply or a
// CommandResult. s3_prepare_request first hashes the body, because the hash is part of what is
// signed, then s3_build_request picks the bucket's region and signs, and the body is attached
// last. s3_send_request repeats that whole path when switch_region learns a new region from the
// reply, and s3_send_checked adds the error report. The map of bucket regions, guarded by its
// mutex, is the state that links one request to the next.
bool virtual_host_bucket(std::string_view bucket) {
  if (bucket.empty()) return false;
  for (char c : bucket) {
    // A dot is refused because it would add a host label, which a wildcard TLS certificate for the
    // endpoint does not cover. A bucket such as "my.photos" therefore goes into the path instead.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A region may become part of a host name only as one label.
bool valid_region_label(std::string_view region) { return host_label_valid(region); }

}  // namespace

// The signature covers the host, so a redirect followed by the client itself would arrive at
// another host with a signature that no longer fits.
std::expected<HttpClientPtr, std::string> s3_build_http_client(const core::Options& options,
                                                               const core::Server& site) {
  auto builder = cloud_http_client_builder(options, site);
  if (!builder) return std::unexpected(builder.error());
  return std::move(*builder).redirect_policy(RedirectPolicy::none()).build();
}

void s3_push_query(S3Request& request, std::string_view name, std::string_view value) {
  request.query.emplace_back(std::string(name), std::string(value));
}

S3Request s3_request_with_body(S3Request request, S3Body body) {
  request.body = std::move(body);
  return request;
}

S3WireRequest s3_wire_request(const S3Config& config, std::string_view region,
                              const S3Request& request, std::string_view payload_hash,
                              std::chrono::system_clock::time_point now) {
  const std::string base =
      config.aws_host ? fmt::format("s3.{}.{}", region, kAwsDomain) : config.host;
  std::string host;
  std::string path;
  // An empty bucket fails virtual_host_bucket, so requests to the service root take the path
  // branch and end up with "/".
  if (!config.force_path_style && virtual_host_bucket(request.bucket)) {
    host = fmt::format("{}.{}", request.bucket, base);
    path = "/" + s3_uri_encode(request.key, true);
  } else {
    host = base;
    if (request.bucket.empty()) {
      path = "/";
    } else if (request.key.empty()) {
      path = "/" + s3_uri_encode(request.bucket, false);
    } else {
      path = fmt::format("/{}/{}", s3_uri_encode(request.bucket, false),
                         s3_uri_encode(request.key, true));
    }
  }
  // The same encoded query goes into the URL and into the signature. Encoding it separately for
  // each could make them differ, and the server would reject the request.
  const std::string query = sigv4_canonical_query(request.query);
  S3WireRequest out;
  out.url =
      fmt::format("{}://{}{}{}{}", config.scheme, host, path, query.empty() ? "" : "?", query);
  // Room for the date, the payload hash, a token, "host" and the signature.
  out.headers.reserve(request.headers.size() + 5);
  out.headers.assign(request.headers.begin(), request.headers.end());
  // An anonymous request carries only the caller's headers. The payload hash and the time play no
  // part in it.
  if (config.anonymous) return out;

  const std::string amz_date = sigv4_amz_date(now);
  out.headers.emplace_back("x-amz-date", amz_date);
  out.headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  // The token joins the headers before signing, so the signature covers it along with the date and
  // the payload hash.
  if (!config.session_token.empty()) {
    out.headers.emplace_back("x-amz-security-token", config.session_token);
  }
  // The headers go to the signature and come back with "host" dropped again (the client sends
  // the URL's): no copy of each is made for it.
  SigV4Request signing{request.method, path, query, std::move(out.headers), payload_hash};
  // "host" has to be the last header added here, because pop_back below removes whatever stands at
  // the end.
  signing.headers.emplace_back("host", host);
  auto signature = sigv4_authorization(signing, {config.access_key_id, config.secret_access_key},
                                       region, "s3", amz_date);
  out.headers = std::move(signing.headers);
  out.headers.pop_back();
  out.headers.emplace_back("Authorization", std::move(signature.header));
  return out;
}

S3Request s3_add_object_headers(S3Request request, const S3Config& config,
                                std::optional<core::FileTime> modified) {
  // Settings left empty add no header, so the server's own defaults apply to them.
  auto add = [&request](std::string_view name, const std::string& value) {
    if (!value.empty()) request.headers.emplace_back(name, value);
  };
  add("x-amz-storage-class", config.storage_class);
  add("x-amz-acl", config.acl);
  add("x-amz-server-side-encryption", config.server_side_encryption);
  // The key id belongs to KMS encryption alone; with "AES256", for example, a configured key id is
  // not sent.
  if (config.server_side_encryption == "aws:kms") {
    add("x-amz-server-side-encryption-aws-kms-key-id", config.sse_kms_key_id);
  }
  // S3 keeps x-amz-meta-* headers with the object. This one is read back on download as the file's
  // modification time.
  if (modified) add("x-amz-meta-mtime", cloud_mtime_text(*modified));
  return request;
}

// A plain text search, not an XML parse: entities stay undecoded, and an opening tag with
// attributes is not found. In "<Code>SlowDown</Code>" the text starts at 6 and the closing tag is
// at 14, which gives the 8 characters between.
std::optional<std::string> xml_tag_text(std::string_view body, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = body.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(from, end - from));
}

// The code in the body outranks the status, since S3 uses one status for quite different
// conditions. A 403 with "AccessDenied" gives Failed, while a 403 with an empty body falls through
// to the status checks and gives FailedFinal. A body without a Code is logged by status alone,
// even if it has a Message.
CommandResult s3_report_error(const CommandContext& ctx, std::uint16_t status,
                              std::string_view body) {
  const std::string code = xml_tag_text(body, "Code").value_or("");
  const std::string message = xml_tag_text(body, "Message").value_or("");
  std::string detail;
  if (!code.empty()) {
    detail = fmt::format(": {}{}{}", code, message.empty() ? "" : " - ", message);
  }
  const auto reason = http_status_reason(status);
  cloud_log_error(ctx, fmt::format("The server returned {} {}{}", status,
                                   reason ? *reason : "<unknown status code>", detail));
  // These codes describe passing conditions on the server, so they share a result with 429 and the
  // 5xx statuses. "RequestTimeout" needs its place here because S3 sends it with status 400.
  if (code == "SlowDown" || code == "InternalError" || code == "RequestTimeout") {
    return CommandResult::TimedOut;
  }
  // These concern the credentials or the clock used for signing, so the same request sent again
  // would meet the same refusal.
  if (code == "ExpiredToken" || code == "InvalidToken" || code == "InvalidAccessKeyId" ||
      code == "RequestTimeTooSkewed" || code == "SignatureDoesNotMatch") {
    return CommandResult::FailedFinal;
  }
  if (code == "InvalidObjectState") {
    cloud_log_error(ctx, "This object is archived (for example in Glacier); restore it first.");
    return CommandResult::Failed;
  }
  if (code == "AccessDenied" || code == "AllAccessDisabled") return CommandResult::Failed;
  if (status == 401 || status == 403) return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) return CommandResult::TimedOut;
  return CommandResult::Failed;
}

std::string s3_decode_listing_name(bool url_encoded, std::string_view text) {
  if (!url_encoded) return std::string(text);
  std::string plus_as_space(text);
  // The plus signs are replaced before the percent decoding, so that an encoded plus survives:
  // "a+b%2Bc" becomes "a b%2Bc" and then "a b+c". In the other order both would turn into spaces.
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  return core::percent_decode_lossy(plus_as_space);
}

bool s3_visible_ascii(std::string_view text) {
  for (char c : text) {
    // Bytes above 127 are refused whether char is signed or not: as negative values they fall
    // below 32, as positive ones they exceed 126. Tabs and line breaks are refused as well, and
    // empty text passes.
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The backend's request path

std::string S3Backend::s3_region_for_bucket(std::string_view bucket) const {
  // The result is a copy, so it stays valid after the lock is released even if another request
  // changes the entry.
  std::lock_guard lock(regions_mutex_);
  if (auto found = bucket_regions_.find(std::string(bucket)); found != bucket_regions_.end()) {
    return found->second;
  }
  return config_.region;
}

void S3Backend::remember_region(std::string_view bucket, std::string_view region) {
  std::lock_guard lock(regions_mutex_);
  // A later discovery overwrites an earlier one, so a bucket has at most one remembered region.
  bucket_regions_[std::string(bucket)] = std::string(region);
}

// The region is looked up on every build, which is how a request built again after remember_region
// gets the new host and signature.
std::expected<HttpRequest, CommandResult> S3Backend::s3_build_request(
    const S3Request& request, std::string_view payload_hash,
    std::optional<std::chrono::system_clock::time_point> at) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::unexpected(CommandResult::TimedOut);
  const std::string region = s3_region_for_bucket(request.bucket);
  auto wire = s3_wire_request(config_, region, request, payload_hash,
                              at.value_or(std::chrono::system_clock::now()));
  // The URL is put together from site settings as well as encoded parts, so it is checked as a
  // whole before the client gets it.
  if (!boost::urls::parse_uri(wire.url)) return std::unexpected(CommandResult::Failed);
  HttpRequest http = client->request(request.method, std::move(wire.url));
  for (const auto& [name, value] : wire.headers) http.header(name, value);
  return http;
}

// Gives the value for x-amz-content-sha256: a fixed hash for no body, the real hash for bytes in
// memory, and for a file range either its digest or the marker below.
Task<CloudResult<std::string>> S3Backend::payload_hash(const CommandContext& ctx,
                                                       const S3Body& body) {
  if (std::holds_alternative<std::monostate>(body)) co_return std::string(kEmptyPayloadSha256);
  if (const auto* bytes = std::get_if<std::string>(&body)) co_return sha256_hex(*bytes);
  const auto& range = std::get<LocalFileRange>(body);
  // S3 accepts this literal in place of a hash. It spares reading the file once for the digest and
  // again for sending, at the price of a signature that does not cover the content.
  if (!config_.hash_file_payloads) co_return std::string("UNSIGNED-PAYLOAD");
  co_return co_await cloud_local_digest(ctx, range.path.string(), range.offset, range.length,
                                        crypto::DigestAlgorithm::Sha256);
}

Task<CloudResult<HttpRequest>> S3Backend::s3_prepare_request(const CommandContext& ctx,
                                                             const S3Request& request) {
  auto hash = co_await payload_hash(ctx, request.body);
  if (!hash) co_return std::unexpected(hash.error());
  auto built = s3_build_request(request, *hash);
  if (!built) co_return std::unexpected(built.error());
  if (const auto* bytes = std::get_if<std::string>(&request.body)) {
    built->body(std::string_view(*bytes));
  } else if (const auto* range = std::get_if<LocalFileRange>(&request.body)) {
    auto attached = co_await cloud_attach_file_range(ctx, *built, *range);
    if (!attached) co_return std::unexpected(attached.error());
  }
  co_return std::move(*built);
}

// A region equal to the one already used does not count as a switch, since sending again would
// only repeat the same answer. For a 301 the header alone decides and the body stays unread, so
// the caller can still use the reply when this returns false.
Task<CloudResult<bool>> S3Backend::switch_region(const CommandContext& ctx, std::string_view bucket,
                                                 HttpReply& reply) {
  const std::string used = s3_region_for_bucket(bucket);
  std::string named;
  if (reply.status() == 301) {
    const auto header = reply.header("x-amz-bucket-region");
    if (!header || !s3_visible_ascii(*header) || *header == used) co_return false;
    named = std::string(*header);
  } else if (reply.status() == 400) {
    // Reading the body uses up the reply, so from here on the caller can't be handed it back. That
    // is why a 400 of another kind is reported here and returned as an error instead of false.
    auto body = co_await cloud_read_body(std::move(reply), ctx);
    if (!body) co_return std::unexpected(body.error());
    const auto region = xml_tag_text(*body, "Region");
    if (body->find("AuthorizationHeaderMalformed") == std::string::npos || !region ||
        *region == used) {
      co_return std::unexpected(s3_report_error(ctx, 400, *body));
    }
    named = *region;
  } else {
    co_return false;
  }
  // The name comes from the server and becomes part of the next host name. A value with dots, such
  // as "eu-west-1.example", could lead the request to a different domain, so it is checked before
  // it is remembered.
  if (!valid_region_label(named)) {
    cloud_log_error(ctx, fmt::format("The server named an invalid region {}", named));
    co_return std::unexpected(CommandResult::Failed);
  }
  send_log(ctx, LogKind::Status,
           fmt::format("Bucket {} is in region {}, switching to it", bucket, named));
  remember_region(bucket, named);
  co_return true;
}

Task<CloudResult<HttpReply>> S3Backend::s3_send_request(const CommandContext& ctx,
                                                        const S3Request& request) {
  for (int attempts = 1;; ++attempts) {
    // Each round prepares the request afresh, because host and signature depend on the region and
    // a file body has to be opened again at its offset.
    auto built = co_await s3_prepare_request(ctx, request);
    if (!built) co_return std::unexpected(built.error());
    auto reply = co_await cloud_send_request(ctx, std::move(*built));
    if (!reply) co_return std::unexpected(reply.error());
    // The first two replies may each cause a switch, and the third is returned as it is, so
    // servers that keep naming other regions can't cause an endless loop. Without a bucket there
    // is nothing to remember a region for.
    if (attempts > 2 || request.bucket.empty()) co_return reply;
    auto switched = co_await switch_region(ctx, request.bucket, *reply);
    if (!switched) co_return std::unexpected(switched.error());
    if (!*switched) co_return reply;
  }
}

Task<CommandResult> S3Backend::read_error_reply(const CommandContext& ctx, HttpReply reply) {
  // The status is taken before the reply is moved into the body reader. If the body can't be read,
  // the report falls back on the status alone.
  const std::uint16_t status = reply.status();
  auto body = co_await cloud_read_body(std::move(reply), ctx);
  co_return s3_report_error(ctx, status, body ? *body : std::string());
}

// On success the body is still unread and belongs to the caller. On failure it has been consumed
// and logged, and only the category is left.
Task<CloudResult<HttpReply>> S3Backend::s3_send_checked(const CommandContext& ctx,
                                                        const S3Request& request) {
  auto reply = co_await s3_send_request(ctx, request);
  if (!reply) co_return reply;
  const std::uint16_t status = reply->status();
  if (status >= 200 && status <= 299) co_return reply;
  co_return std::unexpected(co_await read_error_reply(ctx, std::move(*reply)));
}

}  // namespace quillon::engine::cloud::s3
