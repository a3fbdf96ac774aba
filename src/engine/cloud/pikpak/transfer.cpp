// PikPak transfers: downloads from the link a file's details name (checked, then fetched with
// the client identity alone, resumed through the local end), and uploads that hash the file,
// create it on the drive and, unless the service already holds the content, send it to the
// bucket the create reply names: in one request below the cut-off, else in parts. A file of the
// same name is replaced only once the new one is whole.
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <pugixml.hpp>

#include "core/percent.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/pikpak/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/signing.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::pikpak {

namespace {

bool bucket_text_usable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

std::string details_text(const json& details, const char* name) {
  return json_text_member(details, name).value_or("");
}

}  // namespace

// --- Bucket pieces -----------------------------------------------------------------------

std::optional<BucketAddress> pikpak_bucket_address(const json& details, std::string_view api_host,
                                                   std::string_view storage,
                                                   std::string_view query) {
  const std::string bucket = details_text(details, "bucket");
  const std::string key = details_text(details, "key");
  std::string endpoint = details_text(details, "endpoint");
  if (endpoint.empty()) endpoint = storage;
  if (bucket.empty() || key.empty() || !bucket_text_usable(bucket) ||
      !bucket_text_usable(endpoint)) {
    return std::nullopt;
  }
  BucketAddress out;
  const std::string encoded = s3_uri_encode(key, true);
  if (cloud_names_plain_http(api_host)) {
    out.path = "/" + bucket + "/" + encoded;
    out.url = std::string(api_host) + out.path;
  } else {
    out.path = "/" + encoded;
    out.url = fmt::format("https://{}.{}{}", bucket, endpoint, out.path);
  }
  if (!query.empty()) out.url += "?" + std::string(query);
  const auto parsed = boost::urls::parse_absolute_uri(out.url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  out.host = std::string(parsed->encoded_host());
  if (parsed->has_port()) out.host += ":" + std::string(parsed->port());
  return out;
}

std::vector<std::pair<std::string, std::string>> pikpak_bucket_headers(const json& details,
                                                                       std::string_view method,
                                                                       const BucketAddress& address,
                                                                       std::string_view query,
                                                                       std::string_view amz_date) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"host", address.host},
      {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
      {"x-amz-date", std::string(amz_date)}};
  const std::string token = details_text(details, "security_token");
  if (!token.empty()) headers.emplace_back("x-amz-security-token", token);
  std::string canonical_query;
  for (const auto& piece : pikpak_canonical_query_pieces(query)) {
    if (!canonical_query.empty()) canonical_query += "&";
    canonical_query += piece;
  }
  const std::string id = details_text(details, "access_key_id");
  const std::string secret = details_text(details, "access_key_secret");
  const SigV4Request request{method, address.path, canonical_query, headers, "UNSIGNED-PAYLOAD"};
  const auto signature = sigv4_authorization(request, {id, secret}, "pikpak", "s3", amz_date);
  headers.erase(headers.begin());  // the client writes Host itself
  headers.emplace_back("Authorization", signature.header);
  return headers;
}

std::optional<std::string> pikpak_upload_id(std::string_view text) {
  auto xml = cloud_parse_xml_reply(text);
  if (!xml) return std::nullopt;
  const pugi::xml_node upload = xml->root().child("UploadId");
  if (!upload) return std::nullopt;
  std::string id = upload.text().get();
  if (id.empty()) return std::nullopt;
  return id;
}

std::string pikpak_completion_body(const std::vector<std::string>& etags) {
  std::string body = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i) {
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1,
                        cloud_xml_escape(etags[i]));
  }
  return body + "</CompleteMultipartUpload>";
}

Task<CloudResult<HttpRequest>> PikPakBackend::bucket_builder(const CommandContext& ctx,
                                                             const json& details,
                                                             std::string_view method,
                                                             std::string_view query) {
  const auto address = pikpak_bucket_address(details, api_host_, hosts_.storage, query);
  if (!address) {
    cloud_log_error(ctx, "PikPak sent upload details that can't be used.");
    co_return std::unexpected(CommandResult::Failed);
  }
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  HttpRequest request = client->request(std::string(method), address->url);
  // The bucket checks the time against its own clock.
  const std::string amz_date = sigv4_amz_date(std::chrono::system_clock::now());
  for (const auto& [name, value] :
       pikpak_bucket_headers(details, method, *address, query, amz_date)) {
    if (name == "Authorization" || name == "x-amz-security-token") {
      request.sensitive_header(name, value);
    } else {
      request.header(name, value);
    }
  }
  co_return std::move(request);
}

Task<CloudResult<HttpReply>> PikPakBackend::bucket_request(const CommandContext& ctx,
                                                           const json& details,
                                                           std::string_view method,
                                                           std::string_view query,
                                                           std::optional<std::string> text) {
  auto request = co_await bucket_builder(ctx, details, method, query);
  if (!request) co_return std::unexpected(request.error());
  request->body(text.value_or(std::string()));
  co_return co_await cloud_send_checked(ctx, std::move(*request));
}

