#pragma once
// The upload steps that object stores with their own request signing and error replies share:
// a range of the local file as a request's body, one part of a multipart upload sent again
// while the service is busy, and the abort of an abandoned multipart upload sent in the
// background; and the closing line of a transfer.
// Downloads go through cloud_download (engine/cloud/download.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/compare.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"
#include "engine/transfer_request.hpp"

namespace quillon::engine::cloud {

class UploadPartsProgress;

// A byte range of a local file, sent as a request's body; with `progress`, part `part` (from 0)
// of an upload whose parts go side by side.
struct LocalFileRange {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<UploadPartsProgress> progress = nullptr;
  std::uint64_t part = 0;
};
// Opens the range (cloud_open_upload_source, or cloud_open_upload_part for a part with the
// upload's record) and streams it as the request's body of its length; the open's failure
// otherwise.
boost::asio::awaitable<CloudResult<void>> cloud_attach_file_range(const CommandContext& ctx,
                                                                  HttpRequest& request,
                                                                  const LocalFileRange& range);
// The request of `method` to `url` on the client whose body is `length` bytes of the local file
// from `offset`, streamed as "application/octet-stream" (cloud_open_upload_source): a request
// builder's for each attempt, so the range is opened anew. The open's failure otherwise.
boost::asio::awaitable<CloudResult<HttpRequest>> cloud_file_range_request(
    const CommandContext& ctx, const HttpClientPtr& client, std::string method, std::string url,
    std::filesystem::path local_path, std::uint64_t offset, std::uint64_t length);

// Sends one part: a failure with TimedOut (a busy service, a time-out or a lost
// connection) is logged as "Retrying part {shown}…" and the part is sent again after its
// Retry-After (at most 30 s) or 1, 2 and 4 seconds, at most three times and never once the
// command is cancelled. `build` makes a fresh request for each attempt; a reply outside
// 200-299 goes to `report_error`. The reply of the attempt that succeeded, body unread.
boost::asio::awaitable<CloudResult<HttpReply>> cloud_send_part(
    const CommandContext& ctx, std::uint64_t shown_number,
    const std::function<boost::asio::awaitable<CloudResult<HttpRequest>>()>& build,
    const std::function<boost::asio::awaitable<CommandResult>(HttpReply)>& report_error);

// Logs "Transfer complete", "Transfer cancelled" or "Transfer failed" (the last two as errors)
// for the transfer's result, and gives the result.
CommandResult cloud_transfer_closing_line(const CommandContext& ctx, CommandResult result);

// Sends the request from a task of its own and drops whatever comes back, giving up after
// 30 seconds; the request keeps its client alive until then.
void cloud_send_in_background(const boost::asio::any_io_executor& executor, HttpRequest request);

}  // namespace quillon::engine::cloud
