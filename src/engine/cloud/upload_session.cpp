#include "engine/cloud/upload_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <variant>

#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMiB = 1048576;

// Visible ASCII and tabs: what a receipt header may hold.
bool visible_ascii(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x21 || c > 0x7e)) return false;
  }
  return true;
}

asio::awaitable<void> clean_up(CommandContext ctx, HttpRequest request, std::string what,
                               std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto client = request.client();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  bool removed = false;
  auto send = [](HttpClientPtr client, HttpRequest request) -> asio::awaitable<bool> {
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return false;
    const std::uint16_t status = reply->status();
    co_return (status >= 200 && status <= 299) || status == 404;
  };
  try {
    auto sending = send(client, std::move(request));
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(sending) || std::move(waiting));
    removed = outcome.index() == 0 && std::get<0>(outcome);
  } catch (...) {
  }
  if (!removed) {
    send_log(ctx, LogKind::Error,
             fmt::format("Could not remove {}; it may be left on the server.", what));
  }
}

}  // namespace

std::uint64_t cloud_part_size(std::uint64_t size, std::uint64_t chunk_size,
                              std::uint64_t max_parts) {
  const std::uint64_t parts = (size + chunk_size - 1) / chunk_size;
  if (parts <= max_parts) return chunk_size;
  const std::uint64_t even = (size + max_parts - 1) / max_parts;
  return (even + kMiB - 1) / kMiB * kMiB;
}

std::uint64_t cloud_growing_part_size(std::uint64_t size, std::uint64_t chunk_size,
                                      std::uint64_t max_parts, std::uint64_t largest) {
  const std::uint64_t aimed =
      ((size + kPartsAimedFor - 1) / kPartsAimedFor + kMiB - 1) / kMiB * kMiB;
  const std::uint64_t grown = std::max(chunk_size, std::min(aimed, largest));
  return std::max(grown, cloud_part_size(size, chunk_size, max_parts));
}

asio::awaitable<CloudResult<void>> cloud_send_side_by_side(
    const CommandContext& ctx, std::uint64_t count, std::size_t in_flight,
    const std::function<asio::awaitable<CloudResult<void>>(const CommandContext&, std::uint64_t)>&
        send) {
  const auto signal = std::make_shared<CancelSignal>();
  CommandContext parts = ctx;
  parts.cancel = signal;
  parts.cancel_mark = signal->count();
  const std::size_t senders = std::clamp<std::size_t>(in_flight, 1, kMostPartsInFlight);
  std::uint64_t next = 0;
  std::optional<CommandResult> failure;
  auto sender = [&](std::size_t slot) -> asio::awaitable<void> {
    if (slot >= senders) co_return;
    while (!failure && next < count) {
      const std::uint64_t index = next++;
      auto sent = co_await send(parts, index);
      if (!sent && !failure) {
        failure = sent.error();
        signal->raise();
      }
    }
  };
  // The command's cancel reaches the parts; the relay then waits until they are over.
  auto relay = [&]() -> asio::awaitable<void> {
    co_await wait_for_cancel(ctx);
    signal->raise();
    co_await wait_for_cancel(CommandContext{});
  };
  using namespace asio::experimental::awaitable_operators;
  static_assert(kMostPartsInFlight == 4);
  co_await ((sender(0) && sender(1) && sender(2) && sender(3)) || relay());
  if (failure) co_return std::unexpected(*failure);
  co_return CloudResult<void>{};
}

void cloud_clean_up(const CommandContext& ctx, const asio::any_io_executor& executor,
                    HttpRequest request, std::string what, std::chrono::milliseconds limit) {
  // Only the log line goes back to the session: no cancel signal, no deadline of its own.
  CommandContext log_only;
  log_only.events = ctx.events;
  auto task = clean_up(std::move(log_only), std::move(request), std::move(what), limit);
  asio::co_spawn(executor, std::move(task), asio::detached);
}

asio::awaitable<CommandResult> cloud_upload_parts(const CommandContext& ctx,
                                                  const UploadSession& session, std::uint64_t size,
                                                  std::uint64_t part_size) {
  const auto executor = co_await asio::this_coro::executor;
  auto fail = [&](CommandResult kind) -> asio::awaitable<CommandResult> {
    // A part given up because the command was cancelled ends as cancelled.
    if (cancel_requested(ctx)) kind = CommandResult::Cancelled;
    send_log(ctx, LogKind::Status, "Cancelling the multipart upload");
    auto abort = co_await session.abort();
    if (abort) {
      cloud_clean_up(ctx, executor, std::move(*abort), session.abort_what, session.clean_up_limit);
    }
    co_return kind;
  };

  const std::function<asio::awaitable<CommandResult>(HttpReply)> report_error =
      session.report_error ? session.report_error : [&ctx](HttpReply reply) {
        return cloud_status_failure(std::move(reply), ctx);
      };
  send_log(ctx, LogKind::Status, fmt::format("Uploading in parts of {} MiB", part_size / kMiB));
  const bool one_empty_part = session.empty_file_has_part && size == 0;
  const std::uint64_t count = one_empty_part ? 1 : (size + part_size - 1) / part_size;
  std::vector<std::string> receipts(session.receipt_header.empty() ? 0 : count);
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const std::function<asio::awaitable<CloudResult<void>>(const CommandContext&, std::uint64_t)>
      send_part = [&](const CommandContext& parts,
                      std::uint64_t index) -> asio::awaitable<CloudResult<void>> {
    const std::uint64_t number = index + 1;
    const std::uint64_t offset = index * part_size;
    const std::uint64_t length = std::min(size - offset, part_size);
    const std::function<asio::awaitable<CloudResult<HttpRequest>>()> build =
        [&session, number, offset, length] { return session.part(number, offset, length); };
    auto sent = co_await cloud_send_part(parts, number, build, report_error);
    if (!sent) co_return std::unexpected(sent.error());
    if (session.receipt_header.empty()) co_return CloudResult<void>{};
    const auto receipt = sent->header(session.receipt_header);
    if (receipt && visible_ascii(*receipt)) {
      receipts[index] = *receipt;
    } else if (!session.receipt_may_be_empty) {
      cloud_log_error(ctx, fmt::format("The server accepted part {} without an ETag", number));
      co_return std::unexpected(CommandResult::Failed);
    }
    co_return CloudResult<void>{};
  };
  auto sent = co_await cloud_send_side_by_side(ctx, count, session.in_flight, send_part);
  if (!sent) co_return co_await fail(sent.error());
  auto finished = co_await session.finish(receipts);
  if (!finished) co_return co_await fail(finished.error());
  co_return CommandResult::Ok;
}

nlohmann::json cloud_part_receipts(const std::vector<std::string>& receipts) {
  nlohmann::json parts = nlohmann::json::array();
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    parts.push_back({{"ETag", receipts[i]}, {"PartNumber", i + 1}});
  }
  return parts;
}

}  // namespace quillon::engine::cloud
