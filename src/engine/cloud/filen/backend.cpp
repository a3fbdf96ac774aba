#include "engine/cloud/filen/backend.hpp"

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/reply_body.hpp"

namespace quillon::engine::cloud::filen {

FilenBackend::FilenBackend() : WholeTransferBackend(cloud_service(core::kProtocolFilen)) {
  use_path_cache(folder_cache_);
}

FilenEndpoints filen_endpoints(std::string_view host, std::uint16_t port) {
  core::Server site;
  site.host = std::string(host);
  site.port = port;
  auto base = cloud_service_base_url(site, kFilenApiHost);
  if (!base) {
    return {fmt::format("https://{}", kFilenApiHost), std::string(kFilenUploadBase),
            std::string(kFilenDownloadBase)};
  }
  return {*base, *base, *base};
}

std::string filen_failure_debug(const FilenFailure& failure) {
  if (const auto* refused = std::get_if<FilenError>(&failure)) {
    return fmt::format("Api(\"{}\", \"{}\")", refused->code, refused->message);
  }
  switch (std::get<CommandResult>(failure)) {
    case CommandResult::Ok:
      return "Res(Ok)";
    case CommandResult::Failed:
      return "Res(Error)";
    case CommandResult::FailedFinal:
      return "Res(CriticalError)";
    case CommandResult::Cancelled:
      return "Res(Cancelled)";
    case CommandResult::TimedOut:
      return "Res(Disconnected)";
    case CommandResult::Unsupported:
      return "Res(NotSupported)";
    case CommandResult::Skipped:
      return "Res(Skipped)";
    case CommandResult::NotConnected:
      return "Res(NotConnected)";
  }
  return "Res(Error)";
}

// The kind of a failed operation: a refusal logged as "Filen error: {}"; the client dropped
// for FailedFinal and TimedOut, so that the engine signs in again before the next command.
CommandResult FilenBackend::fail(const CommandContext& ctx, const FilenFailure& failure) {
  CommandResult kind = CommandResult::Failed;
  if (const auto* refused = std::get_if<FilenError>(&failure)) {
    cloud_log_error(ctx, fmt::format("Filen error: {}",
                                     refused->message.empty() ? refused->code : refused->message));
    const bool rejected = refused->code.find("api_key") != std::string::npos ||
                          refused->code.find("unauthorized") != std::string::npos;
    kind = rejected ? CommandResult::FailedFinal : CommandResult::Failed;
  } else {
    kind = std::get<CommandResult>(failure);
  }
  if (kind == CommandResult::FailedFinal || kind == CommandResult::TimedOut) drop_client();
  return kind;
}

Task<CommandResult> FilenBackend::configure(const CommandContext& ctx) {
  endpoints_ = filen_endpoints(site().host, site().port);
  api_token_.clear();
  keys_.clear();
  folder_cache_ = new_path_cache(CachedItem{});
  email_ = std::string(core::trim_unicode_whitespace(credentials().user));
  if (email_.empty()) {
    cloud_log_error(ctx, "Enter the email address of your Filen account");
    co_return CommandResult::FailedFinal;
  }
  cloud_log_opening(ctx, cloud_split_address(endpoints_.api).rest);
  co_return CommandResult::Ok;
}

Task<CommandResult> FilenBackend::sign_in(const CommandContext& ctx) {
  auto signed_in = co_await filen_sign_in(ctx, email_, credentials().password);
  if (signed_in) co_return CommandResult::Ok;
  co_return fail(ctx, signed_in.error());
}

Task<void> FilenBackend::disconnect(const CommandContext& ctx) {
  co_await CloudBackend::disconnect(ctx);
  keys_.clear();
  api_token_.clear();
}

std::string FilenBackend::hard_delete_setting() const {
  return core::server_get_extra_setting(site(), "hard_delete");
}

// --- Requests and replies ----------------------------------------------------------------

Task<FilenResult<json>> filen_read_reply(const CommandContext& ctx, HttpReply reply) {
  const std::uint16_t status = reply.status();
  auto body = co_await cloud_read_body(std::move(reply), ctx);
  if (!body) co_return std::unexpected(FilenFailure(body.error()));
  auto parsed = cloud_parse_json_text(*body);
  if (!parsed) {
    if (status < 200 || status > 299) {
      cloud_log_error(ctx, fmt::format("The server returned {} {}", status,
                                       http_status_reason(status).value_or("")));
      CommandResult kind = CommandResult::Failed;
      if (status == 401 || status == 403) kind = CommandResult::FailedFinal;
      if (status == 429 || (status >= 500 && status <= 599)) kind = CommandResult::TimedOut;
      co_return std::unexpected(FilenFailure(kind));
    }
    cloud_log_error(ctx, "Filen's reply isn't valid JSON");
    co_return std::unexpected(FilenFailure(CommandResult::Failed));
  }
  const json& value = *parsed;
  if (value.is_object()) {
    const auto ok = value.find("status");
    if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
      const auto data = value.find("data");
      co_return data == value.end() ? json() : *data;
    }
  }
  std::string code, message;
  if (value.is_object()) {
    if (auto it = value.find("code"); it != value.end() && it->is_string()) code = *it;
    if (auto it = value.find("message"); it != value.end() && it->is_string()) message = *it;
  }
  if (status == 401) {
    cloud_log_error(ctx, fmt::format("Filen didn't accept the sign-in: {}", message));
    co_return std::unexpected(FilenFailure(CommandResult::FailedFinal));
  }
  if (code.empty()) code = fmt::format("{:03}", status);
  co_return std::unexpected(FilenFailure(FilenError{std::move(code), std::move(message)}));
}

std::string filen_compact_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Task<FilenResult<json>> FilenBackend::filen_api_request(const CommandContext& ctx,
                                                        std::string_view method,
                                                        std::string_view path, const json* body) {
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(FilenFailure(CommandResult::NotConnected));
  HttpRequest request = client->request(std::string(method), endpoints_.api + std::string(path));
  if (!api_token_.empty()) request.bearer_auth(api_token_);
  if (body) request.body(filen_compact_json(*body), "application/json");
  // The login's body holds the derived password.
  if (path == "/v3/login") request.mark_secret();
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) co_return std::unexpected(FilenFailure(reply.error()));
  co_return co_await filen_read_reply(ctx, std::move(*reply));
}

}  // namespace quillon::engine::cloud::filen
