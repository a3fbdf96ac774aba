#pragma once
// The transfer steps that object stores with their own request signing and error replies
// share: one object downloaded into the one local end with resume, one part of a multipart
// upload sent again while the service is busy, and the abort of an abandoned multipart upload
// sent in the background.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/compare.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"
#include "engine/transfer_request.hpp"

namespace quillon::engine::cloud {

// How a service asks for an object and reads a failed reply.
struct ObjectDownload {
  // The signed GET of the object; "Range: bytes={offset}-" is added to it when resuming (a
  // header that none of these signatures covers).
  std::function<boost::asio::awaitable<CloudResult<HttpRequest>>()> request;
  // Logs a reply outside 200-299 in the service's words and gives its category.
  std::function<boost::asio::awaitable<CloudErrorKind>(HttpReply)> report_error;
  // The object's modification time from the reply; none when it names none.
  std::function<std::optional<core::FileTime>(const HttpReply&)> modified;
};

// Downloads the object into the request's local path, resuming when the request asks to.
// A 416 completes only a local copy whose length is the size the server names ("bytes */N")
// or the queue knows; a 206 that does not start at the offset, or a 416 that does not fit the
// local file, fetches the whole object once more instead of writing at the wrong place; a 200
// to a resumed request starts the file over. Logs "Transfer complete" when the body arrived;
// the time is set when the request preserves times.
boost::asio::awaitable<CommandResult> cloud_download_object(const CommandContext& ctx,
                                                            const TransferRequest& request,
                                                            ObjectDownload download);

// Sends one part: a failure with Disconnected (a busy service, a time-out or a lost
// connection) is logged as "Retrying part {shown}…" and the part is sent again after its
// Retry-After (at most 30 s) or 1, 2 and 4 seconds, at most three times and never once the
// command is cancelled. `build` makes a fresh request for each attempt; a reply outside
// 200-299 goes to `report_error`. The reply of the attempt that succeeded, body unread.
boost::asio::awaitable<CloudResult<HttpReply>> cloud_send_part(
    const CommandContext& ctx, std::uint64_t shown_number,
    const std::function<boost::asio::awaitable<CloudResult<HttpRequest>>()>& build,
    const std::function<boost::asio::awaitable<CloudErrorKind>(HttpReply)>& report_error);

// Sends the request from a task of its own and drops whatever comes back, giving up after
// 30 seconds; the request keeps its client alive until then.
void cloud_send_in_background(const boost::asio::any_io_executor& executor, HttpRequest request);

}  // namespace quillon::engine::cloud
