// Advanced Data Protection: the drive of such an account can be read on the web only with the
// documents key cookie, which Apple hands out once the user approves web access on one of
// their devices. The request is repeated at a steady pace until the approval comes or the
// wait runs out.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/cloud/clock.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/icloud/constants.hpp"
#include "engine/cloud/reply_body.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

constexpr unsigned kApprovalAttempts = 30;
constexpr std::chrono::seconds kApprovalPause{10};

// Made outside the coroutine: g++ 12 cannot keep a braced list's array in a coroutine frame.
std::string approval_body() {
  return json{{"appName", "iclouddrive"}, {"derivedFromUserAction", true}}.dump();
}

}  // namespace

Task<CloudResult<void>> ICloudDriveBackend::wait_for_adp_approval(const CommandContext& ctx) {
  if (!pcs_required_ || auth_.cookies.contains(kPcsCookie)) co_return CloudResult<void>{};
  if (!http_client()) co_return std::unexpected(CommandResult::NotConnected);
  send_log(ctx, LogKind::Status,
           "Advanced Data Protection is on, so Quillon is asking for access to iCloud Drive\u2026");
  const std::string body = approval_body();
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt == kApprovalAttempts) {
      cloud_log_error(ctx, "No device approved access to iCloud Drive within 5 minutes.");
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    const HttpClientPtr client = http_client();
    if (!client) co_return std::unexpected(CommandResult::NotConnected);
    HttpRequest request = client->post(addresses_.setup + "/requestPCS");
    icloud_web_headers(request, auth_.cookies);
    request.body(body);
    auto reply = co_await cloud_send_request(ctx, std::move(request));
    if (!reply) co_return std::unexpected(reply.error());
    icloud_capture_reply_headers(auth_, *reply);
    auto parsed = co_await cloud_parse_checked_json(std::move(*reply), ctx);
    if (!parsed) co_return std::unexpected(parsed.error());
    const auto status = parsed->find("status");
    if (status != parsed->end() && status->is_string() &&
        status->get_ref<const std::string&>() == "success") {
      if (auth_.cookies.contains(kPcsCookie)) co_return CloudResult<void>{};
      cloud_log_error(ctx,
                      "Apple granted access to iCloud Drive but sent no key. Check that Access "
                      "iCloud Data on the Web is on.");
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    if (attempt == 0) {
      send_log(ctx, LogKind::Status,
               "Approve the request on one of your Apple devices. Waiting up to 5 minutes\u2026");
    }
    if (!co_await cloud_wait(ctx, kApprovalPause)) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
  }
}

}  // namespace quillon::engine::cloud::icloud
