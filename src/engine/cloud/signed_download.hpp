#pragma once
// Downloads of services whose file requests carry the sign-in: each request (the first and
// every resumed one) goes through the backend's own sender, so that an expired sign-in is
// renewed and the request sent again with its range. Used with cloud_download
// (engine/cloud/download.hpp):
//
//   download.send = cloud_signed_ranged_get(
//       [this](const CommandContext& c, const RequestBuilder& b) { return send_authorized(c, b); },
//       url);
//   download.report_error = cloud_report_missing_file(ctx, shown);
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "engine/cloud/authorized_send.hpp"
#include "engine/cloud/download.hpp"

namespace quillon::engine::cloud {

using SignedSender = std::function<boost::asio::awaitable<CloudResult<HttpReply>>(
    const CommandContext& ctx, const RequestBuilder& build)>;

// A GET of `url`, with "Range: bytes={from}-" when `from` is above 0, sent through `send`.
DownloadSender cloud_signed_ranged_get(SignedSender send, std::string url);

// Reads a failed download reply: 404 logs "File {shown} not found" and gives Failed; any other
// goes through cloud_check_status.
std::function<boost::asio::awaitable<CommandResult>(HttpReply)> cloud_report_missing_file(
    const CommandContext& ctx, std::string shown);

}  // namespace quillon::engine::cloud