Task<CloudResult<void>> PikPakBackend::pikpak_bucket_upload(const CommandContext& ctx,
                                                            const json& details,
                                                            const std::string& local_path,
                                                            std::uint64_t size) {
  const std::uint64_t cutoff = site_setting_mib(site(), "upload_cutoff", 200);
  if (size < cutoff) {
    auto request = co_await bucket_builder(ctx, details, "PUT", "");
    if (!request) co_return std::unexpected(request.error());
    auto body = co_await cloud_open_upload_source(ctx, local_path, 0, size);
    if (!body) co_return std::unexpected(body.error());
    request->body_stream(std::move(*body), size);
    auto sent = co_await cloud_send_checked(ctx, std::move(*request));
    if (!sent) co_return std::unexpected(sent.error());
    co_return CloudResult<void>();
  }
  auto started = co_await bucket_request(ctx, details, "POST", "uploads", std::nullopt);
  if (!started) co_return std::unexpected(started.error());
  auto text = co_await cloud_read_body(std::move(*started), ctx);
  if (!text) co_return std::unexpected(text.error());
  const auto upload_id = pikpak_upload_id(*text);
  if (!upload_id) {
    cloud_log_error(ctx, "The upload bucket didn't start a multipart upload.");
    co_return std::unexpected(CommandResult::Failed);
  }
  const std::string id_query = "uploadId=" + s3_uri_encode(*upload_id, false);
  const std::uint64_t chunk = site_setting_mib(site(), "chunk_size", 5);
  const std::uint64_t part_size = std::max(chunk, (size + 9999) / 10000);
  const auto progress = cloud_start_upload_progress(ctx, size);
  UploadSession session;
  session.part = [&](std::uint64_t number, std::uint64_t offset,
                     std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    auto request = co_await bucket_builder(ctx, details, "PUT",
                                           fmt::format("partNumber={}&{}", number, id_query));
    if (!request) co_return std::unexpected(request.error());
    auto body = co_await cloud_open_upload_range(ctx, local_path, offset, length, progress);
    if (!body) co_return std::unexpected(body.error());
    request->body_stream(std::move(*body), length);
    co_return std::move(*request);
  };
  session.finish = [&](const std::vector<std::string>& etags) -> Task<CloudResult<void>> {
    auto done =
        co_await bucket_request(ctx, details, "POST", id_query, pikpak_completion_body(etags));
    if (!done) co_return std::unexpected(done.error());
    co_return CloudResult<void>();
  };
  session.abort = [&]() -> Task<CloudResult<HttpRequest>> {
    auto request = co_await bucket_builder(ctx, details, "DELETE", id_query);
    if (!request) co_return std::unexpected(request.error());
    request->body(std::string());
    co_return std::move(*request);
  };
  const CommandResult sent = co_await cloud_upload_parts(ctx, session, size, part_size);
  if (sent != CommandResult::Ok) co_return std::unexpected(sent);
  co_return CloudResult<void>();
}

// --- Transfers ---------------------------------------------------------------------------

Task<CommandResult> PikPakBackend::prepare_download(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    CloudDownload& plan) {
  auto id = co_await find_path(
      ctx, request.remote_dir.segments, request.remote_name,
      fmt::format("{} is a folder, so it can't be downloaded as a file.", request.remote_name));
  if (!id) co_return pikpak_failure_result(id.error());
  auto details = co_await pikpak_api_request(
      ctx, "GET", "/drive/v1/files/" + core::percent_encode_component(*id) + "?usage=FETCH");
  if (!details) co_return pikpak_failure_result(details.error());
  if (!plan.size) plan.size = pikpak_size(json_member(*details, "size"));
  std::optional<std::string> link;
  if (const json* links = json_member(*details, "links")) {
    if (const json* octet = json_member(*links, "application/octet-stream")) {
      link = json_text_member(*octet, "url");
    }
  }
  if (!link) link = json_text_member(*details, "web_content_link");
  if (!link || link->empty()) {
    cloud_log_error(ctx,
                    "PikPak didn't provide a download link for this file. It may still be "
                    "processing, or downloads may need a premium account.");
    co_return CommandResult::Failed;
  }
  if (!is_trusted_link(api_host_, *link)) {
    cloud_log_error(ctx, "PikPak sent a download link that isn't secure, so it wasn't used.");
    co_return CommandResult::Failed;
  }
  if (!http_client()) co_return CommandResult::NotConnected;
  // The link is signed for the file; no token or request check goes with it.
  plan.send = cloud_ranged_get([this, url = *link]() -> Task<CloudResult<HttpRequest>> {
    const HttpClientPtr& client = http_client();
    if (!client) co_return std::unexpected(CommandResult::NotConnected);
    HttpRequest get = client->get(url);
    client_headers(get);
    co_return std::move(get);
  });
  co_return CommandResult::Ok;
}

