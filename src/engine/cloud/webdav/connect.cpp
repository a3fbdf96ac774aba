// Connecting to a WebDAV site: the root URL, headers and client from the site record, the
// sign-in, and a PROPFIND of the root that proves the server speaks WebDAV.
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "engine/cloud/webdav/urls.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud::webdav {

namespace {

constexpr std::size_t kMaxRedirects = 10;

// Only reads follow a redirect, and only within the origin they were sent to: a DELETE or MOVE
// sent again to another URL would act on something the user did not choose.
RedirectPolicy webdav_redirect_policy() {
  return RedirectPolicy::custom([](const RedirectHop& hop) {
    const bool read = hop.method == "GET" || hop.method == "HEAD" || hop.method == "PROPFIND";
    if (!read || !hop.same_origin) return RedirectDecision::stop();
    if (hop.previous_hops >= kMaxRedirects) return RedirectDecision::fail("too many redirects");
    return RedirectDecision::follow();
  });
}

}  // namespace

// The root URL, headers, chunk size and sign-in of the site; nothing is sent.
Task<CommandResult> WebDavBackend::configure(const CommandContext& ctx) {
  const core::Server& server = site();
  const core::Credentials& credentials = this->credentials();
  const auto fail = [&](std::string text) {
    cloud_log_error(ctx, std::move(text));
    return CommandResult::FailedFinal;
  };
  known_folders_.clear();
  vendor_ = site_setting(server, "vendor");
  if (vendor_.empty()) vendor_ = "other";
  if (vendor_ == "sharepoint-ntlm") {
    co_return fail("NTLM authentication (SharePoint on-premises) is not supported");
  }
  auto base_url = webdav_base_url(server);
  if (!base_url) co_return fail(base_url.error());
  auto headers = webdav_extra_headers(core::server_get_extra_setting(server, "headers"));
  if (!headers) co_return fail(headers.error());
  const bool has_referer = std::any_of(headers->begin(), headers->end(), [](const auto& pair) {
    return core::ascii_iequals(pair.first, "Referer");
  });
  if (!has_referer) headers->emplace_back("Referer", *base_url);
  if (vendor_ == "nextcloud" &&
      cloud_url_path(*base_url).find("public.php/dav/files") != std::string::npos) {
    headers->emplace_back("x-requested-with", "XMLHttpRequest");
  }

  base_url_ = std::move(*base_url);
  extra_headers_ = std::move(*headers);
  server_ = server;
  nextcloud_chunk_size_ =
      webdav_chunk_size(core::server_get_extra_setting(server, "nextcloud_chunk_size"));
  sign_in_ = SignIn::None;
  sharepoint_cookie_.reset();

  user_ = credentials.user;
  password_ = credentials.password;
  if (credentials.logon_type == core::LogonType::Anonymous) {
    user_.clear();
    password_.clear();
  }
  const SecretQuestion question{.host = server.host, .interactive_asks = false};
  const CommandResult asked = co_await ask_secret(ctx, question, user_, password_);
  if (asked != CommandResult::Ok) co_return asked;
  bearer_token_ = site_setting(server, "bearer_token");
  if (vendor_ != "sharepoint") {
    if (!user_.empty() || !password_.empty()) {
      sign_in_ = SignIn::Basic;
    } else if (!bearer_token_.empty() && credentials.logon_type != core::LogonType::Anonymous) {
      sign_in_ = SignIn::Bearer;
    }
  }
  co_return CommandResult::Ok;
}

// A client that follows redirects of reads within the site's origin only.
std::expected<HttpClientPtr, std::string> WebDavBackend::build_client(const CommandContext& ctx) {
  auto builder = cloud_http_client_builder(*ctx.options, site());
  if (!builder) return std::unexpected(builder.error());
  builder->redirect_policy(webdav_redirect_policy());
  return builder->build();
}

// The SharePoint sign-in where it applies, then a PROPFIND of the root.
Task<CommandResult> WebDavBackend::sign_in(const CommandContext& ctx) {
  const auto fail = [&](std::string text) {
    cloud_log_error(ctx, std::move(text));
    return CommandResult::FailedFinal;
  };
  cloud_log_opening(ctx, cloud_loggable_url(base_url_));
  if (vendor_ == "sharepoint") {
    auto signed_in = co_await sharepoint_sign_in(ctx);
    if (!signed_in) co_return signed_in.error();
  }

  HttpRequest probe = propfind_request(base_url_, "0");
  auto reply = co_await cloud_send_request(ctx, std::move(probe));
  if (!reply) co_return reply.error();
  const std::uint16_t status = reply->status();
  if (status == 401 || status == 403) {
    cloud_log_error(ctx, "Sign-in failed");
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    co_return checked ? CommandResult::FailedFinal : checked.error();
  }
  if (status == 404) {
    co_return fail(
        fmt::format("The WebDAV folder {} doesn't exist on the server", cloud_url_path(base_url_)));
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return checked.error();
  auto body = co_await cloud_read_body(std::move(*checked), ctx);
  if (!body) co_return body.error();
  if (auto items = webdav_parse_multistatus(*body, base_url_); !items) {
    co_return fail(fmt::format(
        "This doesn't look like a WebDAV server (its PROPFIND reply couldn't be read: {})",
        items.error()));
  }
  send_log(ctx, LogKind::Status, fmt::format("Connected to {}", webdav_url_host(base_url_)));
  set_listed_path(core::server_path_root(core::ServerType::Unix));
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::webdav
