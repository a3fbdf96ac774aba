// The Google Cloud Storage backend: its settings, connect and the probe that proves the
// sign-in, addressing of buckets and objects, and the JSON calls every operation makes.
#include "engine/cloud/gcs/backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/key_file.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/object_key.hpp"
#include "engine/cloud/site_setting.hpp"
#include "platform/folders.hpp"

namespace quillon::engine::cloud::gcs {

namespace {

std::string_view trim_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The match is exact: "TRUE" and "yes" count as off.
bool option_is_on(std::string_view value) { return value == "1" || value == "true"; }

// A key file path: "~/" is the user's profile folder.
std::string key_file_path(const std::string& text) {
  if (!text.starts_with("~/")) return text;
  const auto profile = platform::profile_dir();
  // Without a profile folder "~/keys/a.json" becomes the relative path "keys/a.json".
  if (!profile) return text.substr(2);
  return (*profile / text.substr(2)).string();
}

}  // namespace

std::string gcs_endpoint(std::string_view endpoint_setting, std::string_view host,
                         std::uint16_t port) {
  const std::string_view setting = core::trim_unicode_whitespace(endpoint_setting);
  if (!setting.empty()) {
    return cloud_site_base_url(trim_slashes(setting), 0);
  }
  std::string_view name = core::trim_unicode_whitespace(host);
  // gcs_hosts returns by value and name is only a view, so the string needs a variable that lives
  // until the URL is formatted.
  const std::string fallback = gcs_hosts().storage_host;
  if (name.empty()) name = fallback;
  if (port != 0 && port != 443) return fmt::format("https://{}:{}", name, port);
  return fmt::format("https://{}", name);
}

std::pair<std::string, std::string> gcs_split_path(std::string_view site_bucket,
                                                   const std::vector<std::string>& segments) {
  return cloud_bucket_and_key(site_bucket, segments, gcs_encode_name);
}

// The object's own slashes are encoded too, so "a/b" goes out as "a%2Fb" and stays one segment of
// the URL.
std::string gcs_object_url(std::string_view endpoint, std::string_view bucket,
                           std::string_view object) {
  return fmt::format("{}/storage/v1/b/{}/o/{}", endpoint, core::percent_encode_component(bucket),
                     core::percent_encode_component(object));
}

GcsMultipart gcs_multipart(const json& description, std::uint64_t random) {
  GcsMultipart out;
  // The number is padded to 16 hex digits, so the boundary has the same length whatever the value:
  // 42 gives 14 zeros and "2a".
  out.boundary = fmt::format("quillon{:016x}", random);
  out.head = fmt::format(
      "--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      out.boundary, description.dump());
  // The leading line break belongs to the delimiter, not to the object, so the stored bytes end
  // where the file's do.
  out.tail = fmt::format("\r\n--{}--\r\n", out.boundary);
  return out;
}

// --- Settings and connect ----------------------------------------------------------------

std::optional<std::string> GcsBackend::acl_setting(std::string_view key) const {
  // This option wins over a value stored under the key, so callers get none; an empty value counts
  // as unset as well.
  if (option_is_on(setting("bucket_policy_only"))) return std::nullopt;
  std::string value = setting(key);
  if (value.empty()) return std::nullopt;
  return value;
}

std::string GcsBackend::objects_url(std::string_view bucket) const {
  return fmt::format("{}/storage/v1/b/{}/o", endpoint_, core::percent_encode_component(bucket));
}

// Checks the site's settings and loads one of the two kinds of credentials, with FailedFinal for
// each refusal. No access token is requested here; that is left to the authorization before the
// first call.
Task<CommandResult> GcsBackend::configure(const CommandContext& ctx) {
  // The old endpoint, credentials and token go before the checks, so a refused configuration does
  // not leave those of an earlier one in use.
  endpoint_.clear();
  bucket_ = setting("bucket");
  oauth_.reset();
  service_account_.reset();
  token_.reset();
  oauth_started_ = false;
  const std::string key_file = setting("service_account_file");
  const std::string client_id = setting("client_id");
  auto refuse = [&](std::string text) {
    cloud_log_error(ctx, std::move(text));
    return CommandResult::FailedFinal;
  };
  // After this check and the next exactly one of the two is set, which is why the code below tests
  // only key_file.
  if (!key_file.empty() && !client_id.empty()) {
    co_return refuse(
        "Set either a service account key file or an OAuth client ID for this site, not both.");
  }
  if (key_file.empty() && client_id.empty()) {
    co_return refuse(
        "Set a service account key file, or your OAuth app's client ID for browser sign-in, in "
        "the site's settings.");
  }
  // Listing buckets needs a project, while a fixed bucket can be listed without one, so either
  // setting is enough.
  if (setting("project_number").empty() && bucket_.empty()) {
    co_return refuse(
        "Enter the project number (to list buckets) or a bucket name in the site's settings.");
  }
  endpoint_ = gcs_endpoint(setting("endpoint"), site().host, site().port);
  if (key_file.empty()) {
    const GcsHosts hosts = gcs_hosts();
    // Google hands out a refresh token for offline access, and the consent prompt makes it do so
    // again for an account that agreed before.
    oauth_ = OAuthClient{.auth_url = hosts.auth_url,
                         .token_url = hosts.token_url,
                         .scopes = {std::string(kGcsScope)},
                         .client_id = client_id,
                         .client_secret = setting("client_secret"),
                         .extra_params = {{"access_type", "offline"}, {"prompt", "consent"}}};
    // For the browser sign-in the password field holds the saved token as JSON.
    token_ = oauth_token_from_json(credentials().password);
    co_return CommandResult::Ok;
  }
  const std::string path = key_file_path(key_file);
  auto text = co_await cloud_read_key_file(ctx, path);
  if (!text) {
    co_return refuse(
        fmt::format("Could not read the service account key file {}: {}", path, text.error()));
  }
  auto account = gcs_read_service_account(text->view());
  if (!account) {
    co_return refuse(
        fmt::format("The service account key file is not valid JSON: {}", account.error()));
  }
  // The reader accepts a file without a type, so such a file is refused here, with an empty type
  // in the message.
  if (account->type != "service_account") {
    co_return refuse(fmt::format(
        "The key file is of type {}, but a service account key (\"service_account\") is needed.",
        account->type));
  }
  service_account_ = std::move(*account);
  co_return CommandResult::Ok;
}

// Proves the sign-in with the smallest listing the settings allow: one bucket of the project, or
// one object of the fixed bucket. The call fetches the token first, so a failed sign-in shows up
// here as well.
Task<CommandResult> GcsBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, endpoint_);
  JsonCall probe = bucket_.empty()
                       ? request("GET", endpoint_ + "/storage/v1/b",
                                 {{"project", setting("project_number")}, {"maxResults", "1"}})
                       : request("GET", objects_url(bucket_), {{"maxResults", "1"}});
  auto reply = co_await call(ctx, std::move(probe));
  if (!reply) {
    const CommandResult kind = reply.error();
    // These two kinds keep their meaning for the caller; each other failure becomes FailedFinal.
    if (kind == CommandResult::Cancelled || kind == CommandResult::TimedOut) co_return kind;
    co_return CommandResult::FailedFinal;
  }
  send_log(ctx, LogKind::Status, "Connected to Google Cloud Storage");
  set_listed_path(core::server_path_root(core::ServerType::Unix));
  co_return CommandResult::Ok;
}