Task<PikPakResult<std::string>> PikPakBackend::create_file(
    const CommandContext& ctx, const std::string& local_path, const std::string& folder_id,
    const std::string& name, std::uint64_t size, const std::string& hash) {
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const json body = {{"folder_type", "NORMAL"},
                     {"hash", upper},
                     {"kind", "drive#file"},
                     {"name", name},
                     {"parent_id", folder_id},
                     {"resumable", {{"provider", "PROVIDER_ALIYUN"}}},
                     {"size", size},
                     {"upload_type", "UPLOAD_TYPE_RESUMABLE"}};
  auto reply = co_await pikpak_api_request(ctx, "POST", "/drive/v1/files", body);
  if (!reply) co_return std::unexpected(reply.error());
  const json* file = json_member(*reply, "file");
  const std::string id = file ? json_text_member(*file, "id").value_or("") : std::string();
  if (id.empty() || !file || json_text_member(*file, "name") != name) {
    cloud_log_error(ctx, "PikPak didn't create the file as asked.");
    co_return std::unexpected(PikPakError{CommandResult::Failed, {}});
  }
  if (json_text_member(*file, "phase") == "PHASE_TYPE_COMPLETE") {
    send_log(ctx, LogKind::Status, "PikPak already had this file's content, so no data was sent");
    co_return id;
  }
  PikPakError failure{CommandResult::Failed, {}};
  const json* resumable = json_member(*reply, "resumable");
  const json* params = resumable ? json_member(*resumable, "params") : nullptr;
  if (params && params->is_object()) {
    auto sent = co_await pikpak_bucket_upload(ctx, *params, local_path, size);
    if (sent) {
      auto finished = co_await pikpak_wait_task(ctx, *reply);
      if (finished) co_return id;
      failure = finished.error();
    } else {
      failure = PikPakError{sent.error(), {}};
    }
  } else {
    cloud_log_error(ctx, "PikPak offered no way to send the file's data.");
  }
  // The half-made file goes for good, outside the cancel signal.
  if (const HttpClientPtr& client = http_client()) {
    HttpRequest removal = client->post(api_host_ + "/drive/v1/files:batchDelete");
    client_headers(removal);
    removal.bearer_auth(token_.access_token);
    removal.sensitive_header("x-captcha-token", captcha_token_);
    removal.body(json{{"ids", {id}}}.dump(), "application/json");
    cloud_clean_up(ctx, co_await boost::asio::this_coro::executor, std::move(removal),
                   fmt::format("the incomplete file {}", name));
  }
  co_return std::unexpected(failure);
}

Task<CommandResult> PikPakBackend::send_file(const CommandContext& ctx,
                                             const TransferRequest& request,
                                             const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  PikPakHasher hasher(size);
  const auto read = co_await cloud_read_local_file(
      ctx, request.local_path, PikPakHasher::block_size(size),
      [&](std::span<const std::uint8_t> chunk) { hasher.update(chunk); });
  if (!read) {
    if (read.error().step == LocalReadFault::Step::Cancelled) co_return CommandResult::Cancelled;
    cloud_log_error(ctx, fmt::format("Could not read the local file {}", request.local_path));
    co_return CommandResult::FailedFinal;
  }
  const std::string hash = hasher.finish();
  const auto& folder = request.remote_dir.segments;
  const std::string& name = request.remote_name;
  auto id = co_await upload_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
  if (!id) co_return id.error();
  PikPakResult<Entry> entry = Entry{std::move(*id), std::nullopt};
  if (!listing_shows_name_free(request)) {
    entry = co_await pikpak_find_entry(ctx, folder, name);
    if (!entry) co_return pikpak_failure_result(entry.error());
  }
  if (entry->item && pikpak_is_folder(*entry->item)) {
    cloud_log_error(ctx, fmt::format("A folder called {} is in the way.", name));
    co_return CommandResult::Failed;
  }
  if (!entry->item) {
    auto made = co_await create_file(ctx, request.local_path, entry->folder_id, name, size, hash);
    if (!made) co_return pikpak_failure_result(made.error());
    co_return CommandResult::Ok;
  }
  // The old file stays until the new one is whole under a name of its own.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(cloud_now().time_since_epoch());
  const std::string temporary = fmt::format("{}.quillon-{}", name, millis.count());
  auto made =
      co_await create_file(ctx, request.local_path, entry->folder_id, temporary, size, hash);
  if (!made) co_return pikpak_failure_result(made.error());
  const std::string shown = core::server_path_format_file(request.remote_dir, temporary);
  std::vector<std::string> old;
  old.push_back(json_text_member(*entry->item, "id").value_or(""));
  auto removed = co_await pikpak_remove_items(ctx, std::move(old));
  if (!removed) {
    cloud_log_error(ctx, fmt::format("The new copy is kept as {}.", shown));
    co_return pikpak_failure_result(removed.error());
  }
  json patch;
  patch["name"] = name;
  auto renamed = co_await pikpak_api_request(
      ctx, "PATCH", "/drive/v1/files/" + core::percent_encode_component(*made), patch);
  if (!renamed) {
    cloud_log_error(ctx, fmt::format("The new copy is kept as {}.", shown));
    co_return pikpak_failure_result(renamed.error());
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::pikpak
