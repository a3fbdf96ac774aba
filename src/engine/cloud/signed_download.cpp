/*
 * Adapts a backend's signing sender to the interface of a ranged download, and supplies the
 * handler for its failed replies. The sender is handed a builder instead of a finished request, so
 * it can make a fresh one for each attempt.
 */
#include "engine/cloud/signed_download.hpp"

#include <fmt/format.h>

#include "engine/cloud/log_lines.hpp"

namespace quillon::engine::cloud {

DownloadSender cloud_signed_ranged_get(SignedSender send, std::string url) {
  return [send = std::move(send), url = std::move(url)](
             const CommandContext& ctx,
             std::uint64_t from) -> boost::asio::awaitable<CloudResult<HttpReply>> {
    // Named rather than a temporary: g++ 12 may end a temporary's life inside a co_await.
    const RequestBuilder build =
        [&](const HttpClientPtr& client) -> boost::asio::awaitable<CloudResult<HttpRequest>> {
      HttpRequest get = client->get(url);
      if (from > 0) get.header("Range", fmt::format("bytes={}-", from));
      co_return std::move(get);
    };
    co_return co_await send(ctx, build);
  };
}

// The returned function keeps a reference to ctx, so the context has to outlive it; the shown name
// is moved in.
std::function<boost::asio::awaitable<CommandResult>(HttpReply)> cloud_report_missing_file(
    const CommandContext& ctx, std::string shown) {
  return
      [&ctx, shown = std::move(shown)](HttpReply reply) -> boost::asio::awaitable<CommandResult> {
        if (reply.status() == 404) co_return cloud_log_not_found(ctx, "File", shown);
        co_return co_await cloud_status_failure(std::move(reply), ctx);
      };
}

}  // namespace quillon::engine::cloud