// --- Requests ----------------------------------------------------------------------------

JsonCall GcsBackend::request(std::string method, std::string url,
                             std::vector<std::pair<std::string, std::string>> query) const {
  JsonCall out{.method = std::move(method), .url = std::move(url)};
  query.emplace_back("userProject", setting("user_project"));
  for (auto& pair : query) {
    // Empty values are left out, so callers may pass optional parameters unchecked, and
    // userProject, the project billed for the request, is sent only when the site sets it.
    if (!pair.second.empty()) out.query.push_back(std::move(pair));
  }
  return out;
}

Task<CloudResult<json>> GcsBackend::call(const CommandContext& ctx, JsonCall call,
                                         std::uint16_t* status, std::uint16_t quiet,
                                         std::uint16_t also_quiet) {
  // The token is settled before each call, so one that ran out between two calls is replaced. A
  // failure here returns before status is written, so callers should give it a starting value.
  auto authorized = co_await authorization(ctx);
  if (!authorized) co_return std::unexpected(authorized.error());
  if (status != nullptr) {
    // The statuses the caller looks at itself pass back without a line of their own.
    call.map_error = [status, quiet, also_quiet](const CommandContext&, std::uint16_t got,
                                                 const json&,
                                                 std::string_view) -> std::optional<CommandResult> {
      *status = got;
      // With quiet set to 404, a 404 comes back as Skipped, while a 403 falls through to
      // send_json's own handling. The default of 0 matches no HTTP status.
      if (got == quiet || got == also_quiet) return CommandResult::Skipped;
      return std::nullopt;
    };
  }
  // The mapper writes through the caller's pointer, so status must stay valid until this call has
  // finished.
  co_return co_await send_json(ctx, call);
}

}  // namespace quillon::engine::cloud::gcs
