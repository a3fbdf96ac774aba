// The S3 service record, its settings and keys, and the sign-in probe.
#include <fmt/format.h>

#include "core/unicode.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud::s3 {

std::string_view S3Backend::fixed_bucket() const { return config_.bucket; }

// The site's settings and keys (asking for the secret when the site says so).
Task<CommandResult> S3Backend::configure(const CommandContext& ctx) {
  co_return co_await configure_s3(ctx, site(), credentials());
}

// Builds the settings in a local config and stores them at the very end, so a refused or cancelled
// sign-in leaves the former config_ and s3_site_ as they were.
Task<CommandResult> S3Backend::configure_s3(const CommandContext& ctx, const core::Server& site,
                                            const core::Credentials& credentials) {
  auto config = s3_config_from_site(site);
  if (!config) {
    cloud_log_error(ctx, config.error().message);
    co_return config.error().kind;
  }
  // A pasted key ID often carries spaces, so it is trimmed; the secret is taken exactly as
  // entered.
  config->access_key_id = std::string(core::trim_unicode_whitespace(credentials.user));
  config->secret_access_key = credentials.password;
  const auto logon = credentials.logon_type;
  const SecretQuestion question{.host = config->host};
  // The question comes before the checks below because it takes both keys by name and may fill
  // them in; they judge what is there afterwards.
  const CommandResult asked =
      co_await ask_secret(ctx, question, config->access_key_id, config->secret_access_key);
  if (asked != CommandResult::Ok) co_return asked;
  // Two empty keys count as an anonymous sign-in even when the logon type says otherwise. One
  // empty key out of two is an error, reported below.
  config->anonymous = logon == core::LogonType::Anonymous ||
                      (config->access_key_id.empty() && config->secret_access_key.empty());
  if (!config->anonymous && config->secret_access_key.empty()) {
    cloud_log_error(ctx, "Enter the secret access key.");
    co_return CommandResult::FailedFinal;
  }
  if (!config->anonymous && config->access_key_id.empty()) {
    cloud_log_error(ctx, "Enter the access key ID.");
    co_return CommandResult::FailedFinal;
  }
  // An anonymous logon type may still come with keys typed earlier; they are dropped so that no
  // later request can be signed with them.
  if (config->anonymous) {
    config->access_key_id.clear();
    config->secret_access_key.clear();
  }
  {
    // The remembered bucket regions belong to the former endpoint and keys, and would send
    // requests to the wrong region after a change of site.
    std::lock_guard lock(regions_mutex_);
    bucket_regions_.clear();
  }
  config_ = std::move(*config);
  // build_client reads this copy, so the settings have to be in place before the client is built.
  s3_site_ = site;
  co_return CommandResult::Ok;
}

// The S3 client, which follows no redirect.
std::expected<HttpClientPtr, std::string> S3Backend::build_client(const CommandContext& ctx) {
  return s3_build_http_client(*ctx.options, s3_site_);
}

// Lists the buckets, or one key of the site's bucket, to prove the keys.
Task<CommandResult> S3Backend::sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status,
           fmt::format("Connecting to {}://{} ({}, region {}, {} style{})", config_.scheme,
                       config_.host, config_.provider, config_.region,
                       config_.force_path_style ? "path" : "virtual host",
                       config_.anonymous ? ", anonymous" : ""));

  // Without a bucket the probe addresses the service root, which lists the buckets.
  S3Request probe;
  if (!config_.bucket.empty()) {
    probe.bucket = config_.bucket;
    // One key is enough to show that the bucket can be read.
    s3_push_query(probe, "max-keys", "1");
  }
  auto reply = co_await s3_send_request(ctx, probe);
  if (!reply) co_return reply.error();
  const std::uint16_t status = reply->status();
  if (status >= 200 && status <= 299) {
    send_log(ctx, LogKind::Status, "Connected");
    co_return CommandResult::Ok;
  }
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  // A body that can't be read counts as empty text, so the status alone decides what is reported.
  const std::string text = body ? std::move(*body) : std::string();
  // Keys limited to certain buckets are often denied the bucket list though they work inside a
  // bucket. The denial is accepted as a sign-in only when the site names no bucket.
  if (config_.bucket.empty() && xml_tag_text(text, "Code") == "AccessDenied") {
    send_log(ctx, LogKind::Status,
             "These credentials can't list buckets; enter a bucket in the site's settings or open "
             "/bucket directly.");
    send_log(ctx, LogKind::Status, "Connected");
    co_return CommandResult::Ok;
  }
  const CommandResult kind = s3_report_error(ctx, status, text);
  // A 404 here means that the endpoint or the bucket doesn't exist, which another attempt won't
  // change.
  co_return status == 404 ? CommandResult::FailedFinal : kind;
}

}  // namespace quillon::engine::cloud::s3
