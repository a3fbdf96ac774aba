/*
 * Opens ranges of a local file as streamed request bodies, sends one part of an upload until it
 * succeeds or its retries run out, and sends a request whose outcome nobody awaits. A body stream
 * is opened for each request, so a retry asks its builder for a new request instead of resending
 * the old one. Failures come back as a CommandResult category, and that category alone decides
 * whether a part goes again.
 */
#include "engine/cloud/object_transfer.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/cloud/local_files.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;

namespace {

// Retries after the first attempt, so a part is sent at most four times.
constexpr unsigned kPartRetries = 3;
constexpr auto kBackgroundLimit = std::chrono::seconds(30);

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

asio::awaitable<void> send_and_drop(HttpRequest request) {
  using namespace asio::experimental::awaitable_operators;
  // Held separately because the request is moved into the send below.
  auto client = request.client();
  asio::steady_timer timer(co_await asio::this_coro::executor, kBackgroundLimit);
  auto send = [](HttpClientPtr client, HttpRequest request) -> asio::awaitable<void> {
    (void)co_await client->send(std::move(request));
  };
  try {
    // Whichever side completes first cancels the other. A send that throws does not count as
    // completing, so the task then lasts until the timer fires.
    co_await (send(client, std::move(request)) || timer.async_wait(asio::use_awaitable));
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<CloudResult<void>> cloud_attach_file_range(const CommandContext& ctx,
                                                           HttpRequest& request,
                                                           const LocalFileRange& range) {
  // One co_await a statement: g++ 12 mishandles two in one conditional expression.
  CloudResult<std::unique_ptr<RequestBodyStream>> source;
  if (range.progress) {
    source = co_await cloud_open_upload_part(ctx, range.path, range.offset, range.length,
                                             range.progress, range.part);
  } else {
    source = co_await cloud_open_upload_source(ctx, range.path, range.offset, range.length);
  }
  // The request is still untouched here, so a failed open leaves it without a body.
  if (!source) co_return std::unexpected(source.error());
  request.body_stream(std::move(*source), range.length);
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<HttpRequest>> cloud_file_range_request(
    const CommandContext& ctx, const HttpClientPtr& client, std::string method, std::string url,
    std::filesystem::path local_path, std::uint64_t offset, std::uint64_t length) {
  auto source = co_await cloud_open_upload_source(ctx, std::move(local_path), offset, length);
  if (!source) co_return std::unexpected(source.error());
  HttpRequest request = client->request(std::move(method), std::move(url));
  request.header("Content-Type", "application/octet-stream");
  request.body_stream(std::move(*source), length);
  co_return std::move(request);
}

asio::awaitable<CloudResult<HttpReply>> cloud_send_part(
    const CommandContext& ctx, std::uint64_t shown_number,
    const std::function<asio::awaitable<CloudResult<HttpRequest>>()>& build,
    const std::function<asio::awaitable<CommandResult>(HttpReply)>& report_error) {
  for (unsigned retries = 0;; ++retries) {
    auto request = co_await build();
    // A failed build ends the part at once, even with TimedOut: only failures of the send or its
    // reply are retried.
    if (!request) co_return std::unexpected(request.error());
    auto sent = co_await cloud_send_request(ctx, std::move(*request));
    CommandResult kind = CommandResult::TimedOut;
    // Doubles with each retry: 1, 2, then 4 seconds for retries 0, 1 and 2. The 8 computed at
    // retries 3 is never slept, since the check below returns first.
    std::chrono::nanoseconds wait = std::chrono::seconds(1u << retries);
    if (!sent) {
      kind = sent.error();
    } else if (is_success(sent->status())) {
      co_return std::move(*sent);
    } else {
      // Read before report_error, which takes the reply away.
      wait = cloud_retry_wait(*sent, retries);
      // The reader's category steers the loop: TimedOut means another attempt, anything else is
      // final.
      kind = co_await report_error(std::move(*sent));
    }
    // A busy service gets time before the part goes again.
    if (kind != CommandResult::TimedOut || retries >= kPartRetries || cancel_requested(ctx)) {
      co_return std::unexpected(kind);
    }
    send_log(ctx, LogKind::Status, fmt::format("Retrying part {}\u2026", shown_number));
    if (!co_await cloud_retry_sleep(ctx, wait))
      co_return std::unexpected(CommandResult::Cancelled);
  }
}

void cloud_send_in_background(const asio::any_io_executor& executor, HttpRequest request) {
  asio::co_spawn(executor, send_and_drop(std::move(request)), asio::detached);
}

CommandResult cloud_transfer_closing_line(const CommandContext& ctx, CommandResult result) {
  if (result == CommandResult::Ok) {
    send_log(ctx, LogKind::Status, "Transfer complete");
  } else {
    send_log(ctx, LogKind::Error,
             result == CommandResult::Cancelled ? "Transfer cancelled" : "Transfer failed");
  }
  // Handed back unchanged, so a caller can log and return in one statement.
  return result;
}

}  // namespace quillon::engine::cloud
